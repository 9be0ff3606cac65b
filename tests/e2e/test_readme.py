"""Every shell block of README.md that a user would run on a workstation, run as written, in
order, from the repository root. Blocks marked `<!-- not run by tests/e2e/test_readme.py: WHY -->`
(those that need a device, and the test suite itself) are left out; a block that uses adb must be
marked."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import harness

README = harness.REPO_ROOT / "README.md"
MARKER = re.compile(r"^<!-- not run by tests/e2e/test_readme\.py: (?P<why>.+\S) -->$")
FENCE = re.compile(r"^```(?P<info>\S*)\s*$")
SHELL = {"sh", "bash", "shell"}
# Paths the workstation recipe uses as written.
RECIPE_PATHS = [Path("/tmp/sim"), Path("/tmp/dumps"), Path("/tmp/trevanolix.log")]


def blocks(text: str) -> list[dict]:
    """Fenced blocks: {'info', 'code', 'line', 'skip' (the marker's reason or None)}."""
    out, lines, i = [], text.splitlines(), 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        start = i
        j = i + 1
        while j < len(lines) and lines[j] != "```":
            j += 1
        before = next((lines[k] for k in range(start - 1, -1, -1) if lines[k].strip()), "")
        marker = MARKER.match(before)
        out.append({"info": m["info"], "code": "\n".join(lines[start + 1 : j]) + "\n", "line": start + 1,
                    "skip": marker["why"] if marker else None})
        i = j + 1
    return out


def shell_blocks() -> list[dict]:
    return [b for b in blocks(README.read_text()) if b["info"] in SHELL]


def test_device_blocks_are_marked():
    found = shell_blocks()
    assert found, "README.md has no shell blocks"
    for b in found:
        if re.search(r"(^|\s)adb\s", b["code"]):
            assert b["skip"], f"README.md:{b['line']}: a block that uses adb must be marked as not run"
    # A marker stands right before a block; one anywhere else is a mistake.
    text = README.read_text().splitlines()
    for n, line in enumerate(text):
        if MARKER.match(line):
            following = next((t for t in text[n + 1 :] if t.strip()), "")
            assert FENCE.match(following), f"README.md:{n + 1}: the marker is not followed by a block"


def test_examples_match_the_tool():
    """The example output in the README is what the tool prints: the same headers and fields."""
    text = README.read_text()
    assert "TIME                SUBSYSTEM COREDUMP   COUNT STATE        REASON" in text
    assert "SUBSYSTEM    REPORTS  OLDEST               NEWEST               USED" in text
    example = next(b["code"] for b in blocks(text) if b["code"].lstrip().startswith('{\n  "dump_dir"'))
    doc = json.loads(example)
    assert doc["schema_version"] == 1
    assert set(doc["reports"][0]) == {"stem", "subsystem", "time", "state", "reason", "crash_count",
                                      "crash_count_text", "coredump_kept", "crashinfo", "coredump"}


def test_workstation_blocks_run_as_written(tmp_path):
    harness.require(not any(p.exists() for p in RECIPE_PATHS),
                    "the README recipe's paths exist already: " + " ".join(map(str, RECIPE_PATHS)))
    runnable = [b for b in shell_blocks() if not b["skip"]]
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")
    outputs = {}
    try:
        for b in runnable:
            r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", b["code"]], cwd=harness.REPO_ROOT, env=env,
                               capture_output=True, text=True, timeout=900)
            assert r.returncode == 0, (f"README.md:{b['line']} failed ({r.returncode}):\n{b['code']}\n"
                                       f"--- stdout\n{r.stdout[-3000:]}\n--- stderr\n{r.stderr[-3000:]}")
            outputs[b["line"]] = r.stdout
        text = "\n".join(outputs.values())
        # The demo ends with the summary.
        assert re.search(r"== trevanolix-report -d \S+ summary\n(.*\n)*.*space guard", text)
        # The recipe left one report, and stopped what it started.
        (info,) = Path("/tmp/dumps").glob("crashinfo_modem_*.txt")
        assert info.read_text().startswith("crash_reason: Watchdog bite\ncrash_count: 1\n")
        (core,) = Path("/tmp/dumps/coredump").glob("coredump_modem_*")
        assert core.stat().st_size == 1 << 20
        assert not harness.mounted(Path("/tmp/sim/dev"))
        assert not Path("/tmp/sim/ctl").exists()
        assert "1048576\n" in text  # cat latest modem | wc -c
        assert re.search(r"\d\d:\d\d:\d\d modem +1\.0 MiB +1 complete +Watchdog bite\n", text)
    finally:
        if harness.mounted(Path("/tmp/sim/dev")):
            subprocess.run(["umount", "-l", "/tmp/sim/dev"], check=False)
        for p in RECIPE_PATHS:
            if p.is_dir():
                shutil.rmtree(p, ignore_errors=True)
            elif p.exists():
                p.unlink()
