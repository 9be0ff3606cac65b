"""trevanolix-report over dump directories: a table of fixtures with their rows and JSON, the
commands and their errors, and a listing while the daemon captures and prunes."""

from __future__ import annotations

import json
import os
import re
import stat
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

import harness

STAMP_A = "_2024-03-05_14-07-09"
MTIME = 1_709_647_629  # 2024-03-05 14:07:09 UTC

REPORT_KEYS = {"stem", "subsystem", "time", "state", "reason", "reason_cut", "crash_count", "crash_count_text",
               "coredump_kept", "capture_stopped", "coredump_dropped", "crashinfo", "coredump"}
SCHEMA_VERSION = 2
HEADER = "TIME                SUBSYSTEM COREDUMP   COUNT STATE        REASON"


def report_binary() -> Path:
    path = Path(os.environ.get("TREVANOLIX_REPORT_BIN", harness.build_dir() / "trevanolix-report"))
    harness.require(path.exists(), f"trevanolix-report not built ({path})")
    return path


def run_report(*args, check_rc=0, env=None, binary=None, **kwargs) -> subprocess.CompletedProcess:
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    e.update(env or {})
    r = subprocess.run(harness.target_command(binary or report_binary(), *map(str, args)), capture_output=True, env=e,
                       timeout=harness.scaled(60), **kwargs)
    if check_rc is not None:
        assert r.returncode == check_rc, (r.returncode, r.stdout[-2000:], r.stderr)
    return r


def listing(dump_dir) -> list[dict]:
    doc = json.loads(run_report("-d", dump_dir, "list", "--json").stdout)
    assert doc["schema_version"] == SCHEMA_VERSION
    for rep in doc["reports"]:
        assert set(rep) == REPORT_KEYS
    return doc["reports"]


def crashinfo(reason: bytes, count: bytes | None = b"7\n", kept: tuple | None = None,
              stopped: tuple | None = None, dropped: bool = False) -> bytes:
    """A crashinfo file as the daemon writes it, its extra lines in the daemon's order."""
    text = b"crash_reason: " + reason + b"\n"
    if count is not None:
        text += b"crash_count: " + count + b"\n"
    if kept is not None:
        text += b"coredump_kept: %d of %d\n" % kept
    if stopped is not None:
        text += b"capture_stopped: %d of %d\n" % stopped
    if dropped:
        text += b"coredump_dropped: rate limit\n"
    return text


def make_dir(root: Path, files: dict, mtime: int = MTIME) -> Path:
    """files: relative path -> bytes, 'dir' or 'fifo'; (content, mtime) sets its own time."""
    dump = root / "dumps"
    (dump / "coredump").mkdir(parents=True)
    for rel, entry in files.items():
        content, t = entry if isinstance(entry, tuple) else (entry, mtime)
        path = dump / rel
        if content == "dir":
            path.mkdir()
        elif content == "fifo":
            os.mkfifo(path)
        else:
            path.write_bytes(content)
        os.utime(path, (t, t), follow_symlinks=False)
    return dump


def zstd(data: bytes) -> bytes:
    # --no-check and streamed input: a frame without the content size, as the daemon writes it.
    return subprocess.run(["zstd", "-q", "-1", "-c", "--no-check"], input=data, capture_output=True,
                          check=True).stdout


def row(when, subsystem, size, count, state, reason, z=False):
    """A row of `list`: fixed columns at their widths (with the usual narrow subsystem names)."""
    return f"{when:19} {subsystem:9} {size:>8} {'z' if z else ' '} {count:>5} {state:12} {reason}".rstrip()


def ci_name(stem):
    return f"crashinfo_{stem}.txt"


def cd_name(stem, zst=False):
    return f"coredump/coredump_{stem}.bin" + (".zst" if zst else "")


