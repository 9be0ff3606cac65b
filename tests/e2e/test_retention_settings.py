"""Retention settings for the field, through the real daemon: the vendor's build defaults of the
space guard, the start-up record of the settings taken, the warning for a value that is not a
number, keep_first, the rate cap over a sliding hour of CLOCK_BOOTTIME, and no announcement of a
report that its own registration pruned (the wall clock set back).

The clock cases run the daemon with tests/shims/libclockshift.so, which shifts its wall clock and
CLOCK_BOOTTIME by offsets the test rewrites."""

from __future__ import annotations

import os
import re
import time

import pytest

import harness
import reliability as rl

NODE = "trvx_modem"
STAMP_PROPERTY = "vendor.debug.trvxdump.timestamp"
KEEP_FREE = "persist.vendor.sys.trvx.keep_free_mb"
BUILD_KEEP_FREE = "ro.vendor.trvx.keep_free_mb"
MAX_USE = "persist.vendor.sys.trvx.max_use_mb"
BUILD_MAX_USE = "ro.vendor.trvx.max_use_mb"
KEEP_FIRST = "persist.vendor.sys.trvx.keep_first"
RATE_CAP = "persist.vendor.sys.trvx.max_dumps_per_hour"
MiB = 1 << 20
STARTED = re.compile(r"^started: ")


def started_record(d: harness.Daemon) -> str:
    d.wait_for_log(STARTED.pattern, severity="I")
    return next(m for m in d.messages("I") if STARTED.match(m))


def warnings(d: harness.Daemon) -> list[str]:
    return d.messages("W")


def startup_of(tmp_path, args=(), properties=None) -> tuple[str, list[str]]:
    """The start-up record and the WARNING records of a daemon with these settings."""
    dump_dir = tmp_path / "dumps"
    d = rl.start_watched(tmp_path, *args, dump_dir=dump_dir, props=properties, make_dirs=False)
    try:
        record = started_record(d)
        return record, warnings(d)
    finally:
        d.stop()


def field(record: str, name: str) -> str:
    """The value of `name: VALUE` in the start-up record (with its source in parentheses)."""
    m = re.search(rf" {name}: (\S+(?: \((?:option|property|default|build|off)\))?)", record)
    assert m, record
    return m.group(1)


def not_a_number(key, value):
    return f"not a number in its range: {key}={value}"


# ------------------------------------------------------------------ the guard's two sources

UNSET = None
# persist, build -> the keep_free field, which keys are warned about
GUARD_CASES = {
    (UNSET, UNSET): ("off (off)", []),
    (UNSET, ""): ("off (off)", []),
    (UNSET, "0"): ("off (build)", []),
    (UNSET, "64"): (f"{64 * MiB} (build)", []),
    (UNSET, "64M"): (f"{64 * MiB} (build)", ["build"]),
    ("", UNSET): ("off (off)", []),
    ("", ""): ("off (off)", []),
    ("", "0"): ("off (build)", []),
    ("", "64"): (f"{64 * MiB} (build)", []),
    ("", "abc"): ("off (build)", ["build"]),
    ("0", UNSET): ("off (property)", []),
    ("0", ""): ("off (property)", []),
    ("0", "64"): ("off (property)", []),
    ("0", "1.5"): ("off (property)", ["build"]),
    ("100", UNSET): (f"{100 * MiB} (property)", []),
    ("100", "0"): (f"{100 * MiB} (property)", []),
    ("100", "64"): (f"{100 * MiB} (property)", []),
    ("100", "abc"): (f"{100 * MiB} (property)", ["build"]),
    ("1.5", UNSET): (f"{1 * MiB} (property)", ["persist"]),
    # No number at all, or a negative one: passed over for the build property.
    ("abc", ""): ("off (off)", ["persist"]),
    ("abc", "64"): (f"{64 * MiB} (build)", ["persist"]),
    ("-5", "64"): (f"{64 * MiB} (build)", ["persist"]),
    ("64M", "64M"): (f"{64 * MiB} (property)", ["persist", "build"]),
    # 2^63 - 1 MiB: its bytes do not fit in 64 bits, so it is out of range and passed over like a
    # value that is no number.
    ("9223372036854775807", "64"): (f"{64 * MiB} (build)", ["persist"]),
    ("9223372036854775807", UNSET): ("off (off)", ["persist"]),
    (UNSET, "9223372036854775807"): ("off (build)", ["build"]),
}


