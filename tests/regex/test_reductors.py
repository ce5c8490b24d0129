"""Reductors called directly on windows of chosen nodes: what they extend, build and refuse."""
import pytest

from tavrik.common.types import Symbol, Token
import tavrik.regex.brennic as b
from tavrik.regex.enums import ReTokenType as R


def ch(c, col=1):
    return b.CharAST(c, 1, col)


def tok(text, kind=R.SYMBOL, col=1):
    return Token(text, kind, Symbol(text, True), 1, col)


def explicit(chars, col=1):
    e = b.CharSetExplicitAST(1, col)
    e.char_set.update(chars)
    return e


def test_concatenation_extends_or_builds(call_reductor):
    a, c = ch("a"), ch("c")
    first = call_reductor(b.concatenation_ast_reductor, [a, ch("b", 2)])
    assert isinstance(first, b.ConcatenationAST) and first.children()[0] is a
    again = call_reductor(b.concatenation_ast_reductor, [first, c])
    assert again is first and first.children()[-1] is c and len(first.children()) == 3
    with pytest.raises(TypeError):
        call_reductor(b.concatenation_ast_reductor, [None, a])


def test_string_extension_is_atomic(call_reductor):
    s = b.StringAST("1", 1, 3)
    assert call_reductor(b.string_ast_reductor, [s, ch("2")]) is s and s.string == "12"
    with pytest.raises(TypeError):
        call_reductor(b.string_ast_reductor, [s, tok("3")])
    assert s.string == "12"
    one = call_reductor(b.string_ast_reductor, [ch("7", 4)])
    assert isinstance(one, b.StringAST) and one.string == "7" and one.column == 4


def test_char_reductor_takes_the_escaped_character(call_reductor):
    c = call_reductor(b.char_ast_reductor, [Token("\\(", R.ESCAPE_CHAR, b.re_escape_char, 1, 5)])
    assert c.char == "(" and c.column == 5
    with pytest.raises(IndexError):
        call_reductor(b.char_ast_reductor, [Token("\\", R.ESCAPE_CHAR, b.re_escape_char, 1, 5)])


def test_bracket_sequences(call_reductor):
    x, y = explicit("x", 2), explicit("y", 3)
    assert call_reductor(b.char_set_sequence_ast_reductor, [x, y]) is x and x.char_set == {"x", "y"}
    r = b.CharRangeAST(ch("a", 4), ch("c", 6), 1, 5)
    link = call_reductor(b.char_set_sequence_ast_reductor, [r, explicit("z", 7)])
    assert type(link) is b.CharSetAST and link.preceding_re is r and link.column == 4
    merged = call_reductor(b.char_set_sequence_ast_reductor, [link, explicit("w", 8)])
    assert merged is link and link.next_re.char_set == {"z", "w"}
    with pytest.raises(TypeError):
        call_reductor(b.char_set_sequence_ast_reductor, [explicit("q"), ch("a")])
    with pytest.raises(TypeError):
        call_reductor(b.char_set_sequence_ast_reductor, [r, ch("a")])


def test_repetition_reductors(call_reductor):
    lo, hi = b.StringAST("1", 1, 3), b.StringAST("2", 1, 5)
    x = ch("x")
    r = call_reductor(b.repeat_ast_reductor, [x, tok("{"), lo, tok(","), hi, tok("}")])
    assert isinstance(r, b.RepeatPatternAST) and r.regex is x and str(lo) == "min"
    c = call_reductor(b.repeat_re_constant_ast_reductor,
                      [Token("\\d", R.CONSTANT_RE, b.re_constant, 1, 9), tok("{"), b.StringAST("1", 1, 3), tok(","),
                       b.StringAST("2", 1, 5), tok("}")])
    assert c.regex.re_constant == "\\d" and (c.column, c.regex.column) == (9, 9)
    fresh_lo = b.StringAST("1", 1, 3)
    with pytest.raises(TypeError):
        call_reductor(b.repeat_ast_reductor, [x, tok("{"), fresh_lo, tok(","), ch("2"), tok("}")])
    assert str(fresh_lo) == "STRING"


def test_passing_and_building_reductors(call_reductor):
    a, z = ch("a"), ch("z")
    assert call_reductor(b.single_ast_reductor, [a]) is a
    assert call_reductor(b.group_ast_reductor, [tok("("), a, tok(")")]) is a
    o = call_reductor(b.union_ast_reductor, [a, tok("|", R.OPERATOR, 2), z])
    assert isinstance(o, b.OrAST) and o.column == 2
    with pytest.raises(TypeError):
        call_reductor(b.union_ast_reductor, [a, ch("|"), z])
    k = call_reductor(b.re_constant_ast_reductor, [Token(".", R.CONSTANT_RE, b.re_constant, 1, 3)])
    assert k.re_constant == "." and k.column == 3
    for red, cls in [(b.kleene_ast_reductor, b.KleeneStarAST), (b.positive_closure_ast_reductor, b.PositiveClosureAST),
                     (b.optional_ast_reductor, b.OptionalAST)]:
        n = call_reductor(red, [a, tok("*", R.OPERATOR)])
        assert type(n) is cls and n.regex is a
    inner = explicit("a")
    comp = call_reductor(b.char_set_ast_reductor, [tok("[", col=4), tok("^", R.OPERATOR), inner, tok("]")])
    assert isinstance(comp, b.ComplementCharSetAST) and comp.char_set is inner and comp.column == 4
    assert call_reductor(b.char_set_ast_reductor, [tok("["), inner, tok("]")]) is inner
    rng = call_reductor(b.char_set_sequence_atom_ast_reductor, [a, tok("-", col=2), z])
    assert isinstance(rng, b.CharRangeAST) and rng.column == 2
    single = call_reductor(b.char_set_sequence_atom_ast_reductor, [ch("q", 6)])
    assert single.char_set == {"q"} and single.column == 6
