"""The space guard against what others plant (phase `guardscale`): a guarded capture beside
125,000 to 1,000,000 foreign entries in coredump/, a prune of 980 to 19,600 stored reports, and
SIGTERM while the guard works. Baselines of the same run: the same capture without the entries,
one listing of the entries by `du` (one fstatat per entry, as the guard's listing), the prune of
980 reports; with TRVX_BENCH_BASELINE, the same measures of that daemon ("today").

Listings are counted with strace (getdents64 calls that reach the end of a directory) in a run of
its own, so the timed runs are not traced.
"""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import harness
from common import LogFollower, MiB, Rig, median, spawn_on

NODE = "trvx_modem"
MAX_USE = "persist.vendor.sys.trvx.max_use_mb"
CAPTURED = r"\] captured dev: trvx_modem time: \S+ kept: (\d+) read: (\d+) ms: (\d+)"
T0 = 1_577_836_800  # 2020-01-01: stored reports are older than anything captured

FULL = {"entries": [0, 125_000, 250_000, 500_000, 1_000_000], "capture": 200 * MiB, "runs": 3,
        "prunes": [980, 4_900, 19_600], "prune_runs": 3, "stop_entries": 1_000_000}
QUICK = {"entries": [0, 125_000], "capture": 64 * MiB, "runs": 1, "prunes": [980, 4_900], "prune_runs": 1,
         "stop_entries": 250_000}


def _plant_empty(directory: Path, names) -> None:
    for name in names:
        os.close(os.open(directory / name, os.O_CREAT | os.O_WRONLY, 0o644))


