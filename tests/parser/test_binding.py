"""Parser runtime, parser construction and LR core operations bound declaratively: every
value, None included, reaches the library's own checks, the host's wrong-call texts, and
real signatures for help() and the generated stubs."""

import importlib
import pathlib

import pytest

from tavrik.common.types import Symbol
from tavrik.parser import _lrcore, sholvar
from tavrik.parser.enums import ParserType
from tavrik.parser.parser import BottomUpParser, ParseTreeNode, Parser
from tavrik.parser.sholvar import Sholvar

GRAMMAR = "tavrik.grammar.grammar.Grammar"


@pytest.mark.parametrize("call, text", [
    (lambda: Sholvar.build_parser(None, ParserType.SLR),
     f"Argument 'g' has incorrect type (expected {GRAMMAR}, got NoneType)"),
    (lambda: Sholvar.goto_lr0(set(), None, None),
     "Argument 'x' has incorrect type (expected tavrik.common.types.Symbol, got NoneType)"),
    (lambda: Sholvar.get_kernel_items_lalr(None, None),
     "Argument 'state' has incorrect type (expected tavrik.parser.orrimet.LALRState, got NoneType)"),
    (lambda: Sholvar.closure_lr1(set()), "closure_lr1() takes exactly 2 positional arguments (1 given)"),
    (lambda: Sholvar.clear_cache(1), "clear_cache() takes no arguments (1 given)"),
    (lambda: sholvar._closures.get(), "get() takes at least 1 positional argument (0 given)"),
    (lambda: ParseTreeNode(None, 1), "__init__() takes at least 3 positional arguments (2 given)"),
    (lambda: ParseTreeNode(None, 1, 2, childrens=5), "Argument 'childrens' has incorrect type (expected list, got int)"),
    (lambda: BottomUpParser(0, None), "__init__() takes exactly 3 positional arguments (2 given)"),
    (lambda: Parser.reset(5), "descriptor 'reset' requires a 'Parser' object but received a 'int'"),
    # the LR core hook names the argument it cannot convert
    (lambda: _lrcore.build(None, [], 0, 0, [], [], "slr"),
     "Argument 'symbols' has incorrect type (expected list[tuple[bool, bool]], got NoneType)"),
    (lambda: _lrcore.build([(False, False), (True, False)], [0], 0, 1, [(0, [1])], [0, 1], None),
     "Argument 'family' has incorrect type (expected str, got NoneType)"),
])
def test_values_reach_the_library_checks(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_closure_cache_reads_like_a_mapping():
    cache = sholvar._closures
    Sholvar.clear_cache()
    assert len(cache) == 0 and list(cache) == [] and "k" not in cache
    assert cache.get("k") is None and cache.get("k", 7) == 7 and cache.get(key="k", default=8) == 8
    with pytest.raises(KeyError):
        cache["k"]


@pytest.mark.parametrize("op, text", [
    (Sholvar.build_parser, "build_parser(g: tavrik.grammar.grammar.Grammar, type_: tavrik.parser.enums.ParserType)"),
    (Sholvar.goto_lr1, "goto_lr1(items: set[tavrik.parser.kestrafe.LR1Item], x: tavrik.common.types.Symbol, "
                       "g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]"),
    (ParseTreeNode.__init__, "__init__(self, symbol: tavrik.common.types.Symbol | None, line: int, column: int, "
                             "childrens: list[ParseTreeNode] | None = []) -> None"),
    (Parser.set_draw_parse_tree_flag, "set_draw_parse_tree_flag(self, flag: bool) -> None"),
    (_lrcore.build, "build(symbols: list[tuple[bool, bool]], nonterminals: list[int], start: int, end: int, "),
])
def test_help_shows_the_parameters(op, text):
    assert op.__doc__.startswith(text)


def _stub(module_name):
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).with_name(module_name.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.skipif(not _stub("tavrik.parser.parser").exists(),
                    reason="this build generates no stubs (the sanitizer build)")
@pytest.mark.parametrize("module_name, lines", [
    ("tavrik.parser.parser", ["from typing import Iterable", "def parse(self, tokens: Iterable[Token]) -> AST | None:",
                              "def reset(self) -> None:"]),
    ("tavrik.parser.sholvar", ["def get_canonical_lr0_states(g: tavrik.grammar.grammar.Grammar) -> "
                               "set[tavrik.parser.veskol.LR0State]:"]),
    ("tavrik.parser._lrcore", ["def build(symbols: list[tuple[bool, bool]]"]),
])
def test_the_stubs_list_the_parameters(module_name, lines):
    text = _stub(module_name).read_text()
    for line in lines:
        assert line in text, line


def test_parse_keeps_its_host_signature_and_texts():
    import inspect

    assert list(inspect.signature(Parser.parse).parameters) == ["self", "tokens"]
    with pytest.raises(TypeError, match=r"^parse\(\) takes exactly 1 positional argument \(0 given\)$"):
        Parser.parse(Parser.__new__(Parser))
    assert not hasattr(importlib.import_module("tavrik.parser.parser"), "_parse")
