"""Automata of the syntax-tree nodes: exact states, ids, values and transitions."""
import gc
import string

import pytest

from tavrik.automaton.automaton import DFA, NFA
from tavrik.common.types import Symbol
import tavrik.regex.brennic as b

PRINTABLE = string.printable


def table(aut):
    return aut._trans_func.to_dict()


def charset_shape(aut, chars):
    assert isinstance(aut, DFA)
    assert set(aut._states_by_id) == {"start", "final"}
    start, final = aut._states_by_id["start"], aut._states_by_id["final"]
    assert (start.value, start.is_accept, final.value, final.is_accept) == ("start", False, "final", True)
    assert aut.alphabet == set(chars)
    assert table(aut) == {("start", c): "final" for c in chars}
    # Transitions are added in code-point order, whatever the hash seed.
    assert [k[1] for k in aut._trans_func.entries] == sorted(chars)


def test_char():
    aut = b.CharAST("a", 1, 1).automaton
    assert isinstance(aut, DFA)
    assert list(aut._states_by_id) == ["start", "0-a"]
    s, a = aut._states_by_id["start"], aut._states_by_id["0-a"]
    assert (s.value, s.is_accept, a.value, a.is_accept) == ("start", False, "0-a", True)
    assert table(aut) == {("start", "a"): "0-a"} and aut.alphabet == {"a"}


def test_escaped_char(tree):
    node = tree("\\(")
    assert isinstance(node, b.CharAST) and node.char == "("
    assert "0-(" in node.automaton._states_by_id


@pytest.mark.parametrize("re,chars", [
    ("\\d", string.digits),
    ("\\D", set(PRINTABLE) - set(string.digits)),
    ("\\s", string.whitespace),
    ("\\S", [chr(c) for c in range(0x21, 0x7F)]),
    ("\\w", string.digits + string.ascii_letters + "_"),
    (".", set(PRINTABLE) - {"\n"}),
    ("\\W", set(PRINTABLE) - set(string.digits + string.ascii_letters + "_")),
    ("anything else", set(PRINTABLE) - set(string.digits + string.ascii_letters + "_")),
])
def test_classes(re, chars):
    charset_shape(b.ConstantRegexAST(re, 1, 1).automaton, set(chars))


def test_class_texts_are_read_at_every_call(monkeypatch, tree):
    # The conversion of a class text is kept between calls: it must follow a rebinding of
    # the module's text, back and forth, and still refuse a text that is not a str.
    digits = b.ConstantRegexAST("\\d", 1, 1)
    monkeypatch.setattr(b, "digits", "01")
    charset_shape(digits.automaton, {"0", "1"})
    charset_shape(tree("[^a]").automaton, set(PRINTABLE) - {"a"})
    monkeypatch.setattr(b, "printable", "abc")
    charset_shape(tree("[^a]").automaton, {"b", "c"})
    charset_shape(b.ConstantRegexAST("\\D", 1, 1).automaton, {"a", "b", "c"})
    charset_shape(tree("[\t-~]").automaton, {"a", "b", "c"})
    assert tree("[b-~x]").automaton.alphabet == {"b", "c", "x"}  # a bracket's union too
    monkeypatch.setattr(b, "digits", ["0"])
    with pytest.raises(TypeError):
        digits.automaton
    monkeypatch.undo()
    charset_shape(digits.automaton, set(string.digits))
    charset_shape(tree("[^a]").automaton, set(PRINTABLE) - {"a"})
    assert tree("[b-~x]").automaton.alphabet == {chr(c) for c in range(ord("b"), ord("~") + 1)}


def test_class_sizes():
    sizes = {r: len(b.ConstantRegexAST(r, 1, 1).automaton.alphabet) for r in ["\\d", "\\D", "\\s", "\\S", "\\w", ".", "\\W"]}
    assert sizes == {"\\d": 10, "\\D": 90, "\\s": 6, "\\S": 94, "\\w": 63, ".": 99, "\\W": 37}


@pytest.mark.parametrize("text,chars", [
    ("[abc]", "abc"),
    ("[ -~]", [chr(c) for c in range(0x20, 0x7F)]),
    # a range takes only the characters of the notation's alphabet between its ends
    ("[\t-~]", PRINTABLE),
    ("[\t-\r]", "\t\n\r\x0b\x0c"),
    ("[\r- ]", "\r "),
    ("[^\r- ]", set(PRINTABLE) - {"\r", " "}),
    ("[^a]", set(PRINTABLE) - {"a"}),
    ("[^a-c]", set(PRINTABLE) - set("abc")),
    ("[^a-cx]", set(PRINTABLE) - set("abcx")),
])
def test_bracket_expressions(tree, text, chars):
    charset_shape(tree(text).automaton, set(chars))


def test_empty_range_accepts_nothing(tree, language):
    aut = tree("[z-a]").automaton
    assert list(aut._states_by_id) == ["start"] and aut.alphabet == set()
    assert language(tree("x|[z-a]").automaton, "xaz", 2) == {"x"}


@pytest.mark.parametrize("lo,hi,chars", [
    ("\0", "\x7f", PRINTABLE),       # ends outside the alphabet, built by host code
    ("\x0e", "\x1f", ""),            # nothing of the alphabet between them
    ("~", "\uffff", "~"),
])
def test_range_between_ends_outside_the_alphabet(lo, hi, chars):
    aut = b.CharRangeAST(b.CharAST(lo, 1, 1), b.CharAST(hi, 1, 3), 1, 2).automaton
    assert aut.alphabet == set(chars)


