"""Regular grammar -> minimal DFA."""

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import DFA, NFA, State, create_dfa
from tavrik.common.table import Table
from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.grammar.grammar import AttributedGrammar, Grammar, _is_left_regular
from tavrik.regex import _convert



def reference(g, right):
    """The construction step by step through the host automaton API (the splitting of a
    repeated (state, symbol) pair through a temporary state), then subset construction and
    minimisation. Names are taken apart from the grammar's as the library takes them."""
    d = g.to_dict()
    nts = set(d["non-terminals"])

    def free(name):
        while name in nts or name in used:
            name += "'"
        used.add(name)
        return name

    used = set()
    alphabet = {t for t in g.terminals if not t.is_epsilon and t != g.end_symbol}
    alphabet = {t.symbol for t in alphabet}
    own = free("final" if right else "start")
    states = {n: State(n, n, (not right and n == d["start"])) for n in nts}
    if right:
        nfa = NFA(d["start"], d["start"], alphabet)
        final = State(own, own, True)
        start = states[d["start"]]
    else:
        nfa = NFA(own, own, alphabet)
        final = nfa.start_state
    temps = {}

    def add_edge(source, a, target):
        if not nfa.has_transition(source, a):
            nfa.add_transition(source, target, a)
            return
        if (source.id, a) not in temps:
            old = nfa.next(source, a)
            temp = State(free(source.id + "-" + a), None)
            temp = State(temp.id, temp.id)
            temps[(source.id, a)] = temp
            nfa.add_transition(source, temp, a)   # replaces the earlier target
            nfa.add_epsilon_transition(temp, old)
        nfa.add_epsilon_transition(temps[(source.id, a)], target)

    for head, bodies in d["productions"].items():
        for body in bodies:
            syms = [s for s in g[Symbol(head)].productions if [x.symbol for x in s] == body][0]
            A = states[head]
            if len(syms) == 2:
                if right:
                    add_edge(A, syms[0].symbol, states[syms[1].symbol])
                else:
                    add_edge(states[syms[0].symbol], syms[1].symbol, A)
            elif not syms or syms[0].is_epsilon:
                if right:
                    nfa.add_epsilon_transition(A, final)
                else:
                    nfa.add_epsilon_transition(final, A)
            elif not syms[0].is_terminal:
                if right:
                    nfa.add_epsilon_transition(A, states[syms[0].symbol])
                else:
                    nfa.add_epsilon_transition(states[syms[0].symbol], A)
            else:
                if right:
                    add_edge(A, syms[0].symbol, final)
                else:
                    add_edge(final, syms[0].symbol, A)
    return nfa.to_deterministic().minimize()


def words(text):
    return set(text.split()) if text else set()


CASES = [
    # (productions, expected words up to length 4 over the alphabet), start symbol S
    ([("S", ["a", "S"]), ("S", ["b"])], "b ab aab aaab"),
    ([("S", ["S", "a"]), ("S", ["b"])], "b ba baa baaa"),
    ([("S", ["a"]), ("S", ["b"])], "a b"),
    ([("S", ["a", "S"]), ("S", ["eps"])], "_ a aa aaa aaaa"),
    ([("S", ["S", "a"]), ("S", ["eps"])], "_ a aa aaa aaaa"),
    ([("S", ["a", "A"]), ("S", ["a", "B"]), ("A", ["c"]), ("B", ["d"])], "ac ad"),
    ([("S", ["a", "A"]), ("S", ["b", "B"]), ("S", ["a"]), ("A", ["c"]), ("B", ["d"])], "ac bd a"),
    ([("S", ["a", "A"]), ("S", ["a", "B"]), ("S", ["b", "C"]), ("S", ["b", "D"]),
      ("A", ["w"]), ("B", ["x"]), ("C", ["y"]), ("D", ["z"])], "aw ax by bz"),
    ([("S", ["A", "a"]), ("S", ["B", "a"]), ("S", ["T", "b"]), ("T", ["A", "a"]),
      ("A", ["x"]), ("B", ["y"])], "xa ya xab"),
    ([("S", ["a"]), ("S", ["T", "b"]), ("T", ["a"])], "a ab"),
    ([("S", ["a", "S"]), ("S", ["A"]), ("A", ["b", "A"]), ("A", ["eps"])],
     "_ a b aa ab bb aaa aab abb bbb aaaa aaab aabb abbb bbbb"),
    # no body reaches an accepting state
    ([("S", ["a", "S"])], ""),
]


