"""The algebra takes every operand on one road: host subclasses (whose overrides are reached
where the construction reads through them), alphabets with members that are not texts, and
containers that only host code can make (an epsilon map the caller holds and edits, entries
on ids or symbols the automaton does not have)."""

import pytest

from tavrik.automaton.automaton import DFA, NFA, Automaton, State, create_nfa, get_word_automaton
from tavrik.common.table import Table



def _structure(a):
    """What host code sees of an automaton's states, edges and alphabet."""
    return (type(a).__name__, a.start_state.id,
            [(k, s.id, s.is_accept, repr(s.value)) for k, s in a._states_by_id.items()],
            [repr(x) for x in a._trans_func.items], [(k, sorted(v)) for k, v in a._epsilons.items()],
            sorted(map(repr, a.alphabet)), a.is_complete, a.id)


def _touch(a):
    a._states_by_id  # builds the host containers of a result
    return a


class Sym:
    """A symbol that is not a text: equal instances are one symbol."""

    def __init__(self, h):
        self.h = h

    def __hash__(self):
        return self.h

    def __eq__(self, other):
        return isinstance(other, Sym) and other.h == self.h

    def __str__(self):
        return "sym%d" % self.h

    __repr__ = __str__


def _over(symbol):
    """Everything over {symbol}: the complement of a DFA that accepts nothing (its completion
    writes the transitions with the alphabet's own member)."""
    return Automaton.Complement(DFA("s", None, {symbol}))


OPERATIONS = {
    "union": lambda x, y: x | y,
    "concatenation": lambda x, y: x + y,
    "star": lambda x, y: Automaton.KleeneStar(x),
    "plus": lambda x, y: Automaton.PositiveClosure(x),
    "optional": lambda x, y: Automaton.Optional(x),
}


@pytest.mark.parametrize("operation", OPERATIONS)
def test_symbols_other_than_texts_give_the_same_result_chained_and_looked_at(operation):
    def run(touch):
        x = touch(_over(Sym(1)))
        y = touch(Automaton.KleeneStar(touch(get_word_automaton("ab"))))
        r = touch(OPERATIONS[operation](x, y))
        return r, touch(Automaton.KleeneStar(r))

    chained, stepwise = run(lambda a: a), run(_touch)
    assert [_structure(a) for a in chained] == [_structure(a) for a in stepwise]
    d = chained[1].to_deterministic()
    assert not d.is_finite and any(isinstance(x, Sym) for _, x, _ in d._trans_func.items)


def test_equal_symbols_of_different_operands_are_one_symbol_of_the_union():
    # Both operands' transitions are on the union's member, whichever operand gave it: the
    # subset construction reads them all (it finds members other than texts by identity).
    x, y = Sym(1), Sym(1)
    for u in (DFA("e", None, {x}, True) | _over(y), _over(x) | DFA("e", None, {y}, True)):
        assert len(u.alphabet) == 1
        assert not u.to_deterministic().is_finite  # everything over the symbol


def _recording(cls, calls, finals=None):
    """A subclass that logs which overridden views the algebra reads."""

    def view(name):
        def get(self):
            calls.append((self.tag, name))
            if name == "finals" and finals is not None:
                return finals(self)
            return getattr(cls, name).__get__(self)

        return property(get)

    return type("Recording", (cls,), {n: view(n) for n in ("id", "alphabet", "finals", "states")})


def _small(cls, tag, start_id="s"):
    a = cls(start_id, None, {"a"})
    a.tag = tag
    a.add_transition(a.start_state, State("t", None, True), "a")
    return a


@pytest.mark.parametrize("operation, expected", [
    # (the library's own `finals` reads `states`)
    ("concatenation", [("x", "id"), ("y", "id"), ("x", "alphabet"), ("y", "alphabet"), ("x", "finals"), ("x", "states")]),
    ("star", [("x", "id"), ("x", "finals"), ("x", "states")]),
    ("optional", [("x", "id")]),
    ("union", [("x", "id")]),
])
def test_overrides_are_read_where_the_construction_reads_them(operation, expected):
    calls = []
    cls = _recording(DFA, calls)
    x, y = _small(cls, "x"), _small(cls, "y", "u")
    r = OPERATIONS[operation](x, y) if operation != "union" else Automaton.Union({x})
    assert calls == expected
    assert r.to_deterministic().accept(["a"] if operation != "concatenation" else ["a", "a"])


def test_finals_of_an_override_name_the_accepting_copies():
    calls = []
    # the override names the start as the only final state
    cls = _recording(NFA, calls, finals=lambda self: {self.start_state})
    x = _small(cls, "x")
    star = Automaton.KleeneStar(x)
    d = star.to_deterministic()
    assert d.accept(["a"]) and d.accept([]) and not d.accept(["a", "a"])
    cls2 = _recording(NFA, calls, finals=lambda self: {State("nowhere", None, True)})
    with pytest.raises(KeyError, match="nowhere"):
        Automaton.KleeneStar(_small(cls2, "z"))
    with pytest.raises(KeyError, match="nowhere"):
        _small(cls2, "z") + get_word_automaton("a")


