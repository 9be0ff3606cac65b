"""docs/records.md's table of log records lists every record the daemon can log.

Operators and tools match on these texts, so a record that the daemon gains must not be missing
from the table. Each log statement's fixed text (its first string literal, or the format of a
fatal assertion up to its first conversion) has to appear in the table."""

from __future__ import annotations

import re

import harness

SRC = harness.REPO_ROOT / "src"
# The daemon's own folders; other programs built from src/ keep their own documentation.
DAEMON_DIRS = ("daemon", "capture", "retention", "platform")

STATEMENT = re.compile(r'\b(?:P?LOG\((?:VERBOSE|INFO|WARNING|ERROR|FATAL)\)\s*<<\s*"((?:[^"\\]|\\.)*)"'
                       r'|LOG_ALWAYS_FATAL_IF\([^,]+,\s*"((?:[^"\\]|\\.)*)")')


def record_texts() -> dict[str, str]:
    texts = {}
    for folder in DAEMON_DIRS:
        for path in sorted((SRC / folder).glob("*.cpp")):
            source = path.read_text()
            for match in STATEMENT.finditer(source):
                text = match.group(1) if match.group(1) is not None else match.group(2).split("%")[0]
                texts[text] = f"{path.relative_to(harness.REPO_ROOT)}:{source[:match.start()].count(chr(10)) + 1}"
    return texts


def records_table() -> str:
    records = (harness.REPO_ROOT / "docs" / "records.md").read_text()
    return "\n".join(line for line in records.splitlines() if line.startswith("| "))


def test_every_record_is_in_the_records_table():
    texts = record_texts()
    assert len(texts) > 30, "the log statements were not found: has the source layout changed?"
    table = records_table()
    missing = {text: where for text, where in texts.items() if text.strip() not in table}
    assert not missing, "records missing from docs/records.md: " + ", ".join(
        f"{text!r} ({where})" for text, where in sorted(missing.items()))