@pytest.mark.parametrize("productions, expected", CASES)
def test_languages(cv, productions, expected):
    g = cv.grammar("S", productions)
    aut = cv.conv._get_automaton(g)
    assert type(aut) is DFA
    alphabet = {t.symbol for t in g.terminals if not t.is_epsilon and t != g.end_symbol}
    assert aut.alphabet == alphabet
    assert aut.is_complete
    expected = {w.replace("_", "") for w in words(expected)}
    assert cv.language(aut, alphabet, 4) == expected
    # productions in another order: the same language
    again = cv.conv._get_automaton(cv.grammar("S", list(reversed(productions))))
    assert cv.language(again, alphabet, 4) == expected


@pytest.mark.parametrize("productions, expected", CASES)
def test_exact_result_of_the_construction(cv, productions, expected):
    g = cv.grammar("S", productions)
    ours = cv.conv._get_automaton(g)
    ref = reference(g, right=not _is_left_regular(g))
    assert ours.id == ref.id
    assert list(ours._states_by_id) == list(ref._states_by_id)
    assert ours.transition_function == ref.transition_function
    assert {s.id for s in ours.finals} == {s.id for s in ref.finals}


def test_choice_of_construction(cv):
    g = cv.grammar("S", [("S", ["a"]), ("S", ["b"])])  # passes both tests: left-regular construction
    assert cv.conv._get_automaton(g).id == cv.conv._left_regular_automaton(g).id
    r = cv.grammar("S", [("S", ["a", "S"]), ("S", ["b"])])
    assert cv.conv._get_automaton(r).id == cv.conv._right_regular_automaton(r).id
    # values: sets of the merged states (minimisation over subset construction)
    start = cv.conv._get_automaton(r).start_state
    assert isinstance(start.value, set)


def test_attributed_grammar_qualifies(cv):
    S, a = Symbol("S"), Symbol("a", True)
    def keep(view: ASTListView) -> AST:
        return view[0]

    g = AttributedGrammar(S)
    g[S] += ((a, S), keep)
    g[S] += ((a,), keep)
    assert cv.language(cv.conv._get_automaton(g), {"a"}, 3) == {"a", "aa", "aaa"}


@pytest.mark.parametrize("productions", [
    [("S", ["a", "S", "b"])],
    [("S", ["a", "S"]), ("S", ["S", "a"])],
    [("S", ["a", "b"])],
    [("S", ["A", "B"])],
])
def test_not_regular(cv, productions):
    with pytest.raises(ValueError, match="^g must be a regular grammar$"):
        cv.conv._get_automaton(cv.grammar("S", productions))


@pytest.mark.parametrize("productions, text", [
    ([("S", ["\0"])], "\0"),                       # the end-of-input terminal
    ([("S", ["a", "S"]), ("S", ["\0"])], "\0"),
    ([("S", ["eps", "S"])], "epsilon"),            # an epsilon terminal in a pair
])
def test_symbols_outside_the_alphabet(cv, productions, text):
    with pytest.raises(ValueError, match="^Symbol %s must be in the alphabet$" % text):
        cv.conv._get_automaton(cv.grammar("S", productions))


