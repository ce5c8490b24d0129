import collections

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tavrik.common.table import Table

ALL_STR = "All values must be strings"


class TupleSub(tuple):
    pass


class StrSub(str):
    pass


class DictSub(dict):
    pass


@pytest.fixture
def table():
    t = Table()
    t[("q0", "a")] = "q1"
    t[("q1", "b")] = "q2"
    return t


def contents(t):
    return t.to_dict()


# ----- main paths --------------------------------------------------------------------------


def test_store_and_read_back():
    t = Table()
    t[("q0", "a")] = "q1"
    assert t[("q0", "a")] == "q1"
    assert t.entries == [("q0", "a")]
    assert t.values == ["q1"]
    assert t.items == [("q0", "a", "q1")]
    assert t.to_dict() == {("q0", "a"): "q1"}


def test_empty_table():
    t = Table()
    assert (t.entries, t.values, t.items, t.to_dict()) == ([], [], [], {})


def test_views_are_new_lists_in_insertion_order(table):
    table[("q0", "a")] = "q9"  # replacing keeps the position
    table[("p", "c")] = "q0"
    assert table.entries == [("q0", "a"), ("q1", "b"), ("p", "c")]
    assert table.values == ["q9", "q2", "q0"]
    assert table.items == [("q0", "a", "q9"), ("q1", "b", "q2"), ("p", "c", "q0")]
    assert list(table.to_dict()) == table.entries
    assert table.entries is not table.entries
    assert table.to_dict() is not table.to_dict()
    table.entries.clear()
    table.to_dict().clear()
    assert len(table.values) == 3


def test_table_keeps_the_key_objects_given():
    t = Table()
    first = ("q" + str(0), "a")
    t[first] = "q1"
    t[("q0", "a")] = "q2"  # an equal key replaces the value, not the key
    assert t.entries[0] is first
    assert t.values == ["q2"]
    # to_dict makes new pairs
    (key,) = t.to_dict()
    assert key == first and key is not first


def test_missing_entry_is_a_key_error_carrying_the_pair():
    t = Table()
    with pytest.raises(KeyError) as e:
        t[("q0", "a")]
    assert e.value.args == (("q0", "a"),)
    # The length of the pair is not checked on reading: it simply is not found.
    with pytest.raises(KeyError) as e:
        t[("q0",)]
    assert e.value.args == (("q0",),)


def test_delete(table):
    del table[("q0", "a")]
    assert table.entries == [("q1", "b")]
    with pytest.raises(KeyError) as e:
        del table[("q0", "a")]
    assert e.value.args == (("q0", "a"),)


def test_table_is_not_a_container(table):
    with pytest.raises(TypeError):
        len(table)
    with pytest.raises(TypeError):
        ("q0", "a") in table  # noqa: B015
    with pytest.raises(TypeError):
        iter(table)


# ----- checked access ----------------------------------------------------------------------


@pytest.mark.parametrize(
    "coord, got",
    [(["q0", "a"], "list"), (None, "NoneType"), (3, "int"), (TupleSub(("q0", "a")), "TupleSub"), ("q0", "str")],
)
def test_coord_must_be_exactly_a_tuple(table, coord, got):
    message = f"Argument 'coord' has incorrect type (expected tuple, got {got})"
    before = contents(table)
    with pytest.raises(TypeError) as e:
        table[coord]
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        table[coord] = "q1"
    assert str(e.value) == message
    with pytest.raises(TypeError) as e:
        del table[coord]
    assert str(e.value) == message
    assert contents(table) == before


