"""The direct-I/O copy (persist.vendor.sys.trvx.direct_io=1) through the real daemon on a
loop-mounted ext4: the same coredump, records and crashinfo file as the buffered copy; a failed
write reported as the buffered copy reports it; no direct path where statx gives no alignment;
what a kill leaves; and the space guard's cases."""

from __future__ import annotations

import os
import re
import signal
import subprocess
from pathlib import Path

import pytest

import harness
import reliability as rl
from guard_support import (KEEP_FREE, MAX_USE, MiB, capture, free_of, messages_since, next_second,
                           store_report, use_of)

NODE = "trvx_modem"
SUB = "modem"
DIRECT = "persist.vendor.sys.trvx.direct_io"
STRETCH = 8 * MiB


class LoopExt4:
    """A sparse image on a loop device, ext4 without reserved blocks, mounted at path."""

    def __init__(self, path: Path, size_mib: int, options: str = ""):
        self.path = path
        self.image = path.parent / (path.name + ".img")
        with open(self.image, "wb") as f:
            f.truncate(size_mib * MiB)
        self.device = subprocess.run(["losetup", "--find", "--show", str(self.image)], check=True,
                                     capture_output=True, text=True).stdout.strip()
        subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                        self.device], check=True)
        path.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "ext4", *(["-o", options] if options else []), self.device, str(path)],
                       check=True)

    def close(self) -> None:
        subprocess.run(["umount", "-l", str(self.path)], check=False)
        subprocess.run(["losetup", "-d", self.device], check=False)
        self.image.unlink(missing_ok=True)


@pytest.fixture
def ext4(tmp_path):
    """ext4(where, size_mib=256, options="") -> LoopExt4 mounted at tmp_path/WHERE, gone after
    the test."""
    made = []

    def make(where, size_mib=256, options=""):
        harness.require(subprocess.run(["which", "losetup", "mkfs.ext4"], capture_output=True).returncode == 0,
                        "needs losetup and mkfs.ext4")
        fs = LoopExt4(tmp_path / where, size_mib, options)
        made.append(fs)
        return fs

    yield make
    for fs in made:
        fs.close()


def start(sim, tmp_path, dump_dir, direct, props=None, env=None):
    d = harness.Daemon(tmp_path, ["-d", str(dump_dir)], sim=sim, env=env)
    if direct is not None:
        d.set_property(DIRECT, direct)
    for key, value in (props or {}).items():
        d.set_property(key, value)
    d.start()
    if NODE not in sim.list_nodes():
        sim.create_node(NODE)
    d.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
    sim.wait_open(NODE)
    return d


def plain(messages, dump_dir, stem):
    """A capture's records with what differs between two runs taken out: the paths and the stamp
    (one run's dump directory against the other's), the time taken."""
    out = []
    for m in messages:
        m = m.replace(str(dump_dir), "DIR").replace(stem[len(SUB):], "_STAMP")
        out.append(re.sub(r" ms: \d+$", " ms: N", m))
    return out


def one_capture(sim, tmp_path, dump_dir, direct, size, props=None, env=None, **queue):
    """A daemon with the setting as given captures one report; returns (capture, its records, the
    coredump's bytes, the crashinfo file's bytes, the direct path's WARNINGs). The daemon is
    stopped afterwards, and the clock is past the report's second."""
    d = start(sim, tmp_path, dump_dir, direct, props, env)
    sim.set_attr(NODE, "content", "7")
    try:
        got, mark = capture(sim, d, NODE, size, timeout=harness.scaled(30), **queue)
        d.wait_for_log(r"^register_artifacts: crashinfo_", since=mark)
    finally:
        d.stop()
    next_second(got.stem)
    core = rl.coredump(dump_dir, got.stem)
    warned = [m for m in plain(d.messages("W"), dump_dir, got.stem) if m.startswith("direct I/O")]
    return (got, plain(messages_since(d, mark), dump_dir, got.stem),
            core.read_bytes() if core.exists() else None, rl.crashinfo(dump_dir, got.stem).read_bytes(), warned)


