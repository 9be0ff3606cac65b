"""A real ext4 file system for the benchmarks: a sparse image attached to a loop device with
direct I/O (so the backing file's own page cache is not a second copy of every page) and mounted
inside the benchmark's private mount namespace; the loop device's dirty and writeback counters from
debugfs; the cached pages of one file from fincore."""

from __future__ import annotations

import contextlib
import ctypes
import os
import re
import subprocess
import threading
import time
from pathlib import Path
from typing import Callable, Optional

from common import GiB, MiB

DEBUGFS = Path("/sys/kernel/debug")
_libc = ctypes.CDLL(None, use_errno=True)


class LoopExt4:
    """Image at IMAGE (sparse, SIZE bytes), loop device, ext4, mounted at MOUNT. The loop device
    is detached and the image removed on close, whatever happened."""

    def __init__(self, image: Path, mount: Path, size: int = 3 * GiB, options: str = ""):
        self.options = options
        self.image = Path(image)
        self.mount = Path(mount)
        self.size = size
        self.device: Optional[str] = None
        self.mounted = False

    def __enter__(self) -> "LoopExt4":
        try:
            self.image.parent.mkdir(parents=True, exist_ok=True)
            self.image.unlink(missing_ok=True)
            with open(self.image, "wb") as f:
                f.truncate(self.size)
            self.device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", str(self.image)],
                                         check=True, capture_output=True, text=True).stdout.strip()
            subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                            self.device], check=True)
            self.mount.mkdir(parents=True, exist_ok=True)
            subprocess.run(["mount", "-t", "ext4", *(["-o", self.options] if self.options else []), self.device,
                            str(self.mount)], check=True)
            self.mounted = True
            if not (DEBUGFS / "bdi").is_dir():
                subprocess.run(["mount", "-t", "debugfs", "debugfs", str(DEBUGFS)], check=True)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        if self.mounted:
            subprocess.run(["umount", str(self.mount)], check=False)
            self.mounted = False
        if self.device:
            subprocess.run(["losetup", "-d", self.device], check=False)
            self.device = None
        self.image.unlink(missing_ok=True)

    @property
    def dio(self) -> bool:
        name = os.path.basename(self.device or "")
        try:
            return Path(f"/sys/block/{name}/loop/dio").read_text().strip() == "1"
        except OSError:
            return False

    @property
    def bdi_stats(self) -> Path:
        st = os.stat(self.device)
        return DEBUGFS / "bdi" / f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}" / "stats"

    def syncfs(self) -> None:
        """Everything of this file system on the device (freed blocks, journal), and nothing of
        any other: keeps one run's leftovers out of the next."""
        fd = os.open(self.mount, os.O_RDONLY | os.O_DIRECTORY)
        try:
            _libc.syncfs(fd)
        finally:
            os.close(fd)


def dirty_bytes(stats: Path) -> int:
    """BdiReclaimable + BdiWriteback of one backing device, bytes."""
    text = stats.read_text()
    total = 0
    for key in ("BdiReclaimable", "BdiWriteback"):
        m = re.search(rf"^{key}:\s+(\d+) kB", text, re.M)
        total += int(m.group(1)) * 1024 if m else 0
    return total


def cached_bytes(path: Path) -> Optional[int]:
    """Bytes of PATH in the page cache (`fincore`); None when the file does not exist (yet)."""
    r = subprocess.run(["fincore", "--bytes", "--noheadings", "--raw", "--output", "RES", str(path)],
                       capture_output=True, text=True)
    if r.returncode != 0 or not r.stdout.strip():
        return None
    return int(r.stdout.split()[0])


class PageSampler(threading.Thread):
    """While running: the loop device's dirty + writeback bytes every ~2 ms (peak kept, against the
    value at the start), and the cached bytes of the file that `target()` names every ~20 ms."""

    def __init__(self, stats: Path, target: Callable[[], Optional[Path]]):
        super().__init__(daemon=True)
        self.stats = stats
        self.target = target
        self.stop_event = threading.Event()
        self.base = dirty_bytes(stats)
        self.peak = self.base
        self.dirty_samples = 0
        self.cached: list[int] = []

    def run(self) -> None:
        next_fincore = 0.0
        while not self.stop_event.is_set():
            self.peak = max(self.peak, dirty_bytes(self.stats))
            self.dirty_samples += 1
            now = time.monotonic()
            if now >= next_fincore:
                next_fincore = now + 0.02
                path = self.target()
                if path is not None:
                    c = cached_bytes(path)
                    if c is not None:
                        self.cached.append(c)
            self.stop_event.wait(0.002)

    def finish(self) -> dict:
        self.stop_event.set()
        self.join()
        self.peak = max(self.peak, dirty_bytes(self.stats))
        return {"dirty_growth": self.peak - self.base, "dirty_samples": self.dirty_samples,
                "cached_max": max(self.cached, default=0), "cached_samples": len(self.cached)}


def first_entry(directory: Path) -> Optional[Path]:
    with contextlib.suppress(OSError):
        for e in os.scandir(directory):
            if e.is_file(follow_symlinks=False):
                return Path(e.path)
    return None


def fmt_mib(n: int) -> str:
    return f"{n / MiB:.1f} MiB"
