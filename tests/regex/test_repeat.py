"""The bounded repetition automaton, with its bounds on size."""
import itertools
import re

import pytest
from hypothesis import given, settings, strategies as st

import tavrik.regex.brennic as b
from tavrik.automaton.automaton import NFA


def rep(lo, hi, operand=None):
    operand = operand or b.CharAST("a", 1, 1)
    return b.RepeatPatternAST(operand, b.StringAST(lo, 1, 3), b.StringAST(hi, 1, 5), 1, 1)


def test_two_to_three_exactly():
    aut = rep("2", "3").automaton
    assert isinstance(aut, NFA)
    assert list(aut._states_by_id) == ["start", "0-start", "0-0-a", "1-start", "1-0-a", "2-start", "2-0-a"]
    assert aut._trans_func.to_dict() == {
        ("0-start", "a"): "0-0-a", ("1-start", "a"): "1-0-a", ("2-start", "a"): "2-0-a"}
    assert {k: set(v) for k, v in aut._epsilons.items()} == {"0-0-a": {"1-start"}, "1-0-a": {"2-start"}}
    assert sorted(s.id for s in aut.finals) == ["1-0-a", "2-0-a"]
    assert aut.start_state.id == "0-start" and aut.current_state.id == "start"
    placeholder = aut._states_by_id["start"]
    assert placeholder.value == "start" and not placeholder.is_accept
    # Copies keep the operand state's value object.
    assert aut._states_by_id["1-0-a"].value == "0-a"


@pytest.mark.parametrize("lo,hi,accepted,refused", [
    ("2", "3", ["aa", "aaa"], ["", "a", "aaaa"]),
    ("0", "2", ["", "a", "aa"], ["aaa"]),
    ("3", "3", ["aaa"], ["aa", "aaaa"]),
    ("007", "7", ["a" * 7], ["a" * 6, "a" * 8]),
    ("1", "1", ["a"], ["", "aa"]),
    ("0", "1", ["", "a"], ["aa"]),
])
def test_languages(accepts, lo, hi, accepted, refused):
    aut = rep(lo, hi).automaton
    assert all(accepts(aut, w) for w in accepted)
    assert not any(accepts(aut, w) for w in refused)


def test_one_copy_has_no_epsilon_move():
    for lo in ["0", "1"]:
        aut = rep(lo, "1").automaton
        assert list(aut._states_by_id) == ["start", "0-start", "0-0-a"] and not aut._epsilons


@pytest.mark.parametrize("lo,hi", [("0", "0"), ("5", "0"), ("3", "2"), ("9", "1")])
def test_zero_upper_bound_and_inverted_bounds(language, lo, hi):
    # {0,0} is the empty word, m > n the empty language: never a KeyError.
    expected = {""} if (lo, hi) == ("0", "0") else set()
    assert language(rep(lo, hi).automaton, "a", 4) == expected


def test_nullable_operand(tree, language):
    assert "" in language(tree("(a*){2,3}").automaton, "a", 2)


@pytest.mark.parametrize("text,alphabet,expected", [
    # the operand's only state is its accepting start, touched by no edge
    ("((a){0,0}){2,2}", "a", {""}),
    ("((a){0,0}){3,5}", "a", {""}),
    ("((a){0,0}){0,3}", "a", {""}),
    ("((a){0,0}){4,2}", "a", set()),
    ("(b|(a){0,0}){2,2}", "ab", {"", "b", "bb"}),
])
def test_operand_of_the_empty_word_alone(tree, language, text, alphabet, expected):
    assert language(tree(text).automaton, alphabet, 2) == expected


def test_bound_conversion_errors():
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        rep("1", "99999999999").automaton
    with pytest.raises(ValueError, match="invalid literal"):
        rep("x", "y").automaton


@pytest.mark.parametrize("lo,hi", [("1", "2000000000"), ("1", "1001"), ("1001", "1002")])
def test_bounds_above_the_limit_are_refused(lo, hi):
    with pytest.raises(ValueError, match="1000"):
        rep(lo, hi).automaton


