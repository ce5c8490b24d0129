"""Hostile input for parser construction: wrongly typed arguments, item sets and states that do
not belong to the grammar, grammars that cannot give tables, and grammar subclasses whose
FIRST, FOLLOW or reductor lookup raises, returns junk, changes the grammar or starts another
construction. Every case ends in a host exception, never a crash."""

import threading

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar, Grammar, SymbolNotPresentInGrammarException
from tavrik.parser import sholvar
from tavrik.parser.enums import ParserType
from tavrik.parser.kestrafe import LR1Item
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.sholvar import ParserBuildingConflictException, Sholvar
from tavrik.parser.veskol import LR0Item, LR0State

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

S, A, B = Symbol("S"), Symbol("A"), Symbol("B")
a, b, end = Symbol("a", True), Symbol("b", True), Symbol("$", True)
eps = Symbol("e", True, True)
FAMILIES = list(ParserType)
GRAMMAR = "tavrik.grammar.grammar.Grammar"


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


def tok(symbol, column=1):
    return Token(symbol.symbol, Kinds.T, symbol, 1, column)


def first_node(view: ASTListView) -> AST:
    return view[0] if len(view) else AST(A, 0, 0)


def grammar(cls=Grammar):
    """S -> A b ; A -> a A | a (with the reductor first_node when attributed)."""
    g = cls(S, "$")
    for head, body in ((S, (A, b)), (A, (a, A)), (A, (a,))):
        if issubclass(cls, AttributedGrammar):
            g[head] += (body, first_node)
        else:
            g[head] += body
    return g


class UninitGrammar(Grammar):
    def __init__(self):
        pass


