"""Retention for the field: the space guard with only the vendor's build default set, the wall clock
set back between reports, the first report of a crash loop with keep_first, and the rate cap
against a crash loop of large dumps. Phase `field` of scripts/bench (bench/run.py); alone:
    unshare --mount --propagation private python3 bench/field.py [--quick]
with TREVANOLIX_BUILD_DIR naming a build that has trevanolix, trvx_sim and tests/shims.

The clock cases preload tests/shims/libclockshift.so into the daemon: its wall clock (and
CLOCK_BOOTTIME) move by offsets this script rewrites, so reports get stamps seconds or an hour
apart without waiting for them. The binary is unchanged.
"""

from __future__ import annotations

import os
import re
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from common import MiB, mount_tmpfs, umount  # noqa: E402  (puts tests/e2e on the path)
import harness  # noqa: E402
import space_guard as guard_bench  # noqa: E402

NODE = "trvx_loop"
STAMP_PROPERTY = "vendor.debug.trvxdump.timestamp"
CAPTURED = r"^captured dev: trvx_loop time: (\S+) kept: (\d+) read: (\d+) ms: \d+$"

FULL = {"fill": 500, "clock": 40, "loop": 60, "rate": (5, 20, 8 * MiB)}
QUICK = {"fill": 60, "clock": 12, "loop": 60, "rate": (5, 20, 8 * MiB)}


class _Clock:
    def __init__(self, path: Path):
        self.path = path
        self.set(0, 0)

    def set(self, realtime: int, boottime: int = 0) -> None:
        tmp = self.path.with_suffix(".tmp")
        tmp.write_text(f"{realtime} {boottime}\n")
        os.replace(tmp, self.path)


class _Loop:
    """A simulator with one node, a daemon with the clock shim on a tmpfs dump directory."""

    def __init__(self, work: Path, args, properties: dict, fs_size: str = "512m"):
        self.work = work
        work.mkdir(parents=True, exist_ok=True)
        self.dump_dir = work / "dumps"
        mount_tmpfs(self.dump_dir, fs_size)
        (self.dump_dir / "coredump").mkdir()
        self.sim = harness.Sim(work / "sim").start()
        self.sim.create_node(NODE)
        self.clock = _Clock(work / "clockshift")
        shim = harness.shim_library("clockshift")
        if shim is None:
            raise FileNotFoundError("tests/shims/libclockshift.so not built")
        self.d = harness.Daemon(work, ["-d", str(self.dump_dir), *args], sim=self.sim,
                                env={"LD_PRELOAD": str(shim), "CLOCKSHIFT_FILE": str(self.clock.path),
                                     "ANDROID_LOG_TAGS": "*:i"})
        for key, value in properties.items():
            self.d.set_property(key, value)
        self.d.start()
        self.d.wait_for_log(rf"^add dev: {NODE}", timeout=10)
        self.sim.wait_open(NODE)

    def capture(self, body: int, reason: str = "loop") -> tuple[str, int, int]:
        mark = self.d.mark()
        self.sim.queue_report(NODE, body=body, pattern="counter", reason=reason)
        m = self.d.wait_for_log(CAPTURED, since=mark, timeout=60)
        return "loop" + m.group(1), int(m.group(2)), int(m.group(3))

    def files(self, stem: str) -> tuple[bool, bool]:
        return ((self.dump_dir / f"crashinfo_{stem}.txt").exists(),
                (self.dump_dir / "coredump" / f"coredump_{stem}.bin").exists())

    def announced(self):
        p = self.d.property_dir / STAMP_PROPERTY
        return "loop" + p.read_text() if p.exists() else None

    def stored_bytes(self) -> int:
        return sum(p.stat().st_size for p in self.dump_dir.rglob("*") if p.is_file())

    def close(self) -> None:
        self.sim.stop()
        umount(self.dump_dir)


def clock_back(work: Path, reports: int) -> dict:
    """-c 3; every fifth report the clock goes back an hour. After each capture: does the
    property name a report whose files are gone?"""
    loop = _Loop(work, ["-c", "3"], {})
    shift = 0
    gone_announced = pruned_at_once = 0
    try:
        for i in range(reports):
            shift += -3600 if i % 5 == 4 else 10
            loop.clock.set(shift)
            loop.capture(4096)
            now = loop.announced()
            if now is not None and not all(loop.files(now)):
                gone_announced += 1
        pruned_at_once = sum(1 for m in loop.d.messages("W")
                             if m.startswith("report pruned at once, the clock is behind: "))
    finally:
        loop.close()
    return {"reports": reports, "gone_announced": gone_announced, "pruned_at_once": pruned_at_once}


def crash_loop(work: Path, reports: int, keep_first: bool) -> dict:
    """reports of one subsystem, one a second (of the shifted clock), at -c 10."""
    loop = _Loop(work, ["-c", "10"], {"persist.vendor.sys.trvx.keep_first": 1} if keep_first else {})
    stems = []
    try:
        for i in range(reports):
            loop.clock.set(i)
            stems.append(loop.capture(4096)[0])
        survivors = [i + 1 for i, s in enumerate(stems) if all(loop.files(s))]
    finally:
        loop.close()
    return {"reports": reports, "survivors": survivors}


