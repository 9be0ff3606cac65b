"""`trevanolix-report` listing a dump directory of stored reports at fleet scale, against a
baseline that does the least a listing needs in the same run: stat every file (`find -printf`)
and read every crashinfo file (`cat` through `xargs`). Four forms of `list` (text, `--json`,
`--json-lines`, `--json-lines --unsorted`) and the baseline run in rounds, their order rotated
from one round to the next; per form: the median of the per-round ratios of wall times, the peak
RSS (`ru_maxrss` from `wait4`), and the growth of both per doubling of the reports.

    report_list.py [--build DIR] [--quick] [--dir DIR]

Run alone it needs no root (the directories go to a temporary directory, or --dir); scripts/bench
runs it as the `report` phase on its tmpfs.
"""

from __future__ import annotations

import argparse
import json
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import MiB, REPO, median, spawn_on  # noqa: E402
from startup import make_dataset  # noqa: E402

TARGET = 1.5           # time against the baseline, at the sizes of RATIO_SIZES
REASON_BYTES = 256     # the longest reason the daemon writes: the header's whole reason field
SUMMARY_REPORTS = {"full": 1_000_000, "quick": 100_000}
SUMMARY_REASONS = 100  # distinct reasons per subsystem, as a fleet's repeat
RSS_TARGET = 64 * MiB  # peak RSS of list and list --json at the largest size
GROWTH_TARGET = 2.2    # per doubling, for time and RSS
RATIO_SIZES = (20000, 100000)
GROWTH_SIZES = (25000, 50000, 100000)
RSS_BOUNDED = ("list", "list --json")

FORMS = {
    "list": ["list"],
    "list --json": ["list", "--json"],
    "--json-lines": ["list", "--json-lines"],
    "--json-lines --unsorted": ["list", "--json-lines", "--unsorted"],
}

BASELINE = ("find \"$1\" -printf '%p %s %T@\\n' >/dev/null && "
            "find \"$1\" -maxdepth 1 -name 'crashinfo_*' -print0 | xargs -0 cat >/dev/null")

# Reports: rounds. The growth sizes run together, all of them in every round, with the rounds of
# the largest.
FULL = {20000: 11, 25000: 7, 50000: 7, 100000: 7}
QUICK = {20000: 1, 25000: 1, 50000: 1, 100000: 1}


def rusage_of(build: Path) -> Path:
    """bench/rusage_of.c as scripts/bench builds it, or built here into the build directory."""
    binary = build / "bench" / "rusage_of"
    if not binary.exists():
        binary.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(binary),
                        str(Path(__file__).resolve().parent / "rusage_of.c")], check=True)
    return binary


