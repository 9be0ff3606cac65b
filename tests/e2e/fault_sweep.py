"""The fault sweep: every call one capture makes on the daemon's own paths (the dump directory,
the device nodes, the sysfs attribute, the property store) fails in turn, the first, then the
second, and so on, with each errno it can plausibly return, one fault per run, through the
LD_PRELOAD shim tests/shims/libfaultshim.so. After each run the invariants below are checked;
`broken` lists what a run broke.

A world is one simulator with two nodes, trvx_a (the capture under fault) and trvx_b (the
report captured afterwards); a world runs its cases one after another, a few worlds run at once.
"""

from __future__ import annotations

import dataclasses
import errno
import os
import re
import shutil
import signal
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from typing import Optional

import harness
import reliability as rl

FAULTY = "trvx_a"
OTHER = "trvx_b"
NODES = (FAULTY, OTHER)
STAMP_PROPERTY = rl.STAMP_PROPERTY
REASON = "sweep report"

# What each kind of call can plausibly fail with.
ERRNOS = {
    "open": ("EACCES", "EIO", "EMFILE", "EINTR"),
    "read": ("EIO", "ENOMEM", "EINTR", "EAGAIN"),
    "write": ("EIO", "ENOSPC", "EDQUOT", "EINTR"),
    "sync": ("EIO", "ENOSPC"),
    "stat": ("EACCES", "EIO"),
    "unlink": ("EACCES", "EIO"),
    "rename": ("EIO", "ENOSPC"),
    "close": ("EIO", "EINTR"),
    "readdir": ("EIO",),
    "epoll_ctl": ("ENOMEM", "ENOSPC"),
}

# Records a report left on the device by a copy that ended early gives when it is read next:
# its rest read as a header, and invalidated.
LEFTOVER = (r"^can't read crashinfo hdr: dev:trvx_[ab], fd:\d+read (0|-1)$",
            r"^invalid crashinfo magic$", r"^invalid crashinfo header$")

CREATE_COREDUMP = r"^unable to create coredump file:"
CREATE_CRASHINFO = r"^unable to create crashinfo file:"
MISMATCH = r"^Mismatch in coredump data size: reported \d+ read \d+"
NO_COUNT = r"^empty token: crash_count$"

# The warnings and errors that one failure may give, by the kind of call and what it was made on
# (see what_failed); a copy that ended early also gives the leftover's. Anything else is a record
# beyond the failure's own.
ALLOWED = {
    ("open", "device"): (r"^could not open dev: trvx_[ab], errno:\d+$",),
    ("open", "coredump dir"): (CREATE_COREDUMP, r"^could not sync dir: "),
    ("open", "coredump"): (CREATE_COREDUMP,),
    ("open", "dump dir"): (CREATE_CRASHINFO, r"^could not sync dir: ", r"^could not open path: .* to scan for files"),
    ("open", "crashinfo"): (CREATE_CRASHINFO,),
    ("open", "sysfs"): (NO_COUNT,),
    ("read", "device"): (r"^can't read crashinfo hdr: ", MISMATCH) + LEFTOVER,
    ("read", "sysfs"): (NO_COUNT,),
    ("write", "device"): (r"^could not invalidate crash report ",),
    ("write", "coredump"): (r"^writing file: .* failed", MISMATCH) + LEFTOVER,
    ("write", "crashinfo"): (r"^error on write\. token: [a-z_]+, value:",),
    ("sync", "coredump"): (r"^could not sync file: ",),
    ("sync", "crashinfo"): (r"^could not sync file: ",),
    ("sync", "coredump dir"): (r"^could not sync dir: ",),
    ("sync", "dump dir"): (r"^could not sync dir: ",),
    ("stat", "coredump"): (CREATE_COREDUMP,),
    ("stat", "crashinfo"): (CREATE_CRASHINFO,),
    ("unlink", "coredump"): (CREATE_COREDUMP,),
    ("unlink", "crashinfo"): (CREATE_CRASHINFO,),
    ("epoll_ctl", "device"): (r"^could not add device fd:\d+ to epoll instance\. errno:\d+$",
                              r"^could not resume dev: ", r"^could not suspend dev: "),
}


