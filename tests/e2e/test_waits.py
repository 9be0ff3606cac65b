"""The waits inside one report are bounded in total, not only one by one: a header may wait 5 s in
all from its first byte, a body 5 s plus 1 s for every MiB read so far. Only the time spent
waiting counts, so a slow driver that keeps delivering is stored whole while a trickle ends
as a stalled report would (single waits of up to 5 s, and the trickle in all: test_stretches.py,
test_report_that_stops_delivering_ends_as_failed_reads)."""

from __future__ import annotations

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"
MIB = 1 << 20


def unusual(d, since=0):
    return [(r.severity, r.message) for r in d.records()[since:] if r.severity in ("W", "E", "F", None)]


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
def test_slow_body_that_keeps_delivering_is_stored_whole(sim, watched_daemon, tmp_path, size_mib, pause_ms):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    size = size_mib * MIB
    sim.queue_report(NODE, reason="slow body", body=size, pattern="counter", seed=2, events=paced(size_mib, pause_ms))
    stem = rl.captured(d, SUB, timeout=30)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, "counter", 2)
    assert "capture_stopped" not in rl.crashinfo(dump_dir, stem).read_text()
    assert unusual(d) == []
    assert sim.writes(NODE) == []
    assert sim.state(NODE)["eagain"] >= size_mib - 1, "every pause was met"