@pytest.mark.parametrize("limit", ["keep_free", "max_use"])
@pytest.mark.parametrize("persist, build", list(GUARD_CASES), ids=lambda v: "unset" if v is None else repr(v))
def test_guard_limit_from_persist_or_build_property(tmp_path, limit, persist, build):
    keys = {"persist": KEEP_FREE, "build": BUILD_KEEP_FREE} if limit == "keep_free" else \
        {"persist": MAX_USE, "build": BUILD_MAX_USE}
    properties = {keys[k]: v for k, v in (("persist", persist), ("build", build)) if v is not None}
    record, warned = startup_of(tmp_path, properties=properties)
    expected, warned_keys = GUARD_CASES[(persist, build)]
    assert field(record, limit) == expected
    assert warned == [not_a_number(keys[k], properties[keys[k]]) for k in warned_keys]


# ------------------------------------------------------------------ the start-up record


def store_reports(dump_dir, count):
    (dump_dir / "coredump").mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (dump_dir / f"crashinfo_adsp_2024-01-01_00-00-{i:02d}.txt").write_text("crash_reason: stored\n")


@pytest.mark.parametrize(
    "args, properties, stored, expected, warned",
    [
        ([], {}, 0,
         "max_count: 10 (default) max_use: off (off) keep_free: off (off) compress: off (off) keep_first: 0 (off) "
         "max_dumps_per_hour: off (off) direct_io: 0 (off) reports: 0", []),
        (["-c", "0"], {}, 2, "max_count: 3 (option)", []),
        (["-c", "7"], {"persist.vendor.sys.trvx.max_count": "20"}, 0, "max_count: 20 (property)", []),
        (["-c", "7"], {"persist.vendor.sys.trvx.max_count": "abc"}, 0, "max_count: 7 (option)", []),
        ([], {"persist.vendor.sys.trvx.max_count": "99"}, 0, "max_count: 50 (property)", []),
        ([], {"persist.vendor.sys.trvx.compress": "zstd:3"}, 0, "compress: zstd:3", []),
        ([], {KEEP_FIRST: "1"}, 0, "keep_first: 1", []),
        ([], {KEEP_FIRST: "0"}, 0, "keep_first: 0", []),
        ([], {KEEP_FIRST: "2"}, 0, "keep_first: 0", [KEEP_FIRST]),
        ([], {KEEP_FIRST: "1x"}, 0, "keep_first: 1", [KEEP_FIRST]),
        ([], {RATE_CAP: "5"}, 0, "max_dumps_per_hour: 5", []),
        ([], {RATE_CAP: "1000"}, 0, "max_dumps_per_hour: 1000", []),
        ([], {RATE_CAP: "0"}, 0, "max_dumps_per_hour: off", [RATE_CAP]),
        ([], {RATE_CAP: "1001"}, 0, "max_dumps_per_hour: off", [RATE_CAP]),
        ([], {RATE_CAP: "abc"}, 0, "max_dumps_per_hour: off", [RATE_CAP]),
        ([], {RATE_CAP: "5/h"}, 0, "max_dumps_per_hour: 5", [RATE_CAP]),
        (["-c", "3"], {}, 5, "reports: 3", []),
        ([], {}, 12, "reports: 10", []),
    ],
)
def test_startup_record_tells_each_setting_and_its_source(tmp_path, args, properties, stored, expected, warned):
    dump_dir = tmp_path / "dumps"
    store_reports(dump_dir, stored)
    record, warned_records = startup_of(tmp_path, args, properties)
    assert record.startswith(f"started: dump_dir: {dump_dir} max_count: ")
    assert expected in record
    # Every field, in its order.
    assert re.fullmatch(
        r"started: dump_dir: \S+ max_count: \d+ \((option|property|default)\) max_use: (\d+|off) \(({0})\)"
        r" keep_free: (\d+|off) \(({0})\) compress: (off|zstd:\d+) \(({0})\) keep_first: [01] \(({0})\)"
        r" max_dumps_per_hour: (\d+|off) \(({0})\) direct_io: [01] \(({0})\) reports: \d+".format("property|build|off"), record), record
    assert warned_records == [not_a_number(k, properties[k]) for k in warned]


def test_startup_record_comes_once_after_the_scan_and_before_the_nodes(sim, tmp_path):
    dump_dir = tmp_path / "dumps"
    store_reports(dump_dir, 1)
    sim.create_node(NODE)
    d = rl.start_watched(tmp_path, sim=sim, dump_dir=dump_dir)
    d.wait_for_log(rf"^add dev: {NODE}, fd:")
    messages = d.messages()
    started = [i for i, m in enumerate(messages) if STARTED.match(m)]
    assert len(started) == 1
    scan = max(i for i, m in enumerate(messages) if m.startswith("register_artifacts: "))
    add = next(i for i, m in enumerate(messages) if m.startswith("add dev: "))
    assert scan < started[0] < add


