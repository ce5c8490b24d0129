import gc
import weakref

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.error import LexicalError, RuntimeError as AnalysisRuntimeError, SemanticError
from tavrik.common.types import AST, Symbol


def runtime_error(msg, line=1, column=1):
    return AnalysisRuntimeError([], line, column, msg)


def test_new_context_has_empty_trace_and_no_runtime_store():
    c = Context()
    assert c.stack_trace == []
    with pytest.raises(NotImplementedError) as e:
        c.errors
    assert e.value.args == ()


def test_trace_is_a_stack_and_popping_empty_raises():
    c = Context()
    c.push_trace("outer")
    c.push_trace("inner")
    assert c.stack_trace == ["outer", "inner"]
    c.pop_trace()
    assert c.stack_trace == ["outer"]
    c.pop_trace()
    assert c.stack_trace == []
    with pytest.raises(IndexError):
        c.pop_trace()
    assert c.stack_trace == []


def test_stack_trace_is_a_copy_and_none_is_a_trace():
    c = Context()
    c.push_trace(None)
    c.push_trace(trace="x")
    trace = c.stack_trace
    trace.append("y")
    assert c.stack_trace == [None, "x"]


def test_same_semantic_error_twice_is_listed_twice(kit):
    c = kit.ListContext()
    e1, e2 = SemanticError("a", 1, 2), SemanticError("b", 3, 4)
    c.add_semantic_error(e1)
    c.add_semantic_error(e2)
    c.add_semantic_error(e1)
    c.add_semantic_error(None)
    errors = c.errors
    assert errors == [e1, e2, e1, None]
    assert errors[0] is e1 and errors[2] is e1


def test_errors_are_semantic_then_runtime_and_a_new_list(kit):
    c = kit.ListContext()
    s = SemanticError("s", 1, 1)
    r1, r2 = runtime_error("r1"), runtime_error("r2")
    c.add_semantic_error(s)
    c.add_runtime_error(AST(Symbol("n"), 0, 0), r1)
    c.add_runtime_error(None, r2)
    errors = c.errors
    assert errors == [s, r1, r2]
    errors.append(s)
    assert c.errors == [s, r1, r2]
    assert c.runtime == [r1, r2]
    # a list handed out earlier does not see later errors
    c.add_semantic_error(s)
    assert errors == [s, r1, r2, s]
    assert c.errors == [s, s, r1, r2]


@pytest.mark.parametrize("method", ["reset", "clear_errors"])
def test_reset_and_clear_errors_empty_trace_and_both_stores(kit, method):
    c = kit.ListContext()
    c.push_trace("a")
    c.add_semantic_error(SemanticError("s", 1, 1))
    c.add_runtime_error(None, runtime_error("r"))
    getattr(c, method)()
    assert c.stack_trace == []
    assert c.errors == []


@pytest.mark.parametrize("method", ["reset", "clear_errors"])
def test_reset_reaches_overrides_in_order(method):
    calls = []

    class Recording(Context):
        def clear_semantic_errors(self):
            calls.append("semantic")
            super().clear_semantic_errors()

        def clear_runtime_errors(self):
            calls.append("runtime")

    c = Recording()
    c.push_trace("t")
    getattr(c, method)()
    assert calls == ["semantic", "runtime"]
    assert c.stack_trace == []


def test_clear_errors_does_not_call_an_overridden_reset(kit):
    class OwnReset(kit.ListContext):
        def reset(self):
            raise AssertionError("clear_errors must not call reset")

    c = OwnReset()
    c.push_trace("t")
    c.clear_errors()
    assert c.stack_trace == []


def test_reset_of_plain_context_fails_after_emptying_trace_and_semantic_errors():
    c = Context()
    c.push_trace("a")
    c.add_semantic_error(SemanticError("s", 1, 1))
    with pytest.raises(NotImplementedError) as e:
        c.reset()
    assert e.value.args == ()
    assert c.stack_trace == []

    class OnlySemantic(Context):
        def get_runtime_errors(self):
            return []

    o = OnlySemantic()
    o.add_semantic_error(SemanticError("s", 1, 1))
    with pytest.raises(NotImplementedError):
        o.clear_errors()
    assert o.errors == []


@pytest.mark.parametrize(
    "call",
    [
        lambda c: c.get_runtime_errors(),
        lambda c: c.push_new_scope(),
        lambda c: c.pop_scope(),
        lambda c: c.clear_runtime_errors(),
        lambda c: c.add_runtime_error(None, None),
    ],
    ids=["get_runtime_errors", "push_new_scope", "pop_scope", "clear_runtime_errors", "add_runtime_error"],
)
def test_abstract_operations_raise_without_message(call):
    with pytest.raises(NotImplementedError) as e:
        call(Context())
    assert e.value.args == ()


def test_runtime_errors_override_must_return_a_list():
    class TupleStore(Context):
        def get_runtime_errors(self):
            return (runtime_error("r"),)

    with pytest.raises(TypeError, match="list.*tuple"):
        TupleStore().errors

    class NoneStore(Context):
        def get_runtime_errors(self):
            return None

    with pytest.raises(AttributeError):
        NoneStore().errors


def test_exception_of_an_override_propagates_unchanged():
    class Failing(Context):
        def get_runtime_errors(self):
            raise KeyError("store")

    with pytest.raises(KeyError, match="store"):
        Failing().errors


@pytest.mark.parametrize(
    "call",
    [
        lambda: Context(1),
        lambda: Context(x=1),
        lambda: Context().push_trace(1),
        lambda: Context().push_trace(),
        lambda: Context().pop_trace(1),
        lambda: Context().add_semantic_error(LexicalError("m", 1, 1)),
        lambda: Context().add_semantic_error(runtime_error("m")),
        lambda: Context().add_runtime_error(1, None),
        lambda: Context().add_runtime_error(None, SemanticError("m", 1, 1)),
        lambda: Context.push_trace(5, "x"),
    ],
)
def test_wrongly_typed_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_context_argument_errors_change_nothing():
    c = Context()
    c.push_trace("a")
    with pytest.raises(TypeError, match="trace"):
        c.push_trace(3)
    with pytest.raises(TypeError, match="error"):
        c.add_semantic_error("not an error")
    assert c.stack_trace == ["a"]
    c.clear_semantic_errors()


def test_subclass_without_base_constructor_fails_with_attribute_error():
    class Lazy(Context):
        def __init__(self):
            pass

    c = Lazy()
    with pytest.raises(AttributeError):
        c.push_trace("x")
    with pytest.raises(AttributeError):
        c.stack_trace
    with pytest.raises(NotImplementedError):
        c.push_new_scope()


def test_context_is_compared_by_identity():
    a, b = Context(), Context()
    assert a != b and a == a
    assert len({a, b}) == 2


def test_cycle_through_the_semantic_errors_is_collected():
    class Note(SemanticError):
        pass

    class Holder(Context):
        pass

    c = Holder()
    note = Note("m", 1, 1)
    note.owner = c
    c.add_semantic_error(note)
    c.push_trace("kept")
    ref = weakref.ref(c)
    del c, note
    gc.collect()
    assert ref() is None
