"""Hostile input for the grammar model: productions, production sets, grammars, attributed
grammars, their reductor checks, FIRST/FOLLOW with host overrides and the transformations.
Every case ends in a host exception (never a crash) and leaves the grammar usable."""

import inspect

import pytest

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.grammar.grammar import (
    AttributedGrammar, AttributedProductionsSet, Grammar, Production, ProductionsSet,
    SymbolNotPresentInGrammarException, _augment_grammar, _is_left_regular, _reverse_grammar,
)

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

S, A, B = Symbol("S"), Symbol("A"), Symbol("B")
a, b = Symbol("a", True), Symbol("b", True)
eps = Symbol("e", True, True)
SYMBOL = "tavrik.common.types.Symbol"


def arg_type(param, expected, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def reductor(view: ASTListView) -> AST:
    return None


def small_grammar(cls=Grammar):
    g = cls(S, "$")
    if issubclass(cls, AttributedGrammar):
        g[S] += ((A, b), reductor)
        g[A] += ((a,), reductor)
    else:
        g[S] += (A, b)
        g[A] += (a,)
    return g


class UninitGrammar(Grammar):
    def __init__(self):
        pass


class UninitSet(ProductionsSet):
    def __init__(self):
        pass


class UninitAttributedSet(AttributedProductionsSet):
    def __init__(self):
        pass


def iadd(target, operand):
    target += operand
    return target


def setitem(g, key, value):
    g[key] = value


CASES = {
    # --- Production --------------------------------------------------------------------------
    "production-tuple-body": (lambda h: Production(A, (a,)), *arg_type("production", "list", "tuple")),
    "production-list-subclass": (lambda h: Production(A, h.ListSub([a])), *arg_type("production", "list", "ListSub")),
    "production-none-body": (lambda h: Production(A, None), *arg_type("production", "list", "NoneType")),
    "production-none-head": (lambda h: Production(None, []), *arg_type("head", SYMBOL, "NoneType")),
    "production-int-member": (lambda h: Production(A, [a, 1]), TypeError, f"Cannot convert int to {SYMBOL}"),
    "production-none-member": (lambda h: Production(A, [None]), TypeError, f"Cannot convert NoneType to {SYMBOL}"),
    "production-uninit-member": (lambda h: Production(A, [h.UninitSymbol()]), TypeError, None),
    "production-uninit-head": (lambda h: Production(h.UninitSymbol(), []), TypeError, None),
    "production-terminal-head": (lambda h: Production(a, []), ValueError, "head can't be a terminal symbol"),
    "production-textless-head": (lambda h: Production(Symbol(None), []), TypeError, None),
    "production-textless-member": (lambda h: Production(A, [Symbol(None, True)]), TypeError, None),
    "production-order": (lambda h: Production(A, []) < Production(A, []), TypeError, None),
    "production-uninit-hash": (lambda h: hash(type("P", (Production,), {"__init__": lambda self: None})()),
                               TypeError, None),
    # --- ProductionsSet ----------------------------------------------------------------------
    "set-args": (lambda h: ProductionsSet(1), TypeError, None),
    "set-list": (lambda h: iadd(ProductionsSet(), [a]), *arg_type("production", "tuple", "list")),
    "set-symbol": (lambda h: iadd(ProductionsSet(), a), *arg_type("production", "tuple", f"{SYMBOL}")),
    "set-tuple-subclass": (lambda h: iadd(ProductionsSet(), h.TupleSub((a,))),
                           *arg_type("production", "tuple", "TupleSub")),
    "set-int-member": (lambda h: iadd(ProductionsSet(), (a, 1)), TypeError, f"Cannot convert int to {SYMBOL}"),
    "set-uninit-member": (lambda h: iadd(ProductionsSet(), (h.UninitSymbol(),)), TypeError, None),
    "set-textless-member": (lambda h: iadd(ProductionsSet(), (Symbol(None),)), TypeError, None),
    "set-uninit-self": (lambda h: iadd(UninitSet(), (a,)), TypeError, None),
    "set-uninit-productions": (lambda h: UninitSet().productions, TypeError, None),
    # --- AttributedProductionsSet ------------------------------------------------------------
    "aset-list-pair": (lambda h: iadd(AttributedProductionsSet(), [(a,), reductor]),
                       *arg_type("production_redutor_pair", "tuple", "list")),
    "aset-none-pair": (lambda h: iadd(AttributedProductionsSet(), None),
                       *arg_type("production_redutor_pair", "tuple", "NoneType")),
    "aset-short-pair": (lambda h: iadd(AttributedProductionsSet(), ((a,),)), ValueError, None),
    "aset-long-pair": (lambda h: iadd(AttributedProductionsSet(), ((a,), reductor, reductor)), ValueError, None),
    "aset-list-body": (lambda h: iadd(AttributedProductionsSet(), ([a], reductor)), TypeError,
                       "Expected tuple, got list"),
    "aset-none-body": (lambda h: iadd(AttributedProductionsSet(), (None, reductor)), TypeError, None),
    "aset-int-member": (lambda h: iadd(AttributedProductionsSet(), ((1,), reductor)), TypeError,
                        f"Cannot convert int to {SYMBOL}"),
    "aset-not-callable": (lambda h: iadd(AttributedProductionsSet(), ((a,), 1)), TypeError, None),
    "aset-lambda": (lambda h: iadd(AttributedProductionsSet(), ((a,), lambda v: v)), ValueError,
                    "Invalid signature for second item of tuple, reduction must have annotation "
                    "(List[AST]) -> AST"),
    "aset-uninit-self": (lambda h: iadd(UninitAttributedSet(), ((a,), reductor)), TypeError, None),
    # --- Grammar construction ----------------------------------------------------------------
    "grammar-no-args": (lambda h: Grammar(), TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    "grammar-start-none": (lambda h: Grammar(None), *arg_type("start_symbol", SYMBOL, "NoneType")),
    "grammar-start-text": (lambda h: Grammar("S"), *arg_type("start_symbol", SYMBOL, "str")),
    "grammar-start-uninit": (lambda h: Grammar(h.UninitSymbol()), TypeError, None),
    "grammar-start-terminal": (lambda h: Grammar(a), ValueError, "start_symbol can't be terminal"),
    "grammar-end-int": (lambda h: Grammar(S, 1), *arg_type("end_symbol", "str", "int")),
    "grammar-end-subclass": (lambda h: Grammar(S, h.StrSub("$")), *arg_type("end_symbol", "str", "StrSub")),
    "grammar-end-surrogate": (lambda h: Grammar(S, "\ud800"), UnicodeEncodeError, None),
    "attributed-end-none": (lambda h: AttributedGrammar(S, None), *arg_type("end_symbol", "str", "NoneType")),
    "attributed-end-surrogate": (lambda h: AttributedGrammar(S, "$\udfff"), UnicodeEncodeError, None),
    # --- indexing ----------------------------------------------------------------------------
    "index-int": (lambda h: Grammar(S)[1], *arg_type("head", SYMBOL, "int")),
    "index-none": (lambda h: Grammar(S)[None], *arg_type("head", SYMBOL, "NoneType")),
    "index-uninit": (lambda h: Grammar(S)[h.UninitSymbol()], TypeError, None),
    "index-terminal": (lambda h: Grammar(S)[a], ValueError, "head can't be a terminal symbol"),
    "assign-int": (lambda h: setitem(Grammar(S), A, 1), *arg_type("productions", "tavrik.grammar.grammar.ProductionsSet", "int")),
    "assign-none": (lambda h: setitem(Grammar(S), A, None), TypeError, None),
    "assign-uninit-set": (lambda h: setitem(Grammar(S), A, UninitSet()), TypeError, None),
    "assign-plain-set-attributed": (lambda h: setitem(AttributedGrammar(S), A, ProductionsSet()), TypeError, None),
    "assign-terminal": (lambda h: setitem(Grammar(S), a, ProductionsSet()), ValueError,
                        "head can't be a terminal symbol"),
    "delete": (lambda h: Grammar(S).__delitem__(A), NotImplementedError, None),
    "uninit-index": (lambda h: UninitGrammar()[A], TypeError, None),
    "uninit-assign": (lambda h: setitem(UninitGrammar(), A, ProductionsSet()), TypeError, None),
    "uninit-first": (lambda h: UninitGrammar().first([]), TypeError, None),
    "uninit-id": (lambda h: UninitGrammar().id, TypeError, None),
    # --- FIRST / FOLLOW ----------------------------------------------------------------------
    "first-tuple": (lambda h: small_grammar().first((a,)), *arg_type("production", "list", "tuple")),
    "first-list-subclass": (lambda h: small_grammar().first(h.ListSub()), *arg_type("production", "list", "ListSub")),
    "first-int-member": (lambda h: small_grammar().first([1]), TypeError, f"Cannot convert int to {SYMBOL}"),
    "first-uninit-member": (lambda h: small_grammar().first([h.UninitSymbol()]), TypeError, None),
    "first-foreign": (lambda h: small_grammar().first([Symbol("zz")]), SymbolNotPresentInGrammarException,
                      "Symbol zz not present in grammar"),
    "first-keyword": (lambda h: small_grammar().first(symbols=[]), TypeError, None),
    "follow-int": (lambda h: small_grammar().follow(1), *arg_type("symbol", SYMBOL, "int")),
    "follow-uninit": (lambda h: small_grammar().follow(h.UninitSymbol()), TypeError, None),
    "follow-foreign": (lambda h: small_grammar().follow(Symbol("zz", True)), SymbolNotPresentInGrammarException,
                       "Symbol zz not present in grammar"),
    "follow-end": (lambda h: small_grammar().follow(Symbol("$", True)), KeyError, None),
    "first-missing-productions": (lambda h: iadd_grammar_only_body().first([]), KeyError, None),
    "to-dict-args": (lambda h: small_grammar().to_dict(1), TypeError, None),
    "exception-not-symbol": (lambda h: SymbolNotPresentInGrammarException(1), TypeError, None),
    # --- attributed grammars -----------------------------------------------------------------
    "get-reductor-int": (lambda h: small_grammar(AttributedGrammar).get_reductor(1),
                         *arg_type("production", "tavrik.grammar.grammar.Production", "int")),
    "get-reductor-none": (lambda h: small_grammar(AttributedGrammar).get_reductor(None), KeyError, None),
    "get-reductor-missing": (lambda h: small_grammar(AttributedGrammar).get_reductor(Production(B, [])),
                             KeyError, None),
    # --- static operations and exported functions --------------------------------------------
    "is-regular-none": (lambda h: Grammar.IsRegular(None), *arg_type("g", "tavrik.grammar.grammar.Grammar", "NoneType")),
    "is-regular-two": (lambda h: Grammar.IsRegular(Grammar(S), Grammar(S)), TypeError, None),
    "is-regular-uninit": (lambda h: Grammar.IsRegular(UninitGrammar()), TypeError, None),
    "augment-symbol": (lambda h: Grammar.AugmentGrammar(S), TypeError, None),
    "augment-uninit": (lambda h: _augment_grammar(UninitGrammar()), TypeError, None),
    "augment-textless-start": (lambda h: Grammar.AugmentGrammar(Grammar(Symbol(None))), TypeError, None),
    "reverse-uninit": (lambda h: _reverse_grammar(UninitGrammar()), TypeError, None),
    "left-regular-keyword": (lambda h: _is_left_regular(grammar=Grammar(S)), TypeError, None),
}


def iadd_grammar_only_body():
    g = Grammar(S, "$")
    g[S] += (A,)  # A occurs in a body and never gets productions
    return g


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_call_raises(name, hostile):
    call, exc, message = CASES[name]
    with pytest.raises(exc) as info:
        call(hostile)
    if message is not None:
        assert str(info.value) == message


# ----- failed registrations leave a usable grammar ----------------------------------------------

@pytest.mark.parametrize("bad", ["second-epsilon", "bad-member", "terminal-head", "textless-member"])
def test_failed_registration_keeps_the_grammar_usable(bad):
    g = small_grammar()
    g[A] += (eps,)
    before = g.id
    with pytest.raises((ValueError, TypeError)):
        if bad == "second-epsilon":
            g[A] += (Symbol("e2", True, True),)
        elif bad == "bad-member":
            g[A] += (a, 3)
        elif bad == "terminal-head":
            g[a] += (b,)
        else:
            g[A] += (Symbol(None, True),)
    assert g.first([S]) == {a, b}
    assert g.follow(A) == {b}
    Grammar.AugmentGrammar(g)
    if bad in ("bad-member", "terminal-head"):
        assert g.id == before


# ----- reductor signatures that fight back ------------------------------------------------------

class RaisingAnnotation:
    def __eq__(self, other):
        raise ZeroDivisionError("annotation eq")

    __hash__ = object.__hash__


class JunkTruth:
    def __bool__(self):
        raise ZeroDivisionError("annotation truth")


class JunkEqAnnotation:
    def __eq__(self, other):
        return JunkTruth()

    __hash__ = object.__hash__


def _with_annotations(first, ret):
    def f(view):
        return None

    f.__annotations__ = {"view": first, "return": ret}
    return f


class BadSignature:
    @property
    def __signature__(self):
        raise ZeroDivisionError("signature")

    def __call__(self, view):
        return None


class JunkSignature:
    __signature__ = 42

    def __call__(self, view):
        return None


@pytest.mark.parametrize("make, exc", [
    (lambda: _with_annotations(RaisingAnnotation(), AST), ZeroDivisionError),
    (lambda: _with_annotations(JunkEqAnnotation(), AST), ZeroDivisionError),
    (lambda: _with_annotations(ASTListView, RaisingAnnotation()), ZeroDivisionError),
    (lambda: _with_annotations("ASTListView", "AST"), ValueError),
    (lambda: BadSignature(), ZeroDivisionError),
    (lambda: JunkSignature(), TypeError),
    (lambda: print, ValueError),   # a builtin: the introspection gives no usable signature
    (lambda: int, ValueError),     # a class: its signature has no annotations
], ids=["eq-raises", "eq-junk-truth", "return-eq-raises", "text-annotations", "signature-raises",
        "signature-junk", "builtin", "class"])
def test_reductor_whose_signature_fights_back(make, exc):
    s = AttributedProductionsSet()
    with pytest.raises(exc):
        s += ((a,), make())
    assert s.productions == []


def test_bound_method_reductor_is_read_without_its_receiver():
    class Holder:
        def reduce(self, view: ASTListView) -> AST:
            return None

    s = AttributedProductionsSet()
    s += ((a,), Holder().reduce)
    assert s.productions == [[a]]
    assert inspect.signature(Holder().reduce).parameters  # sanity: the receiver is bound


# ----- host overrides of FIRST / FOLLOW -------------------------------------------------------

def _grammar_with_first(behaviour):
    class G(Grammar):
        def first(self, production):
            return behaviour(self, production)

    g = G(S, "$")
    g[S] += (A, b)
    g[A] += (a, B)
    g[B] += (b,)
    return g


@pytest.mark.parametrize("behaviour, exc", [
    (lambda g, p: [1], TypeError),
    (lambda g, p: frozenset(), TypeError),
    (lambda g, p: None, TypeError),
    (lambda g, p: 1 / 0, ZeroDivisionError),
    (lambda g, p: g.follow(A), RecursionError),          # re-enters the computation it runs in
    (lambda g, p: g.__setitem__(B, g[B]) or set(), RuntimeError),  # registers while FOLLOW runs
    (lambda g, p: {h_raising()}, ZeroDivisionError),
], ids=["list", "frozenset", "none", "raises", "re-enters", "mutates", "member-hash-raises"])
def test_follow_through_a_hostile_first(behaviour, exc):
    g = _grammar_with_first(behaviour)
    with pytest.raises(exc):
        g.follow(A)


def h_raising():
    class Late:
        def __hash__(self):
            raise ZeroDivisionError("member hash")

    return Late()


def test_follow_through_a_first_returning_junk_members():
    # Members are taken as they come; the empty value stands for the empty string here
    # (the grammar has no epsilon terminal), so FOLLOW(S) flows in.
    g = _grammar_with_first(lambda g, p: {1, "x", None})
    assert g.follow(A) == {1, "x", Symbol("$", True)}


def test_follow_through_a_first_whose_members_mutate_the_grammar(hostile):
    g = None

    def register():
        g[Symbol("Z")] += (a,)

    member = hostile.Armed(register)
    g = _grammar_with_first(lambda g, p: {member})
    member.armed = True
    with pytest.raises(RuntimeError):
        g.follow(A)
    # The grammar stays usable: the next query computes afresh.
    member.armed = False
    assert member in g.follow(A)


# ----- symbols that run host code while the grammar hashes them ---------------------------------

class HostileSymbol(Symbol):
    action = None

    def __hash__(self):
        if HostileSymbol.action is not None:
            act, HostileSymbol.action = HostileSymbol.action, None
            act()
        return super().__hash__()

    def __eq__(self, other):
        return Symbol.__eq__(self, other)


@pytest.mark.parametrize("query", ["terminals", "non_terminals", "symbols", "productions", "first", "follow",
                                   "augment", "reverse", "to_dict", "id"])
@pytest.mark.parametrize("action", ["raise", "register", "register-epsilon"])
def test_symbols_whose_hash_changes_the_grammar(query, action):
    X, x = HostileSymbol("X"), HostileSymbol("x", True)
    g = Grammar(X, "$")
    g[X] += (x, X)
    g[X] += (x,)

    def act():
        if action == "raise":
            raise ZeroDivisionError("hash")
        if action == "register":
            g[Symbol("Y")] += (x, Symbol("y", True))
        else:
            g[Symbol("Y")] += (Symbol("e9", True, True),)

    HostileSymbol.action = act
    try:
        if query == "first":
            g.first([X, x])
        elif query == "follow":
            g.follow(x)
        elif query == "augment":
            Grammar.AugmentGrammar(g)
        elif query == "reverse":
            Grammar.Reverse(g)
        elif query == "to_dict":
            g.to_dict()
        else:
            getattr(g, query)
    except (ZeroDivisionError, RuntimeError):
        pass
    finally:
        HostileSymbol.action = None
    # Whatever happened, the grammar answers every query afterwards.
    assert x in g.first([X])
    assert g.follow(X) >= {Symbol("$", True)}
    assert len(g.productions) >= 2 and g.id and g.to_dict()["start"] == "X"


def test_large_and_deep_grammars():
    # A long chain of non-terminals (FIRST and FOLLOW propagate through all of them) and a
    # very long body: no recursion grows with the input.
    n = 3000
    nts = [Symbol(f"N{i}") for i in range(n)]
    g = Grammar(nts[0], "$")
    for i in range(n - 1):
        g[nts[i]] += (nts[i + 1], Symbol(f"t{i}", True))
    g[nts[-1]] += (a,)
    assert g.first([nts[0]]) == {a}
    assert Symbol("t0", True) in g.follow(nts[1])
    body = tuple(Symbol(f"u{i}", True) for i in range(20000))
    g[nts[0]] += body
    assert len(Grammar.AugmentGrammar(g).productions) == n + 2
    assert Grammar.IsRegular(g) is False
