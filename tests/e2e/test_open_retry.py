"""A node that could not be opened or watched is tried again on the back-off's timer (1 s, then
2 s, 4 s ... up to 60 s) until it is watched, a deletion event names it, or an open finds it gone;
only the first failure is logged. A resume whose epoll_ctl fails is tried again the same way."""

from __future__ import annotations

import errno
import time

import pytest

import harness
import reliability as rl
from test_backoff import READ_ERROR, resumed, suspended, wake_ups_over

NODE = "trvx_modem"
SUB = "modem"
OPEN_FAILED = f"could not open dev: {NODE}, errno:{errno.EACCES}"


def device_errors(d):
    return [(r.severity, r.message) for r in d.records() if r.severity in ("W", "E", "F")]


def added(d, since=0, timeout=5):
    return int(d.wait_for_log(rf"^add dev: {NODE}, fd:(\d+)$", since=since, severity="I", timeout=timeout).group(1))


def capture_one(sim, d, dump_dir, size=30_000):
    mark = d.mark()
    sim.queue_report(NODE, reason="after the retry", body=size, seed=3)
    stem = rl.captured(d, SUB, since=mark)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, seed=3)


@pytest.mark.parametrize("when", ["start-up", "creation event"])
def test_node_refused_for_two_seconds_is_watched_soon_after_and_captured(sim, start_daemon, tmp_path, when):
    # As a node that the device manager creates owned by root, before its owner and mode are set.
    sim.fail_opens(NODE, "EACCES")
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    if when == "start-up":
        sim.create_node(NODE)
        d = start_daemon("-d", str(dump_dir))
    else:
        d = start_daemon("-d", str(dump_dir))
        d.wait_for_log(r"^started: ")
        sim.create_node(NODE)
    d.wait_for_log(rf"^{OPEN_FAILED}$", severity="E")
    time.sleep(2.0)
    refused = sim.state(NODE)["openfails"]
    sim.fail_opens(NODE, None)
    cleared = time.monotonic()
    fd = added(d, timeout=4)
    sim.wait_open(NODE)
    assert time.monotonic() - cleared <= harness.scaled(3.0), "watched more than 3 s after the clearing"
    # The first open and the retry 1 s later were refused; their failure logged once.
    assert refused >= 2
    assert device_errors(d) == [("E", OPEN_FAILED)]
    assert d.messages("I").count(f"add dev: {NODE}, fd:{fd}") == 1
    capture_one(sim, d, dump_dir)
    time.sleep(1.5)
    assert sim.state(NODE)["opens"] == 1, "a watched node is not opened again"


@pytest.mark.parametrize("end", ["deletion event", "gone at the retry"])
def test_retries_end_when_the_node_is_deleted_or_found_gone(sim, start_daemon, tmp_path, end):
    sim.fail_opens(NODE, "EACCES")
    sim.create_node(NODE)
    dump_dir, other = rl.make_dump_dir(tmp_path / "dumps"), "trvx_adsp"
    sim.create_node(other)
    d = start_daemon("-d", str(dump_dir))
    d.wait_for_log(rf"^{OPEN_FAILED}$", severity="E")
    sim.wait_open(other)
    if end == "deletion event":
        sim.remove_node(NODE)
        d.wait_for_log(rf"^inotify event:512 for device:{NODE}$")
    else:
        # The next retry finds no node (ENOENT); the daemon sees no event for it.
        sim.fail_opens(NODE, "ENOENT")
    harness.wait_until(lambda: sim.state(NODE)["openfails"] >= 2 or end == "deletion event", timeout=3,
                       what="the retry that finds the node gone")
    tries = sim.state(NODE)["openfails"]
    time.sleep(0.2)
    # Nothing left to wait for: the timer no longer wakes the daemon, and no open is tried again.
    assert wake_ups_over(d.pid, 2.5) == 0
    assert sim.state(NODE)["openfails"] == tries
    assert device_errors(d) == [("E", OPEN_FAILED)]
    # Created again (after a deletion), or named by a creation event: registered as usual.
    sim.fail_opens(NODE, None)
    if end == "deletion event":
        sim.create_node(NODE)
    else:
        sim.remove_node(NODE)
        sim.create_node(NODE)
    added(d)
    capture_one(sim, d, dump_dir)


