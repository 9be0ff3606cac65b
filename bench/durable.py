"""Benchmarks on a real ext4 file system (bench/ext4.py): capture throughput and CPU against dd
with conv=fsync that then drops its file's pages; dirty, writeback and cached pages during a
1 GiB capture; crash-to-property latency against a C writer with the same syncs; and two copy
strategies (sync_file_range + fadvise, O_DIRECT) against the same dd."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Optional

from capture import DD_NODE, NODE, PATTERN, REGISTER, summarize_pairs
from common import (GiB, MiB, PropertyWatcher, Rig, bench_binary, clear_dir, median, percentile, process_cpu_ns,
                    schedstat_ns, spawn_on, wait_exit_cpu, wait_idle)
from ext4 import LoopExt4, PageSampler, cached_bytes, first_entry

PROPERTY = "vendor.debug.trvxdump.timestamp"
BASE_NODE = "bench_sync"


def _prop_watcher(rig: Rig) -> PropertyWatcher:
    return PropertyWatcher(rig.daemon.property_dir, PROPERTY)


def daemon_capture(rig: Rig, fs: LoopExt4, prop: PropertyWatcher, size: int,
                   sampler: Optional[PageSampler] = None) -> dict:
    """One report captured by the daemon on ext4. wall: from queueing the report until both its
    register record is written and the time-stamp property is set (whichever comes last; the
    order differs between daemon versions). cpu: the daemon's schedstat CPU once it sleeps again."""
    d = rig.daemon
    rig.pacer.wait()
    wait_idle(d.pid)
    rig.log.skip()
    prop.skip()
    cpu0 = schedstat_ns(d.pid)
    sim0 = process_cpu_ns(rig.sim.proc.pid)
    if sampler is not None:
        sampler.start()
    t0 = time.perf_counter()
    rig.sim.queue_report(NODE, body=size, pattern=PATTERN, reason="bench")
    t_prop = prop.wait(timeout=120, alive=d.running)
    m, t_reg = rig.log.wait_for(REGISTER, timeout=120, alive=d.running)
    t1 = max(t_prop, t_reg)
    pages = sampler.finish() if sampler is not None else None
    wait_idle(d.pid)
    cpu1 = schedstat_ns(d.pid)
    sim1 = process_cpu_ns(rig.sim.proc.pid)
    core = rig.dump_dir / "coredump" / f"coredump_{m.group(1)}.bin"
    got = core.stat().st_size
    if got != size:
        raise RuntimeError(f"daemon wrote {got} bytes for a {size}-byte dump")
    after = cached_bytes(core)
    clear_dir(rig.dump_dir / "coredump")
    clear_dir(rig.dump_dir)
    fs.syncfs()
    out = {"wall": t1 - t0, "cpu": (cpu1 - cpu0) / 1e9, "sim_cpu": (sim1 - sim0) / 1e9, "cached_after": after}
    if pages is not None:
        out.update(pages)
    return out


def _run_children(cmds: list[list[str]], cpu: int) -> tuple[float, float]:
    """Runs the commands one after the other on `cpu`; (wall from the first start to the last
    exit, the sum of their schedstat CPU), seconds."""
    total_cpu = 0
    t0 = time.perf_counter()
    t1 = t0
    for cmd in cmds:
        with spawn_on(cpu):
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        t1, c, _ = wait_exit_cpu(proc)
        if proc.returncode != 0:
            raise RuntimeError(f"{cmd[0]} failed ({proc.returncode})")
        total_cpu += c
    return t1 - t0, total_cpu / 1e9


