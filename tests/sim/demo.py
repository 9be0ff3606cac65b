"""A walk through the daemon's main job on the simulated driver (run through scripts/demo).
Usage: demo.py [BUILD_DIR] [--keep]; --keep leaves its directory under /tmp in place."""

import os
import shutil
import subprocess
import sys
import tempfile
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

        sim.queue_report("trvx_modem", reason="Watchdog bite", body=3 << 20, pattern="random", seed=1)
        daemon.wait_for_log(r"^register_artifacts: crashinfo_modem")
        sim.queue_report("trvx_adsp", reason="Fatal error in audio DSP", body=256 << 10)
        daemon.wait_for_log(r"^register_artifacts: crashinfo_adsp")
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
        show("log records", [f"{r.severity} {r.message}" for r in daemon.records()])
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
