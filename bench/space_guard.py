"""The space guard on a small file system: hundreds of 1-40 MiB reports over 5 subsystems into a
256 MiB tmpfs with keep_free_mb 64. Checks at every report boundary (the daemon's closing
record): free space, no write failure, every subsystem's newest report present. Beside it, the
same reports into a daemon with the guard off, in alternating pairs: what the guard costs per
capture.
"""

from __future__ import annotations

import os
import random
import re
import signal
import subprocess
import time
from pathlib import Path

import harness
from common import (MiB, LogFollower, Rig, median, mount_tmpfs, schedstat_ns, spawn_on, umount,
                    wait_idle)

SUBSYSTEMS = [f"g{i}" for i in range(5)]
CAPTURED = r"\] captured dev: trvx_(\S+) time: (\S+) kept: (\d+) read: (\d+) ms: (\d+)"
FS_SIZE = 256 * MiB
# Guard off: the count limit alone removes about one report per capture too, once every
# subsystem has OFF_COUNT; the file system is big enough for 5 x OFF_COUNT of the largest.
OFF_COUNT = 3
OFF_FS_SIZE = 1024 * MiB
KEEP_FREE_MB = 64
BUFFER = 128 * 1024
CLOCK_RATE = 50  # the daemons' wall clock runs this much faster (bench/fastclock.c)


def fastclock() -> Path:
    return Path(os.environ.get("TRVX_BENCH_FASTCLOCK", harness.build_dir() / "bench" / "fastclock.so"))


def start_daemon(rig: Rig, properties: dict, env: dict | None = None) -> harness.Daemon:
    """Rig.start_daemon with properties set before the start (they are read once, at start-up)."""
    d = harness.Daemon(rig.dir, ["-d", str(rig.dump_dir), *rig.daemon_args], sim=rig.sim,
                       env={"ANDROID_LOG_TAGS": rig.log_tags, **(env or {})})
    for key, value in properties.items():
        d.set_property(key, value)
    d.log_path.unlink(missing_ok=True)
    d.log_path.touch()
    rig.log = LogFollower(d.log_path)
    with spawn_on(rig.cpus.subject):
        d.start()
    rig.daemon = d
    for name in (n for n in rig.sim.list_nodes() if n.startswith("trvx_")):
        rig.log.wait_for(rf"\] add dev: {re.escape(name)}, fd:", alive=d.running)
        rig.sim.wait_open(name)
    return d


def free_bytes(path: Path) -> int:
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def capture(rig: Rig, node: str, size: int, seed: int) -> dict:
    d = rig.daemon
    wait_idle(d.pid)
    rig.log.skip()
    cpu0 = schedstat_ns(d.pid)
    t0 = time.perf_counter()
    rig.sim.queue_report(node, body=size, pattern="random", seed=seed, reason="bench")
    c, t1 = rig.log.wait_for(CAPTURED, timeout=60, alive=d.running)
    wait_idle(d.pid)
    cpu1 = schedstat_ns(d.pid)
    return {"stem": c.group(1) + c.group(2), "wall": t1 - t0, "cpu": (cpu1 - cpu0) / 1e9, "kept": int(c.group(3)),
            "read": int(c.group(4))}


def _report_present(dump_dir: Path, stem: str) -> bool:
    return (dump_dir / f"crashinfo_{stem}.txt").exists() and (dump_dir / "coredump" / f"coredump_{stem}.bin").exists()


