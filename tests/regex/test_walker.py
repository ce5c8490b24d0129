"""The walker that checks repetition bounds: post-order strategy, selector, visitor, context."""
import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.error import RuntimeError as RtError
import tavrik.regex.brennic as b


@pytest.fixture
def walk(tree):
    from tavrik.regex.engine import regex_context, regex_walker

    def run(text):
        regex_context.reset()
        root = tree(text)
        regex_walker.walk(root)
        errors = regex_context.get_runtime_errors()
        regex_context.reset()
        return root, [(e.line, e.column, str(e).split(': ', 1)[1]) for e in errors]

    return run


class Strategy(b.PostOrderStrategy):
    """A strategy with its selector fixed (a host override of `_get_selector`)."""

    selector = b.RegexASTChildrenSelector()

    def _get_selector(self, ast):
        return self.selector


def drive(strategy, root):
    ctx = b.RegexContext()
    strategy.init(root)
    out = []
    while strategy.has_next():
        out.append(strategy.current(ctx))
    strategy.reset()
    return out


def test_post_order(tree):
    root = tree("a{2,3}")
    s = Strategy()
    order = drive(s, root)
    assert order == [root.regex, root.max, root.min, root]
    assert s._stack == [] and s._seen == [] and s._root is root


def test_last_child_first(tree):
    root = tree("ab|c")
    order = drive(Strategy(), root)
    assert [str(n) for n in order] == ["char", "char", "char", "CONCATENATION", "|"]
    assert order[0] is root.right and order[3] is root.left


def test_single_node_and_empty_strategy():
    s = Strategy()
    assert not s.has_next()
    with pytest.raises(IndexError):
        s.current(b.RegexContext())
    node = b.CharAST("a", 1, 1)
    assert drive(s, node) == [node]


@pytest.mark.parametrize("text,errors", [
    ("a{2,3}", []),
    ("a{x,3}", [(1, 3, "not a number")]),
    ("a{2,y}", [(1, 5, "not a number")]),
    ("a{x,y}", [(1, 3, "not a number"), (1, 5, "not a number")]),
    ("a{x,1}b{y,1}", [(1, 9, "not a number"), (1, 3, "not a number")]),
    ("a{x,1}|b{y,1}", [(1, 10, "not a number"), (1, 3, "not a number")]),
    ("a{3,1}", []), ("a{0,0}", []), ("a{007,7}", []),
])
def test_bound_check(walk, text, errors):
    assert walk(text)[1] == errors


def test_errors_are_recorded_once_and_copied(tree):
    from tavrik.regex.engine import regex_context, regex_walker

    root = tree("a{x,1}")
    regex_walker.walk(root)
    regex_walker.walk(root)
    got = regex_context.get_runtime_errors()
    assert len(got) == 1
    got.clear()
    assert len(regex_context.get_runtime_errors()) == 1
    regex_context.reset()
    assert regex_context.get_runtime_errors() == []


def test_visitor_and_context_arguments(tree):
    v = b.RepeatPatternASTVisitor()
    with pytest.raises(TypeError):
        v.visit(b.CharAST("a", 1, 1), b.RegexContext())
    with pytest.raises(TypeError):
        v.visit(None, b.RegexContext())
    with pytest.raises(NotImplementedError):
        v.visit(tree("a{x,1}"), Context())
    ctx = b.RegexContext()
    with pytest.raises(NotImplementedError):
        ctx.push_new_scope()
    with pytest.raises(TypeError):
        ctx.add_runtime_error(b.CharAST("a", 1, 1), "not an error")
    ctx.add_runtime_error(None, RtError([], 1, 1, "m"))
    ctx.add_runtime_error(None, RtError(["other trace"], 1, 1, "m"))
    assert len(ctx.get_runtime_errors()) == 1
    for cls in [b.RegexContext, b.PostOrderStrategy, b.RegexASTChildrenSelector, b.RepeatPatternASTVisitor]:
        with pytest.raises(TypeError):
            cls(1)


