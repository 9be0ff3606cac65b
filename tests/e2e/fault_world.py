"""The worlds of the fault sweep (fault_sweep.py): one simulator with two nodes, trvx_a (the
capture under fault) and trvx_b (the report captured afterwards). A world runs its cases one
after another, each with a daemon of its own under the fault shim, checks the invariants after
each run (`Outcome.broken` lists what a run broke), and a few worlds run at once."""

from __future__ import annotations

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
from fault_sweep import (ALLOWED, BAD_HEADER, FAULTY, LEFTOVER, NODES, OTHER, REASON, STAMP_PROPERTY, STOPS_LOOP, Case,
                         Outcome, outside_files, property_value, read_trace, seed_reports, shim, what_failed,
                         whole_or_says_why, control_bytes)


class World:
    """One simulator and its two nodes; runs cases one at a time under DIR."""

    def __init__(self, root: Path, size: int, bad_header: bool = False):
        self.root = Path(root)
        self.size = size
        # The report under fault has a wrong magic: it is invalidated, and leaves no file.
        self.bad_header = bad_header
        self.sim = harness.Sim(self.root / "sim")
        self.runs = 0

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
        # An interrupted call is made again, so it leaves no trace at all; all but the
        # invalidation byte, which is written once whatever happens.
        interrupted = case.errno_name == "EINTR" and failed != ("write", "device")
        allowed = ALLOWED.get(failed, ()) if failed and not interrupted else ()
        # A bad report's own record, once per bad report: one whose invalidation failed stays on
        # the device, and its rest is read as the next one.
        own = BAD_HEADER if self.bad_header else ()
        seen = set()
        for r in records:
            if r.severity is None:
                broken.append(f"a line that is not a record: {r.line!r}")
            elif r.severity in "WEF":
                if r.message == "":
                    broken.append(f"an empty {r.severity} record: a record split in two")
                elif any(re.search(p, r.message) for p in own):
                    pass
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
            m = d.wait_for_log(r"^started: .* reports: (\d+)$", timeout=5)
            files = [n for n in os.listdir(dump_dir) if re.fullmatch(rf"crashinfo_.+{rl.STAMP}\.txt", n)]
            if int(m.group(1)) != len(files):
                broken.append(f"restart indexed {m.group(1)} reports, {len(files)} crashinfo files on disk")
            for name in NODES:
                self.sim.wait_open(name, timeout=5)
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
            d.wait_for_log(r"^started: ", timeout=5)
            for name in NODES:
                self.sim.wait_open(name, timeout=5)
            before_fds = self._held(d, run)
            before_props = sorted(os.listdir(props))
            before_outside = outside_files(run, dump_dir)
            mark = d.mark()
            marker.touch()
            self.sim.queue_report(FAULTY, reason=REASON, body=self.size,
                                  magic=b"CRASHNFO" if self.bad_header else None)
            self._await_capture(d, run / "trace", mark)
            step = read_trace(run / "trace")
            # Set last: what it names is complete. The files are looked at once the loop is idle.
            self._check_reports(dump_dir, property_value(props), broken, files=not d.running())
            if not d.running():
                if d.returncode != 1 or not any(re.search(STOPS_LOOP, m) for m in d.messages()[mark:]):
                    broken.append(f"the daemon ended (status {d.returncode}) where the loop goes on")
            else:
                end = self._capture_other(d, dump_dir, mark, broken)
                after_fds = self._held(d, run)
                if after_fds != before_fds:
                    broken.append(f"descriptors: {before_fds} before, {after_fds} after")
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

    @staticmethod
    def _held(d: harness.Daemon, run: Path) -> list:
        """The daemon's descriptors on the files a capture opens (the nodes, the run's directory,
        the sysfs attribute): under qemu-user /proc also shows the emulator's own, which come
        and go."""
        return sorted(t for t in rl.fds(d.pid).values()
                      if t.startswith((str(run), "/sys/")) or "/trvx_" in t)

    def _await_capture(self, d: harness.Daemon, trace: Path, mark: int) -> None:
        """Until the capture on the faulty node is over: its report stored, the daemon gone, or
        the fault fired and the log quiet for a moment."""
        deadline = time.monotonic() + harness.scaled(10)
        quiet_since, length = None, -1
        while time.monotonic() < deadline:
            if not d.running():
                return
            messages = d.messages()[mark:]
            if any(m.startswith(f"captured dev: {FAULTY} ") for m in messages):
                return
            if self.bad_header and self.sim.state(FAULTY)["invalidations"] >= 1:
                return
            fired = trace.exists() and b" FAILED\n" in trace.read_bytes()
            if fired:
                if len(messages) != length:
                    quiet_since, length = time.monotonic(), len(messages)
                elif time.monotonic() - quiet_since >= 0.3:
                    return
            time.sleep(0.02)
        raise AssertionError(f"no end of the capture on {FAULTY} within {harness.scaled(10)}s")

    def _capture_other(self, d: harness.Daemon, dump_dir: Path, mark: int, broken: list) -> Optional[int]:
        """Another node's report is captured whole afterwards; returns the records up to it."""
        before = d.mark()
        self.sim.queue_report(OTHER, reason="after the fault", body=self.size, seed=7)
        try:
            m = d.wait_for_log(rf"^captured dev: {OTHER} time: ({rl.STAMP}) ", since=before,
                               timeout=5)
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
        if self.bad_header and (list(dump_dir.glob("crashinfo_a_*")) or list(dump_dir.glob("coredump/coredump_a_*"))):
            broken.append("a file for a bad report")
        if prop is not None and not any(p.name.endswith(f"{prop}.txt") for p in infos):
            broken.append(f"the property names {prop}, which has no crashinfo file")
        for info in infos if files else ():
            seed = 7 if info.name.startswith("crashinfo_b_") else 0
            why = whole_or_says_why(dump_dir, info, self.size, seed)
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
            d.wait_for_log(r"^started: ", timeout=5)
            # A node whose open or registration failed is watched on the first retry, 1 s later.
            for name in NODES:
                self.sim.wait_open(name, timeout=3)
            step = read_trace(run / "trace")
            mark = d.mark()
            for name, seed in ((FAULTY, 0), (OTHER, 7)):
                self.sim.queue_report(name, reason="after start-up", body=self.size, seed=seed)
                m = d.wait_for_log(rf"^captured dev: {name} time: ({rl.STAMP}) ", since=mark,
                                   timeout=5)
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


def sweep(root: Path, cases: list, run, worlds: int, size: int, bad_header: bool = False) -> list:
    """Runs run(world, case) for every case over WORLDS worlds at once; returns the outcomes."""
    todo = list(cases)
    lock = threading.Lock()
    outcomes: list = []

    def worker(k: int):
        with World(root / f"world{k}", size, bad_header) as world:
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
