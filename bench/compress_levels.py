"""zstd levels 1 to 19: the compressed capture of the compression corpus at each level, with its
throughput, CPU, added RSS and size, and the level the rule below picks:

    the highest level whose throughput is at least a quarter of level 1's and whose added RSS is
    at most 16 MiB.

The capture at every level is bench/zstd_reader.c: the daemon's reads (128 KiB) and the same
libzstd streaming call with the checksum on; it prints its VmRSS before the compressor allocates
its tables and its VmHWM at the end. The daemon cannot be run above its own highest level, so two
daemon captures (level 1 and the daemon's highest level) are measured beside the reader's as a
check that the reader stands for it. The levels run in turn, low to high and back, so drift of
the machine falls on both ends alike.
"""

from __future__ import annotations

import re
import subprocess
import time
from pathlib import Path

import harness
from common import MiB, Rig, median, spawn_on, wait_exit_cpu
from compress import BASE_NODE, build_corpus, rss_growth, zstd_reader

LEVELS = range(1, 20)
THROUGHPUT_SHARE = 0.25  # of level 1's
RSS_BOUND_KIB = 16 * 1024
SECTION = "## zstd levels and the highest level taken\n"


def daemon_max_level() -> int:
    text = (harness.REPO_ROOT / "src" / "platform" / "settings.h").read_text()
    m = re.search(r"kMaxCompressLevel = (\d+);", text)
    return int(m.group(1)) if m else 19


