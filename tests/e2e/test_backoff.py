"""A node that fails every header read: its first ten failures are logged and invalidated one
by one, then its descriptor is set aside (1 s, doubling per later suspension) and comes back
with a clean count; a whole header resets count and delay; a node deleted while set aside is
closed without a resume; an idle daemon is not woken by the back-off."""

from __future__ import annotations

import os
import time

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"

READ_ERROR = ("error", "EIO")
END_OF_DATA = "end"
RECORD = {READ_ERROR: "read -1", END_OF_DATA: "read 0"}


def failure_records(d, since=0):
    return [r.message for r in d.records()[since:] if r.message.startswith("can't read crashinfo hdr: ")]


def suspended(d, fd, delay_ms, since=0, timeout=5):
    return d.wait_for_log(rf"^suspend dev: {NODE}, fd:{fd} for {delay_ms} ms after 10 failed reads$",
                          since=since, severity="W", timeout=timeout)


def resumed(d, fd, since=0, timeout=5):
    return d.wait_for_log(rf"^resume dev: {NODE}, fd:{fd}$", since=since, severity="I", timeout=timeout)


def suspensions(d):
    return [r.message for r in d.records() if r.severity == "W" and r.message.startswith("suspend dev: ")]


def resumptions(d):
    return [r.message for r in d.records() if r.severity == "I" and r.message.startswith("resume dev: ")]


def backoff_records(d):
    return [(r.severity, r.message) for r in d.records()
            if r.message.startswith(("suspend dev:", "resume dev:", "could not suspend", "could not resume"))]


# The failures of each round, in order; the node fails every read meanwhile.
ROUNDS = {
    "read-errors": ([READ_ERROR] * 10, [READ_ERROR] * 10, [READ_ERROR] * 10),
    "ends-of-data": ([END_OF_DATA] * 10, [END_OF_DATA] * 10),
    "mixed": ([READ_ERROR, END_OF_DATA] * 5, [END_OF_DATA] * 3 + [READ_ERROR] * 7),
}


@pytest.mark.parametrize("rounds", ROUNDS.values(), ids=ROUNDS.keys())
def test_ten_failures_then_suspension_resume_and_a_doubled_delay(sim, watched_daemon, tmp_path, rounds):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = d.fds[NODE]
    failures = [f for r in rounds for f in r]
    # One more round's worth keeps the node failing (and readable) while it is set aside.
    sim.fault(NODE, *failures, *[READ_ERROR] * 10)
    expected = [f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}{RECORD[f]}" for f in failures]
    for k in range(len(rounds)):
        delay = 1000 << k
        harness.wait_until(lambda: len(suspensions(d)) == k + 1, timeout=delay / 1000 + 5,
                           what=f"suspension {k + 1}")
        assert suspensions(d)[k] == f"suspend dev: {NODE}, fd:{fd} for {delay} ms after 10 failed reads"
        done = 10 * (k + 1)
        # Exactly the ten records and invalidation bytes of this round, one read each.
        assert failure_records(d) == expected[:done]
        assert [w.data for w in sim.writes(NODE)] == [b"\x01"] * done
        assert sim.state(NODE)["reads"] == done
        if k == len(rounds) - 1:
            break
        time.sleep(0.5)
        assert sim.state(NODE)["reads"] == done, "a suspended node is not read"
        harness.wait_until(lambda: len(resumptions(d)) == k + 1, timeout=delay / 1000 + 5,
                           what=f"resume {k + 1}")
    sim.clear_faults(NODE)
    writes = sim.writes(NODE)
    for k in range(1, len(rounds)):
        gap = writes[10 * k].time - writes[10 * k - 1].time
        assert gap >= 0.95 * (1 << (k - 1)), f"round {k + 1} began {gap:.3f}s after the suspension"
    resume = ("I", f"resume dev: {NODE}, fd:{fd}")
    suspend = [("W", f"suspend dev: {NODE}, fd:{fd} for {1000 << k} ms after 10 failed reads")
               for k in range(len(rounds))]
    assert backoff_records(d) == [rec for w in suspend for rec in (w, resume)][:-1]
    assert [r for r in d.records() if r.severity in ("W", "E", "F", None)
            and not r.message.startswith(("can't read crashinfo hdr: ", "suspend dev: "))] == []
    assert d.running()


