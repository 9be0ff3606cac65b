"""The benchmarks of the daemon's guards and of compressed coredumps: a node that fails every
read (backoff), the space guard on a small file system (guard) and zstd coredumps (compress).
run.py runs them as phases; this module gives their settings, their rows of the results table
and their sections of docs/performance.md.
"""

from __future__ import annotations

import json
from pathlib import Path

import backoff as backoff_bench
import compress as compress_bench
import space_guard as guard_bench
from common import REPO, GiB, MiB

PHASES = ["backoff", "guard", "compress"]

FULL = {
    "backoff": {"rounds": 5, "seconds": 10.0, "samples": 250, "naive_seconds": 2.0, "stall_seconds": 20.0},
    "guard": {"reports": 500, "zstd_reports": 500, "stored": [0, 1000], "stored_pairs": 7,
              "stored_corpus": 256 * MiB},
    "compress": {"corpus": 256 * MiB, "pairs": 7, "pipe_runs": 3, "levels": [1, 3, 8],
                 "level_body": 32 * MiB, "ext4_pairs": 7},
}
QUICK = {
    "backoff": {"rounds": 2, "seconds": 3.0, "samples": 60, "naive_seconds": 1.0, "stall_seconds": 8.0},
    "guard": {"reports": 100, "zstd_reports": 100, "stored": [1000], "stored_pairs": 2,
              "stored_corpus": 64 * MiB},
    "compress": {"corpus": 64 * MiB, "pairs": 2, "pipe_runs": 1, "levels": [1, 8], "level_body": 12 * MiB,
                 "ext4_pairs": 2},
}

MIN_PAIRS = 5  # no target is judged from fewer pairs (or rounds)
MIN_GUARD_REPORTS = 500
RSS_BOUND_KIB = 4096


def run(phase: str, work: Path, cpus, quick: bool) -> dict:
    cfg = (QUICK if quick else FULL)[phase]
    if phase == "backoff":
        return backoff_bench.backoff(work, cpus, cfg["rounds"], cfg["seconds"], cfg["samples"],
                                     cfg["naive_seconds"], cfg["stall_seconds"])
    if phase == "guard":
        out = guard_bench.space_guard(work / "bin", cpus, cfg["reports"])
        out["zstd"] = guard_bench.space_guard_zstd(work / "zstd", cpus, cfg["zstd_reports"])
        out["stored"] = guard_bench.guard_stored(work / "stored", cpus, cfg["stored"], cfg["stored_pairs"],
                                                 cfg["stored_corpus"])
        return out
    if phase == "compress":
        out = compress_bench.compress(work / "tmpfs", cpus, cfg["corpus"], cfg["pairs"], cfg["pipe_runs"],
                                      cfg["levels"], cfg["level_body"])
        if cfg.get("ext4_pairs"):
            out["ext4"] = compress_bench.compress_ext4(work / "ext4", cpus, cfg["corpus"], cfg["ext4_pairs"])
        return out
    raise ValueError(phase)


def _verdict(ok: bool, judged: bool = True) -> str:
    if not judged:
        return "-"
    return "met" if ok else "MISSED"


def _ms(s: float) -> str:
    return f"{s * 1e3:.3f} ms"


