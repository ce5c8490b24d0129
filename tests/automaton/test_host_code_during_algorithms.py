"""Host code that runs inside an algorithm (an override, a value's printing) and changes the
automaton the algorithm is reading: the result is a Python exception or a correct automaton,
never a crash."""

import pytest

from tavrik.automaton.automaton import DFA, NFA, Automaton, State


def _undo_once(cls, method):
    """A subclass whose `method` undoes the automaton's completion the first time it runs."""

    def hook(self, *args):
        if not self.undone:
            self.undone = True
            self.restore_to_before_complete()
        return getattr(cls, method)(self, *args)

    return type("Undoing" + cls.__name__, (cls,), {method: hook, "undone": False})


def _completed(cls, method):
    a = _undo_once(cls, method)("s", {"s"}, {"a", "b"})
    t = State("t", {"t"}, True)
    a.add_transition(a.start_state, t, "a")
    a.add_transition(t, t, "b")
    if cls is NFA:
        a.add_epsilon_transition(t, a.start_state)
    a.make_complete()  # the fault state is the one the hook takes away
    return a


def _survives(run):
    try:
        run()
    except (KeyError, ValueError, TypeError):
        pass


@pytest.mark.parametrize("method", ["has_transition", "next", "closure"])
def test_subset_construction_while_an_override_undoes_the_completion(method):
    n = _completed(NFA, method)
    _survives(lambda: n.to_deterministic().accept(["a", "b"]))
    assert n.undone


@pytest.mark.parametrize("method", ["has_transition", "next"])
@pytest.mark.parametrize("question", ["is_empty", "is_finite"])
def test_emptiness_and_finiteness_while_an_override_undoes_the_completion(method, question):
    d = _completed(DFA, method)
    _survives(lambda: getattr(d, question))
    assert d.undone
    assert d.is_empty is False and d.is_finite is False  # asked again, on the restored automaton


@pytest.mark.parametrize("prop", ["states", "finals"])
def test_minimisation_while_an_override_undoes_the_completion(prop):
    cls = type("Undoing", (DFA,), {
        prop: property(lambda self: (self.restore_to_before_complete(), getattr(DFA, prop).__get__(self))[1]),
    })
    d = cls("s", None, {"a", "b"})
    d.add_transition(d.start_state, State("t", None, True), "a")
    _survives(lambda: d.minimize())
    assert d.accept(["a"]) and not d.accept(["b"])


class _Undoer:
    """A state value whose printing undoes the completion of the automata it is given."""

    def __init__(self):
        self.targets = []

    def __str__(self):
        targets, self.targets = self.targets, []
        for t in targets:
            t.restore_to_before_complete()
        return "undoer"


def test_intersection_while_a_printed_value_undoes_both_completions():
    def completed(value):
        d = DFA("s", value, {"a", "b"})
        d.add_transition(d.start_state, State("t", value, True), "a")
        d.make_complete()
        return d

    value = _Undoer()
    x, y = completed(value), completed(value)
    assert x.id == y.id  # equal identities: their values are printed to order them
    value.targets = [x, y]
    r = x & y
    assert not value.targets  # the printing ran
    assert r.accept(["a"]) and not r.accept(["b"]) and not r.accept([])


@pytest.mark.parametrize("operation", ["union", "concatenation", "star"])
def test_algebra_while_an_override_of_finals_undoes_the_completion(operation):
    cls = type("Undoing", (DFA,), {
        "finals": property(lambda self: (self.restore_to_before_complete(), DFA.finals.__get__(self))[1]),
    })
    d = cls("s", None, {"a", "b"})
    d.add_transition(d.start_state, State("t", None, True), "a")
    d.make_complete()
    other = DFA("u", None, {"a"}, True)
    run = {"union": lambda: Automaton.Union({d, other}), "concatenation": lambda: d + other,
           "star": lambda: Automaton.KleeneStar(d)}[operation]
    _survives(lambda: run().to_deterministic().accept(["a"]))
