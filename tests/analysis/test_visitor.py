import gc
import weakref

import pytest

from tavrik.analysis.context import Context
from tavrik.analysis.error import SemanticError
from tavrik.analysis.visitor import ASTChildrenSelector, ASTVisitor, ASTWalker, TraversalStrategy
from tavrik.common.types import AST, Symbol

BASES = [ASTVisitor, ASTChildrenSelector, TraversalStrategy]
CONTEXT_TEXT = "<class 'tavrik.analysis.context.Context'>"


class D(Context):
    def get_runtime_errors(self):
        return []

    def clear_runtime_errors(self):
        pass


class E(D):
    pass


# ----- constructors and context checks --------------------------------------------------------


@pytest.mark.parametrize("base", BASES)
def test_constructor_accepts_context_and_subclasses(base):
    base(Context)
    base(D)
    base(context_type=E)


@pytest.mark.parametrize("base", BASES)
def test_constructor_refuses_classes_outside_context_naming_context(base):
    with pytest.raises(ValueError) as e:
        base(int)
    assert str(e.value) == "context_type must be a subclass of " + CONTEXT_TEXT


@pytest.mark.parametrize("base", BASES)
@pytest.mark.parametrize("args", [(D(),), ("D",), (), (D, D)])
def test_constructor_refuses_non_classes_and_wrong_counts(base, args):
    with pytest.raises(TypeError):
        base(*args)


@pytest.mark.parametrize("base", BASES)
def test_check_context_type_uses_the_class_hierarchy(base):
    obj = base(D)
    obj._check_context_type(D())
    obj._check_context_type(E())
    with pytest.raises(TypeError) as e:
        obj._check_context_type(Context())
    assert str(e.value) == f"context must be an instance of {D!r}"


def test_abstract_operations_of_the_bases_raise_without_message():
    node = AST(Symbol("n"), 0, 0)
    ctx = Context()
    strategy = TraversalStrategy(Context)
    calls = [
        lambda: ASTVisitor(Context).visit(node, ctx),
        lambda: ASTChildrenSelector(Context).select_children(node, ctx),
        strategy.has_next,
        lambda: strategy.current(ctx),
        strategy.reset,
    ]
    for call in calls:
        with pytest.raises(NotImplementedError) as e:
            call()
        assert e.value.args == ()
    strategy.init(node)
    strategy.init(root=AST(Symbol("m"), 0, 0))


@pytest.mark.parametrize(
    "call",
    [
        lambda: ASTVisitor(Context).visit(1, Context()),
        lambda: ASTVisitor(Context).visit(AST(Symbol("n"), 0, 0), 1),
        lambda: ASTChildrenSelector(Context).select_children(None, Context()),
        lambda: TraversalStrategy(Context).init(1),
        lambda: TraversalStrategy(Context).current(None),
        lambda: TraversalStrategy(Context)._get_selector("n"),
    ],
)
def test_base_operations_refuse_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


def test_unchecked_registrations_are_not_visible_to_host_code():
    for cls, name in [
        (TraversalStrategy, "add_selector_without_signature_checking"),
        (TraversalStrategy, "set_default_selector_without_signature_checking"),
        (ASTWalker, "add_visitor_without_signature_checking"),
        (ASTWalker, "set_default_visitor_without_signature_checking"),
    ]:
        assert not hasattr(cls, name)


# ----- selector registry ----------------------------------------------------------------------


def test_get_selector_by_exact_class_then_default_then_key_error(kit):
    strategy = TraversalStrategy(D)
    for_node = kit.make_selector(D)
    node, leaf = kit.Node("n"), kit.Leaf("l")
    strategy.add_selector(kit.Node, for_node)
    assert strategy._get_selector(node) is for_node
    with pytest.raises(KeyError) as e:
        strategy._get_selector(leaf)
    assert e.value.args == (kit.Leaf,)
    default = kit.make_selector(D)
    strategy.set_default_selector(default)
    assert strategy._get_selector(leaf) is default
    assert strategy._get_selector(node) is for_node


