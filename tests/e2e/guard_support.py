"""Pieces shared by the space guard and compression tests: a daemon started with settings in
its property store, stored reports made by hand, the dump directory's use and free space, and
the daemon's closing record of a capture."""

from __future__ import annotations

import calendar
import dataclasses
import os
import re
import subprocess
import time
from pathlib import Path
from typing import Optional

import harness
import reliability as rl

MAX_USE = "persist.vendor.sys.trvx.max_use_mb"
KEEP_FREE = "persist.vendor.sys.trvx.keep_free_mb"
COMPRESS = "persist.vendor.sys.trvx.compress"

MiB = 1 << 20
KiB = 1 << 10
CRASHINFO_RESERVE = 64 * KiB  # kept free for the crashinfo file that follows a coredump
BUFFER = harness.BODY_READ_SIZE

# 2020-01-01 00:00:00 UTC: stored reports are older than anything the daemon captures.
T0 = calendar.timegm((2020, 1, 1, 0, 0, 0))

CAPTURED = re.compile(rf"^captured dev: (?P<node>\S+) time: (?P<stamp>{rl.STAMP}) kept: (?P<kept>\d+)"
                      r" read: (?P<read>\d+) ms: \d+$")


def stem_at(sub: str, offset: int) -> str:
    """The stem of a report of sub captured offset seconds after T0."""
    return sub + time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(T0 + offset))


def compressed_coredump(dump_dir: Path, stem: str) -> Path:
    return dump_dir / "coredump" / f"coredump_{stem}.bin.zst"


def store_report(dump_dir: Path, sub: str, offset: int, size: int, *, crashinfo: bool = True,
                 compressed: bool = False, mtime: Optional[int] = None, data: Optional[bytes] = None) -> str:
    """A report as an earlier run left it: a coredump of size bytes (none when size is None) and,
    unless crashinfo=False, its crashinfo file with the mtime the start-up scan indexes."""
    stem = stem_at(sub, offset)
    when = T0 + offset if mtime is None else mtime
    if size is not None:
        path = compressed_coredump(dump_dir, stem) if compressed else rl.coredump(dump_dir, stem)
        path.write_bytes(data if data is not None else b"\xa5" * size)
        os.utime(path, (when, when))
    if crashinfo:
        info = rl.crashinfo(dump_dir, stem)
        info.write_text("crash_reason: stored\n")
        os.utime(info, (when, when))
    return stem


def use_of(dump_dir: Path) -> int:
    """What the guard counts as use: sizes of the regular files in dump_dir and coredump/."""
    total = 0
    for d in (dump_dir, dump_dir / "coredump"):
        if d.is_dir():
            for entry in os.scandir(d):
                if entry.is_file(follow_symlinks=False):
                    total += entry.stat(follow_symlinks=False).st_size
    return total


def free_of(dump_dir: Path) -> int:
    st = os.statvfs(dump_dir)
    return st.f_bavail * st.f_frsize


def report_bytes(dump_dir: Path, stem: str) -> int:
    total = 0
    for p in (rl.coredump(dump_dir, stem), compressed_coredump(dump_dir, stem), rl.crashinfo(dump_dir, stem)):
        if p.is_file():
            total += p.stat().st_size
    return total


@dataclasses.dataclass
class Capture:
    stem: str
    kept: int
    read: int


def wait_captured(d: harness.Daemon, node: str, since: int, timeout: float = 10) -> Capture:
    """Waits for the closing INFO record of a capture on node."""
    m = d.wait_for_log(rf"^captured dev: {re.escape(node)} time: ", since=since, timeout=timeout, severity="I")
    m = CAPTURED.match(m.string)
    assert m, m.string
    return Capture(node[len("trvx_"):] + m["stamp"], int(m["kept"]), int(m["read"]))


def capture(sim: harness.Sim, d: harness.Daemon, node: str, size: int, *, timeout: float = 10,
            **queue) -> tuple[Capture, int]:
    """Queues one report and waits for its closing record; returns it and the log mark taken
    before the report was queued."""
    mark = d.mark()
    queue.setdefault("reason", f"report on {node}")
    sim.queue_report(node, body=size, **queue)
    return wait_captured(d, node, mark, timeout), mark


def messages_since(d: harness.Daemon, mark: int) -> list[str]:
    return [r.message for r in d.records()[mark:] if r.severity]


def guard_records(messages: list[str]) -> list[str]:
    """The guard's removal records with the remove: records that follow them."""
    out, inside = [], False
    for m in messages:
        if m.startswith("space guard: removing "):
            inside = True
            out.append(m)
        elif inside and m.startswith("remove: "):
            out.append(m)
        else:
            inside = False
    return out


def expected_removals(dump_dir: Path, removed: list[tuple[str, str]], use: int, free: int) -> list[str]:
    """The records of the guard removing (kind, stem) pairs in this order, from the use and free
    figures measured before the first one; the room made is counted from the files' sizes."""
    out = []
    for kind, stem in removed:
        out.append(f"space guard: removing {kind} {stem}, use: {use} bytes, free: {free} bytes")
        size = report_bytes(dump_dir, stem)
        out.extend(removal_paths(dump_dir, stem))
        use, free = use - size, free + size
    return out


def removal_paths(dump_dir: Path, stem: str) -> list[str]:
    """remove: records of a stem as the files stand now: the plain coredump name always, the
    compressed one as well when only that form exists, then the crashinfo file."""
    plain, packed = rl.coredump(dump_dir, stem), compressed_coredump(dump_dir, stem)
    out = [f"remove: {plain}"]
    if packed.exists() and not plain.exists():
        out.append(f"remove: {packed}")
    out.append(f"remove: {rl.crashinfo(dump_dir, stem)}")
    return out


def crashinfo_lines(dump_dir: Path, stem: str) -> list[str]:
    return rl.crashinfo(dump_dir, stem).read_text().splitlines()


def zstd_decompress(path: Path) -> bytes:
    return subprocess.run(["zstd", "-q", "-d", "-c", str(path)], check=True, capture_output=True).stdout


def zstd_test(path: Path) -> subprocess.CompletedProcess:
    return subprocess.run(["zstd", "-q", "-t", str(path)], capture_output=True, text=True)


def next_second(stem: str) -> None:
    """Waits until the clock is past the second of stem's stamp, so the next capture of the
    subsystem gets a stem of its own. A little past it: the daemon's seconds may come from a
    coarse clock that lags by a tick."""
    stamp = stem[-20:]
    t = calendar.timegm(time.strptime(stamp, "_%Y-%m-%d_%H-%M-%S"))
    while time.time() < t + 1.05:
        time.sleep(0.02)