def _nth_from_the_end(k, right):
    """Words over a and b whose (k+1)-th symbol from the end is "a", in k + 2 non-terminals:
    about 2^(k+1) deterministic states."""
    if right:
        prods = [("S", ["a", "S"]), ("S", ["b", "S"]), ("S", ["a", "A1"])]
        prods += [("A%d" % i, [x, "A%d" % (i + 1)]) for i in range(1, k) for x in "ab"]
        prods += [("A%d" % k, [x]) for x in "ab"]
    else:
        prods = [("T", ["T", "a"]), ("T", ["T", "b"]), ("T", ["eps"]), ("A0", ["T", "a"])]
        prods += [("A%d" % i, ["A%d" % (i - 1), x]) for i in range(1, k) for x in "ab"]
        prods += [("S", ["A%d" % (k - 1), x]) for x in "ab"]
    return prods


@pytest.mark.parametrize("right", [True, False])
def test_grammar_whose_automaton_is_too_large(cv, right):
    small = cv.conv._get_automaton(cv.grammar("S", _nth_from_the_end(3, right)))
    assert [cv.accepts(small, w) for w in ["bbabbb", "babbbb", "abbb", "bbb"]] == [True, False, True, False]
    with pytest.raises(ValueError) as e:
        cv.conv._get_automaton(cv.grammar("S", _nth_from_the_end(40, right)))
    assert e.value.args == (
        "a regular grammar must not need more than 5000000 nondeterministic states in all its deterministic states",)
    assert cv.accepts(cv.conv._get_automaton(cv.grammar("S", _nth_from_the_end(3, right))), "abbb")


def test_grammar_over_many_terminals(cv):
    # S -> t S | t over 1,420 terminals: the construction numbers a state per terminal, 1,421
    # times 1,420 transitions; the minimal automaton has two states
    S = Symbol("S")
    g = Grammar(S)
    terminals = [Symbol("t%d" % i, True) for i in range(1420)]
    for t in terminals:
        g[S] += (t, S)
        g[S] += (t,)
    dfa = cv.conv._get_automaton(g)
    assert len(dfa.states) == 2 and len(dfa.alphabet) == 1420
    assert [cv.accepts(dfa, w) for w in [["t0"], ["t7", "t1419", "t7"], []]] == [True, True, False]


@pytest.mark.parametrize("fn", ["_get_automaton", "_right_regular_automaton", "_left_regular_automaton"])
@pytest.mark.parametrize("arg", [None, 5, "S", DFA("q", "q", set())])
def test_argument_type(cv, fn, arg):
    with pytest.raises(TypeError, match="Argument 'g' has incorrect type"):
        getattr(cv.conv, fn)(arg)


def test_construction_reads_only_its_own_shapes(cv):
    # a left-regular grammar handed to the right-regular construction is refused, not misread
    g = cv.grammar("S", [("S", ["S", "a"]), ("S", ["b"])])
    with pytest.raises(ValueError, match="^g must be a regular grammar$"):
        cv.conv._right_regular_automaton(g)


# ----- names of the grammar kept apart from the construction's own states ---------------------

@pytest.mark.parametrize("productions, alphabet, expected", [
    # a non-terminal "final" that produces more than the final state would
    ([("S", ["a", "final"]), ("S", ["b"]), ("final", ["c", "final"]), ("final", ["d"])],
     "abcd", "b ad acd accd"),
    # a non-terminal "start" in a left-regular grammar
    ([("S", ["start", "a"]), ("start", ["b"]), ("start", ["start", "c"])], "abc", "ba bca bcca"),
    # a non-terminal named like a temporary state "S-a"
    ([("S", ["a", "A"]), ("S", ["a", "B"]), ("A", ["x"]), ("B", ["y"]), ("S", ["b", "S-a"]),
      ("S-a", ["z"])], "abxyz", "ax ay bz"),
    # a left-regular temporary state's name "start-a" taken by the grammar
    ([("S", ["a"]), ("S", ["T", "b"]), ("T", ["a"]), ("S", ["start-a", "c"]), ("start-a", ["d"])],
     "abcd", "a ab dc"),
])
def test_grammar_names_stay_apart(cv, productions, alphabet, expected):
    g = cv.grammar("S", productions)
    aut = cv.conv._get_automaton(g)
    assert cv.language(aut, set(alphabet), 4) == words(expected)
    ref = reference(g, right=not _is_left_regular(g))
    assert aut.id == ref.id


