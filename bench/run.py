"""Run the benchmark suites: one table, the figures in a JSON file, ``--check`` for targets.

    python -m bench [--check] [--repeats N] [--only SUITE] [--json PATH]
    python bench/run.py ...

Every module ``bench/suite_<name>.py`` is a suite: its ``run(repeats)`` returns a list of
:class:`~bench.common.Result`. A suite that cannot be imported (a module of this library
not built yet) or that fails is reported in the table, never as a crash of the runner; under
``--check`` it counts as a miss, like every result that misses its target.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.machinery
import json
import math
import os
import platform
import sys
import time
import traceback
from dataclasses import asdict
from pathlib import Path
from typing import Callable, Mapping

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
DEFAULT_JSON = HERE / "results.json"
DEFAULT_REPEATS = 5

if __package__ in (None, ""):  # run as a script: make the package importable
    sys.path.insert(0, str(ROOT))
    from bench.common import Result
else:
    from .common import Result

Suite = Callable[[int], list]


def discover() -> dict[str, str]:
    """Suite name -> module name, for every bench/suite_<name>.py."""
    return {path.stem[len("suite_"):]: f"bench.{path.stem}"
            for path in sorted(HERE.glob("suite_*.py"))}


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def run_suite(name: str, suite: Suite | str, repeats: int) -> list[Result]:
    """Run one suite (a callable, or the name of its module); failures become results."""
    try:
        if isinstance(suite, str):
            suite = importlib.import_module(suite).run
        results = list(suite(repeats))
        bad = [r for r in results if not isinstance(r, Result)]
        if bad:
            raise TypeError(f"suite returned {type(bad[0]).__name__}, not Result")
        return results
    except ImportError as exc:
        return [Result(name, "(whole suite)", None, unavailable=_describe(exc))]
    except Exception as exc:
        traceback.print_exc()
        return [Result(name, "(whole suite)", None, error=_describe(exc))]


# --------------------------------------------------------------------------------------
# Formatting


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    if seconds >= 1e-5:
        return f"{seconds * 1e6:.0f} us"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} us"
    return f"{seconds * 1e9:.0f} ns"  # per-call figures


def fmt_value(value: object) -> str:
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            return str(value)
        if value == 0 or 1e-3 <= abs(value) < 1e6:
            return f"{value:.3g}" if abs(value) < 100 else f"{value:.0f}"
        return f"{value:.3g}"
    return str(value)


def status(result: Result) -> str:
    if result.unavailable is not None:
        return "not available"
    if result.error is not None:
        return "FAILED"
    if result.misses():
        return "MISS"
    if result.targets or result.limits:
        return "pass"
    if result.ours is None and "conflict" in result.info:
        return "conflict (expected)"
    return "-"


def _target_text(result: Result) -> str:
    parts = [f">={want:g}x {peer}" for peer, want in result.targets.items()]
    for key, limit in result.limits.items():
        parts.append(f"{key}<{fmt_time(limit)}" if key == "ours" else f"{key}<{limit:g}")
    return ", ".join(parts) or "-"


def table(results: list[Result]) -> str:
    peers: list[str] = []
    for result in results:
        peers += [peer for peer in result.peers if peer not in peers]
    header = ["suite", "workload", "ours", *peers, "target", "status", "info"]
    rows = [header]
    for result in results:
        cells = [result.suite, result.workload, fmt_time(result.ours)]
        for peer in peers:
            if peer not in result.peers:
                cells.append("-")
                continue
            ratio = result.ratio(peer)
            cell = fmt_time(result.peers[peer])
            cells.append(cell if ratio is None else f"{cell} ({fmt_value(ratio)}x)")
        info = ", ".join(f"{key}={fmt_value(value)}" for key, value in result.info.items())
        if result.error is not None:
            info = f"{result.error}; {info}" if info else result.error
        cells += [_target_text(result), status(result), info]
        rows.append(cells)
    widths = [max(len(row[i]) for row in rows) for i in range(len(header) - 1)]
    lines = []
    for row in rows:
        lines.append("  ".join(cell.ljust(width) for cell, width in zip(row, widths))
                     + "  " + row[-1])
        if row is header:
            lines.append("  ".join("-" * width for width in widths) + "  ----")
    return "\n".join(line.rstrip() for line in lines)


def summary(results: list[Result]) -> list[str]:
    """Every miss, with the results that were not available folded into one line per
    suite and reason."""
    out: list[str] = []
    unavailable: dict[tuple[str, str], int] = {}
    for result in results:
        if result.unavailable is not None:
            key = (result.suite, result.unavailable)
            unavailable[key] = unavailable.get(key, 0) + 1
        else:
            out += result.misses()
    for (suite, reason), count in unavailable.items():
        out.append(f"suite {suite}: {count} workload{'s' * (count != 1)} not available ({reason})")
    return out


# --------------------------------------------------------------------------------------
# JSON


def _plain(value):
    """JSON-safe copy: non-finite floats become null."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if value is None or isinstance(value, (bool, int, str)):
        return value
    return str(value)