@pytest.mark.preload
def test_node_whose_epoll_registration_fails_at_start_up_is_watched_a_second_later(sim, start_daemon, tmp_path):
    shim = harness.shim_library("faultshim")
    harness.require(shim is not None, "tests/shims/libfaultshim.so not built")
    sim.create_node(NODE)
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    started = time.monotonic()  # before the failure, so the gap measured is never too long
    d = start_daemon("-d", str(dump_dir), env={
        "LD_PRELOAD": shim, "FAULT_PATHS": "/dev/trvx_", "FAULT_CALL": "epoll_ctl", "FAULT_NTH": 1,
        "FAULT_ERRNO": errno.ENOMEM})
    first = d.wait_for_log(r"^could not add device fd:(\d+) to epoll instance\. errno:12$", severity="E")
    fd = added(d, timeout=3)
    assert time.monotonic() - started >= 1.0, "tried again before a second had passed"
    sim.wait_open(NODE)
    capture_one(sim, d, dump_dir)
    assert device_errors(d) == [("E", first.group(0))]
    assert sim.state(NODE)["opens"] == 2 and sim.state(NODE)["open"] == 1, "the failed descriptor was closed"
    assert fd in rl.fds(d.pid)


@pytest.mark.preload
def test_resume_whose_epoll_ctl_fails_is_tried_again_then_succeeds(sim, start_daemon, tmp_path):
    shim = harness.shim_library("faultshim")
    harness.require(shim is not None, "tests/shims/libfaultshim.so not built")
    sim.create_node(NODE)
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    marker = tmp_path / "marker"
    # Counted from the marker on: the suspension's EPOLL_CTL_DEL is call 1, the resume's ADD call 2.
    d = start_daemon("-d", str(dump_dir), env={
        "LD_PRELOAD": shim, "FAULT_PATHS": "/dev/trvx_", "FAULT_MARKER": marker, "FAULT_CALL": "epoll_ctl",
        "FAULT_NTH": 2, "FAULT_ERRNO": errno.ENOMEM})
    fd = added(d)
    sim.wait_open(NODE)
    marker.touch()
    faulted = time.monotonic()  # before the suspension, so the gap measured is never too long
    sim.fault(NODE, *[READ_ERROR] * 10)
    suspended(d, fd, 1000)
    failed = d.wait_for_log(rf"^could not resume dev: {NODE}, fd:{fd}: ", severity="E", timeout=3)
    resumed(d, fd, timeout=3)
    # The suspension's second, then a second more after the resume that failed.
    assert time.monotonic() - faulted >= 2.0, "resumed again before a second had passed"
    capture_one(sim, d, dump_dir)
    assert [m for s, m in device_errors(d) if not m.startswith("can't read crashinfo hdr: ")] == [
        f"suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads", failed.string]
    assert d.messages("I").count(f"resume dev: {NODE}, fd:{fd}") == 1


@pytest.mark.preload
def test_without_the_back_off_timer_a_refused_node_is_not_tried_again(sim, start_daemon, tmp_path):
    shim = harness.shim_library("loopfault")
    harness.require(shim is not None, "tests/shims/libloopfault.so not built")
    sim.fail_opens(NODE, "EACCES")
    sim.create_node(NODE)
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = start_daemon("-d", str(dump_dir), env={"LD_PRELOAD": shim, "TRVX_LOOPFAULT": "timerfd_create 24"})
    d.wait_for_log(rf"^{OPEN_FAILED}$", severity="E")
    sim.fail_opens(NODE, None)
    time.sleep(2.5)
    assert sim.state(NODE)["openfails"] == 1 and sim.state(NODE)["open"] == 0
    # A creation event still registers it, as it always did.
    sim.remove_node(NODE)
    sim.create_node(NODE)
    added(d)
    capture_one(sim, d, dump_dir)
