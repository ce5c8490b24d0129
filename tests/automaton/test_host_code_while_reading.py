"""Host code that runs while an algorithm reads an automaton's containers: the hash of a key of
a subclass of str, a symbol's equality. What it raises is what the algorithm raises; what it
changes is never read through a stale pointer."""

import gc

import pytest

from tavrik.automaton.automaton import State, create_dfa, create_nfa
from tavrik.common.table import Table


class Failing(str):
    """A text whose hash fails once armed (it must hash to be put into a dict first)."""

    armed = False

    def __hash__(self):
        if Failing.armed:
            raise LookupError("hash of " + str.__str__(self))
        return str.__hash__(self)


def three_states(entries, eps=None):
    t = Table()
    t.from_dict(entries)
    states = {State(i, None, i == "q") for i in "pqr"}
    if eps is None:
        return create_dfa(states, t, "p", {"a"})
    return create_nfa(states, t, eps, "p", {"a"})


QUESTIONS = {
    "is_empty": lambda a: a.is_empty,
    "is_finite": lambda a: a.is_finite,
    "to_deterministic": lambda a: a.to_deterministic().is_empty,
}


@pytest.mark.parametrize("question", QUESTIONS)
@pytest.mark.parametrize("entries, eps", [
    pytest.param({("p", "a"): "r"}, lambda: {Failing("p"): {"q"}}, id="epsilon-source"),
    pytest.param({("p", "a"): "r"}, lambda: {"yy": {"q"}, Failing("p"): {"q"}}, id="epsilon-source-after-a-fault"),
    pytest.param({("p", "a"): "r"}, lambda: {"yy": {"q"}, "p": {Failing("q")}}, id="epsilon-target-after-a-fault"),
    pytest.param({("yy", "a"): "q", (Failing("p"), "a"): "q"}, lambda: {"r": {"q"}},
                 id="transition-source-after-a-fault"),
])
def test_a_failing_hash_of_a_key_is_raised(entries, eps, question):
    n = three_states(entries, eps())
    Failing.armed = True
    try:
        with pytest.raises(LookupError, match="hash of"):
            QUESTIONS[question](n)
    finally:
        Failing.armed = False


class Undoing(str):
    """A text whose hash undoes the completion of `target` (once), then collects."""

    target = None

    def __hash__(self):
        a, Undoing.target = Undoing.target, None
        if a is not None:
            a.restore_to_before_complete()
            gc.collect()
        return str.__hash__(self)


@pytest.mark.parametrize("question", QUESTIONS)
def test_states_dropped_by_a_hash_while_reading_stay_alive(question):
    # The fault state the completion added is dropped by the epsilon map's hashing key while
    # the containers are read; what was read holds it.
    for _ in range(5):
        t = Table()
        t.from_dict({("p", "a"): "q"})
        eps = {"q": {"p"}}
        n = create_nfa({State("p", None), State("q", None, True)}, t, eps, "p", {"a", "b"})
        n.make_complete()
        eps[Undoing("zz")] = {"p"}  # the map is the caller's: no copy was made
        Undoing.target = n
        assert QUESTIONS[question](n) is False
        assert Undoing.target is None and len(n._states_by_id) == 2
    d = n.to_deterministic()
    assert d.accept(["a", "a"]) and not d.accept(["b"])
    assert all(s.id == i for i, s in d._states_by_id.items())
