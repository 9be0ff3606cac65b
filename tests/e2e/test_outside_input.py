"""Input from outside the daemon that it must not trust: names planted in the dump directory
and a property's value reach the log escaped, and the driver's counter attribute is read
without blocking and at most 4 KiB of it."""

from __future__ import annotations

import os
import re
import signal

import pytest

import reliability as rl
from guard_support import COMPRESS, MAX_USE, T0, stem_at

NODE = "trvx_modem"
SUB = "modem"
KiB = 1 << 10

# A subsystem name that would end a record, forge the next one, clear the screen and reverse
# what follows.
PLANTED = "evil\nE trevanolix: forged\x1b[2J\u202e"
SHOWN = "evil\\x0AE trevanolix: forged\\x1B[2J\\xE2\\x80\\xAE"
RAW_IN_LOG = re.compile(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]|\xe2\x80[\xaa-\xae]|\xe2\x81[\xa6-\xa9]")


def test_planted_names_reach_the_log_escaped(sim, tmp_path):
    """Four stored reports and an orphan coredump of the planted subsystem: the start-up scan
    registers the reports and prunes one by the count (-c 3), then the guard removes the orphan
    and the oldest report left. Every record names them escaped."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    reports = []
    for k in range(4):
        stem = stem_at(PLANTED, k)
        rl.coredump(dump_dir, stem).write_bytes(b"c" * (400 * KiB))
        info = rl.crashinfo(dump_dir, stem)
        info.write_bytes(b"crash_reason: stored\n")
        os.utime(info, (T0 + k, T0 + k))
        reports.append(stem)
    orphan = stem_at(PLANTED, 100)
    rl.coredump(dump_dir, orphan).write_bytes(b"o" * (400 * KiB))
    d = rl.start_watched(tmp_path, "-c", "3", sim=sim, dump_dir=dump_dir, make_dirs=False,
                         props={MAX_USE: 1, COMPRESS: "gz\n\x1b[2J"})
    d.wait_for_log(r"^started: ")
    assert d.stop() == -signal.SIGTERM

    raw = d.log_path.read_bytes()
    assert RAW_IN_LOG.search(raw) is None
    messages = [r.message for r in d.records()]
    assert not [m for m in messages if m.startswith("E trevanolix: forged")]

    def shown(stem):
        return SHOWN + stem[len(PLANTED):]

    for stem in reports:
        assert f"register_artifacts: crashinfo_{shown(stem)}.txt subsystem: {SHOWN}" in messages
    count_pruned, guard_removed = reports[0], reports[1]
    removals = [m for m in messages if m.startswith(("remove: ", "space guard: removing "))]
    assert [m.split(", use: ")[0] for m in removals] == [
        f"remove: {dump_dir}/coredump/coredump_{shown(count_pruned)}.bin",
        f"remove: {dump_dir}/crashinfo_{shown(count_pruned)}.txt",
        f"space guard: removing orphan coredump {shown(orphan)}",
        f"remove: {dump_dir}/coredump/coredump_{shown(orphan)}.bin",
        f"remove: {dump_dir}/crashinfo_{shown(orphan)}.txt",
        f"space guard: removing report {shown(guard_removed)}",
        f"remove: {dump_dir}/coredump/coredump_{shown(guard_removed)}.bin",
        f"remove: {dump_dir}/crashinfo_{shown(guard_removed)}.txt",
    ]
    assert sorted(os.listdir(dump_dir / "coredump")) == sorted(f"coredump_{s}.bin" for s in reports[2:])
    assert f"unknown {COMPRESS} value: gz\\x0A\\x1B[2J, coredumps are written uncompressed" in messages


# Each case: the attribute's mode and content, and the crash_count line's value (None: no line).
ATTRIBUTES = {
    "fifo": ("fifo", None, None),
    "4-kib": ("content", "7" * 4096, "7" * 4096),
    "over-4-kib": ("content", "8" * 4096 + "9" * 904, "8" * 4096),
}


@pytest.mark.parametrize("mode, content, count", ATTRIBUTES.values(), ids=ATTRIBUTES.keys())
def test_counter_attribute_is_read_without_blocking_and_at_most_4_kib(sim, start_daemon, tmp_path, mode,
                                                                      content, count):
    """A FIFO where the attribute should be holds nothing up: the report is stored without its
    count line, the next node's report follows at once, and a stop ends the daemon at once."""
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    d = start_daemon("-d", str(dump_dir))
    rl.watch(sim, d, NODE, "trvx_adsp")
    sim.set_attr(NODE, mode, content)
    sim.queue_report(NODE, reason="odd counter", body=4096)
    sim.queue_report("trvx_adsp", reason="after it", body=4096)
    stem = rl.captured(d, SUB)
    rl.captured(d, "adsp")
    text = rl.crashinfo(dump_dir, stem).read_text()
    assert text == "crash_reason: odd counter\n" + ("" if count is None else f"crash_count: {count}\n")
    sysfs = f"sysfs_node: /sys/class/trevanolix/{NODE}/report_count, value: "
    assert sysfs + (count or "") in d.messages("V")
    assert ("empty token: crash_count" in d.messages("W")) == (count is None)
    assert d.stop() == -signal.SIGTERM
