"""Host code that re-enters the library without bound, under a recursion limit raised far
beyond what the C stack holds: the library's own frames end the recursion with a
RecursionError before the stack runs out, whatever the limit."""

import sys

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.lexical import LexicalRule
from tavrik.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import Production
from tavrik.lexer.lexer import IdentedLexer, Lexer
from tavrik.parser.parser import BottomUpParser


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"


S, a, end = Symbol("S"), Symbol("a", True), Symbol("$", True)


@pytest.fixture
def deep_limit():
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(10**7)
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


def lexer_stream(cls):
    def terminal(type_: Kind, text: str) -> Symbol:
        next(lexer.tokens)  # a new stream of the same lexer, one level deeper
        return Symbol(text, True)

    lexer = cls(terminal, " ")
    lexer.add_token_regex(1, Kind.A, "a")
    lexer.load_text("a" * 10**6)
    return lambda: next(lexer.tokens)


def parse():
    # S -> a, from plain tables: a new parser per level (a parser refuses its own re-entry).
    one = Production(S, [a])
    goto = {("I0", a): "I1", ("I0", S): "I2"}
    action = {("I0", a): ("SHIFT", "I1"), ("I0", S): ("SHIFT", "I2"), ("I1", end): ("REDUCE", one),
              ("I2", end): ("ACCEPT", None)}
    tokens = [Token("a", Kind.A, a, 1, 1), Token("$", Kind.A, end, 1, 2)]

    def reduce(view: ASTListView) -> AST:
        fresh()
        return AST(S, 1, 1)

    def fresh():
        parser = BottomUpParser("I0", goto, action)
        parser[one] = reduce
        return parser.parse(tokens)

    return fresh


def walk():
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

    class Again(ASTVisitor):
        def visit(self, ast, context: Context):
            walker.walk(ast)  # the same walker, one level deeper

    strategy = Once(Context)
    strategy.set_default_selector(Kids(Context))
    walker = ASTWalker(Context(), strategy)
    walker.set_default_visitor(Again(Context))
    return lambda: walker.walk(AST(S, 1, 1))


def rule_check():
    token = Token("a", Kind.A, a, 1, 1)

    class Again(LexicalRule):
        def _check(self, text):
            return self.check(token) is None

    rule = Again("again")
    return lambda: rule.check(token)


@pytest.mark.parametrize("make", [lambda: lexer_stream(Lexer), lambda: lexer_stream(IdentedLexer), parse, walk,
                                  rule_check], ids=["lexer-stream", "idented-stream", "parse", "walk", "rule"])
def test_unbounded_reentry_ends_in_recursion_error(make, deep_limit):
    start = make()
    with pytest.raises(RecursionError):
        start()
