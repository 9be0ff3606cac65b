"""The power-cut check at its full size: many more cuts and bodies up to 24 MiB than the test
suite's run. It is a correctness run, not a timing: its figures are the cuts made, the reports
sent and whether every property held."""

from __future__ import annotations

import os
import re
import subprocess
import time

from common import REPO


def run(quick: bool) -> dict:
    env = dict(os.environ)
    if not quick:
        env["TREVANOLIX_POWERCUT_SCALE"] = "full"
    started = time.monotonic()
    proc = subprocess.run(
        ["/usr/bin/python3", "-m", "pytest", "-q", "-s", "-p", "no:cacheprovider",
         "tests/e2e/test_power_cut.py::test_every_announced_report_survives_a_power_cut_whole"],
        cwd=REPO, env=env, capture_output=True, text=True, timeout=1200)
    seconds = time.monotonic() - started
    summary = ""
    for line in proc.stdout.splitlines():
        if re.match(r"^\d+ cuts over \d+ reports", line.strip()):
            summary = line.strip()
    result = {"passed": proc.returncode == 0, "seconds": round(seconds, 1),
              "scale": "ci" if quick else "full", "summary": summary}
    if proc.returncode != 0:
        result["tail"] = "\n".join((proc.stdout + proc.stderr).splitlines()[-30:])
    print(f"  power cuts ({result['scale']} size): {'all properties held' if result['passed'] else 'FAILED'}"
          f" in {seconds:.0f} s; {summary}", flush=True)
    if not result["passed"]:
        print(result["tail"], flush=True)
    return result


def table(r: dict) -> list[tuple]:
    """Rows: (group, measure, daemon, baseline, ratio, target, result)."""
    if "powercut" not in r:
        return []
    p = r["powercut"]
    short = p["summary"].split(",")[0] if p["summary"] else "no summary"
    return [("14", f"power cuts ({p['scale']} size): {short}",
             "held" if p["passed"] else "violated", "", "", "every property holds",
             "met" if p["passed"] else "MISSED")]
