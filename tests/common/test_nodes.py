import enum
import operator

import pytest

from tavrik.analysis.error import SyntaxError
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token

SIGN = "line and column must be non-negative values"
TOKEN_TYPE = "type_ parameter must be a subclass of TokenType"
OUT_OF_RANGE = "ASTListView index out of range"
OVERFLOW = "value too large to convert to int"


class Tok(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"
    PLUS = "PLUS"


class OtherEnum(str, enum.Enum):
    NUM = "NUM"


NUM = Symbol("NUM", True)
E = Symbol("E")


def make(cls, symbol=E, line=1, column=2):
    """A valid node of each class, with the given symbol and position."""
    if cls is AST:
        return AST(symbol, line, column)
    if cls is ErrorAST:
        return ErrorAST(symbol, line, column, set())
    return Token("42", Tok.NUM, symbol, line, column)


NODE_CLASSES = [AST, ErrorAST, Token]


# ----- TokenType ---------------------------------------------------------------------------


def test_token_type_enumerations():
    assert list(TokenType) == []
    assert issubclass(Tok, TokenType)
    assert Tok.INVALID_TOKEN == "INVALID_TOKEN"
    assert Tok.NUM == Tok.NUM and Tok.NUM != Tok.PLUS

    class Auto(TokenType):
        INVALID_TOKEN = enum.auto()
        WORD = enum.auto()

    assert Auto.INVALID_TOKEN == "INVALID_TOKEN" and Auto.WORD == "WORD"
    assert Token("w", Auto.WORD, None, 0, 0).type is Auto.WORD


# ----- construction ------------------------------------------------------------------------


def test_ast_properties():
    n = AST(E, 3, 4)
    assert (n.symbol, n.line, n.column, n.is_error) == (E, 3, 4, False)
    assert n.symbol is E  # the symbol object itself
    assert AST(symbol=None, column=0, line=0).symbol is None


def test_error_ast_properties():
    errors = {SyntaxError("x", 1, 1)}
    n = ErrorAST(E, 1, 2, errors)
    assert (n.symbol, n.line, n.column, n.is_error) == (E, 1, 2, True)
    assert ErrorAST(None, 0, 0, None).is_error
    # The errors are for the library only.
    assert not any(hasattr(n, name) for name in ("errors", "_errors"))


def test_token_properties():
    t = Token("42", Tok.NUM, NUM, 1, 5)
    assert (t.text, t.type, t.symbol, t.line, t.column, t.is_error) == ("42", Tok.NUM, NUM, 1, 5, False)
    assert t.type is Tok.NUM
    assert Token(None, Tok.NUM, None, 0, 0).text is None
    t = Token(column=1, line=1, symbol=NUM, type_=Tok.PLUS, text="+")
    assert (t.text, t.type) == ("+", Tok.PLUS)


@pytest.mark.parametrize("cls", NODE_CLASSES)
@pytest.mark.parametrize("name", ["symbol", "line", "column", "is_error"])
def test_node_properties_are_read_only(cls, name):
    with pytest.raises(AttributeError):
        setattr(make(cls), name, 1)


class _Index:
    def __index__(self):
        return 7


class _Int:
    def __int__(self):
        return 8


@pytest.mark.parametrize(
    "value, expected",
    [(0, 0), (True, 1), (False, 0), (2.9, 2), (_Index(), 7), (_Int(), 8), (2**31 - 1, 2**31 - 1)],
)
@pytest.mark.parametrize("cls", NODE_CLASSES)
def test_positions_use_host_integer_conversion(cls, value, expected):
    n = make(cls, line=value, column=value)
    assert (n.line, n.column) == (expected, expected)
    assert type(n.line) is int


@pytest.mark.parametrize("cls", NODE_CLASSES)
@pytest.mark.parametrize(
    "line, column, exc, message",
    [
        (-1, 0, ValueError, SIGN),
        (0, -(2**31), ValueError, SIGN),
        (2**31, 0, OverflowError, OVERFLOW),
        (0, -(2**31) - 1, OverflowError, OVERFLOW),
        (10**100, 0, OverflowError, OVERFLOW),
        (float(2**40), 0, OverflowError, OVERFLOW),
        ("1", 0, TypeError, "Argument 'line' has incorrect type (expected int, got str)"),
        (0, None, TypeError, "Argument 'column' has incorrect type (expected int, got NoneType)"),
        (0, [1], TypeError, "Argument 'column' has incorrect type (expected int, got list)"),
    ],
)
def test_bad_positions(cls, line, column, exc, message):
    with pytest.raises(exc) as e:
        make(cls, line=line, column=column)
    assert str(e.value) == message


def test_conversion_failures_of_the_position_object_propagate():
    class Broken:
        def __int__(self):
            raise ZeroDivisionError("broken")

    class NotInt:
        def __int__(self):
            return "7"

    with pytest.raises(ZeroDivisionError, match="broken"):
        AST(None, Broken(), 0)
    with pytest.raises(TypeError, match=r"__int__ returned non-int \(type str\)"):
        AST(None, 0, NotInt())
    with pytest.raises(ValueError):
        AST(None, float("nan"), 0)
    with pytest.raises(OverflowError):
        AST(None, float("inf"), 0)


@pytest.mark.parametrize("cls", NODE_CLASSES)
@pytest.mark.parametrize("symbol, got", [("E", "str"), (1, "int"), (AST(None, 0, 0), "tavrik.common.types.AST")])
def test_symbol_must_be_a_symbol_or_none(cls, symbol, got):
    with pytest.raises(TypeError) as e:
        make(cls, symbol=symbol)
    assert str(e.value) == f"Argument 'symbol' has incorrect type (expected tavrik.common.types.Symbol, got {got})"


@pytest.mark.parametrize(
    "call, exc, match",
    [
        # line, then column, then symbol, then the signs
        (lambda: AST(1, "x", 2**40), TypeError, "Argument 'line'"),
        (lambda: AST(1, 0, 2**40), OverflowError, OVERFLOW),
        (lambda: AST(1, -1, 0), TypeError, "Argument 'symbol'"),
        # ErrorAST: errors after symbol, before the signs
        (lambda: ErrorAST(1, -1, 0, []), TypeError, "Argument 'symbol'"),
        (lambda: ErrorAST(None, -1, 0, []), TypeError, "Argument 'errors'"),
        (lambda: ErrorAST(None, "x", 0, []), TypeError, "Argument 'line'"),
        # Token: line, column, text, symbol, type_, then the signs
        (lambda: Token(1, 2, 3, "x", 0), TypeError, "Argument 'line'"),
        (lambda: Token(1, 2, 3, 0, 0), TypeError, "Argument 'text'"),
        (lambda: Token("x", 2, 3, 0, 0), TypeError, "Argument 'symbol'"),
        (lambda: Token("x", 2, None, -1, -1), ValueError, TOKEN_TYPE),
        (lambda: Token("x", Tok.NUM, None, -1, 0), ValueError, SIGN),
    ],
)
def test_order_of_checks(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


@pytest.mark.parametrize(
    "errors, got", [([], "list"), (frozenset(), "frozenset"), (type("S", (set,), {})(), "S"), ({}, "dict")]
)
def test_error_ast_errors_must_be_exactly_a_set(errors, got):
    with pytest.raises(TypeError) as e:
        ErrorAST(None, 0, 0, errors)
    assert str(e.value) == f"Argument 'errors' has incorrect type (expected set, got {got})"


@pytest.mark.parametrize("text, got", [(42, "int"), (b"42", "bytes"), (OtherEnum.NUM, "OtherEnum")])
def test_token_text_must_be_exactly_str_or_none(text, got):
    with pytest.raises(TypeError) as e:
        Token(text, Tok.NUM, None, 0, 0)
    assert str(e.value) == f"Argument 'text' has incorrect type (expected str, got {got})"


@pytest.mark.parametrize("type_", ["NUM", "INVALID_TOKEN", 3, None, OtherEnum.NUM, Tok])
def test_token_type_must_be_a_token_type_member(type_):
    with pytest.raises(ValueError) as e:
        Token("42", type_, None, 0, 0)
    assert str(e.value) == TOKEN_TYPE


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: AST(), "__init__() takes exactly 3 positional arguments (0 given)"),
        (lambda: AST(None, 1), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: AST(None, 1, 2, 3), "__init__() takes exactly 3 positional arguments (4 given)"),
        (lambda: AST(None, line=1), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: AST(None, 1, 2, lines=3), "__init__() got an unexpected keyword argument 'lines'"),
        (lambda: AST(None, 1, 2, symbol=None), "__init__() got multiple values for keyword argument 'symbol'"),
        (lambda: ErrorAST(None, 1, 2), "__init__() takes exactly 4 positional arguments (3 given)"),
        (lambda: Token("x", Tok.NUM, None, 0), "__init__() takes exactly 5 positional arguments (4 given)"),
        (lambda: Token("x", Tok.NUM, None, 0, 0, type=Tok.NUM), "__init__() got an unexpected keyword argument 'type'"),
    ],
)
def test_wrong_calls(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# ----- children ----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [AST, ErrorAST])
def test_children_of_the_base_is_not_implemented(cls):
    with pytest.raises(NotImplementedError) as e:
        make(cls).children()
    assert e.value.args == ()

    class Leaf(cls):
        pass

    with pytest.raises(NotImplementedError):
        Leaf(E, 0, 0, *(() if cls is AST else (None,))).children()


def test_token_children_is_a_new_empty_list_each_time():
    t = make(Token)
    a, b = t.children(), t.children()
    assert a == b == [] and type(a) is list
    assert a is not b


def test_children_takes_no_arguments():
    with pytest.raises(TypeError, match=r"children\(\) takes no arguments \(1 given\)"):
        make(Token).children(1)
    with pytest.raises(TypeError, match=r"children\(\) takes no keyword arguments"):
        make(Token).children(x=1)


# ----- identity, printing ------------------------------------------------------------------


@pytest.mark.parametrize("cls", NODE_CLASSES)
def test_nodes_compare_by_identity(cls):
    a, b = make(cls), make(cls)
    assert a == a and not a != a
    assert a != b and not a == b
    assert len({a, b, a}) == 2
    with pytest.raises(TypeError):
        operator.lt(a, b)


@pytest.mark.parametrize("cls", NODE_CLASSES)
def test_printed_text_is_the_symbol_text(cls):
    n = make(cls, symbol=NUM)
    assert str(n) == repr(n) == "NUM"


def test_token_prints_its_symbol_not_its_text():
    t = Token("42", Tok.NUM, NUM, 1, 1)
    assert str(t) == repr(t) == "NUM"


@pytest.mark.parametrize("cls", NODE_CLASSES)
def test_printing_without_a_printable_symbol_is_a_type_error(cls):
    for symbol in (None, Symbol(None, True, True)):
        n = make(cls, symbol=symbol)
        with pytest.raises(TypeError):
            str(n)
        with pytest.raises(TypeError):
            repr(n)
    with pytest.raises(TypeError, match="symbol is None"):
        str(make(cls, symbol=None))


# ----- host subclasses ---------------------------------------------------------------------


class Num(AST):
    def __init__(self, value, line, column):
        super().__init__(NUM, line, column)
        self.value = value

    def children(self):
        return []


class BinOp(AST):
    def __init__(self, left, right):
        super().__init__(E, left.line, left.column)
        self.left, self.right = left, right

    def children(self):
        return [self.left, self.right]


def test_subclasses_keep_attributes_and_override_children():
    a, b = Num(1, 1, 1), Num(2, 1, 3)
    node = BinOp(a, b)
    assert node.children() == [a, b]
    assert node.left is a and a.value == 1
    node.extra = "kept"
    assert node.extra == "kept"
    assert isinstance(node, AST) and not node.is_error
    assert (node.line, node.column, str(node)) == (1, 1, "E")


@pytest.mark.parametrize("base", [Token, ErrorAST])
def test_base_constructor_on_a_derived_node(base):
    # A subclass of a derived node may run the AST constructor directly; the node stays
    # a node of its own class.
    class Plain(base):
        def __init__(self):
            AST.__init__(self, NUM, 1, 2)

    n = Plain()
    assert (n.symbol, n.line, n.column, n.is_error) == (NUM, 1, 2, False)
    assert str(n) == "NUM"
    if base is Token:
        assert (n.text, n.type, n.children()) == (None, None, [])
    else:
        with pytest.raises(NotImplementedError):
            n.children()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_subclass_that_skips_the_constructor_gets_python_errors():
    class Lazy(AST):
        def __init__(self):
            pass

    n = Lazy()
    for action in (lambda: n.symbol, lambda: n.line, n.children, lambda: str(n)):
        with pytest.raises(TypeError):
            action()


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_node_cannot_be_initialised_twice():
    n = AST(E, 1, 1)
    with pytest.raises(TypeError):
        AST.__init__(n, None, 5, 5)
    assert (n.symbol, n.line) == (E, 1)


# ----- ASTListView -------------------------------------------------------------------------


def test_new_view_is_empty():
    v = ASTListView()
    assert len(v) == 0
    assert list(v) == []
    with pytest.raises(IndexError) as e:
        v[0]
    assert str(e.value) == OUT_OF_RANGE


@pytest.mark.parametrize("index", [0, 1, -1, 2**31, 2**32, 2**64, -(2**64), True])
def test_view_indices_outside_the_window(index):
    with pytest.raises(IndexError, match=OUT_OF_RANGE):
        ASTListView()[index]


@pytest.mark.parametrize("index", ["0", 1.0, slice(0, 1), None])
def test_view_index_without_integer_conversion(index):
    with pytest.raises(TypeError):
        ASTListView()[index]


def test_view_has_no_assignment_slices_or_properties():
    v = ASTListView()
    with pytest.raises(TypeError):
        v[0] = AST(None, 0, 0)
    for name in ("data", "start", "end", "_get", "_size"):
        assert not hasattr(v, name)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "__init__() takes no arguments (1 given)"),
        ((), {"data": []}, "__init__() takes no keyword arguments"),
    ],
)
def test_view_takes_no_arguments(args, kwargs, message):
    with pytest.raises(TypeError) as e:
        ASTListView(*args, **kwargs)
    assert str(e.value) == message


