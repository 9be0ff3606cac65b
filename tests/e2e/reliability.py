"""Helpers shared by the reliability tests (stress, faults, restarts, valgrind):
a dump directory with its daemon, the daemon's descriptors and CPU time, and a
replay of the artifact index from the daemon's own records."""

from __future__ import annotations

import calendar
import dataclasses
import heapq
import os
import random
import re
import time
from collections import defaultdict
from pathlib import Path
from typing import Optional, Sequence

import harness

STAMP = r"_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d"
STAMP_PROPERTY = "vendor.debug.trvxdump.timestamp"
REGISTER = re.compile(rf"^register_artifacts: crashinfo_(?P<stem>(?P<sub>.+?)(?P<stamp>{STAMP}))\.txt"
                      rf" subsystem: (?P<sub2>.+)$")
REMOVE = re.compile(r"^remove: (?P<path>.+)$")
BAD_HEADER_ERRORS = ("can't read crashinfo hdr: ", "invalid crashinfo magic", "invalid crashinfo header")

MALFORMED_KINDS = ("random-bytes", "truncated-header", "wrong-magic", "bad-header-size")


# ------------------------------------------------------------------ a mix of reports


@dataclasses.dataclass
class Report:
    k: int
    node: str
    kind: str  # "valid" or one of MALFORMED_KINDS
    size: int = 0  # body bytes of a valid report
    report_count: int = 0  # the node's counter once this report was queued

    @property
    def reason(self) -> str:
        return f"stress report {self.k} on {self.node}"

    @property
    def subsystem(self) -> str:
        return self.node[len("trvx_"):]


def body_size(rng: random.Random) -> int:
    """Mostly small bodies, some across the daemon's 128 KiB buffer, a few of several buffers."""
    x = rng.random()
    if x < 0.10:
        return 0
    if x < 0.94:
        return rng.randint(1, 4096)
    if x < 0.99:
        return rng.choice([harness.BODY_READ_SIZE - 1, harness.BODY_READ_SIZE, harness.BODY_READ_SIZE + 1,
                           rng.randint(4097, 140_000)])
    return rng.randint(140_001, 400_000)


def queue(sim: harness.Sim, rng: random.Random, rep: Report) -> None:
    if rep.kind == "valid":
        kw = {}
        if rng.random() < 0.05:  # the header in pieces
            cut = rng.randint(1, harness.HEADER_SIZE - 1)
            kw["pieces"] = [cut, harness.HEADER_SIZE - cut]
        if rep.size and rng.random() < 0.02:  # short reads all along the body
            kw["max_read"] = rng.choice([1, 7, 512, 4095])
            rep.size = min(rep.size, 8192)
        ans = sim.queue_report(rep.node, reason=rep.reason, body=rep.size, pattern="counter", seed=rep.k % 251,
                               **kw)
    elif rep.kind == "random-bytes":
        raw = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 700)))
        if raw.startswith(harness.MAGIC[:len(raw)]):
            raw = b"X" + raw[1:]
        ans = sim.queue_report(rep.node, raw=raw)
    elif rep.kind == "truncated-header":
        ans = sim.queue_report(rep.node, reason=rep.reason, body=rng.randint(0, 5000),
                               truncate=rng.randint(1, harness.HEADER_SIZE - 1))
    elif rep.kind == "wrong-magic":
        magic = bytes(rng.getrandbits(8) for _ in range(8))
        if magic == harness.MAGIC:
            magic = b"crashNFO"
        ans = sim.queue_report(rep.node, reason=rep.reason, body=rng.randint(0, 20000), magic=magic)
    else:  # bad-header-size: only version 0 may have another header size
        size = rng.choice([0, 287, 289, 1 << 31, rng.randint(0, 0xFFFFFFFF)])
        if size == harness.HEADER_SIZE:
            size = 0
        ans = sim.queue_report(rep.node, reason=rep.reason, body=rng.randint(0, 20000),
                               version=rng.choice([1, 2, 0xFFFFFFFF]), header_size=size)
    rep.report_count = ans["report_count"]


# ------------------------------------------------------------------ files, records, processes


def make_dump_dir(path: Path, coredump: bool = True) -> Path:
    path.mkdir(parents=True, exist_ok=True)
    if coredump:
        (path / "coredump").mkdir(exist_ok=True)
    return path


def crashinfo(dump_dir: Path, stem: str) -> Path:
    return dump_dir / f"crashinfo_{stem}.txt"


def coredump(dump_dir: Path, stem: str) -> Path:
    return dump_dir / "coredump" / f"coredump_{stem}.bin"


def stems_on_disk(dump_dir: Path) -> dict[str, set]:
    """Subsystem -> stems of the crashinfo files in dump_dir."""
    out = defaultdict(set)
    for name in os.listdir(dump_dir):
        m = re.fullmatch(rf"crashinfo_((.+?){STAMP})\.txt", name)
        if m:
            out[m.group(2)].add(m.group(1))
    return out


def coredump_stems(dump_dir: Path) -> set:
    d = dump_dir / "coredump"
    if not d.is_dir():
        return set()
    return {m.group(1) for m in (re.fullmatch(r"coredump_(.+)\.bin", n) for n in os.listdir(d)) if m}


def stamp_time(stamp: str) -> int:
    """'_YYYY-MM-DD_hh-mm-ss' (UTC in the tests) -> seconds since the epoch."""
    return calendar.timegm(time.strptime(stamp, "_%Y-%m-%d_%H-%M-%S"))


def alive(d: harness.Daemon) -> None:
    """For polled conditions: fails at once, with the log's tail, when the daemon has exited."""
    if not d.running():
        tail = "\n".join(d.log_text().splitlines()[-20:])
        raise AssertionError(f"{d.name} exited with status {d.returncode}:\n{tail}")


