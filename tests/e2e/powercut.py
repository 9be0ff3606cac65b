"""Power cuts over a stream of captures: the daemon writes its dump directory into the
simulator's volatile store, and the store is cut at many points, each cut leaving a snapshot
of what a power cut at that instant may keep. Each snapshot is checked for:

  P1 lost report:  a report whose time stamp was published before the cut has its crashinfo
                   file and, if it had a body, a coredump holding every byte;
  P2 torn report:  every crashinfo file present names a complete coredump when its report had
                   a body;
  P3 restart:      a daemon started on the snapshot starts, indexes and prunes as usual.

A report that pruning may have begun to remove (max_count newer reports of its subsystem were
sent) is exempt from P1 and P2: its coredump goes first and the restart prunes the rest.
"""

from __future__ import annotations

import collections
import ctypes
import dataclasses
import os
import random
import re
import select
import shutil
import signal
import time
from pathlib import Path
from typing import Optional

import harness
import reliability as rl

MAX_COUNT = 3
SUBSYSTEMS = ("modem", "adsp", "gpu")
NODES = tuple(f"trvx_{sub}" for sub in SUBSYSTEMS)  # what the daemon under test watches
PROBE = "trvx_probe"
MiB = 1 << 20
# time(), which stamps the daemon's reports, reads the coarse clock: it may lag time.time() by a tick.
CLOCK_SLACK = 0.05


# ------------------------------------------------------------------ sizes


@dataclasses.dataclass(frozen=True)
class Scale:
    name: str
    cuts: int                      # the run stops after this many cuts
    big: tuple[int, int]           # size range of the several-MiB bodies
    restart_every: int             # P3 on every n-th snapshot
    budget: Optional[float]        # seconds; the run also stops when they are over


SCALES = {
    "ci": Scale("ci", cuts=220, big=(2 * MiB, 4 * MiB), restart_every=1, budget=None),
    "full": Scale("full", cuts=3000, big=(2 * MiB, 24 * MiB), restart_every=1, budget=900.0),
}


def scale_from_env() -> Scale:
    """TREVANOLIX_POWERCUT_SCALE: 'ci' (default) or 'full'."""
    name = os.environ.get("TREVANOLIX_POWERCUT_SCALE", "ci")
    if name not in SCALES:
        raise ValueError(f"TREVANOLIX_POWERCUT_SCALE={name!r}: one of {', '.join(SCALES)}")
    return SCALES[name]


def body_size(rng: random.Random, scale: Scale) -> int:
    x = rng.random()
    if x < 0.25:
        return 0  # header only: no coredump
    if x < 0.55:
        return rng.randint(1, 4096)
    if x < 0.80:
        return rng.choice([harness.BODY_READ_SIZE - 1, harness.BODY_READ_SIZE, harness.BODY_READ_SIZE + 1,
                           rng.randint(4097, 400_000)])
    return rng.randint(*scale.big)


# ------------------------------------------------------------------ the property file


class _InotifyEvent(ctypes.Structure):
    _fields_ = [("wd", ctypes.c_int), ("mask", ctypes.c_uint32), ("cookie", ctypes.c_uint32),
                ("len", ctypes.c_uint32)]


_IN_CLOSE_WRITE, _IN_MOVED_TO, _IN_CREATE = 0x8, 0x80, 0x100
_IN_NONBLOCK, _IN_CLOEXEC = 0o4000, 0o2000000
_libc = ctypes.CDLL(None, use_errno=True)