@pytest.mark.parametrize(
    "coord, value, exc, message",
    [
        # the value is tested before the key's length and items
        (("q0", "a"), 5, TypeError, "Argument 'value' has incorrect type (expected str, got int)"),
        (("q0",), 5, TypeError, "Argument 'value' has incorrect type (expected str, got int)"),
        ((1, "a"), None, TypeError, "Argument 'value' has incorrect type (expected str, got NoneType)"),
        (("q0", "a"), StrSub("q1"), TypeError, "Argument 'value' has incorrect type (expected str, got StrSub)"),
        # then the length
        (("q0",), "q1", ValueError, ""),
        (("q0", "a", "b"), "q1", ValueError, ""),
        ((), "q1", ValueError, ""),
        # then the first item, then the second
        ((1, "a"), "q1", TypeError, "Expected str, got int"),
        ((1, None), "q1", TypeError, "Expected str, got int"),
        ((None, 1), "q1", ValueError, ALL_STR),
        (("q0", None), "q1", ValueError, ALL_STR),
        (("q0", 1.5), "q1", TypeError, "Expected str, got float"),
        ((StrSub("q0"), "a"), "q1", TypeError, "Expected str, got StrSub"),
    ],
)
def test_checked_store(table, coord, value, exc, message):
    before = contents(table)
    with pytest.raises(exc) as e:
        table[coord] = value
    assert str(e.value) == message
    if exc is ValueError and not message:
        assert e.value.args == ()
    assert contents(table) == before


@pytest.mark.parametrize(
    "coord, exc, message",
    [
        (("q0",), ValueError, ""),
        (("q0", "a", "x"), ValueError, ""),
        ((1, "a"), TypeError, "Expected str, got int"),
        ((None, 1), ValueError, ALL_STR),
        (("q0", None), ValueError, ALL_STR),
        (("q0", b"a"), TypeError, "Expected str, got bytes"),
    ],
)
def test_checked_delete(table, coord, exc, message):
    before = contents(table)
    with pytest.raises(exc) as e:
        del table[coord]
    assert str(e.value) == message
    assert contents(table) == before


def test_unhashable_key_is_refused_without_change(table):
    with pytest.raises(TypeError):
        table[(["q0"], "a")]
    assert len(table.entries) == 2


# ----- plain-map conversions ---------------------------------------------------------------


def test_from_dict_keeps_existing_entries_and_replaces_equal_keys(table):
    table.from_dict({("q0", "a"): "q5", ("q2", "c"): "q0"})
    assert table.to_dict() == {("q0", "a"): "q5", ("q1", "b"): "q2", ("q2", "c"): "q0"}
    assert table.from_dict(data={}) is None


@given(st.dictionaries(st.tuples(st.text(max_size=3), st.text(max_size=3)), st.text(max_size=3), max_size=20))
def test_plain_map_round_trip(data):
    t = Table()
    t.from_dict(data)
    assert t.to_dict() == data
    assert list(t.to_dict()) == list(data)
    assert t.items == [(a, b, v) for (a, b), v in data.items()]
    for key, value in data.items():
        assert t[key] == value
    other = Table()
    for key, value in data.items():
        other[key] = value
    assert other.to_dict() == data


def test_from_dict_checks_only_the_types_of_keys_and_values():
    t = Table()
    t.from_dict({None: "x", ("a",): None, ("a", "b", "c"): "y", (1, 2): "z"})
    assert t.entries == [None, ("a",), ("a", "b", "c"), (1, 2)]
    assert t.values == ["x", None, "y", "z"]


@pytest.mark.parametrize(
    "data, message",
    [
        ({("q0", "a"): 5}, "Expected str, got int"),
        ({("q0", "a"): StrSub("q1")}, "Expected str, got StrSub"),
        ({"q0": "q1"}, "Expected tuple, got str"),
        ({TupleSub(("q0", "a")): "q1"}, "Expected tuple, got TupleSub"),
    ],
)
def test_from_dict_type_errors(data, message):
    t = Table()
    with pytest.raises(TypeError) as e:
        t.from_dict(data)
    assert str(e.value) == message


def test_from_dict_stops_at_the_first_bad_entry():
    t = Table()
    with pytest.raises(TypeError, match="Expected str, got int"):
        t.from_dict({("a", "b"): "c", ("d", "e"): 1, ("f", "g"): "h"})
    assert t.to_dict() == {("a", "b"): "c"}


