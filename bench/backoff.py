"""A node that fails every read: what it costs the daemon (records, CPU) over a window, and what
it does to a healthy node's crash-to-files latency.

Rounds of two windows of equal length, in alternating order (with, without; without, with; ...):
- with: a fresh node `trvx_failN` fails every read (simulator `fault NAME always error:EIO`)
  for the whole window, while the healthy node `trvx_good` gets one 4 KiB report every
  window/samples seconds;
- without: the same healthy load and no failing node.
The daemon's CPU (schedstat) and its log records are taken over each window. A reference
collector without any back-off (bench/reader.c, level-triggered epoll) meets the same kind of
failing node for a short while: how often a node like this is read when nothing holds it back.
"""

from __future__ import annotations

import re
import time
from pathlib import Path

from common import Rig, median, percentile, process_cpu_ns, ratio, schedstat_ns, wait_idle

GOOD = "trvx_good"
REGISTER = r"\] register_artifacts: crashinfo_(\S+)\.txt subsystem: "
CAPTURED = rf"\] captured dev: {GOOD} "
BODY = 4096


def _log_size(rig: Rig) -> int:
    return rig.daemon.log_path.stat().st_size


def _log_slice(rig: Rig, start: int, end: int) -> list[str]:
    with open(rig.daemon.log_path, "rb") as f:
        f.seek(start)
        data = f.read(end - start)
    return [line for line in data.decode(errors="replace").splitlines() if line]


def _one_capture(rig: Rig) -> float:
    """Queue to the healthy node's closing record; its files are removed afterwards."""
    t0 = time.perf_counter()
    rig.sim.queue_report(GOOD, body=BODY, pattern="zero", reason="bench")
    m, _ = rig.log.wait_for(REGISTER, timeout=30, alive=rig.daemon.running)
    _, t1 = rig.log.wait_for(CAPTURED, timeout=30, alive=rig.daemon.running)
    stem = m.group(1)
    (rig.dump_dir / "coredump" / f"coredump_{stem}.bin").unlink(missing_ok=True)
    (rig.dump_dir / f"crashinfo_{stem}.txt").unlink(missing_ok=True)
    return t1 - t0


def _window(rig: Rig, seconds: float, samples: int, failing: str | None) -> dict:
    d = rig.daemon
    if failing:
        rig.sim.create_node(failing)
        rig.log.wait_for(rf"\] add dev: {re.escape(failing)}, fd:", alive=d.running)
        rig.sim.wait_open(failing)
    wait_idle(d.pid)
    rig.log.skip()
    log0 = _log_size(rig)
    cpu0 = schedstat_ns(d.pid)
    t0 = time.perf_counter()
    if failing:
        rig.sim.cmd("fault", failing, "always", "error:EIO")
    lat, starts = [], []
    interval = seconds / samples
    for k in range(samples):
        wake = t0 + (k + 0.5) * interval
        left = wake - time.perf_counter()
        if left > 0:
            time.sleep(left)
        starts.append(time.perf_counter() - t0)
        lat.append(_one_capture(rig))
    left = t0 + seconds - time.perf_counter()
    if left > 0:
        time.sleep(left)
    cpu1 = schedstat_ns(d.pid)
    t1 = time.perf_counter()
    log1 = _log_size(rig)
    out = {"seconds": t1 - t0, "cpu_ns": cpu1 - cpu0, "latency": lat, "failing": failing}
    # The slowest samples and when in the window they started.
    typical = percentile(lat, 50)
    out["slow"] = [(round(s, 3), round(x * 1e3, 3)) for s, x in zip(starts, lat) if x > 3 * typical]
    lines = _log_slice(rig, log0, log1)
    out["records"] = len(lines)
    if failing:
        st = rig.sim.state(failing)
        rig.sim.cmd("fault", failing, "clear")
        named = [x for x in lines if failing in x]
        out["failing_records"] = len(named)
        out["errors"] = sum(1 for x in named if "can't read crashinfo hdr" in x)
        out["suspends"] = sum(1 for x in named if "] suspend dev: " in x)
        out["resumes"] = sum(1 for x in named if "] resume dev: " in x)
        out["delays"] = [int(m.group(1)) for x in named for m in [re.search(r" for (\d+) ms after", x)] if m]
        out["reads"] = st["reads"]
        out["writes"] = st["writes"]
        rig.sim.remove_node(failing)
        rig.log.wait_for(rf"\] del dev: {re.escape(failing)}, fd:", alive=d.running)
    return out


