"""Every shell block of the documentation (README.md, then every other Markdown file of the
repository) that a user would run on a workstation, run as written, in order, from the repository
root. Blocks marked `<!-- not run by tests/e2e/test_readme.py: WHY -->` (those that need a device,
the test suite and the benchmark) are left out; a block that uses adb must be marked.

The blocks share a /tmp of their own: each runs in a private mount namespace with a directory of
this test bound over /tmp, so the fixed paths of the workstation recipe (/tmp/sim, /tmp/dumps,
/tmp/trevanolix.log) neither meet what an earlier run left nor collide with another test run on
the machine. Each block also has a PID namespace of its own: whatever a failing block leaves
running ends with it."""

from __future__ import annotations

import json
import os
import re
import subprocess
from pathlib import Path

import harness

README = harness.REPO_ROOT / "README.md"
MARKER = re.compile(r"^<!-- not run by tests/e2e/test_readme\.py: (?P<why>.+\S) -->$")
FENCE = re.compile(r"^```(?P<info>\S*)\s*$")
SHELL = {"sh", "bash", "shell"}
# Runs "$2" with "$1" bound over /tmp, as PID 1 of the PID namespace unshare makes (with a /proc
# of its own), then waits up to 10 s for everything the block started to end: a block stops what
# it starts. Exit status 3 names what was left running. The paths after the first two (the
# checkout and the build) stay where they are when they lie under /tmp themselves.
PRIVATE_TMP = r"""
tmp=$1 code=$2
shift 2
for keep in "$@"; do
  case "$keep" in
    /tmp/*) mkdir -p "$tmp/${keep#/tmp/}" && mount --bind "$keep" "$tmp/${keep#/tmp/}" || exit ;;
  esac
done
mount --rbind "$tmp" /tmp || exit
bash -e -o pipefail -c "$code" || exit
for _ in $(seq 100); do
  set -- /proc/[0-9]*
  [ "$*" = /proc/1 ] && exit 0
  sleep 0.1
done
for p in /proc/[0-9]*; do
  [ "$p" = /proc/1 ] || echo "left running: $(tr '\0' ' ' <"$p/cmdline")" >&2
done
exit 3
"""


def docs() -> list[Path]:
    """README.md first (the recipe that later blocks read from), then the others by path."""
    others = []
    for top in sorted(harness.REPO_ROOT.iterdir()):
        if top.name.startswith((".", "build")):
            continue
        others += [top] if top.suffix == ".md" else sorted(top.rglob("*.md")) if top.is_dir() else []
    return [README] + [p for p in others if p != README]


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
    """Every shell block of every doc, in run order, each with 'where' (PATH:LINE)."""
    found = []
    for doc in docs():
        for b in blocks(doc.read_text()):
            if b["info"] in SHELL:
                b["where"] = f"{doc.relative_to(harness.REPO_ROOT)}:{b['line']}"
                found.append(b)
    return found


def test_device_blocks_are_marked():
    found = shell_blocks()
    assert any(b["where"].startswith("README.md:") for b in found), "README.md has no shell blocks"
    for b in found:
        if re.search(r"(^|\s)adb\s", b["code"]):
            assert b["skip"], f"{b['where']}: a block that uses adb must be marked as not run"
    # A marker stands right before a block; one anywhere else is a mistake.
    for doc in docs():
        text = doc.read_text().splitlines()
        for n, line in enumerate(text):
            if MARKER.match(line):
                following = next((t for t in text[n + 1 :] if t.strip()), "")
                assert FENCE.match(following), (f"{doc.relative_to(harness.REPO_ROOT)}:{n + 1}: the marker is "
                                                "not followed by a block")


def test_aarch64_command_leaves_out_what_the_emulated_run_leaves_out():
    """The README's command for the end-to-end tests under qemu-user deselects exactly the tests
    that scripts/test deselects there, from tests/e2e/emulated-deselect.txt."""
    listed = set()
    for line in (harness.REPO_ROOT / "tests" / "e2e" / "emulated-deselect.txt").read_text().splitlines():
        if line.strip() and not line.startswith("#"):
            listed.add(line.split()[0])
    emulated = [b for b in shell_blocks() if b["where"].startswith("README.md:") and "qemu-aarch64" in b["code"]]
    assert len(emulated) == 1, [b["where"] for b in emulated]
    assert set(re.findall(r"--deselect\s+(\S+)", emulated[0]["code"])) == listed
    assert "..." not in emulated[0]["code"]


