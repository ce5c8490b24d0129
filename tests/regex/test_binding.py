"""The regex modules' operations as the host sees them: exact wrong-call texts, every value
(None included) reaching the library's own checks, receivers tested, real signatures in
help() and the shipped stubs, and the annotated host functions kept readable by inspect."""

import importlib
import inspect
import pathlib

import pytest

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.regex import _convert
from tavrik.regex import brennic as b
from tavrik.regex.engine import RegexEngine


def char(c="a"):
    return b.CharAST(c, 0, 0)


@pytest.mark.parametrize("call, error, text", [
    # node constructors: None goes to the node's own checks, position first
    (lambda: b.CharAST(None, None, 0), TypeError, "Argument 'line' has incorrect type (expected int, got NoneType)"),
    (lambda: b.OptionalAST(None, 0, 0), TypeError,
     "Argument 'regex' has incorrect type (expected tavrik.regex.brennic.RegexAST, got NoneType)"),
    (lambda: b.RepeatPatternAST(char(), None, b.StringAST("1", 0, 0), 0, 0), TypeError,
     "Argument 'min_' has incorrect type (expected tavrik.regex.brennic.StringAST, got NoneType)"),
    (lambda: b.CharRangeAST(left=None, right=1, line=0, column=0), TypeError,
     "Argument 'right' has incorrect type (expected tavrik.regex.brennic.CharAST, got int)"),
    (lambda: b.CharSetExplicitAST(0, column=None), TypeError,
     "Argument 'column' has incorrect type (expected int, got NoneType)"),
    (lambda: b.KleeneStarAST(None, 0, -1), ValueError, "line and column must be non-negative values"),
    # walker classes
    (lambda: b.PostOrderStrategy().current(1), TypeError,
     "Argument 'context' has incorrect type (expected tavrik.analysis.context.Context, got int)"),
    (lambda: b.RegexASTChildrenSelector().select_children(None, None), TypeError,
     "Argument 'ast' has incorrect type (expected tavrik.common.types.AST, got NoneType)"),
    # the annotated host functions forward None to their bound operations
    (lambda: b.get_symbol_function(None, None), TypeError,
     "Argument 'tx' has incorrect type (expected str, got NoneType)"),
    (lambda: b.kleene_ast_reductor(None), TypeError,
     "Argument 'asts' has incorrect type (expected tavrik.common.types.ASTListView, got NoneType)"),
    # the engine and the conversion hook
    (lambda: RegexEngine.GetGrammar(automaton=None), TypeError,
     "Argument 'automaton' has incorrect type (expected tavrik.automaton.automaton.Automaton, got NoneType)"),
    (lambda: RegexEngine.GetAutomaton(None), TypeError,
     "Argument 'g' has incorrect type (expected tavrik.grammar.grammar.Grammar, got NoneType)"),
    (lambda: _convert._get_automaton(None), TypeError,
     "Argument 'g' has incorrect type (expected tavrik.grammar.grammar.Grammar, got NoneType)"),
    (lambda: _convert._is_normalized(automaton=None), TypeError,
     "Argument 'automaton' has incorrect type (expected tavrik.automaton.automaton.Automaton, got NoneType)"),
])
def test_none_reaches_the_librarys_checks(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_none_is_a_value_where_the_library_takes_it():
    assert b.CharAST(None, 0, 0).char is None and b.StringAST(None, 0, 0).string is None
    assert b.OrAST(None, None, 0, 0).children() == [None, None]
    assert b.RegexASTChildrenSelector().select_children(char(), None) == []
    with pytest.raises(TypeError):  # the lexer refuses it when it measures the text
        RegexEngine.Parse(None)


@pytest.mark.parametrize("call, text", [
    (lambda: b.CharAST(), "__init__() takes exactly 3 positional arguments (0 given)"),
    (lambda: b.CharAST("a", 0, 0, line=0), "__init__() got multiple values for keyword argument 'line'"),
    (lambda: b.StringAST("a", 0, col=0), "__init__() got an unexpected keyword argument 'col'"),
    (lambda: b.RegexContext(1), "__init__() takes no arguments (1 given)"),
    (lambda: b.PostOrderStrategy(context=None), "__init__() takes no keyword arguments"),
    (lambda: b.PostOrderStrategy().current(), "current() takes exactly 1 positional argument (0 given)"),
    (lambda: b.get_symbol_function(1), "get_symbol_function() takes exactly 2 positional arguments (1 given)"),
    (lambda: b.union_ast_reductor(ASTListView(), ASTListView()),
     "union_ast_reductor() takes exactly 1 positional argument (2 given)"),
    (lambda: RegexEngine.Parse(rx="a"), "Parse() got an unexpected keyword argument 'rx'"),
    (lambda: RegexEngine().BuildRegexLexer(1), "BuildRegexLexer() takes no arguments (1 given)"),
    (lambda: _convert._get_regex(), "_get_regex() takes exactly 1 positional argument (0 given)"),
])
def test_wrong_calls(call, text):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == text


def test_receivers_are_tested():
    with pytest.raises(TypeError, match="descriptor 'current' requires a 'PostOrderStrategy' object but received a 'int'"):
        b.PostOrderStrategy.current(5, None)
    with pytest.raises(TypeError, match="object is not initialized"):
        b.RegexASTChildrenSelector.select_children(b.RegexASTChildrenSelector.__new__(b.RegexASTChildrenSelector),
                                                   char(), None)
    c = char("x")
    with pytest.raises(TypeError, match="object is already initialized"):
        c.__init__("y", 1, 1)
    assert (c.char, c.line) == ("x", 0)


def test_host_subclasses_run_the_bound_constructors():
    class Star(b.KleeneStarAST):
        def __init__(self, regex):
            super().__init__(regex, line=3, column=4)

    class Ctx(b.RegexContext):
        pass

    s = Star(char())
    assert (s.line, s.column, s.symbol) == (3, 4, b.re_kleene_star) and s.regex.char == "a"
    assert isinstance(Ctx(), b.RegexContext)


@pytest.mark.parametrize("op, head", [
    (b.RepeatPatternAST.__init__, "__init__(self, regex: RegexAST | None, min_: StringAST, max_: StringAST, line: int"),
    (b.OptionalAST.__init__, "__init__(self, regex: RegexAST, line: int, column: int)"),
    (b.CharSetExplicitAST.__init__, "__init__(self, line: int, column: int)"),
    (b.RegexContext.__init__, "__init__(self)"),
    (b.RegexASTChildrenSelector.select_children, "select_children(self, ast: tavrik.common.types.AST, context:"),
    (_convert._get_grammar, "_get_grammar(automaton: tavrik.automaton.automaton.Automaton)"),
])
def test_signatures_name_the_parameters(op, head):
    assert op.__doc__.startswith(head)


def test_annotated_functions_stay_readable_by_inspect():
    sig = inspect.signature(b.get_symbol_function)
    assert list(sig.parameters) == ["t", "tx"] and sig.return_annotation == "Symbol"
    assert b.get_symbol_function.__globals__ is vars(b)
    assert inspect.signature(b.string_ast_reductor).return_annotation == "AST"
    assert [n for n in vars(b) if n.startswith("_") and not n.startswith("__")] == []


def _stub(module_name):
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).parent / (module_name.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.skipif(not _stub("tavrik.regex.brennic").exists(),
                    reason="this build generates no stubs (the sanitizer build)")
@pytest.mark.parametrize("module_name, lines", [
    ("tavrik.regex.brennic", [
        "class CharAST(RegexAST):",
        "def __init__(self, char: str | None, line: int, column: int) -> None:",
        "def current(self, context: tavrik.analysis.context.Context | None) -> tavrik.common.types.AST | None:",
        "def kleene_ast_reductor(asts: ASTListView) -> RegexAST:",
    ]),
    ("tavrik.regex.engine", ["def Parse(re: str) -> DFA:"]),
])
def test_the_stubs_list_the_parameters(module_name, lines):
    text = _stub(module_name).read_text()
    for line in lines:
        assert line in text, line
