"""The algebra against brute-force enumeration of words on small random automata."""
import itertools

from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import Automaton, DFA, NFA, State

AB = ("a", "b")
L = 5
EXAMPLES = settings(max_examples=60, deadline=None)


def all_words(alphabet=AB, maxlen=L):
    return {w for n in range(maxlen + 1) for w in itertools.product(sorted(alphabet), repeat=n)}


def concat_words(x, y, maxlen=L):
    return {u + v for u in x for v in y if len(u + v) <= maxlen}


def star_words(x, maxlen=L):
    out, frontier = {()}, {()}
    while frontier:
        frontier = {u + v for u in frontier for v in x if v and len(u + v) <= maxlen} - out
        out |= frontier
    return out


@EXAMPLES
@given(data=st.data())
def test_union(data, automata_strategy, language):
    a, b = data.draw(automata_strategy()), data.draw(automata_strategy())
    u = Automaton.Union({a, b})
    assert isinstance(u, NFA)
    assert language(u, AB, L) == language(a, AB, L) | language(b, AB, L)
    assert language(a | b, AB, L) == language(u, AB, L)


@EXAMPLES
@given(data=st.data())
def test_concatenation(data, automata_strategy, language):
    a, b = data.draw(automata_strategy()), data.draw(automata_strategy())
    c = a + b
    assert isinstance(c, NFA)
    assert language(c, AB, L) == concat_words(language(a, AB, L), language(b, AB, L))
    assert language(a + a, AB, L) == concat_words(language(a, AB, L), language(a, AB, L))


@EXAMPLES
@given(data=st.data())
def test_closures(data, automata_strategy, language):
    a = data.draw(automata_strategy())
    la = language(a, AB, L)
    star = star_words(la)
    assert language(Automaton.KleeneStar(a), AB, L) == star
    assert language(Automaton.PositiveClosure(a), AB, L) == star - {()} | (la & {()})
    assert language(Automaton.Optional(a), AB, L) == la | {()}


@EXAMPLES
@given(data=st.data())
def test_complement_and_de_morgan(data, automata_strategy, language):
    a, b = data.draw(automata_strategy()), data.draw(automata_strategy())
    everything = all_words()
    ca = Automaton.Complement(a)
    assert isinstance(ca, DFA)
    assert language(ca, AB, L) == everything - language(a, AB, L)
    assert language(Automaton.Complement(ca), AB, L) == language(a, AB, L)
    # not (a or b) == (not a) and (not b)
    lhs = Automaton.Complement(a | b)
    rhs = Automaton.Complement(a) & Automaton.Complement(b)
    assert language(lhs, AB, L) == language(rhs, AB, L)


@EXAMPLES
@given(data=st.data())
def test_intersection(data, automata_strategy, language):
    a, b, c = (data.draw(automata_strategy()) for _ in range(3))
    i = Automaton.Intersection({a, b, c})
    assert isinstance(i, DFA) and i.is_complete
    assert language(i, AB, L) == language(a, AB, L) & language(b, AB, L) & language(c, AB, L)
    assert i.is_empty == (not language(i, AB, 8))


@EXAMPLES
@given(data=st.data())
def test_reversal(data, automata_strategy, language):
    a = data.draw(automata_strategy())
    r = Automaton.Reverse(a)
    assert language(r, AB, L) == {w[::-1] for w in language(a, AB, L)}
    assert language(Automaton.Reverse(r), AB, L) == language(a, AB, L)


@EXAMPLES
@given(data=st.data())
def test_determinisation_and_minimisation_keep_the_language(data, automata_strategy, language, accepts):
    a = data.draw(automata_strategy(kind="nfa"))
    before = a.id
    d = a.to_deterministic()
    m = d.minimize()
    lang = language(a, AB, L)
    assert language(d, AB, L) == lang == language(m, AB, L)
    assert a.id == before
    # accept agrees with the views
    for w in all_words(maxlen=3):
        assert m.accept(list(w)) == (w in lang)
    # minimal: minimising again changes nothing, and no two states are equivalent
    assert len(m.minimize().states) == len(m.states)


@EXAMPLES
@given(data=st.data())
def test_emptiness_and_finiteness(data, automata_strategy, language):
    a = data.draw(automata_strategy())
    short = language(a, AB, 4)
    assert a.is_empty == (not short)  # 4 states: a shortest word has length < 4
    n = len(a.states)
    # infinite iff some word of length in [n, 2n) is accepted
    long_words = language(a, AB, 2 * n) - language(a, AB, n - 1)
    assert a.is_finite == (not long_words)


def over_a_and_seven():
    """a* over {"a"} whose alphabet then gains 7, a member that is not a text: completion and
    the complement write transitions on it."""
    d = DFA("s", None, {"a"}, True)
    d.add_transition(d.start_state, d.start_state, "a")
    d.extend_alphabet({7})
    return d


def test_members_other_than_texts_step_in_emptiness_finiteness_and_intersection():
    d = over_a_and_seven()
    c = Automaton.Complement(d)  # the words holding a 7: reached only through it
    assert not c.is_empty and not c.is_finite
    assert (c & d).is_empty
    both = c & Automaton.Complement(d)
    assert both.is_complete and not both.is_empty
    table = both.transition_function
    assert all((s.id, 7) in table for s in both.states)
    accepting = [s for s in both.states if s.is_accept]
    assert [table[(both.start_state.id, 7)]] == [s.id for s in accepting]


def test_subset_construction_keeps_transitions_on_members_other_than_texts():
    n = NFA("s", None, {"a"}, False)
    n.add_epsilon_transition(n.start_state, State("u", None, True))
    n.extend_alphabet({7})
    n.make_complete()  # a transition on 7 from every state, into the fault state
    det = n.to_deterministic()
    table = det.transition_function
    assert det.is_complete and all((s.id, 7) in table and (s.id, "a") in table for s in det.states)
    assert det.accept([]) and not det.is_empty
