"""trevanolix-report over a dump directory that others may write to: planted entries are
counted, never followed or read; firmware text never reaches a terminal raw; stored bytes are
never written to a terminal."""

from __future__ import annotations

import errno
import json
import os
import re
import subprocess

import pytest

import harness
from planted import KINDS_WITH_DEVICE, SECRET, outside_dir, plant, snapshot
from test_report import STAMP_A, cd_name, ci_name, crashinfo, make_dir, report_binary

MODEM = "modem" + STAMP_A
GPU = "gpu_2024-03-04_10-00-00"

# Nothing the tool runs on may take long: a FIFO opened for reading would block for good.
TIMEOUT = 10

# A reason as crashing firmware may send it: a terminal title, a clear, a C1 CSI, bidirectional
# overrides and bytes that are not UTF-8.
HOSTILE_REASON = (b"pwn \x1b]0;title\x07\x1b[2J \xc2\x9b[31m \xe2\x80\xae rlo \xe2\x81\xa6 lri"
                  b" \xff\xfe end \\x41 \x7f")
HOSTILE_SHOWN = (b"crash_reason: pwn \\x1B]0;title\\x07\\x1B[2J \\xC2\\x9B[31m \\xE2\\x80\\xAE rlo"
                 b" \\xE2\\x81\\xA6 lri \\xFF\\xFE end \\\\x41 \\x7F\n")

RAW_CONTROL = re.compile(rb"[\x00-\x08\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]")


def run(dump, *args, stdout=subprocess.PIPE):
    return subprocess.run(harness.target_command(report_binary(), "-d", str(dump), *args), stdout=stdout,
                          stderr=subprocess.PIPE, env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"},
                          timeout=harness.scaled(TIMEOUT))


def assert_terminal_safe(text: bytes) -> None:
    """No control byte but TAB and line feed, no C1 or bidirectional control, valid UTF-8."""
    assert RAW_CONTROL.search(text) is None, text
    text.decode("utf-8")


def one_line_error(r, rc=1) -> str:
    assert r.returncode == rc, (r.returncode, r.stdout[-500:], r.stderr)
    err = r.stderr.decode()
    assert err.count("\n") == 1 and err.startswith("trevanolix-report: "), err
    return err


# ------------------------------------------------------------------ planted entries

PLACES = {"crashinfo name": ci_name(MODEM), "coredump name": cd_name(MODEM)}


@pytest.mark.parametrize("place", list(PLACES))
@pytest.mark.parametrize("kind", KINDS_WITH_DEVICE)
def test_planted_entries_are_counted_and_never_read(tmp_path, kind, place):
    outside = outside_dir(tmp_path)
    files = {ci_name(GPU): crashinfo(b"GPU hang", b"3\n"), cd_name(GPU): b"gpu dump"}
    if place == "coredump name":
        files[ci_name(MODEM)] = crashinfo(b"Watchdog bite")
    dump = make_dir(tmp_path, files)
    plant(dump / PLACES[place], kind, outside)
    before = snapshot(outside)

    runs = {tuple(args): run(dump, *args) for args in (
        ["list"], ["list", "--json"], ["summary"], ["summary", "--json"], ["show", "latest"],
        ["show", "latest", "modem"], ["show", "--raw", "latest", "modem"], ["cat", "latest", "modem"],
        ["cat", "latest", "gpu"])}
    for args, r in runs.items():
        assert SECRET not in r.stdout + r.stderr, args
    assert snapshot(outside) == before

    reports = {rep["stem"]: rep for rep in json.loads(runs[("list", "--json")].stdout)["reports"]}
    totals = json.loads(runs[("summary", "--json")].stdout)["totals"]
    assert (totals["other_entries"], totals["other_bytes"]) == (1, 0)
    assert "other        1 entry" in runs[("summary",)].stdout.decode()
    assert runs[("cat", "latest", "gpu")].stdout == b"gpu dump"
    cat_modem = runs[("cat", "latest", "modem")]
    if place == "crashinfo name":
        assert set(reports) == {GPU}
        assert runs[("show", "latest")].returncode == 0 and GPU in runs[("show", "latest")].stdout.decode()
        for args in (("show", "latest", "modem"), ("show", "--raw", "latest", "modem")):
            assert one_line_error(runs[args]).startswith("trevanolix-report: no crash reports of modem in ")
        assert one_line_error(cat_modem).startswith("trevanolix-report: no crash reports of modem in ")
    else:
        assert reports[MODEM]["state"] == "no_coredump" and reports[MODEM]["coredump"] is None
        assert "coredump:  none" in runs[("show", "latest", "modem")].stdout.decode()
        assert runs[("show", "--raw", "latest", "modem")].stdout == crashinfo(b"Watchdog bite")
        assert one_line_error(cat_modem) == f"trevanolix-report: crash report {MODEM} has no coredump\n"


