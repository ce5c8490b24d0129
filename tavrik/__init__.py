"""LR parser generation, finite automata and lexers, with a C++ core.

Each deliverable is an extension module of its own (``tavrik.common.types``,
``tavrik.grammar.grammar``, ...); import the one you need.
"""

__version__ = "0.1.0"
