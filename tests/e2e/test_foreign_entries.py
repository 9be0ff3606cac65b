"""The real daemon in a dump directory where someone else planted entries at the names it is
about to write: a symlink to a file outside, a dangling symlink, a FIFO, a socket, a directory,
or a symlinked coredump/. Nothing outside the dump directory changes, nothing blocks, the
records say what was removed, and the next report on another node is captured whole. The one
record that carries firmware text holds no raw control byte."""

from __future__ import annotations

import os
import re
import stat
import time

import pytest

import harness
import reliability as rl
from planted import KINDS, outside_dir, plant, snapshot

NODE, OTHER = "trvx_modem", "trvx_adsp"
SUB = "modem"
BODY = 300_000
# The stamp is the second of the wake-up: the names are planted for a few seconds around now.
SECONDS_AHEAD = 6

CASES = [(kind, place) for place in ("coredump", "crashinfo") for kind in KINDS] + [
    ("symlink", "coredump/")]


def stamp(t: int) -> str:
    return time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(t))  # the daemon runs with TZ=UTC


def planted_path(dump_dir, place, stem):
    return rl.coredump(dump_dir, stem) if place == "coredump" else rl.crashinfo(dump_dir, stem)


def case_id(case):
    kind, place = case
    return "symlinked coredump dir" if place == "coredump/" else f"{kind} at the {place} name"


@pytest.mark.parametrize("kind,place", CASES, ids=[case_id(c) for c in CASES])
def test_planted_entries(sim, start_daemon, tmp_path, kind, place):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    outside = outside_dir(tmp_path)
    d = start_daemon("-d", str(dump_dir))
    rl.watch(sim, d, NODE, OTHER)

    now = int(time.time())
    stems = [SUB + stamp(now + i) for i in range(-1, SECONDS_AHEAD)]
    if place == "coredump/":
        elsewhere = outside / "coredumps"
        elsewhere.mkdir()
        (dump_dir / "coredump").rmdir()
        os.symlink(elsewhere, dump_dir / "coredump")
    else:
        for stem in stems:
            plant(planted_path(dump_dir, place, stem), kind, outside)
    before = snapshot(outside)

    mark = d.mark()
    sim.queue_report(NODE, reason="planted", body=BODY, pattern="counter", seed=3)
    stops = place == "coredump/" or (kind == "directory" and place == "coredump")
    if stops:
        assert d.wait(timeout=harness.scaled(10)) == 1
        m = d.wait_for_log(r"^generate coredump, dev: trvx_modem time: (\S+)$", since=mark)
        stem = SUB + m.group(1)
        error = "Is a directory" if kind == "directory" else "(Too many levels of symbolic links|Not a directory)"
        errors = [r.message for r in d.records()[mark:] if r.severity == "E"]
        assert len(errors) == 1 and re.fullmatch(
            re.escape(f"unable to create coredump file:{rl.coredump(dump_dir, stem)}: ") + error, errors[0]), errors
        assert not rl.crashinfo(dump_dir, stem).exists()
        assert snapshot(outside) == before
        return

    # The capture's closing record comes whether or not its crashinfo file could be created.
    m = d.wait_for_log(rf"^captured dev: {NODE} time: (\S+) kept: {BODY} read: {BODY} ", since=mark,
                       timeout=10)
    stem = SUB + m.group(1)
    assert stem in stems
    path = planted_path(dump_dir, place, stem)
    records = [(r.severity, r.message) for r in d.records()[mark:] if r.severity in ("W", "E")]
    if kind == "directory":  # the crashinfo name: that file cannot be created, the rest goes on
        assert records == [("E", f"unable to create crashinfo file:{path}: Is a directory")]
        assert path.is_dir()
    else:
        assert records == [("W", f"removed a foreign entry: {path}")]
        info = rl.crashinfo(dump_dir, stem)
        assert info.read_bytes() == b"crash_reason: planted\ncrash_count: 1\n\n"
        assert stat.S_IMODE(info.lstat().st_mode) == 0o640 and stat.S_ISREG(info.lstat().st_mode)
    core = rl.coredump(dump_dir, stem)
    assert stat.S_ISREG(core.lstat().st_mode) and stat.S_IMODE(core.lstat().st_mode) == 0o644
    assert core.read_bytes() == harness.expected_body(BODY, "counter", 3)
    assert snapshot(outside) == before

    # Nothing hangs: another node's report is captured whole, and promptly.
    mark = d.mark()
    started = time.monotonic()
    sim.queue_report(OTHER, reason="next", body=BODY, pattern="counter", seed=4)
    nxt = rl.captured(d, "adsp", since=mark, timeout=harness.scaled(5))
    assert time.monotonic() - started < harness.scaled(5)
    assert rl.coredump(dump_dir, nxt).read_bytes() == harness.expected_body(BODY, "counter", 4)
    assert rl.crashinfo(dump_dir, nxt).read_bytes() == b"crash_reason: next\ncrash_count: 1\n\n"
    assert d.running()


