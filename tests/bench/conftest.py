import importlib
import importlib.util
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def bench():
    """The benchmark runner and its result type, loaded from the source tree.

    The repository root is not put on sys.path: its ./tavrik would hide the installed
    package for the other tests.
    """
    if "bench" not in sys.modules:
        spec = importlib.util.spec_from_file_location(
            "bench", ROOT / "bench" / "__init__.py",
            submodule_search_locations=[str(ROOT / "bench")])
        module = importlib.util.module_from_spec(spec)
        sys.modules["bench"] = module
        spec.loader.exec_module(module)
    run = importlib.import_module("bench.run")
    common = importlib.import_module("bench.common")
    return run, common.Result
