"""Ids, values and edge cases of the algebra's results."""
import pytest

from tavrik.automaton.automaton import (Automaton, DFA, NFA, State, create_nfa, get_word_automaton,
                                        get_words_automaton)
from tavrik.common.table import Table


def test_union_of_nothing(sha):
    u = Automaton.Union(set())
    assert isinstance(u, NFA)
    assert u.start_state.id == sha("UNION-") and u.start_state.value == sha("UNION-")
    assert u.alphabet == set() and len(u.states) == 1 and u.is_empty


def test_union_ids(sha):
    a = get_word_automaton("ab")
    u = Automaton.Union({a})
    assert u.start_state.id == sha("UNION-" + a.id) and not u.start_state.is_accept
    assert u.epsilon_transitions == {u.start_state.id: {sha(a.id + "-start")}}
    assert {s.id for s in u.states} == {u.start_state.id} | {sha(a.id + "-" + i) for i in ["start", "0-a", "1-b"]}
    assert a | a is not None and (a | a).transition_function == u.transition_function
    assert not u.is_complete and u._fault_id == ""


def test_union_keeps_values_and_copies_sets():
    value = {State("m", "member")}
    a = get_word_automaton("a")
    b = DFA("s", value, {"b"})
    b.add_transition(b.start_state, State("t", "TOKEN", True), "b")
    u = a | b
    vals = [s.value for s in u.states]
    assert "TOKEN" in vals
    [copied] = [v for v in vals if isinstance(v, set)]
    assert copied == value and copied is not b._states_by_id["s"].value


def test_union_drops_untouched_states():
    d = DFA("s", None, {"a"})
    d.add_transition(State("x", None), State("y", None, True), "a")
    u = Automaton.Union({d})
    assert len(u.states) == 4  # U, s (start), x, y
    table = Table()
    table[("s", "a")] = "t"
    # "z" is registered but touched by no edge
    lonely = create_nfa({State("s", None), State("t", None), State("z", None, True)}, table, {}, "s", {"a"})
    assert len(Automaton.Union({lonely}).states) == 3


def test_union_keeps_operands_with_equal_identities_apart(sha):
    """Two token automata with one pattern: both values survive, in a fixed order."""
    from tavrik.automaton.automaton import get_word_automaton_with_value
    x = get_word_automaton_with_value("if", "KEYWORD", True)
    y = get_word_automaton_with_value("if", "IDENT", True)
    assert x.id == y.id
    for ops in ({x, y}, {y, x}):
        u = Automaton.Union(ops)
        assert u.start_state.id == sha("UNION-" + x.id + "-" + x.id)
        accepting = {s.id: s.value for s in u.finals}
        # both branches are there; the first in value order keeps the plain ids
        assert accepting == {sha(x.id + "-1-f"): "IDENT", sha(x.id + "#1-1-f"): "KEYWORD"}
    d = u.to_deterministic()
    [final] = d.finals
    assert {m.value for m in final.value} == {"IDENT", "KEYWORD"}


def test_union_refuses_non_automata():
    with pytest.raises(TypeError, match="'automatons'"):
        Automaton.Union([get_word_automaton("a")])
    with pytest.raises(TypeError):
        Automaton.Union({1})
    with pytest.raises(TypeError, match="'other'"):
        get_word_automaton("a") | 3
    with pytest.raises(TypeError):
        3 | get_word_automaton("a")


@pytest.mark.parametrize("op", ["__or__", "__and__"])
def test_operators_stop_at_the_first_operand_that_cannot_be_hashed(op):
    # The operators gather their operands in a set, as {a, b} would: the left operand's
    # hashing error is the one raised, not a later error or a result with an error pending.
    class Left(DFA):
        def __hash__(self):
            raise ValueError("left")

    class Right(DFA):
        def __hash__(self):
            raise KeyError("right")

    a, b = Left("s", None, {"a"}, True), Right("t", None, {"a"}, True)
    with pytest.raises(ValueError, match="left"):
        getattr(a, op)(b)
    with pytest.raises(KeyError, match="right"):
        getattr(get_word_automaton("a"), op)(b)

def test_concatenation_ids(sha):
    a, b = get_word_automaton("a"), get_word_automaton("b")
    c = Automaton.Concat(first=a, second=b)
    A, B = a.id, b.id
    start = sha("CONCAT-" + A + "-" + B)
    assert c.start_state.id == start and c.start_state.value == start
    ids = {s.id: s for s in c.states}
    assert not ids[sha("first-" + A + "-0-a")].is_accept
    assert ids[sha("second-" + B + "-0-b")].is_accept
    assert c.epsilon_transitions[sha("first-" + A + "-0-a")] == {sha("second-" + B + "-start")}
    assert c.alphabet == {"a", "b"} and not c.is_complete
    with pytest.raises(TypeError, match="'second'"):
        Automaton.Concat(a, None)
    with pytest.raises(TypeError, match="'other'"):
        a + "b"


