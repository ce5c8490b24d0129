import operator

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tavrik.analysis.enums import ErrorType
from tavrik.analysis.error import (
    Error,
    LexicalError,
    RuntimeError,
    SemanticError,
    SyntaxError,
)
from tavrik.common.enums import TokenType

KIND = "type_ must be a member of ErrorType"

KINDS = [
    (LexicalError, ErrorType.LEXICAL),
    (SyntaxError, ErrorType.SYNTAX),
    (SemanticError, ErrorType.SEMANTIC),
    (RuntimeError, ErrorType.RUNTIME),
]


def make_kind(cls, msg, line, column, stack_trace=None):
    if cls is RuntimeError:
        return RuntimeError(stack_trace, line, column, msg)
    return cls(msg, line, column)


class Tok(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    SYNTAX = "SYNTAX"


class StrSub(str):
    pass


# ----- ErrorType ---------------------------------------------------------------------------


def test_error_type_members_names_and_display_texts():
    assert [m.name for m in ErrorType] == ["LEXICAL", "SYNTAX", "SEMANTIC", "RUNTIME"]
    for member in ErrorType:
        assert ErrorType[member.name] is member
        assert f"{member}" == str(member) == format(member, "") == member.name
        assert member == member.name  # each member is the text of its own name


@pytest.mark.parametrize(
    "value, contained",
    [
        ("LEXICAL", True),
        ("RUNTIME", True),
        (ErrorType.SYNTAX, True),
        (StrSub("SEMANTIC"), True),
        ("lexical", False),
        ("", False),
        ("ERROR", False),
        (Tok.INVALID_TOKEN, False),
        (1, False),
        (None, False),
    ],
)
def test_error_type_containment(value, contained):
    assert (value in ErrorType) is contained


# ----- construction and values -------------------------------------------------------------


def test_member_and_name_give_equal_diagnostics(ref_text_hash):
    by_member = Error(ErrorType.SYNTAX, 3, 7, "m")
    by_name = Error("SYNTAX", 3, 7, "m")
    assert by_member == by_name and hash(by_member) == hash(by_name)
    assert hash(by_name) == ref_text_hash("SYNTAX-3-7-m")
    assert by_member.type is ErrorType.SYNTAX and by_name.type is ErrorType.SYNTAX
    # Any text counts as a text, an instance of a text subclass included.
    assert Error(StrSub("SYNTAX"), 3, 7, "m").type is ErrorType.SYNTAX
    assert Error(Tok.SYNTAX, 3, 7, "m") == by_name


def test_any_text_naming_a_kind_hashes_like_the_name():
    # A text-valued member of another enumeration whose content names a kind resolves to
    # that kind, so it must hash like the kind's name or equal values would hash apart.
    class Odd(TokenType):
        LOOKS_ODD = "SYNTAX"

    odd, plain = Error(Odd.LOOKS_ODD, 1, 1, "m"), Error("SYNTAX", 1, 1, "m")
    assert odd.type is ErrorType.SYNTAX
    assert odd == plain and hash(odd) == hash(plain)


def test_properties_and_texts(ref_text_hash):
    e = LexicalError("Invalid token", 3, 7)
    assert (e.type, e.line, e.column) == (ErrorType.LEXICAL, 3, 7)
    assert e.message == "LEXICAL ERROR at line 3, column 7: Invalid token"
    assert str(e) == repr(e) == e.message
    assert hash(e) == ref_text_hash("LEXICAL-3-7-Invalid token")
    # The message text alone is not exposed.
    assert not any(hasattr(e, name) for name in ("msg", "_msg"))


def test_semantic_error_printed_text():
    e = SemanticError("x", 10, 2)
    assert str(e) == repr(e) == "SEMANTIC ERROR at line 10, column 2: x"


@pytest.mark.parametrize("cls, kind", KINDS)
def test_kinds_fix_their_kind_and_equal_a_plain_error(cls, kind, ref_text_hash):
    e = make_kind(cls, "boom", 4, 5, stack_trace=[])
    plain = Error(kind, 4, 5, "boom")
    assert e.type is kind
    assert isinstance(e, Error)
    assert e == plain and plain == e
    assert hash(e) == hash(plain) == ref_text_hash(f"{kind.name}-4-5-boom")
    assert len({e, plain}) == 1
    assert str(e) == f"{kind.name} ERROR at line 4, column 5: boom"


@pytest.mark.parametrize("cls, kind", KINDS)
def test_keyword_arguments(cls, kind):
    if cls is RuntimeError:
        e = RuntimeError(msg="m", column=2, line=1, stack_trace=None)
    else:
        e = cls(column=2, msg="m", line=1)
    assert e == Error(line=1, msg="m", type_=kind.name, column=2)


def test_negative_positions_and_absent_message(ref_text_hash):
    e = LexicalError(None, -1, -(2**31))
    assert str(e) == f"LEXICAL ERROR at line -1, column {-(2**31)}: None"
    assert hash(e) == ref_text_hash(f"LEXICAL-{-1}-{-(2**31)}-None")
    assert "at line -1" in e.message


@given(
    kind=st.sampled_from(list(ErrorType)),
    line=st.integers(-(2**31), 2**31 - 1),
    column=st.integers(-(2**31), 2**31 - 1),
    msg=st.one_of(st.none(), st.text()),
)
def test_hash_and_text_for_any_value(ref_text_hash, kind, line, column, msg):
    e = Error(kind.name, line, column, msg)
    expected = ref_text_hash(f"{kind.name}-{line}-{column}-{msg}")
    assert hash(e) == (-2 if expected == -1 else expected)
    assert str(e) == f"{kind.name} ERROR at line {line}, column {column}: {msg}"
    assert e == Error(kind, line, column, msg)


def test_absent_message_differs_from_the_text_none():
    none, text = SyntaxError(None, 1, 1), SyntaxError("None", 1, 1)
    assert none != text and text != none
    assert hash(none) == hash(text)
    assert none == SyntaxError(None, 1, 1)


@pytest.mark.parametrize(
    "other",
    [
        SyntaxError("m", 1, 2),  # other kind
        LexicalError("m", 2, 2),  # other line
        LexicalError("m", 1, 3),  # other column
        LexicalError("n", 1, 2),  # other message
        LexicalError(None, 1, 2),
    ],
)
def test_any_difference_makes_unequal(other):
    e = LexicalError("m", 1, 2)
    assert e != other and not e == other


@pytest.mark.parametrize("other", ["LEXICAL ERROR at line 1, column 2: m", None, 1, ErrorType.LEXICAL])
def test_never_equal_to_a_non_error(other):
    e = LexicalError("m", 1, 2)
    assert (e == other) is False and (other == e) is False
    assert (e != other) is True
    assert e.__eq__(other) is False


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_ordering_is_not_supported(op):
    with pytest.raises(TypeError):
        op(SyntaxError("a", 1, 1), SyntaxError("b", 1, 1))


@pytest.mark.parametrize("name", ["type", "line", "column", "message"])
def test_properties_are_read_only(name):
    e = SyntaxError("m", 1, 1)
    with pytest.raises(AttributeError):
        setattr(e, name, 5)


def test_runtime_error_stack_trace_is_the_list_given():
    trace = ["frame 1"]
    e = RuntimeError(trace, 1, 2, "m")
    assert e.stack_trace is trace
    trace.append("frame 2")
    assert e.stack_trace == ["frame 1", "frame 2"]
    assert RuntimeError(None, 1, 2, "m").stack_trace is None


def test_stack_trace_takes_no_part_in_the_value():
    a, b = RuntimeError(["x"], 1, 2, "m"), RuntimeError(None, 1, 2, "m")
    assert a == b and hash(a) == hash(b) and str(a) == str(b)


def test_stored_hash_of_minus_one_is_reported_as_minus_two(ref_text_hash):
    # "LEXICAL-0-0-x889430672" happens to hash to -1, which the host reserves.
    assert ref_text_hash("LEXICAL-0-0-x889430672") == -1
    e = LexicalError("x889430672", 0, 0)
    assert hash(e) == -2
    assert e in {e} and {e: 1}[Error("LEXICAL", 0, 0, "x889430672")] == 1


# ----- failures ----------------------------------------------------------------------------


@pytest.mark.parametrize("type_", ["syntax", "", "ERROR", Tok.INVALID_TOKEN])
def test_kind_text_naming_no_member_is_a_value_error(type_):
    with pytest.raises(ValueError) as e:
        Error(type_, 1, 1, "m")
    assert str(e.value) == KIND


@pytest.mark.parametrize("type_", [3, None, b"SYNTAX", 1.5, ErrorType])
def test_kind_neither_text_nor_member_is_a_type_error(type_):
    with pytest.raises(TypeError) as e:
        Error(type_, 1, 1, "m")
    assert str(e.value) == KIND


@pytest.mark.parametrize(
    "msg, got", [(5, "int"), (b"m", "bytes"), (StrSub("m"), "StrSub"), (ErrorType.SYNTAX, "ErrorType")]
)
@pytest.mark.parametrize("cls", [Error, LexicalError, SyntaxError, SemanticError, RuntimeError])
def test_message_must_be_exactly_str_or_none(cls, msg, got):
    with pytest.raises(TypeError) as e:
        if cls is Error:
            Error("SYNTAX", 1, 1, msg)
        else:
            make_kind(cls, msg, 1, 1)
    assert str(e.value) == f"Argument 'msg' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("trace, got", [((), "tuple"), ("abc", "str"), (type("L", (list,), {})(), "L")])
def test_stack_trace_must_be_exactly_a_list_or_none(trace, got):
    with pytest.raises(TypeError) as e:
        RuntimeError(trace, 1, 1, "m")
    assert str(e.value) == f"Argument 'stack_trace' has incorrect type (expected list, got {got})"


@pytest.mark.parametrize(
    "call, exc, match",
    [
        # binding, line, column, message, kind
        (lambda: Error(3, "x", 2**40, 5), TypeError, "Argument 'line'"),
        (lambda: Error(3, 0, 2**31, 5), OverflowError, "value too large to convert to int"),
        (lambda: Error(3, 0, -(2**31) - 1, 5), OverflowError, "value too large to convert to int"),
        (lambda: Error(3, 0, 0, 5), TypeError, "Argument 'msg'"),
        (lambda: Error(3, 0, 0, "m"), TypeError, KIND),
        # the message is hashed before the kind is resolved
        (lambda: Error(3, 0, 0, "\ud800"), UnicodeEncodeError, None),
        (lambda: Error("\ud800", 0, 0, "m"), UnicodeEncodeError, None),
        (lambda: LexicalError(5, "x", 0), TypeError, "Argument 'line'"),
        (lambda: LexicalError(5, 0, None), TypeError, "Argument 'column'"),
        (lambda: SemanticError("\udc80", 0, 0), UnicodeEncodeError, None),
        # RuntimeError: line, column, stack trace, message
        (lambda: RuntimeError(5, "x", 0, 5), TypeError, "Argument 'line'"),
        (lambda: RuntimeError(5, 0, 0, 5), TypeError, "Argument 'stack_trace'"),
        (lambda: RuntimeError(None, 0, 0, 5), TypeError, "Argument 'msg'"),
    ],
)
def test_order_of_checks(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


@pytest.mark.parametrize(
    "value, expected", [(True, 1), (3.99, 3), (-3.99, -3), (2**31 - 1, 2**31 - 1), (-(2**31), -(2**31))]
)
def test_positions_use_host_integer_conversion(value, expected):
    e = SyntaxError("m", value, value)
    assert (e.line, e.column) == (expected, expected)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Error("SYNTAX", 1, 2), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda: Error("SYNTAX", 1, 2, "m", 5), "__init__() takes exactly 4 positional arguments (5 given)"),
        (lambda: Error("SYNTAX", 1, 2, message="m"), "__init__() got an unexpected keyword argument 'message'"),
        (lambda: Error("SYNTAX", 1, 2, "m", type="x"), "__init__() got an unexpected keyword argument 'type'"),
        (lambda: LexicalError("m", 1), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: SyntaxError(), "__init__() takes exactly 3 positional arguments (0 given)"),
        (lambda: SemanticError("m", 1, 2, msg="m"), "__init__() got multiple values for keyword argument 'msg'"),
        (lambda: RuntimeError([], 1, 2), "__init__() takes exactly 4 positional arguments (3 given)"),
    ],
)
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ----- host subclasses ---------------------------------------------------------------------


