"""Automaton -> regular expression by state elimination."""

import hashlib

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.automaton.automaton import DFA, NFA, State
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar

NS = "normalized-start-"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


# ----- the examples of the elimination ---------------------------------------------------------

EXAMPLES = [
    # (start, alphabet, transitions, accepting, epsilons, result)
    ("q0", "ab", [("q0", "a", "q1"), ("q1", "b", "q1")], {"q1"}, [], "ab*"),
    ("q0", "ab", [("q0", "a", "q1"), ("q0", "b", "q2")], {"q1", "q2"}, [], "(b|a)"),
    ("q0", "ab", [("q0", "a", "q1"), ("q1", "b", "q0")], {"q0"}, [], "(ab)*"),
    ("s", "ab", [("s", "a", "m"), ("m", "b", "f")], {"f"}, [("s", "f")], "(ab)?"),
    ("q0", "abc", [("q0", "a", "q1"), ("q0", "b", "q1"), ("q0", "c", "q1")], {"q1"}, [], "((a|b)|c)"),
    ("q0", "abc", [("q0", "a", "q1"), ("q1", "b", "q2"), ("q0", "c", "q2")], {"q2"}, [], "(c|ab)"),
    ("q0", "a", [("q0", "a", "q0")], {"q0"}, [], "a*"),
    ("s", "a", [("s", "a", "t")], {"t"}, [("s", "t")], "a?"),
    # only the empty word: no text of the notation stands for it
    ("q0", "a", [], {"q0"}, [], ""),
    ("s", "a", [], {"f"}, [("s", "m"), ("s", "f"), ("m", "f")], "()?"),
    ("q0", "ab", [("q0", "a", "q1"), ("q0", "b", "d")], {"q1"}, [], "a"),
]


@pytest.mark.parametrize("start, alphabet, trans, acc, eps, expected", EXAMPLES)
def test_examples(cv, start, alphabet, trans, acc, eps, expected):
    a = cv.automaton(start, alphabet, trans, acc, eps)
    before = (a.id, list(a._states_by_id), a.transition_function, a.epsilon_transitions)
    assert cv.conv._get_regex(a) == expected
    assert (a.id, list(a._states_by_id), a.transition_function, a.epsilon_transitions) == before


def test_is_normalized(cv):
    q = cv.automaton("q0", "ab", [("q0", "a", "q1"), ("q1", "b", "q1")], {"q1"})
    assert cv.conv._is_normalized(q) is False
    s = cv.automaton("s", "ab", [("s", "a", "m"), ("m", "b", "f")], {"f"}, [("s", "f")])
    assert cv.conv._is_normalized(s) is True
    # two accepting targets; an epsilon source that accepts; an edge into the start
    assert not cv.conv._is_normalized(
        cv.automaton("q0", "ab", [("q0", "a", "q1"), ("q0", "b", "q2")], {"q1", "q2"}))
    assert not cv.conv._is_normalized(
        cv.automaton("s", "a", [("s", "a", "f")], {"f"}, [("f", "s")]))
    assert not cv.conv._is_normalized(cv.automaton("s", "a", [("s", "a", "f"), ("f", "a", "s")], {"f"}))
    assert not cv.conv._is_normalized(DFA("q", "q", set(), True))


def test_normalize(cv):
    a = cv.automaton("q0", "ab", [("q0", "a", "q1"), ("q1", "b", "q1")], {"q1"})
    n = cv.conv._normalize(a)
    assert type(n) is NFA
    F = sha("q1")
    assert list(n._states_by_id) == [NS + "q0", "q0", "q1", F]
    assert n.start_state.id == NS + "q0" and n.start_state.value == NS + "q0"
    assert {s.id for s in n.finals} == {F}
    assert n._states_by_id[F].value == F
    assert not n._states_by_id["q1"].is_accept
    assert n.transition_function == {("q0", "a"): "q1", ("q1", "b"): "q1"}
    assert n.epsilon_transitions == {NS + "q0": {"q0"}, "q1": {F}}
    assert n.alphabet == {"a", "b"} and cv.conv._is_normalized(n)
    # several accepting states: the digest of their ids in code-point order
    b = cv.automaton("q0", "ab", [("q0", "a", "q2"), ("q0", "b", "q1")], {"q1", "q2"})
    assert list(cv.conv._normalize(b)._states_by_id)[-1] == sha("q1q2")
    # values of the copies are the states' values (a set value copied)
    c = DFA("q0", {"x"}, {"a"})
    c.add_transition(c.start_state, State("q1", {"y"}, True), "a")
    nc = cv.conv._normalize(c)
    assert nc._states_by_id["q0"].value == {"x"}
    assert nc._states_by_id["q1"].value == {"y"}