STALL_MS = 5500  # longer than the daemon's wait for a report's next byte (5 s)


def _stall_window(rig: Rig, seconds: float, samples: int) -> dict:
    """A node that sends one byte of each header and then stalls: the daemon waits for the rest
    on that descriptor alone, so the healthy node waits with it."""
    d = rig.daemon
    name = "trvx_stall"
    rig.sim.create_node(name)
    rig.log.wait_for(rf"\] add dev: {name}, fd:", alive=d.running)
    rig.sim.wait_open(name)
    wait_idle(d.pid)
    rig.log.skip()
    log0 = _log_size(rig)
    t0 = time.perf_counter()
    rig.sim.queue_report(name, body=BODY, pattern="zero", reason="stall", pieces=[1],
                         events=[(1, "stall", STALL_MS)], count=int(seconds * 1000 / STALL_MS) + 2)
    lat = []
    interval = seconds / samples
    for k in range(samples):
        left = t0 + (k + 0.5) * interval - time.perf_counter()
        if left > 0:
            time.sleep(left)
        if time.perf_counter() - t0 >= seconds:
            break
        lat.append(_one_capture(rig))
    left = t0 + seconds - time.perf_counter()
    if left > 0:
        time.sleep(left)
    t1 = time.perf_counter()
    named = [x for x in _log_slice(rig, log0, _log_size(rig)) if name in x]
    rig.sim.clear(name)
    rig.sim.remove_node(name)
    rig.log.wait_for(rf"\] del dev: {name}, fd:", alive=d.running)
    typical = percentile(lat, 50)
    return {"seconds": t1 - t0, "samples": len(lat), "p50": typical, "p99": percentile(lat, 99), "max": max(lat),
            "delayed": sum(1 for x in lat if x > 1.0),
            "stalls": sum(1 for x in named if "] suspend dev: " in x),
            "waited": sum(x - typical for x in lat if x > 0.1),
            "records": len(named)}


def _naive(rig: Rig, seconds: float) -> dict:
    """The reference collector (no back-off) on a node that fails every read."""
    name = "bench_fail"
    rig.sim.create_node(name)
    reader, _ = rig.start_reader("naive", str(rig.sim.dev / name))
    rig.sim.wait_open(name)
    wait_idle(reader.pid)
    reads0 = rig.sim.state(name)["reads"]
    cpu0 = process_cpu_ns(reader.pid)
    t0 = time.perf_counter()
    rig.sim.cmd("fault", name, "always", "error:EIO")
    time.sleep(seconds)
    cpu1 = process_cpu_ns(reader.pid)
    t1 = time.perf_counter()
    reads1 = rig.sim.state(name)["reads"]
    rig.sim.cmd("fault", name, "clear")
    reader.kill()
    reader.wait()
    rig.sim.remove_node(name)
    return {"seconds": t1 - t0, "reads": reads1 - reads0, "cpu_ns": cpu1 - cpu0}


