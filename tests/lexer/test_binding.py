"""The lexers' operations as the host sees them: real signatures in help(), inspect and the
shipped stubs, every value (None included) reaching the library's own checks, and the core
constructor run on instances of the rule lexers and of host subclasses."""

import gc
import importlib
import pathlib
import pydoc
from enum import auto

import pytest

from tavrik.automaton.automaton import DFA, State
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol, Token
from tavrik.lexer.dumarel import Dumarel
from tavrik.lexer.lexer import IdentedLexer, Lexer


class Kind(TokenType):
    INVALID_TOKEN = auto()
    ID = auto()
    SP = auto()
    EOF = auto()


def symbol_of(t: Kind, text: str) -> Symbol:
    return Symbol(t.name.lower(), True)


def spaces():
    """The ignore automaton: non-empty runs of blanks."""
    d = DFA("i0", None, {" "})
    f = State("i1", None, True)
    d.add_transition(d.start_state, f, " ")
    d.add_transition(f, f, " ")
    return d


def scan(lexer, text):
    lexer.load_text(text)
    return [(t.text, t.type) for t in lexer.tokens]


@pytest.mark.parametrize("op, params", [
    (Dumarel.__init__, ["self", "get_symbol_function", "ignore_pattern", "check_annotation"]),
    (Dumarel.initialize, ["self"]),
    (Dumarel.load_text, ["self", "text"]),
    (Lexer.__init__, ["self", "get_symbol_function", "ignore_pattern", "check_annotation"]),
    (Lexer.add_token_regex, ["self", "priority", "type_", "re"]),
    (Lexer.add_rule, ["self", "type_", "rule"]),
    (Lexer.set_eof_token, ["self", "symbol", "type_"]),
    (Lexer.clear_errors, ["self"]),
    (IdentedLexer.__init__, ["self", "get_symbol_function", "ignore_pattern", "check_annotation"]),
    (IdentedLexer.load_text, ["self", "text"]),
    (IdentedLexer.set_ident, ["self", "ident_type"]),
    (IdentedLexer.set_indent_symbol, ["self", "symbol"]),
    (IdentedLexer.set_dedent_symbol, ["self", "symbol"]),
    (IdentedLexer.set_text_sanitize_function, ["self", "sanitaze_function"]),
])
def test_operations_show_their_parameters(op, params):
    head = op.__doc__.split("\n", 1)[0]
    assert head.startswith(op.__name__ + "(") and "*args" not in head
    shown = [p.split(":")[0].split("=")[0].strip() for p in head[len(op.__name__) + 1:head.rindex(")")].split(", ")]
    assert [p for p in shown if p and "[" not in p and "]" not in p][:len(params)] == params
    assert op.__name__ + "(" + ", ".join(params[:1]) in pydoc.render_doc(op)


def test_help_keeps_the_descriptions_and_the_default():
    assert "ignore_pattern (DFA)" in Dumarel.__init__.__doc__
    assert "check_annotation: bool = True" in Lexer.__init__.__doc__
    assert "smallest priority number wins" in pydoc.render_doc(Lexer.add_token_regex)


def _stub(module_name):
    module = importlib.import_module(module_name)
    return pathlib.Path(module.__file__).parent / (module_name.rsplit(".", 1)[1] + ".pyi")


@pytest.mark.skipif(not _stub("tavrik.lexer.dumarel").exists(),
                    reason="this build generates no stubs (the sanitizer build)")
