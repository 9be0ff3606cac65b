"""The simulated driver on its own, driven from Python the way the daemon uses a node."""

from __future__ import annotations

import ctypes
import errno
import os
import select
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from harness import (BODY_READ_SIZE, HEADER_SIZE, Sim, crash_header, expected_body, mounted, sim_binary)

NODE = "trvx_modem"


def open_node(sim, name=NODE):
    return os.open(sim.node_path(name), os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)


def read_once(fd, size):
    """(outcome, data): outcome is the byte count or the errno name."""
    try:
        data = os.read(fd, size)
    except OSError as e:
        return errno.errorcode[e.errno], b""
    return len(data), data


@pytest.fixture
def node(sim):
    """(fd, epoll) of NODE, opened and polled like the daemon does."""
    sim.create_node(NODE)
    fd = open_node(sim)
    ep = select.epoll()
    ep.register(fd, select.EPOLLIN)
    yield fd, ep
    ep.close()
    os.close(fd)


def readable(ep, timeout=0.0):
    return bool(ep.poll(timeout))


def read_report(fd, ep, timeout=2.0):
    """Reads one report as the daemon does: the header in pieces of at most the
    missing bytes, then the body in 128 KiB reads until 0; waits on epoll after
    EAGAIN. Returns (header, body, outcomes)."""
    header, body, outcomes = b"", b"", []
    deadline = time.monotonic() + timeout
    while True:
        want = HEADER_SIZE - len(header) if len(header) < HEADER_SIZE else BODY_READ_SIZE
        outcome, data = read_once(fd, want)
        outcomes.append(outcome)
        if outcome == 0:
            return header, body, outcomes
        if outcome == "EAGAIN":
            assert ep.poll(max(0.0, deadline - time.monotonic())), f"no longer readable: {outcomes}"
        elif isinstance(outcome, int):
            if len(header) < HEADER_SIZE:
                header += data
            else:
                body += data
        assert time.monotonic() < deadline, f"report not finished: {outcomes}"


def test_report_stream_epoll_and_report_count(sim, node):
    fd, ep = node
    assert not readable(ep)
    assert read_once(fd, HEADER_SIZE)[0] == "EAGAIN"

    sim.queue_report(NODE, reason="first", body=1000, pieces=[100, 188])
    assert sim.read_attr(NODE) == "1\n"
    assert readable(ep, 1.0), "queueing must wake the epoll waiter"
    header, body, outcomes = read_report(fd, ep)
    assert outcomes == [100, 188, 1000, 0]
    assert header == crash_header(b"first", 1000)
    assert body == expected_body(1000)
    assert not readable(ep), "level-triggered: nothing left after the end was read"
    assert read_once(fd, HEADER_SIZE)[0] == "EAGAIN"

    # Reports queue in order; each ends with its own 0; the node stays readable
    # after the last byte until that 0 was read.
    sim.queue_report(NODE, reason="second", body=3 * BODY_READ_SIZE + 5, seed=3)
    sim.queue_report(NODE, reason="third", body=0)
    assert sim.read_attr(NODE) == "3\n"
    header, body, outcomes = read_report(fd, ep)
    assert header[32:38] == b"second"
    assert outcomes == [HEADER_SIZE, BODY_READ_SIZE, BODY_READ_SIZE, BODY_READ_SIZE, 5, 0]
    assert body == expected_body(3 * BODY_READ_SIZE + 5, seed=3)
    header, body, outcomes = read_report(fd, ep)
    assert (header[32:37], body, outcomes) == (b"third", b"", [HEADER_SIZE, 0])
    assert not readable(ep)

    state = sim.state(NODE)
    assert state["reports"] == 0 and state["report_count"] == 3
    assert state["maxreq"] == BODY_READ_SIZE, "a 128 KiB read must reach the simulator as one request"