def test_printed_text_follows_a_redefined_message():
    class Custom(SyntaxError):
        @property
        def message(self):
            return "custom: " + super().message

    e = Custom("m", 1, 2)
    assert str(e) == repr(e) == "custom: SYNTAX ERROR at line 1, column 2: m"
    assert e == SyntaxError("m", 1, 2)

    class Broken(SyntaxError):
        message = 42

    with pytest.raises(TypeError, match=r"__str__ returned non-string \(type int\)"):
        str(Broken("m", 1, 2))
    with pytest.raises(TypeError, match=r"__repr__ returned non-string \(type int\)"):
        repr(Broken("m", 1, 2))


def test_subclass_keeps_attributes():
    class Located(LexicalError):
        def __init__(self, msg, line, column, source):
            super().__init__(msg, line, column)
            self.source = source

    e = Located("m", 1, 2, "file.txt")
    assert e.source == "file.txt"
    assert e == LexicalError("m", 1, 2)


@pytest.mark.parametrize("cls, kind", KINDS)
def test_base_constructor_on_a_kind_instance(cls, kind):
    # A subclass of a kind may run the Error constructor directly, with any kind.
    class Direct(cls):
        def __init__(self):
            Error.__init__(self, "SEMANTIC", 1, 2, "m")

    e = Direct()
    assert e.type is ErrorType.SEMANTIC
    assert e == SemanticError("m", 1, 2)
    if cls is RuntimeError:
        assert e.stack_trace is None


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_subclass_that_skips_the_constructor_gets_python_errors():
    class Lazy(Error):
        def __init__(self):
            pass

    e = Lazy()
    for action in (lambda: hash(e), lambda: e == e, lambda: str(e), lambda: e.type):
        with pytest.raises(TypeError):
            action()
    # Running the constructor later makes it a complete value.
    Error.__init__(e, "SYNTAX", 1, 2, "m")
    assert e == SyntaxError("m", 1, 2)


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_diagnostic_cannot_be_initialised_twice():
    e = SyntaxError("m", 1, 2)
    with pytest.raises(TypeError):
        Error.__init__(e, "LEXICAL", 5, 5, "n")
    assert e == SyntaxError("m", 1, 2)


