"""The device registry of the real daemon: the start-up scan of /dev and the nodes that
appear and disappear while it runs."""

import os
import re
import signal
import time

import harness


def device_records(d):
    """Records of the registry, severity and message, in order."""
    keep = re.compile(r"^(add dev|del dev|inotify event|map entry path|could not open dev)")
    return [(r.severity, r.message) for r in d.records() if r.severity and keep.match(r.message)]


def fd_of(d, name):
    return int(d.wait_for_log(rf"^add dev: {name}, fd:(\d+)$").group(1))


def test_scan_registers_exactly_the_prefixed_nodes(sim, watched_daemon, tmp_path):
    sim.create_node("trvx_modem", "trvx_adsp", "tty0", "xtrvx_a", "trvx_", "TRVX_upper")
    d = watched_daemon(make_dirs=False)
    for name in ("trvx_modem", "trvx_adsp", "trvx_"):
        fd_of(d, name)
    sim.wait_open("trvx_modem")
    added = sorted(m.split(",")[0] for s, m in device_records(d) if m.startswith("add dev: "))
    assert added == ["add dev: trvx_", "add dev: trvx_adsp", "add dev: trvx_modem"]


def test_nodes_that_appear_and_disappear(sim, watched_daemon, tmp_path):
    sim.create_node("trvx_modem")
    d = watched_daemon(make_dirs=False)
    modem_fd = fd_of(d, "trvx_modem")

    mark = d.mark()
    sim.create_node("trvx_gpu")
    gpu_fd = fd_of(d, "trvx_gpu")
    sim.wait_open("trvx_gpu")
    sim.remove_node("trvx_gpu")
    d.wait_for_log(r"^del dev: trvx_gpu", since=mark)
    assert gpu_fd not in _daemon_fds(d)
    # Names without the prefix at their start make no record at all.
    sim.create_node("tty1", "xtrvx_b")
    sim.remove_node("tty1")
    sim.create_node("trvx_marker")
    fd_of(d, "trvx_marker")

    records = [r for r in device_records(d)[1:]]
    assert records[:2] == [("I", "inotify event:256 for device:trvx_gpu"), ("I", f"add dev: trvx_gpu, fd:{gpu_fd}")]
    assert records[2] == ("I", "inotify event:512 for device:trvx_gpu")
    # Entries are visited one by one up to the one that matches.
    visited = []
    for severity, message in records[3:]:
        if not message.startswith("map entry path: "):
            break
        assert severity == "V"
        visited.append(message)
    assert visited[-1] == f"map entry path: trvx_gpu, fd:{gpu_fd}"
    assert set(visited) <= {f"map entry path: trvx_gpu, fd:{gpu_fd}",
                            f"map entry path: trvx_modem, fd:{modem_fd}", f"map entry path: /dev, fd:{_inotify_fd(d)}"}
    rest = records[3 + len(visited):]
    assert rest[0] == ("I", f"del dev: trvx_gpu, fd:{gpu_fd}")
    assert rest[1] == ("I", "inotify event:256 for device:trvx_marker")


# The daemon runs behind `unshare` and `sh -c exec`; both exec, so the pid is the daemon's.
def _daemon_fds(d):
    return {int(fd) for fd in os.listdir(f"/proc/{d.pid}/fd")}


def _inotify_fd(d):
    for fd in os.listdir(f"/proc/{d.pid}/fd"):
        if os.readlink(f"/proc/{d.pid}/fd/{fd}") == "anon_inode:inotify":
            return int(fd)
    raise AssertionError("no inotify descriptor")


