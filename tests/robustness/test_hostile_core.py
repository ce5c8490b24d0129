"""Hostile input for the core types: symbols, nodes, tokens, the node window, diagnostics and
the pair-keyed table. Every case ends in a host exception (never a crash) and none leaks."""

import gc

import pytest

from tavrik.analysis.enums import ErrorType
from tavrik.analysis.error import Error, LexicalError, RuntimeError as RtError, SyntaxError as SynError
from tavrik.common.enums import TokenType
from tavrik.common.table import Table
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token


pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"


NUM = Symbol("NUM", True)
OVERFLOW = (OverflowError, "value too large to convert to int")


def arg_type(param, expected, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


# (call, exception, message or None); messages are matched exactly.
CASES = {
    # --- Symbol -----------------------------------------------------------------------------
    "symbol-no-args": (lambda h: Symbol(), TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    "symbol-too-many": (lambda h: Symbol("a", 1, 1, 1), TypeError,
                        "__init__() takes at most 3 positional arguments (4 given)"),
    "symbol-unknown-keyword": (lambda h: Symbol("a", terminal=True), TypeError, None),
    "symbol-twice": (lambda h: Symbol("a", symbol="b"), TypeError, None),
    "symbol-int": (lambda h: Symbol(1), *arg_type("symbol", "str", "int")),
    "symbol-bytes": (lambda h: Symbol(b"a"), *arg_type("symbol", "str", "bytes")),
    "symbol-str-subclass": (lambda h: Symbol(h.StrSub("a")), *arg_type("symbol", "str", "StrSub")),
    "symbol-surrogate": (lambda h: Symbol("a\ud800"), UnicodeEncodeError, None),
    "symbol-flag-raises": (lambda h: Symbol("a", h.RaisingBool()), ZeroDivisionError, None),
    "symbol-flag-junk": (lambda h: Symbol("a", False, h.JunkBool()), TypeError, None),
    "symbol-flag-before-type": (lambda h: Symbol(1, h.RaisingBool()), ZeroDivisionError, None),
    "symbol-type-before-epsilon": (lambda h: Symbol(1, False, True), *arg_type("symbol", "str", "int")),
    "symbol-epsilon-nonterminal": (lambda h: Symbol("e", False, True), ValueError,
                                   "A symbol only can be epsilon if its a terminal symbol"),
    "symbol-uninit-hash": (lambda h: hash(h.UninitSymbol()), TypeError, None),
    "symbol-uninit-text": (lambda h: h.UninitSymbol().symbol, TypeError, None),
    "symbol-uninit-str": (lambda h: str(h.UninitSymbol()), TypeError, None),
    "symbol-order": (lambda h: Symbol("a") < Symbol("b"), TypeError, None),
    "symbol-none-str": (lambda h: str(Symbol(None)), TypeError, None),
    # --- AST ---------------------------------------------------------------------------------
    "ast-line-2**31": (lambda h: AST(None, 2**31, 0), *OVERFLOW),
    "ast-line-below-int32": (lambda h: AST(None, -(2**31) - 1, 0), *OVERFLOW),
    "ast-column-huge": (lambda h: AST(None, 0, 10**100), *OVERFLOW),
    "ast-line-huge-negative": (lambda h: AST(None, -(10**100), 0), *OVERFLOW),
    "ast-line-negative": (lambda h: AST(None, -1, 0), ValueError, "line and column must be non-negative values"),
    "ast-line-text": (lambda h: AST(None, "1", 0), *arg_type("line", "int", "str")),
    "ast-column-none": (lambda h: AST(None, 0, None), *arg_type("column", "int", "NoneType")),
    "ast-line-index-raises": (lambda h: AST(None, h.RaisingIndex(), 0), ZeroDivisionError, None),
    "ast-line-index-junk": (lambda h: AST(None, h.JunkIndex(), 0), TypeError, None),
    "ast-line-index-huge": (lambda h: AST(None, h.HugeIndex(), 0), *OVERFLOW),
    "ast-line-nan": (lambda h: AST(None, float("nan"), 0), ValueError, None),
    "ast-line-inf": (lambda h: AST(None, float("inf"), 0), OverflowError, None),
    "ast-symbol-int": (lambda h: AST(1, 0, 0), *arg_type("symbol", "tavrik.common.types.Symbol", "int")),
    "ast-symbol-text": (lambda h: AST("a", -1, 0), *arg_type("symbol", "tavrik.common.types.Symbol", "str")),
    "ast-symbol-uninit": (lambda h: AST(h.UninitSymbol(), 0, 0), TypeError, None),
    "ast-position-before-symbol": (lambda h: AST(1, 0, "x"), *arg_type("column", "int", "str")),
    "ast-children": (lambda h: AST(None, 0, 0).children(), NotImplementedError, None),
    "ast-children-args": (lambda h: Token("1", Kinds.NUM, NUM, 0, 0).children(1), TypeError, None),
    "ast-str-without-symbol": (lambda h: str(AST(None, 0, 0)), TypeError, None),
    "ast-str-symbol-without-text": (lambda h: str(AST(Symbol(None), 0, 0)), TypeError, None),
    # --- ErrorAST ----------------------------------------------------------------------------
    "error-ast-frozenset": (lambda h: ErrorAST(None, 0, 0, frozenset()), *arg_type("errors", "set", "frozenset")),
    "error-ast-set-subclass": (lambda h: ErrorAST(None, 0, 0, h.SetSub()), *arg_type("errors", "set", "SetSub")),
    "error-ast-list": (lambda h: ErrorAST(None, 0, 0, []), *arg_type("errors", "set", "list")),
    "error-ast-uninit-symbol": (lambda h: ErrorAST(h.UninitSymbol(), 0, 0, set()), TypeError, None),
    "error-ast-three-args": (lambda h: ErrorAST(None, 0, 0), TypeError,
                             "__init__() takes exactly 4 positional arguments (3 given)"),
    # --- Token -------------------------------------------------------------------------------
    "token-text-subclass": (lambda h: Token(h.StrSub("1"), Kinds.NUM, NUM, 0, 0), *arg_type("text", "str", "StrSub")),
    "token-type-none": (lambda h: Token("1", None, NUM, 0, 0), ValueError,
                        "type_ parameter must be a subclass of TokenType"),
    "token-type-text": (lambda h: Token("1", "NUM", NUM, 0, 0), ValueError,
                        "type_ parameter must be a subclass of TokenType"),
    "token-type-class": (lambda h: Token("1", Kinds, NUM, 0, 0), ValueError,
                         "type_ parameter must be a subclass of TokenType"),
    "token-type-before-sign": (lambda h: Token("1", 3, NUM, -1, 0), ValueError,
                               "type_ parameter must be a subclass of TokenType"),
    "token-symbol-uninit": (lambda h: Token("1", Kinds.NUM, h.UninitSymbol(), 0, 0), TypeError, None),
    "token-line-overflow": (lambda h: Token("1", Kinds.NUM, NUM, 2**31, 0), *OVERFLOW),
    # --- ASTListView -------------------------------------------------------------------------
    "view-args": (lambda h: ASTListView(1), TypeError, None),
    "view-index-0": (lambda h: ASTListView()[0], IndexError, "ASTListView index out of range"),
    "view-index-negative": (lambda h: ASTListView()[-1], IndexError, "ASTListView index out of range"),
    "view-index-2**32": (lambda h: ASTListView()[2**32], IndexError, "ASTListView index out of range"),
    "view-index-huge": (lambda h: ASTListView()[10**100], IndexError, "ASTListView index out of range"),
    "view-index-huge-negative": (lambda h: ASTListView()[-(10**100)], IndexError, "ASTListView index out of range"),
    "view-index-text": (lambda h: ASTListView()["0"], TypeError, None),
    "view-index-float": (lambda h: ASTListView()[0.0], TypeError, None),
    "view-index-slice": (lambda h: ASTListView()[0:1], TypeError, None),
    "view-index-raises": (lambda h: ASTListView()[h.RaisingIndex()], ZeroDivisionError, None),
    "view-store": (lambda h: ASTListView().__setitem__(0, None), (TypeError, AttributeError), None),
    # --- Error -------------------------------------------------------------------------------
    "error-msg-subclass": (lambda h: Error("SYNTAX", 1, 1, h.StrSub("m")), *arg_type("msg", "str", "StrSub")),
    "error-msg-surrogate": (lambda h: Error("SYNTAX", 1, 1, "\udfff"), UnicodeEncodeError, None),
    "error-kind-unknown": (lambda h: Error("syntax", 1, 1, "m"), ValueError, "type_ must be a member of ErrorType"),
    "error-kind-int": (lambda h: Error(3, 1, 1, "m"), TypeError, "type_ must be a member of ErrorType"),
    "error-kind-none": (lambda h: Error(None, 1, 1, "m"), TypeError, "type_ must be a member of ErrorType"),
    "error-kind-surrogate": (lambda h: Error("\ud800", 1, 1, "m"), UnicodeEncodeError, None),
    "error-line-overflow": (lambda h: Error("SYNTAX", 2**31, 1, "m"), *OVERFLOW),
    "error-column-index-raises": (lambda h: Error("SYNTAX", 1, h.RaisingIndex(), "m"), ZeroDivisionError, None),
    "error-position-before-msg": (lambda h: Error("SYNTAX", "1", 1, 5), *arg_type("line", "int", "str")),
    "error-order": (lambda h: Error("SYNTAX", 1, 1, "m") < Error("SYNTAX", 1, 1, "m"), TypeError, None),
    "lexical-msg-int": (lambda h: LexicalError(5, 1, 1), *arg_type("msg", "str", "int")),
    "syntax-msg-surrogate": (lambda h: SynError("\ud800", 1, 1), UnicodeEncodeError, None),
    "runtime-trace-tuple": (lambda h: RtError((), 1, 1, "m"), *arg_type("stack_trace", "list", "tuple")),
    "runtime-trace-subclass": (lambda h: RtError(h.ListSub(), 1, 1, "m"), *arg_type("stack_trace", "list", "ListSub")),
    "runtime-trace-before-msg": (lambda h: RtError((), 1, 1, 5), *arg_type("stack_trace", "list", "tuple")),
    # --- Table -------------------------------------------------------------------------------
    "table-args": (lambda h: Table(1), TypeError, None),
    "table-get-int": (lambda h: Table()[1], *arg_type("coord", "tuple", "int")),
    "table-get-none": (lambda h: Table()[None], *arg_type("coord", "tuple", "NoneType")),
    "table-get-tuple-subclass": (lambda h: Table()[h.TupleSub(("a", "b"))], *arg_type("coord", "tuple", "TupleSub")),
    "table-get-missing": (lambda h: Table()[("a", "b")], KeyError, None),
    "table-get-unhashable": (lambda h: Table()[([], "b")], TypeError, None),
    "table-get-hash-raises": (lambda h: Table()[(h.RaisingHash(), "b")], ZeroDivisionError, None),
    "table-set-value-subclass": (lambda h: Table().__setitem__(("a", "b"), h.StrSub("c")),
                                 *arg_type("value", "str", "StrSub")),
    "table-set-long-key": (lambda h: Table().__setitem__(("a", "b", "c"), "d"), ValueError, None),
    "table-set-empty-key": (lambda h: Table().__setitem__((), "d"), ValueError, None),
    "table-set-item-subclass": (lambda h: Table().__setitem__((h.StrSub("a"), "b"), "c"), TypeError,
                                "Expected str, got StrSub"),
    "table-set-item-none": (lambda h: Table().__setitem__((None, 1), "c"), ValueError, "All values must be strings"),
    "table-del-missing": (lambda h: Table().__delitem__(("a", "b")), KeyError, None),
    "table-del-short": (lambda h: Table().__delitem__(("a",)), ValueError, None),
    "table-del-none": (lambda h: Table().__delitem__(("a", None)), ValueError, "All values must be strings"),
    "table-len": (lambda h: len(Table()), TypeError, None),
    "table-iter": (lambda h: iter(Table()), TypeError, None),
    "table-contains": (lambda h: ("a", "b") in Table(), TypeError, None),
    "table-from-none": (lambda h: Table().from_dict(None), AttributeError, None),
    "table-from-dict-subclass": (lambda h: Table().from_dict(h.DictSub()), *arg_type("data", "dict", "DictSub")),
    "table-from-list": (lambda h: Table().from_dict([]), *arg_type("data", "dict", "list")),
    "table-from-bad-value": (lambda h: Table().from_dict({("a", "b"): h.StrSub("c")}), TypeError,
                             "Expected str, got StrSub"),
    "table-from-bad-key": (lambda h: Table().from_dict({"ab": "c"}), TypeError, "Expected tuple, got str"),
    "table-to-dict-args": (lambda h: Table().to_dict(1), TypeError, None),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hostile_call_raises(name, hostile):
    call, exc, message = CASES[name]
    with pytest.raises(exc) as info:
        call(hostile)
    if message is not None:
        assert str(info.value) == message


# ----- values that must still work -------------------------------------------------------------

def test_extreme_but_valid_values():
    big = Symbol("x" * 1_000_000, True)
    assert big.symbol == "x" * 1_000_000 and hash(big) == hash(Symbol("x" * 1_000_000, True))
    assert Symbol("\0").symbol == "\0"
    assert AST(None, 2**31 - 1, 0).line == 2**31 - 1
    assert AST(None, True, 1.9).column == 1 and AST(None, True, 1.9).line == 1
    assert Error("SYNTAX", -(2**31), 2**31 - 1, None).line == -(2**31)
    assert Token("\ud800", Kinds.NUM, NUM, 0, 0).text == "\ud800"  # a token's text is not hashed
    t = Table()
    t[("\ud800", "a")] = "\udfff"
    assert t.items == [("\ud800", "a", "\udfff")]


def test_subclass_instances_of_library_types_are_accepted(hostile):
    sym = hostile.SymbolSub("a", True)
    node = AST(sym, 1, 2)
    assert node.symbol is sym and str(node) == "a"
    assert Token("1", Kinds.NUM, sym, 0, 0).symbol is sym


def test_uninitialized_symbol_subclass_never_equals(hostile):
    # Refused with a type error, or unequal: never equal and never a crash.
    u = hostile.UninitSymbol()
    for compare, unequal in ((lambda: u == Symbol("a"), False), (lambda: Symbol("a") == u, False),
                             (lambda: u != Symbol("a"), True)):
        try:
            assert compare() is unequal
        except TypeError:
            pass


def test_uninitialized_table_and_view_subclasses_are_refused():
    class T(Table):
        def __init__(self):
            pass

    class V(ASTListView):
        def __init__(self):
            pass

    for op in (lambda: T()[("a", "b")], lambda: T().__setitem__(("a", "b"), "c"),
               lambda: T().to_dict(), lambda: T().from_dict({}), lambda: T().items,
               lambda: len(V()), lambda: V()[0], lambda: list(V())):
        with pytest.raises(TypeError):
            op()


def test_symbol_equality_never_asks_the_other_operand(hostile):
    assert (Symbol("a") == hostile.RaisingEq()) is False
    assert (Symbol("a") != hostile.RaisingEq()) is True


def test_error_kind_with_failing_format():
    class BadFormat:
        def __format__(self, spec):
            raise ZeroDivisionError("format")

    with pytest.raises(ZeroDivisionError):
        Error(BadFormat(), 1, 1, "m")


def test_error_kind_text_subclass_with_hostile_hash():
    class Kind(str):
        def __hash__(self):
            raise ZeroDivisionError("hash")

        __eq__ = str.__eq__

    # Either the lookup of the kind fails with the host's error or the member is found.
    try:
        e = Error(Kind("SYNTAX"), 1, 1, "m")
    except ZeroDivisionError:
        return
    assert e.type == ErrorType.SYNTAX


def test_table_keys_whose_hash_changes_the_table(hostile):
    t = Table()

    def replace():
        t.from_dict({(key, "a"): "".join(["z"] * 40)})
        gc.collect()

    key = hostile.Armed(replace)
    t.from_dict({(key, "a"): "".join(["x"] * 40)})
    key.armed = True
    out = t.to_dict()  # re-entered through the key's hash; must not read a freed value
    assert len(out) == 1 and list(out.values())[0] in ("x" * 40, "z" * 40)
    key.armed = True
    key.action = None  # now the hash raises
    with pytest.raises(ZeroDivisionError):
        t.to_dict()


def test_table_from_dict_stops_at_the_first_bad_entry(hostile):
    t = Table()
    key = hostile.Armed()
    data = {("a", "b"): "c", (key, "x"): "d", ("e", "f"): "g"}
    key.armed = True
    with pytest.raises(ZeroDivisionError):
        t.from_dict(data)
    assert t.entries == [("a", "b")]


def test_table_keys_of_odd_shapes_read_back_with_errors():
    t = Table()
    t.from_dict({("a",): "x"})
    for op in (t.to_dict, lambda: t.items):
        with pytest.raises(ValueError):
            op()
    t = Table()
    t.from_dict({None: "x"})
    with pytest.raises(TypeError):
        t.to_dict()
    assert t.entries == [None] and t.values == ["x"]



def test_signature_reading_holds_defaults_replaced_by_a_weakref_callback():
    # Reading a plain function's signature may release a code object that an earlier
    # reading cached; a weak-reference callback of that code object then runs, and here it
    # replaces the defaults of the function being read (a tuple long enough to be freed at
    # once, with numbers made at run time in it).
    import weakref

    from tavrik.grammar.grammar import AttributedGrammar

    def slot(code):  # the cache slot of a code object, by its address
        return (id(code) >> 4) & 63

    extra = ", ".join(f"a{i}=None" for i in range(25))
    header = f"(view: ASTListView, {extra}) -> AST:\n"
    namespace = {"ASTListView": ASTListView, "AST": AST}
    exec(f"def target{header}    return view[0]\n", namespace)
    target = namespace.pop("target")
    tried = []  # kept alive, so that every try gets a new address
    for n in range(10_000):
        padding = "".join(f"    v{i} = {i}\n" for i in range(n % 16))  # code objects of many sizes
        exec(f"def evicted{header}{padding}    return view[0]\n", namespace)
        evicted = namespace.pop("evicted")
        if slot(evicted.__code__) == slot(target.__code__):
            break
        tried.append(evicted)
    else:
        pytest.skip("no code object shares the target's cache slot")
    del tried
    S = Symbol("S")
    AttributedGrammar(S, "$")[S] += ((NUM,), evicted)  # caches the evicted function's code object
    grammar = AttributedGrammar(S, "$")
    replaced = []

    def replace_defaults(_):
        target.__defaults__ = (None,) * 25
        replaced.append(True)

    ref = weakref.ref(evicted.__code__, replace_defaults)
    del evicted, namespace
    gc.collect()
    target.__defaults__ = tuple(10 ** (40 + i) for i in range(25))  # held by the function alone
    grammar[S] += ((NUM, NUM), target)
    assert replaced and ref() is None
    (production,) = grammar.productions
    assert grammar.get_reductor(production) is target