def copier_capture(rig: Rig, fs: LoopExt4, size: int, how: str, sampler: Optional[PageSampler] = None) -> dict:
    """The same stream copied by a baseline from its own node: 'dd' (dd bs=128k
    iflag=skip_bytes skip=288 conv=fsync, then dd iflag=nocache count=0 on the file, both counted)
    or a copy_strategy mode ('range', 'direct:CHUNK')."""
    src = rig.sim.dev / DD_NODE
    out = fs.mount / "baseline.out"
    sim0 = process_cpu_ns(rig.sim.proc.pid)
    rig.sim.queue_report(DD_NODE, body=size, pattern=PATTERN, reason="bench")
    if how == "dd":
        cmds = [["dd", f"if={src}", f"of={out}", "bs=128k", "iflag=skip_bytes", "skip=288", "conv=fsync",
                 "status=none"],
                ["dd", f"if={out}", "iflag=nocache", "count=0", "status=none"]]
    else:
        mode, _, chunk = how.partition(":")
        cmds = [[str(bench_binary("copy_strategy")), mode, chunk or "131072", str(src), str(out)]]
    if sampler is not None:
        sampler.start()
    wall, cpu = _run_children(cmds, rig.cpus.subject)
    pages = sampler.finish() if sampler is not None else None
    sim1 = process_cpu_ns(rig.sim.proc.pid)
    got = out.stat().st_size
    after = cached_bytes(out)
    out.unlink()
    fs.syncfs()
    if got != size:
        raise RuntimeError(f"{how} wrote {got} bytes for a {size}-byte dump")
    if rig.sim.state(DD_NODE)["reports"] != 0:
        raise RuntimeError(f"{how} left part of the report unread")
    res = {"wall": wall, "cpu": cpu, "sim_cpu": (sim1 - sim0) / 1e9, "cached_after": after}
    if pages is not None:
        res.update(pages)
    return res


def _rig(workdir: Path, cpus, fs: LoopExt4, nodes=(NODE, DD_NODE)) -> Rig:
    dump_dir = fs.mount / "daemon"
    (dump_dir / "coredump").mkdir(parents=True, exist_ok=True)
    return Rig(workdir, cpus, nodes=list(nodes), dump_dir=dump_dir)


def throughput(workdir: Path, cpus, fs: LoopExt4, sizes_pairs, fixed_pairs: int, log=print) -> dict:
    """As the tmpfs benchmark (alternating pairs, a 4 KiB fixed cost for the net figures), on ext4
    against dd conv=fsync + the page drop."""
    label = "ext4 loop"
    rows = []
    with _rig(workdir, cpus, fs) as rig:
        prop = _prop_watcher(rig)
        try:
            for _ in range(2):  # warm-up
                daemon_capture(rig, fs, prop, 16 * MiB)
                copier_capture(rig, fs, 16 * MiB, "dd")

            def pairs(size, n):
                d_runs, b_runs = [], []
                for i in range(n):
                    for who in (("d", "b") if i % 2 == 0 else ("b", "d")):
                        if who == "d":
                            d_runs.append(daemon_capture(rig, fs, prop, size))
                        else:
                            b_runs.append(copier_capture(rig, fs, size, "dd"))
                return d_runs, b_runs

            fd, fb = pairs(4096, fixed_pairs)
            fixed = {"pairs": fixed_pairs,
                     "d_wall": median([r["wall"] for r in fd]), "b_wall": median([r["wall"] for r in fb]),
                     "d_cpu": median([r["cpu"] for r in fd]), "b_cpu": median([r["cpu"] for r in fb])}
            log(f"  {label} fixed cost (4 KiB report) x{fixed_pairs}: daemon {fixed['d_wall'] * 1e3:.2f} ms wall "
                f"{fixed['d_cpu'] * 1e3:.2f} ms CPU; dd {fixed['b_wall'] * 1e3:.2f} ms wall "
                f"{fixed['b_cpu'] * 1e3:.2f} ms CPU")
            for size, n in sizes_pairs:
                d_runs, b_runs = pairs(size, n)
                row = summarize_pairs(size, d_runs, b_runs, fixed)
                row["fs"] = label
                row["d_cached_after_max"] = max(r["cached_after"] or 0 for r in d_runs)
                rows.append(row)
                log(f"  {label} {size // MiB:>5} MiB x{n}: daemon {row['d_mibs']:.0f} MiB/s, "
                    f"dd {row['b_mibs']:.0f} MiB/s, ratio {row['thr_ratio']:.3f} (net {row['thr_ratio_net']:.3f}); "
                    f"CPU/GiB ratio {row['cpu_ratio']:.3f} (net {row['cpu_ratio_net']:.3f})")
        finally:
            prop.close()
    return {"fixed": fixed, "rows": rows, "fs": label, "baseline": "dd fsync"}


