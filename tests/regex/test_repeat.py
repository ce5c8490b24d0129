"""The bounded repetition automaton, with its bounds on size."""
import pytest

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
