"""The vendor's defaults through the real daemon: each setting's build property against its persist
property, a free-space floor the file system could never give, a compression level above the
highest the daemon takes, and the shipped trevanolix.prop (accepted by scripts/check-android-build
and read by the daemon)."""

from __future__ import annotations

import re
import shutil
import subprocess

import pytest

import harness
import reliability as rl
from guard_support import COMPRESS, KEEP_FREE, MiB, capture, compressed_coredump, store_report
from test_retention_settings import field, not_a_number, startup_of

NODE = "trvx_modem"
UNSET = None
MAX_LEVEL = 8


def unknown_compress(value, taken=None):
    tail = f"ro.vendor.trvx.compress={taken} is taken" if taken else "coredumps are written uncompressed"
    return f"unknown persist.vendor.sys.trvx.compress value: {value}, {tail}"


# name: (persist key, build key, the build's value, a persist value, the field when off)
SETTINGS = {
    "keep_first": ("persist.vendor.sys.trvx.keep_first", "ro.vendor.trvx.keep_first", "1", "1", "0"),
    "max_dumps_per_hour": ("persist.vendor.sys.trvx.max_dumps_per_hour", "ro.vendor.trvx.max_dumps_per_hour",
                           "10", "5", "off"),
    "compress": (COMPRESS, "ro.vendor.trvx.compress", "zstd:3", "zstd:2", "off"),
}
VALUE = object()  # the setting's persist value


@pytest.mark.parametrize("name", list(SETTINGS))
@pytest.mark.parametrize("with_build", [False, True], ids=["no-build", "build"])
@pytest.mark.parametrize("persist", [UNSET, "", "0", VALUE, "abc", "-1"],
                         ids=["unset", "empty", "zero", "value", "abc", "negative"])
def test_build_default_against_persist(tmp_path, name, with_build, persist):
    key, build_key, build, value, off = SETTINGS[name]
    persist = value if persist is VALUE else persist
    props = {k: v for k, v in ((key, persist), (build_key, build if with_build else None)) if v is not None}
    record, warned = startup_of(tmp_path, properties=props)

    if persist not in (UNSET, "", "abc", "-1"):  # a number, 0 included, or a known compression: it wins
        shown = off if persist == "0" else persist
        expected = f"{shown} (property)"
    elif with_build:  # unset, empty or no number: the vendor's default
        expected = f"{build} (build)"
    else:
        expected = f"{off} (off)"
    assert field(record, name) == expected

    expected_warnings = []
    if persist in ("abc", "-1"):
        expected_warnings = [unknown_compress(persist, build if with_build else None) if name == "compress"
                             else not_a_number(key, persist)]
    elif persist == "0" and name == "max_dumps_per_hour":  # 0 is outside the cap's range 1..1000
        expected_warnings = [not_a_number(key, "0")]
    assert warned == expected_warnings


# ------------------------------------------------------------------ a floor that cannot be met


@pytest.mark.parametrize("key, value, refused", [
    (KEEP_FREE, "128", True),
    ("ro.vendor.trvx.keep_free_mb", "64", True),  # the size itself is not below it
    (KEEP_FREE, "9", False),
], ids=["persist-above", "build-at-size", "below"])
def test_floor_not_below_the_file_system_size_is_off(sim, watched_daemon, small_fs, key, value, refused):
    dump_dir = rl.make_dump_dir(small_fs("64M").path / "dumps")
    stored = [store_report(dump_dir, sub, i, 4096) for i in range(3) for sub in ("modem", "adsp")]
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={key: value}, nodes=[NODE])
    record = next(m for m in d.messages("I") if m.startswith("started: "))
    source = "property" if key == KEEP_FREE else "build"
    if not refused:
        assert field(record, "keep_free") == f"{int(value) * MiB} ({source})"
        assert d.messages("W") == []
        return
    assert d.messages("W") == [f"keep_free {key}={value} is not below the size of the file system (64 MiB): off"]
    assert field(record, "keep_free") == f"off ({source})"
    # Nothing stored was removed at start-up, and a new dump is kept whole.
    assert not [m for m in d.messages() if m.startswith("remove: ")]
    assert all(rl.crashinfo(dump_dir, s).exists() and rl.coredump(dump_dir, s).exists() for s in stored)
    got, _ = capture(sim, d, NODE, 8 * MiB)
    assert (got.kept, got.read) == (8 * MiB, 8 * MiB)
    assert rl.coredump(dump_dir, got.stem).stat().st_size == 8 * MiB
    assert d.messages("W") == [f"keep_free {key}={value} is not below the size of the file system (64 MiB): off"]


# ------------------------------------------------------------------ the highest compression level