@pytest.mark.parametrize("size, queue", [
    (STRETCH + 1, {}),
    (40 * MiB, {}),
    # Reads of odd sizes: the direct path starts past 8 MiB at the next 4 KiB boundary.
    (40 * MiB + 4095, {"pieces": [1000], "max_read": 100_000}),
], ids=["8MiB-plus-1", "40MiB", "40MiB-odd-reads"])
def test_direct_copy_is_the_buffered_copy(sim, tmp_path, ext4, size, queue):
    fs = ext4("fs")
    runs = {}
    for direct in ("1", None):
        dump_dir = rl.make_dump_dir(fs.path / f"dumps{direct}")
        runs[direct] = one_capture(sim, tmp_path, dump_dir, direct, size, pattern="counter", seed=3, **queue)
    (got, records, core, info, warned), (got0, records0, core0, info0, _) = runs["1"], runs[None]
    assert core == harness.expected_body(size, "counter", 3)
    assert core0 == core and info == info0
    assert (got.kept, got.read) == (got0.kept, got0.read) == (size, size)
    assert records == records0
    assert warned == []


@pytest.mark.preload
@pytest.mark.parametrize("fault, error", [
    ("setup", "Function not implemented"),
    ("einval:1", "Invalid argument"),
    ("einval:4", "Invalid argument"),
], ids=["no-aio", "first-write-refused", "later-write-refused"])
def test_refused_direct_path_falls_back_with_one_warning(sim, tmp_path, ext4, fault, error):
    """AIO that cannot be set up, or a direct write refused with EINVAL: the rest of the report
    is written buffered, with one WARNING, and the copy is the buffered copy's."""
    shim = harness.shim_library("aiofault")
    assert shim is not None, "libaiofault.so not built (tests/shims)"
    fs = ext4("fs")
    size = 20 * MiB + 12345
    runs = {}
    for direct, env in (("1", {"LD_PRELOAD": shim, "TRVX_AIOFAULT": fault}), (None, None)):
        dump_dir = rl.make_dump_dir(fs.path / f"dumps{direct}")
        runs[direct] = one_capture(sim, tmp_path, dump_dir, direct, size, env=env, pattern="counter", seed=4)
    (got, records, core, info, warned), (got0, records0, core0, info0, _) = runs["1"], runs[None]
    assert core == core0 == harness.expected_body(size, "counter", 4)
    assert info == info0 and (got.kept, got.read) == (got0.kept, got0.read) == (size, size)
    assert warned == [f"direct I/O: buffered writes for the rest of DIR/coredump/coredump_modem_STAMP.bin: {error}"]
    assert [m for m in records if not m.startswith("direct I/O")] == records0


@pytest.mark.parametrize("persist, build, shown, warned", [
    ("1", None, "1 (property)", []),
    ("0", None, "0 (property)", []),
    ("2", None, "0 (property)", [DIRECT]),
    ("", None, "0 (off)", []),
    ("yes", None, "0 (off)", [DIRECT]),
    (None, "1", "1 (build)", []),
    ("", "1", "1 (build)", []),
    ("yes", "1", "1 (build)", [DIRECT]),
    ("0", "1", "0 (property)", []),
])
def test_startup_record_names_the_setting(sim, tmp_path, persist, build, shown, warned):
    """The persist property when it holds a number, else the vendor's default; only 1 turns it on."""
    d = start(sim, tmp_path, rl.make_dump_dir(tmp_path / "dumps"), persist,
              {} if build is None else {"ro.vendor.trvx.direct_io": build})
    started = [m for m in d.messages("I") if m.startswith("started: ")]
    assert len(started) == 1 and f" direct_io: {shown} reports: " in started[0], started
    assert [m for m in d.messages("W") if m.startswith("not a number")] == \
        [f"not a number in its range: {k}={persist}" for k in warned]


def test_failed_write_is_reported_as_the_buffered_copy(sim, tmp_path, ext4):
    """coredump/ on a small ext4 with about 20 MiB free; the dump directory elsewhere, so the
    crashinfo file is written in both runs."""
    out = {}
    for direct in ("1", None):
        dump_dir = rl.make_dump_dir(tmp_path / f"dumps{direct}", coredump=False)
        fs = ext4(f"dumps{direct}/coredump", 64)
        with open(fs.path / "filler", "wb") as f:
            f.write(b"\xff" * (free_of(fs.path) - 20 * MiB))
            os.fsync(f.fileno())
        out[direct] = one_capture(sim, tmp_path, dump_dir, direct, 40 * MiB, pattern="counter", seed=5)
    (got, records, core, info, warned), (got0, records0, core0, info0, _) = out["1"], out[None]
    # The same lines; the coredump_short line gives what each file holds.
    short = re.compile(rb"coredump_short: \d+ of")
    assert short.sub(b"coredump_short: N of", info) == short.sub(b"coredump_short: N of", info0)
    assert info.endswith(f"coredump_short: {len(core)} of {40 * MiB}\n".encode())
    assert info0.endswith(f"coredump_short: {len(core0)} of {40 * MiB}\n".encode())
    # The copy ends at the failed write, which the direct path sees up to 2 MiB later.
    assert got0.read < 40 * MiB and got.read < 40 * MiB
    assert abs(got.read - got0.read) <= 2 * MiB and abs(got.kept - got0.kept) <= 2 * MiB
    counts = re.compile(r"(kept: |read:? )\d+")
    assert [counts.sub(r"\1N", m) for m in records] == [counts.sub(r"\1N", m) for m in records0]
    assert any(m.startswith("writing file: DIR/coredump/coredump_modem_STAMP.bin failed: No space left")
               for m in records), records
    # What the file holds is the body's start, with no hole behind it.
    assert core == harness.expected_body(len(core), "counter", 5)
    assert abs(len(core) - len(core0)) <= 2 * MiB
    assert warned == []


