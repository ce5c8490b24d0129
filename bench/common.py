"""Shared pieces of the benchmark suites: timing, results and peak memory.

A suite is a module ``bench/suite_<name>.py`` with a function ``run(repeats: int) ->
list[Result]``. The runner (``python -m bench``) imports every suite, prints one table and
writes the figures to JSON; ``--check`` fails when a result misses its target.

A suite measures its peers even when this library's modules cannot be imported yet: such a
result has ``ours = None`` and says why in ``unavailable``, and it counts as a miss.
"""

from __future__ import annotations

import gc
import json
import math
import statistics
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

ROOT = Path(__file__).resolve().parent.parent


@dataclass
class Result:
    """One workload: our median time and each peer's, measured in the same run."""

    suite: str
    workload: str
    ours: float | None                            # seconds (median); None: not measured
    peers: dict[str, float] = field(default_factory=dict)  # peer name -> seconds (median)
    # peer name -> minimum speed-up (peer time / our time) this workload must reach
    targets: dict[str, float] = field(default_factory=dict)
    # absolute limits on our own figures, e.g. {"ours": 0.1} for "under 100 ms"
    limits: dict[str, float] = field(default_factory=dict)
    info: dict[str, object] = field(default_factory=dict)  # state counts, tokens/s, ...
    unavailable: str | None = None  # why our side could not run (a module not built yet)
    error: str | None = None        # our side ran but failed: the exception, as text

    def ratio(self, peer: str) -> float | None:
        if self.ours is None or peer not in self.peers:
            return None
        return self.peers[peer] / self.ours if self.ours > 0 else math.inf

    def misses(self) -> list[str]:
        if self.unavailable is not None:
            return [f"{self.workload}: not available ({self.unavailable})"]
        if self.error is not None:
            return [f"{self.workload}: failed ({self.error})"]
        out = []
        for peer, want in self.targets.items():
            ratio = self.ratio(peer)
            if ratio is None:
                out.append(f"{self.workload}: {peer} was not measured")
            elif ratio < want:
                out.append(f"{self.workload}: {ratio:.1f}x {peer}, target {want:g}x")
        for key, limit in self.limits.items():
            value = self.ours if key == "ours" else self.info.get(key)
            if value is None or value > limit:
                shown = "not measured" if value is None else f"{value:.4g}"
                out.append(f"{self.workload}: {key} = {shown}, limit {limit:g}")
        return out


def median_time(fn: Callable[[], object], repeats: int, setup: Callable[[], object] | None = None,
                check: Callable[[object], object] | None = None) -> float:
    """Median wall time of ``fn()`` over ``repeats`` runs (``setup()`` runs untimed before each).

    The cyclic garbage collector is off while ``fn`` runs, as in ``timeit``: its pauses grow
    with everything else alive in the process and would blur the comparison. What ``fn``
    returns is released after the clock has stopped (freeing a large tree is not part of
    building it), and handed to ``check`` first when one is given.
    """
    times = []
    for _ in range(max(1, repeats)):
        if setup is not None:
            setup()
        gc.collect()
        was_enabled = gc.isenabled()
        gc.disable()
        try:
            start = time.perf_counter()
            result = fn()
            times.append(time.perf_counter() - start)
        finally:
            if was_enabled:
                gc.enable()
        if check is not None:
            check(result)
        del result
    return statistics.median(times)


def max_rss_mb() -> float:
    """Peak resident set size of this process so far, in MiB.

    On Linux this is VmHWM, which belongs to the process image: ru_maxrss would carry over
    the peak of the parent that forked a measuring child, not the child's own."""
    try:
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    import resource

    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

def child_command(code: str, *args: str) -> list[str]:
    """The command line of a fresh interpreter that runs ``code`` (``args`` as its
    ``sys.argv[1:]``) on this process's module path, with the benchmarks' own folder last.

    The child thus imports the same build of this library as the runner, wherever it was
    started: in a clone where the package is installed but not built in place, the
    working directory's ./tavrik holds only the Python sources and would hide it."""
    prelude = "import json, sys; sys.path[:] = json.loads(sys.argv.pop(1))\n"
    return [sys.executable, "-c", prelude + code, json.dumps(sys.path + [str(ROOT)]), *args]
