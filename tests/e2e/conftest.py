"""pytest set-up for the end-to-end tests (run with /usr/bin/python3 -m pytest).

The whole session runs in a private mount namespace: when this file is loaded
outside one, the same pytest command is re-executed under
`unshare --mount --propagation private`, so every FUSE mount of the simulator
dies with the namespace. Without root (or without namespaces) the tests are
skipped with the reason; with CI=true such a skip is an error instead.
"""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import harness  # noqa: E402

_OUTER = "TREVANOLIX_E2E_OUTER_MNTNS"
_NS_ERROR = "TREVANOLIX_E2E_NS_ERROR"


def _reexec_in_private_namespace(config) -> None:
    if os.geteuid() != 0 or harness.in_private_mount_ns() or os.environ.get(_NS_ERROR):
        return
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        os.environ[_NS_ERROR] = "cannot create a mount namespace: " + (probe.stderr.strip() or "unshare failed")
        return
    env = dict(os.environ)
    env[_OUTER] = os.readlink("/proc/self/ns/mnt")
    # pytest captures fds 1/2 while it loads conftest files: give the real ones back first.
    capman = config.pluginmanager.getplugin("capturemanager")
    if capman is not None:
        capman.stop_global_capturing()
    sys.stdout.flush()
    sys.stderr.flush()
    os.chdir(config.invocation_params.dir)
    argv = ["unshare", "--mount", "--propagation", "private", "--",
            sys.executable, "-m", "pytest", *config.invocation_params.args]
    os.execvpe("unshare", argv, env)


def pytest_configure(config):
    _reexec_in_private_namespace(config)
    config.addinivalue_line("markers", "preload: runs the daemon with an LD_PRELOAD shim; deselected where a "
                                       "preloaded library cannot work (sanitizer build)")


def pytest_collection_modifyitems(config, items):
    """A sanitizer runtime refuses to start after a preloaded library: there the shim tests are not
    collected at all (not skipped, which CI=true would turn into failures). A cross-built daemon
    under qemu-user gets the shim of its own build, preloaded by its own loader."""
    why = "the daemon is built with AddressSanitizer" if harness.daemon_sanitized() else None
    if why is None:
        return
    dropped = [item for item in items if item.get_closest_marker("preload")]
    if dropped:
        config.hook.pytest_deselected(items=dropped)
        items[:] = [item for item in items if not item.get_closest_marker("preload")]
        print(f"\ndeselected {len(dropped)} LD_PRELOAD test(s): {why}")


require = harness.require


@pytest.fixture(autouse=True)
def _e2e_environment():
    problem = harness.environment_problem()
    require(problem is None, problem or "")


@pytest.fixture
def sim(tmp_path):
    """A started simulator on tmp_path/dev; torn down with its daemons."""
    s = harness.Sim(tmp_path)
    s.start()
    yield s
    s.stop()


@pytest.fixture
def store_sim(tmp_path):
    """A started simulator with its volatile store mounted on tmp_path/store."""
    s = harness.Sim(tmp_path, store=True)
    s.start()
    yield s
    s.stop()


@pytest.fixture
def daemon_binary():
    path = harness.daemon_binary()
    require(path is not None, f"daemon binary not built ({harness.build_dir()}/trevanolix)")
    return path


@pytest.fixture
def start_daemon(sim, tmp_path, daemon_binary):
    """start_daemon(*args, env=None, **kw) -> harness.Daemon on the `sim` fixture's nodes.
    Teardown (through the sim fixture): SIGKILL, stop the simulator, reap."""
    started = []

    def start(*args, env=None, **kwargs):
        d = harness.Daemon(tmp_path, args, sim=sim, env=env, binary=daemon_binary, **kwargs)
        started.append(d)
        return d.start()

    yield start
    for d in started:
        d.kill()  # reaped by Sim.stop() after the simulator answered what it held


@pytest.fixture
def watched_daemon(sim, tmp_path, daemon_binary):
    """watched_daemon(*args, dump_dir=None, coredump_dir=True, make_dirs=True, props=None, nodes=(),
    **kw) -> harness.Daemon: reliability.start_watched on the `sim` fixture's /dev, in tmp_path
    (d.dump_dir, d.fds[node]). Teardown through the sim fixture: SIGKILL, stop the simulator, reap."""
    import reliability

    def start(*args, **kwargs):
        kwargs.setdefault("binary", daemon_binary)
        return reliability.start_watched(tmp_path, *args, sim=sim, **kwargs)

    return start


@pytest.fixture
def run_daemon(tmp_path, daemon_binary):
    """run_daemon(*args, env=None, timeout=10, dev='tmpfs') -> harness.DaemonRun, no simulator."""

    def run(*args, **kwargs):
        return harness.run_daemon(tmp_path, args, binary=daemon_binary, **kwargs)

    return run


class SmallFs:
    """A size-limited tmpfs on a new directory, mounted in the tests' mount namespace (a daemon's
    namespace is made from it when the daemon starts, so the daemon sees it too)."""

    def __init__(self, path: Path, size: str, options: str = ""):
        self.path = path
        path.mkdir()
        opts = f"size={size}" + (f",{options}" if options else "")
        subprocess.run(["mount", "-t", "tmpfs", "-o", opts, "trvx-small", str(path)], check=True)

    def fill(self):
        """Writes a file named filler until the file system is full."""
        with open(self.path / "filler", "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError as e:
                assert e.errno == 28, e

    def close(self):
        subprocess.run(["umount", "-l", str(self.path)], check=False)


@pytest.fixture
def small_fs(tmp_path):
    """small_fs(size, options="", name="small") -> SmallFs: a tmpfs of that size (with more mount
    options, e.g. "ro" or "nr_inodes=2") on tmp_path/NAME, unmounted after the test."""
    mounted = []

    def make(size, options="", name="small"):
        fs = SmallFs(tmp_path / name, size, options)
        mounted.append(fs)
        return fs

    yield make
    for fs in mounted:
        fs.close()
