"""Results of the algebra are built on first access: they must be exactly what building them
step by step gives.

`_structure` reads everything host code can see of an automaton (ids, values, flags, the
insertion orders of the internal maps, caches). Each pipeline runs twice: once chained (every
intermediate result handed on untouched) and once with every intermediate looked at before
the next step; both runs must give the same structure.
"""

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import DFA, NFA, Automaton, State, get_words_automaton


def _shape(v, depth=0):
    if isinstance(v, State):
        return ("State", v.id, v.is_accept, _shape(v.value, depth + 1) if depth < 6 else "...")
    if isinstance(v, (set, frozenset)):
        return ("set", sorted((_shape(x, depth) for x in v), key=repr))
    if isinstance(v, tuple):
        return ("tuple",) + tuple(_shape(x, depth) for x in v)
    return v


def _structure(a):
    return (
        type(a).__name__,
        a.start_state.id,
        a.current_state.id,
        [(k, s.id, s.is_accept, _shape(s.value)) for k, s in a._states_by_id.items()],
        a._trans_func.items,
        [(k, sorted(v)) for k, v in a._epsilons.items()],
        sorted((k, sorted(s.id for s in v)) for k, v in a._closures.items()),
        sorted(a.alphabet, key=repr),
        a.is_complete,
        a._fault_id,
        a._transitions_added_while_completing,
        a.id,
    )


def _touch(a):
    a._states_by_id  # builds the host containers
    return a


PIPELINES = {
    "subset": lambda a, b, touch: touch(_nfa(a)).to_deterministic(),
    "minimize": lambda a, b, touch: touch(touch(_nfa(a)).to_deterministic()).minimize(),
    "minimize twice": lambda a, b, touch: touch(touch(_dfa(a)).minimize()).minimize(),
    "union, subset, minimize": lambda a, b, touch: touch(touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize())
                                                         .to_deterministic()).minimize(),
    "union of unions": lambda a, b, touch: touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize())
    | touch(_dfa(b)).minimize().minimize(),
    "intersection": lambda a, b, touch: touch(_dfa(a)).minimize() & touch(_dfa(b)).minimize(),
    "intersection with an NFA": lambda a, b, touch: touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize())
    & touch(_dfa(b)).minimize(),
    "minimal intersection": lambda a, b, touch: touch(touch(_dfa(a)).minimize() & touch(_dfa(b)).minimize()).minimize(),
    "complement": lambda a, b, touch: Automaton.Complement(touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize())),
    "star of a result": lambda a, b, touch: Automaton.KleeneStar(touch(_dfa(a)).minimize()),
    "result used twice": lambda a, b, touch: touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize())
    & touch(touch(_dfa(a)).minimize() | touch(_dfa(b)).minimize()).to_deterministic(),
    "explicit partition": lambda a, b, touch: touch(touch(_dfa(a)).minimize()).minimize([]),
    "concatenation": lambda a, b, touch: touch(touch(a) + touch(b)).to_deterministic(),
    "closures of results": lambda a, b, touch: touch(Automaton.KleeneStar(touch(touch(_dfa(a)).minimize())))
    + touch(Automaton.PositiveClosure(touch(Automaton.Optional(touch(b))))),
    "closures and union": lambda a, b, touch: touch(touch(Automaton.PositiveClosure(touch(a)))
                                                    | touch(touch(b) + touch(a))).to_deterministic().minimize(),
    "words": lambda a, b, touch: touch(touch(get_words_automaton(["ab", "b", ""])) + touch(a))
    & touch(_dfa(b)).minimize(),
}


def _nfa(a):
    return a if isinstance(a, NFA) else Automaton.Union({a})


def _dfa(a):
    return a if isinstance(a, DFA) else a.to_deterministic()


