"""Node churn: nodes created and removed on the simulated /dev, one at a time and in bursts;
time per inotify event handled by the daemon and by the baseline watcher (bench/reader.c -w)."""

from __future__ import annotations

import time

from common import Rig, median, percentile, ratio, schedstat_ns, wait_idle


def churn(workdir, cpus, count: int, bursts: int, burst_size: int, log=print) -> dict:
    with Rig(workdir, cpus, nodes=["trvx_anchor"], log_tags="*:i") as rig:
        reader, rlog = rig.start_reader("churn", "-w", str(rig.sim.dev), "base_")
        dlog = rig.log
        alive_d = rig.daemon.running
        alive_r = lambda: reader.poll() is None  # noqa: E731
        sim = rig.sim

        def one(prefix, follower, alive, i):
            name = f"{prefix}c{i:04d}"
            t0 = time.perf_counter()
            sim.create_node(name)
            _, t1 = follower.wait_for(rf"add dev: {name}, fd:", alive=alive)
            t2 = time.perf_counter()
            sim.remove_node(name)
            _, t3 = follower.wait_for(rf"del dev: {name}, fd:", alive=alive)
            return t1 - t0, t3 - t2

        def burst(prefix, follower, alive, k):
            names = [f"{prefix}b{k:02d}_{i:04d}" for i in range(burst_size)]
            t0 = time.perf_counter()
            sim.create_node(*names)
            t_cmd = time.perf_counter() - t0
            t1 = follower.wait_count(r"add dev: ", burst_size, alive=alive)
            t2 = time.perf_counter()
            sim.remove_node(*names)
            r_cmd = time.perf_counter() - t2
            t3 = follower.wait_count(r"del dev: ", burst_size, alive=alive)
            return (t1 - t0) / burst_size, (t3 - t2) / burst_size, t_cmd / burst_size, r_cmd / burst_size

        for i in range(20):  # warm-up
            one("trvx_", dlog, alive_d, 9000 + i)
            one("base_", rlog, alive_r, 9000 + i)
        dc, dd_, bc, bd = [], [], [], []
        pids = (rig.daemon.pid, reader.pid)
        for p in pids:
            wait_idle(p)
        cpu0 = [schedstat_ns(p) for p in pids]
        for i in range(count):
            pair = [("d", "trvx_"), ("b", "base_")]
            if i % 2:
                pair.reverse()
            for who, prefix in pair:
                c, d = one(prefix, dlog if who == "d" else rlog, alive_d if who == "d" else alive_r, i)
                (dc if who == "d" else bc).append(c)
                (dd_ if who == "d" else bd).append(d)
        for p in pids:
            wait_idle(p)
        cpu1 = [schedstat_ns(p) for p in pids]
        bursts_d, bursts_b = [], []
        for k in range(bursts):
            pair = [("d", "trvx_"), ("b", "base_")]
            if k % 2:
                pair.reverse()
            for who, prefix in pair:
                res = burst(prefix, dlog if who == "d" else rlog, alive_d if who == "d" else alive_r, k)
                (bursts_d if who == "d" else bursts_b).append(res)
        for p in pids:
            wait_idle(p)
        cpu2 = [schedstat_ns(p) for p in pids]
    out = {
        "count": count,
        "d_create_p50": median(dc), "d_delete_p50": median(dd_),
        "b_create_p50": median(bc), "b_delete_p50": median(bd),
        "d_create_p99": percentile(dc, 99), "d_delete_p99": percentile(dd_, 99),
        "b_create_p99": percentile(bc, 99), "b_delete_p99": percentile(bd, 99),
        "d_event": median(dc + dd_), "b_event": median(bc + bd),
        "create_ratio": median([ratio(a, b) for a, b in zip(dc, bc)]),
        "delete_ratio": median([ratio(a, b) for a, b in zip(dd_, bd)]),
        "bursts": bursts, "burst_size": burst_size,
        "d_burst_create": median([r[0] for r in bursts_d]), "d_burst_delete": median([r[1] for r in bursts_d]),
        "b_burst_create": median([r[0] for r in bursts_b]), "b_burst_delete": median([r[1] for r in bursts_b]),
        "sim_mknod": median([r[2] for r in bursts_d + bursts_b]),
        "sim_unlink": median([r[3] for r in bursts_d + bursts_b]),
        "burst_create_ratio": median([ratio(a[0], b[0]) for a, b in zip(bursts_d, bursts_b)]),
        "burst_delete_ratio": median([ratio(a[1], b[1]) for a, b in zip(bursts_d, bursts_b)]),
    }
    # Each process also wakes for the other's events (and ignores them): CPU per own event
    # includes that, the same for both.
    out["d_cpu_event"] = (cpu1[0] - cpu0[0]) / 1e9 / (2 * count)
    out["b_cpu_event"] = (cpu1[1] - cpu0[1]) / 1e9 / (2 * count)
    events = max(1, 2 * bursts * burst_size)
    out["d_cpu_event_burst"] = (cpu2[0] - cpu1[0]) / 1e9 / events
    out["b_cpu_event_burst"] = (cpu2[1] - cpu1[1]) / 1e9 / events
    out["event_ratio"] = median([ratio(a, b) for a, b in zip(dc + dd_, bc + bd)])
    log(f"  one at a time x{count}: daemon create {out['d_create_p50'] * 1e6:.0f} us, delete "
        f"{out['d_delete_p50'] * 1e6:.0f} us; watcher create {out['b_create_p50'] * 1e6:.0f} us, delete "
        f"{out['b_delete_p50'] * 1e6:.0f} us; ratio {out['event_ratio']:.2f}; CPU per event "
        f"{out['d_cpu_event'] * 1e6:.1f} / {out['b_cpu_event'] * 1e6:.1f} us")
    log(f"  bursts {bursts}x{burst_size}: daemon {out['d_burst_create'] * 1e6:.0f} / "
        f"{out['d_burst_delete'] * 1e6:.0f} us per create / delete; watcher {out['b_burst_create'] * 1e6:.0f} / "
        f"{out['b_burst_delete'] * 1e6:.0f} us; simulator's own mknod {out['sim_mknod'] * 1e6:.0f} us, "
        f"unlink {out['sim_unlink'] * 1e6:.0f} us")
    return out
