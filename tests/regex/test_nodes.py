"""The syntax-tree node classes: constructors, children, properties and host subclasses."""
import gc

import pytest

from tavrik.common.types import AST, Symbol
import tavrik.regex.brennic as b

sym = Symbol("X")


def char(c="a", line=1, column=1):
    return b.CharAST(c, line, column)


def test_class_tree():
    regex_classes = ["CharAST", "ConstantRegexAST", "RegexBinaryAST", "ConcatenationAST", "RegexUnaryAST",
                     "CharSetAST", "RepeatPatternAST"]
    for name in regex_classes:
        assert getattr(b, name).__bases__ == (b.RegexAST,)
    assert b.RegexAST.__bases__ == (AST,) and b.StringAST.__bases__ == (AST,)
    assert b.OrAST.__bases__ == (b.RegexBinaryAST,)
    for name in ["KleeneStarAST", "PositiveClosureAST", "OptionalAST"]:
        assert getattr(b, name).__bases__ == (b.RegexUnaryAST,)
    for name in ["CharSetExplicitAST", "CharRangeAST", "ComplementCharSetAST"]:
        assert getattr(b, name).__bases__ == (b.CharSetAST,)
    assert b.CharAST.__module__ == "tavrik.regex.brennic"


def test_leaves():
    c = char("t")
    assert str(c) == "char" and c.symbol is b.re_char and c.char == "t"
    first, second = c.children(), c.children()
    assert first == [] and first is not second
    k = b.ConstantRegexAST("\\d", 2, 3)
    assert str(k) == "re_constant" and k.re_constant == "\\d" and (k.line, k.column) == (2, 3)
    s = b.StringAST("12", 1, 4)
    assert str(s) == "STRING" and s.string == "12" and s.children() == []
    assert not hasattr(s, "automaton")


def test_binary_and_unary():
    x, y = char("x"), char("y")
    o = b.OrAST(x, y, 2, 5)
    assert str(o) == "|" and o.children() == [x, y] and o.left is x and o.right is y
    for cls, text in [(b.KleeneStarAST, "*"), (b.PositiveClosureAST, "+"), (b.OptionalAST, "?")]:
        n = cls(x, 0, 0)
        assert str(n) == text and n.children() == [x] and n.regex is x
    assert b.KleeneStarAST(None, 1, 1).children() == [None]
    assert b.PositiveClosureAST(None, 1, 1).children() == [None]
    with pytest.raises(TypeError, match="regex"):
        b.OptionalAST(None, 1, 1)
    generic = b.RegexBinaryAST(None, x, sym, 1, 1)
    assert generic.children() == [None, x]


def test_concatenation_children_is_the_sequence_itself():
    s = [char("a"), char("b")]
    c = b.ConcatenationAST(s, sym, 1, 1)
    assert c.children() is s
    s.append(char("c"))
    assert len(c.children()) == 3
    with pytest.raises(TypeError, match="sequence"):
        b.ConcatenationAST((char(),), sym, 1, 1)


def test_char_sets():
    link = b.CharSetAST(sym, 1, 1)
    assert link.children() == [] and link.preceding_re is None and link.next_re is None
    lo, hi = char("a"), char("z")
    r = b.CharRangeAST(lo, hi, 1, 2)
    assert str(r) == "CHAR_RANGE" and r.children() == [lo, hi] and r.left is lo and r.right is hi
    assert r.preceding_re is None and r.next_re is None
    e = b.CharSetExplicitAST(1, 1)
    assert str(e) == "CHAR_SET" and e.char_set == set() and e.char_set is e.char_set
    c = b.ComplementCharSetAST(e, 1, 1)
    assert str(c) == "CHAR_SET" and c.children() == [e] and c.char_set is e


