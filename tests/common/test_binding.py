"""Operations bound declaratively: the host's wrong-call texts on every call path, every
value (None included) reaching the library's own checks, receivers tested, and real
signatures in docstrings and in the stubs shipped beside the modules."""

import importlib
import inspect
import pathlib

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.error import Error, LexicalError
from tavrik.analysis.lexical import LexicalRule
from tavrik.analysis.visitor import ASTWalker, TraversalStrategy
from tavrik.common.table import Table
from tavrik.common.types import AST, Symbol
from tavrik.grammar.grammar import AttributedGrammar, Grammar, SymbolNotPresentInGrammarException


class _Strategy(TraversalStrategy):
    pass


@pytest.fixture
def walker():
    return ASTWalker(Context(), _Strategy(Context))


@pytest.mark.parametrize("call, text", [
    (lambda w: w.walk(), "walk() takes exactly 1 positional argument (0 given)"),
    (lambda w: w.walk(1, 2), "walk() takes exactly 1 positional argument (2 given)"),
    (lambda w: w.walk(ast=1, node=2), "walk() got an unexpected keyword argument 'node'"),
    (lambda w: w.add_visitor(AST, ast_type=AST), "add_visitor() got multiple values for keyword argument 'ast_type'"),
    (lambda w: w.add_visitor(visitor=None), "add_visitor() takes exactly 2 positional arguments (0 given)"),
    (lambda w: w.walk(**{"ast": None}), "Argument 'ast' has incorrect type (expected tavrik.common.types.AST, got NoneType)"),
    (lambda w: Symbol(), "__init__() takes at least 1 positional argument (0 given)"),
    (lambda w: Symbol("a", True, False, 1), "__init__() takes at most 3 positional arguments (4 given)"),
    (lambda w: Table().to_dict(1), "to_dict() takes no arguments (1 given)"),
    (lambda w: Table().to_dict(x=1), "to_dict() takes no keyword arguments"),
    (lambda w: Grammar.IsRegular(None), "Argument 'g' has incorrect type (expected tavrik.grammar.grammar.Grammar, got NoneType)"),
    (lambda w: AttributedGrammar(Symbol("S"), None), "Argument 'end_symbol' has incorrect type (expected str, got NoneType)"),
    (lambda w: SymbolNotPresentInGrammarException(None),
     "Argument 'symbol' has incorrect type (expected tavrik.common.types.Symbol, got NoneType)"),
    (lambda w: LexicalError(None, "1", 2), "Argument 'line' has incorrect type (expected int, got str)"),
])
def test_wrong_calls_and_argument_types(walker, call, text):
    with pytest.raises(TypeError) as info:
        call(walker)
    assert str(info.value) == text


def test_every_call_path_binds_the_same_way(walker):
    node = AST(Symbol("x"), 1, 1)
    walk = ASTWalker.walk
    bound = walker.walk
    for call in (lambda: walker.walk(node), lambda: walk(walker, node), lambda: bound(ast=node),
                 lambda: walk(*(walker, node)), lambda: walk(walker, **{"ast": node})):
        with pytest.raises(NotImplementedError):  # the strategy's abstract init... reached
            call()
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        bound(*[node, node])


def test_receivers_are_tested(walker):
    with pytest.raises(TypeError, match=r"descriptor 'walk' requires a 'ASTWalker' object but received a 'int'"):
        ASTWalker.walk(5, AST(None, 0, 0))
    with pytest.raises(TypeError, match=r"descriptor 'walk' of 'ASTWalker' object needs an argument"):
        ASTWalker.walk()
    with pytest.raises(TypeError, match="object is not initialized"):
        ASTWalker.walk(ASTWalker.__new__(ASTWalker), AST(None, 0, 0))
    e = LexicalError("m", 1, 2)
    with pytest.raises(TypeError, match="object is already initialized"):
        e.__init__("n", 3, 4)
    assert (e.line, e.column) == (1, 2)


