"""The parser runtime: construction from plain tables, the one-token step, reductors,
parse trees, reset and misuse."""

import gc
import inspect
import weakref

import pytest

import tavrik.parser.parser as runtime
from tavrik.analysis.error import SyntaxError as TSyntaxError
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token
from tavrik.parser.enums import BottomUpParserAction
from tavrik.parser.parser import BottomUpParser, ParseTreeNode, Parser, ParsingException


# ----- module, base class, exception, parse-tree nodes ----------------------------------------


def test_module_constant_and_action_texts():
    assert runtime._offset == 32
    for member, text in [(BottomUpParserAction.SHIFT, "SHIFT"), (BottomUpParserAction.REDUCE, "REDUCE"),
                         (BottomUpParserAction.ACCEPT, "ACCEPT")]:
        assert type(format(member, "")) is str and format(member, "") == text and member == text


@pytest.mark.parametrize("args, kwargs, exc", [((), {}, ValueError), ((1,), {}, TypeError), ((), {"x": 1}, TypeError)])
def test_parser_base_cannot_be_instanced(args, kwargs, exc):
    with pytest.raises(exc) as info:
        Parser(*args, **kwargs)
    if exc is ValueError:
        assert str(info.value) == "Can not instance this class"


def test_parsing_exception():
    e = ParsingException("Nothing parsed", 2)
    assert isinstance(e, Exception) and e.args == ("Nothing parsed", 2)
    assert ParsingException.__module__ == "tavrik.parser.parser"
    with pytest.raises(TypeError):
        ParsingException(message="x")


def test_parse_signature_annotations():
    sig = inspect.signature(Parser.parse)
    assert sig.parameters["tokens"].annotation == "Iterable[Token]"
    assert sig.return_annotation == "AST"


def test_parse_tree_node_fields_and_checks():
    s = Symbol("x")
    kids = [ParseTreeNode(None, 0, 0)]
    node = ParseTreeNode(s, 3, 4, kids)
    assert (node.symbol, node.line, node.column) == (s, 3, 4)
    assert node.childrens is kids
    leaf1, leaf2 = ParseTreeNode(s, 1, 1), ParseTreeNode(None, 2, 2)
    assert leaf1.childrens == [] and leaf1.childrens is leaf2.childrens
    assert ParseTreeNode(s, 1, 1, None).childrens is None
    twin = ParseTreeNode(s, 3, 4, kids)
    assert node != twin and node == node  # identity
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        ParseTreeNode("x", 1, 1)
    with pytest.raises(TypeError, match="Argument 'childrens' has incorrect type"):
        ParseTreeNode(s, 1, 1, ())
    with pytest.raises(OverflowError, match="value too large to convert to int"):
        ParseTreeNode(s, 2**31, 1)
    with pytest.raises(TypeError, match="takes at least 3 positional arguments"):
        ParseTreeNode(s, 1)


# ----- construction -------------------------------------------------------------------------


def test_constructor_argument_types():
    with pytest.raises(TypeError, match=r"Argument 'start_state' has incorrect type \(expected str, got int\)"):
        BottomUpParser(0, {}, {})
    with pytest.raises(TypeError, match=r"Argument 'goto_table' has incorrect type \(expected dict, got list\)"):
        BottomUpParser("I0", [], {})
    with pytest.raises(TypeError, match=r"Argument 'action_table' has incorrect type"):
        BottomUpParser("I0", {}, ())
    with pytest.raises(TypeError, match="exactly 3 positional arguments"):
        BottomUpParser("I0", {})
    # None passes the argument test and fails when the table is read.
    with pytest.raises(TypeError):
        BottomUpParser("I0", None, {})
    with pytest.raises(TypeError):
        BottomUpParser("I0", {}, None)
    assert isinstance(BottomUpParser(start_state="I0", goto_table={}, action_table={}), Parser)