@pytest.mark.parametrize("pipeline", sorted(PIPELINES))
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_chained_results_equal_step_by_step_results(pipeline, data, automata_strategy):
    a, b = data.draw(automata_strategy()), data.draw(automata_strategy())
    run = PIPELINES[pipeline]
    seen_chained, seen_stepwise = [], []
    chained = run(a, b, lambda x: seen_chained.append(x) or x)
    stepwise = run(a, b, lambda x: seen_stepwise.append(x) or _touch(x))
    # the identity of a result read before anything else builds it
    assert [x.id for x in seen_chained + [chained]] == [x.id for x in seen_stepwise + [stepwise]]
    # the final results first, then the intermediates (looked at only now in the chained run)
    assert _structure(chained) == _structure(stepwise)
    assert [_structure(x) for x in seen_chained] == [_structure(x) for x in seen_stepwise]


def test_word_automata_pipeline_matches_step_by_step():
    w1 = ["ab", "abc", "b", "ca", "cab", ""]
    w2 = ["ab", "c", "cab", "bb"]
    a = get_words_automaton(w1).to_deterministic().minimize()
    b = get_words_automaton(w2).to_deterministic().minimize()
    chained = [(a | b).to_deterministic().minimize(), (a & b).minimize()]
    a2, b2 = _touch(get_words_automaton(w1).to_deterministic().minimize()), _touch(
        get_words_automaton(w2).to_deterministic().minimize())
    stepwise = [_touch(_touch(_touch(a2 | b2).to_deterministic()).minimize()), _touch(_touch(a2 & b2).minimize())]
    assert [_structure(x) for x in chained] == [_structure(x) for x in stepwise]


def test_empty_union_and_empty_alphabet():
    empty = Automaton.Union(set())
    assert _structure(empty) == _structure(_touch(Automaton.Union(set())))
    d = DFA("q", None, set(), True)
    chained = (d.minimize() | d.minimize()).to_deterministic().minimize()
    stepwise = _touch(_touch(_touch(_touch(d.minimize()) | _touch(d.minimize())).to_deterministic()).minimize())
    assert chained.id == stepwise.id
    assert _structure(chained) == _structure(stepwise)


def test_values_refer_to_the_states_of_the_automaton_they_came_from():
    n = NFA("s", "v", {"a"})
    t = State("t", "w", True)
    n.add_transition(n.start_state, t, "a")
    n.add_epsilon_transition(n.start_state, t)
    u = n.to_deterministic().minimize() | n.to_deterministic()
    d = u.to_deterministic()  # u is still in its native form
    members = {id(m) for s in d._states_by_id.values() for m in s.value}
    own = {id(s) for s in u._states_by_id.values()}
    assert members <= own
    # the closure that subset construction asked for is cached, as a direct call leaves it
    assert u.start_state.id in u._closures


def test_a_value_changed_in_place_is_copied_as_it_was_when_the_union_was_made():
    n = NFA("s", None, {"a"})
    t = State("t", None, True)
    n.add_transition(n.start_state, t, "a")
    d = n.to_deterministic().minimize()
    d2 = d.to_deterministic() if isinstance(d, NFA) else d
    m = d2.minimize()  # m in native form; building it makes d2's States
    some = next(iter(m._states_by_id.values()))
    inner = next(iter(some.value))  # a State of d2, whose value is a set
    inner.value.add("first")
    u = d2 | get_words_automaton(["x"])
    inner.value.add("second")
    copies = [s.value for s in u._states_by_id.values() if isinstance(s.value, set) and "first" in s.value]
    assert copies and all("second" not in c for c in copies)


def test_results_survive_their_operands():
    import gc

    a = get_words_automaton(["ab", "b"]).to_deterministic().minimize()
    b = get_words_automaton(["b", "ba"]).to_deterministic().minimize()
    r = ((a | b).to_deterministic().minimize(), (a & b).minimize())
    expected = None
    del a, b
    gc.collect()
    assert r[0].accept(["b", "a"]) and r[0].accept(["a", "b"]) and not r[0].accept(["a"])
    assert r[1].accept(["b"]) and not r[1].accept(["a", "b"])
    assert expected is None


# ----- host code and odd inputs while results are built ---------------------------------------

class _OddSymbol:
    """An alphabet member that is not a text; its printing may build an automaton."""

    target = None

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return self is other

    def __str__(self):
        if _OddSymbol.target is not None:
            t, _OddSymbol.target = _OddSymbol.target, None
            t._states_by_id
        return "sym"


