"""The results table (terminal and Markdown), docs/performance.md and the throughput figure."""

from __future__ import annotations

import json
import shutil
import subprocess
import tempfile
from pathlib import Path

import report_list
from common import REPO, GiB, MiB, fmt_size, percentile

MET, MISSED, INFO = "met", "MISSED", "-"
MIN_PAIRS = 5  # a ratio from fewer pairs is printed, not judged


def _ms(s: float) -> str:
    return f"{s * 1e3:.2f} ms" if s < 1 else f"{s:.2f} s"


def _us(s: float) -> str:
    return f"{s * 1e6:.0f} µs"


def _verdict(ok: bool, pairs: int | None = None) -> str:
    """met / MISSED; for a figure taken from `pairs` pairs, fewer than MIN_PAIRS judge nothing."""
    if pairs is not None and pairs < MIN_PAIRS:
        return f"not judged ({pairs} pair{'s' if pairs != 1 else ''})"
    return MET if ok else MISSED


def _mib(n: float) -> str:
    return f"{n / MiB:.1f} MiB"


def table(r: dict) -> list[tuple]:
    """Rows: (group, measure, daemon, baseline, ratio, target, result)."""
    rows: list[tuple] = []
    for key in ("throughput", "disk"):
        if key not in r:
            continue
        t = r[key]
        fs = t["fs"]
        fx = t["fixed"]
        base = t.get("baseline", "dd")
        rows.append(("1", f"fixed cost of one 4 KiB report ({fs}), wall", _ms(fx["d_wall"]),
                     _ms(fx["b_wall"]) + " " + base, f"{fx['d_wall'] / fx['b_wall']:.2f}", "", INFO))
        for row in t["rows"]:
            ok = row["thr_ratio"] >= 0.95 and row["thr_ratio_net"] >= 0.95
            rows.append(("1", f"throughput {fmt_size(row['size'])} ({fs}), {row['pairs']} pairs",
                         f"{row['d_mibs']:.0f} MiB/s", f"{row['b_mibs']:.0f} MiB/s {base}",
                         f"{row['thr_ratio']:.3f} (net {row['thr_ratio_net']:.3f})", ">= 0.95",
                         _verdict(ok, row["pairs"])))
    for key in ("throughput", "disk"):
        if key not in r:
            continue
        t = r[key]
        fs = t["fs"]
        fx = t["fixed"]
        base = t.get("baseline", "dd")
        rows.append(("2", f"CPU of one 4 KiB report ({fs})", _ms(fx["d_cpu"]), _ms(fx["b_cpu"]) + " " + base,
                     f"{fx['d_cpu'] / fx['b_cpu']:.2f}", "", INFO))
        for row in t["rows"]:
            ok = row["cpu_ratio"] <= 1.05 and row["cpu_ratio_net"] <= 1.05
            rows.append(("2", f"CPU per GiB, {fmt_size(row['size'])} dumps ({fs})", f"{row['d_cpu_gib']:.3f} s",
                         f"{row['b_cpu_gib']:.3f} s {base}",
                         f"{row['cpu_ratio']:.3f} (net {row['cpu_ratio_net']:.3f})", "<= 1.05",
                         _verdict(ok, row["pairs"])))
    for row in r.get("latency", []):
        for p in ("p50", "p99"):
            rows.append(("3", f"crash to files, {fmt_size(row['size'])} body, {p} of {row['count']}",
                         _ms(row[f"d_{p}"]), _ms(row[f"b_{p}"]) + " drain", f"{row[f'{p}_ratio']:.2f}", "report",
                         INFO))
    if "idle" in r:
        i = r["idle"]
        d, b = i["daemon"], i["reader"]
        rows.append(("4", f"idle {i['nodes']} nodes {i['seconds']:g} s: CPU time", f"{d['cpu_ns']} ns",
                     f"{b['cpu_ns']} ns epoll", "-", "0", _verdict(d["cpu_ns"] == 0)))
        rows.append(("4", "idle: wake-ups (voluntary / involuntary switches)",
                     f"{d['voluntary']} / {d['involuntary']}", f"{b['voluntary']} / {b['involuntary']}", "-", "0",
                     _verdict(d["voluntary"] == 0 and d["involuntary"] == 0 and d["slices"] == 0)))
    if "memory" in r:
        m = r["memory"]
        rows.append(("5", "idle RSS (before any capture)", f"{m['idle_rss_kib']} KiB", "", "", "", INFO))
        rows.append(("5", f"peak RSS (VmHWM) during a {fmt_size(m['size'])} capture", f"{m['peak_kib']} KiB",
                     f"{m['dd_peak_kib']} KiB dd", f"{m['peak_kib'] / m['dd_peak_kib']:.2f}" if m["dd_peak_kib"] else "-",
                     f"<= idle + 1024 KiB", _verdict(m["growth_kib"] <= 1024)))
        rows.append(("5", "peak - idle (first capture / second capture)",
                     f"+{m['growth_kib']} / +{m['second_growth_kib']} KiB", "", "", "<= 1024 KiB",
                     _verdict(m["growth_kib"] <= 1024 and m["second_growth_kib"] <= 1024)))
    if "scan" in r:
        for row in r["scan"]["rows"]:
            rows.append(("6", f"start-up scan, {row['reports']:,} reports, {row['pairs']} pairs",
                         _ms(row["d_net"]), _ms(row["b_net"]) + " py", f"{row['ratio']:.2f}", "<= 1.0",
                         _verdict(row["ratio"] <= 1.0, row["pairs"])))
        for row in r["scan"]["rows"]:
            if row.get("d_growth") is not None:
                rows.append(("6", f"scan growth {row['reports'] // 2:,} -> {row['reports']:,}",
                             f"x{row['d_growth']:.2f}", f"x{row['b_growth']:.2f}", "-", "<= 2.5",
                             _verdict(row["d_growth"] <= 2.5, row["pairs"])))
    rows += report_list.table_rows(r, _verdict)
    if "churn" in r:
        c = r["churn"]
        rows.append(("7", f"node created -> watched, p50 of {c['count']}", _us(c["d_create_p50"]),
                     _us(c["b_create_p50"]) + " watcher", f"{c['create_ratio']:.2f}", "report", INFO))
        rows.append(("7", f"node removed -> closed, p50 of {c['count']}", _us(c["d_delete_p50"]),
                     _us(c["b_delete_p50"]) + " watcher", f"{c['delete_ratio']:.2f}", "report", INFO))
        rows.append(("7", "CPU per inotify event, one at a time", f"{c['d_cpu_event'] * 1e6:.1f} µs",
                     f"{c['b_cpu_event'] * 1e6:.1f} µs", f"{c['d_cpu_event'] / c['b_cpu_event']:.2f}", "report", INFO))
        rows.append(("7", f"burst of {c['burst_size']}: per create / per delete (x{c['bursts']})",
                     f"{_us(c['d_burst_create'])} / {_us(c['d_burst_delete'])}",
                     f"{_us(c['b_burst_create'])} / {_us(c['b_burst_delete'])}",
                     f"{c['burst_create_ratio']:.2f} / {c['burst_delete_ratio']:.2f}", "report", INFO))
        rows.append(("7", "CPU per inotify event, bursts", f"{c['d_cpu_event_burst'] * 1e6:.1f} µs",
                     f"{c['b_cpu_event_burst'] * 1e6:.1f} µs",
                     f"{c['d_cpu_event_burst'] / c['b_cpu_event_burst']:.2f}", "report", INFO))
    if "pages" in r:
        pg = r["pages"]
        size = fmt_size(pg["size"])
        rows.append(("8", f"dirty + writeback growth of the loop device, {size} capture, peak of {pg['runs']}",
                     _mib(pg["d_dirty_peak"]), _mib(pg["b_dirty_peak"]) + " dd fsync",
                     f"{pg['d_dirty_peak'] / pg['b_dirty_peak']:.3f}" if pg["b_dirty_peak"] else "-", "<= 64 MiB",
                     _verdict(pg["d_dirty_peak"] <= 64 * MiB)))
        rows.append(("8", f"coredump pages cached during the capture, max of {pg['d_cached_samples']} samples",
                     _mib(pg["d_cached_max"]), _mib(pg["b_cached_max"]) + " dd fsync", "-", "<= 32 MiB",
                     _verdict(pg["d_cached_max"] <= 32 * MiB)))
        rows.append(("8", "coredump pages cached after the capture", _mib(pg["d_cached_after"]),
                     _mib(pg["b_cached_after"]) + " dd + nocache", "-", "<= 32 MiB",
                     _verdict(pg["d_cached_after"] <= 32 * MiB)))
    if "publish" in r:
        row = r["publish"]
        pairs = row["count"]
        rows.append(("9", f"crash to property (ext4 loop), {fmt_size(row['size'])} body, p50 of {row['count']}",
                     _ms(row["d_p50"]), _ms(row["b_p50"]) + " writer", f"{row['p50_ratio']:.2f}", "<= 1.3",
                     _verdict(row["p50_ratio"] <= 1.3, pairs)))
        rows.append(("9", f"crash to property (ext4 loop), {fmt_size(row['size'])} body, p99 of {row['count']}",
                     _ms(row["d_p99"]), _ms(row["b_p99"]) + " writer", f"{row['p99_ratio']:.2f}", "report", INFO))
    if "strategy" in r:
        for row in r["strategy"]["rows"]:
            dd = row["by"]["dd"]
            for how, v in row["by"].items():
                if how == "dd":
                    continue
                rows.append(("10", f"{STRATEGY_NAMES.get(how, how)}, {fmt_size(row['size'])} (ext4 loop), "
                             f"{row['rounds']} rounds", f"{v['mibs']:.0f} MiB/s, {v['cpu_gib']:.3f} s CPU/GiB",
                             f"{dd['mibs']:.0f} MiB/s, {dd['cpu_gib']:.3f} s dd fsync",
                             f"thr {v['thr_ratio']:.2f}, CPU {v['cpu_ratio']:.2f}", "report", INFO))
    return rows


