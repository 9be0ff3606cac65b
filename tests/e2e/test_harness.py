"""The launchers themselves: the daemon sees the simulator as /dev and the
sysfs stand-in as /sys/class, its log parses, and teardown never hangs."""

from __future__ import annotations

import os
import time

from harness import HEADER_SIZE, parse_log


def test_log_parser_reads_libbase_records():
    text = (
        "trevanolix I 12-22 22:40:01  1234  1235 event_loop.cpp:98] add dev: trvx_modem, fd:5\n"
        "trevanolix F 12-22 22:40:02 99999 99999 config.cpp:7] \n"
        "Aborted\n"
    )
    records = parse_log(text)
    assert [(r.severity, r.message) for r in records] == [
        ("I", "add dev: trvx_modem, fd:5"), ("F", ""), (None, "Aborted")]
    assert (records[0].pid, records[0].tid, records[0].source) == (1234, 1235, "event_loop.cpp:98")


def test_daemon_runs_on_the_simulated_dev(sim, start_daemon, tmp_path):
    sim.create_node("trvx_modem", "tty0")
    d = start_daemon("--dump-dir", str(tmp_path / "dumps"))
    d.wait_for_log(r"^add dev: trvx_modem, fd:\d+$", timeout=5)
    sim.wait_open("trvx_modem")  # opened and in the daemon's epoll set
    assert sim.state("tty0")["opens"] == 0

    mark = d.mark()
    sim.create_node("trvx_adsp")  # hot-plug: inotify in the daemon's namespace
    d.wait_for_log(r"^add dev: trvx_adsp", since=mark)
    sim.wait_open("trvx_adsp")

    records = d.records()
    assert records and all(r.severity is not None and r.tag == "trevanolix" for r in records), d.log_text()
    assert all(r.pid == d.pid for r in records)
    assert d.running()

    # A read held by the simulator while the daemon is torn down: the sim
    # fixture's teardown (SIGKILL, stop the simulator, reap) must still finish.
    sim.queue_report("trvx_modem", body=1 << 20, events=[("body", "delay", 60000)])
    sim.wait_state("trvx_modem", lambda s: s["pos"] >= HEADER_SIZE, timeout=5)
    t0 = time.monotonic()
    assert sim.stop() == 0
    assert d.returncode is not None
    assert time.monotonic() - t0 < 5


def test_daemon_without_simulator(run_daemon, tmp_path):
    r = run_daemon("--help")
    assert r.returncode == 0 and "usage" in r.stdout.lower()
    # /dev is an empty tmpfs there: the host's real /dev is never watched.
    r = run_daemon("--no-such-option")
    assert r.returncode != 0 and r.returncode is not None
    assert os.listdir("/dev")  # the session's own /dev is untouched


def test_a_preloaded_library_reaches_the_daemon_alone(run_daemon):
    """LD_PRELOAD is given to the daemon only, not to unshare and sh that start it: they are host
    programs, of another architecture than a cross-built daemon and its library."""
    r = run_daemon("--help", env={"LD_PRELOAD": "/nonexistent/libtrvx_absent.so"})
    assert r.returncode == 0 and "usage" in r.stdout.lower()
    complaints = [line for line in r.log.splitlines() if "libtrvx_absent.so" in line]
    assert len(complaints) == 1, r.log
