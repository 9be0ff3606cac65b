"""End-to-end harness: the trvx_sim simulated driver and the real daemon.

`Sim` runs trvx_sim on a per-test directory and wraps its control socket.
`Daemon` runs build/trevanolix unchanged in a nested private mount namespace
where the simulator's mount is /dev and the sysfs stand-in is /sys/class.
`run_daemon` is the one-shot form for start-up tests (options, exit codes).

For a daemon of another architecture: $TREVANOLIX_BIN names the binary,
$TREVANOLIX_DAEMON_WRAPPER the command it is started through (qemu-aarch64-static),
$TRVX_SIM the native simulator, $TREVANOLIX_TIMEOUT_SCALE stretches the time limits.

Everything here expects to run as root inside a private mount namespace;
tests/e2e/conftest.py arranges both (or skips, or fails under CI=true).
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import dataclasses
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Iterable, Optional, Sequence, Union

REPO_ROOT = Path(__file__).resolve().parents[2]

HEADER_FORMAT = "<8sII8sQ256s"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)
assert HEADER_SIZE == 288
MAGIC = b"crashnfo"
BODY_READ_SIZE = 131072


# ------------------------------------------------------------------ paths


def build_dir() -> Path:
    return Path(os.environ.get("TREVANOLIX_BUILD_DIR", REPO_ROOT / "build"))


def sim_binary() -> Optional[Path]:
    """trvx_sim: $TRVX_SIM, else the build tree."""
    if os.environ.get("TRVX_SIM"):
        return Path(os.environ["TRVX_SIM"])
    for candidate in (build_dir() / "tests" / "sim" / "trvx_sim", build_dir() / "trvx_sim"):
        if candidate.exists():
            return candidate
    return None


def shim_library(name: str) -> Optional[Path]:
    """An LD_PRELOAD shim of tests/shims, e.g. 'nosync' -> build/tests/shims/libnosync.so: from the
    daemon's own build, so of its architecture."""
    path = build_dir() / "tests" / "shims" / f"lib{name}.so"
    return path if path.exists() else None


# The dynamic loader splits LD_PRELOAD at spaces and colons and knows no escape.
_PRELOAD_SEPARATORS = {" ", ":"}
_preload_copies: dict[str, str] = {}


def preload_value(library: str) -> str:
    """LD_PRELOAD's value for one library: the library's own path, or, when that path holds a
    space or a colon (a build under "My Projects", say), the path of a copy of the library in a
    temporary directory of this process that holds neither."""
    if not _PRELOAD_SEPARATORS & set(library) or not os.path.isfile(library):
        return library
    if library not in _preload_copies:
        directory = tempfile.mkdtemp(prefix="trvx-preload-")
        atexit.register(shutil.rmtree, directory, True)
        name = "".join("_" if c in _PRELOAD_SEPARATORS else c for c in os.path.basename(library))
        target = os.path.join(directory, name)
        if _PRELOAD_SEPARATORS & set(target):
            raise RuntimeError(f"no path for LD_PRELOAD without a space or a colon: {target!r} (set TMPDIR)")
        shutil.copy2(library, target)
        _preload_copies[library] = target
    return _preload_copies[library]


def copy_for_other_users(program: Path, directory: Path) -> Path:
    """A copy of a program of the build in DIRECTORY, for a test that runs it as another user, who
    may not be able to reach the build tree at all (a clone under a home directory of mode 0700,
    say). The build links its own libraries statically, so the program alone is copied; the
    caller opens DIRECTORY and its parents to that user."""
    target = Path(directory) / Path(program).name
    shutil.copy2(program, target)
    target.chmod(0o755)
    return target


def reachable_by_others(path: Path) -> bool:
    """Every directory from / down to path lets other users pass (search permission for others)."""
    path = Path(path).resolve()
    return all(os.stat(p).st_mode & 0o001 for p in [path, *path.parents])


def scratch_for_other_users(prefix: str) -> Path:
    """A new directory, mode 0755, that another user can reach whatever $TMPDIR is: under /tmp
    (the system's, mode 1777 on every Linux system), else /var/tmp or /dev/shm, the first whose
    path others may pass. The caller removes it."""
    for base in ("/tmp", "/var/tmp", "/dev/shm"):
        if os.path.isdir(base) and reachable_by_others(Path(base)):
            top = Path(tempfile.mkdtemp(prefix=prefix, dir=base))
            top.chmod(0o755)
            return top
    raise AssertionError("none of /tmp, /var/tmp, /dev/shm lets other users pass")