@pytest.mark.parametrize("header", ["accepted", "rejected"])
def test_whole_header_resets_count_and_delay(sim, watched_daemon, tmp_path, header):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = d.fds[NODE]
    sim.fault(NODE, *[READ_ERROR] * 10)
    suspended(d, fd, 1000)
    resumed(d, fd)

    # Five failures, then a whole header: the count goes back to 0 and the next delay to 1 s.
    sim.fault(NODE, *[READ_ERROR] * 5)
    harness.wait_until(lambda: len(sim.writes(NODE)) == 15, what="five more failures")
    mark = d.mark()
    if header == "accepted":
        sim.queue_report(NODE, reason="whole", body=50_000)
        stem = rl.captured(d, SUB, since=mark)
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(50_000)
        d.wait_for_log(r"^captured dev: ", since=mark, severity="I")
    else:
        sim.queue_report(NODE, reason="whole", body=50_000, magic=b"CRASHNFO")
        d.wait_for_log(r"^invalid crashinfo magic$", since=mark, severity="E")
        harness.wait_until(lambda: len(sim.writes(NODE)) == 16, what="rejected report invalidated")
    sim.wait_consumed(NODE)

    mark = d.mark()
    sim.fault(NODE, *[READ_ERROR] * 9)
    harness.wait_until(lambda: sim.state(NODE)["faults"] == 0, what="nine more failures")
    harness.wait_until(lambda: len(failure_records(d, mark)) == 9, what="their records")
    time.sleep(0.2)
    assert not any(m.startswith("suspend dev:") for m in d.messages()[mark:]), "suspended before ten"
    sim.fault(NODE, READ_ERROR)
    suspended(d, fd, 1000, since=mark)
    assert len(failure_records(d)) == 5 + 10 + 10
    assert [s for s, _ in backoff_records(d)] == ["W", "I", "W"]


def test_nodes_suspended_at_different_times_each_resume_after_their_own_delay(sim, watched_daemon, tmp_path):
    """One timer serves every suspended node: armed for the earliest resume, then for the next."""
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = d.fds[NODE]
    other = rl.watch(sim, d, "trvx_adsp", since=d.mark())["trvx_adsp"]
    sim.fault(NODE, *[READ_ERROR] * 11)
    suspended(d, fd, 1000)
    time.sleep(0.4)
    sim.fault("trvx_adsp", *[READ_ERROR] * 11)
    d.wait_for_log(rf"^suspend dev: trvx_adsp, fd:{other} for 1000 ms after 10 failed reads$", severity="W")
    harness.wait_until(lambda: len(resumptions(d)) == 2, what="both resumed")
    assert resumptions(d) == [f"resume dev: {NODE}, fd:{fd}", f"resume dev: trvx_adsp, fd:{other}"]
    for name in (NODE, "trvx_adsp"):
        writes = harness.wait_until(lambda: (lambda w: w if len(w) == 11 else None)(sim.writes(name)),
                                    what=f"{name} read again")
        gap = writes[10].time - writes[9].time
        assert gap >= 0.95, f"{name} read again {gap:.3f}s after its suspension"
    sim.clear_faults(NODE)
    sim.clear_faults("trvx_adsp")
    assert len(suspensions(d)) == 2 and d.running()


