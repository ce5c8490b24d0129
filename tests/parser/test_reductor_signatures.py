"""Reductor checks read plain functions directly; every decision must be the one that
inspect.signature leads to, for the grammar's `+=` and for `parser[production] = reductor`."""

import functools
import inspect

import pytest

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.grammar.grammar import AttributedProductionsSet

EMPTY = inspect.Parameter.empty


def _grammar_rule(fn):
    """The grammar's rule, written on inspect: the first parameter annotated with
    ASTListView and the result with AST."""
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    return (bool(params) and params[0].annotation is not EMPTY and params[0].annotation == ASTListView
            and sig.return_annotation is not EMPTY and sig.return_annotation == AST)


def _parser_rule(fn):
    """The parser's rule: exactly one parameter, unannotated or ASTListView; result AST."""
    sig = inspect.signature(fn)
    params = list(sig.parameters.values())
    if len(params) != 1:
        return False
    ann = params[0].annotation
    return (ann is EMPTY or ann == ASTListView) and sig.return_annotation == AST


def _with(fn, **attrs):
    for name, value in attrs.items():
        setattr(fn, name, value)
    return fn


def _annotated(view: ASTListView) -> AST: ...


def _bare(view): ...


def _texts(view: "ASTListView") -> "AST": ...


def _star_first(*views: ASTListView) -> AST: ...


def _star_bare(*views) -> AST: ...


def _keyword_only(*, view: ASTListView) -> AST: ...


def _kwargs_only(**views: ASTListView) -> AST: ...


def _positional_only(view: ASTListView, /) -> AST: ...


def _default(view: ASTListView = None) -> AST: ...


def _extra(view: ASTListView, extra: int = 1) -> AST: ...


def _extra_keyword_only(view: ASTListView, *, flag=False) -> AST: ...


def _no_params() -> AST: ...


def _unannotated_view(view) -> AST: ...


def _no_return(view: ASTListView): ...


def _cell(view: ASTListView) -> AST:
    # the parameter is also a cell variable of the inner function
    return (lambda: view)()


@functools.wraps(_annotated)
def _wraps_annotated(*args, **kwargs):
    return _annotated(*args, **kwargs)


def _plain_wrapper(view: ASTListView) -> AST: ...


_wraps_bare = functools.update_wrapper(_plain_wrapper, _bare)  # __wrapped__ leads to _bare


def _sig_override(view): ...


_sig_override.__signature__ = inspect.Signature(
    [inspect.Parameter("view", inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=ASTListView)],
    return_annotation=AST)


def _sig_none(view: ASTListView) -> AST: ...


_sig_none.__signature__ = None  # inspect ignores it and reads the function


def _text_sig(view: ASTListView) -> AST: ...


_text_sig.__text_signature__ = "(a, b)"


def _long_defaults(view: ASTListView) -> AST: ...


_long_defaults.__defaults__ = (1, 2, 3)


def _keyword_name(view: ASTListView) -> AST: ...


_keyword_name.__code__ = _keyword_name.__code__.replace(co_varnames=("class",))
_keyword_name.__annotations__ = {"class": ASTListView, "return": AST}


class _Holder:
    def method(self, view: ASTListView) -> AST: ...

    def method_bare(self, view): ...

    @staticmethod
    def static(view: ASTListView) -> AST: ...

    @classmethod
    def klass(cls, view: ASTListView) -> AST: ...

    def __call__(self, view: ASTListView) -> AST: ...


def _two(view: ASTListView, other: ASTListView) -> AST: ...


def _many(view: ASTListView, a, b: int, c=1, *rest, d, e: str = "", **more) -> AST: ...


def _lambda_annotated():
    f = lambda view: None  # noqa: E731
    f.__annotations__ = {"view": ASTListView, "return": AST}
    return f