def daemon_sanitized(binary: Optional[Path] = None) -> bool:
    """The daemon is built with AddressSanitizer, whose runtime refuses to start after a
    preloaded library."""
    path = binary or daemon_binary()
    if path is None:
        return False
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def daemon_binary() -> Optional[Path]:
    """trevanolix: $TREVANOLIX_BIN, else build/trevanolix."""
    path = Path(os.environ.get("TREVANOLIX_BIN", build_dir() / "trevanolix"))
    return path if path.exists() else None


def daemon_wrapper() -> list[str]:
    """$TREVANOLIX_DAEMON_WRAPPER: the command (shell words) the daemon is started through, such as
    qemu-aarch64-static for a cross-built binary; empty runs the binary itself."""
    return shlex.split(os.environ.get("TREVANOLIX_DAEMON_WRAPPER", ""))


def target_command(binary: Union[str, Path], *args: str) -> list[str]:
    """The command line that runs a program of the daemon's build (the daemon, or another tool
    built beside it) the way the daemon is run: through the wrapper when there is one."""
    return [*daemon_wrapper(), str(binary), *args]


def scaled(timeout: float) -> float:
    """A time limit stretched by $TREVANOLIX_TIMEOUT_SCALE (default 1), for a daemon that runs
    slower than native, under an emulator say. Only limits are stretched: what is asserted stays."""
    return timeout * float(os.environ.get("TREVANOLIX_TIMEOUT_SCALE", "1"))


# ------------------------------------------------------------------ report bytes


def crash_header(
    reason: Union[bytes, str] = b"simulated crash",
    coredump_size: int = 0,
    magic: bytes = MAGIC,
    version: int = 1,
    header_size: int = HEADER_SIZE,
    unused: bytes = b"",
) -> bytes:
    """The 288-byte report header, packed as the driver does (little-endian, no padding).

    The reason is NUL padded; 256 bytes or more fill the field with no NUL.
    """
    if isinstance(reason, str):
        reason = reason.encode()
    return struct.pack(HEADER_FORMAT, magic, version, header_size, unused, coredump_size, reason[:256])


_COUNTER_PERIOD = bytes(range(251))
_MASK64 = (1 << 64) - 1


def _splitmix(seed: int, word: int) -> int:
    z = (seed + (word + 1) * 0x9E3779B97F4A7C15) & _MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK64
    return z ^ (z >> 31)