def test_normalized_automaton_is_used_as_it_is(cv):
    s = cv.automaton("s", "ab", [("s", "a", "m"), ("m", "b", "f")], {"f"})
    assert cv.conv._is_normalized(s)
    assert cv.conv._get_regex(s) == "ab"
    assert not any(i.startswith(NS) for i in s._states_by_id)


def test_tags_and_adjacency(cv):
    a = cv.automaton("s", "abc", [("s", "a", "t"), ("s", "c", "u"), ("s", "b", "t"), ("t", "c", "t")],
                     {"u"}, [("t", "u"), ("s", "u")])
    tags, eps = cv.conv._build_tags_for_regex_reduction(a)
    assert tags == {("s", "t"): "(a|b)", ("s", "u"): "c", ("t", "t"): "c"}
    assert list(tags) == [("s", "t"), ("s", "u"), ("t", "t")]
    assert eps == [("t", "u"), ("s", "u")]  # sources in the epsilon map's order
    pred, succ = cv.conv._get_predecessors_and_successors(a)
    assert pred == {"t": {"s", "t"}, "u": {"s", "t"}}
    assert succ == {"s": {"t", "u"}, "t": {"t", "u"}}


def test_escaping(cv):
    # the special characters escaped, the backslash as a bracket expression
    for c in "(){}[]-,*+|?^.":
        assert cv.conv._get_regex(cv.automaton("s", c, [("s", c, "f")], {"f"})) == "\\" + c
    assert cv.conv._get_regex(cv.automaton("s", "\\", [("s", "\\", "f")], {"f"})) == cv.BACKSLASH
    for c in "a0_ \t\n!~@":
        assert cv.conv._get_regex(cv.automaton("s", c, [("s", c, "f")], {"f"})) == c
    # an escaped symbol is a text of two characters: grouped before a postfix operator
    loop = cv.automaton("s", ".", [("s", ".", "s")], {"s"})
    assert cv.conv._get_regex(loop) == "(\\.)*"
    # one "|" alone is not wrapped (it is no alternation); "|" with another symbol is
    bar = cv.automaton("s", "|a", [("s", "|", "f"), ("s", "a", "f")], {"f"})
    assert cv.conv._get_regex(bar) == "(\\||a)"


@pytest.mark.parametrize("symbol", ["ab", "", "\x00", "\x7f", "é", "\u2028"])
def test_inexpressible_symbols(cv, symbol):
    a = cv.automaton("s", {symbol, "a"}, [("s", "a", "m"), ("m", symbol, "f")], {"f"})
    with pytest.raises(ValueError, match="^Symbol %s can not be written in a regular expression$"
                       % __import__("re").escape(repr(symbol))):
        cv.conv._get_regex(a)
    with pytest.raises(ValueError, match="can not be written"):
        cv.conv._build_tags_for_regex_reduction(a)


def test_unused_inexpressible_symbol_is_harmless(cv):
    a = cv.automaton("s", {"abc", "a"}, [("s", "a", "f")], {"f"})
    assert cv.conv._get_regex(a) == "a"


def test_empty_alternatives_are_optional_texts(cv):
    # two paths to one key, one of them of epsilon moves only
    a = cv.automaton("s", "a", [("s", "a", "m2")], {"f"},
                     [("s", "m1"), ("m1", "f"), ("m2", "f")], cls=NFA)
    text = cv.conv._get_regex(a)
    assert text == "a?"
    b = cv.automaton("s", "a", [("s", "a", "m1")], {"f"},
                     [("m1", "f"), ("s", "m2"), ("m2", "f")], cls=NFA)
    assert cv.conv._get_regex(b) == "a?"


