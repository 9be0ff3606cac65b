"""The daemon's folders include each other downwards only: daemon -> capture -> retention ->
platform. A lower layer that reached up (for a setting, say) would tie it to everything above.
The report tool stands beside them: it shares the daemon's names, settings and I/O helpers
(platform and retention), never its capture or daemon code, and no layer of the daemon uses it
(scripts/check-android-build checks the sources each build gives it)."""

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