# ------------------------------------------------------------------ the clock cases


class Clock:
    """The shifts of libclockshift.so: the daemon's wall clock and CLOCK_BOOTTIME, in seconds."""

    def __init__(self, path):
        self.path = path
        self.realtime = 0
        self.boottime = 0
        self.set()

    def set(self, realtime=None, boottime=None):
        if realtime is not None:
            self.realtime = realtime
        if boottime is not None:
            self.boottime = boottime
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(f"{self.realtime} {self.boottime}\n")
        os.replace(tmp, self.path)


@pytest.fixture
def clock(tmp_path):
    shim = harness.shim_library("clockshift")
    harness.require(shim is not None, "tests/shims/libclockshift.so not built")
    c = Clock(tmp_path / "clockshift")
    c.env = {"LD_PRELOAD": str(shim), "CLOCKSHIFT_FILE": str(c.path)}
    return c


def capture(sim, d, *, body=4096, reason="loop"):
    """Queues one report and waits for its closing record; returns (stem, kept, read)."""
    mark = d.mark()
    sim.queue_report(NODE, body=body, reason=reason)
    m = d.wait_for_log(rf"^captured dev: {NODE} time: (\S+) kept: (\d+) read: (\d+) ms: \d+$", since=mark)
    return "modem" + m.group(1), int(m.group(2)), int(m.group(3))


def files_of(dump_dir, stem):
    return ((dump_dir / f"crashinfo_{stem}.txt").exists(), (dump_dir / "coredump" / f"coredump_{stem}.bin").exists())


def announced(d):
    path = d.property_dir / STAMP_PROPERTY
    return path.read_text() if path.exists() else None


def start_shifted(sim, tmp_path, clock, keep_first):
    """A daemon at -c 3 on the shifted clock, watching the node; keep_first as asked."""
    sim.create_node(NODE)
    props = {KEEP_FIRST: "1"} if keep_first else {}
    d = rl.start_watched(tmp_path, "-c", "3", sim=sim, props=props, env=clock.env)
    d.wait_for_log(rf"^add dev: {NODE}")
    return d


@pytest.mark.preload
@pytest.mark.parametrize("keep_first", [False, True])
def test_clock_set_back_never_announces_a_report_that_is_gone(sim, tmp_path, clock, keep_first):
    dump_dir = tmp_path / "dumps"
    d = start_shifted(sim, tmp_path, clock, keep_first)
    # Three reports a few seconds apart (by the shifted clock), then the clock goes back an hour.
    stems = []
    for shift in (0, 10, 20, -3600, -3590, -3580):
        clock.set(realtime=shift)
        stem, _, _ = capture(sim, d)
        stems.append(stem)
        now = announced(d)
        assert now is not None
        assert all(files_of(dump_dir, "modem" + now)), f"the property names {now}, whose files are gone"
    first, second, third, *behind = stems
    pruned_at_once = [f"report pruned at once, the clock is behind: {s}" for s in behind]
    assert warnings(d) == pruned_at_once
    assert announced(d) == third[len("modem"):]
    assert [s for s in stems if any(files_of(dump_dir, s))] == [first, second, third]


@pytest.mark.preload
@pytest.mark.parametrize("keep_first", [False, True])
def test_first_capture_behind_stored_reports(sim, tmp_path, clock, keep_first):
    """Stored reports from before the start, and the clock behind all of them from the start: the
    first capture goes at once unless keep_first keeps it."""
    dump_dir = tmp_path / "dumps"
    (dump_dir / "coredump").mkdir(parents=True)
    stored = [f"modem_2030-01-01_00-00-0{i}" for i in range(3)]
    for i, stem in enumerate(stored):
        (dump_dir / f"crashinfo_{stem}.txt").write_text("crash_reason: stored\n")
        t = time.time() + 100 + i
        os.utime(dump_dir / f"crashinfo_{stem}.txt", (t, t))
    clock.set(realtime=-3600)
    d = start_shifted(sim, tmp_path, clock, keep_first)
    first, _, _ = capture(sim, d)
    clock.set(realtime=-3590)
    second, _, _ = capture(sim, d)
    if keep_first:
        assert warnings(d) == [f"report pruned at once, the clock is behind: {second}"]
        assert announced(d) == first[len("modem"):]
        assert all(files_of(dump_dir, first))
        assert [s for s in stored if files_of(dump_dir, s)[0]] == stored[1:]
    else:
        assert warnings(d) == [f"report pruned at once, the clock is behind: {s}" for s in (first, second)]
        assert announced(d) is None
        assert [s for s in stored if files_of(dump_dir, s)[0]] == stored