@pytest.mark.parametrize("module_name, lines", [
    ("tavrik.lexer.dumarel", [
        "class LexerNotInitializedException(Exception):",
        "class LexerNotTokensProvidedException(Exception):",
        "def load_text(self, text: str) -> None:",
        "def initialize(self) -> None:",
        "ignore_pattern: tavrik.automaton.automaton.DFA, check_annotation: bool = True) -> None:",
        "def tokens(self) -> Iterator[tavrik.common.types.Token]:",
        "def __setitem__(self, key: tuple[int, tavrik.common.enums.TokenType], "
        "value: tavrik.automaton.automaton.Automaton) -> None:",
    ]),
    ("tavrik.lexer.lexer", [
        "class Lexer(tavrik.lexer.dumarel.Dumarel):",
        "class IdentedLexer(Lexer):",
        "def add_token_regex(self, priority: int, type_: tavrik.common.enums.TokenType, re: str) -> None:",
        "def add_rule(self, type_: tavrik.common.enums.TokenType, rule: tavrik.analysis.lexical.LexicalRule) -> None:",
        "def set_indent_symbol(self, symbol: tavrik.common.types.Symbol | None) -> None:",
        "def set_text_sanitize_function(self, sanitaze_function: Callable[[str], str] | None) -> None:",
        "def __setitem__(self, key: tuple[int, tavrik.common.enums.TokenType], value: str) -> None:  "
        "# type: ignore[override]",
        "def errors(self) -> set[tavrik.analysis.error.LexicalError]:",
    ]),
])
def test_the_stubs_list_the_parameters(module_name, lines):
    text = _stub(module_name).read_text()
    exec(compile(text, str(_stub(module_name)), "exec"), {})  # every annotation names something imported
    assert "__delitem__" not in text  # registrations cannot be deleted
    for line in lines:
        assert line in text, line


@pytest.fixture
def lexer():
    lx = Lexer(symbol_of, " +")
    lx.add_token_regex(1, Kind.ID, "[a-z]+")
    return lx


@pytest.mark.parametrize("call, error, text", [
    (lambda lx: Dumarel(symbol_of, None), TypeError,
     "Argument 'ignore_pattern' has incorrect type (expected tavrik.automaton.automaton.DFA, got NoneType)"),
    (lambda lx: Dumarel(None, spaces()), ValueError, "get_symbol_function can not be None"),
    (lambda lx: Lexer(None, " "), ValueError, "get_symbol_function can not be None"),
    (lambda lx: Lexer(symbol_of, None), TypeError,
     "Argument 'ignore_pattern' has incorrect type (expected str, got NoneType)"),
    (lambda lx: lx.add_token_regex(None, Kind.ID, "a"), TypeError, None),
    (lambda lx: lx.add_token_regex(1, Kind.ID, None), TypeError,
     "Argument 're' has incorrect type (expected str, got NoneType)"),
    (lambda lx: lx.add_token_regex(1, None, "a"), ValueError, None),
    (lambda lx: lx.add_rule(Kind.ID, None), TypeError,
     "Argument 'rule' has incorrect type (expected tavrik.analysis.lexical.LexicalRule, got NoneType)"),
    (lambda lx: lx.set_eof_token(None, Kind.EOF), TypeError,
     "Argument 'symbol' has incorrect type (expected str, got NoneType)"),
    (lambda lx: lx.set_eof_token("$", None), ValueError, None),
    (lambda lx: Lexer.add_token_regex(lx, priority=1, type_=Kind.ID, re=None), TypeError,
     "Argument 're' has incorrect type (expected str, got NoneType)"),
])
def test_none_reaches_the_librarys_checks(lexer, call, error, text):
    with pytest.raises(error) as info:
        call(lexer)
    if text is not None:
        assert str(info.value) == text
    assert "incompatible function arguments" not in str(info.value)


def test_idented_lexer_takes_none_where_the_library_does():
    lx = IdentedLexer(symbol_of, " +")
    lx.set_indent_symbol(None)
    lx.set_dedent_symbol(None)
    lx.set_text_sanitize_function(None)
    assert (lx._indent_symbol, lx._dedent_symbol, lx._sanitaze_function) == (None, None, None)
    with pytest.raises(ValueError):
        lx.set_ident(None)


