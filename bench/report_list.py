"""`trevanolix-report list --json` over a dump directory of stored reports, against a baseline
that does the least the listing needs in the same run: stat every file (`find -printf`) and read
every crashinfo file (`cat` through `xargs`). Alternating pairs, medians and their ratio.

    report_list.py [--build DIR] [--reports N] [--pairs N] [--dir DIR]

Run alone it needs no root (the directory goes to a temporary directory, or --dir); scripts/bench
runs it as the `report` phase on its tmpfs.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import REPO, median, ratio, spawn_on  # noqa: E402
from startup import make_dataset  # noqa: E402

TARGET = 1.5

BASELINE = ("find \"$1\" -printf '%p %s %T@\\n' >/dev/null && "
            "find \"$1\" -maxdepth 1 -name 'crashinfo_*' -print0 | xargs -0 cat >/dev/null")


def _timed(argv: list[str]) -> tuple[float, float]:
    """(wall seconds, CPU seconds of the command and its children)."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.perf_counter()
    subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    wall = time.perf_counter() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def bench(work: Path, reports: int, pairs: int, binary: Path, cpu: int | None = None) -> dict:
    dump_dir = work / "dumps"
    make_dataset(dump_dir, reports)
    tool = [str(binary), "-d", str(dump_dir), "list", "--json"]
    baseline = ["bash", "-c", BASELINE, "baseline", str(dump_dir)]

    out = subprocess.run(tool, capture_output=True, check=True).stdout
    listed = len(json.loads(out)["reports"])
    if listed != reports:
        raise RuntimeError(f"list --json gave {listed} reports, expected {reports}")

    def run(argv):
        if cpu is None:
            return _timed(argv)
        with spawn_on(cpu):
            return _timed(argv)

    run(tool), run(baseline)  # warm the caches for both
    tool_runs, base_runs = [], []
    for i in range(pairs):
        # Alternate which goes first, so neither always follows the other.
        if i % 2 == 0:
            tool_runs.append(run(tool))
            base_runs.append(run(baseline))
        else:
            base_runs.append(run(baseline))
            tool_runs.append(run(tool))
    tool_wall = median([w for w, _ in tool_runs])
    base_wall = median([w for w, _ in base_runs])
    shutil.rmtree(dump_dir, ignore_errors=True)
    return {
        "reports": reports,
        "pairs": pairs,
        "json_bytes": len(out),
        "tool_wall": tool_wall,
        "baseline_wall": base_wall,
        "tool_cpu": median([c for _, c in tool_runs]),
        "baseline_cpu": median([c for _, c in base_runs]),
        "ratio": ratio(tool_wall, base_wall),
        "pair_ratio_median": median([t[0] / b[0] for t, b in zip(tool_runs, base_runs)]),
        "target": TARGET,
    }


def describe(r: dict) -> str:
    return (f"list --json over {r['reports']} reports: {r['tool_wall'] * 1e3:.1f} ms "
            f"(CPU {r['tool_cpu'] * 1e3:.1f} ms), baseline find + xargs cat {r['baseline_wall'] * 1e3:.1f} ms "
            f"(CPU {r['baseline_cpu'] * 1e3:.1f} ms): {r['ratio']:.2f}x (median of pair ratios "
            f"{r['pair_ratio_median']:.2f}x, {r['pairs']} pairs; target <= {r['target']}x)")


def table_rows(results: dict, verdict) -> list[tuple]:
    """The row of bench/report.py's table, when the phase ran; verdict(ok, pairs) judges it."""
    if "report" not in results:
        return []
    r = results["report"]
    return [("R", f"report list --json, {r['reports']:,} reports, {r['pairs']} pairs",
             f"{r['tool_wall'] * 1e3:.0f} ms", f"{r['baseline_wall'] * 1e3:.0f} ms find+cat",
             f"{r['ratio']:.2f}", f"<= {r['target']}", verdict(r["ratio"] <= r["target"], r["pairs"]))]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=Path, default=REPO / "build")
    ap.add_argument("--reports", type=int, default=20000)
    ap.add_argument("--pairs", type=int, default=21)
    ap.add_argument("--dir", type=Path, help="where the dump directory is made (default: a temporary one)")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="trvx-report-bench-", dir=args.dir))
    try:
        r = bench(work, args.reports, args.pairs, args.build / "trevanolix-report")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(describe(r))
    print(json.dumps(r))
    return 0 if r["ratio"] <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
