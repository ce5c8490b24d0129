"""Repeated calls, successful and failing, of the constructors and operations of the core
types, the grammar model and the LR items and states keep neither references nor memory;
reference cycles that run through library objects holding host objects are collected."""

import pytest

from tavrik.analysis.enums import ErrorType
from tavrik.analysis.error import Error, RuntimeError as RtError, SyntaxError as SynError
from tavrik.common.enums import TokenType
from tavrik.common.table import Table
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token
from tavrik.grammar.grammar import (
    AttributedGrammar, AttributedProductionsSet, Grammar, Production, ProductionsSet,
    SymbolNotPresentInGrammarException,
)
from tavrik.parser.kestrafe import LR1Item, LR1State
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.enums import ParserType
from tavrik.parser.parser import BottomUpParser, ParseTreeNode
from tavrik.parser.sholvar import ParserBuildingConflictException, Sholvar
from tavrik.parser.veskol import LR0Item, LR0State


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"


def reductor(view: ASTListView) -> AST:
    return None


class W:
    """Witnesses: the argument objects whose reference counts must come back unchanged."""

    def __init__(self):
        self.S, self.A, self.B = Symbol("S"), Symbol("A"), Symbol("B")
        self.a, self.b = Symbol("a", True), Symbol("b", True)
        self.e = Symbol("e", True, True)
        self.text = "".join(["te", "xt"])
        self.body = [self.a, self.B]
        self.errors = {SynError("m", 1, 1)}
        self.trace = ["frame"]
        self.key = ("q0", "x")
        self.value = "".join(["q", "1"])
        self.lookaheads = {self.a, self.b}
        self.item = LR0Item(self.S, [self.a], [self.B])
        self.items = {self.item, LR0Item(self.B, [], [self.b])}
        self.lr1 = LR1Item(self.S, [], [self.a], self.b)
        self.lalr = LALRItem(self.S, [], [self.a], self.lookaheads)
        g = AttributedGrammar(self.S, "$")
        g[self.S] += ((self.a, self.B), reductor)
        g[self.B] += ((self.b,), reductor)
        g[self.B] += ((self.e,), reductor)
        self.grammar = g
        self.production = Production(self.B, [self.b])
        self.tables = left_tables(self)
        self.token = Token("a", Kinds.NUM, self.a, 1, 1)


def fails(exc, fn):
    def run():
        try:
            fn()
        except exc:
            return
        raise AssertionError("the call was expected to fail")

    return run


def iadd(target, operand):
    target += operand
    return target


def left_tables(w):
    """SLR tables of S -> S a | a over the witnesses' symbols."""
    add, one = Production(w.S, [w.S, w.a]), Production(w.S, [w.a])
    end = Symbol("$", True)
    goto = {("I0", w.a): "I2", ("I0", w.S): "I1", ("I1", w.a): "I3"}
    action = {("I0", w.a): ("SHIFT", "I2"), ("I0", w.S): ("SHIFT", "I1"), ("I1", end): ("ACCEPT", None),
              ("I1", w.a): ("SHIFT", "I3")}
    for t in (w.a, end):
        action[("I2", t)] = ("REDUCE", one)
        action[("I3", t)] = ("REDUCE", add)
    return goto, action, add, one, end


def first_node(view: ASTListView) -> AST:
    return view[0]


def parser_round(w, h, draw=False, bad=None):
    goto, action, add, one, end = w.tables
    p = BottomUpParser("I0", goto, action)
    p[add] = first_node
    p[one] = bad or first_node
    p.set_draw_parse_tree_flag(draw)
    tokens = [w.token, w.token, w.token, Token("$", Kinds.NUM, end, 1, 4)]
    p.parse(tokens)
    p.parse_tree if draw else p.errors
    p.reset()
    p.parse([Token("$", Kinds.NUM, end, 1, 1), w.token])  # a syntax error, then panic mode
    p.errors


def construction_round(w, h):
    g = w.grammar
    for family in ParserType:
        p = Sholvar.build_parser_from_attributed(g, family)
        p.parse([w.token, Token("b", Kinds.NUM, w.b, 1, 2), Token("$", Kinds.NUM, Symbol("$", True), 1, 3)])
    Sholvar.get_goto_action_tables_lr1(g)
    Sholvar.get_canonical_lalr_states(g)
    Sholvar.get_propagated_lookaheads(g)
    Sholvar.closure_lr1({w.lr1}, g)
    Sholvar.goto_lalr({w.lalr}, w.a, g)
    Sholvar.get_kernel_items_lr0(LR0State(w.items), g)


