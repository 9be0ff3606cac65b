"""The fault sweep: every call one capture makes on the daemon's own paths (the dump directory,
the device nodes, the sysfs attribute, the property store) fails in turn, the first, then the
second, and so on, with each errno it can plausibly return, one fault per run, through the
LD_PRELOAD shim tests/shims/libfaultshim.so. This module holds what a run is checked against:
the errnos, the records each failure may give, the shim's trace and the checks on the files;
fault_world.py runs the cases.
"""

from __future__ import annotations

import dataclasses
import os
import time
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

# What a bad report (a wrong magic) gives by itself.
BAD_HEADER = (r"^invalid crashinfo magic$",)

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
    ("stat", "sysfs"): (NO_COUNT,),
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


def whole_or_says_why(dump_dir: Path, crashinfo: Path, size: int, seed: int) -> Optional[str]:
    """None when the report's coredump is whole or one of its lines says why not."""
    stem = crashinfo.name[len("crashinfo_"):-len(".txt")]
    lines = crashinfo_lines(crashinfo)
    if any(token in lines for token in WHY_LINES):
        return None
    core = rl.coredump(dump_dir, stem)
    held = core.read_bytes() if core.exists() else None
    if held == harness.expected_body(size, seed=seed):
        return None
    what = "no coredump" if held is None else f"a coredump of {len(held)} of {size} bytes"
    return f"{crashinfo.name}: {what} that is not the body, and no line says why"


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


def summary(outcomes: list) -> str:
    broken = [o for o in outcomes if o.broken]
    lines = [f"{len(outcomes)} runs, {len(broken)} broke invariants"]
    for o in broken:
        lines.append(f"  {o.case.name}: " + "; ".join(o.broken))
    return "\n".join(lines)
