import pytest

from tavrik.automaton.automaton import DFA, NFA, State, get_word_automaton


def test_subset_construction_example(sha):
    n = NFA("s", None, {"a"})
    t, u = State("t", None), State("u", None, True)
    n.add_epsilon_transition(n.start_state, t)
    n.add_transition(t, u, "a")
    d = n.to_deterministic()
    assert isinstance(d, DFA)
    assert d.start_state.id == sha("st") and not d.start_state.is_accept
    assert d.start_state.value == {State("s", 0), State("t", 0)}
    assert all(m is n._states_by_id[m.id] for m in d._states_by_id[sha("st")].value)
    assert d.transition_function == {(sha("st"), "a"): sha("u")}
    target = d._states_by_id[sha("u")]
    assert target.is_accept and target.value == {u}
    assert not d.is_complete and len(d.states) == 2
    assert "s" in n._closures


def test_subset_construction_empty_alphabet():
    n = NFA("s", None, set())
    n.add_epsilon_transition(n.start_state, State("t", None, True))
    d = n.to_deterministic()
    assert len(d.states) == 1 and d.transition_function == {} and d.is_complete
    assert d.start_state.is_accept


def test_without_epsilons_the_result_has_its_own_table():
    n = NFA("s", "v", {"a", "b"})
    t = State("t", {1}, True)
    n.add_transition(n.start_state, t, "a")
    n.add_transition(State("unreachable", None), t, "a")
    d = n.to_deterministic()
    assert d.transition_function == n.transition_function
    assert {s.id for s in d.states} == {"s", "t", "unreachable"}
    assert d._states_by_id["t"].value == {1} and d._states_by_id["t"].value is not n._states_by_id["t"].value
    d.make_complete()
    d.add_transition(d.start_state, d.start_state, "b")
    assert n.transition_function == {("s", "a"): "t", ("unreachable", "a"): "t"}
    assert "s" in n._closures


def test_member_sets_that_join_to_the_same_text_stay_apart(sha):
    # {"ab", "c"} and {"a", "bc"} both join to "abc"
    n = NFA("s", None, {"x", "y"})
    ab, c, a, bc = State("ab", None), State("c", None, True), State("a", None), State("bc", None)
    n.add_transition(n.start_state, ab, "x")
    n.add_epsilon_transition(ab, c)
    n.add_transition(n.start_state, a, "y")
    n.add_epsilon_transition(a, bc)
    d = n.to_deterministic()
    assert len(d.states) == 3
    assert d.accept(["x"]) and not d.accept(["y"])
    ids = {v for v in d.transition_function.values()}
    assert sha("abc") in ids and sha("abc#1") in ids
    # the rule is fixed: the same automaton gives the same ids again
    assert n.to_deterministic().transition_function == d.transition_function


@pytest.mark.parametrize("words, size", [
    (["ab"], 4),            # start, a, ab, sink
    (["ab", "ac"], 4),      # start, a, {ab, ac}, sink
    (["a", "aa", "aaa"], 5),
    ([""], 1),      # empty alphabet: one accepting state
])
def test_minimal_sizes_of_word_languages(words, size):
    from tavrik.automaton.automaton import get_words_automaton
    m = get_words_automaton(words).to_deterministic().minimize()
    assert len(m.states) == size and m.is_complete


def nth_from_end(n):
    """The n-th symbol from the end is "a": q0 loops, guesses through h, then counts."""
    a = NFA("q0", None, {"a", "b"})
    q = [a.start_state] + [State(f"q{i}", None, i == n) for i in range(1, n + 1)]
    h = State("h", None)
    a.add_transition(q[0], q[0], "b")
    a.add_transition(q[0], h, "a")
    a.add_epsilon_transition(h, q[0])
    a.add_epsilon_transition(h, q[1])
    for i in range(1, n):
        a.add_transition(q[i], q[i + 1], "a")
        a.add_transition(q[i], q[i + 1], "b")
    return a


@pytest.mark.parametrize("n", [1, 3, 5])
def test_nth_symbol_from_the_end_has_two_to_the_n_states(n, accepts):
    m = nth_from_end(n).to_deterministic().minimize()
    assert len(m.states) == 2 ** n
    assert m.accept(list("b" + "a" + "b" * (n - 1)))
    assert not m.accept(list("a" + "b" * n))


