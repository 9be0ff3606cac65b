"""Capture benchmarks: throughput and CPU per GiB against dd, crash-to-files latency against a
drain-only reader, and the daemon's memory during a 1 GiB capture."""

from __future__ import annotations

import os
import re
import subprocess
import time
from pathlib import Path

from common import (GiB, MiB, Rig, clear_dir, median, percentile, process_cpu_ns, ratio, schedstat_ns,
                    spawn_on, status, wait_exit_cpu, wait_idle)

REGISTER = r"\] register_artifacts: crashinfo_(\S+)\.txt subsystem: "
NODE = "trvx_bench"  # the daemon's node
DD_NODE = "bench_dd"  # the baseline's node: no trvx_ prefix, so the daemon leaves it alone
PATTERN = "zero"


def _sim_cpu(rig: Rig) -> int:
    return process_cpu_ns(rig.sim.proc.pid)


def daemon_capture(rig: Rig, size: int) -> dict:
    """One report captured by the daemon. wall: from queueing the report to its register record;
    cpu: the daemon's schedstat CPU over the same capture (read once it sleeps again)."""
    d = rig.daemon
    rig.pacer.wait()
    wait_idle(d.pid)
    rig.log.skip()
    cpu0, sim0 = schedstat_ns(d.pid), _sim_cpu(rig)
    t0 = time.perf_counter()
    rig.sim.queue_report(NODE, body=size, pattern=PATTERN, reason="bench")
    m, t1 = rig.log.wait_for(REGISTER, timeout=120, alive=d.running)
    wait_idle(d.pid)
    cpu1, sim1 = schedstat_ns(d.pid), _sim_cpu(rig)
    stem = m.group(1)
    core = rig.dump_dir / "coredump" / f"coredump_{stem}.bin"
    got = core.stat().st_size
    if got != size:
        raise RuntimeError(f"daemon wrote {got} bytes for a {size}-byte dump")
    clear_dir(rig.dump_dir / "coredump")
    clear_dir(rig.dump_dir)
    return {"wall": t1 - t0, "cpu": (cpu1 - cpu0) / 1e9, "sim_cpu": (sim1 - sim0) / 1e9}


def _sample_hwm(proc: subprocess.Popen) -> int:
    """VmHWM of a running child, sampled every 2 ms until it exits (the last value read is its
    peak: VmHWM only grows). The kernel's rusage peak would be the forking Python's."""
    hwm = 0
    while True:
        info = os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        if info is not None:
            return hwm
        try:
            s = status(proc.pid)
            if s.get("Name") == "dd":
                hwm = max(hwm, s.get("VmHWM", 0))
        except (OSError, KeyError):
            pass
        time.sleep(0.002)


def dd_capture(rig: Rig, size: int, out: Path, sample_memory: bool = False) -> dict:
    """The same stream copied by dd (header read, then 128 KiB reads written from offset 0).
    wall: from dd's start to its exit; cpu: its schedstat CPU (as a zombie, start-up included)."""
    src = rig.sim.dev / DD_NODE
    sim0 = _sim_cpu(rig)
    rig.sim.queue_report(DD_NODE, body=size, pattern=PATTERN, reason="bench")
    cmd = ["dd", f"if={src}", f"of={out}", "bs=128k", "iflag=skip_bytes", "skip=288", "status=none"]
    with spawn_on(rig.cpus.subject):
        t0 = time.perf_counter()
        proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    maxrss = _sample_hwm(proc) if sample_memory else 0
    t1, cpu, _ = wait_exit_cpu(proc)
    sim1 = _sim_cpu(rig)
    if proc.returncode != 0:
        raise RuntimeError(f"dd failed ({proc.returncode})")
    got = out.stat().st_size
    out.unlink()
    if got != size:
        raise RuntimeError(f"dd wrote {got} bytes for a {size}-byte dump")
    if rig.sim.state(DD_NODE)["reports"] != 0:
        raise RuntimeError("dd left part of the report unread")
    return {"wall": t1 - t0, "cpu": cpu / 1e9, "sim_cpu": (sim1 - sim0) / 1e9, "maxrss_kib": maxrss}


FIXED_SIZE = 4096