def space_guard(workdir: Path, cpus, reports: int, seed: int = 11, log=print,
                properties: dict | None = None) -> dict:
    """properties: the guarded daemon's limit (default keep_free_mb KEEP_FREE_MB, persist)."""
    rng = random.Random(seed)
    plan = [(SUBSYSTEMS[i % len(SUBSYSTEMS)], rng.randint(1 * MiB, 40 * MiB)) for i in range(reports)]
    on_fs, off_fs = workdir / "fs-guard", workdir / "fs-off"
    mount_tmpfs(on_fs, f"{FS_SIZE // MiB}m")
    mount_tmpfs(off_fs, f"{OFF_FS_SIZE // MiB}m")
    env = {"LD_PRELOAD": str(fastclock()), "FASTCLOCK_RATE": CLOCK_RATE}
    nodes = [f"trvx_{s}" for s in SUBSYSTEMS]
    rows = []
    try:
        with Rig(workdir / "on", cpus, nodes=nodes, start_daemon=False, log_tags="*:i",
                 dump_dir=on_fs, daemon_args=("-c", "50")) as on, \
             Rig(workdir / "off", cpus, nodes=nodes, start_daemon=False, log_tags="*:i",
                 dump_dir=off_fs, daemon_args=("-c", str(OFF_COUNT))) as off:
            start_daemon(on, properties or {"persist.vendor.sys.trvx.keep_free_mb": KEEP_FREE_MB}, env)
            start_daemon(off, {}, env)
            keep_free = KEEP_FREE_MB * MiB
            newest: dict[str, str] = {}
            last_queued: dict[tuple, float] = {}
            min_free = free_bytes(on_fs)
            lost_newest = collisions = cuts = 0
            for i, (sub, size) in enumerate(plan):
                pair = {}
                for who in (("on", "off") if i % 2 == 0 else ("off", "on")):
                    rig = on if who == "on" else off
                    # One report of a subsystem per stamp second (of the daemon's fast clock).
                    wait = last_queued.get((who, sub), 0) + 1.5 / CLOCK_RATE - time.perf_counter()
                    if wait > 0:
                        time.sleep(wait)
                    last_queued[(who, sub)] = time.perf_counter()
                    pair[who] = capture(rig, f"trvx_{sub}", size, seed=i)
                r = pair["on"]
                # A report boundary: the guarded daemon is done with this report.
                free = free_bytes(on_fs)
                min_free = min(min_free, free)
                collisions += newest.get(sub) == r["stem"]
                newest[sub] = r["stem"]
                cuts += r["kept"] != r["read"]
                lost_newest += sum(1 for s in newest.values() if not _report_present(on_fs, s))
                rows.append({"size": size, "free": free, "on": pair["on"], "off": pair["off"]})
            log_text = on.daemon.log_text()
            off_text = off.daemon.log_text()
            files = sorted(os.listdir(on_fs / "coredump"))
            off_left = sum(1 for n in os.listdir(off_fs) if n.startswith("crashinfo_"))
    finally:
        umount(on_fs)
        umount(off_fs)
    records = harness.parse_log(log_text)
    errors = [r.message for r in records if r.severity in ("E", "F")]
    write_failures = [m for m in errors if "writing file" in m or "could not sync" in m or "unable to create" in m
                      or "No space" in m]
    off_records = harness.parse_log(off_text)
    off_errors = [r.message for r in off_records if r.severity in ("E", "F")]
    pruned = reports - off_left
    removed = sum(1 for r in records if r.message.startswith("space guard: removing report "))
    wall = [p["on"]["wall"] / p["off"]["wall"] for p in rows]
    cpu = [p["on"]["cpu"] / p["off"]["cpu"] for p in rows]
    out = {
        "reports": reports,
        "fs_size": FS_SIZE,
        "keep_free": KEEP_FREE_MB * MiB,
        "bytes": sum(s for _, s in plan),
        "min_free": min_free,
        "min_free_margin": min_free - KEEP_FREE_MB * MiB,
        "write_failures": len(write_failures),
        "errors": len(errors),
        "error_samples": errors[:5],
        "off_errors": len(off_errors),
        "lost_newest": lost_newest,
        "collisions": collisions,
        "cuts": cuts,
        "removed": removed,
        "off_pruned": pruned,
        "off_count": OFF_COUNT,
        "files_left": len(files),
        "wall_ratio": median(wall),
        "cpu_ratio": median(cpu),
        "wall_ratio_total": sum(p["on"]["wall"] for p in rows) / sum(p["off"]["wall"] for p in rows),
        "cpu_ratio_total": sum(p["on"]["cpu"] for p in rows) / sum(p["off"]["cpu"] for p in rows),
        "on_ms_per_mib": median([p["on"]["wall"] * 1e3 / (p["size"] / MiB) for p in rows]),
        "off_ms_per_mib": median([p["off"]["wall"] * 1e3 / (p["size"] / MiB) for p in rows]),
        "on_cpu_ms": median([p["on"]["cpu"] * 1e3 for p in rows]),
        "off_cpu_ms": median([p["off"]["cpu"] * 1e3 for p in rows]),
    }
    log(f"  {reports} reports ({out['bytes'] / MiB:.0f} MiB) into {FS_SIZE // MiB} MiB tmpfs, keep_free "
        f"{KEEP_FREE_MB} MiB: min free at a boundary {min_free / MiB:.2f} MiB "
        f"({out['min_free_margin'] / 1024:+.0f} KiB vs keep_free), {out['write_failures']} write failures, "
        f"{out['errors']} E records, newest missing {lost_newest} times, {cuts} cut, {removed} reports removed")
    log(f"  guard off, -c {OFF_COUNT}: {pruned} reports pruned, {len(off_errors)} E records")
    log(f"  guard on / off per capture: wall {out['wall_ratio']:.3f}, CPU {out['cpu_ratio']:.3f} "
        f"(totals {out['wall_ratio_total']:.3f} / {out['cpu_ratio_total']:.3f})")
    return out


