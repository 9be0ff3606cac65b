"""trevanolix-report at the edges: time bounds as instants (a change of the clocks, far back), one
bad file among good ones, a directory named twice, DIR cells, a crashinfo file larger than what
is read, the options coredumpctl users reach for, and the listings agreeing with each other."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

import harness
from test_report import (HEADER, SCHEMA_VERSION, cd_name, ci_name, crashinfo, make_dir, report_binary,
                         run_report)

NOW = int(time.time())


def local_stem(subsystem: str, t: int, tz: str) -> str:
    """The stem the daemon would give a report at instant t under the time zone tz."""
    old = os.environ.get("TZ")
    os.environ["TZ"] = tz
    time.tzset()
    try:
        return subsystem + time.strftime("_%Y-%m-%d_%H-%M-%S", time.localtime(t))
    finally:
        if old is None:
            del os.environ["TZ"]
        else:
            os.environ["TZ"] = old
        time.tzset()


def fold_zone(fold: int) -> str:
    """A zone of UTC+1 with daylight time (UTC+2) that ended at the instant fold: the hour before
    it, in local time, comes twice."""
    dst_local = time.gmtime(fold + 7200)
    day = dst_local.tm_yday - 1  # POSIX "n": zero-based, leap days counted
    # Daylight time begins half a year away: before the end in the year, or after it (as in the
    # southern hemisphere, spanning the new year).
    return f"AAA-1BBB,{(day + 180) % 365}/0,{day}/{time.strftime('%H:%M:%S', dst_local)}"


def stems(out: bytes) -> list[str]:
    return [r["stem"] for r in json.loads(out)["reports"]]


# Reports at these minutes from now; the clocks went back 20 minutes ago. Local stamps: a 30, b 50,
# c 70, d 90, e 50 (again) and f 60 minutes ahead of now, and each of b to f stands for two
# instants an hour apart, since local times from 40 to 100 minutes ahead came twice.
FOLD_REPORTS = {"a": -90, "b": -70, "c": -50, "d": -30, "e": -10, "f": 0}
TIME_BOUNDS = [
    # (zone, args, subsystems listed); "fold" is the zone above
    ("fold", ["--since", "-1h"], "bcdef"),    # every stamp with an instant within the hour
    ("fold", ["--until", "-1h"], "abef+old"),  # every stamp with an instant an hour ago or before
    ("fold", ["-S", "-80m", "-U", "-55m"], "bef"),
    ("fold", ["--since", "-1000d", "--until", "-100m"], ""),
    # Far back: the bound's year has fewer than four digits, or is before 1970.
    ("UTC", ["--since", "-400000d"], "abcdef+old"),
    ("UTC", ["--until", "-400000d"], ""),
    ("UTC", ["--until", "1970-01-01"], "+old"),
    ("UTC", ["--since", "0001-01-01", "--until", "1969-12-31 23:59:59"], "+old"),
]


@pytest.mark.parametrize("zone,args,expected", TIME_BOUNDS, ids=[f"{z} {' '.join(a)}" for z, a, _ in TIME_BOUNDS])
def test_time_bounds_are_instants(tmp_path, zone, args, expected):
    tz = fold_zone(NOW - 20 * 60) if zone == "fold" else zone
    files = {ci_name(local_stem(s, NOW + m * 60, tz)): crashinfo(s.encode()) for s, m in FOLD_REPORTS.items()}
    files[ci_name("old_1965-07-01_12-00-00")] = crashinfo(b"before 1970")
    dump = make_dir(tmp_path, files)
    env = {"TZ": tz}
    want = sorted(expected.replace("+old", "")) + (["old"] if "+old" in expected else [])
    for form in (["--json"], ["--json-lines", "--unsorted"]):
        out = run_report("-d", dump, "list", *form, *args, env=env).stdout
        got = [json.loads(line) for line in out.splitlines()] if "--unsorted" in form else json.loads(out)["reports"]
        assert sorted(r["subsystem"] for r in got) == sorted(want), form
    summary = json.loads(run_report("-d", dump, "summary", "--json", *args, env=env).stdout)
    assert summary["totals"]["reports"] == len(want)


def test_list_order_stays_by_the_stamp_within_a_repeated_hour(tmp_path):
    # b was captured 60 minutes before e, under the same local text: the order is the text's, and
    # the later file time breaks the tie.
    tz = fold_zone(NOW - 20 * 60)
    files = {ci_name(local_stem(s, NOW + m * 60, tz)): (crashinfo(s.encode()), NOW + m * 60)
             for s, m in FOLD_REPORTS.items()}
    dump = make_dir(tmp_path, files)
    assert [s.split("_")[0] for s in stems(run_report("-d", dump, "list", "--json", env={"TZ": tz}).stdout)] == \
        list("dcfeba")


# ------------------------------------------------------------------ one bad file costs one line

def test_an_unreadable_file_costs_its_line_alone():
    # Not under tmp_path, nor the build tree: their parents may be closed to other users.
    top = Path(tempfile.mkdtemp(prefix="trvx-report-"))
    try:
        os.chmod(top, 0o755)
        names = [f"modem_2024-03-05_14-07-0{i}" for i in range(5)]
        a = make_dir(top / "a", {**{ci_name(s): crashinfo(b"r%d" % i) for i, s in enumerate(names)},
                                 cd_name(names[0]): b"x", cd_name(names[4]): b"y"})
        b = make_dir(top / "b", {ci_name("gpu_2024-03-06_00-00-00"): crashinfo(b"g"),
                                 cd_name("wlan_2024-03-06_00-00-01"): b"z"})
        for d in (top / "a", top / "b"):
            os.chmod(d, 0o755)
        bad = a / ci_name(names[2])
        os.chmod(bad, 0o600)
        report = harness.copy_for_other_users(report_binary(), top)
        as_nobody = {"check_rc": 1, "binary": report, "preexec_fn": lambda: os.setuid(65534)}
        line = f"trevanolix-report: cannot read {bad}: Permission denied\n"
        readable = sorted(n for n in names if n != names[2])
        for form in (["list", "--json"], ["list", "--json-lines"], ["list", "--json-lines", "--unsorted"]):
            r = run_report("-d", a, *form, **as_nobody)
            assert r.stderr.decode() == line, form
            got = json.loads(r.stdout)["reports"] if form[1] == "--json" else [json.loads(x) for x in
                                                                               r.stdout.splitlines()]
            assert sorted(x["stem"] for x in got) == readable, form
        r = run_report("-d", a, "list", **as_nobody)
        assert r.stderr.decode() == line and len(r.stdout.splitlines()) == 1 + 4
        r = run_report("-d", a, "summary", "--json", **as_nobody)
        assert r.stderr.decode() == line and json.loads(r.stdout)["totals"]["reports"] == 4
        r = run_report("-d", a, "-d", b, "list", "--json", **as_nobody)
        assert r.stderr.decode() == line
        assert [len(d["reports"]) for d in json.loads(r.stdout)["dump_dirs"]] == [4, 2]

        # A coredump directory that can be listed but not searched: each coredump its own line.
        os.chmod(b / "coredump", 0o744)
        r = run_report("-d", b, "list", "--json", **as_nobody)
        assert r.stderr.decode() == (f"trevanolix-report: cannot examine {b / cd_name('wlan_2024-03-06_00-00-01')}:"
                                     " Permission denied\n")
        assert stems(r.stdout) == ["gpu_2024-03-06_00-00-00"]
    finally:
        shutil.rmtree(top)


# ------------------------------------------------------------------ a directory once, its DIR cell

def five_reports(root: Path) -> Path:
    return make_dir(root, {**{ci_name(f"modem_2024-03-05_14-07-0{i}"): crashinfo(b"x") for i in range(5)},
                           cd_name("modem_2024-03-05_14-07-00"): b"body"})


def test_a_directory_given_twice_is_read_once(tmp_path):
    dump = five_reports(tmp_path)
    (tmp_path / "link").symlink_to(dump)
    for again in (dump, tmp_path / "link", f"{dump}/", f"{dump}/../dumps"):
        args = ["-d", dump, "-d", again]
        assert len(run_report(*args, "list").stdout.splitlines()) == 1 + 5
        doc = json.loads(run_report(*args, "list", "--json").stdout)
        assert [d["dump_dir"] for d in doc["dump_dirs"]] == [str(dump)]
        assert json.loads(run_report(*args, "summary", "--json").stdout)["totals"]["reports"] == 5
        assert run_report(*args, "show", "modem_2024-03-05_14-07-03").stdout.startswith(b"report:    modem_")
        assert run_report(*args, "cat", "modem_2024-03-05_14-07-00").stdout == b"body"


DIR_CELLS = [
    # directories below tmp_path, their cells
    (["dev-a/trvxdump", "dev-b/trvxdump"], ["dev-a", "dev-b"]),
    (["rack-07-device-a", "rack-07-device-b"], ["rac~e-a", "rac~e-b"]),
    (["pulled/dev-a/trvxdump", "dev-b/trvxdump"], ["pul~v-a", "dev-b"]),
]


@pytest.mark.parametrize("dirs,cells", DIR_CELLS, ids=[" ".join(d) for d, _ in DIR_CELLS])
def test_dir_cells_tell_directories_apart(tmp_path, dirs, cells):
    paths = []
    for i, rel in enumerate(dirs):
        (tmp_path / rel).parent.mkdir(parents=True, exist_ok=True)
        paths.append(make_dir(tmp_path / f"tmp{i}", {ci_name(f"modem_2024-03-05_14-07-0{i}"): crashinfo(b"x")})
                     .rename(tmp_path / rel))
    lines = run_report(*[x for p in paths for x in ("-d", p)], "list").stdout.decode().splitlines()
    width = max(3, *map(len, cells))
    assert [line[:width].rstrip() for line in lines] == ["DIR"] + cells[::-1]
    assert all(len(line) <= 80 for line in lines)


def test_dir_cells_still_alike_are_numbered_with_a_legend(tmp_path):
    # Only the middle tells them apart, and the middle is what the room cuts.
    names = ["rack-07-device-a-with-a-long-common-suffix", "rack-07-device-b-with-a-long-common-suffix"]
    paths = [make_dir(tmp_path / f"t{i}", {ci_name(f"modem_2024-03-05_14-07-0{i}"): crashinfo(b"x")})
             .rename(tmp_path / n) for i, n in enumerate(names)]
    args = [x for p in paths for x in ("-d", p)]
    lines = run_report(*args, "list").stdout.decode().splitlines()
    assert [line[:3] for line in lines[:3]] == ["DIR", "2  ", "1  "]
    assert lines[-1] == f"DIR 1: {paths[0]}, 2: {paths[1]}"
    bare = run_report(*args, "list", "--no-legend").stdout.decode().splitlines()
    assert bare == lines[1:-1]


# ------------------------------------------------------------------ a crashinfo file over what is read

def test_a_sparse_gib_crashinfo_file(tmp_path):
    stem = "modem_2024-03-05_14-07-09"
    dump = make_dir(tmp_path, {ci_name(stem): crashinfo(b"Watchdog bite")})
    with open(dump / ci_name(stem), "r+b") as f:
        f.truncate(1 << 30)
    rep = json.loads(run_report("-d", dump, "list", "--json").stdout)["reports"][0]
    assert (rep["crashinfo"]["size"], rep["state"], rep["reason"]) == (1 << 30, "no_coredump", "Watchdog bite")
    summary = json.loads(run_report("-d", dump, "summary", "--json").stdout)
    assert summary["totals"]["bytes"] == summary["subsystems"][0]["bytes"] == 1 << 30
    out = run_report("-d", dump, "show", stem).stdout.decode()
    assert "1.0 GiB (1073741824 bytes)" in out
    assert out.endswith(f"\n\u2026 {(1 << 30) - (1 << 20)} more bytes not shown\n")
    # show --raw writes the whole file, however long.
    with subprocess.Popen(harness.target_command(report_binary(), "-d", str(dump), "show", "--raw", stem),
                          stdout=subprocess.PIPE) as p:
        total = 0
        while chunk := p.stdout.read(1 << 20):
            total += len(chunk)
        assert p.wait(timeout=harness.scaled(120)) == 0
    assert total == 1 << 30


# ------------------------------------------------------------------ coredumpctl's habits

def habits_dir(root: Path) -> Path:
    return make_dir(root, {
        ci_name("modem_2024-03-05_14-07-09"): crashinfo(b"Watchdog bite"), cd_name("modem_2024-03-05_14-07-09"): b"x",
        ci_name("adsp_2024-03-05_14-08-00"): crashinfo(b"audio DSP", b"2\n"),
        ci_name("gpu_2024-03-05_15-00-00"): crashinfo(b"GPU hang", b"3\n"),
        cd_name("wlan_2024-03-04_10-00-00"): b"yy"})


def test_newest_reverse_and_no_legend(tmp_path):
    dump = habits_dir(tmp_path)
    rows = run_report("-d", dump, "list").stdout.decode().splitlines()
    assert rows[0] == HEADER and len(rows) == 5
    cases = [
        (["-n", "2"], rows[:3]), (["-n2"], rows[:3]), (["-n", "9"], rows),
        (["-r"], rows[:1] + rows[:0:-1]), (["--reverse", "-n", "2"], [rows[0], rows[2], rows[1]]),
        (["--no-legend"], rows[1:]), (["--no-legend", "-n", "1", "modem"], [rows[3]]),
        (["-n", "1", "--state", "no coredump"], [rows[0], rows[1]]),
    ]
    for args, want in cases:
        assert run_report("-d", dump, "list", *args).stdout.decode().splitlines() == want, args
    every = stems(run_report("-d", dump, "list", "--json").stdout)
    assert stems(run_report("-d", dump, "list", "--json", "-n", "3", "-r").stdout) == every[:3][::-1]
    lines = run_report("-d", dump, "list", "--json-lines", "-n", "2").stdout.splitlines()
    assert [json.loads(x)["stem"] for x in lines] == every[:2]
    # With several directories the N newest of them all, each directory's in its object.
    other = make_dir(tmp_path / "b", {ci_name("cdsp_2024-03-05_14-30-00"): crashinfo(b"c")})
    doc = json.loads(run_report("-d", dump, "-d", other, "list", "--json", "-n", "2").stdout)
    assert [stems(json.dumps(d)) for d in doc["dump_dirs"]] == [[every[0]], ["cdsp_2024-03-05_14-30-00"]]


def test_show_json_is_the_list_document_of_one_report(tmp_path):
    dump = habits_dir(tmp_path)
    full = json.loads(run_report("-d", dump, "list", "--json").stdout)
    for target, stem in (("modem_2024-03-05_14-07-09", "modem_2024-03-05_14-07-09"),
                         ("latest", "gpu_2024-03-05_15-00-00"), ("wlan", "wlan_2024-03-04_10-00-00")):
        doc = json.loads(run_report("-d", dump, "show", "--json", target).stdout)
        assert doc == {**full, "reports": [r for r in full["reports"] if r["stem"] == stem]}, target
        assert doc["schema_version"] == SCHEMA_VERSION
    other = make_dir(tmp_path / "b", {})
    doc = json.loads(run_report("-d", dump, "-d", other, "show", "--json", "adsp").stdout)
    assert [(d["dump_dir"], stems(json.dumps(d))) for d in doc["dump_dirs"]] == [
        (str(dump), ["adsp_2024-03-05_14-08-00"]), (str(other), [])]


def test_help_names_the_new_options():
    out = run_report("--help").stdout.decode()
    for option in ("-n N", "-r  --reverse", "--no-legend", "show [--raw|--json]", "-S  --since", "-U  --until"):
        assert option in out, option


# ------------------------------------------------------------------ the listings agree

def test_sorted_streamed_and_summary_agree(tmp_path):
    stamp = "_2024-03-05_14-07-09"
    dump = make_dir(tmp_path, {
        ci_name("modem" + stamp): crashinfo(b"Watchdog bite"), cd_name("modem" + stamp): (b"x" * 10, 100),
        cd_name("modem" + stamp, zst=True): (b"y" * 20, 50),  # the older form: counted aside
        ci_name("gpu" + stamp)[:-4] + ".bak": crashinfo(b"odd one"),  # another extension, alone
        ci_name("gpu" + stamp)[:-4] + ".old": crashinfo(b"odder one"),
        ci_name("adsp" + stamp): crashinfo(b"own"), ci_name("adsp" + stamp)[:-4] + ".bak": crashinfo(b"copy"),
        ci_name("cdsp" + stamp): b"", ci_name("slpi" + stamp): b"garbage",  # damaged
        ci_name("npu" + stamp): "dir", ci_name("ipa" + stamp): "fifo",  # planted, never opened
        cd_name("wlan" + stamp): (b"a", 100), cd_name("wlan" + stamp, zst=True): (b"bb", 200),  # orphans
        cd_name("venus" + stamp): "dir", "coredump/core.1": b"123", "notes": b"12",
    })
    doc = json.loads(run_report("-d", dump, "list", "--json").stdout)["reports"]
    sorted_view = sorted((r["stem"], r["state"], r["reason"], json.dumps(r["coredump"]), json.dumps(r["crashinfo"]))
                         for r in doc)
    for form in (["--json-lines"], ["--json-lines", "--unsorted"]):
        lines = [json.loads(x) for x in run_report("-d", dump, "list", *form).stdout.splitlines()]
        assert sorted((r["stem"], r["state"], r["reason"], json.dumps(r["coredump"]), json.dumps(r["crashinfo"]))
                      for r in lines) == sorted_view, form
    assert [r["reason"] for r in doc if r["subsystem"] in ("gpu", "adsp")] == ["own", "odd one"]
    text = run_report("-d", dump, "list").stdout.decode().splitlines()
    assert len(text) == 1 + len(doc)
    summary = json.loads(run_report("-d", dump, "summary", "--json").stdout)
    totals = summary["totals"]
    assert totals["reports"] == len(doc) == 6
    assert totals["states"] == {**{s: 0 for s in totals["states"]}, "complete": 1, "no_coredump": 2, "damaged": 2,
                                "no_crashinfo": 1}
    assert totals["bytes"] == sum(r["crashinfo"]["size"] if r["crashinfo"] else 0 for r in doc) + sum(
        r["coredump"]["size"] if r["coredump"] else 0 for r in doc)
    # The other form of modem and wlan, the other extensions, the planted entries and the foreign files.
    assert totals["other_entries"] == 2 + 2 + 2 + 1 + 2
    assert {s["name"]: s["reports"] for s in summary["subsystems"]} == {r["subsystem"]: 1 for r in doc}


# ------------------------------------------------------------------ JSON and controls

def test_json_carries_no_raw_c1_or_bidi_control(tmp_path):
    reason = "pwn \u009b2J \u0085 \u202e reversed \u2066 isolate \u2069 \u202a"
    dump = make_dir(tmp_path, {ci_name("modem_2024-03-05_14-07-09"): crashinfo(reason.encode())})
    raw = [chr(c).encode() for c in (*range(0x80, 0xA0), *range(0x202A, 0x202F), *range(0x2066, 0x206A))]
    for args in (["list", "--json"], ["list", "--json-lines"], ["show", "--json", "modem"], ["summary", "--json"]):
        out = run_report("-d", dump, *args).stdout
        assert not any(c in out for c in raw), args
        assert b"\\u009b" in out and b"\\u202e" in out, args
        doc = json.loads(out.splitlines()[0] if args[1] == "--json-lines" else out)
        got = doc["subsystems"][0]["reasons"][0]["reason"] if args[0] == "summary" else (
            doc["reason"] if args[1] == "--json-lines" else doc["reports"][0]["reason"])
        assert got == reason, args
