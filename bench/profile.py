"""Where the daemon's time goes (perf, software clock): during the start-up scan over 20,000
stored reports and during one 1 GiB capture. Optional: skipped when perf is missing or refuses."""

from __future__ import annotations

import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

from common import GiB, Rig, spawn_on
import capture
import startup

# User-space entry points of the system calls that matter here (glibc's names).
SYSCALLS = {
    "unlink": r"^__GI___unlink$|^unlink$",
    "stat": r"fstatat|^__GI___stat$|^stat$",
    "getdents": r"getdents",
    "open": r"^__libc_open64$|^open64$|^__GI___open|^__open64|^__GI___libc_open$|^__libc_open$",
    "read": r"^__GI___libc_read$|^read$|^__libc_read$",
    "write": r"^__GI___libc_write$|^write$|^__libc_write$",
    "epoll_ctl": r"^epoll_ctl$",
    "close": r"^__close$|^close$|^__GI___close$",
    "epoll_wait": r"^epoll_wait$",
}
# Kernel functions (children included) that explain a system call's cost.
KERNEL = {
    "path walk": r"^__filename_parentat$|^filename_lookup$",
    "evict": r"^evict$",
    "fuse request": r"^fuse_simple_request$|^__fuse_simple_request$|^fuse_request_send$|^__fuse_request_send$",
    "tmpfs write": r"^shmem_file_write_iter$|^generic_perform_write$",
}


def _report(data: Path, comm: str = "trevanolix") -> dict:
    """Shares of the daemon's samples (percent of its own samples) by object file, and by system
    call entry point (children included)."""
    base = ["perf", "report", "-i", str(data), "--stdio", "-g", "none"]
    dso = subprocess.run(base + ["--no-children", "--sort", "comm,dso"], capture_output=True, text=True).stdout
    shares = {}
    for line in dso.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+(\S+)\s+(\S+)", line)
        if m and m.group(2) == comm:
            shares[m.group(3)] = float(m.group(1))
    total = sum(shares.values())
    if not total:
        return {"dso": {}, "calls": {}, "kernel": {}}
    shares = {k: 100 * v / total for k, v in shares.items()}
    sym = subprocess.run(base + ["--children", "--sort", "comm,sym"], capture_output=True, text=True).stdout
    calls, kernel = {}, {}
    for line in sym.splitlines():
        m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+(\S+)\s+\[([.k])\]\s+(.+)$", line)
        if not m or m.group(3) != comm:
            continue
        name, share = m.group(5).strip(), 100 * float(m.group(1)) / total
        for key, rx in (SYSCALLS if m.group(4) == "." else KERNEL).items():
            if re.search(rx, name):
                target = calls if m.group(4) == "." else kernel
                target[key] = target.get(key, 0.0) + share if key == "path walk" else max(target.get(key, 0.0), share)
    return {"dso": shares, "calls": calls, "kernel": kernel}


class _CpuRecorder:
    """perf record of everything on one CPU (the daemon is pinned there); the report keeps the
    daemon's samples only. Nothing is started under perf, so nothing can outlive it."""

    def __init__(self, cpu: int, data: Path, driver_cpu: int):
        with spawn_on(driver_cpu):
            self.proc = subprocess.Popen(["perf", "record", "-q", "-F", "20000", "-g", "-C", str(cpu), "-o",
                                          str(data)], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
        time.sleep(0.5)

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def available() -> bool:
    if not shutil.which("perf"):
        return False
    probe = subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", "/dev/null", "--", "true"],
                           capture_output=True)
    return probe.returncode == 0


def profile(workdir: Path, cpus, log=print) -> dict:
    if not available():
        log("  perf missing or not permitted: no profile")
        return {}
    out = {}
    with Rig(workdir, cpus, nodes=["trvx_ready"], start_daemon=False, log_tags="*:i") as rig:
        dump_dir = rig.dir / "scan-dumps"
        startup.make_dataset(dump_dir, 20000)
        data = rig.dir / "scan.perf"
        rec = _CpuRecorder(cpus.subject, data, cpus.driver)
        try:
            startup.run_daemon(rig, dump_dir)
        finally:
            rec.stop()
        out["scan"] = _report(data)
    with Rig(workdir / "capture", cpus, nodes=[capture.NODE, capture.DD_NODE]) as rig:
        capture.daemon_capture(rig, 16 << 20)
        data = rig.dir / "capture.perf"
        rec = _CpuRecorder(cpus.subject, data, cpus.driver)
        try:
            capture.daemon_capture(rig, GiB)
        finally:
            rec.stop()
        out["capture"] = _report(data)
    with Rig(workdir / "churn", cpus, nodes=["trvx_anchor"], log_tags="*:i") as rig:
        data = rig.dir / "churn.perf"
        rec = _CpuRecorder(cpus.subject, data, cpus.driver)
        try:
            for i in range(300):
                name = f"trvx_p{i:04d}"
                rig.sim.create_node(name)
                rig.log.wait_for(rf"add dev: {name}, fd:", alive=rig.daemon.running)
                rig.sim.remove_node(name)
                rig.log.wait_for(rf"del dev: {name}, fd:", alive=rig.daemon.running)
        finally:
            rec.stop()
        out["churn"] = _report(data)
    for key, res in out.items():
        top = ", ".join(f"{k} {v:.1f}%" for k, v in sorted(res["dso"].items(), key=lambda x: -x[1])[:4])
        calls = ", ".join(f"{k} {v:.1f}%" for k, v in sorted(res["calls"].items(), key=lambda x: -x[1]))
        kern = ", ".join(f"{k} {v:.1f}%" for k, v in sorted(res["kernel"].items(), key=lambda x: -x[1]))
        log(f"  {key}: {top}; entry points (with children): {calls}; kernel: {kern}")
    return out
