import hashlib
import itertools

import pytest
from hypothesis import strategies as st

from tavrik.automaton.automaton import DFA, NFA, State


def _sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


@pytest.fixture(scope="session")
def sha():
    return _sha


@pytest.fixture(scope="session")
def accepts(ref_accepts):
    return ref_accepts


@pytest.fixture(scope="session")
def language(ref_accepts):
    def words(aut, alphabet, maxlen):
        return {w for n in range(maxlen + 1) for w in itertools.product(sorted(alphabet), repeat=n)
                if ref_accepts(aut, w)}

    return words


def build(kind, n, accepting, trans, eps=(), alphabet=("a", "b"), values=None):
    """An automaton with states q0..q{n-1} (q0 the start)."""
    values = values or {}
    cls = DFA if kind == "dfa" else NFA
    states = [State(f"q{i}", values.get(i, f"v{i}"), i in accepting) for i in range(n)]
    aut = cls("q0", values.get(0, "v0"), set(alphabet), 0 in accepting)
    states[0] = aut.start_state
    for (i, x), j in trans.items():
        aut.add_transition(states[i], states[j], x)
    for i, j in eps:
        aut.add_epsilon_transition(states[i], states[j])
    return aut


@pytest.fixture(scope="session")
def make():
    return build


@st.composite
def automata(draw, kind=None, max_states=4, alphabet=("a", "b")):
    kind = kind or draw(st.sampled_from(["dfa", "nfa"]))
    n = draw(st.integers(1, max_states))
    accepting = draw(st.sets(st.integers(0, n - 1)))
    keys = [(i, x) for i in range(n) for x in alphabet]
    chosen = draw(st.lists(st.sampled_from(keys), unique=True, max_size=len(keys)))
    trans = {k: draw(st.integers(0, n - 1)) for k in chosen}
    eps = ()
    if kind == "nfa":
        eps = draw(st.lists(st.tuples(st.integers(0, n - 1), st.integers(0, n - 1)), max_size=4))
    return build(kind, n, accepting, trans, eps, alphabet)


@pytest.fixture(scope="session")
def automata_strategy():
    return automata