def test_complement_of_everything_accepts_nothing(accepts):
    e = b.CharSetExplicitAST(1, 1)
    for c in PRINTABLE:
        e.char_set.add(c)
    aut = b.ComplementCharSetAST(e, 1, 1).automaton
    assert aut.alphabet == set() and not accepts(aut, "a")


def test_link_node_is_a_union(tree, language):
    node = tree("[a-cx]")
    aut = node.automaton
    assert isinstance(aut, NFA) and aut.alphabet == set("abcx")
    assert language(aut, "abcxy", 1) == set("abcx")


@pytest.mark.parametrize("text,alphabet,max_len,expected", [
    ("a|a", "ab", 2, {"a"}),
    ("abc", "abc", 3, {"abc"}),
    ("a*", "ab", 3, {"", "a", "aa", "aaa"}),
    ("a+", "ab", 3, {"a", "aa", "aaa"}),
    ("a?", "ab", 3, {"", "a"}),
    ("(a|b)c", "abc", 2, {"ac", "bc"}),
])
def test_operators(tree, language, text, alphabet, max_len, expected):
    aut = tree(text).automaton
    assert isinstance(aut, NFA)
    assert language(aut, alphabet, max_len) == expected


def test_each_read_builds_anew(tree):
    node = tree("(a|b)*c")
    first, second = node.automaton, node.automaton
    assert first is not second
    assert first.id == second.id


def test_same_pattern_same_automaton_ids(tree):
    ids = {tree("(ab|[x-z]+)*\\d{1,3}").automaton.id for _ in range(3)}
    assert len(ids) == 1


def test_failures_of_host_built_nodes():
    with pytest.raises(IndexError):
        b.ConcatenationAST([], Symbol("C"), 1, 1).automaton
    with pytest.raises(ValueError):
        b.CharRangeAST(b.CharAST("ab", 1, 1), b.CharAST("z", 1, 1), 1, 1).automaton
    with pytest.raises(TypeError):
        b.CharRangeAST(b.CharAST(None, 1, 1), b.CharAST("z", 1, 1), 1, 1).automaton
    with pytest.raises(TypeError):
        b.OrAST(None, b.CharAST("a", 1, 1), 1, 1).automaton
    with pytest.raises(Exception):
        b.CharSetAST(Symbol("S"), 1, 1).automaton


def test_deep_trees_raise_instead_of_crashing():
    node = b.CharAST("a", 1, 1)
    for _ in range(200000):
        node = b.KleeneStarAST(node, 1, 1)
    with pytest.raises(RecursionError):
        node.automaton


def full_dump(aut):
    states = [(s.id, s.value, s.is_accept) for s in aut._states_by_id.values()]
    eps = {k: sorted(v) for k, v in aut._epsilons.items()} if isinstance(aut, NFA) else None
    return (type(aut), aut.start_state.id, states, list(aut._trans_func.entries), table(aut), eps, list(aut.alphabet))


def test_brackets_built_again_are_equal_and_independent(tree):
    # Later builds of a bracket seen before reuse its first build's description.
    first = tree("[a-zA-Z_0-9]").automaton
    expected = full_dump(first)
    second_node = tree("[a-zA-Z_0-9]")
    second = second_node.automaton
    assert full_dump(second) == expected
    start = second.start_state
    second.add_transition(start, start, "a")
    second.make_complete()
    assert full_dump(second_node.automaton) == expected
    assert full_dump(first) == expected


def test_bracket_nodes_changed_in_place_build_what_they_hold(tree, language):
    node = tree("[a-cx]")
    before = node.automaton
    node.next_re.char_set.add("y")
    after = node.automaton
    assert after.alphabet == set("abcxy") and language(after, "abcxyz", 1) == set("abcxy")
    assert before.id != after.id


def _explicit(chars):
    node = b.CharSetExplicitAST(1, 1)
    node.char_set.update(chars)
    return node


@pytest.mark.parametrize("kind", ["large set", "bracket"])
def test_a_remembered_description_outlives_a_collection_that_starts_the_memo_afresh(kind, tree):
    # Copying a remembered description allocates, so a collection can run in the middle of
    # it, and a gc callback can build enough other sets or brackets to start the memo
    # afresh: the description being copied must stay alive until the copy is made. (A freed
    # one is read silently in a plain build; the sanitizer build reports it.)
    if kind == "large set":
        make = lambda: _explicit("abcdefghijklmnopqrstuvwxyz")
        fillers = [_explicit(chr(0x400 + 20 * i + k) for k in range(16)) for i in range(70)]
    else:
        make = lambda: tree("[a-zA-Z_0-9]")
        ends = string.ascii_letters + string.digits
        fillers = [tree(f"[{a}-{b_}{c}]") for a in string.ascii_lowercase for b_ in "yz" for c in ends][:520]
    expected = full_dump(make().automaton)
    armed = []

    def collect_with_host_code(phase, info):
        if phase == "start" and armed:
            armed.clear()
            for node in fillers:
                node.automaton

    threshold = gc.get_threshold()
    gc.callbacks.append(collect_with_host_code)
    try:
        # A collection after j more allocations, for every j up to past the whole build.
        for j in range(40):
            make().automaton  # remembered again
            node = make()
            gc.collect()
            gc.set_threshold(30)
            keep = [[] for _ in range(j)]
            armed.append(True)
            got = node.automaton
            armed.clear()
            gc.set_threshold(*threshold)
            del keep
            assert full_dump(got) == expected
    finally:
        gc.callbacks.remove(collect_with_host_code)
        gc.set_threshold(*threshold)
