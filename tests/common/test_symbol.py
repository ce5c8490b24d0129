import enum

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tavrik.common.types import AST, Symbol

EPSILON_RULE = "A symbol only can be epsilon if its a terminal symbol"


# ----- text_hash ---------------------------------------------------------------------------


def test_reference_hash_of_abc(ref_text_hash):
    assert ref_text_hash("abc") == -1895706646


@pytest.mark.parametrize(
    "args, kwargs, hash_text",
    [
        (("E",), {}, "E-False-False"),
        (("a", True), {}, "a-True-False"),
        ((None, True, True), {}, "None-True-True"),
        (("",), {}, "-False-False"),
        ((), {"symbol": "a", "is_epsilon": True, "is_terminal": True}, "a-True-True"),
        # Non-ASCII texts are hashed as their UTF-8 bytes.
        (("é→𝔸",), {"is_terminal": 1}, "é→𝔸-True-False"),
    ],
)
def test_hash_is_text_hash_of_hash_text(ref_text_hash, args, kwargs, hash_text):
    assert hash(Symbol(*args, **kwargs)) == ref_text_hash(hash_text)


@given(text=st.one_of(st.none(), st.text()), terminal=st.booleans(), epsilon=st.booleans())
def test_hash_matches_the_reference_for_any_text(ref_text_hash, text, terminal, epsilon):
    epsilon = epsilon and terminal
    s = Symbol(text, terminal, epsilon)
    expected = ref_text_hash(f"{text}-{terminal}-{epsilon}")
    assert hash(s) == (-2 if expected == -1 else expected)
    assert s == Symbol(text, terminal, epsilon)
    assert s.symbol == text


def test_stored_hash_of_minus_one_is_reported_as_minus_two(ref_text_hash):
    # "x4023287677-False-False" happens to hash to -1, which the host reserves.
    assert ref_text_hash("x4023287677-False-False") == -1
    s = Symbol("x4023287677")
    assert hash(s) == -2
    assert {s: 1}[Symbol("x4023287677")] == 1
    assert hash(Symbol("x4023287677", True)) != -2


def test_hash_is_the_same_in_every_run():
    # A literal: the value must not depend on the process (no salted host hash).
    assert hash(Symbol("E")) == 1752603002


# ----- constructor -------------------------------------------------------------------------


def test_properties():
    s = Symbol("a", True, True)
    assert (s.symbol, s.is_terminal, s.is_epsilon) == ("a", True, True)
    n = Symbol(None)
    assert (n.symbol, n.is_terminal, n.is_epsilon) == (None, False, False)
    assert type(s.is_terminal) is bool


@pytest.mark.parametrize("name", ["symbol", "is_terminal", "is_epsilon"])
def test_properties_are_read_only(name):
    s = Symbol("a")
    with pytest.raises(AttributeError):
        setattr(s, name, "b")
    assert s == Symbol("a")


@pytest.mark.parametrize(
    "flags, terminal, epsilon",
    [
        ((1, 0), True, False),
        (([], ""), False, False),
        (("x", [0]), True, True),
        ((True, False), True, False),
        ((None, None), False, False),
    ],
)
def test_flags_are_taken_by_truth_value(flags, terminal, epsilon):
    s = Symbol("a", *flags)
    assert (s.is_terminal, s.is_epsilon) == (terminal, epsilon)


def test_failing_truth_test_propagates():
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    with pytest.raises(ZeroDivisionError, match="no truth"):
        Symbol("a", Bad())
    # The flags are read before the text is tested.
    with pytest.raises(ZeroDivisionError):
        Symbol(1, True, Bad())


def test_epsilon_needs_terminal():
    with pytest.raises(ValueError) as e:
        Symbol("a", False, True)
    assert str(e.value) == EPSILON_RULE
    assert Symbol("a", True, True).is_epsilon
    assert Symbol(None, True, True).symbol is None


class _TextEnum(str, enum.Enum):
    A = "a"


class _TextSub(str):
    pass


@pytest.mark.parametrize(
    "value, got",
    [
        (1, "int"),
        (b"a", "bytes"),
        (_TextSub("a"), "_TextSub"),
        (_TextEnum.A, "_TextEnum"),
        (Symbol("a"), "tavrik.common.types.Symbol"),
    ],
)
def test_text_must_be_exactly_str_or_none(value, got):
    with pytest.raises(TypeError) as e:
        Symbol(value)
    assert str(e.value) == f"Argument 'symbol' has incorrect type (expected str, got {got})"


def test_text_type_is_tested_before_the_epsilon_rule():
    with pytest.raises(TypeError, match="Argument 'symbol'"):
        Symbol(1, False, True)