def throughput(workdir: Path, cpus, sizes_pairs, fixed_pairs: int = 7, log=print, label="tmpfs",
               dump_dir: Path | None = None) -> dict:
    """Alternating pairs per size (daemon first in even pairs, dd first in odd ones). A 4 KiB
    report first gives each side's fixed cost (wake-up or process start, files, records), which
    the 'net' figures take off every run of the larger sizes."""
    rows = []
    with Rig(workdir, cpus, nodes=[NODE, DD_NODE], dump_dir=dump_dir) as rig:
        dd_out = rig.dump_dir / "dd.out"
        # Warm-up: page cache of dd, the daemon's buffer and code, the simulator's threads.
        for _ in range(2):
            daemon_capture(rig, 16 * MiB)
            dd_capture(rig, 16 * MiB, dd_out)
        fixed_d, fixed_b = _pairs(rig, FIXED_SIZE, fixed_pairs, dd_out)
        fixed = {
            "pairs": fixed_pairs,
            "d_wall": median([r["wall"] for r in fixed_d]), "b_wall": median([r["wall"] for r in fixed_b]),
            "d_cpu": median([r["cpu"] for r in fixed_d]), "b_cpu": median([r["cpu"] for r in fixed_b]),
        }
        log(f"  {label} fixed cost (4 KiB report) x{fixed_pairs}: daemon {fixed['d_wall'] * 1e3:.2f} ms wall "
            f"{fixed['d_cpu'] * 1e3:.2f} ms CPU; dd {fixed['b_wall'] * 1e3:.2f} ms wall {fixed['b_cpu'] * 1e3:.2f} ms CPU")
        for size, pairs in sizes_pairs:
            d_runs, b_runs = _pairs(rig, size, pairs, dd_out)
            row = summarize_pairs(size, d_runs, b_runs, fixed)
            row["fs"] = label
            rows.append(row)
            log(f"  {label} {size // MiB:>5} MiB x{pairs}: daemon {row['d_mibs']:.0f} MiB/s, "
                f"dd {row['b_mibs']:.0f} MiB/s, ratio {row['thr_ratio']:.3f} (net {row['thr_ratio_net']:.3f}); "
                f"CPU/GiB ratio {row['cpu_ratio']:.3f} (net {row['cpu_ratio_net']:.3f})")
    return {"fixed": fixed, "rows": rows, "fs": label}


def _pairs(rig: Rig, size: int, pairs: int, dd_out: Path) -> tuple[list, list]:
    d_runs, b_runs = [], []
    for i in range(pairs):
        order = ("d", "b") if i % 2 == 0 else ("b", "d")
        for who in order:
            if who == "d":
                d_runs.append(daemon_capture(rig, size))
            else:
                b_runs.append(dd_capture(rig, size, dd_out))
    return d_runs, b_runs


def summarize_pairs(size: int, d_runs: list[dict], b_runs: list[dict], fixed: dict) -> dict:
    mib = size / MiB
    thr = [b["wall"] / d["wall"] for d, b in zip(d_runs, b_runs)]  # (size/d) / (size/b)
    thr_net = [(b["wall"] - fixed["b_wall"]) / (d["wall"] - fixed["d_wall"]) for d, b in zip(d_runs, b_runs)]
    cpu = [d["cpu"] / b["cpu"] for d, b in zip(d_runs, b_runs)]
    cpu_net = [(d["cpu"] - fixed["d_cpu"]) / (b["cpu"] - fixed["b_cpu"]) for d, b in zip(d_runs, b_runs)]
    d_mibs = [mib / r["wall"] for r in d_runs]
    b_mibs = [mib / r["wall"] for r in b_runs]
    return {
        "size": size,
        "pairs": len(d_runs),
        "runs": [{"daemon": d, "dd": b} for d, b in zip(d_runs, b_runs)],
        "d_mibs": median(d_mibs), "b_mibs": median(b_mibs),
        "d_mibs_min": min(d_mibs), "d_mibs_max": max(d_mibs),
        "b_mibs_min": min(b_mibs), "b_mibs_max": max(b_mibs),
        "thr_ratio": median(thr), "thr_ratio_min": min(thr), "thr_ratio_max": max(thr),
        "thr_ratio_net": median(thr_net),
        "d_cpu_gib": median([r["cpu"] * GiB / size for r in d_runs]),
        "b_cpu_gib": median([r["cpu"] * GiB / size for r in b_runs]),
        "cpu_ratio": median(cpu), "cpu_ratio_min": min(cpu), "cpu_ratio_max": max(cpu),
        "cpu_ratio_net": median(cpu_net),
        # Noise on a shared machine only ever adds time: the best runs of each side are a second,
        # independent estimate.
        "thr_ratio_best": max(d_mibs) / max(b_mibs),
        "cpu_ratio_best": min(r["cpu"] for r in d_runs) / min(r["cpu"] for r in b_runs),
        "d_cpu_share": median([r["cpu"] / r["wall"] for r in d_runs]),
        "b_cpu_share": median([r["cpu"] / r["wall"] for r in b_runs]),
        "d_sim_share": median([r["sim_cpu"] / r["wall"] for r in d_runs]),
        "b_sim_share": median([r["sim_cpu"] / r["wall"] for r in b_runs]),
        "sim_cpu_gib": median([r["sim_cpu"] * GiB / size for r in d_runs + b_runs]),
    }


