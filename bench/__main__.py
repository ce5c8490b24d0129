"""``python -m bench``: run the benchmark suites (see bench/run.py)."""

from .run import cli

cli()