def test_host_subclasses_run_the_bound_constructors():
    class Rule(LexicalRule):
        def __init__(self):
            super().__init__("bad")

        def _check(self, text):
            return text == "ok"

    class Kind(Error):
        pass

    assert Rule()._check("ok") is True
    k = Kind("LEXICAL", 1, 2, "m")
    assert k.message.startswith("LEXICAL ERROR at line 1, column 2")


CONVERTED = ["tavrik.common.types", "tavrik.common.table", "tavrik.analysis.error", "tavrik.analysis.context",
             "tavrik.analysis.visitor", "tavrik.analysis.lexical", "tavrik.grammar.grammar",
             "tavrik.parser.veskol", "tavrik.parser.kestrafe", "tavrik.parser.orrimet",
             "tavrik.parser.parser", "tavrik.parser.sholvar", "tavrik.parser._lrcore", "tavrik.automaton.automaton",
             "tavrik.regex.brennic", "tavrik.regex.engine", "tavrik.regex._convert"]


def _operations(module):
    for cls_name, cls in vars(module).items():
        if not isinstance(cls, type) or cls.__module__ != module.__name__:
            continue
        for name, member in vars(cls).items():
            if type(member).__module__ == "nanobind" and type(member).__name__ in ("nb_func", "nb_method"):
                yield f"{cls_name}.{name}", member
    for name, member in vars(module).items():
        if type(member).__module__ == "nanobind" and type(member).__name__ == "nb_func":
            yield name, member


@pytest.mark.parametrize("module_name", CONVERTED)
def test_operations_show_their_parameters(module_name):
    module = importlib.import_module(module_name)
    ops = dict(_operations(module))
    assert ops
    for name, op in ops.items():
        if name == "Automaton.__init__":  # the abstract base refuses whatever it is given
            continue
        assert "*args" not in op.__doc__ and "**kwargs" not in op.__doc__, name


def test_a_signature_names_the_parameters():
    assert Grammar.first.__doc__.startswith("first(self, production: list[tavrik.common.types.Symbol])")
    assert Symbol.__init__.__doc__.startswith(
        "__init__(self, symbol: str | None, is_terminal: bool = False, is_epsilon: bool = False)")


MODULES = CONVERTED


