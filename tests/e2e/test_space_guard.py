"""The space guard through the real daemon: off unless a limit is set, each limit alone and
together, orphans first, the newest report of every subsystem kept, a coredump cut to fit with
the device's stream left where the next report starts, the guard at start-up, a header that
announces far more than it delivers, and files the daemon did not write."""

from __future__ import annotations

import os
import random
import time

import pytest

import harness
import reliability as rl
from guard_support import (BUFFER, CAPTURED, COMPRESS, CRASHINFO_RESERVE, KEEP_FREE, MAX_USE, T0, MiB, capture,
                           compressed_coredump, crashinfo_lines, zstd_decompress,
                           expected_removals, free_of, guard_records, messages_since, next_second,
                           removal_paths, store_report, use_of)

NODE = "trvx_modem"
SUB = "modem"


def dump_dir_on(tmp_path, small_fs, fs_size):
    """A dump directory on a tmpfs of fs_size, or (None) on the test's own file system."""
    return rl.make_dump_dir(small_fs(fs_size).path if fs_size else tmp_path / "dumps")


def no_trouble(d):
    return [m for m in d.messages() if m.startswith(("writing file", "error on write", "Mismatch"))]


# ------------------------------------------------------------------ off


@pytest.mark.parametrize("props, not_numbers", [
    ({}, []),
    ({MAX_USE: 0, KEEP_FREE: 0}, []),
    ({MAX_USE: -3}, [MAX_USE]),
    ({KEEP_FREE: "lots"}, [KEEP_FREE]),
    ({MAX_USE: "", KEEP_FREE: "-1"}, [KEEP_FREE]),
], ids=["unset", "zero", "negative", "not-a-number", "empty"])
def test_guard_off_leaves_space_to_max_count_and_the_disk(sim, watched_daemon, tmp_path, small_fs, props,
                                                          not_numbers):
    """Off: only max_count prunes, and a body that does not fit meets the full disk as it
    always did."""
    dump_dir = dump_dir_on(tmp_path, small_fs, "4m")
    old = [store_report(dump_dir, SUB, i, MiB) for i in range(3)]
    d = watched_daemon("-c", "3", dump_dir=dump_dir, make_dirs=False, props=props, nodes=[NODE])
    sim.set_attr(NODE, "content", "7")
    first, mark = capture(sim, d, NODE, 512 << 10, pattern="counter", seed=1)
    assert (first.kept, first.read) == (512 << 10, 512 << 10)
    assert rl.coredump(dump_dir, first.stem).read_bytes() == harness.expected_body(512 << 10, "counter", 1)
    assert rl.crashinfo(dump_dir, first.stem).read_bytes() == b"crash_reason: report on trvx_modem\ncrash_count: 7\n"
    assert [m for m in messages_since(d, mark) if m.startswith("remove: ")] == [
        f"remove: {rl.coredump(dump_dir, old[0])}", f"remove: {rl.crashinfo(dump_dir, old[0])}"]

    # Nothing is removed to make room: the disk fills in the middle of the body.
    next_second(first.stem)
    mark = d.mark()
    sim.queue_report(NODE, reason="too big", body=3 * MiB)
    d.wait_for_log(r"^writing file: .* failed: No space left on device$", since=mark, severity="E")
    d.wait_for_log(r"^register_artifacts: crashinfo_modem_", since=mark)
    assert [m for m in messages_since(d, mark) if m.startswith("remove: ")] == [
        f"remove: {rl.coredump(dump_dir, old[1])}", f"remove: {rl.crashinfo(dump_dir, old[1])}"]
    assert not any("space guard" in m for m in d.messages())
    # A value that is not a number in its range is told once, at start-up.
    assert d.messages("W") == [f"not a number in its range: {key}={props[key]}" for key in not_numbers]
    assert d.running()


# ------------------------------------------------------------------ each limit


