import pytest

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.grammar.grammar import AttributedGrammar, Grammar


class Syms:
    """Symbols shared by the grammar tests: upper case non-terminals, lower case terminals."""

    def __init__(self):
        for name in ("S", "A", "B", "C", "E", "T", "X"):
            setattr(self, name, Symbol(name))
        for name in ("a", "b", "c", "id", "plus"):
            setattr(self, name, Symbol("+" if name == "plus" else name, True))
        self.e = Symbol("e", True, True)
        self.e2 = Symbol("e2", True, True)
        self.end = Symbol("$", True)


@pytest.fixture
def s():
    return Syms()


def _reductor(view: ASTListView) -> AST:
    return None


def _other_reductor(view: ASTListView, extra=None) -> AST:
    return None


@pytest.fixture
def reductors():
    return _reductor, _other_reductor


@pytest.fixture
def build():
    """build(start, {head: [body tuple, ...]}, end="$", attributed=False) via g[head] += body."""

    def make(start, rules, end="$", attributed=False):
        g = (AttributedGrammar if attributed else Grammar)(start, end)
        for head, bodies in rules.items():
            for body in bodies:
                if attributed:
                    g[head] += (body, _reductor)
                else:
                    g[head] += body
        return g

    return make
