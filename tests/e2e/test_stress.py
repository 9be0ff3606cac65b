"""The real daemon under load on the simulated driver: 100 nodes (more than the 64 events one
epoll_wait returns), 10,000 reports of mixed sizes of which one in ten is malformed, and 1,000
node creations and deletions while the reports flow.

TREVANOLIX_STRESS_SCALE (default 1) multiplies the number of reports and of node creations;
TREVANOLIX_STRESS_SEED picks another random mix (the seed is in every failure message)."""

from __future__ import annotations

import os
import random
import re
import time
from collections import Counter, defaultdict

import harness
import reliability as rl

SCALE = float(os.environ.get("TREVANOLIX_STRESS_SCALE", "1"))
SEED = int(os.environ.get("TREVANOLIX_STRESS_SEED", "20240611"))
NODES = 100
REPORTS = max(200, int(10_000 * SCALE))
CHURN = max(20, int(1_000 * SCALE))
CHURN_NAMES = 40  # names are reused: created, deleted and created again
CHURN_WINDOW = 8  # churn nodes alive at once
MAX_COUNT = 10
BACKLOG = 400  # reports queued and not yet handled


def plan(rng: random.Random, nodes: list[str]) -> list[rl.Report]:
    """One report per node first (queued while the daemon is stopped), then random nodes;
    exactly one report in ten is malformed, the kinds in turn."""
    reports = []
    for k in range(REPORTS):
        node = nodes[k] if k < len(nodes) else rng.choice(nodes)
        if k % 10 == 9:
            reports.append(rl.Report(k, node, rl.MALFORMED_KINDS[k // 10 % len(rl.MALFORMED_KINDS)]))
        else:
            reports.append(rl.Report(k, node, "valid", rl.body_size(rng)))
    return reports


def test_ten_thousand_reports_on_a_hundred_nodes_with_node_churn(sim, start_daemon, tmp_path):
    rng = random.Random(SEED)
    ctx = f"(seed {SEED}, scale {SCALE})"
    dump_dir = rl.make_dump_dir(tmp_path / "dumps")
    nodes = [f"trvx_s{i:03d}" for i in range(NODES)]
    sim.create_node(*nodes)
    d = start_daemon("-d", str(dump_dir), "-c", str(MAX_COUNT))
    harness.wait_until(lambda: d.log_text().count("add dev: trvx_s") == NODES, timeout=20, what="100 nodes added")
    harness.wait_until(lambda: all(s["pollers"] == 1 for s in sim.list_nodes().values()), timeout=20,
                       what="100 nodes polled")
    baseline = rl.fds(d.pid)

    reports = plan(rng, nodes)
    # More readable nodes than one epoll_wait returns.
    with d.stopped():
        for rep in reports[:NODES]:
            rl.queue(sim, rng, rep)

    # The reports are paced to keep at most BACKLOG unhandled, and a churn node is deleted only
    # once the daemon has added it, so that every creation is seen open.
    follow = rl.LogFollower(d.log_path)
    progress = {"handled": 0}
    adds = Counter()

    def pump():
        rl.alive(d)
        for m in follow.new():
            if m.startswith("register_artifacts: ") or m.startswith(rl.BAD_HEADER_ERRORS):
                progress["handled"] += 1
            elif m.startswith("add dev: trvx_ch"):
                adds[m.split(",")[0][len("add dev: "):]] += 1

    def retire(name, adds_before):
        harness.wait_until(lambda: pump() or adds[name] > adds_before, timeout=20,
                           what=f"daemon adding {name} {ctx}")
        sim.remove_node(name)

    churn_every = max(1, (REPORTS - NODES) // CHURN)
    alive: list[tuple[str, int]] = []
    created = 0
    queued = NODES
    churn_reports: list[rl.Report] = []
    peak = Counter()
    started = time.monotonic()
    for i, rep in enumerate(reports[NODES:]):
        rl.queue(sim, rng, rep)
        queued += 1
        if i % churn_every == 0 and created < CHURN:
            name = f"trvx_ch{created % CHURN_NAMES:02d}"
            pump()
            sim.create_node(name)
            alive.append((name, adds[name]))
            created += 1
            if created % 4 == 0:  # some churn nodes get a report before they go
                r = rl.Report(len(reports) + len(churn_reports), name, "valid", rng.randint(0, 3000))
                rl.queue(sim, rng, r)
                churn_reports.append(r)
                queued += 1
            if len(alive) > CHURN_WINDOW:
                retire(*alive.pop(0))
        if queued - progress["handled"] > BACKLOG:
            harness.wait_until(lambda: pump() or queued - progress["handled"] <= BACKLOG // 2, timeout=30,
                               what=f"daemon keeping up {ctx}")
        if i % 500 == 0:
            for sub, stems in rl.stems_on_disk(dump_dir).items():
                peak[sub] = max(peak[sub], len(stems))
    for entry in alive:
        retire(*entry)
    queued_s = time.monotonic() - started

    valid = defaultdict(list)
    for rep in reports:
        if rep.kind == "valid":
            valid[rep.subsystem].append(rep)
    expected_registrations = sum(len(v) for v in valid.values())
    malformed = [rep for rep in reports if rep.kind != "valid"]

    def stable_registrations():
        return len(re.findall(r"register_artifacts: crashinfo_s\d\d\d_", d.log_text()))

    def drained():
        rl.alive(d)
        for sub, stems in rl.stems_on_disk(dump_dir).items():
            peak[sub] = max(peak[sub], len(stems))
        return stable_registrations() >= expected_registrations and \
            all(s["reports"] == 0 for n, s in sim.list_nodes().items() if n.startswith("trvx_s"))

    harness.wait_until(drained, timeout=120 * max(1.0, SCALE), interval=0.2,
                       what=f"every report on the 100 nodes handled {ctx}")
    # Every churn event is handled once the daemon has added and deleted a node created after them.
    rl.watch(sim, d, "trvx_zz_marker")
    sim.remove_node("trvx_zz_marker")
    d.wait_for_log(r"^del dev: trvx_zz_marker, fd:\d+$")
    total_s = time.monotonic() - started

    assert d.running(), f"daemon exited ({d.returncode}) {ctx}"
    records = d.records()
    messages = [r.message for r in records]

    # -- the index, against a replay of the records
    replay = rl.IndexReplay(dump_dir, MAX_COUNT)
    replay.feed(messages)
    for sub, reps in valid.items():
        assert len(replay.registered[sub]) == len(reps), f"registrations of {sub} {ctx}"
        assert replay.removed[sub] == max(0, len(reps) - MAX_COUNT), f"prunes of {sub} {ctx}"
    by_churn = defaultdict(list)
    for rep in churn_reports:
        by_churn[rep.subsystem].append(rep)
    for sub, stems in replay.registered.items():
        if sub.startswith("ch"):
            assert len(stems) <= len(by_churn[sub]), f"{sub}: more registrations than reports {ctx}"
    on_disk = rl.stems_on_disk(dump_dir)
    expected = replay.expected_on_disk()
    assert {s: v for s, v in on_disk.items() if v} == {s: v for s, v in expected.items() if v}, ctx
    assert max(len(v) for v in on_disk.values()) <= MAX_COUNT
    # Sampled while the reports flowed: a crashinfo file is written before its registration
    # prunes, so one more than max_count may be seen for a moment.
    assert max(peak.values()) <= MAX_COUNT + 1, peak.most_common(3)
    assert rl.coredump_stems(dump_dir) <= set().union(*on_disk.values()), "coredump without crashinfo"

    # -- every surviving file pair holds the last report registered under its stem
    all_reports = {rep.k: rep for rep in reports + churn_reports}
    last_of_stem = {}
    for sub, stems in replay.registered.items():
        order = valid[sub] if sub in valid else None
        for i, stem in enumerate(stems):
            last_of_stem[stem] = order[i] if order else None
    final_count = {name: s["report_count"] for name, s in sim.list_nodes().items()}
    for sub, stems in on_disk.items():
        for stem in stems:
            text = rl.crashinfo(dump_dir, stem).read_text()
            m = re.fullmatch(r"crash_reason: stress report (\d+) on (trvx_\w+)\ncrash_count: (\d+)\n\n", text)
            assert m, f"{stem}: {text!r}"
            rep = all_reports[int(m.group(1))]
            assert rep.subsystem == sub and m.group(2) == rep.node
            if last_of_stem.get(stem) is not None:
                assert rep is last_of_stem[stem], f"{stem} holds report {rep.k}, not {last_of_stem[stem].k} {ctx}"
            # The counter is read at capture time: this report's count or a later one.
            upper = final_count.get(rep.node, sim.state(rep.node)["report_count"])
            assert rep.report_count <= int(m.group(3)) <= upper, f"{stem}: {text!r}"
            core = rl.coredump(dump_dir, stem)
            if rep.size:
                assert core.read_bytes() == harness.expected_body(rep.size, "counter", rep.k % 251), stem

    # -- malformed reports: one invalidation byte each, nothing else written. A header-only
    # report (coredump_size 0) leaves its end of data unread, which the next wake-up takes for
    # a header cut short: one more error and invalidation each (see test_faults.py).
    bad_by_node = Counter(rep.node for rep in malformed)
    header_only = Counter(rep.node for rep in reports if rep.kind == "valid" and rep.size == 0)
    for name in nodes:
        writes = sim.writes(name)
        assert [w.data for w in writes] == [b"\x01"] * (bad_by_node[name] + header_only[name]), f"{name} {ctx}"
        assert all(w.result == "ok" for w in writes)
    errors = [m for m in (r.message for r in records if r.severity == "E")]
    stable_errors = [m for m in errors if not re.search(r"dev:trvx_ch\d\d,", m)]
    bad_header = [m for m in stable_errors if m.startswith(rl.BAD_HEADER_ERRORS)]
    assert len(bad_header) == len(malformed) + sum(header_only.values())
    other = [m for m in errors if not m.startswith(rl.BAD_HEADER_ERRORS)]
    assert other == [], other[:5]
    assert not [r for r in records if r.severity in ("F", None)]

    # -- node churn leaves no descriptor behind, in the daemon or in the driver
    harness.wait_until(lambda: len(rl.fds(d.pid)) <= len(baseline), timeout=5, what="descriptors closed")
    assert sorted(rl.fds(d.pid).values()) == sorted(baseline.values())
    added = sum(m.startswith("add dev: trvx_ch") for m in messages)
    deleted = sum(m.startswith("del dev: trvx_ch") for m in messages)
    assert added == deleted == created, (added, deleted, created)
    for i in range(CHURN_NAMES):
        assert sim.state(f"trvx_ch{i:02d}")["open"] == 0
    body_bytes = sum(rep.size for rep in reports + churn_reports if rep.kind == "valid")
    print(f"\nstress {ctx}: {len(reports) + len(churn_reports)} reports ({len(malformed)} malformed, "
          f"{sum(header_only.values())} header-only, {body_bytes / 1e6:.0f} MB of bodies), "
          f"{created} node creations, {added} watched; queued in {queued_s:.1f}s, all handled in {total_s:.1f}s; "
          f"CPU s: daemon {rl.cpu_seconds(d.pid):.1f}, simulator {rl.cpu_seconds(sim.proc.pid):.1f}, "
          f"test {time.process_time():.1f}")