# ----- failures ---------------------------------------------------------------------------------

def test_failures(cv):
    with pytest.raises(ValueError, match="^unreachables states detected$"):
        cv.conv._get_regex(cv.automaton("s", "a", [("x", "a", "f")], {"f"}))
    # the only accepting state unreachable: still the reachability error first
    with pytest.raises(ValueError, match="^unreachables states detected$"):
        cv.conv._get_regex(cv.automaton("s", "a", [("s", "a", "m"), ("x", "a", "f")], {"f"}))
    with pytest.raises(ValueError, match="^unreachables states detected$"):
        cv.conv._is_normalized(cv.automaton("s", "a", [("x", "a", "f")], {"f"}))
    with pytest.raises(ValueError, match="^Automaton must have at least one final state$"):
        cv.conv._get_regex(cv.automaton("s", "a", [("s", "a", "m")], set()))
    with pytest.raises(ValueError, match="^Automaton must have at least one final state$"):
        cv.conv._normalize(DFA("s", "s", {"a"}))


def test_inconsistent_automaton(cv):
    a = cv.automaton("q0", "ab", [("q0", "a", "q1")], {"q1"})
    a._trans_func.from_dict({("q1", "b"): "nowhere"})
    with pytest.raises(KeyError) as e:
        cv.conv._get_regex(a)
    assert e.value.args == ("nowhere",)
    # a transition symbol outside the alphabet, met while normalizing
    b = cv.automaton("q0", "ab", [("q0", "a", "q1")], {"q1"})
    b._trans_func.from_dict({("q1", "z"): "q1"})
    with pytest.raises(ValueError, match="^Symbol z must be in the alphabet$"):
        cv.conv._get_regex(b)


@pytest.mark.parametrize("fn", ["_get_regex", "_is_normalized", "_normalize",
                                "_build_tags_for_regex_reduction", "_get_predecessors_and_successors"])
def test_argument_type(cv, fn):
    for arg in (None, "q", Grammar(Symbol("S"))):
        with pytest.raises(TypeError, match="Argument 'automaton' has incorrect type"):
            getattr(cv.conv, fn)(arg)
    with pytest.raises(TypeError):
        getattr(cv.conv, fn)()
    assert getattr(cv.conv, fn)(automaton=cv.automaton("s", "a", [("s", "a", "f")], {"f"})) is not None


def test_new_states_never_take_an_existing_id(cv):
    # a state already named like the new start state, and one named like the new final state
    a = cv.automaton("q0", "ab", [("q0", "a", NS + "q0"), (NS + "q0", "b", "q1"), ("q1", "a", "q1")],
                     {"q1"})
    n = cv.conv._normalize(a)
    assert n.start_state.id == NS + "q0'"
    assert cv.conv._get_regex(a) == "aba*"
    b = cv.automaton("q0", "ab", [("q0", "a", "q1"), ("q1", "b", sha("q1"))], {"q1"})
    nb = cv.conv._normalize(b)
    assert list(nb._states_by_id)[-1] == sha("q1#1")
    assert cv.conv._get_regex(b) == "a"


# ----- a reference of the elimination on texts, and the languages -----------------------------

def reference(cv, a):
    """The elimination step by step on host values (the same reading of the algorithm, texts
    as Python strings), on the automaton itself or on its normalized copy."""
    work = a if cv.conv._is_normalized(a) else cv.conv._normalize(a)
    tags, eps = cv.conv._build_tags_for_regex_reduction(work)
    pred, succ = cv.conv._get_predecessors_and_successors(work)
    start = work.start_state.id
    final = [s.id for s in work._states_by_id.values() if s.is_accept][0]
    order = [i for i in work._states_by_id if i not in (start, final)]

    def opt(x):
        return "" if not x else x + "?" if len(x) == 1 else "(" + x + ")?"

    while order:
        c = order.pop()
        t = tags.get((c, c))
        loop = "" if not t else t + "*" if len(t) == 1 else "(" + t + ")*"
        for p in pred.get(c, ()):
            if p == c:
                continue
            entry = tags.get((p, c), "")
            if (p, c) in eps or entry == "()":
                entry = opt(entry)
            for s in succ.get(c, ()):
                if s == c:
                    continue
                exit_ = tags.get((c, s), "")
                if exit_ == "()" or (c, s) in eps:
                    exit_ = opt(exit_)
                new = entry + loop + exit_
                if (p, s) in tags:
                    old = tags[(p, s)]
                    tags[(p, s)] = "(" + old + "|" + new + ")" if old and new else opt(old or new)
                else:
                    tags[(p, s)] = new
                succ.setdefault(p, set()).add(s)
                pred.setdefault(s, set()).add(p)
        for p in pred.get(c, ()):
            succ.get(p, set()).discard(c)
        for s in succ.get(c, ()):
            pred.get(s, set()).discard(c)
        pred.pop(c, None)
        succ.pop(c, None)
    key = (start, final)
    if key in tags:
        x = tags[key]
        if key in eps:
            x = x + "?" if len(x) == 1 else "(" + x + ")?"
        return x
    if key in eps:
        return ""
    raise ValueError("the given automaton is empty")