@pytest.mark.parametrize(
    "script, expected",
    [
        ({}, [HEADER_SIZE, 1000, 0]),
        ({"max_read": 300}, [HEADER_SIZE, 300, 300, 300, 100, 0]),
        ({"events": [("body", "eagain")]}, [HEADER_SIZE, "EAGAIN", 1000, 0]),
        ({"events": [("body+10", "error", "EIO")]}, [HEADER_SIZE, 10, "EIO", 990, 0]),
        ({"events": [("body+100", "end")]}, [HEADER_SIZE, 100, 0]),
        ({"events": [(0, "eagain"), (0, "error", "ENODEV")]}, ["EAGAIN", "ENODEV", HEADER_SIZE, 1000, 0]),
        ({"pieces": [100], "events": [(150, "eagain")]}, [100, 50, "EAGAIN", 138, 1000, 0]),
        ({"truncate": 100}, [100, 0]),
        ({"events": [("end", "error", "EIO")]}, [HEADER_SIZE, 1000, "EIO", 0]),
    ],
    ids=["plain", "max-per-read", "eagain", "errno", "premature-end", "events-in-order",
         "pieces-and-event", "short-header", "error-before-end"],
)
def test_scripted_reads(sim, node, script, expected):
    fd, ep = node
    sim.queue_report(NODE, body=1000, **script)
    sim.queue_report(NODE, reason="next", body=10)
    _, _, outcomes = read_report(fd, ep)
    assert outcomes == expected
    # Whatever happened to the first report, the next one starts clean.
    header, body, outcomes = read_report(fd, ep)
    assert header[32:36] == b"next" and outcomes == [HEADER_SIZE, 10, 0]


def test_delay_and_stall_timing(sim, node):
    fd, ep = node
    sim.queue_report(NODE, body=100, events=[(0, "delay", 300), ("body", "stall", 300)])
    t0 = time.monotonic()
    assert read_once(fd, HEADER_SIZE)[0] == HEADER_SIZE
    assert time.monotonic() - t0 >= 0.29, "delay: the answer comes after the scripted time"

    t0 = time.monotonic()
    assert read_once(fd, BODY_READ_SIZE)[0] == "EAGAIN"
    assert not readable(ep), "stall: not readable while stalled"
    assert readable(ep, 3.0), "stall: readable again (poll notified) after the stall"
    assert 0.25 <= time.monotonic() - t0 < 2.0
    assert read_once(fd, BODY_READ_SIZE)[0] == 100


def test_node_faults_apply_to_the_next_reads(sim, node):
    fd, ep = node
    sim.fault(NODE, ("error", "EIO"))
    assert readable(ep, 1.0), "a scripted fault makes the node readable so the reader meets it"
    assert read_once(fd, HEADER_SIZE)[0] == "EIO"
    assert read_once(fd, HEADER_SIZE)[0] == "EAGAIN"

    sim.queue_report(NODE, body=5000)
    assert read_once(fd, HEADER_SIZE)[0] == HEADER_SIZE
    sim.fault(NODE, "end")  # premature end of the report being read
    assert read_once(fd, BODY_READ_SIZE)[0] == 0
    assert sim.pending(NODE) == (0, 0)
    assert not readable(ep)


def test_repeating_faults_go_on_until_cleared(sim, node):
    fd, ep = node
    sim.fault(NODE, ("error", "EIO"))  # replaced by the repeating list
    sim.cmd("fault", NODE, "always", "error:EIO", "eagain")
    outcomes = [read_once(fd, HEADER_SIZE)[0] for _ in range(1000)]
    assert outcomes == ["EIO", "EAGAIN"] * 500
    assert readable(ep), "a node failing every read stays readable"
    assert sim.state(NODE)["repeat"] == 1

    sim.queue_report(NODE, body=100)
    assert read_once(fd, HEADER_SIZE)[0] == "EIO", "queued reports wait behind the faults"
    sim.clear_faults(NODE)
    assert sim.state(NODE)["repeat"] == 0
    header, body, _ = read_report(fd, ep)
    assert (len(header), len(body)) == (HEADER_SIZE, 100)
    assert not readable(ep)


def test_writes_invalidation_and_write_failures(sim, node):
    fd, ep = node
    sim.queue_report(NODE, reason="bad", body=50000)
    sim.queue_report(NODE, reason="good", body=10)

    # Invalidation (one byte 0x01) drops the rest of the report being read.
    assert read_once(fd, HEADER_SIZE)[0] == HEADER_SIZE
    t0 = time.time()
    assert os.write(fd, b"\x01") == 1
    t1 = time.time()
    header, _, outcomes = read_report(fd, ep)
    assert header[32:36] == b"good" and outcomes == [HEADER_SIZE, 10, 0]

    # A report no read has touched is not the current one: it survives.
    sim.queue_report(NODE, reason="untouched", body=10)
    os.write(fd, b"\x01")
    assert read_report(fd, ep)[0][32:41] == b"untouched"

    # Scripted write failures: the writer sees the errno, nothing is dropped.
    sim.queue_report(NODE, reason="kept", body=10)
    assert read_once(fd, HEADER_SIZE)[0] == HEADER_SIZE
    sim.fail_writes(NODE, "EIO", 1)
    with pytest.raises(OSError) as err:
        os.write(fd, b"\x01")
    assert err.value.errno == errno.EIO
    os.write(fd, b"other bytes")
    assert read_once(fd, BODY_READ_SIZE)[0] == 10

    writes = sim.writes(NODE)
    assert [(w.data, w.result) for w in writes] == [
        (b"\x01", "ok"), (b"\x01", "ok"), (b"\x01", "EIO"), (b"other bytes", "ok")]
    assert t0 - 0.01 <= writes[0].time <= t1 + 0.01
    assert [w.seq for w in writes] == [1, 2, 3, 4]
    assert sim.state(NODE)["invalidations"] == 1


