"""Reports that the driver delivers in stretches: a read that finds nothing once the report has
begun waits for that node, up to 5 s without a byte, and the report is stored whole; a stall
of more than 5 s, or a trickle past 5 s of waiting in all, ends it (a header is a bad report, a
body ends its copy). Each case goes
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
def test_report_delivered_in_stretches_is_stored_whole(sim, watched_daemon, tmp_path, size, events, pieces):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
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


# A part of a report that stops delivering: one stall of more than 5 s, or a trickle of pauses
# of 1.8 s each, one byte or one piece apart, none reaching 5 s alone, the third going past
# 5 s in all (ending 1.4 s into its pause; a body of 1000 bytes is allowed 5 s and 1 ms). Either
# ends the read as a failed one: counted as ten failed reads, the node is suspended for a
# second; a header is a bad report, a body is stored up to there with the mismatch record and
# its rest, read after the resume as a header, invalidated.
STALL_MS = 6000
TRICKLE_MS = 1800
ENDED = {
    # part, how, body size, events, bytes of the part read before it ended
    "header-stalled": ("header", "stall", 5000, [(1, "stall", STALL_MS)], 1),
    "header-trickled": ("header", "trickle", 5000, [(k, "stall", TRICKLE_MS) for k in (1, 2, 3, 4)], 3),
    "body-stalled": ("body", "stall", 300_000, [(f"body+{BUF}", "stall", STALL_MS)], BUF),
    "body-trickled": ("body", "trickle", 1000, [(f"body+{k * 100}", "stall", TRICKLE_MS) for k in (1, 2, 3, 4)],
                      300),
}


@pytest.mark.parametrize("part, how, size, events, got", ENDED.values(), ids=ENDED.keys())
def test_report_that_stops_delivering_ends_as_failed_reads(sim, watched_daemon, part, how, size, events, got):
    d = watched_daemon(nodes=[NODE])
    dump_dir, fd = d.dump_dir, d.fds[NODE]
    suspended = ("W", f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads")
    resumed = f"resume dev: {NODE}, fd:{fd}"
    ans = sim.queue_report(NODE, reason=f"{part} ended", body=size, pattern="random", seed=6, events=events)
    if part == "header":
        d.wait_for_log(rf"^{resumed}$", severity="I", timeout=20)
        state = sim.state(NODE)
        assert state["delivered"] == got, "where the header ended"
        if how == "stall":
            assert state["reads"] == 2, "one byte, then one read that waited"
        assert unusual(d) == [("E", f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"), suspended]
        assert not any(m.startswith("captured dev:") for m in d.messages())
        assert sorted(p.name for p in dump_dir.rglob("*")) == ["coredump"]
    else:
        stem = rl.captured(d, SUB, timeout=15)
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(got, "random", 6)
        assert rl.crashinfo(dump_dir, stem).read_text() == \
            f"crash_reason: body ended\ncrash_count: {ans['report_count']}\n\ncoredump_short: {got} of {size}\n"
        assert captured_record(d, stem) == (got, got)
        d.wait_for_log(r"^invalid crashinfo magic$", severity="E", timeout=15)
        assert unusual(d) == [
            ("E", f"Mismatch in coredump data size: reported {size} read {got}: Resource temporarily unavailable"),
            suspended,
            ("E", "invalid crashinfo magic"),
        ]
        messages = d.messages()
        assert messages.index(resumed) < messages.index("invalid crashinfo magic")
    harness.wait_until(lambda: sim.writes(NODE), what="the bad header invalidated")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    state = sim.state(NODE)
    assert state["reports"] == 0 and state["invalidations"] == 1
    mark = d.mark()
    next_report_is_whole(sim, d, dump_dir)
    assert unusual(d, mark) == []
    assert len(sim.writes(NODE)) == 1