def test_later_registrations_replace_earlier_ones(kit):
    strategy = TraversalStrategy(D)
    first, second = kit.make_selector(D), kit.make_selector(D)
    strategy.add_selector(kit.Node, first)
    strategy.add_selector(ast_type=kit.Node, selector=second)
    assert strategy._get_selector(kit.Node("n")) is second
    strategy.set_default_selector(first)
    strategy.set_default_selector(selector=second)
    assert strategy._get_selector(kit.Leaf("l")) is second


def _selector_with(annotation):
    if annotation is None:

        class Plain(ASTChildrenSelector):
            def select_children(self, ast, context):
                return []

        return Plain(D)

    class Annotated(ASTChildrenSelector):
        def select_children(self, ast, context: annotation):
            return []

    return Annotated(D)


@pytest.mark.parametrize("annotation", [Context, E, None, "D"], ids=["base", "subclass", "missing", "text"])
@pytest.mark.parametrize("register", ["add", "default"])
def test_selector_signature_must_name_the_context_type(kit, annotation, register):
    strategy = TraversalStrategy(D)
    kept = kit.make_selector(D)
    strategy.add_selector(kit.Node, kept)
    strategy.set_default_selector(kept)
    bad = _selector_with(annotation)
    with pytest.raises(TypeError) as e:
        if register == "add":
            strategy.add_selector(kit.Node, bad)
        else:
            strategy.set_default_selector(bad)
    assert str(e.value) == f"selector.select_children incorrect signature, second param must be of type {D!r}"
    assert strategy._get_selector(kit.Node("n")) is kept
    assert strategy._get_selector(kit.Leaf("l")) is kept


def test_selector_signature_counts_position_not_name_or_kind():
    class Renamed(ASTChildrenSelector):
        def select_children(self, node, *, ctx: D):
            return []

    class NodeAlone(ASTChildrenSelector):
        def select_children(self, ast):
            return []

    strategy = TraversalStrategy(D)
    strategy.add_selector(AST, Renamed(D))
    with pytest.raises(IndexError):
        strategy.add_selector(AST, NodeAlone(D))
    with pytest.raises(IndexError):
        strategy.set_default_selector(NodeAlone(D))
    assert isinstance(strategy._get_selector(AST(Symbol("x"), 0, 0)), Renamed)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s, sel: s.add_selector(1, sel), TypeError),
        (lambda s, sel: s.add_selector(AST, 1), TypeError),
        (lambda s, sel: s.add_selector(AST, ASTVisitor(D)), TypeError),
        (lambda s, sel: s.set_default_selector(1), TypeError),
        (lambda s, sel: s.add_selector(AST, None), AttributeError),
        (lambda s, sel: s.set_default_selector(None), AttributeError),
        (lambda s, sel: s.add_selector(AST), TypeError),
    ],
)
def test_registration_argument_errors(kit, call, error):
    strategy = TraversalStrategy(D)
    with pytest.raises(error):
        call(strategy, kit.make_selector(D))
    with pytest.raises(KeyError):
        strategy._get_selector(AST(Symbol("x"), 0, 0))


# ----- walker ---------------------------------------------------------------------------------


def recording_visitor(context_type, log, tag):
    class Recorder(ASTVisitor):
        def visit(self, ast, context: context_type):
            log.append((tag, ast.name))
            context.add_semantic_error(SemanticError(f"{tag}:{ast.name}", ast.line, ast.column))

    return Recorder(context_type)


@pytest.fixture
def tree(kit):
    #        root
    #      /  |   \
    #     a   L1   o
    #    /        |
    #   L2        b
    N, L, O = kit.Node, kit.Leaf, kit.Other
    return N("root", N("a", L("L2", line=4, column=9)), L("L1"), O("o", N("b")), line=1, column=2)


