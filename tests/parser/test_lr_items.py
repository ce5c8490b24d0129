import gc
import weakref

import pytest

from tavrik.common.types import Symbol
from tavrik.parser.kestrafe import LR1Item
from tavrik.parser.orrimet import LALRItem
from tavrik.parser.veskol import LR0Item

SYMBOL = "tavrik.common.types.Symbol"


# ----- item texts -------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda g: LR0Item(g.E, [g.E, g.plus], [g.T]), "E -> E + ◦ T"),
        (lambda g: LR0Item(g.S, [], [g.a]), "S ->  ◦ a"),
        (lambda g: LR0Item(g.S, [g.a, g.B], []), "S -> a B ◦ "),
        (lambda g: LR0Item(g.S, [], []), "S ->  ◦ "),
        (lambda g: LR1Item(g.E, [g.E, g.plus], [g.T], g.a), "E -> E + ◦ T (a)"),
        (lambda g: LR1Item(g.S, [], [], g.a), "S ->  ◦  (a)"),
        (lambda g: LALRItem(g.E, [g.E, g.plus], [g.T]), "E -> E + ◦ T set()"),
        (lambda g: LALRItem(g.E, [g.E, g.plus], [g.T], set()), "E -> E + ◦ T set()"),
        (lambda g: LALRItem(g.E, [g.E, g.plus], [g.T], {g.a}), "E -> E + ◦ T {a}"),
        (lambda g: LALRItem(g.S, [g.a], [], {g.b, g.a}), "S -> a ◦  {a, b}"),
        # Multi-character texts; members in code-point order ("B" < "a" < "b" < "ä").
        (
            lambda g: LALRItem(Symbol("expr"), [Symbol("expr")], [Symbol("id", True)],
                               {Symbol("ä", True), Symbol("b", True), Symbol("B", True), Symbol("a", True)}),
            "expr -> expr ◦ id {B, a, b, ä}",
        ),
    ],
)
def test_item_text(g, make, text, host_hash):
    item = make(g)
    assert str(item) == text
    assert repr(item) == text
    assert item.id == text
    assert hash(item) == host_hash(text)


def test_lookahead_set_text_does_not_depend_on_insertion_order(g):
    members = [Symbol(t, True) for t in ["z", "a", "m", "A", "aa", "0", "é"]]
    texts = set()
    for order in (members, members[::-1], members[3:] + members[:3]):
        s = set()
        for m in order:
            s.add(m)
        texts.add(str(LALRItem(g.S, [], [], s)))
    assert texts == {"S ->  ◦  {0, A, a, aa, m, z, é}"}


def test_lookahead_members_print_by_representation(g):
    # Members are not checked; a non-symbol member prints as its representation.
    assert str(LALRItem(g.S, [], [], {1, g.a})) == "S ->  ◦  {1, a}"


def test_symbols_without_text_cannot_be_printed_into_an_item(g):
    nameless = Symbol(None, True)
    for make in (
        lambda: LR0Item(nameless, [], []),
        lambda: LR0Item(g.S, [nameless], []),
        lambda: LR0Item(g.S, [], [nameless]),
        lambda: LR1Item(g.S, [], [], nameless),
        lambda: LALRItem(g.S, [], [], {nameless}),
    ):
        with pytest.raises(TypeError):
            make()


# ----- parts and copies -------------------------------------------------------------------------


def test_properties_return_the_parts(g):
    item = LR1Item(g.E, [g.E, g.plus], [g.T], g.a)
    assert item.head is g.E
    assert item.left == [g.E, g.plus]
    assert item.right == [g.T]
    assert item.lookahead is g.a
    assert item.left[0] is g.E
    lalr = LALRItem(g.E, [], [g.T], {g.a, g.b})
    assert lalr.lookaheads == {g.a, g.b}
    assert type(lalr.lookaheads) is set


def test_tuples_and_iterators_give_the_same_item_as_lists(g):
    as_list = LR0Item(g.E, [g.E, g.plus], [g.T])
    as_tuple = LR0Item(g.E, (g.E, g.plus), (g.T,))
    assert as_tuple == as_list
    assert as_tuple.left == [g.E, g.plus] and type(as_tuple.left) is list
    assert as_tuple.right == [g.T] and type(as_tuple.right) is list