# ----- garbage collection and leaks --------------------------------------------------------


def test_nodes_hold_the_objects_given():
    import gc

    errors = set()
    node = ErrorAST(E, 0, 0, errors)
    held = gc.get_referents(node)
    assert any(o is errors for o in held)  # the set itself, not a copy
    assert any(o is E for o in held)
    token = Token("x", Tok.NUM, NUM, 0, 0)
    assert any(o is Tok.NUM for o in gc.get_referents(token))


def test_cycle_through_error_ast_errors_is_collected(assert_collected):
    def build(marker):
        errors = {marker}
        node = ErrorAST(None, 0, 0, errors)
        errors.add(node)

    assert_collected(build)


def test_cycle_through_token_type_is_collected(assert_collected):
    def build(marker):
        class Kinds(TokenType):
            A = "A"

        token = Token("a", Kinds.A, None, 0, 0)
        Kinds.A.last_token = token
        Kinds.A.marker = marker

    assert_collected(build)


def test_cycle_through_node_symbol_is_collected(assert_collected):
    class Annotated(Symbol):
        pass

    def build(marker):
        s = Annotated("a")
        s.node = AST(s, 0, 0)
        s.marker = marker

    assert_collected(build)


def test_cycle_through_subclass_attributes_is_collected(assert_collected):
    def build(marker):
        n = Num(1, 0, 0)
        n.me = n
        n.marker = marker

    assert_collected(build)