def backoff(workdir: Path, cpus, rounds: int, seconds: float, samples: int, naive_seconds: float = 2.0,
            stall_seconds: float = 20.0, log=print) -> dict:
    runs = []
    with Rig(workdir, cpus, nodes=[GOOD], daemon_args=("-c", "50"), log_tags="*:v") as rig:
        for _ in range(20):  # warm-up of the healthy path
            _one_capture(rig)
        for r in range(rounds):
            order = ("with", "without") if r % 2 == 0 else ("without", "with")
            pair = {}
            for kind in order:
                pair[kind] = _window(rig, seconds, samples, f"trvx_fail{r}" if kind == "with" else None)
            runs.append(pair)
            w, o = pair["with"], pair["without"]
            log(f"  round {r + 1}: failing node read {w['reads']} times, {w['failing_records']} records "
                f"({w['errors']} E, {w['suspends']} W suspend, {w['resumes']} I resume), daemon CPU "
                f"{w['cpu_ns'] / 1e6:.1f} ms with / {o['cpu_ns'] / 1e6:.1f} ms without in {seconds:g} s; healthy p50 "
                f"{percentile(w['latency'], 50) * 1e3:.3f} / {percentile(o['latency'], 50) * 1e3:.3f} ms")
        naive = _naive(rig, naive_seconds)
        stall = _stall_window(rig, stall_seconds, int(samples * stall_seconds / seconds))
    log(f"  reference collector without back-off: {naive['reads'] / naive['seconds']:.0f} reads/s, "
        f"{naive['cpu_ns'] / naive['seconds'] / 1e7:.1f} % of a core")

    log(f"  node that sends a byte and stalls, {stall['seconds']:.0f} s: {stall['stalls']} stalls of 5 s, healthy "
        f"p50 {stall['p50'] * 1e3:.3f} ms, max {stall['max']:.2f} s, {stall['delayed']} of {stall['samples']} "
        f"samples over 1 s, {stall['waited']:.1f} s waited in all")

    lw = [x for p in runs for x in p["with"]["latency"]]
    lo = [x for p in runs for x in p["without"]["latency"]]
    withs = [p["with"] for p in runs]
    # The failing node's own share: the window's daemon CPU less that of the paired window
    # without it (the same healthy load in both).
    extra = [(p["with"]["cpu_ns"] / p["with"]["seconds"] - p["without"]["cpu_ns"] / p["without"]["seconds"]) / 1e9
             for p in runs]
    out = {
        "rounds": rounds,
        "seconds": seconds,
        "samples": samples,
        "runs": runs,
        "naive": naive,
        "stall": stall,
        "records_max": max(w["failing_records"] for w in withs),
        "records_median": median([w["failing_records"] for w in withs]),
        "other_records_with": median([w["records"] - w["failing_records"] for w in withs]),
        "other_records_without": median([p["without"]["records"] for p in runs]),
        "reads_median": median([w["reads"] for w in withs]),
        "reads_max": max(w["reads"] for w in withs),
        # The window's whole daemon CPU, healthy captures included (an upper bound of the
        # failing node's share), and the difference to the paired window without it.
        "cpu_share_max": max(w["cpu_ns"] / 1e9 / w["seconds"] for w in withs),
        "cpu_share_median": median([w["cpu_ns"] / 1e9 / w["seconds"] for w in withs]),
        "cpu_share_extra": median(extra),
        "cpu_share_extra_max": max(extra),
        "naive_reads_per_s": naive["reads"] / naive["seconds"],
        "naive_cpu_share": naive["cpu_ns"] / 1e9 / naive["seconds"],
        "d_reads_per_s": median([w["reads"] / w["seconds"] for w in withs]),
        "with_p50": percentile(lw, 50), "with_p99": percentile(lw, 99),
        "without_p50": percentile(lo, 50), "without_p99": percentile(lo, 99),
        "round_p50_ratio": median([ratio(percentile(p["with"]["latency"], 50),
                                         percentile(p["without"]["latency"], 50)) for p in runs]),
        "round_p99_ratio": median([ratio(percentile(p["with"]["latency"], 99),
                                         percentile(p["without"]["latency"], 99)) for p in runs]),
        "delays": withs[0].get("delays", []),
    }
    # Are the slow samples of a window with the failing node those that met one of its bursts
    # of reads (at the start of the window and at each resume)?
    near = far = 0
    for w in withs:
        bursts = [0.0]
        for d in w.get("delays", [])[:-1]:
            bursts.append(bursts[-1] + d / 1000)
        for start, _ in w["slow"]:
            if any(b <= start + 0.02 and start <= b + 0.05 for b in bursts):
                near += 1
            else:
                far += 1
    out["slow_with"] = near + far
    out["slow_near_burst"] = near
    out["slow_without"] = sum(len(p["without"]["slow"]) for p in runs)
    out["p50_ratio"] = ratio(out["with_p50"], out["without_p50"])
    out["p99_ratio"] = ratio(out["with_p99"], out["without_p99"])
    for key in ("with", "without"):
        for run in runs:
            run[key]["latency_p50"] = percentile(run[key]["latency"], 50)
            run[key]["latency_p99"] = percentile(run[key]["latency"], 99)
            run[key]["latency_n"] = len(run[key]["latency"])
            del run[key]["latency"]
    log(f"  healthy node, pooled: p50 {out['with_p50'] * 1e3:.3f} / {out['without_p50'] * 1e3:.3f} ms "
        f"(ratio {out['p50_ratio']:.3f}), p99 {out['with_p99'] * 1e3:.3f} / {out['without_p99'] * 1e3:.3f} ms "
        f"(ratio {out['p99_ratio']:.3f})")
    return out
