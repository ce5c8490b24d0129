"""Automaton -> right-regular grammar."""

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import DFA, NFA, State
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar, _is_right_regular


def productions(g):
    """Productions per head, heads in the order of their first production."""
    return {h: [" ".join(b) for b in bodies] for h, bodies in g.to_dict()["productions"].items()}


def test_single_state(cv):
    g = cv.conv._get_grammar(DFA("q", "q", {"a"}))
    assert type(g) is Grammar
    assert g.start_symbol == Symbol("S") and productions(g) == {}
    g = cv.conv._get_grammar(DFA("q", "q", {"a"}, True))
    assert productions(g) == {"S": ["epsilon"]}
    (body,) = g[Symbol("S")].productions
    assert body == [Symbol("epsilon", True, True)]


def test_deterministic_example(cv):
    a = cv.automaton("q0", "ab", [("q0", "a", "q1"), ("q1", "b", "q1")], {"q1"})
    g = cv.conv._get_grammar(a)
    assert g.to_dict()["productions"] == {"S": [["a", "A1"]], "A1": [["b", "A1"], ["epsilon"]]}
    assert list(g.to_dict()["productions"]) == ["S", "A1"]
    # the order of the registrations themselves: S -> a A1, A1 -> b A1, A1 -> epsilon
    assert g.terminals == {Symbol("\0", True), Symbol("a", True), Symbol("b", True),
                           Symbol("epsilon", True, True)}
    assert g.end_symbol == Symbol("\0", True)


def test_nondeterministic_example(cv):
    a = NFA("p", "p", {"x"})
    p, r, t = a.start_state, State("r", "r"), State("t", "t", True)
    a.add_epsilon_transition(p, r)   # states map: p, r, t
    a.add_transition(r, t, "x")
    a.add_epsilon_transition(p, t)
    g = cv.conv._get_grammar(a)
    # epsilon targets in code-point order: r before t
    assert productions(g) == {"A1": ["x A2"], "S": ["A1", "A2"], "A2": ["epsilon"]}
    assert list(productions(g)) == ["A1", "S", "A2"]


def test_names_follow_positions_in_the_states_map(cv):
    # a state without productions of its own keeps its position number
    n = NFA("s", "s", {"a", "b"})
    s, d, v = n.start_state, State("d", "d"), State("v", "v", True)
    n.add_transition(s, d, "a")
    n.add_transition(s, v, "b")
    assert list(n._states_by_id) == ["s", "d", "v"]
    assert productions(cv.conv._get_grammar(n)) == {"S": ["a A1", "b A2"], "A2": ["epsilon"]}


def test_unused_symbols_and_the_text_epsilon(cv):
    a = cv.automaton("q0", ["a", "unused", "epsilon"], [("q0", "epsilon", "q1")], {"q1"})
    g = cv.conv._get_grammar(a)
    assert Symbol("unused", True) not in g.terminals
    assert productions(g) == {"S": ["epsilon A1"], "A1": ["epsilon"]}
    (body,) = g[Symbol("S")].productions
    assert body[0] == Symbol("epsilon", True) and not body[0].is_epsilon
    assert _is_right_regular(g)


@pytest.mark.parametrize("ids", [("a", "b"), ("S", "A1"), ("A1", "S"), ("epsilon", "x")])
def test_state_ids_never_become_terminals(cv, ids):
    # state ids equal to alphabet symbols (or to the names given to states)
    q0, q1 = ids
    a = cv.automaton(q0, {"a", "b", "S", "A1", "epsilon", "x"},
                     [(q0, "a", q1), (q1, "b", q0)], {q0})
    g = cv.conv._get_grammar(a)
    assert productions(g) == {"S": ["a A1", "epsilon"], "A1": ["b S"]}
    assert g.start_symbol == Symbol("S")
    assert {s.symbol for s in g.non_terminals} == {"S", "A1"}


def test_dead_state_named_like_a_symbol(cv):
    # a dead state "b" reached on "a": the grammar generates nothing more than the automaton
    a = cv.automaton("s", {"a", "b"}, [("s", "a", "b"), ("s", "b", "f")], {"f"})
    g = cv.conv._get_grammar(a)
    back = cv.conv._get_automaton(g)
    assert cv.language(back, {"a", "b"}, 3) == {"b"}