def test_concatenation_without_accepting_first():
    a = DFA("s", None, {"a"})
    a.add_transition(a.start_state, State("t", None), "a")
    b = get_word_automaton("b")
    c = a + b
    assert c.is_empty
    assert len(c.states) == 5  # new start, s and t of first, start and 0-b of second


@pytest.mark.parametrize("kind, op", [(0, "KleeneStar"), (1, "PositiveClosure"), (2, "Optional")])
def test_closure_ids(kind, op):
    a = get_word_automaton("ab")
    r = getattr(Automaton, op)(automaton=a)
    S = a.id + "-kleene-star"
    assert r.start_state.id == S and r.start_state.value == S
    assert r.start_state.is_accept is (kind != 1)
    assert {s.id for s in r.states} == {S, "start", "0-a", "1-b"}
    back = r.epsilon_transitions.get("1-b", set())
    assert (S in back) is (kind != 2)
    assert not r.is_complete


def test_closure_of_a_closure_and_lonely_accepting_state():
    a = create_nfa({State("s", None), State("f", None, True)}, Table(), {}, "s", {"a"})
    star = Automaton.KleeneStar(a)
    opt = Automaton.Optional(a)
    assert "f" in {s.id for s in star.states} and "f" not in {s.id for s in opt.states}
    outer = Automaton.KleeneStar(star)
    assert outer.start_state.id == star.id + "-kleene-star"


def test_reversal_ids_and_temporary_states():
    d = DFA("s", None, {"a", "b", "c", "d", "x", "y"})
    t = State("t", None, True)
    for sym, p, tgt in [("a", "p1", None), ("b", "p2", None), ("c", "q1", None), ("d", "q2", None)]:
        d.add_transition(d.start_state, State(p, None), sym)
    for p, sym in [("p1", "x"), ("p2", "x"), ("q1", "y"), ("q2", "y")]:
        d.add_transition(State(p, None), t, sym)
    r = Automaton.Reverse(d)
    assert r.start_state.id == d.id + "-reverse" and not r.start_state.is_accept
    temps = {s.id for s in r.states if s.id.endswith("-temp")}
    assert temps == {"t-x-temp", "t-y-temp"}
    assert r.epsilon_transitions["t-x-temp"] == {"p1", "p2"}
    accepting = {s.id for s in r.finals}
    assert accepting == {"s"}
    dd = r.to_deterministic()
    for w, ok in [("xa", True), ("xb", True), ("yc", True), ("yd", True), ("xc", False)]:
        assert dd.accept(list(w)) is ok


def test_reversal_temporary_ids_never_collide():
    d = DFA("s", None, {"x"})
    t = State("t", None, True)
    d.add_transition(d.start_state, t, "x")
    d.add_transition(State("u", None), t, "x")
    d.add_transition(State("t-x-temp", None), State("u", None), "x")
    r = Automaton.Reverse(d)
    temps = [s for s in r.states if s.id == "t-x#1-temp"]
    assert len(temps) == 1 and temps[0].value == "t-x#1-temp"
    assert len({s.id for s in r.states}) == len(r.states)


def test_reversal_of_epsilon_edges():
    n = NFA("s", None, {"a"})
    t = State("t", None, True)
    n.add_epsilon_transition(n.start_state, t)
    r = Automaton.Reverse(n)
    assert r.epsilon_transitions["t"] == {"s"}
    assert r.to_deterministic().accept([])


def test_complement_of_complete_and_incomplete():
    d = DFA("s", "v", {"a"})
    d.add_transition(d.start_state, d.start_state, "a")
    c = Automaton.Complement(d)
    assert {s.id for s in c.states} == {"s"} and c.start_state.is_accept
    w = get_word_automaton("a")
    cw = Automaton.Complement(w)
    fault = cw._states_by_id[cw._fault_id]
    assert fault.value == "FAULT" and fault.is_accept and len(cw.states) == 3
    assert not w._fault_id and not w.is_complete and w.finals == {State("0-a", 0)}
    assert not cw.accept(["b"])  # outside the alphabet


def test_complement_of_nfa_uses_minimal_ids(sha):
    n = NFA("s", None, {"a"})
    n.add_epsilon_transition(n.start_state, State("t", None, True))
    c = Automaton.Complement(n)
    assert "s" not in {s.id for s in c.states}
    assert not c.accept([]) and c.accept(["a"])