def ambiguous(w):
    g = Grammar(w.S, "$")
    g[w.S] += (w.S, w.S)
    g[w.S] += (w.a,)
    return g


class RaisingFirst(Grammar):
    def first(self, production):
        raise ZeroDivisionError("first")


def table_round(w, h):
    t = Table()
    t[w.key] = w.value
    t[w.key]
    t.items
    t.to_dict()
    t.from_dict({("q1", "y"): w.value, w.key: w.value})
    del t[w.key]


def grammar_round(w, h):
    g = Grammar(w.S, "$")
    g[w.S] += (w.a, w.B)
    g[w.B] += (w.b,)
    g[w.B] += (w.e,)
    g.first([w.S, w.a])
    g.follow(w.B)
    g.to_dict()
    g.id
    g.terminals, g.non_terminals, g.symbols, g.productions
    Grammar.AugmentGrammar(g)
    Grammar.Reverse(g)
    Grammar.IsRegular(g)


class OverridingGrammar(Grammar):
    def first(self, production):
        return super().first(production)


def hostile_follow_round(w, h):
    g = OverridingGrammar(w.S, "$")
    g[w.S] += (w.a, w.B)
    g[w.B] += (w.b,)
    g.follow(w.B)


# name -> (fn(w, h), names of the witnesses)
CALLS = {
    # core types: successful calls
    "symbol": (lambda w, h: (Symbol(w.text, True), hash(w.a), w.a == w.b, str(w.a), w.a.symbol), ["text", "a"]),
    "ast": (lambda w, h: (AST(w.a, 1, 2).symbol, str(AST(w.a, 1, 2))), ["a"]),
    "error-ast": (lambda w, h: ErrorAST(w.a, 1, 2, w.errors), ["a", "errors"]),
    "token": (lambda w, h: Token(w.text, Kinds.NUM, w.a, 1, 1).children(), ["text", "a"]),
    "view": (lambda w, h: (len(ASTListView()), list(ASTListView())), []),
    "error": (lambda w, h: (Error(ErrorType.SYNTAX, 1, 1, w.text).message, hash(SynError(w.text, 1, 1)),
                            Error("SYNTAX", 1, 1, w.text) == SynError(w.text, 1, 1)), ["text"]),
    "runtime-error": (lambda w, h: RtError(w.trace, 1, 1, w.text).stack_trace, ["trace", "text"]),
    "table": (table_round, ["key", "value"]),
    # core types: failing calls
    "symbol-bad-text": (lambda w, h: fails(TypeError, lambda: Symbol(h.StrSub("a")))(), []),
    "symbol-surrogate": (lambda w, h: fails(UnicodeEncodeError, lambda: Symbol("a\ud800"))(), []),
    "symbol-bad-flag": (lambda w, h: fails(ZeroDivisionError, lambda: Symbol(w.text, h.RaisingBool()))(), ["text"]),
    "symbol-epsilon": (lambda w, h: fails(ValueError, lambda: Symbol(w.text, False, True))(), ["text"]),
    "ast-negative": (lambda w, h: fails(ValueError, lambda: AST(w.a, -1, 0))(), ["a"]),
    "ast-overflow": (lambda w, h: fails(OverflowError, lambda: AST(w.a, 2**40, 0))(), ["a"]),
    "ast-uninit": (lambda w, h: fails(TypeError, lambda: AST(h.UninitSymbol(), 0, 0))(), []),
    "error-ast-bad-set": (lambda w, h: fails(TypeError, lambda: ErrorAST(w.a, 0, 0, frozenset(w.errors)))(),
                          ["a"]),
    "token-bad-type": (lambda w, h: fails(ValueError, lambda: Token(w.text, None, w.a, 0, 0))(), ["text", "a"]),
    "view-out-of-range": (lambda w, h: fails(IndexError, lambda: ASTListView()[10**30])(), []),
    "error-bad-kind": (lambda w, h: fails(ValueError, lambda: Error("nope", 1, 1, w.text))(), ["text"]),
    "error-surrogate": (lambda w, h: fails(UnicodeEncodeError, lambda: SynError("\ud800", 1, 1))(), []),
    "runtime-error-bad-msg": (lambda w, h: fails(TypeError, lambda: RtError(w.trace, 1, 1, 5))(), ["trace"]),
    "table-missing": (lambda w, h: fails(KeyError, lambda: Table()[w.key])(), ["key"]),
    "table-bad-store": (lambda w, h: fails(ValueError, lambda: Table().__setitem__(("a", None), w.value))(),
                        ["value"]),
    "table-bad-from-dict": (lambda w, h: fails(TypeError, lambda: Table().from_dict({w.key: 5}))(), ["key"]),
    # grammar model: successful calls
    "production": (lambda w, h: (Production(w.A, w.body), hash(w.production), str(w.production),
                                 w.production == Production(w.B, [w.b])), ["A", "body", "production"]),
    "productions-set": (lambda w, h: iadd(iadd(ProductionsSet(), (w.a, w.B)), (w.a, w.B)).productions, ["a", "B"]),
    "attributed-set": (lambda w, h: iadd(AttributedProductionsSet(), ((w.a,), reductor)), ["a"]),
    "grammar": (grammar_round, ["S", "a", "b", "B", "e"]),
    "get-reductor": (lambda w, h: w.grammar.get_reductor(w.production), ["grammar", "production"]),
    "follow-through-override": (hostile_follow_round, ["S", "B"]),
    # grammar model: failing calls
    "production-terminal-head": (lambda w, h: fails(ValueError, lambda: Production(w.a, w.body))(), ["a", "body"]),
    "production-bad-member": (lambda w, h: fails(TypeError, lambda: Production(w.A, [w.a, 1]))(), ["A", "a"]),
    "set-bad-member": (lambda w, h: fails(TypeError, lambda: iadd(ProductionsSet(), (w.a, 1)))(), ["a"]),
    "attributed-set-bad-signature": (
        lambda w, h: fails(ValueError, lambda: iadd(AttributedProductionsSet(), ((w.a,), lambda v: v)))(), ["a"]),
    "grammar-terminal-start": (lambda w, h: fails(ValueError, lambda: Grammar(w.a))(), ["a"]),
    "grammar-second-epsilon": (lambda w, h: fails(ValueError, lambda: iadd_epsilons(w))(), ["e"]),
    "first-not-present": (lambda w, h: fails(SymbolNotPresentInGrammarException,
                                             lambda: w.grammar.first([Symbol("zz")]))(), ["grammar"]),
    "follow-end": (lambda w, h: fails(KeyError, lambda: w.grammar.follow(Symbol("$", True)))(), ["grammar"]),
    "get-reductor-missing": (lambda w, h: fails(KeyError, lambda: w.grammar.get_reductor(Production(w.A, [])))(),
                             ["grammar", "A"]),
    # parser runtime
    "parser": (lambda w, h: parser_round(w, h), ["token", "a", "S"]),
    "parser-drawing": (lambda w, h: parser_round(w, h, draw=True), ["token", "a", "S"]),
    "parser-reductor-raises": (lambda w, h: fails(ZeroDivisionError, lambda: parser_round(
        w, h, bad=lambda v: 1 / 0))(), ["token"]),
    "parser-reductor-junk": (lambda w, h: fails(TypeError, lambda: parser_round(
        w, h, bad=lambda v: "junk"))(), ["token"]),
    "parser-bad-tables": (lambda w, h: fails(ValueError, lambda: BottomUpParser("I0", {("Ix", w.a): "I1"}, {}))(),
                          ["a"]),
    "parser-bad-registration": (lambda w, h: fails(ValueError, lambda: BottomUpParser("I0", {}, {}).__setitem__(
        w.production, lambda x, y: x))(), ["production"]),
    "parse-tree-node": (lambda w, h: ParseTreeNode(w.a, 1, 1, [w.item]).childrens, ["a", "item"]),
    # parser construction
    "construction": (construction_round, ["grammar", "token", "lr1", "lalr", "items"]),
    "construction-conflict": (lambda w, h: fails(ParserBuildingConflictException,
                                                 lambda: Sholvar.build_parser(ambiguous(w), ParserType.LR1))(),
                              ["S", "a"]),
    "construction-missing-productions": (lambda w, h: fails(KeyError, lambda: Sholvar.build_parser(
        Grammar(w.S), ParserType.LALR1))(), ["S"]),
    "construction-override-raises": (lambda w, h: fails(ZeroDivisionError, lambda: Sholvar.build_parser(
        iadd_rule(RaisingFirst(w.S, "$"), w), ParserType.LR1))(), ["S", "a"]),
    "construction-bad-arguments": (lambda w, h: fails(TypeError, lambda: Sholvar.closure_lr0(
        frozenset(w.items), w.grammar))(), ["grammar"]),
    # LR items and states: successful calls
    "lr0-item": (lambda w, h: (LR0Item(w.S, w.body, w.body), hash(w.item), str(w.item), w.item.left,
                               w.item.right, w.item == LR0Item(w.S, [w.a], [w.B])), ["S", "body", "item"]),
    "lr1-item": (lambda w, h: (LR1Item(w.S, w.body, [], w.b), w.lr1 == LR1Item(w.S, [], [w.a], w.b)),
                 ["S", "body", "b", "lr1"]),
    "lalr-item": (lambda w, h: (LALRItem(w.S, [], w.body, w.lookaheads).lookaheads, LALRItem(w.S, [], []),
                                w.lalr == LALRItem(w.S, [], [w.a], w.lookaheads)), ["S", "lookaheads", "lalr"]),
    "states": (lambda w, h: (LR0State(w.items, 3).items, hash(LR1State({w.lr1})), LALRState({w.lalr}).id,
                             LR0State(w.items) == LR0State(w.items, 1)), ["items", "lr1", "lalr"]),
    # LR items and states: failing calls
    "lr0-item-bad-member": (lambda w, h: fails(TypeError, lambda: LR0Item(w.S, [w.a, 1], []))(), ["S", "a"]),
    "lr1-item-bad-lookahead": (lambda w, h: fails(TypeError, lambda: LR1Item(w.S, [], [], None))(), ["S"]),
    "lalr-item-bad-repr": (lambda w, h: fails(ZeroDivisionError,
                                              lambda: LALRItem(w.S, [], [], {h.RaisingRepr()}))(), ["S"]),
    "state-bad-member": (lambda w, h: fails(TypeError, lambda: LR1State({w.item}))(), ["item"]),
    "state-overflow": (lambda w, h: fails(OverflowError, lambda: LR0State(w.items, 2**31))(), ["items"]),
}