def rate_cap(work: Path, cap: int, reports: int, size: int, on: bool) -> dict:
    props = {"persist.vendor.sys.trvx.max_dumps_per_hour": cap} if on else {}
    loop = _Loop(work, ["-c", "50"], props, fs_size="256m")
    written = dropped = 0
    t0 = time.perf_counter()
    try:
        for i in range(reports):
            loop.clock.set(10 * i, 10 * i)
            _, kept, read = loop.capture(size)
            written += kept == read == size
            dropped += kept == 0 and read == size
        wall = time.perf_counter() - t0
        coredumps = len(os.listdir(loop.dump_dir / "coredump"))
        crashinfo = sum(1 for n in os.listdir(loop.dump_dir) if n.startswith("crashinfo_"))
        dropped_lines = sum(1 for n in os.listdir(loop.dump_dir) if n.startswith("crashinfo_")
                            and "coredump_dropped: rate limit" in (loop.dump_dir / n).read_text())
        stored = loop.stored_bytes()
        warnings = sum(1 for m in loop.d.messages("W") if m.startswith("rate limit: "))
    finally:
        loop.close()
    return {"cap": cap if on else None, "reports": reports, "size": size, "written": written,
            "dropped": dropped, "coredumps": coredumps, "crashinfo": crashinfo,
            "dropped_lines": dropped_lines, "stored_bytes": stored, "warnings": warnings, "wall": wall}


def run(work: Path, cpus, quick: bool, log=print) -> dict:
    cfg = QUICK if quick else FULL
    out: dict = {}
    out["fill"] = guard_bench.space_guard(work / "fill", cpus, cfg["fill"],
                                          properties={"ro.vendor.trvx.keep_free_mb": guard_bench.KEEP_FREE_MB})
    out["clock"] = clock_back(work / "clock", cfg["clock"])
    log(f"  clock back an hour every fifth report, -c 3, {out['clock']['reports']} reports: "
        f"{out['clock']['pruned_at_once']} pruned at once, property named a gone report "
        f"{out['clock']['gone_announced']} times")
    out["loop"] = crash_loop(work / "loop-on", cfg["loop"], True)
    out["loop_off"] = crash_loop(work / "loop-off", cfg["loop"], False)
    log(f"  crash loop of {cfg['loop']} at -c 10: keep_first survivors {out['loop']['survivors']}, "
        f"without {out['loop_off']['survivors']}")
    cap, reports, size = cfg["rate"]
    out["rate"] = rate_cap(work / "rate-on", cap, reports, size, True)
    out["rate_off"] = rate_cap(work / "rate-off", cap, reports, size, False)
    r, o = out["rate"], out["rate_off"]
    log(f"  rate cap {cap}, {reports} x {size // MiB} MiB: {r['coredumps']} coredumps, {r['dropped']} dropped, "
        f"{r['crashinfo']} crashinfo files, {r['stored_bytes']} bytes stored vs {o['stored_bytes']} cap off "
        f"({r['stored_bytes'] / o['stored_bytes']:.3f})")
    return out


def table(results: dict) -> list[tuple]:
    """Rows: (group, measure, daemon, baseline, ratio, target, result)."""
    if "field" not in results:
        return []
    r = results["field"]
    f, c, lp, lo, rc, ro = r["fill"], r["clock"], r["loop"], r["loop_off"], r["rate"], r["rate_off"]
    first_kept = lp["survivors"] == [1, *range(52, lp["reports"] + 1)]
    rate_ok = (rc["coredumps"], rc["dropped"], rc["crashinfo"]) == (5, 15, 20)
    margin_ok = f["write_failures"] == 0 and f["min_free_margin"] >= -128 * 1024
    return [
        ("19", f"guard with only ro.vendor.trvx.keep_free_mb=64: {f['reports']} reports, least free - 64 MiB",
         f"{f['min_free_margin'] / 1024:+.0f} KiB, {f['write_failures']} failed writes", "", "",
         ">= -128 KiB, 0", "met" if margin_ok else "MISSED"),
        ("19", f"clock back an hour, -c 3, {c['reports']} reports: property names a gone report",
         f"{c['gone_announced']} ({c['pruned_at_once']} pruned at once)", "", "", "0",
         "met" if c["gone_announced"] == 0 else "MISSED"),
        ("19", f"crash loop of {lp['reports']} at -c 10, keep_first: survivors",
         _ranges(lp["survivors"]), _ranges(lo["survivors"]) + " without", "", "1, 52-60",
         "met" if first_kept else "MISSED"),
        ("19", f"rate cap 5, {rc['reports']} x {rc['size'] // MiB} MiB, -c 50: coredumps / dropped / crashinfo",
         f"{rc['coredumps']} / {rc['dropped']} / {rc['crashinfo']}", f"{ro['coredumps']} / 0 / {ro['crashinfo']} off",
         "", "5 / 15 / 20", "met" if rate_ok else "MISSED"),
        ("19", "rate cap: bytes stored", f"{rc['stored_bytes']}", f"{ro['stored_bytes']} off",
         f"{rc['stored_bytes'] / ro['stored_bytes']:.3f}", "", "-"),
    ]


def _ranges(values: list[int]) -> str:
    parts, i = [], 0
    while i < len(values):
        j = i
        while j + 1 < len(values) and values[j + 1] == values[j] + 1:
            j += 1
        parts.append(str(values[i]) if i == j else f"{values[i]}-{values[j]}")
        i = j + 1
    return ", ".join(parts)


if __name__ == "__main__":
    import json

    from common import Cpus

    quick = "--quick" in sys.argv
    with tempfile.TemporaryDirectory(prefix="trvx-field-") as tmp:
        results = {"field": run(Path(tmp), Cpus(), quick)}
    for row in table(results):
        print(" | ".join(str(x) for x in row))
    print(json.dumps({k: {kk: vv for kk, vv in v.items() if not isinstance(vv, list) or len(vv) < 80}
                      for k, v in results["field"].items()}, indent=1, default=str))
