"""Baseline for the daemon's start-up scan: the same directory work in a few lines.

    scan_baseline.py DUMP_DIR MAX_COUNT

Lists DUMP_DIR, stats every crashinfo_* file, and per subsystem removes the oldest reports
beyond MAX_COUNT (their coredump and crashinfo files), ordered by modification time in seconds
like the daemon.
"""
import os
import sys

STAMP = len("_2024-03-05_14-07-09")


def main() -> None:
    dump_dir, keep = sys.argv[1], int(sys.argv[2])
    by_subsystem: dict = {}
    with os.scandir(dump_dir) as entries:
        for entry in entries:
            name = entry.name
            if not name.startswith("crashinfo_"):
                continue
            st = os.stat(os.path.join(dump_dir, name))
            stem = name[len("crashinfo_"):-4]
            by_subsystem.setdefault(stem[:-STAMP], []).append((int(st.st_mtime), stem))
    for reports in by_subsystem.values():
        if len(reports) <= keep:
            continue
        reports.sort()
        for _, stem in reports[:-keep]:
            os.remove(f"{dump_dir}/coredump/coredump_{stem}.bin")
            os.remove(f"{dump_dir}/crashinfo_{stem}.txt")


main()
