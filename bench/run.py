"""Runs every benchmark of trevanolix against its baseline and writes the report.

Started by scripts/bench inside a private mount namespace (it builds the binaries first).
    run.py [--quick] [--out DIR] [--only PHASE,...] [--no-disk]
    run.py --render build-bench/bench-out/results-full.json [--out DIR]
Full mode writes docs/performance.md and docs/throughput.svg; --quick writes to
build-bench/bench-out/ unless --out is given. --render writes the report of an earlier run
again from its raw figures, measuring nothing (no root needed).
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import shutil
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import capture  # noqa: E402
import churn  # noqa: E402
import compress_levels  # noqa: E402
import direct_io  # noqa: E402
import durable  # noqa: E402
import field  # noqa: E402
import guard_phases  # noqa: E402
import guard_scale  # noqa: E402
import idle  # noqa: E402
import powercut_full  # noqa: E402
import profile as perf_profile  # noqa: E402
import report  # noqa: E402
import report_list  # noqa: E402
import startup  # noqa: E402
import stop_waits  # noqa: E402
from common import GiB, MiB, REPO, Cpus, Rig, mount_tmpfs, umount  # noqa: E402
from ext4 import LoopExt4  # noqa: E402

PHASES = ["throughput", "disk", "pages", "publish", "strategy", "direct", "memory", "latency", "idle", "scan", "churn",
          "profile", "report", *guard_phases.PHASES, "levels", "guardscale", "field", "powercut", "waits"]
EXT4_PHASES = {"disk", "pages", "publish", "strategy", "direct"}  # on the loop-mounted ext4 image

FULL = {
    "sizes": [(16 * MiB, 41), (256 * MiB, 41), (GiB, 21)],
    "fixed_pairs": 41,
    "disk": [(256 * MiB, 21), (GiB, 11)],
    "disk_fixed_pairs": 11,
    "pages": (GiB, 3),
    "publish": (4096, 300),
    "strategy": [(256 * MiB, 5), (GiB, 5)],
    "latency": [(4096, 500), (MiB, 500)],
    "idle_seconds": 10.0,
    "scan_sizes": [5000, 10000, 20000],
    "scan_pairs": 7,
    "churn": (1000, 3, 1000),
    "report": "full",
    "levels": (64 * MiB, 3),
}
QUICK = {
    "sizes": [(16 * MiB, 3), (256 * MiB, 3), (GiB, 1)],
    "fixed_pairs": 3,
    "disk": [(256 * MiB, 3), (GiB, 1)],
    "disk_fixed_pairs": 3,
    "pages": (GiB, 1),
    "publish": (4096, 60),
    "strategy": [(256 * MiB, 1), (GiB, 1)],
    "latency": [(4096, 60), (MiB, 60)],
    "idle_seconds": 3.0,
    "scan_sizes": [5000, 10000, 20000],
    "scan_pairs": 1,
    "churn": (100, 1, 200),
    "report": "quick",
    "levels": (16 * MiB, 1),
}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="few repetitions, for a smoke check")
    ap.add_argument("--out", type=Path, help="where performance.md and throughput.svg go")
    ap.add_argument("--only", help="comma-separated phases: " + ",".join(PHASES))
    ap.add_argument("--no-disk", action="store_true", help="skip the phases on the loop-mounted ext4")
    ap.add_argument("--render", type=Path, metavar="RESULTS_JSON",
                    help="write the report of an earlier run from its raw figures, measuring nothing")
    args = ap.parse_args()
    if args.render:
        return render(args.render, args.out)

    if os.geteuid() != 0:
        print("bench: needs root (FUSE mounts, mount namespaces)", file=sys.stderr)
        return 2
    if os.environ.get("TRVX_BENCH_NS") != "1":
        print("bench: run through scripts/bench (private mount namespace)", file=sys.stderr)
        return 2
    cfg = QUICK if args.quick else FULL
    phases = args.only.split(",") if args.only else list(PHASES)
    if args.no_disk:
        phases = [p for p in phases if p not in EXT4_PHASES]
    unknown = set(phases) - set(PHASES)
    if unknown:
        print(f"bench: unknown phase(s) {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    out_dir = args.out or (REPO / "build-bench" / "bench-out" if args.quick or args.only else REPO / "docs")
    out_dir.mkdir(parents=True, exist_ok=True)

    cpus = Cpus()
    os.sched_setaffinity(0, {cpus.driver})
    started = time.monotonic()
    results = {
        "mode": "quick" if args.quick else "full",
        "phases": phases,
        "nproc": cpus.count,  # what `nproc` prints: the CPUs this process may use
        "online": os.cpu_count(),
        "usable_cpus": cpus.count,
        "kernel": platform.release(),
        "cpu_model": _cpu_model(),
        "placement": cpus.describe(),
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
        "commit": _commit(),
        "config": {k: v for k, v in cfg.items()},
        "only": bool(args.only),
    }
    print(f"bench ({results['mode']}): {results['nproc']} CPUs, kernel {results['kernel']}; {cpus.describe()}")

    scratch = Path(tempfile.mkdtemp(prefix="trvx-bench-"))
    mount_tmpfs(scratch)
    fs = None
    try:
        for phase in phases:
            t = time.monotonic()
            print(f"== {phase}", flush=True)
            work = scratch / phase
            if phase == "throughput":
                results["throughput"] = capture.throughput(work, cpus, cfg["sizes"], cfg["fixed_pairs"])
            elif phase in EXT4_PHASES:
                if fs is None:
                    fs = LoopExt4(REPO / "build-bench" / "ext4.img", scratch / "ext4").__enter__()
                    results["ext4"] = {"device": fs.device, "dio": fs.dio, "image_gib": fs.size / GiB}
                    print(f"  ext4 on {fs.device} (direct I/O {'on' if fs.dio else 'OFF'}), "
                          f"{fs.size // GiB} GiB sparse image", flush=True)
                if phase == "disk":
                    results["disk"] = durable.throughput(work, cpus, fs, cfg["disk"], cfg["disk_fixed_pairs"])
                elif phase == "pages":
                    size, runs = cfg["pages"]
                    results["pages"] = durable.pages(work, cpus, fs, size, runs)
                elif phase == "publish":
                    size, count = cfg["publish"]
                    results["publish"] = durable.property_latency(work, cpus, fs, size, count)
                elif phase == "direct":
                    results["direct"] = direct_io.run(work, cpus, fs, args.quick)
                else:
                    results["strategy"] = durable.strategies(work, cpus, fs, cfg["strategy"])
            elif phase == "memory":
                results["memory"] = capture.memory(work, cpus, GiB)
            elif phase == "latency":
                results["latency"] = capture.latency(work, cpus, cfg["latency"])
            elif phase == "idle":
                results["idle"] = idle.idle(work, cpus, cfg["idle_seconds"])
            elif phase == "scan":
                with Rig(work, cpus, nodes=["trvx_ready"], start_daemon=False, log_tags="*:i") as rig:
                    results["scan"] = startup.startup_scan(rig, cfg["scan_sizes"], cfg["scan_pairs"])
            elif phase == "churn":
                count, bursts, size = cfg["churn"]
                results["churn"] = churn.churn(work, cpus, count, bursts, size)
            elif phase == "report":
                binary = Path(os.environ["TREVANOLIX_BUILD_DIR"]) / "trevanolix-report"
                results["report"] = report_list.bench(work, cfg["report"] == "quick", binary, cpus.subject)
                print(report_list.describe(results["report"]))
            elif phase == "profile":
                results["profile"] = perf_profile.profile(work, cpus)
            elif phase == "powercut":
                results["powercut"] = powercut_full.run(args.quick)
            elif phase == "levels":
                corpus, rounds = cfg["levels"]
                results["levels"] = compress_levels.levels(work, cpus, corpus, rounds)
            elif phase == "field":
                results["field"] = field.run(work, cpus, args.quick)
            elif phase == "waits":
                # The host's own file system for the ext4 figure: the stop's syncs as a device has them.
                ext4_dir = REPO / "build-bench" / "waits-dumps"
                shutil.rmtree(ext4_dir, ignore_errors=True)
                results["waits"] = stop_waits.run(work, cpus, args.quick, ext4_dir)
                shutil.rmtree(ext4_dir, ignore_errors=True)
            elif phase == "guardscale":
                results["guardscale"] = guard_scale.run(work, cpus, args.quick)
            elif phase in guard_phases.PHASES:
                results[phase] = guard_phases.run(phase, work, cpus, args.quick)
            results.setdefault("phase_seconds", {})[phase] = round(time.monotonic() - t, 1)
            _clear(work)
    finally:
        if fs is not None:
            fs.close()
        umount(scratch)
        shutil.rmtree(scratch, ignore_errors=True)
    results["seconds"] = round(time.monotonic() - started, 1)

    (REPO / "build-bench" / "bench-out").mkdir(parents=True, exist_ok=True)
    raw = REPO / "build-bench" / "bench-out" / f"results-{results['mode']}.json"
    raw.write_text(json.dumps(results, indent=1, default=str))
    write_report(results, out_dir, raw)
    print(f"bench took {results['seconds']:.0f} s")
    return 0


def write_report(results: dict, out_dir: Path, raw: Path) -> None:
    """performance.md (and throughput.svg when gnuplot is there) from one run's raw figures."""
    table = (report.table(results) + guard_phases.table(results) + guard_scale.table(results) + field.table(results)
             + powercut_full.table(results))
    print()
    print(report.plain(table))
    md = out_dir / "performance.md"
    svg = out_dir / "throughput.svg"
    drawn = "throughput" in results and report.plot(results, svg)
    if "throughput" in results and not drawn and svg.exists():
        results["stale_figure"] = svg.name  # kept, for the README's link; the text says whose it is
    md.write_text(direct_io.insert_section(compress_levels.insert_section(stop_waits.insert_section(guard_phases.insert_sections(
        report.markdown(results, table, svg.name if drawn else None), results), results), results), results))
    if "guardscale" in results:
        md.write_text(md.read_text().rstrip("\n") + "\n\n" + "\n".join(guard_scale.section(results)))
    print(f"\nwrote {md}" + (f" and {svg}" if drawn else "") + f"; raw figures {raw}")


def render(raw: Path, out_dir: Path | None) -> int:
    """--render: the report of an earlier run again, from its raw figures, measuring nothing
    (after a change to the report's text, or to MISSED_WHY in bench/report.py)."""
    results = json.loads(raw.read_text())
    full = results["mode"] == "full" and not results.get("only")
    out_dir = out_dir or (REPO / "docs" if full else REPO / "build-bench" / "bench-out")
    out_dir.mkdir(parents=True, exist_ok=True)
    write_report(results, out_dir, raw)
    return 0


def _clear(path: Path) -> None:
    shutil.rmtree(path, ignore_errors=True)


def _cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def _commit() -> str:
    try:
        import subprocess

        rev = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(REPO), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (src/ modified)" if dirty else "")
    except Exception:  # noqa: BLE001
        return "unknown"


if __name__ == "__main__":
    sys.exit(main())
