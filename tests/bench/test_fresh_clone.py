"""The benchmarks run from a clone whose package is installed rather than built in place."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import tavrik

ROOT = Path(__file__).resolve().parents[2]


def test_a_suite_runs_from_a_clone_without_built_modules(tmp_path):
    # A fresh clone: the benchmarks and the package's Python sources, no built module, and
    # the library importable from elsewhere (here: wherever this test imports it from). The
    # regex suite starts child interpreters (its import-time row), which must find the same
    # library as the runner rather than the clone's ./tavrik.
    clone = tmp_path / "clone"
    shutil.copytree(ROOT / "bench", clone / "bench",
                    ignore=shutil.ignore_patterns("__pycache__", "results*.json"))
    shutil.copytree(ROOT / "tavrik", clone / "tavrik",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.pyi"))
    installed = str(Path(tavrik.__file__).resolve().parent.parent)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (installed, env.get("PYTHONPATH")) if p)
    if "ASAN_OPTIONS" in env:
        # Under the sanitizer pass: the peers the suite times are third-party modules, some
        # of which keep allocations the leak checker reports; this process checks our leaks.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    out = tmp_path / "results.json"
    done = subprocess.run([sys.executable, "-m", "bench", "--only", "regex", "--repeats", "1",
                           "--json", str(out)], cwd=clone, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    data = json.loads(out.read_text())
    assert installed in data["environment"]["versions"]["tavrik"]
    results = data["results"]
    assert any(r["workload"].startswith("import of tavrik.regex.engine") for r in results)
    failed = {r["workload"]: r.get("error") or r.get("unavailable") for r in results
              if r.get("error") or r.get("unavailable") or r["ours"] is None}
    assert failed == {}