def iadd_rule(g, w):
    g[w.S] += (w.a, w.S)
    g[w.S] += (w.a,)
    return g


def iadd_epsilons(w):
    g = Grammar(w.S)
    g[w.S] += (w.e,)
    g[w.S] += (Symbol("e2", True, True),)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_repeated_calls_keep_nothing(name, no_leak, hostile):
    fn, names = CALLS[name]
    w = W()
    no_leak(lambda: fn(w, hostile), *[getattr(w, n) for n in names], n=1000)


# ----- cycles through library objects -----------------------------------------------------------

def cycle_production(marker):
    body = [Symbol("a", True)]
    p = Production(Symbol("A"), body)
    body.append((p, marker))  # the body list is the production's own: p -> body -> p


def cycle_production_symbol(marker, hostile):
    a = hostile.SymbolSub("a", True)
    body = [a]
    p = Production(Symbol("A"), body)
    body.clear()  # holders must not; the production still holds the symbol it read
    a.production = (p, marker)


def cycle_set_symbol(marker, hostile):
    a = hostile.SymbolSub("a", True)
    s = ProductionsSet()
    s += (a,)
    a.set = (s, marker)


def cycle_grammar_body_symbol(marker, hostile):
    a = hostile.SymbolSub("a", True)
    g = Grammar(Symbol("S"), "$")
    g[Symbol("S")] += (a, Symbol("b", True))
    a.grammar = (g, marker)


