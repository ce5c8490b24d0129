"""The conversions through the engine facade, and round trips with `Parse`."""

import inspect

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import DFA, NFA, Automaton, State
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar, _is_right_regular
from tavrik.regex.engine import RegexEngine


def same_language(a, b):
    """Exact equivalence: both differences are empty (over the union of the alphabets)."""
    sigma = a.alphabet | b.alphabet
    a.extend_alphabet(sigma)
    b.extend_alphabet(sigma)
    return (Automaton.Intersection({a, Automaton.Complement(b)}).is_empty
            and Automaton.Intersection({Automaton.Complement(a), b}).is_empty)


@pytest.mark.parametrize("name, param, annotation, result", [
    ("GetAutomaton", "g", "Grammar", "DFA"),
    ("GetGrammar", "automaton", "Automaton", "Grammar"),
    ("GetRegex", "automaton", "Automaton", "str"),
])
def test_facade(name, param, annotation, result):
    f = getattr(RegexEngine, name)
    sig = inspect.signature(f)
    assert list(sig.parameters) == [param]
    assert sig.parameters[param].annotation == annotation and sig.return_annotation == result
    good = RegexEngine.Parse("ab") if param == "automaton" else RegexEngine.GetGrammar(RegexEngine.Parse("ab"))
    # by position, by keyword, on an instance
    assert f(good) is not None and f(**{param: good}) is not None
    assert getattr(RegexEngine(), name)(good) is not None
    for bad in (None, 5, "ab", Symbol("S"), (Grammar(Symbol("S")) if param == "automaton" else DFA("q", "q", set()))):
        with pytest.raises(TypeError, match="Argument '%s' has incorrect type" % param):
            f(bad)
    with pytest.raises(TypeError):
        f()
    with pytest.raises(TypeError):
        f(good, good)
    with pytest.raises(TypeError):
        f(**{param: good, "other": 1})


def test_examples_through_the_facade():
    a = DFA("q0", "q0", {"a", "b"})
    q1 = State("q1", "q1", True)
    a.add_transition(a.start_state, q1, "a")
    a.add_transition(q1, q1, "b")
    assert RegexEngine.GetRegex(a) == "ab*"
    g = RegexEngine.GetGrammar(a)
    assert g.to_dict()["productions"] == {"S": [["a", "A1"]], "A1": [["b", "A1"], ["epsilon"]]}
    with pytest.raises(ValueError, match="^g must be a regular grammar$"):
        S, b = Symbol("S"), Symbol("b", True)
        bad = Grammar(S)
        bad[S] += (b, S, b)
        RegexEngine.GetAutomaton(bad)
    with pytest.raises(ValueError, match="^Automaton must have at least one final state$"):
        RegexEngine.GetRegex(DFA("q", "q", {"a"}))
    with pytest.raises(ValueError, match="^unreachables states detected$"):
        RegexEngine.GetRegex(_with_unreachable())


def _with_unreachable():
    a = DFA("q", "q", {"a"}, True)
    a.add_transition(State("x", "x"), a.start_state, "a")
    return a


PATTERNS = [
    "a", "ab", "ab*", "a|b|c", "(ab)*c", "a+b?", "(a|b)*abb", "a*?", "(ab)+*", "[a-c]x?",
    "a{2,3}", "(a|bc){1,2}d", "\\(\\)", "\\.\\*\\|", "x\\-y", "a\\{1\\,2\\}", "[\\[\\]]",
    "\\a", "a\\", "\\\\(", "\\\\d", "\\d{1,2}", "[^a]b", ".", "(.|\\n)a", "a b\tc",
    "((a|b)(c|d))*", "(a*b*)*c", "a?b?c?", "(ab|a)(bc|c)",
]


@pytest.mark.parametrize("pattern", PATTERNS)
def test_regex_dfa_regex_dfa(pattern):
    dfa = RegexEngine.Parse(pattern)
    text = RegexEngine.GetRegex(dfa)
    again = RegexEngine.Parse(text)
    assert same_language(dfa, again), text


@pytest.mark.parametrize("pattern", PATTERNS)
def test_regex_dfa_grammar_dfa(pattern):
    dfa = RegexEngine.Parse(pattern)
    g = RegexEngine.GetGrammar(dfa)
    assert _is_right_regular(g)
    back = RegexEngine.GetAutomaton(g)
    assert type(back) is DFA
    assert same_language(dfa, back)


def test_symbols_the_notation_cannot_express():
    a = DFA("s", "s", {"ab"})
    a.add_transition(a.start_state, State("f", "f", True), "ab")
    with pytest.raises(ValueError, match="^Symbol 'ab' can not be written in a regular expression$"):
        RegexEngine.GetRegex(a)
    # the literal "." stays one character, and "\" one backslash
    for pattern, word, other in (("\\.", ".", "x"), ("\\\\(", "\\(", "\\x")):
        back = RegexEngine.Parse(RegexEngine.GetRegex(RegexEngine.Parse(pattern)))
        assert back.accept(list(word)) and not back.accept(list(other))


