import hashlib

import pytest

from tavrik.common.types import Symbol
from tavrik.parser.kestrafe import LR1Item, LR1State
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.veskol import LR0Item, LR0State

EMPTY_ID = hashlib.sha256(b"").hexdigest()


@pytest.fixture
def items(g):
    """Items of each kind over one small grammar."""
    return {
        "lr0": [LR0Item(g.E, [g.E, g.plus], [g.T]), LR0Item(g.E, [], [g.T]), LR0Item(g.T, [g.a], [])],
        "lr1": [LR1Item(g.E, [g.E, g.plus], [g.T], g.a), LR1Item(g.E, [], [g.T], g.a), LR1Item(g.E, [], [g.T], g.b)],
        "lalr": [LALRItem(g.E, [g.E, g.plus], [g.T], {g.a, g.b}), LALRItem(g.E, [], [g.T]), LALRItem(g.T, [g.a], [], {g.a})],
    }


STATES = {"lr0": LR0State, "lr1": LR1State, "lalr": LALRState}


@pytest.mark.parametrize("kind", ["lr0", "lr1", "lalr"])
def test_identity_is_the_digest_of_the_sorted_item_texts(items, kind, state_id, host_hash):
    members = items[kind]
    state = STATES[kind](set(members), 4)
    assert state.id == state_id(str(i) for i in members)
    assert len(state.id) == 64 and state.id == state.id.lower()
    assert hash(state) == host_hash(state.id)
    assert state.index == 4
    assert state.items == set(members)


@pytest.mark.parametrize("cls", [LR0State, LR1State, LALRState])
def test_empty_state(cls):
    state = cls(set())
    assert state.id == EMPTY_ID
    assert state.index == 0
    assert state.items == set()


def test_sort_is_by_code_point(g, state_id):
    # "E -> ..." < "T -> ..." < "a -> ..." < "é -> ...": upper case before lower case,
    # a prefix before its extensions.
    members = [LR0Item(Symbol(h), [], [g.a]) for h in ["é", "a", "T", "E", "EE"]]
    expected = "-".join(["E ->  ◦ a", "EE ->  ◦ a", "T ->  ◦ a", "a ->  ◦ a", "é ->  ◦ a"])
    assert LR0State(set(members)).id == hashlib.sha256(expected.encode()).hexdigest()
    assert state_id(str(m) for m in members) == LR0State(set(members)).id


def test_index_takes_no_part_in_identity(items):
    s = set(items["lr0"])
    zero, seven = LR0State(s, 0), LR0State(s, 7)
    assert zero == seven and hash(zero) == hash(seven) and zero.id == seven.id
    assert (zero.index, seven.index) == (0, 7)
    assert {zero: "x"}[seven] == "x"


def test_identity_does_not_depend_on_the_order_sets_were_filled(items):
    first, second = set(), set()
    for item in items["lalr"]:
        first.add(item)
    for item in reversed(items["lalr"]):
        second.add(LALRItem(item.head, item.left, item.right, item.lookaheads))
    assert LALRState(first).id == LALRState(second).id
    assert LALRState(first) == LALRState(second)


def test_lookaheads_are_part_of_the_identity(g):
    x = LR1State({LR1Item(g.E, [], [g.T], g.a)})
    y = LR1State({LR1Item(g.E, [], [g.T], g.b)})
    assert x != y and x.id != y.id
    u = LALRState({LALRItem(g.E, [], [g.T], {g.a})})
    v = LALRState({LALRItem(g.E, [], [g.T], {g.a, g.b})})
    assert u != v and u.id != v.id


def test_lr0_state_of_other_item_kinds_takes_their_full_texts(items, state_id):
    for kind in ("lr1", "lalr"):
        state = LR0State(set(items[kind]))
        assert state.id == state_id(str(i) for i in items[kind])
        assert state.id == STATES[kind](set(items[kind])).id


def test_states_of_different_classes_are_never_equal(items):
    s = set(items["lr1"])
    lr0, lr1 = LR0State(s), LR1State(s)
    assert lr0.id == lr1.id
    assert not (lr0 == lr1) and not (lr1 == lr0)
    assert lr0 != lr1 and lr1 != lr0
    lalr_items = set(items["lalr"])
    assert LR0State(lalr_items) != LALRState(lalr_items)
    assert LALRState(lalr_items) != LR0State(lalr_items)


def test_items_with_the_same_text_both_count(g, state_id):
    terminal, nonterminal = LR0Item(g.S, [Symbol("a", True)], []), LR0Item(g.S, [Symbol("a")], [])
    state = LR0State({terminal, nonterminal})
    assert len(state.items) == 2
    assert state.id == state_id(["S -> a ◦ ", "S -> a ◦ "])
    assert state.id != LR0State({terminal}).id


def test_containers_are_copies(items):
    given = set(items["lr0"])
    state = LR0State(given)
    before = state.id
    given.clear()
    state.items.clear()
    assert state.items == set(items["lr0"])
    assert state.id == before
    returned = state.items
    assert returned is not state.items
    assert all(any(r is i for i in items["lr0"]) for r in returned)  # the same item objects


