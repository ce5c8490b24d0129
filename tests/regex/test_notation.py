"""Symbols, lookup maps, the symbol function and the token-type enumeration."""
import inspect
import string
import typing

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
import tavrik.regex.brennic as b
from tavrik.regex.enums import ReTokenType as R

TERMINALS = [
    ("re_constant", "re_constant"), ("re_lp", "("), ("re_rp", ")"), ("re_lb", "{"), ("re_rb", "}"),
    ("re_lc", "["), ("re_rc", "]"), ("re_kleene_star", "*"), ("re_positive_closure", "+"),
    ("re_or", "|"), ("re_optional", "?"), ("re_char", "char"), ("re_accent", "^"),
    ("re_minus", "-"), ("re_escape_char", "escape_char"), ("re_com", ","),
]
NON_TERMINALS = ["REGEX", "RE", "ATOM", "CHAR", "RE_GROUP", "REPEAT", "CHAR_SET", "CHAR_SET_SEQUENCE",
                 "CHAR_SET_SEQUENCE_ATOM", "CHAR_RANGE", "STRING"]


@pytest.mark.parametrize("name,text", TERMINALS)
def test_terminals(name, text):
    assert getattr(b, name) == Symbol(text, True)


@pytest.mark.parametrize("name", NON_TERMINALS)
def test_non_terminals(name):
    assert getattr(b, name) == Symbol(name)


def test_non_terminal_char_differs_from_terminal():
    assert b.CHAR != b.re_char


def test_lookup_maps_hold_the_module_symbols_in_order():
    assert list(b.symbols_by_text) == ["(", ")", "{", "}", "[", "]", "-", ","]
    assert list(b.operatos_by_text) == ["*", "+", "|", "?", "^"]
    assert b.symbols_by_text["("] is b.re_lp and b.operatos_by_text["^"] is b.re_accent


def test_re_token_type():
    assert issubclass(R, TokenType)
    members = [R.CHAR, R.CONSTANT_RE, R.OPERATOR, R.SYMBOL, R.ESCAPE_CHAR, R.INVALID_TOKEN]
    assert len(set(members)) == 6
    assert R.INVALID_TOKEN == "INVALID_TOKEN"
    assert [m for m in members if m == "INVALID_TOKEN"] == [R.INVALID_TOKEN]
    assert b.ReTokenType is R


@pytest.mark.parametrize("t,tx,expected", [
    (R.CHAR, "a", "re_char"), (R.CONSTANT_RE, "\\d", "re_constant"), (R.ESCAPE_CHAR, "\\(", "re_escape_char"),
    (R.OPERATOR, "|", "re_or"), (R.OPERATOR, "^", "re_accent"), (R.SYMBOL, "-", "re_minus"), (R.SYMBOL, ",", "re_com"),
])
def test_symbol_function_returns_the_module_objects(t, tx, expected):
    assert b.get_symbol_function(t, tx) is getattr(b, expected)
    assert b.get_symbol_function(t=t, tx=tx) is getattr(b, expected)


def test_symbol_function_failures():
    with pytest.raises(NotImplementedError) as e:
        b.get_symbol_function(R.INVALID_TOKEN, "x")
    assert e.value.args == ()
    with pytest.raises(KeyError):
        b.get_symbol_function(R.SYMBOL, "a")
    with pytest.raises(TypeError, match="'tx'"):
        b.get_symbol_function(R.CHAR, None)

    class S(str):
        pass

    with pytest.raises(TypeError):
        b.get_symbol_function(R.CHAR, S("a"))
    with pytest.raises(TypeError, match="takes exactly 2"):
        b.get_symbol_function(R.CHAR)
    with pytest.raises(TypeError):
        b.get_symbol_function(R.CHAR, "a", x=1)


def test_annotations_are_texts_resolved_in_the_module():
    sig = inspect.signature(b.get_symbol_function)
    assert [(p.name, p.annotation) for p in sig.parameters.values()] == [("t", "ReTokenType"), ("tx", "str")]
    assert sig.return_annotation == "Symbol"
    assert typing.get_type_hints(b.get_symbol_function) == {"t": R, "tx": str, "return": Symbol}
    for name in ["single_ast_reductor", "char_set_sequence_ast_reductor"]:
        f = getattr(b, name)
        s = inspect.signature(f)
        assert list(s.parameters) == ["asts"] and s.parameters["asts"].annotation == "ASTListView"
        assert s.return_annotation == "RegexAST"
    assert inspect.signature(b.string_ast_reductor).return_annotation == "AST"


def test_character_texts_are_the_hosts():
    assert b.printable == string.printable and b.digits == string.digits
    assert b.ascii_letters == string.ascii_letters and b.whitespace == string.whitespace


def test_exported_builders_are_not_host_visible():
    for name in ["_build_brennic", "_build_regex_lexer", "_get_regex_ast_walker"]:
        assert not hasattr(b, name)


def test_checked_registrations_refuse_the_text_annotated_reductors():
    from tavrik.common.types import AST, ASTListView
    from tavrik.grammar.grammar import AttributedGrammar

    g = AttributedGrammar(b.REGEX)
    with pytest.raises(ValueError, match="Invalid signature"):
        g[b.REGEX] += ((b.RE,), b.single_ast_reductor)
    hints = typing.get_type_hints(b.string_ast_reductor)
    assert hints == {"asts": ASTListView, "return": AST}
    assert typing.get_type_hints(b.union_ast_reductor)["return"] is b.RegexAST