def test_dead_nonterminal_named_final(cv):
    # "final" produces nothing: words that reach it are not accepted
    g = cv.grammar("S", [("S", ["a", "final"]), ("S", ["b"]), ("final", ["c", "final"])])
    assert cv.language(cv.conv._get_automaton(g), set("abc"), 4) == {"b"}


# ----- empty bodies -------------------------------------------------------------------------

def test_empty_body_is_an_epsilon_body(cv):
    S, A, a, b = Symbol("S"), Symbol("A"), Symbol("a", True), Symbol("b", True)
    right = Grammar(S)
    right[S] += (a, S)
    right[S] += (b, A)
    right[A] += ()
    assert cv.language(cv.conv._get_automaton(right), {"a", "b"}, 3) == {"b", "ab", "aab"}
    left = Grammar(S)
    left[S] += (S, a)
    left[S] += ()
    assert cv.language(cv.conv._left_regular_automaton(left), {"a"}, 3) == {"", "a", "aa", "aaa"}
    # no production at all: nothing is accepted, not even the empty word
    assert cv.language(cv.conv._right_regular_automaton(Grammar(S)), {"a"}, 2) == set()


# ----- generated grammars: the exact construction ----------------------------------------------

def reached(aut):
    """The ids of the states that the start of `aut` (a DFA) reaches."""
    seen, todo = {aut.start_state.id}, [aut.start_state.id]
    while todo:
        x = todo.pop()
        for (f, _), t in aut.transition_function.items():
            if f == x and t not in seen:
                seen.add(t)
                todo.append(t)
    return seen


def observed(aut, keep=None):
    """Everything host code can see of a result, orders included: the states in registration
    order with their values followed down (a merged state's value is the set of the states it
    merges, and so on down to the construction's own states, whose value is their id object),
    the transition table in iteration order, the caches and the flags. The alphabet is compared
    as a set: its iteration order follows the grammar's own set of terminals.
    With `keep`, only those states and their transitions are seen, and the identity is that
    of the automaton they form alone."""
    ids = aut._states_by_id.keys() if keep is None else keep
    table = [(k, t) for k, t in aut.transition_function.items() if k[0] in ids]
    identity = aut.id
    if keep is not None:
        alone = Table()
        alone.from_dict(dict(table))
        identity = create_dfa({s for i, s in aut._states_by_id.items() if i in keep}, alone, aut.start_state.id,
                              aut.alphabet).id

    def state(s):
        v = s.value
        if isinstance(v, (set, frozenset)):
            value = ("set", [state(m) for m in v])
        else:
            value = ("same" if v is s.id else "other", v)
        return (type(s), s.id, s.is_accept, value)

    return (type(aut), [(k, state(s)) for k, s in aut._states_by_id.items() if k in ids],
            table, set(aut.alphabet), aut.start_state.id,
            aut.current_state.id, aut.is_complete, aut._fault_id,
            list(aut._transitions_added_while_completing),
            [(k, [m.id for m in v]) for k, v in aut._closures.items()],
            [(k, list(v)) for k, v in aut._epsilons.items()], identity)


@st.composite
def regular_grammars(draw):
    n = draw(st.integers(1, 6))
    # names that the construction's own states would take ("final", "start", "S-a") among them
    nts = ["S"] + draw(st.lists(st.sampled_from(["N1", "N2", "N3", "final", "start", "S-a", "N1-b"]),
                                min_size=n - 1, max_size=n - 1, unique=True))
    right = draw(st.booleans())
    prods = []
    for _ in range(draw(st.integers(1, 14))):
        head = draw(st.sampled_from(nts))
        kind = draw(st.integers(0, 4))
        # terminals in another code-point order than their first use; one of several characters
        a = draw(st.sampled_from(["a", "b", "c", "\u00e9", "ab", "~"]))
        B = draw(st.sampled_from(nts))
        body = [[a, B] if right else [B, a], [B], ["eps"], [a], []][kind]
        prods.append((head, body))
    return nts, prods