def pages(workdir: Path, cpus, fs: LoopExt4, size: int, runs: int, log=print) -> dict:
    """Alternating daemon / dd captures of `size` with a PageSampler on each."""
    d_runs, b_runs = [], []
    with _rig(workdir, cpus, fs) as rig:
        prop = _prop_watcher(rig)
        try:
            daemon_capture(rig, fs, prop, 16 * MiB)  # warm-up
            core_dir = rig.dump_dir / "coredump"
            for i in range(runs):
                for who in (("d", "b") if i % 2 == 0 else ("b", "d")):
                    if who == "d":
                        s = PageSampler(fs.bdi_stats, lambda: first_entry(core_dir))
                        d_runs.append(daemon_capture(rig, fs, prop, size, sampler=s))
                    else:
                        s = PageSampler(fs.bdi_stats, lambda: fs.mount / "baseline.out")
                        b_runs.append(copier_capture(rig, fs, size, "dd", sampler=s))
        finally:
            prop.close()
    out = {
        "size": size, "runs": runs,
        "d_dirty_peak": max(r["dirty_growth"] for r in d_runs),
        "d_dirty_median": median([r["dirty_growth"] for r in d_runs]),
        "d_cached_max": max(r["cached_max"] for r in d_runs),
        "d_cached_after": max(r["cached_after"] or 0 for r in d_runs),
        "d_cached_samples": sum(r["cached_samples"] for r in d_runs),
        "d_dirty_samples": sum(r["dirty_samples"] for r in d_runs),
        "b_dirty_peak": max(r["dirty_growth"] for r in b_runs),
        "b_cached_max": max(r["cached_max"] for r in b_runs),
        "b_cached_after": max(r["cached_after"] or 0 for r in b_runs),
        "b_cached_samples": sum(r["cached_samples"] for r in b_runs),
        "d_wall": median([r["wall"] for r in d_runs]),
        "b_wall": median([r["wall"] for r in b_runs]),
        "detail": {"daemon": d_runs, "dd": b_runs},
    }
    log(f"  {size // MiB} MiB x{runs}: dirty+writeback growth daemon {out['d_dirty_peak'] / MiB:.1f} MiB, "
        f"dd {out['b_dirty_peak'] / MiB:.1f} MiB; coredump cached max {out['d_cached_max'] / MiB:.1f} MiB "
        f"({out['d_cached_samples']} samples), after {out['d_cached_after'] / MiB:.1f} MiB; "
        f"dd cached max {out['b_cached_max'] / MiB:.1f} MiB")
    return out


