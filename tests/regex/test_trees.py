"""The notation's grammar and reductors: which texts parse and the trees they give."""
import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar
import tavrik.regex.brennic as b
from tavrik.regex.enums import ReTokenType as R

ACCEPTED = ["a", "ab", "a|b|c", "ab*", "a*?", "(ab)+*", "(a|b)*c", "a{1,2}", "a{1,2}*", "(a){1,2}", "[ab]{1,2}",
            "\\d{2,3}", ".{1,2}", ".*", "[a-z0-9_]", "[a-bc-d]", "[\\-a]", "[^a]", "(a)(b)", "\\a", "a\\",
            " \t\n", "[\\^a]", "a{x,y}"]
REFUSED = ["", "()", "[]", "[^]", "a|", "|a", "a||b", "a)", "(a", "a*{1,2}", "a{1,2}{1,2}", "a{1}", "a{,1}",
           "a{1,}", "[a-]", "[-a]", "[a-b-c]", "[.]", "[\\d]", "a^", "[a^]", "a-b", "a,b", "a}", "a{2"]


@pytest.mark.parametrize("text", ACCEPTED)
def test_accepted(tree, text):
    assert isinstance(tree(text), b.RegexAST)


@pytest.mark.parametrize("text", REFUSED)
def test_refused(tree, text):
    assert tree(text) is None


def pos(node):
    return (node.line, node.column)


def test_alternation_is_left_associative_at_the_bar(tree):
    t = tree("a|b|c")
    assert isinstance(t, b.OrAST) and isinstance(t.left, b.OrAST)
    assert pos(t) == (1, 4) and pos(t.left) == (1, 2)
    assert [n.char for n in (t.left.left, t.left.right, t.right)] == ["a", "b", "c"]


def test_concatenation_is_one_flat_node(tree):
    t = tree("abcd")
    assert isinstance(t, b.ConcatenationAST) and [n.char for n in t.children()] == list("abcd")
    assert t.symbol == Symbol("CONCATENATION") and pos(t) == (1, 1)
    g = tree("(ab)c")
    assert [n.char for n in g.children()] == list("abc")
    h = tree("a(bc)")
    assert len(h.children()) == 2 and isinstance(h.children()[1], b.ConcatenationAST)


def test_closures_stand_at_their_operand(tree):
    t = tree("xy*+")
    plus = t.children()[1]
    assert isinstance(plus, b.PositiveClosureAST) and isinstance(plus.regex, b.KleeneStarAST)
    assert pos(plus) == pos(plus.regex) == (1, 2)


def test_repetition_bounds(tree):
    t = tree("x{12,3}")
    assert isinstance(t, b.RepeatPatternAST) and pos(t) == (1, 1)
    assert (t.min.string, t.max.string) == ("12", "3")
    assert pos(t.min) == (1, 3) and pos(t.max) == (1, 6)
    assert (str(t.min), str(t.max)) == ("min", "max")
    e = tree("a{\\(,2}")
    assert e.min.string == "("


def test_class_repetition(tree):
    t = tree("\\d{1,2}")
    assert isinstance(t.regex, b.ConstantRegexAST) and t.regex.re_constant == "\\d"
    assert pos(t) == pos(t.regex) == (1, 1)


def test_escape_and_plain_backslash(tree):
    e = tree("x\\(")
    assert e.children()[1].char == "(" and pos(e.children()[1]) == (1, 2)
    t = tree("\\a")
    assert [n.char for n in t.children()] == ["\\", "a"]


def test_brackets(tree):
    c = tree("[^a]")
    assert isinstance(c, b.ComplementCharSetAST) and pos(c) == (1, 1)
    assert isinstance(c.char_set, b.CharSetExplicitAST) and c.char_set.char_set == {"a"}
    e = tree("[aba]")
    assert isinstance(e, b.CharSetExplicitAST) and e.char_set == {"a", "b"} and pos(e) == (1, 2)
    r = tree("[z-a]")
    assert isinstance(r, b.CharRangeAST) and pos(r) == (1, 3) and (r.left.char, r.right.char) == ("z", "a")


def test_bracket_chains(tree):
    t = tree("[a-cx-z]")
    assert type(t) is b.CharSetAST and t.symbol is b.CHAR_SET_SEQUENCE and pos(t) == (1, 2)
    assert isinstance(t.preceding_re, b.CharRangeAST) and isinstance(t.next_re, b.CharRangeAST)
    m = tree("[a-cxy]")
    assert isinstance(m.next_re, b.CharSetExplicitAST) and m.next_re.char_set == {"x", "y"}
    assert pos(m.next_re) == (1, 5)
    link2 = tree("[xa-cyz]")
    link1 = link2.preceding_re
    assert type(link1) is b.CharSetAST and link1.preceding_re.char_set == {"x"}
    assert isinstance(link1.next_re, b.CharRangeAST) and link2.next_re.char_set == {"y", "z"}
    assert pos(link1) == pos(link2) == (1, 2) and pos(link2.next_re) == (1, 6)


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


def direct(reductor, size):
    """Calls a reductor on a real window of `size` tokens (a one-production grammar)."""
    E = Symbol("E")
    syms = [Symbol("t%d" % i, True) for i in range(size)]
    seen = {}

    def red(view: ASTListView) -> AST:
        seen["result"] = reductor(view)
        return b.CharAST("a", 1, 1)

    g = AttributedGrammar(E, "$")
    g[E] += (tuple(syms), red)
    p = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    toks = [Token("x", Kind.T, s, 1, i + 1) for i, s in enumerate(syms)]
    p.parse(toks + [Token("", Kind.T, Symbol("$", True), 1, 9)])
    return seen.get("result")


def test_direct_calls_check_their_window():
    with pytest.raises(TypeError):
        direct(b.single_ast_reductor, 1)  # node 0 is a Token, not a RegexAST
    with pytest.raises(IndexError, match="ASTListView index out of range"):
        b.single_ast_reductor(ASTListView())
    with pytest.raises(TypeError, match="asts"):
        b.single_ast_reductor(1)
    with pytest.raises(TypeError):
        b.single_ast_reductor()
    with pytest.raises(TypeError):
        b.single_ast_reductor(ASTListView(), x=1)


def test_token_atom_for_direct_callers():
    # char_set_sequence_atom_ast_reductor given a token builds the set of its characters.
    result = direct(b.char_set_sequence_atom_ast_reductor, 1)
    assert isinstance(result, b.CharSetExplicitAST) and result.char_set == {"x"}


def test_char_reductor_from_a_token():
    result = direct(b.char_ast_reductor, 1)
    assert isinstance(result, b.CharAST) and result.char == "x" and pos(result) == (1, 1)


def test_two_builds_are_independent():
    from tavrik.regex.engine import RegexEngine, parser

    p1, p2 = RegexEngine.BuildBrennic(), RegexEngine.BuildBrennic()
    assert p1 is not p2 and parser not in (p1, p2)
