import pytest

import tavrik.automaton.automaton as mod
from tavrik.automaton.automaton import (DFA, NFA, State, create_dfa, create_nfa, get_word_automaton,
                                        get_word_automaton_with_value, get_words_automaton,
                                        get_words_automaton_with_value)
from tavrik.common.table import Table


def test_word_automaton_states():
    d = get_word_automaton("aba")
    assert isinstance(d, DFA) and d.alphabet == {"a", "b"}
    assert list(d._states_by_id) == ["start", "0-a", "1-b", "2-a"]
    assert [s.value for s in d._states_by_id.values()] == ["start", "0-a", "1-b", "2-a"]
    assert [s.id for s in d.finals] == ["2-a"]
    assert d.transition_function == {("start", "a"): "0-a", ("0-a", "b"): "1-b", ("1-b", "a"): "2-a"}
    assert "10-k" in get_word_automaton("abcdefghijk")._states_by_id
    assert "0--" in get_word_automaton("-")._states_by_id
    assert get_word_automaton("a").is_finite and not get_word_automaton("a").is_empty


def test_empty_word_accepts_exactly_the_empty_word():
    d = get_word_automaton("")
    assert len(d.states) == 1 and d.alphabet == set()
    assert d.accept([]) and not d.accept(["a"])
    lst = get_words_automaton(["", "a"]).to_deterministic()
    assert lst.accept([]) and lst.accept(["a"]) and not lst.accept(["a", "a"])
    v = get_word_automaton_with_value("", "TOK", True)
    assert v.start_state.is_accept and v.start_state.value == "TOK"


@pytest.mark.parametrize("only_finals", [False, True])
def test_word_automaton_with_value(only_finals):
    value = {"v"}
    d = get_word_automaton_with_value("ab", value, only_finals)
    vals = [s.value for s in d._states_by_id.values()]
    if only_finals:
        assert vals[:2] == ["start", "0-a"] and vals[2] == value
    else:
        assert all(v == value for v in vals)
    assert all(v is not value for v in vals)
    obj = object()
    d = get_word_automaton_with_value(word="ab", value=obj)
    assert all(s.value is obj for s in d._states_by_id.values())


def test_words_automaton_with_value(sha):
    obj = object()
    u = get_words_automaton_with_value(["ab", "c"], obj)
    assert u.start_state.value is obj
    assert all(s.value is obj for s in u._states_by_id.values())
    f = get_words_automaton_with_value(["ab"], "TOK", True)
    assert {s.value for s in f.finals} == {"TOK"}
    assert f.start_state.value == f.start_state.id
    others = {s.value for s in f.states if not s.is_accept} - {f.start_state.id}
    assert others == {"start", "0-a"}
    e = get_words_automaton_with_value([], obj)
    assert e.start_state.id == sha("UNION-") and e.start_state.value is obj


def test_word_argument_checks():
    with pytest.raises(TypeError, match="'word'"):
        get_word_automaton(3)
    with pytest.raises(TypeError):
        get_word_automaton(None)
    with pytest.raises(TypeError, match="'words'"):
        get_words_automaton(("a",))
    with pytest.raises(TypeError):
        get_words_automaton(["a", None])
    with pytest.raises(TypeError):
        get_words_automaton(None)


def test_module_surface():
    for name in ["State", "Automaton", "DFA", "NFA", "create_dfa", "create_nfa", "get_word_automaton",
                 "get_words_automaton", "get_word_automaton_with_value", "get_words_automaton_with_value"]:
        assert hasattr(mod, name)
    import hashlib
    assert mod.sha256 is hashlib.sha256
    for name in ["_automaton_union", "_automaton_concatenation", "_automaton_closure", "_copy_dfa", "_copy_nfa",
                 "_automaton_intersection", "_automaton_complement", "_dfa_complement", "_nfa_complement",
                 "_automaton_reverse"]:
        assert not hasattr(mod, name)
    for op in ["Union", "Complement", "Intersection", "Concat", "KleeneStar", "PositiveClosure", "Optional",
               "Reverse"]:
        assert callable(getattr(mod.Automaton, op))