def test_minimize_completes_and_restores_the_operand():
    d = get_word_automaton("ab")
    before = d.id
    m = d.minimize()
    assert d.id == before and not d.is_complete and d._transitions_added_while_completing == []
    assert m.is_complete and len(m.states) == 4
    sink = [s for s in m.states if any(isinstance(x.value, str) and x.value == "FAULT" for x in s.value)]
    assert len(sink) == 1 and not sink[0].is_accept


def test_stale_completeness_flag_is_not_trusted():
    d = DFA("s", None, {"a"})
    t = State("t", None, True)
    d.add_transition(d.start_state, t, "a")
    d.add_transition(t, t, "a")
    assert d.is_complete
    d.extend_alphabet({"b"})  # flag stays set, "b" has no transitions
    m = d.minimize()
    assert m.accept(["a", "a"]) and not m.accept(["a", "b"]) and not m.accept(["b"])
    from tavrik.automaton.automaton import Automaton
    c = Automaton.Complement(d)
    assert c.accept(["b"]) and c.accept(["a", "b"]) and not c.accept(["a"])
    assert d.transition_function == {("s", "a"): "t", ("t", "a"): "t"}


def test_failed_minimisation_leaves_the_operand_as_it_was():
    d = get_word_automaton("ab")
    before, states = d.id, d.states
    with pytest.raises(TypeError):
        d.minimize([["not a set"]])
    with pytest.raises(TypeError):
        d.minimize(None)
    with pytest.raises(TypeError, match="'initial_partition'"):
        d.minimize(({State("start", 0)},))
    with pytest.raises(KeyError):
        d.minimize([{State("start", 0), State("0-a", 0)}, {State("1-b", 0)}])  # misses the fault state
    assert d.id == before and d.states == states and not d.is_complete
    assert d._transitions_added_while_completing == []


def test_given_partition_is_only_refined():
    d = DFA("s", None, {"a", "b"})
    t, u = State("t", None, True), State("u", None, True)
    d.add_transition(d.start_state, t, "a")
    d.add_transition(t, u, "a")
    d.add_transition(u, u, "a")
    d.make_complete()
    part = [{State("s", 0)}, {State("t", 0)}, {State("u", 0)}, {State(d._fault_id, 0)}]
    copy = [set(b) for b in part]
    m = d.minimize(part)
    assert len(m.states) == 4 and part == copy
    assert len(d.minimize().states) == 3  # t and u merge by default
    # a block mixing accepting and not is split only by symbols
    mixed = d.minimize([{State("s", 0), State("t", 0), State("u", 0)}, {State(d._fault_id, 0)}])
    assert len(mixed.states) == 2 and mixed.start_state.is_accept


def test_merged_ids_and_values(sha):
    d = DFA("s", None, {"a"})
    t, u = State("t", "T", True), State("u", "U", True)
    d.add_transition(d.start_state, t, "a")
    d.add_transition(t, u, "a")
    d.add_transition(u, u, "a")
    m = d.minimize()
    assert {s.id for s in m.states} == {sha("s"), sha("tu")}
    merged = m._states_by_id[sha("tu")]
    assert {x.value for x in merged.value} == {"T", "U"} and merged.is_accept
    again = d.minimize()
    assert again.transition_function == m.transition_function
    assert [s.id for s in again._states_by_id.values()] == [s.id for s in m._states_by_id.values()]


def test_no_accepting_state_and_all_accepting():
    d = get_word_automaton("ab")
    d2 = DFA("s", None, {"a"})
    d2.add_transition(d2.start_state, State("q", None), "a")
    assert len(d2.minimize().states) == 1
    d3 = DFA("s", None, {"a"}, True)
    d3.add_transition(d3.start_state, d3.start_state, "a")
    m3 = d3.minimize()
    assert len(m3.states) == 1 and m3.start_state.is_accept


def test_merged_ids_of_colliding_blocks_stay_apart(sha):
    d = DFA("s", None, {"x"})
    ab, c, a, bc = State("ab", None, True), State("c", None, True), State("a", None), State("bc", None)
    d.add_transition(d.start_state, ab, "x")
    d.add_transition(ab, c, "x")
    d.add_transition(c, c, "x")
    d.add_transition(a, bc, "x")
    d.add_transition(bc, bc, "x")
    m = d.minimize()
    assert len(m.states) == 3
    assert {sha("abc"), sha("abc#1"), sha("s")} == {s.id for s in m.states}


def test_default_partition_lists_stay_empty():
    d = get_word_automaton("a")
    d.minimize()
    d.minimize()
    assert len(d.minimize().states) == 3