def test_nodes_release_what_they_hold():
    import weakref

    class Annotated(Symbol):
        pass

    s = Annotated("a")
    r = weakref.ref(s)
    n = Token(None, Tok.NUM, s, 0, 0)
    del s
    assert r() is not None
    del n
    assert r() is None


def test_failing_constructors_leak_nothing(assert_no_ref_leak):
    sym = Symbol("leak-check")
    text = "".join(["leak", "-text"])
    errors = set()
    assert_no_ref_leak(lambda: AST(sym, -1, 0), sym)
    assert_no_ref_leak(lambda: ErrorAST(sym, 0, -1, errors), sym, errors)
    assert_no_ref_leak(lambda: ErrorAST(sym, 0, 0, [sym]), sym)
    assert_no_ref_leak(lambda: Token(text, "NUM", sym, 0, 0), text, sym)
    assert_no_ref_leak(lambda: Token(text, Tok.NUM, sym, 0, -5), text, sym, Tok.NUM)
    assert_no_ref_leak(lambda: AST(sym, 0, 0, extra=text), sym, text)
    assert_no_ref_leak(lambda: AST(sym, _Int(), 2**40), sym)


# ----- allocation of nodes -------------------------------------------------------------------


class _Kids(AST):
    __slots__ = ("kids",)


class _Open(AST):
    pass


@pytest.mark.parametrize("cls", [AST, _Kids, _Open])
def test_nodes_made_and_dropped_in_bulk_release_what_they_hold(cls, assert_no_ref_leak):
    symbol = Symbol("N")
    assert_no_ref_leak(lambda: cls(symbol, 1, 2), symbol, cls, times=20000)


def test_node_in_a_cycle_is_collected(assert_collected):
    def build(marker):
        node = _Open(Symbol("N"), 1, 1)
        node.me = node
        node.marker = marker

    assert_collected(build)


def test_deep_chain_of_nodes_is_released_without_recursion_limits():
    head = None
    for i in range(200_000):
        node = _Kids(None, 0, 0)
        node.kids = (head,)
        head = node
    del head, node  # releasing the chain must not overflow the C stack