def test_scan_and_pruning_remove_links_never_their_targets(sim, start_daemon, tmp_path):
    """Stored names that are links are indexed by the link's own time and pruned as links."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    outside = outside_dir(tmp_path)
    (outside / "old.bin").write_bytes(b"outside coredump")
    old = [f"{SUB}_2020-01-0{i}_00-00-00" for i in range(1, 5)]
    for i, stem in enumerate(old):
        info = rl.crashinfo(dump_dir, stem)
        if i == 0:
            os.symlink(outside / "target", info)  # the oldest: a link whose target is new
            os.symlink(outside / "old.bin", rl.coredump(dump_dir, stem))
        else:
            info.write_bytes(b"crash_reason: stored\n")
        t = 1_577_836_800 + i * 86_400
        os.utime(info, (t, t), follow_symlinks=False)
    before = snapshot(outside)
    d = start_daemon("-d", str(dump_dir), "-c", "3")
    rl.watch(sim, d, NODE)
    assert not os.path.lexists(rl.crashinfo(dump_dir, old[0]))
    assert not os.path.lexists(rl.coredump(dump_dir, old[0]))
    assert all(rl.crashinfo(dump_dir, s).exists() for s in old[1:])
    assert snapshot(outside) == before


# ------------------------------------------------------------------ firmware text in a record

HOSTILE_REASON = (b"bite\nE trevanolix: forged record \x1b]0;title\x07\x1b[2J \xc2\x9b31m \xff\xfe"
                  b" \xe2\x80\xae back\\slash \x7f")
ESCAPED_REASON = ("bite\\x0AE trevanolix: forged record \\x1B]0;title\\x07\\x1B[2J \\xC2\\x9B31m \\xFF\\xFE"
                  " \\xE2\\x80\\xAE back\\\\slash \\x7F")
# A raw control byte, C1 control or bidirectional control.
RAW_IN_LOG = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]")


def test_a_reason_in_the_write_error_record_is_escaped(sim, start_daemon, small_fs):
    fs = small_fs("256k", name="full")
    dump_dir = rl.make_dump_dir(fs.path)
    d = start_daemon("-d", str(dump_dir))
    rl.watch(sim, d, NODE)
    fs.fill()
    sim.queue_report(NODE, reason=HOSTILE_REASON, body=0)
    stem = rl.captured(d, SUB)
    raw = d.log_path.read_bytes()
    raw.decode("utf-8")
    assert RAW_IN_LOG.search(raw) is None
    lines = [r for r in d.records() if "error on write. token: crash_reason" in r.line]
    assert [r.message for r in lines] == [
        f"error on write. token: crash_reason, value:{ESCAPED_REASON}: No space left on device"]
    assert not any("forged record" in r.line and r not in lines for r in d.records())
    assert rl.crashinfo(dump_dir, stem).exists()