def test_events_of_one_read_are_handled_in_order(sim, watched_daemon, tmp_path):
    """While the daemon is stopped the kernel queues the events; they arrive in one read."""
    sim.create_node("trvx_modem")
    d = watched_daemon(make_dirs=False)
    fd_of(d, "trvx_modem")
    mark = d.mark()

    with d.stopped():
        # Created and gone before the daemon looks: its open fails, the deletion finds no entry.
        sim.create_node("trvx_ghost")
        sim.remove_node("trvx_ghost")
        # Created, deleted and created again: opened, closed, opened.
        sim.create_node("trvx_gpu")
        sim.remove_node("trvx_gpu")
        sim.create_node("trvx_gpu")
    d.wait_for_log(r"^inotify event:256 for device:trvx_gpu", since=mark)
    harness.wait_until(lambda: sum(m.startswith("add dev: trvx_gpu") for _, m in device_records(d)) == 2,
                       what="second add")

    records = device_records(d)[1:]  # after the scan's "add dev: trvx_modem"
    names = [m for _, m in records if not m.startswith("map entry path: ")]
    assert names == [
        "inotify event:256 for device:trvx_ghost",
        "could not open dev: trvx_ghost, errno:2",
        "inotify event:512 for device:trvx_ghost",
        "inotify event:256 for device:trvx_gpu",
        names[4],
        "inotify event:512 for device:trvx_gpu",
        names[6],
        "inotify event:256 for device:trvx_gpu",
        names[8],
    ]
    assert names[4].startswith("add dev: trvx_gpu, fd:")
    assert names[6] == "del dev: trvx_gpu, fd:" + names[4].split("fd:")[1]
    assert names[8].startswith("add dev: trvx_gpu, fd:")
    # The deletion without an entry visited every entry, the /dev one included, and changed nothing.
    ghost_visits = _between(records, "inotify event:512 for device:trvx_ghost", "inotify event:256 for device:trvx_gpu")
    assert sorted(m.split(",")[0] for m in ghost_visits) == ["map entry path: /dev", "map entry path: trvx_modem"]
    assert [s for s, m in records if m.startswith("could not open dev")] == ["E"]


def _between(records, first, last):
    out, inside = [], False
    for _, m in records:
        if m == first:
            inside = True
        elif m == last:
            break
        elif inside:
            out.append(m)
    return out


def test_stop_and_continue_leave_the_daemon_running_silently(sim, watched_daemon, tmp_path):
    sim.create_node("trvx_modem")
    d = watched_daemon(make_dirs=False)
    fd_of(d, "trvx_modem")
    before = d.log_text()
    for _ in range(3):
        os.kill(d.pid, signal.SIGSTOP)
        harness.wait_until(lambda: _state(d.pid) == "T", what="stopped")
        os.kill(d.pid, signal.SIGCONT)
        harness.wait_until(lambda: _state(d.pid) in ("S", "R"), what="running")
    time.sleep(0.1)
    assert d.running()
    assert d.log_text() == before
    sim.create_node("trvx_after")
    fd_of(d, "trvx_after")


def _state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def test_node_seen_by_both_the_scan_and_a_creation_event_is_watched_twice(sim, watched_daemon, tmp_path):
    sim.create_node("trvx_modem")
    with sim.listings_held():
        d = watched_daemon(make_dirs=False)
        # The watch is in place, the scan is waiting for its listing: a node created now is
        # reported by inotify and listed by the scan.
        sim.wait_listing_held()
        sim.create_node("trvx_gpu")
    harness.wait_until(lambda: len([m for m in d.messages("I") if m.startswith("add dev: trvx_gpu")]) == 2,
                       what="two registrations")
    fds = [int(m.split("fd:")[1]) for m in d.messages("I") if m.startswith("add dev: trvx_gpu")]
    assert len(set(fds)) == 2
    sim.wait_open("trvx_gpu", count=2)

    # A deletion removes only the first entry found; the other descriptor stays watched.
    sim.remove_node("trvx_gpu")
    deleted = int(d.wait_for_log(r"^del dev: trvx_gpu, fd:(\d+)$").group(1))
    assert deleted in fds
    kept = (set(fds) - {deleted}).pop()
    harness.wait_until(lambda: deleted not in _daemon_fds(d), what="closed")
    assert kept in _daemon_fds(d)
    assert sim.state("trvx_gpu")["open"] == 1