def table(r: dict) -> list[tuple]:
    """Rows: (group, measure, daemon, baseline, ratio, target, result)."""
    rows: list[tuple] = []
    if "backoff" in r:
        b = r["backoff"]
        judged = b["rounds"] >= MIN_PAIRS
        n = f"{b['rounds']} rounds"
        rows.append(("11", f"failing node, {b['seconds']:g} s: its records (max of {n})",
                     f"{b['records_max']}", "", "", "<= 100", _verdict(b["records_max"] <= 100, judged)))
        rows.append(("11", "failing node: reads per second", f"{b['d_reads_per_s']:.1f}",
                     f"{b['naive_reads_per_s']:.0f} no back-off", f"{b['d_reads_per_s'] / b['naive_reads_per_s']:.5f}",
                     "", "-"))
        rows.append(("11", f"failing node: daemon CPU, share of a core, with less without (max of {n})",
                     f"{b['cpu_share_extra_max']:.3%}", f"{b['naive_cpu_share']:.1%} no back-off",
                     f"{b['cpu_share_extra_max'] / b['naive_cpu_share']:.4f}", "<= 2 %",
                     _verdict(b["cpu_share_extra_max"] <= 0.02, judged)))
        rows.append(("11", "daemon CPU over a window with the failing node, healthy load included (max)",
                     f"{b['cpu_share_max']:.3%}", "", "", "", "-"))
        for p in ("p50", "p99"):
            rows.append(("11", f"healthy 4 KiB report, crash to files, {p}, with / without failing node ({n})",
                         _ms(b[f"with_{p}"]), _ms(b[f"without_{p}"]) + " without",
                         f"{b[f'round_{p}_ratio']:.3f} (pooled {b[f'{p}_ratio']:.3f})", "<= 1.2",
                         _verdict(b[f"round_{p}_ratio"] <= 1.2, judged)))
        st = b.get("stall")
        if st:
            rows.append(("11", f"node sending 1 byte then stalling, {st['seconds']:.0f} s: healthy crash to files, "
                               "p50 / max", f"{_ms(st['p50'])} / {st['max']:.2f} s",
                         f"{_ms(b['without_p50'])} / {_ms(b['without_p99'])} p99 without",
                         f"{st['max'] / b['without_p99']:.0f} (max / p99)", "report", "-"))
            rows.append(("11", "node sending 1 byte then stalling: 5 s waits of the whole daemon",
                         f"{st['stalls']} ({st['waited']:.1f} s waited)", "",
                         f"{st['waited'] / st['seconds']:.2f} of the time",
                         "report", "-"))
    if "guard" in r:
        g = r["guard"]
        judged = g["reports"] >= MIN_GUARD_REPORTS
        what = f"{g['reports']} reports 1-40 MiB, 5 subsystems, {g['fs_size'] // MiB} MiB tmpfs, keep_free 64 MiB"
        rows.append(("12", f"{what}: failed writes", f"{g['write_failures']}", "", "", "0",
                     _verdict(g["write_failures"] == 0, judged)))
        floor = g["keep_free"] - 128 * 1024
        rows.append(("12", "least free space at a report boundary", f"{g['min_free'] / MiB:.2f} MiB",
                     f"{floor / MiB:.3f} MiB floor", f"{g['min_free'] / floor:.3f}", ">= keep_free - 128 KiB",
                     _verdict(g["min_free"] >= floor, judged)))
        rows.append(("12", "boundaries where a subsystem's newest report was missing", f"{g['lost_newest']}", "", "",
                     "0", _verdict(g["lost_newest"] == 0, judged)))
        rows.append(("12", "reports removed by the guard / coredumps cut", f"{g['removed']} / {g['cuts']}", "", "", "",
                     "-"))
        z = g.get("zstd")
        if z:
            zj = z["reports"] >= MIN_GUARD_REPORTS
            rows.append(("12", f"zstd:1, {z['reports']} reports: failed writes / dumps that do not decompress",
                         f"{z['write_failures']} / {len(z['bad_frames'])}", "", "", "0 / 0",
                         _verdict(z["write_failures"] == 0 and not z["bad_frames"], zj)))
            rows.append(("12", "zstd:1: least free space at a report boundary", f"{z['min_free'] / MiB:.2f} MiB",
                         f"{floor / MiB:.3f} MiB floor", f"{z['min_free'] / floor:.3f}", ">= keep_free - 128 KiB",
                         _verdict(z["min_free"] >= floor, zj)))
            rows.append(("12", "zstd:1: boundaries where a subsystem's newest report was missing",
                         f"{z['lost_newest']}", "", "", "0", _verdict(z["lost_newest"] == 0, zj)))
        for row in g.get("stored", []):
            rows.append(("12", f"guard cost, zstd:1 capture over {row['stored']} stored reports, CPU "
                               f"({row['pairs']} pairs)", f"{row['on_cpu']:.3f} s", f"{row['off_cpu']:.3f} s off",
                         f"{row['cpu_ratio']:.3f} (wall {row['wall_ratio']:.3f})", "report", "-"))
        rows.append(("12", f"guard cost per capture, wall, guard on / -c {g['off_count']} ({g['reports']} pairs)",
                     f"{g['on_ms_per_mib']:.3f} ms/MiB", f"{g['off_ms_per_mib']:.3f} ms/MiB off",
                     f"{g['wall_ratio']:.3f}", "report", "-"))
        rows.append(("12", f"guard cost per capture, CPU, guard on / -c {g['off_count']}", f"{g['on_cpu_ms']:.2f} ms",
                     f"{g['off_cpu_ms']:.2f} ms off", f"{g['cpu_ratio']:.3f}", "report", "-"))
    if "compress" in r:
        c = r["compress"]
        judged = c["pairs"] >= MIN_PAIRS
        mib = c["corpus"]["size"] // MiB
        rows.append(("13", f"zstd:1 throughput, {mib} MiB corpus ({c['pairs']} pairs)", f"{c['d_mibs']:.0f} MiB/s",
                     f"{c['b_mibs']:.0f} MiB/s libzstd", f"{c['thr_ratio']:.3f}", ">= 0.95",
                     _verdict(c["thr_ratio"] >= 0.95, judged)))
        rows.append(("13", "zstd:1 CPU per capture", f"{c['d_cpu']:.3f} s", f"{c['b_cpu']:.3f} s libzstd",
                     f"{c['cpu_ratio']:.3f}", "<= 1.05", _verdict(c["cpu_ratio"] <= 1.05, judged)))
        rows.append(("13", "zstd:1 compressed size", f"{c['d_size']:,} B", f"{c['b_size']:,} B libzstd",
                     f"{c['size_ratio']:.4f}", "0.99-1.01",
                     _verdict(abs(c["size_ratio"] - 1) <= 0.01 and c["roundtrip"], judged)))
        e = c.get("ext4")
        if e:
            ej = e["pairs"] >= MIN_PAIRS
            rows.append(("13", f"zstd:1 throughput, {mib} MiB corpus (ext4 loop, {e['pairs']} pairs)",
                         f"{e['d_mibs']:.0f} MiB/s", f"{e['b_mibs']:.0f} MiB/s libzstd", f"{e['thr_ratio']:.3f}",
                         ">= 0.95", _verdict(e["thr_ratio"] >= 0.95, ej)))
            rows.append(("13", "zstd:1 CPU per capture (ext4 loop)", f"{e['d_cpu']:.3f} s",
                         f"{e['b_cpu']:.3f} s libzstd", f"{e['cpu_ratio']:.3f}", "<= 1.05",
                         _verdict(e["cpu_ratio"] <= 1.05, ej)))
            rows.append(("13", "capture time, zstd:1 / uncompressed (ext4 loop)", f"{e['d_mibs']:.0f} MiB/s",
                         f"{e['u_mibs']:.0f} MiB/s .bin", f"{e['slowdown']:.2f}", "report", "-"))
        rows.append(("13", "reference: dd | zstd -1 --single-thread", f"{c['d_mibs']:.0f} MiB/s, {c['d_cpu']:.3f} s",
                     f"{c['p_mibs']:.0f} MiB/s, {c['p_cpu']:.3f} s, {c['p_size']:,} B",
                     f"{c['p_mibs'] and c['d_mibs'] / c['p_mibs']:.3f}", "", "-"))
        rows.append(("13", "compression ratio (corpus / dump)", f"x{c['compression_ratio']:.2f}", "", "", "", "-"))
        rows.append(("13", "capture time, zstd:1 / uncompressed", f"{c['d_mibs']:.0f} MiB/s",
                     f"{c['u_mibs']:.0f} MiB/s .bin", f"{c['slowdown']:.2f}", "report", "-"))
        rows.append(("13", f"peak RSS growth, zstd:1, first {mib} MiB capture", f"+{c['first_growth_kib']} KiB", "", "",
                     f"<= {RSS_BOUND_KIB} KiB", _verdict(c["first_growth_kib"] <= RSS_BOUND_KIB)))
        for row in c["levels"]:
            bound = row["level"] == 1
            rows.append(("13", f"peak RSS growth, zstd:{row['level']}, {c['level_body'] // MiB} MiB capture",
                         f"+{row['growth_kib']} KiB", f"{row['estimate_kib']} KiB estimate",
                         f"{row['growth_kib'] / row['estimate_kib']:.2f}" if row["estimate_kib"] else "-",
                         f"<= {RSS_BOUND_KIB} KiB" if bound else "report",
                         _verdict(row["growth_kib"] <= RSS_BOUND_KIB) if bound else "-"))
    return rows


