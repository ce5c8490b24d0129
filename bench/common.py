"""Shared pieces of the benchmark suites: timing, results and peak memory.

A suite is a module ``bench/suite_<name>.py`` with a function ``run(repeats: int) ->
list[Result]``. The runner (``python -m bench``) imports every suite, prints one table and
writes the figures to JSON; ``--check`` fails when a result misses its target.
"""

from __future__ import annotations

import gc
import statistics
import time
from dataclasses import dataclass, field
from typing import Callable


@dataclass
class Result:
    """One workload: our median time and each peer's, measured in the same run."""

    suite: str
    workload: str
    ours: float                                   # seconds (median)
    peers: dict[str, float] = field(default_factory=dict)  # peer name -> seconds (median)
    # peer name -> minimum speed-up (peer time / our time) this workload must reach
    targets: dict[str, float] = field(default_factory=dict)
    # absolute limits on our own figures, e.g. {"ours": 0.1} for "under 100 ms"
    limits: dict[str, float] = field(default_factory=dict)
    info: dict[str, object] = field(default_factory=dict)  # state counts, tokens/s, ...

    def ratio(self, peer: str) -> float:
        return self.peers[peer] / self.ours if self.ours > 0 else float("inf")

    def misses(self) -> list[str]:
        out = []
        for peer, want in self.targets.items():
            if peer not in self.peers:
                out.append(f"{self.workload}: {peer} was not measured")
            elif self.ratio(peer) < want:
                out.append(f"{self.workload}: {self.ratio(peer):.1f}x {peer}, target {want:g}x")
        for key, limit in self.limits.items():
            value = self.ours if key == "ours" else self.info.get(key)
            if value is None or value > limit:
                out.append(f"{self.workload}: {key} = {value}, limit {limit:g}")
        return out


def median_time(fn: Callable[[], object], repeats: int, setup: Callable[[], object] | None = None) -> float:
    """Median wall time of ``fn()`` over ``repeats`` runs (``setup()`` runs untimed before each)."""
    times = []
    for _ in range(max(1, repeats)):
        if setup is not None:
            setup()
        gc.collect()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
