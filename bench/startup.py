"""Start-up scan: time to the first 'add dev' record over a dump directory of stored reports,
against a baseline that does the same directory work (bench/scan_baseline.py)."""

from __future__ import annotations

import os
import random
import shutil
import subprocess
import sys
import time
from pathlib import Path

from common import LogFollower, harness, median, ratio, spawn_on, wait_exit_cpu

SUBSYSTEMS = ["modem", "adsp", "cdsp", "slpi", "gpu", "wlan", "venus", "npu", "ipa", "mpss",
              "wpss", "lpass", "spss", "cvp", "camera", "audio", "sensor", "display", "video", "tz"]
KEEP = 10
BASE_TIME = 1_700_000_000  # 2023-11-14: stamps and mtimes one second apart from here
BASELINE = Path(__file__).resolve().parent / "scan_baseline.py"


def make_dataset(dump_dir: Path, reports: int, seed: int = 1, reason=None, coredumps: bool = True) -> set:
    """`reports` stored reports (crashinfo + 4 KiB coredump) spread over the 20 subsystems, each
    with its own mtime, created in a shuffled order. Returns the stems the scan must keep.
    reason(i) gives report i's reason (default b"stored"); coredumps=False leaves them out."""
    if dump_dir.exists():
        shutil.rmtree(dump_dir)
    (dump_dir / "coredump").mkdir(parents=True)
    order = list(range(reports))
    random.Random(seed).shuffle(order)
    body = bytes(4096)
    per_sub: dict = {}
    for i in order:
        sub = SUBSYSTEMS[i % len(SUBSYSTEMS)]
        t = BASE_TIME + i
        stamp = time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(t))
        stem = sub + stamp
        info = dump_dir / f"crashinfo_{stem}.txt"
        with open(info, "wb") as f:
            f.write(b"crash_reason: %s\ncrash_count: %d\n\n" % (b"stored" if reason is None else reason(i), i))
        if coredumps:
            with open(dump_dir / "coredump" / f"coredump_{stem}.bin", "wb") as f:
                f.write(body)
        os.utime(info, (t, t))
        per_sub.setdefault(sub, []).append((t, stem))
    keep = set()
    for items in per_sub.values():
        keep.update(stem for _, stem in sorted(items)[-KEEP:])
    return keep


def check_kept(dump_dir: Path, keep: set) -> None:
    infos = {n[len("crashinfo_"):-4] for n in os.listdir(dump_dir) if n.startswith("crashinfo_")}
    cores = {n[len("coredump_"):-4] for n in os.listdir(dump_dir / "coredump")}
    if infos != keep or cores != keep:
        raise RuntimeError(f"scan kept {len(infos)} crashinfo / {len(cores)} coredump files, "
                           f"expected the newest {len(keep)}")


def run_daemon(rig, dump_dir: Path) -> tuple[float, float]:
    """Spawn to the first 'add dev' record; returns (wall, daemon CPU at that point)."""
    d = harness.Daemon(rig.dir, ["-d", str(dump_dir), "-c", str(KEEP)], sim=rig.sim,
                       env={"ANDROID_LOG_TAGS": "*:i"})
    d.log_path.unlink(missing_ok=True)
    d.log_path.touch()
    log = LogFollower(d.log_path)
    try:
        with spawn_on(rig.cpus.subject):
            t0 = time.perf_counter()
            d.start()
        _, t1 = log.wait_for(r"\] add dev: trvx_ready, fd:", timeout=120, alive=d.running)
        cpu = int(open(f"/proc/{d.pid}/schedstat").read().split()[0]) / 1e9
    finally:
        d.stop(9)
        rig.sim.daemons.remove(d)
        log.close()
    return t1 - t0, cpu


def run_baseline(rig, dump_dir: Path) -> tuple[float, float]:
    with spawn_on(rig.cpus.subject):
        t0 = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/python3", "-S", str(BASELINE), str(dump_dir), str(KEEP)],
                                stdin=subprocess.DEVNULL)
    t1, cpu, _ = wait_exit_cpu(proc)
    if proc.returncode != 0:
        raise RuntimeError(f"scan baseline failed ({proc.returncode})")
    return t1 - t0, cpu / 1e9


def startup_scan(rig, sizes, pairs: int, log=print) -> dict:
    """`pairs` rounds; each round runs every size N in turn (so the growth per doubling is also
    taken within one round), and per size four runs: daemon and baseline over N reports and over
    an empty dump directory (their fixed cost), the order alternating between rounds.
    Scan cost = run(N) - run(empty)."""
    dump_dir = rig.dir / "scan-dumps"
    # Warm-up: the binaries, the Python start-up, the simulator's node.
    for _ in range(2):
        make_dataset(dump_dir, 0)
        run_daemon(rig, dump_dir)
        run_baseline(rig, dump_dir)
    runs = {n: [] for n in sizes}  # per size: one dict per round
    for i in range(pairs):
        order = ("d", "b") if i % 2 == 0 else ("b", "d")
        for n in sizes:
            res = {}
            for who in order:
                for count in (n, 0):
                    keep = make_dataset(dump_dir, count, seed=i + 1)
                    res[(who, count)] = (run_daemon if who == "d" else run_baseline)(rig, dump_dir)
                    check_kept(dump_dir, keep)
            runs[n].append({
                "d_raw": res[("d", n)][0], "b_raw": res[("b", n)][0],
                "d_fixed": res[("d", 0)][0], "b_fixed": res[("b", 0)][0],
                "d_net": res[("d", n)][0] - res[("d", 0)][0], "b_net": res[("b", n)][0] - res[("b", 0)][0],
                "d_cpu": res[("d", n)][1] - res[("d", 0)][1], "b_cpu": res[("b", n)][1] - res[("b", 0)][1],
            })
    rows = []
    for n in sizes:
        rr = runs[n]
        row = {"reports": n, "pairs": pairs}
        for key in ("d_raw", "b_raw", "d_fixed", "b_fixed", "d_net", "b_net", "d_cpu", "b_cpu"):
            row[key] = median([x[key] for x in rr])
        row["ratio"] = median([ratio(x["d_net"], x["b_net"]) for x in rr])
        row["cpu_ratio"] = median([ratio(x["d_cpu"], x["b_cpu"]) for x in rr])
        row["d_per_report_us"] = row["d_net"] / n * 1e6
        row["b_per_report_us"] = row["b_net"] / n * 1e6
        rows.append(row)
        log(f"  {n:>6} reports x{pairs}: daemon {row['d_net'] * 1e3:.1f} ms (raw {row['d_raw'] * 1e3:.1f}), "
            f"baseline {row['b_net'] * 1e3:.1f} ms (raw {row['b_raw'] * 1e3:.1f}), ratio {row['ratio']:.2f}")
    for prev, cur in zip(rows, rows[1:]):
        if cur["reports"] != 2 * prev["reports"]:
            continue
        a, b = runs[prev["reports"]], runs[cur["reports"]]
        cur["d_growth"] = median([ratio(y["d_net"], x["d_net"]) for x, y in zip(a, b)])
        cur["b_growth"] = median([ratio(y["b_net"], x["b_net"]) for x, y in zip(a, b)])
        log(f"  growth {prev['reports']} -> {cur['reports']}: daemon x{cur['d_growth']:.2f}, "
            f"baseline x{cur['b_growth']:.2f}")
    shutil.rmtree(dump_dir, ignore_errors=True)
    return {"rows": rows}