@pytest.mark.parametrize("pattern", ["counter", "random", "zero", "byte:5a", "text:crash-"])
def test_generated_bodies_match_python_mirror(sim, node, pattern):
    fd, ep = node
    size = 100003
    sim.queue_report(NODE, body=size, pattern=pattern, seed=7, max_read=4099)
    _, body, _ = read_report(fd, ep)
    assert body == expected_body(size, pattern, seed=7)
    assert body[1000:2000] == expected_body(1000, pattern, seed=7, offset=1000)


@pytest.mark.parametrize(
    "fields",
    [
        {"reason": b"modem: watchdog bite \"q\" \\ \n\x00\xff end"},
        {"reason": b"R" * 256},  # fills the field, no NUL
        {"reason": b"x" * 300},  # cut to 256
        {"magic": b"crashnfX", "version": 0, "header_size": 7, "coredump_size": 5},
        {"version": 0xFFFFFFFF, "header_size": 0xFFFFFFFF, "coredump_size": 2**64 - 1},
    ],
    ids=["escaped-reason", "reason-256", "reason-300", "bad-fields", "max-fields"],
)
def test_generated_header_matches_python_layout(sim, node, fields):
    fd, ep = node
    sim.queue_report(NODE, body=0, **fields)
    header, _, _ = read_report(fd, ep)
    expected = dict(fields)
    expected.setdefault("coredump_size", 0)
    assert header == crash_header(**expected)


def test_raw_streams_are_served_verbatim(sim, node):
    fd, ep = node
    small = crash_header(b"raw", 3) + b"abc"
    big = os.urandom(3 * BODY_READ_SIZE + 17)  # > 4 KiB goes through a file
    file_body = os.urandom(70000)
    sim.queue_report(NODE, raw=small)
    sim.queue_report(NODE, raw=big)
    sim.queue_report(NODE, raw=crash_header(b"from file", len(file_body)), body=file_body)
    for expected in (small, big, crash_header(b"from file", len(file_body)) + file_body):
        header, body, _ = read_report(fd, ep)
        assert header + body == expected


def _inotify_events(fd, timeout=2.0):
    if not select.select([fd], [], [], timeout)[0]:
        return []
    buf = os.read(fd, 65536)
    events, i = [], 0
    while i < len(buf):
        _, mask, _, length = struct.unpack_from("iIII", buf, i)
        name = buf[i + 16 : i + 16 + length].rstrip(b"\0").decode()
        events.append((mask & (IN_CREATE | IN_DELETE), name))
        i += 16 + length
    return events


IN_CREATE, IN_DELETE = 0x100, 0x200


def test_open_fault_refuses_opens_of_the_name_until_cleared(sim):
    """Also for a node created after the fault was set; the other nodes open as ever."""
    sim.fail_opens(NODE, "EACCES")
    sim.create_node(NODE, "trvx_adsp")
    for _ in range(2):
        with pytest.raises(PermissionError):
            open_node(sim)
    os.close(open_node(sim, "trvx_adsp"))
    assert (sim.state(NODE)["openfails"], sim.state(NODE)["opens"]) == (2, 0)
    sim.fail_opens(NODE, None)
    fd = open_node(sim)
    os.close(fd)
    assert (sim.state(NODE)["openfails"], sim.state(NODE)["opens"]) == (2, 1)


