"""What reductors see of the node window: indexing, iteration and unpacking give the same
nodes and the same errors, whichever way the window is read."""

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar

E, a, END = Symbol("E"), Symbol("a", True), Symbol("$", True)


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"


def _parse_with(reductor, n=3):
    g = AttributedGrammar(E, "$")
    g[E] += ((a,) * n, reductor)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    tokens = [Token(str(i), Kind.A, a, 1, i + 1) for i in range(n)] + [Token("", Kind.A, END, 1, n + 1)]
    return parser.parse(tokens), tokens


def test_every_way_of_reading_the_window_agrees():
    seen = {}

    def reductor(view: ASTListView) -> AST:
        seen["index"] = [view[i] for i in range(len(view))]
        seen["list"] = list(view)
        x, y, z = view
        seen["unpack"] = [x, y, z]
        seen["for"] = [n for n in view]
        it = iter(view)
        seen["hint"] = it.__length_hint__()
        seen["partial"] = [next(it), next(it)]
        seen["hint_after"] = it.__length_hint__()
        seen["rest"] = list(it) + list(it)  # an exhausted iterator stays exhausted
        with pytest.raises(ValueError):
            x, y = view
        with pytest.raises(ValueError):
            w, x, y, z = view
        with pytest.raises(IndexError, match="^ASTListView index out of range$"):
            view[3]
        with pytest.raises(IndexError, match="^ASTListView index out of range$"):
            view[2**100]
        return view[0]

    root, tokens = _parse_with(reductor)
    assert root is tokens[0]
    expected = tokens[:3]
    for way in ("index", "list", "unpack", "for"):
        assert seen[way] == expected, way
    assert seen["hint"] == 3 and seen["hint_after"] == 1
    assert seen["partial"] + seen["rest"] == expected


def test_iteration_rereads_a_window_whose_list_shrank():
    kept = []

    def reductor(view: ASTListView) -> AST:
        kept.append(view)
        return view[0]

    _parse_with(reductor)
    view = kept[0]  # the parser's window, pointing into its node stack after the parse
    assert list(view) == [view[i] for i in range(sum(1 for _ in view))]


def test_a_host_subclass_iterates_through_its_own_indexing():
    class Doubled(ASTListView):
        def __getitem__(self, i):
            if i >= 2:
                raise IndexError(i)
            return "item%d" % i

    assert list(Doubled()) == ["item0", "item1"]
    x, y = Doubled()
    assert (x, y) == ("item0", "item1")