def test_host_override_of_minimize_reached_by_complement():
    from tavrik.automaton.automaton import Automaton
    calls = []

    class N(NFA):
        def to_deterministic(self):
            calls.append(1)
            return super().to_deterministic()

    n = N("s", None, {"a"})
    n.add_transition(n.start_state, State("t", None, True), "a")
    c = Automaton.Complement(n)
    assert calls == [1] and not c.accept(["a"]) and c.accept([])


def test_minimize_reads_finals_through_an_override():
    class AllAccept(DFA):
        @property
        def finals(self):
            return self.states

    def build(cls):
        d = cls("s", None, {"a"})
        d.add_transition(d.start_state, State("t", None), "a")
        d.add_transition(State("t", None), State("u", None, True), "a")
        return d

    assert len(build(DFA).minimize().states) == 4
    # every state (the fault state included) in one initial block: nothing tells them apart
    assert len(build(AllAccept).minimize().states) == 1


def _reference_subsets(n_states, edges, eps, start, symbols):
    """Breadth-first subset construction on ids: subsets in discovery order, symbols in order."""
    def close(ids):
        out, stack = set(ids), list(ids)
        while stack:
            for t in eps.get(stack.pop(), ()):
                if t not in out:
                    out.add(t)
                    stack.append(t)
        return frozenset(out)

    order, seen, links = [close({start})], set(), {}
    seen.add(order[0])
    for subset in order:
        for x in symbols:
            targets = {t for f in subset for t in edges.get((f, x), ())}
            if not targets:
                continue
            to = close(targets)
            links[(subset, x)] = to
            if to not in seen:
                seen.add(to)
                order.append(to)
    return order, links