STRATEGY_NAMES = {
    "daemon": "the daemon as built",
    "range": "sync_file_range + fadvise every 8 MiB (C)",
    "direct:131072": "O_DIRECT, 128 KiB writes (C)",
    "direct:1048576": "O_DIRECT, 1 MiB writes (C)",
}


HEAD = ("#", "measure", "daemon", "baseline", "ratio", "target", "result")


def plain(rows: list[tuple]) -> str:
    widths = [max(len(str(x[i])) for x in [HEAD, *rows]) for i in range(len(HEAD))]
    line = lambda x: "  ".join(str(v).ljust(w) for v, w in zip(x, widths)).rstrip()  # noqa: E731
    return "\n".join([line(HEAD), line(["-" * w for w in widths]), *map(line, rows)])


def _md_table(rows: list[tuple]) -> str:
    out = ["| " + " | ".join(HEAD) + " |", "|" + "|".join(["---"] * len(HEAD)) + "|"]
    for row in rows:
        cells = [str(c).replace("|", "/") for c in row]
        cells[-1] = "**MISSED**" if cells[-1] == MISSED else cells[-1]
        out.append("| " + " | ".join(cells) + " |")
    return "\n".join(out)


# Why a target is missed, for each row whose measure begins with the key: kept here, beside the
# report's text, so that a rerun that misses it again says why, and one that misses another
# row says that nobody has looked at it yet.
MISSED_WHY: dict[str, str] = {}


