"""Symbols that move together (equal columns) are run as one by subset construction and
minimisation and expanded afterwards: results must be exactly those of running every symbol,
including the order of the transition entries."""

import hashlib
import itertools

import pytest

from tavrik.automaton.automaton import DFA, NFA, State
from tavrik.regex.engine import RegexEngine


def _fingerprint(dfa):
    text = repr((dfa.start_state.id, [(s.id, s.is_accept) for s in dfa.states], list(dfa._trans_func.entries),
                 dfa.id))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


# Recorded from the construction that ran every symbol on its own; the same under any hash seed.
@pytest.mark.parametrize("pattern, fingerprint", [
    ("[ac]x|[bd]y", "8cf8e7a5366765f2"),           # classes that interleave in symbol order
    ("[a-z]+[0-9]*|[a-f0-9]+", "6ccb1f75248a82c8"),  # classes split by an overlapping range
    (r"\w+@\w+(\.\w+)*", "7565b9634ed98efe"),
    ("(a|c)*b(a|c)", "bc9bd4b5bf7334c9"),
    (r'[^\"]*\S', "e3c7ed4b1fbca776"),             # 99 and 94 symbols, one differing column
    ("[a-cx-z]?[b-y]", "3425dcc5281625e7"),
])
def test_compiled_automata_are_those_of_every_symbol_run_alone(pattern, fingerprint):
    assert _fingerprint(RegexEngine.Parse(pattern)) == fingerprint


def _entries_by_state(dfa):
    rows = {}
    for src, sym, dst in dfa._trans_func.items:
        rows.setdefault(src, []).append((sym, dst))
    return rows


def test_subset_construction_expands_each_class_in_symbol_order():
    # a and c lead to the same places everywhere, so do b and d; e differs from both
    n = NFA("s", "s", {"a", "b", "c", "d", "e"})
    s, p, q, f = n.start_state, State("p", "p"), State("q", "q"), State("f", "f", True)
    for x in "ac":
        n.add_transition(s, p, x)
        n.add_transition(q, f, x)
    for x in "bd":
        n.add_transition(s, q, x)
        n.add_transition(p, f, x)
    n.add_transition(s, f, "e")
    n.add_epsilon_transition(p, q)
    d = n.to_deterministic()
    rows = _entries_by_state(d)
    for src, row in rows.items():
        syms = [x for x, _ in row]
        assert syms == sorted(syms), src
        targets = dict(row)
        assert targets.get("a") == targets.get("c") and targets.get("b") == targets.get("d")
    words = {"".join(w) for k in range(4) for w in itertools.product("abcde", repeat=k)}
    accepted = {w for w in words if d.accept(list(w))}
    assert accepted == {"e", "ab", "ad", "cb", "cd", "aa", "ac", "ca", "cc", "ba", "bc", "da", "dc"}


def test_minimisation_with_equal_columns_keeps_the_partition():
    # complete DFA over {a, b, c, d}: a/c and b/d have equal columns; 1 and 2 are equivalent
    d = DFA("0", "0", {"a", "b", "c", "d"})
    st = [d.start_state] + [State(str(i), str(i), i == 3) for i in range(1, 5)]
    table = {0: (1, 2), 1: (3, 4), 2: (3, 4), 3: (4, 4), 4: (4, 4)}
    for i, (on_ac, on_bd) in table.items():
        for x in "ac":
            d.add_transition(st[i], st[on_ac], x)
        for x in "bd":
            d.add_transition(st[i], st[on_bd], x)
    m = d.minimize()
    assert len(m.states) == 4
    merged = {frozenset(x.id for x in s.value) for s in m.states}
    assert frozenset({"1", "2"}) in merged
    for src, row in _entries_by_state(m).items():
        assert [x for x, _ in row] == ["a", "b", "c", "d"]
        targets = dict(row)
        assert targets["a"] == targets["c"] and targets["b"] == targets["d"]