@pytest.mark.parametrize("size", [60, 2100])  # small graphs and large ones take different walks
def test_subset_construction_matches_a_reference(size):
    import random

    rng = random.Random(size)
    ids = [f"q{i}" for i in range(size)]
    n = NFA(ids[0], None, {"a", "b", "c"})
    states = [n.start_state] + [State(i, None, rng.random() < 0.1) for i in ids[1:]]
    edges, eps = {}, {}
    # edges reach a few states ahead (or back to the start), so the subsets stay few
    for _ in range(size * 2):
        f, x = rng.randrange(size), rng.choice("abc")
        t = 0 if rng.random() < 0.02 else min(size - 1, f + rng.randint(1, 3))
        n.add_transition(states[f], states[t], x)
        edges[(ids[f], x)] = {ids[t]}  # one target per state and symbol: the last one given
    for _ in range(size // 2):
        f = rng.randrange(size)
        t = min(size - 1, f + rng.randint(1, 2))
        n.add_epsilon_transition(states[f], states[t])
        eps.setdefault(ids[f], set()).add(ids[t])
    order, links = _reference_subsets(size, edges, eps, ids[0], "abc")
    d = n.to_deterministic()
    subset_of = {s.id: frozenset(m.id for m in s.value) for s in d.states}
    assert [subset_of[i] for i in d._states_by_id] == order
    assert {(subset_of[f], x): subset_of[t] for (f, x), t in d.transition_function.items()} == links


def _reference_blocks(ids, accepting, delta, symbols):
    """Moore's refinement on a complete DFA: the blocks of equivalent states, each a frozenset
    of ids."""
    block = {q: int(q in accepting) for q in ids}
    while True:
        sig = {q: (block[q],) + tuple(block[delta[q, x]] for x in symbols) for q in ids}
        numbers = {}
        new = {q: numbers.setdefault(sig[q], len(numbers)) for q in ids}
        if len(numbers) == len(set(block.values())):
            break
        block = new
    groups = {}
    for q in ids:
        groups.setdefault(block[q], set()).add(q)
    return {q: frozenset(groups[block[q]]) for q in ids}


# A finite language (its live part acyclic, whatever cycles its dead states have) is minimised in
# one pass and any other by refinement: both must give the coarsest partition, merged states in
# order of their first member, the start's first.
@pytest.mark.parametrize("shape", ["acyclic", "dead-cycles", "cyclic", "unreachable"])
@pytest.mark.parametrize("seed", range(6))
def test_minimize_matches_a_reference(shape, seed):
    import random

    rng = random.Random(f"{shape}-{seed}")
    size, symbols = rng.randint(2, 40), "abc"
    ids = [f"q{i}" for i in range(size)]
    d = DFA(ids[0], None, set(symbols))
    accepting = {q for q in ids[1:] if rng.random() < 0.3}
    states = [d.start_state] + [State(q, None, q in accepting) for q in ids[1:]]
    dead = set(rng.sample(ids[1:], k=min(3, size - 1))) - accepting if shape != "acyclic" else set()
    delta = {}
    for f in range(size):
        for x in symbols:
            if rng.random() < 0.25:
                continue  # missing: the fault state
            if ids[f] in dead:
                t = ids.index(rng.choice(sorted(dead)))  # dead states only reach each other
            elif shape == "cyclic":
                t = rng.randrange(size)
            elif shape == "unreachable" and f == 0:
                t = rng.randrange(size // 2, size) if size > 1 else 0
            else:
                t = rng.randrange(f + 1, size + 1)  # forward only, or missing
                if t == size:
                    continue
            if ids[t] in dead and shape == "acyclic":
                continue
            d.add_transition(states[f], states[t], x)
            delta[ids[f], x] = ids[t]
    registered = list(d._states_by_id)  # in registration order, the order of first members
    m = d.minimize()
    fault = d._fault_id
    full = registered + [fault]
    complete = {(q, x): delta.get((q, x), fault) for q in full for x in symbols}
    blocks = _reference_blocks(full, accepting, complete, symbols)
    expected = [blocks[registered[0]]]
    for q in full:
        if blocks[q] not in expected:
            expected.append(blocks[q])
    got = [frozenset(s.id for s in merged.value) for merged in m._states_by_id.values()]
    assert got == expected
    number = {b: i for i, b in enumerate(expected)}
    ids_in_order = list(m._states_by_id)
    for (mid, x), t in m.transition_function.items():
        source = expected[ids_in_order.index(mid)]
        member = next(iter(source))
        assert number[blocks[complete[member, x]]] == ids_in_order.index(t)


def test_cycle_found_before_its_way_to_acceptance_is_live():
    # q0 -a-> q1 -a-> q0 is walked before q0 -b-> q2 (accepting) makes q0, and so q1, live:
    # q1 accepts "ab" and must not be merged with the fault state
    d = DFA("q0", None, {"a", "b"})
    q1, q2 = State("q1", None), State("q2", None, True)
    d.add_transition(d.start_state, q1, "a")
    d.add_transition(q1, d.start_state, "a")
    d.add_transition(d.start_state, q2, "b")
    m = d.minimize()
    assert len(m.states) == 4
    assert m.accept(list("b")) and m.accept(list("aab")) and not m.accept(list("ab"))


# Only the start has epsilon edges and every state reads each symbol into one state at most
# (a union of deterministic automata is of this kind): a subset's targets on a symbol are one
# per member, which may come out of member order or repeat.
@pytest.mark.parametrize("seed", range(3))
def test_subset_construction_of_deterministic_rows_matches_a_reference(seed):
    import random

    rng = random.Random(seed)
    size, half = 700, 350  # above the size the bitset walk takes; two tracks from the start
    ids = [f"q{i}" for i in range(size)]
    n = NFA(ids[0], None, {"a", "b", "c"})
    states = [n.start_state] + [State(i, None, rng.random() < 0.1) for i in ids[1:]]
    edges, eps = {}, {}

    def edge(f, x, t):
        n.add_transition(states[f], states[t], x)
        edges[(ids[f], x)] = {ids[t]}

    for f in range(1, size):
        end = half if f < half else size
        near = f < 30 or half <= f < half + 30  # full rows, so the edges below are reached
        for x in "abc":
            if rng.random() < 0.2 and not near:
                continue
            if rng.random() < 0.003 and not near:
                edge(f, x, rng.randrange(1, size))  # into the other track, say
            elif f + (2 if x == "c" else 1) < end:
                edge(f, x, f + (2 if x == "c" else 1))  # the tracks keep in step
    edge(half + 5, "a", 3)  # below the first member's target
    edge(half + 9, "b", 11)  # the first member's target itself
    edge(5, "a", 6)
    edge(10, "b", 11)
    for t in (1, half):
        n.add_epsilon_transition(n.start_state, states[t])
        eps.setdefault(ids[0], set()).add(ids[t])
    order, links = _reference_subsets(size, edges, eps, ids[0], "abc")
    d = n.to_deterministic()
    subset_of = {s.id: frozenset(m.id for m in s.value) for s in d.states}
    assert [subset_of[i] for i in d._states_by_id] == order
    assert {(subset_of[f], x): subset_of[t] for (f, x), t in d.transition_function.items()} == links
    assert any(len(m) == 1 for m in order[1:]) and any(len(m) == 2 for m in order)
