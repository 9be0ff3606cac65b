"""SIGTERM and SIGINT with no handler installed: between reports they end the daemon at once;
during a report they wait, blocked, until it is done. A copy that goes on for 2 s after the
stop ends there as if its data had ended, and its crashinfo file says so in the line
`capture_stopped: READ of ANNOUNCED`; a header still incomplete then is a bad report. Either way
the daemon then dies of the signal's default action, and the next start indexes what was
stored and reads the rest of a stopped report as a bad one."""

from __future__ import annotations

import os
import re
import signal
import time

import pytest

import harness
import reliability as rl
from guard_support import MAX_USE, T0, stem_at

NODE = "trvx_modem"
SUB = "modem"
MIB = 1 << 20


def paced_20mib_per_s(size_mib):
    """A body delivered at about 20 MiB/s: each MiB's first read is answered 50 ms late."""
    return [(f"body+{k * MIB}", "delay", 50) for k in range(size_mib)]


def property_value(d):
    path = d.property_dir / rl.STAMP_PROPERTY
    return path.read_text() if path.exists() else None


def restart_indexes_and_captures(sim, start_daemon, dump_dir, stems, rest_is_bad):
    """The next start registers the stored reports, reads a stopped report's rest as a bad
    header, and captures a new report whole."""
    d = start_daemon("-d", str(dump_dir))
    for stem in stems:
        d.wait_for_log(rf"^register_artifacts: crashinfo_{re.escape(stem)}\.txt subsystem: {SUB}$")
    d.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
    if rest_is_bad:
        d.wait_for_log(r"^invalid crashinfo magic$", severity="E")
        harness.wait_until(lambda: sim.state(NODE)["invalidations"] >= 1, what="rest invalidated")
    sim.wait_open(NODE)
    mark = d.mark()
    sim.queue_report(NODE, reason="after the restart", body=9000, pattern="counter", seed=5)
    stem = rl.captured(d, SUB, since=mark)
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(9000, "counter", 5)
    return d


def test_stop_between_reports_ends_the_daemon_at_once(sim, start_daemon, watched_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, nodes=[NODE])
    t0 = time.monotonic()
    d.proc.send_signal(signal.SIGTERM)
    assert d.wait(5) == -signal.SIGTERM
    assert time.monotonic() - t0 < harness.scaled(1.5), "nothing held the stop back"
    assert sorted(p.name for p in dump_dir.rglob("*")) == ["coredump"]
    restart_indexes_and_captures(sim, start_daemon, dump_dir, [], rest_is_bad=False)


# Each case: what is queued (body MiB, events), what the daemon must be doing when the signal
# comes, the signal, and the body bytes the copy reads before it stops (None: while copying).
def in_the_copy(state):
    return state["delivered"] >= 288 + 10 * MIB


def in_a_wait(state):
    return state["eagain"] >= 1


STOPS = {
    "sigterm-in-the-copy": (100, paced_20mib_per_s(100), in_the_copy, signal.SIGTERM, None),
    "sigint-in-the-copy": (100, paced_20mib_per_s(100), in_the_copy, signal.SIGINT, None),
    "sigterm-in-a-body-wait": (3, [(f"body+{MIB}", "stall", 4000)], in_a_wait, signal.SIGTERM, MIB),
    "second-sigterm-in-the-copy": (100, paced_20mib_per_s(100), in_the_copy, (signal.SIGTERM, signal.SIGTERM), None),
}


@pytest.mark.parametrize("size_mib, events, moment, sig, read", STOPS.values(), ids=STOPS.keys())
def test_stop_in_a_body_stores_what_was_read_and_says_so(sim, start_daemon, watched_daemon, tmp_path, size_mib,
                                                         events, moment, sig, read):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, nodes=[NODE])
    fd = d.fds[NODE]
    size = size_mib * MIB
    ans = sim.queue_report(NODE, reason="stopped meanwhile", body=size, pattern="counter", seed=1, events=events)
    at_signal = sim.wait_state(NODE, moment, timeout=10, what="the moment")
    signals = sig if isinstance(sig, tuple) else (sig,)
    t0 = time.monotonic()
    d.proc.send_signal(signals[0])
    for later in signals[1:]:
        time.sleep(0.5)
        d.proc.send_signal(later)
    assert d.wait(6) == -signals[-1]
    elapsed = time.monotonic() - t0
    assert elapsed >= 1.9, "the copy went on for the grace"

    stem = rl.captured(d, SUB)
    text = rl.crashinfo(dump_dir, stem).read_text()
    m = re.fullmatch(rf"crash_reason: stopped meanwhile\ncrash_count: {ans['report_count']}\n\n"
                     rf"capture_stopped: (\d+) of {size}\n", text)
    assert m, text
    got = int(m.group(1))
    if read is not None:
        assert got == read
    else:
        assert at_signal["delivered"] - 288 <= got < size
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(got, "counter", 1)
    assert property_value(d) == stem[len(SUB):]
    errors = [(r.severity, r.message) for r in d.records() if r.severity in ("W", "E", "F", None)]
    assert errors == [("E", f"Mismatch in coredump data size: reported {size} read {got}: Interrupted system call")]
    assert sim.writes(NODE) == [], "the rest stays with the driver"
    assert sim.state(NODE)["reports"] == 1

    sim.clear_faults(NODE)
    restart_indexes_and_captures(sim, start_daemon, dump_dir, [stem], rest_is_bad=True)