@pytest.mark.preload
@pytest.mark.parametrize("keep_first, survivors", [(False, [3, 4, 5]), (True, [0, 4, 5])])
def test_keep_first_keeps_the_first_report_of_a_crash_loop(sim, tmp_path, clock, keep_first, survivors):
    dump_dir = tmp_path / "dumps"
    d = start_shifted(sim, tmp_path, clock, keep_first)
    stems = []
    for i in range(6):
        clock.set(realtime=10 * i)
        stems.append(capture(sim, d)[0])
    assert [i for i, s in enumerate(stems) if any(files_of(dump_dir, s))] == survivors
    assert all(all(files_of(dump_dir, stems[i])) for i in survivors)
    assert warnings(d) == []


@pytest.mark.preload
def test_rate_cap_drops_coredumps_over_a_sliding_hour(sim, tmp_path, clock):
    dump_dir = tmp_path / "dumps"
    sim.create_node(NODE)
    d = rl.start_watched(tmp_path, "-c", "50", sim=sim, dump_dir=dump_dir, props={RATE_CAP: "2"}, env=clock.env)
    d.wait_for_log(rf"^add dev: {NODE}")
    body = 300_000  # more than one read of the daemon's buffer
    # (boot-time shift in seconds, body, stored?): two stored at 0 and 1800 s; the window then
    # holds two until the first leaves it at 3600 s, the second at 5400 s.
    # A header-only report comes last: the driver's end-of-report 0 that the daemon does not read
    # for it would fail the next header.
    steps = [(0, body, True), (1800, body, True), (1800, body, False), (3599, body, False),
             (3600, body, True), (3600, body, False), (5400, body, True), (5400, 0, None)]
    mark_w = 0
    for i, (boot, size, stored) in enumerate(steps):
        clock.set(realtime=10 * i, boottime=boot)
        stem, kept, read = capture(sim, d, body=size, reason=f"loop {i}")
        info = (dump_dir / f"crashinfo_{stem}.txt").read_text().splitlines()
        assert info[:1] == [f"crash_reason: loop {i}"]
        assert announced(d) == stem[len("modem"):]
        new_warnings = warnings(d)[mark_w:]
        mark_w = len(warnings(d))
        if stored is None:  # a report without a body has nothing to drop
            assert (kept, read) == (0, 0) and new_warnings == []
            assert not any(line.startswith("coredump_dropped") for line in info)
        elif stored:
            assert (kept, read) == (size, size)
            assert (dump_dir / "coredump" / f"coredump_{stem}.bin").stat().st_size == size
            assert new_warnings == [] and "coredump_dropped: rate limit" not in info
        else:
            assert (kept, read) == (0, size)
            assert not (dump_dir / "coredump" / f"coredump_{stem}.bin").exists()
            assert info[-1] == "coredump_dropped: rate limit"
            assert new_warnings == ["rate limit: coredump of modem dropped, 2 in the last hour"]
        if stored is not None:
            # Each dropped body was read to its end: the next header comes whole, nothing is
            # invalidated.
            assert sim.writes(NODE) == [] and d.messages("E") == []


@pytest.mark.preload
@pytest.mark.parametrize("count, survivors", [(4, [0, 1, 2, 7]), (3, [1, 2, 7])])
def test_rate_cap_in_a_crash_loop_keeps_its_coredumps(sim, tmp_path, clock, count, survivors):
    """A crash every 30 s at a cap of 3 an hour: the reports past the cap displace each other
    when the count prunes, so the stored coredumps stay (all but the oldest when the count
    leaves no room beside them for a dropped report)."""
    dump_dir = tmp_path / "dumps"
    sim.create_node(NODE)
    d = rl.start_watched(tmp_path, "-c", str(count), sim=sim, dump_dir=dump_dir, props={RATE_CAP: "3"}, env=clock.env)
    d.wait_for_log(rf"^add dev: {NODE}")
    stems = []
    for i in range(8):
        clock.set(realtime=30 * i, boottime=30 * i)
        stem, kept, read = capture(sim, d, reason=f"loop {i}")
        stems.append(stem)
        assert (kept, read) == ((4096, 4096) if i < 3 else (0, 4096))
        if i >= 4:  # the dropped report before this one made room for it
            assert files_of(dump_dir, stems[i - 1]) == (False, False)
    assert [i for i, s in enumerate(stems) if any(files_of(dump_dir, s))] == survivors
    assert all(files_of(dump_dir, stems[i]) == (True, True) for i in survivors if i < 3)
    assert files_of(dump_dir, stems[7]) == (True, False)
    assert (dump_dir / f"crashinfo_{stems[7]}.txt").read_text().splitlines()[-1] == "coredump_dropped: rate limit"