def test_host_overrides_are_reached(tree):
    class Counting(b.RegexContext):
        def add_runtime_error(self, ast, error):
            self.count = getattr(self, "count", 0) + 1
            super().add_runtime_error(ast, error)

    class Visitor(b.RepeatPatternASTVisitor):
        def visit(self, ast, context):
            context.push_trace("seen")
            super().visit(ast, context)

    ctx = Counting()
    Visitor().visit(tree("a{x,y}"), ctx)
    assert ctx.count == 2 and ctx.stack_trace == ["seen"]
    assert ctx.count == len(ctx.get_runtime_errors())


def test_selector_returns_the_nodes_own_list(tree):
    root = tree("abc")
    assert b.RegexASTChildrenSelector().select_children(root, b.RegexContext()) is root.children()


def test_host_selector_and_visitor_registered_with_the_checked_forms(tree):
    from tavrik.analysis.visitor import ASTWalker
    from tavrik.common.types import AST

    asked, visited = [], []

    class Selector(b.RegexASTChildrenSelector):
        def select_children(self, ast: AST, context: b.RegexContext) -> list:
            asked.append(str(ast))
            return super().select_children(ast, context)

    class Visitor(b.RepeatPatternASTVisitor):
        def visit(self, ast: AST, context: b.RegexContext) -> None:
            visited.append(ast)
            super().visit(ast, context)

    strategy = b.PostOrderStrategy()
    strategy.set_default_selector(Selector())
    context = b.RegexContext()
    walker = ASTWalker(context, strategy)
    walker.add_visitor(b.RepeatPatternAST, Visitor())
    root = tree("(a{1,x})*")
    walker.walk(root)
    assert visited == [root.regex] and "REPEAT" in asked
    assert [(e.line, e.column) for e in context.get_runtime_errors()] == [(1, 6)]
    assert strategy._stack == [] and strategy._seen == []


def test_context_may_be_none_where_it_is_not_used(tree):
    root = tree("ab")
    assert b.RegexASTChildrenSelector().select_children(root, None) is root.children()
    with pytest.raises(TypeError):
        b.RegexASTChildrenSelector().select_children(None, None)
    s = Strategy()
    s.init(root)
    assert s.current(None) is root.children()[1]
    s.reset()
    with pytest.raises(TypeError):
        s.init(None)
    with pytest.raises(TypeError):
        s.current(1)


def test_deep_chain_is_walked_once_per_node():
    # A left-deep alternation (what "a|b|b|...|b" parses to): every node is expanded once
    # and comes after its subtree; the expanded-node record keeps up with the descent.
    depth = 20000
    bottom = node = b.CharAST("a", 1, 1)
    rights = []
    for _ in range(depth):
        rights.append(b.CharAST("b", 1, 1))
        node = b.OrAST(node, rights[-1], 1, 1)
    s = Strategy()
    ctx = b.RegexContext()
    s.init(node)
    order = []
    while s.has_next():
        order.append(s.current(ctx))
        if len(order) == depth:
            assert len(s._seen) == depth  # every Or node expanded, none twice
    assert len(order) == 2 * depth + 1
    assert order[0] is rights[-1] and order[depth - 1] is rights[0] and order[depth] is bottom
    assert order[-1] is node


def test_seen_record_changed_by_host_code_is_followed():
    # Emptying the record between calls makes the strategy expand the top node again.
    root = b.OrAST(b.CharAST("a", 1, 1), b.CharAST("b", 1, 1), 1, 1)
    s = Strategy()
    ctx = b.RegexContext()
    s.init(root)
    assert s.current(ctx) is root.right
    assert s.current(ctx) is root.left
    s._seen.clear()
    assert s.current(ctx) is root.right  # root expanded anew: its children pushed again
    assert s._seen == [root]