def test_stop_in_a_header_wait_is_a_bad_report(sim, start_daemon, watched_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, nodes=[NODE])
    fd = d.fds[NODE]
    sim.queue_report(NODE, reason="header cut short", body=5000, events=[(100, "stall", 4000)])
    sim.wait_state(NODE, in_a_wait, what="the header waiting")
    d.proc.send_signal(signal.SIGTERM)
    assert d.wait(6) == -signal.SIGTERM
    errors = [(r.severity, r.message) for r in d.records() if r.severity in ("W", "E", "F", None)]
    assert errors == [("E", f"can't read crashinfo hdr: dev:{NODE}, fd:{fd}read 0")]
    assert [w.data for w in sim.writes(NODE)] == [b"\x01"]
    assert sim.state(NODE)["reports"] == 0
    assert sorted(p.name for p in dump_dir.rglob("*")) == ["coredump"]
    assert property_value(d) is None
    restart_indexes_and_captures(sim, start_daemon, dump_dir, [], rest_is_bad=False)


# ------------------------------------------------------------------ a stop during the close-out
# The dump directory is the simulator's store, frozen request by request until the daemon is
# about to create the crashinfo file: the signals come while it is held there.


def freeze_at_crashinfo(sim, timeout=15):
    """Steps the armed freeze one request at a time until the crashinfo file's creation."""
    while True:
        state = sim.wait_frozen(timeout)
        assert state["frozen"] == 1, state
        if str(state.get("op", "")).startswith("create crashinfo_"):
            return state
        sim.freeze(at=state["ops"] + 2)
        sim.thaw()


CLOSE_OUTS = {
    # The body is whole: the stop comes as the crashinfo file is created.
    "sigterm-in-the-crashinfo-file": (5000, [], (signal.SIGTERM,), None),
    # The body stops in a wait; a second signal comes as its crashinfo file is created.
    "second-sigterm-in-the-close-out": (3 * MIB, [(f"body+{MIB}", "stall", 4000)], (signal.SIGTERM, signal.SIGTERM), MIB),
}


@pytest.mark.parametrize("size, events, signals, stopped_at", CLOSE_OUTS.values(), ids=CLOSE_OUTS.keys())
def test_stop_during_the_close_out_lets_it_complete(store_sim, tmp_path, daemon_binary, size, events, signals,
                                                    stopped_at):
    sim = store_sim
    dump_dir = sim.store
    d = harness.Daemon(tmp_path, ["-d", str(dump_dir)], sim=sim).start()
    rl.watch(sim, d, NODE)
    if stopped_at is None:
        sim.freeze(at=sim.store_state()["ops"] + 1)
    ans = sim.queue_report(NODE, reason="closing out", body=size, pattern="counter", seed=8, events=events)
    if stopped_at is not None:
        sim.wait_state(NODE, in_a_wait, what="the body waiting")
        sim.freeze(at=sim.store_state()["ops"] + 1)
        d.proc.send_signal(signals[0])
        signals = signals[1:]
    freeze_at_crashinfo(sim)
    for sig in signals:
        d.proc.send_signal(sig)
    time.sleep(0.5)
    assert d.running(), "held in the crashinfo file's creation, the stop waits"
    sim.unarm()
    sim.thaw()
    assert d.wait(5) == -signal.SIGTERM

    stem = rl.captured(d, SUB)
    stop_line = "" if stopped_at is None else f"capture_stopped: {stopped_at} of {size}\n"
    assert rl.crashinfo(dump_dir, stem).read_text() == \
        f"crash_reason: closing out\ncrash_count: {ans['report_count']}\n\n{stop_line}"
    kept = size if stopped_at is None else stopped_at
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(kept, "counter", 8)
    assert property_value(d) == stem[len(SUB):]
    sim.clear_faults(NODE)
    d2 = harness.Daemon(tmp_path, ["-d", str(dump_dir)], sim=sim).start()
    d2.wait_for_log(rf"^register_artifacts: crashinfo_{re.escape(stem)}\.txt subsystem: {SUB}$")
    if stopped_at is not None:
        d2.wait_for_log(r"^invalid crashinfo magic$", severity="E")


