"""Crash reports on simulated devices becoming files, records and the time-stamp property."""

import hashlib
import os
import re
import select
import shutil
import time

import pytest

import harness
import reliability as rl
from guard_support import COMPRESS, compressed_coredump, zstd_decompress

STAMP_PROPERTY = "vendor.debug.trvxdump.timestamp"
STAMP = r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d"


class Rig:
    """A daemon on the simulator with a dump directory (and its coredump subdirectory), started
    through reliability.start_watched."""

    def __init__(self, sim, tmp_path, *args, coredump_dir=True, dump_dir=None, props=None, binary=None):
        self.sim = sim
        self.d = rl.start_watched(tmp_path, *args, sim=sim, dump_dir=dump_dir, coredump_dir=coredump_dir,
                                  props=props, binary=binary)
        self.dump_dir = self.d.dump_dir

    def watch(self, *names):
        self.sim.create_node(*names)
        for name in names:
            self.d.wait_for_log(rf"^add dev: {name}, fd:\d+$")
            self.sim.wait_open(name)

    def fd(self, name):
        return int(self.d.wait_for_log(rf"^add dev: {name}, fd:(\d+)$").group(1))

    def captured(self, subsystem, since=0, timeout=10):
        """Waits for the registration of the next crashinfo file; returns its stem."""
        m = self.d.wait_for_log(rf"^register_artifacts: crashinfo_({subsystem}{STAMP})\.txt subsystem: {subsystem}$",
                                since=since, timeout=timeout)
        return m.group(1)

    def crashinfo(self, stem):
        return self.dump_dir / f"crashinfo_{stem}.txt"

    def coredump(self, stem):
        return self.dump_dir / "coredump" / f"coredump_{stem}.bin"

    def files(self):
        return sorted(str(p.relative_to(self.dump_dir)) for p in self.dump_dir.rglob("*") if p.is_file())

    def property(self):
        path = self.d.property_dir / STAMP_PROPERTY
        return path.read_text() if path.exists() else None


@pytest.fixture
def rig(sim, tmp_path, daemon_binary):
    return lambda *args, **kw: Rig(sim, tmp_path, *args, binary=daemon_binary, **kw)


def test_report_becomes_coredump_crashinfo_and_property(rig, sim):
    r = rig()
    r.watch("trvx_modem")
    sim.set_attr("trvx_modem", "content", "7\n")
    sim.queue_report("trvx_modem", reason="Watchdog bite", body=300000, pattern="random", seed=3)
    stem = r.captured("modem")
    stamp = stem[len("modem"):]
    # The stamp is published after the registration, before the capture's closing record.
    r.d.wait_for_log(rf"^captured dev: trvx_modem time: {stamp} ", severity="I")

    assert r.crashinfo(stem).read_bytes() == b"crash_reason: Watchdog bite\ncrash_count: 7\n\n"
    assert r.coredump(stem).read_bytes() == harness.expected_body(300000, "random", 3)
    assert r.property() == stamp and len(stamp) == 20
    assert os.stat(r.coredump(stem)).st_mode & 0o777 == 0o644
    assert os.stat(r.crashinfo(stem)).st_mode & 0o777 == 0o640
    messages = r.d.messages("V")
    assert f"generate coredump, dev: trvx_modem time: {stamp}" in messages
    assert f"generate crashinfo, dev: trvx_modem time: {stamp}" in messages
    assert "sysfs_node: /sys/class/trevanolix/trvx_modem/report_count, value: 7\n" in r.d.log_text()
    assert not any("Mismatch" in m for m in r.d.messages())
    assert sim.writes("trvx_modem") == []


@pytest.mark.parametrize(
    "attr, count_line, warning",
    [
        (("content", "7"), b"crash_count: 7\n", False),
        (("content", "3\n4\n"), b"crash_count: 3\n4\n\n", False),
        (("missing",), b"", True),
        (("empty",), b"", True),
    ],
)
def test_counter_attribute_is_copied_verbatim_or_left_out(rig, sim, attr, count_line, warning):
    r = rig()
    r.watch("trvx_modem")
    sim.set_attr("trvx_modem", *attr)
    sim.queue_report("trvx_modem", reason="line one\nline two", body=0)
    stem = r.captured("modem")
    assert r.crashinfo(stem).read_bytes() == b"crash_reason: line one\nline two\n" + count_line
    assert ("empty token: crash_count" in r.d.messages("W")) == warning
    # coredump_size 0: no coredump file and no record of one.
    assert not r.coredump(stem).exists()
    assert not any(m.startswith("generate coredump") for m in r.d.messages())


