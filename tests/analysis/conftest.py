"""Shared building blocks for the analysis tests: node classes, a context that keeps runtime
errors, and a pre-order strategy written the way clients write one."""

from types import SimpleNamespace

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.visitor import ASTChildrenSelector, TraversalStrategy
from tavrik.common.types import AST, Symbol


class ListContext(Context):
    """A context that records runtime errors in a list."""

    def __init__(self):
        super().__init__()
        self.runtime = []

    def get_runtime_errors(self):
        return self.runtime

    def clear_runtime_errors(self):
        self.runtime.clear()

    def add_runtime_error(self, ast, error):
        self.runtime.append(error)


class Node(AST):
    """A node with a name and a list of children; line and column are given."""

    def __init__(self, name, *kids, line=1, column=1):
        super().__init__(Symbol(name), line, column)
        self.name = name
        self.kids = list(kids)

    def children(self):
        return self.kids


class Leaf(Node):
    pass


class Other(AST):
    def __init__(self, name, *kids):
        super().__init__(Symbol(name), 0, 0)
        self.name = name
        self.kids = list(kids)


def make_selector(context_type):
    class KidsSelector(ASTChildrenSelector):
        def select_children(self, ast, context: context_type):
            return ast.kids

    return KidsSelector(context_type)


class PreOrder(TraversalStrategy):
    """Pre-order over an explicit stack; records the protocol calls it receives."""

    def __init__(self, context_type):
        super().__init__(context_type)
        self.calls = []
        self.stack = []

    def init(self, root):
        super().init(root)
        self.calls.append("init")
        self.stack = [root]

    def has_next(self):
        return bool(self.stack)

    def current(self, context):
        node = self.stack.pop()
        selector = self._get_selector(node)
        self.stack.extend(reversed(selector.select_children(node, context)))
        return node

    def reset(self):
        self.calls.append("reset")
        self.stack = []


@pytest.fixture
def kit():
    return SimpleNamespace(
        ListContext=ListContext,
        Node=Node,
        Leaf=Leaf,
        Other=Other,
        PreOrder=PreOrder,
        make_selector=make_selector,
    )