def captured(d: harness.Daemon, subsystem: str, since: int = 0, timeout: float = 10) -> str:
    """Waits for the registration of a crashinfo file of the subsystem; returns its stem."""
    m = d.wait_for_log(rf"^register_artifacts: crashinfo_({re.escape(subsystem)}{STAMP})\.txt "
                       rf"subsystem: {re.escape(subsystem)}$", since=since, timeout=timeout)
    return m.group(1)


def watch(sim: harness.Sim, d: harness.Daemon, *names: str, since: int = 0) -> dict[str, int]:
    """Creates the nodes and waits until the daemon holds each one open in its epoll set."""
    sim.create_node(*names)
    fds = {}
    for name in names:
        fds[name] = int(d.wait_for_log(rf"^add dev: {re.escape(name)}, fd:(\d+)$", since=since).group(1))
        sim.wait_open(name)
    return fds


def start_watched(workdir: Path, *args: str, sim: Optional[harness.Sim] = None, dump_dir: Optional[Path] = None,
                  make_dirs: bool = True, coredump_dir: bool = True, props: Optional[dict] = None,
                  nodes: Sequence[str] = (), **daemon_kw) -> harness.Daemon:
    """The one way the tests start a daemon: `trevanolix -d DUMP_DIR ARGS...` on the simulator's
    /dev (on an empty tmpfs /dev without sim=). DUMP_DIR is workdir/dumps unless given; it is made
    with its coredump/ (without it when coredump_dir is False; nothing is made when make_dirs is
    False, for the daemon to create). Each property of props is set before the start; each of
    nodes is created and waited for until the daemon holds it open. The daemon carries its dump
    directory in d.dump_dir and the nodes' descriptors in d.fds. daemon_kw go to harness.Daemon
    (env, binary, name, sysclass)."""
    dump_dir = Path(dump_dir) if dump_dir is not None else Path(workdir) / "dumps"
    if make_dirs:
        make_dump_dir(dump_dir, coredump_dir)
    if sim is None:
        daemon_kw.setdefault("dev", "tmpfs")
    d = harness.Daemon(workdir, ["-d", str(dump_dir), *args], sim=sim, **daemon_kw)
    for key, value in (props or {}).items():
        d.set_property(key, value)
    d.start()
    d.dump_dir = dump_dir
    d.fds = watch(sim, d, *nodes) if nodes else {}
    return d


# The daemon runs behind `unshare` and `sh -c exec`; both exec, so the pid is the daemon's.
def fds(pid: int) -> dict[int, str]:
    out = {}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            out[int(fd)] = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            pass
    return out


def cpu_seconds(pid: int) -> float:
    """User + system CPU time of the process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class LogFollower:
    """Reads the daemon's log incrementally: new() returns the messages of the lines completed
    since the last call (cheap, however long the log gets)."""

    def __init__(self, path: Path):
        self.path = Path(path)
        self.offset = 0
        self.rest = b""

    def new(self) -> list[str]:
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.rest + data
        lines = data.split(b"\n")
        self.rest = lines.pop()
        out = []
        for line in lines:
            m = harness.LOG_LINE.match(line.decode(errors="replace"))
            out.append(m["message"] if m else line.decode(errors="replace"))
        return out


class IndexReplay:
    """Replays the daemon's records against a model of its artifact index: per subsystem a
    min-heap on time, with max_count records at most; a registration beyond that removes the
    oldest record's two files. A record's time is its stamp's second (reports captured while
    running), and records with equal times of one subsystem have equal stems, so the model is
    exact even when same-second reports share one stem.

    preloaded: {subsystem: [(time, stem), ...]} indexed by the start-up scan before the records."""

    def __init__(self, dump_dir: Path, max_count: int, preloaded: Optional[dict] = None):
        self.dump_dir = Path(dump_dir)
        self.max_count = max_count
        self.heaps: dict[str, list] = defaultdict(list)
        self.registered: dict[str, list] = defaultdict(list)  # subsystem -> stems in order
        self.present: dict[str, bool] = {}  # stem -> files expected on disk
        self.removed: dict[str, int] = defaultdict(int)  # subsystem -> prunes
        for sub, tracks in (preloaded or {}).items():
            for t, stem in tracks:
                heapq.heappush(self.heaps[sub], (t, stem))
                self.present[stem] = True

    def feed(self, messages: list[str]) -> None:
        """Checks every removal record against the model's prediction; raises AssertionError."""
        pending: list[str] = []
        for i, msg in enumerate(messages):
            m = REMOVE.match(msg)
            if m:
                assert pending, f"record {i}: unexpected {msg!r}"
                assert m["path"] == pending[0], f"record {i}: {msg!r}, model expects remove: {pending[0]}"
                pending.pop(0)
                continue
            m = REGISTER.match(msg)
            if not m:
                continue
            assert not pending, f"record {i}: registration before the removal of {pending}"
            sub, stem = m["sub"], m["stem"]
            assert m["sub2"] == sub, msg
            self.registered[sub].append(stem)
            self.present[stem] = True
            heap = self.heaps[sub]
            heapq.heappush(heap, (stamp_time(m["stamp"]), stem))
            if len(heap) > self.max_count:
                _, oldest = heapq.heappop(heap)
                self.removed[sub] += 1
                self.present[oldest] = False
                pending = [str(coredump(self.dump_dir, oldest)), str(crashinfo(self.dump_dir, oldest))]
        assert not pending, f"removal records missing at the end: {pending}"

    def expected_on_disk(self) -> dict[str, set]:
        out = defaultdict(set)
        for sub, heap in self.heaps.items():
            for _, stem in heap:
                if self.present.get(stem):
                    out[sub].add(stem)
        return out
