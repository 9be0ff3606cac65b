"""The suite passes wherever its tree lives. A user's clone may sit under a directory that only its
owner may enter (`mktemp -d`, a home directory of mode 0700 or 0750), on a path with spaces, or on
one longer than a Unix socket's path may be, and $TMPDIR with it. Here the tree and its build are
bound at such a place, in a mount namespace of their own, $TMPDIR is in the private directory, and
a small part of the suite runs from there: one test for each way a test can depend on where the
tree is."""

from __future__ import annotations

import os
import subprocess
import sys

import harness

# Each: a test of the suite, and what it does with the tree's path.
PART = [
    ("test_report.py::test_permission_problem", "runs a program of the build as another user"),
    ("test_power_cut.py::test_the_power_cuts_catch_a_daemon_whose_syncs_do_nothing",
     "preloads a library of the build (LD_PRELOAD splits at spaces)"),
    ("test_retention_settings.py::test_rate_cap_drops_coredumps_over_a_sliding_hour",
     "preloads another library of the build, with a file it names in the environment"),
    ("test_valgrind.py::test_memcheck_finds_no_error_and_no_leak", "starts the daemon through a script it writes"),
    ("test_harness.py", "starts the simulator and the daemon from the build"),
]

# The docs' workstation commands (test_readme.py) are not among them: they build in the tree, which
# here is the caller's own.

# Binds the tree ($1) and the build ($2) read-only at $3 and $4, then runs the rest from $3: the part
# reads them and writes nothing there.
BIND_AND_RUN = r"""
mount --bind "$1" "$3" && mount -o remount,bind,ro "$3" &&
mount --bind "$2" "$4" && mount -o remount,bind,ro "$4" &&
cd "$3" && shift 4 && exec "$@"
"""


def test_the_suite_runs_from_a_private_directory_on_a_long_path_with_spaces(tmp_path, request):
    os.chmod(tmp_path, 0o700)
    where = tmp_path / "only its owner may enter" / "a long directory name, with spaces in it, and more"
    tree, build = where / "trevanolix clone", where / "trevanolix clone build"
    tree.mkdir(parents=True)
    build.mkdir()
    assert len(str(build / "tests" / "sim" / "trvx_sim")) > 108  # longer than a Unix socket's path

    # $TMPDIR in the private directory too (on a short path: the simulator's socket goes there):
    # no test may need other users to reach it.
    (tmp_path / "t").mkdir()
    env = dict(os.environ, TREVANOLIX_BUILD_DIR=str(build), TMPDIR=str(tmp_path / "t"))
    for key in ("TREVANOLIX_BIN", "TREVANOLIX_REPORT_BIN"):  # the copies under test come from the build
        env.pop(key, None)
    # What this run leaves out (the emulated step's list) the part leaves out too.
    deselect = [f"--deselect={node}" for node in request.config.getoption("deselect") or []]
    pytest = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--basetemp={tmp_path / 'basetemp'}",
              *deselect, *(f"tests/e2e/{test}" for test, _ in PART)]
    r = subprocess.run(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", BIND_AND_RUN, "sh",
                        harness.REPO_ROOT, harness.build_dir(), tree, build, *pytest],
                       env=env, capture_output=True, text=True, timeout=harness.scaled(600))
    assert r.returncode == 0, r.stdout[-6000:] + r.stderr[-2000:]