def space_guard_zstd(workdir: Path, cpus, reports: int, seed: int = 12, log=print) -> dict:
    """The same small file system with compressed coredumps (zstd:1): the guard makes room as
    each file grows. Bodies are the head of a memory-image corpus (bench/compress.py), 1-40 MiB."""
    from compress import build_corpus  # noqa: PLC0415 (compress imports this module)

    rng = random.Random(seed)
    plan = [(SUBSYSTEMS[i % len(SUBSYSTEMS)], rng.randint(1 * MiB, 40 * MiB)) for i in range(reports)]
    workdir.mkdir(parents=True, exist_ok=True)
    corpus = workdir / "corpus.bin"
    build_corpus(corpus, 40 * MiB, seed=seed)
    fs = workdir / "fs-zstd"
    mount_tmpfs(fs, f"{FS_SIZE // MiB}m")
    env = {"LD_PRELOAD": str(fastclock()), "FASTCLOCK_RATE": CLOCK_RATE}
    nodes = [f"trvx_{s}" for s in SUBSYSTEMS]
    try:
        with Rig(workdir / "z", cpus, nodes=nodes, start_daemon=False, log_tags="*:i", dump_dir=fs,
                 daemon_args=("-c", "50")) as rig:
            start_daemon(rig, {"persist.vendor.sys.trvx.keep_free_mb": KEEP_FREE_MB,
                               "persist.vendor.sys.trvx.compress": "zstd"}, env)
            d = rig.daemon
            newest: dict[str, str] = {}
            last: dict[str, float] = {}
            min_free = free_bytes(fs)
            lost = collisions = cuts = stored = 0
            for sub, size in plan:
                wait = last.get(sub, 0) + 1.5 / CLOCK_RATE - time.perf_counter()
                if wait > 0:
                    time.sleep(wait)
                last[sub] = time.perf_counter()
                wait_idle(d.pid)
                rig.log.skip()
                rig.sim.cmd("queue", f"trvx_{sub}", f"bodyfile={corpus}", f"coredump_size={size}",
                            f"truncate={288 + size}", "reason=bench")
                c, _ = rig.log.wait_for(CAPTURED, timeout=60, alive=d.running)
                wait_idle(d.pid)
                stem = c.group(1) + c.group(2)
                free = free_bytes(fs)
                min_free = min(min_free, free)
                collisions += newest.get(sub) == stem
                newest[sub] = stem
                cuts += c.group(3) != c.group(4)
                zst = fs / "coredump" / f"coredump_{stem}.bin.zst"
                stored += zst.stat().st_size if zst.exists() else 0
                lost += sum(1 for s in newest.values()
                            if not ((fs / f"crashinfo_{s}.txt").exists()
                                    and (fs / "coredump" / f"coredump_{s}.bin.zst").exists()))
            # Every kept dump is a whole frame that decompresses.
            bad = [p.name for p in (fs / "coredump").iterdir()
                   if subprocess.run(["zstd", "-tq", str(p)], capture_output=True).returncode != 0]
            text = d.log_text()
    finally:
        umount(fs)
        corpus.unlink(missing_ok=True)
    records = harness.parse_log(text)
    errors = [r.message for r in records if r.severity in ("E", "F")]
    out = {
        "reports": reports,
        "bytes": sum(s for _, s in plan),
        "stored": stored,
        "min_free": min_free,
        "min_free_margin": min_free - KEEP_FREE_MB * MiB,
        "write_failures": sum(1 for m in errors if "writing file" in m or "could not sync" in m
                              or "unable to create" in m or "No space" in m),
        "errors": len(errors),
        "error_samples": errors[:5],
        "lost_newest": lost,
        "collisions": collisions,
        "cuts": cuts,
        "removed": sum(1 for r in records if r.message.startswith("space guard: removing report ")),
        "bad_frames": bad,
    }
    log(f"  zstd:1, {reports} reports ({out['bytes'] / MiB:.0f} MiB, {stored / MiB:.0f} MiB stored): min free "
        f"{min_free / MiB:.2f} MiB ({out['min_free_margin'] / 1024:+.0f} KiB), {out['write_failures']} write "
        f"failures, newest missing {lost} times, {cuts} cut, {out['removed']} removed, "
        f"{len(bad)} dumps that do not decompress")
    return out