@pytest.mark.parametrize(
    "make",
    [
        lambda g, l, r: LR0Item(g.E, l, r),
        lambda g, l, r: LR1Item(g.E, l, r, g.a),
        lambda g, l, r: LALRItem(g.E, l, r, {g.a}),
    ],
)
def test_one_shot_iterables_are_read_once(g, make):
    # The stored lists and the item text must describe the same symbols, even when the
    # sequences can be walked only once.
    item = make(g, iter([g.E, g.plus]), (s for s in [g.T]))
    assert item.left == [g.E, g.plus]
    assert item.right == [g.T]
    assert str(item).startswith("E -> E + ◦ T")
    assert item == make(g, [g.E, g.plus], [g.T])


def test_changing_returned_or_given_containers_changes_nothing(g):
    left, right, lookaheads = [g.E, g.plus], [g.T], {g.a}
    item = LALRItem(g.E, left, right, lookaheads)
    text, h = str(item), hash(item)
    left.append(g.b)
    right.clear()
    lookaheads.add(g.b)
    item.left.append(g.b)
    item.right.clear()
    item.lookaheads.add(g.b)
    assert item.left == [g.E, g.plus]
    assert item.right == [g.T]
    assert item.lookaheads == {g.a}
    assert (str(item), hash(item)) == (text, h)
    assert item == LALRItem(g.E, [g.E, g.plus], [g.T], {g.a})


def test_default_lookahead_set_is_empty_and_stays_empty(g):
    default = LALRItem(g.E, [g.E], [g.T])
    empty = LALRItem(g.E, [g.E], [g.T], set())
    assert default == empty and hash(default) == hash(empty)
    assert str(default) == str(empty) == "E -> E ◦ T set()"
    default.lookaheads.add(g.a)  # a copy: the shared default is not reachable
    assert LALRItem(g.S, [], []).lookaheads == set()
    assert str(LALRItem(g.S, [], [])) == "S ->  ◦  set()"


@pytest.mark.filterwarnings("ignore:nanobind")
def test_items_are_immutable(g):
    item = LR1Item(g.E, [], [g.T], g.a)
    for name, value in [("head", g.S), ("left", []), ("right", []), ("id", "x"), ("lookahead", g.b)]:
        with pytest.raises(AttributeError):
            setattr(item, name, value)
    with pytest.raises(TypeError):
        item.__init__(g.S, [], [], g.b)
    assert str(item) == "E ->  ◦ T (a)"


def test_subclass_of_symbol_is_accepted(g):
    class Named(Symbol):
        pass

    head = Named("E")
    item = LR0Item(head, [Named("a", True)], [])
    assert item.head is head
    assert item == LR0Item(g.E, [g.a], [])


def test_uninitialised_symbol_is_refused(g):
    class Lazy(Symbol):
        def __init__(self):
            pass

        def __str__(self):
            return "lazy"

    with pytest.raises(TypeError):
        LR0Item(Lazy(), [], [])
    with pytest.raises(TypeError):
        LR0Item(g.E, [Lazy()], [])
    with pytest.raises(TypeError):
        LR1Item(g.E, [], [], Lazy())


