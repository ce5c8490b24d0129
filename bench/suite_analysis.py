"""Walking syntax trees and checking tokens with lexical rules.

The client-side objects (strategy, selector, visitor, rule) are host code in both columns;
the peer "python" is the same walk driven by a plain host loop, so the figures show what
the library's walker and rule dispatch cost on top of the client's own code.
"""

# No postponed annotations here: the registrations compare the annotation objects themselves.

from bench.common import Result, median_time

from tavrik.analysis.context import Context
from tavrik.analysis.error import LexicalError
from tavrik.analysis.lexical import LexicalRule
from tavrik.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, Symbol, Token


class _Ctx(Context):
    def get_runtime_errors(self):
        return []

    def clear_runtime_errors(self):
        pass


class _Node(AST):
    __slots__ = ("kids",)

    def __init__(self, sym, kids):
        super().__init__(sym, 1, 1)
        self.kids = kids


class _Leaf(_Node):
    pass


class _Selector(ASTChildrenSelector):
    def select_children(self, ast, context: _Ctx):
        return ast.kids


class _PreOrder(TraversalStrategy):
    def init(self, root):
        self.stack = [root]

    def has_next(self):
        return bool(self.stack)

    def current(self, context):
        node = self.stack.pop()
        self.stack.extend(self._get_selector(node).select_children(node, context))
        return node

    def reset(self):
        self.stack = []


class _Count(ASTVisitor):
    def __init__(self):
        super().__init__(_Ctx)
        self.n = 0

    def visit(self, ast, context: _Ctx):
        self.n += 1


def _tree(n_nodes: int, fanout: int = 4):
    sym = Symbol("n")
    nodes = [(_Node if fanout * i + 1 < n_nodes else _Leaf)(sym, []) for i in range(n_nodes)]
    for i in range(1, n_nodes):
        nodes[(i - 1) // fanout].kids.append(nodes[i])
    return nodes[0]


class _Kind(TokenType):
    WORD = "WORD"
    INVALID_TOKEN = "INVALID_TOKEN"


class _Short(LexicalRule):
    def _check(self, text):
        return len(text) < 8


def run(repeats: int) -> list[Result]:
    results = []

    root = _tree(100_000)
    ctx = _Ctx()
    strategy = _PreOrder(_Ctx)
    strategy.set_default_selector(_Selector(_Ctx))
    walker = ASTWalker(ctx, strategy)
    node_visitor, leaf_visitor = _Count(), _Count()
    walker.add_visitor(_Node, node_visitor)
    walker.add_visitor(_Leaf, leaf_visitor)
    visitors = {_Node: node_visitor, _Leaf: leaf_visitor}

    def host_walk():
        strategy.init(root)
        while strategy.has_next():
            node = strategy.current(ctx)
            v = visitors.get(type(node))
            if v is not None:
                v.visit(node, ctx)
        strategy.reset()

    ours = median_time(lambda: walker.walk(root), repeats)
    peer = median_time(host_walk, repeats)
    results.append(Result("analysis", "walk 1e5 nodes", ours, {"python": peer}, info={"nodes": 100_000}))

    sym = Symbol("w", True)
    tokens = [Token("word%d" % i, _Kind.WORD, sym, 1, i) for i in range(100_000)]
    rule = _Short("too long")

    def host_check():
        out = []
        for t in tokens:
            out.append(None if rule._check(t.text) else LexicalError("too long", t.line, t.column))
        return out

    ours = median_time(lambda: [rule.check(t) for t in tokens], repeats)
    peer = median_time(host_check, repeats)
    results.append(Result("analysis", "lexical rule 1e5 tokens", ours, {"python": peer}, info={"tokens": 100_000}))
    return results


if __name__ == "__main__":
    for r in run(3):
        print(f"{r.workload}: ours {r.ours * 1e3:.1f} ms, python {r.peers['python'] * 1e3:.1f} ms")