def what_failed(trace: list, dump_dir: Path) -> Optional[tuple]:
    """(kind, what) of the call that failed: what is device, sysfs, props, coredump, coredump dir,
    crashinfo or dump dir."""
    for kind, _, path, failed in trace:
        if not failed:
            continue
        if path.startswith("/dev/trvx_"):
            return kind, "device"
        if path.startswith("/sys/class/trevanolix"):
            return kind, "sysfs"
        if path == str(dump_dir / "coredump"):
            return kind, "coredump dir"
        if path.startswith(str(dump_dir / "coredump" / "coredump_")):
            return kind, "coredump"
        if path.startswith(str(dump_dir / "crashinfo_")):
            return kind, "crashinfo"
        if path == str(dump_dir):
            return kind, "dump dir"
        return kind, "props"
    return None


# The loop stops by design when a coredump file cannot be created.
STOPS_LOOP = r"^unable to create coredump file:"

# A coredump that holds less than announced says why in one of these lines.
WHY_LINES = ("coredump_kept", "capture_stopped", "coredump_dropped", "coredump_short")


@dataclasses.dataclass(frozen=True)
class Case:
    call: str
    nth: int  # 0: no fault, only counting
    errno_name: str = ""

    @property
    def name(self) -> str:
        return f"{self.call}#{self.nth}:{self.errno_name}" if self.nth else "clean"


@dataclasses.dataclass
class Outcome:
    case: Case
    broken: list
    trace: list  # (kind, n, path, failed) of the calls counted in the step under fault
    seconds: float = 0.0


def shim() -> Optional[Path]:
    return harness.shim_library("faultshim")


def read_trace(path: Path) -> list:
    out = []
    if not path.exists():
        return out
    for line in path.read_text(errors="replace").splitlines():
        kind, n, rest = line.split(" ", 2)
        failed = rest.endswith(" FAILED")
        out.append((kind, int(n), rest[: -len(" FAILED")] if failed else rest, failed))
    return out


def calls_by_kind(trace: list) -> dict:
    counts: dict = {}
    for kind, n, _, _ in trace:
        counts[kind] = max(counts.get(kind, 0), n)
    return counts


def cases_for(counts: dict, errnos: dict = ERRNOS) -> list:
    return [Case(kind, n, e) for kind in sorted(counts) for n in range(1, counts[kind] + 1)
            for e in errnos.get(kind, ())]


def control_bytes(text: str) -> bool:
    return any((ord(c) < 0x20 and c != "\n") or ord(c) == 0x7F for c in text)


def property_value(props: Path) -> Optional[str]:
    try:
        return (props / STAMP_PROPERTY).read_text()
    except FileNotFoundError:
        return None


def crashinfo_lines(path: Path) -> dict:
    lines = {}
    for line in path.read_bytes().split(b"\n"):
        token, sep, value = line.partition(b": ")
        if sep:
            lines[token.decode(errors="replace")] = value
    return lines


def whole_or_says_why(dump_dir: Path, crashinfo: Path, size: int) -> Optional[str]:
    """None when the report's coredump is whole or one of its lines says why not."""
    stem = crashinfo.name[len("crashinfo_"):-len(".txt")]
    lines = crashinfo_lines(crashinfo)
    if any(token in lines for token in WHY_LINES):
        return None
    core = rl.coredump(dump_dir, stem)
    held = core.stat().st_size if core.exists() else -1
    if held == size:
        return None
    return f"{crashinfo.name}: coredump holds {held} of {size} bytes and no line says why"


