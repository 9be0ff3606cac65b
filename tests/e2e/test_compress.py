"""Compressed coredumps through the real daemon: the setting's values, bodies of every size
decompressed by the zstd tool and compared byte for byte, a coredump the space guard cuts that
still decompresses, pruning across a directory that holds both forms, and the size mismatch
record."""

from __future__ import annotations

import functools
import os
import random
import re
import shutil
import subprocess

import pytest

import harness
import reliability as rl
from guard_support import (COMPRESS, CRASHINFO_RESERVE, KEEP_FREE, MAX_USE, MiB, capture, compressed_coredump,
                           crashinfo_lines, messages_since, next_second, store_report, use_of,
                           zstd_decompress, zstd_test)

NODE = "trvx_modem"
SUB = "modem"
WARNING = "unknown persist.vendor.sys.trvx.compress value: {}, coredumps are written uncompressed"
ABOVE_MAX = "compression level above 8: persist.vendor.sys.trvx.compress={}, zstd:8 is taken"


@pytest.fixture(autouse=True)
def _zstd_tool():
    harness.require(shutil.which("zstd") is not None, "the zstd tool is not installed (scripts/install-deps)")


@functools.lru_cache(maxsize=None)
def words_body(size: int = MiB) -> bytes:
    """Text-like bytes on which the zstd levels give clearly different sizes."""
    rng = random.Random(5)
    words = ["".join(rng.choice("abcdefghijklmnop") for _ in range(rng.randint(2, 9))) for _ in range(3000)]
    text = " ".join(rng.choice(words) for _ in range(size // 3)).encode()
    return text[:size]


def frame_info(path) -> str:
    return subprocess.run(["zstd", "-lv", str(path)], capture_output=True, text=True, check=True).stdout


# ------------------------------------------------------------------ the setting


@pytest.mark.parametrize("value, compressed, warned", [
    (None, False, False),
    ("", False, False),
    ("zstd", True, False),
    ("zstd:1", True, False),
    ("zstd:19", True, ABOVE_MAX),
    ("zstd:0", False, True),
    ("zstd:20", True, ABOVE_MAX),
    ("gzip", False, True),
    ("zstd:", False, True),
], ids=["unset", "empty", "zstd", "zstd-1", "zstd-19", "zstd-0", "zstd-20", "gzip", "zstd-colon"])
def test_compress_setting_chooses_the_coredump_form(sim, watched_daemon, tmp_path, value, compressed, warned):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={} if value is None else {COMPRESS: value},
                       nodes=[NODE])
    body = words_body()
    got, _ = capture(sim, d, NODE, body)
    plain, packed = rl.coredump(dump_dir, got.stem), compressed_coredump(dump_dir, got.stem)
    assert (got.kept, got.read) == (len(body), len(body))
    if compressed:
        assert not plain.exists()
        assert packed.stat().st_size < len(body) // 2
        assert zstd_decompress(packed) == body
    else:
        # Off: the coredump exactly as it always was.
        assert not packed.exists()
        assert plain.read_bytes() == body
        assert os.stat(plain).st_mode & 0o777 == 0o644
    assert d.messages("W") == ([(warned if isinstance(warned, str) else WARNING).format(value)] if warned else [])
    assert d.messages("E") == []


def test_compress_levels_reach_the_frame(sim, watched_daemon, tmp_path):
    """zstd is level 1, and level 19 packs the same body tighter: each daemon writes the same
    report, one after another."""
    files = {}
    for value in ("zstd", "zstd:1", "zstd:19"):
        dump_dir = rl.make_dump_dir(tmp_path / f"dumps-{value.replace(':', '-')}")
        d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={COMPRESS: value},
                           nodes=[NODE] if not files else ())
        if files:  # the node is there already: the daemon's start-up scan finds it
            d.wait_for_log(rf"^add dev: {NODE}, fd:\d+$")
            sim.wait_open(NODE)
        got, _ = capture(sim, d, NODE, words_body())
        d.stop()
        sim.wait_state(NODE, lambda s: s["open"] == 0, what="node released")
        files[value] = compressed_coredump(dump_dir, got.stem).read_bytes()
    assert files["zstd"] == files["zstd:1"]
    assert len(files["zstd:19"]) < len(files["zstd:1"]) * 0.95


# ------------------------------------------------------------------ bodies


@pytest.mark.parametrize("size, pattern", [
    (0, "counter"),
    (1000, "counter"),
    (9 * MiB + 17, "counter"),  # many buffers and more than one stretch
    (2 * MiB + 1, "random"),  # incompressible: the frame is a little larger than the body
], ids=["empty", "below-one-buffer", "many-buffers", "incompressible"])
def test_compressed_bodies_decompress_to_what_the_device_sent(sim, watched_daemon, tmp_path, size, pattern):
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={COMPRESS: "zstd"}, nodes=[NODE])
    got, _ = capture(sim, d, NODE, size, pattern=pattern, seed=6)
    packed = compressed_coredump(dump_dir, got.stem)
    assert (got.kept, got.read) == (size, size)
    assert not rl.coredump(dump_dir, got.stem).exists()
    if size == 0:
        # No body announced: no coredump in either form, the crashinfo file as usual.
        assert not packed.exists()
        assert os.listdir(dump_dir / "coredump") == []
        assert crashinfo_lines(dump_dir, got.stem)[0] == f"crash_reason: report on {NODE}"
        return
    assert zstd_test(packed).returncode == 0
    assert zstd_decompress(packed) == harness.expected_body(size, pattern, 6)
    info = frame_info(packed)
    assert "# Zstandard Frames: 1" in info and "Check: XXH64" in info
    if pattern == "random":
        assert size < packed.stat().st_size < size + size // 100
    assert d.messages("E") == [] and d.messages("W") == []