def test_comparison_with_other_values(items):
    state = LR0State(set(items["lr0"]))
    for other in (None, 0, state.id, set(items["lr0"]), items["lr0"][0]):
        assert not (state == other) and state != other
        assert not (other == state) and other != state
    with pytest.raises(TypeError):
        state < state


def test_host_subclass_of_a_state(items):
    class Numbered(LR0State):
        pass

    mine, base = Numbered(set(items["lr0"]), 3), LR0State(set(items["lr0"]))
    assert mine == base and base == mine and hash(mine) == hash(base)
    assert mine.index == 3


def test_host_subclass_item_prints_its_own_text(g, state_id):
    class Custom(LR0Item):
        def __str__(self):
            return "custom"

    assert LR0State({Custom(g.E, [], [])}).id == state_id(["custom"])


# ----- index ------------------------------------------------------------------------------------


class Indexable:
    def __index__(self):
        return 5


@pytest.mark.parametrize(
    "index, expected",
    [(2.9, 2), (-2.9, -2), (True, 1), (False, 0), (-1, -1), (2147483647, 2147483647),
     (-2147483648, -2147483648), (Indexable(), 5)],
)
def test_index_conversion(index, expected):
    assert LR0State(set(), index).index == expected
    assert LR1State(set(), index=index).index == expected


@pytest.mark.parametrize("index", [2147483648, -2147483649, 10**30])
def test_index_out_of_range(index):
    with pytest.raises(OverflowError, match="^value too large to convert to int$"):
        LALRState(set(), index)


@pytest.mark.parametrize("index, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_index_that_cannot_be_converted(index, error):
    with pytest.raises(error):
        LR0State(set(), index)


# ----- construction errors ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda i: LR0State(), "__init__() takes at least 1 positional argument (0 given)"),
        (lambda i: LR0State(set(), 0, 0), "__init__() takes at most 2 positional arguments (3 given)"),
        (lambda i: LR1State(set(), number=1), "__init__() got an unexpected keyword argument 'number'"),
        (lambda i: LR0State(set(), "1"), "Argument 'index' has incorrect type (expected int, got str)"),
        (lambda i: LR0State([], "1"), "Argument 'index' has incorrect type (expected int, got str)"),
        (lambda i: LR0State(set(), None), "Argument 'index' has incorrect type (expected int, got NoneType)"),
        (lambda i: LR0State(frozenset()), "Argument 'items' has incorrect type (expected set, got frozenset)"),
        (lambda i: LR1State(list(i["lr1"])), "Argument 'items' has incorrect type (expected set, got list)"),
        (lambda i: LALRState(None), "Argument 'items' has incorrect type (expected set, got NoneType)"),
        (lambda i: LR0State([], 2**40), "Argument 'items' has incorrect type (expected set, got list)"),
        (lambda i: LR0State({1}), "Cannot convert int to tavrik.parser.veskol.LR0Item"),
        (lambda i: LR0State({None}), "Cannot convert NoneType to tavrik.parser.veskol.LR0Item"),
        (lambda i: LR1State({i["lr0"][0]}),
         "Cannot convert tavrik.parser.veskol.LR0Item to tavrik.parser.kestrafe.LR1Item"),
        (lambda i: LR1State({i["lalr"][0]}),
         "Cannot convert tavrik.parser.orrimet.LALRItem to tavrik.parser.kestrafe.LR1Item"),
        (lambda i: LALRState({i["lr1"][0]}),
         "Cannot convert tavrik.parser.kestrafe.LR1Item to tavrik.parser.orrimet.LALRItem"),
        (lambda i: LALRState({i["lalr"][0], "x"}, 2**40), "Cannot convert str to tavrik.parser.orrimet.LALRItem"),
    ],
)
def test_construction_errors(items, make, message):
    with pytest.raises(TypeError) as err:
        make(items)
    assert str(err.value) == message


def test_set_subclass_is_refused():
    class MySet(set):
        pass

    with pytest.raises(TypeError, match=r"^Argument 'items' has incorrect type \(expected set, got .*MySet\)$"):
        LR0State(MySet())


def test_lr1_items_are_lr0_state_members(items):
    assert LR0State(set(items["lr1"]) | set(items["lalr"]), 1).items == set(items["lr1"]) | set(items["lalr"])


@pytest.mark.filterwarnings("ignore:nanobind")
def test_states_are_immutable(items):
    state = LR0State(set(items["lr0"]), 2)
    for name in ("items", "index", "id"):
        with pytest.raises(AttributeError):
            setattr(state, name, None)
    with pytest.raises(TypeError):
        state.__init__(set(), 9)
    assert state.index == 2 and state.items == set(items["lr0"])


def test_uninitialised_state_is_refused_not_crashed(items):
    blank = LR0State.__new__(LR0State)
    with pytest.raises(TypeError):
        hash(blank)
    assert blank != LR0State(set())


def test_cycle_through_a_state_is_collected(g):
    import gc
    import weakref

    class Tagged(LR0Item):
        pass

    item = Tagged(g.E, [], [g.T])
    state = LR0State({item})
    item.state = state  # state -> item -> its dict -> state
    probe = weakref.ref(item)
    del item, state
    gc.collect()
    assert probe() is None