# Tables are built inside the test: symbols held by collected parameters would outlive the
# extension modules at interpreter exit.
@pytest.mark.parametrize(
    "make, exc",
    [
        (lambda a: ({"I0": "I1"}, {}), TypeError),                    # key not a tuple
        (lambda a: ({("I0",): "I1"}, {}), ValueError),                # key of one element
        (lambda a: ({(0, a): "I1"}, {}), TypeError),                  # state name not a text
        (lambda a: ({("I", a): "I1"}, {}), ValueError),               # no number after the letter
        (lambda a: ({("Ix", a): "I1"}, {}), ValueError),
        (lambda a: ({("I0", "a"): "I1"}, {}), TypeError),             # symbol not a Symbol
        (lambda a: ({("I0", a): 1}, {}), TypeError),                  # target not a text
        (lambda a: ({("I0", a): "I"}, {}), ValueError),
        (lambda a: ({("I4294967296", a): "I1"}, {}), OverflowError),
        (lambda a: ({}, {("I0", a): ["SHIFT", "I1"]}), TypeError),    # entry not a tuple
        (lambda a: ({}, {("I", a): None}), ValueError),
    ],
)
def test_constructor_rejects_malformed_tables(make, exc):
    goto, action = make(Symbol("a", True))
    with pytest.raises(exc):
        BottomUpParser("I0", goto, action)


def test_start_state_without_number():
    with pytest.raises(ValueError):
        BottomUpParser("I", {}, {})


def test_state_names_differing_by_leading_zeros_are_one_state(loop_tables, tok):
    t = loop_tables
    # "I00" and "I0" are the same state: the later key in the map's order wins.
    action = {("I00", t.a): ("SHIFT", "I0"), ("I0", t.a): ("NOOP", None), ("I0", t.eof): ("ACCEPT", None)}
    parser = BottomUpParser("I0", t.goto, action)
    assert parser.parse([tok(t.a), tok(t.a)]) is None
    assert parser.errors == []  # the tokens were consumed without effect, no syntax error
    action = {("I0", t.a): ("NOOP", None), ("I00", t.a): ("SHIFT", "I0"), ("I0", t.eof): ("ACCEPT", None)}
    parser = BottomUpParser("I0", t.goto, action)
    last = tok(t.a)
    assert parser.parse([tok(t.a), last, tok(t.eof)]) is last


# ----- steps without reductions ---------------------------------------------------------------


