"""The simulator's volatile store on its own: what each kind of sync makes durable, what the two
extremes of a cut keep, and a freeze that stops a writer at a chosen request."""

from __future__ import annotations

import os
import threading
import time

import pytest

import harness

T0 = 1_600_000_000  # an mtime far from now


def write(path, data: bytes, sync=None):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        os.write(fd, data)
        if sync == "fsync":
            os.fsync(fd)
        elif sync == "fdatasync":
            os.fdatasync(fd)
    finally:
        os.close(fd)


def sync_dir(path):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def snapshot(root):
    """{relative path: (bytes, mtime seconds)} of the regular files under root."""
    out = {}
    for base, _, files in os.walk(root):
        for name in files:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = (f.read(), int(os.stat(path).st_mtime))
    return out


def contents(snap):
    return {path: data for path, (data, _) in snap.items()}


def never_synced(d):
    write(d / "f", b"data")


def data_synced_entry_not(d):
    write(d / "f", b"data", "fdatasync")


def file_and_entry_synced(d):
    write(d / "f", b"data", "fsync")
    sync_dir(d)


def entry_synced_data_not(d):
    write(d / "f", b"data")
    sync_dir(d)


def unlinked_after_sync(d):
    file_and_entry_synced(d)
    os.unlink(d / "f")


def unlink_synced(d):
    unlinked_after_sync(d)
    sync_dir(d)


def rewritten_after_sync(d):
    file_and_entry_synced(d)
    write(d / "f", b"second version")


def in_subdir_only_root_synced(d):
    write(d / "coredump" / "f", b"data", "fsync")
    sync_dir(d)


def in_subdir_synced(d):
    write(d / "coredump" / "f", b"data", "fdatasync")
    sync_dir(d / "coredump")


def renamed_unsynced(d):
    file_and_entry_synced(d)
    os.rename(d / "f", d / "g")


# name: (steps, files after a durable cut, files after a live cut)
CASES = {
    "never synced": (never_synced, {}, {"f": b""}),
    "data synced, entry not": (data_synced_entry_not, {}, {"f": b"data"}),
    "file and entry synced": (file_and_entry_synced, {"f": b"data"}, {"f": b"data"}),
    "entry synced, data not": (entry_synced_data_not, {"f": b""}, {"f": b""}),
    "unlinked after the sync": (unlinked_after_sync, {"f": b"data"}, {}),
    "unlink synced": (unlink_synced, {}, {}),
    "rewritten after the sync": (rewritten_after_sync, {"f": b"data"}, {"f": b"data"}),
    "renamed, not synced": (renamed_unsynced, {"f": b"data"}, {"g": b"data"}),
    "in coredump/, only the root synced": (in_subdir_only_root_synced, {}, {"coredump/f": b"data"}),
    "in coredump/, its entry synced": (in_subdir_synced, {"coredump/f": b"data"}, {"coredump/f": b"data"}),
}


@pytest.mark.parametrize("case", CASES)
def test_what_a_cut_keeps(store_sim, tmp_path, case):
    steps, durable, live = CASES[case]
    steps(store_sim.store)
    for mode, want in (("durable", durable), ("live", live)):
        out = tmp_path / f"cut-{mode}"
        answer = store_sim.cut(out, mode)
        assert answer["mode"] == mode and answer["frozen"] == 1
        assert contents(snapshot(out)) == want, mode
        assert (out / "coredump").is_dir()  # part of the store from the start, durable
        store_sim.thaw()


def test_a_full_fsync_keeps_the_mtime_fdatasync_only_the_data(store_sim, tmp_path):
    d = store_sim.store
    created = int(time.time())
    for name, sync in (("full", "fsync"), ("data", "fdatasync")):
        write(d / name, b"x")
        os.utime(d / name, (T0, T0))
        fd = os.open(d / name, os.O_WRONLY)
        (os.fsync if sync == "fsync" else os.fdatasync)(fd)
        os.close(fd)
    sync_dir(d)
    store_sim.cut(tmp_path / "cut", "durable")
    snap = snapshot(tmp_path / "cut")
    assert snap["full"] == (b"x", T0)
    assert snap["data"][0] == b"x" and abs(snap["data"][1] - created) <= 2  # the time it was created


def test_syncs_reach_the_store_and_big_writes_stay_whole(store_sim):
    before = store_sim.store_state()
    fd = os.open(store_sim.store / "coredump" / "big", os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"y" * (4 << 20))
    os.fdatasync(fd)
    os.fsync(fd)
    os.close(fd)
    sync_dir(store_sim.store / "coredump")
    after = store_sim.store_state()
    delta = {k: after[k] - before[k] for k in ("writes", "write_bytes", "fsync", "fdatasync", "fsyncdir")}
    # The kernel forwards each sync, and writes go in requests of 1 MiB: four, or five when the
    # buffer does not start on a page.
    assert delta == {"writes": delta["writes"], "write_bytes": 4 << 20, "fsync": 1, "fdatasync": 1, "fsyncdir": 1}
    assert 4 <= delta["writes"] <= 5
    assert (store_sim.store / "coredump" / "big").stat().st_size == 4 << 20


def test_a_freeze_stops_a_writer_at_the_chosen_request_until_thawed(store_sim, tmp_path):
    path = store_sim.store / "f"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o644)
    os.fsync(fd)
    sync_dir(store_sim.store)
    ops = store_sim.store_state()["ops"]
    store_sim.freeze(at=ops + 3)  # write, fdatasync, then the second write
    done = []

    def writer():
        os.write(fd, b"one ")
        os.fdatasync(fd)
        os.write(fd, b"two")
        done.append(True)

    t = threading.Thread(target=writer)
    t.start()
    state = store_sim.wait_frozen(5)
    assert state["frozen"] == 1 and state["op"] == "write f" and state["ops"] == ops + 2
    assert store_sim.cut(tmp_path / "cut", "live")["ops"] == ops + 2
    assert contents(snapshot(tmp_path / "cut")) == {"f": b"one "}
    time.sleep(0.1)
    assert not done  # still held
    store_sim.thaw()
    t.join(5)
    assert done
    os.close(fd)
    assert path.read_bytes() == b"one two"


def test_cut_picks_an_extreme_and_wants_an_empty_directory(store_sim, tmp_path):
    modes = set()
    for i in range(16):
        modes.add(store_sim.cut(tmp_path / f"cut{i}")["mode"])
        store_sim.thaw()
    assert modes == {"durable", "live"}
    (tmp_path / "full").mkdir()
    (tmp_path / "full" / "x").write_text("x")
    with pytest.raises(harness.SimError, match="not empty"):
        store_sim.cut(tmp_path / "full")