def test_level_above_the_highest_is_taken_as_it(sim, watched_daemon, tmp_path):
    """zstd:19 writes the very frame zstd:8 writes, with one WARNING, and the record shows 8."""
    harness.require(shutil.which("zstd") is not None, "the zstd tool is not installed (scripts/install-deps)")
    body = bytes(range(256)) * 4096 + b"trevanolix " * 50000
    frames, records = {}, {}
    for value in ("zstd:19", f"zstd:{MAX_LEVEL}"):
        dump_dir = rl.make_dump_dir(tmp_path / f"dumps-{value.replace(':', '-')}")
        d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={COMPRESS: value},
                           nodes=[NODE] if not frames else ())
        if frames:  # the node is there already: the start-up finds it
            d.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
            sim.wait_open(NODE)
        got, _ = capture(sim, d, NODE, body)
        records[value] = next(m for m in d.messages("I") if m.startswith("started: "))
        frames[value] = (compressed_coredump(dump_dir, got.stem).read_bytes(), d.messages("W"))
        d.stop()
        sim.wait_state(NODE, lambda s: s["open"] == 0, what="node released")
    assert frames["zstd:19"][0] == frames[f"zstd:{MAX_LEVEL}"][0]
    assert frames["zstd:19"][1] == [
        f"compression level above {MAX_LEVEL}: {COMPRESS}=zstd:19, zstd:{MAX_LEVEL} is taken"]
    assert frames[f"zstd:{MAX_LEVEL}"][1] == []
    assert field(records["zstd:19"], "compress") == f"zstd:{MAX_LEVEL} (property)"


def test_readme_and_code_name_the_same_highest_level():
    settings = (harness.REPO_ROOT / "src" / "platform" / "settings.h").read_text()
    assert re.search(rf"kMaxCompressLevel = {MAX_LEVEL};", settings)
    assert f"(N from 1 to {MAX_LEVEL})" in (harness.REPO_ROOT / "README.md").read_text()
    assert f"level **{MAX_LEVEL}**" in (harness.REPO_ROOT / "docs" / "performance.md").read_text()


# ------------------------------------------------------------------ the shipped file


def shipped_properties() -> dict:
    lines = (harness.REPO_ROOT / "trevanolix.prop").read_text().splitlines()
    return dict(line.split("=", 1) for line in lines if line.strip() and not line.startswith("#"))


def test_check_android_build_accepts_the_shipped_file():
    harness.require(shutil.which("bpfmt") is not None, "bpfmt not installed (scripts/install-deps)")
    run = subprocess.run([str(harness.REPO_ROOT / "scripts" / "check-android-build")], capture_output=True,
                         text=True)
    assert run.returncode == 0, run.stderr
    shipped = " ".join(f"{k}={v}" for k, v in shipped_properties().items())
    assert f"ok    vendor defaults: trevanolix.prop sets {shipped}, named by trevanolix.mk" in run.stdout


def test_daemon_takes_the_shipped_defaults(tmp_path):
    shipped = shipped_properties()
    assert shipped == {"ro.vendor.trvx.keep_free_mb": "500", "ro.vendor.trvx.max_use_mb": "4096",
                       "ro.vendor.trvx.max_dumps_per_hour": "10"}
    record, warned = startup_of(tmp_path, properties=shipped)
    assert field(record, "max_use") == f"{4096 * MiB} (build)"
    assert field(record, "max_dumps_per_hour") == "10 (build)"
    # The floor is the file system's to judge: the test machine's may be smaller than 500 MiB.
    assert field(record, "keep_free") in (f"{500 * MiB} (build)", "off (build)")
    assert all(w.startswith("keep_free ro.vendor.trvx.keep_free_mb=500 is not below") for w in warned)


def test_readme_start_up_record_is_what_the_daemon_logs(tmp_path):
    """The README's example, every source in it, from the settings it describes."""
    readme = (harness.REPO_ROOT / "README.md").read_text()
    example = re.search(r"^started: dump_dir: /data/vendor/trvxdump .*$", readme, re.M).group(0)
    dump_dir = tmp_path / "dumps"
    (dump_dir / "coredump").mkdir(parents=True)
    for i in range(4):
        (dump_dir / f"crashinfo_modem_2024-01-01_00-00-0{i}.txt").write_text("crash_reason: stored\n")
    record, warned = startup_of(tmp_path, properties={
        "ro.vendor.trvx.max_use_mb": "4096", KEEP_FREE: "0", COMPRESS: "zstd:3",
        "ro.vendor.trvx.max_dumps_per_hour": "10"})
    assert record == example.replace("/data/vendor/trvxdump", str(dump_dir))
    assert warned == []
