"""Bounded waits and the orderly stop, each against the daemon built from main (today's) in the
same run:
- the crash-to-property latency of a 4 KiB report on node B queued while the daemon serves node
  A: A idle (B alone), A stalled after one byte (the 5 s wait), A trickling one byte every 4.5 s;
  a fresh node A per sample, so the back-off of one sample never shortens the next;
- SIGTERM during a 200 MiB capture at 20 MiB/s (a 50 ms pause before every MiB), sent once 60 MiB
  were delivered: the time to the exit, the exit status and what is on disk, on tmpfs and on the
  host's ext4;
- a 1 GiB capture at full speed: throughput and CPU against dd, as the throughput phase measures
  them, for both daemons: the stop check (one sigpending per 128 KiB chunk, two sigprocmask per
  report) must keep at least 0.95 of today's ratios.
$TRVX_BENCH_BASELINE names today's daemon (scripts/bench builds it from main)."""

from __future__ import annotations

import contextlib
import os
import re
import signal
import time
from pathlib import Path

import capture
from common import MiB, GiB, PropertyWatcher, Rig, median, percentile, ratio, wait_idle

STAMP_PROPERTY = "vendor.debug.trvxdump.timestamp"
B = "trvx_b"
BODY = 4096
STALL_MS = 5500  # past the daemon's 5 s wait for a report's next byte
TRICKLE_MS = 4500  # under it: each byte comes in time
TRICKLE_BYTES = 6


@contextlib.contextmanager
def daemon_binary(path: Path | None):
    """Rigs made inside run this daemon binary (None: the one under test)."""
    old = os.environ.get("TREVANOLIX_BIN")
    if path is not None:
        os.environ["TREVANOLIX_BIN"] = str(path)
    try:
        yield
    finally:
        if old is None:
            os.environ.pop("TREVANOLIX_BIN", None)
        else:
            os.environ["TREVANOLIX_BIN"] = old


def baseline_binary() -> Path | None:
    p = os.environ.get("TRVX_BENCH_BASELINE")
    return Path(p) if p and Path(p).exists() else None


# ------------------------------------------------------------------ B behind A


def _a_report(rig: Rig, name: str, case: str) -> None:
    if case == "stalled":
        rig.sim.queue_report(name, body=BODY, pattern="zero", reason="a", pieces=[1],
                             events=[(1, "stall", STALL_MS)])
    else:  # trickle: one byte, then one more every 4.5 s
        rig.sim.queue_report(name, body=BODY, pattern="zero", reason="a", pieces=[1] * TRICKLE_BYTES,
                             events=[(k, "stall", TRICKLE_MS) for k in range(1, TRICKLE_BYTES + 1)])


def _b_sample(rig: Rig, props: PropertyWatcher, case: str, k: int) -> float:
    d = rig.daemon
    a = None
    if case != "alone":
        a = f"trvx_a{case[0]}{k}"
        rig.sim.create_node(a)
        rig.log.wait_for(rf"\] add dev: {a}, fd:", alive=d.running)
        rig.sim.wait_open(a)
        _a_report(rig, a, case)
        # The daemon has A's first byte and waits for the next one.
        rig.sim.wait_state(a, lambda s: s["eagain"] >= 1, timeout=10, what="A waiting")
    else:
        wait_idle(d.pid)
    props.skip()
    t0 = time.perf_counter()
    rig.sim.queue_report(B, body=BODY, pattern="zero", reason="b")
    t1 = props.wait(timeout=120, alive=d.running)
    if a is not None:
        rig.sim.clear(a)
        rig.sim.remove_node(a)
        rig.log.wait_for(rf"\] del dev: {a}, fd:", timeout=120, alive=d.running)
    for p in list((rig.dump_dir / "coredump").iterdir()) + list(rig.dump_dir.glob("crashinfo_*")):
        p.unlink()
    return t1 - t0


def behind(workdir: Path, cpus, samples: dict, binary: Path | None, log=print) -> dict:
    """samples: case -> number of B reports."""
    out = {}
    with daemon_binary(binary), Rig(workdir, cpus, nodes=[B], log_tags="*:i") as rig:
        props = PropertyWatcher(rig.daemon.property_dir, STAMP_PROPERTY)
        try:
            for _ in range(3):
                _b_sample(rig, props, "alone", 0)
            for case, n in samples.items():
                lat = [_b_sample(rig, props, case, k) for k in range(n)]
                out[case] = {"n": n, "p50": percentile(lat, 50), "max": max(lat)}
                log(f"    B behind A {case}: p50 {out[case]['p50']:.3f} s, max {out[case]['max']:.3f} s over {n}")
        finally:
            props.close()
    return out


# ------------------------------------------------------------------ SIGTERM in a capture

STOP_BODY = 200 * MiB
STOP_AT = 60 * MiB