def _nfa_over(alphabet):
    n = NFA("s", "v", set(alphabet))
    t = State("t", "w", True)
    n.add_transition(n.start_state, t, "a")
    n.add_epsilon_transition(n.start_state, t)
    return n


def test_identity_survives_host_code_building_the_automaton():
    i = Automaton.Intersection({_nfa_over({"a", _OddSymbol()}).to_deterministic()})
    expected = _touch(Automaton.Intersection({_nfa_over({"a", _OddSymbol()}).to_deterministic()})).id
    _OddSymbol.target = i
    assert i.id == expected


@pytest.mark.parametrize("odd", [1, _OddSymbol()], ids=["int", "object"])
def test_symbols_other_than_texts_take_the_same_road(odd):
    def run(touch):
        m = touch(touch(_nfa_over({"a", odd}).to_deterministic()).minimize())
        return [m, touch(m.minimize()), Automaton.Complement(_nfa_over({"a", odd}))]

    chained, stepwise = run(lambda x: x), run(_touch)
    assert [_structure(x) for x in chained] == [_structure(x) for x in stepwise]


def test_symbols_that_print_alike_are_kept_apart():
    class Sym:
        def __init__(self, h):
            self.h = h

        def __hash__(self):
            return self.h

        def __str__(self):
            return "sym"

    x, y = Sym(8), Sym(1)
    a = _nfa_over(["a", x, y]).to_deterministic()
    b = _nfa_over(["a"] + [chr(c) for c in range(ord("b"), ord("n"))]).to_deterministic()
    u = a | b
    assert {x, y} <= u.alphabet
    assert _structure(u) == _structure(_touch(a) | _touch(b))


def test_the_alphabet_iterates_as_the_operand_set_does():
    n = NFA("s", "v", {"f"})
    n.extend_alphabet({"a"})  # the set's order then depends on its history
    t = State("t", "w", True)
    n.add_transition(n.start_state, t, "a")
    n.add_epsilon_transition(n.start_state, t)
    assert list(n.to_deterministic().alphabet) == list(_touch(n.to_deterministic()).alphabet)
    d = DFA("s", "v", {"f"})
    d.extend_alphabet({"a"})
    assert list(d.minimize().alphabet) == list(_touch(d.minimize()).alphabet)


@pytest.mark.parametrize("operation", ["union", "intersection"])
def test_values_changed_after_the_operation_stay_out_of_its_copies(operation):
    d = DFA("s", "v", {"a"})
    d.add_transition(d.start_state, State("t", "w", True), "a")
    m = d.minimize()
    if operation == "union":
        m.minimize()._states_by_id  # m's States exist, m itself is not built
        first = Automaton.Union({m})
        result = Automaton.Union({first})  # first's States do not exist yet
        changed = first
    else:
        result = Automaton.Intersection({m})
        changed = m
    for s in changed._states_by_id.values():
        if isinstance(s.value, set):
            s.value.add("changed later")
    seen = repr([_shape(s.value) for s in result._states_by_id.values()])
    assert "changed later" not in seen


@pytest.mark.parametrize("finish", ["id", "states", "release"])
def test_long_chains_of_untouched_results(finish):
    d = DFA("s", "v", {"a"})
    d.add_transition(d.start_state, d.start_state, "a")
    m = d
    for _ in range(30_000):
        m = m.minimize()
    if finish == "id":
        assert len(m.id) == 64
    elif finish == "states":
        assert len(m._states_by_id) == 1
    else:
        del m


@pytest.mark.parametrize("operation", ["concatenation", "star"])
def test_a_chain_longer_than_the_native_one_continues_from_its_containers(operation):
    from tavrik.automaton.automaton import get_word_automaton

    def run(touch):
        m = get_word_automaton("ab")
        for i in range(150):  # deeper than a native chain is kept
            m = touch(m + get_word_automaton("ba"[i % 2]) if operation == "concatenation" else Automaton.KleeneStar(m))
        return _structure(m), _structure(m.to_deterministic().minimize())

    assert run(lambda x: x) == run(_touch)