def _versions() -> dict[str, str | None]:
    from importlib import metadata

    versions: dict[str, str | None] = {}
    for name in ("lark", "ply"):
        try:
            versions[name] = metadata.version(name)
        except metadata.PackageNotFoundError:
            versions[name] = None
    try:
        import tavrik

        versions["tavrik"] = f"{tavrik.__version__} ({Path(tavrik.__file__).parent})"
    except Exception:
        versions["tavrik"] = None
    return versions


def report(results: list[Result], repeats: int) -> dict:
    return _plain({
        "generated": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
        "command": " ".join(sys.argv),
        "repeats": repeats,
        "environment": {
            "python": platform.python_version(),
            "implementation": platform.python_implementation(),
            "platform": platform.platform(),
            "machine": platform.machine(),
            "cpus": os.cpu_count(),
            "versions": _versions(),
        },
        "results": [
            {**asdict(result), "ratios": {peer: result.ratio(peer) for peer in result.peers},
             "status": status(result), "misses": result.misses()}
            for result in results
        ],
    })


# --------------------------------------------------------------------------------------
# Command line


def _arguments(argv, names):
    parser = argparse.ArgumentParser(
        prog="python -m bench",
        description="Benchmarks of this library against its pure-Python peers.")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when a result misses its target")
    parser.add_argument("--repeats", type=int, default=DEFAULT_REPEATS, metavar="N",
                        help=f"runs per measurement, the median counts (default {DEFAULT_REPEATS})")
    parser.add_argument("--only", action="append", metavar="SUITE",
                        help=f"run only this suite (repeatable, or comma-separated): {', '.join(names)}")
    parser.add_argument("--json", type=Path, default=DEFAULT_JSON, metavar="PATH",
                        help="where to write the figures (default bench/results.json)")
    args = parser.parse_args(argv)
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")
    if args.only:
        chosen = [name.strip() for item in args.only for name in item.split(",") if name.strip()]
        unknown = [name for name in chosen if name not in names]
        if unknown:
            parser.error(f"unknown suite {unknown[0]!r}; suites: {', '.join(names)}")
        args.only = chosen
    return args


def main(argv: list[str] | None = None, suites: Mapping[str, Suite | str] | None = None) -> int:
    """Run the suites (by default every discovered one); return the exit status."""
    suites = dict(discover() if suites is None else suites)
    args = _arguments(argv, list(suites))
    chosen = args.only or list(suites)
    results: list[Result] = []
    for name in chosen:
        print(f"running suite {name} ...", file=sys.stderr, flush=True)
        results += run_suite(name, suites[name], args.repeats)
    print(table(results))
    misses = summary(results)
    if misses:
        print("\nMissed targets:")
        for miss in misses:
            print(f"  {miss}")
    args.json.parent.mkdir(parents=True, exist_ok=True)
    args.json.write_text(json.dumps(report(results, args.repeats), indent=2) + "\n",
                         encoding="utf-8")
    print(f"\nFigures written to {args.json}")
    return 1 if args.check and misses else 0


def _use_built_tavrik() -> None:
    """``python -m bench`` puts the working directory first on sys.path. In a clone where
    the package was installed (``pip install .``) but not built in place, ./tavrik holds
    only the Python sources and would hide the installed package: take the clone off the
    path then (the ``bench`` package itself is already imported)."""
    package = ROOT / "tavrik" / "common"
    built = any((package / f"types{suffix}").exists()
                for suffix in importlib.machinery.EXTENSION_SUFFIXES)
    if built or not package.is_dir():
        return
    root = ROOT.resolve()
    sys.path[:] = [entry for entry in sys.path
                   if Path(entry or os.getcwd()).resolve() != root]


def cli() -> None:
    _use_built_tavrik()
    sys.exit(main())


if __name__ == "__main__":
    cli()