@st.composite
def automata(draw):
    n = draw(st.integers(1, 6))
    ids = ["q%d" % i for i in range(n)]
    symbols = "ab.\\|("
    trans = {}
    for _ in range(draw(st.integers(1, 14))):
        trans[(draw(st.sampled_from(ids)), draw(st.sampled_from(symbols)))] = draw(st.sampled_from(ids))
    eps = [(draw(st.sampled_from(ids)), draw(st.sampled_from(ids))) for _ in range(draw(st.integers(0, 3)))]
    acc = set(draw(st.lists(st.sampled_from(ids), min_size=1, max_size=3)))
    # what the start reaches (the conversion refuses unreachable states)
    seen, todo = {"q0"}, ["q0"]
    while todo:
        x = todo.pop()
        for (f, _), t in trans.items():
            if f == x and t not in seen:
                seen.add(t), todo.append(t)
        for f, t in eps:
            if f == x and t not in seen:
                seen.add(t), todo.append(t)
    a = NFA("q0", "q0", set(symbols), "q0" in acc)
    made = {"q0": a.start_state}

    def state(i):
        return made.setdefault(i, State(i, i, i in acc))

    for (f, s), t in trans.items():
        if f in seen:
            a.add_transition(state(f), state(t), s)
    for f, t in eps:
        if f in seen:
            a.add_epsilon_transition(state(f), state(t))
    return a


@settings(max_examples=150, deadline=None)
@given(automata())
def test_generated_automata_round_trip(a):
    if not a.finals:
        return
    dfa = a.to_deterministic()
    if same_language(dfa, DFA("e", "e", set(), True)):
        return  # only the empty word: the notation has no text for it
    text = RegexEngine.GetRegex(a)
    assert same_language(a.to_deterministic(), RegexEngine.Parse(text)), text
    g = RegexEngine.GetGrammar(a)
    assert same_language(a.to_deterministic(), RegexEngine.GetAutomaton(g))


def test_large_minimal_dfa():
    # 10^4 states: a chain of one symbol, and its round trip
    n = 10_000
    a = DFA("s0", "s0", {"a", "b"})
    prev = a.start_state
    for i in range(1, n):
        s = State("s%d" % i, None, i == n - 1)
        a.add_transition(prev, s, "ab"[i % 2])
        prev = s
    text = RegexEngine.GetRegex(a)
    assert text == "".join("ab"[i % 2] for i in range(1, n))
    g = RegexEngine.GetGrammar(a)
    assert RegexEngine.GetAutomaton(g).accept(list(text))


@pytest.mark.parametrize("pattern", [
    "(a|b)*a(a|b){4,4}",   # 32 states: about 10^8 characters
    "(a|b)*a(a|b){8,8}",   # 512 states: far beyond any memory
])
def test_text_past_the_bound_is_refused(pattern):
    # refused while the text grows, before its memory is taken; the next call works
    with pytest.raises(ValueError) as e:
        RegexEngine.GetRegex(RegexEngine.Parse(pattern))
    assert e.value.args == ("a regular expression must not need more than 10000000 characters",)
    assert RegexEngine.GetRegex(RegexEngine.Parse("(a|b)*a(a|b)")) is not None


def _star(prefix):
    """A DFA whose expression is a prefix of `prefix` symbols, then one of 70 symbols, a
    starred cycle of 2031 symbols and one of 70 symbols again: the cycle's text stands in each
    of the 70 x 70 paths, 10^7 characters in all for a prefix of 3933 symbols."""
    fan, step = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!\"#$%&'/", "~"
    d = DFA("s", "s", set(fan + step))
    made = {"s": d.start_state}

    def state(i):
        return made.setdefault(i, State(i, i, i == "f"))

    def chain(ids):
        for f, t in zip(ids, ids[1:]):
            d.add_transition(state(f), state(t), step)

    chain(["s"] + ["u%d" % i for i in range(prefix)])
    # registered before the cycle, which is thus eliminated first
    for x in fan:
        d.add_transition(state("u%d" % (prefix - 1)), state("p" + x), x)
    for x in fan:
        d.add_transition(state("q" + x), state("f"), x)
    for x in fan:
        d.add_transition(state("p" + x), state("c"), x)
    for x in fan:
        d.add_transition(state("c"), state("q" + x), x)
    chain(["c"] + ["r%d" % i for i in range(2030)] + ["c"])
    return d


def test_text_at_the_bound():
    assert len(RegexEngine.GetRegex(_star(3933))) == 10_000_000
    with pytest.raises(ValueError, match="^a regular expression must not need more than 10000000 characters$"):
        RegexEngine.GetRegex(_star(3934))