def cycle_runtime_error(marker):
    trace = [marker]
    trace.append(RtError(trace, 1, 1, "m"))


def cycle_table(marker):
    t = Table()
    t.from_dict({(t, marker): "x"})


def cycle_error_ast(marker):
    errors = set()
    node = ErrorAST(None, 0, 0, errors)
    errors.add((node, marker))


def cycle_node_symbol(marker, hostile):
    sym = hostile.SymbolSub("a", True)
    sym.node = Token("a", Kinds.NUM, sym, 1, 1)
    sym.marker = marker


def cycle_reductor(marker):
    g = AttributedGrammar(Symbol("S"), "$")

    def reduce(view: ASTListView) -> AST:
        return (g, marker)

    g[Symbol("S")] += ((Symbol("a", True),), reduce)


def cycle_unassigned_set(marker):
    s = AttributedProductionsSet()

    def reduce(view: ASTListView) -> AST:
        return (s, marker)

    s += ((Symbol("a", True),), reduce)


def cycle_grammar_symbol(marker, hostile):
    start = hostile.SymbolSub("S")
    g = Grammar(start, "$")
    g[start] += (Symbol("a", True),)
    start.grammar = g
    start.marker = marker
    g.follow(start)


def cycle_follow_set(marker):
    S = Symbol("S")
    g = Grammar(S, "$")
    g[S] += (Symbol("a", True),)
    g.follow(S).add((g, marker))  # holders must not change it; if they do, it still is collected


def cycle_grammar_subclass(marker):
    class G(Grammar):
        pass

    g = G(Symbol("S"))
    g.me = (g, marker)