# ----- construction errors ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda g: LR0Item(g.E, []), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda g: LR0Item(g.E, [], [], []), "__init__() takes exactly 3 positional arguments (4 given)"),
        (lambda g: LR1Item(g.E, [], []), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda g: LALRItem(g.E, []), "__init__() takes at least 3 positional arguments (2 given)"),
        (lambda g: LALRItem(g.E, [], [], set(), 1), "__init__() takes at most 4 positional arguments (5 given)"),
        (lambda g: LR0Item(g.E, [], [], lookahead=g.a), "__init__() got an unexpected keyword argument 'lookahead'"),
        (lambda g: LR0Item(g.E, [], head=g.E), "__init__() got multiple values for keyword argument 'head'"),
        (lambda g: LR0Item(None, [], []), f"Argument 'head' has incorrect type (expected {SYMBOL}, got NoneType)"),
        (lambda g: LR0Item("E", [], []), f"Argument 'head' has incorrect type (expected {SYMBOL}, got str)"),
        (lambda g: LR1Item(1, [], [], g.a), f"Argument 'head' has incorrect type (expected {SYMBOL}, got int)"),
        (lambda g: LR1Item(g.E, [], [], None),
         f"Argument 'lookahead' has incorrect type (expected {SYMBOL}, got NoneType)"),
        (lambda g: LALRItem(None, [], [], {g.a}),
         f"Argument 'head' has incorrect type (expected {SYMBOL}, got NoneType)"),
        (lambda g: LALRItem(g.E, [], [], frozenset()),
         "Argument 'lookaheads' has incorrect type (expected set, got frozenset)"),
        (lambda g: LALRItem(g.E, [], [], [g.a]), "Argument 'lookaheads' has incorrect type (expected set, got list)"),
        (lambda g: LALRItem(g.E, [], [], None), "Argument 'lookaheads' has incorrect type (expected set, got NoneType)"),
        (lambda g: LR0Item(g.E, [1], []), f"Cannot convert int to {SYMBOL}"),
        (lambda g: LR0Item(g.E, [], [g.a, None]), f"Cannot convert NoneType to {SYMBOL}"),
        (lambda g: LR1Item(g.E, [g.a], ["a"], g.a), f"Cannot convert str to {SYMBOL}"),
        (lambda g: LALRItem(g.E, [LR0Item(g.E, [], [])], [], set()),
         f"Cannot convert tavrik.parser.veskol.LR0Item to {SYMBOL}"),
        (lambda g: LR0Item(g.E, 5, []), "'int' object is not iterable"),
        (lambda g: LR1Item(g.E, [], None, g.a), "'NoneType' object is not iterable"),
    ],
)
def test_construction_errors(g, make, message):
    with pytest.raises(TypeError) as err:
        make(g)
    assert str(err.value) == message


def test_set_subclass_is_not_a_lookahead_set(g):
    class MySet(set):
        pass

    with pytest.raises(TypeError, match=r"expected set, got .*MySet\)"):
        LALRItem(g.E, [], [], MySet())


@pytest.mark.parametrize(
    "make, message",
    [
        # head is tested before the lookahead (set) ...
        (lambda g: LR1Item(None, [1], [], None), f"Argument 'head' has incorrect type (expected {SYMBOL}, got NoneType)"),
        (lambda g: LALRItem(None, [1], [], []), f"Argument 'head' has incorrect type (expected {SYMBOL}, got NoneType)"),
        # ... and the lookahead (set) before the lists.
        (lambda g: LR1Item(g.E, [1], [], None),
         f"Argument 'lookahead' has incorrect type (expected {SYMBOL}, got NoneType)"),
        (lambda g: LALRItem(g.E, [1], [], []), "Argument 'lookaheads' has incorrect type (expected set, got list)"),
        # LR0Item tests the members of left before it reads right ...
        (lambda g: LR0Item(g.E, [1], 5), f"Cannot convert int to {SYMBOL}"),
        # ... the others take both lists first and test their members afterwards.
        (lambda g: LR1Item(g.E, [1], 5, g.a), "'int' object is not iterable"),
        (lambda g: LALRItem(g.E, [1], 5), "'int' object is not iterable"),
    ],
)
def test_order_of_checks(g, make, message):
    with pytest.raises(TypeError) as err:
        make(g)
    assert str(err.value) == message


def test_keywords_bind_by_name(g):
    assert str(LR0Item(right=[g.T], head=g.E, left=[g.E])) == "E -> E ◦ T"
    assert str(LR1Item(g.E, [], [g.T], lookahead=g.a)) == "E ->  ◦ T (a)"
    assert str(LALRItem(g.E, [], [g.T], lookaheads={g.b})) == "E ->  ◦ T {b}"


# ----- equality and hash ------------------------------------------------------------------------


def test_equal_parts_make_equal_items(g):
    for make in (
        lambda: LR0Item(g.E, [g.E, g.plus], [g.T]),
        lambda: LR1Item(g.E, [g.E, g.plus], [g.T], g.a),
        lambda: LALRItem(g.E, [g.E, g.plus], [g.T], {g.a, g.b}),
    ):
        x, y = make(), make()
        assert x == y and not (x != y)
        assert hash(x) == hash(y)
        assert len({x, y}) == 1


def test_lalr_sets_filled_in_any_order_are_equal(g):
    s1, s2 = set(), set()
    for m in (g.a, g.b, g.plus):
        s1.add(m)
    for m in (g.plus, g.b, g.a):
        s2.add(m)
    x, y = LALRItem(g.E, [], [g.T], s1), LALRItem(g.E, [], [g.T], s2)
    assert x == y and hash(x) == hash(y) and str(x) == str(y)


