"""Idle cost: 100 watched nodes with nothing to read; the daemon's CPU time and context
switches over a quiet interval, and the same for the baseline reader epoll-waiting on 100 nodes."""

from __future__ import annotations

import time

from common import Rig, ctx_switches, process_cpu_ns, schedstat_ns, wait_idle

NODES = 100


def _sample(pid: int) -> dict:
    vol, invol = ctx_switches(pid)
    with open(f"/proc/{pid}/schedstat") as f:
        cpu, _, slices = (int(x) for x in f.read().split())
    return {"cpu_ns": cpu, "slices": slices, "voluntary": vol, "involuntary": invol}


def _delta(a: dict, b: dict) -> dict:
    return {k: b[k] - a[k] for k in a}


def idle(workdir, cpus, seconds: float, log=print) -> dict:
    mine = [f"trvx_idle{i:03d}" for i in range(NODES)]
    theirs = [f"base_idle{i:03d}" for i in range(NODES)]
    with Rig(workdir, cpus, nodes=mine + theirs, log_tags="*:i") as rig:
        reader, _ = rig.start_reader("idle", *(str(rig.sim.dev / n) for n in theirs))
        for n in theirs:
            rig.sim.wait_open(n)
        time.sleep(1.0)  # settle: start-up records written, FUSE threads parked
        pids = {"daemon": rig.daemon.pid, "reader": reader.pid}
        for pid in pids.values():
            wait_idle(pid)
        sim_pid = rig.sim.proc.pid
        before = {k: _sample(p) for k, p in pids.items()}
        sim0 = process_cpu_ns(sim_pid)
        time.sleep(seconds)
        after = {k: _sample(p) for k, p in pids.items()}
        sim1 = process_cpu_ns(sim_pid)
        out = {k: _delta(before[k], after[k]) for k in pids}
        out["seconds"] = seconds
        out["nodes"] = NODES
        out["sim_cpu_ns"] = sim1 - sim0
        polled = sum(1 for n in mine if rig.sim.state(n)["pollers"] >= 1)
        out["polled"] = polled
    for k in ("daemon", "reader"):
        v = out[k]
        log(f"  {k}: {v['cpu_ns']} ns CPU, {v['voluntary']} voluntary / {v['involuntary']} involuntary "
            f"switches, {v['slices']} time slices in {seconds:g} s")
    return out