@pytest.mark.parametrize(
    "data, got",
    [([], "list"), (DictSub(), "DictSub"), (collections.OrderedDict(), "collections.OrderedDict"), (3, "int")],
)
def test_from_dict_needs_exactly_a_dict(data, got):
    with pytest.raises(TypeError) as e:
        Table().from_dict(data)
    assert str(e.value) == f"Argument 'data' has incorrect type (expected dict, got {got})"


def test_from_dict_of_none_is_an_attribute_error():
    with pytest.raises(AttributeError):
        Table().from_dict(None)


@pytest.mark.parametrize(
    "stored, exc",
    [
        ({None: "x"}, TypeError),
        ({("a",): "x"}, ValueError),
        ({(): "x"}, ValueError),
    ],
)
def test_to_dict_and_items_refuse_keys_that_are_not_pairs(stored, exc):
    t = Table()
    t.from_dict(stored)
    with pytest.raises(exc):
        t.to_dict()
    with pytest.raises(exc):
        t.items  # noqa: B018
    assert t.entries == list(stored)


def test_longer_keys_contribute_their_first_two_items():
    t = Table()
    t.from_dict({("a", "b", "c"): "x", ("d", "e"): None})
    assert t.to_dict() == {("a", "b"): "x", ("d", "e"): None}
    assert t.items == [("a", "b", "x"), ("d", "e", None)]


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Table(1), "__init__() takes no arguments (1 given)"),
        (lambda: Table(table={}), "__init__() takes no keyword arguments"),
        (lambda: Table().to_dict(1), "to_dict() takes no arguments (1 given)"),
        (lambda: Table().to_dict(data={}), "to_dict() takes no keyword arguments"),
        (lambda: Table().from_dict(), "from_dict() takes exactly 1 positional argument (0 given)"),
        (lambda: Table().from_dict({}, {}), "from_dict() takes exactly 1 positional argument (2 given)"),
        (lambda: Table().from_dict(table={}), "from_dict() got an unexpected keyword argument 'table'"),
        (lambda: Table().from_dict({}, data={}), "from_dict() got multiple values for keyword argument 'data'"),
    ],
)
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ----- host subclasses, garbage collection, leaks ------------------------------------------


def test_subclass_keeps_attributes_and_overrides_conversions():
    class Logged(Table):
        def __init__(self):
            super().__init__()
            self.log = []

        def to_dict(self):
            self.log.append("to_dict")
            return super().to_dict()

    t = Logged()
    t[("q0", "a")] = "q1"
    assert t.to_dict() == {("q0", "a"): "q1"}
    assert t.log == ["to_dict"]
    assert t[("q0", "a")] == "q1"


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_subclass_that_skips_the_constructor_gets_python_errors():
    class Lazy(Table):
        def __init__(self):
            pass

    t = Lazy()
    for action in (lambda: t[("a", "b")], lambda: t.__setitem__(("a", "b"), "c"), lambda: t.entries, t.to_dict):
        with pytest.raises(TypeError):
            action()


def test_cycle_through_the_map_is_collected(assert_collected):
    def build(marker):
        t = Table()
        t.from_dict({(t, marker): "x"})

    assert_collected(build)


def test_failing_operations_leak_nothing(assert_no_ref_leak):
    t = Table()
    value = "".join(["leak", "-value"])
    coord = ("q0", "".join(["leak", "-sym"]))
    short = (value,)
    assert_no_ref_leak(lambda: t.__setitem__(short, value), short, value)
    assert_no_ref_leak(lambda: t.__setitem__((None, value), value), value)
    assert_no_ref_leak(lambda: t[coord], coord)
    assert_no_ref_leak(lambda: t.__delitem__(coord), coord)
    assert_no_ref_leak(lambda: t.from_dict({coord: 1}), coord)


def test_stored_objects_are_released():
    import weakref

    class Key:
        pass

    t = Table()
    key = Key()
    t.from_dict({(key, "x"): "y"})
    r = weakref.ref(key)
    del key
    assert r() is not None
    del t
    assert r() is None