@pytest.mark.parametrize(
    "x, y",
    [
        (lambda g: LR0Item(g.E, [g.E], [g.T]), lambda g: LR0Item(g.S, [g.E], [g.T])),
        (lambda g: LR0Item(g.E, [g.E], [g.T]), lambda g: LR0Item(g.E, [], [g.E, g.T])),
        (lambda g: LR0Item(g.E, [g.E], [g.T]), lambda g: LR0Item(g.E, [g.E], [g.a])),
        (lambda g: LR0Item(g.E, [g.E], [g.T]), lambda g: LR0Item(g.E, [g.E], [g.T, g.T])),
        (lambda g: LR1Item(g.E, [], [g.T], g.a), lambda g: LR1Item(g.E, [], [g.T], g.b)),
        (lambda g: LALRItem(g.E, [], [g.T], {g.a}), lambda g: LALRItem(g.E, [], [g.T], {g.a, g.b})),
        (lambda g: LALRItem(g.E, [], [g.T], {g.a}), lambda g: LALRItem(g.E, [], [g.T])),
    ],
)
def test_items_differing_in_one_part_are_unequal(g, x, y):
    x, y = x(g), y(g)
    assert x != y and y != x
    assert not (x == y) and not (y == x)
    assert str(x) != str(y)


def test_items_of_different_kinds_are_never_equal(g):
    lr0 = LR0Item(g.E, [g.E], [g.T])
    lr1 = LR1Item(g.E, [g.E], [g.T], g.a)
    lalr = LALRItem(g.E, [g.E], [g.T], {g.a})
    assert isinstance(lr1, LR0Item) and isinstance(lalr, LR0Item)
    for x, y in [(lr0, lr1), (lr0, lalr), (lr1, lalr)]:
        # The more derived operand decides, whichever side it stands on.
        assert not (x == y) and not (y == x)
        assert x != y and y != x
        assert str(x) != str(y)
    assert len({lr0, lr1, lalr}) == 3


def test_symbols_with_equal_texts_but_other_flags(g):
    terminal, nonterminal = Symbol("a", True), Symbol("a")
    x, y = LR0Item(g.S, [terminal], []), LR0Item(g.S, [nonterminal], [])
    assert x != y
    assert str(x) == str(y) and hash(x) == hash(y)
    assert len({x, y}) == 2
    u, v = LALRItem(g.S, [], [], {terminal}), LALRItem(g.S, [], [], {nonterminal})
    assert u != v and str(u) == str(v)


def test_comparison_with_other_values(g):
    item = LR0Item(g.E, [], [g.T])
    for other in (None, 1, "E ->  ◦ T", g.E, [g.E], object()):
        assert not (item == other) and item != other
        assert not (other == item) and other != item
    with pytest.raises(TypeError):
        item < LR0Item(g.E, [], [g.T])
    with pytest.raises(TypeError):
        item >= item


def test_host_subclass_of_item_compares_as_its_base(g):
    class Mine(LR0Item):
        pass

    mine, base = Mine(g.E, [g.E], [g.T]), LR0Item(g.E, [g.E], [g.T])
    assert mine == base and base == mine
    assert hash(mine) == hash(base)
    assert mine != LR1Item(g.E, [g.E], [g.T], g.a)


def test_uninitialised_item_is_refused_not_crashed(g):
    blank = LR0Item.__new__(LR0Item)
    with pytest.raises(TypeError):
        hash(blank)
    with pytest.raises(TypeError):
        str(blank)
    assert blank != LR0Item(g.E, [], [])


# ----- garbage collection -----------------------------------------------------------------------


def test_cycle_through_a_lookahead_member_is_collected(g):
    class Holder:
        pass

    holder = Holder()
    item = LALRItem(g.E, [], [], {holder})
    (member,) = item.lookaheads
    member.item = item  # item -> its set -> holder -> item
    probe = weakref.ref(member)
    del holder, item, member
    gc.collect()
    assert probe() is None


def test_cycle_through_a_symbol_subclass_is_collected(g):
    class Tagged(Symbol):
        pass

    head = Tagged("E")
    item = LR1Item(head, [head], [], head)
    head.item = item
    probe = weakref.ref(head)
    del head, item
    gc.collect()
    assert probe() is None
