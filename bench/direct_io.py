"""Phase `direct`: the opt-in direct-I/O copy (persist.vendor.sys.trvx.direct_io=1) against dd
conv=fsync + a page drop and against the buffered copy (the same daemon without the setting), in
the same run, rounds in rotating order, on the loop-mounted ext4; the coredump's cached pages and
the daemon's added RSS; and, where the gate keeps the copy buffered (tmpfs, ext4 data=journal),
the direct daemon against the buffered one."""

from __future__ import annotations

import os
import re
import time
from pathlib import Path

import harness
from capture import DD_NODE, NODE
from common import GiB, MiB, LogFollower, Rig, median, mount_tmpfs, spawn_on, status, umount
from durable import _prop_watcher, copier_capture, daemon_capture
from ext4 import LoopExt4, PageSampler, first_entry

DIRECT = "persist.vendor.sys.trvx.direct_io"
# Kernel threads that write for a file system on a loop device: counted beside each side's own CPU.
KTHREADS = re.compile(r"^(kworker|loop\d|jbd2|ext4|flush|writeback)")


def kthreads_ns() -> dict:
    """CPU time of the kernel's writing threads, ns, by pid (schedstat of every such child of
    kthreadd)."""
    out = {}
    for entry in os.scandir("/proc"):
        if not entry.name.isdigit():
            continue
        try:
            stat = Path(entry.path, "stat").read_text()
            name = stat[stat.index("(") + 1:stat.rindex(")")]
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            if ppid != 2 or not KTHREADS.match(name):
                continue
            out[int(entry.name)] = int(Path(entry.path, "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            continue
    return out


def kthreads_delta(before: dict, after: dict) -> float:
    """Seconds the threads ran in between: a thread that came counts from 0; one that went
    before the second sample is missed (kworkers come and go), so this is a lower bound."""
    return sum(max(0, ns - before.get(pid, 0)) for pid, ns in after.items()) / 1e9


class Tmpfs:
    """The few things durable.py asks of a file system, for a tmpfs."""

    def __init__(self, mount: Path):
        self.mount = mount
        mount.mkdir(parents=True, exist_ok=True)
        mount_tmpfs(mount, "3G")

    def syncfs(self) -> None:
        pass

    def close(self) -> None:
        umount(self.mount)


def _rig(workdir: Path, cpus, fs, name: str, direct: bool) -> Rig:
    """A simulator and a daemon on fs.mount/NAME; the daemon has direct_io=1 when asked."""
    dump_dir = fs.mount / name
    (dump_dir / "coredump").mkdir(parents=True, exist_ok=True)
    rig = Rig(workdir / name, cpus, nodes=[NODE, DD_NODE], dump_dir=dump_dir, start_daemon=False)
    d = harness.Daemon(rig.dir, ["-d", str(dump_dir), *rig.daemon_args], sim=rig.sim,
                       env={"ANDROID_LOG_TAGS": rig.log_tags})
    if direct:
        d.set_property(DIRECT, "1")
    d.log_path.unlink(missing_ok=True)
    d.log_path.touch()
    rig.log = LogFollower(d.log_path)
    with spawn_on(cpus.subject):
        d.start()
    rig.daemon = d
    rig.log.wait_for(rf"\] add dev: {NODE}, fd:", alive=d.running)
    rig.sim.wait_open(NODE)
    return rig


def _timed(fn):
    k0 = kthreads_ns()
    r = fn()
    r["kthreads"] = kthreads_delta(k0, kthreads_ns())
    return r


def _summary(size: int, runs: dict) -> dict:
    """Per-round ratios of direct against dd and against buffered; medians, min and max."""
    out = {"size": size, "rounds": len(runs["direct"]), "runs": runs}
    mib = size / MiB
    for side in runs:
        out[f"{side}_mibs"] = median([mib / r["wall"] for r in runs[side]])
        out[f"{side}_cpu"] = median([r["cpu"] for r in runs[side]])
        out[f"{side}_kcpu"] = median([r["cpu"] + r["kthreads"] for r in runs[side]])
    for base in [s for s in runs if s != "direct"]:
        pairs = list(zip(runs["direct"], runs[base]))
        for key, values in (("thr", [b["wall"] / d["wall"] for d, b in pairs]),
                            ("cpu", [d["cpu"] / b["cpu"] for d, b in pairs]),
                            ("kcpu", [(d["cpu"] + d["kthreads"]) / (b["cpu"] + b["kthreads"]) for d, b in pairs])):
            out[f"{key}_vs_{base}"] = median(values)
            out[f"{key}_vs_{base}_range"] = (min(values), max(values))
    return out


def _rounds(sides: dict, size: int, n: int) -> dict:
    names = list(sides)
    runs = {s: [] for s in names}
    for i in range(n):
        order = names[i % len(names):] + names[:i % len(names)]
        if i % 2:
            order.reverse()
        for s in order:
            runs[s].append(_timed(lambda: sides[s](size)))
    return runs


def run(workdir: Path, cpus, fs: LoopExt4, quick: bool, log=print) -> dict:
    sizes = [(256 * MiB, 2), (GiB, 1)] if quick else [(256 * MiB, 9), (GiB, 7)]
    other_rounds = 2 if quick else 7
    out: dict = {"rows": [], "other": []}
    rd = _rig(workdir, cpus, fs, "direct", True)
    rb = _rig(workdir, cpus, fs, "buffered", False)
    pd, pb = _prop_watcher(rd), _prop_watcher(rb)
    try:
        # Added RSS: the first 1 GiB capture of a fresh daemon, the peak reset before it.
        pid = rd.daemon.pid
        time.sleep(0.3)
        before = status(pid)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        daemon_capture(rd, fs, pd, GiB)
        after = status(pid)
        out["rss"] = {"idle_kib": before["VmRSS"], "peak_kib": after["VmHWM"],
                      "growth_kib": after["VmHWM"] - before["VmRSS"]}
        log(f"  RSS: idle {before['VmRSS']} KiB, peak {after['VmHWM']} KiB (+{out['rss']['growth_kib']} KiB)")
        for _ in range(2):  # warm-up
            daemon_capture(rb, fs, pb, 16 * MiB)
            copier_capture(rd, fs, 16 * MiB, "dd")
        sides = {"direct": lambda s: daemon_capture(rd, fs, pd, s),
                 "dd": lambda s: copier_capture(rd, fs, s, "dd"),
                 "buffered": lambda s: daemon_capture(rb, fs, pb, s)}
        for size, n in sizes:
            row = _summary(size, _rounds(sides, size, n))
            out["rows"].append(row)
            log(f"  {size // MiB} MiB x{n}: direct {row['direct_mibs']:.0f} MiB/s, dd {row['dd_mibs']:.0f}, "
                f"buffered {row['buffered_mibs']:.0f}; vs dd thr {row['thr_vs_dd']:.2f} CPU {row['cpu_vs_dd']:.2f} "
                f"(with kthreads {row['kcpu_vs_dd']:.2f}); vs buffered thr {row['thr_vs_buffered']:.2f} "
                f"CPU {row['cpu_vs_buffered']:.2f}")
        # Cached pages of the coredump during a 1 GiB capture, each side.
        pages = {}
        for name, rig, prop in (("direct", rd, pd), ("buffered", rb, pb)):
            core_dir = rig.dump_dir / "coredump"
            s = PageSampler(fs.bdi_stats, lambda: first_entry(core_dir))
            r = daemon_capture(rig, fs, prop, GiB, sampler=s)
            pages[name] = {"cached_max": r["cached_max"], "samples": r["cached_samples"],
                           "dirty_growth": r["dirty_growth"]}
        out["pages"] = pages
        log(f"  1 GiB: coredump cached max direct {pages['direct']['cached_max'] / MiB:.1f} MiB "
            f"({pages['direct']['samples']} samples), buffered {pages['buffered']['cached_max'] / MiB:.1f} MiB")
    finally:
        pd.close()
        pb.close()
        rd.close()
        rb.close()

    # Where the gate keeps the copy buffered: the direct daemon against the buffered one.
    for label, make in (("tmpfs", lambda: Tmpfs(workdir / "tmpfs")),
                        ("ext4 data=journal", lambda: LoopExt4(fs.image.parent / "ext4-journal.img",
                                                               workdir / "journal", size=GiB,
                                                               options="data=journal").__enter__())):
        other = make()
        try:
            rigs = workdir / ("rigs-" + label.replace(" ", "_").replace("=", "_"))
            rd = _rig(rigs, cpus, other, "direct", True)
            rb = _rig(rigs, cpus, other, "buffered", False)
            pd, pb = _prop_watcher(rd), _prop_watcher(rb)
            try:
                daemon_capture(rd, other, pd, 16 * MiB)
                daemon_capture(rb, other, pb, 16 * MiB)
                sides = {"direct": lambda s: daemon_capture(rd, other, pd, s),
                         "buffered": lambda s: daemon_capture(rb, other, pb, s)}
                row = _summary(256 * MiB, _rounds(sides, 256 * MiB, other_rounds))
                row["fs"] = label
                row["warnings"] = sum(1 for line in rd.daemon.log_path.read_text().splitlines()
                                      if "direct I/O:" in line)
                out["other"].append(row)
                log(f"  {label} 256 MiB x{other_rounds}: direct / buffered thr {row['thr_vs_buffered']:.3f}, "
                    f"CPU {row['cpu_vs_buffered']:.3f}; direct I/O records {row['warnings']}")
            finally:
                pd.close()
                pb.close()
                rd.close()
                rb.close()
        finally:
            other.close()
    return out


def _range(r) -> str:
    return f"{r[0]:.2f}-{r[1]:.2f}"


def section(r: dict) -> str:
    d = r.get("direct")
    if not d:
        return ""
    lines = ["## Direct I/O (opt-in)", "",
             "Phase `direct` (bench/direct_io.py): a daemon with `persist.vendor.sys.trvx.direct_io=1`, "
             "`dd bs=128k iflag=skip_bytes skip=288 conv=fsync` followed by `dd iflag=nocache count=0` "
             "(as rows 1-2 on ext4), and a second daemon without the setting (the buffered copy), "
             "in rounds of the three in rotating order, on the loop-mounted ext4 of rows 8-10. Ratios "
             "are medians of the per-round ratios (min-max after them). CPU is the process's schedstat; "
             "*with kernel threads* adds the loop device's, the flusher's and the journal's "
             "(`kworker`, `loopN`, `jbd2`) CPU over the same run, thread by thread (a kworker that ends "
             "within the run is missed, so it is a lower bound), on a shared machine.", "",
             "| size | direct MiB/s | dd | buffered | throughput vs dd | CPU vs dd | CPU with kernel threads vs dd "
             "| throughput vs buffered | CPU vs buffered |",
             "|---|---|---|---|---|---|---|---|---|"]
    for row in d["rows"]:
        lines.append(
            f"| {row['size'] // MiB} MiB ({row['rounds']} rounds) | {row['direct_mibs']:.0f} | {row['dd_mibs']:.0f} "
            f"| {row['buffered_mibs']:.0f} | {row['thr_vs_dd']:.2f} ({_range(row['thr_vs_dd_range'])}) "
            f"| {row['cpu_vs_dd']:.2f} ({_range(row['cpu_vs_dd_range'])}) "
            f"| {row['kcpu_vs_dd']:.2f} ({_range(row['kcpu_vs_dd_range'])}) "
            f"| {row['thr_vs_buffered']:.2f} ({_range(row['thr_vs_buffered_range'])}) "
            f"| {row['cpu_vs_buffered']:.2f} ({_range(row['cpu_vs_buffered_range'])}) |")
    p = d["pages"]
    lines += ["",
              f"- Coredump pages cached during a 1 GiB capture (fincore every 20 ms): direct at most "
              f"{p['direct']['cached_max'] / MiB:.1f} MiB over {p['direct']['samples']} samples, buffered "
              f"{p['buffered']['cached_max'] / MiB:.1f} MiB; dirty + writeback growth of the loop device "
              f"{p['direct']['dirty_growth'] / MiB:.1f} MiB against {p['buffered']['dirty_growth'] / MiB:.1f} MiB.",
              f"- Added RSS, the first 1 GiB capture of a fresh direct daemon (VmHWM after it, reset before, "
              f"less VmRSS before): +{d['rss']['growth_kib']} KiB (idle {d['rss']['idle_kib']} KiB).", ""]
    if d["other"]:
        lines += ["Where the gate keeps the copy buffered, the direct daemon against the buffered one, 256 MiB:", "",
                  "| file system | rounds | throughput direct / buffered | CPU direct / buffered | direct I/O records |",
                  "|---|---|---|---|---|"]
        for row in d["other"]:
            lines.append(f"| {row['fs']} | {row['rounds']} | {row['thr_vs_buffered']:.3f} "
                         f"({_range(row['thr_vs_buffered_range'])}) | {row['cpu_vs_buffered']:.3f} "
                         f"({_range(row['cpu_vs_buffered_range'])}) | {row['warnings']} |")
        lines.append("")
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
