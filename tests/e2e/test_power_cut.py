"""Power cuts at random points of a stream of captures, through the simulator's volatile store:
what every cut leaves must hold every report that was announced, whole (see powercut.py).

TREVANOLIX_POWERCUT_SCALE=full runs the long version (more cuts, bodies up to 24 MiB, at most
15 minutes); TREVANOLIX_POWERCUT_SEED=N repeats a run."""

from __future__ import annotations

import os
import random

import pytest

import harness
import powercut
import reliability as rl


def seeded_rng() -> random.Random:
    seed = int(os.environ.get("TREVANOLIX_POWERCUT_SEED", random.SystemRandom().randrange(1 << 32)))
    print(f"\nTREVANOLIX_POWERCUT_SEED={seed}")
    return random.Random(seed)


def report(outcome: powercut.Outcome) -> str:
    shown = "\n".join(str(v) for v in outcome.violations[:12])
    more = len(outcome.violations) - 12
    return f"{outcome.summary()}\n{shown}" + (f"\n... and {more} more" if more > 0 else "")


def test_every_announced_report_survives_a_power_cut_whole(store_sim, tmp_path, daemon_binary):
    scale = powercut.scale_from_env()
    rng = seeded_rng()
    daemon = rl.start_watched(tmp_path, "-c", str(powercut.MAX_COUNT), sim=store_sim, dump_dir=store_sim.store,
                              make_dirs=False, nodes=powercut.NODES, binary=daemon_binary, name="daemon")
    outcome = powercut.run(store_sim, daemon, tmp_path, scale, rng)
    print(outcome.summary())
    print("store:", store_sim.store_state())
    assert not outcome.violations, report(outcome)
    assert outcome.cuts >= (200 if scale.budget is None else 1), outcome.summary()
    for point in ("before a copy", "during a copy", "between the two files", "in the crashinfo file",
                  "while pruning", "at a random instant"):
        assert outcome.points[point] > 0, f"no cut {point}: {outcome.summary()}"
    assert daemon.running()


@pytest.mark.preload
def test_the_power_cuts_catch_a_daemon_whose_syncs_do_nothing(store_sim, tmp_path, daemon_binary):
    shim = harness.shim_library("nosync")
    assert shim is not None, "libnosync.so not built (tests/shims)"
    daemon = rl.start_watched(tmp_path, "-c", str(powercut.MAX_COUNT), sim=store_sim, dump_dir=store_sim.store,
                              make_dirs=False, nodes=powercut.NODES, binary=daemon_binary, name="daemon",
                              env={"LD_PRELOAD": str(shim)})
    outcome = powercut.run(store_sim, daemon, tmp_path, powercut.SCALES["ci"], seeded_rng(),
                           stop_after_violations=1)
    print(report(outcome))
    # The shim reached the daemon: the store never saw a sync.
    state = store_sim.store_state()
    assert (state["fsync"], state["fdatasync"], state["fsyncdir"]) == (0, 0, 0), state
    assert outcome.violations, f"the power cuts found nothing with syncs turned off: {outcome.summary()}"
    # Found by a cut after reports were announced, on a named property, not at start-up.
    assert outcome.cuts > 0
    assert {v.prop for v in outcome.violations} <= {"P1", "P2"}, report(outcome)
    assert daemon.running()
