"""The fault sweep (fault_sweep.py, fault_world.py): one clean run counts the calls of a capture, or of start-up,
on the daemon's own paths; then every one of them fails in turn with each plausible errno, one
fault per run, four worlds at a time, and the invariants are checked after each run.

TREVANOLIX_SWEEP=full adds a body of exactly one 128 KiB chunk, a 17 MiB body that crosses two
8 MiB stretches (every call but its reads and writes, which repeat the 1 MiB run's per chunk) and
every errno at start-up; it is not meant for the default run (docs/reliability.md has the figures
of both)."""

from __future__ import annotations

import os
import subprocess

import pytest

import fault_sweep as fs
import fault_world as fw
import harness

pytestmark = pytest.mark.preload

WORLDS = 4
FULL = os.environ.get("TREVANOLIX_SWEEP") == "full"
EVERY_CALL = None
BUT_THE_COPY = ("open", "sync", "stat", "unlink", "rename", "close")
CAPTURES = [(4096, EVERY_CALL), (1 << 20, EVERY_CALL)]
if FULL:
    CAPTURES += [(1 << 17, EVERY_CALL), (17 << 20, BUT_THE_COPY)]

# At start-up most calls are opens of the property store and the dump directory: one errno
# that fails an open for good and one that asks for a retry cover them in the default run.
STARTUP_ERRNOS = fs.ERRNOS if FULL else {
    "open": ("EACCES", "EINTR"), "read": ("EIO",), "stat": ("EIO",), "unlink": ("EIO",),
    "close": ("EIO",), "readdir": ("EIO",), "epoll_ctl": ("ENOMEM",),
}
STORED, COUNT_MAX = 5, 3


@pytest.fixture
def faultshim():
    path = fs.shim()
    harness.require(path is not None, "tests/shims/libfaultshim.so not built")
    return path


@pytest.mark.parametrize("marker, nth, fails", [
    (True, 2, "b"),     # the second open on a covered path; the uncovered file is not counted
    (True, 0, None),    # counting only
    (False, 1, None),   # nothing counts before the marker exists
], ids=["second-open", "count-only", "no-marker"])
def test_shim_fails_the_nth_call_on_a_covered_path_after_the_marker(tmp_path, faultshim, marker, nth, fails):
    covered, other = tmp_path / "covered", tmp_path / "other"
    covered.mkdir()
    other.mkdir()
    for d, name in ((covered, "a"), (other, "x"), (covered, "b")):
        (d / name).write_text(name)
    if marker:
        (tmp_path / "marker").touch()
    env = dict(os.environ, LD_PRELOAD=str(faultshim), FAULT_PATHS=str(covered), FAULT_MARKER=str(tmp_path / "marker"),
               FAULT_CALL="open", FAULT_NTH=str(nth), FAULT_ERRNO="13", FAULT_TRACE=str(tmp_path / "trace"))
    run = subprocess.run(["cat", str(covered / "a"), str(other / "x"), str(covered / "b")], env=env,
                         capture_output=True, text=True)
    assert run.stdout == ("ax" if fails == "b" else "axb")
    assert ("Permission denied" in run.stderr) == (fails is not None)
    trace = fs.read_trace(tmp_path / "trace")
    if not marker:
        assert trace == []
        return
    opens = [(n, path, failed) for kind, n, path, failed in trace if kind == "open"]
    assert opens == [(1, str(covered / "a"), False), (2, str(covered / "b"), nth == 2)]
    # A descriptor opened on a covered path counts its reads and its close, nothing else does.
    assert {path for *_, path, _ in trace} <= {str(covered / "a"), str(covered / "b")}
    assert ("read", 1, str(covered / "a"), False) in trace


def report(title: str, counts: dict, outcomes: list) -> str:
    calls = sum(counts.values())
    per_kind = ", ".join(f"{k} {n}" for k, n in sorted(counts.items()))
    slowest = max((o.seconds for o in outcomes), default=0.0)
    return f"{title}: {calls} calls ({per_kind}); {fs.summary(outcomes)}; slowest run {slowest:.2f}s"


@pytest.mark.parametrize("size, kinds", CAPTURES, ids=[f"{size}B" for size, _ in CAPTURES])
def test_every_call_of_a_capture_failing_breaks_no_invariant(tmp_path, faultshim, size, kinds):
    with fw.World(tmp_path / "count", size) as world:
        clean = world.capture(fs.Case("clean", 0))
    assert clean.broken == [], clean.broken
    counts = fs.calls_by_kind(clean.trace)
    # A capture reads the device, creates and writes both files, syncs them and sets the property.
    assert {"open", "read", "write", "sync", "close", "rename"} <= counts.keys(), counts
    if kinds is not None:
        counts = {k: n for k, n in counts.items() if k in kinds}
    outcomes = fw.sweep(tmp_path, fs.cases_for(counts), lambda w, c: w.capture(c), WORLDS, size)
    print("\n" + report(f"capture of {size} bytes", counts, outcomes))
    assert not [o for o in outcomes if o.broken], fs.summary(outcomes)


def test_every_call_of_a_bad_report_failing_breaks_no_invariant(tmp_path, faultshim):
    """A wrong magic: its header read and its invalidation byte, the one write to a node."""
    with fw.World(tmp_path / "count", 4096, bad_header=True) as world:
        clean = world.capture(fs.Case("clean", 0))
    assert clean.broken == [], clean.broken
    counts = fs.calls_by_kind(clean.trace)
    assert counts == {"read": 1, "write": 1}, counts
    outcomes = fw.sweep(tmp_path, fs.cases_for(counts), lambda w, c: w.capture(c), WORLDS, 4096,
                        bad_header=True)
    print("\n" + report("bad report", counts, outcomes))
    assert not [o for o in outcomes if o.broken], fs.summary(outcomes)


def test_every_call_of_start_up_failing_breaks_no_invariant(tmp_path, faultshim):
    """Start-up with the device opens, the scan of five stored reports and their prune to three."""
    with fw.World(tmp_path / "count", 4096) as world:
        clean = world.startup(fs.Case("clean", 0), STORED, COUNT_MAX)
    assert clean.broken == [], clean.broken
    counts = fs.calls_by_kind(clean.trace)
    assert counts.get("epoll_ctl") == 2 and counts.get("unlink") == 2 * (STORED - COUNT_MAX), counts
    outcomes = fw.sweep(tmp_path, fs.cases_for(counts, STARTUP_ERRNOS),
                        lambda w, c: w.startup(c, STORED, COUNT_MAX), WORLDS, 4096)
    print("\n" + report("start-up", counts, outcomes))
    assert not [o for o in outcomes if o.broken], fs.summary(outcomes)