def test_nested_expansion_is_refused(tree):
    inner = rep("1", "1000")  # 2000 copies of states: allowed
    assert len(inner.automaton._states_by_id) > 1000
    outer = b.RepeatPatternAST(b.KleeneStarAST(inner, 1, 1), b.StringAST("1", 1, 1), b.StringAST("1000", 1, 1), 1, 1)
    with pytest.raises(ValueError, match="states"):
        outer.automaton


def test_two_reads_give_equal_ids():
    node = rep("2", "3")
    a1, a2 = node.automaton, node.automaton
    assert a1 is not a2 and list(a1._states_by_id) == list(a2._states_by_id)


def _described(aut):
    """Everything a compiled automaton shows: states in order with their values (nested
    states and sets in their iteration order), transitions in order, the alphabet."""
    from tavrik.automaton.automaton import State

    def value(v):
        if isinstance(v, State):
            return ("state", v.id, v.is_accept, value(v.value))
        if isinstance(v, (set, frozenset)):
            return ("set", [value(x) for x in v])
        return v

    return (type(aut).__name__, aut.start_state.id, [(k, s.is_accept, value(s.value)) for k, s in aut._states_by_id.items()],
            list(aut._trans_func.items), sorted(aut.alphabet))


@pytest.mark.parametrize("text", [
    "a{2,3}", "(ab|c){2,4}", "a{1,1}", "(a{2,3}){2,2}x", "((a|b){0,2}c){1,3}", "[a-c]{3,3}", "(a?){3,5}",
    "x{0,0}y", "a{3,2}b|c", "\\d{4,4}\\-\\d{2,2}", "(a*b*){2,2}", "(a|b)*a(a|b){4,4}", "[z-a]{2,3}x|y",
    "((a+){2,2}){0,1}", "(((ab)+){2,3}){0,2}b", "((a+){0,1}){0,2}",
])
def test_compile_gives_what_the_tree_automaton_gives(tree, text):
    # A compile describes repetitions natively; the node's `automaton` builds them
    # state by state. Both roads give the same minimal DFA, down to the values.
    from tavrik.automaton.automaton import NFA
    from tavrik.regex.engine import RegexEngine

    aut = tree(text).automaton
    if isinstance(aut, NFA):
        aut = aut.to_deterministic()
    assert _described(RegexEngine.Parse(text)) == _described(aut.minimize())


# ----- a lower bound of 0 over an operand whose start is entered again ---------------------
# The start of the operand's copy 0 is the result's start. When an edge of the operand leads
# back into it from a state that is not accepting, marking it accepting for a lower bound of 0
# would accept every word that leads back there ("a" in "((a+){2,2}){0,1}"), so the empty
# word gets a start of its own.

WORDS = ["".join(w) for n in range(8) for w in itertools.product("ab", repeat=n)]


def disagreements(dfa, theirs):
    """The words over {a, b} up to 7 letters on which the automaton and `re` disagree."""
    return [w for w in WORDS if dfa.accept(list(w)) != bool(re.fullmatch(theirs, w))]


@pytest.mark.parametrize("ours,theirs", [
    # the five the fault was found with
    ("((a+){2,2}){0,1}", None),
    ("(((ab)+){2,3}){0,2}", None),
    ("((a+){2,3}){0,1}", None),
    ("((((a|b))+){3,3}){0,3}", None),
    ("((a+){2,2}){0,1}b", None),
    # {0,n} and ? over (X+){m,m}, (X*) and alternations
    ("((b+){3,3}){0,2}", None),
    ("((ab+){2,2}){0,1}a", None),
    ("b((a+){2,2})?", None),
    ("(((a|b)+){2,2})?", None),
    ("((a+){2,2})*", None),
    ("((a+){2,2}){0,1}((b+){2,2}){0,1}", None),
    ("((((a+){2,2}){0,1}){2,2}){0,1}", None),
    ("((a*){2,2}){0,1}", None),
    ("((a*b){2,2}){0,2}", None),
    ("((ba*){2,3}){0,1}b", None),
    ("(((a*)b(a*)){2,2}){0,1}", None),
    ("((a+){2,2}|b){0,1}", None),
    ("((a+b|b){2,2}){0,2}", None),
    ("(((a|b)+){2,2}|a){0,1}", None),
    ("(a|((b+){3,3})?){0,2}", None),
    ("((a+){3,2}){0,1}b", "b"),  # m > n: the empty language, which `re` refuses to write
    # right before the mend too: the start is entered again only from accepting states
    ("(a+){0,2}", None),
    ("((a+){1,1}){0,1}", None),
    ("(a*){0,1}b", None),
    ("(ab){0,3}", None),
    ("((a|b)+a){0,2}", None),
])
def test_lower_bound_zero_adds_only_the_empty_word(ours, theirs):
    from tavrik.regex.engine import RegexEngine

    assert disagreements(RegexEngine.Parse(ours), theirs or ours) == []


