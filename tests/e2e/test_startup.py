"""Start-up of the real daemon: options, the count property, the clamp, the usage text,
the dump directory and the start-up scan."""

import os
import random
import signal
import stat

import pytest

import harness
import reliability as rl

USAGE = (
    "usage: trevanolix [OPTION]\n"
    "  -d  --dump-dir     Set dump directory path. Default: {dir}\n"
    "  -c  --count-max    Set max count of coredumps per subsystem (min: 3, max:50). Default: {count}\n"
    "  -h  --help         Usage info\n"
)
DEFAULT_DIR = "/data/vendor/trvxdump"


@pytest.mark.parametrize(
    "args, status, shown_dir, shown_count",
    [
        (["-h"], 0, DEFAULT_DIR, "10"),
        (["--help"], 0, DEFAULT_DIR, "10"),
        (["-x"], 2, DEFAULT_DIR, "10"),
        (["-c"], 2, DEFAULT_DIR, "10"),
        (["--dump-dir"], 2, DEFAULT_DIR, "10"),
        (["-d", "/tmp/x", "-c", "99", "-h"], 0, "/tmp/x", "99"),
        (["-c", "-1", "-h"], 0, DEFAULT_DIR, "-1"),
        (["-x", "-h"], 2, DEFAULT_DIR, "10"),
        (["-h", "-x"], 0, DEFAULT_DIR, "10"),
    ],
)
def test_usage_text_and_exit_status(run_daemon, tmp_path, args, status, shown_dir, shown_count):
    run = run_daemon(*args)
    assert run.returncode == status
    assert run.stdout == USAGE.format(dir=shown_dir, count=shown_count)
    # Nothing else happens: no record, the property is not even read.
    assert [r for r in run.records if r.severity is not None] == []


def test_usage_creates_nothing(run_daemon, tmp_path):
    target = tmp_path / "never"
    run = run_daemon("-d", str(target), "-h")
    assert run.returncode == 0
    assert not target.exists()


def test_missing_parent_of_dump_dir_is_fatal(run_daemon, tmp_path):
    target = tmp_path / "no" / "such"
    run = run_daemon("-d", str(target))
    assert run.returncode == -signal.SIGABRT
    fatal = [r for r in run.records if r.severity == "F"]
    assert [r.message for r in fatal] == [
        f"Unable to create dir: {target} errno:2: No such file or directory"
    ]
    assert not target.exists()


@pytest.mark.parametrize("umask, existing, mode", [
    (0o022, None, 0o751),
    (0o002, None, 0o771),
    (0o000, None, 0o771),
    (0o077, None, 0o700),
    (0o022, 0o700, 0o700),  # a directory that is there keeps its mode
    (0o077, 0o775, 0o775),
], ids=["umask-022", "umask-002", "umask-000", "umask-077", "existing-0700", "existing-0775"])
def test_dump_dir_is_created_with_mode_0771_less_the_umask(tmp_path, umask, existing, mode):
    target = tmp_path / "dumps"
    if existing is not None:
        target.mkdir()
        target.chmod(existing)
    old = os.umask(umask)  # the daemon inherits it
    try:
        d = rl.start_watched(tmp_path, dump_dir=target, make_dirs=False)
    finally:
        os.umask(old)
    try:
        d.wait_for_log(r"^started: ", severity="I")
        assert stat.S_IMODE(target.stat().st_mode) == mode
        assert [p.name for p in target.iterdir()] == []  # coredump/ is the init script's
    finally:
        d.stop()


def store_reports(dump_dir, subsystem, count, base_time=1_000_000):
    """count crashinfo files (and coredump files) of one subsystem with distinct mtimes;
    returns their stems, oldest first."""
    (dump_dir / "coredump").mkdir(parents=True, exist_ok=True)
    stems = [None] * count
    order = list(range(count))
    random.Random(count).shuffle(order)  # the directory order must not matter
    for i in order:
        stem = f"{subsystem}_2024-01-01_{i // 3600:02d}-{i // 60 % 60:02d}-{i % 60:02d}"
        info = dump_dir / f"crashinfo_{stem}.txt"
        info.write_text("crash_reason: stored\n")
        (dump_dir / "coredump" / f"coredump_{stem}.bin").write_bytes(b"dump")
        os.utime(info, (base_time + i * 10, base_time + i * 10))
        stems[i] = stem
    return stems