@pytest.mark.parametrize("where", ["ext4", "tmpfs", "ext4-data-journal"])
def test_kill_mid_copy_leaves_at_most_a_stretch_of_hole(sim, tmp_path, ext4, small_fs, where):
    """Killed while the body stalls at 20 MiB. On ext4 the direct path is taken: the file runs
    ahead of its data, by at most one stretch. Where statx gives no alignment (tmpfs, ext4 with
    data=journal), the copy stays buffered, with no record for it, and the file ends at its data."""
    if where == "tmpfs":
        root = small_fs("256m").path
    else:
        root = ext4("fs", 256, "data=journal" if where == "ext4-data-journal" else "").path
    dump_dir = rl.make_dump_dir(root / "dumps")
    d = start(sim, tmp_path, dump_dir, "1")
    sim.queue_report(NODE, body=40 * MiB, pattern="counter", seed=7,
                     events=[("body+20971520", "stall", 20000)])
    sim.wait_state(NODE, lambda s: int(s["pos"]) >= 288 + 20 * MiB, timeout=harness.scaled(20),
                   what="the body read up to the stall")
    core_dir = dump_dir / "coredump"
    (core,) = list(core_dir.iterdir())
    harness.wait_until(lambda: os.stat(core).st_size >= 18 * MiB, timeout=harness.scaled(10),
                       what="the first 18 MiB written")
    os.kill(d.pid, signal.SIGKILL)
    d.wait()
    size = os.stat(core).st_size
    with open(core, "rb") as f:
        data_end = os.lseek(f.fileno(), 0, os.SEEK_HOLE)
        os.lseek(f.fileno(), 0, os.SEEK_SET)
        held = f.read(data_end)
    assert held == harness.expected_body(data_end, "counter", 7)
    assert data_end >= 18 * MiB
    if where == "ext4":
        assert data_end < size <= data_end + STRETCH
    else:
        assert size == data_end
    assert not [m for m in d.messages("W") if m.startswith("direct I/O")]


# The guard's cases: stored reports of 8 MiB, an incoming 40 MiB body; the same reports go and the
# same bytes are kept with the direct path as without it.
@pytest.mark.parametrize("props", [
    {MAX_USE: 72},
    {MAX_USE: 40},  # room for less than the body: it is cut
    {KEEP_FREE: 150},
    {KEEP_FREE: 200},  # cut
], ids=["max-use", "max-use-cut", "keep-free", "keep-free-cut"])
def test_space_guard_keeps_what_it_keeps_without_direct_io(sim, tmp_path, ext4, props):
    fs = ext4("fs", 256)
    results = {}
    for direct in (None, "1"):
        dump_dir = rl.make_dump_dir(fs.path / "dumps")
        stored = [store_report(dump_dir, ("modem", "adsp")[i % 2], i, 8 * MiB) for i in range(6)]
        os.sync()
        got, records, core, info, warned = one_capture(sim, tmp_path, dump_dir, direct, 40 * MiB, props,
                                                       pattern="counter", seed=9)
        removed = [s for s in stored if not rl.crashinfo(dump_dir, s).exists()]
        results[direct] = (got.kept, got.read, removed, info,
                           [m for m in records if m.startswith(("space guard: coredump cut", "remove: "))], warned)
        assert core == harness.expected_body(got.kept, "counter", 9)
        if MAX_USE in props:
            assert use_of(dump_dir) <= props[MAX_USE] * MiB
        else:
            assert free_of(dump_dir) >= props[KEEP_FREE] * MiB - 128 * 1024
        subprocess.run(["rm", "-rf", str(dump_dir)], check=True)
        os.sync()
    assert results["1"] == results[None]
    assert results["1"][2], "the guard removed reports"
    assert results["1"][5] == []