def test_a_growing_union_in_a_loop():
    m = get_words_automaton(["a"]).to_deterministic().minimize()
    for i in range(3000):
        m = (m | get_words_automaton([f"w{i % 7}"]).to_deterministic().minimize()).to_deterministic().minimize()
    assert m.accept(list("w3")) and m.accept(["a"]) and not m.accept(list("w8"))


def test_the_start_subset_iterates_as_the_closure_it_came_from():
    def dfa(name):
        d = DFA(name, "v", {"a"})
        d.add_transition(d.start_state, State(name + "t", "w", True), "a")
        return d

    def run(touch):
        ops = [touch(dfa(n).minimize()) for n in ("p0", "q0", "r0", "s0", "t0")]
        d = touch(Automaton.Union(set(ops))).to_deterministic()
        return [s.id for s in d.start_state.value]

    assert run(lambda x: x) == run(_touch)


@pytest.mark.parametrize("seed", range(6))
def test_intersection_of_a_native_union_holds_its_own_states(seed):
    import random

    def rnd_dfa(r, tag):
        n = r.randint(2, 5)
        d = DFA(tag + "0", "v", {"a", "b"})
        st = [d.start_state] + [State(tag + str(i), "v", r.random() < 0.5) for i in range(1, n)]
        for i in range(n):
            for x in "ab":
                if r.random() < 0.8:
                    d.add_transition(st[i], st[r.randrange(n)], x)
        return d

    def members(touch):
        r = random.Random(seed)
        ops = [rnd_dfa(r, t).minimize() for t in ("p", "q", "r")[: r.randint(2, 3)]]
        i = Automaton.Intersection({touch(Automaton.Union(set(ops)))})
        return [[(c.id, [s.id for s in c.value]) for c in p.value] for p in i._states_by_id.values()]

    assert members(lambda x: x) == members(_touch)


@pytest.mark.parametrize("alphabet", [{"a", "b"}, {"a", None}, {chr(c) for c in range(32, 127)}],
                         ids=["texts", "None", "printable"])
def test_a_built_table_finds_keys_made_anew(alphabet):
    # The table of a result goes in with the hashes of its keys worked out from their items:
    # a key made afresh, and a copy of the map, must find every entry.
    syms = sorted(alphabet, key=repr)
    n = NFA("s", None, alphabet)
    t = State("t", None, True)
    for x in syms:
        n.add_transition(n.start_state, t, x)
    n.add_transition(t, t, syms[0])
    n.add_epsilon_transition(t, n.start_state)
    result = (n | n).to_deterministic().minimize()
    table = result._trans_func
    entries = list(zip(table.entries, table.values))
    assert len(entries) == len(result.transition_function) > len(syms)
    for (state_id, symbol), target in entries:
        key = ("".join(list(state_id)), symbol)
        assert table[key] == target
        assert result.transition_function[key] == target
        assert result.next(result._states_by_id[key[0]], symbol).id == target


@pytest.mark.parametrize("touch", [lambda x: x, _touch], ids=["chained", "looked at"])
def test_the_states_inside_built_values_hash_as_their_ids(touch):
    # Naming a group of one state digests that state's id, which is also what the State
    # hashes: the States inside the values of subset construction and minimisation must hash
    # as a State made anew from their id, and be found in their sets by it.
    words = get_words_automaton(["ab", "b", "ba", "abc", "ca"])
    d = touch(Automaton.KleeneStar(words)).to_deterministic()
    m = touch(d).minimize()  # every group of a minimal DFA has one state
    m2 = Automaton.Union({m, words}).to_deterministic().minimize()
    seen = 0
    for result in (m, m2):
        for s in result._states_by_id.values():
            members = [x for x in s.value if isinstance(x, State)]
            for x in members:
                assert hash(x) == hash(State(x.id, None))
                assert State(x.id, None) in s.value
                inner = x.value if isinstance(x.value, set) else set()
                for y in inner:
                    assert hash(y) == hash(State(y.id, None)) and State(y.id, None) in inner
                seen += 1 + len(inner)
    assert seen > 20