def test_a_symlinked_coredump_directory_is_not_followed(tmp_path):
    outside = outside_dir(tmp_path)
    (outside / f"coredump_{GPU}.bin").write_bytes(SECRET)
    dump = make_dir(tmp_path, {ci_name(GPU): crashinfo(b"GPU hang")})
    (dump / "coredump").rmdir()
    os.symlink(outside, dump / "coredump")
    before = snapshot(outside)
    (rep,) = json.loads(run(dump, "list", "--json").stdout)["reports"]
    assert (rep["stem"], rep["state"], rep["coredump"]) == (GPU, "no_coredump", None)
    assert json.loads(run(dump, "summary", "--json").stdout)["totals"]["other_entries"] == 1
    r = run(dump, "cat", "latest")
    assert SECRET not in r.stdout and one_line_error(r).endswith("has no coredump\n")
    assert snapshot(outside) == before


# ------------------------------------------------------------------ firmware text


def test_show_escapes_firmware_text_and_raw_gives_its_bytes(tmp_path):
    text = crashinfo(HOSTILE_REASON + b"\n\tsecond\rline")
    dump = make_dir(tmp_path, {ci_name(MODEM): text, ci_name(GPU): crashinfo(b"fine")})
    shown = run(dump, "show", "latest", "modem")
    assert shown.returncode == 0, shown.stderr
    assert_terminal_safe(shown.stdout)
    body = shown.stdout.split(b"\n--- " + ci_name(MODEM).encode() + b"\n", 1)[1]
    assert body == HOSTILE_SHOWN[:-1] + b"\n\tsecond\\x0Dline\ncrash_count: 7\n\n"

    raw = run(dump, "show", "--raw", "latest", "modem")
    assert (raw.returncode, raw.stdout, raw.stderr) == (0, text, b"")

    for args in (["list"], ["summary"]):
        r = run(dump, *args)
        assert r.returncode == 0
        assert_terminal_safe(r.stdout)
    # JSON stays strict UTF-8 with its own escapes; the stray bytes become U+FFFD.
    doc = run(dump, "list", "--json").stdout
    doc.decode("utf-8")
    reason = next(rep for rep in json.loads(doc)["reports"] if rep["stem"] == MODEM)["reason"]
    assert reason.startswith("pwn \x1b]0;title\x07") and "\ufffd\ufffd end" in reason


@pytest.mark.parametrize("args,message", [
    (["show", "x\x1b[2J\u202ey_2024-03-05_14-07-09"],
     "no crash report x\\x1B[2J\\xE2\\x80\\xAEy_2024-03-05_14-07-09 in {dump}"),
    (["list", "mo\ndem"], None),
    (["cat", "--raw", "latest", "a\x07b"], "no crash reports of a\\x07b in {dump}"),
], ids=["ESC and RLO in a stem", "line feed in a subsystem", "BEL in a subsystem"])
def test_messages_escape_the_names_they_quote(tmp_path, args, message):
    dump = make_dir(tmp_path, {ci_name(GPU): crashinfo(b"x")})
    r = run(dump, *args)
    assert_terminal_safe(r.stdout + r.stderr)
    if message is None:  # not an error: the empty listing names the subsystem
        assert r.returncode == 0 and r.stdout.decode() == f"no crash reports of mo\\x0Adem in {dump}\n"
    else:
        assert one_line_error(r) == f"trevanolix-report: {message.format(dump=dump)}\n"


# ------------------------------------------------------------------ a terminal on standard output


def read_pty(master: int) -> bytes:
    os.set_blocking(master, False)
    out = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except BlockingIOError:
            return out
        except OSError as e:  # EIO once the other side is closed and drained
            assert e.errno == errno.EIO
            return out
        if not chunk:
            return out
        out += chunk


@pytest.mark.parametrize("args,refused", [
    (["cat", "latest"], True),
    (["cat", "--raw", "latest"], True),
    (["show", "--raw", "latest"], True),
    (["show", "latest"], False),
], ids=lambda v: " ".join(v) if isinstance(v, list) else ("refused" if v else "shown"))
def test_stored_bytes_are_never_written_to_a_terminal(tmp_path, args, refused):
    dump = make_dir(tmp_path, {ci_name(MODEM): crashinfo(HOSTILE_REASON), cd_name(MODEM): b"\x1b[2J dump"})
    master, slave = os.openpty()
    try:
        r = run(dump, *args, stdout=slave)
        os.close(slave)
        slave = -1
        shown = read_pty(master)
    finally:
        if slave >= 0:
            os.close(slave)
        os.close(master)
    if refused:
        err = one_line_error(r)
        assert "terminal" in err and "redirect" in err
        assert shown == b""
    else:
        assert r.returncode == 0, r.stderr
        # The terminal turns each line feed into CR LF.
        assert_terminal_safe(shown.replace(b"\r\n", b"\n"))
        assert HOSTILE_SHOWN.rstrip(b"\n") in shown
