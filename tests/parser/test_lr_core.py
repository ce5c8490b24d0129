"""The compact construction core: canonical collections, LALR(1) lookaheads and the tables
of the three families, checked on textbook grammars and against the item-by-item reference
construction of conftest.py on generated grammars."""

from __future__ import annotations

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


FAMILIES = ["slr", "lr1", "lalr"]

EXPR = """
E -> E + T | T
T -> T * F | F
F -> ( E ) | id
"""
# LALR(1) but not SLR
LVALUE = """
S -> L = R | R
L -> * R | id
R -> L
"""
# LR(1) but not LALR(1)
NOT_LALR = """
S -> a A d | b B d | a B e | b A e
A -> c
B -> c
"""
REDUCE_REDUCE = """
S -> A | B
A -> x
B -> x
"""


def entries_by_key(result):
    return {(s, x): (act, arg) for s, x, act, arg in result["entries"]}


def kernel_of(state):
    return {i for i in state if i[1] > 0 or i[0] == 0}


def test_single_production_collection_and_tables(core, grammar):
    g = grammar("S -> a")
    r = core(g, "slr")
    states = r["states"]
    assert len(states) == 3
    assert set(states[0]) == {(0, 0), (1, 0)}
    assert sorted(map(set, states[1:]), key=len) == [{(0, 1)}, {(1, 1)}] or \
        {frozenset(s) for s in states[1:]} == {frozenset({(0, 1)}), frozenset({(1, 1)})}
    by = entries_by_key(r)
    a, S, end = g.ids["a"], g.ids["S"], g.end
    assert by[(0, a)][0] == by[(0, S)][0] == "SHIFT"
    accept_state = next(i for i, s in enumerate(states) if (0, 1) in s)
    reduce_state = next(i for i, s in enumerate(states) if (1, 1) in s)
    assert by[(accept_state, end)] == ("ACCEPT", None)
    assert by[(reduce_state, end)] == ("REDUCE", 1)
    assert not any(act == "REDUCE" and arg == 0 for act, arg in by.values())


@pytest.mark.parametrize("family", FAMILIES)
def test_expression_grammar_builds_in_every_family(core, grammar, family):
    g = grammar(EXPR)
    r = core(g, family)
    assert r["conflict"] is None
    by = entries_by_key(r)
    # every non-terminal transition stands as a SHIFT entry too
    E = g.ids["E"]
    assert by[(0, E)][0] == "SHIFT"


def test_lvalue_grammar_slr_conflict_and_lalr_lookahead(core, grammar):
    g = grammar(LVALUE)
    r = core(g, "slr")
    kind, state, sym, nxt, prod = r["conflict"]
    assert kind == "SR" and sym == g.ids["="] and prod == g.prod_id("R -> L")
    items = set(r["states"][state])
    assert (g.prod_id("S -> L = R"), 1) in items and (g.prod_id("R -> L"), 1) in items
    assert (g.prod_id("S -> L = R"), 2) in r["states"][nxt]
    for family in ("lr1", "lalr"):
        assert core(g, family)["conflict"] is None
    la = core(g, "lalr")["lookaheads"][state]
    found = {(p, d): set(l) for p, d, l in la}
    assert found[(g.prod_id("R -> L"), 1)] == {g.end}


def test_lr1_grammar_that_is_not_lalr(core, grammar):
    g = grammar(NOT_LALR)
    assert core(g, "lr1")["conflict"] is None
    kind, state, sym, old, new = core(g, "lalr")["conflict"]
    assert kind == "RR" and sym in (g.ids["d"], g.ids["e"])
    assert {old, new} == {g.prod_id("A -> c"), g.prod_id("B -> c")}


@pytest.mark.parametrize("family", FAMILIES)
def test_reduce_reduce_names_the_first_production_as_old(core, grammar, family):
    g = grammar(REDUCE_REDUCE)
    kind, state, sym, old, new = core(g, family)["conflict"]
    assert (kind, sym, old, new) == ("RR", g.end, g.prod_id("A -> x"), g.prod_id("B -> x"))


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("text", ["S -> A b\nA -> a | ε", "S -> A b\nA -> a |"])
def test_epsilon_items_reduce_and_never_shift(core, grammar, family, text):
    g = grammar(text)
    r = core(g, family)
    assert r["conflict"] is None
    by = entries_by_key(r)
    eps_prod = len(g.prods)  # the last alternative
    assert by[(0, g.ids["b"])] == ("REDUCE", eps_prod)
    assert all(x != g.ids.get("ε") for _, x in by)


@pytest.mark.parametrize("family", FAMILIES)
def test_accept_meeting_reduce_is_a_conflict(core, grammar, family):
    # S' -> S ◦ and B -> S ◦ share a state; B reduces under the end-of-input terminal
    g = grammar("S -> B | a\nB -> S")
    kind, state, sym, old, new = core(g, family)["conflict"]
    assert (kind, sym, old, new) == ("RR", g.end, 0, g.prod_id("B -> S"))


@pytest.mark.parametrize("family", FAMILIES)
def test_end_terminal_in_a_body_fails(core, grammar, family):
    g = grammar("S -> a $ b")
    with pytest.raises(LookupError) as e:
        core(g, family)
    assert e.value.args[0][0] == "end"


