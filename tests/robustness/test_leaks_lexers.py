"""Repeated calls of the lexers and of the analysis framework, successful and failing, keep
no references to their arguments and no memory."""

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.lexical import LexicalRule
from tavrik.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from tavrik.automaton.automaton import DFA, State
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, Symbol, Token
from tavrik.lexer.dumarel import Dumarel
from tavrik.lexer.lexer import IdentedLexer, Lexer


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"
    UNIT = "UNIT"
    NL = "NL"


class W:
    """The witnesses: objects handed to the calls, whose reference counts must not move."""

    def __init__(self):
        self.text = "a  b\n    a\n" * 3
        self.pattern = "a+"
        self.symbol = Symbol("s", True)
        self.marker = object()
        self.token = Token("a", Kind.A, self.symbol, 1, 1)
        self.node = AST(self.symbol, 1, 1)

        def terminal(type_: Kind, text: str) -> Symbol:
            return self.symbol

        def failing(type_: Kind, text: str) -> Symbol:
            raise ZeroDivisionError(self.marker)

        self.terminal, self.failing = terminal, failing


class Passes(LexicalRule):
    def _check(self, text):
        return text == "a"


class Raises(LexicalRule):
    def _check(self, text):
        raise ZeroDivisionError(text)


def fails(exc, fn):
    def run():
        with pytest.raises(exc):
            fn()
    return run


def lexer(w, cls=Lexer, function=None):
    lx = cls(function or w.terminal, " ")
    lx.add_token_regex(1, Kind.A, w.pattern)
    lx.add_token_regex(2, Kind.NL, "\n")
    lx.add_token_regex(3, Kind.UNIT, "    ")
    return lx


def idented(w):
    lx = lexer(w, IdentedLexer)
    lx.set_ident(Kind.UNIT)
    lx.set_indent_symbol(w.symbol)
    lx.set_dedent_symbol(w.symbol)
    lx.set_eof_token("$", Kind.A)
    return lx


def stream(lx, text):
    lx.load_text(text)
    return list(lx.tokens)


def dumarel(w, function=None):
    d = DFA("q0", None, {"a"})
    f = State("q1", Kind.A, True)
    d.add_transition(d.start_state, f, "a")
    d.add_transition(f, f, "a")
    lx = Dumarel(function or w.terminal, DFA("i", None, set()))
    lx[1, Kind.A] = d
    return lx


def walk(w, visitor_raises):
    class Kids(ASTChildrenSelector):
        def select_children(self, ast, context: Context):
            return []

    class Once(TraversalStrategy):
        def init(self, root):
            self.todo = [root]

        def has_next(self):
            return bool(self.todo)

        def current(self, context):
            return self.todo.pop()

        def reset(self):
            self.todo = []

    class Visit(ASTVisitor):
        def visit(self, ast, context: Context):
            if visitor_raises:
                raise ZeroDivisionError(w.marker)

    strategy = Once(Context)
    strategy.set_default_selector(Kids(Context))
    walker = ASTWalker(Context(), strategy)
    walker.set_default_visitor(Visit(Context))
    walker.walk(w.node)


def rules_stream(w, rule):
    lx = lexer(w)
    lx.add_rule(Kind.A, rule)
    return stream(lx, w.text)


CALLS = {
    "lexer-stream": (lambda w: stream(lexer(w), w.text), ["text", "symbol", "pattern"]),
    "lexer-stream-rules": (lambda w: rules_stream(w, Passes(w.marker)), ["text", "symbol", "marker"]),
    "lexer-stream-rule-raises": (lambda w: fails(ZeroDivisionError, lambda: rules_stream(w, Raises("m")))(),
                                 ["text", "symbol"]),
    "lexer-stream-symbol-raises": (lambda w: fails(ZeroDivisionError, lambda: stream(
        lexer(w, function=w.failing), w.text))(), ["text", "marker"]),
    "lexer-bad-ignore": (lambda w: fails(ValueError, lambda: Lexer(w.terminal, "("))(), ["terminal"]),
    "lexer-bad-pattern": (lambda w: fails(ValueError, lambda: lexer(w).add_token_regex(9, Kind.A, "a|"))(),
                          ["terminal"]),
    "lexer-bad-type": (lambda w: fails(ValueError, lambda: lexer(w).add_token_regex(9, w.marker, "b"))(),
                       ["marker"]),
    "lexer-bad-eof": (lambda w: fails(ValueError, lambda: lexer(w).set_eof_token("$", w.marker))(), ["marker"]),
    "lexer-bad-rule": (lambda w: fails(KeyError, lambda: Lexer(w.terminal, " ").add_rule(Kind.A, Passes("m")))(),
                       ["terminal"]),
    "idented-stream": (lambda w: stream(idented(w), w.text), ["text", "symbol"]),
    "idented-sanitize-raises": (lambda w: fails(ZeroDivisionError, lambda: (
        lx := idented(w), lx.set_text_sanitize_function(lambda t: 1 / 0), lx.load_text(w.text)))(), ["text"]),
    "idented-sanitize-junk": (lambda w: fails(TypeError, lambda: (
        lx := idented(w), lx.set_text_sanitize_function(lambda t: w.marker), lx.load_text(w.text)))(),
                              ["text", "marker"]),
    "dumarel-stream": (lambda w: stream(dumarel(w), "aab"), ["symbol"]),
    "dumarel-symbol-raises": (lambda w: fails(ZeroDivisionError, lambda: stream(dumarel(w, w.failing), "aa"))(),
                              ["marker"]),
    "walk": (lambda w: walk(w, False), ["node"]),
    "walk-visitor-raises": (lambda w: fails(ZeroDivisionError, lambda: walk(w, True))(), ["node", "marker"]),
    "rule-check": (lambda w: (Passes(w.marker).check(w.token), Raises.__mro__), ["token", "marker"]),
    "rule-check-raises": (lambda w: fails(ZeroDivisionError, lambda: Raises(w.marker).check(w.token))(),
                          ["token", "marker"]),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_repeated_calls_keep_nothing(name, no_leak):
    fn, names = CALLS[name]
    w = W()
    no_leak(lambda: fn(w), *[getattr(w, n) for n in names], n=100)