def test_bytes_above_0x7f_are_kept_in_node_names_and_reasons(rig, sim):
    """Such bytes are negative in a plain char on x86-64 and not on AArch64: on neither do they
    end or change a subsystem name or a reason."""
    r = rig()
    r.watch("trvx_m\u00f6dem")
    sim.set_attr("trvx_m\u00f6dem", "content", "1\n")
    reason = b"\xe9chec: \x80\xff\x7f end"
    sim.queue_report("trvx_m\u00f6dem", reason=reason, body=1000)
    stem = r.captured("m\u00f6dem")
    assert r.crashinfo(stem).read_bytes() == b"crash_reason: " + reason + b"\ncrash_count: 1\n\n"
    assert r.coredump(stem).read_bytes() == harness.expected_body(1000)


def read_fifo(path, timeout=10.0):
    """Everything a writer puts into the FIFO at path, up to its close."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    try:
        data, poller = b"", select.poll()
        poller.register(fd, select.POLLIN)
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            assert left > 0, f"nothing written to {path} within {timeout}s"
            if not poller.poll(left * 1000):
                continue
            chunk = os.read(fd, 4096)
            if not chunk and data:
                return data
            data += chunk
    finally:
        os.close(fd)


@pytest.mark.parametrize("size", [300_000, 0], ids=["with-body", "header-only"])
def test_stamp_is_published_after_the_files_then_one_record_closes_the_capture(rig, sim, size):
    """The host property layer writes a value to NAME.tmp.PID and renames it over NAME: a FIFO in
    that place holds the daemon at the moment it publishes the stamp. By then the files are
    written whole and registered, and the capture's closing record is not logged yet."""
    r = rig()
    r.watch("trvx_modem")
    fifo = r.d.property_dir / f"{STAMP_PROPERTY}.tmp.{r.d.pid}"
    os.mkfifo(fifo)
    ans = sim.queue_report("trvx_modem", reason="held at the stamp", body=size, pattern="random", seed=8)
    stem = r.captured("modem")
    stamp = stem[len("modem"):]
    assert r.crashinfo(stem).read_text() == f"crash_reason: held at the stamp\ncrash_count: {ans['report_count']}\n\n"
    if size:
        assert r.coredump(stem).read_bytes() == harness.expected_body(size, "random", 8)
    else:
        assert not r.coredump(stem).exists()
    time.sleep(0.1)
    assert not any(m.startswith("captured dev:") for m in r.d.messages())

    assert read_fifo(fifo) == stamp.encode()
    m = r.d.wait_for_log(rf"^captured dev: trvx_modem time: {stamp} kept: (\d+) read: (\d+) ms: (\d+)$", severity="I")
    assert (int(m.group(1)), int(m.group(2))) == (size, size)
    closing = [rec for rec in r.d.records() if rec.message.startswith("captured dev:")]
    assert len(closing) == 1
    messages = r.d.messages()
    assert messages.index(closing[0].message) > messages.index(f"register_artifacts: crashinfo_{stem}.txt subsystem: modem")


def test_header_in_pieces_and_body_in_full_reads(rig, sim):
    r = rig()
    r.watch("trvx_modem")
    sim.queue_report("trvx_modem", reason="pieces", body=262144, pattern="counter", pieces=[100, 188])
    stem = r.captured("modem")
    body = r.coredump(stem).read_bytes()
    assert hashlib.sha256(body).digest() == hashlib.sha256(harness.expected_body(262144)).digest()
    assert not any("Mismatch" in m for m in r.d.messages())


@pytest.mark.parametrize(
    "queue, record",
    [
        (dict(truncate=100), "read 0"),
        (dict(events=[(0, "eagain")]), "read -1"),
        (dict(magic=b"CRASHNFO"), None),
        (dict(version=1, header_size=289), None),
    ],
    ids=["header-cut-short", "eagain", "wrong-magic", "bad-header-size"],
)
def test_bad_reports_are_invalidated_and_the_next_one_is_captured(rig, sim, queue, record):
    r = rig()
    r.watch("trvx_modem")
    fd = r.fd("trvx_modem")
    sim.queue_report("trvx_modem", reason="bad", body=5000, **queue)
    harness.wait_until(lambda: sim.writes("trvx_modem"), what="invalidation")
    assert [w.data for w in sim.writes("trvx_modem")] == [b"\x01"]
    expected = {
        "read 0": f"can't read crashinfo hdr: dev:trvx_modem, fd:{fd}read 0",
        "read -1": f"can't read crashinfo hdr: dev:trvx_modem, fd:{fd}read -1",
    }.get(record, "invalid crashinfo magic" if "magic" in queue else "invalid crashinfo header")
    assert r.d.messages("E") == [expected]
    assert r.files() == []
    assert not any(m.startswith("captured dev:") for m in r.d.messages())

    sim.queue_report("trvx_modem", reason="good", body=1000)
    stem = r.captured("modem")
    assert r.crashinfo(stem).read_bytes().startswith(b"crash_reason: good\n")
    assert r.coredump(stem).read_bytes() == harness.expected_body(1000)


