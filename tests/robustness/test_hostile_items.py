"""Hostile input for LR items and states: wrong types, failing iterables, lookahead members
whose hash, equality or printed text fail or lie, item subclasses that print otherwise, and
indices of every numeric shape. Every case ends in a host exception, never a crash."""

import pytest

from tavrik.common.types import Symbol
from tavrik.parser.kestrafe import LR1Item, LR1State
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.veskol import LR0Item, LR0State

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

S, E = Symbol("S"), Symbol("E")
a, b = Symbol("a", True), Symbol("b", True)
SYMBOL = "tavrik.common.types.Symbol"
OVERFLOW = (OverflowError, "value too large to convert to int")


def arg_type(param, expected, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


def failing_iter():
    yield a
    raise ZeroDivisionError("iteration")


class BadIter:
    def __iter__(self):
        return 42


class UninitItem(LR0Item):
    def __init__(self):
        pass


class UninitState(LR0State):
    def __init__(self):
        pass


def lr0():
    return LR0Item(S, [a], [E])


CASES = {
    # --- LR0Item -----------------------------------------------------------------------------
    "lr0-two-args": (lambda h: LR0Item(S, []), TypeError, "__init__() takes exactly 3 positional arguments (2 given)"),
    "lr0-head-none": (lambda h: LR0Item(None, [], []), *arg_type("head", SYMBOL, "NoneType")),
    "lr0-head-text": (lambda h: LR0Item("S", [], []), *arg_type("head", SYMBOL, "str")),
    "lr0-head-uninit": (lambda h: LR0Item(h.UninitSymbol(), [], []), TypeError, None),
    "lr0-head-textless": (lambda h: LR0Item(Symbol(None), [], []), TypeError, None),
    "lr0-left-int": (lambda h: LR0Item(S, 1, []), TypeError, None),
    "lr0-left-none": (lambda h: LR0Item(S, None, []), TypeError, None),
    "lr0-left-text": (lambda h: LR0Item(S, "ab", []), TypeError, f"Cannot convert str to {SYMBOL}"),
    "lr0-left-member-int": (lambda h: LR0Item(S, [a, 1], []), TypeError, f"Cannot convert int to {SYMBOL}"),
    "lr0-right-member-none": (lambda h: LR0Item(S, [], [None]), TypeError, f"Cannot convert NoneType to {SYMBOL}"),
    "lr0-member-uninit": (lambda h: LR0Item(S, [], [h.UninitSymbol()]), TypeError, None),
    "lr0-member-textless": (lambda h: LR0Item(S, [Symbol(None, True)], []), TypeError, None),
    "lr0-iter-raises": (lambda h: LR0Item(S, failing_iter(), []), ZeroDivisionError, None),
    "lr0-iter-junk": (lambda h: LR0Item(S, BadIter(), []), TypeError, None),
    "lr0-order": (lambda h: lr0() < lr0(), TypeError, None),
    "lr0-uninit-hash": (lambda h: hash(UninitItem()), TypeError, None),
    "lr0-uninit-str": (lambda h: str(UninitItem()), TypeError, None),
    "lr0-uninit-left": (lambda h: UninitItem().left, TypeError, None),
    # --- LR1Item -----------------------------------------------------------------------------
    "lr1-lookahead-none": (lambda h: LR1Item(S, [], [], None), *arg_type("lookahead", SYMBOL, "NoneType")),
    "lr1-lookahead-set": (lambda h: LR1Item(S, [], [], {a}), *arg_type("lookahead", SYMBOL, "set")),
    "lr1-head-before-lookahead": (lambda h: LR1Item(1, [], [], 2), *arg_type("head", SYMBOL, "int")),
    "lr1-lookahead-uninit": (lambda h: LR1Item(S, [], [], h.UninitSymbol()), TypeError, None),
    "lr1-lookahead-textless": (lambda h: LR1Item(S, [], [], Symbol(None, True)), TypeError, None),
    "lr1-member-int": (lambda h: LR1Item(S, [1], [], a), TypeError, f"Cannot convert int to {SYMBOL}"),
    "lr1-iter-raises": (lambda h: LR1Item(S, [], failing_iter(), a), ZeroDivisionError, None),
    # --- LALRItem ----------------------------------------------------------------------------
    "lalr-frozenset": (lambda h: LALRItem(S, [], [], frozenset()), *arg_type("lookaheads", "set", "frozenset")),
    "lalr-set-subclass": (lambda h: LALRItem(S, [], [], h.SetSub()), *arg_type("lookaheads", "set", "SetSub")),
    "lalr-list": (lambda h: LALRItem(S, [], [], [a]), *arg_type("lookaheads", "set", "list")),
    "lalr-none": (lambda h: LALRItem(S, [], [], None), *arg_type("lookaheads", "set", "NoneType")),
    "lalr-head-before-lookaheads": (lambda h: LALRItem(None, [], [], None), *arg_type("head", SYMBOL, "NoneType")),
    "lalr-member-repr-raises": (lambda h: LALRItem(S, [], [], {h.RaisingRepr()}), ZeroDivisionError, None),
    "lalr-member-repr-junk": (lambda h: LALRItem(S, [], [], {h.JunkRepr()}), TypeError, None),
    "lalr-member-repr-surrogate": (lambda h: LALRItem(S, [], [], {h.SurrogateRepr()}), UnicodeEncodeError, None),
    "lalr-member-textless-symbol": (lambda h: LALRItem(S, [], [], {Symbol(None, True)}), TypeError, None),
    "lalr-member-uninit-symbol": (lambda h: LALRItem(S, [], [], {h.UninitSymbol()}), TypeError, None),
    "lalr-member-int": (lambda h: LALRItem(S, [], [1], set()), TypeError, f"Cannot convert int to {SYMBOL}"),
    # --- states ------------------------------------------------------------------------------
    "state-no-args": (lambda h: LR0State(), TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    "state-frozenset": (lambda h: LR0State(frozenset()), *arg_type("items", "set", "frozenset")),
    "state-list": (lambda h: LR1State([]), *arg_type("items", "set", "list")),
    "state-none": (lambda h: LALRState(None), *arg_type("items", "set", "NoneType")),
    "state-set-subclass": (lambda h: LR0State(h.SetSub()), *arg_type("items", "set", "SetSub")),
    "state-index-text": (lambda h: LR0State(set(), "1"), *arg_type("index", "int", "str")),
    "state-index-before-items": (lambda h: LR0State(None, "1"), *arg_type("index", "int", "str")),
    "state-index-2**31": (lambda h: LR0State(set(), 2**31), *OVERFLOW),
    "state-index-below": (lambda h: LR0State(set(), -(2**31) - 1), *OVERFLOW),
    "state-index-huge": (lambda h: LR1State(set(), 10**100), *OVERFLOW),
    "state-index-huge-float": (lambda h: LR1State(set(), 1e300), *OVERFLOW),
    "state-index-nan": (lambda h: LALRState(set(), float("nan")), ValueError, None),
    "state-index-inf": (lambda h: LALRState(set(), float("inf")), OverflowError, None),
    "state-index-raises": (lambda h: LR0State(set(), h.RaisingIndex()), ZeroDivisionError, None),
    "state-index-junk": (lambda h: LR0State(set(), h.JunkIndex()), TypeError, None),
    "state-index-huge-index": (lambda h: LR0State(set(), h.HugeIndex()), *OVERFLOW),
    "state-range-after-items": (lambda h: LR0State({1}, 2**31), TypeError,
                                "Cannot convert int to tavrik.parser.veskol.LR0Item"),
    "state-member-none": (lambda h: LR0State({None}), TypeError,
                          "Cannot convert NoneType to tavrik.parser.veskol.LR0Item"),
    "state-member-symbol": (lambda h: LR0State({S}), TypeError,
                            f"Cannot convert {SYMBOL} to tavrik.parser.veskol.LR0Item"),
    "lr1-state-lr0-item": (lambda h: LR1State({lr0()}), TypeError,
                           "Cannot convert tavrik.parser.veskol.LR0Item to tavrik.parser.kestrafe.LR1Item"),
    "lalr-state-lr1-item": (lambda h: LALRState({LR1Item(S, [], [], a)}), TypeError,
                            "Cannot convert tavrik.parser.kestrafe.LR1Item to tavrik.parser.orrimet.LALRItem"),
    "state-uninit-item": (lambda h: LR0State({UninitItem()}), TypeError, None),
    "state-uninit-hash": (lambda h: hash(UninitState()), TypeError, None),
    "state-uninit-items": (lambda h: UninitState().items, TypeError, None),
    "state-order": (lambda h: LR0State(set()) < LR0State(set()), TypeError, None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_call_raises(name, hostile):
    call, exc, message = CASES[name]
    with pytest.raises(exc) as info:
        call(hostile)
    if message is not None:
        assert str(info.value) == message


def test_uninitialized_instances_never_compare_equal():
    assert (UninitItem() == lr0()) is False and (lr0() == UninitItem()) is False
    assert (UninitState() == LR0State(set())) is False and (LR0State(set()) != UninitState()) is True


# ----- lookahead members that run host code -------------------------------------------------

def test_lookahead_equality_that_raises(hostile):
    x, y = LALRItem(S, [], [a], {hostile.RaisingEq()}), LALRItem(S, [], [a], {hostile.RaisingEq()})
    # Equal texts would be needed for a match; the set comparison asks the members and fails.
    with pytest.raises(ZeroDivisionError):
        x == y  # noqa: B015
    assert (x == x) is True


def test_lookahead_repr_that_changes_the_given_set():
    given = set()

    class Grower:
        def __repr__(self):
            given.add(object())
            return "g"

    given.add(Grower())
    item = LALRItem(S, [], [], given)  # the item copies first and prints its own copy
    assert str(item) == "S ->  ◦  {g}" and len(item.lookaheads) == 1


# ----- item subclasses that print otherwise -------------------------------------------------

class PrintsRaising(LR0Item):
    def __str__(self):
        raise ZeroDivisionError("str")


class PrintsJunk(LR0Item):
    def __str__(self):
        return 42


class PrintsSurrogate(LR0Item):
    def __str__(self):
        return "\ud800"


class PrintsOther(LR0Item):
    def __str__(self):
        return "other"


@pytest.mark.parametrize("cls, exc", [(PrintsRaising, ZeroDivisionError), (PrintsJunk, TypeError),
                                      (PrintsSurrogate, UnicodeEncodeError)],
                         ids=["raises", "junk", "surrogate"])
def test_state_of_items_that_print_badly(cls, exc):
    with pytest.raises(exc):
        LR0State({cls(S, [], [a]), lr0()})


def test_state_of_items_that_print_otherwise():
    odd = PrintsOther(S, [], [a])
    state = LR0State({odd})
    assert state.items == {odd} and state.id == LR0State({PrintsOther(E, [], [])}).id


def test_state_whose_item_changes_the_given_set():
    given = set()

    class Mutating(LR0Item):
        def __str__(self):
            given.clear()
            given.update({LR0Item(E, [], []) for _ in range(3)})
            return "m"

    given.add(Mutating(S, [], []))
    given.add(lr0())
    state = LR0State(given)
    assert len(state.items) == 2


class HostileHead(Symbol):
    def __str__(self):
        raise ZeroDivisionError("head str")


class JunkHead(Symbol):
    def __str__(self):
        return None


@pytest.mark.parametrize("make", [
    lambda: LR0Item(HostileHead("S"), [], []),
    lambda: LR1Item(S, [], [], HostileHead("a", True)),
    lambda: LR0Item(JunkHead("S"), [], []),
], ids=["head-str-raises", "lookahead-str-raises", "head-str-junk"])
def test_symbol_subclasses_that_print_badly(make):
    with pytest.raises((ZeroDivisionError, TypeError)):
        make()


def test_large_items_and_states():
    body = [Symbol(f"s{i}", True) for i in range(50_000)]
    item = LR0Item(S, body, body)
    assert len(item.left) == 50_000 and item.id.startswith("S -> s0 s1")
    items = {LR0Item(S, [], [Symbol(f"x{i}", True)]) for i in range(20_000)}
    state = LR0State(items, 2**31 - 1)
    assert state.index == 2**31 - 1 and len(state.items) == 20_000
    lalr = LALRItem(S, [], [], {Symbol(f"l{i}", True) for i in range(20_000)})
    assert len(lalr.lookaheads) == 20_000
