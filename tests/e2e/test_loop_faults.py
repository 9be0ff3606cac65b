"""The event loop's ending paths and the back-off's own failures, each made by one call that
misbehaves once (tests/shims/libloopfault.so): epoll_wait failing, returning nothing or an
event of a descriptor the daemon never opened ends the loop with exit status 1 after its one
record; an interrupted wait is waited again. A back-off timer that cannot be created or
watched leaves failing nodes unsuspended for the run, and one that cannot be armed leaves a
suspended node out of the epoll set; either way every other node is still served."""

from __future__ import annotations

import time

import pytest

import harness
import reliability as rl

pytestmark = pytest.mark.preload

NODE, OTHER = "trvx_modem", "trvx_adsp"
SUB = "modem"
READ_ERROR = ("error", "EIO")


@pytest.fixture
def faulty_daemon(watched_daemon, tmp_path):
    """faulty_daemon(fault, armed_later=False) -> (daemon, trigger): the daemon on NODE and OTHER
    with the fault of libloopfault; with armed_later, only once the trigger file exists."""
    shim = harness.shim_library("loopfault")
    harness.require(shim is not None, "tests/shims/libloopfault.so is not built")

    def start(fault, armed_later=False):
        trigger = tmp_path / "fault-now"
        env = {"LD_PRELOAD": str(shim), "TRVX_LOOPFAULT": fault}
        if armed_later:
            env["TRVX_LOOPFAULT_AFTER"] = str(trigger)
        return watched_daemon(nodes=[NODE, OTHER], env=env), trigger

    return start


def capture(sim, d, node=NODE, body=20_000, seed=1):
    mark = d.mark()
    sim.queue_report(node, reason="healthy", body=body, pattern="counter", seed=seed)
    stem = rl.captured(d, node[len("trvx_"):], since=mark)
    assert rl.coredump(d.dump_dir, stem).read_bytes() == harness.expected_body(body, "counter", seed)


def troubles(d):
    return [(r.severity, r.message) for r in d.records() if r.severity in ("W", "E", "F", None)]


# ------------------------------------------------------------------ the loop's ending paths


ENDINGS = {
    "wait-fails": ("9", ("E", "epoll_wait returned with errno:9")),
    "wait-returns-nothing": ("zero", ("W", "epoll_wait should not return 0 with no timeout")),
    "event-of-an-unknown-descriptor": ("stranger", ("E", "unmapped entry: fd:1000")),
}


@pytest.mark.parametrize("result, record", ENDINGS.values(), ids=ENDINGS.keys())
def test_loop_ends_with_status_1_after_its_one_record(sim, faulty_daemon, result, record):
    d, trigger = faulty_daemon(f"epoll_wait {result}", armed_later=True)
    capture(sim, d)
    trigger.touch()
    # The wait that begins after this capture is the one that misbehaves.
    sim.queue_report(NODE, reason="wakes the loop", body=1000)
    assert d.wait(10) == 1
    assert troubles(d) == [record]
    assert sim.writes(NODE) == []


def test_interrupted_wait_is_waited_again(sim, faulty_daemon):
    d, trigger = faulty_daemon("epoll_wait 4", armed_later=True)  # EINTR
    trigger.touch()
    capture(sim, d, seed=2)  # its wake-up is the interrupted wait's retry
    capture(sim, d, node=OTHER, seed=3)
    assert troubles(d) == []
    assert d.running()


# ------------------------------------------------------------------ the back-off's timer


@pytest.mark.parametrize("fault, record", [
    ("timerfd_create 24", "could not create the resume timer; failing nodes are not suspended: Too many open files"),
    ("epoll_ctl_timer 12", "could not watch the resume timer; failing nodes are not suspended: Cannot allocate memory"),
], ids=["timer-not-created", "timer-not-watched"])
def test_without_its_timer_the_back_off_is_off_and_the_daemon_goes_on(sim, faulty_daemon, fault, record):
    d, _ = faulty_daemon(fault)
    fd = d.fds[NODE]
    sim.fault(NODE, *[READ_ERROR] * 15)
    failures = f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"
    harness.wait_until(lambda: d.messages("E").count(failures) == 15, what="15 failures, none suspending")
    assert troubles(d) == [("E", record)] + [("E", failures)] * 15
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"] * 15
    assert sim.state(NODE)["reads"] == 15
    capture(sim, d, node=OTHER)
    sim.clear_faults(NODE)
    capture(sim, d, seed=4)
    assert d.running()


def test_timer_that_cannot_be_armed_leaves_the_node_suspended(sim, faulty_daemon):
    """The failing node is set aside and, with no timer to bring it back, stays so; the other
    node is served, and a node created again under that name is watched afresh."""
    d, _ = faulty_daemon("timerfd_settime 22")
    fd = d.fds[NODE]
    sim.fault(NODE, *[READ_ERROR] * 10)
    d.wait_for_log(rf"^suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads$", severity="W")
    d.wait_for_log(r"^could not arm the resume timer: Invalid argument$", severity="E")
    sim.clear_faults(NODE)
    time.sleep(1.5)
    assert not any(m.startswith("resume dev:") for m in d.messages())
    capture(sim, d, node=OTHER)
    mark = d.mark()
    sim.remove_node(NODE)
    d.wait_for_log(rf"^del dev: {NODE}, fd:{fd}$", since=mark, severity="I")
    rl.watch(sim, d, NODE, since=mark)
    capture(sim, d, seed=5)
    assert [m for s, m in troubles(d) if s != "E" or not m.startswith("can't read crashinfo hdr")] == [
        f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads",
        "could not arm the resume timer: Invalid argument"]