@st.composite
def automata(draw):
    n = draw(st.integers(1, 6))
    ids = ["q%d" % i for i in range(n)]
    trans = {}
    for _ in range(draw(st.integers(0, 12))):
        trans[(draw(st.sampled_from(ids)), draw(st.sampled_from("ab.\\")))] = draw(st.sampled_from(ids))
    eps = [(draw(st.sampled_from(ids)), draw(st.sampled_from(ids)))
           for _ in range(draw(st.integers(0, 4)))]
    acc = set(draw(st.lists(st.sampled_from(ids), min_size=1, max_size=3)))
    return [(f, s, t) for (f, s), t in trans.items()], acc, eps


def reachable_part(cv, trans, acc, eps):
    """Keeps what the start reaches (the conversion refuses unreachable states)."""
    seen, todo = {"q0"}, ["q0"]
    while todo:
        x = todo.pop()
        for f, _, t in trans:
            if f == x and t not in seen:
                seen.add(t)
                todo.append(t)
        for f, t in eps:
            if f == x and t not in seen:
                seen.add(t)
                todo.append(t)
    return ([e for e in trans if e[0] in seen], acc & seen, [e for e in eps if e[0] in seen])


@settings(max_examples=300, deadline=None)
@given(automata())
def test_generated_automata(cv, drawn):
    trans, acc, eps = reachable_part(cv, *drawn)
    a = cv.automaton("q0", "ab.\\", trans, acc, eps, cls=NFA)
    alphabet = "ab.\\"
    if not acc:
        with pytest.raises(ValueError, match="at least one final state"):
            cv.conv._get_regex(a)
        return
    expected = reference(cv, a)
    text = cv.conv._get_regex(a)
    assert text == expected
    words = cv.language(a, alphabet, 4)
    if words != {""}:
        assert cv.expression_language(text, alphabet, 4) == words


