"""Repeated compilations, successful and failing, keep neither references nor memory."""
import gc
import sys
import tracemalloc

import pytest

import tavrik.regex.brennic as b
from tavrik.regex.engine import RegexEngine, RegexParsingException


def _growth_per_round(fn, n, rounds=3):
    for _ in range(n // 4):
        fn()
    gc.collect()
    tracemalloc.start()
    try:
        out = []
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(rounds):
            for _ in range(n):
                fn()
            gc.collect()
            after = tracemalloc.get_traced_memory()[0]
            out.append(after - before)
            before = after
        return out
    finally:
        tracemalloc.stop()


def _quiet(text):
    def run():
        try:
            RegexEngine.Parse(text)
        except (ValueError, NotImplementedError, RegexParsingException):
            pass
    return run


@pytest.mark.parametrize("text", ["(a|b)*c[^x]{1,3}", "a{x,1}", "a{1,2000}", "(a", "a\x80", ""])
def test_compilations_do_not_leak(text):
    witness = "".join(["(a|b)*", "c[^x]{1,3}"]) if text.startswith("(a|b)") else text
    fn = _quiet(witness)
    fn()  # the shared lexer keeps the last text it was given
    before = sys.getrefcount(witness)
    grown = _growth_per_round(fn, 300)
    assert sys.getrefcount(witness) == before
    assert min(grown) <= 32768, grown


def test_trees_and_node_automata_do_not_leak():
    def fn():
        r = b.RepeatPatternAST(b.OrAST(b.CharAST("a", 1, 1), b.ConstantRegexAST("\\d", 1, 1), 1, 1),
                               b.StringAST("1", 1, 1), b.StringAST("2", 1, 1), 1, 1)
        r.automaton
    assert min(_growth_per_round(fn, 300)) <= 32768
