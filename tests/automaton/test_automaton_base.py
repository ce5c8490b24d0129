import pytest

from tavrik.automaton.automaton import Automaton, DFA, NFA, State, get_word_automaton
from tavrik.common.table import Table


def test_abstract_base_refuses_construction():
    with pytest.raises(ValueError, match="Can not instance this class"):
        Automaton()


def test_completeness_follows_the_entry_count():
    d = DFA("s", None, {"a", "b"})
    s = d.start_state
    assert d.is_complete is False
    d.add_transition(s, s, "a")
    assert not d.is_complete
    d.add_transition(s, s, "b")
    assert d.is_complete
    t = State("t", None)
    d.add_transition(t, s, "a")
    assert not d.is_complete
    d.add_transition(t, s, "b")
    assert d.is_complete


def test_empty_alphabet_refuses_transitions_and_starts_incomplete():
    d = DFA("s", None, set())
    assert d.is_complete is False
    with pytest.raises(ValueError, match="Symbol a must be in the alphabet"):
        d.add_transition(d.start_state, d.start_state, "a")
    with pytest.raises(ValueError, match="Symbol None must be in the alphabet"):
        d.add_transition(d.start_state, d.start_state, None)
    assert len(d.states) == 1


def test_registration_keeps_first_state_and_copies_sets():
    d = DFA("s", None, {"a"})
    value = {1}
    t = State("t", value)
    d.add_transition(d.start_state, t, "a")
    value.add(2)
    [reg] = [x for x in d.states if x.id == "t"]
    assert reg.value == {1}
    d.add_transition(d.start_state, State("t", "other"), "a")
    [reg] = [x for x in d.states if x.id == "t"]
    assert reg.value == {1}
    u = State("u", None)
    d.add_transition(d.start_state, u, "a")  # last target wins
    assert d.transition_function == {("s", "a"): "u"}
    assert {x.id for x in d.states} == {"s", "t", "u"}
    loop = State("l", None)
    d.add_transition(loop, loop, "a")
    assert list(d._states_by_id) == ["s", "t", "u", "l"]


def test_next_has_transition_and_views():
    d = DFA("s", {1}, {"a"})
    t = State("t", {2}, True)
    d.add_transition(d.start_state, t, "a")
    own = d.next(d.start_state, "a")
    assert own is d.next(State("s", None), "a")
    assert d.has_transition(State("s", "unregistered"), "a")
    assert not d.has_transition(t, "a") and not d.has_transition(d.start_state, "z")
    with pytest.raises(KeyError) as e:
        d.next(t, "a")
    assert e.value.args == (("t", "a"),)
    d.start_state.value.add(99)
    d.current_state.value.add(99)
    for s in d.states:
        s.value.add(99)
    assert d._states_by_id["s"].value == {1}
    tf = d.transition_function
    tf[("x", "y")] = "z"
    assert d.transition_function == {("s", "a"): "t"}
    assert d.epsilon_transitions == {}
    assert d.finals == {State("t", None)}
    assert d.alphabet == {"a"} and d.alphabet is not d.alphabet


def test_transition_function_copy_finds_every_entry_by_a_fresh_pair():
    # the copy reuses the hashes of text pairs; any other key is hashed again
    d = (get_word_automaton("abcab") | get_word_automaton("abd")).to_deterministic().minimize()
    entries = d._trans_func.entries
    tf = d.transition_function
    assert list(tf) == entries and all(k is not e for k, e in zip(tf, entries))
    for (f, x), v in zip(entries, d._trans_func.values):
        assert tf[("".join(f), "".join(x))] == v
    t = Table()
    t.from_dict({("q0", 7): "q1", ("q1", "a", "extra"): "q2"})
    assert t.to_dict() == {("q0", 7): "q1", ("q1", "a"): "q2"}
    assert t.to_dict()[("q1", "a")] == "q2"


def test_internal_maps_are_read_only_for_host_code():
    d = get_word_automaton("ab")
    with pytest.raises(TypeError):
        d._states_by_id["x"] = 5
    with pytest.raises(TypeError):
        d._epsilons["x"] = {"y"}
    d._transitions_added_while_completing.append(("x", "y"))
    assert d._transitions_added_while_completing == []


def test_argument_checks():
    d = DFA("s", None, {"a"})
    with pytest.raises(TypeError, match="'from_state'"):
        d.add_transition(None, d.start_state, "a")
    with pytest.raises(TypeError, match="'symbol'"):
        d.add_transition(d.start_state, d.start_state, 1)
    with pytest.raises(TypeError, match="'symbols'"):
        d.extend_alphabet(frozenset({"b"}))
    with pytest.raises(TypeError):
        d.extend_alphabet(None)
    with pytest.raises(TypeError):
        d.reset(1)
    with pytest.raises(TypeError, match="'alphabet'"):
        DFA("s", None, ["a"])
    with pytest.raises(TypeError, match="'start_id'"):
        NFA(1, None, {"a"})
    with pytest.raises(AttributeError):
        DFA(None, None, {"a"})
    with pytest.raises(TypeError):
        DFA("s", None, None)


def test_constructor_copies_start_value_and_alphabet():
    alpha, value, frozen = {"a"}, {1}, frozenset({1})
    d = DFA(start_id="s", start_value=value, alphabet=alpha, start_accept=1)
    alpha.add("b")
    value.add(2)
    assert d.alphabet == {"a"} and d.start_state.value == {1}
    assert d.accept([]) is True
    assert DFA("s", frozen, set())._states_by_id["s"].value is frozen