def test_unencodable_text_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        Symbol("a\ud800")
    # The text is hashed before the epsilon rule is applied.
    with pytest.raises(UnicodeEncodeError):
        Symbol("\udfff", False, True)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes at least 1 positional argument (0 given)"),
        (("a", 1, 0, 0), {}, "__init__() takes at most 3 positional arguments (4 given)"),
        (("a",), {"terminal": True}, "__init__() got an unexpected keyword argument 'terminal'"),
        (("a",), {"symbol": "b"}, "__init__() got multiple values for keyword argument 'symbol'"),
        (("a", 1), {"is_terminal": 1}, "__init__() got multiple values for keyword argument 'is_terminal'"),
        ((), {"is_terminal": True}, "__init__() takes at least 1 positional argument (0 given)"),
    ],
)
def test_wrong_calls(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        Symbol(*args, **kwargs)
    assert str(e.value) == message


def test_keyword_arguments():
    assert Symbol(symbol="a", is_terminal=True) == Symbol("a", True)
    assert Symbol("a", is_epsilon=True, is_terminal=True) == Symbol("a", True, True)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_symbol_cannot_be_initialised_twice():
    s = Symbol("a")
    with pytest.raises(TypeError):
        Symbol.__init__(s, "b", True)
    assert (s.symbol, s.is_terminal) == ("a", False)


# ----- equality, hash, ordering ------------------------------------------------------------


def test_default_flags_equal_explicit_false_and_differ_from_terminal():
    a, b, t = Symbol("a"), Symbol("a", False, False), Symbol("a", True)
    assert a == b and not a != b and hash(a) == hash(b)
    assert a != t and not a == t
    assert Symbol("a", True) != Symbol("a", True, True)
    assert Symbol("a") != Symbol("b")
    assert len({a, b, t}) == 2


def test_absent_text_and_the_text_none_share_a_hash_but_differ(ref_text_hash):
    none, text = Symbol(None), Symbol("None")
    assert hash(none) == hash(text) == ref_text_hash("None-False-False")
    assert none != text and text != none
    assert Symbol(None) == Symbol(None)


class _AlwaysEqual:
    def __eq__(self, other):
        return True

    def __ne__(self, other):
        return False

    __hash__ = object.__hash__


@pytest.mark.parametrize("other", ["a", None, 1, _AlwaysEqual(), AST(None, 0, 0)])
def test_never_equal_to_a_non_symbol(other):
    s = Symbol("a")
    assert (s == other) is False
    assert (s != other) is True
    # The comparison is answered, never handed to the other operand.
    assert s.__eq__(other) is False
    assert s.__ne__(other) is True


def test_a_text_never_equals_a_symbol_from_either_side():
    assert ("a" == Symbol("a")) is False
    assert ("a" != Symbol("a")) is True


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_supported(op):
    import operator

    with pytest.raises(TypeError):
        getattr(operator, op)(Symbol("a"), Symbol("b"))


def test_symbols_key_maps_by_value():
    d = {Symbol("a", True): 1}
    assert d[Symbol("a", True)] == 1
    assert Symbol("a") not in d


# ----- printed text ------------------------------------------------------------------------


@pytest.mark.parametrize("text", ["a", "", "E'", "é"])
def test_printed_text_and_repr_are_the_text(text):
    s = Symbol(text, True)
    assert str(s) == repr(s) == text
    assert f"{s}" == text


def test_symbol_without_text_has_no_printed_text():
    s = Symbol(None, True, True)
    with pytest.raises(TypeError):
        str(s)
    with pytest.raises(TypeError):
        repr(s)
    # Everything else works.
    assert s.symbol is None
    assert s == Symbol(None, True, True)
    hash(s)


# ----- host subclasses ---------------------------------------------------------------------


def test_subclass_keeps_its_attributes_and_compares_by_value():
    class Named(Symbol):
        def __init__(self, text, note):
            super().__init__(text, is_terminal=True)
            self.note = note

    s = Named("a", "first")
    assert s.note == "first"
    s.note = "second"
    assert s.note == "second"
    assert s == Symbol("a", True) and Symbol("a", True) == s
    assert hash(s) == hash(Symbol("a", True))
    assert AST(s, 0, 0).symbol is s


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_subclass_that_skips_the_constructor_gets_python_errors():
    class Lazy(Symbol):
        def __init__(self):
            pass

    s = Lazy()
    with pytest.raises(TypeError):
        hash(s)
    with pytest.raises(TypeError):
        s == Symbol("a")  # noqa: B015
    with pytest.raises(TypeError):
        s.symbol  # noqa: B018
    with pytest.raises(TypeError):
        str(s)
    with pytest.raises(TypeError, match="not initialized"):
        AST(s, 0, 0)


# ----- resources ---------------------------------------------------------------------------


def test_failing_constructors_leak_nothing(assert_no_ref_leak):
    text = "".join(["leak", "-check"])
    flag = object()
    assert_no_ref_leak(lambda: Symbol(text, False, flag), text, flag)
    assert_no_ref_leak(lambda: Symbol(text, bogus=flag), text, flag)
    assert_no_ref_leak(lambda: Symbol(flag, True), flag)