def _missed_lines(missed: list[tuple]) -> list[str]:
    """One line per reason: the rows it explains, then why."""
    by_reason: dict[str, list[tuple]] = {}
    for row in missed:
        why = next((w for key, w in MISSED_WHY.items() if row[1].startswith(key)),
                   "not looked into yet: once it is, the reason goes into `MISSED_WHY` in `bench/report.py` "
                   "(or the bar is mended).")
        by_reason.setdefault(why, []).append(row)
    return ["- " + "; ".join(f"{row[1]} ({row[4]})" for row in rows) + ": " + why
            for why, rows in by_reason.items()]


def markdown(r: dict, rows: list[tuple], svg_name: str | None) -> str:
    missed = [row for row in rows if row[-1] == MISSED]
    unjudged = [row for row in rows if row[-1].startswith("not judged")]
    lines = [
        "# Performance",
        "",
        "Written by `scripts/bench` (" + ("`--quick`" if r["mode"] == "quick" else "full run") + f", {r['seconds']:.0f} s). "
        "Every figure of the daemon stands beside a baseline measured in the same run, in alternating pairs "
        "(A B, B A, ...); the ratio is the median of the per-pair ratios. Absolute times on shared machines "
        "are noisy: read the ratios.",
        "",
        "The whole file is generated (`bench/report.py` and the phases' `table` and `section` functions): to "
        "refresh it, run `scripts/bench --quick` (its time goes into *Reproduce*), then "
        "`TRVX_BENCH_BASELINE_REF=0393116 scripts/bench` (the commit before the bounded waits, for their "
        "section's \"today\" columns), and commit this file with `throughput.svg`. A missed target's reason is kept in `MISSED_WHY` in `bench/report.py`; after a "
        "change there, `python3 bench/run.py --render build-bench/bench-out/results-full.json` writes the "
        "file again from the same figures.",
        "",
        f"- Machine: {r['nproc']} CPUs (`nproc`)"
        + (f" of {r['online']} online" if r.get("online") and r["online"] != r["nproc"] else "")
        + f", {r['cpu_model']}, kernel `{r['kernel']}` (`uname -r`)",
        f"- Placement: {r['placement']} (`sched_setaffinity`, the same call `taskset` makes).",
        f"- Date: {r['date']}; commit {r['commit']}; Release build in `build-bench/`.",
        "",
        "## Results",
        "",
        _md_table(rows),
        "",
        ("Targets missed, and why:" if missed
         else ("Every target judged is met." if unjudged else "Every target is met.")),
        "",
    ]
    if missed:
        lines += _missed_lines(missed) + [""]
    if unjudged:
        lines += [f"{len(unjudged)} figure(s) come from fewer than {MIN_PAIRS} pairs and are printed without "
                  "a verdict.", ""]
    if svg_name:
        lines += [f"![Capture throughput of the daemon and of dd against dump size]({svg_name})", ""]
    elif "throughput" in r:
        lines += [f"No throughput figure was drawn in this run: {r.get('no_figure', 'gnuplot is not installed')} "
                  "(`scripts/bench` draws `throughput.svg` with gnuplot when it is installed, and installs "
                  "nothing)."
                  + (f" The `{r['stale_figure']}` beside this file is an earlier run's." if r.get("stale_figure")
                     else ""), ""]
    lines += _notes(r)
    return "\n".join(lines) + "\n"


