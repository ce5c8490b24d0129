"""Instances of every library class made without their constructor (cls.__new__(cls)),
constructors called a second time or on an instance of another class, and nodes that come
back to life in __del__: each use ends in a host exception, never a crash."""

import gc
import operator

import pytest

from tavrik.analysis.error import Error, LexicalError, RuntimeError as RtError, SemanticError, SyntaxError as SynError
from tavrik.common.enums import TokenType
from tavrik.common.table import Table
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token
from tavrik.grammar.grammar import (
    AttributedGrammar, AttributedProductionsSet, Grammar, Production, ProductionsSet,
)
from tavrik.parser.enums import ParserType
from tavrik.parser.kestrafe import LR1Item, LR1State
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.parser import BottomUpParser, ParseTreeNode
from tavrik.parser.sholvar import Sholvar
from tavrik.parser.veskol import LR0Item, LR0State

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


S, a = Symbol("S"), Symbol("a", True)

# Each class with the arguments of a sound construction.
CLASSES = {
    "Symbol": (Symbol, ("a", True)),
    "AST": (AST, (S, 1, 1)),
    "ErrorAST": (ErrorAST, (S, 1, 1, set())),
    "Token": (Token, ("a", Kinds.T, a, 1, 1)),
    "ASTListView": (ASTListView, ()),
    "Table": (Table, ()),
    "Error": (Error, ("SYNTAX", 1, 1, "m")),
    "LexicalError": (LexicalError, ("m", 1, 1)),
    "SyntaxError": (SynError, ("m", 1, 1)),
    "SemanticError": (SemanticError, ("m", 1, 1)),
    "RuntimeError": (RtError, ([], 1, 1, "m")),
    "Production": (Production, (S, [a])),
    "ProductionsSet": (ProductionsSet, ()),
    "AttributedProductionsSet": (AttributedProductionsSet, ()),
    "Grammar": (Grammar, (S, "$")),
    "AttributedGrammar": (AttributedGrammar, (S, "$")),
    "LR0Item": (LR0Item, (S, [], [a])),
    "LR1Item": (LR1Item, (S, [], [a], a)),
    "LALRItem": (LALRItem, (S, [], [a], {a})),
    "LR0State": (LR0State, (set(),)),
    "LR1State": (LR1State, (set(),)),
    "LALRState": (LALRState, (set(),)),
    "BottomUpParser": (BottomUpParser, ("I0", {}, {})),
    "ParseTreeNode": (ParseTreeNode, (S, 1, 1)),
}

OPERATIONS = [str, repr, hash, len, iter, bool, lambda o: o == o, lambda o: o != 1, lambda o: o[0],
              lambda o: o[(1, 2)], lambda o: operator.setitem(o, S, ProductionsSet()), lambda o: o + (a,)]


def poke(obj):
    """Every operation and every attribute of the object: results or host exceptions."""
    for op in OPERATIONS:
        try:
            op(obj)
        except Exception:
            pass
    for name in dir(type(obj)):
        if name.startswith("__"):
            continue
        try:
            value = getattr(obj, name)
            if callable(value):
                value()
        except Exception:
            pass


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_instance_made_without_its_constructor(name):
    cls, args = CLASSES[name]
    raw = cls.__new__(cls)
    poke(raw)
    # As an argument where a sound instance of its class is expected.
    for use in (lambda: AST(raw, 0, 0), lambda: Production(raw, []), lambda: Production(S, [raw]),
                lambda: LR0Item(raw, [], []), lambda: LR0State({raw}), lambda: Sholvar.build_parser(raw, ParserType.SLR),
                lambda: Grammar.AugmentGrammar(raw), lambda: BottomUpParser("I0", {("I0", raw): "I0"}, {}),
                lambda: LR1Item(S, [], [], raw), lambda: Grammar(S)[raw], lambda: raw == cls(*args),
                lambda: cls(*args) == raw, lambda: {raw}):
        try:
            use()
        except Exception:
            pass
    del raw
    gc.collect()


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_constructor_called_again(name):
    cls, args = CLASSES[name]
    obj = cls(*args)
    before = (str(obj) if cls not in (ASTListView, Table, ProductionsSet, AttributedProductionsSet, Grammar,
                                      AttributedGrammar, BottomUpParser, ParseTreeNode, LR0State, LR1State,
                                      LALRState) else None)
    with pytest.raises(TypeError):
        obj.__init__(*args)
    if before is not None:
        assert str(obj) == before
    poke(obj)