def arg_type(param, expected, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def no_productions_for_a():
    g = Grammar(S, "$")
    g[S] += (A,)
    return g


def end_inside_body():
    g = Grammar(S, "$")
    g[S] += (a, Symbol("$", True), b)
    return g


CASES = {
    "clear-cache-args": (lambda h: Sholvar.clear_cache(1), TypeError, None),
    "closure-frozenset": (lambda h: Sholvar.closure_lr0(frozenset(), grammar()), *arg_type("items", "set", "frozenset")),
    "closure-set-subclass": (lambda h: Sholvar.closure_lr1(h.SetSub(), grammar()), *arg_type("items", "set", "SetSub")),
    "closure-none": (lambda h: Sholvar.closure_lalr(None, grammar()), *arg_type("items", "set", "NoneType")),
    "closure-grammar-none": (lambda h: Sholvar.closure_lr0(set(), None), *arg_type("g", GRAMMAR, "NoneType")),
    "closure-one-arg": (lambda h: Sholvar.closure_lr0(set()), TypeError, None),
    "closure-uninit-grammar": (lambda h: Sholvar.closure_lr0(set(), UninitGrammar()), TypeError, None),
    "closure-int-member": (lambda h: Sholvar.closure_lr0({1}, grammar()), TypeError,
                           "Cannot convert int to tavrik.parser.veskol.LR0Item"),
    "closure-wrong-item-kind": (lambda h: Sholvar.closure_lr1({LR0Item(S, [], [A])}, grammar()), TypeError, None),
    "closure-foreign-symbols": (lambda h: Sholvar.closure_lr0({LR0Item(Symbol("Q"), [], [Symbol("Z"), a])},
                                                              grammar()), KeyError, None),
    "closure-foreign-lookahead": (lambda h: Sholvar.closure_lr1({LR1Item(S, [], [A], Symbol("zz", True))},
                                                                grammar()), SymbolNotPresentInGrammarException, None),
    "closure-junk-lookaheads": (lambda h: Sholvar.closure_lalr({LALRItem(S, [], [A], {5, h.RaisingEq()})},
                                                               grammar()), (TypeError, ZeroDivisionError), None),
    "goto-text-x": (lambda h: Sholvar.goto_lr0(set(), "a", grammar()), *arg_type("x", "tavrik.common.types.Symbol", "str")),
    "goto-uninit-x": (lambda h: Sholvar.goto_lr1(set(), h.UninitSymbol(), grammar()), TypeError, None),
    "kernel-wrong-state": (lambda h: Sholvar.get_kernel_items_lr1(LR0State(set()), grammar()),
                           *arg_type("state", "tavrik.parser.kestrafe.LR1State", "tavrik.parser.veskol.LR0State")),
    "build-grammar-none": (lambda h: Sholvar.build_parser(None, ParserType.SLR), *arg_type("g", GRAMMAR, "NoneType")),
    "build-type-text": (lambda h: Sholvar.build_parser(grammar(), "LALR1"), NotImplementedError, None),
    "build-type-none": (lambda h: Sholvar.build_parser(grammar(), None), NotImplementedError, None),
    "build-type-eq-raises": (lambda h: Sholvar.build_parser(grammar(), h.RaisingEq()), ZeroDivisionError, None),
    "build-attributed-plain": (lambda h: Sholvar.build_parser_from_attributed(grammar(), ParserType.SLR),
                               *arg_type("g", "tavrik.grammar.grammar.AttributedGrammar", GRAMMAR)),
    "build-uninit": (lambda h: Sholvar.build_parser(UninitGrammar(), ParserType.LR1), TypeError, None),
    "build-missing-productions": (lambda h: Sholvar.build_parser(no_productions_for_a(), ParserType.LALR1),
                                  KeyError, None),
    "build-start-without-productions": (lambda h: Sholvar.build_parser(Grammar(S), ParserType.LR1), KeyError, None),
    "tables-missing-productions": (lambda h: Sholvar.get_goto_action_tables_slr(no_productions_for_a()),
                                   KeyError, None),
    "states-missing-productions": (lambda h: Sholvar.get_canonical_lalr_states(no_productions_for_a()),
                                   KeyError, None),
    "slr-end-inside-body": (lambda h: Sholvar.build_parser(end_inside_body(), ParserType.SLR), KeyError, None),
    "lr1-end-inside-body": (lambda h: Sholvar.build_parser(end_inside_body(), ParserType.LR1), KeyError, None),
    "lalr-end-inside-body": (lambda h: Sholvar.build_parser(end_inside_body(), ParserType.LALR1), KeyError, None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_call_raises(name, hostile):
    call, exc, message = CASES[name]
    with pytest.raises(exc) as info:
        call(hostile)
    if message is not None:
        assert str(info.value) == message


def test_items_and_states_from_elsewhere_give_answers_not_crashes():
    g = grammar()
    assert Sholvar.goto_lr0({LR0Item(S, [], [A, b])}, Symbol("zz"), g) == set()
    assert Sholvar.get_kernel_items_lr0(LR0State({LR0Item(Symbol("Q"), [a], [])}), g) == {LR0Item(Symbol("Q"), [a], [])}
    assert len(Sholvar.get_kernel_items_lalr(LALRState(set()), g)) == 0


@pytest.mark.parametrize("family", FAMILIES)
def test_grammars_without_usable_tables(family):
    # A cycle S -> S and an ambiguous S -> S S | e conflict; a textless end-of-input terminal
    # cannot be printed into the items.
    cycle = Grammar(S, "$")
    cycle[S] += (S,)
    cycle[S] += (a,)
    ambiguous = Grammar(S, "$")
    ambiguous[S] += (S, S)
    ambiguous[S] += (eps,)
    for g in (cycle, ambiguous):
        with pytest.raises(ParserBuildingConflictException):
            Sholvar.build_parser(g, family)
    textless = Grammar(S, None)
    textless[S] += (a,)
    with pytest.raises(TypeError):
        Sholvar.build_parser(textless, family)


def test_changed_closure_sets_do_not_change_constructions():
    g = grammar()
    items = {LR0Item(S, [], [A, b])}
    Sholvar.closure_lr0(items, g).add(5)  # holders must not change it; if they do, parsers still build
    parser = Sholvar.build_parser(g, ParserType.SLR)
    parser[list(g.productions)[0]] = first_node
    assert len(sholvar._closures) > 0
    sholvar._closures.clear()
    Sholvar.clear_cache()
    assert len(sholvar._closures) == 0 and Sholvar.build_parser(g, ParserType.LALR1) is not None


# ----- grammar subclasses that fight back -------------------------------------------------------

def overriding(first=None, follow=None, get_reductor=None, attributed=False):
    base = AttributedGrammar if attributed else Grammar
    attrs = {}
    if first:
        attrs["first"] = lambda self, production: first(self, production, base)
    if follow:
        attrs["follow"] = lambda self, symbol: follow(self, symbol, base)
    if get_reductor:
        attrs["get_reductor"] = lambda self, production: get_reductor(self, production, base)
    return grammar(type("G", (base,), attrs))


def grow(g):
    news = tuple(Symbol(f"x{i}", True) for i in range(100))
    g[Symbol(f"N{len(g.non_terminals)}")] += news
    return set(news)


FIRSTS = {
    "list": (lambda g, p, base: [a], TypeError),
    "none": (lambda g, p, base: None, TypeError),
    "raises": (lambda g, p, base: 1 / 0, ZeroDivisionError),
    "registers": (lambda g, p, base: grow(g), RuntimeError),
    "starts-a-construction": (lambda g, p, base: Sholvar.build_parser(g, ParserType.LR1), RecursionError),
}


@pytest.mark.parametrize("family", [ParserType.LR1, ParserType.LALR1])
@pytest.mark.parametrize("name", sorted(FIRSTS))
def test_construction_through_a_hostile_first(name, family):
    behaviour, exc = FIRSTS[name]
    g = overriding(first=behaviour)
    with pytest.raises(exc):
        Sholvar.build_parser(g, family)


FOLLOWS = {
    "list": (lambda g, s, base: [b], TypeError),
    "raises": (lambda g, s, base: 1 / 0, ZeroDivisionError),
    "registers": (lambda g, s, base: grow(g), RuntimeError),
    "starts-a-construction": (lambda g, s, base: Sholvar.build_parser(g, ParserType.SLR), RecursionError),
}


@pytest.mark.parametrize("name", sorted(FOLLOWS))
def test_slr_construction_through_a_hostile_follow(name):
    behaviour, exc = FOLLOWS[name]
    g = overriding(follow=behaviour)
    with pytest.raises(exc):
        Sholvar.build_parser(g, ParserType.SLR)


def test_overrides_that_answer_with_foreign_members():
    # Symbols that are no terminals of the grammar are left out; the tables still build. A
    # FIRST member that is no Symbol at all is refused as a lookahead (tests/parser/
    # test_sholvar.py, test_overridden_first_with_members_that_are_no_symbols_is_refused).
    g = overriding(first=lambda g, p, base: base.first(g, p) | {Symbol("zz", True)},
                   follow=lambda g, s, base: set(base.follow(g, s)) | {Symbol("zz", True), "x"})
    for family in FAMILIES:
        parser = Sholvar.build_parser(g, family)
        for p in g.productions:
            parser[p] = first_node
        assert parser.parse([tok(a), tok(a, 2), tok(b, 3), tok(end, 4)]) is not None


REDUCTORS = {
    "raises": (lambda g, p, base: 1 / 0, ZeroDivisionError),
    "starts-a-construction": (lambda g, p, base: Sholvar.build_parser_from_attributed(g, ParserType.SLR),
                              RecursionError),
}


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("name", sorted(REDUCTORS))
def test_construction_through_a_hostile_get_reductor(name, family):
    behaviour, exc = REDUCTORS[name]
    g = overriding(get_reductor=behaviour, attributed=True)
    with pytest.raises(exc):
        Sholvar.build_parser_from_attributed(g, family)


def test_junk_reductors_fail_when_they_are_called():
    g = overriding(get_reductor=lambda g, p, base: 5, attributed=True)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    with pytest.raises(TypeError):
        parser.parse([tok(a), tok(b, 2), tok(end, 3)])


def test_parser_without_reductors_raises_a_key_error_and_goes_on():
    g = grammar()
    parser = Sholvar.build_parser(g, ParserType.LR1)
    tokens = [tok(a), tok(a, 2), tok(b, 3), tok(end, 4)]
    with pytest.raises(KeyError):
        parser.parse(tokens)
    for p in g.productions:
        parser[p] = first_node
    parser.reset()
    assert parser.parse(tokens) is tokens[0]


class HostileSymbol(Symbol):
    action = None

    def __hash__(self):
        if HostileSymbol.action is not None:
            act, HostileSymbol.action = HostileSymbol.action, None
            act()
        return super().__hash__()

    def __eq__(self, other):
        return Symbol.__eq__(self, other)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("action", ["raise", "register", "construct"])
def test_symbols_whose_hash_runs_host_code_during_construction(family, action):
    X, x, y = HostileSymbol("X"), HostileSymbol("x", True), HostileSymbol("y", True)
    g = Grammar(X, "$")
    g[X] += (x, X)
    g[X] += (y,)

    def act():
        if action == "raise":
            raise ZeroDivisionError("hash")
        if action == "register":
            g[Symbol("Y")] += (Symbol("z", True),)
        else:
            Sholvar.build_parser(g, family)

    HostileSymbol.action = act
    try:
        Sholvar.get_goto_action_tables_lalr(g) if family == ParserType.LALR1 else Sholvar.build_parser(g, family)
    except (ZeroDivisionError, RuntimeError, KeyError):
        pass
    finally:
        HostileSymbol.action = None
    assert Sholvar.build_parser(g, family) is not None


def test_construction_in_a_thread_with_a_small_stack():
    # The check of the C stack must leave ordinary constructions alone in small stacks too.
    results = []

    def work():
        try:
            parser = Sholvar.build_parser_from_attributed(grammar(AttributedGrammar), ParserType.LR1)
            results.append(parser.parse([tok(a), tok(b, 2), tok(end, 3)]))
        except BaseException as e:  # noqa: BLE001 - reported below
            results.append(e)

    old = threading.stack_size(512 * 1024)
    try:
        t = threading.Thread(target=work)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    assert len(results) == 1 and isinstance(results[0], Token)


def test_large_grammar():
    # Twenty precedence levels of binary operators over parentheses: every family builds,
    # and a long input parses.
    levels = 20
    nts = [Symbol(f"E{i}") for i in range(levels + 1)]
    ops = [Symbol(f"o{i}", True) for i in range(levels)]
    lp, rp, num = Symbol("(", True), Symbol(")", True), Symbol("n", True)
    g = AttributedGrammar(nts[0], "$")
    for i in range(levels):
        g[nts[i]] += ((nts[i], ops[i], nts[i + 1]), first_node)
        g[nts[i]] += ((nts[i + 1],), first_node)
    g[nts[levels]] += ((lp, nts[0], rp), first_node)
    g[nts[levels]] += ((num,), first_node)
    tokens = [tok(num)]
    for i in range(2000):
        tokens += [tok(ops[i % levels]), tok(lp), tok(num), tok(rp)]
    for family in FAMILIES:
        parser = Sholvar.build_parser_from_attributed(g, family)
        assert parser.parse(tokens + [tok(end)]) is not None


@pytest.mark.parametrize("family", FAMILIES)
def test_built_parsers_over_a_million_tokens_and_deep_nesting(family):
    # L -> L , x | x  (a long flat input) and E -> ( E ) | x  (deep nesting), in one grammar.
    Lst, E = Symbol("L"), Symbol("E")
    comma, x, lp, rp = Symbol(",", True), Symbol("x", True), Symbol("(", True), Symbol(")", True)
    top = Symbol("T")
    g = AttributedGrammar(top, "$")
    g[top] += ((Lst,), first_node)
    g[Lst] += ((Lst, comma, E), first_node)
    g[Lst] += ((E,), first_node)
    g[E] += ((lp, E, rp), first_node)
    g[E] += ((x,), first_node)
    parser = Sholvar.build_parser_from_attributed(g, family)
    one, sep = tok(x), tok(comma)
    flat = [one] + [sep, one] * 500_000
    assert parser.parse(flat + [tok(end)]) is one
    parser.reset()
    depth = 100_000
    assert parser.parse([tok(lp)] * depth + [one] + [tok(rp)] * depth + [tok(end)]) is not None
    parser.reset()
    # An error at the bottom of the nesting: one syntax error, no acceptance.
    assert parser.parse([tok(lp)] * depth + [tok(rp)] * depth + [tok(end)]) is None
    assert len(parser.errors) == 1


@pytest.mark.parametrize("closure, item", [(Sholvar.closure_lr1, lambda: LR1Item(S, [], [A, b], end)),
                                           (Sholvar.closure_lalr, lambda: LALRItem(S, [], [A, b], {end}))])
def test_host_closure_through_a_first_that_registers_productions(closure, item):
    # Every answer adds productions to the head being expanded: the closure refuses to chase
    # the growing grammar, and caches nothing.
    def first(g, production, base):
        g[A] += (Symbol(f"n{len(g.productions)}", True),)
        return base.first(g, production)

    g = overriding(first=first)
    Sholvar.clear_cache()
    with pytest.raises(RuntimeError, match="the grammar changed while a closure was computed from it"):
        closure({item()}, g)
    assert len(sholvar._closures_lr1) == len(sholvar._closures_lalr) == 0