def _quick_note(r: dict) -> list[str]:
    if r.get("mode") != "quick":
        return []
    return [f"Quick run: rows from fewer than {MIN_PAIRS} pairs (or fewer than {MIN_GUARD_REPORTS} reports) are "
            "not judged.", ""]


def _apart(part: dict) -> list[str]:
    """A phase whose figures were taken in a run of its own (`--only`), merged into these."""
    when = part.get("separate_run")
    if not when:
        return []
    return [f"(These figures come from a run of this phase alone, {when}, with the daemon source of main at "
            "that time.)", ""]


def sections(r: dict) -> list[str]:
    out: list[str] = []
    if "backoff" in r:
        b = r["backoff"]
        delays = ", ".join(f"{d} ms" for d in b["delays"])
        out += [
            "## A node that fails every read",
            "",
            *_apart(b),
            f"Rounds of two {b['seconds']:g} s windows in alternating order ({b['rounds']} rounds). *With*: a fresh "
            "node "
            "`trvx_failN` that stays readable and fails every read (simulator `fault NAME always error:EIO`) for the "
            f"whole window; *without*: no failing node. In both, the healthy node `trvx_good` gets {b['samples']} "
            "reports of 4 KiB spread evenly over the window, one at a time; latency from the `queue` command to the "
            "daemon's `captured dev: trvx_good` record (followed with inotify). Records: the log lines of the window "
            "that name the failing node. CPU: the daemon's schedstat over the window less that over the paired "
            "window without "
            "the failing node (the same healthy load in both): the failing node's share, "
            f"{b['cpu_share_extra']:.3%} of a core (median; max {b['cpu_share_extra_max']:.3%}). Reference: "
            "`bench/reader.c`, a level-triggered epoll "
            f"collector with no back-off, on such a node for {b['naive']['seconds']:.1f} s.",
            "",
            f"- Failing node, per {b['seconds']:g} s window: read {b['reads_median']:.0f} times (median; max "
            f"{b['reads_max']}), {b['records_median']:.0f} records (max {b['records_max']}); suspensions of the first "
            f"round: {delays}. The collector without back-off reads it {b['naive_reads_per_s']:.0f} times a second "
            f"and uses {b['naive_cpu_share']:.0%} of a core.",
            f"- Daemon CPU over a whole window with the failing node, the {b['samples']} healthy captures included: "
            f"{b['cpu_share_median']:.3%} of a core (median; max {b['cpu_share_max']:.3%}).",
            f"- Healthy node: median of the per-round ratios p50 {b['round_p50_ratio']:.3f}, p99 "
            f"{b['round_p99_ratio']:.3f} (judged, as every pair ratio of this benchmark); all rounds pooled: p50 "
            f"{_ms(b['with_p50'])} with / {_ms(b['without_p50'])} without (ratio {b['p50_ratio']:.3f}), p99 "
            f"{_ms(b['with_p99'])} / {_ms(b['without_p99'])} (ratio {b['p99_ratio']:.3f}). Other records per "
            f"window: {b['other_records_with']:.0f} with, {b['other_records_without']:.0f} without (the healthy "
            "captures').",
            *([f"- The tail is the machine's: samples slower than 3 x their window's p50 number "
               f"{b['slow_with']} in the windows with the failing node and {b['slow_without']} in those "
               f"without; {b['slow_near_burst']} of the former started within 50 ms after one of the failing "
               "node's bursts of reads (at the window's start and at each resume), the rest at other times. "
               "A window's p99 is its third-slowest sample, so a window that another job on the machine "
               "disturbs moves it by milliseconds either way."] if "slow_with" in b else []),
            "",
        ]
        st = b.get("stall")
        if st:
            out += [
                f"A different failure, for the record: a node `trvx_stall` whose reports give one byte of the header "
                f"and then nothing for 5.5 s (simulator `pieces=1 event=1:stall:5500`). The daemon waits "
                "for the rest of a begun report on that descriptor alone (5 s), and only then counts the ten "
                "failures and suspends the node. Over "
                f"{st['seconds']:.0f} s it waited {st['stalls']} times; each time the healthy node's report waited "
                f"too: healthy p50 {_ms(st['p50'])}, max {st['max']:.2f} s, {st['delayed']} of {st['samples']} "
                f"samples over 1 s, {st['waited']:.1f} s of extra waiting in all ({st['waited'] / st['seconds']:.0%} "
                "of the window). The suspension runs while the node is stalled anyway, so the doubling "
                "(1, 2, 4 ... 60 s) is what bounds it: 5 s in every 6, 7, 9, 13 ... 65 s.",
                "",
            ]
    if "guard" in r:
        g = r["guard"]
        out += [
            "## Space guard on a small file system",
            "",
            *_apart(g),
            f"{g['reports']} reports of 1-40 MiB (uniform, seeded; {g['bytes'] / GiB:.1f} GiB in all) over 5 "
            f"subsystems, one at a time, into a {g['fs_size'] // MiB} MiB tmpfs with `keep_free_mb` 64 (`-c 50`). "
            "At every report boundary (the daemon's `captured` record) the benchmark reads the free space "
            "(`statvfs`: f_bavail x f_frsize) and checks that the newest report of every subsystem (crashinfo file "
            "and coredump) is there. Failed writes: the daemon's E records about writing, syncing or creating a "
            f"file ({g['errors']} E records in all). The guard removed {g['removed']} reports and cut "
            f"{g['cuts']} coredump(s). {g['files_left']} coredumps are left at the end. Least free space at a boundary "
            f"{g['min_free'] / MiB:.3f} MiB, {g['min_free_margin'] / 1024:+.0f} KiB against `keep_free`.",
            "",
            "Cost: each report also goes to a second daemon with the guard off, in alternating order: its own "
            f"simulator and a {guard_bench.OFF_FS_SIZE // MiB} MiB tmpfs, `-c {g['off_count']}`, so its count limit "
            f"removes about one old report per capture as well ({g['off_pruned']} pruned against the guard's "
            f"{g['removed']}). Per-capture ratios guard on / off (median of {g['reports']} pairs): wall "
            f"{g['wall_ratio']:.3f}, CPU {g['cpu_ratio']:.3f}; over all captures: wall {g['wall_ratio_total']:.3f}, "
            f"CPU {g['cpu_ratio_total']:.3f}. What is left is the guard's own work: it measures use and free "
            "space before each copy (a listing and an `fstatat` of every file of the dump directory and of "
            "`coredump/`, the orphan search, `statvfs`).",
            "",
            *([] if "zstd" not in g else [
                f"The same with `persist.vendor.sys.trvx.compress=zstd` ({g['zstd']['reports']} reports, bodies "
                "the head of the compression corpus below, 1-40 MiB, announced exactly; "
                f"{g['zstd']['bytes'] / GiB:.1f} GiB read, {g['zstd']['stored'] / GiB:.1f} GiB stored), where the "
                "guard makes room as each file grows: least free space at a boundary "
                f"{g['zstd']['min_free'] / MiB:.3f} MiB ({g['zstd']['min_free_margin'] / 1024:+.0f} KiB), "
                f"{g['zstd']['write_failures']} failed writes, newest missing {g['zstd']['lost_newest']} times, "
                f"{g['zstd']['removed']} reports removed, {g['zstd']['cuts']} cut; every dump left passes "
                f"`zstd -t` ({len(g['zstd']['bad_frames'])} do not).",
                "",
            ]),
            *([("With compression the guard makes room every 8 MiB written, and each time it measures the "
                "dump directory. What that costs as the directory fills: a "
                f"{g['stored'][0].get('corpus', 256 * MiB) // MiB} MiB corpus capture at zstd:1, "
                "guard on with room to spare (`keep_free_mb` 1, nothing removed) against guard off, over N stored "
                "reports of 20 subsystems (crashinfo file and 4 KiB coredump each), in alternating pairs: "
                )
               + "; ".join(f"{x['stored']} stored: CPU ratio {x['cpu_ratio']:.3f} ({x['on_cpu']:.3f} / "
                           f"{x['off_cpu']:.3f} s), wall {x['wall_ratio']:.3f}" for x in g["stored"])
               + ". The cost grows with the number of files listed, once per 8 MiB of compressed output.", ""]
              if g.get("stored") else []),
            "Both daemons run with `bench/fastclock.so` preloaded: their wall clock (`time`, `CLOCK_REALTIME`) runs "
            f"{guard_bench.CLOCK_RATE} times as fast, and the benchmark spaces two reports of one subsystem by 1.5 "
            "s of that clock, so every report gets a stamp of its own without a real second between them "
            f"(stems shared by two reports: {g['collisions']}). The binary is unchanged; monotonic clocks and "
            "file times are real.",
            "",
        ]
    if "compress" in r:
        c = r["compress"]
        cp = c["corpus"]
        levels = "; ".join(f"zstd:{x['level']} +{x['growth_kib']} KiB (libzstd estimate {x['estimate_kib']} KiB, "
                           f"{x['wall']:.2f} s)" for x in c["levels"])
        out += [
            "## Compressed coredumps",
            "",
            *_apart(c),
            f"Corpus: {cp['size'] // MiB} MiB in 64 KiB pieces, {cp['zero']} zero, {cp['elf']} taken in order from "
            f"the machine's own ELF files (`/usr/bin`, `/usr/lib/x86_64-linux-gnu`, ...), {cp['random']} random, "
            "shuffled (seeded), served with the simulator's `bodyfile=` from the benchmark's tmpfs. Dumps go to "
            "tmpfs (its syncs are cheap; both sides make them). Baseline: `bench/zstd_reader.c`, libzstd's "
            "`ZSTD_compressStream2` at level 1 with the checksum on, reading the node with 128 KiB reads, "
            "writing whenever its `ZSTD_CStreamOutSize` buffer fills, then `fdatasync` of the file and `fsync` of "
            "its directory and the parent; wall from its start to its exit, CPU from schedstat as a zombie. Daemon: "
            "`persist.vendor.sys.trvx.compress=zstd`, from the `queue` command to its `captured` record, "
            "schedstat CPU. Uncompressed: a second daemon without the property, on its own simulator. Rounds "
            f"daemon / baseline / uncompressed, order reversed every other round, {c['pairs']} rounds.",
            "",
            f"- Throughput {c['d_mibs']:.0f} MiB/s against {c['b_mibs']:.0f} MiB/s (ratio {c['thr_ratio']:.3f}); CPU "
            f"{c['d_cpu']:.3f} s against {c['b_cpu']:.3f} s (ratio {c['cpu_ratio']:.3f}).",
            f"- Size {c['d_size']:,} bytes against {c['b_size']:,} (ratio {c['size_ratio']:.4f}); compression "
            f"x{c['compression_ratio']:.2f}; the dump decompresses to the corpus: "
            f"{'yes' if c['roundtrip'] else 'NO'} (`zstd -dc | cmp`).",
            *([f"- On ext4 on a loop device (direct I/O to an image on the machine's disk; the file system "
               f"synced after each capture, outside the timing), {c['ext4']['pairs']} rounds: throughput "
               f"{c['ext4']['d_mibs']:.0f} MiB/s against {c['ext4']['b_mibs']:.0f} MiB/s (ratio "
               f"{c['ext4']['thr_ratio']:.3f}), CPU {c['ext4']['d_cpu']:.3f} s against {c['ext4']['b_cpu']:.3f} s "
               f"(ratio {c['ext4']['cpu_ratio']:.3f}), size ratio {c['ext4']['size_ratio']:.4f}; uncompressed "
               f"{c['ext4']['u_mibs']:.0f} MiB/s, so compression takes x{c['ext4']['slowdown']:.2f} as long "
               "there."] if c.get("ext4") else []),
            f"- `dd bs=128k | zstd -1 --single-thread` (both on the daemon's CPU; CPU from the shell's rusage): "
            f"{c['p_mibs']:.0f} MiB/s, {c['p_cpu']:.3f} s CPU, {c['p_size']:,} bytes (no syncs).",
            f"- Uncompressed, the same daemon takes the corpus at {c['u_mibs']:.0f} MiB/s with {c['u_cpu']:.3f} s "
            f"CPU: the compressed capture takes x{c['slowdown']:.2f} as long and x{c['cpu_vs_uncompressed']:.2f} "
            "the CPU.",
            f"- Peak RSS growth (`VmHWM` after the capture minus `VmRSS` before it, the peak reset with "
            f"`clear_refs`, a fresh daemon each): first {cp['size'] // MiB} MiB capture at zstd:1 "
            f"+{c['first_growth_kib']} KiB; {c['level_body'] // MiB} MiB head of the corpus: {levels}. "
            "The compression context is freed with the coredump file at the end of each capture; idle "
            "`VmRSS` after the capture, "
            + ", ".join(f"zstd:{x['level']} +{x['kept_kib']} KiB" for x in c["levels"])
            + " over the idle RSS before it, does not grow with the level (zstd:19's context is tens of "
            "MiB): it is freed memory that the allocator keeps.",
            "",
        ]
    if out:
        out = _quick_note(r) + out + [
            "These three alone: `scripts/bench --only backoff,guard,compress` (" + _phase_times(r) + "; `--quick` "
            "judges nothing from fewer than 5 pairs). They need `libzstd-dev` and the `zstd` tool.", ""]
    return out


def _phase_times(r: dict) -> str:
    """How long the three phases took in this run and in the last --quick run, as measured."""
    def seconds(results: dict) -> float | None:
        times = results.get("phase_seconds", {})
        return sum(times[p] for p in PHASES) if all(p in times for p in PHASES) else None

    out = []
    this = seconds(r)
    if this is not None:
        out.append(f"{this:.0f} s in this {r['mode']} run")
    try:
        quick = json.loads((REPO / "build-bench" / "bench-out" / "results-quick.json").read_text())
    except (OSError, ValueError):
        quick = {}
    if r["mode"] != "quick" and seconds(quick) is not None:
        out.append(f"{seconds(quick):.0f} s in the last `--quick` run")
    return ", ".join(out) or "not timed"


def insert_sections(markdown: str, r: dict) -> str:
    """The topics' sections go before the simulator's notes (or at the end)."""
    extra = sections(r)
    if not extra:
        return markdown
    text = "\n".join(extra) + "\n"
    for mark in ("## The simulator\n", "## Reproduce\n"):
        if mark in markdown:
            head, tail = markdown.split(mark, 1)
            return head + text + mark + tail
    return markdown.rstrip("\n") + "\n\n" + text