def _notes(r: dict) -> list[str]:
    out = ["## How each figure is taken", ""]
    if "throughput" in r:
        t = r["throughput"]
        shares = ", ".join(
            f"{fmt_size(x['size'])}: daemon {x['d_cpu_share']:.0%} / simulator {x['d_sim_share']:.0%}"
            for x in t["rows"])
        out += [
            "**1-2. Capture throughput and CPU per GiB.** One simulator node per side: `trvx_bench`, watched by the "
            "daemon, and `bench_dd` (no `trvx_` prefix, so the daemon leaves it alone), read by "
            "`dd bs=128k iflag=skip_bytes skip=288 of=FILE` exactly as the daemon reads: the 288-byte header, then "
            "128 KiB reads written from offset 0 until a read returns 0. Body pattern `zero`. The dump files of both "
            "sides go to one private tmpfs mounted in the benchmark's mount namespace, so disk noise does not "
            "dominate; the ext4 rows are described below. "
            "Daemon: wall from queueing the report to its `register_artifacts` record (the log is followed with "
            "inotify, no polling interval), CPU from `/proc/PID/schedstat` before and after (read once the daemon "
            "sleeps again). dd: wall from its start to its exit, CPU from its schedstat read while it is a zombie "
            "(start-up included). The ratio is daemon throughput / dd throughput.",
            "",
            "Both definitions carry a fixed cost per report that does not scale with the size: the daemon's wake-up, "
            "crashinfo file and records; dd's process start. The 4 KiB rows measure it, and the *net* ratios take "
            "each side's median fixed cost off every run first. At 16 MiB dd's start-up is a visible part of its "
            "time, so the net ratio is the fair one there; a target counts as met only when both are.",
            "",
            "Per-pair noise on this shared machine: the middle half of the throughput pair ratios spans "
            + ", ".join(f"{fmt_size(x['size'])} {_quartiles(x)}" for x in t["rows"])
            + ", so the medians of many pairs are quoted. A second estimate that needs no pairing, the ratio of each "
            "side's best run (noise only ever adds time): throughput "
            + ", ".join(f"{fmt_size(x['size'])} {x['thr_ratio_best']:.3f}" for x in t["rows"])
            + "; CPU " + ", ".join(f"{fmt_size(x['size'])} {x['cpu_ratio_best']:.3f}" for x in t["rows"]) + ".",
            "",
            f"Share of wall time on the CPU during a daemon capture ({shares}). The copy is a request/response "
            "ping-pong between the reader's CPU and the simulator's (one FUSE read request of 128 KiB in "
            "flight, the simulator never reads ahead): the two shares add up to nearly the whole wall time, so "
            "the simulator's work is serial with the reader's and sets that share of every capture's duration "
            f"(it spends {t['rows'][-1]['sim_cpu_gib']:.2f} s CPU per GiB served). Both sides see the same "
            "simulator, so the ratios are unaffected; absolute MiB/s are the simulator's as much as the reader's.",
            "",
        ]
    if any(k in r for k in ("disk", "pages", "publish", "strategy")):
        e = r.get("ext4", {})
        out += [
            "**On ext4 (rows 1-2 ext4 loop, 8, 9, 10).** A sparse "
            f"{e.get('image_gib', 3):g} GiB image in `build-bench/`, attached with `losetup --direct-io=on` "
            f"(direct I/O {'on' if e.get('dio') else 'off'} in this run, so the backing file keeps no second copy of "
            "each page in the host's cache), `mkfs.ext4`, mounted inside the benchmark's private mount namespace; "
            "the dump directory of every side is on it. After every run its files are removed and the file "
            "system is synced (`syncfs`), outside the measurement, so no run inherits another's writeback.",
            "",
            "Rows 1-2 (ext4 loop): the daemon against `dd bs=128k iflag=skip_bytes skip=288 conv=fsync` from the "
            "same kind of node, followed by `dd if=FILE iflag=nocache count=0`, which drops the file's pages, so "
            "both sides leave the cache alike; both dd processes are in the baseline's wall time (first start to "
            "last exit) and CPU (their schedstat, summed). The daemon's wall time ends when both its "
            "`register_artifacts` record is written and the time-stamp property is set (an `IN_MOVED_TO` of the "
            "key's file in its property directory), whichever comes last. CPU counts the process only: the loop "
            "device's worker and the flusher threads are outside both sides' figures.",
            "",
        ]
    if "pages" in r:
        pg = r["pages"]
        out += [
            f"**8. Dirty and cached pages.** {pg['runs']} captures of {fmt_size(pg['size'])} by each side, "
            "alternating. A thread of the benchmark reads the loop device's `BdiReclaimable` + `BdiWriteback` in "
            "`/sys/kernel/debug/bdi/MAJOR:MINOR/stats` (debugfs mounted in the benchmark's namespace) every 2 ms "
            f"({pg['d_dirty_samples']} samples over the daemon's captures) and keeps the peak growth over the "
            "value before the capture: only this file system's pages count, not every writer of the machine as "
            "in `/proc/meminfo`. Every 20 ms it runs `fincore` on the coredump file "
            f"({pg['d_cached_samples']} samples), and once more after the capture has ended (property set). "
            "dd's figures are taken the same way over `conv=fsync` and the page drop; its 'after' is after the "
            "drop.",
            "",
        ]
    if "publish" in r:
        p = r["publish"]
        out += [
            f"**9. Crash to property on ext4.** {p['count']} reports of {fmt_size(p['size'])} each side, one at a "
            "time (3 ms apart), alternating: from the `queue` command to the `IN_MOVED_TO` of the time-stamp "
            "key's file in the property directory. Baseline: `bench/writer.c`, a C writer that reads the same "
            "kind of node (288-byte header, 128 KiB reads) into the coredump file, `fdatasync`s it and `fsync`s "
            "the coredump directory, reads the counter attribute, writes the two crashinfo lines, `fsync`s that "
            "file and the dump directory, then sets the property as the host property layer does (temporary "
            "file beside the key, renamed over it). Against a daemon that does not sync yet the ratio is far "
            "below 1: the baseline then pays syncs that the daemon skips.",
            "",
        ]
    if "strategy" in r:
        out += [
            "**10. Copy strategies.** `bench/copy_strategy.c` copies the same stream as dd: `range` is buffered "
            "writes with `sync_file_range(WRITE)` on each new 8 MiB stretch, a wait "
            "(`WAIT_BEFORE|WRITE|WAIT_AFTER`) on the stretch before it and `POSIX_FADV_DONTNEED` of it, then "
            "`fdatasync` and a drop of the rest; `direct` opens the file with `O_DIRECT`, writes whole aligned "
            "buffers of 128 KiB (the daemon's buffer size) or 1 MiB (eight reads gathered), the unaligned tail "
            "after clearing `O_DIRECT` with `fcntl`, then `fdatasync`. Each round runs dd, the daemon as built "
            "and the three strategies in a rotating order; ratios are against that round's dd (throughput "
            "dd wall / wall, CPU / dd CPU), medians over the rounds. The daemon has no `O_DIRECT` path: this is "
            "a measurement for choosing one.",
            "",
        ]
    if "latency" in r:
        out += [
            "**3. Crash-to-files latency.** One report at a time (3 ms apart, so the collector is asleep in "
            "`epoll_wait` when it arrives), daemon and baseline alternating. From sending the `queue` command to "
            "the daemon's `register_artifacts` record (its crashinfo file is complete), against "
            "`bench/reader.c`, a C reader that only drains the same kind of node (header, 128 KiB reads, discard) "
            "and prints one line; both outputs are followed the same way (inotify). The difference is what the "
            "daemon does beyond draining: two files written, the sysfs counter read, the property file, records.",
            "",
        ]
    if "idle" in r:
        i = r["idle"]
        out += [
            f"**4. Idle cost.** {i['nodes']} watched nodes with nothing queued for {i['seconds']:g} s after a 1 s "
            "settle; deltas of schedstat CPU time and time slices and of the voluntary / involuntary context "
            "switches in `/proc/PID/status`. The baseline is the same C reader epoll-waiting on 100 other nodes "
            f"of the same simulator; the simulator itself used {i['sim_cpu_ns']} ns CPU over the interval.",
            "",
        ]
    if "memory" in r:
        m = r["memory"]
        out += [
            "**5. Memory.** A fresh daemon: `VmRSS` once it is idle before any capture, then `5` written to "
            "`/proc/PID/clear_refs` to reset the peak, one 1 GiB capture, `VmHWM`. A second reset and capture "
            "shows whether anything grows per capture. dd's peak is its `VmHWM` sampled every 2 ms while it "
            "copies the same 1 GiB (the kernel's rusage peak of a child forked from Python is Python's). The "
            f"first capture's growth (+{m['growth_kib']} KiB) includes the 128 KiB static dump buffer and the "
            "code paths of a capture, touched for the first time; the file data written to tmpfs is page cache, "
            "not the daemon's RSS.",
            "",
        ]
    if "scan" in r:
        out += [
            "**6. Start-up scan.** N stored reports (crashinfo file with its mtime, 4 KiB coredump) over 20 "
            "subsystems, created in a shuffled order on the private tmpfs; the daemon at `-c 10`, log `*:i`, with "
            "a node `trvx_ready` present; time from its spawn to the `add dev: trvx_ready` record. Baseline: "
            "`bench/scan_baseline.py` (scandir, `os.stat` of every crashinfo file, removal of the oldest beyond 10 "
            "per subsystem, both files), spawn to exit. Each pair also runs both over an empty dump directory, "
            "and the figures are run(N) - run(empty), which takes off the fixed start-up (namespace and mounts "
            "for the daemon, the interpreter for the baseline). Both leave exactly the newest 10 reports per "
            "subsystem: checked after every run. Every round runs all sizes, so the growth per doubling is "
            "the median of ratios taken within one round.",
            "",
        ]
    if "report" in r:
        out += [report_list.notes(), ""]
    if "churn" in r:
        c = r["churn"]
        out += [
            f"**7. Node churn.** {c['count']} nodes created and removed one at a time through the simulator (mknod / "
            "unlink on its mount), daemon and baseline alternating; from the control command to the daemon's "
            "`add dev` / `del dev` record. Baseline: `bench/reader.c -w`, an inotify watcher that opens and adds "
            "(closes and drops) nodes of its own prefix and prints the same record. Both watch the same directory, "
            "so each is also woken by the other's events and ignores them. Bursts: "
            f"{c['burst_size']} names in one command; per event = time to the last record / {c['burst_size']}. "
            f"In a burst the simulator's own mknod takes {c['sim_mknod'] * 1e6:.0f} µs and unlink "
            f"{c['sim_unlink'] * 1e6:.0f} µs per node (time until its control command answers), against "
            f"{c['d_burst_create'] * 1e6:.0f} / {c['d_burst_delete'] * 1e6:.0f} µs per node for the daemon's last "
            "record: "
            + ("the collectors keep up with the simulator, so the burst rows measure the simulator; the CPU per "
               "event is the collector's own cost."
               if c["d_burst_create"] <= 1.2 * c["sim_mknod"] and c["d_burst_delete"] <= 1.2 * c["sim_unlink"]
               else "the daemon falls behind the simulator in bursts."),
            "",
        ]
    if r.get("profile"):
        out += ["**Where the time goes** (perf record of the daemon's CPU, software clock at 20 kHz, "
                "`scripts/bench --only profile`). Shares of the daemon's samples; an entry point's share is that "
                "of the glibc function with everything below it, kernel included.", ""]
        names = {"scan": "Start-up scan over 20,000 stored reports", "capture": "One 1 GiB capture",
                 "churn": "300 nodes created and removed, one at a time"}
        for key, res in r["profile"].items():
            dso = res["dso"]
            own = _own(res)
            calls = ", ".join(f"`{k}` {v:.1f} %" for k, v in sorted(res["calls"].items(), key=lambda x: -x[1])
                              if v >= 0.5)
            kern = ", ".join(f"{k} {v:.1f} %" for k, v in sorted(res.get("kernel", {}).items(), key=lambda x: -x[1])
                             if v >= 0.5)
            out.append(f"- {names.get(key, key)}: kernel {dso.get('[kernel.kallsyms]', 0):.1f} %, libc "
                       f"{dso.get('libc.so.6', 0):.1f} %, the daemon's own code (binary, libstdc++, libbase, "
                       f"liblog) {own:.1f} %; {calls}" + (f"; inside the kernel: {kern}" if kern else "") + ".")
        out += ["", "Reading: the scan is the kernel's unlink and stat of tmpfs files, both relative to an open "
                "directory (`unlinkat`, `fstatat`; freeing the deleted files' pages and inodes is the `evict` "
                "share), and the opening and closing of the dump directory and `coredump/` by their full paths "
                "for every report pruned (`open`, `close`, most of `path walk`: two opens and two closes per "
                "pruned report). A capture is `write` into the page cache and the FUSE `read` "
                "round trip" + (f"; the daemon's own code is {_own(r['profile']['capture']):.1f} %"
                                 if "capture" in r["profile"] else "") + ". In the churn the `write` share is the "
                "daemon's log records (two per event, against the watcher's one: `inotify event:` and `add dev:`"
                " / `del dev:`), the rest is the FUSE open / poll (`epoll_ctl`) / release (`close`) round trips "
                "that the watcher makes as well.", ""]
    if "throughput" in r or "churn" in r:
        out += ["## The simulator", ""]
        if "throughput" in r:
            t = r["throughput"]["rows"][-1]
            out.append(f"- Serves a body at {t['sim_cpu_gib']:.2f} s CPU per GiB, one 128 KiB request at a time; "
                       f"during a 1 GiB capture it is on the CPU {t['d_sim_share']:.0%} of the wall time and the "
                       f"reader {t['d_cpu_share']:.0%}: the two alternate, so the simulator's share is time the "
                       "reader waits. It is not saturated (no side is at 100 %), and it is the same for the daemon "
                       "and dd.")
        if "churn" in r:
            c = r["churn"]
            out.append(f"- Creates a node in {c['sim_mknod'] * 1e6:.0f} µs and removes one in "
                       f"{c['sim_unlink'] * 1e6:.0f} µs (mknod / unlink through its own FUSE mount, one per "
                       "command word): this, not the collectors, sets the rate of a burst.")
        out += ["- It reports no time of a report's first and last read; with them (in `state`), both sides' "
                "wall time could be taken from the first read to the end, without the queue command and the "
                "process start in it.", ""]
        out += [
        "## Reproduce",
        "",
        "<!-- not run by tests/e2e/test_readme.py: it is the benchmark itself, tens of minutes -->",
        "```sh",
        "scripts/bench           # full run: this file and throughput.svg",
        "scripts/bench --quick   # smoke check, output in build-bench/bench-out/",
        "TRVX_BENCH_BASELINE_REF=0393116 scripts/bench --only waits   # the waits and the stop against that commit",
        "```",
        "",
        _quick_time(r["phases"]),
        "",
        "Needs root, FUSE and the build's packages (`scripts/install-deps`); `scripts/bench` installs nothing. "
        "The figure needs gnuplot (`gnuplot-nox`): without it the run says so and draws none. Raw figures of "
        "the last run are in `build-bench/bench-out/results-*.json`.",
    ]
    return out