def reader_capture(rig: Rig, body: Path, level: int, out: Path) -> dict:
    rig.sim.cmd("queue", BASE_NODE, f"bodyfile={body}", "reason=bench")
    with spawn_on(rig.cpus.subject):
        t0 = time.perf_counter()
        proc = subprocess.Popen([str(zstd_reader()), "-l", str(level), str(rig.sim.dev / BASE_NODE), str(out)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    t1, cpu, _ = wait_exit_cpu(proc)
    text = proc.stdout.read().decode()
    proc.stdout.close()
    fields = text.split()
    if proc.returncode != 0 or len(fields) != 5 or fields[:2] != ["done", str(body.stat().st_size)]:
        raise RuntimeError(f"zstd_reader -l {level} failed ({proc.returncode}): {text!r}")
    size = out.stat().st_size
    out.unlink()
    return {"wall": t1 - t0, "cpu": cpu / 1e9, "size": size, "added_kib": int(fields[4]) - int(fields[3])}


def pick_max(rows: list[dict]) -> int:
    first = rows[0]
    fits = [r["level"] for r in rows
            if r["mibs"] >= THROUGHPUT_SHARE * first["mibs"] and r["added_kib"] <= RSS_BOUND_KIB]
    return max(fits)


def levels(workdir: Path, cpus, corpus_size: int, rounds: int, log=print) -> dict:
    workdir.mkdir(parents=True, exist_ok=True)
    corpus = workdir / "corpus.bin"
    info = build_corpus(corpus, corpus_size)
    size = info["size"]
    runs: dict[int, list[dict]] = {level: [] for level in LEVELS}
    with Rig(workdir / "reader", cpus, nodes=[BASE_NODE], start_daemon=False) as rig:
        out = rig.dump_dir / "coredump" / "level.zst"
        reader_capture(rig, corpus, 1, out)  # warm-up of the page cache and the simulator
        for i in range(rounds):
            order = list(LEVELS) if i % 2 == 0 else list(reversed(LEVELS))
            for level in order:
                runs[level].append(reader_capture(rig, corpus, level, out))
    rows = []
    for level in LEVELS:
        rs = runs[level]
        row = {"level": level, "mibs": median([size / MiB / r["wall"] for r in rs]),
               "cpu": median([r["cpu"] for r in rs]), "added_kib": max(r["added_kib"] for r in rs),
               "size": rs[0]["size"]}
        rows.append(row)
    for row in rows:
        row["thr_share"] = row["mibs"] / rows[0]["mibs"]
        row["cpu_per_gib"] = row["cpu"] * (1024 * MiB) / size
        log(f"  level {row['level']:2d}: {row['mibs']:7.1f} MiB/s ({row['thr_share']:.3f} of level 1), "
            f"CPU {row['cpu']:.3f} s ({row['cpu_per_gib']:.1f} s/GiB), +{row['added_kib']} KiB, "
            f"{row['size']} bytes")
    picked = pick_max(rows)
    daemon_max = daemon_max_level()
    checks = []
    for level in sorted({1, daemon_max}):
        d = rss_growth(workdir / f"daemon{level}", cpus, corpus, level)
        checks.append({"level": level, "mibs": size / MiB / d["wall"], "growth_kib": d["growth_kib"],
                       "size": d["size"]})
        log(f"  daemon at zstd:{level}: {checks[-1]['mibs']:.1f} MiB/s, +{d['growth_kib']} KiB, {d['size']} bytes")
    corpus.unlink()
    log(f"  the rule picks level {picked}; the daemon's highest level is {daemon_max}")
    return {"corpus": info, "rounds": rounds, "rows": rows, "picked": picked, "daemon_max": daemon_max,
            "daemon": checks}


def section(r: dict) -> list[str]:
    if "levels" not in r:
        return []
    c = r["levels"]
    size_mib = c["corpus"]["size"] // MiB
    lines = [
        SECTION.rstrip("\n"), "",
        f"The compression corpus (first {size_mib} MiB: zero pages, ELF code and data, random bytes in 64 KiB "
        f"pieces) captured at each level by `bench/zstd_reader.c` (the daemon's 128 KiB reads and libzstd "
        f"streaming call, checksum on), {c['rounds']} rounds, the levels low to high and back. Throughput "
        "from the `queue` command to the reader's exit, median; CPU from schedstat, median; added RSS the "
        "reader's VmHWM at the end less its VmRSS before compressing, the largest of the rounds.", "",
        "| level | MiB/s | of level 1 | CPU s | CPU s per GiB | added RSS | size |",
        "| ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    for row in c["rows"]:
        mark = " **(MAX)**" if row["level"] == c["picked"] else ""
        lines.append(f"| {row['level']}{mark} | {row['mibs']:.1f} | {row['thr_share']:.3f} | {row['cpu']:.3f} | "
                     f"{row['cpu_per_gib']:.1f} | {row['added_kib'] / 1024:.1f} MiB | {row['size']:,} |")
    lines += [
        "",
        f"The daemon takes at most level **{c['daemon_max']}** (`kMaxCompressLevel`, `src/platform/settings.h`): "
        f"the highest level whose throughput is at least {THROUGHPUT_SHARE:g} of level 1's and whose added RSS "
        f"is at most {RSS_BOUND_KIB // 1024} MiB is level {c['picked']} in this run. A higher "
        "`persist.vendor.sys.trvx.compress` level is taken as that one, with a WARNING, so one capture "
        "cannot hold the loop for minutes nor grow the daemon by tens of MiB.",
        "",
        "The daemon itself on the same corpus (a fresh daemon per level, VmHWM after the capture less "
        "VmRSS before it):",
        "",
    ]
    for d in c["daemon"]:
        reader = next(row for row in c["rows"] if row["level"] == d["level"])
        lines.append(f"- zstd:{d['level']}: {d['mibs']:.1f} MiB/s ({d['mibs'] / reader['mibs']:.3f} of the "
                     f"reader's), +{d['growth_kib'] / 1024:.1f} MiB, {d['size']:,} bytes")
    lines.append("")
    return lines


def insert_section(markdown: str, r: dict) -> str:
    """Replaces this section when it is there, else puts it before the simulator's notes."""
    extra = section(r)
    if not extra:
        return markdown
    text = "\n".join(extra) + "\n"
    if SECTION in markdown:
        head, tail = markdown.split(SECTION, 1)
        nxt = tail.find("\n## ")
        return head + text + (tail[nxt + 1:] if nxt >= 0 else "")
    for mark in ("## The simulator\n", "## Reproduce\n"):
        if mark in markdown:
            head, tail = markdown.split(mark, 1)
            return head + text + mark + tail
    return markdown.rstrip("\n") + "\n\n" + text
