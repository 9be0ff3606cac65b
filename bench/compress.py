"""Compressed coredumps: the daemon at zstd level 1 against a few lines of C over libzstd's
streaming API (bench/zstd_reader.c), on a corpus that looks like a memory image; beside them
`dd | zstd -1 --single-thread` and the same daemon writing the dump uncompressed. Then the
daemon's peak RSS growth during a capture at several levels.
"""

from __future__ import annotations

import ctypes
import os
import random
import re
import subprocess
import time
from pathlib import Path

import harness
from common import (MiB, Rig, median, process_cpu_ns, ratio, schedstat_ns, spawn_on, status, wait_exit_cpu,
                    wait_idle)
from space_guard import start_daemon

PIECE = 64 * 1024
NODE = "trvx_corpus"
BASE_NODE = "bench_base"  # no trvx_ prefix: the daemon leaves these alone
DD_NODE = "bench_dd"
CAPTURED = rf"\] captured dev: {NODE} time: (\S+) kept: (\d+) read: (\d+) ms: (\d+)"
COMPRESS = "persist.vendor.sys.trvx.compress"
ELF_DIRS = ["/usr/bin", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib", "/usr/sbin"]


def zstd_reader() -> Path:
    return Path(os.environ.get("TRVX_BENCH_ZSTD_READER", harness.build_dir() / "bench" / "zstd_reader"))


def _elf_pieces(count: int) -> list[bytes]:
    """Whole 64 KiB pieces of the machine's own ELF files (code, data, tables), in path order."""
    pieces: list[bytes] = []
    seen: set[tuple[int, int]] = set()
    for top in ELF_DIRS:
        if not os.path.isdir(top):
            continue
        for root, dirs, names in os.walk(top):
            dirs.sort()
            for name in sorted(names):
                path = os.path.join(root, name)
                try:
                    st = os.stat(path)
                    if not os.path.isfile(path) or (st.st_dev, st.st_ino) in seen or st.st_size < PIECE:
                        continue
                    seen.add((st.st_dev, st.st_ino))
                    with open(path, "rb") as f:
                        if f.read(4) != b"\x7fELF":
                            continue
                        f.seek(0)
                        data = f.read()
                except OSError:
                    continue
                for off in range(0, len(data) - PIECE + 1, PIECE):
                    pieces.append(data[off:off + PIECE])
                    if len(pieces) == count:
                        return pieces
    raise RuntimeError(f"only {len(pieces)} ELF pieces of 64 KiB on this machine, {count} wanted")


def build_corpus(path: Path, size: int, seed: int = 7) -> dict:
    """About 40 % zero pages, 30 % ELF code and data, 30 % random bytes, shuffled in 64 KiB pieces."""
    n = size // PIECE
    n_elf = n * 3 // 10
    n_rand = n * 3 // 10
    n_zero = n - n_elf - n_rand
    rng = random.Random(seed)
    kinds = ["z"] * n_zero + ["e"] * n_elf + ["r"] * n_rand
    rng.shuffle(kinds)
    elf = iter(_elf_pieces(n_elf))
    zero = bytes(PIECE)
    with open(path, "wb") as f:
        for k in kinds:
            f.write(zero if k == "z" else next(elf) if k == "e" else rng.randbytes(PIECE))
    return {"size": n * PIECE, "zero": n_zero, "elf": n_elf, "random": n_rand}


def daemon_capture(rig: Rig, body: Path) -> dict:
    d = rig.daemon
    wait_idle(d.pid)
    rig.log.skip()
    cpu0 = schedstat_ns(d.pid)
    t0 = time.perf_counter()
    rig.sim.cmd("queue", NODE, f"bodyfile={body}", "reason=bench")
    m, t1 = rig.log.wait_for(CAPTURED, timeout=300, alive=d.running)
    wait_idle(d.pid)
    cpu1 = schedstat_ns(d.pid)
    stem = NODE[len("trvx_"):] + m.group(1)
    core = rig.dump_dir / "coredump"
    files = [p for p in core.iterdir() if p.name.startswith(f"coredump_{stem}.bin")]
    if len(files) != 1 or int(m.group(3)) != body.stat().st_size:
        raise RuntimeError(f"capture of {body}: files {files}, read {m.group(3)}")
    out = {"wall": t1 - t0, "cpu": (cpu1 - cpu0) / 1e9, "size": files[0].stat().st_size, "path": files[0]}
    return out


def _clean(rig: Rig) -> None:
    for p in list((rig.dump_dir / "coredump").iterdir()) + list(rig.dump_dir.glob("crashinfo_*")):
        p.unlink()


def baseline_capture(rig: Rig, body: Path, level: int, out: Path) -> dict:
    rig.sim.cmd("queue", BASE_NODE, f"bodyfile={body}", "reason=bench")
    with spawn_on(rig.cpus.subject):
        t0 = time.perf_counter()
        proc = subprocess.Popen([str(zstd_reader()), "-l", str(level), str(rig.sim.dev / BASE_NODE), str(out)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    t1, cpu, _ = wait_exit_cpu(proc)
    text = proc.stdout.read().decode()
    proc.stdout.close()
    if proc.returncode != 0 or not text.startswith(f"done {body.stat().st_size} "):
        raise RuntimeError(f"zstd_reader failed ({proc.returncode}): {text!r}")
    size = out.stat().st_size
    return {"wall": t1 - t0, "cpu": cpu / 1e9, "size": size}


def pipe_capture(rig: Rig, body: Path, out: Path) -> dict:
    """dd | zstd -1 --single-thread, both on the subject CPU; CPU from the shell's rusage, which
    holds its reaped children."""
    rig.sim.cmd("queue", DD_NODE, f"bodyfile={body}", "reason=bench")
    cmd = (f"dd if={rig.sim.dev / DD_NODE} bs=128k iflag=skip_bytes skip=288 status=none"
           f" | zstd -1 --single-thread -q -c > {out}")
    with spawn_on(rig.cpus.subject):
        t0 = time.perf_counter()
        proc = subprocess.Popen(["/bin/sh", "-c", cmd], stdin=subprocess.DEVNULL)
    _, st, usage = os.wait4(proc.pid, 0)
    t1 = time.perf_counter()
    proc.returncode = os.waitstatus_to_exitcode(st)
    if proc.returncode != 0:
        raise RuntimeError(f"dd | zstd failed ({proc.returncode})")
    return {"wall": t1 - t0, "cpu": usage.ru_utime + usage.ru_stime, "size": out.stat().st_size}


def _estimate_cstream(level: int) -> int:
    try:
        lib = ctypes.CDLL("libzstd.so.1")
        lib.ZSTD_estimateCStreamSize.restype = ctypes.c_size_t
        return int(lib.ZSTD_estimateCStreamSize(ctypes.c_int(level)))
    except (OSError, AttributeError):
        return 0


def rss_growth(workdir: Path, cpus, body: Path, level: int) -> dict:
    """A fresh daemon at this level: idle VmRSS, peak reset (clear_refs 5), one capture, VmHWM."""
    with Rig(workdir, cpus, nodes=[NODE], start_daemon=False, log_tags="*:i") as rig:
        d = start_daemon(rig, {COMPRESS: f"zstd:{level}"})
        time.sleep(0.2)
        wait_idle(d.pid)
        before = status(d.pid)
        with open(f"/proc/{d.pid}/clear_refs", "w") as f:
            f.write("5")
        run = daemon_capture(rig, body)
        after = status(d.pid)
        _clean(rig)
        time.sleep(0.2)
        kept = status(d.pid)["VmRSS"] - before["VmRSS"]
    return {"level": level, "idle_kib": before["VmRSS"], "peak_kib": after["VmHWM"],
            "growth_kib": after["VmHWM"] - before["VmRSS"], "kept_kib": kept,
            "estimate_kib": _estimate_cstream(level) // 1024,
            "wall": run["wall"], "size": run["size"]}


def _rounds(rz: Rig, ru: Rig, corpus: Path, pairs: int, base_out: Path, settle=None) -> list[dict]:
    """Daemon zstd:1 (z), baseline (b), daemon uncompressed (u); the order reversed every other
    round. settle() runs after each capture's clean-up, outside the timing."""
    runs = []
    for i in range(pairs):
        order = ["z", "b", "u"] if i % 2 == 0 else ["u", "b", "z"]
        run = {}
        for who in order:
            if who == "z":
                run["z"] = daemon_capture(rz, corpus)
                _clean(rz)
            elif who == "b":
                run["b"] = baseline_capture(rz, corpus, 1, base_out)
                base_out.unlink()
            else:
                run["u"] = daemon_capture(ru, corpus)
                _clean(ru)
            if settle:
                settle()
        for r in run.values():
            r.pop("path", None)
        runs.append(run)
    return runs


def _summary(runs: list[dict], size: int) -> dict:
    mib = size / MiB
    return {
        "pairs": len(runs),
        "d_mibs": median([mib / r["z"]["wall"] for r in runs]),
        "b_mibs": median([mib / r["b"]["wall"] for r in runs]),
        "u_mibs": median([mib / r["u"]["wall"] for r in runs]),
        "thr_ratio": median([r["b"]["wall"] / r["z"]["wall"] for r in runs]),
        "cpu_ratio": median([r["z"]["cpu"] / r["b"]["cpu"] for r in runs]),
        "d_cpu": median([r["z"]["cpu"] for r in runs]),
        "b_cpu": median([r["b"]["cpu"] for r in runs]),
        "u_cpu": median([r["u"]["cpu"] for r in runs]),
        "size_ratio": ratio(runs[0]["z"]["size"], runs[0]["b"]["size"]),
        "slowdown": median([r["z"]["wall"] / r["u"]["wall"] for r in runs]),
    }


def compress_ext4(workdir: Path, cpus, corpus_size: int, pairs: int, log=print) -> dict:
    """The same rounds with the dumps on ext4 on a loop device (bench/ext4.py), where the
    syncs reach a disk; the file system is synced after each capture, outside the timing."""
    from ext4 import LoopExt4  # noqa: PLC0415

    workdir.mkdir(parents=True, exist_ok=True)
    corpus = workdir / "corpus.bin"
    build_corpus(corpus, corpus_size)
    image = harness.REPO_ROOT / "build-bench" / "ext4-zstd.img"
    with LoopExt4(image, workdir / "ext4") as fs, \
            Rig(workdir / "z", cpus, nodes=[NODE, BASE_NODE], start_daemon=False, log_tags="*:i",
                dump_dir=fs.mount / "z") as rz, \
            Rig(workdir / "u", cpus, nodes=[NODE], start_daemon=False, log_tags="*:i",
                dump_dir=fs.mount / "u") as ru:
        start_daemon(rz, {COMPRESS: "zstd"})
        start_daemon(ru, {})
        base_out = rz.dump_dir / "coredump" / "baseline.zst"
        for rig in (rz, ru):  # warm-up
            daemon_capture(rig, corpus)
            _clean(rig)
        baseline_capture(rz, corpus, 1, base_out)
        base_out.unlink()
        fs.syncfs()
        runs = _rounds(rz, ru, corpus, pairs, base_out, settle=fs.syncfs)
    corpus.unlink()
    out = _summary(runs, corpus_size)
    out["runs"] = runs
    out["device"] = fs.device
    log(f"  ext4 loop x{pairs}: daemon zstd:1 {out['d_mibs']:.0f} MiB/s, baseline {out['b_mibs']:.0f} MiB/s, "
        f"ratio {out['thr_ratio']:.3f}; CPU {out['d_cpu']:.3f} / {out['b_cpu']:.3f} s, ratio {out['cpu_ratio']:.3f}; "
        f"size ratio {out['size_ratio']:.4f}; uncompressed {out['u_mibs']:.0f} MiB/s (x{out['slowdown']:.2f})")
    return out


def compress(workdir: Path, cpus, corpus_size: int, pairs: int, pipe_runs: int, levels, level_body_size: int,
             log=print) -> dict:
    workdir.mkdir(parents=True, exist_ok=True)
    corpus = workdir / "corpus.bin"
    t = time.monotonic()
    info = build_corpus(corpus, corpus_size)
    size = info["size"]
    log(f"  corpus {size // MiB} MiB: {info['zero']} zero, {info['elf']} ELF, {info['random']} random "
        f"pieces of 64 KiB (built in {time.monotonic() - t:.1f} s)")
    with Rig(workdir / "z", cpus, nodes=[NODE, BASE_NODE, DD_NODE], start_daemon=False, log_tags="*:i") as rz, \
            Rig(workdir / "u", cpus, nodes=[NODE], start_daemon=False, log_tags="*:i") as ru:
        dz = start_daemon(rz, {COMPRESS: "zstd"})
        start_daemon(ru, {})
        time.sleep(0.2)
        wait_idle(dz.pid)
        before = status(dz.pid)
        with open(f"/proc/{dz.pid}/clear_refs", "w") as f:
            f.write("5")
        first = daemon_capture(rz, corpus)
        first_growth = status(dz.pid)["VmHWM"] - before["VmRSS"]
        # The kept dump is one frame that decompresses to the body.
        check = subprocess.run(f"zstd -dc {first['path']} | cmp - {corpus}", shell=True, capture_output=True)
        roundtrip = check.returncode == 0
        _clean(rz)
        base_out = rz.dump_dir / "coredump" / "baseline.zst"
        pipe_out = rz.dump_dir / "coredump" / "pipe.zst"
        baseline_capture(rz, corpus, 1, base_out)  # warm-up of its page cache and the simulator
        base_out.unlink()
        daemon_capture(ru, corpus)
        _clean(ru)
        runs = _rounds(rz, ru, corpus, pairs, base_out)
        pipes = []
        for _ in range(pipe_runs):
            pipes.append(pipe_capture(rz, corpus, pipe_out))
            pipe_out.unlink()
    mib = size / MiB
    out = {
        "corpus": info,
        "pairs": pairs,
        "runs": runs,
        "roundtrip": roundtrip,
        "first_growth_kib": first_growth,
        "d_mibs": median([mib / r["z"]["wall"] for r in runs]),
        "b_mibs": median([mib / r["b"]["wall"] for r in runs]),
        "u_mibs": median([mib / r["u"]["wall"] for r in runs]),
        "p_mibs": median([mib / p["wall"] for p in pipes]),
        "thr_ratio": median([r["b"]["wall"] / r["z"]["wall"] for r in runs]),
        "cpu_ratio": median([r["z"]["cpu"] / r["b"]["cpu"] for r in runs]),
        "d_cpu": median([r["z"]["cpu"] for r in runs]),
        "b_cpu": median([r["b"]["cpu"] for r in runs]),
        "u_cpu": median([r["u"]["cpu"] for r in runs]),
        "p_cpu": median([p["cpu"] for p in pipes]),
        "d_size": runs[0]["z"]["size"],
        "b_size": runs[0]["b"]["size"],
        "p_size": pipes[0]["size"] if pipes else 0,
        "sizes_stable": len({r["z"]["size"] for r in runs}) == 1 and len({r["b"]["size"] for r in runs}) == 1,
        "slowdown": median([r["z"]["wall"] / r["u"]["wall"] for r in runs]),
        "cpu_vs_uncompressed": median([r["z"]["cpu"] / r["u"]["cpu"] for r in runs]),
        "pipe_runs": len(pipes),
    }
    out["size_ratio"] = ratio(out["d_size"], out["b_size"])
    out["compression_ratio"] = ratio(size, out["d_size"])
    log(f"  x{pairs}: daemon zstd:1 {out['d_mibs']:.0f} MiB/s, baseline {out['b_mibs']:.0f} MiB/s, ratio "
        f"{out['thr_ratio']:.3f}; CPU {out['d_cpu']:.3f} / {out['b_cpu']:.3f} s, ratio {out['cpu_ratio']:.3f}; size "
        f"{out['d_size']} / {out['b_size']} ({out['size_ratio']:.4f}); compression x{out['compression_ratio']:.2f}; "
        f"uncompressed daemon {out['u_mibs']:.0f} MiB/s (compressed takes x{out['slowdown']:.2f}); "
        f"dd | zstd {out['p_mibs']:.0f} MiB/s, {out['p_cpu']:.3f} s CPU, {out['p_size']} bytes")

    body = workdir / "level-body.bin"
    with open(corpus, "rb") as src, open(body, "wb") as dst:
        dst.write(src.read(level_body_size))
    out["level_body"] = level_body_size
    out["levels"] = []
    for level in levels:
        row = rss_growth(workdir / f"level{level}", cpus, body, level)
        out["levels"].append(row)
        log(f"  level {level}: idle {row['idle_kib']} KiB, peak {row['peak_kib']} KiB, growth "
            f"+{row['growth_kib']} KiB, +{row['kept_kib']} KiB kept after it (libzstd's estimate of a stream's "
            f"context {row['estimate_kib']} KiB), "
            f"{level_body_size // MiB} MiB in {row['wall']:.2f} s to {row['size']} bytes")
    body.unlink()
    corpus.unlink()
    return out