# Symbols 0: S (non-terminal), 1: a, 2: $ (terminals), 3: the empty string; one production
# S -> a. Each case breaks one thing the constructions rely on.
BROKEN_CORE_INPUTS = {
    "start-out-of-range": (dict(start=9), IndexError),
    "negative-end": (dict(end=-5), IndexError),
    "body-out-of-range": (dict(prods=[(0, [9])]), IndexError),
    "negative-body-member": (dict(prods=[(0, [-1])]), IndexError),
    "goto-order-out-of-range": (dict(goto=[9]), IndexError),
    "listed-out-of-range": (dict(nts=[7]), IndexError),
    "terminal-start": (dict(start=1), ValueError),
    "non-terminal-end": (dict(end=0), ValueError),
    "epsilon-end": (dict(end=3), ValueError),
    "terminal-head": (dict(prods=[(0, [1]), (1, [1])]), ValueError),
    "terminal-listed": (dict(nts=[0, 1]), ValueError),
    "non-terminal-not-listed": (dict(nts=[]), ValueError),
    "start-missing-from-goto-order": (dict(goto=[1, 2]), ValueError),
    "body-symbol-missing-from-goto-order": (dict(goto=[0, 2]), ValueError),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("case", sorted(BROKEN_CORE_INPUTS))
def test_inconsistent_core_input_is_refused(family, case):
    from tavrik.parser import _lrcore

    args = dict(symbols=[(False, False), (True, False), (True, False), (True, True)], nts=[0], start=0, end=2,
                prods=[(0, [1])], goto=[0, 1, 2])
    change, exc = BROKEN_CORE_INPUTS[case]
    args.update(change)
    with pytest.raises(exc):
        _lrcore.build(args["symbols"], args["nts"], args["start"], args["end"], args["prods"], args["goto"], family)

@pytest.mark.parametrize("family", FAMILIES)
def test_non_terminal_without_productions(core, grammar, family):
    g = grammar("S -> a B")
    with pytest.raises(KeyError) as e:
        core(g, family)
    assert e.value.args[0] == ("missing", g.ids["B"])


def test_lr1_collection_splits_states_by_lookahead(core, grammar):
    g = grammar(NOT_LALR)
    lr1 = core(g, "lr1")["states"]
    lr0 = core(g, "lalr")["states"]
    assert len(lr1) > len(lr0)
    assert lr1[0] == [(0, 0, [g.end])]


# ---------------------------------------------------------------------------------------------
# Generated grammars against the reference construction
# ---------------------------------------------------------------------------------------------


@st.composite
def grammars(draw):
    nts = ["S", "A", "B", "C"][: draw(st.integers(1, 4))]
    terms = ["a", "b", "c"]
    use_eps = draw(st.booleans())
    symbols = nts + terms + (["ε"] if use_eps else [])
    lines = []
    for n in nts:
        alts = draw(st.lists(st.lists(st.sampled_from(symbols), max_size=3), min_size=1, max_size=3))
        lines.append(f"{n} -> " + " | ".join(" ".join(a) for a in alts))
    order = draw(st.permutations(symbols))
    return "\n".join(lines), list(order)


def compare(core, ref_cls, grammar, text, order, family):
    g = grammar(text, order)
    ref = ref_cls(g)
    try:
        states, cand = ref.candidates(family)
    except KeyError:
        # a non-terminal without productions: the core reports it too
        with pytest.raises(KeyError):
            core(g, family)
        return
    r = core(g, family)
    # same collection, same numbering
    if family == "lr1":
        got = [frozenset((p, d, t) for p, d, ls in st_ for t in ls) for st_ in r["states"]]
        assert [kernel_of(s) for s in states] == [set(k) for k in got]
    else:
        assert [set(s) for s in states] == [set(s) for s in r["states"]]
    if family == "lalr":
        _, la = ref.lalr()
        for i, items in enumerate(r["lookaheads"]):
            for p, d, ls in items:
                assert set(ls) == la[(i, (p, d))]
    conflicts = {k for k, v in cand.items() if len(v) > 1}
    if not conflicts:
        assert r["conflict"] is None
        assert entries_by_key(r) == {k: next(iter(v)) for k, v in cand.items()}
    else:
        assert r["conflict"] is not None
        kind, state, sym, a, b = r["conflict"]
        acts = cand[(state, sym)]
        if kind == "SR":
            assert ("SHIFT", a) in acts and ("REDUCE", b) in acts
        else:
            want = {("ACCEPT", None) if p == 0 else ("REDUCE", p) for p in (a, b)}
            assert want <= acts and a != b


@pytest.mark.parametrize("family", FAMILIES)
@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(drawn=grammars())
def test_generated_grammars_match_reference(core, reference, grammar, family, drawn):
    text, order = drawn
    compare(core, reference, grammar, text, order, family)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("text", [EXPR, LVALUE, NOT_LALR, REDUCE_REDUCE, "S -> A b\nA -> a | ε"])
def test_textbook_grammars_match_reference(core, reference, grammar, family, text):
    compare(core, reference, grammar, text, None, family)


@pytest.mark.parametrize("family", FAMILIES)
def test_lookahead_sets_wider_than_one_word(core, reference, grammar, family):
    # 70 terminals: lookahead sets span two bitset words
    terms = [f"t{i}" for i in range(70)]
    text = "S -> B A | A B y\nA -> " + " | ".join(terms) + "\nB -> x |"
    compare(core, reference, grammar, text, None, family)


@pytest.mark.parametrize("family", FAMILIES)
def test_long_chains_build_without_deep_recursion(core, grammar, family):
    n = 1000
    text = "\n".join(f"N{i} -> N{i + 1} z{i % 7} | y{i}" for i in range(n)) + f"\nN{n} -> x"
    r = core(grammar(text), family)
    assert r["conflict"] is None and len(r["states"]) > n