def test_a_copy_named_like_the_new_start_is_the_new_start():
    class Named(NFA):
        @property
        def id(self):
            return "n"

    a = Named("q", None, {"a"})
    clash = State("n-kleene-star", "clash", True)
    a.add_transition(a.start_state, clash, "a")
    a.add_transition(clash, clash, "a")
    star = Automaton.KleeneStar(a)
    assert list(star._states_by_id) == ["n-kleene-star", "q"]
    assert star.start_state.value == "n-kleene-star"  # the start's own, not the copy's value
    assert star._trans_func.items == [("q", "a", "n-kleene-star"), ("n-kleene-star", "a", "n-kleene-star")]
    assert {k: sorted(v) for k, v in star._epsilons.items()} == {"n-kleene-star": ["n-kleene-star", "q"]}
    assert star.to_deterministic().accept(["a", "a"])


def _held_map(eps, start="c0"):
    """An NFA over the caller's epsilon map: c0 -a-> c1 (accepting)."""
    states = {State("c0", "v0"), State("c1", "v1", True)}
    t = Table()
    t[("c0", "a")] = "c1"
    return create_nfa(states, t, eps, start, {"a"})


def test_an_empty_epsilon_set_is_copied_where_the_concatenation_copies_it(sha):
    a = _held_map({"c0": set()})
    b = get_word_automaton("b")
    c = a + b
    A, B = a.id, b.id
    first = lambda i: sha("first-" + A + "-" + i)
    start = sha("CONCAT-" + A + "-" + B)
    assert [(k, sorted(v)) for k, v in c._epsilons.items()] == [
        (start, [first("c0")]), (first("c0"), []), (first("c1"), [sha("second-" + B + "-start")])]
    # the union and the closures copy edges only
    u = Automaton.Union({a})
    assert all(v for v in u._epsilons.values())
    assert all(v for v in Automaton.KleeneStar(a)._epsilons.values())


@pytest.mark.parametrize("eps, missing", [
    ({"c0": {"c9"}}, "c9"),  # an epsilon edge to an id the automaton lacks
    ({"c9": {"c0"}}, "c9"),  # from one
    ({1: {"c0"}}, 1),        # a key that is no id at all
])
def test_missing_states_are_reported_as_each_operation_tags_them(eps, missing):
    a = _held_map(eps)
    with pytest.raises(KeyError) as e:
        Automaton.Union({a})
    assert e.value.args == ((a.id, missing),)
    for run in (lambda: a + get_word_automaton("b"), lambda: Automaton.KleeneStar(a)):
        with pytest.raises(KeyError) as e:
            run()
        assert e.value.args == (missing,)


def test_a_symbol_outside_every_alphabet_is_refused():
    a = _held_map({})
    a._trans_func[("c1", "z")] = "c0"
    for run in (lambda: a | get_word_automaton("b"), lambda: a + get_word_automaton("b"),
                lambda: Automaton.Optional(a)):
        with pytest.raises(ValueError, match="Symbol z must be in the alphabet"):
            run()
    # a symbol outside the operand's alphabet but in another operand's is copied
    u = a | get_word_automaton("z")
    assert ("z" in u.alphabet) and u.to_deterministic().accept(["a", "z", "a"])


def test_an_edited_map_is_read_again():
    eps = {}
    a = _held_map(eps)
    before = Automaton.KleeneStar(a)
    eps["c1"] = {"c0"}
    after = Automaton.KleeneStar(a)
    assert before.start_state.id != after.start_state.id
    assert sum(len(v) for v in after._epsilons.values()) == sum(len(v) for v in before._epsilons.values()) + 1


# ----- intersection: every operand through the one product -----------------------------------

def test_intersection_takes_subclasses_and_members_other_than_texts():
    calls = []

    class Steps(NFA):
        def to_deterministic(self):
            calls.append("to_deterministic")
            return NFA.to_deterministic(self)

    n = Steps("s", None, {"a", "b"})
    t = State("t", None, True)
    n.add_transition(n.start_state, t, "a")
    n.add_transition(t, t, "b")
    n.add_epsilon_transition(t, n.start_state)
    plain = DFA("p", None, {"a", "b"})
    p = State("r", None, True)
    plain.add_transition(plain.start_state, p, "a")
    plain.add_transition(p, plain.start_state, "b")
    plain.add_transition(p, p, "a")
    odd = _over(Sym(2))  # a component completed over members that are not texts
    for operands in ({n, plain}, {n, plain, odd}):
        calls.clear()
        r = Automaton.Intersection(operands)
        assert calls == ["to_deterministic"]
        assert r.accept(["a", "b", "a"]) == (len(operands) == 2)
        assert not r.accept(["a", "b"])
    assert Sym(2) in Automaton.Intersection({plain, odd}).alphabet

