"""The real daemon when its surroundings fail: a full file system, the dump directory or its
coredump subdirectory gone, the sysfs counter and the property store unusable, a node deleted
in the middle of a capture, reads that fail. Each case checks the records and the files, and
that the daemon goes on wherever it does, with the next report captured whole.

The counter file missing or empty is test_capture.py's, and is not repeated here."""

from __future__ import annotations

import os
import re
import shutil

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
SUB = "modem"


def registrations(d):
    return [m for m in d.messages("V") if m.startswith("register_artifacts: ")]


def capture_next(sim, d, dump_dir, reason="next report", size=200_000, seed=5):
    """Queues a report and checks that it is stored whole; returns its stem."""
    mark = d.mark()
    sim.queue_report(NODE, reason=reason, body=size, pattern="counter", seed=seed)
    stem = rl.captured(d, SUB, since=mark)
    assert rl.crashinfo(dump_dir, stem).read_text().startswith(f"crash_reason: {reason}\ncrash_count: ")
    if size:
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, "counter", seed)
    return stem


def stamp_property(d):
    path = d.property_dir / rl.STAMP_PROPERTY
    return path.read_text() if path.exists() else None


# ------------------------------------------------------------------ full file system


def test_disk_full_in_the_body_drops_the_rest_of_the_report_and_the_daemon_recovers(sim, watched_daemon, tmp_path,
                                                                                    small_fs):
    fs = small_fs("1m")
    d = watched_daemon(dump_dir=fs.path, nodes=[NODE])
    dump_dir = d.dump_dir
    sim.queue_report(NODE, reason="too big", body=4 << 20)
    stem = rl.captured(d, SUB)
    # What did not fit is gone: the rest of the report was taken for a bad header and invalidated,
    # so the next report starts clean.
    harness.wait_until(lambda: sim.state(NODE)["reports"] == 0, what="rest of the report dropped")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert sim.state(NODE)["invalidations"] == 1
    partial = rl.coredump(dump_dir, stem).read_bytes()
    assert 0 < len(partial) <= 1 << 20 and partial == harness.expected_body(len(partial))
    # The crashinfo file is registered even though its lines did not fit: what is there is a prefix.
    info = rl.crashinfo(dump_dir, stem).read_bytes()
    assert b"crash_reason: too big\ncrash_count: 1\n\n".startswith(info)
    errors = d.messages("E")
    writing = [m for m in errors if m.startswith("writing file: ")]
    assert writing == [f"writing file: {rl.coredump(dump_dir, stem)} failed: No space left on device"]
    assert errors[0] == writing[0]
    assert any(m.startswith(f"Mismatch in coredump data size: reported {4 << 20} read ") for m in errors)
    assert errors[-1] == "invalid crashinfo magic"
    assert d.running()

    os.remove(rl.coredump(dump_dir, stem))  # space made again
    capture_next(sim, d, dump_dir)
    assert d.running()


def test_crashinfo_on_a_full_disk_is_registered_with_what_fits(sim, watched_daemon, tmp_path, small_fs):
    fs = small_fs("256k")
    d = watched_daemon(dump_dir=fs.path, nodes=[NODE])
    dump_dir = d.dump_dir
    fs.fill()
    sim.queue_report(NODE, reason="no room", body=0)
    stem = rl.captured(d, SUB)
    assert rl.crashinfo(dump_dir, stem).read_bytes() == b""
    write_errors = [m for m in d.messages("E") if m.startswith("error on write. token: ")]
    assert [m.split(",")[0] for m in write_errors] == ["error on write. token: crash_reason",
                                                         "error on write. token: crash_count"]
    # Published after the registration.
    harness.wait_until(lambda: stamp_property(d) == stem[len(SUB):], what="stamp published")
    assert d.running()

    os.remove(fs.path / "filler")
    capture_next(sim, d, dump_dir, size=50_000)


