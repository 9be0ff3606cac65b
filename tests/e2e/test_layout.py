"""The daemon's folders include each other downwards only: daemon -> capture -> retention ->
platform. A lower layer that reached up (for a setting, say) would tie it to everything above.
The report tool stands beside them: it shares the daemon's names, settings and I/O helpers
(platform and retention), never its capture or daemon code, and no layer of the daemon uses it."""

from __future__ import annotations

import re

import harness

LAYERS = ["daemon", "capture", "retention", "platform"]
REPORT_SHARES = ["retention", "platform"]
INCLUDE = re.compile(r'^#include "([a-z_]+)/[^"]+"', re.MULTILINE)
SRC = harness.REPO_ROOT / "src"


def includes(folder: str):
    """(path relative to the repository, included folder) of every quoted include in src/FOLDER."""
    for path in sorted((SRC / folder).glob("*.[ch]*")):
        for included in INCLUDE.findall(path.read_text()):
            yield path.relative_to(harness.REPO_ROOT), included


def test_includes_run_downwards():
    upward = []
    for rank, layer in enumerate(LAYERS):
        for path, folder in includes(layer):
            if (folder in LAYERS and LAYERS.index(folder) < rank) or folder == "report":
                upward.append(f"{path} includes {folder}/")
    assert not upward, "includes that reach up a layer: " + "; ".join(upward)


def test_report_tool_includes_only_what_it_shares():
    assert (SRC / "report").is_dir()
    foreign = [f"{path} includes {folder}/" for path, folder in includes("report")
               if folder != "report" and folder not in REPORT_SHARES]
    assert not foreign, "the report tool reaches into the daemon: " + "; ".join(foreign)


def report_sources() -> dict[str, list[str]]:
    """The source lists the two builds give the report tool."""
    cmake = (harness.REPO_ROOT / "CMakeLists.txt").read_text()
    bp = (harness.REPO_ROOT / "Android.bp").read_text()
    out = {}
    for name in ("TREVANOLIX_REPORT_SOURCES", "TREVANOLIX_SHARED_SOURCES"):
        listed = re.search(rf"^set\({name}\b(.*?)\)", cmake, re.MULTILINE | re.DOTALL)
        assert listed, f"CMakeLists.txt sets no {name}"
        out[f"CMakeLists.txt {name}"] = listed.group(1).split()
    module = re.search(r'cc_binary \{\s*name: "trevanolix-report",.*?srcs: \[(.*?)\]', bp, re.DOTALL)
    assert module, "Android.bp has no trevanolix-report with srcs"
    out["Android.bp trevanolix-report"] = re.findall(r'"([^"]+)"', module.group(1))
    return out


def test_report_tool_builds_no_capture_or_daemon_source():
    allowed = tuple(f"src/{folder}/" for folder in ["report", *REPORT_SHARES])
    for where, sources in report_sources().items():
        assert sources, where
        foreign = [s for s in sources if not s.startswith(allowed)]
        assert not foreign, f"{where} builds daemon code into the report tool: {foreign}"