def _quick_time(r_phases: list) -> str:
    """The measured length of the last `--quick` run, from its raw figures, when there is one."""
    raw = REPO / "build-bench" / "bench-out" / "results-quick.json"
    try:
        q = json.loads(raw.read_text())
        if q.get("mode") == "quick" and "seconds" in q:
            which = "every phase" if q.get("phases") == r_phases else "phases " + ", ".join(q.get("phases", []))
            return (f"The last `--quick` run of {which} took {q['seconds']:.0f} s ({q['date']}, commit "
                    f"{q['commit']}, {q['nproc']} CPUs); the full run above took its own time in the first line.")
    except (OSError, ValueError):
        pass
    return "No `--quick` run was measured before this full run (its time comes from `results-quick.json`)."


def _own(res: dict) -> float:
    """Share of the daemon's own code: its binary, libstdc++, libbase, liblog."""
    return sum(v for k, v in res["dso"].items()
               if k in ("trevanolix", "libbase.so.0", "liblog.so.0") or k.startswith("libstdc++"))


def _quartiles(row: dict) -> str:
    ratios = [p["dd"]["wall"] / p["daemon"]["wall"] for p in row.get("runs", [])]
    if len(ratios) < 4:
        return "n/a"
    return f"{percentile(ratios, 25):.2f}-{percentile(ratios, 75):.2f}"