def _stop_once(rig: Rig) -> dict:
    d = rig.daemon
    events = [(f"body+{k * MiB}", "delay", 50) for k in range(STOP_BODY // MiB)]
    before = rig.sim.state("trvx_stop")["delivered"]  # the node's count over every run
    rig.sim.queue_report("trvx_stop", body=STOP_BODY, pattern="zero", reason="stopped", events=events)
    rig.sim.wait_state("trvx_stop", lambda s: s["delivered"] - before >= STOP_AT, timeout=60, what="60 MiB read")
    t0 = time.perf_counter()
    d.proc.send_signal(signal.SIGTERM)
    status = d.proc.wait(30)
    exit_s = time.perf_counter() - t0
    cores = list((rig.dump_dir / "coredump").iterdir())
    infos = list(rig.dump_dir.glob("crashinfo_*"))
    text = infos[0].read_text() if infos else ""
    m = re.search(r"^capture_stopped: (\d+) of (\d+)$", text, re.M)
    prop = (d.property_dir / STAMP_PROPERTY)
    out = {"exit_s": exit_s, "status": status, "coredump_mib": cores[0].stat().st_size / MiB if cores else None,
           "crashinfo": bool(infos), "stopped_line": m.group(0) if m else None,
           "property": prop.exists(), "left_mib": rig.sim.state("trvx_stop")["bytes"] / MiB}
    rig.sim.clear("trvx_stop")
    rig.stop_daemon()
    for p in cores + infos:
        p.unlink()
    return out


def stop(workdir: Path, cpus, runs: int, binary: Path | None, dump_dir: Path | None, log=print,
         label: str = "") -> dict:
    results = []
    with daemon_binary(binary), Rig(workdir, cpus, nodes=["trvx_stop"], log_tags="*:i", dump_dir=dump_dir) as rig:
        for k in range(runs):
            if k:
                rig.start_daemon(wait_for=["trvx_stop"])
            results.append(_stop_once(rig))
    exits = [r["exit_s"] for r in results]
    last = results[-1]
    out = {"runs": results, "exit_p50": median(exits), "exit_max": max(exits), "last": last}
    log(f"    SIGTERM at 60 MiB of 200 MiB ({label}): exit after {out['exit_p50']:.3f} s (max {out['exit_max']:.3f}), "
        f"status {last['status']}, coredump {last['coredump_mib']} MiB, crashinfo {last['crashinfo']}, "
        f"{last['stopped_line']}, property {last['property']}, {last['left_mib']:.0f} MiB left on the node")
    return out


# ------------------------------------------------------------------ 1 GiB throughput


def _gib_block(workdir: Path, cpus, pairs: int, binary: Path | None) -> list[dict]:
    """pairs alternating daemon / dd pairs of 1 GiB (capture.throughput's method)."""
    with daemon_binary(binary):
        t = capture.throughput(workdir, cpus, [(GiB, pairs)], fixed_pairs=1, log=lambda s: None)
    return t["rows"][0]["runs"]


def gib(workdir: Path, cpus, blocks: int, pairs: int, base: Path | None, log=print) -> dict:
    """Blocks of pairs for the daemon under test and today's, in alternating order, so that the
    machine's drift over the run reaches both alike; ratios per pair against dd."""
    runs = {"now": [], "today": []}
    for k in range(blocks):
        order = [("now", None), ("today", base)] if k % 2 == 0 else [("today", base), ("now", None)]
        for who, binary in order:
            if who == "today" and base is None:
                continue
            runs[who] += _gib_block(workdir / f"{who}{k}", cpus, pairs, binary)
    out = {}
    for who, rs in runs.items():
        if not rs:
            continue
        out[who] = {
            "pairs": len(rs),
            "thr_ratio": median([r["dd"]["wall"] / r["daemon"]["wall"] for r in rs]),
            "cpu_ratio": median([r["daemon"]["cpu"] / r["dd"]["cpu"] for r in rs]),
            "d_mibs": median([GiB / MiB / r["daemon"]["wall"] for r in rs]),
            "b_mibs": median([GiB / MiB / r["dd"]["wall"] for r in rs]),
            "d_cpu_gib": median([r["daemon"]["cpu"] for r in rs]),
            "b_cpu_gib": median([r["dd"]["cpu"] for r in rs]),
        }
        o = out[who]
        log(f"    {who}: {o['d_mibs']:.0f} MiB/s against dd's {o['b_mibs']:.0f}, ratio {o['thr_ratio']:.3f}; "
            f"CPU {o['d_cpu_gib']:.3f} s against {o['b_cpu_gib']:.3f} s, ratio {o['cpu_ratio']:.3f} ({o['pairs']} pairs)")
    return out


# ------------------------------------------------------------------ the phase


def run(workdir: Path, cpus, quick: bool, ext4_dir: Path | None = None, log=print) -> dict:
    base = baseline_binary()
    n = 3 if quick else 10
    out = {"baseline": str(base) if base else None}
    log("  latency of B behind A")
    out["behind"] = behind(workdir / "behind", cpus, {"alone": n, "stalled": n, "trickle": n}, None, log)
    if base:
        # Today's trickle case takes about 27 s a sample: three of them.
        out["behind_base"] = behind(workdir / "behind-base", cpus,
                                    {"alone": n, "stalled": n, "trickle": 3 if not quick else 1}, base, log)
    log("  SIGTERM in a 200 MiB capture at 20 MiB/s")
    out["stop_tmpfs"] = stop(workdir / "stop", cpus, 3 if quick else 5, None, None, log, "tmpfs")
    if base:
        out["stop_tmpfs_base"] = stop(workdir / "stop-base", cpus, 1 if quick else 3, base, None, log, "tmpfs, today")
    if ext4_dir is not None:
        (ext4_dir / "coredump").mkdir(parents=True, exist_ok=True)
        out["stop_ext4"] = stop(workdir / "stop-ext4", cpus, 3 if quick else 5, None, ext4_dir, log, "ext4")
    log("  1 GiB at full speed against dd")
    g = gib(workdir / "gib", cpus, 2 if quick else 4, 2 if quick else 4, base, log)
    out["gib"] = g["now"]
    if "today" in g:
        out["gib_base"] = g["today"]
        out["gib_thr_vs_base"] = ratio(out["gib"]["thr_ratio"], out["gib_base"]["thr_ratio"])
        # CPU: today's CPU ratio over the new one, so above 1 is better, like the throughput.
        out["gib_cpu_vs_base"] = ratio(out["gib_base"]["cpu_ratio"], out["gib"]["cpu_ratio"])
        log(f"    now against today: throughput {out['gib_thr_vs_base']:.3f}, CPU {out['gib_cpu_vs_base']:.3f}")
    return out


def section(r: dict) -> str:
    """The markdown section of docs/performance.md."""
    if "waits" not in r:
        return ""
    w = r["waits"]
    lines = ["## Bounded waits and the orderly stop", "",
             "A 4 KiB report on node B, queued while the daemon serves node A; crash-to-property "
             "latency over the samples (`waits` phase, bench/stop_waits.py, a fresh node A per sample).", "",
             "| Case | now p50 | now max | today p50 | today max | samples now / today |",
             "| --- | --- | --- | --- | --- | --- |"]
    names = {"alone": "B alone", "stalled": "A stalled after one byte (5.5 s)",
             "trickle": "A trickling one byte every 4.5 s"}
    for case, title in names.items():
        now = w["behind"][case]
        base = w.get("behind_base", {}).get(case)
        lines.append(f"| {title} | {now['p50']:.3f} s | {now['max']:.3f} s | "
                     + (f"{base['p50']:.3f} s | {base['max']:.3f} s | {now['n']} / {base['n']} |" if base
                        else f"- | - | {now['n']} / - |"))
    lines += ["", "Target: the trickle case at most 6 s.", ""]
    lines += ["SIGTERM once 60 MiB of a 200 MiB report at 20 MiB/s were read:", "",
              "| Daemon, file system | time to exit p50 (max) | exit | coredump | crashinfo file | property |",
              "| --- | --- | --- | --- | --- | --- |"]
    for key, title in (("stop_tmpfs", "now, tmpfs"), ("stop_ext4", "now, ext4"), ("stop_tmpfs_base", "today, tmpfs")):
        if key not in w:
            continue
        s = w[key]
        last = s["last"]
        lines.append(f"| {title} | {s['exit_p50']:.3f} s ({s['exit_max']:.3f} s) | signal {-last['status']} | "
                     f"{last['coredump_mib']:.1f} MiB | "
                     f"{('`' + last['stopped_line'] + '`') if last['stopped_line'] else ('yes' if last['crashinfo'] else 'none')} | "
                     f"{'set' if last['property'] else 'not set'} |")
    lines += ["", "Target: gone within 3 s on tmpfs.", ""]
    g = w["gib"]
    lines += [f"A 1 GiB capture at full speed against dd (tmpfs; {g['pairs']} alternating daemon / dd pairs each, "
              "in blocks of four, the two daemons' blocks alternating; medians of the per-pair ratios):", "",
              "| Daemon | MiB/s (dd) | throughput ratio | CPU/GiB (dd) | CPU ratio |", "| --- | --- | --- | --- | --- |",
              f"| now | {g['d_mibs']:.0f} ({g['b_mibs']:.0f}) | {g['thr_ratio']:.3f} | {g['d_cpu_gib']:.3f} s "
              f"({g['b_cpu_gib']:.3f} s) | {g['cpu_ratio']:.3f} |"]
    if "gib_base" in w:
        b = w["gib_base"]
        lines.append(f"| today | {b['d_mibs']:.0f} ({b['b_mibs']:.0f}) | {b['thr_ratio']:.3f} | {b['d_cpu_gib']:.3f} s "
                     f"({b['b_cpu_gib']:.3f} s) | {b['cpu_ratio']:.3f} |")
        lines += ["", f"Now against today: throughput {w['gib_thr_vs_base']:.3f}, CPU {w['gib_cpu_vs_base']:.3f} "
                  "(today's CPU ratio over the new one); target at least 0.95 each."]
    return "\n".join(lines) + "\n"


def insert_section(text: str, r: dict) -> str:
    """docs/performance.md with the section before its simulator notes (or at the end)."""
    sec = section(r)
    if not sec:
        return text
    marker = "\n## The simulator"
    if marker in text:
        return text.replace(marker, "\n" + sec + marker, 1)
    return text + "\n" + sec