@pytest.mark.parametrize("call, text", [
    (lambda lx: lx.add_rule(), "add_rule() takes exactly 2 positional arguments (0 given)"),
    (lambda lx: lx.clear_errors(1), "clear_errors() takes no arguments (1 given)"),
    (lambda lx: lx.load_text(text="a", other=1), "load_text() got an unexpected keyword argument 'other'"),
    (lambda lx: Lexer.add_rule(Dumarel(symbol_of, spaces()), Kind.ID, None),
     "descriptor 'add_rule' requires a 'Lexer' object but received a 'tavrik.lexer.dumarel.Dumarel'"),
    (lambda lx: lx.__init__(symbol_of, " "), "tavrik.lexer.lexer.Lexer object is already initialized"),
])
def test_wrong_calls(lexer, call, text):
    with pytest.raises(TypeError) as info:
        call(lexer)
    assert str(info.value) == text


# ----- the core constructor on subclass instances ---------------------------------------------

def test_host_subclass_of_the_core_built_by_its_constructor():
    class Mine(Dumarel):
        def __init__(self):
            Dumarel.__init__(self, symbol_of, spaces())
            self[1, Kind.ID] = _letters()

    lx = Mine()
    assert scan(lx, "ab  c") == [("ab", Kind.ID), ("c", Kind.ID)]


def _letters():
    d = DFA("l0", None, {"a", "b", "c"})
    f = State("l1", Kind.ID, True)
    for c in "abc":
        d.add_transition(d.start_state, f, c)
        d.add_transition(f, f, c)
    return d


@pytest.mark.parametrize("base", [Lexer, IdentedLexer])
def test_rule_lexer_built_by_the_core_constructor_is_a_whole_rule_lexer(base):
    class Mine(base):
        def __init__(self):
            Dumarel.__init__(self, symbol_of, ignore)

    ignore = spaces()
    lx = Mine()
    lx.add_token_regex(1, Kind.ID, "[a-z]+")
    lx.set_eof_token("$", Kind.EOF)
    if base is IdentedLexer:
        lx.set_ident(Kind.SP)
    assert scan(lx, "ab  c!") == [("ab", Kind.ID), ("c", Kind.ID), ("!", Kind.INVALID_TOKEN), ("$", Kind.EOF)]
    assert len(lx.errors) == 1
    lx.clear_errors()
    assert lx.errors == set()
    assert lx._ignore is ignore
    with pytest.raises(TypeError, match="already initialized"):
        Lexer.__init__(lx, symbol_of, " ")
    del lx
    gc.collect()


def test_core_constructor_on_a_bare_rule_lexer_instance():
    lx = IdentedLexer.__new__(IdentedLexer)
    Dumarel.__init__(lx, symbol_of, spaces())
    lx.set_ident(Kind.SP)
    assert lx._ident_type is Kind.SP and lx._last_ident_value == 0
    assert isinstance(lx.errors, set)


def test_failed_core_constructor_leaves_the_rule_lexer_unbuilt():
    lx = Lexer.__new__(Lexer)
    with pytest.raises(TypeError):
        Dumarel.__init__(lx, symbol_of, "not a DFA")
    with pytest.raises(TypeError, match="not initialized"):
        lx.add_token_regex(1, Kind.ID, "a")
    Lexer.__init__(lx, symbol_of, " ")  # the instance can still be built
    lx.add_token_regex(1, Kind.ID, "[a-z]+")
    assert scan(lx, "a b") == [("a", Kind.ID), ("b", Kind.ID)]


def test_tokens_of_both_lexers_are_plain_tokens():
    lx = Lexer(symbol_of, " +")
    lx.add_token_regex(1, Kind.ID, "[a-z]+")
    lx.set_eof_token("$", Kind.EOF)
    lx.load_text("ab")
    tokens = list(lx.tokens)
    assert [type(t) for t in tokens] == [Token, Token]
    assert [(t.text, t.symbol, t.type, t.is_error) for t in tokens] == [
        ("ab", Symbol("id", True), Kind.ID, False), ("$", Symbol("$", True), Kind.EOF, False)]
    assert (tokens[0].line, tokens[0].column) == (1, 1)