class World:
    """One simulator and its two nodes; runs cases one at a time under DIR."""

    def __init__(self, root: Path, size: int, timeout_scale: float = 1.0):
        self.root = Path(root)
        self.size = size
        self.sim = harness.Sim(self.root / "sim")
        self.runs = 0
        self.scale = timeout_scale

    def __enter__(self):
        self.sim.start()
        self.sim.create_node(*NODES)
        return self

    def __exit__(self, *exc):
        self.sim.stop()

    def _fresh_run_dir(self) -> Path:
        self.runs += 1
        run = self.root / f"run{self.runs}"
        if run.exists():
            shutil.rmtree(run)
        run.mkdir(parents=True)
        for name in NODES:
            self.sim.clear(name)
            self.sim.writes(name, clear=True)
        return run

    def _env(self, run: Path, dump_dir: Path, props: Path, case: Case, marker: Path) -> dict:
        env = {
            "LD_PRELOAD": str(shim()),
            "FAULT_PATHS": ":".join([str(dump_dir), "/dev/trvx_", "/sys/class/trevanolix", str(props)]),
            "FAULT_MARKER": str(marker),
            "FAULT_TRACE": str(run / "trace"),
        }
        if case.nth:
            env.update(FAULT_CALL=case.call, FAULT_NTH=str(case.nth),
                       FAULT_ERRNO=str(getattr(errno, case.errno_name)))
        return env

    def _records_check(self, d: harness.Daemon, mark: int, case: Case, failed: Optional[tuple], broken: list,
                       end: Optional[int] = None):
        records = d.records()[mark:end]
        # An interrupted call is made again, so it leaves no trace at all.
        allowed = ALLOWED.get(failed, ()) if failed and case.errno_name != "EINTR" else ()
        seen = set()
        for r in records:
            if r.severity is None:
                broken.append(f"a line that is not a record: {r.line!r}")
            elif r.severity in "WEF":
                if r.message == "":
                    broken.append(f"an empty {r.severity} record: a record split in two")
                elif r.message in seen:
                    broken.append(f"record repeated: {r.message!r}")
                elif not any(re.search(p, r.message) for p in allowed):
                    broken.append(f"record beyond the failure's own: {r.severity} {r.message!r}")
                seen.add(r.message)
        if control_bytes(d.log_text()):
            broken.append("a raw control byte in the log")

    def _restart_check(self, run: Path, dump_dir: Path, broken: list) -> None:
        """A restart indexes what is left, with no record but a leftover's invalidation."""
        d = harness.Daemon(run, ["-d", str(dump_dir)], sim=self.sim, name="restart")
        d.start()
        try:
            m = d.wait_for_log(r"^started: .* reports: (\d+)$", timeout=5 * self.scale)
            files = [n for n in os.listdir(dump_dir) if re.fullmatch(rf"crashinfo_.+{rl.STAMP}\.txt", n)]
            if int(m.group(1)) != len(files):
                broken.append(f"restart indexed {m.group(1)} reports, {len(files)} crashinfo files on disk")
            for name in NODES:
                self.sim.wait_open(name, timeout=5 * self.scale)
            time.sleep(0.2)
            for r in d.records():
                if r.severity in "WEF" and not any(re.search(p, r.message) for p in LEFTOVER):
                    broken.append(f"restart: {r.severity} {r.message!r}")
        except (AssertionError, TimeoutError) as e:
            broken.append(f"restart: {str(e).splitlines()[0]}")
        finally:
            d.stop(signal.SIGTERM)

    # ---------------------------------------------------------------- one capture under fault

    def capture(self, case: Case) -> Outcome:
        start = time.monotonic()
        run = self._fresh_run_dir()
        dump_dir = rl.make_dump_dir(run / "dumps")
        props = run / "daemon.props"
        marker = run / "marker"
        d = harness.Daemon(run, ["-d", str(dump_dir)], sim=self.sim, name="daemon",
                           env=self._env(run, dump_dir, props, case, marker))
        broken: list = []
        step: list = []
        d.start()
        try:
            d.wait_for_log(r"^started: ", timeout=5 * self.scale)
            for name in NODES:
                self.sim.wait_open(name, timeout=5 * self.scale)
            before_fds = len(rl.fds(d.pid))
            before_props = sorted(os.listdir(props))
            before_outside = outside_files(run, dump_dir)
            mark = d.mark()
            marker.touch()
            self.sim.queue_report(FAULTY, reason=REASON, body=self.size)
            self._await_capture(d, run / "trace", mark)
            step = read_trace(run / "trace")
            # Set last: what it names is complete. The files are looked at once the loop is idle.
            self._check_reports(dump_dir, property_value(props), broken, files=not d.running())
            if not d.running():
                if d.returncode != 1 or not any(re.search(STOPS_LOOP, m) for m in d.messages()[mark:]):
                    broken.append(f"the daemon ended (status {d.returncode}) where the loop goes on")
            else:
                end = self._capture_other(d, dump_dir, mark, broken)
                if len(rl.fds(d.pid)) != before_fds:
                    broken.append(f"descriptors: {before_fds} before, {len(rl.fds(d.pid))} after")
                self._records_check(d, mark, case, what_failed(read_trace(run / "trace"), dump_dir), broken, end)
                self._check_reports(dump_dir, property_value(props), broken)
            if outside_files(run, dump_dir) != before_outside:
                broken.append("a file outside the dump directory changed")
            left = sorted(os.listdir(props))
            if [n for n in left if n not in before_props and n != STAMP_PROPERTY]:
                broken.append(f"property store holds {left}, before {before_props}")
            if not d.running():
                self._records_check(d, mark, case, what_failed(read_trace(run / "trace"), dump_dir), broken)
            for name in NODES:
                if any(w.data != b"\x01" for w in self.sim.writes(name)):
                    broken.append(f"{name}: a write that is not an invalidation")
        except (AssertionError, TimeoutError) as e:
            broken.append(str(e).splitlines()[0])
        finally:
            d.stop(signal.SIGTERM)
        self._restart_check(run, dump_dir, broken)
        trace = read_trace(run / "trace")
        if case.nth and not any(failed for *_, failed in trace):
            broken.append("the fault never fired")
        if not broken:
            shutil.rmtree(run, ignore_errors=True)
        return Outcome(case, sorted(set(broken)), step, time.monotonic() - start)

    def _await_capture(self, d: harness.Daemon, trace: Path, mark: int) -> None:
        """Until the capture on the faulty node is over: its report stored, the daemon gone, or
        the fault fired and the log quiet for a moment."""
        deadline = time.monotonic() + 10 * self.scale
        quiet_since, length = None, -1
        while time.monotonic() < deadline:
            if not d.running():
                return
            messages = d.messages()[mark:]
            if any(m.startswith(f"captured dev: {FAULTY} ") for m in messages):
                return
            fired = trace.exists() and b" FAILED\n" in trace.read_bytes()
            if fired:
                if len(messages) != length:
                    quiet_since, length = time.monotonic(), len(messages)
                elif time.monotonic() - quiet_since >= 0.3:
                    return
            time.sleep(0.02)
        raise AssertionError(f"no end of the capture on {FAULTY} within {10 * self.scale}s")

    def _capture_other(self, d: harness.Daemon, dump_dir: Path, mark: int, broken: list) -> Optional[int]:
        """Another node's report is captured whole afterwards; returns the records up to it."""
        before = d.mark()
        self.sim.queue_report(OTHER, reason="after the fault", body=self.size, seed=7)
        try:
            m = d.wait_for_log(rf"^captured dev: {OTHER} time: ({rl.STAMP}) ", since=before,
                               timeout=5 * self.scale)
        except AssertionError as e:
            broken.append(f"no capture on {OTHER} afterwards: hang or crash ({str(e).splitlines()[0]})")
            return None
        stem = "b" + m.group(1)
        core = rl.coredump(dump_dir, stem)
        if not core.exists() or core.read_bytes() != harness.expected_body(self.size, seed=7):
            broken.append(f"{OTHER}'s report afterwards not captured whole")
        return d.mark()

    def _check_reports(self, dump_dir: Path, prop: Optional[str], broken: list, files: bool = True) -> None:
        """The property names a report with its crashinfo file; a stored report has its whole
        coredump or a line that says why not (with files)."""
        infos = sorted(p for name in NODES for p in dump_dir.glob(f"crashinfo_{name[len('trvx_'):]}_*.txt"))
        if prop is not None and not any(p.name.endswith(f"{prop}.txt") for p in infos):
            broken.append(f"the property names {prop}, which has no crashinfo file")
        for info in infos if files else ():
            why = whole_or_says_why(dump_dir, info, self.size)
            if why:
                broken.append(why)

    # ---------------------------------------------------------------- start-up under fault

    def startup(self, case: Case, stored: int, count_max: int) -> Outcome:
        """Start-up with the device opens, the scan and the prune of STORED reports down to
        COUNT_MAX, a fault in it; then a report on each node is captured whole."""
        start = time.monotonic()
        run = self._fresh_run_dir()
        dump_dir = rl.make_dump_dir(run / "dumps")
        seed_reports(dump_dir, stored)
        props = run / "daemon.props"
        marker = run / "marker"
        marker.touch()
        d = harness.Daemon(run, ["-d", str(dump_dir), "-c", str(count_max)], sim=self.sim, name="daemon",
                           env=self._env(run, dump_dir, props, case, marker))
        broken: list = []
        step: list = []
        d.start()
        try:
            d.wait_for_log(r"^started: ", timeout=5 * self.scale)
            # A node whose open or registration failed is watched on the first retry, 1 s later.
            for name in NODES:
                self.sim.wait_open(name, timeout=3 * self.scale)
            step = read_trace(run / "trace")
            mark = d.mark()
            for name, seed in ((FAULTY, 3), (OTHER, 7)):
                self.sim.queue_report(name, reason="after start-up", body=self.size, seed=seed)
                m = d.wait_for_log(rf"^captured dev: {name} time: ({rl.STAMP}) ", since=mark,
                                   timeout=5 * self.scale)
                core = rl.coredump(dump_dir, name[len("trvx_"):] + m.group(1))
                if core.read_bytes() != harness.expected_body(self.size, seed=seed):
                    broken.append(f"{name}'s report after start-up not captured whole")
            self._records_check(d, 0, case, what_failed(read_trace(run / "trace"), dump_dir), broken)
            self._check_reports(dump_dir, property_value(props), broken)
            trace = read_trace(run / "trace")
            opened = {path for kind, _, path, failed in trace if kind == "open" and not failed}
            fds = rl.fds(d.pid)
            held = [p for p in fds.values() if p in opened and "/trvx_" not in p]
            if held:
                broken.append(f"descriptors left open after start-up: {held}")
        except (AssertionError, TimeoutError) as e:
            broken.append(str(e).splitlines()[0])
        finally:
            d.stop(signal.SIGTERM)
        self._restart_check(run, dump_dir, broken)
        trace = read_trace(run / "trace")
        if case.nth and not any(failed for *_, failed in trace):
            broken.append("the fault never fired")
        if not broken:
            shutil.rmtree(run, ignore_errors=True)
        return Outcome(case, sorted(set(broken)), step, time.monotonic() - start)