def test_the_placeholder_starts_the_empty_word_where_the_start_is_entered_again(tree):
    inner = tree("(a+){2,2}").automaton.start_state.id
    aut = tree("((a+){2,2}){0,1}").automaton
    assert aut.start_state.id == "start" and aut.start_state.is_accept
    assert set(aut._epsilons["start"]) == {"0-" + inner}
    assert not aut._states_by_id["0-" + inner].is_accept
    # Entered again only from accepting states: copy 0's start is the start and accepts.
    kept = tree("(a+){0,2}").automaton
    assert kept.start_state.id.startswith("0-") and kept.start_state.is_accept
    assert "start" not in kept._epsilons


def test_lexer_pattern_with_a_count_nested_in_a_count():
    from enum import auto

    from tavrik.common.enums import TokenType
    from tavrik.common.types import Symbol
    from tavrik.lexer.lexer import Lexer

    class Kind(TokenType):
        INVALID_TOKEN = auto()
        WORD = auto()

    def symbol_of(kind: Kind, text: str) -> Symbol:
        return Symbol(kind.name, True)

    lexer = Lexer(symbol_of, " +")
    lexer.add_token_regex(1, Kind.WORD, "((a+){2,2}){0,1}b")
    wrong = []
    for w in WORDS[1:]:
        lexer.load_text(w)
        whole = [(t.text, t.type) for t in lexer.tokens] == [(w, Kind.WORD)]
        if whole != bool(re.fullmatch("((a+){2,2}){0,1}b", w)):
            wrong.append(w)
    assert wrong == []


def nested_counts():
    """Random patterns over {a, b} that read the same in the notation and in `re`: a count
    with lower bound 0 (or a `?`) over counts of closures of small alternations and
    concatenations, between optional letters. No `*` or `?` inside a count: `re`
    backtracks for seconds over nested nullable repetitions."""
    leaf = st.sampled_from(["a", "b", "ab", "a|b", "ba*", "(a|b)b"])

    def mixed(inner):
        return st.one_of(inner, st.tuples(inner, leaf).map("".join), st.tuples(leaf, inner).map("".join),
                         st.tuples(inner, leaf).map("|".join))

    def count(inner):
        return st.tuples(inner, st.integers(0, 3), st.integers(0, 1)).map(
            lambda t: "(%s){%d,%d}" % (t[0], t[1], t[1] + t[2]))

    closed = st.tuples(mixed(leaf), st.sampled_from(["+", ""])).map(lambda t: "(%s)%s" % t if t[1] else t[0])
    counted = count(closed)
    zero = st.sampled_from(["?", "{0,1}", "{0,2}", "{0,3}"])
    side = st.sampled_from(["", "a", "b"])
    return st.tuples(side, st.one_of(counted, count(counted)), zero, side).map(lambda t: "%s(%s)%s%s" % t)


@settings(max_examples=300, deadline=None)
@given(nested_counts())
def test_nested_counts_agree_with_re(pattern):
    from tavrik.regex.engine import RegexEngine

    assert disagreements(RegexEngine.Parse(pattern), pattern) == [], pattern