def surviving(dump_dir, stems):
    return [s for s in stems if (dump_dir / f"crashinfo_{s}.txt").exists()]


@pytest.mark.parametrize(
    "args, prop, kept",
    [
        ([], None, 10),
        (["-c", "7"], None, 7),
        (["-c", "7"], "20", 20),
        (["-c", "2"], None, 3),
        (["-c", "100"], None, 50),
        (["-c", "abc"], None, 3),
        (["-c", "0x10"], None, 16),
        (["-c", "010"], None, 8),
        (["-c", "12abc"], None, 12),
        (["-c", "-1"], None, 50),
        (["-c", str(2**32 + 3)], None, 3),
        ([], "-5", 50),
        ([], str(2**32), 3),
        (["-c", "7"], "not a number", 7),
        (["--count-max=9", "--count-max", "11"], None, 11),
    ],
)
def test_count_limit_from_options_property_and_clamp(sim, tmp_path, args, prop, kept):
    """The limit is observed where it acts: the start-up scan keeps the newest `kept`."""
    dump_dir = tmp_path / "dumps"
    stems = store_reports(dump_dir, "modem", 55)
    sim.create_node("trvx_ready")
    # The property is in place before the daemon starts.
    d = rl.start_watched(tmp_path, *args, sim=sim, dump_dir=dump_dir,
                         props=None if prop is None else {"persist.vendor.sys.trvx.max_count": prop})
    d.wait_for_log(r"^add dev: trvx_ready, fd:\d+$")
    assert surviving(dump_dir, stems) == stems[-kept:]
    assert not any((dump_dir / "coredump" / f"coredump_{s}.bin").exists() for s in stems[:-kept])


def test_startup_scan_prunes_each_subsystem_and_logs_removals_in_order(sim, start_daemon, tmp_path):
    dump_dir = tmp_path / "dumps"
    modem = store_reports(dump_dir, "modem", 5, base_time=2_000_000)
    gpu = store_reports(dump_dir, "gpu_fw", 4, base_time=1_000_000)
    # A report without its coredump file is pruned like the rest.
    (dump_dir / "coredump" / f"coredump_{modem[0]}.bin").unlink()
    (dump_dir / "unrelated.txt").write_text("x")
    sim.create_node("trvx_ready")
    d = start_daemon("-d", str(dump_dir), "-c", "3")
    d.wait_for_log(r"^add dev: trvx_ready")

    assert surviving(dump_dir, modem) == modem[2:]
    assert surviving(dump_dir, gpu) == gpu[1:]
    assert (dump_dir / "unrelated.txt").exists()
    removals = [m for m in d.messages("V") if m.startswith("remove: ")]
    # Coredump first, then crashinfo, for every pruned report.
    assert len(removals) == 2 * 3
    for bin_rec, txt_rec in zip(removals[::2], removals[1::2]):
        stem = txt_rec[len(f"remove: {dump_dir}/crashinfo_"):-len(".txt")]
        assert bin_rec == f"remove: {dump_dir}/coredump/coredump_{stem}.bin"
        assert txt_rec == f"remove: {dump_dir}/crashinfo_{stem}.txt"
    assert sorted(r[len(f"remove: {dump_dir}/crashinfo_"):-4] for r in removals[1::2]) == sorted(
        modem[:2] + gpu[:1])


def test_dump_dir_that_is_a_file_is_reported_and_startup_goes_on(sim, start_daemon, tmp_path):
    not_a_dir = tmp_path / "plain-file"
    not_a_dir.write_text("x")
    sim.create_node("trvx_modem")
    d = start_daemon("-d", str(not_a_dir))
    d.wait_for_log(r"^add dev: trvx_modem")
    assert f"could not open path: {not_a_dir} to scan for files. errno:20" in d.messages("E")


def test_readme_shows_the_usage_text_the_daemon_prints(run_daemon):
    readme = (harness.REPO_ROOT / "README.md").read_text()
    block = readme.split("```\nusage: trevanolix", 1)[1].split("```", 1)[0]
    assert "usage: trevanolix" + block == run_daemon("-h").stdout