@pytest.mark.parametrize("created_again", [True, False], ids=["created-again", "left-deleted"])
def test_node_deleted_while_suspended_is_closed_and_never_resumed(sim, watched_daemon, created_again):
    d = watched_daemon(nodes=[NODE, "trvx_adsp"])
    dump_dir, fd = d.dump_dir, d.fds[NODE]
    before = rl.fds(d.pid)
    sim.fault(NODE, *[READ_ERROR] * 30)
    suspended(d, fd, 1000)
    t_suspended = time.monotonic()
    mark = d.mark()
    sim.clear_faults(NODE)
    sim.remove_node(NODE)
    d.wait_for_log(rf"^del dev: {NODE}, fd:{fd}$", since=mark, severity="I")
    harness.wait_until(lambda: sim.state(NODE)["open"] == 0, what="the deleted node's descriptor closed")
    assert len(rl.fds(d.pid)) == len(before) - 1

    if created_again:
        # Within the old suspension: a new descriptor (often the same number) with a clean count
        # and delay, served at once, and untouched when the old resume would have come.
        sim.create_node(NODE)
        new_fd = int(d.wait_for_log(rf"^add dev: {NODE}, fd:(\d+)$", since=mark).group(1))
        sim.wait_open(NODE)
        sim.queue_report(NODE, reason="on the new node", body=20_000)
        stem = rl.captured(d, SUB, since=mark)
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(20_000)
    time.sleep(max(0.0, t_suspended + 1.5 - time.monotonic()))
    assert resumptions(d) == []
    # The timer armed for the deleted node disturbs nothing else.
    mark = d.mark()
    sim.queue_report("trvx_adsp", reason="other node", body=1000)
    stem = rl.captured(d, "adsp", since=mark)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(1000)
    warnings = [f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads"]
    if created_again:
        assert sorted(rl.fds(d.pid).values()) == sorted(before.values())
        mark = d.mark()
        sim.fault(NODE, *[READ_ERROR] * 10)
        suspended(d, new_fd, 1000, since=mark)
        assert failure_records(d, mark) == [f"can't read crashinfo hdr: dev:{NODE}, fd:{new_fd}read -1"] * 10
        warnings.append(f"suspend dev: {NODE}, fd:{new_fd} for 1000 ms after 10 failed reads")
    assert [r.message for r in d.records() if r.severity == "W"] == warnings
    assert not any("could not" in r.message for r in d.records())
    assert d.running()


# ------------------------------------------------------------------ idle wake-ups
# Counted from /proc/PID/task/*/status: under an emulator /proc shows the emulator's threads.


def context_switches(pid):
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/status") as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                    total += int(line.split()[1])
    return total


def wake_ups_over(pid, seconds):
    before = context_switches(pid)
    time.sleep(seconds)
    return context_switches(pid) - before


def test_idle_daemon_with_nothing_suspended_is_woken_zero_times(sim, watched_daemon, tmp_path):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = d.fds[NODE]
    other = rl.watch(sim, d, "trvx_adsp", since=d.mark())["trvx_adsp"]
    time.sleep(0.2)  # settle after the nodes' registration
    assert wake_ups_over(d.pid, 1.0) == 0, "idle with no node ever suspended"

    sim.fault(NODE, *[READ_ERROR] * 10)
    suspended(d, fd, 1000)
    resumed(d, fd)
    time.sleep(0.2)
    assert wake_ups_over(d.pid, 1.0) == 0, "idle after a suspension ended"

    # A node deleted while suspended takes its resume with it.
    sim.fault("trvx_adsp", *[READ_ERROR] * 20)
    d.wait_for_log(rf"^suspend dev: trvx_adsp, fd:{other} for 1000 ms after 10 failed reads$", severity="W")
    sim.clear_faults("trvx_adsp")
    sim.remove_node("trvx_adsp")
    d.wait_for_log(rf"^del dev: trvx_adsp, fd:{other}$", severity="I")
    time.sleep(0.1)
    assert wake_ups_over(d.pid, 1.2) == 0, "idle while the deleted node's resume would have been due"
    assert resumptions(d) == [f"resume dev: {NODE}, fd:{fd}"]
    assert d.running()
