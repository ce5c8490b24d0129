"""has_transition answers from a native index once an automaton is asked often enough: the
answer must stay the table's own, through direct writes into the table, equal but distinct
texts, None symbols, and many automata asked in turn."""

import pytest

from tavrik.automaton.automaton import DFA, NFA, State

MANY = 400  # well past the number of lookups after which the index is built


def _chain(n):
    d = DFA("q0", None, {"a", "b"})
    prev = d.start_state
    for i in range(1, n):
        s = State(f"q{i}", None, i == n - 1)
        d.add_transition(prev, s, "a" if i % 2 else "b")
        prev = s
    return d


def _expected(d, state, symbol):
    return (state.id, symbol) in d.transition_function


def test_answers_match_the_table_before_and_after_the_index():
    d = _chain(30)
    states = sorted(d.states, key=lambda s: s.id)
    for _ in range(MANY // 30 + 2):
        for s in states:
            for sym in ("a", "b"):
                assert d.has_transition(s, sym) is _expected(d, s, sym)


def test_direct_writes_into_the_table_are_seen():
    d = _chain(5)
    q = next(s for s in d.states if s.id == "q4")
    for _ in range(MANY):
        assert d.has_transition(q, "a") is False
    d._trans_func[("q4", "a")] = "q0"
    assert d.has_transition(q, "a") is True
    for _ in range(MANY):
        assert d.has_transition(q, "a") is True
    del d._trans_func[("q4", "a")]
    assert d.has_transition(q, "a") is False
    d.add_transition(q, d.start_state, "b")
    assert d.has_transition(q, "b") is True


def test_equal_texts_that_are_distinct_objects():
    d = DFA("start", None, {"left", "right"})
    end = State("end", None, True)
    d.add_transition(d.start_state, end, "left")
    fresh = lambda text: "".join(list(text))  # an equal text, another object
    start, left, right = State(fresh("start"), None), fresh("left"), fresh("right")
    assert start.id is not d.start_state.id and left is not "left"
    for _ in range(MANY):
        assert d.has_transition(start, left) is True
        assert d.has_transition(start, right) is False
        assert d.has_transition(end, left) is False


@pytest.mark.parametrize("make", [DFA, NFA])
def test_none_symbols_and_many_automata_in_turn(make):
    automata = []
    for i in range(20):
        a = make("s", None, {"a"})
        t = State(f"t{i}", None, True)
        a.add_transition(a.start_state, t, "a")
        automata.append((a, t))
    sym = "a"
    for _ in range(MANY // 10):
        for a, t in automata:
            assert a.has_transition(a.start_state, sym) is True
            assert a.has_transition(t, sym) is False
            assert a.has_transition(a.start_state, None) is False


def test_automata_freed_while_indexed_and_tables_written_through_from_dict():
    # Automata made and dropped in turn reuse the addresses of indexed ones (whose keys are
    # freed); entries merged in by from_dict must not be answered from an old index.
    import gc

    for round_ in range(30):
        d = DFA("q0", None, {"a", "b"})
        sym, other = ("a", "b") if round_ % 2 else ("b", "a")
        d._trans_func[("q0", sym)] = "q0"
        q0 = State("".join(["q", "0"]), None)
        for _ in range(MANY // 4):
            assert d.has_transition(q0, sym) is True
            assert d.has_transition(q0, other) is False
        if round_ % 3 == 0:
            d._trans_func.from_dict({("q0", other): "q0"})
            assert d.has_transition(q0, other) is True
            for _ in range(MANY // 4):
                assert d.has_transition(q0, other) is _expected(d, q0, other) is True
        del d
        if round_ % 5 == 0:
            gc.collect()