def test_inconsistent_automaton(cv):
    a = cv.automaton("q0", "ab", [("q0", "a", "q1")], {"q1"})
    a._trans_func.from_dict({("q0", "b"): "nowhere"})
    with pytest.raises(KeyError) as e:
        cv.conv._get_grammar(a)
    assert e.value.args == ("nowhere",)
    a = cv.automaton("q0", "ab", [("q0", "a", "q1")], {"q1"})
    a._trans_func.from_dict({("q1", "c"): "q0"})
    with pytest.raises(KeyError) as e:
        cv.conv._get_grammar(a)
    assert e.value.args == ("c",)


@pytest.mark.parametrize("arg", [None, 5, Grammar(Symbol("S"))])
def test_argument_type(cv, arg):
    with pytest.raises(TypeError, match="Argument 'automaton' has incorrect type"):
        cv.conv._get_grammar(arg)
    with pytest.raises(TypeError):
        cv.conv._get_grammar()


def test_reads_host_subclasses_and_leaves_the_automaton_alone(cv):
    class MyDFA(DFA):
        pass

    a = MyDFA("q0", "q0", {"a"})
    a.add_transition(a.start_state, State("q1", "q1", True), "a")
    before = (a.id, dict(a.transition_function))
    assert productions(cv.conv._get_grammar(a)) == {"S": ["a A1"], "A1": ["epsilon"]}
    assert (a.id, dict(a.transition_function)) == before


# ----- round trips: automaton -> grammar -> automaton ------------------------------------------

@st.composite
def automata(draw):
    n = draw(st.integers(1, 6))
    ids = ["q%d" % i for i in range(n)]
    trans = {}
    for _ in range(draw(st.integers(0, 12))):
        trans[(draw(st.sampled_from(ids)), draw(st.sampled_from("ab")))] = draw(st.sampled_from(ids))
    eps = [(draw(st.sampled_from(ids)), draw(st.sampled_from(ids)))
           for _ in range(draw(st.integers(0, 4)))]
    acc = set(draw(st.lists(st.sampled_from(ids), max_size=3)))
    return "q0", [(f, s, t) for (f, s), t in trans.items()], acc, eps


@settings(max_examples=200, deadline=None)
@given(automata())
def test_round_trip_keeps_the_language(cv, drawn):
    start, trans, acc, eps = drawn
    a = cv.automaton(start, "ab", trans, acc, eps, cls=NFA)
    g = cv.conv._get_grammar(a)
    assert _is_right_regular(g)
    back = cv.conv._get_automaton(g)
    assert cv.language(back, "ab", 5) == cv.language(a, "ab", 5)


def test_large_automaton(cv):
    n = 10_000
    ids = ["s%d" % i for i in range(n)]
    a = cv.automaton(ids[0], "ab", [(ids[i], "ab"[i % 2], ids[i + 1]) for i in range(n - 1)], {ids[-1]})
    g = cv.conv._get_grammar(a)
    assert len(g.productions) == n


# ----- the end-of-input terminal ----------------------------------------------------------------

@pytest.mark.parametrize("symbols, end", [
    ("ab", "\0"),               # the usual case: the grammar's default
    ("\0a", "\0'"),             # a symbol "\0" on a transition: the end terminal steps aside
    (["\0", "\0'", "a"], "\0''"),
])
def test_round_trip_whatever_the_symbols(cv, symbols, end):
    # DFA -> grammar -> DFA keeps the language; the end-of-input terminal is none of the
    # grammar's own terminals
    symbols = list(symbols)
    trans = [("q0", symbols[0], "q1"), ("q1", symbols[-1], "q1"), ("q1", symbols[1], "q0")]
    a = cv.automaton("q0", symbols, trans, {"q1"})
    g = cv.conv._get_grammar(a)
    assert g.end_symbol == Symbol(end, True)
    back = cv.conv._get_automaton(g)
    assert back.alphabet == set(symbols)
    assert cv.language(back, symbols, 4) == cv.language(a, symbols, 4)


def test_a_symbol_no_transition_uses_leaves_the_end_terminal_alone(cv):
    a = cv.automaton("q0", ["\0", "a"], [("q0", "a", "q1")], {"q1"})
    assert cv.conv._get_grammar(a).end_symbol == Symbol("\0", True)


def test_a_symbol_that_is_no_text_refuses_the_automaton(cv):
    # a grammar's terminals are texts: the first step refuses, no grammar is made
    from tavrik.common.table import Table
    from tavrik.automaton.automaton import create_dfa
    t = Table()
    t.from_dict({("q0", None): "q1"})
    a = create_dfa({State("q0", "q0"), State("q1", "q1", True)}, t, "q0", {None, "a"})
    with pytest.raises(TypeError, match=r"^Argument 'symbol' has incorrect type \(expected str, got NoneType\)$"):
        cv.conv._get_grammar(a)