def test_accept_returns_top_node_and_refuses_more_tokens(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    assert parser.parse([]) is None
    with pytest.raises(ParsingException, match="Nothing parsed"):
        parser.parse_tree
    first, last = tok(t.a, 1, 1), tok(t.a, 1, 2)
    assert parser.parse([first, last, tok(t.eof, 1, 3)]) is last
    assert parser.parse([]) is last
    assert parser.parse_tree is None  # drawing was off
    with pytest.raises(ValueError, match="^EOF token already readed$"):
        parser.parse([tok(t.a)])
    assert parser.parse([]) is last
    parser.reset()
    assert parser.parse([]) is None
    again = tok(t.a)
    assert parser.parse([again, tok(t.eof)]) is again


def test_parse_rejects_non_tokens_after_feeding_earlier_ones(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    with pytest.raises(TypeError):
        parser.parse([tok(t.a), tok(t.b, 1, 2), None, tok(t.eof)])
    # The first two were fed: `b` was a syntax error.
    assert [e.column for e in parser.errors] == [2]
    with pytest.raises(TypeError):
        parser.parse(5)
    with pytest.raises(TypeError, match="takes exactly 1 positional argument"):
        parser.parse()
    assert parser.parse(tokens=iter([])) is None


def test_parse_accepts_any_iterable_and_token_subclasses(loop_tables, tok):
    t = loop_tables

    class MyToken(Token):
        pass

    parser = BottomUpParser("I0", t.goto, t.action)
    last = MyToken("a", tok(t.a).type, t.a, 1, 1)
    assert parser.parse(x for x in [tok(t.a), last, tok(t.eof)]) is last


def test_errors_is_a_new_list_each_time(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    parser.parse([tok(t.b)])
    errors = parser.errors
    assert errors == parser.errors and errors is not parser.errors
    errors.clear()
    assert len(parser.errors) == 1


def test_draws_leaves_sharing_the_empty_children(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    parser.set_draw_parse_tree_flag(flag=1)
    parser.parse([tok(t.a, 2, 5), tok(t.eof, 2, 6)])
    leaf = parser.parse_tree
    assert (leaf.symbol, leaf.line, leaf.column) == (t.a, 2, 5)
    assert leaf.childrens is ParseTreeNode(None, 0, 0).childrens


@pytest.mark.parametrize("entry", [None, ()])
def test_none_and_empty_entries_mean_no_action(loop_tables, tok, entry):
    t = loop_tables
    action = dict(t.action)
    action[("I0", t.a)] = entry
    parser = BottomUpParser("I0", t.goto, action)
    parser.parse([tok(t.a, 1, 7)])
    [error] = parser.errors
    assert error.column == 7 and "Unexpected symbol \"a\"" in error.message


def test_malformed_entries_fail_when_reached(loop_tables, tok):
    t = loop_tables
    # A tag that is not an exact text (here the member itself) is refused by the step.
    action = dict(t.action)
    action[("I0", t.a)] = (BottomUpParserAction.SHIFT, "I0")
    parser = BottomUpParser("I0", t.goto, action)
    with pytest.raises(TypeError):
        parser.parse([tok(t.a)])
    # A SHIFT entry without a GOTO target: key error carrying the packed key.
    parser = BottomUpParser("I3", {}, {("I3", t.a): ("SHIFT", "I9")})
    with pytest.raises(KeyError) as info:
        parser.parse([tok(t.a)])
    assert info.value.args[0] == (3 << 32) | (hash(t.a) & 0xFFFFFFFF)


def test_symbols_are_told_apart_by_text_and_flags(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    # A non-terminal `a` is another symbol than the terminal `a` of the tables.
    parser.parse([tok(Symbol("a"), 1, 1)])
    assert len(parser.errors) == 1


def test_token_without_symbol_is_refused(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    with pytest.raises(TypeError):
        parser.parse([tok(None)])
    last = tok(t.a)
    assert parser.parse([last, tok(t.eof)]) is last


# ----- reductions -----------------------------------------------------------------------------


def feed_expr(parser, expr, tok, kinds):
    tokens = []
    for column, name in enumerate(kinds, start=1):
        tokens.append(tok({"id": expr.id, "+": expr.plus, "$": expr.eof}[name], 1, column))
    return parser.parse(tokens), tokens


def test_parses_into_the_tree_its_reductors_build(expr_parser, expr, tok):
    root, tokens = feed_expr(expr_parser, expr, tok, ["id", "+", "id", "+", "id", "$"])
    assert expr_parser.errors == []
    assert root.symbol == expr.E and (root.line, root.column) == (1, 1)
    left, plus, right = root.kids
    assert plus is tokens[3] and right.symbol == expr.T and right.kids == [tokens[4]]
    assert left.kids[0].kids[0].kids == [tokens[0]]
    # One view object, re-pointed for every call.
    views = {id(view) for view, _ in expr.seen}
    assert len(views) == 1
    assert [len(kids) for _, kids in expr.seen] == [1, 1, 1, 3, 1, 3]


def test_window_is_only_the_right_hand_side(expr_parser, expr, tok):
    sizes = []

    def add(view: ASTListView) -> AST:
        sizes.append(len(view))
        with pytest.raises(IndexError, match="ASTListView index out of range"):
            view[3]
        with pytest.raises(IndexError, match="ASTListView index out of range"):
            view[-1]
        return expr.reductors[expr.add](view)

    expr_parser[expr.add] = add
    root, _ = feed_expr(expr_parser, expr, tok, ["id", "+", "id", "$"])
    assert sizes == [3] and root.symbol == expr.E


def test_parse_tree_follows_the_reductions(expr_parser, expr, tok):
    expr_parser.set_draw_parse_tree_flag(True)
    feed_expr(expr_parser, expr, tok, ["id", "+", "id", "$"])
    tree = expr_parser.parse_tree
    assert tree.symbol == expr.E

    def leaves(node):
        if not node.childrens:
            return [(node.symbol, node.line, node.column)]
        return [leaf for child in node.childrens for leaf in leaves(child)]

    assert leaves(tree) == [(expr.id, 1, 1), (expr.plus, 1, 2), (expr.id, 1, 3)]
    assert [c.symbol for c in tree.childrens] == [expr.E, expr.plus, expr.T]
    # The end-of-input token is in neither the tree nor the node stack's result.
    assert all(symbol != expr.eof for symbol, _, _ in leaves(tree))


def test_reset_keeps_reductors_and_draw_flag_and_drops_old_nodes(expr_parser, expr, tok):
    expr_parser.set_draw_parse_tree_flag(True)
    # An input that errs leaves unattached nodes behind; reset forgets them.
    feed_expr(expr_parser, expr, tok, ["id", "+", "+"])
    assert len(expr_parser.errors) == 1
    expr_parser.reset()
    assert expr_parser.errors == []
    root, tokens = feed_expr(expr_parser, expr, tok, ["id", "$"])
    assert root.symbol == expr.E
    tree = expr_parser.parse_tree
    assert tree.symbol == expr.E and tree.childrens[0].childrens[0].symbol == expr.id


def test_reused_parser_does_not_keep_growing(expr_parser, expr, tok):
    def live_nodes():
        gc.collect()
        return sum(1 for o in gc.get_objects() if type(o) is ParseTreeNode)

    expr_parser.set_draw_parse_tree_flag(True)
    before = live_nodes()
    for _ in range(50):
        feed_expr(expr_parser, expr, tok, ["id", "+"])  # never accepted: two nodes left over
        expr_parser.reset()
    assert live_nodes() - before <= 2
    feed_expr(expr_parser, expr, tok, ["id", "$"])
    assert len(expr_parser.parse_tree.childrens) == 1


def test_reset_releases_the_nodes_of_the_previous_input(expr_parser, expr, tok):
    root, tokens = feed_expr(expr_parser, expr, tok, ["id", "+", "id", "$"])
    refs = [weakref.ref(root)] + [weakref.ref(kid) for kid in root.kids if not isinstance(kid, Token)]
    del root, tokens
    expr.seen.clear()
    expr_parser.reset()
    gc.collect()
    assert all(r() is None for r in refs)
    # The parser still works on the next input.
    root, _ = feed_expr(expr_parser, expr, tok, ["id", "$"])
    assert root is not None and root.symbol == expr.E


def test_error_ast_results_add_their_errors_without_a_syntax_error(expr_parser, expr, tok):
    problem = TSyntaxError("bad leaf", 4, 2)

    def leaf(view: ASTListView) -> AST:
        return ErrorAST(expr.T, view[0].line, view[0].column, {problem})

    expr_parser[expr.leaf] = leaf
    expr_parser.set_draw_parse_tree_flag(True)
    root, _ = feed_expr(expr_parser, expr, tok, ["id", "$"])
    assert root is not None and root.symbol == expr.E
    assert expr_parser.errors == [problem]
    assert expr_parser.parse_tree.symbol == expr.E


def test_error_ast_without_error_set_is_a_type_error(expr_parser, expr, tok):
    def leaf(view: ASTListView) -> AST:
        return ErrorAST(expr.T, 1, 1, None)

    expr_parser[expr.leaf] = leaf
    with pytest.raises(TypeError):
        feed_expr(expr_parser, expr, tok, ["id", "$"])


@pytest.mark.parametrize("result", [None, 3, "E"])
def test_reductor_returning_a_non_ast_leaves_the_stacks(expr_parser, expr, tok, result):
    good = expr.reductors[expr.leaf]
    calls = []

    def bad(view: ASTListView) -> AST:
        calls.append(len(view))
        return result

    expr_parser[expr.leaf] = bad
    first = tok(expr.id, 1, 1)
    expr_parser.parse([first])
    with pytest.raises(TypeError):
        expr_parser.parse([tok(expr.eof, 1, 2)])
    # Nothing was popped: with a working reductor the same end token finishes the parse.
    expr_parser[expr.leaf] = good
    root = expr_parser.parse([tok(expr.eof, 1, 2)])
    assert root.symbol == expr.E and root.kids[0].kids == [first]


def test_reductor_exception_propagates_and_changes_nothing(expr_parser, expr, tok):
    good = expr.reductors[expr.leaf]

    def failing(view: ASTListView) -> AST:
        raise LookupError("client failure")

    expr_parser[expr.leaf] = failing
    expr_parser.parse([tok(expr.id, 1, 1)])
    with pytest.raises(LookupError, match="client failure"):
        expr_parser.parse([tok(expr.plus, 1, 2)])
    expr_parser[expr.leaf] = good
    root = expr_parser.parse([tok(expr.plus, 1, 2), tok(expr.id, 1, 3), tok(expr.eof, 1, 4)])
    assert root is not None and len(root.kids) == 3


def test_missing_reductor_is_a_key_error_and_the_parse_can_continue(expr, tok, node_reductor_factory):
    parser = BottomUpParser("I0", expr.goto, expr.action)
    first = tok(expr.id, 1, 1)
    parser.parse([first])  # shifts without reducing
    with pytest.raises(KeyError) as info:
        parser.parse([tok(expr.eof, 1, 2)])
    assert info.value.args[0] == hash(expr.leaf)
    for production, reductor in expr.reductors.items():
        parser[production] = reductor
    root = parser.parse([tok(expr.eof, 1, 2)])
    assert root.kids[0].kids == [first]


def test_reductor_registration_checks_the_signature(expr, expr_parser):
    def unannotated(view) -> AST:
        return view[0]

    def annotated(view: ASTListView) -> AST:
        return view[0]

    for ok in (unannotated, annotated):
        expr_parser[expr.leaf] = ok

    def two(view: ASTListView, extra) -> AST: ...
    def no_return(view: ASTListView): ...
    def text_annotation(view: "ASTListView") -> AST: ...
    def sub_return(view: ASTListView) -> Token: ...
    def none(): ...

    class SubView(ASTListView):
        pass

    def sub_view(view: SubView) -> AST: ...

    for bad in (two, no_return, text_annotation, sub_return, none, sub_view):
        with pytest.raises(ValueError, match="^invalid reductor function signature$"):
            expr_parser[expr.leaf] = bad
    with pytest.raises(TypeError):
        expr_parser[expr.leaf] = 5  # not callable: the introspection's own error
    with pytest.raises(TypeError, match="Argument 'production' has incorrect type"):
        expr_parser["E -> id"] = annotated
    with pytest.raises(NotImplementedError):
        del expr_parser[expr.leaf]


def test_reductor_signature_that_counts_a_parameter_it_does_not_list(expr, expr_parser):
    # inspect.signature returns what a callable's __signature__ holds: a Signature subclass
    # can report one parameter and yield none.
    class Parameters(dict):
        def __len__(self):
            return 1

    class Lying(inspect.Signature):
        @property
        def parameters(self):
            return Parameters()

    def reductor(view: ASTListView) -> AST: ...

    reductor.__signature__ = Lying()
    with pytest.raises(IndexError, match="list index out of range"):
        expr_parser[expr.leaf] = reductor

def test_reductor_replaced_and_shared_by_equal_productions(expr, expr_parser, tok, Production):
    calls = []

    def first(view: ASTListView) -> AST:
        calls.append("first")
        return view[0]

    def second(view: ASTListView) -> AST:
        calls.append("second")
        return expr.reductors[expr.leaf](view)

    expr_parser[expr.leaf] = first
    # An equal production built from other objects is the same key.
    expr_parser[Production(Symbol("T"), [Symbol("id", True)])] = second
    root, _ = feed_expr(expr_parser, expr, tok, ["id", "$"])
    assert calls == ["second"] and root is not None


def test_epsilon_and_empty_bodies_pop_nothing(Production, tok, node_reductor_factory):
    # S -> A a ; A -> <epsilon body> (or the empty body).  I0: A I1, on a reduce A;
    # I1: a I2; I2: reduce S -> A a on $; I0: S I3; I3: $ accept.
    S, A = Symbol("S"), Symbol("A")
    a, eof, eps = Symbol("a", True), Symbol("$", True), Symbol("eps", True, True)
    for body in ([eps], []):
        empty, top = Production(A, body), Production(S, [A, a])
        goto = {("I0", A): "I1", ("I1", a): "I2", ("I0", S): "I3"}
        action = {k: ("SHIFT", v) for k, v in goto.items()}
        action[("I0", a)] = ("REDUCE", empty)
        action[("I2", eof)] = ("REDUCE", top)
        action[("I3", eof)] = ("ACCEPT", None)
        parser = BottomUpParser("I0", goto, action)
        windows = []

        def reduce_empty(view: ASTListView) -> AST:
            windows.append(len(view))
            return AST(A, 0, 0)

        parser[empty] = reduce_empty
        parser[top] = node_reductor_factory(S)
        parser.set_draw_parse_tree_flag(True)
        token = tok(a, 1, 1)
        root = parser.parse([token, tok(eof, 1, 2)])
        assert windows == [0]
        assert root.symbol == S and root.kids[0].symbol == A and root.kids[1] is token
        tree = parser.parse_tree
        assert [c.symbol for c in tree.childrens] == [A, a] and tree.childrens[0].childrens == []


def test_reduction_deeper_than_the_stack_is_refused(Production, tok):
    S, a = Symbol("S"), Symbol("a", True)
    long = Production(S, [a, a, a])
    parser = BottomUpParser("I0", {}, {("I0", a): ("REDUCE", long)})

    def reductor(view: ASTListView) -> AST:
        return AST(S, 0, 0)

    parser[long] = reductor
    with pytest.raises(ValueError):
        parser.parse([tok(a)])


def test_reduce_payload_must_be_a_production(loop_tables, tok):
    t = loop_tables
    action = dict(t.action)
    action[("I0", t.a)] = ("REDUCE", "S -> a")
    parser = BottomUpParser("I0", t.goto, action)
    with pytest.raises(TypeError):
        parser.parse([tok(t.a)])


# ----- re-entrancy, host subclasses, garbage collection ---------------------------------------


def test_reductor_cannot_reset_or_feed_its_own_parser(expr, expr_parser, tok):
    def resets(view: ASTListView) -> AST:
        expr_parser.reset()
        return AST(expr.T, 0, 0)

    def feeds(view: ASTListView) -> AST:
        expr_parser.parse([tok(expr.id)])
        return AST(expr.T, 0, 0)

    for reductor in (resets, feeds):
        expr_parser[expr.leaf] = reductor
        expr_parser.reset()
        expr_parser.parse([tok(expr.id)])
        with pytest.raises(RuntimeError):
            expr_parser.parse([tok(expr.eof)])
    expr_parser[expr.leaf] = expr.reductors[expr.leaf]
    root = expr_parser.parse([tok(expr.eof)])
    assert root is not None


def test_host_subclass_overrides_are_host_visible(loop_tables, tok):
    t = loop_tables
    seen = []

    class Traced(BottomUpParser):
        def reset(self):
            seen.append("reset")
            super().reset()

        def set_draw_parse_tree_flag(self, flag):
            seen.append(("draw", flag))
            super().set_draw_parse_tree_flag(flag)

    parser = Traced("I0", t.goto, t.action)
    parser.set_draw_parse_tree_flag(True)
    last = tok(t.a)
    assert parser.parse([last, tok(t.eof)]) is last and parser.parse_tree.symbol == t.a
    parser.reset()
    assert seen == [("draw", True), "reset"] and parser.parse([]) is None


def test_subclass_without_library_constructor_fails_cleanly(loop_tables, tok):
    class Lazy(BottomUpParser):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        Lazy().parse([tok(loop_tables.a)])


def test_cycles_through_reductors_are_collected(expr):
    parser = BottomUpParser("I0", expr.goto, expr.action)

    def reductor(view: ASTListView) -> AST:
        return parser  # closes over the parser: parser -> reductor -> parser

    parser[expr.leaf] = reductor
    ref = weakref.ref(reductor)
    del reductor, parser
    gc.collect()
    assert ref() is None