def make_walker(kit, with_default):
    ctx = kit.ListContext()
    strategy = kit.PreOrder(kit.ListContext)
    strategy.set_default_selector(kit.make_selector(kit.ListContext))
    walker = ASTWalker(ctx, strategy)
    log = []
    walker.add_visitor(kit.Node, recording_visitor(kit.ListContext, log, "node"))
    if with_default:
        walker.set_default_visitor(recording_visitor(kit.ListContext, log, "default"))
    return walker, ctx, strategy, log


def test_walk_hands_nodes_to_exact_class_visitors_in_strategy_order(kit, tree):
    walker, ctx, strategy, log = make_walker(kit, with_default=False)
    assert walker.walk(tree) is None
    assert log == [("node", "root"), ("node", "a"), ("node", "b")]
    assert strategy.calls == ["init", "reset"]
    first = ctx.errors[0]
    assert (first.line, first.column) == (1, 2)


def test_walk_with_default_visitor_takes_the_other_classes(kit, tree):
    walker, ctx, strategy, log = make_walker(kit, with_default=True)
    walker.walk(tree)
    assert log == [
        ("node", "root"),
        ("node", "a"),
        ("default", "L2"),
        ("default", "L1"),
        ("default", "o"),
        ("node", "b"),
    ]
    l2 = ctx.errors[2]
    assert l2 == SemanticError("default:L2", 4, 9)


def test_records_of_successive_walks_accumulate(kit, tree):
    walker, ctx, strategy, log = make_walker(kit, with_default=False)
    walker.walk(tree)
    walker.walk(ast=kit.Node("again"))
    assert [e.message.split(": ")[1] for e in ctx.errors] == ["node:root", "node:a", "node:b", "node:again"]
    assert strategy.calls == ["init", "reset", "init", "reset"]


def test_strategy_with_nothing_to_hand_out(kit):
    calls = []

    class Empty(TraversalStrategy):
        def init(self, root):
            calls.append("init")

        def has_next(self):
            calls.append("has_next")
            return 0

        def current(self, context):
            raise AssertionError("current must not be called")

        def reset(self):
            calls.append("reset")

    walker = ASTWalker(kit.ListContext(), Empty(Context))
    log = []
    walker.set_default_visitor(recording_visitor(kit.ListContext, log, "default"))
    walker.walk(kit.Node("n"))
    assert calls == ["init", "has_next", "reset"]
    assert log == []


def test_walk_over_the_base_strategy_stores_the_root_then_refuses(kit):
    # The base strategy is run in C++ directly: init works, has_next is abstract.
    walker = ASTWalker(kit.ListContext(), TraversalStrategy(Context))
    with pytest.raises(NotImplementedError) as e:
        walker.walk(kit.Node("n"))
    assert e.value.args == ()


def test_visitor_failure_ends_the_walk_without_reset(kit, tree):
    walker, ctx, strategy, _ = make_walker(kit, with_default=False)
    seen = []

    class FailsOnSecond(ASTVisitor):
        def visit(self, ast, context: kit.ListContext):
            seen.append(ast.name)
            if len(seen) == 2:
                raise LookupError("second")

    walker.add_visitor(kit.Node, FailsOnSecond(kit.ListContext))
    with pytest.raises(LookupError, match="second"):
        walker.walk(tree)
    assert seen == ["root", "a"]
    assert strategy.calls == ["init"]


def test_strategy_without_reset_visits_all_then_fails(kit, tree):
    class NoReset(kit.PreOrder):
        reset = TraversalStrategy.reset

    strategy = NoReset(kit.ListContext)
    strategy.set_default_selector(kit.make_selector(kit.ListContext))
    walker = ASTWalker(kit.ListContext(), strategy)
    log = []
    walker.set_default_visitor(recording_visitor(kit.ListContext, log, "all"))
    with pytest.raises(NotImplementedError) as e:
        walker.walk(tree)
    assert e.value.args == ()
    assert len(log) == 6


def test_missing_selector_key_error_reaches_the_caller(kit, tree):
    strategy = kit.PreOrder(kit.ListContext)
    strategy.add_selector(kit.Node, kit.make_selector(kit.ListContext))
    walker = ASTWalker(kit.ListContext(), strategy)
    with pytest.raises(KeyError) as e:
        walker.walk(tree)
    assert e.value.args == (kit.Leaf,)