def guard_stored(workdir: Path, cpus, stored_counts, pairs: int, corpus_size: int, log=print) -> list[dict]:
    """What the guard's measuring costs a compressed capture (room is made every 8 MiB written)
    as the dump directory fills: the guard on with room to spare (keep_free_mb 1) against the
    guard off, both at zstd:1 over N stored reports (startup.make_dataset, 20 subsystems)."""
    import compress  # noqa: PLC0415 (compress imports this module)
    import startup  # noqa: PLC0415

    workdir.mkdir(parents=True, exist_ok=True)
    corpus = workdir / "corpus.bin"
    compress.build_corpus(corpus, corpus_size)
    rows = []
    try:
        for stored in stored_counts:
            runs = []
            on_dir, off_dir = workdir / f"on{stored}" / "dumps", workdir / f"off{stored}" / "dumps"
            startup.make_dataset(on_dir, stored)
            startup.make_dataset(off_dir, stored)
            with Rig(workdir / f"on{stored}", cpus, nodes=[compress.NODE], start_daemon=False, log_tags="*:i",
                     dump_dir=on_dir) as on, \
                    Rig(workdir / f"off{stored}", cpus, nodes=[compress.NODE], start_daemon=False, log_tags="*:i",
                        dump_dir=off_dir) as off:
                start_daemon(on, {"persist.vendor.sys.trvx.keep_free_mb": 1, compress.COMPRESS: "zstd"})
                start_daemon(off, {compress.COMPRESS: "zstd"})
                for rig in (on, off):  # warm-up
                    compress.daemon_capture(rig, corpus)["path"].unlink()
                for i in range(pairs):
                    run = {}
                    for who in (("on", "off") if i % 2 == 0 else ("off", "on")):
                        rig = on if who == "on" else off
                        run[who] = compress.daemon_capture(rig, corpus)
                        run[who].pop("path").unlink()
                    runs.append(run)
                removed = sum(1 for r in harness.parse_log(on.daemon.log_text())
                              if r.message.startswith("space guard: removing"))
            row = {"stored": stored, "pairs": pairs, "removed": removed, "corpus": corpus_size,
                   "wall_ratio": median([r["on"]["wall"] / r["off"]["wall"] for r in runs]),
                   "cpu_ratio": median([r["on"]["cpu"] / r["off"]["cpu"] for r in runs]),
                   "on_cpu": median([r["on"]["cpu"] for r in runs]),
                   "off_cpu": median([r["off"]["cpu"] for r in runs]),
                   "on_wall": median([r["on"]["wall"] for r in runs]),
                   "off_wall": median([r["off"]["wall"] for r in runs])}
            rows.append(row)
            log(f"  zstd:1 {corpus_size // MiB} MiB capture over {stored} stored reports, guard on / off x{pairs}: "
                f"wall {row['wall_ratio']:.3f}, CPU {row['cpu_ratio']:.3f} ({row['on_cpu']:.3f} / "
                f"{row['off_cpu']:.3f} s), {removed} removed")
    finally:
        corpus.unlink(missing_ok=True)
    return rows