def property_latency(workdir: Path, cpus, fs: LoopExt4, size: int, count: int, gap: float = 0.003,
                     log=print) -> dict:
    """Queue to the time-stamp property, one report at a time, daemon and bench/writer.c
    alternating; both dump to the same ext4 and set the property in the same way."""
    base_dir = fs.mount / "base"
    (base_dir / "coredump").mkdir(parents=True, exist_ok=True)
    with _rig(workdir, cpus, fs, nodes=(NODE, BASE_NODE)) as rig:
        base_props = rig.dir / "base.props"
        base_props.mkdir(exist_ok=True)
        writer, wlog = rig.start_reader("writer", str(rig.sim.dev / BASE_NODE), str(base_dir), str(base_props),
                                        str(rig.sim.attr_path(BASE_NODE)), binary=bench_binary("writer"))
        rig.sim.wait_open(BASE_NODE)
        d = rig.daemon
        dprop = _prop_watcher(rig)
        bprop = PropertyWatcher(base_props, PROPERTY)
        try:
            def one_daemon():
                rig.pacer.wait()
                time.sleep(gap)
                dprop.skip()
                rig.log.skip()
                t0 = time.perf_counter()
                rig.sim.queue_report(NODE, body=size, pattern=PATTERN, reason="bench")
                t1 = dprop.wait(timeout=30, alive=d.running)
                rig.log.wait_for(REGISTER, timeout=30, alive=d.running)
                wait_idle(d.pid)
                clear_dir(rig.dump_dir / "coredump")
                clear_dir(rig.dump_dir)
                fs.syncfs()
                return t1 - t0

            def one_base():
                time.sleep(gap)
                bprop.skip()
                t0 = time.perf_counter()
                rig.sim.queue_report(BASE_NODE, body=size, pattern=PATTERN, reason="bench")
                t1 = bprop.wait(timeout=30, alive=lambda: writer.poll() is None)
                m, _ = wlog.wait_for(r"^stored \S+ (\d+)", timeout=30, alive=lambda: writer.poll() is None)
                if int(m.group(1)) != size + 288:
                    raise RuntimeError(f"writer stored {m.group(1)} of {size + 288} bytes")
                clear_dir(base_dir / "coredump")
                clear_dir(base_dir)
                fs.syncfs()
                return t1 - t0

            for _ in range(10):  # warm-up
                one_daemon()
                one_base()
            dl, bl = [], []
            for i in range(count):
                for who in ((one_daemon, one_base) if i % 2 == 0 else (one_base, one_daemon)):
                    (dl if who is one_daemon else bl).append(who())
        finally:
            dprop.close()
            bprop.close()
    row = {"size": size, "count": count,
           "d_p50": percentile(dl, 50), "d_p99": percentile(dl, 99),
           "b_p50": percentile(bl, 50), "b_p99": percentile(bl, 99),
           "pair_ratio": median([a / b for a, b in zip(dl, bl)])}
    row["p50_ratio"] = row["d_p50"] / row["b_p50"]
    row["p99_ratio"] = row["d_p99"] / row["b_p99"]
    log(f"  {size // 1024} KiB x{count}: daemon p50 {row['d_p50'] * 1e3:.3f} ms p99 {row['d_p99'] * 1e3:.3f} ms; "
        f"writer p50 {row['b_p50'] * 1e3:.3f} ms p99 {row['b_p99'] * 1e3:.3f} ms; p50 ratio {row['p50_ratio']:.2f}")
    return row


STRATEGIES = ["dd", "daemon", "range", "direct:131072", "direct:1048576"]


def strategies(workdir: Path, cpus, fs: LoopExt4, sizes_rounds, log=print) -> dict:
    """Rounds over every strategy in a rotating order; per round each one's throughput and CPU
    against that round's dd."""
    rows = []
    with _rig(workdir, cpus, fs) as rig:
        prop = _prop_watcher(rig)
        try:
            def run(how, size):
                if how == "daemon":
                    return daemon_capture(rig, fs, prop, size)
                return copier_capture(rig, fs, size, how)

            for how in STRATEGIES:  # warm-up
                run(how, 16 * MiB)
            for size, rounds in sizes_rounds:
                runs = {how: [] for how in STRATEGIES}
                for i in range(rounds):
                    k = i % len(STRATEGIES)
                    for how in STRATEGIES[k:] + STRATEGIES[:k]:
                        runs[how].append(run(how, size))
                row = {"size": size, "rounds": rounds, "by": {}}
                for how in STRATEGIES:
                    rs, dd = runs[how], runs["dd"]
                    row["by"][how] = {
                        "mibs": median([size / MiB / r["wall"] for r in rs]),
                        "cpu_gib": median([r["cpu"] * GiB / size for r in rs]),
                        "thr_ratio": median([b["wall"] / r["wall"] for r, b in zip(rs, dd)]),
                        "cpu_ratio": median([r["cpu"] / b["cpu"] for r, b in zip(rs, dd)]),
                        "cached_after": max(r["cached_after"] or 0 for r in rs),
                    }
                rows.append(row)
                log(f"  {size // MiB} MiB x{rounds}: " + "; ".join(
                    f"{how} {v['mibs']:.0f} MiB/s thr {v['thr_ratio']:.2f} cpu {v['cpu_ratio']:.2f}"
                    for how, v in row["by"].items()))
        finally:
            prop.close()
    return {"rows": rows}