# ------------------------------------------------------------------ cut by the space guard


@pytest.mark.parametrize("fs_size, props, body", [
    (None, {MAX_USE: 2}, 4 * MiB),
    (None, {MAX_USE: 12}, 20 * MiB),  # cut after the room was made again as the file grew
    ("24m", {KEEP_FREE: 8}, 20 * MiB),
], ids=["max-use", "max-use-later-stretch", "keep-free"])
def test_cut_compressed_coredump_still_decompresses_to_a_prefix(sim, watched_daemon, tmp_path, small_fs, fs_size,
                                                                props, body):
    dump_dir = rl.make_dump_dir(small_fs(fs_size).path if fs_size else tmp_path / "dumps")
    d = watched_daemon(dump_dir=dump_dir, make_dirs=False, props={COMPRESS: "zstd", **props}, nodes=[NODE])
    sim.set_attr(NODE, "content", "7")
    cut, _ = capture(sim, d, NODE, body, reason="cut", pattern="random", seed=2)
    packed = compressed_coredump(dump_dir, cut.stem)
    assert cut.read == body and 0 < cut.kept < body
    assert zstd_test(packed).returncode == 0, zstd_test(packed).stderr
    assert zstd_decompress(packed) == harness.expected_body(cut.kept, "random", 2)
    assert crashinfo_lines(dump_dir, cut.stem) == ["crash_reason: cut", "crash_count: 7",
                                                   f"coredump_kept: {cut.kept} of {body}"]
    assert d.messages("W") == [f"space guard: coredump cut to {cut.kept} of {body} bytes read: {packed}"]
    if MAX_USE in props:
        limit = props[MAX_USE] * MiB
        assert use_of(dump_dir) <= limit
        # Cut a whole chunk early at most: the file ends within two buffers' frames of the room.
        assert packed.stat().st_size > limit - CRASHINFO_RESERVE - 3 * harness.BODY_READ_SIZE
    else:
        st = os.statvfs(dump_dir)
        assert st.f_bavail * st.f_frsize >= props[KEEP_FREE] * MiB

    # The rest was read and dropped: the next report starts at its header and is stored whole.
    os.remove(packed)
    nxt, _ = capture(sim, d, NODE, 100_000, reason="next", pattern="counter", seed=3)
    assert zstd_decompress(compressed_coredump(dump_dir, nxt.stem)) == harness.expected_body(100_000, "counter", 3)
    assert crashinfo_lines(dump_dir, nxt.stem) == ["crash_reason: next", "crash_count: 7"]
    assert sim.writes(NODE) == [] and sim.state(NODE)["reports"] == 0
    assert d.messages("E") == []


# ------------------------------------------------------------------ retention


def removals_by_stem(messages: list[str], dump_dir) -> dict[str, list[str]]:
    """remove: records grouped by the stem of the path they name, in their order."""
    out: dict[str, list[str]] = {}
    for m in messages:
        got = re.fullmatch(rf"remove: (.*/(?:coredump_|crashinfo_)((.+?){rl.STAMP})\.(?:bin|bin\.zst|txt))", m)
        if got:
            out.setdefault(got.group(2), []).append(m)
    return out


def test_mixed_directory_is_pruned_as_one_index(sim, watched_daemon, tmp_path):
    """Reports written with and without compression (the setting changed between boots) share
    one index: start-up keeps the 3 newest, later captures prune the oldest left, and each
    removal names the coredump in the form that exists."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    forms = ["bin", "zst", "none", "zst", "bin", "zst", "bin"]  # oldest first
    stems = [store_report(dump_dir, SUB, i, None if form == "none" else 1000, compressed=form == "zst")
             for i, form in enumerate(forms)]

    def paths(stem, form):
        # The plain name is always tried first; the compressed one follows when it is the form
        # that exists.
        plain = f"remove: {rl.coredump(dump_dir, stem)}"
        packed = f"remove: {compressed_coredump(dump_dir, stem)}"
        names = {"bin": [plain], "zst": [plain, packed], "none": [plain]}[form]
        return names + [f"remove: {rl.crashinfo(dump_dir, stem)}"]

    d = watched_daemon("-c", "3", dump_dir=dump_dir, make_dirs=False, props={COMPRESS: "zstd"}, nodes=[NODE])
    # The scan prunes in the directory's order: compare each stem's records, not their order.
    assert removals_by_stem(d.messages(), dump_dir) == {stems[i]: paths(stems[i], forms[i]) for i in range(4)}

    first, mark = capture(sim, d, NODE, 5000)
    assert [m for m in messages_since(d, mark) if m.startswith("remove: ")] == paths(stems[4], "bin")
    next_second(first.stem)
    second, mark = capture(sim, d, NODE, 5000)
    assert [m for m in messages_since(d, mark) if m.startswith("remove: ")] == paths(stems[5], "zst")
    assert sorted(os.listdir(dump_dir / "coredump")) == sorted(
        [f"coredump_{stems[6]}.bin", f"coredump_{first.stem}.bin.zst", f"coredump_{second.stem}.bin.zst"])
    assert sorted(p for p in os.listdir(dump_dir) if p.startswith("crashinfo_")) == sorted(
        f"crashinfo_{s}.txt" for s in (stems[6], first.stem, second.stem))