def _periodic(period: bytes, phase: int, size: int) -> bytes:
    phase %= len(period)
    rotated = period[phase:] + period[:phase]
    return (rotated * (size // len(period) + 1))[:size]


def expected_body(size: int, pattern: str = "counter", seed: int = 0, offset: int = 0) -> bytes:
    """The bytes [offset, offset+size) of a body trvx_sim generates with pattern/seed."""
    if pattern == "counter":
        return _periodic(_COUNTER_PERIOD, offset + seed, size)
    if pattern == "zero":
        return bytes(size)
    if pattern.startswith("byte:"):
        return bytes([int(pattern[5:], 16)]) * size
    if pattern.startswith("text:"):
        return _periodic(pattern[5:].encode(), offset + seed, size)
    if pattern == "random":
        first, last = offset // 8, (offset + size + 7) // 8
        words = b"".join(struct.pack("<Q", _splitmix(seed, w)) for w in range(first, last))
        start = offset - first * 8
        return words[start : start + size]
    raise ValueError(f"unknown pattern {pattern}")


# ------------------------------------------------------------------ log records

LOG_LINE = re.compile(
    r"^(?P<tag>\S+) (?P<severity>[VDIWEF]) (?P<date>\d\d-\d\d) (?P<time>\d\d:\d\d:\d\d)"
    r" +(?P<pid>\d+) +(?P<tid>\d+) (?P<source>[^\]\s]*)\] ?(?P<message>.*)$"
)


@dataclasses.dataclass(frozen=True)
class LogRecord:
    """One line of libbase's stderr logger:
    `trevanolix I 12-22 22:40:01  1234  1234 file.cpp:42] message`.
    A multi-line message gives one record per line, each with the same prefix.
    Lines that are not log records (e.g. an abort message) have severity None."""

    severity: Optional[str]
    message: str
    tag: str = ""
    date: str = ""
    time: str = ""
    pid: int = 0
    tid: int = 0
    source: str = ""
    line: str = ""


def parse_log(text: str) -> list[LogRecord]:
    records = []
    for line in text.splitlines():
        m = LOG_LINE.match(line)
        if m:
            records.append(
                LogRecord(
                    severity=m["severity"],
                    message=m["message"],
                    tag=m["tag"],
                    date=m["date"],
                    time=m["time"],
                    pid=int(m["pid"]),
                    tid=int(m["tid"]),
                    source=m["source"],
                    line=line,
                )
            )
        elif line:
            records.append(LogRecord(severity=None, message=line, line=line))
    return records


# ------------------------------------------------------------------ misc helpers


def wait_until(predicate: Callable[[], object], timeout: float = 5.0, interval: float = 0.01, what: str = "condition"):
    """Polls predicate until it returns a truthy value (returned) or raises TimeoutError."""
    timeout = scaled(timeout)
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent(sig: int) -> Callable[[], None]:
    def preexec():
        _libc.prctl(_PR_SET_PDEATHSIG, sig, 0, 0, 0)

    return preexec


def _tail(path: Path, lines: int = 40) -> str:
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def mounted(path: Path) -> bool:
    target = os.path.realpath(path)
    with open("/proc/self/mountinfo") as f:
        return any(line.split()[4] == target for line in f)


# ------------------------------------------------------------------ control protocol


def quote(word: Union[str, bytes, int]) -> str:
    """Quotes a word for the control protocol (mirror of the simulator's tokenizer)."""
    if isinstance(word, int):
        word = str(word)
    data = word.encode() if isinstance(word, str) else bytes(word)
    if data and all(0x20 < c < 0x7F and c not in b'"\\' for c in data):
        return data.decode()
    out = ['"']
    for c in data:
        if c in b'"\\':
            out.append("\\" + chr(c))
        elif 0x20 <= c < 0x7F:
            out.append(chr(c))
        else:
            out.append(f"\\x{c:02x}")
    out.append('"')
    return "".join(out)


def tokenize(line: str) -> list[str]:
    """Splits a response line the way the simulator's tokenizer does."""
    words, word, quoted, i, started = [], [], False, 0, False
    while i < len(line):
        c = line[i]
        if c in " \t" and not quoted:
            if started:
                words.append("".join(word))
            word, started = [], False
        elif c == '"':
            quoted, started = not quoted, True
        elif c == "\\" and i + 1 < len(line):
            e = line[i + 1]
            i += 1
            if e == "x":
                word.append(chr(int(line[i + 1 : i + 3], 16)))
                i += 2
            else:
                word.append({"n": "\n", "t": "\t", "r": "\r", "0": "\0"}.get(e, e))
            started = True
        else:
            word.append(c)
            started = True
        i += 1
    if started:
        words.append("".join(word))
    return words


def parse_fields(text: str) -> dict:
    """`a=1 b=x` -> {'a': 1, 'b': 'x'} (numbers become ints)."""
    fields = {}
    for word in tokenize(text):
        key, _, value = word.partition("=")
        fields[key] = int(value) if re.fullmatch(r"\d+", value) else value
    return fields


class SimError(Exception):
    """The simulator answered `err ...`."""


@dataclasses.dataclass(frozen=True)
class WriteRecord:
    seq: int
    time: float  # CLOCK_REALTIME seconds, comparable with time.time()
    size: int
    data: bytes  # at most the first 4096 bytes
    result: str  # "ok" or the errno name the write failed with


EventSpec = Union[str, tuple]


def _event_word(event: EventSpec) -> str:
    """(offset, kind[, arg]) or "offset:kind[:arg]" -> protocol text."""
    if isinstance(event, str):
        return event
    return ":".join(str(part) for part in event)


class Sim:
    """A running trvx_sim on DIR/dev (mount), DIR/sysclass/trevanolix (sysfs class dir);
    with store=True also the volatile store on DIR/store (a dump directory for the daemon)."""

    def __init__(self, workdir: Union[str, Path], binary: Optional[Path] = None, extra_args: Sequence[str] = (),
                 store: bool = False):
        self.dir = Path(workdir)
        self.store = self.dir / "store" if store else None
        self.dev = self.dir / "dev"
        self.sysclass = self.dir / "sysclass"
        self.sysfs = self.sysclass / "trevanolix"
        self.binary = Path(binary) if binary else sim_binary()
        self.extra_args = list(extra_args)
        # Unix socket paths are limited to 107 bytes; pytest's tmp paths can be longer.
        self._sock_dir = Path(tempfile.mkdtemp(prefix="trvx-"))
        self.control = self._sock_dir / "ctl"
        self.log_path = self.dir / "trvx_sim.log"
        self.proc: Optional[subprocess.Popen] = None
        self._sock: Optional[socket.socket] = None
        self._buf = b""
        self._tmp_count = 0
        self.daemons: list[Daemon] = []

    # -- life cycle

    def start(self, timeout: float = 10.0) -> "Sim":
        if self.binary is None or not self.binary.exists():
            raise FileNotFoundError("trvx_sim not built (ninja -C build trvx_sim, or set TRVX_SIM)")
        self.dev.mkdir(parents=True, exist_ok=True)
        self.sysfs.mkdir(parents=True, exist_ok=True)
        cmd = [str(self.binary), "--mount", str(self.dev), "--sysfs", str(self.sysfs),
               "--control", str(self.control), "-f", *self.extra_args]
        if self.store is not None:
            self.store.mkdir(parents=True, exist_ok=True)
            cmd[1:1] = ["--store", str(self.store)]
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                         preexec_fn=_die_with_parent(signal.SIGTERM))
        # Ready line: printed once the mount is live and the socket listens.
        deadline = time.monotonic() + timeout
        line = b""
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                self.stop()
                raise TimeoutError(f"trvx_sim not ready after {timeout}s: {_tail(self.log_path)}")
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                self.proc.wait(5)
                raise RuntimeError(f"trvx_sim exited ({self.proc.returncode}): {_tail(self.log_path)}")
            line += chunk
        if not line.startswith(b"trvx_sim ready"):
            self.stop()
            raise RuntimeError(f"unexpected trvx_sim output: {line!r}")
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(10.0)
        self._sock.connect(str(self.control))
        return self

    def stop(self, timeout: float = 5.0) -> Optional[int]:
        """Teardown: SIGKILL attached daemons, stop the simulator (it answers held
        requests), then reap the daemons. Idempotent; returns the simulator's exit code."""
        for d in self.daemons:
            d.kill()
        rc = None
        if self._sock:
            self._sock.close()
            self._sock = None
        if self.proc:
            if self.proc.poll() is None:
                self.proc.send_signal(signal.SIGTERM)
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait(timeout)
            rc = self.proc.returncode
            if self.proc.stdout:
                self.proc.stdout.close()
        for mount in (self.dev, self.store):
            if mount is not None and mounted(mount):
                subprocess.run(["umount", "-l", str(mount)], check=False)
        for d in self.daemons:
            d.reap(timeout)
        self.daemons.clear()
        if self._sock_dir.exists():
            for p in self._sock_dir.iterdir():
                p.unlink()
            self._sock_dir.rmdir()
        return rc

    def __enter__(self):
        return self.start() if self.proc is None else self

    def __exit__(self, *exc):
        self.stop()

    # -- raw protocol

    def cmd(self, *words) -> tuple[list[str], str]:
        """Sends one command; returns (data lines, status text after 'ok'). Raises SimError."""
        if self._sock is None:
            raise SimError("simulator not running")
        self._sock.sendall((" ".join(quote(w) for w in words) + "\n").encode())
        lines = []
        while True:
            while b"\n" in self._buf:
                raw, self._buf = self._buf.split(b"\n", 1)
                text = raw.decode(errors="replace")
                if text.startswith("| "):
                    lines.append(text[2:])
                elif text == "ok" or text.startswith("ok "):
                    return lines, text[3:]
                else:
                    raise SimError(f"{' '.join(map(str, words))}: {text}")
            chunk = self._sock.recv(65536)
            if not chunk:
                raise SimError("control connection closed")
            self._buf += chunk

    # -- nodes

    def node_path(self, name: str) -> Path:
        return self.dev / name

    def create_node(self, *names: str) -> None:
        self.cmd("create", *names)

    def remove_node(self, *names: str) -> None:
        self.cmd("remove", *names)

    def list_nodes(self) -> dict[str, dict]:
        lines, _ = self.cmd("list")
        return {f["name"]: f for f in map(parse_fields, lines)}

    def state(self, name: str) -> dict:
        """Queue state and counters: reports, bytes (left to read), pos, open, pollers,
        reads, delivered, eagain, errors, ends, invalidations, writes, faults, queued, maxreq..."""
        return parse_fields(self.cmd("state", name)[1])

    def pending(self, name: str) -> tuple[int, int]:
        s = self.state(name)
        return s["reports"], s["bytes"]

    def wait_state(self, name: str, predicate: Callable[[dict], bool], timeout: float = 5.0, what: str = "") -> dict:
        return wait_until(lambda: (lambda s: s if predicate(s) else None)(self.state(name)), timeout,
                          what=what or f"state of {name}")

    def wait_consumed(self, name: str, timeout: float = 5.0) -> dict:
        """Until every queued report of the node was read to its end (or dropped)."""
        return self.wait_state(name, lambda s: s["reports"] == 0, timeout, f"{name} drained")

    def wait_open(self, name: str, count: int = 1, polled: bool = True, timeout: float = 5.0) -> dict:
        """Until the node is held open count times (and polled, i.e. in an epoll set)."""
        return self.wait_state(name, lambda s: s["open"] >= count and (not polled or s["pollers"] >= count),
                               timeout, f"{name} opened")

    # -- reports

    def _tmpfile(self, data: bytes) -> Path:
        self._tmp_count += 1
        path = self.dir / f"report-{self._tmp_count}.bin"
        path.write_bytes(data)
        return path

    def queue_report(
        self,
        name: str,
        *,
        raw: Optional[bytes] = None,
        reason: Optional[Union[str, bytes]] = None,
        body: Optional[Union[bytes, int]] = None,
        pattern: Optional[str] = None,
        seed: Optional[int] = None,
        magic: Optional[bytes] = None,
        version: Optional[int] = None,
        header_size: Optional[int] = None,
        coredump_size: Optional[int] = None,
        truncate: Optional[int] = None,
        pieces: Optional[Iterable[int]] = None,
        max_read: Optional[int] = None,
        events: Iterable[EventSpec] = (),
        count: Optional[int] = None,
    ) -> dict:
        """Queues a report; returns {'id', 'length', 'report_count'}.

        raw: the whole stream start as bytes (replaces the generated header; add body= for more).
        body: bytes (served from a file) or a size generated with pattern ('counter', 'zero',
          'random', 'byte:HH', 'text:STR') and seed. Header fields default to a valid header
          with coredump_size = body length. truncate cuts the stream.
        pieces: sizes of the first reads; max_read caps the reads after them.
        events: (offset, kind[, arg]) with kind eagain | stall(ms) | error(errno) | end | delay(ms);
          offset is a number or 'body', 'body+N', 'end', 'end-N'."""
        words: list = ["queue", name]
        if raw is not None:
            words.append("file=" + str(self._tmpfile(raw)) if len(raw) > 4096 else "hex=" + raw.hex())
        if isinstance(body, (bytes, bytearray)):
            words.append(f"bodyfile={self._tmpfile(bytes(body))}")
        elif body is not None:
            words.append(f"body={body}")
        for key, value in (("pattern", pattern), ("seed", seed), ("version", version),
                           ("header_size", header_size), ("coredump_size", coredump_size),
                           ("truncate", truncate), ("max", max_read), ("count", count)):
            if value is not None:
                words.append(f"{key}={value}")
        for key, value in (("reason", reason), ("magic", magic)):
            if value is not None:
                words.append((key + "=").encode() + (value.encode() if isinstance(value, str) else value))
        if pieces is not None:
            words.append("pieces=" + ",".join(str(p) for p in pieces))
        for ev in events:
            words.append("event=" + _event_word(ev))
        return parse_fields(self.cmd(*words)[1])

    def fault(self, name: str, *events: EventSpec) -> None:
        """Node-level events for the next reads, whatever report is current:
        'eagain', ('stall', ms), ('error', 'EIO'), 'end', ('delay', ms)."""
        self.cmd("fault", name, *(_event_word(e) for e in events))

    def clear_faults(self, name: str) -> None:
        self.cmd("fault", name, "clear")

    def clear(self, name: str) -> None:
        """Drops the node's queued reports and faults."""
        self.cmd("clear", name)

    def fail_writes(self, name: str, errno_name: Union[str, int] = "EIO", count: Union[int, str] = 1) -> None:
        """The next `count` writes (or 'always') fail with errno_name; count=0 turns it off."""
        if count == 0:
            self.cmd("failwrite", name, "off")
        else:
            self.cmd("failwrite", name, errno_name, count)

    def fail_opens(self, name: str, errno_name: Union[str, int, None] = "EACCES") -> None:
        """Every open of the node of that name (now or created later) fails with errno_name until
        fail_opens(name, None); state()['openfails'] counts the refused opens."""
        self.cmd("openfault", name, "off" if errno_name is None else errno_name)

    def writes(self, name: str, clear: bool = False) -> list[WriteRecord]:
        lines, _ = self.cmd("writes", name, *(["clear"] if clear else []))
        out = []
        for line in lines:
            f = dict(w.split("=", 1) for w in line.split())
            out.append(WriteRecord(int(f["seq"]), float(f["t"]), int(f["len"]), bytes.fromhex(f["data"]),
                                   f["result"]))
        return out

    # -- sysfs stand-in

    def attr_path(self, name: str) -> Path:
        return self.sysfs / name / "report_count"

    def set_attr(self, name: str, mode: str, value: Union[str, bytes, int, None] = None) -> None:
        """mode: 'auto' (the counter, rewritten per queued report), 'missing', 'empty',
        'fifo' (a FIFO nobody writes), 'content' (value as the whole file), 'count' (set the
        counter to value)."""
        self.cmd("attr", name, mode, *([] if value is None else [value]))

    def read_attr(self, name: str) -> Optional[str]:
        try:
            return self.attr_path(name).read_text()
        except FileNotFoundError:
            return None

    def hold_listings(self, mode: str) -> dict:
        """'on': directory listings wait until 'release'; 'state': {'held': waiting listings}."""
        return parse_fields(self.cmd("holddir", mode)[1])

    @contextlib.contextmanager
    def listings_held(self):
        """Directory listings wait inside the block; wait_listing_held() tells when a reader
        (the daemon's start-up scan) is waiting, its inotify watch already in place."""
        self.hold_listings("on")
        try:
            yield
        finally:
            self.hold_listings("release")

    def wait_listing_held(self, timeout: float = 5.0) -> None:
        wait_until(lambda: self.hold_listings("state")["held"] >= 1, timeout, what="listing held")

    def quit(self) -> None:
        self.cmd("quit")

    # -- the volatile store (Sim(store=True))

    def store_state(self) -> dict:
        """frozen, ops (mutating requests applied), freeze_at, op (the request a freeze stopped),
        cuts, inodes, writes, write_bytes, fsync, fdatasync, fsyncdir."""
        return parse_fields(self.cmd("store")[1])

    def freeze(self, at: Optional[int] = None) -> dict:
        """Freezes the store now, or (at=N) just before its mutating request number N is applied."""
        return parse_fields(self.cmd("freeze", *([] if at is None else [f"at={at}"]))[1])

    def unarm(self) -> dict:
        return parse_fields(self.cmd("freeze", "off")[1])

    def wait_frozen(self, timeout: float) -> dict:
        """Waits up to timeout seconds for a freeze that has stopped a request; returns the state."""
        return parse_fields(self.cmd("waitfrozen", int(timeout * 1000))[1])

    def cut(self, out: Union[str, Path], mode: Optional[str] = None) -> dict:
        """Freezes the store and writes what a power cut now leaves into out (created, or empty):
        mode 'durable' (the synced entries with their synced data), 'live' (every entry, with
        its synced data), None: one of the two at random. The store stays frozen until thaw()."""
        return parse_fields(self.cmd("cut", str(out), *([mode] if mode else []))[1])

    def thaw(self) -> dict:
        return parse_fields(self.cmd("thaw")[1])


# ------------------------------------------------------------------ the daemon

# Runs in the nested namespace: $1 dev mode (bind|tmpfs|host), $2 dev source,
# $3 sysfs class dir ("" keeps the host's), then the command.
_NS_SCRIPT = r"""
set -e
case "$1" in
  bind) mount --bind "$2" /dev ;;
  tmpfs) mount -t tmpfs -o mode=0755 trvx-empty-dev /dev ;;
  host) ;;
esac
if [ -n "$3" ]; then mount --bind "$3" /sys/class; fi
shift 3
exec "$@"
"""


def _ns_command(dev_mode: str, dev_src: str, sysclass: str, argv: Sequence[str]) -> list[str]:
    return ["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", _NS_SCRIPT, "sh",
            dev_mode, dev_src, sysclass, *argv]


class Daemon:
    """build/trevanolix started unchanged in its own mount namespace.

    dev: 'sim' (the Sim's mount over /dev, its sysclass over /sys/class), 'tmpfs'
    (an empty /dev), or a directory to bind over /dev. stderr (the log) goes to
    DIR/NAME.log, stdout to DIR/NAME.out. Env: TZ=UTC, ANDROID_LOG_TAGS='*:v',
    TREVANOLIX_PROPERTY_DIR=DIR/NAME.props unless overridden (None removes a key)."""

    _serial = 0

    def __init__(self, workdir: Union[str, Path], args: Sequence[str] = (), *, sim: Optional[Sim] = None,
                 dev: Union[str, Path] = "sim", sysclass: Optional[Union[str, Path]] = None,
                 env: Optional[dict] = None, binary: Optional[Path] = None, name: Optional[str] = None):
        Daemon._serial += 1
        self.dir = Path(workdir)
        self.name = name or f"daemon{Daemon._serial}"
        self.args = [str(a) for a in args]
        self.sim = sim
        self.binary = Path(binary) if binary else daemon_binary()
        self.log_path = self.dir / f"{self.name}.log"
        self.out_path = self.dir / f"{self.name}.out"
        self.property_dir = self.dir / f"{self.name}.props"
        self.property_dir.mkdir(parents=True, exist_ok=True)
        if dev == "sim":
            if sim is None:
                raise ValueError("dev='sim' needs sim=")
            self._dev = ("bind", str(sim.dev))
            self._sysclass = str(sysclass or sim.sysclass)
        elif dev in ("tmpfs", "host"):
            self._dev = (str(dev), "")
            self._sysclass = str(sysclass) if sysclass else ""
        else:
            self._dev = ("bind", str(dev))
            self._sysclass = str(sysclass) if sysclass else ""
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "TZ": "UTC",
            "ANDROID_LOG_TAGS": "*:v",
            "TREVANOLIX_PROPERTY_DIR": str(self.property_dir),
        }
        for key, value in (env or {}).items():
            if value is None:
                self.env.pop(key, None)
            else:
                self.env[key] = str(value)
        self.proc: Optional[subprocess.Popen] = None

    def set_property(self, key: str, value: Union[str, int]) -> None:
        """The host property layer: one file per key, content = value."""
        (self.property_dir / key).write_text(str(value))

    def start(self) -> "Daemon":
        if self.binary is None or not self.binary.exists():
            raise FileNotFoundError("trevanolix not built (ninja -C build trevanolix, or set TREVANOLIX_BIN)")
        env = dict(self.env)
        argv = target_command(self.binary, *self.args)
        # A preloaded library is meant for the daemon alone: unshare and sh (host programs, of
        # another architecture than a cross-built daemon and its library) start without it.
        if "LD_PRELOAD" in env:
            argv = ["env", "LD_PRELOAD=" + preload_value(env.pop("LD_PRELOAD")), *argv]
        cmd = _ns_command(self._dev[0], self._dev[1], self._sysclass, argv)
        # Inside the namespace /dev may be empty: std streams are opened here.
        with open(self.log_path, "wb") as err, open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env,
                                         cwd=self.dir, preexec_fn=_die_with_parent(signal.SIGKILL))
        if self.sim is not None:
            self.sim.daemons.append(self)
        return self

    @property
    def pid(self) -> int:
        return self.proc.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.proc.poll() if self.proc else None

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout: float = 5.0) -> int:
        """Waits for the exit; raises subprocess.TimeoutExpired."""
        return self.proc.wait(scaled(timeout))

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 5.0) -> int:
        """Sends sig and waits for the exit (SIGKILL after timeout)."""
        if self.running():
            self.proc.send_signal(sig)
        timeout = scaled(timeout)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait(timeout)

    @contextlib.contextmanager
    def stopped(self):
        """SIGSTOP for the block, SIGCONT after it: what happens meanwhile reaches the daemon
        at once when it goes on (events in one read, nodes ready in one wake-up)."""
        os.kill(self.pid, signal.SIGSTOP)
        try:
            yield
        finally:
            os.kill(self.pid, signal.SIGCONT)

    def kill(self) -> None:
        if self.running():
            self.proc.kill()

    def reap(self, timeout: float = 5.0) -> Optional[int]:
        if self.proc is None:
            return None
        try:
            return self.proc.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            return None

    # -- output

    def log_text(self) -> str:
        return self.log_path.read_text(errors="replace") if self.log_path.exists() else ""

    def stdout_text(self) -> str:
        return self.out_path.read_text(errors="replace") if self.out_path.exists() else ""

    def records(self) -> list[LogRecord]:
        return parse_log(self.log_text())

    def mark(self) -> int:
        """Position for wait_for_log(since=...): records logged so far."""
        return len(self.records())

    def messages(self, severity: Optional[str] = None) -> list[str]:
        return [r.message for r in self.records() if severity is None or r.severity == severity]

    def wait_for_log(self, pattern: str, timeout: float = 5.0, since: int = 0,
                     severity: Optional[str] = None) -> re.Match:
        """Polls the log until a record (from index `since`) matches the regex; returns the match.
        Fails early with the log tail when the daemon exits."""
        rx = re.compile(pattern)
        timeout = scaled(timeout)
        deadline = time.monotonic() + timeout
        while True:
            exited = not self.running()
            for rec in self.records()[since:]:
                if severity is None or rec.severity == severity:
                    m = rx.search(rec.message)
                    if m:
                        return m
            if exited:
                raise AssertionError(f"{self.name} exited ({self.returncode}) without logging /{pattern}/:\n"
                                     f"{_tail(self.log_path)}")
            if time.monotonic() >= deadline:
                raise AssertionError(f"no log /{pattern}/ within {timeout}s:\n{_tail(self.log_path)}")
            time.sleep(0.01)