def test_examples_match_the_tool():
    """The example output in the docs is what the tool prints: the same headers and fields, and the
    README's `list` example is the reference's."""
    readme = README.read_text()
    reference = (harness.REPO_ROOT / "docs" / "report-tool.md").read_text()
    header = "TIME                SUBSYSTEM COREDUMP   COUNT STATE        REASON"
    assert header in readme and header in reference
    assert "SUBSYSTEM    REPORTS  OLDEST               NEWEST               USED" in reference
    (listing,) = [b["code"] for b in blocks(readme) if b["code"].startswith("$ trevanolix-report list\n")]
    assert listing in [b["code"] for b in blocks(reference)], "README.md's list example differs from the reference's"
    example = next(b["code"] for b in blocks(reference) if b["code"].lstrip().startswith('{\n  "dump_dir"'))
    doc = json.loads(example)
    assert doc["schema_version"] == 2
    assert set(doc["reports"][0]) == {"stem", "subsystem", "time", "state", "reason", "reason_cut", "crash_count",
                                      "crash_count_text", "coredump_kept", "capture_stopped", "coredump_dropped",
                                      "crashinfo", "coredump"}
    # The JSON Lines example is one line of the same report, with the two keys of the document.
    (line,) = [b["code"] for b in blocks(reference) if b["code"].startswith('{"capture_stopped"')]
    line = json.loads(line)
    assert (line.pop("schema_version"), line.pop("dump_dir")) == (2, doc["dump_dir"])
    assert line == doc["reports"][0]


def test_workstation_blocks_run_as_written(tmp_path):
    tmp = tmp_path / "tmp"
    tmp.mkdir(mode=0o1777)
    tmp.chmod(0o1777)
    runnable = [b for b in shell_blocks() if not b["skip"]]
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4", TMPDIR="/tmp")
    kept = sorted({str(harness.REPO_ROOT.resolve()), str(harness.build_dir().resolve())})
    outputs = {}
    for b in runnable:
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork", "--mount-proc",
                            "--", "bash", "-c", PRIVATE_TMP, "bash", str(tmp), b["code"], *kept],
                           cwd=harness.REPO_ROOT, env=env, capture_output=True, text=True, timeout=900)
        assert r.returncode == 0, (f"{b['where']} failed ({r.returncode}):\n{b['code']}\n"
                                   f"--- stdout\n{r.stdout[-3000:]}\n--- stderr\n{r.stderr[-3000:]}")
        outputs[b["where"]] = r.stdout
    text = "\n".join(outputs.values())
    # The demo ends with the summary; it builds quietly, shows a prune and says why each record
    # that looks like a fault is expected.
    assert re.search(r"== trevanolix-report -d \S+ summary\n(.*\n)*.*space guard", text)
    assert "Building CXX" not in text and "Linking" not in text
    assert re.search(r"^   modem_\S+: removed$", text, re.M)
    for why in ("^ the trvx_gpu report was queued", "^ empty: the report_count", "^ -c 3 keeps three"):
        assert f"\n   {why}" in text, why
    # The recipe left one report, and stopped what it started (the simulator removes its socket).
    (info,) = (tmp / "dumps").glob("crashinfo_modem_*.txt")
    assert info.read_text().startswith("crash_reason: Watchdog bite\ncrash_count: 1\n")
    (core,) = (tmp / "dumps" / "coredump").glob("coredump_modem_*")
    assert core.stat().st_size == 1 << 20
    assert not (tmp / "sim" / "ctl").exists()
    # The report tool's commands ran on it.
    assert "1048576\n" in text  # cat latest modem | wc -c
    assert re.search(r"\d\d:\d\d:\d\d modem +1\.0 MiB +1 complete +Watchdog bite\n", text)


LINK = re.compile(r"\]\((?P<target>[^)\s]+)\)")


def anchors(text: str) -> set[str]:
    """The anchors of a Markdown file's headings, as the usual renderers make them."""
    out = set()
    in_block = False
    for line in text.splitlines():
        if FENCE.match(line):
            in_block = not in_block
        if in_block or not line.startswith("#"):
            continue
        title = line.lstrip("#").strip().lower()
        out.add(re.sub(r"[^\w\- ]", "", title).replace(" ", "-"))
    return out


def test_links_between_the_docs_resolve():
    """A link to another file of the repository, or to a heading of one, finds it: moving a
    section must not leave a link behind."""
    broken = []
    for doc in docs():
        for m in LINK.finditer(doc.read_text()):
            target = m["target"]
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            where = (doc.parent / path).resolve() if path else doc
            if not where.exists():
                broken.append(f"{doc.relative_to(harness.REPO_ROOT)}: {target}")
            elif anchor and where.suffix == ".md" and anchor not in anchors(where.read_text()):
                broken.append(f"{doc.relative_to(harness.REPO_ROOT)}: {target} (no such heading)")
    assert not broken, "links that lead nowhere:\n" + "\n".join(broken)