def test_inotify_sees_nodes_come_and_go(sim):
    libc = ctypes.CDLL(None, use_errno=True)
    ino = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    assert ino >= 0
    try:
        assert libc.inotify_add_watch(ino, str(sim.dev).encode(), IN_CREATE | IN_DELETE) >= 0
        sim.create_node("trvx_adsp", "tty0")
        assert _inotify_events(ino) == [(IN_CREATE, "trvx_adsp"), (IN_CREATE, "tty0")]
        sim.remove_node("tty0")
        assert _inotify_events(ino) == [(IN_DELETE, "tty0")]

        # From the client side too (touch), and through the ctl CLI.
        (sim.dev / "trvx_wlan").touch()
        assert _inotify_events(ino) == [(IN_CREATE, "trvx_wlan")]
        ctl = [str(sim_binary()), "ctl", str(sim.control)]
        subprocess.run([*ctl, "remove", "trvx_wlan"], check=True, timeout=5)
        assert _inotify_events(ino) == [(IN_DELETE, "trvx_wlan")]
        subprocess.run([*ctl, "queue", "trvx_adsp", "reason=two words \"quoted\"", "body=4"], check=True,
                       timeout=5, capture_output=True)
        assert sorted(os.listdir(sim.dev)) == ["trvx_adsp"] == sorted(sim.list_nodes())

        fd = open_node(sim, "trvx_adsp")
        try:
            assert os.read(fd, HEADER_SIZE) == crash_header(b'two words "quoted"', 4)
        finally:
            os.close(fd)
        assert sim.state("trvx_adsp")["report_count"] == 1
        with pytest.raises(Exception, match="File exists"):
            sim.create_node("trvx_adsp")
    finally:
        os.close(ino)


@pytest.mark.parametrize(
    "mode, value, after_queue",
    [
        ("auto", None, "2\n"),
        ("count", 41, "42\n"),
        ("missing", None, None),
        ("empty", None, ""),
        ("content", "garbage\n", "garbage\n"),
    ],
)
def test_report_count_attribute_scripting(sim, mode, value, after_queue):
    sim.create_node(NODE)
    sim.queue_report(NODE)
    sim.set_attr(NODE, mode, value)
    sim.queue_report(NODE)  # scripted content stays until 'auto'
    assert sim.read_attr(NODE) == after_queue
    sim.set_attr(NODE, "auto")
    expected = 42 if mode == "count" else 2
    assert sim.read_attr(NODE) == f"{expected}\n"


def test_held_read_on_one_node_does_not_block_another(sim):
    sim.create_node("trvx_slow", "trvx_fast")
    slow, fast = open_node(sim, "trvx_slow"), open_node(sim, "trvx_fast")
    result = {}
    try:
        sim.queue_report("trvx_slow", events=[(0, "delay", 20000)])
        reader = threading.Thread(target=lambda: result.update(slow=read_once(slow, HEADER_SIZE)[0]))
        reader.start()
        sim.wait_state("trvx_slow", lambda s: s["reads"] >= 1)
        t0 = time.monotonic()
        sim.queue_report("trvx_fast", body=10)
        assert read_once(fast, HEADER_SIZE)[0] == HEADER_SIZE
        sim.create_node("trvx_third")
        assert time.monotonic() - t0 < 1.0
        assert reader.is_alive()
        # Teardown answers the held read.
        t0 = time.monotonic()
        assert sim.stop() == 0
        reader.join(5)
        assert not reader.is_alive() and result["slow"] in ("EIO", "ENOTCONN")
        assert time.monotonic() - t0 < 3.0
    finally:
        os.close(slow)
        os.close(fast)


def test_held_read_on_unlinked_node_is_released_at_teardown(tmp_path):
    sim = Sim(tmp_path).start()
    try:
        sim.create_node(NODE)
        fd = open_node(sim)
        sim.queue_report(NODE, events=[(0, "delay", 60000)])
        result = {}
        reader = threading.Thread(target=lambda: result.update(r=read_once(fd, HEADER_SIZE)[0]))
        reader.start()
        sim.wait_state(NODE, lambda s: s["reads"] >= 1)
        sim.remove_node(NODE)
        assert NODE not in sim.list_nodes() and not sim.state(NODE)["live"]
        t0 = time.monotonic()
        sim.proc.send_signal(signal.SIGTERM)
        assert sim.proc.wait(5) == 0
        reader.join(5)
        assert not reader.is_alive() and result["r"] in ("EIO", "ENOTCONN")
        assert time.monotonic() - t0 < 3.0
        assert not mounted(sim.dev)
        os.close(fd)
    finally:
        sim.stop()


def test_killed_reader_releases_its_held_read(sim):
    """A reader killed during a held read (as teardown does to the daemon) is not stuck."""
    sim.create_node(NODE)
    sim.queue_report(NODE, events=[(0, "delay", 60000)])
    code = f"import os; fd = os.open({str(sim.node_path(NODE))!r}, os.O_RDWR | os.O_NONBLOCK); os.read(fd, 288)"
    reader = subprocess.Popen([sys.executable, "-c", code])
    try:
        sim.wait_state(NODE, lambda s: s["reads"] >= 1)
        reader.kill()
        assert reader.wait(3) == -signal.SIGKILL
        sim.wait_state(NODE, lambda s: s["open"] == 0)
        sim.cmd("ping")
    finally:
        reader.kill()
        reader.wait()
