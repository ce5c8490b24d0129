"""Automata built by host code as subset construction, minimisation, emptiness, finiteness and
intersection read them: transitions keyed by a symbol equal to an alphabet member, alphabets of
members that are not texts, and containers holding entries the copying operations refuse.

A symbol equal to a member is that member (the alphabet set finds it so, and so does the
completion, whose lookups are by equality): the transition counts, whichever equal object keys it.
"""

import pytest

from tavrik.automaton.automaton import DFA, Automaton, State, create_dfa, create_nfa
from tavrik.common.table import Table

# (key symbol, alphabet member): equal, but never the same object
EQUAL = [
    pytest.param(lambda: True, lambda: 1.0, id="bool-key-float-member"),
    pytest.param(lambda: float("1.0"), lambda: float("1.0"), id="float"),
    pytest.param(lambda: tuple([1, "a"]), lambda: tuple([1, "a"]), id="tuple"),
    pytest.param(lambda: frozenset([2]), lambda: frozenset([2]), id="frozenset"),
]


def p_to_q(key, member, eps=None):
    """p --key--> q (accepting) over the alphabet {member}."""
    assert key is not member and key == member
    t = Table()
    t.from_dict({("p", key): "q"})
    states = {State("p", None), State("q", None, True)}
    if eps is None:
        return create_dfa(states, t, "p", {member})
    return create_nfa(states, t, eps, "p", {member})


def table(dfa):
    return {(f, x): t for f, x, t in dfa._trans_func.items}


def step(dfa, state_id, symbol):
    return table(dfa)[state_id, symbol]


@pytest.mark.parametrize("key, member", EQUAL)
def test_emptiness_and_finiteness_see_the_transition(key, member):
    d = p_to_q(key(), member())
    assert d.is_empty is False
    assert d.is_finite is True


@pytest.mark.parametrize("key, member", EQUAL)
def test_minimize_keeps_the_language(key, member):
    k, m = key(), member()
    d = p_to_q(k, m)
    before = table(d)
    result = d.minimize()
    assert result.is_empty is False
    start = result.start_state
    target = step(result, start.id, m)
    assert result._states_by_id[target].is_accept
    assert {x.id for x in start.value} == {"p"}  # the start is not merged with the fault state
    assert len(result._states_by_id) == 3
    assert table(d) == before and not d.is_complete  # the completion undone


@pytest.mark.parametrize("key, member", EQUAL)
def test_subset_construction_follows_the_transition(key, member):
    n = p_to_q(key(), member(), eps={"q": {"q"}})
    d = n.to_deterministic()
    assert d.is_empty is False
    assert d.minimize().is_empty is False


@pytest.mark.parametrize("key, member", EQUAL)
def test_intersection_of_components_completed_for_real(key, member):
    d = p_to_q(key(), member())
    assert (d & d).is_empty is False
    assert Automaton.Intersection({d, p_to_q(key(), member())}).is_empty is False


def test_minimize_of_a_complete_dfa_over_a_non_text_member_adds_no_fault_state():
    pair = (1, "a")
    d = DFA("s", None, {"a", pair}, True)
    d.add_transition(d.start_state, d.start_state, "a")
    d._trans_func.from_dict({("s", pair): "s"})  # add_transition takes texts only
    m = d.minimize()
    assert len(m._states_by_id) == 1
    assert m.accept(["a", "a"]) and m.start_state.is_accept
    assert step(m, m.start_state.id, pair) == m.start_state.id


def test_the_examples_from_the_report():
    t = Table()
    t.from_dict({("p", True): "q"})
    d = create_dfa({State("p", None), State("q", None, True)}, t, "p", {1.0})
    assert not d.is_empty
    t = Table()
    t.from_dict({("p", 1.0): "q"})
    d = create_dfa({State("p", None), State("q", None, True)}, t, "p", {1.0})
    assert not d.minimize().is_empty


def three_states(entries, alphabet=("a",)):
    t = Table()
    t.from_dict(entries)
    return create_dfa({State(i, None, i == "q") for i in "pqr"}, t, "p", set(alphabet))


def outcome(f):
    try:
        return f()
    except KeyError as e:
        return ("KeyError", e.args[0])


# How these algorithms read containers holding entries the copying operations refuse: a target
# that is no registered id is an error only where an algorithm steps on it, an entry from no
# registered state is left out (minimisation, which rebuilds every entry, refuses it).
@pytest.mark.parametrize("entries, operation, expected", [
    ({("p", "a"): "q", ("r", "a"): "zz"}, "is_empty", False),
    ({("p", "a"): "q", ("r", "a"): "zz"}, "is_finite", ("KeyError", "zz")),
    ({("p", "a"): "zz"}, "is_empty", ("KeyError", "zz")),
    ({("p", "a"): "q", ("yy", "a"): "q"}, "is_empty", False),
    ({("p", "a"): "q", ("yy", "a"): "q"}, "minimize", ("KeyError", "yy")),
])
def test_faulty_entries(entries, operation, expected):
    d = three_states(entries)
    op = {"is_empty": lambda: d.is_empty, "is_finite": lambda: d.is_finite, "minimize": d.minimize}[operation]
    assert outcome(op) == expected
    assert outcome(op) == expected  # the reading kept for the next call says the same


def test_minimize_keeps_entries_on_symbols_outside_the_alphabet_on_the_merged_states():
    d = three_states({("p", "a"): "q", ("q", "b"): "p"})
    m = d.minimize()
    start, q = m.start_state.id, step(m, m.start_state.id, "a")
    assert step(m, q, "b") == start
    assert "b" not in m.alphabet


def test_a_dangling_epsilon_target_is_an_error_once_reached():
    n = create_nfa({State(i, None, i == "q") for i in "pq"}, Table(), {"p": {"q", "zz"}}, "p", {"a"})
    assert outcome(lambda: n.is_empty) == ("KeyError", "zz")
    assert outcome(n.to_deterministic) == ("KeyError", "zz")
