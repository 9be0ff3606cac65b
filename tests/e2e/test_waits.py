"""The waits inside one report are bounded in total, not only one by one: a header may wait 5 s in
all from its first byte, a body 5 s plus 1 s for every MiB read so far. Only the time spent
waiting counts, so a slow driver that keeps delivering is stored whole while a trickle ends
as a stalled report would (single waits of up to 5 s: test_stretches.py)."""

from __future__ import annotations

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"
MIB = 1 << 20


def start(sim, start_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = start_daemon("-d", str(dump_dir))
    fd = rl.watch(sim, d, NODE)[NODE]
    return d, dump_dir, fd


def unusual(d, since=0):
    return [(r.severity, r.message) for r in d.records()[since:] if r.severity in ("W", "E", "F", None)]


def suspension(fd):
    return ("W", f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads")


def next_report_is_whole(sim, d, dump_dir):
    mark = d.mark()
    sim.queue_report(NODE, reason="next report", body=70_000, pattern="counter", seed=9)
    stem = rl.captured(d, SUB, since=mark, timeout=10)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(70_000, "counter", 9)


# A body paced like a slow driver: a pause before every MiB after the first.
def paced(size_mib, pause_ms):
    return [(f"body+{k * MIB}", "stall", pause_ms) for k in range(1, size_mib)]


SLOW_BODIES = {
    # 19 pauses of 200 ms: under 4 s of waiting in all.
    "200ms-per-MiB": (20, 200),
    # 19 pauses of 400 ms: 7.6 s of waiting, more than 5 s, but never more than 5 s + 1 s per MiB.
    "400ms-per-MiB": (20, 400),
}


@pytest.mark.parametrize("size_mib, pause_ms", SLOW_BODIES.values(), ids=SLOW_BODIES.keys())
def test_slow_body_that_keeps_delivering_is_stored_whole(sim, start_daemon, tmp_path, size_mib, pause_ms):
    d, dump_dir, _ = start(sim, start_daemon, tmp_path)
    size = size_mib * MIB
    sim.queue_report(NODE, reason="slow body", body=size, pattern="counter", seed=2, events=paced(size_mib, pause_ms))
    stem = rl.captured(d, SUB, timeout=30)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, "counter", 2)
    assert "capture_stopped" not in rl.crashinfo(dump_dir, stem).read_text()
    assert unusual(d) == []
    assert sim.writes(NODE) == []
    assert sim.state(NODE)["eagain"] >= size_mib - 1, "every pause was met"


# Stalls of 1.8 s each, one byte or one piece apart: no single wait reaches 5 s, yet the
# third one goes past 5 s in all and ends 1.4 s into its pause.
TRICKLE_MS = 1800


def test_header_trickled_past_5s_in_all_is_a_bad_report(sim, start_daemon, tmp_path):
    d, dump_dir, fd = start(sim, start_daemon, tmp_path)
    sim.queue_report(NODE, reason="trickled header", body=5000,
                     events=[(k, "stall", TRICKLE_MS) for k in (1, 2, 3, 4)])
    d.wait_for_log(rf"^can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1$", severity="E", timeout=15)
    d.wait_for_log(rf"^suspend dev: {NODE}, fd:{fd} ", severity="W")
    state = sim.state(NODE)
    assert state["delivered"] == 3, "the header ended in its third pause"
    assert state["invalidations"] == 1 and state["reports"] == 0
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert unusual(d) == [("E", f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"), suspension(fd)]
    assert sorted(p.name for p in dump_dir.rglob("*")) == ["coredump"]
    d.wait_for_log(rf"^resume dev: {NODE}, fd:{fd}$", severity="I")
    next_report_is_whole(sim, d, dump_dir)


def test_body_trickled_past_its_allowance_ends_the_copy(sim, start_daemon, tmp_path):
    """1000 bytes allow 5 s and a millisecond: the copy ends in the third pause, the report is
    stored up to there with the mismatch record, and the rest is invalidated as a bad header."""
    d, dump_dir, fd = start(sim, start_daemon, tmp_path)
    size, step = 1000, 100
    ans = sim.queue_report(NODE, reason="trickled body", body=size, pattern="random", seed=6,
                           events=[(f"body+{k * step}", "stall", TRICKLE_MS) for k in (1, 2, 3, 4)])
    stem = rl.captured(d, SUB, timeout=15)
    read = 3 * step
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(read, "random", 6)
    assert rl.crashinfo(dump_dir, stem).read_text() == \
        f"crash_reason: trickled body\ncrash_count: {ans['report_count']}\n\ncoredump_short: {read} of {size}\n"
    d.wait_for_log(r"^invalid crashinfo magic$", severity="E", timeout=10)
    assert unusual(d) == [
        ("E", f"Mismatch in coredump data size: reported {size} read {read}: Resource temporarily unavailable"),
        suspension(fd),
        ("E", "invalid crashinfo magic"),
    ]
    harness.wait_until(lambda: sim.writes(NODE), what="rest invalidated")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    next_report_is_whole(sim, d, dump_dir)