def _timed(spawner: Path, argv: list[str]) -> tuple[float, float, int]:
    """(wall seconds, CPU seconds, peak RSS bytes) of the command; CPU and RSS from its wait4,
    taken by a small process in between (rusage_of.c says why)."""
    t0 = time.perf_counter()
    r = subprocess.run([str(spawner), *argv], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - t0
    if r.returncode != 0:
        raise RuntimeError(f"{argv[:4]} exited with {r.returncode}: {r.stderr[-500:]!r}")
    maxrss_kib, utime, stime = r.stderr.decode().split()[-3:]
    return wall, float(utime) + float(stime), int(maxrss_kib) * 1024


def _commands(binary: Path, dump_dir: Path) -> dict:
    commands = {name: [str(binary), "-d", str(dump_dir), *args] for name, args in FORMS.items()}
    commands["baseline"] = ["bash", "-c", BASELINE, "baseline", str(dump_dir)]
    return commands


def long_reason(i: int) -> bytes:
    """Report i's reason: REASON_BYTES long, one of SUMMARY_REASONS per subsystem (20 of them)."""
    head = b"assert %02d: " % ((i // 20) % SUMMARY_REASONS)
    return head + b"r" * (REASON_BYTES - len(head))


def distinct_reason(i: int) -> bytes:
    head = b"assert %07d: " % i
    return head + b"r" * (REASON_BYTES - len(head))


def summary_bench(work: Path, reports: int, binary: Path, spawner: Path, rounds: int = 3) -> dict:
    """Peak RSS and wall time of `summary` and `summary --json` over crashinfo files alone,
    reasons repeating as a fleet's do, then with every reason its own (what that costs)."""
    out = {"reports": reports, "rounds": rounds}
    for kind, reason in (("repeating", long_reason), ("distinct", distinct_reason)):
        d = work / f"summary-{kind}"
        make_dataset(d, reports, reason=reason, coredumps=False)
        for name, args in (("summary", ["summary"]), ("summary --json", ["summary", "--json"])):
            argv = [str(binary), "-d", str(d), *args]
            _timed(spawner, argv)  # warm
            runs = [_timed(spawner, argv) for _ in range(rounds)]
            out[f"{name}, {kind}"] = {"wall": median([w for w, _, _ in runs]), "rss": max(r for _, _, r in runs)}
        shutil.rmtree(d, ignore_errors=True)
    return out


def _check(commands: dict, reports: int) -> int:
    out = subprocess.run(commands["list --json"], capture_output=True, check=True).stdout
    listed = len(json.loads(out)["reports"])
    if listed != reports:
        raise RuntimeError(f"list --json gave {listed} reports, expected {reports}")
    lines = subprocess.run(commands["--json-lines --unsorted"], capture_output=True, check=True).stdout
    line_count = lines.count(b"\n")
    if line_count != reports:
        raise RuntimeError(f"--json-lines --unsorted gave {line_count} lines, expected {reports}")
    return len(out)


def _rounds(work: Path, sizes: list[int], rounds: int, binary: Path, spawner: Path, cpu: int | None) -> dict:
    """Every round runs every side over every size, the order rotated from round to round, so
    the ratios between sizes are taken within one round too. Returns per size: {side: runs}."""
    dirs = {n: work / f"dumps-{n}" for n in sizes}
    commands = {}
    json_bytes = {}
    for n, d in dirs.items():
        make_dataset(d, n, reason=long_reason)
        commands[n] = _commands(binary, d)
        json_bytes[n] = _check(commands[n], n)

    def run(argv):
        if cpu is None:
            return _timed(spawner, argv)
        with spawn_on(cpu):
            return _timed(spawner, argv)

    names = [*FORMS, "baseline"]
    for n in sizes:  # warm the caches for every side
        for name in names:
            run(commands[n][name])
    runs = {n: {name: [] for name in names} for n in sizes}
    for i in range(rounds):
        order = names[i % len(names):] + names[:i % len(names)]
        for name in order:
            for n in (sizes if i % 2 == 0 else sizes[::-1]):
                runs[n][name].append(run(commands[n][name]))
    for d in dirs.values():
        shutil.rmtree(d, ignore_errors=True)
    return {n: {"runs": runs[n], "json_bytes": json_bytes[n]} for n in sizes}


def _summary(n: int, rounds: int, measured: dict) -> dict:
    runs = measured["runs"]
    base = runs["baseline"]
    result = {"reports": n, "rounds": rounds, "json_bytes": measured["json_bytes"],
              "baseline_wall": median([w for w, _, _ in base]), "baseline_cpu": median([c for _, c, _ in base]),
              "baseline_rss": max(r for _, _, r in base), "forms": {}}
    for name in FORMS:
        rs = runs[name]
        result["forms"][name] = {
            "wall": median([w for w, _, _ in rs]),
            "cpu": median([c for _, c, _ in rs]),
            "rss": max(r for _, _, r in rs),
            "ratio": median([t[0] / b[0] for t, b in zip(rs, base)]),
        }
    return result


def _growth(measured: dict, name: str) -> list[dict]:
    steps = []
    for small, large in zip(GROWTH_SIZES, GROWTH_SIZES[1:]):
        a, b = measured[small]["runs"][name], measured[large]["runs"][name]
        steps.append({"from": small, "to": large, "time": median([y[0] / x[0] for x, y in zip(a, b)]),
                      "rss": max(r for _, _, r in b) / max(r for _, _, r in a)})
    return steps


def bench(work: Path, quick: bool, binary: Path, cpu: int | None = None) -> dict:
    plan = QUICK if quick else FULL
    spawner = rusage_of(binary.parent)
    sizes = {}
    alone = [n for n in RATIO_SIZES if n not in GROWTH_SIZES]
    for n in alone:
        sizes[n] = _summary(n, plan[n], _rounds(work, [n], plan[n], binary, spawner, cpu)[n])
    rounds = plan[GROWTH_SIZES[-1]]
    measured = _rounds(work, list(GROWTH_SIZES), rounds, binary, spawner, cpu)
    for n in GROWTH_SIZES:
        sizes[n] = _summary(n, rounds, measured[n])
    summary = summary_bench(work, SUMMARY_REPORTS["quick" if quick else "full"], binary, spawner,
                            1 if quick else 3)
    return {"sizes": {str(n): sizes[n] for n in sorted(sizes)}, "summary": summary,
            "growth": {name: _growth(measured, name) for name in FORMS},
            "baseline_growth": _growth(measured, "baseline"),
            "target": TARGET, "rss_target": RSS_TARGET, "growth_target": GROWTH_TARGET}


def _size_of(r: dict, n: int) -> dict:
    return r["sizes"][str(n)]


def describe(r: dict) -> str:
    out = []
    for n in RATIO_SIZES:
        s = _size_of(r, n)
        out.append(f"{n:,} reports, {s['rounds']} rounds: baseline find + xargs cat {s['baseline_wall'] * 1e3:.0f} ms")
        for name, f in s["forms"].items():
            out.append(f"  {name}: {f['wall'] * 1e3:.0f} ms, {f['ratio']:.2f}x, peak RSS {f['rss'] / MiB:.1f} MiB")
    if "summary" in r:
        sm = r["summary"]
        for name, f in sm.items():
            if isinstance(f, dict):
                out.append(f"{name}, {sm['reports']:,} reports: {f['wall'] * 1e3:.0f} ms, peak RSS {f['rss'] / MiB:.1f} MiB")
    for name, steps in [*r["growth"].items(), ("baseline", r["baseline_growth"])]:
        out.append(f"growth {name}: " + ", ".join(
            f"{s['from'] // 1000}k->{s['to'] // 1000}k time {s['time']:.2f} RSS {s['rss']:.2f}" for s in steps))
    return "\n".join(out)


def table_rows(results: dict, verdict) -> list[tuple]:
    """The rows of bench/report.py's table, when the phase ran; verdict(ok, pairs) judges them."""
    if "report" not in results:
        return []
    r = results["report"]
    rows = []
    for n in RATIO_SIZES:
        s = _size_of(r, n)
        for name, f in s["forms"].items():
            rows.append(("R", f"report {name}, {n:,} reports, {s['rounds']} rounds", f"{f['wall'] * 1e3:.0f} ms",
                         f"{s['baseline_wall'] * 1e3:.0f} ms find+cat", f"{f['ratio']:.2f}", f"<= {r['target']}",
                         verdict(f["ratio"] <= r["target"], s["rounds"])))
    largest = _size_of(r, RATIO_SIZES[-1])
    for name, f in largest["forms"].items():
        bounded = name in RSS_BOUNDED
        rows.append(("R", f"report {name}, {largest['reports']:,} reports, peak RSS", f"{f['rss'] / MiB:.1f} MiB",
                     f"{largest['baseline_rss'] / MiB:.1f} MiB find+cat", "",
                     f"<= {r['rss_target'] // MiB} MiB" if bounded else "report",
                     verdict(f["rss"] <= r["rss_target"]) if bounded else "-"))
    for name, steps in r["growth"].items():
        worst_time = max(s["time"] for s in steps)
        worst_rss = max(s["rss"] for s in steps)
        rows.append(("R", f"report {name}, growth per doubling "
                          f"{GROWTH_SIZES[0] // 1000}k->{GROWTH_SIZES[1] // 1000}k->{GROWTH_SIZES[2] // 1000}k",
                     "time " + " / ".join(f"{s['time']:.2f}" for s in steps),
                     "RSS " + " / ".join(f"{s['rss']:.2f}" for s in steps), "",
                     f"<= {r['growth_target']}",
                     verdict(worst_time <= r["growth_target"] and worst_rss <= r["growth_target"],
                             min(_size_of(r, n)["rounds"] for n in GROWTH_SIZES))))
    for name, f in r.get("summary", {}).items():
        if not isinstance(f, dict):
            continue
        bounded = name.endswith("repeating")
        rows.append(("R", f"report {name} reasons, {r['summary']['reports']:,} reports, peak RSS",
                     f"{f['rss'] / MiB:.1f} MiB", f"{f['wall'] * 1e3:.0f} ms", "",
                     f"<= {r['rss_target'] // MiB} MiB" if bounded else "report",
                     verdict(f["rss"] <= r["rss_target"]) if bounded else "-"))
    # The same directories cost the baseline more per report as they grow, too.
    steps = r["baseline_growth"]
    rows.append(("R", "baseline find+cat, growth per doubling, for reference",
                 "time " + " / ".join(f"{s['time']:.2f}" for s in steps),
                 "RSS " + " / ".join(f"{s['rss']:.2f}" for s in steps), "", "report", "-"))
    return rows


def notes() -> str:
    return ("**R. The report tool.** `make_dataset` of the start-up scan (figure 6): N stored reports over 20 "
            "subsystems, each a crashinfo file with a 256-byte reason (the longest the daemon writes) and a 4 KiB "
            "coredump with its own time, created in a shuffled order on "
            "the tmpfs. Per size, every form of `list` and the baseline (`find -printf '%p %s %T@'` over the "
            "directory, then every crashinfo file through `xargs -0 cat`) run once per round, the order rotated from "
            "round to round, all on the subject CPU with output to `/dev/null`; the ratio is the median of the "
            "per-round ratios of wall times. Peak RSS is `ru_maxrss` from `wait4` of the process, the most over the "
            "rounds (for the baseline, the largest of its processes), taken by `bench/rusage_of.c`, a small process "
            "between the benchmark and the command that forks, waits with `wait4` and prints it. Growth per "
            "doubling is the wall time (and the peak RSS) at 50,000 over 25,000 and at 100,000 over 50,000 reports, 2.0 being linear: the "
            "three directories exist together and every round runs every side over all three, so the time's growth "
            "is the median of ratios taken within one round. The baseline's own growth, over the same directories in the same rounds, is given for reference: what the "
            "file system's work per entry adds as a directory grows falls on both sides. `summary` runs over "
            "1,000,000 crashinfo files alone (100,000 with --quick): once with 100 distinct 256-byte reasons per "
            "subsystem, as a fleet's repeat, and once with every reason its own, which `summary` must keep.")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", type=Path, default=REPO / "build")
    ap.add_argument("--quick", action="store_true", help="one round per size")
    ap.add_argument("--dir", type=Path, help="where the dump directories are made (default: a temporary one)")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="trvx-report-bench-", dir=args.dir))
    try:
        r = bench(work, args.quick, args.build / "trevanolix-report")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(describe(r))
    print(json.dumps(r))
    ok = all(f["ratio"] <= TARGET for n in RATIO_SIZES for f in _size_of(r, n)["forms"].values())
    ok = ok and all(f["rss"] <= RSS_TARGET for name, f in _size_of(r, RATIO_SIZES[-1])["forms"].items()
                    if name in RSS_BOUNDED)
    ok = ok and all(f["rss"] <= RSS_TARGET for name, f in r["summary"].items()
                    if isinstance(f, dict) and name.endswith("repeating"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