@pytest.mark.parametrize("fault", ["dump-dir-removed", "no-free-inode", "coredump-dir-missing-from-the-start"])
def test_coredump_file_that_cannot_be_created_ends_the_daemon(sim, watched_daemon, tmp_path, small_fs, fault):
    if fault == "no-free-inode":
        fs = small_fs("1m", "nr_inodes=2")  # the root and coredump/ take both
        d = watched_daemon(dump_dir=fs.path, nodes=[NODE])
        errno_text = "No space left on device"
    elif fault == "dump-dir-removed":
        d = watched_daemon(nodes=[NODE])
        capture_next(sim, d, d.dump_dir, reason="before", size=1000)
        shutil.rmtree(d.dump_dir)
        errno_text = "No such file or directory"
    else:
        d = watched_daemon(coredump_dir=False, nodes=[NODE])
        errno_text = "No such file or directory"
    dump_dir = d.dump_dir
    mark = d.mark()
    sim.queue_report(NODE, reason="lost", body=1000)
    assert d.wait(10) == 1
    after = [r.message for r in d.records()[mark:] if r.severity]
    m = re.fullmatch(rf"generate coredump, dev: {NODE} time: ({rl.STAMP})", after[0])
    assert m, after
    stem = SUB + m.group(1)
    assert after[1:] == [f"unable to create coredump file:{rl.coredump(dump_dir, stem)}: {errno_text}",
                         f"remove: {rl.coredump(dump_dir, stem)}",
                         f"remove: {rl.crashinfo(dump_dir, stem)}"]
    assert sim.writes(NODE) == []  # not taken for a bad report
    left = [p for p in dump_dir.rglob("*") if p.is_file()] if dump_dir.exists() else []
    assert left == []


# ------------------------------------------------------------------ the dump directory


@pytest.mark.parametrize("removed", ["dump-dir", "coredump-dir"])
def test_header_only_report_with_the_dump_directory_gone(sim, watched_daemon, tmp_path, removed):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    shutil.rmtree(dump_dir if removed == "dump-dir" else dump_dir / "coredump")
    mark = d.mark()
    sim.queue_report(NODE, reason="header only", body=0)
    if removed == "dump-dir":
        d.wait_for_log(rf"^unable to create crashinfo file:{re.escape(str(dump_dir))}/crashinfo_({SUB}{rl.STAMP})"
                           r"\.txt: No such file or directory$", since=mark)
        # No file stands at its name, so the stamp is not published.
        harness.wait_until(lambda: sim.state(NODE)["reports"] == 0, what="report consumed")
        assert stamp_property(d) is None
        assert registrations(d) == []
        assert not any(m.startswith("captured dev:") for m in d.messages()), "no file was produced"
        assert not dump_dir.exists()
    else:
        # No coredump is needed, so the missing subdirectory does not matter.
        stem = rl.captured(d, SUB, since=mark)
        assert rl.crashinfo(dump_dir, stem).read_text().startswith("crash_reason: header only\n")
    harness.wait_until(lambda: sim.state(NODE)["reports"] == 0, what="report consumed")
    assert d.running()

    rl.make_dump_dir(dump_dir)
    capture_next(sim, d, dump_dir)
    assert d.running()


# ------------------------------------------------------------------ sysfs and properties


@pytest.mark.parametrize("layout", ["no-class-dir", "attribute-is-a-directory"])
def test_unreadable_counter_leaves_the_count_out(sim, watched_daemon, tmp_path, layout):
    sysclass = tmp_path / "sysclass-fault"
    sysclass.mkdir()
    if layout == "attribute-is-a-directory":
        (sysclass / "trevanolix" / NODE / "report_count").mkdir(parents=True)
    d = watched_daemon(sysclass=sysclass, nodes=[NODE])
    dump_dir = d.dump_dir
    for i in range(2):
        mark = d.mark()
        sim.queue_report(NODE, reason=f"uncounted {i}", body=100)
        stem = rl.captured(d, SUB, since=mark)
        assert rl.crashinfo(dump_dir, stem).read_bytes() == f"crash_reason: uncounted {i}\n".encode()
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(100)
    assert d.messages("W") == ["empty token: crash_count"] * 2
    assert d.messages("E") == []
    assert d.running()