class PropertyWatch:
    """Tells each time the daemon sets the time-stamp property (the host property layer
    replaces DIR/KEY by a rename, or writes it in place) and what value it then held."""

    def __init__(self, property_dir: Path, key: str = rl.STAMP_PROPERTY):
        self.path = Path(property_dir) / key
        self.key = key.encode()
        self.fd = _libc.inotify_init1(_IN_NONBLOCK | _IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1")
        if _libc.inotify_add_watch(self.fd, str(property_dir).encode(), _IN_MOVED_TO | _IN_CLOSE_WRITE) < 0:
            raise OSError(ctypes.get_errno(), f"inotify_add_watch {property_dir}")

    def close(self) -> None:
        os.close(self.fd)

    def values(self, timeout: float = 0.0) -> list[str]:
        """The values set since the last call, one per setting (waits up to timeout for one)."""
        out = []
        if not select.select([self.fd], [], [], timeout)[0]:
            return out
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return out
            pos, head = 0, ctypes.sizeof(_InotifyEvent)
            while pos + head <= len(data):
                ev = _InotifyEvent.from_buffer_copy(data[pos:pos + head])
                name = data[pos + head:pos + head + ev.len].rstrip(b"\0")
                pos += head + ev.len
                if name == self.key:
                    try:
                        out.append(self.path.read_text())
                    except FileNotFoundError:
                        pass


# ------------------------------------------------------------------ reports and findings


@dataclasses.dataclass
class Report:
    k: int
    sub: str
    size: int
    report_count: int = 0
    sent_at: float = 0.0
    stem: Optional[str] = None  # known once its publication was seen
    newer: int = 0              # reports of its subsystem sent after it

    @property
    def node(self) -> str:
        return f"trvx_{self.sub}"

    @property
    def reason(self) -> str:
        return f"power cut report {self.k} on {self.sub}"

    @property
    def seed(self) -> int:
        return self.k % 251

    @property
    def crashinfo_text(self) -> bytes:
        return f"crash_reason: {self.reason}\ncrash_count: {self.report_count}\n\n".encode()

    @property
    def exempt(self) -> bool:
        """Pruning may have begun to remove it."""
        return self.newer >= MAX_COUNT

    def describe(self) -> str:
        return f"report {self.k} ({self.sub}, {self.size} body bytes, stem {self.stem or '?'})"


@dataclasses.dataclass
class Violation:
    prop: str   # "P1", "P2", "P3"
    cut: int
    mode: str
    at: str     # the request the freeze stopped, or where the cut came
    detail: str

    NAMES = {"P1": "lost report", "P2": "torn report", "P3": "restart"}

    def __str__(self) -> str:
        return (f"{self.prop} {self.NAMES[self.prop]}: power cut {self.cut} ({self.mode}, at {self.at!r}): "
                f"{self.detail}")


@dataclasses.dataclass
class Outcome:
    cuts: int = 0
    reports: int = 0
    restarts: int = 0
    published: int = 0
    elapsed: float = 0.0
    points: collections.Counter = dataclasses.field(default_factory=collections.Counter)
    violations: list = dataclasses.field(default_factory=list)

    def summary(self) -> str:
        points = ", ".join(f"{k} {v}" for k, v in sorted(self.points.items()))
        return (f"{self.cuts} cuts over {self.reports} reports ({self.published} published), "
                f"{self.restarts} restarts, {self.elapsed:.1f} s; cut points: {points}")


def cut_point(op: str, armed: bool) -> str:
    """Where in a capture a cut came, from the request the freeze stopped."""
    verb, _, path = op.partition(" ")
    if not armed or not op:
        return "at a random instant"
    in_core = path.startswith("coredump/")
    if verb in ("create", "open", "setattr") and in_core:
        return "before a copy"
    if verb == "write" and in_core:
        return "during a copy"
    if verb in ("fdatasync", "fsync") and in_core or (verb == "fsyncdir" and path == "coredump"):
        return "after a copy"
    if verb in ("create", "open", "setattr") and path.startswith("crashinfo_"):
        return "between the two files"
    if path.startswith("crashinfo_") or verb == "fsyncdir":
        return "in the crashinfo file"
    if verb == "unlink":
        return "while pruning"
    return "elsewhere"


# ------------------------------------------------------------------ checks


def _read(path: Path) -> Optional[bytes]:
    try:
        return path.read_bytes()
    except FileNotFoundError:
        return None


def _compare(got: Optional[bytes], want: bytes) -> Optional[str]:
    """None when equal, else what is wrong."""
    if got is None:
        return "missing"
    if got == want:
        return None
    common = min(len(got), len(want))
    first = next((i for i in range(0, common, 4096) if got[i:i + 4096] != want[i:i + 4096]), common)
    return f"holds {len(got)} of {len(want)} bytes, first difference near byte {first}"


class Expected:
    """The bytes each report's coredump must hold, made once per report."""

    def __init__(self):
        self.bodies: dict[int, bytes] = {}

    def body(self, rep: Report) -> bytes:
        if rep.k not in self.bodies:
            self.bodies[rep.k] = harness.expected_body(rep.size, "counter", rep.seed)
        return self.bodies[rep.k]

    def forget(self, rep: Report) -> None:
        self.bodies.pop(rep.k, None)


def check_snapshot(snap: Path, reports: list, inflight: Optional[Report], seen: set, expected: Expected,
                   make) -> list:
    """P1 and P2 on one snapshot. seen: keys of the reports published before the cut."""
    found = []
    by_stem = {rep.stem: rep for rep in reports if rep.stem}
    for rep in reports:
        if rep.k not in seen or rep.exempt:
            continue
        problem = _compare(_read(rl.crashinfo(snap, rep.stem)), rep.crashinfo_text)
        if problem:
            found.append(make("P1", f"{rep.describe()}, published: crashinfo file {problem}"))
        if rep.size:
            problem = _compare(_read(rl.coredump(snap, rep.stem)), expected.body(rep))
            if problem:
                found.append(make("P1", f"{rep.describe()}, published: coredump {problem}"))
    for name in sorted(os.listdir(snap)):
        m = re.fullmatch(rf"crashinfo_((.+?){rl.STAMP})\.txt", name)
        if not m:
            continue
        stem, sub = m.group(1), m.group(2)
        rep = by_stem.get(stem)
        if rep is None and inflight is not None and inflight.sub == sub and inflight.stem is None:
            rep = inflight
        if rep is None:
            found.append(make("P2", f"crashinfo file {name} belongs to no report sent"))
            continue
        if rep.exempt or not rep.size:
            continue
        problem = _compare(_read(rl.coredump(snap, stem)), expected.body(rep))
        if problem:
            found.append(make("P2", f"{rep.describe()}: {name} is present, its coredump {problem}"))
    return found


def check_restart(snap: Path, workdir: Path, probe_dev: Path, binary: Path, make) -> list:
    """P3: the daemon starts on the snapshot, registers every crashinfo file and prunes each
    subsystem to its MAX_COUNT newest by modification time."""
    stored = collections.defaultdict(list)  # sub -> [(mtime, stem)]
    for name in os.listdir(snap):
        m = re.fullmatch(rf"crashinfo_((.+?){rl.STAMP})\.txt", name)
        if m:
            stored[m.group(2)].append((int(os.stat(snap / name).st_mtime), m.group(1)))
    d = harness.Daemon(workdir, ["-d", str(snap), "-c", str(MAX_COUNT)], dev=probe_dev, binary=binary,
                       name="restart")
    d.start()
    try:
        try:
            d.wait_for_log(rf"^add dev: {PROBE}, fd:\d+$", timeout=10)
        except AssertionError as e:
            return [make("P3", f"the daemon did not start on the snapshot: {e}")]
        records = d.records()
    finally:
        d.stop(signal.SIGKILL)
    found = []
    registered = sorted(m.group("stem") for m in (rl.REGISTER.match(r.message) for r in records
                                                  if r.severity == "V") if m)
    removed = [r.message[len("remove: "):] for r in records if r.severity == "V" and r.message.startswith("remove: ")]
    present = sorted(stem for entries in stored.values() for _, stem in entries)
    if registered != present:
        found.append(make("P3", f"registered {registered}, the snapshot holds {present}"))
    problems = [r.message for r in records if r.severity in ("E", "F") or r.severity is None]
    if problems:
        found.append(make("P3", f"start-up logged {problems}"))
    pruned = set()
    for sub, entries in stored.items():
        entries.sort()
        excess = len(entries) - MAX_COUNT
        if excess <= 0:
            continue
        gone = {stem for stem in (entries[i][1] for i in range(len(entries)))
                if not rl.crashinfo(snap, stem).exists()}
        kept = [(t, stem) for t, stem in entries if stem not in gone]
        if len(gone) != excess or (gone and kept and max(t for t, s in entries if s in gone) > kept[0][0]):
            found.append(make("P3", f"{sub}: {entries} by mtime, pruned {sorted(gone)}"))
        pruned |= gone
    want = [p for stem in sorted(pruned) for p in (str(rl.coredump(snap, stem)), str(rl.crashinfo(snap, stem)))]
    if sorted(removed) != sorted(want):
        found.append(make("P3", f"removed {removed}, expected the files of {sorted(pruned)}"))
    for stem in pruned:
        if rl.coredump(snap, stem).exists():
            found.append(make("P3", f"the coredump of pruned {stem} is still there"))
    return found


# ------------------------------------------------------------------ the run


def make_probe_dev(path: Path) -> Path:
    """A /dev for restarted daemons: one FIFO named like a node, never readable. Its "add dev"
    record marks the end of the start-up scan."""
    path.mkdir(parents=True, exist_ok=True)
    if not (path / PROBE).exists():
        os.mkfifo(path / PROBE)
    return path


def run(sim: harness.Sim, daemon: harness.Daemon, workdir: Path, scale: Scale, rng: random.Random,
        stop_after_violations: int = 5) -> Outcome:
    """Feeds reports one at a time to the running daemon (its dump directory is sim.store) and
    cuts power at random points until scale.cuts cuts were made, the time budget is over, or
    stop_after_violations cuts found something."""
    out = Outcome()
    start = time.monotonic()
    watch = PropertyWatch(daemon.property_dir)
    probe_dev = make_probe_dev(workdir / "probe-dev")
    snap = workdir / "snapshot"
    expected = Expected()
    reports: list[Report] = []
    by_sub = {sub: [] for sub in SUBSYSTEMS}
    next_allowed = {sub: 0.0 for sub in SUBSYSTEMS}
    inflight: Optional[Report] = None
    seen: set = set()
    violating_cuts = 0

    def take_publications(timeout: float = 0.0) -> None:
        nonlocal inflight
        for value in watch.values(timeout):
            if inflight is None or not re.fullmatch(rl.STAMP, value):
                continue  # a second setting of the same report, or noise
            stamp_time = rl.stamp_time(value)
            if stamp_time < int(inflight.sent_at - CLOCK_SLACK):
                raise AssertionError(f"published {value!r}, older than {inflight.describe()} sent at "
                                     f"{inflight.sent_at:.3f}")
            inflight.stem = inflight.sub + value
            seen.add(inflight.k)
            next_allowed[inflight.sub] = stamp_time + 1.0 + CLOCK_SLACK
            out.published += 1
            inflight = None

    def arm() -> None:
        state = sim.store_state()
        sim.freeze(at=state["ops"] + rng.randint(2, 8))

    def cut(armed: bool) -> None:
        nonlocal violating_cuts
        if not armed:
            take_publications()  # what a reader saw before the cut
        mode = rng.choice(["durable", "live"])
        answer = sim.cut(snap, mode)
        if armed:
            take_publications()  # set before the freeze: the daemon is stopped in a store request
        at = answer.get("op", "") if armed else "random instant"
        out.cuts += 1
        out.points[cut_point(answer.get("op", ""), armed)] += 1

        def make(prop, detail):
            return Violation(prop, out.cuts, mode, at, detail)

        found = check_snapshot(snap, reports, inflight, seen, expected, make)
        if out.cuts % scale.restart_every == 0:
            found += check_restart(snap, workdir, probe_dev, daemon.binary, make)
            out.restarts += 1
        shutil.rmtree(snap)
        if found:
            out.violations += found
            violating_cuts += 1
        arm()
        sim.thaw()

    def over() -> bool:
        if out.cuts >= scale.cuts or violating_cuts >= stop_after_violations:
            return True
        return scale.budget is not None and time.monotonic() - start > scale.budget

    try:
        arm()
        sent_deadline = 0.0
        while not over():
            rl.alive(daemon)
            if inflight is None:
                sub = min(SUBSYSTEMS, key=lambda s: (next_allowed[s], rng.random()))
                wait = next_allowed[sub] - time.time()
                if wait > 0:
                    if rng.random() < 0.1:
                        cut(armed=False)  # the daemon idle
                        continue
                    state = sim.wait_frozen(min(wait, 0.2))
                    if state["frozen"]:
                        cut(armed=True)
                    continue
                rep = Report(k=len(reports), sub=sub, size=body_size(rng, scale))
                for older in by_sub[sub]:
                    older.newer += 1
                    if older.exempt:
                        expected.forget(older)
                by_sub[sub].append(rep)
                reports.append(rep)
                rep.sent_at = time.time()
                answer = sim.queue_report(rep.node, reason=rep.reason, body=rep.size, pattern="counter",
                                          seed=rep.seed)
                rep.report_count = answer["report_count"]
                inflight = rep
                out.reports += 1
                sent_deadline = time.monotonic() + 60
                if rng.random() < 0.1:
                    cut(armed=False)  # somewhere in the capture, by the clock
                continue
            state = sim.wait_frozen(0.02)
            if state["frozen"]:
                cut(armed=True)
                continue
            take_publications()
            if inflight is not None and time.monotonic() > sent_deadline:
                raise AssertionError(f"{inflight.describe()} not published within 60 s; store {sim.store_state()}")
    finally:
        watch.close()
        out.elapsed = time.monotonic() - start
        if sim.proc is not None and sim.proc.poll() is None:
            sim.unarm()
            sim.thaw()
    return out
