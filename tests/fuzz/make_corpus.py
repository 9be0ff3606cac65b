#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The files are committed; run this again after changing a seed or an input format
(the formats are described at the top of each x_fuzzer.cpp). Usage: make_corpus.py
"""
import os
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

# --- capture_fuzzer -------------------------------------------------------------------
STREAM, PIPE, PIECES, PIECES_NO_END = 0, 1, 2, 3
MODEM, GPU_FW, SHORTEST, NO_SUBSYSTEM = 0, 1, 2, 3


def flags(delivery=STREAM, node=MODEM, stored=0, coredump_dir_missing=False, clock_behind=False):
    return bytes([delivery | node << 2 | stored << 4 | coredump_dir_missing << 6 | clock_behind << 7])


def header(coredump_size, reason=b"Watchdog bite", magic=b"crashnfo", version=1, header_size=288):
    reason = reason[:256].ljust(256, b"\0")
    return magic + struct.pack("<II8sQ", version, header_size, b"\0" * 8, coredump_size) + reason


def body(n):
    return bytes((i * 7919 >> 3) & 0xFF for i in range(n))


def pieces(lengths):
    """Byte 1 and the piece lengths of the pieces deliveries; the rest follows as one piece."""
    return bytes([len(lengths)]) + b"".join(struct.pack("<H", n) for n in lengths)


def capture_seeds():
    h = header(64)
    b = body(64)
    return {
        "valid_stream": flags() + h + b,
        "valid_pipe": flags(PIPE, GPU_FW) + h + b,
        "header_in_pieces": flags(PIECES, GPU_FW, stored=3) + pieces([100, 150, 38]) + h + b,
        "header_piece_overlong": flags(PIECES) + pieces([200, 200]) + h + h + b,
        "zero_read_inside_header": flags(PIECES) + pieces([100, 0]) + h + b,
        "zero_read_inside_body": flags(PIECES) + pieces([288, 10, 0]) + h + b,
        "no_end_of_data": flags(PIECES_NO_END, SHORTEST) + pieces([288, 32]) + h + b,
        "short_header": flags() + h[:100],
        "bad_magic": flags(stored=1) + header(64, magic=b"CRASHNFO") + b,
        "bad_magic_pipe": flags(PIPE) + header(64, magic=b"crashnf0") + b,
        "bad_header_size": flags() + header(64, header_size=100) + b,
        "version0_any_header_size": flags() + header(0, version=0, header_size=7),
        "no_body_announced": flags(stored=2) + header(0),
        "body_shorter_than_announced": flags() + header(1000) + body(10),
        "body_longer_than_announced": flags() + header(10) + body(300),
        "empty_reason": flags() + header(64, reason=b"") + b,
        "reason_fills_field": flags() + header(8, reason=b"r" * 256) + body(8),
        "reason_with_newline": flags() + header(8, reason=b"a\ncrash_count: 99") + body(8),
        "coredump_dir_missing": flags(coredump_dir_missing=True, stored=2) + h + b,
        "coredump_dir_missing_no_body": flags(coredump_dir_missing=True) + header(0),
        "full_index_prunes_oldest": flags(stored=3) + h + b,
        "clock_behind_prunes_itself": flags(stored=3, clock_behind=True) + h + b,
        "empty_subsystem": flags(node=NO_SUBSYSTEM, stored=3) + h + b,
    }


# --- register_artifacts_fuzzer --------------------------------------------------------
def record(rest, time):
    return bytes([len(rest)]) + rest + struct.pack("<q", time)


NAMING_RULES = [
    b"modem_2024-03-05_14-07-09.txt",
    b"gpu_fw_2024-03-05_14-07-09.txt",
    b"a_2024-03-05_14-07-09.txt",  # the shortest accepted name
    b"modem_2024-03-05_14-07-09.old",  # the extension is not compared
    b"_2024-03-05_14-07-09.txt",  # empty subsystem: ignored
    b"modem-2024-03-05_14-07-09.txt",  # a hyphen where the stamp begins: ignored
    b"modem.txt",
    b"",
]


def register_seeds():
    seeds = {}
    for i, rest in enumerate(NAMING_RULES):
        seeds["name_%d" % i] = bytes([0]) + record(rest, 1709647629)
    stamps = [b"modem_2024-03-05_14-07-0%d.txt" % i for i in range(6)]
    # Newest first, so the heap order and not the call order decides what is pruned.
    seeds["prune_newest_first"] = bytes([0]) + b"".join(
        record(s, 1000 + i) for i, s in reversed(list(enumerate(stamps))))
    seeds["same_stem_twice"] = bytes([0]) + b"".join(record(stamps[0], 500) for _ in range(5))
    seeds["equal_times"] = bytes([1]) + b"".join(record(s, 7) for s in stamps)
    seeds["two_subsystems"] = bytes([2]) + b"".join(
        record(s, i) + record(b"adsp" + s[5:], -i) for i, s in enumerate(stamps))
    seeds["extreme_times"] = bytes([0]) + b"".join(
        record(s, t) for s, t in zip(stamps, [-2**63, 2**63 - 1, 0, -1, 2**63 - 1]))
    return seeds


# --- inotify_events_fuzzer ------------------------------------------------------------
IN_CREATE, IN_DELETE, IN_Q_OVERFLOW, IN_IGNORED = 0x100, 0x200, 0x4000, 0x8000


def event(mask, name=b"", length=None, wd=1):
    if length is None:
        length = (len(name) + 1 + 15) // 16 * 16 if name else 0  # the kernel pads to 16
    shown = min(length, 16)  # a length past the read comes with a short name field
    return struct.pack("<iIII", wd, mask, 0, length) + name.ljust(shown, b"\0")[:shown]


def inotify_seeds():
    created = event(IN_CREATE, b"trvx_modem") + event(IN_CREATE, b"trvx_gpu_fw")
    deleted = event(IN_DELETE, b"trvx_modem") + event(IN_IGNORED)
    full = b""
    while len(full) + 32 <= 512:
        full += event(IN_CREATE if len(full) % 64 == 0 else IN_DELETE, b"trvx_adsp")
    return {
        "create_and_delete": created + deleted,
        "name_fills_record": event(IN_CREATE, b"tty1", length=4) + event(IN_DELETE, b"trvx_a"),
        "truncated_name": created + event(IN_CREATE, b"trvx_cut")[:40],
        "truncated_header": created + event(IN_DELETE, b"trvx_x")[:10],
        "oversized_length": event(IN_CREATE, b"trvx_modem", length=0xFFFFFFFF),
        "full_buffer": full,
        "queue_overflow": created + event(IN_Q_OVERFLOW, wd=-1) + deleted,
    }


# --- crashinfo_parser_fuzzer -----------------------------------------------------------


def crashinfo_seeds():
    return {
        "reason_and_count": b"crash_reason: Watchdog bite\ncrash_count: 7\n\n",
        "multi_line_reason": b"crash_reason: assert: x.c:12\n  task: rx\ncrash_count: 3\n\n",
        "no_count": b"crash_reason: Watchdog bite\n",
        "kept": b"crash_reason: Watchdog bite\ncrash_count: 7\n\ncoredump_kept: 1048576 of 4194304\n",
        "kept_no_count": b"crash_reason: x\ncoredump_kept: 0 of 10\n",
        "stopped": b"crash_reason: x\ncrash_count: 7\n\ncapture_stopped: 4096 of 209715200\n",
        "dropped": b"crash_reason: x\ncrash_count: 7\n\ncoredump_dropped: rate limit\n",
        "short": b"crash_reason: x\ncrash_count: 7\n\ncoredump_short: 917504 of 1048576\n",
        "all_lines_reordered": b"crash_reason: x\ncrash_count: 7\n\ncoredump_dropped: rate limit\n"
                               b"capture_stopped: 5 of 6\ncoredump_kept: 1 of 5\n",
        "count_in_reason": b"crash_reason: a\ncrash_count: 1\nb\ncrash_count: 2\n\n",
        "not_utf8": b"crash_reason: \x1b[2J\xff caf\xc3\xa9\ncrash_count: 1\n\n",
        "empty": b"",
    }


# --- text_escape_fuzzer -----------------------------------------------------------------


def text_escape_seeds():
    return {
        "plain": b"Watchdog bite",
        "terminal_title_and_clear": b"pwn \x1b]0;title\x07\x1b[2J end",
        "c1_and_del": b"\xc2\x9b[31m \xc2\x85 \x7f \xc2\xa0",
        "bidi_controls": b"\xe2\x80\xaa\xe2\x80\xae rlo \xe2\x81\xa6\xe2\x81\xa9 \xe2\x80\xaf",
        "not_utf8": b"\xff\xfe \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80 \xe2\x80",
        "backslashes": b"a\\x41 \\\\ \\",
        "lines_and_tabs": b"crash_reason: a\n\tb\r\ncrash_count: 7\n\n",
    }


def main():
    for target, seeds in [("capture_fuzzer", capture_seeds()),
                          ("register_artifacts_fuzzer", register_seeds()),
                          ("inotify_events_fuzzer", inotify_seeds()),
                          ("crashinfo_parser_fuzzer", crashinfo_seeds()),
                          ("text_escape_fuzzer", text_escape_seeds())]:
        directory = os.path.join(CORPUS, target)
        shutil.rmtree(directory, ignore_errors=True)
        os.makedirs(directory)
        for name, data in seeds.items():
            with open(os.path.join(directory, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