@settings(max_examples=300, deadline=None)
@given(regular_grammars())
def test_generated_grammars_match_the_construction(generated):
    # the result is the one the step-by-step construction on host automata gives, exactly
    nts, productions = generated
    g = Grammar(Symbol("S"))
    for head, body in productions:
        g[Symbol(head)] += tuple(Symbol("epsilon", True, True) if x == "eps" else Symbol(x, x not in nts)
                                 for x in body)
    ours = _convert._get_automaton(g)
    ref = reference(g, right=not _is_left_regular(g))
    # (the result keeps only the states its start reaches)
    assert observed(ours) == observed(ref, keep=reached(ref))


@pytest.mark.parametrize("right", [True, False])
def test_many_terminals_match_the_construction(right):
    # many non-terminals and many terminals, few productions each: repeated pairs are found
    # by hashing rather than in a table of every (state, terminal)
    import random

    rnd = random.Random(5)
    nts = ["S"] + ["N%d" % i for i in range(1, 80)]
    terms = ["t%d" % i for i in range(120)]
    g = Grammar(Symbol("S"))
    for _ in range(300):
        head, other, a = rnd.choice(nts), Symbol(rnd.choice(nts)), Symbol(rnd.choice(terms[:40] if rnd.random() < 0.5 else terms), True)
        kind = rnd.random()
        body = ((a, other) if right else (other, a)) if kind < 0.8 else (a,) if kind < 0.9 else (other,)
        g[Symbol(head)] += body
    g[Symbol("S")] += (Symbol("epsilon", True, True),)
    ref = reference(g, right)
    assert observed(_convert._get_automaton(g)) == observed(ref, keep=reached(ref))


@pytest.mark.parametrize("look", [False, True])
def test_repeated_constructions_keep_nothing(cv, look):
    # results held natively and results looked at (their states built) are both released
    import gc
    import tracemalloc

    g = cv.grammar("S", [("S", ["a", "A"]), ("S", ["a", "B"]), ("A", ["b", "S"]), ("B", ["eps"]),
                         ("A", ["c"])])

    def run():
        aut = _convert._get_automaton(g)
        if look:
            [s.value for s in aut.states]

    for _ in range(100):
        run()
    gc.collect()
    tracemalloc.start()
    try:
        grown = []
        for _ in range(3):
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(300):
                run()
            gc.collect()
            grown.append(tracemalloc.get_traced_memory()[0] - before)
    finally:
        tracemalloc.stop()
    assert min(grown) <= 32768, grown


def test_large_right_regular_grammar(cv):
    # 10^4 non-terminals in one chain: S -> a N1, N1 -> b N2, ..., then a loop back
    n = 10_000
    prods = [("S", ["a", "N1"])]
    prods += [("N%d" % i, ["ab"[i % 2], "N%d" % (i + 1)]) for i in range(1, n)]
    prods += [("N%d" % n, ["c"]), ("N%d" % n, ["a", "S"])]
    aut = cv.conv._get_automaton(cv.grammar("S", prods))
    assert len(aut.states) == n + 3  # the chain, the accepting state and the fault state


# ----- states the start never reaches ----------------------------------------------------------

@pytest.mark.parametrize("productions, text", [
    ([("S", ["a"]), ("A", ["a", "S"])], "a"),   # right-regular: A is never reached
    ([("S", ["b"]), ("S", ["X", "a"])], "b"),   # left-regular: X derives nothing, yet leads to S
])
def test_result_holds_only_the_states_its_start_reaches(cv, productions, text):
    g = cv.grammar("S", productions)
    aut = cv.conv._get_automaton(g)
    # the minimal DFA: start, accepting state, fault state
    assert len(aut.states) == 3
    assert cv.conv._get_regex(aut) == text
    # the states kept keep their ids and values
    ref = reference(g, right=not _is_left_regular(g))
    assert len(ref.states) == 4
    assert observed(aut) == observed(ref, keep=reached(ref))