# ----- garbage collection and leaks --------------------------------------------------------


def test_cycle_through_the_stack_trace_is_collected(assert_collected):
    def build(marker):
        trace = [marker]
        trace.append(RuntimeError(trace, 1, 1, "m"))

    assert_collected(build)


def test_failing_constructors_leak_nothing(assert_no_ref_leak):
    msg = "".join(["leak", "-msg"])
    trace = []
    assert_no_ref_leak(lambda: Error("bogus", 0, 0, msg), msg)
    assert_no_ref_leak(lambda: Error(None, 0, 0, msg), msg)
    assert_no_ref_leak(lambda: RuntimeError(trace, 0, 0, 5), trace)
    assert_no_ref_leak(lambda: RuntimeError(trace, 0, 2**40, msg), trace, msg)
    assert_no_ref_leak(lambda: LexicalError(msg, 0, 0, extra=trace), msg, trace)


def test_values_release_what_they_hold():
    import sys

    msg = "".join(["held", "-msg"])
    trace = []
    base = sys.getrefcount(msg), sys.getrefcount(trace)
    errors = [RuntimeError(trace, 1, 1, msg) for _ in range(50)]
    assert sys.getrefcount(trace) == base[1] + 50
    del errors
    assert (sys.getrefcount(msg), sys.getrefcount(trace)) == base
