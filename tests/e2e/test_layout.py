"""The daemon's folders include each other downwards only: daemon -> capture -> retention ->
platform. A lower layer that reached up (for a setting, say) would tie it to everything above."""

from __future__ import annotations

import re

import harness

LAYERS = ["daemon", "capture", "retention", "platform"]
INCLUDE = re.compile(r'^#include "([a-z_]+)/[^"]+"', re.MULTILINE)


def test_includes_run_downwards():
    upward = []
    for rank, layer in enumerate(LAYERS):
        for path in sorted((harness.REPO_ROOT / "src" / layer).glob("*.[ch]*")):
            for folder in INCLUDE.findall(path.read_text()):
                if folder in LAYERS and LAYERS.index(folder) < rank:
                    upward.append(f"{path.relative_to(harness.REPO_ROOT)} includes {folder}/")
    assert not upward, "includes that reach up a layer: " + "; ".join(upward)