def test_create_dfa_shares_its_arguments():
    s, t = State("s", None), State("t", None, True)
    table = Table()
    d = create_dfa({s, t}, table, "s", {"a"})
    assert d._states_by_id["s"] is s
    assert d._trans_func is table and not d.is_complete
    table[("s", "a")] = "t"
    assert d.accept(["a"])
    assert list(d._states_by_id)[0] == "s"
    with pytest.raises(ValueError, match="A initial state is needed, not found any state with given id s"):
        create_dfa({t}, Table(), "s", {"a"})
    with pytest.raises(ValueError, match="given id None"):
        create_dfa(set(), Table(), None, {"a"})
    assert create_dfa({s}, Table(), "s", set()).is_complete
    with pytest.raises(TypeError, match="'transition_function'"):
        create_dfa({s}, {}, "s", set())
    with pytest.raises(TypeError):
        create_dfa({1}, Table(), "s", set())


def test_create_nfa_shares_the_epsilon_map():
    s, t = State("s", None), State("t", None, True)
    eps = {}
    n = create_nfa({s, t}, Table(), eps, "s", set())
    assert n.is_empty
    eps["s"] = {"t"}
    n2 = create_nfa({s, t}, Table(), eps, "s", set())
    assert not n2.is_empty and n2._closures == {}
    assert n2.to_deterministic().accept([])
    with pytest.raises(TypeError, match="'epsilon_transitions'"):
        create_nfa({s}, Table(), None, "s", set())


@pytest.mark.parametrize("make", [lambda: ["t"], lambda: ("t",), lambda: frozenset(["t"]), lambda: {"t": True}],
                         ids=["list", "tuple", "frozenset", "dict"])
def test_an_edge_added_to_a_given_epsilon_entry_that_is_no_set_is_refused(make):
    # The map given to create_nfa holds the entry alone: a frozenset must not grow in place.
    # The refused call changes nothing; the other entries and every reading still work.
    s, t, u = State("s", None), State("t", None, True), State("u", None)
    eps = {"s": make(), "t": {"s"}}
    n = create_nfa({s, t}, Table(), eps, "s", set())
    before = (n.id, list(n._states_by_id), n.epsilon_transitions)
    assert before[2] == {"s": {"t"}, "t": {"s"}}
    kind = type(eps["s"]).__name__
    with pytest.raises(TypeError, match=f"^The epsilon targets of state s must be a set, not {kind}$"):
        n.add_epsilon_transition(s, u)
    assert (n.id, list(n._states_by_id), n.epsilon_transitions) == before and eps["s"] == make()
    n.add_epsilon_transition(t, u)
    assert eps["t"] == {"s", "u"} and {x.id for x in n.closure(s)} == {"s", "t", "u"}


def test_unregistered_epsilon_target_raises_key_error():
    s = State("s", None)
    n = create_nfa({s}, Table(), {"s": {"ghost"}}, "s", set())
    with pytest.raises(KeyError):
        n.closure(s)
    with pytest.raises(KeyError):
        n.to_deterministic()


@pytest.mark.parametrize("op, text", [
    ("Union", "Union(automatons: Set[Automaton]) -> NFA"),
    ("Intersection", "Intersection(automatons: Set[Automaton]) -> DFA"),
    ("Complement", "Complement(automaton: Automaton) -> DFA"),
    ("Concat", "Concat(first: Automaton, second: Automaton) -> NFA"),
    ("Reverse", "Reverse(automaton: Automaton) -> NFA"),
])
def test_static_operations_show_their_annotations(op, text):
    assert getattr(mod.Automaton, op).__doc__.startswith(text)


def test_word_automata_take_the_value_as_it_is_when_they_are_made():
    from tavrik.automaton.automaton import Automaton, get_word_automaton_with_value

    value = {"x"}
    w = get_word_automaton_with_value("ab", value)
    value.add("later")  # the caller's set: the states hold copies made before this
    u = Automaton.Union({w})
    assert all(s.value == {"x"} for s in w._states_by_id.values())
    final = next(s for s in w._states_by_id.values() if s.is_accept)
    final.value.add("own")  # a State's own value, changed before the next operation copies it
    u2 = Automaton.Union({w})
    copied = [s.value for s in u._states_by_id.values() if isinstance(s.value, set)]
    copied2 = [s.value for s in u2._states_by_id.values() if isinstance(s.value, set)]
    assert copied and all(v == {"x"} for v in copied)
    assert {"x", "own"} in copied2
    assert all(v is not final.value for v in copied2)
