"""Fixtures of the LR item and state tests and of the parser runtime tests (hand-written
parser tables)."""

import hashlib
from types import SimpleNamespace

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import Production as _Production


def _text_hash(text: str) -> int:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    value = int.from_bytes(digest[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


@pytest.fixture
def text_hash():
    """The 32-bit hash every value type stores: digest bytes 4..7, big-endian, signed."""
    return _text_hash


@pytest.fixture
def host_hash():
    """What hash() reports for a value whose stored hash is text_hash(text)."""

    def host_hash(text: str) -> int:
        h = _text_hash(text)
        return -2 if h == -1 else h

    return host_hash


@pytest.fixture
def state_id():
    """Reference identity of a state whose items print as `texts`."""

    def state_id(texts) -> str:
        return hashlib.sha256("-".join(sorted(texts)).encode("utf-8")).hexdigest()

    return state_id


@pytest.fixture
def g():
    """A few grammar symbols: non-terminals E, T, S, B and terminals plus, a, b."""
    return SimpleNamespace(
        E=Symbol("E"),
        T=Symbol("T"),
        S=Symbol("S"),
        B=Symbol("B"),
        plus=Symbol("+", True),
        a=Symbol("a", True),
        b=Symbol("b", True),
    )


# ----- parser runtime: hand-written tables ---------------------------------------------------

SHIFT, REDUCE, ACCEPT = "SHIFT", "REDUCE", "ACCEPT"


class Tok(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    WORD = "WORD"


class Node(AST):
    """A reductor result that remembers the nodes its reductor saw."""

    def __init__(self, symbol, kids, line, column):
        super().__init__(symbol, line, column)
        self.kids = kids

    def children(self):
        return self.kids


@pytest.fixture
def tok():
    """tok(symbol, line, column) -> a Token whose text is the symbol's text."""

    def make(symbol, line=1, column=1):
        return Token("x" if symbol is None else symbol.symbol, Tok.WORD, symbol, line, column)

    return make


@pytest.fixture
def Production():
    return _Production


@pytest.fixture
def loop_tables():
    """One state that shifts `a` onto itself and accepts on `$`; no reductions.

    I0 --a--> I0, ACTION[I0, $] = ACCEPT. The accepted root is the last token shifted.
    """
    a, b, eof = Symbol("a", True), Symbol("b", True), Symbol("$", True)
    goto = {("I0", a): "I0"}
    action = {("I0", a): (SHIFT, "I0"), ("I0", eof): (ACCEPT, None)}
    return SimpleNamespace(a=a, b=b, eof=eof, goto=goto, action=action)


def node_reductor(head, seen=None):
    """A reductor building Node(head) from the window; records each window's nodes."""

    def reductor(view: ASTListView) -> AST:
        kids = [view[i] for i in range(len(view))]
        if seen is not None:
            seen.append((view, kids))
        line, column = (kids[0].line, kids[0].column) if kids else (0, 0)
        return Node(head, kids, line, column)

    return reductor


@pytest.fixture
def expr(Production):
    """SLR tables of E -> E + T | T, T -> id, with reductors building Nodes.

    I0: goto E I1, T I2, id I3;  I1: + I4, $ accept;  I2: reduce E -> T;
    I3: reduce T -> id;  I4: T I5, id I3;  I5: reduce E -> E + T (on + and $).
    """
    E, T = Symbol("E"), Symbol("T")
    plus, ident, eof = Symbol("+", True), Symbol("id", True), Symbol("$", True)
    add, single, leaf = Production(E, [E, plus, T]), Production(E, [T]), Production(T, [ident])
    goto = {
        ("I0", E): "I1", ("I0", T): "I2", ("I0", ident): "I3",
        ("I1", plus): "I4", ("I4", T): "I5", ("I4", ident): "I3",
    }
    action = {key: (SHIFT, target) for key, target in goto.items()}
    action[("I1", eof)] = (ACCEPT, None)
    for t in (plus, eof):
        action[("I2", t)] = (REDUCE, single)
        action[("I3", t)] = (REDUCE, leaf)
        action[("I5", t)] = (REDUCE, add)
    seen = []
    reductors = {add: node_reductor(E, seen), single: node_reductor(E, seen), leaf: node_reductor(T, seen)}
    return SimpleNamespace(
        E=E, T=T, plus=plus, id=ident, eof=eof, add=add, single=single, leaf=leaf,
        goto=goto, action=action, reductors=reductors, seen=seen,
    )


@pytest.fixture
def expr_parser(expr):
    from tavrik.parser.parser import BottomUpParser

    parser = BottomUpParser("I0", expr.goto, expr.action)
    for production, reductor in expr.reductors.items():
        parser[production] = reductor
    return parser


@pytest.fixture
def node_reductor_factory():
    return node_reductor
