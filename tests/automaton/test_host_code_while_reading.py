"""Host code that runs while an algorithm reads an automaton's containers: the hash of a key of
a subclass of str, a symbol's equality. What it raises is what the algorithm raises; what it
changes is never read through a stale pointer."""

import gc
import os
import random
import sys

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


# Seeded random runs: automata whose symbols, keys and epsilon targets run host code when
# hashed, compared or printed, and that code changes the automaton being read (its table,
# states, alphabet, completion), asks it something, collects, or raises. A longer run:
# TAVRIK_HOSTILE_SEEDS=N (best under the sanitizer build).
SEEDS = int(os.environ.get("TAVRIK_HOSTILE_SEEDS", "10"))

class Hostile:
    """What the host code below does to `target`, drawn from `rng`, at most `budget` times."""

    target = rng = None
    budget = 0

    @classmethod
    def act(cls):
        a = cls.target
        if a is None or cls.budget <= 0:
            return
        cls.budget -= 1
        what = cls.rng.randrange(9)
        if what == 0:
            gc.collect()
        elif what == 1:
            raise LookupError("host code")
        elif what == 2:
            a._trans_func.from_dict({("p", "a"): cls.rng.choice(["p", "q", "zz"])})
        elif what == 3:
            a._trans_func.table.clear()
        elif what == 4:
            a.add_transition(State("n%d" % cls.rng.randrange(4), None, True), a.start_state, "a")
        elif what == 5:
            a.add_symbols({"x%d" % cls.rng.randrange(2)})
        elif what == 6:
            a.make_complete()
        elif what == 7:
            a.restore_to_before_complete()
        else:
            a.is_empty


class HostileSymbol:
    def __init__(self, v):
        self.v = v

    def __hash__(self):
        Hostile.act()
        return hash(self.v)

    def __eq__(self, other):
        Hostile.act()
        return isinstance(other, HostileSymbol) and other.v == self.v

    def __str__(self):
        Hostile.act()
        return "S%s" % self.v


class HostileText(str):
    def __hash__(self):
        Hostile.act()
        return str.__hash__(self)


class HostileTarget:
    def __str__(self):
        Hostile.act()
        return "t"


def hostile_automaton(rng, nfa):
    ids = ["p", "q", "r"]
    entries = {}
    for _ in range(rng.randrange(1, 7)):
        f = rng.choice(ids + [HostileText("p"), HostileText("q"), "yy"])
        x = rng.choice(["a", "b", HostileSymbol(1), HostileSymbol(2), HostileText("a")])
        entries[f, x] = rng.choice(ids + ["zz", HostileText("q")])
    t = Table()
    t.from_dict(entries)
    states = {State(i, None, i == "q") for i in ids}
    alphabet = {"a", HostileSymbol(1)} if rng.random() < 0.7 else {"a", "b"}
    if not nfa:
        return create_dfa(states, t, "p", alphabet)
    eps = {}
    for _ in range(rng.randrange(3)):
        targets = set(rng.sample(ids + ["zz", HostileText("p")], 2))
        eps[rng.choice(ids + [HostileText("r"), "yy"])] = [HostileTarget(), "p"] if rng.random() < 0.1 else targets
    return create_nfa(states, t, eps, "p", alphabet)


HOSTILE_OPERATIONS = {
    "is_empty": lambda a: a.is_empty,
    "is_finite": lambda a: a.is_finite,
    "minimize": lambda a: a.minimize()._states_by_id,
    "to_deterministic": lambda a: a.to_deterministic()._states_by_id,
    "intersection": lambda a: (a & a)._states_by_id,
}


def answer(f):
    try:
        return f()
    except Exception as e:  # any Python exception is an answer; a crash is not
        return type(e)


@pytest.mark.parametrize("seed", range(SEEDS))
def test_host_code_changing_the_automaton_while_it_is_read(seed):
    rng = random.Random(seed)
    Hostile.rng = rng
    try:
        for _ in range(60):
            nfa = rng.random() < 0.5
            Hostile.target, Hostile.budget = None, 0
            a = answer(lambda: hostile_automaton(rng, nfa))
            if isinstance(a, type):
                continue
            Hostile.target = a
            for _ in range(3):
                name = rng.choice([n for n in HOSTILE_OPERATIONS if n != ("minimize" if nfa else "to_deterministic")])
                Hostile.budget = rng.randrange(4)
                answer(lambda: HOSTILE_OPERATIONS[name](a))
            Hostile.budget = 0
            for question in ("is_empty", "is_finite"):  # read once more, then from what was kept
                first = answer(lambda: getattr(a, question))
                assert answer(lambda: getattr(a, question)) == first
    finally:
        Hostile.target = Hostile.rng = None
        Hostile.budget = 0


class Printing:
    """An epsilon target or alphabet member whose printing fails once armed."""

    armed = False

    def __str__(self):
        if Printing.armed:
            raise ArithmeticError("printing")
        return "t"


def failing_reads():
    """(automaton, the objects it holds, what the algorithm raises) for reads that fail."""
    held = {"target": "z" + "z" * 3, "value": object(), "printing": Printing(), "key": Failing("p")}

    def nfa(entries, eps, alphabet=("a",)):
        t = Table()
        t.from_dict(entries)
        states = {State("p", held["value"]), State("q", None, True)}
        return create_nfa(states, t, eps, "p", set(alphabet))

    return held, [
        (nfa({("p", "a"): held["target"]}, {"q": {"p"}}), KeyError),
        (nfa({("p", "a"): "q"}, {"q": {held["printing"], "p"}}), ArithmeticError),
        (nfa({("p", "a"): "q"}, {"q": {"p"}}, ("a", held["printing"])), ArithmeticError),
        (nfa({(held["key"], "a"): "q"}, {"q": {"p"}}), LookupError),
    ]


@pytest.mark.parametrize("question", QUESTIONS)
def test_failing_reads_hold_no_extra_references(question):
    held, cases = failing_reads()
    for a, error in cases:
        counts = {}
        for i in range(3):
            Failing.armed = Printing.armed = True
            try:
                with pytest.raises(error):
                    QUESTIONS[question](a)
            finally:
                Failing.armed = Printing.armed = False
            gc.collect()
            now = {name: sys.getrefcount(o) for name, o in held.items()}
            if i:  # the first round may keep what it read for the next
                assert now == counts
            counts = now