def _stub(module_name):
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).parent / (module_name.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.skipif(not _stub("tavrik.common.types").exists(),
                    reason="this build generates no stubs (the sanitizer build)")
@pytest.mark.parametrize("module_name", MODULES)
def test_every_module_ships_a_stub(module_name):
    text = _stub(module_name).read_text()
    compile(text, str(_stub(module_name)), "exec")  # a valid Python file
    if module_name == "tavrik.analysis.visitor":
        assert "def walk(self, ast: tavrik.common.types.AST) -> None:" in text


# inspect.signature reads the same signature text that help() and the stubs show.

WITH_LEXERS = CONVERTED + ["tavrik.lexer.lexer", "tavrik.lexer.dumarel"]


@pytest.mark.parametrize("module_name", WITH_LEXERS)
def test_inspect_reads_every_operation(module_name):
    module = importlib.import_module(module_name)
    ops = dict(_operations(module))
    assert ops
    for name, op in ops.items():
        sig = inspect.signature(op)
        names = list(sig.parameters)
        head = op.__doc__.splitlines()[0]
        assert head.startswith(op.__name__ + "(")
        for n in names:
            assert n in head, name
        if type(op).__name__ == "nb_method":
            assert names[0] == "self", name


def _automata():
    from tavrik.automaton.automaton import DFA
    return DFA("s", None, {"a"})


P = inspect.Parameter


@pytest.mark.parametrize("get, expected, returns", [
    (lambda: Symbol.__init__, [("self", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
                               ("symbol", P.POSITIONAL_OR_KEYWORD, P.empty, "str | None"),
                               ("is_terminal", P.POSITIONAL_OR_KEYWORD, False, "bool"),
                               ("is_epsilon", P.POSITIONAL_OR_KEYWORD, False, "bool")], "None"),
    (lambda: Symbol, [("symbol", P.POSITIONAL_OR_KEYWORD, P.empty, "str | None"),
                      ("is_terminal", P.POSITIONAL_OR_KEYWORD, False, "bool"),
                      ("is_epsilon", P.POSITIONAL_OR_KEYWORD, False, "bool")], "None"),
    (lambda: _automata().has_transition, [("state", P.POSITIONAL_OR_KEYWORD, P.empty, "State"),
                                          ("symbol", P.POSITIONAL_OR_KEYWORD, P.empty, "str | None")], "bool"),
    (lambda: Grammar.IsRegular, [("g", P.POSITIONAL_OR_KEYWORD, P.empty, "Grammar")], "bool"),
    (lambda: Grammar.__init__, [("self", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty),
                                ("start_symbol", P.POSITIONAL_OR_KEYWORD, P.empty, "tavrik.common.types.Symbol"),
                                ("end_symbol", P.POSITIONAL_OR_KEYWORD, "\x00", "str | None")], "None"),
    (lambda: importlib.import_module("tavrik.automaton.automaton").Automaton.__init__,
     [("self", P.POSITIONAL_OR_KEYWORD, P.empty, P.empty), ("args", P.VAR_POSITIONAL, P.empty, P.empty),
      ("kwargs", P.VAR_KEYWORD, P.empty, P.empty)], "None"),
    (lambda: Table().to_dict, [], "dict[tuple[str, str], str]"),
])
def test_inspect_signature_kinds_defaults_and_annotations(get, expected, returns):
    sig = inspect.signature(get())
    got = [(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()]
    assert got == expected
    assert sig.return_annotation == returns


def _declared_classes(module):
    for name, cls in vars(module).items():
        if isinstance(cls, type) and cls.__module__ == module.__name__ \
                and type(cls.__dict__.get("__init__")).__name__ == "nb_method":
            yield name, cls


@pytest.mark.parametrize("module_name", WITH_LEXERS)
def test_inspect_reads_every_class_from_its_constructor(module_name):
    # Every bound class holds a built-in __new__ of its own, on which the inspect of early
    # 3.11 releases gives up: the signature must come from the constructor on every version.
    module = importlib.import_module(module_name)
    differ = []
    for name, cls in _declared_classes(module):
        init = inspect.signature(cls.__init__)
        expected = init.replace(parameters=list(init.parameters.values())[1:])
        if inspect.signature(cls) != expected or str(inspect.signature(cls)) != str(expected):
            differ.append(name)
    assert differ == []


def test_inspect_on_host_subclasses_and_instances_goes_its_usual_way():
    class Own(Symbol):
        def __init__(self, text: str) -> None:
            super().__init__(text)

    class Declared(Symbol):
        __signature__ = inspect.Signature([inspect.Parameter("z", inspect.Parameter.KEYWORD_ONLY)])

    class Inherited(Symbol):
        pass

    assert str(inspect.signature(Own)) == "(text: str) -> None"
    assert str(inspect.signature(Declared)) == "(*, z)"
    assert inspect.signature(Inherited) == inspect.signature(Symbol)
    Inherited.__signature__ = inspect.Signature()
    assert str(inspect.signature(Inherited)) == "()" and "__signature__" in vars(Inherited)
    assert not hasattr(Symbol("a"), "__signature__") and not hasattr(Own, "__signature__")
    assert "__signature__" not in vars(Symbol)  # nothing a class lists (its stub included)


def test_signature_defaults_written_as_containers_and_ellipsis():
    from tavrik.parser.orrimet import LALRItem
    from tavrik.parser.parser import ParseTreeNode
    assert inspect.signature(LALRItem.__init__).parameters["lookaheads"].default is Ellipsis
    assert inspect.signature(ParseTreeNode.__init__).parameters["childrens"].default == []
    bound = inspect.signature(LexicalRule("m").check)
    assert list(bound.parameters) == ["token"]