def test_extend_alphabet_keeps_a_stale_flag():
    d = DFA("s", None, {"a"})
    d.add_transition(d.start_state, d.start_state, "a")
    assert d.is_complete
    d.extend_alphabet({"b"})
    assert d.is_complete and d.alphabet == {"a", "b"}


def test_walk_and_stuck_flag():
    d = DFA("s", None, {"a", "b"})
    t = State("t", None, True)
    d.add_transition(d.start_state, t, "a")
    d.walk("b")
    assert d._is_stuck and d.current_state.id == "s"
    d.walk("a")
    assert d.current_state.id == "s"
    d.reset()
    assert not d._is_stuck and d.current_state == d.start_state
    d.walk("a")
    assert d.current_state.id == "t"


def test_accept_answers_from_the_start_state():
    d = DFA("s", None, {"a", "b"})
    t = State("t", None)
    u = State("u", None, True)
    d.add_transition(d.start_state, t, "a")
    d.add_transition(t, u, "b")
    d.walk("a")  # an earlier walk left the automaton in t
    assert d.accept(["a", "b"]) is True
    assert d.current_state.id == "s"
    d.walk("a")
    assert d.accept(["b"]) is False
    assert d.accept(["b", "a"]) is False and not d._is_stuck
    assert d.accept([None]) is False
    with pytest.raises(TypeError):
        d.accept(("a",))
    with pytest.raises(TypeError):
        d.accept(["a", 3])


def test_iadd():
    for cls in (DFA, NFA):
        a = cls("p", None, {"a"})
        q = State("q", None)
        before = a
        a += (a.start_state, "a", q, "ignored")
        assert a is before and a.transition_function == {("p", "a"): "q"}
        with pytest.raises(ValueError, match="Symbol z must be in the alphabet"):
            a += (a.start_state, "z", q)
        with pytest.raises(IndexError):
            a += (a.start_state, "a")
        with pytest.raises(TypeError):
            a += (None, "a", q)
        with pytest.raises(TypeError):
            a += [a.start_state, "a", q]


def test_identity(sha):
    d = DFA("s", None, {"a"})
    assert d.id == sha("START: s STATES: s ACCEPTING: False TRANSITIONS:  EPSILONS: ")
    q0 = DFA("q0", "x", {"a"})
    q1 = State("q1", 1, True)
    q0.add_transition(q0.start_state, q1, "a")
    q0.add_transition(q1, q1, "a")
    text = ("START: q0 STATES: q0 ACCEPTING: False-q1 ACCEPTING: True TRANSITIONS: "
            "(q0,a) ---> q1-(q1,a) ---> q1 EPSILONS: ")
    assert q0.id == sha(text)
    other = DFA("q0", "different", {"a", "b"})
    other.add_transition(State("q1", None, True), State("q1", None), "a")
    other.add_transition(other.start_state, State("q1", None), "a")
    assert other.id == q0.id
    n = NFA("a", None, set())
    n.add_epsilon_transition(n.start_state, State("a-b", None))
    n.add_epsilon_transition(n.start_state, State("c", None))
    text = ("START: a STATES: a ACCEPTING: False-a-b ACCEPTING: False-c ACCEPTING: False "
            "TRANSITIONS:  EPSILONS: a --e--> {a-b,c}")
    assert n.id == sha(text)


def test_identity_follows_completion():
    d = DFA("s", None, {"a"})
    before = d.id
    d.make_complete()
    assert d.id != before
    d.restore_to_before_complete()
    assert d.id == before


def test_host_subclass_overrides_are_reached():
    calls = []

    class Tracing(DFA):
        def walk(self, symbol):
            calls.append(symbol)
            super().walk(symbol)

    d = Tracing("s", None, {"a"})
    d.add_transition(d.start_state, State("t", None, True), "a")
    assert d.accept(["a"]) and calls == ["a"]

    class Renamed(DFA):
        @property
        def id(self):
            return "fixed"

    r = Renamed("s", None, {"a"})
    assert Automaton.KleeneStar(r).start_state.id == "fixed-kleene-star"


def test_table_subclass_to_dict_is_reached():
    from tavrik.automaton.automaton import create_dfa

    class T(Table):
        def to_dict(self):
            return {"overridden": "yes"}

    d = create_dfa({State("s", None)}, T(), "s", {"a"})
    assert d.transition_function == {"overridden": "yes"}


def test_overridden_steps_are_used_by_the_walks():
    class Detour(NFA):
        """Every step on "a" leads to the accepting state "z" (and "z" has no step)."""

        def has_transition(self, state, symbol):
            return symbol == "a" and state.id != "z"

        def next(self, state, symbol):
            return self._states_by_id["z"]

    n = Detour("s", None, {"a"})
    n.add_transition(n.start_state, State("t", None), "a")
    n.add_transition(State("y", None), State("z", None, True), "a")
    assert not n.is_empty and n.is_finite
    d = n.to_deterministic() if n.epsilon_transitions else None
    assert d is None  # no epsilon edges: the transition table is taken over as it is
    n.add_epsilon_transition(n.start_state, n.start_state)
    d = n.to_deterministic()
    assert d.accept(["a"]) and not d.accept(["a", "a"])

    class Loops(NFA):
        def closure(self, state):
            return {state, self._states_by_id["s"]}

    m = Loops("s", None, {"a"})
    m.add_transition(m.start_state, State("t", None, True), "a")
    assert not m.is_finite  # t's closure leads back to s