def cycle_lookahead(marker):
    holder = []
    item = LALRItem(Symbol("S"), [], [], {(marker, id(holder)), type("H", (), {"h": holder})()})
    holder.append(item)


def cycle_item_head(marker, hostile):
    head = hostile.SymbolSub("S")
    head.item = LR1Item(head, [], [], Symbol("a", True))
    head.marker = marker


def cycle_state(marker):
    class Item(LR0Item):
        pass

    item = Item(Symbol("S"), [], [])
    item.state = LR0State({item})
    item.marker = marker


def cycle_parser_reductor(marker):
    S, a = Symbol("S"), Symbol("a", True)
    one = Production(S, [a])
    p = BottomUpParser("I0", {("I0", a): "I1"}, {("I0", a): ("SHIFT", "I1"), ("I1", a): ("REDUCE", one)})

    def reduce(view: ASTListView) -> AST:
        return (p, marker)

    p[one] = reduce


def cycle_parser_result(marker):
    S, a, end = Symbol("S"), Symbol("a", True), Symbol("$", True)

    class Leaf(Token):
        pass

    p = BottomUpParser("I0", {("I0", a): "I0"}, {("I0", a): ("SHIFT", "I0"), ("I0", end): ("ACCEPT", None)})
    token = Leaf("a", Kinds.NUM, a, 1, 1)
    p.set_draw_parse_tree_flag(True)
    p.parse([token, Token("$", Kinds.NUM, end, 1, 2)])
    token.parser = p  # the accepted root (a token) points back to its parser
    token.marker = marker


def cycle_parse_tree_node(marker):
    kids = [marker]
    kids.append(ParseTreeNode(None, 0, 0, kids))


def cycle_kept_window(marker):
    S, a, end = Symbol("S"), Symbol("a", True), Symbol("$", True)
    one = Production(S, [a])
    goto = {("I0", a): "I2", ("I0", S): "I1"}
    action = {("I0", a): ("SHIFT", "I2"), ("I0", S): ("SHIFT", "I1"), ("I1", end): ("ACCEPT", None),
              ("I2", end): ("REDUCE", one)}
    p = BottomUpParser("I0", goto, action)
    kept = []

    def reduce(view: ASTListView) -> AST:
        kept.append((view, marker))
        return view[0]

    p[one] = reduce
    p.parse([Token("a", Kinds.NUM, a, 1, 1), Token("$", Kinds.NUM, end, 1, 2)])


CYCLES = {
    "production-body": cycle_production,
    "production-body-symbol": cycle_production_symbol,
    "productions-set-symbol": cycle_set_symbol,
    "grammar-body-symbol": cycle_grammar_body_symbol,
    "runtime-error-trace": cycle_runtime_error,
    "table-key": cycle_table,
    "error-ast-errors": cycle_error_ast,
    "node-symbol": cycle_node_symbol,
    "grammar-reductor": cycle_reductor,
    "productions-set-reductor": cycle_unassigned_set,
    "grammar-symbol": cycle_grammar_symbol,
    "grammar-follow-set": cycle_follow_set,
    "grammar-subclass": cycle_grammar_subclass,
    "lalr-lookahead": cycle_lookahead,
    "item-head": cycle_item_head,
    "state-item": cycle_state,
    "parser-reductor": cycle_parser_reductor,
    "parser-result": cycle_parser_result,
    "parse-tree-node": cycle_parse_tree_node,
    "parser-kept-window": cycle_kept_window,
}


@pytest.mark.parametrize("name", sorted(CYCLES))
def test_cycles_are_collected(name, collected, hostile):
    make = CYCLES[name]
    if make.__code__.co_argcount == 2:
        collected(lambda marker: make(marker, hostile))
    else:
        collected(make)


# ----- the checks themselves see leaks -----------------------------------------------------------

def test_the_leak_check_sees_leaks(no_leak):
    import ctypes

    kept = []
    witness = Symbol("w")
    taken = [0]

    def take_reference():
        ctypes.pythonapi.Py_IncRef(ctypes.py_object(witness))
        taken[0] += 1

    cases = [
        lambda: kept.append(Symbol("k")),  # memory held by the interpreter
        take_reference,                    # a reference never released
    ]
    if no_leak.watches_heap:
        libc = ctypes.CDLL(None)
        libc.malloc.restype = ctypes.c_void_p
        cases.append(lambda: libc.malloc(256))              # the C heap
    for leak in cases:
        with pytest.raises(AssertionError):
            no_leak(leak, witness, n=1000)
    for _ in range(taken[0]):
        ctypes.pythonapi.Py_DecRef(ctypes.py_object(witness))