@dataclasses.dataclass
class DaemonRun:
    returncode: int
    stdout: str
    log: str

    @property
    def records(self) -> list[LogRecord]:
        return parse_log(self.log)


def run_daemon(workdir: Union[str, Path], args: Sequence[str] = (), *, timeout: float = 10.0,
               dev: Union[str, Path] = "tmpfs", **kwargs) -> DaemonRun:
    """Runs the daemon to its exit without a simulator (empty tmpfs /dev by default),
    for option / usage / exit-code tests. Kills it after timeout and raises."""
    d = Daemon(workdir, args, dev=dev, **kwargs).start()
    timeout = scaled(timeout)
    try:
        rc = d.proc.wait(timeout)
    except subprocess.TimeoutExpired:
        d.stop(signal.SIGKILL)
        raise AssertionError(f"daemon {args} still running after {timeout}s:\n{d.log_text()[-2000:]}")
    return DaemonRun(rc, d.stdout_text(), d.log_text())


# ------------------------------------------------------------------ environment checks


def in_private_mount_ns() -> bool:
    outer = os.environ.get("TREVANOLIX_E2E_OUTER_MNTNS")
    return bool(outer) and outer != os.readlink("/proc/self/ns/mnt")


def ci() -> bool:
    return os.environ.get("CI", "").lower() in ("1", "true", "yes")


def require(ok: bool, reason: str) -> None:
    """Skips the test when a requirement is missing; under CI=true that is a failure."""
    if ok:
        return
    import pytest

    if ci():
        pytest.fail(f"required under CI: {reason}", pytrace=False)
    pytest.skip(reason)


def environment_problem() -> Optional[str]:
    """Why the end-to-end tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (FUSE mounts and mount namespaces)"
    if not in_private_mount_ns():
        return os.environ.get("TREVANOLIX_E2E_NS_ERROR") or "not inside a private mount namespace"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse missing (fuse kernel module)"
    if sim_binary() is None:
        return f"trvx_sim not built under {build_dir()} (set TREVANOLIX_BUILD_DIR or TRVX_SIM)"
    return None
