"""Shared pieces of the benchmarks: the simulator and daemon rigs, /proc readers, an inotify
log follower, CPU placement and statistics.

Everything runs inside the private mount namespace that scripts/bench creates; the dump files
live on a private tmpfs mounted in that namespace.
"""

from __future__ import annotations

import contextlib
import ctypes
import errno
import os
import re
import select
import signal
import struct
import subprocess
import sys
import time
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

import harness  # noqa: E402

MiB = 1 << 20
GiB = 1 << 30


# ------------------------------------------------------------------ statistics


def median(values: Sequence[float]) -> float:
    v = sorted(values)
    if not v:
        return float("nan")
    mid = len(v) // 2
    return v[mid] if len(v) % 2 else (v[mid - 1] + v[mid]) / 2


def percentile(values: Sequence[float], p: float) -> float:
    """Nearest-rank percentile (p in 0..100)."""
    v = sorted(values)
    if not v:
        return float("nan")
    rank = max(1, min(len(v), int(-(-p * len(v) // 100))))
    return v[rank - 1]


def ratio(a: float, b: float) -> float:
    return a / b if b else float("nan")


# ------------------------------------------------------------------ /proc


def schedstat_ns(pid: int) -> int:
    """CPU time on the processor (user + system), ns, of one task: /proc/PID/schedstat."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0])


def process_cpu_ns(pid: int) -> int:
    """Sum of schedstat over the live threads of a process."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def status(pid: int) -> dict:
    """/proc/PID/status as a dict; kB values and counters as ints."""
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            value = value.strip()
            m = re.fullmatch(r"(\d+)( kB)?", value)
            out[key] = int(m.group(1)) if m else value
    return out


def ctx_switches(pid: int) -> tuple[int, int]:
    s = status(pid)
    return s["voluntary_ctxt_switches"], s["nonvoluntary_ctxt_switches"]


def pin_process(pid: int, cpus: Iterable[int]) -> None:
    """Sets the affinity of every thread of pid (threads made later inherit it)."""
    cpus = set(cpus)
    for tid in os.listdir(f"/proc/{pid}/task"):
        with contextlib.suppress(ProcessLookupError, OSError):
            os.sched_setaffinity(int(tid), cpus)


@contextlib.contextmanager
def spawn_on(cpu: int):
    """Children forked inside the block start on `cpu` (inherited affinity), from their first
    instruction, without an extra exec of taskset."""
    saved = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {cpu})
    try:
        yield
    finally:
        os.sched_setaffinity(0, saved)


def wait_idle(pid: int, timeout: float = 2.0) -> None:
    """Until the task sleeps (state S) twice in a row 1 ms apart: done with what it was doing."""
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        seen = seen + 1 if state == "S" else 0
        if seen >= 2:
            return
        time.sleep(0.001)


def wait_exit_cpu(proc: subprocess.Popen) -> tuple[float, int, int]:
    """Waits for a child's exit; returns (monotonic exit time, its schedstat CPU ns read while it
    is a zombie, its peak RSS in KiB from the kernel's rusage). Reaps it."""
    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOWAIT)
    t = time.perf_counter()
    cpu = schedstat_ns(proc.pid)
    _, stat, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(stat)
    return t, cpu, usage.ru_maxrss


# ------------------------------------------------------------------ inotify log follower

_libc = ctypes.CDLL(None, use_errno=True)
IN_MODIFY = 0x2
IN_CLOEXEC = 0o2000000
IN_NONBLOCK = 0o4000


class LogFollower:
    """Follows a growing log file; wait_for(regex) returns as soon as a line matching it has been
    written (inotify IN_MODIFY wakes it: no polling interval in the measurement)."""

    def __init__(self, path: Path):
        self.path = Path(path)
        self.path.touch(exist_ok=True)
        self.fd = _libc.inotify_init1(IN_CLOEXEC | IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, str(self.path).encode(), IN_MODIFY) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {self.path}")
        self.file = open(self.path, "rb")
        self.partial = b""
        self.lines: list[str] = []  # complete lines not yet consumed by wait_for

    def close(self) -> None:
        self.file.close()
        os.close(self.fd)

    def _pull(self) -> None:
        data = self.file.read()
        if not data:
            return
        data = self.partial + data
        *complete, self.partial = data.split(b"\n")
        self.lines.extend(line.decode(errors="replace") for line in complete)

    def _drain_events(self) -> None:
        try:
            while os.read(self.fd, 4096):
                pass
        except BlockingIOError:
            pass

    def skip(self) -> None:
        """Forgets everything written so far."""
        self._drain_events()
        self._pull()
        self.lines.clear()

    def wait_for(self, pattern: str, timeout: float = 30.0, alive: Optional[Callable[[], bool]] = None):
        """Consumes lines up to and including the first that matches; returns (match, time).
        time is time.perf_counter() when the line was seen."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            self._pull()
            while self.lines:
                line = self.lines.pop(0)
                m = rx.search(line)
                if m:
                    return m, time.perf_counter()
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"no /{pattern}/ in {self.path} within {timeout}s")
            if alive is not None and not alive():
                raise RuntimeError(f"process behind {self.path} exited before /{pattern}/")
            ready, _, _ = select.select([self.fd], [], [], min(left, 0.5))
            if ready:
                self._drain_events()

    def wait_count(self, pattern: str, count: int, timeout: float = 60.0,
                   alive: Optional[Callable[[], bool]] = None) -> float:
        """Waits for `count` matching lines; returns the time the last one was seen."""
        t = time.perf_counter()
        for _ in range(count):
            _, t = self.wait_for(pattern, timeout, alive)
        return t


class PropertyWatcher:
    """Sees the host property layer set one key: its value file is written beside the key and
    renamed over it, so an IN_MOVED_TO of the key's name in the property directory is the moment
    the new value is there. wait() returns time.perf_counter() when that event was read."""

    IN_MOVED_TO = 0x80

    def __init__(self, directory: Path, key: str):
        self.dir = Path(directory)
        self.key = key.encode()
        self.fd = _libc.inotify_init1(IN_CLOEXEC | IN_NONBLOCK)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, str(self.dir).encode(), self.IN_MOVED_TO) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {self.dir}")
        self.seen = 0  # sets read but not yet waited for

    def close(self) -> None:
        os.close(self.fd)

    def _read(self) -> None:
        try:
            while True:
                buf = os.read(self.fd, 65536)
                off = 0
                while off + 16 <= len(buf):
                    _, _, _, length = struct.unpack_from("iIII", buf, off)
                    name = buf[off + 16:off + 16 + length].rstrip(b"\0")
                    off += 16 + length
                    if name == self.key:
                        self.seen += 1
        except BlockingIOError:
            pass

    def skip(self) -> None:
        self._read()
        self.seen = 0

    def wait(self, timeout: float = 30.0, alive: Optional[Callable[[], bool]] = None) -> float:
        deadline = time.monotonic() + timeout
        while True:
            self._read()
            if self.seen:
                self.seen -= 1
                return time.perf_counter()
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.key.decode()} not set in {self.dir} within {timeout}s")
            if alive is not None and not alive():
                raise RuntimeError(f"setter of {self.key.decode()} exited")
            select.select([self.fd], [], [], min(left, 0.5))


# ------------------------------------------------------------------ placement


def _cpu_busy(cpus: Sequence[int], seconds: float = 1.0) -> dict:
    """Busy jiffies per CPU over `seconds` (/proc/stat: all but idle and iowait)."""
    def sample():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    out[int(m.group(1))] = sum(v) - v[3] - v[4]
        return out
    a = sample()
    time.sleep(seconds)
    b = sample()
    return {c: b.get(c, 0) - a.get(c, 0) for c in cpus}


class Cpus:
    """Where things run. subject: the daemon and every baseline (one CPU, shared in turn);
    sim: the simulator; driver: this Python process. On a shared machine the CPUs least busy
    over one second at the start are taken (others' work still lands on them now and then)."""

    def __init__(self):
        avail = sorted(os.sched_getaffinity(0))
        if len(avail) < 2:
            raise SystemExit("bench: needs at least 2 CPUs (daemon and simulator apart)")
        busy = _cpu_busy(avail)
        ranked = sorted(avail, key=lambda c: (busy[c], -c))
        self.subject = ranked[0]
        self.sim = ranked[1]
        self.driver = ranked[2] if len(ranked) >= 3 else ranked[1]
        self.count = len(avail)
        self.busy = busy

    def describe(self) -> str:
        shared = " (shared with the simulator)" if self.driver == self.sim else ""
        return (f"daemon and baselines on CPU {self.subject}, simulator on CPU {self.sim}, "
                f"driver on CPU {self.driver}{shared}")


# ------------------------------------------------------------------ rigs


def mount_tmpfs(path: Path, size: str = "50%") -> None:
    path.mkdir(parents=True, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "trvx-bench", str(path)],
                   check=True)


def umount(path: Path) -> None:
    subprocess.run(["umount", "-l", str(path)], check=False)


class Pacer:
    """Keeps a daemon under `per_second` reports of one subsystem per wall-clock second. Reports
    of one second share a stem, and once the index is full each registration prunes the oldest
    entry: with more reports in one second than the daemon keeps (-c), the oldest entry would be
    the current report's own stem, and the prune would delete the files just written. The wait
    comes before a measurement starts."""

    def __init__(self, per_second: int = 45):
        self.per_second = per_second
        self.second = 0
        self.count = 0

    def wait(self) -> None:
        now = time.time()
        if int(now) != self.second:
            self.second, self.count = int(now), 0
        if self.count >= self.per_second:
            time.sleep(self.second + 1.005 - now)
            self.second, self.count = int(time.time()), 0
        self.count += 1


class Rig:
    """A simulator (pinned) and a daemon (pinned) on one work directory.

    The daemon's log (stderr) is followed with inotify; dump files go to DIR/dumps."""

    def __init__(self, workdir: Path, cpus: Cpus, *, daemon_args: Sequence[str] = ("-c", "50"),
                 log_tags: str = "*:v", nodes: Sequence[str] = (), start_daemon: bool = True,
                 dump_dir: Optional[Path] = None):
        self.dir = Path(workdir)
        self.dir.mkdir(parents=True, exist_ok=True)
        self.cpus = cpus
        self.dump_dir = Path(dump_dir) if dump_dir else self.dir / "dumps"
        (self.dump_dir / "coredump").mkdir(parents=True, exist_ok=True)
        self.sim = harness.Sim(self.dir / "sim").start()
        pin_process(self.sim.proc.pid, {cpus.sim})
        if nodes:
            self.sim.create_node(*nodes)
        self.daemon: Optional[harness.Daemon] = None
        self.log: Optional[LogFollower] = None
        self.daemon_args = list(daemon_args)
        self.log_tags = log_tags
        self.helpers: list[subprocess.Popen] = []
        self.pacer = Pacer()
        if start_daemon:
            self.start_daemon(wait_for=nodes)

    def start_daemon(self, wait_for: Sequence[str] = (), dump_dir: Optional[Path] = None) -> harness.Daemon:
        d = harness.Daemon(self.dir, ["-d", str(dump_dir or self.dump_dir), *self.daemon_args], sim=self.sim,
                           env={"ANDROID_LOG_TAGS": self.log_tags})
        d.log_path.unlink(missing_ok=True)
        d.log_path.touch()
        self.log = LogFollower(d.log_path)
        with spawn_on(self.cpus.subject):
            d.start()
        self.daemon = d
        watched = [n for n in wait_for if n.startswith("trvx_")]
        for name in watched:
            self.log.wait_for(rf"\] add dev: {re.escape(name)}, fd:", alive=d.running)
        for name in watched:
            self.sim.wait_open(name)
        return d

    def stop_daemon(self) -> None:
        if self.daemon is not None:
            self.daemon.stop(signal.SIGKILL)
            self.sim.daemons.remove(self.daemon)
            self.daemon = None
        if self.log is not None:
            self.log.close()
            self.log = None

    def start_reader(self, name: str, *args: str, binary: Optional[Path] = None) -> tuple[subprocess.Popen, LogFollower]:
        """A baseline (bench/reader.c unless `binary` names another) on the subject CPU; its stdout
        followed."""
        out = self.dir / f"{name}.out"
        out.unlink(missing_ok=True)
        out.touch()
        follower = LogFollower(out)
        with open(out, "ab") as sink, spawn_on(self.cpus.subject):
            proc = subprocess.Popen([str(binary or reader_binary()), "-t", "1800", *args], stdin=subprocess.DEVNULL,
                                    stdout=sink, stderr=subprocess.DEVNULL)
        self.helpers.append(proc)
        follower.wait_for(r"^ready ", alive=lambda: proc.poll() is None)
        return proc, follower

    def close(self) -> None:
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.stop_daemon()
        self.sim.stop()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def reader_binary() -> Path:
    return Path(os.environ.get("TRVX_BENCH_READER", REPO / "build-bench" / "bench" / "reader"))


def bench_binary(name: str) -> Path:
    """One of the C helpers that scripts/bench builds from bench/NAME.c."""
    return REPO / "build-bench" / "bench" / name


def clear_dir(path: Path) -> None:
    for entry in os.scandir(path):
        if entry.is_file(follow_symlinks=False):
            os.unlink(entry.path)


def fmt_size(n: int) -> str:
    if n >= GiB and n % GiB == 0:
        return f"{n // GiB} GiB"
    if n >= MiB and n % MiB == 0:
        return f"{n // MiB} MiB"
    return f"{n // 1024} KiB"
