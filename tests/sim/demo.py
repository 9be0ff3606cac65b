"""A walk through the daemon's main job on the simulated driver (run through scripts/demo).
Usage: demo.py [BUILD_DIR] [--keep]; --keep leaves its directory under /tmp in place."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
ARGS = [a for a in sys.argv[1:] if a != "--keep"]
KEEP = "--keep" in sys.argv[1:]
os.environ["TREVANOLIX_BUILD_DIR"] = ARGS[0] if ARGS else "build"

import harness  # noqa: E402


def show(title, lines):
    print(f"\n== {title}")
    for line in lines:
        print(f"   {line}")


# Records a newcomer would read as a fault, each with the one line that says why it is expected.
EXPECTED = [
    (re.compile(r"^E invalid crashinfo magic$"),
     "the trvx_gpu report was queued with the magic 'garbage!': rejected, answered with the invalidation "
     "byte (01, shown above), no files"),
    (re.compile(r"^V $"),
     "empty: the report_count file ends in a line feed, which the logger writes as a record of its own"),
    (re.compile(r"^V remove: .*crashinfo_"),
     "-c 3 keeps three reports per subsystem: the fourth modem report removed the oldest one's two files"),
]


def explained(records):
    """The records, the first of each kind in EXPECTED followed by its line."""
    lines, told = [], set()
    for r in records:
        line = f"{r.severity} {r.message}"
        lines.append(line)
        for pattern, why in EXPECTED:
            if pattern.match(line) and why not in told:
                told.add(why)
                lines.append(f"^ {why}")
    return lines


def next_second():
    """Sleeps into the next second of the wall clock, so the next report gets a stamp of its own."""
    time.sleep(1.02 - time.time() % 1.0)


def main():
    work = Path(tempfile.mkdtemp(prefix="trevanolix-demo-"))
    try:
        walk(work)
    except BaseException:
        print(f"\nthe demo failed; its files stay in {work}", file=sys.stderr)
        raise
    if KEEP:
        print(f"\nthe files stay in {work} (dump directory {work / 'dumps'})")
    else:
        shutil.rmtree(work)
        print(f"\nremoved {work}; scripts/demo --keep keeps the files")


def walk(work: Path):
    dump_dir = work / "dumps"
    (dump_dir / "coredump").mkdir(parents=True)
    sim = harness.Sim(work).start()
    try:
        sim.create_node("trvx_modem", "trvx_adsp", "tty0")
        daemon = harness.Daemon(work, ["-d", str(dump_dir), "-c", "3"], sim=sim,
                                env={"ANDROID_LOG_TAGS": "*:v"}).start()
        daemon.wait_for_log(r"^add dev: trvx_adsp")
        daemon.wait_for_log(r"^add dev: trvx_modem")

        sim.create_node("trvx_gpu")  # a node that appears while the daemon runs
        daemon.wait_for_log(r"^add dev: trvx_gpu")
        sim.wait_open("trvx_gpu")

        # Four reports of one subsystem with -c 3: the fourth prunes the first. Each comes in a
        # second of its own, since the stamp has one-second steps.
        modem = []
        for n, reason in enumerate(["Watchdog bite", "assert: mcfg.c:211", "Watchdog bite", "Watchdog bite"]):
            next_second()
            mark = daemon.mark()
            sim.queue_report("trvx_modem", reason=reason, body=(3 << 20) if n != 1 else 4096,
                             pattern="random", seed=n + 1)
            m = daemon.wait_for_log(r"^captured dev: trvx_modem time: (\S+)", since=mark, severity="I")
            modem.append("modem" + m.group(1))
        daemon.wait_for_log(rf"^remove: .*crashinfo_{modem[0]}\.txt$")
        sim.queue_report("trvx_adsp", reason="Fatal error in audio DSP", body=256 << 10)
        daemon.wait_for_log(r"^captured dev: trvx_adsp", severity="I")
        sim.queue_report("trvx_gpu", magic=b"garbage!", body=64)  # a report the daemon rejects
        harness.wait_until(lambda: sim.writes("trvx_gpu"), what="invalidation")

        sim.remove_node("trvx_gpu")  # and one that disappears
        daemon.wait_for_log(r"^del dev: trvx_gpu")

        show("files in the dump directory", [
            f"{p.stat().st_mode & 0o777:04o} {p.stat().st_size:>9}  {p.relative_to(dump_dir)}"
            for p in sorted(dump_dir.rglob("*")) if p.is_file()])
        for p in sorted(dump_dir.glob("crashinfo_*.txt")):
            show(p.name, p.read_text().splitlines())
        show("written to trvx_gpu (invalidation)", [w.data.hex() for w in sim.writes("trvx_gpu")])
        prop = daemon.property_dir / "vendor.debug.trvxdump.timestamp"
        show("property vendor.debug.trvxdump.timestamp", [prop.read_text()])
        show(f"pruned with -c 3: {modem[0]}, the oldest of the four modem reports", [
            f"{stem}: {'removed' if not (dump_dir / f'crashinfo_{stem}.txt').exists() else 'kept'}"
            for stem in modem])
        show("log records (a line beginning with ^ says why a record that looks like a fault is expected)",
             explained(daemon.records()))
    finally:
        sim.stop()  # stops the daemon first, then the simulator
    print("\nall stopped")
    # What a person triaging the device would look at first.
    report = harness.build_dir() / "trevanolix-report"
    summary = subprocess.run([str(report), "-d", str(dump_dir), "summary"], capture_output=True, text=True,
                             check=True)
    show(f"trevanolix-report -d {dump_dir} summary", summary.stdout.splitlines())


if __name__ == "__main__":
    main()
