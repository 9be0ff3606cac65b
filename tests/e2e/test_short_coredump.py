"""A coredump that holds less than its header announced says so in its crashinfo file, whatever
ended it: a failed read, a failed write or an early end of the data; the report tool shows such
a report as truncated. A crashinfo file that cannot be created is not announced."""

from __future__ import annotations

import json

import pytest

import harness
import reliability as rl
from guard_support import COMPRESS, compressed_coredump, zstd_decompress
from test_report import run_report

NODE = "trvx_modem"
SUB = "modem"
BUF = harness.BODY_READ_SIZE


def stamp_property(d):
    path = d.property_dir / rl.STAMP_PROPERTY
    return path.read_text() if path.exists() else None


# id, what is queued, the coredump directory on a small file system, compressed, body bytes
# the coredump is to hold (None: the whole body, and no line).
CASES = [
    ("failed-read", dict(body=300_000, events=[(f"body+{BUF}", "error", "EIO")]), False, False, BUF),
    ("early-end", dict(body=300_000, events=[("body+5000", "end")]), False, False, 5000),
    ("early-end-compressed", dict(body=300_000, events=[(f"body+{BUF + 5000}", "end")]), False, True,
     BUF + 5000),
    # The file system of coredump/ fills up; the crashinfo file, on another one, still fits.
    ("failed-write", dict(body=1 << 20), True, False, "file"),
    ("whole", dict(body=300_000), False, False, None),
    ("whole-compressed", dict(body=300_000), False, True, None),
    ("longer", dict(body=1500, coredump_size=1000), False, False, None),
]


@pytest.mark.parametrize("queue, small_coredump_dir, compressed, held",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_short_coredump_line_and_the_tools_state(sim, tmp_path, small_fs, queue, small_coredump_dir, compressed,
                                                  held):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps", coredump=not small_coredump_dir)
    if small_coredump_dir:
        small_fs("256k", name="dumps/coredump")
    d = rl.start_watched(tmp_path, sim=sim, dump_dir=dump_dir, make_dirs=False,
                         props={COMPRESS: "zstd"} if compressed else {}, nodes=("trvx_modem",))
    ans = sim.queue_report(NODE, reason="short or not", pattern="counter", **queue)
    stem = rl.captured(d, SUB)
    harness.wait_until(lambda: stamp_property(d) == stem[len(SUB):], what="stamp published")

    if compressed:
        kept = zstd_decompress(compressed_coredump(dump_dir, stem))
    else:
        kept = rl.coredump(dump_dir, stem).read_bytes()
    announced = queue.get("coredump_size", queue["body"])
    if held == "file":
        held = len(kept)
        assert 0 < held < announced
        assert any(m.startswith(f"writing file: {rl.coredump(dump_dir, stem)} failed: No space left on device")
                   for m in d.messages("E"))
    # HELD is what the coredump really holds, decompressed.
    assert kept == harness.expected_body(held if held is not None else queue["body"])
    short_line = f"coredump_short: {held} of {announced}\n" if held is not None else ""
    assert rl.crashinfo(dump_dir, stem).read_text() == \
        f"crash_reason: short or not\ncrash_count: {ans['report_count']}\n\n{short_line}"

    state = "truncated" if held is not None else "complete"
    (report,) = json.loads(run_report("-d", dump_dir, "list", "--json").stdout)["reports"]
    assert report["state"] == state
    rows = run_report("-d", dump_dir, "list").stdout.decode().splitlines()
    state_column = slice(47, 59)  # after the time, subsystem, size, zstd mark and count columns
    assert len(rows) == 2 and rows[1][state_column].rstrip() == state, rows
    shown = run_report("-d", dump_dir, "show", stem).stdout.decode()
    assert (f"the coredump holds {held} of {announced} bytes announced" in shown) == (held is not None), shown


def test_crashinfo_file_that_cannot_be_created_is_not_announced(sim, start_daemon, tmp_path, small_fs):
    """The coredump takes the last free inode: it stays, the crashinfo file fails, and the
    property names nothing."""
    fs = small_fs("1m", "nr_inodes=3")  # the root, coredump/ and the coredump file
    dump_dir = rl.make_dump_dir(fs.path)
    d = start_daemon("-d", str(dump_dir))
    rl.watch(sim, d, NODE)
    sim.queue_report(NODE, reason="nowhere to go", body=1000)
    m = d.wait_for_log(rf"^unable to create crashinfo file:{dump_dir}/crashinfo_({SUB}{rl.STAMP})\.txt: "
                       r"No space left on device$", severity="E")
    stem = m.group(1)
    # The capture's closing record comes after the point where the stamp would be published.
    d.wait_for_log(rf"^captured dev: {NODE} time: {stem[len(SUB):]} kept: 1000 read: 1000 ", severity="I")
    assert stamp_property(d) is None
    assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(1000)
    assert not any(m.startswith("register_artifacts: ") for m in d.messages("V"))
    assert d.running()
