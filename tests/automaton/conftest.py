import hashlib
import itertools

import pytest
from hypothesis import strategies as st

from tavrik.automaton.automaton import DFA, NFA, State


def _sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def _accepts(aut, word):
    """Reads a word through the host-visible views only (an independent simulator)."""
    tf = aut.transition_function
    eps = aut.epsilon_transitions
    finals = {s.id for s in aut.finals}

    def close(ids):
        out, stack = set(ids), list(ids)
        while stack:
            for t in eps.get(stack.pop(), ()):
                if t not in out:
                    out.add(t)
                    stack.append(t)
        return out

    cur = close({aut.start_state.id})
    for x in word:
        cur = close({tf[(s, x)] for s in cur if (s, x) in tf})
        if not cur:
            return False
    return bool(cur & finals)


def _language(aut, alphabet, maxlen):
    words = set()
    for n in range(maxlen + 1):
        for w in itertools.product(sorted(alphabet), repeat=n):
            if _accepts(aut, w):
                words.add(w)
    return words


@pytest.fixture(scope="session")
def sha():
    return _sha


@pytest.fixture(scope="session")
def accepts():
    return _accepts


@pytest.fixture(scope="session")
def language():
    return _language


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
