"""Reports that the driver delivers in stretches: a read that finds nothing once the report has
begun waits for that node, up to 5 s without a byte, and the report is stored whole; a stall
of more than 5 s ends it (a header is a bad report, a body ends its copy). Each case goes
through the real daemon and checks the stored bytes, the records and the node's writes, then
that the next report is captured whole.

EAGAIN on the very first header read (nothing of the report read yet) is the bad report of
test_capture.py::test_bad_reports_are_invalidated_and_the_next_one_is_captured[eagain]."""

from __future__ import annotations

import re

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"
BUF = harness.BODY_READ_SIZE


def unusual(d, since=0):
    """(severity, message) of every WARNING, ERROR and FATAL record and every stray line."""
    return [(r.severity, r.message) for r in d.records()[since:] if r.severity in ("W", "E", "F", None)]


def captured_record(d, stem, since=0, timeout=10):
    """Waits for the capture's closing INFO record; returns (kept, read)."""
    m = d.wait_for_log(rf"^captured dev: {NODE} time: {re.escape(stem[len(SUB):])} kept: (\d+) read: (\d+) ms: \d+$",
                       since=since, timeout=timeout, severity="I")
    return int(m.group(1)), int(m.group(2))


def next_report_is_whole(sim, d, dump_dir, timeout=10):
    mark = d.mark()
    sim.queue_report(NODE, reason="next report", body=70_000, pattern="counter", seed=9)
    stem = rl.captured(d, SUB, since=mark, timeout=timeout)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(70_000, "counter", 9)
    assert captured_record(d, stem, since=mark) == (70_000, 70_000)


def body_events(count, step):
    """count pauses along a body, every step bytes, alternating EAGAIN and a short stall."""
    return [(f"body+{k * step}", "eagain") if k % 2 else (f"body+{k * step}", "stall", 20)
            for k in range(1, count + 1)]


# Each case: body size, events (offset, kind[, ms]), pieces of the first reads.
WHOLE = {
    "header-split-by-eagain": (5000, [(100, "eagain")], None),
    "header-split-many-times": (5000, [(1, "eagain"), (2, "stall", 30), (8, "eagain"), (200, "eagain"),
                                       (287, "stall", 30)], [1, 1, 6, 50]),
    "header-stall-before-the-last-byte": (BUF + 1, [(287, "stall", 300)], None),
    "body-split-before-its-first-byte": (3000, [("body", "eagain")], None),
    "body-split-once-by-eagain": (300_000, [(f"body+{BUF}", "eagain")], None),
    "body-split-once-by-a-stall": (300_000, [(f"body+{BUF}", "stall", 50)], None),
    "body-split-inside-a-read": (300_000, [("body+1000", "stall", 100)], None),
    "body-split-many-times": (1_000_000, body_events(26, 37_001), None),
    "eagain-before-the-end-of-data": (5000, [("end", "eagain"), ("end", "stall", 50)], None),
    "stretch-just-inside-5s": (300_000, [("body+200000", "stall", 4500)], None),
}


@pytest.mark.parametrize("size, events, pieces", WHOLE.values(), ids=WHOLE.keys())
def test_report_delivered_in_stretches_is_stored_whole(sim, start_daemon, tmp_path, size, events, pieces):
    d, dump_dir, _ = rl.start_watching(sim, start_daemon, tmp_path, NODE)
    ans = sim.queue_report(NODE, reason="in stretches", body=size, pattern="random", seed=4, events=events,
                           pieces=pieces)
    stem = rl.captured(d, SUB, timeout=15)
    assert rl.crashinfo(dump_dir, stem).read_text() == f"crash_reason: in stretches\ncrash_count: {ans['report_count']}\n\n"
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, "random", 4)
    assert captured_record(d, stem) == (size, size)
    state = sim.wait_consumed(NODE)
    assert state["eagain"] >= len(events), "every scripted pause was met"
    assert unusual(d) == []
    assert sim.writes(NODE) == []
    next_report_is_whole(sim, d, dump_dir)
    assert unusual(d) == [] and sim.writes(NODE) == []


# A stall of more than 5 s. Counted as ten failed reads, it suspends the node for a second.
STALL_MS = 6000


def suspension(d, fd, since=0):
    d.wait_for_log(rf"^suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads$", since=since,
                   severity="W", timeout=10)
    d.wait_for_log(rf"^resume dev: {NODE}, fd:{fd}$", since=since, severity="I", timeout=5)


def test_byte_then_a_stall_past_5s_in_the_header_is_a_bad_report(sim, start_daemon, tmp_path):
    d, dump_dir, fd = rl.start_watching(sim, start_daemon, tmp_path, NODE)
    sim.queue_report(NODE, reason="stalled header", body=5000, events=[(1, "stall", STALL_MS)])
    suspension(d, fd)
    assert unusual(d) == [("E", f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"),
                          ("W", f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads")]
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    state = sim.state(NODE)
    assert state["reads"] == 2 and state["delivered"] == 1, "one byte, then one read that waited"
    assert state["reports"] == 0 and state["invalidations"] == 1
    assert not any(m.startswith("captured dev:") for m in d.messages())
    assert sorted(p.name for p in dump_dir.rglob("*")) == ["coredump"]
    mark = d.mark()
    next_report_is_whole(sim, d, dump_dir)
    assert unusual(d, mark) == []
    assert len(sim.writes(NODE)) == 1


def test_stall_past_5s_in_the_body_ends_the_copy(sim, start_daemon, tmp_path):
    """The copy ends where the stall began; the report is stored up to there with the mismatch
    record, and the rest, read after the stall as a header, is invalidated."""
    d, dump_dir, fd = rl.start_watching(sim, start_daemon, tmp_path, NODE)
    size, cut = 300_000, BUF
    ans = sim.queue_report(NODE, reason="stalled body", body=size, pattern="random", seed=6,
                           events=[(f"body+{cut}", "stall", STALL_MS)])
    stem = rl.captured(d, SUB, timeout=15)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(cut, "random", 6)
    assert rl.crashinfo(dump_dir, stem).read_text() == \
        f"crash_reason: stalled body\ncrash_count: {ans['report_count']}\n\ncoredump_short: {cut} of {size}\n"
    assert captured_record(d, stem) == (cut, cut)
    suspension(d, fd)
    d.wait_for_log(r"^invalid crashinfo magic$", severity="E")
    assert unusual(d) == [
        ("E", f"Mismatch in coredump data size: reported {size} read {cut}: Resource temporarily unavailable"),
        ("W", f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads"),
        ("E", "invalid crashinfo magic"),
    ]
    harness.wait_until(lambda: sim.writes(NODE), what="rest invalidated")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert sim.state(NODE)["reports"] == 0
    messages = d.messages()
    assert messages.index(f"resume dev: {NODE}, fd:{fd}") < messages.index("invalid crashinfo magic")
    next_report_is_whole(sim, d, dump_dir)