def test_repeat_relabels_its_bounds():
    r, lo, hi = char(), b.StringAST("1", 1, 3), b.StringAST("2", 1, 5)
    n = b.RepeatPatternAST(r, lo, hi, 1, 1)
    assert (str(lo), str(hi), str(n)) == ("min", "max", "REPEAT")
    assert n.children() == [lo, hi, r] and n.min is lo and n.max is hi and n.regex is r
    same = b.StringAST("3", 1, 1)
    b.RepeatPatternAST(r, same, same, 1, 1)
    assert str(same) == "max"


def test_repeat_checks_before_relabelling():
    lo, hi = b.StringAST("1", 1, 3), b.StringAST("2", 1, 5)
    with pytest.raises(ValueError, match="non-negative"):
        b.RepeatPatternAST(char(), lo, hi, -1, 1)
    with pytest.raises(TypeError):
        b.RepeatPatternAST(char(), lo, None, 1, 1)
    with pytest.raises(TypeError):
        b.RepeatPatternAST(char(), lo, hi, "1", 1)
    assert (str(lo), str(hi)) == ("STRING", "STRING")


@pytest.mark.parametrize("make", [
    lambda: b.CharAST("a", 1),
    lambda: b.CharAST("a", 1, 1, 1),
    lambda: b.CharAST(chr, 1, 1),
    lambda: b.CharAST("a", 1, column=1, line=1),
    lambda: b.CharAST("a", 1, 1, colum=1),
    lambda: b.OrAST(1, None, 1, 1),
    lambda: b.CharRangeAST(b.StringAST("a", 1, 1), None, 1, 1),
    lambda: b.ComplementCharSetAST(b.CharAST("a", 1, 1), 1, 1),
    lambda: b.RegexAST("X", 1, 1),
    lambda: b.StringAST(1, 1, 1),
    lambda: b.CharSetExplicitAST(1, None),
])
def test_constructor_type_errors(make):
    with pytest.raises(TypeError):
        make()


def test_positions():
    class Text(str):
        pass

    with pytest.raises(TypeError):
        b.CharAST(Text("a"), 1, 1)
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        b.CharAST("a", 2**31, 1)
    with pytest.raises(ValueError, match="line and column must be non-negative values"):
        b.KleeneStarAST(char(), -1, 0)
    assert b.CharAST("a", 2.9, True).line == 2 and b.CharAST("a", 2.9, True).column == 1
    assert b.CharAST(char="a", line=1, column=2).column == 2


def test_plain_bases_refuse_automaton_and_children():
    with pytest.raises(NotImplementedError):
        b.RegexAST(sym, 1, 1).children()
    for n in [b.RegexAST(sym, 1, 1), b.RegexBinaryAST(char(), char(), sym, 1, 1), b.RegexUnaryAST(char(), sym, 1, 1)]:
        with pytest.raises(NotImplementedError):
            n.automaton


def test_host_subclass_children_reached_by_the_walker():
    from tavrik.regex.engine import regex_context, regex_walker

    hidden = b.RepeatPatternAST(char(), b.StringAST("x", 1, 3), b.StringAST("1", 1, 5), 1, 1)

    class Holder(b.CharAST):
        def children(self):
            return [hidden]

    class Bad(b.CharAST):
        def children(self):
            return (1,)

    regex_walker.walk(b.KleeneStarAST(Holder("a", 1, 1), 1, 1))
    try:
        assert [(e.line, e.column) for e in regex_context.get_runtime_errors()] == [(1, 3)]
    finally:
        regex_context.reset()
    selector = b.RegexASTChildrenSelector()

    class Strategy(b.PostOrderStrategy):
        def _get_selector(self, ast):
            return selector

    strategy = Strategy()
    strategy.init(b.KleeneStarAST(Bad("a", 1, 1), 1, 1))
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        strategy.current(b.RegexContext())


def test_cycles_are_collected():
    import weakref

    class Node(b.ConcatenationAST):
        pass

    s = []
    c = Node(s, sym, 1, 1)
    s.append(c)
    ref = weakref.ref(c)
    del c, s
    gc.collect()
    assert ref() is None