def test_intersection_ids_and_values(sha):
    a = get_word_automaton("a")
    i = Automaton.Intersection({a})
    assert all(isinstance(s.value, tuple) and len(s.value) == 1 for s in i.states)
    assert i.accept(["a"]) and not i.accept([]) and i.is_complete
    assert (a & a).transition_function == i.transition_function
    b = get_word_automaton("b")
    ab = a & b
    assert ab.alphabet == {"a", "b"} and ab.is_empty and not ab.finals
    for s in ab.states:
        assert [m.id for m in s.value] == [s.value[0].id, s.value[1].id]
    with pytest.raises(ValueError, match="Intersection of empty set of automata is not defined."):
        Automaton.Intersection(set())
    with pytest.raises(TypeError, match="'automatons'"):
        Automaton.Intersection([a])
    with pytest.raises(TypeError, match="Unknown automaton type"):
        Automaton.Intersection({a, None})


def test_intersection_start_id(sha):
    a, b = get_word_automaton("a"), get_word_automaton("ab")
    i = a & b
    # the ids come from the identities of the completed copies over the united alphabet
    ids = []
    for word in ("a", "ab"):
        c = get_word_automaton(word)
        c.extend_alphabet({"a", "b"})
        c.make_complete()
        ids.append(c.id + "-start")
    assert i.start_state.id == sha("".join(sorted(ids)))
    assert [m.id for m in i.start_state.value] == ["start", "start"]
    assert i.accept([]) is False and i.is_empty


def test_operands_are_not_modified(sha):
    a = NFA("s", {1}, {"a"})
    t = State("t", "T", True)
    a.add_transition(a.start_state, t, "a")
    a.add_epsilon_transition(t, a.start_state)
    before = (a.id, a.alphabet, a.transition_function, a.epsilon_transitions)
    for op in (lambda: a | a, lambda: a + a, lambda: Automaton.KleeneStar(a), lambda: Automaton.Reverse(a),
               lambda: Automaton.Complement(a), lambda: a & a):
        r = op()
        for s in r.states:
            if isinstance(s.value, set):
                s.value.add(99)
    assert (a.id, a.alphabet, a.transition_function, a.epsilon_transitions) == before
    assert a._states_by_id["s"].value == {1}



@pytest.mark.parametrize("foreign", [None, "b", "z"])
def test_intersection_names_from_completed_copies(sha, foreign):
    # The product is named from the identities of the operands' completed copies over the
    # common alphabet, also when an operand's shared table holds an entry on a symbol
    # outside its own alphabet (which the common alphabet may or may not hold). Its members
    # are copies; the operands stay as they were.
    from tavrik.automaton.automaton import create_dfa
    a = get_word_automaton("ab")
    if foreign is not None:
        a._trans_func[("start", foreign)] = "start"
    b = DFA("s", {1}, {"a", "b"}, True)
    b.add_transition(b.start_state, b.start_state, "a")
    before = [(x.id, x.transition_function, x.is_complete) for x in (a, b)]
    i = a & b
    assert [(x.id, x.transition_function, x.is_complete) for x in (a, b)] == before
    ids = []
    for x in (a, b):
        t = Table()
        t.from_dict(x.transition_function)
        c = create_dfa(set(x.states), t, x.start_state.id, {"a", "b"})
        c.make_complete()
        ids.append(c.id + "-" + x.start_state.id)
    assert i.start_state.id == sha("".join(sorted(ids)))
    own = {id(s) for x in (a, b) for s in x._states_by_id.values()}
    for s in i.states:
        assert all(id(m) not in own for m in s.value)
    assert sorted((m.id, repr(m.value)) for m in i.start_state.value) == [("s", "{1}"), ("start", "'start'")]
    assert i.accept(["a", "b"]) is False and i.is_empty


def test_components_with_equal_identities_keep_one_order():
    # Optional and PositiveClosure of one NFA become minimal DFAs with one identity and values
    # that print alike; only the flags of States nested in those values tell them apart. The
    # order of the components in the product values must not follow where the operands
    # happen to lie in memory.
    def shape(v):
        if isinstance(v, State):
            return (v.id, v.is_accept, shape(v.value))
        if isinstance(v, (set, tuple)):
            return sorted(map(shape, v), key=repr) if isinstance(v, set) else [shape(x) for x in v]
        return v

    def product(padding):
        n = NFA("q0", "v", {"a", "b"}, True)
        n.add_epsilon_transition(n.start_state, n.start_state)
        opt, plus = Automaton.Optional(n), Automaton.PositiveClosure(n)
        keep = [object() for _ in range(padding)]  # moves the next allocations around
        return [shape(s.value) for s in (plus & opt)._states_by_id.values()], keep

    seen = [product(padding)[0] for padding in range(20)]
    assert all(s == seen[0] for s in seen)