def test_large_automata(cv):
    n = 10_000
    ids = ["s%d" % i for i in range(n)]
    chain = cv.automaton(ids[0], "ab", [(ids[i], "ab"[i % 2], ids[i + 1]) for i in range(n - 1)],
                         {ids[-1]})
    assert cv.conv._get_regex(chain) == "ab" * ((n - 1) // 2) + "a" * ((n - 1) % 2)
    # a cycle back to the start: nested groups n deep
    cyc = cv.automaton(ids[0], "ab", [(ids[i], "ab"[i % 2], ids[(i + 1) % n]) for i in range(n)],
                       {ids[0]})
    text = cv.conv._get_regex(cyc)
    assert text == "(" + "ab" * (n // 2) + ")*"


# ----- containers built by host code, read as the automaton module's algorithms read them ------

def _dfa(entries, alphabet, states=("p", "q")):
    from tavrik.automaton.automaton import create_dfa
    from tavrik.common.table import Table
    t = Table()
    t.from_dict(entries)
    return create_dfa({State(i, i, i == "q") for i in states}, t, "p", set(alphabet))


def _nfa(entries, epsilons):
    from tavrik.automaton.automaton import create_nfa
    from tavrik.common.table import Table
    t = Table()
    t.from_dict(entries)
    return create_nfa({State(i, i, i == "q") for i in ("p", "q")}, t, epsilons, "p", {"a"})


def _outcome(f):
    try:
        return f()
    except (KeyError, ValueError, TypeError) as e:
        return (type(e), e.args)


@pytest.mark.parametrize("make, operation, expected", [
    # an entry on a symbol outside the alphabet is no transition of the automaton: refused,
    # also where the automaton has the shape elimination needs already
    (lambda: _dfa({("p", "a"): "m", ("m", "z"): "q"}, "a", "pmq"), "_get_regex",
     (ValueError, ("Symbol z must be in the alphabet",))),
    (lambda: _dfa({("p", "a"): "m", ("m", "z"): "q"}, "a", "pmq"), "_is_normalized",
     (ValueError, ("Symbol z must be in the alphabet",))),
    # a symbol equal to an alphabet member is that member
    (lambda: _dfa({("p", True): "q"}, {1.0}), "_get_regex",
     (ValueError, ("Symbol 1.0 can not be written in a regular expression",))),
    (lambda: _dfa({("p", True): "q"}, {1.0}), "_get_grammar",
     (TypeError, ("Argument 'symbol' has incorrect type (expected str, got float)",))),
    # a key of more than two items: its first two
    (lambda: _dfa({("p", "a", "x"): "q"}, "a"), "_get_regex", "a"),
    # an epsilon source that is no state is refused, also with an empty set of targets
    (lambda: _nfa({("p", "a"): "q"}, {"zz": set()}), "_get_grammar", (KeyError, ("zz",))),
    # ids that no state has are refused by every conversion
    (lambda: _dfa({("p", "a"): "q", ("x", "a"): "q"}, "a"), "_build_tags_for_regex_reduction", (KeyError, ("x",))),
    (lambda: _dfa({("p", "a"): "q", ("q", "a"): "zz"}, "a"), "_get_predecessors_and_successors",
     (KeyError, ("zz",))),
    (lambda: _nfa({("p", "a"): "q"}, {"p": {"zz"}}), "_build_tags_for_regex_reduction", (KeyError, ("zz",))),
    # the targets of an epsilon source are the members of its value, each once
    (lambda: _nfa({("p", "a"): "q"}, {"p": ["q", "q"]}), "_build_tags_for_regex_reduction",
     ({("p", "q"): "a"}, [("p", "q")])),
])
def test_containers_read_by_the_automaton_modules_rules(cv, make, operation, expected):
    assert _outcome(lambda: getattr(cv.conv, operation)(make())) == expected


def test_a_symbol_equal_to_a_member_is_that_member_for_every_reader(cv):
    d = _dfa({("p", True): "q"}, {1.0})
    assert d.is_empty is False  # the automaton module takes the transition too
    n = cv.conv._normalize(d)
    ((key, target),) = n.transition_function.items()
    assert key == ("p", 1.0) and type(key[1]) is float and target == "q"


# ----- results the library built, read before and after host code looks at them ---------------

@pytest.mark.parametrize("make", [
    lambda: __import__("tavrik.regex.engine", fromlist=["RegexEngine"]).RegexEngine.Parse("(a|bc)*d\\.?"),
    lambda: __import__("tavrik.automaton.automaton", fromlist=["x"]).get_words_automaton(["ab", "ac", "b"]),
    lambda: NFA.Union({DFA("x", "x", {"a"}, True), __import__(
        "tavrik.automaton.automaton", fromlist=["x"]).get_word_automaton("ab")}),
])
def test_held_results_read_as_their_containers(cv, make):
    # a result not yet looked at is read from its own description: the conversions give what
    # they give once its containers are built
    held, built = make(), make()
    built.states  # builds the containers
    for op in ("_get_regex", "_build_tags_for_regex_reduction", "_get_predecessors_and_successors",
               "_is_normalized"):
        assert getattr(cv.conv, op)(held) == getattr(cv.conv, op)(built), op
    assert cv.conv._get_grammar(held).to_dict() == cv.conv._get_grammar(built).to_dict()
    a, b = cv.conv._normalize(held), cv.conv._normalize(built)
    assert (list(a._states_by_id), a.transition_function, a.epsilon_transitions) == \
        (list(b._states_by_id), b.transition_function, b.epsilon_transitions)