# ------------------------------------------------------------------ a stop in the space guard's work
# What others may plant in the dump directory makes the guard's listings and removals long; the
# stop is watched in them as in the copy, so the daemon is gone within 3 s of the signal.


def plant_empty_files(directory, names):
    for name in names:
        os.close(os.open(directory / name, os.O_CREAT | os.O_WRONLY, 0o644))


def plant_orphans(dump_dir, count):
    """Empty coredumps under the daemon's names with no report: the guard removes them all
    before any report, each freeing nothing."""
    plant_empty_files(dump_dir / "coredump", (f"coredump_o{k}_2020-01-01_00-00-00.bin" for k in range(count)))


def plant_reports(dump_dir, subsystems, per_subsystem):
    """Tiny stored reports, per_subsystem of each subsystem, older than anything captured."""
    for s in range(subsystems):
        for k in range(per_subsystem):
            stem = stem_at(f"s{s}", k)
            rl.coredump(dump_dir, stem).write_bytes(b"c")
            info = rl.crashinfo(dump_dir, stem)
            info.write_bytes(b"crash_reason: stored\n")
            os.utime(info, (T0 + k, T0 + k))


def plant_foreign(dump_dir, count):
    """Entries the guard lists and counts but never removes."""
    plant_empty_files(dump_dir / "coredump", (f"f{k}" for k in range(count)))


# Each case: what is planted, the guard's limit in MiB, the body (MiB) and its pacing, and the
# record at which the signal comes.
GUARD_STOPS = {
    "orphan-removal": (lambda dd: plant_orphans(dd, 200_000), 1, 2, [], "space guard: removing orphan coredump "),
    "prune-of-many-reports": (lambda dd: plant_reports(dd, 400, 50), 1, 2, [], "space guard: removing report "),
    "copy-beside-many-entries": (lambda dd: plant_foreign(dd, 300_000), 512, 100, paced_20mib_per_s(100),
                                 f"generate coredump, dev: {NODE} "),
}


@pytest.mark.parametrize("plant, max_use_mib, size_mib, events, moment", GUARD_STOPS.values(), ids=GUARD_STOPS.keys())
def test_stop_in_the_space_guards_work_is_gone_within_3_s(sim, tmp_path, plant, max_use_mib, size_mib, events,
                                                          moment):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    plant(dump_dir)
    sim.create_node(NODE)
    d = rl.start_watched(tmp_path, "-c", "50", sim=sim, dump_dir=dump_dir, make_dirs=False, props={MAX_USE: max_use_mib})
    log = rl.LogFollower(d.log_path)
    wait_message(d, log, re.compile(rf"^add dev: {NODE}, fd:\d+$"), timeout=120)
    sim.wait_open(NODE)
    size = size_mib * MIB
    sim.queue_report(NODE, reason="stopped in the guard", body=size, pattern="counter", seed=2, events=events)
    wait_message(d, log, re.compile("^" + re.escape(moment)), timeout=30)
    t0 = time.monotonic()
    d.proc.send_signal(signal.SIGTERM)
    assert d.wait(3) == -signal.SIGTERM, "gone within 3 s of the signal"
    print(f"\n{time.monotonic() - t0:.2f} s from SIGTERM to exit")

    # The report is closed out: its crashinfo file says how far the copy got, it is indexed and
    # announced.
    infos = [p for p in dump_dir.glob(f"crashinfo_{SUB}_*.txt")]
    assert len(infos) == 1, infos
    stem = infos[0].name[len("crashinfo_"):-len(".txt")]
    # A prune that ends before the grace does leaves the copy to cut the coredump to the room.
    m = re.fullmatch(rf"crash_reason: stopped in the guard\ncrash_count: \d+\n\n(coredump_kept: \d+ of \d+\n)?"
                     rf"(capture_stopped: \d+ of {size}\n)?", infos[0].read_text())
    assert m and (m.group(1) or m.group(2)), infos[0].read_text()
    assert property_value(d) == stem[len(SUB):]
    assert f"register_artifacts: crashinfo_{stem}.txt subsystem: {SUB}" in d.log_text()


def wait_message(d, log, rx, timeout):
    deadline = time.monotonic() + harness.scaled(timeout)
    while True:
        for message in log.new():
            m = rx.search(message)
            if m:
                return m
        rl.alive(d)
        assert time.monotonic() < deadline, f"no record /{rx.pattern}/"
        time.sleep(0.005)