def plot(r: dict, svg: Path) -> bool:
    """Top: median throughput of each side against dump size (bars: min-max). Bottom: the median
    of the per-pair ratios with the target line. Returns whether the figure was written."""
    if not shutil.which("gnuplot"):
        r["no_figure"] = "gnuplot is not installed"
        print("bench: gnuplot is not installed, so no throughput.svg was drawn")
        return False
    rows = r["throughput"]["rows"]
    with tempfile.TemporaryDirectory() as tmp:
        data = Path(tmp) / "thr.dat"
        with open(data, "w") as f:
            for x in rows:
                f.write(f"{x['size'] / MiB:g} {x['d_mibs']:.1f} {x['d_mibs_min']:.1f} {x['d_mibs_max']:.1f} "
                        f"{x['b_mibs']:.1f} {x['b_mibs_min']:.1f} {x['b_mibs_max']:.1f} {x['thr_ratio']:.4f} "
                        f"{x['thr_ratio_net']:.4f} {x['pairs']}\n")
        top = max(max(x["d_mibs_max"], x["b_mibs_max"]) for x in rows) * 1.12
        lo = min(0.9, min(min(x["thr_ratio"], x["thr_ratio_net"]) for x in rows) - 0.02)
        hi = max(1.1, max(max(x["thr_ratio"], x["thr_ratio_net"]) for x in rows) + 0.02)
        xtics = ", ".join(f"'{fmt_size(x['size'])}' {x['size'] / MiB:g}" for x in rows)
        script = f"""
set terminal svg size 760,560 dynamic enhanced font 'sans,12' background rgb 'white'
set output '{svg}'
set multiplot layout 2,1 title 'trevanolix capture vs dd bs=128k, tmpfs, simulated node ({r['nproc']} CPUs, {r['kernel']})'
set lmargin 10
set rmargin 3
set logscale x 2
set xrange [10:1700]
set xtics ({xtics})
set grid ytics
set size 1,0.6
set origin 0,0.38
set ylabel 'MiB/s (median; bars min-max)'
set yrange [0:{top:.0f}]
set key bottom right
plot '{data}' using ($1*0.97):2:3:4 with yerrorlines lw 2 pt 7 lc rgb '#1f5fbf' title 'trevanolix', \\
     '{data}' using ($1*1.03):5:6:7 with yerrorlines lw 2 pt 5 dt 2 lc rgb '#d07000' title 'dd (baseline)'
set size 1,0.38
set origin 0,0
set xlabel 'dump size'
set ylabel 'daemon / dd'
set yrange [{lo:.2f}:{hi:.2f}]
set key top right horizontal
plot '{data}' using 1:8 with linespoints lw 2 pt 7 lc rgb '#1f5fbf' title 'median of pair ratios', \\
     '{data}' using 1:9 with linespoints lw 1 pt 6 dt 3 lc rgb '#1f5fbf' title 'net of fixed cost', \\
     0.95 with lines lw 1 dt 2 lc rgb '#b00000' title 'target 0.95'
unset multiplot
"""
        drawn = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True)
    if drawn.returncode != 0:
        r["no_figure"] = f"gnuplot failed (exit {drawn.returncode})"
        print(f"bench: gnuplot failed ({drawn.returncode}), no figure: {drawn.stderr.strip()[-500:]}")
        return False
    return True