# Stored: modem t0, adsp t1, modem t2, adsp t3, modem t4, 1 MiB each; the newest of each
# subsystem (modem t4, adsp t3) stays whatever the limits say. The stored reports are within the
# limits at start-up; the incoming modem report needs room.
@pytest.mark.parametrize("fs_size, props, held, incoming, removed", [
    ("64m", {MAX_USE: 6}, False, 3 * MiB // 2, [0]),
    ("64m", {MAX_USE: 6}, False, 5 * MiB // 2, [0, 1]),
    ("16m", {KEEP_FREE: 10}, False, 3 * MiB // 2, [0]),
    ("16m", {MAX_USE: 6, KEEP_FREE: 1}, False, 3 * MiB // 2, [0]),
    ("16m", {MAX_USE: 40, KEEP_FREE: 10}, False, 5 * MiB // 2, [0, 1]),
    # The oldest coredump is held open by a reader: removing it frees nothing yet, but the room
    # is counted from its size, so the guard does not go on removing.
    ("16m", {KEEP_FREE: 10}, True, 3 * MiB // 2, [0]),
], ids=["max-use", "max-use-two-go", "keep-free", "both-max-use-binds", "both-keep-free-binds", "held-open"])
def test_each_limit_removes_the_oldest_reports_until_the_report_fits(sim, watched_daemon, tmp_path, small_fs,
                                                                     fs_size, props, held, incoming, removed):
    dump_dir = dump_dir_on(tmp_path, small_fs, fs_size)
    stored = [store_report(dump_dir, ("modem", "adsp")[i % 2], i, MiB) for i in range(5)]
    d = watched_daemon("-c", "3", dump_dir=dump_dir, make_dirs=False, props=props, nodes=[NODE])
    assert guard_records(d.messages()) == [], "start-up found the stored reports within the limits"
    reader = open(rl.coredump(dump_dir, stored[0]), "rb") if held else None
    try:
        want = expected_removals(dump_dir, [("report", stored[i]) for i in removed], use_of(dump_dir),
                                 free_of(dump_dir))
        new, mark = capture(sim, d, NODE, incoming, pattern="random", seed=4)
    finally:
        if reader:
            reader.close()
    after = messages_since(d, mark)
    assert guard_records(after) == want
    # The guard runs before the copy. The removed reports left the index: modem is back at
    # max_count (3) with the new report, and nothing is pruned a second time.
    assert after.index(want[-1]) < after.index(f"generate coredump, dev: {NODE} time: {new.stem[len(SUB):]}")
    assert [m for m in after if m.startswith("remove: ")] == [m for m in want if m.startswith("remove: ")]
    gone = {stored[i] for i in removed}
    for stem in stored:
        assert rl.crashinfo(dump_dir, stem).exists() == (stem not in gone), stem
        assert rl.coredump(dump_dir, stem).exists() == (stem not in gone), stem
    assert (new.kept, new.read) == (incoming, incoming)
    assert rl.coredump(dump_dir, new.stem).read_bytes() == harness.expected_body(incoming, "random", 4)
    assert not any(line.startswith("coredump_kept") for line in crashinfo_lines(dump_dir, new.stem))
    if MAX_USE in props:
        assert use_of(dump_dir) <= props[MAX_USE] * MiB
    if KEEP_FREE in props and not held:
        assert free_of(dump_dir) >= props[KEEP_FREE] * MiB
    assert d.messages("W") == [] and d.messages("E") == []


def test_header_only_report_makes_room_for_its_crashinfo_file(sim, watched_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    reports = [store_report(dump_dir, SUB, i, MiB) for i in range(2)]
    # Use 32 KiB below the limit: within it at start-up, short of the crashinfo file's reserve.
    (dump_dir / "foreign").write_bytes(b"f" * (5 * MiB - 32 * 1024 - use_of(dump_dir)))
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={MAX_USE: 5}, nodes=[NODE])
    assert guard_records(d.messages()) == []
    want = expected_removals(dump_dir, [("report", reports[0])], use_of(dump_dir), 0)
    got, mark = capture(sim, d, NODE, 0, reason="header only")
    assert [m.split(", free: ")[0] for m in guard_records(messages_since(d, mark))] == \
        [m.split(", free: ")[0] for m in want]
    assert (got.kept, got.read) == (0, 0)
    assert crashinfo_lines(dump_dir, got.stem)[0] == "crash_reason: header only"
    assert rl.crashinfo(dump_dir, reports[1]).exists()
    assert use_of(dump_dir) <= 5 * MiB


# ------------------------------------------------------------------ start-up and orphans


def test_startup_removes_orphan_coredumps_first_oldest_first_then_reports(sim, watched_daemon, tmp_path):
    """Coredumps without a crashinfo file go first, by modification time, not by stamp; then
    whole reports, oldest first. All of it before a node is watched."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    reports = [store_report(dump_dir, SUB, i, MiB) for i in range(3)]
    # Older stamp but newer file, and the other way round; one of each coredump form.
    late = store_report(dump_dir, "adsp", -50, MiB, crashinfo=False, mtime=T0 + 500)
    early = store_report(dump_dir, "wlan", 400, MiB, crashinfo=False, compressed=True, mtime=T0 - 100)
    use, free = use_of(dump_dir), free_of(dump_dir)
    # 5 MiB stored, 3 MiB allowed: both orphans and the oldest report go.
    want = expected_removals(dump_dir, [("orphan coredump", early), ("orphan coredump", late),
                                        ("report", reports[0])], use, free)
    sim.create_node(NODE)  # present before the loop is set up, so it is added after the guard ran
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={MAX_USE: 3}, nodes=())
    d.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
    messages = messages_since(d, 0)
    got = guard_records(messages)
    # The free figure is the file system's and moves with other writers: compare it loosely.
    assert [m.split(", free: ")[0] for m in got] == [m.split(", free: ")[0] for m in want]
    assert [m for m in got if m.startswith("remove: ")] == [m for m in want if m.startswith("remove: ")]
    assert messages.index(got[-1]) < next(i for i, m in enumerate(messages) if m.startswith("add dev: "))
    assert sorted(os.listdir(dump_dir / "coredump")) == sorted(
        f"coredump_{s}.bin" for s in reports[1:])
    assert use_of(dump_dir) <= 3 * MiB


# ------------------------------------------------------------------ what stays


def test_newest_reports_stay_even_when_they_alone_break_the_limit(sim, watched_daemon, tmp_path):
    """The newest report of each subsystem stays, and so does every record that shares its stem
    (a second crashinfo name of the same report, found at start-up as the oldest of all). When
    only those are left, the incoming coredump keeps nothing; the stream stays aligned and the
    next report, with another newest report in place, makes room again."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    modem_old = store_report(dump_dir, SUB, 0, 2 * MiB)
    modem_new = store_report(dump_dir, SUB, 1, 2 * MiB)
    adsp = store_report(dump_dir, "adsp", 2, 2 * MiB)
    alias = dump_dir / f"crashinfo_{adsp}.old"  # registers adsp's stem once more, as the oldest record
    alias.write_text("crash_reason: stored\n")
    os.utime(alias, (T0 - 1000,) * 2)
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={MAX_USE: 3}, nodes=(NODE, "trvx_adsp"))
    got = guard_records(d.messages())
    assert [m.split(", use:")[0] for m in got if m.startswith("space guard")] == [
        f"space guard: removing report {modem_old}"]
    for stem in (modem_new, adsp):
        assert rl.crashinfo(dump_dir, stem).exists() and rl.coredump(dump_dir, stem).exists()
    assert alias.exists()

    sim.set_attr(NODE, "content", "7")
    cut, mark = capture(sim, d, NODE, MiB, reason="no room")
    assert (cut.kept, cut.read) == (0, MiB)
    assert rl.coredump(dump_dir, cut.stem).read_bytes() == b""
    assert rl.crashinfo(dump_dir, cut.stem).read_text() == \
        f"crash_reason: no room\ncrash_count: 7\ncoredump_kept: 0 of {MiB}\n"
    assert d.messages("W") == [
        f"space guard: coredump cut to 0 of {MiB} bytes read: {rl.coredump(dump_dir, cut.stem)}"]
    assert guard_records(messages_since(d, mark)) == []

    # modem's newest is now the cut report, so modem_new may go.
    want = removal_paths(dump_dir, modem_new)
    nxt, mark = capture(sim, d, "trvx_adsp", 512 << 10, pattern="counter", seed=9)
    assert [m for m in messages_since(d, mark) if m.startswith("remove: ")] == want
    assert rl.coredump(dump_dir, nxt.stem).read_bytes() == harness.expected_body(512 << 10, "counter", 9)
    assert sim.writes(NODE) == [] and sim.writes("trvx_adsp") == []
    assert sim.state(NODE)["reports"] == 0
    assert no_trouble(d) == []


def test_files_the_daemon_did_not_write_count_but_stay(sim, watched_daemon, tmp_path):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    foreign = {
        dump_dir / "notes.txt": 2 * MiB,
        dump_dir / "crashinfo_modem.txt": 100,  # too short for a stem: never indexed
        dump_dir / "coredump" / "core.1234": MiB,
        dump_dir / "coredump" / "coredump_modem.bin": MiB,  # no stem either
    }
    for path, size in foreign.items():
        path.write_bytes(b"f" * size)
    (dump_dir / "keep").mkdir()
    (dump_dir / "keep" / "big").write_bytes(b"k" * (3 * MiB))  # below the directories: not counted
    os.symlink(dump_dir / "keep" / "big", dump_dir / "coredump" / "link")  # not a regular file
    reports = [store_report(dump_dir, SUB, i, MiB) for i in range(2)]
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={MAX_USE: 7}, nodes=[NODE])
    assert guard_records(d.messages()) == []

    use = use_of(dump_dir)
    assert use == 6 * MiB + 100 + 2 * len("crash_reason: stored\n")
    want = expected_removals(dump_dir, [("report", reports[0])], use, 0)
    first, mark = capture(sim, d, NODE, 3 * MiB // 2)
    got = guard_records(messages_since(d, mark))
    assert [m.split(", free: ")[0] for m in got] == [m.split(", free: ")[0] for m in want]
    assert first.kept == 3 * MiB // 2

    # Now only the newest report and the foreign files are left besides modem's report t1.
    next_second(first.stem)
    second, mark = capture(sim, d, NODE, 3 * MiB)
    got = guard_records(messages_since(d, mark))
    assert [m.split(", use:")[0] for m in got if m.startswith("space guard")] == [
        f"space guard: removing report {reports[1]}"]
    # The copy kept what the limit left once the foreign files and the newest report counted.
    before_copy = use_of(dump_dir) - second.kept - rl.crashinfo(dump_dir, second.stem).stat().st_size
    assert 0 < second.kept == 7 * MiB - before_copy - CRASHINFO_RESERVE
    for path, size in foreign.items():
        assert path.stat().st_size == size, path
    assert (dump_dir / "keep" / "big").exists() and os.path.islink(dump_dir / "coredump" / "link")
    assert use_of(dump_dir) <= 7 * MiB


# ------------------------------------------------------------------ cut to fit


@pytest.mark.parametrize("fs_size, props, body, announced, kept", [
    (None, {MAX_USE: 2}, 3 * MiB, None, 2 * MiB - CRASHINFO_RESERVE),
    ("8m", {KEEP_FREE: 6}, 3 * MiB, None, 2 * MiB - CRASHINFO_RESERVE),
    # Longer than announced: the guard made room for what was announced, the copy still stops
    # at the limit, and the mismatch record counts every byte read.
    (None, {MAX_USE: 2}, 3 * MiB, MiB, 2 * MiB - CRASHINFO_RESERVE),
    # Short reads: the limit falls inside one of them.
    (None, {MAX_USE: 1}, MiB + 5, None, MiB - CRASHINFO_RESERVE),
], ids=["max-use", "keep-free", "longer-than-announced", "short-reads"])
def test_cut_coredump_keeps_a_prefix_and_the_next_report_starts_where_it_should(sim, watched_daemon, tmp_path,
                                                                                small_fs, fs_size, props, body,
                                                                                announced, kept):
    dump_dir = dump_dir_on(tmp_path, small_fs, fs_size)
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props=props, nodes=[NODE])
    sim.set_attr(NODE, "content", "7")
    if KEEP_FREE in props:
        kept = free_of(dump_dir) - props[KEEP_FREE] * MiB - CRASHINFO_RESERVE
    queue = dict(coredump_size=announced) if announced else {}
    if fs_size is None and props[MAX_USE] == 1:
        queue["max_read"] = 7000
    cut, mark = capture(sim, d, NODE, body, reason="cut", pattern="random", seed=2, **queue)
    path = rl.coredump(dump_dir, cut.stem)
    assert (cut.kept, cut.read) == (kept, body)
    assert path.read_bytes() == harness.expected_body(kept, "random", 2)
    assert rl.crashinfo(dump_dir, cut.stem).read_text() == \
        f"crash_reason: cut\ncrash_count: 7\ncoredump_kept: {kept} of {body}\n"
    assert d.messages("W") == [f"space guard: coredump cut to {kept} of {body} bytes read: {path}"]
    mismatch = [m for m in d.messages("E") if m.startswith("Mismatch")]
    if announced:
        assert len(mismatch) == 1 and mismatch[0].startswith(
            f"Mismatch in coredump data size: reported {announced} read {body}")
    else:
        assert mismatch == []
    if MAX_USE in props:
        assert use_of(dump_dir) <= props[MAX_USE] * MiB
    else:
        assert free_of(dump_dir) >= props[KEEP_FREE] * MiB

    # The rest of the body was read and dropped: the next report is read from its header, whole.
    os.remove(path)
    nxt, _ = capture(sim, d, NODE, 100_000, reason="next", pattern="counter", seed=3)
    assert rl.coredump(dump_dir, nxt.stem).read_bytes() == harness.expected_body(100_000, "counter", 3)
    assert rl.crashinfo(dump_dir, nxt.stem).read_text() == "crash_reason: next\ncrash_count: 7\n"
    assert sim.writes(NODE) == [] and sim.state(NODE)["reports"] == 0
    assert [m for m in d.messages("E") if not m.startswith("Mismatch")] == []


@pytest.mark.parametrize("compress", [None, "zstd"])
def test_room_runs_out_between_two_checks_and_more_is_made(sim, watched_daemon, tmp_path, compress):
    """Room is made a stretch at a time. When the room made last time ends just past a stretch
    and a read straddles that end, the guard is asked again instead of the coredump being cut
    while reports that may go are still there."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    stored = [store_report(dump_dir, ("modem", "adsp")[i % 2], i, 3 * MiB) for i in range(6)]
    stretch = 8 * MiB
    read = 100_000  # reads that do not divide the stretch: one of them straddles its end
    # The first check leaves a room just above one stretch, less than one read beyond it.
    slack = 5_000
    (dump_dir / "foreign").write_bytes(b"f" * (40 * MiB - stretch - CRASHINFO_RESERVE - slack - use_of(dump_dir)))
    props = {MAX_USE: 40}
    if compress:
        props[COMPRESS] = compress
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props=props, nodes=[NODE])
    assert guard_records(d.messages()) == []
    body = 20 * MiB
    got, mark = capture(sim, d, NODE, body, pattern="random", seed=12, max_read=read)
    assert (got.kept, got.read) == (body, body), "cut while reports that may go were left"
    assert d.messages("W") == []
    removed = [m.split()[4].rstrip(",") for m in guard_records(messages_since(d, mark))
               if m.startswith("space guard")]
    assert 0 < len(removed) < 5 and removed == stored[:len(removed)]
    assert use_of(dump_dir) <= 40 * MiB


# ------------------------------------------------------------------ a corrupt size


@pytest.mark.parametrize("fs_size, props", [
    (None, {MAX_USE: 40}),
    ("64m", {KEEP_FREE: 24}),
], ids=["max-use", "keep-free"])
def test_header_announcing_an_enormous_size_does_not_purge_the_stored_reports(sim, watched_daemon, tmp_path,
                                                                              small_fs, fs_size, props):
    dump_dir = dump_dir_on(tmp_path, small_fs, fs_size)
    stored = [store_report(dump_dir, ("modem", "adsp")[i % 2], i, 4 * MiB) for i in range(6)]
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props=props, nodes=[NODE])
    got, mark = capture(sim, d, NODE, 100_000, coredump_size=1 << 40, pattern="counter")
    assert (got.kept, got.read) == (100_000, 100_000)
    assert guard_records(messages_since(d, mark)) == []
    assert all(rl.coredump(dump_dir, s).exists() and rl.crashinfo(dump_dir, s).exists() for s in stored)
    assert [m for m in d.messages("E") if m.startswith("Mismatch")][0].startswith(
        f"Mismatch in coredump data size: reported {1 << 40} read 100000")


# ------------------------------------------------------------------ many reports on a small disk


# TREVANOLIX_GUARD_SCALE=full: the device-sized run (a 256 MiB file system, 500 reports of 1-40
# MiB, keep_free 64 MiB). The default is the same run at a quarter of the sizes with 40 reports.
# Each report gets a stem of its own: a subsystem reports at most once a second, so the run
# takes a second per round of the five subsystems. The same run with max_use set to what
# keep_free leaves checks the other limit; "rapid" sends 100 reports as fast as they are
# captured, so that many of one subsystem share a second and rewrite the newest report's files.
SCALES = {
    "ci": dict(fs="64m", fs_mb=64, keep_free=16, reports=40, sizes=(256 << 10, 10 * MiB)),
    "full": dict(fs="256m", fs_mb=256, keep_free=64, reports=500, sizes=(MiB, 40 * MiB)),
}
NODES = ("trvx_modem", "trvx_adsp", "trvx_cdsp", "trvx_wlan", "trvx_gpu_fw")


# Compressed, the bodies are random so that the frames are as large as the bodies.
@pytest.mark.parametrize("limit", ["keep-free", "max-use", "keep-free-compressed", "keep-free-rapid"])
def test_many_reports_on_a_small_file_system_never_run_it_out_of_space(sim, watched_daemon, tmp_path, small_fs,
                                                                       limit):
    scale = SCALES[os.environ.get("TREVANOLIX_GUARD_SCALE", "ci")]
    dump_dir = dump_dir_on(tmp_path, small_fs, scale["fs"])
    keep_free = scale["keep_free"] * MiB if limit.startswith("keep-free") else 0
    max_use = (scale["fs_mb"] - scale["keep_free"]) * MiB if limit == "max-use" else None
    props = {KEEP_FREE: scale["keep_free"]} if keep_free else {MAX_USE: max_use // MiB}
    compressed = limit.endswith("compressed")
    if compressed:
        props[COMPRESS] = "zstd"
    pattern = "random" if compressed else "counter"
    coredump = compressed_coredump if compressed else rl.coredump
    paced = not limit.endswith("rapid")
    reports = scale["reports"] if paced else 100
    d = watched_daemon("-c", "50", dump_dir=dump_dir, make_dirs=False, props=props, nodes=NODES)
    log = rl.LogFollower(d.log_path)
    rng = random.Random(1223)
    newest = {}  # subsystem -> (stem, file size, bytes kept, seed)
    lowest, highest, cuts, removals, trouble = None, 0, 0, 0, []
    started = time.monotonic()
    order = []
    for k in range(reports):
        if not order:
            if paced and newest:
                next_second(stem)  # the last report's: the next round gets new stems
            order = rng.sample(NODES, len(NODES)) if paced else [rng.choice(NODES)]
        node = order.pop()
        size = rng.randint(*scale["sizes"])
        sim.queue_report(node, reason=f"report {k}", body=size, pattern=pattern, seed=k)
        # The boundary: the capture's closing record is logged after everything it wrote.
        deadline = time.monotonic() + 30
        closing = None
        while closing is None:
            for m in log.new():
                removals += m.startswith("space guard: removing ")
                trouble += [m] if m.startswith(("writing file", "error on write", "could not", "unable")) else []
                if m.startswith(f"captured dev: {node} time: "):
                    closing = m
            if closing is None:
                rl.alive(d)
                assert time.monotonic() < deadline, f"report {k} not captured"
                time.sleep(0.002)
        free = free_of(dump_dir)
        lowest = free if lowest is None else min(lowest, free)
        assert free >= keep_free - BUFFER, f"report {k}: {free} bytes free"
        use = use_of(dump_dir)
        highest = max(highest, use)
        if max_use is not None:
            assert use <= max_use + BUFFER, f"report {k}: {use} bytes used"
        got = CAPTURED.match(closing)
        sub = node[len("trvx_"):]
        stem = sub + got["stamp"]
        newest[sub] = (stem, coredump(dump_dir, stem).stat().st_size, int(got["kept"]), k)
        assert int(got["read"]) == size
        if int(got["kept"]) < size:
            # Only when nothing may go: what is left is each subsystem's newest report (this
            # subsystem's as it was before the capture) and the cut one.
            cuts += 1
            infos = [n for n in os.listdir(dump_dir) if n.startswith("crashinfo_")]
            assert len(infos) <= len(NODES) + 1, f"report {k} cut with {sorted(infos)} stored"
        for stem, file_size, _, _ in newest.values():
            assert rl.crashinfo(dump_dir, stem).exists(), f"report {k}: newest {stem} gone"
            assert coredump(dump_dir, stem).stat().st_size == file_size, f"report {k}: newest {stem} changed"
    elapsed = time.monotonic() - started
    assert trouble == []
    assert sorted(newest) == sorted(n[len("trvx_"):] for n in NODES)
    for stem, _, kept, seed in newest.values():
        if compressed:
            # A random body is slow to build here: its length and first part stand for it.
            data = zstd_decompress(compressed_coredump(dump_dir, stem))
            assert len(data) == kept and data[:65536] == harness.expected_body(65536, "random", seed)
        else:
            assert rl.coredump(dump_dir, stem).read_bytes() == harness.expected_body(kept, "counter", seed)
    # Rapid reports mostly rewrite the newest files, so how much the guard removes depends on
    # how many seconds the run spans; paced ones each need room.
    if paced:
        assert removals > reports // 2, "the guard made room for too few reports to be judged"
    print(f"\n{limit}: {reports} reports in {elapsed:.1f} s, {removals} removed by the guard, {cuts} cut;"
          f" at the boundaries lowest free {lowest} bytes (keep_free {keep_free}), highest use {highest} bytes"
          f" (max_use {max_use})")