# name: (files, expected rows after the header, expected (stem, state, reason, count) of the JSON)
FIXTURES = {
    "complete": (
        {ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite"), cd_name("modem" + STAMP_A): bytes(4096)},
        ["2024-03-05 14:07:09 modem      4.0 KiB       7 complete     Watchdog bite"],
        [("modem" + STAMP_A, "complete", "Watchdog bite", 7)],
    ),
    "header-only": (
        {ci_name("adsp" + STAMP_A): crashinfo(b"Fatal error", b"2\n")},
        ["2024-03-05 14:07:09 adsp             -       2 no coredump  Fatal error"],
        [("adsp" + STAMP_A, "no_coredump", "Fatal error", 2)],
    ),
    "orphan coredump": (
        {cd_name("modem" + STAMP_A): bytes(3 << 20)},
        ["2024-03-05 14:07:09 modem      3.0 MiB       - no crashinfo -"],
        [("modem" + STAMP_A, "no_crashinfo", None, None)],
    ),
    "multi-line reason": (
        {ci_name("modem" + STAMP_A): crashinfo(b"assert at x.c:12\n  in task rx\n  pc=0x1f00"),
         cd_name("modem" + STAMP_A): b"d"},
        [row("2024-03-05 14:07:09", "modem", "1 B", "7", "complete", "assert at x.c:12")],
        [("modem" + STAMP_A, "complete", "assert at x.c:12\n  in task rx\n  pc=0x1f00", 7)],
    ),
    "empty crash_count": (
        {ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite", None), cd_name("modem" + STAMP_A): b"dd"},
        [row("2024-03-05 14:07:09", "modem", "2 B", "-", "complete", "Watchdog bite")],
        [("modem" + STAMP_A, "complete", "Watchdog bite", None)],
    ),
    "half left by pruning": (
        # The coredump goes first; a stop before the crashinfo file leaves this.
        {ci_name("modem_2024-03-01_08-00-00"): crashinfo(b"old one", b"1\n"),
         ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite"), cd_name("modem" + STAMP_A): b"x"},
        [row("2024-03-05 14:07:09", "modem", "1 B", "7", "complete", "Watchdog bite"),
         "2024-03-01 08:00:00 modem            -       1 no coredump  old one"],
        [("modem" + STAMP_A, "complete", "Watchdog bite", 7),
         ("modem_2024-03-01_08-00-00", "no_coredump", "old one", 1)],
    ),
    "foreign files": (
        {"notes.txt": b"hello", "crashinfo_modem.txt": crashinfo(b"x"), "crashinfo__2024-03-05_14-07-09.txt":
         crashinfo(b"no subsystem"), "coredump/core.1234": b"x", cd_name("gpu" + STAMP_A) + ".gz": b"x",
         "coredump/coredump_gpu-2024-03-05_14-07-09.bin": b"x",
         ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite"), cd_name("modem" + STAMP_A): b"x"},
        [row("2024-03-05 14:07:09", "modem", "1 B", "7", "complete", "Watchdog bite")],
        [("modem" + STAMP_A, "complete", "Watchdog bite", 7)],
    ),
    "directory named like a crashinfo file": (
        {ci_name("modem" + STAMP_A): "dir", ci_name("adsp" + STAMP_A): "fifo",
         ci_name("gpu" + STAMP_A): crashinfo(b"GPU hang", b"4\n"), cd_name("gpu" + STAMP_A): b"x"},
        [row("2024-03-05 14:07:09", "gpu", "1 B", "4", "complete", "GPU hang")],
        [("gpu" + STAMP_A, "complete", "GPU hang", 4)],
    ),
    "several subsystems, ties broken by modification time": (
        {ci_name("modem" + STAMP_A): (crashinfo(b"Watchdog bite", b"9\n"), MTIME),
         cd_name("modem" + STAMP_A): (bytes(2048), MTIME),
         ci_name("adsp" + STAMP_A): (crashinfo(b"Fatal error in audio DSP", b"1\n"), MTIME + 1),
         cd_name("adsp" + STAMP_A): (bytes(256 << 10), MTIME + 1),
         ci_name("gpu_fw_2024-03-06_00-00-01"): crashinfo(b"fw fault", b"12\n"),
         cd_name("gpu_fw_2024-03-06_00-00-01", zst=True): zstd(bytes(1 << 20)),
         ci_name("modem_2024-02-28_23-59-59"): b""},
        [row("2024-03-06 00:00:01", "gpu_fw", "{zsize}", "12", "complete", "fw fault", z=True),
         "2024-03-05 14:07:09 adsp       256 KiB       1 complete     Fatal error in audi~",
         "2024-03-05 14:07:09 modem      2.0 KiB       9 complete     Watchdog bite",
         "2024-02-28 23:59:59 modem            -       - damaged      -"],
        [("gpu_fw_2024-03-06_00-00-01", "complete", "fw fault", 12),
         ("adsp" + STAMP_A, "complete", "Fatal error in audio DSP", 1),
         ("modem" + STAMP_A, "complete", "Watchdog bite", 9),
         ("modem_2024-02-28_23-59-59", "damaged", None, None)],
    ),
    "truncated by the space guard": (
        {ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite", b"7\n", (1 << 20, 64 << 20)),
         cd_name("modem" + STAMP_A): bytes(1 << 20)},
        ["2024-03-05 14:07:09 modem      1.0 MiB       7 truncated    Watchdog bite"],
        [("modem" + STAMP_A, "truncated", "Watchdog bite", 7)],
    ),
    "stopped by an orderly stop, dropped by the rate cap": (
        {ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite", b"7\n", stopped=(3 << 20, 200 << 20)),
         cd_name("modem" + STAMP_A): bytes(3 << 20),
         ci_name("modem_2024-03-05_14-07-08"): crashinfo(b"Watchdog bite", b"6\n", dropped=True)},
        ["2024-03-05 14:07:09 modem      3.0 MiB       7 stopped      Watchdog bite",
         "2024-03-05 14:07:08 modem            -       6 dropped      Watchdog bite"],
        [("modem" + STAMP_A, "stopped", "Watchdog bite", 7),
         ("modem_2024-03-05_14-07-08", "dropped", "Watchdog bite", 6)],
    ),
    "a reason longer than 1 KiB": (
        # 1021 bytes, then a two-byte character that would end past 1024: the cut comes before it.
        {ci_name("modem" + STAMP_A): crashinfo(b"A" * 1021 + "\u00e9\u00e9".encode() + b"B" * 3000)},
        ["2024-03-05 14:07:09 modem            -       7 no coredump  AAAAAAAAAAAAAAAAAAA~"],
        [("modem" + STAMP_A, "no_coredump", "A" * 1021 + "\u00e9", 7)],
    ),
}


@pytest.mark.parametrize("name", list(FIXTURES))
def test_fixture_rows_and_json(tmp_path, name):
    files, rows, expected = FIXTURES[name]
    dump = make_dir(tmp_path, files)
    zsize = ""
    zst = [p for p in (dump / "coredump").iterdir() if p.name.endswith(".zst")]
    if zst:
        zsize = f"{zst[0].stat().st_size} B"
    text = run_report("-d", dump, "list").stdout.decode()
    assert text.splitlines() == [HEADER] + [r.replace(" {zsize}", f"{zsize:>8}") for r in rows]
    assert all(len(line) <= 80 for line in text.splitlines())

    reports = listing(dump)
    assert [(r["stem"], r["state"], r["reason"], r["crash_count"]) for r in reports] == expected
    for r in reports:
        assert r["reason_cut"] == (name == "a reason longer than 1 KiB")
        stamp = r["stem"][-20:]
        assert r["time"] == f"{stamp[1:11]}T{stamp[12:].replace('-', ':')}"
        assert r["subsystem"] == r["stem"][:-20]
        if r["coredump"] is not None:
            path = Path(r["coredump"]["path"])
            assert path.stat().st_size == r["coredump"]["size"]
            assert r["coredump"]["compressed"] == path.name.endswith(".zst")
        if r["crashinfo"] is not None:
            assert r["crashinfo"]["mtime"] == int(Path(r["crashinfo"]["path"]).stat().st_mtime)


def test_json_fields_of_one_report(tmp_path):
    stem = "modem" + STAMP_A
    dump = make_dir(tmp_path, {ci_name(stem): crashinfo(b"Watchdog bite", b"7\n", (4096, 8192)),
                               cd_name(stem, zst=True): zstd(bytes(4096))})
    (rep,) = listing(dump)
    size = (dump / cd_name(stem, zst=True)).stat().st_size
    assert rep == {
        "stem": stem, "subsystem": "modem", "time": "2024-03-05T14:07:09", "state": "truncated",
        "reason": "Watchdog bite", "reason_cut": False, "crash_count": 7, "crash_count_text": "7\n",
        "coredump_kept": {"kept": 4096, "read": 8192}, "capture_stopped": None, "coredump_dropped": None,
        "crashinfo": {"path": str(dump / ci_name(stem)), "size": (dump / ci_name(stem)).stat().st_size,
                      "mtime": MTIME},
        "coredump": {"path": str(dump / cd_name(stem, zst=True)), "size": size, "mtime": MTIME, "compressed": True},
    }


def test_list_filter_and_an_empty_directory(tmp_path):
    files, _, _ = FIXTURES["several subsystems, ties broken by modification time"]
    dump = make_dir(tmp_path, files)
    assert [r["stem"] for r in json.loads(run_report("-d", dump, "list", "--json", "modem").stdout)["reports"]] == [
        "modem" + STAMP_A, "modem_2024-02-28_23-59-59"]
    assert run_report("-d", dump, "list", "wlan").stdout.decode() == f"no crash reports of wlan in {dump}\n"
    empty = tmp_path / "empty"
    empty.mkdir()  # no coredump directory either
    assert run_report("-d", empty, "list").stdout.decode() == f"no crash reports in {empty}\n"
    assert json.loads(run_report("-d", empty, "list", "--json").stdout)["reports"] == []


def test_reasons_are_made_safe_to_print(tmp_path):
    stem = "modem" + STAMP_A
    dump = make_dir(tmp_path, {ci_name(stem): crashinfo(b"\x1b[2Jbad\tbyte \xff caf\xc3\xa9 " + b"x" * 100)})
    row = run_report("-d", dump, "list").stdout.decode().splitlines()[1]
    assert len(row) <= 80 and "\x1b" not in row and row.endswith("~")
    assert row.endswith(" no coredump  ?[2Jbad?byte ? café~")
    (rep,) = listing(dump)
    assert rep["reason"].startswith("\x1b[2Jbad\tbyte \ufffd café")


def test_summary(tmp_path):
    files = {
        ci_name("modem_2024-03-05_14-07-09"): crashinfo(b"Watchdog bite", b"7\n"),
        cd_name("modem_2024-03-05_14-07-09"): bytes(1 << 20),
        ci_name("modem_2024-03-05_14-08-09"): crashinfo(b"Watchdog bite", b"8\n"),
        cd_name("modem_2024-03-05_14-08-09"): bytes(1 << 20),
        ci_name("modem_2024-03-05_14-09-09"): crashinfo(b"Watchdog bite", b"9\n"),
        cd_name("modem_2024-03-05_14-09-09"): bytes(1 << 20),
        ci_name("modem_2024-03-04_10-00-00"): crashinfo(b"Fatal error\nin rx task", b"6\n"),
        ci_name("adsp_2024-03-05_12-00-00"): crashinfo(b"audio DSP", b"1\n"),
        cd_name("adsp_2024-03-05_12-00-00"): bytes(1000),
        cd_name("cdsp_2024-03-02_00-00-00"): bytes(2048),
        "notes.txt": b"12345",
    }
    dump = make_dir(tmp_path, files)
    props = tmp_path / "props"
    props.mkdir()
    (props / "persist.vendor.sys.trvx.max_use_mb").write_text("64\n")
    env = {"TREVANOLIX_PROPERTY_DIR": str(props)}
    text = run_report("-d", dump, "summary", env=env).stdout.decode()
    lines = text.splitlines()
    assert lines[:8] == [
        "SUBSYSTEM    REPORTS  OLDEST               NEWEST               USED",
        "adsp               1  2024-03-05 12:00:00  2024-03-05 12:00:00  1.0 KiB",
        "     1  audio DSP",
        "cdsp               1  2024-03-02 00:00:00  2024-03-02 00:00:00  2.0 KiB",
        "     1  (no readable crashinfo)",
        "modem              4  2024-03-04 10:00:00  2024-03-05 14:09:09  3.0 MiB",
        "     3  Watchdog bite",
        "     1  Fatal error (+1 line)",
    ]
    assert lines[8:13] == [
        "",
        "total        6 reports, 3.0 MiB",
        "             4 complete, 1 no coredump, 1 no crashinfo",
        "orphans      1 coredump without crashinfo, 2.0 KiB",
        "other        1 entry, 5 B",
    ]
    assert lines[13].startswith("file system  ") and "available" in lines[13]
    assert lines[14] == "space guard  max use 64.0 MiB: 3.0 MiB used (5 %)"
    assert all(len(line) <= 80 for line in lines)

    doc = json.loads(run_report("-d", dump, "summary", "--json", env=env).stdout)
    assert doc["schema_version"] == SCHEMA_VERSION
    modem = next(s for s in doc["subsystems"] if s["name"] == "modem")
    assert modem["reports"] == 4
    assert modem["oldest"] == "2024-03-04T10:00:00" and modem["newest"] == "2024-03-05T14:09:09"
    assert modem["reasons"] == [{"reason": "Watchdog bite", "count": 3},
                                {"reason": "Fatal error\nin rx task", "count": 1}]
    assert modem["bytes"] == sum((dump / f).stat().st_size for f in files if f.startswith(("crashinfo_modem",
                                                                                          "coredump/coredump_modem")))
    assert doc["totals"]["states"] == {"complete": 4, "truncated": 0, "stopped": 0, "dropped": 0, "no_coredump": 1,
                                       "no_crashinfo": 1, "damaged": 0}
    assert (doc["totals"]["orphans"], doc["totals"]["orphan_bytes"]) == (1, 2048)
    assert (doc["totals"]["other_entries"], doc["totals"]["other_bytes"]) == (1, 5)
    assert doc["space_guard"] == {"max_use_bytes": 64 << 20, "keep_free_bytes": None}
    vfs = os.statvfs(dump)
    assert doc["file_system"]["size"] == vfs.f_blocks * vfs.f_frsize
    # keep_free_mb against the free space: a limit far above it is shown as passed.
    (props / "persist.vendor.sys.trvx.keep_free_mb").write_text(str(1 << 40))
    guard = run_report("-d", dump, "summary", env=env).stdout.decode().splitlines()[14:16]
    assert guard[0] == "space guard  max use 64.0 MiB: 3.0 MiB used (5 %)"
    assert guard[1].startswith("             keep free 1.0 EiB: ")
    assert guard[1].endswith(" available, below the limit") and len(guard[1]) <= 80
    # Without the properties the guard is off.
    assert json.loads(run_report("-d", dump, "summary", "--json").stdout)["space_guard"] == {
        "max_use_bytes": None, "keep_free_bytes": None}
    # The vendor's build default stands where the persist property is unset; an explicit 0 in the
    # persist property turns it off, as the daemon reads them.
    (props / "persist.vendor.sys.trvx.keep_free_mb").unlink()
    (props / "ro.vendor.trvx.keep_free_mb").write_text("500")
    (props / "ro.vendor.trvx.max_use_mb").write_text("128")
    assert json.loads(run_report("-d", dump, "summary", "--json", env=env).stdout)["space_guard"] == {
        "max_use_bytes": 64 << 20, "keep_free_bytes": 500 << 20}
    (props / "persist.vendor.sys.trvx.max_use_mb").write_text("0")
    assert json.loads(run_report("-d", dump, "summary", "--json", env=env).stdout)["space_guard"] == {
        "max_use_bytes": None, "keep_free_bytes": 500 << 20}


def test_show_and_cat(tmp_path):
    stem = "modem" + STAMP_A
    dump_body = os.urandom(100_000) + bytes(900_000)
    text = crashinfo(b"Watchdog bite\nsecond line")
    dump = make_dir(tmp_path, {ci_name(stem): text, cd_name(stem, zst=True): zstd(dump_body),
                               ci_name("adsp" + STAMP_A): crashinfo(b"x"), cd_name("adsp" + STAMP_A): b"plain"})
    frame = (dump / cd_name(stem, zst=True)).read_bytes()
    out = run_report("-d", dump, "show", stem).stdout
    assert out.endswith(b"\n--- " + ci_name(stem).encode() + b"\n" + text)
    head = out.decode().splitlines()
    assert head[:5] == [f"report:    {stem}", "subsystem: modem", "time:      2024-03-05 14:07:09",
                        "state:     complete", f"crashinfo: {dump / ci_name(stem)}"]
    assert head[5] == f"           {len(text)} B ({len(text)} bytes), modified 2024-03-05 14:07:09"
    assert head[6] == f"coredump:  {dump / cd_name(stem, zst=True)}"
    assert head[8] == "           zstd, 977 KiB (1000000 bytes) uncompressed"
    # latest of a subsystem, and of all (ties broken by the stem)
    assert run_report("-d", dump, "show", "latest", "modem").stdout == out
    assert run_report("-d", dump, "cat", "latest", "modem").stdout == dump_body
    assert run_report("-d", dump, "cat", "--raw", stem).stdout == frame
    assert run_report("-d", dump, "cat", "adsp" + STAMP_A).stdout == b"plain"
    assert run_report("-d", dump, "cat", "--raw", "latest", "adsp").stdout == b"plain"


ERRORS = [
    # args, exit status, stderr
    (["-d", "{missing}", "list"], 1, "trevanolix-report: cannot open {missing}: No such file or directory"),
    (["-d", "{dump}", "show", "modem_2020-01-01_00-00-00"], 1,
     "trevanolix-report: no crash report modem_2020-01-01_00-00-00 in {dump}"),
    (["-d", "{dump}", "show", "latest", "wlan"], 1, "trevanolix-report: no crash reports of wlan in {dump}"),
    (["-d", "{dump}", "cat", "latest", "adsp"], 1, "trevanolix-report: crash report adsp" + STAMP_A
     + " has no coredump"),
    (["-d", "{dump}", "cat", "latest", "gpu"], 1,
     "trevanolix-report: {dump}/coredump/coredump_gpu" + STAMP_A + ".bin.zst: the zstd frame is incomplete"),
    (["-d", "{dump}"], 2, "trevanolix-report: no command given"),
    (["-d", "{dump}", "frobnicate"], 2, "trevanolix-report: unknown command frobnicate"),
    (["-d", "{dump}", "list", "--bogus"], 2, "trevanolix-report: unknown option --bogus"),
    (["-d", "{dump}", "show"], 2, "trevanolix-report: show needs STEM or latest"),
    (["-d", "{dump}", "cat", "--json", "latest"], 2, "trevanolix-report: --json goes with list, summary and show"),
    (["-d", "{dump}", "list", "a", "b"], 2, "trevanolix-report: too many arguments for list: b"),
    (["-d"], 2, "trevanolix-report: option -d needs a directory"),
    (["-d", "{dump}", "list", "--since", "2024-02-30"], 2, "trevanolix-report: --since takes YYYY-MM-DD, "
     "YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or -N followed by s, m, h or d, not \"2024-02-30\""),
    (["-d", "{dump}", "summary", "--until", "-5w"], 2, "trevanolix-report: --until takes YYYY-MM-DD, "),
    (["-d", "{dump}", "list", "--until=2024-03-05T10:00"], 2, "trevanolix-report: --until takes YYYY-MM-DD, "),
    (["-d", "{dump}", "list", "--since"], 2, "trevanolix-report: option --since needs a time"),
    (["-d", "{dump}", "list", "--state", "broken"], 2, "trevanolix-report: --state takes complete, truncated, "
     "stopped, dropped, no coredump, no crashinfo or damaged, not \"broken\""),
    (["-d", "{dump}", "show", "--state", "complete", "latest"], 2,
     "trevanolix-report: --since, --until and --state go with list and summary"),
    (["-d", "{dump}", "list", "--json", "--json-lines"], 2,
     "trevanolix-report: --json and --json-lines exclude each other"),
    (["-d", "{dump}", "list", "--unsorted"], 2, "trevanolix-report: --unsorted goes with --json-lines"),
    (["-d", "{dump}", "summary", "--json-lines"], 2, "trevanolix-report: --json-lines goes with list"),
    (["-d", "{dump}", "show", "adsp", "gpu"], 2, "trevanolix-report: too many arguments for show SUBSYSTEM: gpu"),
    (["-d", "{dump}", "show", "wlan"], 1, "trevanolix-report: no crash reports of wlan in {dump}"),
    # An empty word (an unset shell variable) names nothing.
    (["-d", "{dump}", "show", ""], 2, "trevanolix-report: an empty subsystem or stem for show"),
    (["-d", "{dump}", "show", "latest", ""], 2, "trevanolix-report: an empty subsystem or stem for show"),
    (["-d", "{dump}", "cat", ""], 2, "trevanolix-report: an empty subsystem or stem for cat"),
    (["-d", "{dump}", "list", ""], 2, "trevanolix-report: an empty subsystem or stem for list"),
    (["-d", "{dump}", "list", "-n", "0"], 2, "trevanolix-report: -n takes a positive number, not \"0\""),
    (["-d", "{dump}", "list", "-n", "-3"], 2, "trevanolix-report: -n takes a positive number, not \"-3\""),
    (["-d", "{dump}", "list", "-nx"], 2, "trevanolix-report: -n takes a positive number, not \"x\""),
    (["-d", "{dump}", "list", "-n"], 2, "trevanolix-report: option -n needs a number"),
    (["-d", "{dump}", "summary", "-n", "2"], 2, "trevanolix-report: -n goes with list"),
    (["-d", "{dump}", "list", "--json-lines", "--unsorted", "-n", "2"], 2,
     "trevanolix-report: -n and --unsorted exclude each other"),
    (["-d", "{dump}", "list", "--json-lines", "--unsorted", "-r"], 2,
     "trevanolix-report: -r and --unsorted exclude each other"),
    (["-d", "{dump}", "show", "--raw", "--json", "latest"], 2, "trevanolix-report: --json and --raw exclude each other"),
]


@pytest.mark.parametrize("args,rc,message", ERRORS, ids=[" ".join(e[0][2:] or e[0]) for e in ERRORS])
def test_errors_are_one_line(tmp_path, args, rc, message):
    frame = zstd(os.urandom(300_000))
    dump = make_dir(tmp_path, {ci_name("adsp" + STAMP_A): crashinfo(b"x"),
                               ci_name("gpu" + STAMP_A): crashinfo(b"y"),
                               cd_name("gpu" + STAMP_A, zst=True): frame[: len(frame) // 2]})
    fill = {"missing": tmp_path / "missing", "dump": dump}
    r = run_report(*[a.format(**fill) for a in args], check_rc=rc)
    err = r.stderr.decode()
    assert err.count("\n") == 1, err
    assert err.startswith(message.format(**fill)), err


def test_permission_problem():
    # Not under tmp_path ($TMPDIR) nor the build tree, whose parents may be closed to other users:
    # in a directory under /tmp itself (harness.scratch_for_other_users).
    top = harness.scratch_for_other_users("trvx-report-")
    try:
        assert harness.reachable_by_others(top)
        dump = make_dir(top, {ci_name("modem" + STAMP_A): crashinfo(b"x")})
        report = harness.copy_for_other_users(report_binary(), top)
        as_nobody = {"check_rc": 1, "binary": report, "preexec_fn": lambda: os.setuid(65534)}
        os.chmod(dump, 0o700)
        r = run_report("-d", dump, "list", **as_nobody)
        assert r.stderr.decode() == f"trevanolix-report: cannot open {dump}: Permission denied\n"
        os.chmod(dump, 0o755)
        os.chmod(dump / ci_name("modem" + STAMP_A), 0o600)
        r = run_report("-d", dump, "list", **as_nobody)
        assert r.stderr.decode() == (f"trevanolix-report: cannot read {dump / ci_name('modem' + STAMP_A)}:"
                                     " Permission denied\n")
    finally:
        shutil.rmtree(top)


@pytest.mark.parametrize("args, message", [
    (["list"], "cannot write the listing"),
    (["list", "--json"], "cannot write the listing"),
    (["list", "--json-lines"], "cannot write the listing"),
    (["summary"], "cannot write the summary"),
    (["summary", "--json"], "cannot write the summary"),
    (["show", "latest"], "cannot write the report"),
    (["show", "--raw", "latest"], "cannot write the dump: No space left on device"),
    (["cat", "latest"], "cannot write the dump: No space left on device"),
    (["--help"], "cannot write the usage text"),
], ids=lambda v: "-".join(v).lstrip("-") if isinstance(v, list) else None)
def test_full_standard_output_is_an_error_of_its_own(tmp_path, args, message):
    """Standard output on /dev/full: every write fails with ENOSPC. The command says so once and
    exits 1, never 0 with the output lost."""
    dump = make_dir(tmp_path, {ci_name("modem" + STAMP_A): crashinfo(b"full"),
                               "coredump/coredump_modem" + STAMP_A + ".bin": b"\x7fELF" + b"c" * 300_000})
    with open("/dev/full", "wb") as full:
        r = subprocess.run(harness.target_command(report_binary(), "-d", str(dump), *args), stdout=full,
                           stderr=subprocess.PIPE, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"},
                           timeout=harness.scaled(60))
    assert (r.returncode, r.stderr.decode()) == (1, f"trevanolix-report: {message}\n")


def test_never_writes(tmp_path):
    files, _, _ = FIXTURES["several subsystems, ties broken by modification time"]
    dump = make_dir(tmp_path, files)

    def snapshot():
        return sorted((str(p), p.stat().st_mtime_ns, p.stat().st_mode, p.stat().st_size) for p in dump.rglob("*"))

    os.chmod(dump, 0o555)
    os.chmod(dump / "coredump", 0o555)
    before = snapshot()
    for args in (["list"], ["list", "--json"], ["summary"], ["summary", "--json"], ["show", "latest"],
                 ["cat", "latest"]):
        run_report("-d", dump, *args)
    assert snapshot() == before


# ------------------------------------------------------------------ the lines after the counter

# name: (crashinfo file, with a coredump, JSON state, capture_stopped, coredump_dropped, coredump_kept)
EXTRA_LINES = {
    "stopped": (crashinfo(b"x", stopped=(4096, 1 << 20)), True, "stopped",
                {"read": 4096, "announced": 1 << 20}, None, None),
    "dropped": (crashinfo(b"x", dropped=True), False, "dropped", None, "rate limit", None),
    "stopped and cut by the guard": (crashinfo(b"x", kept=(1024, 4096), stopped=(4096, 8192)), True, "stopped",
                                     {"read": 4096, "announced": 8192}, None, {"kept": 1024, "read": 4096}),
    "in another order, without a counter": (
        b"crash_reason: x\ncoredump_dropped: rate limit\ncapture_stopped: 1 of 2\n", False, "dropped",
        {"read": 1, "announced": 2}, "rate limit", None),
    "stopped, its coredump gone": (crashinfo(b"x", stopped=(1, 2)), False, "no_coredump",
                                   {"read": 1, "announced": 2}, None, None),
    "a line twice: the first belongs to the counter": (
        b"crash_reason: x\ncrash_count: 7\ncoredump_dropped: rate limit\ncoredump_dropped: rate limit\n", False,
        "dropped", None, "rate limit", None),
}


@pytest.mark.parametrize("name", list(EXTRA_LINES))
def test_lines_after_the_counter(tmp_path, name):
    text, with_coredump, state, stopped, dropped, kept = EXTRA_LINES[name]
    stem = "modem" + STAMP_A
    files = {ci_name(stem): text}
    if with_coredump:
        files[cd_name(stem)] = bytes(4096)
    dump = make_dir(tmp_path, files)
    (rep,) = listing(dump)
    assert (rep["state"], rep["capture_stopped"], rep["coredump_dropped"], rep["coredump_kept"]) == (
        state, stopped, dropped, kept)
    assert rep["reason"] == "x"
    words = state.replace("_", " ")
    assert run_report("-d", dump, "list").stdout.decode().splitlines()[1][47:60].rstrip() == words
    totals = json.loads(run_report("-d", dump, "summary", "--json").stdout)["totals"]["states"]
    assert totals[state] == 1 and sum(totals.values()) == 1
    shown = run_report("-d", dump, "show", stem).stdout.decode().splitlines()
    assert f"state:     {words}" in shown
    if stopped is not None:
        assert (f"stopped:   the daemon stopped after {stopped['read']} of {stopped['announced']} bytes announced"
                in shown)
    if dropped is not None:
        assert "dropped:   no coredump kept: rate limit" in shown


def test_states_in_the_summary_in_their_order(tmp_path):
    files = {}
    for i, (text, with_coredump) in enumerate([
            (crashinfo(b"x"), True), (crashinfo(b"x", kept=(1, 2)), True), (crashinfo(b"x", stopped=(1, 2)), True),
            (crashinfo(b"x", dropped=True), False), (crashinfo(b"x"), False), (None, True), (b"", False)]):
        stem = f"modem_2024-03-05_14-07-0{i}"
        if text is not None:
            files[ci_name(stem)] = text
        if with_coredump:
            files[cd_name(stem)] = b"d"
    dump = make_dir(tmp_path, files)
    lines = run_report("-d", dump, "summary").stdout.decode().splitlines()
    size = sum(p.stat().st_size for p in dump.rglob("*") if p.is_file())
    at = lines.index(f"total        7 reports, {size} B")
    assert lines[at + 1:at + 3] == ["             1 complete, 1 truncated, 1 stopped, 1 dropped, 1 no coredump,",
                                    "             1 no crashinfo, 1 damaged"]
    assert list(json.loads(run_report("-d", dump, "summary", "--json").stdout)["totals"]["states"]) == [
        "complete", "damaged", "dropped", "no_coredump", "no_crashinfo", "stopped", "truncated"]  # keys sorted


def test_a_long_reason_is_kept_to_1_kib(tmp_path):
    # Two reasons alike in their first KiB are one reason to the summary; the file itself is shown whole.
    head = b"assert failed: " + b"x" * 1100
    dump = make_dir(tmp_path, {ci_name("modem" + STAMP_A): crashinfo(head + b" one"),
                               ci_name("modem_2024-03-05_14-07-10"): crashinfo(head + b" two"),
                               ci_name("adsp" + STAMP_A): crashinfo(b"short")})
    reports = {r["stem"]: r for r in listing(dump)}
    assert reports["modem" + STAMP_A]["reason"] == head[:1024].decode()
    assert reports["modem" + STAMP_A]["reason_cut"] and not reports["adsp" + STAMP_A]["reason_cut"]
    modem = next(s for s in json.loads(run_report("-d", dump, "summary", "--json").stdout)["subsystems"]
                 if s["name"] == "modem")
    assert modem["reasons"] == [{"reason": head[:1024].decode(), "count": 2}]
    assert run_report("-d", dump, "show", "modem" + STAMP_A).stdout.endswith(crashinfo(head + b" one"))


# ------------------------------------------------------------------ JSON Lines


def json_lines(*args) -> list[dict]:
    out = run_report("list", "--json-lines", *args).stdout.decode()
    assert out.endswith("\n") or not out
    return [json.loads(line) for line in out.splitlines()]


def test_json_lines_are_the_reports_of_list_json(tmp_path):
    files, _, _ = FIXTURES["several subsystems, ties broken by modification time"]
    files = dict(files)
    files.update(FIXTURES["stopped by an orderly stop, dropped by the rate cap"][0])
    files[cd_name("cdsp_2024-03-01_00-00-00", zst=True)] = zstd(b"orphan")
    files[ci_name("gpu_fw_2024-03-06_00-00-01")[:-4] + ".log"] = crashinfo(b"second name of a stem")
    dump = make_dir(tmp_path, files)
    for extra in ([], ["modem"], ["--state", "complete"]):
        doc = json.loads(run_report("-d", dump, "list", "--json", *extra).stdout)
        lines = json_lines("-d", dump, *extra)
        assert all(line.pop("schema_version") == SCHEMA_VERSION for line in lines)
        assert all(line.pop("dump_dir") == str(dump) for line in lines)
        assert lines == doc["reports"] and lines
        unsorted = json_lines("-d", dump, "--unsorted", *extra)
        for line in unsorted:
            del line["schema_version"], line["dump_dir"]
        assert sorted(unsorted, key=lambda r: r["stem"]) == sorted(lines, key=lambda r: r["stem"])
    # One object per line, nothing around them.
    raw = run_report("-d", dump, "list", "--json-lines").stdout.decode()
    assert all(line.startswith('{"capture_stopped":') and line.endswith("}") for line in raw.splitlines())


def test_json_lines_come_before_the_end(tmp_path):
    """Each line is out (flushed) as soon as it is written: a reader that stops after the first
    line ends the tool through the closed pipe, long before it would have written them all."""
    dump = tmp_path / "dumps"
    (dump / "coredump").mkdir(parents=True)
    for i in range(3000):
        (dump / ci_name(f"modem_2024-03-05_{i // 3600:02d}-{i // 60 % 60:02d}-{i % 60:02d}")).write_bytes(
            crashinfo(b"x" * 900))
    for extra in ([], ["--unsorted"]):
        p = subprocess.Popen(harness.target_command(report_binary(), "-d", str(dump), "list", "--json-lines",
                                                    *extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        first = p.stdout.readline()
        assert json.loads(first)["state"] == "no_coredump"
        p.stdout.close()
        assert p.wait(timeout=harness.scaled(60)) == -13  # SIGPIPE: it was still writing
        p.stderr.close()


# ------------------------------------------------------------------ several directories


def several_dirs(tmp_path):
    """Two directories pulled from two devices; a stem in both."""
    a = make_dir(tmp_path / "a", {
        ci_name("modem" + STAMP_A): crashinfo(b"Watchdog bite"), cd_name("modem" + STAMP_A): bytes(100),
        ci_name("adsp_2024-03-05_14-08-00"): crashinfo(b"audio DSP", b"2\n"), "notes.txt": b"123"})
    b = make_dir(tmp_path / "b", {
        ci_name("modem" + STAMP_A): (crashinfo(b"Watchdog bite", b"3\n"), MTIME - 5),
        cd_name("gpu_2024-03-05_15-00-00"): bytes(200)})
    return a.rename(tmp_path / "rack-07-device-a"), b.rename(tmp_path / "rack-07-device-b")


def test_several_directories_list(tmp_path):
    a, b = several_dirs(tmp_path)
    text = run_report("-d", a, "-d", b, "list").stdout.decode().splitlines()
    assert all(len(line) <= 80 for line in text)
    width = text[1].index(" 2024")
    # The parts both paths share are dropped, the rest cut in the middle.
    cell = {a: "rac~e-a", b: "rac~e-b"}.get  # noqa: E731
    assert text == [f"{'DIR':{width}} " + HEADER] + [f"{cell(d):{width}} {line}" for d, line in [
        (b, row("2024-03-05 15:00:00", "gpu", "200 B", "-", "no crashinfo", "-")),
        (a, row("2024-03-05 14:08:00", "adsp", "-", "2", "no coredump", "audio DSP")),
        (a, row("2024-03-05 14:07:09", "modem", "100 B", "7", "complete", "Watchdog bi~")),
        (b, row("2024-03-05 14:07:09", "modem", "-", "3", "no coredump", "Watchdog bi~"))]]
    assert width == 7

    doc = json.loads(run_report("-d", a, "-d", b, "list", "--json").stdout)
    assert doc["schema_version"] == SCHEMA_VERSION and set(doc) == {"schema_version", "dump_dirs"}
    assert [(d["dump_dir"], [r["stem"] for r in d["reports"]]) for d in doc["dump_dirs"]] == [
        (str(a), ["adsp_2024-03-05_14-08-00", "modem" + STAMP_A]), (str(b), ["gpu_2024-03-05_15-00-00",
                                                                             "modem" + STAMP_A])]
    assert all(set(d) == {"dump_dir", "reports"} for d in doc["dump_dirs"])
    assert doc["dump_dirs"][0]["reports"] == listing(a)
    lines = json_lines("-d", a, "-d", b)
    assert [(line["dump_dir"], line["stem"]) for line in lines] == [
        (str(b), "gpu_2024-03-05_15-00-00"), (str(a), "adsp_2024-03-05_14-08-00"), (str(a), "modem" + STAMP_A),
        (str(b), "modem" + STAMP_A)]
    assert sorted((line["dump_dir"], line["stem"]) for line in json_lines("-d", a, "-d", b, "--unsorted")) == sorted(
        (line["dump_dir"], line["stem"]) for line in lines)


def test_several_directories_summary(tmp_path):
    a, b = several_dirs(tmp_path)

    def used(d, prefix=""):
        return sum(p.stat().st_size for p in d.rglob(prefix + "*") if p.is_file() and p.name != "notes.txt")
    lines = run_report("-d", a, "-d", b, "summary").stdout.decode().splitlines()
    assert all(len(line) <= 80 for line in lines)
    tail = lambda d: "~" + str(d)[-66:] if len(str(d)) > 67 else str(d)  # noqa: E731
    assert lines[0] == f"dump dir     {tail(a)}"
    assert lines[1:5] == [f"total        2 reports, {used(a)} B", "             1 complete, 1 no coredump",
                          "orphans      0 coredumps without crashinfo", "other        1 entry, 3 B"]
    assert lines[5].startswith("file system  ") and lines[6] == ""
    at = lines.index(f"dump dir     {tail(b)}")
    assert lines[at + 1:at + 5] == [f"total        2 reports, {used(b)} B", "             1 no coredump, 1 no crashinfo",
                                    "orphans      1 coredump without crashinfo, 200 B", "other        0 entries"]
    whole = lines[lines.index("all          2 dump directories") + 1:]
    assert whole[0].startswith("SUBSYSTEM    REPORTS")
    modem = used(a, "**/*modem") + used(b, "**/*modem")
    assert f"modem              2  2024-03-05 14:07:09  2024-03-05 14:07:09  {modem} B" in whole
    assert "     2  Watchdog bite" in whole
    at = whole.index(f"total        4 reports, {used(a) + used(b)} B")
    assert whole[at + 1:at + 4] == ["             1 complete, 2 no coredump, 1 no crashinfo",
                                    "orphans      1 coredump without crashinfo, 200 B", "other        1 entry, 3 B"]
    assert whole[-1].startswith("space guard  off")

    doc = json.loads(run_report("-d", a, "-d", b, "summary", "--json").stdout)
    assert doc["schema_version"] == SCHEMA_VERSION
    assert [d["dump_dir"] for d in doc["dump_dirs"]] == [str(a), str(b)]
    alone = json.loads(run_report("-d", a, "summary", "--json").stdout)
    del alone["schema_version"]
    # The free space moves with whatever else writes to the machine's disk.
    assert set(doc["dump_dirs"][0]["file_system"]) == {"size", "used", "available"}
    del alone["file_system"], doc["dump_dirs"][0]["file_system"]
    assert doc["dump_dirs"][0] == alone
    assert set(doc["dump_dirs"][1]) == {"dump_dir", "subsystems", "totals", "file_system", "space_guard"}
    assert (doc["totals"]["reports"], doc["totals"]["bytes"], doc["totals"]["other_bytes"]) == (
        4, used(a) + used(b), 3)
    assert [s["name"] for s in doc["subsystems"]] == ["adsp", "gpu", "modem"]


def test_several_directories_show_and_cat(tmp_path):
    a, b = several_dirs(tmp_path)
    both = ["-d", a, "-d", b]
    assert run_report(*both, "show", "latest").stdout.decode().startswith("report:    gpu_2024-03-05_15-00-00\n")
    assert run_report(*both, "cat", "latest").stdout == bytes(200)
    assert run_report(*both, "show", "adsp").stdout == run_report("-d", a, "show", "adsp").stdout
    # The newest modem report: of one second in both, the later modification time.
    assert run_report(*both, "cat", "latest", "modem").stdout == bytes(100)
    r = run_report(*both, "show", "modem" + STAMP_A, check_rc=2)
    assert r.stderr.decode() == (f"trevanolix-report: crash report modem{STAMP_A} is in {a} and in {b}: give one -d"
                                 " (trevanolix-report --help lists the commands)\n") and not r.stdout
    r = run_report(*both, "cat", "modem" + STAMP_A, check_rc=2)
    assert r.stderr.decode().count("\n") == 1


def test_an_unreadable_directory_among_several(tmp_path):
    a, b = several_dirs(tmp_path)
    missing = tmp_path / "missing"
    args = ["-d", a, "-d", missing, "-d", b]
    error = f"trevanolix-report: cannot open {missing}: No such file or directory\n"
    def steady(out: bytes) -> bytes:
        # The free space moves with whatever else writes to the machine's disk.
        return re.sub(rb'(file system  .*|"(available|used)" : \d+)', b"", out)

    for command in (["list"], ["list", "--json"], ["list", "--json-lines"], ["list", "--json-lines", "--unsorted"],
                    ["summary"], ["summary", "--json"], ["show", "latest"]):
        r = run_report(*args, *command, check_rc=1)
        assert r.stderr.decode() == error, command
        assert steady(r.stdout) == steady(run_report("-d", a, "-d", b, *command).stdout), command
    # Alone, it is today's one line and nothing else.
    r = run_report("-d", missing, "list", check_rc=1)
    assert (r.stdout, r.stderr.decode()) == (b"", error)


# ------------------------------------------------------------------ filters

NOW = int(time.time())


def utc_stem(subsystem, t):
    return subsystem + time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(t))


FILTER_FILES = {
    ci_name("modem_2024-03-04_23-59-59"): crashinfo(b"a"),
    ci_name("modem_2024-03-05_00-00-00"): crashinfo(b"b"), cd_name("modem_2024-03-05_00-00-00"): b"x",
    ci_name("adsp_2024-03-05_14-07-09"): crashinfo(b"c", kept=(1, 2)), cd_name("adsp_2024-03-05_14-07-09"): b"x",
    ci_name("modem_2024-03-05_14-07-10"): b"", cd_name("gpu_2024-03-06_00-00-00"): b"x",
    ci_name(utc_stem("modem", NOW - 7200)): crashinfo(b"two hours ago"),
    ci_name(utc_stem("modem", NOW - 60)): crashinfo(b"a minute ago"),
}
FILTERS = [
    # args, stems listed (newest first)
    (["--since", "2024-03-05"], ["modem@-60", "modem@-7200", "gpu_2024-03-06_00-00-00", "modem_2024-03-05_14-07-10",
                                 "adsp_2024-03-05_14-07-09", "modem_2024-03-05_00-00-00"]),
    (["--until", "2024-03-05"], ["modem_2024-03-05_00-00-00", "modem_2024-03-04_23-59-59"]),
    (["--since", "2024-03-05 14:07", "--until", "2024-03-05 14:07:09"], ["adsp_2024-03-05_14-07-09"]),
    (["--since=2024-03-05 14:07:10", "--until=2024-03-06 00:00"], ["gpu_2024-03-06_00-00-00",
                                                                   "modem_2024-03-05_14-07-10"]),
    (["--since", "2024-03-05 14:07:11", "--until", "2024-03-05 23:59:59"], []),
    (["--since", "-1h"], ["modem@-60"]),
    (["--since", "-3h", "--until", "-1h"], ["modem@-7200"]),
    (["--since", "-1d", "--until", "-5s"], ["modem@-60", "modem@-7200"]),
    (["--state", "complete"], ["modem_2024-03-05_00-00-00"]),
    (["--state", "no coredump", "--state", "damaged"], ["modem@-60", "modem@-7200", "modem_2024-03-05_14-07-10",
                                                         "modem_2024-03-04_23-59-59"]),
    (["--state", "no_crashinfo", "--state", "truncated", "--until", "2024-03-05 23:00"], ["adsp_2024-03-05_14-07-09"]),
    (["--state", "stopped"], []),
]


@pytest.mark.parametrize("args,expected", FILTERS, ids=[" ".join(f[0]) for f in FILTERS])
def test_filters(tmp_path, args, expected):
    dump = make_dir(tmp_path, FILTER_FILES)
    expected = [utc_stem(e.split("@")[0], NOW + int(e.split("@")[1])) if "@" in e else e for e in expected]
    doc = json.loads(run_report("-d", dump, "list", "--json", *args).stdout)
    assert [r["stem"] for r in doc["reports"]] == expected
    assert [r["stem"] for r in json_lines("-d", dump, *args)] == expected
    assert sorted(r["stem"] for r in json_lines("-d", dump, "--unsorted", *args)) == sorted(expected)
    text = run_report("-d", dump, "list", *args).stdout.decode().splitlines()
    if expected:
        when = [f"{e[-19:-9]} {e[-8:].replace('-', ':')}" for e in expected]
        assert text[0] == HEADER and [line[:19] for line in text[1:]] == when
    else:
        assert text == [f"no matching crash reports in {dump}"]
    summary = json.loads(run_report("-d", dump, "summary", "--json", *args).stdout)
    assert summary["totals"]["reports"] == len(expected)
    assert sum(s["reports"] for s in summary["subsystems"]) == len(expected)
    # With a subsystem too.
    modem = [e for e in expected if e.startswith("modem_")]
    assert [r["stem"] for r in json_lines("-d", dump, *args, "modem")] == modem


def test_show_and_cat_a_subsystem(tmp_path):
    files, _, _ = FIXTURES["several subsystems, ties broken by modification time"]
    dump = make_dir(tmp_path, files)
    for command in ("show", "cat"):
        for subsystem in ("modem", "adsp", "gpu_fw"):
            assert (run_report("-d", dump, command, subsystem).stdout ==
                    run_report("-d", dump, command, "latest", subsystem).stdout), (command, subsystem)
    # Anything that does not end in a stamp is a subsystem; a stem that is not there is no report.
    r = run_report("-d", dump, "show", "modem_2024-03-05", check_rc=1)
    assert r.stderr.decode() == f"trevanolix-report: no crash reports of modem_2024-03-05 in {dump}\n"
    r = run_report("-d", dump, "show", "modem_2024-03-05_00-00-00", check_rc=1)
    assert r.stderr.decode() == f"trevanolix-report: no crash report modem_2024-03-05_00-00-00 in {dump}\n"


# ------------------------------------------------------------------ a live directory


def test_listing_while_the_daemon_captures_and_prunes(sim, start_daemon, tmp_path):
    dump = tmp_path / "dumps"
    (dump / "coredump").mkdir(parents=True)
    nodes = ["trvx_modem", "trvx_adsp"]
    sim.create_node(*nodes)
    d = start_daemon("-d", str(dump), "-c", "3")
    for n in nodes:
        d.wait_for_log(rf"^add dev: {n}, fd:\d+$")
        sim.wait_open(n)

    stop = threading.Event()
    problems: list = []
    listings = [0]
    seen_reports = [False]

    def keep_listing():
        while not stop.is_set():
            for args in (["list", "--json"], ["summary", "--json"], ["list"], ["list", "--json-lines"],
                         ["list", "--json-lines", "--unsorted"]):
                r = run_report("-d", dump, *args, check_rc=None)
                if r.returncode != 0 or r.stderr:
                    problems.append((args, r.returncode, r.stderr))
                    continue
                if "--json-lines" in args:
                    stems = [json.loads(line)["stem"] for line in r.stdout.decode().splitlines()]
                    if len(stems) != len(set(stems)):
                        problems.append((args, "a report twice"))
                if args == ["list", "--json"]:
                    reports = json.loads(r.stdout)["reports"]
                    seen_reports[0] = seen_reports[0] or bool(reports)
                    for rep in reports:
                        if set(rep) != REPORT_KEYS or rep["subsystem"] not in ("modem", "adsp"):
                            problems.append(rep)
                listings[0] += 1

    reader = threading.Thread(target=keep_listing)
    reader.start()
    try:
        # Reports of one second share their names; spread them over a few seconds so pruning runs.
        deadline = time.monotonic() + 4.5
        queued = 0
        while time.monotonic() < deadline:
            for n in nodes:
                sim.queue_report(n, reason=f"crash {queued}", body=512 << 10, pattern="random", seed=queued)
                queued += 1
            for n in nodes:
                sim.wait_consumed(n, timeout=10)
            time.sleep(0.2)
    finally:
        stop.set()
        reader.join(60)
    assert not problems, problems[:5]
    assert listings[0] >= 5 and seen_reports[0]

    # One more report each, in a second of its own: its files outlive whatever pruning it causes.
    time.sleep(1.1)
    mark = d.mark()
    for n in nodes:
        sim.queue_report(n, reason="last", body=512 << 10)
        d.wait_for_log(rf"^register_artifacts: crashinfo_{n[5:]}_", since=mark, timeout=10)

    # Quiet again: the listing is exactly what is on disk, at most three reports per subsystem.
    reports = listing(dump)
    on_disk = {p.name[len("crashinfo_"):-4] for p in dump.glob("crashinfo_*")}
    assert {r["stem"] for r in reports} == on_disk | {p.name[len("coredump_"):-4] for p in
                                                       (dump / "coredump").iterdir()}
    # Reports of one second share their files, so pruning one of them can leave fewer than three.
    assert 2 <= len(reports) <= 6
    assert [r["reason"] for r in reports[:2]] == ["last", "last"]
    assert all(r["state"] == "complete" and r["coredump"]["size"] == 512 << 10 for r in reports)
    assert any(m.startswith("remove: ") for m in d.messages("V"))
