"""Instances of host subclasses of the library's classes behave as host objects do:
attributes, abstract classes, and collection of the cycles they take part in."""

import gc
import weakref

import pytest

from tavrik.analysis.error import LexicalError, RuntimeError as RtError, SyntaxError as SynError
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ErrorAST, Symbol, Token

E = Symbol("E")


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"


class Value(AST):
    def __init__(self, value, line, column):
        super().__init__(E, line, column)
        self.value = value


def test_host_subclass_attributes_behave_as_on_host_objects():
    nodes = [Value(i, 1, i) for i in range(50)]
    for i, n in enumerate(nodes):
        n.extra = i * 2
        assert (n.value, n.extra, n.symbol, n.column) == (i, i * 2, E, i)
    n = nodes[0]
    assert n.__dict__ == {"value": 0, "extra": 0}
    del n.extra
    assert not hasattr(n, "extra")
    n.__dict__["late"] = 1
    assert n.late == 1
    assert vars(nodes[1]) == {"value": 1, "extra": 2}


def test_slotted_and_abstract_subclasses_keep_working():
    class Slotted(AST):
        __slots__ = ("kids",)

    s = Slotted(E, 1, 1)
    s.kids = [1]
    with pytest.raises(AttributeError):
        s.other = 1

    class Abstract(AST):
        pass

    # A class flagged abstract is still built the way it was (the library never refused it).
    Abstract.__abstractmethods__ = frozenset({"missing"})
    a = Abstract(E, 2, 3)
    a.x = 1
    assert (a.line, a.x) == (2, 1)


@pytest.mark.parametrize("make", [
    lambda: Value(1, 0, 0),
    lambda: type("T", (Token,), {})("t", Kind.A, E, 0, 0),
    lambda: type("R", (ErrorAST,), {})(E, 0, 0, set()),
    lambda: type("L", (LexicalError,), {})("m", 0, 0),
    lambda: type("S", (RtError,), {})([], 0, 0, "m"),
], ids=["ast", "token", "error-ast", "lexical-error", "runtime-error"])
def test_cycles_through_nodes_and_diagnostics_are_collected(make):
    obj = make()
    obj.me = obj  # a cycle through the instance's attributes
    if isinstance(obj, ErrorAST):
        obj.errors_seen = {1}
    if isinstance(obj, RtError):
        obj.stack_trace.append(obj)  # and one through the library's own field
    ref = weakref.ref(obj)
    del obj
    gc.collect()
    assert ref() is None


def test_error_ast_and_token_fields_are_visited_by_the_collector():
    errors = set()
    node = ErrorAST(E, 0, 0, errors)
    assert any(o is errors for o in gc.get_referents(node))
    tok = Token("t", Kind.A, E, 0, 0)
    held = gc.get_referents(tok)
    assert any(o is Kind.A for o in held) and any(o == "t" for o in held)


def test_diagnostics_of_each_kind_are_built_alike():
    made = [LexicalError("m", 1, 2), SynError("m", 1, 2)]
    assert [str(e.type) for e in made] == ["LEXICAL", "SYNTAX"]
    assert LexicalError("m", 1, 2) == made[0] and hash(LexicalError("m", 1, 2)) == hash(made[0])
    rt = RtError(None, 1, 2, None)
    assert rt.stack_trace is None and str(rt.type) == "RUNTIME"
