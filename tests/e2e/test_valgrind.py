"""The real daemon under valgrind memcheck: a start-up scan that prunes, a few hundred reports of
every kind, node churn and failing reads, then the loop ended the legitimate way (a coredump
file that cannot be created), so main returns and memcheck's leak summary means something.

Runs on the normal build only: a sanitizer build cannot run under valgrind."""

from __future__ import annotations

import os
import random
import re
import shlex
import shutil

import pytest

import harness
import reliability as rl

REPORTS = 600
CHURN_ROUNDS, CHURN_BATCH = 8, 10
VALGRIND = ["valgrind", "--error-exitcode=99", "--leak-check=full", "--errors-for-leak-kinds=definite",
            "--show-leak-kinds=definite,indirect,possible", "--num-callers=30"]


def sanitized(binary) -> bool:
    with open(binary, "rb") as f:
        data = f.read()
    return b"__asan_init" in data or b"__ubsan_handle_" in data


@pytest.fixture
def memcheck(tmp_path, daemon_binary):
    """A wrapper that runs the daemon binary unchanged under memcheck; returns (wrapper, log)."""
    harness.require(shutil.which("valgrind") is not None, "valgrind not installed (apt-get install valgrind)")
    if sanitized(daemon_binary):
        pytest.skip(f"{daemon_binary} is a sanitizer build; memcheck runs on the normal build")
    log = tmp_path / "memcheck.log"
    wrapper = tmp_path / "trevanolix-memcheck"
    words = " ".join(shlex.quote(w) for w in [*VALGRIND, f"--log-file={log}", str(daemon_binary)])
    wrapper.write_text(f'#!/bin/sh\nexec {words} "$@"\n')
    wrapper.chmod(0o755)
    return wrapper, log


def test_memcheck_finds_no_error_and_no_leak(sim, tmp_path, memcheck):
    wrapper, log = memcheck
    rng = random.Random(7)
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    for i in range(12):  # the start-up scan indexes these and prunes all but three
        stem = f"modem_2020-01-01_00-00-{i:02d}"
        rl.crashinfo(dump_dir, stem).write_text("crash_reason: stored\n")
        rl.coredump(dump_dir, stem).write_bytes(b"x")
        os.utime(rl.crashinfo(dump_dir, stem), (1577836800 + i,) * 2)
    nodes = ["trvx_modem", "trvx_adsp", "trvx_gpu", "trvx_wlan"]
    sim.create_node(*nodes)
    sim.set_attr("trvx_wlan", "missing")
    d = harness.Daemon(tmp_path, ["-d", str(dump_dir), "-c", "3"], sim=sim, binary=wrapper).start()
    harness.wait_until(lambda: all(s["pollers"] for s in sim.list_nodes().values()), timeout=30,
                       what="nodes polled under memcheck")
    assert d.messages("V").count("remove: " + str(rl.coredump(dump_dir, "modem_2020-01-01_00-00-00"))) == 1

    follow = rl.LogFollower(d.log_path)
    handled = {"n": 0}

    def pump():
        rl.alive(d)
        for m in follow.new():
            if m.startswith("register_artifacts: ") or m.startswith(rl.BAD_HEADER_ERRORS):
                handled["n"] += 1

    valid = 0
    for k in range(REPORTS):
        kind = rl.MALFORMED_KINDS[k // 10 % 4] if k % 10 == 9 else "valid"
        rep = rl.Report(k, rng.choice(nodes), kind, rl.body_size(rng))
        rl.queue(sim, rng, rep)
        valid += kind == "valid"
        if k % 100 == 99:
            harness.wait_until(lambda: pump() or handled["n"] >= k + 1, timeout=60, what=f"{k + 1} reports handled")
    for r in range(CHURN_ROUNDS):
        batch = [f"trvx_churn{r}_{i}" for i in range(CHURN_BATCH)]
        mark = d.mark()
        rl.watch(sim, d, *batch, since=mark)
        sim.remove_node(*batch)
        harness.wait_until(lambda: d.log_text().count("del dev: trvx_churn") == (r + 1) * CHURN_BATCH,
                           timeout=30, what="churn deleted")
    harness.wait_until(lambda: sum(m.startswith("register_artifacts: ") for m in d.messages("V")) == 12 + valid,
                       timeout=60, what="every valid report registered")
    sim.fault("trvx_gpu", *[("error", "EIO")] * 20)
    harness.wait_until(lambda: sim.state("trvx_gpu")["faults"] == 0, timeout=30, what="failing reads")
    # A node deleted while its report is being read.
    sim.queue_report("trvx_adsp", reason="deleted meanwhile", body=1 << 20, events=[("body+262144", "delay", 500)])
    sim.wait_state("trvx_adsp", lambda s: s["pos"] >= 288 + 262144, timeout=30, what="held mid-body")
    sim.remove_node("trvx_adsp")
    d.wait_for_log(r"^del dev: trvx_adsp", timeout=30)
    assert d.running()
    registered = sum(m.startswith("register_artifacts: ") for m in d.messages("V"))
    assert registered == 12 + valid + 1

    # The legitimate end of the loop: the next coredump file cannot be created; main returns 1.
    shutil.rmtree(dump_dir / "coredump")
    sim.queue_report("trvx_modem", reason="the last one", body=1000)
    status = d.wait(60)
    text = log.read_text()
    summary = re.search(r"ERROR SUMMARY: (\d+) errors", text)
    assert summary, text[-3000:]
    definitely = re.search(r"definitely lost: ([\d,]+) bytes in ([\d,]+) blocks", text)
    assert summary.group(1) == "0", text[-6000:]
    assert definitely is None or definitely.group(1) == "0", text[-6000:]
    assert status == 1, f"exit status {status}\n{text[-3000:]}"
    heap = re.search(r"total heap usage: ([\d,]+) allocs, ([\d,]+) frees", text)
    print(f"\nmemcheck: {REPORTS} reports, {CHURN_ROUNDS * CHURN_BATCH} node creations; "
          f"errors 0; {heap.group(0) if heap else ''}; "
          f"definitely lost {definitely.group(1) if definitely else 0} bytes")