@pytest.mark.parametrize("store", ["missing", "read-only", "key-is-a-directory", "unset"])
def test_unusable_property_store_does_not_stop_captures(sim, watched_daemon, tmp_path, small_fs, store):
    props = tmp_path / "props"
    env = {"TREVANOLIX_PROPERTY_DIR": props}
    if store == "read-only":
        small_fs("64k", "ro", name="props")
    elif store == "key-is-a-directory":
        (props / rl.STAMP_PROPERTY).mkdir(parents=True)
    elif store == "unset":
        env = {"TREVANOLIX_PROPERTY_DIR": None}
    d = watched_daemon(env=env, nodes=[NODE])
    dump_dir = d.dump_dir
    for i in range(2):
        capture_next(sim, d, dump_dir, reason=f"report {i}", size=1000 + i, seed=i)
    if store == "missing":
        assert not props.exists()
    elif store == "key-is-a-directory":
        assert os.listdir(props) == [rl.STAMP_PROPERTY] and os.listdir(props / rl.STAMP_PROPERTY) == []
    elif store == "read-only":
        assert os.listdir(props) == []
    assert not (d.property_dir / rl.STAMP_PROPERTY).exists()
    assert [r for r in d.records() if r.severity in ("W", "E", "F", None)] == []
    assert d.running()


# ------------------------------------------------------------------ nodes


@pytest.mark.parametrize("meanwhile", ["deleted", "deleted-and-created-again"])
def test_node_deleted_in_the_middle_of_a_capture(sim, watched_daemon, tmp_path, meanwhile):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    baseline = rl.fds(d.pid)
    size, held_at = 1 << 20, 2 * harness.BODY_READ_SIZE
    sim.queue_report(NODE, reason="mid-capture", body=size, pattern="random", seed=11,
                     events=[(f"body+{held_at}", "delay", 1000)])
    sim.wait_state(NODE, lambda s: s["pos"] >= harness.HEADER_SIZE + held_at, what="capture held mid-body")
    sim.remove_node(NODE)
    if meanwhile == "deleted-and-created-again":
        sim.create_node(NODE)
        sim.queue_report(NODE, reason="on the new node", body=3000, seed=2)
    assert registrations(d) == [], "the capture ended before the node was deleted"

    stem = rl.captured(d, SUB)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(size, "random", 11)
    assert rl.crashinfo(dump_dir, stem).read_text().startswith("crash_reason: mid-capture\n")
    d.wait_for_log(rf"^del dev: {NODE}, fd:\d+$")
    if meanwhile == "deleted":
        harness.wait_until(lambda: sim.state(NODE)["open"] == 0, what="old node released")
        assert len(rl.fds(d.pid)) == len(baseline) - 1
        rl.watch(sim, d, NODE, since=d.mark())
    else:
        harness.wait_until(lambda: len(registrations(d)) == 2, what="report on the new node")
        second = re.search(rf"crashinfo_({SUB}{rl.STAMP})\.txt", registrations(d)[1]).group(1)
        assert rl.crashinfo(dump_dir, second).read_text().startswith("crash_reason: on the new node\n")
        adds = [m for m in d.messages("I") if m.startswith(f"add dev: {NODE}")]
        assert len(adds) == 2
    assert sorted(rl.fds(d.pid).values()) == sorted(baseline.values())
    assert sim.state(NODE)["open"] == 1
    capture_next(sim, d, dump_dir, size=5000)
    assert sim.writes(NODE) == []
    assert [r for r in d.records() if r.severity in ("W", "E", "F", None)] == []


# ------------------------------------------------------------------ failing reads