@pytest.mark.parametrize("compress, delivered, announced", [
    (None, 600, 1000), (None, 1500, 1000), ("zstd:3", 600, 1000), ("zstd:3", 300_000, 1000),
], ids=["shorter", "longer", "compressed-shorter", "compressed-longer"])
def test_body_of_another_length_is_kept_and_reported(rig, sim, compress, delivered, announced):
    """The coredump, or its zstd frame, holds what was read, not what the header announced; the
    mismatch record compares the bytes read from the device with the announced size."""
    if compress:
        harness.require(shutil.which("zstd") is not None, "the zstd tool is not installed (scripts/install-deps)")
    r = rig(props={COMPRESS: compress} if compress else None)
    r.watch("trvx_modem")
    body = dict(pattern="random", seed=8) if compress else {}
    sim.queue_report("trvx_modem", reason="odd size", body=delivered, coredump_size=announced, **body)
    stem = r.captured("modem")
    if compress:
        assert zstd_decompress(compressed_coredump(r.dump_dir, stem)) == harness.expected_body(delivered, **body)
        assert not r.coredump(stem).exists()
    else:
        assert r.coredump(stem).read_bytes() == harness.expected_body(delivered)
    mismatch = [m for m in r.d.messages("E") if m.startswith("Mismatch")]
    assert len(mismatch) == 1
    assert mismatch[0].startswith(f"Mismatch in coredump data size: reported {announced} read {delivered}")
    assert r.crashinfo(stem).exists()
    assert sim.writes("trvx_modem") == []


def test_failed_invalidation_is_logged_and_the_daemon_goes_on(rig, sim):
    r = rig()
    r.watch("trvx_modem")
    fd = r.fd("trvx_modem")
    sim.fail_writes("trvx_modem", "EIO", 1)
    sim.queue_report("trvx_modem", magic=b"xxxxxxxx", body=10)
    r.d.wait_for_log(r"^could not invalidate crash report")
    assert r.d.messages("W") == [f"could not invalidate crash report dev:trvx_modem, fd:{fd}, errno:5"]
    sim.clear("trvx_modem")
    sim.queue_report("trvx_modem", reason="after", body=10)
    r.captured("modem")


def test_fourth_report_of_a_subsystem_prunes_the_oldest(rig, sim, tmp_path):
    dump_dir = tmp_path / "dumps"
    (dump_dir / "coredump").mkdir(parents=True)
    old = []
    for i in range(3):
        stem = f"modem_2020-01-01_00-00-0{i}"
        (dump_dir / f"crashinfo_{stem}.txt").write_text("crash_reason: old\n")
        (dump_dir / "coredump" / f"coredump_{stem}.bin").write_bytes(b"old")
        os.utime(dump_dir / f"crashinfo_{stem}.txt", (1577836800 + i, 1577836800 + i))
        old.append(stem)
    r = rig("-c", "3", dump_dir=dump_dir)
    r.watch("trvx_modem", "trvx_adsp")
    sim.queue_report("trvx_adsp", reason="other subsystem", body=10)
    r.captured("adsp")
    assert all(r.crashinfo(s).exists() for s in old)
    sim.queue_report("trvx_modem", reason="new", body=10)
    new = r.captured("modem")
    harness.wait_until(lambda: not r.crashinfo(old[0]).exists(), what="pruning")
    assert not r.coredump(old[0]).exists()
    assert all(r.crashinfo(s).exists() and r.coredump(s).exists() for s in old[1:] + [new])


def test_reports_of_one_wake_up_share_one_stamp(rig, sim):
    r = rig()
    r.watch("trvx_modem", "trvx_adsp")
    with r.d.stopped():
        sim.queue_report("trvx_modem", reason="a", body=100)
        sim.queue_report("trvx_adsp", reason="b", body=100)
    modem = r.captured("modem")
    adsp = r.captured("adsp")
    assert modem[len("modem"):] == adsp[len("adsp"):]


def test_same_subsystem_twice_in_one_wake_up_rewrites_the_same_files(rig, sim):
    # One node watched through two descriptors: listed by the scan and reported by inotify.
    with sim.listings_held():
        r = rig()
        sim.wait_listing_held()
        sim.create_node("trvx_modem")
    sim.wait_open("trvx_modem", count=2)
    with r.d.stopped():
        sim.queue_report("trvx_modem", reason="first", body=5000)
        sim.queue_report("trvx_modem", reason="second", body=3000)
    first = r.captured("modem")
    mark = [i for i, rec in enumerate(r.d.records()) if rec.message.startswith("register_artifacts")][0] + 1
    second = r.captured("modem", since=mark)
    assert first == second
    assert r.crashinfo(first).read_bytes().startswith(b"crash_reason: second\n")
    assert r.coredump(first).read_bytes() == harness.expected_body(3000)
