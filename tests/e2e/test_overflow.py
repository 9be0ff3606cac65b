"""A burst of /dev events larger than the inotify queue (/proc/sys/fs/inotify/max_queued_events,
read here, never changed): while the daemon is held, more events arrive than the queue holds, so
the kernel drops the rest and queues one IN_Q_OVERFLOW record. Nodes created, deleted or
re-created after that point are seen only by the rescan the overflow starts."""

from __future__ import annotations

import contextlib
import re
from pathlib import Path

import pytest

import harness
import reliability as rl

QUEUE_LIMIT_FILE = Path("/proc/sys/fs/inotify/max_queued_events")
OVERFLOW = "inotify queue overflow, rescanning /dev"


def queue_limit() -> int:
    return int(QUEUE_LIMIT_FILE.read_text())


def burst(sim, events, tag):
    """events /dev events on names without the device prefix: each name created, then removed."""
    names = [f"burst_{tag}_{i}" for i in range((events + 1) // 2)]
    for k in range(0, len(names), 1000):
        sim.create_node(*names[k:k + 1000])
    for k in range(0, len(names), 1000):
        sim.remove_node(*names[k:k + 1000])


@contextlib.contextmanager
def held_stopped(sim, d):
    with d.stopped():
        yield


# Three pauses of 4 s in a body of 9 MiB: the loop waits inside the capture for 12 s, three
# times what the burst takes on a quiet machine. Each pause stays under the 5 s a single wait may
# last, and all of them under what the body allows in all (5 s and 1 s for each MiB read).
STALL_BODY = 9 << 20
STALLS = [("body+1000", "stall", 4000), (f"body+{4 << 20}", "stall", 4000), (f"body+{8 << 20}", "stall", 4000)]


@contextlib.contextmanager
def held_in_a_stall(sim, d):
    """A report on trvx_modem that pauses in its body: the loop waits inside the capture."""
    sim.queue_report("trvx_modem", reason="stalled meanwhile", body=STALL_BODY, pattern="counter",
                     events=STALLS)
    sim.wait_state("trvx_modem", lambda s: s["eagain"] >= 1, what="the capture waiting")
    yield
    stem = rl.captured(d, "modem", timeout=30)
    assert rl.coredump(d.dir / "dumps", stem).read_bytes() == harness.expected_body(STALL_BODY)


HOLDS = {"daemon-stopped": held_stopped, "capture-in-a-stall": held_in_a_stall}


@pytest.mark.parametrize("hold", HOLDS.values(), ids=HOLDS.keys())
def test_overflow_rescans_dev_and_loses_no_node(sim, start_daemon, tmp_path, hold):
    limit = queue_limit()
    harness.require(limit <= 1 << 18, f"max_queued_events {limit} makes the burst too long")
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = start_daemon("-d", str(dump_dir))
    before = rl.watch(sim, d, "trvx_modem", "trvx_gone", "trvx_again")
    fds_before = rl.fds(d.pid)
    mark = d.mark()
    with hold(sim, d):
        burst(sim, limit + 100, "a")  # the queue is full: every event from here on is lost
        sim.create_node("trvx_new")
        sim.remove_node("trvx_gone")
        sim.remove_node("trvx_again")
        sim.create_node("trvx_again")
        burst(sim, 200, "b")
    d.wait_for_log(rf"^{re.escape(OVERFLOW)}$", since=mark, severity="W", timeout=60)
    new_fd = int(d.wait_for_log(r"^add dev: trvx_new, fd:(\d+)$", since=mark).group(1))
    again_fd = int(d.wait_for_log(r"^add dev: trvx_again, fd:(\d+)$", since=mark).group(1))
    sim.wait_open("trvx_new")

    registry = [m for m in d.messages()[mark:] if re.match(r"^(add|del) dev: |inotify queue", m)]
    # Removals first, in the table's order, then registrations in the directory's order.
    assert registry[0] == OVERFLOW
    assert sorted(registry[1:3]) == sorted([f"del dev: trvx_gone, fd:{before['trvx_gone']}",
                                            f"del dev: trvx_again, fd:{before['trvx_again']}"])
    assert sorted(registry[3:]) == sorted([f"add dev: trvx_new, fd:{new_fd}", f"add dev: trvx_again, fd:{again_fd}"])
    assert d.messages("W").count(OVERFLOW) == 1
    # Two descriptors closed, two opened: as many as before.
    harness.wait_until(lambda: sim.state("trvx_gone")["open"] == 0, what="the gone node closed")
    assert len(rl.fds(d.pid)) == len(fds_before)

    for name in ("trvx_new", "trvx_again", "trvx_modem"):
        m = d.mark()
        sim.queue_report(name, reason=f"after the burst on {name}", body=5000, pattern="counter", seed=3)
        stem = rl.captured(d, name[len("trvx_"):], since=m)
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(5000, "counter", 3)
    assert d.running()
    assert not [r for r in d.records()[mark:] if r.severity in ("E", "F", None)]
