"""Benchmarks of this library against its pure-Python peers; run with ``python -m bench``."""