def memory(workdir: Path, cpus, size: int = GiB, log=print) -> dict:
    """A fresh daemon: idle RSS before any capture, peak RSS (VmHWM, reset through clear_refs)
    during one capture of `size`; dd's peak RSS (rusage) for the same copy."""
    with Rig(workdir, cpus, nodes=[NODE, DD_NODE]) as rig:
        pid = rig.daemon.pid
        time.sleep(0.3)
        wait_idle(pid)
        before = status(pid)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        reset = status(pid)
        run = daemon_capture(rig, size)
        after = status(pid)
        b = dd_capture(rig, size, rig.dir / "dd.out", sample_memory=True)
        # A second capture: is anything kept or grown per capture?
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        again_idle = status(pid)
        daemon_capture(rig, size)
        again = status(pid)
    out = {
        "size": size,
        "idle_rss_kib": before["VmRSS"],
        "startup_hwm_kib": before["VmHWM"],
        "hwm_after_reset_kib": reset["VmHWM"],
        "peak_kib": after["VmHWM"],
        "rss_after_kib": after["VmRSS"],
        "growth_kib": after["VmHWM"] - before["VmRSS"],
        "second_idle_kib": again_idle["VmRSS"],
        "second_peak_kib": again["VmHWM"],
        "second_growth_kib": again["VmHWM"] - again_idle["VmRSS"],
        "dd_peak_kib": b["maxrss_kib"],
        "capture_wall": run["wall"],
    }
    log(f"  idle RSS {out['idle_rss_kib']} KiB, peak {out['peak_kib']} KiB (+{out['growth_kib']} KiB); "
        f"second capture +{out['second_growth_kib']} KiB; dd peak {out['dd_peak_kib']} KiB")
    return out


def latency(workdir: Path, cpus, sizes_counts, gap: float = 0.003, log=print) -> list[dict]:
    """Queue-to-done for small reports, daemon and drain-only reader alternating, one report at a
    time, each taken up by a sleeping collector. Done: the daemon's register record / the
    reader's 'drained' line (both seen through inotify on their output file)."""
    rows = []
    with Rig(workdir, cpus, nodes=[NODE, "bench_drain"], daemon_args=("-c", "50")) as rig:
        reader, rlog = rig.start_reader("drain", str(rig.sim.dev / "bench_drain"))
        rig.sim.wait_open("bench_drain")
        d = rig.daemon

        def one_daemon(size):
            rig.pacer.wait()
            time.sleep(gap)
            t0 = time.perf_counter()
            rig.sim.queue_report(NODE, body=size, pattern=PATTERN, reason="bench")
            m, t1 = rig.log.wait_for(REGISTER, timeout=30, alive=d.running)
            # Reports of one subsystem within a second share their file names: remove this one's
            # files (outside the measurement), so the next capture does not truncate them.
            stem = m.group(1)
            (rig.dump_dir / "coredump" / f"coredump_{stem}.bin").unlink(missing_ok=True)
            (rig.dump_dir / f"crashinfo_{stem}.txt").unlink(missing_ok=True)
            return t1 - t0

        def one_reader(size):
            time.sleep(gap)
            t0 = time.perf_counter()
            rig.sim.queue_report("bench_drain", body=size, pattern=PATTERN, reason="bench")
            m, t1 = rlog.wait_for(r"^drained bench_drain (\d+)", timeout=30, alive=lambda: reader.poll() is None)
            if int(m.group(1)) != size + 288:
                raise RuntimeError(f"reader drained {m.group(1)} of {size + 288} bytes")
            return t1 - t0

        for size, count in sizes_counts:
            for _ in range(10):  # warm-up
                one_daemon(size)
                one_reader(size)
            dl, bl = [], []
            for i in range(count):
                if i % 2 == 0:
                    dl.append(one_daemon(size))
                    bl.append(one_reader(size))
                else:
                    bl.append(one_reader(size))
                    dl.append(one_daemon(size))
            clear_dir(rig.dump_dir / "coredump")
            row = {
                "size": size,
                "count": count,
                "d_p50": percentile(dl, 50),
                "d_p99": percentile(dl, 99),
                "b_p50": percentile(bl, 50),
                "b_p99": percentile(bl, 99),
                "pair_ratio": median([a / b for a, b in zip(dl, bl)]),
            }
            row["p50_ratio"] = ratio(row["d_p50"], row["b_p50"])
            row["p99_ratio"] = ratio(row["d_p99"], row["b_p99"])
            rows.append(row)
            log(f"  {size // 1024:>5} KiB x{count}: daemon p50 {row['d_p50'] * 1e3:.3f} ms "
                f"p99 {row['d_p99'] * 1e3:.3f} ms; reader p50 {row['b_p50'] * 1e3:.3f} ms "
                f"p99 {row['b_p99'] * 1e3:.3f} ms; p50 ratio {row['p50_ratio']:.2f}")
    return rows