def _plant_reports(dump_dir: Path, removals: int) -> None:
    """removals / 49 subsystems of 50 tiny reports: a prune of everything removes 49 of each."""
    for s in range(removals // 49):
        for k in range(50):
            stem = f"s{s}" + time.strftime("_%Y-%m-%d_%H-%M-%S", time.gmtime(T0 + k))
            (dump_dir / "coredump" / f"coredump_{stem}.bin").write_bytes(b"c")
            info = dump_dir / f"crashinfo_{stem}.txt"
            info.write_bytes(b"crash_reason: stored\n")
            os.utime(info, (T0 + k, T0 + k))


def _reset(dump_dir: Path) -> None:
    shutil.rmtree(dump_dir, ignore_errors=True)
    (dump_dir / "coredump").mkdir(parents=True)


def _daemon(rig: Rig, binary, max_use_mib: int, wrapper: str = "") -> harness.Daemon:
    d = harness.Daemon(rig.dir, ["-d", str(rig.dump_dir), "-c", "50"], sim=rig.sim, binary=binary,
                       env={"ANDROID_LOG_TAGS": rig.log_tags})
    d.set_property(MAX_USE, max_use_mib)
    d.log_path.unlink(missing_ok=True)
    d.log_path.touch()
    rig.log = LogFollower(d.log_path)
    old = os.environ.get("TREVANOLIX_DAEMON_WRAPPER")
    os.environ["TREVANOLIX_DAEMON_WRAPPER"] = wrapper
    try:
        with spawn_on(rig.cpus.subject):
            d.start()
    finally:
        if old is None:
            os.environ.pop("TREVANOLIX_DAEMON_WRAPPER")
        else:
            os.environ["TREVANOLIX_DAEMON_WRAPPER"] = old
    rig.daemon = d
    rig.log.wait_for(rf"\] add dev: {NODE}, fd:", timeout=300, alive=d.running)
    rig.sim.wait_open(NODE)
    return d


def _capture_ms(rig: Rig, size: int, events=()) -> int:
    rig.sim.queue_report(NODE, reason="bench", body=size, pattern="zero", events=list(events))
    m, _ = rig.log.wait_for(CAPTURED, timeout=600, alive=rig.daemon.running)
    return int(m.group(3))


def _du_seconds(path: Path) -> float:
    t = time.perf_counter()
    subprocess.run(["du", "-s", "-b", str(path)], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - t


def _listings(rig: Rig, binary, size: int) -> int | None:
    """Directory listings one guarded capture makes: getdents64 calls that reach a directory's end."""
    if shutil.which("strace") is None:
        return None
    trace = rig.dir / "strace.out"
    trace.unlink(missing_ok=True)
    d = _daemon(rig, binary, 4096, f"strace -f -qq --seccomp-bpf -e trace=getdents64 -o {trace}")
    before = trace.read_text().count(") = 0")
    _capture_ms(rig, size)
    after = trace.read_text().count(") = 0")
    # The daemon is strace's child: a tracer that dies leaves its tracee running, so the daemon
    # goes first.
    with open(f"/proc/{d.pid}/task/{d.pid}/children") as f:
        for child in f.read().split():
            os.kill(int(child), signal.SIGKILL)
    d.proc.wait(10)
    rig.stop_daemon()
    return after - before


def listing_cost(rig: Rig, binaries: dict, entries: list[int], size: int, runs: int) -> list[dict]:
    rows = []
    for n in entries:
        _reset(rig.dump_dir)
        _plant_empty(rig.dump_dir / "coredump", (f"f{k}" for k in range(n)))
        row = {"entries": n, "du_s": median([_du_seconds(rig.dump_dir / "coredump") for _ in range(3)])}
        for who, binary in binaries.items():
            times = []
            for _ in range(runs):
                _daemon(rig, binary, 4096)
                times.append(_capture_ms(rig, size) / 1e3)
                rig.stop_daemon()
                for p in (rig.dump_dir / "coredump").glob("coredump_modem_*"):
                    p.unlink()
                for p in rig.dump_dir.glob("crashinfo_modem_*"):
                    p.unlink()
            row[who] = {"capture_s": median(times), "listings": _listings(rig, binary, size)}
            for p in (rig.dump_dir / "coredump").glob("coredump_modem_*"):
                p.unlink()
            for p in rig.dump_dir.glob("crashinfo_modem_*"):
                p.unlink()
        rows.append(row)
        print(f"    {n} entries: " + ", ".join(f"{w} {row[w]['capture_s']:.3f} s, {row[w]['listings']} listings"
                                            for w in binaries) + f"; du {row['du_s']:.3f} s", flush=True)
    return rows


def prune_cost(rig: Rig, binaries: dict, prunes: list[int], runs: int) -> list[dict]:
    rows = []
    for removals in [0, *prunes]:
        row = {"removals": removals}
        for who, binary in binaries.items():
            times = []
            for _ in range(runs):
                _reset(rig.dump_dir)
                _plant_reports(rig.dump_dir, removals)
                _daemon(rig, binary, 1)
                times.append(_capture_ms(rig, 2 * MiB) / 1e3)
                rig.stop_daemon()
            row[who] = median(times)
        rows.append(row)
        print(f"    prune of {removals}: " + ", ".join(f"{w} {row[w]:.3f} s" for w in binaries), flush=True)
    base = rows[0]
    for row in rows[1:]:
        for who in binaries:
            row[f"{who}_prune"] = max(row[who] - base[who], 1e-3)
    return rows[1:]


def _paced(size_mib: int):
    return [(f"body+{k * MiB}", "delay", 50) for k in range(size_mib)]


def stop_times(rig: Rig, binaries: dict, entries: int) -> list[dict]:
    """SIGTERM at the moment each case has the guard (or the counter's read) at work."""
    cases = [
        ("a guard prune of 19,600 stored reports", lambda dd: _plant_reports(dd, 19_600), 1, 2 * MiB, (),
         r"\] space guard: removing report "),
        ("200,000 planted empty orphan coredumps", lambda dd: _plant_empty(
            dd / "coredump", (f"coredump_o{k}_2020-01-01_00-00-00.bin" for k in range(200_000))), 1, 2 * MiB, (),
         r"\] space guard: removing orphan coredump "),
        (f"{entries:,} entries in coredump/, use limit on, 200 MiB at 20 MiB/s",
         lambda dd: _plant_empty(dd / "coredump", (f"f{k}" for k in range(entries))), 4096, 200 * MiB,
         _paced(200), rf"\] generate coredump, dev: {NODE} "),
        ("a sysfs attribute that is a FIFO", None, 0, 4096, (), rf"\] generate crashinfo, dev: {NODE} "),
    ]
    rows = []
    for title, plant, max_use, size, events, moment in cases:
        row = {"case": title}
        for who, binary in binaries.items():
            _reset(rig.dump_dir)
            if plant is not None:
                plant(rig.dump_dir)
            if max_use == 0:
                rig.sim.set_attr(NODE, "fifo")
            d = _daemon(rig, binary, max_use) if max_use else _daemon(rig, binary, 0)
            rig.sim.queue_report(NODE, reason="bench", body=size, pattern="zero", events=list(events))
            rig.log.wait_for(moment, timeout=300, alive=d.running)
            if max_use == 0:
                time.sleep(0.2)  # into the read, if it blocks
            t = time.perf_counter()
            d.proc.send_signal(signal.SIGTERM)
            try:
                d.proc.wait(10)
                row[who] = time.perf_counter() - t
            except subprocess.TimeoutExpired:
                row[who] = None  # not gone after 10 s
            rig.stop_daemon()
            rig.sim.clear(NODE)
            rig.sim.set_attr(NODE, "auto")
        rows.append(row)
        print(f"    stop, {title}: " + ", ".join(
            f"{w} {row[w]:.2f} s" if row[w] is not None else f"{w} not gone after 10 s" for w in binaries), flush=True)
    return rows


def run(work: Path, cpus, quick: bool) -> dict:
    cfg = QUICK if quick else FULL
    binaries = {"now": harness.daemon_binary()}
    if os.environ.get("TRVX_BENCH_BASELINE"):
        binaries["today"] = Path(os.environ["TRVX_BENCH_BASELINE"])
    out = {"config": {k: v for k, v in cfg.items()}, "daemons": list(binaries)}
    with Rig(work, cpus, nodes=[NODE], start_daemon=False, log_tags="*:v") as rig:
        print("  guarded capture beside many entries", flush=True)
        out["listing"] = listing_cost(rig, binaries, cfg["entries"], cfg["capture"], cfg["runs"])
        print("  prunes", flush=True)
        out["prune"] = prune_cost(rig, binaries, cfg["prunes"], cfg["prune_runs"])
        print("  SIGTERM during the guard's work", flush=True)
        out["stop"] = stop_times(rig, binaries, cfg["stop_entries"])
    return out


def table(r: dict) -> list[tuple]:
    """Rows: (group, measure, daemon, baseline, ratio, target, result)."""
    if "guardscale" not in r:
        return []
    g = r["guardscale"]
    rows: list[tuple] = []
    listing = g["listing"]
    base = listing[0]
    size = g["config"]["capture"] // MiB
    for row in listing[1:]:
        now = row["now"]
        extra = now["capture_s"] - base["now"]["capture_s"]
        ok = (now["listings"] in (None, 2)) and extra <= 2 * row["du_s"] + 0.05
        rows.append(("27", f"guarded {size} MiB capture beside {row['entries']:,} entries in coredump/: time, "
                           f"listings", f"{now['capture_s']:.3f} s, {now['listings']} listings",
                     f"{base['now']['capture_s']:.3f} s without; du {row['du_s']:.3f} s",
                     f"{extra / row['du_s']:.2f} du (extra time / one listing)",
                     "2 listings (one per directory), extra <= 2 du", "met" if ok else "MISSED"))
        if "today" in row:
            t = row["today"]
            rows.append(("27", f"  today's daemon, the same", f"{t['capture_s']:.3f} s, {t['listings']} listings",
                         f"{base['today']['capture_s']:.3f} s without",
                         f"{(t['capture_s'] - base['today']['capture_s']) / row['du_s']:.2f} du", "report", "-"))
    prunes = g["prune"]
    first = prunes[0]
    for row in prunes:
        p = row["now_prune"]
        ratio = p / first["now_prune"]
        judged = row["removals"] == 19_600
        rows.append(("27", f"guard prune of {row['removals']:,} reports (capture less one without a prune)",
                     f"{p:.3f} s", f"{first['now_prune']:.3f} s for {first['removals']}", f"{ratio:.1f}",
                     "<= 1 s, <= 30x the prune of 980" if judged else "report",
                     ("met" if p <= 1.0 and ratio <= 30 else "MISSED") if judged else "-"))
        if "today_prune" in row:
            rows.append(("27", "  today's daemon, the same", f"{row['today_prune']:.3f} s",
                         f"{first['today_prune']:.3f} s for {first['removals']}",
                         f"{row['today_prune'] / first['today_prune']:.1f}; now / today "
                         f"{p / row['today_prune']:.3f}", "report", "-"))
    for row in g.get("stop", []):
        now = row["now"]
        rows.append(("27", f"SIGTERM to exit: {row['case']}", f"{now:.2f} s" if now is not None else "> 10 s",
                     (f"{row['today']:.2f} s today" if row.get("today") is not None else
                      ("> 10 s today" if "today" in row else "")), "", "<= 3 s",
                     "met" if now is not None and now <= 3 else "MISSED"))
    return rows


def section(r: dict) -> list[str]:
    if "guardscale" not in r:
        return []
    return ["## The space guard against what others plant", "",
            "Phase `guardscale` (bench/guard_scale.py). A guarded capture (max_use 4096 MiB, zero body) beside N "
            "empty foreign files in `coredump/`, against the same capture without them; one listing's time is "
            "`du -s -b` of the directory (one fstatat per entry, as the guard lists). Listings: getdents64 calls "
            "that reach a directory's end, counted with strace in a run of their own. A prune: N / 49 subsystems "
            "of 50 tiny reports, max_use 1 MiB and a 2 MiB report, so the guard removes 49 of each; its time is "
            "the capture's `ms:` less that of the same capture with nothing stored. The stop: SIGTERM once the "
            "guard is at work (or the crashinfo file is being written, for the FIFO), to the exit. Rows marked "
            "*today* come from the daemon before this change (TRVX_BENCH_BASELINE), in the same run.", ""]