def test_subclass_nodes_do_not_reach_the_base_class_visitor(kit):
    walker, ctx, strategy, log = make_walker(kit, with_default=False)
    walker.walk(kit.Leaf("only"))
    assert log == []


@pytest.mark.parametrize(
    "result, error",
    [(1, "Cannot convert int to"), ("node", "Cannot convert str to")],
)
def test_current_must_return_a_node(kit, result, error):
    class Bad(TraversalStrategy):
        def init(self, root):
            self.left = 1

        def has_next(self):
            return self.left

        def current(self, context):
            self.left = 0
            return result

        def reset(self):
            pass

    walker = ASTWalker(kit.ListContext(), Bad(Context))
    with pytest.raises(TypeError, match=error):
        walker.walk(kit.Node("n"))


def test_current_returning_none_goes_to_the_default_visitor_only(kit):
    class NoneOnce(TraversalStrategy):
        def init(self, root):
            self.left = 1

        def has_next(self):
            return [None] if self.left else []

        def current(self, context):
            self.left = 0
            return None

        def reset(self):
            pass

    seen = []

    class Any(ASTVisitor):
        def visit(self, ast, context: kit.ListContext):
            seen.append(ast)

    walker = ASTWalker(kit.ListContext(), NoneOnce(Context))
    walker.add_visitor(kit.Node, Any(Context))
    walker.walk(kit.Node("n"))
    assert seen == []
    walker.set_default_visitor(Any(Context))
    walker.walk(kit.Node("n"))
    assert seen == [None]


def _visitor_with(annotation):
    if annotation is None:

        class Plain(ASTVisitor):
            def visit(self, ast, context):
                pass

        return Plain(Context)

    class Annotated(ASTVisitor):
        def visit(self, ast, context: annotation):
            pass

    return Annotated(Context)


@pytest.mark.parametrize("register", ["add", "default"])
def test_visitor_signature_must_name_the_exact_class_of_the_context(kit, register):
    walker = ASTWalker(D(), TraversalStrategy(Context))
    add = (lambda v: walker.add_visitor(kit.Node, v)) if register == "add" else walker.set_default_visitor
    add(_visitor_with(D))
    for annotation in (Context, E, None):
        with pytest.raises(TypeError) as e:
            add(_visitor_with(annotation))
        assert str(e.value) == f"visitor.visit incorrect signature, second param must be of type {D!r}"

    class NodeAlone(ASTVisitor):
        def visit(self, ast):
            pass

    with pytest.raises(IndexError):
        add(NodeAlone(Context))
    with pytest.raises(AttributeError):
        add(None)


def test_failed_visitor_registration_keeps_the_earlier_one(kit, tree):
    walker, ctx, strategy, log = make_walker(kit, with_default=False)
    with pytest.raises(TypeError):
        walker.add_visitor(kit.Node, _visitor_with(Context))
    walker.walk(tree)
    assert log == [("node", "root"), ("node", "a"), ("node", "b")]


def test_parameterised_bases_subclass_and_register_like_the_bases(kit, tree):
    # Type checkers see the bases as generic (node class, context class); at run time the
    # parameterised forms are the bases themselves.
    Ctx = kit.ListContext
    log = []

    class Visit(ASTVisitor[kit.Node, Ctx]):
        def visit(self, ast, context: Ctx):
            log.append(ast.name)

    class Children(ASTChildrenSelector[AST, Ctx]):
        def select_children(self, ast, context: Ctx):
            return ast.kids

    assert Visit.__mro__[1] is ASTVisitor and Children.__mro__[1] is ASTChildrenSelector
    assert TraversalStrategy[Ctx].__origin__ is TraversalStrategy
    strategy = kit.PreOrder(Ctx)
    strategy.set_default_selector(Children(Ctx))
    walker = ASTWalker[Ctx](Ctx(), strategy)
    assert type(walker) is ASTWalker
    walker.add_visitor(kit.Node, Visit(Ctx))
    walker.walk(tree)
    assert log == ["root", "a", "b"]