def test_failed_header_reads_are_invalidated_one_by_one(sim, watched_daemon, tmp_path):
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = int(d.wait_for_log(rf"^add dev: {NODE}, fd:(\d+)$").group(1))
    sim.fault(NODE, *[("error", "EIO")] * 5)
    harness.wait_until(lambda: sim.state(NODE)["faults"] == 0 and len(sim.writes(NODE)) == 5, what="5 failed reads")
    assert d.messages("E") == [f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"] * 5
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"] * 5
    assert registrations(d) == []
    capture_next(sim, d, dump_dir)
    assert len(sim.writes(NODE)) == 5


@pytest.mark.parametrize("errno_name, text", [("EIO", "Input/output error"), ("EPROTO", "Protocol error")])
def test_failed_read_in_the_body_ends_that_coredump(sim, watched_daemon, tmp_path, errno_name, text):
    """A read that fails inside the body ends the copy there (as the end of data does): the
    report is stored up to that point and the rest, read on the next wake-up as a header, is
    invalidated. (A read that finds nothing for a while is waited out: test_stretches.py.)"""
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    cut = harness.BODY_READ_SIZE
    sim.queue_report(NODE, reason="cut", body=300_000, events=[(f"body+{cut}", "error", errno_name)])
    stem = rl.captured(d, SUB)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(cut)
    assert rl.crashinfo(dump_dir, stem).read_text().startswith("crash_reason: cut\n")
    harness.wait_until(lambda: sim.writes(NODE), what="rest invalidated")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert d.messages("E") == [f"Mismatch in coredump data size: reported 300000 read {cut}: {text}",
                               "invalid crashinfo magic"]
    assert sim.state(NODE)["reports"] == 0
    # One failure, not ten: the node is not suspended.
    assert d.messages("W") == []
    capture_next(sim, d, dump_dir)


def test_node_failing_every_read_does_not_starve_the_others(sim, watched_daemon, tmp_path):
    """A node that stays readable and fails every read gives its ten records and invalidation
    bytes and is then set aside for a second; the other nodes are served all along, and the
    failing node is served again once it works."""
    d = watched_daemon(nodes=(NODE, "trvx_adsp"))
    dump_dir = d.dump_dir
    fd = int(d.wait_for_log(rf"^add dev: {NODE}, fd:(\d+)$").group(1))
    sim.fault(NODE, *[("error", "EIO")] * 2000)
    try:
        harness.wait_until(lambda: sim.writes(NODE), what="first failure")
        mark = d.mark()
        sim.queue_report("trvx_adsp", reason="served meanwhile", body=100_000)
        stem = rl.captured(d, "adsp", since=mark)
        assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(100_000)
        d.wait_for_log(rf"^suspend dev: {NODE}, fd:{fd} for 1000 ms after 10 failed reads$", severity="W")
        # Still suspended: the faults left are not read.
        assert sim.state(NODE)["errors"] == 10
    finally:
        sim.clear_faults(NODE)
    assert d.messages("E") == [f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read -1"] * 10
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"] * 10
    d.wait_for_log(rf"^resume dev: {NODE}, fd:{fd}$", severity="I")
    capture_next(sim, d, dump_dir)
    assert len(sim.writes(NODE)) == 10


def test_header_only_report_leaves_its_end_of_data_for_the_next_wake_up(sim, watched_daemon, tmp_path):
    """With no body announced the body, and the end of the data, stay unread; the next wake-up
    reads that end as a header cut short and invalidates it. The next report is not affected."""
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    fd = int(d.wait_for_log(rf"^add dev: {NODE}, fd:(\d+)$").group(1))
    sim.queue_report(NODE, reason="header only", body=0)
    stem = rl.captured(d, SUB)
    assert rl.crashinfo(dump_dir, stem).read_text().startswith("crash_reason: header only\n")
    d.wait_for_log(rf"^can't read crashinfo hdr: dev:{NODE}, fd:{fd}read 0$", severity="E")
    harness.wait_until(lambda: sim.writes(NODE), what="invalidation")
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    capture_next(sim, d, dump_dir, size=100)


def test_report_without_a_reason_keeps_its_coredump_unindexed(sim, watched_daemon, tmp_path):
    """An empty reason is refused after the copy: the coredump file stays, no crashinfo file is
    written, nothing is registered, and the property is not touched."""
    d = watched_daemon(nodes=[NODE])
    dump_dir = d.dump_dir
    sim.queue_report(NODE, reason="", body=1000)
    d.wait_for_log(r"^invalid crashinfo data$", severity="E")
    assert registrations(d) == []
    assert len(rl.coredump_stems(dump_dir)) == 1
    assert stamp_property(d) is None
    # The coredump is a file the capture produced: it gets the closing record.
    d.wait_for_log(rf"^captured dev: {NODE} time: {rl.STAMP} kept: 1000 read: 1000 ms: \d+$", severity="I")
    assert sim.writes(NODE) == []
    capture_next(sim, d, dump_dir)