def outside_files(run: Path, dump_dir: Path) -> dict:
    """Every file under the run's directory but the dump directory, the property store and what
    the test itself writes (logs, the trace, the marker): path -> (size, mtime)."""
    own = {"trace", "marker", "daemon.log", "daemon.out", "restart.log", "restart.out"}
    out = {}
    for top, dirs, files in os.walk(run):
        dirs[:] = [x for x in dirs if Path(top, x) not in (dump_dir, run / "daemon.props", run / "restart.props")]
        for name in files:
            path = Path(top, name)
            if top == str(run) and name in own:
                continue
            st = path.lstat()
            out[str(path)] = (st.st_size, st.st_mtime_ns)
    return out


def seed_reports(dump_dir: Path, count: int) -> None:
    """COUNT stored reports of subsystem old, a minute apart, each with its coredump."""
    base = 1_700_000_000
    for k in range(count):
        stamp = time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(base + 60 * k))
        info = rl.crashinfo(dump_dir, "old" + stamp)
        info.write_text(f"crash_reason: stored {k}\ncrash_count: {k + 1}\n\n")
        core = rl.coredump(dump_dir, "old" + stamp)
        core.write_bytes(b"x" * 100)
        os.utime(info, (base + 60 * k, base + 60 * k))


def sweep(root: Path, cases: list, run, worlds: int, size: int) -> list:
    """Runs run(world, case) for every case over WORLDS worlds at once; returns the outcomes."""
    todo = list(cases)
    lock = threading.Lock()
    outcomes: list = []
    scale = float(os.environ.get("TREVANOLIX_TIMEOUT_SCALE", "1"))

    def worker(k: int):
        with World(root / f"world{k}", size, scale) as world:
            while True:
                with lock:
                    if not todo:
                        return
                    case = todo.pop(0)
                outcome = run(world, case)
                with lock:
                    outcomes.append(outcome)

    with ThreadPoolExecutor(worlds) as pool:
        for f in [pool.submit(worker, k) for k in range(worlds)]:
            f.result()
    return sorted(outcomes, key=lambda o: (o.case.call, o.case.nth, o.case.errno_name))


def summary(outcomes: list) -> str:
    broken = [o for o in outcomes if o.broken]
    lines = [f"{len(outcomes)} runs, {len(broken)} broke invariants"]
    for o in broken:
        lines.append(f"  {o.case.name}: " + "; ".join(o.broken))
    return "\n".join(lines)
