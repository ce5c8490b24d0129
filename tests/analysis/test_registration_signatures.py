"""Visitor registration reads the second parameter of `visit` as inspect.signature reports
it, also when `visit` is a plain function stored on the instance (read directly)."""

import functools
import inspect

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.visitor import ASTVisitor, ASTWalker, TraversalStrategy
from tavrik.common.types import AST


class Ctx(Context):
    def get_runtime_errors(self):
        return []

    def clear_runtime_errors(self):
        pass


def _accepts(fn):
    params = list(inspect.signature(fn).parameters.values())
    if len(params) < 2:
        raise IndexError("list index out of range")
    ann = params[1].annotation
    return ann is not inspect.Parameter.empty and not (ann != Ctx)


def _ok(ast, context: Ctx): ...
def _text(ast, context: "Ctx"): ...
def _star(*args: Ctx): ...
def _kwonly(ast, *, context: Ctx): ...
def _one(context: Ctx): ...
def _default(ast, context: Ctx = None, extra=1): ...


@functools.wraps(_ok)
def _wrapped(*args):
    return _ok(*args)


FUNCTIONS = {"plain": _ok, "text": _text, "star": _star, "keyword-only": _kwonly, "one-parameter": _one,
             "default": _default, "wraps": _wrapped, "partial": functools.partial(_default, None)}


@pytest.mark.parametrize("fn", FUNCTIONS.values(), ids=FUNCTIONS.keys())
def test_visit_stored_on_the_instance_decides_as_inspect_does(fn):
    try:
        expected = _accepts(fn)
    except IndexError:
        expected = IndexError
    class Visitor(ASTVisitor):
        pass

    visitor = Visitor(Ctx)
    visitor.visit = fn  # an instance attribute: the function itself, not a bound method
    walker = ASTWalker(Ctx(), TraversalStrategy(Ctx))
    if expected is IndexError:
        with pytest.raises(IndexError):
            walker.add_visitor(AST, visitor)
    elif expected:
        walker.add_visitor(AST, visitor)
    else:
        with pytest.raises(TypeError, match="visitor.visit incorrect signature"):
            walker.add_visitor(AST, visitor)
