"""Entries planted in a dump directory by someone else who may write to it: the kinds, how to
plant each, and a snapshot of a directory outside that nothing may change."""

from __future__ import annotations

import os
import stat
from pathlib import Path

SECRET = b"root:secret-outside-the-dump-directory\n"

# Every kind of entry that is not a file the daemon wrote.
KINDS = ("symlink", "dangling symlink", "fifo", "socket", "directory")
# Device nodes need root (mknod), which the end-to-end tests have.
KINDS_WITH_DEVICE = KINDS + ("device",)


def outside_dir(root: Path) -> Path:
    """A directory beside the dump directory, holding one file a symlink can point at."""
    outside = root / "outside"
    outside.mkdir(exist_ok=True)
    target = outside / "target"
    if not target.exists():
        target.write_bytes(SECRET)
        os.chmod(target, 0o600)
    return outside


def plant(path: Path, kind: str, outside: Path) -> None:
    if kind == "symlink":
        os.symlink(outside / "target", path)
    elif kind == "dangling symlink":
        os.symlink(outside / f"created-through-{path.name}", path)
    elif kind == "fifo":
        os.mkfifo(path)
    elif kind == "socket":
        os.mknod(path, stat.S_IFSOCK | 0o600)  # a socket inode with no listener
    elif kind == "device":
        os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))  # a /dev/null
    elif kind == "directory":
        path.mkdir()
    else:
        raise ValueError(kind)


def snapshot(directory: Path) -> dict:
    """Everything below directory: names, types, inodes, modes, times and contents."""
    entries = {}
    for path in sorted(directory.rglob("*")):
        st = path.lstat()
        content = path.read_bytes() if stat.S_ISREG(st.st_mode) else None
        entries[str(path.relative_to(directory))] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_mode,
                                                     st.st_mtime_ns, st.st_size, content)
    return entries
