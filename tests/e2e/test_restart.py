"""The real daemon started again on the dump directory of one that was killed in the middle of
a capture or whose loop ended: start-up indexes and prunes the stored reports as usual, the rest
of the interrupted report is invalidated, and the next crash is captured."""

from __future__ import annotations

import os
import re
import signal

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"
MAX_COUNT = 3
MiB = 1 << 20


def store_reports(dump_dir, count, base_time=1_600_000_000):
    """Reports left by an earlier run, oldest first (mtimes one minute apart)."""
    stems = []
    for i in range(count):
        stem = f"{SUB}_2020-09-13_12-{i:02d}-00"
        rl.crashinfo(dump_dir, stem).write_text(f"crash_reason: stored {i}\ncrash_count: {i}\n\n")
        rl.coredump(dump_dir, stem).write_bytes(b"stored %d" % i)
        os.utime(rl.crashinfo(dump_dir, stem), (base_time + 60 * i,) * 2)
        stems.append(stem)
    return stems


def removal_records(dump_dir, stem):
    return [f"remove: {rl.coredump(dump_dir, stem)}", f"remove: {rl.crashinfo(dump_dir, stem)}"]


@pytest.mark.parametrize("interruption", ["sigkill-in-1GiB-body", "loop-ended"])
def test_restart_after_an_interrupted_capture(sim, start_daemon, tmp_path, interruption):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    stored = store_reports(dump_dir, MAX_COUNT + 1)
    sim.create_node(NODE)
    first = start_daemon("-d", str(dump_dir), "-c", str(MAX_COUNT))
    first.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
    sim.wait_open(NODE)
    # The start-up scan pruned the oldest stored report.
    assert [m for m in first.messages("V") if m.startswith("remove: ")] == removal_records(dump_dir, stored[0])
    assert rl.stems_on_disk(dump_dir)[SUB] == set(stored[1:])

    if interruption == "sigkill-in-1GiB-body":
        # A held read at 400 MiB makes sure the kill lands inside the body, however fast the copy.
        sim.queue_report(NODE, reason="huge", body=1 << 30, pattern="counter", events=[("body+419430400", "delay", 10000)])
        sim.wait_state(NODE, lambda s: s["pos"] >= harness.HEADER_SIZE + 100 * MiB, timeout=30,
                       what="100 MiB copied")
        first.stop(signal.SIGKILL)
        assert first.returncode == -signal.SIGKILL
        pos = sim.state(NODE)["pos"]
        assert harness.HEADER_SIZE + 100 * MiB <= pos < harness.HEADER_SIZE + (1 << 30)
        partial = {s for s in rl.coredump_stems(dump_dir) if s not in stored}
        assert len(partial) == 1
        partial_path = rl.coredump(dump_dir, partial.pop())
        size = partial_path.stat().st_size
        print(f"\nkilled at read position {pos >> 20} MiB, partial coredump {size >> 20} MiB")
        assert 100 * MiB - harness.BODY_READ_SIZE <= size <= pos - harness.HEADER_SIZE
        with open(partial_path, "rb") as f:
            assert f.read(MiB) == harness.expected_body(MiB)
            f.seek(size - 4096)
            assert f.read() == harness.expected_body(4096, offset=size - 4096)
    else:
        os.rename(dump_dir / "coredump", tmp_path / "coredump-away")
        sim.queue_report(NODE, reason="ends the loop", body=50_000)
        assert first.wait(10) == 1
        assert first.messages("E")[-1].startswith("unable to create coredump file:")
        os.rename(tmp_path / "coredump-away", dump_dir / "coredump")
        partial_path = None
    harness.wait_until(lambda: sim.state(NODE)["open"] == 0, what="node released by the first daemon")
    # Nothing of the interrupted report was indexed: no crashinfo file.
    assert rl.stems_on_disk(dump_dir)[SUB] == set(stored[1:])

    second = start_daemon("-d", str(dump_dir), "-c", str(MAX_COUNT))
    second.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
    # The rest of the interrupted report is read as a header, rejected and invalidated.
    harness.wait_until(lambda: sim.state(NODE)["reports"] == 0, what="rest of the interrupted report dropped")
    assert second.messages("E") == ["invalid crashinfo magic"]
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert [m for m in second.messages("V") if m.startswith("remove: ")] == []  # three stored: none pruned

    mark = second.mark()
    sim.queue_report(NODE, reason="after the restart", body=300_000, pattern="random", seed=4)
    stem = rl.captured(second, SUB, since=mark)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(300_000, "random", 4)
    assert rl.crashinfo(dump_dir, stem).read_text().startswith("crash_reason: after the restart\ncrash_count: 2\n")
    # Indexed as usual: the fourth report prunes the oldest left.
    harness.wait_until(lambda: not rl.crashinfo(dump_dir, stored[1]).exists(), what="pruning")
    assert [m for m in second.messages("V") if m.startswith("remove: ")] == \
        removal_records(dump_dir, stored[1])
    assert rl.stems_on_disk(dump_dir)[SUB] == {stored[2], stored[3], stem}
    if partial_path is not None:
        # The partial coredump has no crashinfo file: never indexed, so never pruned (by design).
        assert partial_path.exists()
    assert second.running()


def test_reports_queued_while_no_daemon_runs_are_captured_after_the_restart(sim, start_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    nodes = ["trvx_modem", "trvx_adsp", "trvx_gpu"]
    sim.create_node(*nodes)
    first = start_daemon("-d", str(dump_dir))
    harness.wait_until(lambda: all(s["pollers"] for s in sim.list_nodes().values()), what="nodes polled")
    first.stop(signal.SIGKILL)
    harness.wait_until(lambda: not any(s["open"] for s in sim.list_nodes().values()), what="nodes released")

    for round_ in range(3):
        for i, name in enumerate(nodes):
            sim.queue_report(name, reason=f"{name} {round_}", body=1000 * (i + 1) + round_, seed=round_)
    second = start_daemon("-d", str(dump_dir))
    harness.wait_until(lambda: len([m for m in second.messages("V") if m.startswith("register_artifacts")]) == 9,
                       what="9 registrations")
    for i, name in enumerate(nodes):
        sub = name[len("trvx_"):]
        stems = [re.search(rf"crashinfo_({sub}{rl.STAMP})\.txt", m).group(1)
                 for m in second.messages("V") if m.startswith(f"register_artifacts: crashinfo_{sub}_")]
        assert len(stems) == 3
        last = stems[-1]  # reports of one second share a stem: the last one holds it
        assert rl.crashinfo(dump_dir, last).read_text().startswith(f"crash_reason: {name} 2\n")
        assert rl.coredump(dump_dir, last).read_bytes() == harness.expected_body(1000 * (i + 1) + 2, seed=2)
        assert sim.writes(name) == []
    assert second.messages("E") == []
    assert second.running()
