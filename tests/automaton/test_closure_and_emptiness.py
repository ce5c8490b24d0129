import pytest

from tavrik.automaton.automaton import Automaton, DFA, NFA, State, get_word_automaton


def chain(ids, eps=True):
    n = NFA(ids[0], None, {"a"})
    states = [n.start_state] + [State(i, None) for i in ids[1:]]
    for p, q in zip(states, states[1:]):
        n.add_epsilon_transition(p, q) if eps else n.add_transition(p, q, "a")
    return n, states


def test_closure_of_a_state_without_edges_is_cached():
    n = NFA("s", None, {"a"})
    x = State("x", None)
    c = n.closure(x)
    assert c == {x} and next(iter(c)) is x
    assert n.closure(x) is c and n._closures["x"] is c


def test_chain_closures():
    n, (a, b, c) = chain(["a", "b", "c"])
    assert n.closure(a) == {a, b, c}
    assert n.closure(b) == {b, c} and n.closure(c) == {c}
    assert n.closure(a) is n.closure(a)


def test_cycle_members_share_one_closure():
    n = NFA("a", None, set())
    a = n.start_state
    b, c, d, e = (State(i, None) for i in "bcde")
    for p, q in [(a, b), (b, c), (c, d), (d, a), (a, e)]:
        n.add_epsilon_transition(p, q)
    full = n.closure(a)
    assert full == {a, b, c, d, e}
    for s in (b, c, d):
        assert n.closure(s) == full
    assert n.closure(b) is full
    assert n.closure(e) == {e}
    m = NFA("a", None, set())
    b, c = State("b", None), State("c", None)
    for p, q in [(m.start_state, b), (b, m.start_state), (b, c), (c, b)]:
        m.add_epsilon_transition(p, q)
    assert all(m.closure(s) == {m.start_state, b, c} for s in (m.start_state, b, c))


def test_closure_on_a_dfa_and_argument_check():
    d = get_word_automaton("ab")
    assert all(d.closure(s) == {s} for s in d.states)
    with pytest.raises(TypeError, match="'state'"):
        d.closure("start")


def test_closure_cache_follows_new_epsilon_edges():
    n, (a, b) = chain(["a", "b"])
    assert n.closure(a) == {a, b}
    c = State("c", None)
    n.add_epsilon_transition(b, c)
    assert n.closure(a) == {a, b, c}


def test_long_chains_need_no_recursion():
    ids = [f"s{i}" for i in range(100_000)]
    n, states = chain(ids)
    assert len(n.closure(states[-2])) == 2
    assert len(n.closure(states[0])) == 100_000
    assert n.is_empty and n.is_finite
    long_word, states2 = chain(ids, eps=False)
    assert long_word.is_finite and long_word.is_empty  # nothing accepts yet
    d = get_word_automaton("a" * 100_000)
    assert d.is_finite and not d.is_empty
    assert d.accept(["a"] * 100_000)
    m = d.minimize()
    assert len(m.states) == 100_002
    r = Automaton.Reverse(d)
    assert not r.is_empty
    star = Automaton.KleeneStar(d)
    assert not star.is_finite
    assert len(star.to_deterministic().states) == 100_001


def test_emptiness_cases(make):
    assert not DFA("s", None, set(), True).is_empty
    eps_only = make("nfa", 2, {1}, {}, eps=[(0, 1)])
    assert not eps_only.is_empty and eps_only.to_deterministic().accept([])
    unreachable = make("dfa", 3, {2}, {(0, "a"): 1, (2, "a"): 2})
    assert unreachable.is_empty and unreachable.is_finite
    assert make("dfa", 2, set(), {(0, "a"): 1}).is_empty


def test_layered_automaton_is_visited_once(make):
    # 60 layers of two states, each connected to both of the next layer: 2**60 paths
    layers = 60
    n = 2 * layers + 1
    nfa = NFA("q0", None, {"a", "b"})
    st = [nfa.start_state] + [State(f"q{i}", None, i == n - 1) for i in range(1, n + 1)]
    prev = [st[0]]
    for i in range(layers):
        nxt = [st[2 * i + 1], st[2 * i + 2]]
        for p in prev:
            nfa.add_transition(p, nxt[0], "a")
            nfa.add_transition(p, nxt[1], "b")
        prev = nxt
    nfa.add_epsilon_transition(st[2 * layers], st[n])
    assert not nfa.is_empty


@pytest.mark.parametrize("trans, eps, accepting, finite", [
    ({(0, "a"): 1, (1, "a"): 1}, [], {1}, False),             # accepting self loop
    ({(0, "a"): 1, (1, "a"): 2, (2, "a"): 2}, [], {1}, True),  # dead loop
    ({(1, "a"): 2, (2, "a"): 1, (0, "b"): 3}, [], {3}, True),  # unreachable loop
    ({(0, "a"): 1, (1, "a"): 0, (1, "b"): 2}, [], {2}, False),  # two-symbol cycle
    ({}, [(0, 1), (1, 0)], {0, 1}, True),                       # epsilon-only cycle
    ({(0, "a"): 1}, [(1, 0)], {1}, False),                      # cycle through an epsilon
])
def test_finiteness(make, trans, eps, accepting, finite):
    a = make("nfa", 4, accepting, trans, eps)
    assert a.is_finite is finite
    a.make_complete()
    assert a.is_finite is finite