@pytest.mark.parametrize(
    "call",
    [
        lambda kit: ASTWalker(1, TraversalStrategy(Context)),
        lambda kit: ASTWalker(Context(), 1),
        lambda kit: ASTWalker(None, TraversalStrategy(Context)),
        lambda kit: ASTWalker(Context(), None),
        lambda kit: ASTWalker(Context()),
        lambda kit: ASTWalker(Context(), TraversalStrategy(Context)).walk(1),
        lambda kit: ASTWalker(Context(), TraversalStrategy(Context)).walk(None),
        lambda kit: ASTWalker(Context(), TraversalStrategy(Context)).add_visitor("Node", ASTVisitor(Context)),
        lambda kit: ASTWalker(Context(), TraversalStrategy(Context)).add_visitor(AST, 1),
        lambda kit: ASTWalker(Context(), TraversalStrategy(Context)).set_default_visitor(Context()),
    ],
)
def test_walker_argument_errors(kit, call):
    with pytest.raises(TypeError):
        call(kit)


def test_host_walker_subclass_can_override_walk(kit, tree):
    class Counting(ASTWalker):
        def walk(self, ast):
            self.count = getattr(self, "count", 0) + 1
            super().walk(ast)

    ctx = kit.ListContext()
    strategy = kit.PreOrder(kit.ListContext)
    strategy.set_default_selector(kit.make_selector(kit.ListContext))
    w = Counting(ctx, strategy)
    log = []
    w.add_visitor(kit.Node, recording_visitor(kit.ListContext, log, "n"))
    w.walk(tree)
    assert w.count == 1 and len(log) == 3


def test_walk_of_a_very_deep_tree(kit):
    depth = 100_000
    root = kit.Node("0")
    node = root
    for i in range(1, depth):
        child = kit.Node(str(i))
        node.kids.append(child)
        node = child
    ctx = kit.ListContext()
    strategy = kit.PreOrder(kit.ListContext)
    strategy.set_default_selector(kit.make_selector(kit.ListContext))
    walker = ASTWalker(ctx, strategy)
    count = [0]

    class Count(ASTVisitor):
        def visit(self, ast, context: kit.ListContext):
            count[0] += 1

    walker.add_visitor(kit.Node, Count(kit.ListContext))
    walker.walk(root)
    assert count[0] == depth


# ----- garbage collection ---------------------------------------------------------------------


class Walker(ASTWalker):
    """Host subclasses can be weakly referenced; the library classes cannot."""


class Strategy(TraversalStrategy):
    pass


def _collected(make):
    ref = weakref.ref(make())
    gc.collect()
    return ref() is None


def test_cycle_through_walker_registry_is_collected(kit):
    def make():
        walker = Walker(kit.ListContext(), TraversalStrategy(Context))

        class Holder(ASTVisitor):
            def visit(self, ast, context: kit.ListContext):
                pass

        v = Holder(Context)
        v.walker = walker
        walker.add_visitor(kit.Node, v)
        walker.set_default_visitor(v)
        return walker

    assert _collected(make)


def test_cycle_through_walker_context_and_strategy_is_collected(kit):
    def make():
        ctx = kit.ListContext()
        strategy = kit.PreOrder(kit.ListContext)
        walker = Walker(ctx, strategy)
        ctx.walker = walker
        strategy.walker = walker
        return walker

    assert _collected(make)


def test_cycle_through_selector_registry_and_root_is_collected(kit):
    def make():
        strategy = Strategy(Context)
        selector = kit.make_selector(Context)
        selector.strategy = strategy
        strategy.add_selector(kit.Node, selector)
        strategy.set_default_selector(selector)
        root = kit.Node("r")
        root.strategy = strategy
        strategy.init(root)
        return strategy

    assert _collected(make)


def test_cycle_through_context_type_is_collected():
    def make():
        class Local(Context):
            pass

        Local.visitor = ASTVisitor(Local)
        return Local

    assert _collected(make)