CASES = {
    "annotated": _annotated,
    "bare": _bare,
    "text-annotations": _texts,
    "star-args-first": _star_first,
    "star-args-bare": _star_bare,
    "keyword-only": _keyword_only,
    "kwargs-only": _kwargs_only,
    "positional-only": _positional_only,
    "default": _default,
    "extra-parameter": _extra,
    "extra-keyword-only": _extra_keyword_only,
    "no-parameters": _no_params,
    "unannotated-view": _unannotated_view,
    "no-return": _no_return,
    "cell-parameter": _cell,
    "wraps-annotated": _wraps_annotated,
    "wrapped-bare": _wraps_bare,
    "__signature__": _sig_override,
    "__signature__-none": _sig_none,
    "__text_signature__": _text_sig,
    "defaults-longer-than-parameters": _long_defaults,
    "keyword-parameter-name": _keyword_name,
    "bound-method": _Holder().method,
    "bound-method-bare": _Holder().method_bare,
    "staticmethod": _Holder.static,
    "classmethod": _Holder.klass,
    "callable-object": _Holder(),
    "many-parameters": _many,
    "partial": functools.partial(_two, None),
    "partial-keyword": functools.partial(_two, other=None),
    "lambda-annotated": _lambda_annotated(),
    "lambda": lambda view: None,
    "builtin": len,
    "class": int,
}


def _outcome(call):
    try:
        return ("ok", call())
    except Exception as exc:  # noqa: BLE001 - the error itself is compared
        return (type(exc), str(exc))


@pytest.mark.parametrize("fn", CASES.values(), ids=CASES.keys())
def test_grammar_registration_decides_as_inspect_does(fn):
    reference = _outcome(lambda: _grammar_rule(fn))
    s = AttributedProductionsSet()
    got = _outcome(lambda: s.__iadd__(((Symbol("a", True),), fn)))
    if reference == ("ok", True):
        assert got[0] == "ok" and s.productions == [[Symbol("a", True)]]
    elif reference == ("ok", False):
        assert got == (ValueError, "Invalid signature for second item of tuple, reduction must have "
                                   "annotation (List[AST]) -> AST")
        assert s.productions == []
    else:
        assert got == reference


@pytest.mark.parametrize("fn", CASES.values(), ids=CASES.keys())
def test_parser_registration_decides_as_inspect_does(fn, expr, expr_parser):
    reference = _outcome(lambda: _parser_rule(fn))
    got = _outcome(lambda: expr_parser.__setitem__(expr.leaf, fn))
    if reference == ("ok", True):
        assert got == ("ok", None)
    elif reference == ("ok", False):
        assert got == (ValueError, "invalid reductor function signature")
    else:
        assert got == reference


def test_expected_decisions_of_the_table():
    # The reference itself, pinned on the cases where a fast reading could go wrong.
    assert _grammar_rule(_star_first) and _grammar_rule(_keyword_only) and _grammar_rule(_wraps_annotated)
    assert not _grammar_rule(_wraps_bare) and not _grammar_rule(_texts)
    assert _grammar_rule(_Holder().method) and _grammar_rule(_sig_override)
    assert _parser_rule(_unannotated_view) and not _parser_rule(_extra)


def test_annotations_changed_after_a_registration_are_read_again():
    def f(view):
        return None

    s = AttributedProductionsSet()
    with pytest.raises(ValueError):
        s += ((Symbol("a", True),), f)
    f.__annotations__ = {"view": ASTListView, "return": AST}
    s += ((Symbol("a", True),), f)
    assert s.productions == [[Symbol("a", True)]]


def _unread_functions():
    """New functions whose annotations nothing has read yet: the compiler's compact form, or
    none at all, which the reader must take as inspect does."""

    def annotated(view: ASTListView) -> AST: ...

    def bare(view): ...

    def many(view: ASTListView, a, b: int, c=1, *rest, d, e: str = "", **more) -> AST: ...

    def many_bare(view, a, b, c, d, e): ...

    return {"annotated": annotated, "bare": bare, "many": many, "many-bare": many_bare}


@pytest.mark.parametrize("name", list(_unread_functions()))
def test_annotations_not_read_before_are_read_as_inspect_does(name, expr, expr_parser):
    s = AttributedProductionsSet()
    got = _outcome(lambda: s.__iadd__(((Symbol("a", True),), _unread_functions()[name])))
    parser_got = _outcome(lambda: expr_parser.__setitem__(expr.leaf, _unread_functions()[name]))
    fn = _unread_functions()[name]
    assert got[0] == ("ok" if _grammar_rule(fn) else ValueError)
    assert parser_got[0] == ("ok" if _parser_rule(fn) else ValueError)