@pytest.mark.parametrize("base, instance", [
    (AST, lambda: Token("a", Kinds.T, a, 1, 1)),
    (Token, lambda: AST(S, 1, 1)),
    (Error, lambda: SynError("m", 1, 1)),
    (RtError, lambda: Error("RUNTIME", 1, 1, "m")),
    (LR0Item, lambda: LR1Item(S, [], [a], a)),
    (LALRItem, lambda: LR0Item(S, [], [a])),
    (Grammar, lambda: AttributedGrammar(S)),
    (AttributedGrammar, lambda: Grammar(S)),
], ids=["ast-on-token", "token-on-ast", "error-on-kind", "runtime-on-error", "lr0-on-lr1", "lalr-on-lr0",
        "grammar-on-attributed", "attributed-on-grammar"])
def test_constructor_of_another_class(base, instance):
    obj = instance()
    with pytest.raises(TypeError):
        base.__init__(obj, *CLASSES[base.__name__][1])
    poke(obj)


def test_nodes_that_come_back_to_life():
    saved = []

    class Phoenix(AST):
        def __del__(self):
            saved.append(self)

    class Slotted(Token):
        __slots__ = ("me",)

    for _ in range(200):
        p = Phoenix(S, 3, 4)
        p.me = p
        s = Slotted("a", Kinds.T, a, 1, 1)
        s.me = s
        del p, s
    gc.collect()
    assert len(saved) == 200 and all(n.line == 3 and n.symbol == S for n in saved)
    saved.clear()
    gc.collect()


class Hostile:
    """Raises from every protocol the library might ask of an argument."""

    def __hash__(self):
        raise ZeroDivisionError("hash")

    def __eq__(self, other):
        raise ZeroDivisionError("eq")

    def __bool__(self):
        raise ZeroDivisionError("bool")

    def __index__(self):
        raise ZeroDivisionError("index")

    def __iter__(self):
        raise ZeroDivisionError("iter")

    def __len__(self):
        raise ZeroDivisionError("len")

    def __str__(self):
        raise ZeroDivisionError("str")

    __repr__ = __str__


ARGUMENTS = [(), (None,), (-1,), (2**63,), ("\ud800",), (Hostile(),), (S,), (a, S), (S, a, S), (set(),), ([S],),
             ({("I0", a): ("SHIFT", "I0")},), (Hostile(), Hostile(), Hostile()), (S, [Hostile()], [a], [Hostile()])]
DUNDERS = ("__getitem__", "__setitem__", "__delitem__", "__iadd__", "__eq__", "__ne__", "__init__")


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_every_method_with_hostile_arguments(name):
    # Every public method and the item protocol of a sound instance and of one made without
    # its constructor, with arguments of every wrong kind: host exceptions only, and never the
    # host's SystemError, which signals an error state left inconsistent by native code.
    cls, args = CLASSES[name]
    for obj in (cls(*args), cls.__new__(cls)):
        names = [n for n in dir(type(obj)) if not n.startswith("__") or n in DUNDERS]
        for attr in names:
            try:
                method = getattr(obj, attr)
            except Exception:
                continue
            if not callable(method):
                continue
            for arguments in ARGUMENTS:
                try:
                    method(*arguments)
                except SystemError:
                    raise
                except Exception:
                    pass
