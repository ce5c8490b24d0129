"""Hostile input for the parser runtime: hand-made tables with missing or malformed entries,
reductors that raise, return junk or re-enter their parser, token streams that fight back,
inputs of a million tokens and inputs nested a hundred thousand deep. Every case ends in a
host exception or a recorded syntax error, never a crash, and the parser stays usable."""

import gc
import weakref

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, ErrorAST, Symbol, Token
from tavrik.analysis.error import SyntaxError as SynError
from tavrik.grammar.grammar import Production
from tavrik.parser.parser import BottomUpParser, ParseTreeNode, Parser, ParsingException

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")

SHIFT, REDUCE, ACCEPT = "SHIFT", "REDUCE", "ACCEPT"
S, L, E = Symbol("S"), Symbol("L"), Symbol("E")
a, lp, rp, end = Symbol("a", True), Symbol("(", True), Symbol(")", True), Symbol("$", True)


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


def tok(symbol, line=1, column=1):
    return Token(symbol.symbol, Kinds.T, symbol, line, column)


def first(view: ASTListView) -> AST:
    return view[0]


class Node(AST):
    def __init__(self, symbol, kids):
        super().__init__(symbol, kids[0].line if kids else 0, kids[0].column if kids else 0)
        self.kids = kids

    def children(self):
        return self.kids


def node_of(head):
    def reduce(view: ASTListView) -> AST:
        return Node(head, list(view))

    return reduce


# Left recursion, S -> S a | a: the stacks stay shallow whatever the length of the input.
LEFT_ADD, LEFT_ONE = Production(S, [S, a]), Production(S, [a])
LEFT_GOTO = {("I0", a): "I2", ("I0", S): "I1", ("I1", a): "I3"}
LEFT_ACTION = {("I0", a): (SHIFT, "I2"), ("I0", S): (SHIFT, "I1"), ("I1", end): (ACCEPT, None),
               ("I1", a): (SHIFT, "I3")}
for _t in (a, end):
    LEFT_ACTION[("I2", _t)] = (REDUCE, LEFT_ONE)
    LEFT_ACTION[("I3", _t)] = (REDUCE, LEFT_ADD)

# Right recursion, L -> a L | a: the stacks grow with the input, and the end of the input
# unwinds them in one step.
RIGHT_ADD, RIGHT_ONE = Production(L, [a, L]), Production(L, [a])
RIGHT_GOTO = {("I0", a): "I2", ("I0", L): "I1", ("I2", a): "I2", ("I2", L): "I3"}
RIGHT_ACTION = {("I0", a): (SHIFT, "I2"), ("I0", L): (SHIFT, "I1"), ("I1", end): (ACCEPT, None),
                ("I2", a): (SHIFT, "I2"), ("I2", L): (SHIFT, "I3"), ("I2", end): (REDUCE, RIGHT_ONE),
                ("I3", end): (REDUCE, RIGHT_ADD)}

# Nesting, E -> ( E ) | a.
NEST_PAREN, NEST_LEAF = Production(E, [lp, E, rp]), Production(E, [a])
NEST_GOTO = {("I0", lp): "I2", ("I0", a): "I3", ("I0", E): "I1", ("I2", lp): "I2", ("I2", a): "I3",
             ("I2", E): "I4", ("I4", rp): "I5"}
NEST_ACTION = {key: (SHIFT, target) for key, target in NEST_GOTO.items()}
NEST_ACTION[("I1", end)] = (ACCEPT, None)
for _t in (rp, end):
    NEST_ACTION[("I3", _t)] = (REDUCE, NEST_LEAF)
    NEST_ACTION[("I5", _t)] = (REDUCE, NEST_PAREN)


def left_parser(reductor=first):
    p = BottomUpParser("I0", dict(LEFT_GOTO), dict(LEFT_ACTION))
    p[LEFT_ADD] = reductor
    p[LEFT_ONE] = reductor
    return p


def right_parser():
    p = BottomUpParser("I0", dict(RIGHT_GOTO), dict(RIGHT_ACTION))
    p[RIGHT_ADD] = node_of(L)
    p[RIGHT_ONE] = node_of(L)
    return p


def nest_parser():
    p = BottomUpParser("I0", dict(NEST_GOTO), dict(NEST_ACTION))
    p[NEST_PAREN] = node_of(E)
    p[NEST_LEAF] = node_of(E)
    return p


def build(goto, action, start="I0"):
    return BottomUpParser(start, goto, action)


# ----- construction from malformed tables ----------------------------------------------------

def arg_type(param, expected, got):
    return TypeError, f"Argument '{param}' has incorrect type (expected {expected}, got {got})"


CONSTRUCTION = {
    "start-int": (lambda h: build({}, {}, 0), *arg_type("start_state", "str", "int")),
    "start-subclass": (lambda h: build({}, {}, h.StrSub("I0")), *arg_type("start_state", "str", "StrSub")),
    "start-letter-only": (lambda h: build({}, {}, "I"), ValueError, None),
    "start-not-a-number": (lambda h: build({}, {}, "Ix"), ValueError, None),
    "start-empty": (lambda h: build({}, {}, ""), ValueError, None),
    "start-surrogate": (lambda h: build({}, {}, "I\ud800"), (ValueError, UnicodeEncodeError), None),
    "start-overflow": (lambda h: build({}, {}, "I2147483648"), OverflowError, "value too large to convert to int"),
    "start-too-many-digits": (lambda h: build({}, {}, "I" + "1" * 5000), ValueError, None),
    "goto-list": (lambda h: build([], {}), *arg_type("goto_table", "dict", "list")),
    "goto-dict-subclass": (lambda h: build(h.DictSub(), {}), *arg_type("goto_table", "dict", "DictSub")),
    "goto-none": (lambda h: build(None, {}), TypeError, None),
    "action-none": (lambda h: build({}, None), TypeError, None),
    "goto-key-not-tuple": (lambda h: build({"I0": "I1"}, {}), TypeError, "Expected tuple, got str"),
    "goto-key-short": (lambda h: build({("I0",): "I1"}, {}), ValueError, None),
    "goto-key-long": (lambda h: build({("I0", a, a): "I1"}, {}), ValueError, None),
    "goto-key-name-int": (lambda h: build({(0, a): "I1"}, {}), TypeError, "Expected str, got int"),
    "goto-key-name-bad": (lambda h: build({("Iq", a): "I1"}, {}), ValueError, None),
    "goto-key-symbol-text": (lambda h: build({("I0", "a"): "I1"}, {}), TypeError,
                             "Cannot convert str to tavrik.common.types.Symbol"),
    "goto-key-symbol-none": (lambda h: build({("I0", None): "I1"}, {}), TypeError, None),
    "goto-key-symbol-uninit": (lambda h: build({("I0", h.UninitSymbol()): "I1"}, {}), TypeError, None),
    "goto-key-state-overflow": (lambda h: build({("I99999999999", a): "I1"}, {}), OverflowError, None),
    "goto-value-int": (lambda h: build({("I0", a): 1}, {}), TypeError, "Expected str, got int"),
    "goto-value-bad": (lambda h: build({("I0", a): "I"}, {}), ValueError, None),
    "goto-value-overflow": (lambda h: build({("I0", a): "I-2147483649"}, {}), OverflowError, None),
    "action-entry-list": (lambda h: build({}, {("I0", a): [SHIFT, "I1"]}), TypeError, "Expected tuple, got list"),
    "action-entry-text": (lambda h: build({}, {("I0", a): SHIFT}), TypeError, "Expected tuple, got str"),
    "action-key-bad": (lambda h: build({}, {("I0", 3): (SHIFT, "I1")}), TypeError, None),
    "bad-entry-after-good": (lambda h: build({("I0", a): "I1"}, {("I0", a): (SHIFT, "I1"), ("I1", a): 5}),
                             TypeError, "Expected tuple, got int"),
    "no-arguments": (lambda h: BottomUpParser(), TypeError,
                     "__init__() takes exactly 3 positional arguments (0 given)"),
    "parser-base": (lambda h: Parser(), ValueError, "Can not instance this class"),
    "node-symbol-int": (lambda h: ParseTreeNode(1, 0, 0), TypeError, None),
    "node-line-overflow": (lambda h: ParseTreeNode(None, 2**31, 0), OverflowError, None),
    "node-childrens-tuple": (lambda h: ParseTreeNode(None, 0, 0, ()), TypeError, None),
    "register-not-production": (lambda h: left_parser().__setitem__(a, first), TypeError, None),
    "register-two-parameters": (lambda h: left_parser().__setitem__(LEFT_ONE, lambda x, y: x), ValueError,
                                "invalid reductor function signature"),
    "register-not-callable": (lambda h: left_parser().__setitem__(LEFT_ONE, 5), TypeError, None),
    "register-delete": (lambda h: left_parser().__delitem__(LEFT_ONE), NotImplementedError, None),
    "draw-flag-bool-raises": (lambda h: left_parser().set_draw_parse_tree_flag(h.RaisingBool()), ZeroDivisionError,
                              None),
    "draw-flag-keyword": (lambda h: left_parser().set_draw_parse_tree_flag(draw=True), TypeError, None),
    "parse-two-arguments": (lambda h: left_parser().parse([], []), TypeError, None),
    "reset-argument": (lambda h: left_parser().reset(1), TypeError, None),
}


@pytest.mark.parametrize("name", sorted(CONSTRUCTION))
def test_construction_refuses(name, hostile):
    call, exc, message = CONSTRUCTION[name]
    with pytest.raises(exc) as info:
        call(hostile)
    if message is not None:
        assert str(info.value) == message


# ----- steps over malformed entries ----------------------------------------------------------

def step_tables(entry, goto=None):
    """One state whose entry for `a` is `entry`; `$` accepts."""
    return build(goto if goto is not None else {("I0", a): "I0"}, {("I0", a): entry, ("I0", end): (ACCEPT, None)})


STEPS = {
    "tag-none": ((None, "I0"), TypeError),
    "tag-int": ((1, "I0"), TypeError),
    "tag-member": (("x", "I0"), None),            # a text naming no action: consumed, no effect
    "tag-subclass": (None, TypeError),            # filled in the test: a str subclass tag
    "reduce-without-payload": ((REDUCE,), IndexError),
    "reduce-payload-text": ((REDUCE, "S -> a"), TypeError),
    "reduce-payload-none": ((REDUCE, None), TypeError),
    "reduce-too-long": ((REDUCE, Production(S, [a, a, a])), ValueError),
    "reduce-no-reductor": ((REDUCE, Production(S, [])), KeyError),
    "shift-without-goto": ((SHIFT, "I0"), KeyError),
}


@pytest.mark.parametrize("name", sorted(STEPS))
def test_step_over_malformed_entry(name, hostile):
    entry, exc = STEPS[name]
    if name == "tag-subclass":
        entry = (hostile.StrSub(SHIFT), "I0")
    goto = {} if name == "shift-without-goto" else None
    p = step_tables(entry, goto)
    if exc is None:
        p.parse([tok(a)])
    else:
        with pytest.raises(exc):
            p.parse([tok(a)])
    # The parser stays usable after the failure.
    p.reset()
    p.parse([tok(end)])
    assert p.errors == []


def test_reduction_whose_head_has_no_entry_recovers():
    p = build({("I0", a): "I1"}, {("I0", a): (SHIFT, "I1"), ("I1", end): (REDUCE, Production(S, [a]))})
    p[Production(S, [a])] = first
    assert p.parse([tok(a), tok(end, 1, 2)]) is None
    assert [str(e) for e in p.errors] == ['SYNTAX ERROR at line 1, column 1: Unexpected symbol "S"; expected {a}']


@pytest.mark.parametrize("entry, exc", [((1, "I2"), TypeError), ((REDUCE,), None), ((REDUCE, "S -> a"), None)])
def test_malformed_entry_under_a_reduced_head(entry, exc):
    # Under the head only the tag is read: a tag that is not a text raises, a malformed
    # REDUCE entry is just not SHIFT and recovery starts.
    p = build({("I0", a): "I1"}, {("I0", a): (SHIFT, "I1"), ("I0", S): entry,
                                  ("I1", end): (REDUCE, Production(S, [a]))})
    p[Production(S, [a])] = first
    if exc is not None:
        with pytest.raises(exc):
            p.parse([tok(a), tok(end, 1, 2)])
    else:
        assert p.parse([tok(a), tok(end, 1, 2)]) is None
        [error] = p.errors
        assert 'Unexpected symbol "S"' in str(error)


def test_head_shift_without_goto_target():
    p = build({("I0", a): "I1"}, {("I0", a): (SHIFT, "I1"), ("I0", S): (SHIFT, "I2"),
                                  ("I1", end): (REDUCE, Production(S, [a]))})
    p[Production(S, [a])] = first
    with pytest.raises(KeyError):
        p.parse([tok(a), tok(end)])


def test_accept_before_anything_was_shifted():
    p = build({}, {("I0", end): (ACCEPT, None)})
    p.set_draw_parse_tree_flag(True)
    assert p.parse([tok(end)]) is None
    assert p.parse_tree is None


def test_recovery_over_a_mutated_action_map():
    action = dict(LEFT_ACTION)
    p = build(dict(LEFT_GOTO), action)
    action[("Ix", a)] = (SHIFT, "I1")  # a name that does not end in a number
    with pytest.raises(ValueError):
        p.parse([tok(end)])
    del action[("Ix", a)]
    action[("I0", 5)] = (SHIFT, "I1")  # a key whose symbol is not a Symbol
    with pytest.raises(TypeError):
        p.parse([tok(end)])
    del action[("I0", 5)]
    action[("I0", a)] = 5
    with pytest.raises(TypeError):
        p.parse([tok(end)])
    action[("I0", a)] = (SHIFT, "I2")
    p.reset()
    assert p.parse([tok(end)]) is None and len(p.errors) == 1


def test_recovery_with_hostile_tags_and_symbols(hostile):
    class Tag:
        def __eq__(self, other):
            raise ZeroDivisionError("tag")

        __hash__ = object.__hash__

    action = dict(LEFT_ACTION)
    p = build(dict(LEFT_GOTO), action)
    action[("I0", Symbol("q", True))] = (Tag(), None)
    with pytest.raises(ZeroDivisionError):
        p.parse([tok(end)])


def test_recovery_that_empties_the_state_stack():
    # Non-canonical state names: the popping loop of the recovery finds no state that shifts
    # the synchronising token under its canonical name and empties the stack.
    goto = {("I00", a): "I1"}
    action = {("I00", a): (SHIFT, "I1"), ("I1", a): (SHIFT, "I1")}
    goto[("I1", a)] = "I1"
    p = build(goto, action, "I00")
    p.parse([tok(a), tok(end), tok(a), tok(a)])
    assert len(p.errors) == 1
    p.reset()
    p.parse([tok(a)])


# ----- reductors that fight back ---------------------------------------------------------------

def reductors(h):
    parser_box = []

    def raises(view: ASTListView) -> AST:
        raise ZeroDivisionError("reductor")

    def returns_none(view: ASTListView) -> AST:
        return None

    def returns_text(view: ASTListView) -> AST:
        return "node"

    def returns_view(view: ASTListView) -> AST:
        return view

    def returns_uninit(view: ASTListView) -> AST:
        class U(AST):
            def __init__(self):
                pass

        return U()

    def error_ast_none(view: ASTListView) -> AST:
        return ErrorAST(S, 0, 0, None)

    def reenters_parse(view: ASTListView) -> AST:
        parser_box[0].parse([tok(a)])
        return view[0]

    def reenters_reset(view: ASTListView) -> AST:
        parser_box[0].reset()
        return view[0]

    def indexes_outside(view: ASTListView) -> AST:
        return view[len(view)]

    return parser_box, {
        "raises": (raises, ZeroDivisionError),
        "returns-none": (returns_none, TypeError),
        "returns-text": (returns_text, TypeError),
        "returns-view": (returns_view, TypeError),
        "returns-uninitialized-node": (returns_uninit, TypeError),
        "error-ast-without-set": (error_ast_none, TypeError),
        "reenters-parse": (reenters_parse, RuntimeError),
        "reenters-reset": (reenters_reset, RuntimeError),
        "indexes-outside-window": (indexes_outside, IndexError),
    }


@pytest.mark.parametrize("name", ["raises", "returns-none", "returns-text", "returns-view",
                                  "returns-uninitialized-node", "error-ast-without-set", "reenters-parse",
                                  "reenters-reset", "indexes-outside-window"])
def test_hostile_reductor(name, hostile):
    box, table = reductors(hostile)
    reductor, exc = table[name]
    p = BottomUpParser("I0", dict(LEFT_GOTO), dict(LEFT_ACTION))
    box.append(p)
    p[LEFT_ONE] = reductor
    p[LEFT_ADD] = first
    with pytest.raises(exc):
        p.parse([tok(a), tok(a)])
    # A failing reduction changed nothing: with a sound reductor the same token goes on.
    p[LEFT_ONE] = first
    p.parse([tok(a), tok(a), tok(end)])
    assert p.parse([]) is not None and p.errors == []


def test_error_ast_with_hostile_errors(hostile):
    member, arm = hostile.Armed(), [True]

    def reduce(view: ASTListView) -> AST:
        errors = {member, SynError("x", 1, 1)}
        member.armed = arm[0]  # hashing it again, into the parser's errors, fails
        return ErrorAST(S, 0, 0, errors)

    p = left_parser(reduce)
    with pytest.raises(ZeroDivisionError):
        p.parse([tok(a), tok(end)])
    # Unchecked members are collected as they are.
    arm[0] = False
    p.reset()
    p.parse([tok(a), tok(end)])
    assert len(p.errors) == 2 and member in p.errors


def test_reductor_that_registers_and_redraws_mid_step():
    p = None
    calls = [0]

    def reduce(view: ASTListView) -> AST:
        calls[0] += 1
        p[LEFT_ADD] = reduce  # re-registers while the step runs
        p.set_draw_parse_tree_flag(calls[0] % 2)  # drawing switches on and off mid-input
        return Node(S, list(view))

    p = left_parser(reduce)
    root = p.parse([tok(a)] * 5 + [tok(end)])
    assert isinstance(root, Node) and calls[0] == 5


def test_reductor_that_keeps_its_window(hostile):
    def parse_and_keep():
        kept, box = [], [hostile.Marker()]

        def reduce(view: ASTListView) -> AST:
            kept.append(view)
            return view[0] if box else None  # the parser holds this reductor, which holds the parser

        p = left_parser(reduce)
        box.append(p)
        p.parse([tok(a), tok(a), tok(end)])
        p.reset()
        return kept[0], weakref.ref(box[0])

    view, marker = parse_and_keep()
    # The window outlives the step, the input and its parser (whose cycle the collector
    # clears under it): reading it gives stale nodes, None or an index error, never a crash.
    for _ in range(2):
        for i in range(-1, 3):
            try:
                assert view[i] is None or isinstance(view[i], AST)
            except IndexError:
                pass
        gc.collect()
    assert marker() is None


def test_token_stream_that_fails_or_feeds_junk(hostile):
    def stream():
        yield tok(a)
        raise ZeroDivisionError("stream")

    p = left_parser()
    with pytest.raises(ZeroDivisionError):
        p.parse(stream())
    with pytest.raises(TypeError):
        p.parse([tok(a), None])
    with pytest.raises(TypeError):
        p.parse(5)

    class UninitToken(Token):
        def __init__(self):
            pass

    with pytest.raises(TypeError):
        p.parse([UninitToken()])
    p.parse([tok(end)])
    assert p.parse([]) is not None


def test_stream_that_resets_between_tokens():
    p = left_parser()

    def stream():
        yield tok(a)
        p.reset()  # allowed between steps
        yield tok(a)
        yield tok(end)

    assert p.parse(stream()) is not None


def test_parse_tree_errors():
    p = left_parser()
    with pytest.raises(ParsingException):
        p.parse_tree
    p.parse([tok(end)])
    with pytest.raises(ParsingException):
        p.parse_tree


# ----- large and deep inputs -------------------------------------------------------------------

def test_a_million_tokens_through_a_left_recursive_grammar():
    calls = [0]

    def reduce(view: ASTListView) -> AST:
        calls[0] += 1
        return view[0]

    p = left_parser(reduce)
    one = tok(a)
    root = p.parse(iter([one] * 1_000_000 + [tok(end)]))
    assert root is one and calls[0] == 1_000_000 and p.errors == []


def test_a_million_tokens_deep_on_the_stack():
    p = BottomUpParser("I0", dict(RIGHT_GOTO), dict(RIGHT_ACTION))
    p[RIGHT_ADD] = first
    p[RIGHT_ONE] = first
    one = tok(a)
    assert p.parse([one] * 1_000_000 + [tok(end)]) is one
    # Errors deep in the stack: recovery scans every live state once.
    p.reset()
    p.parse([one] * 200_000 + [tok(rp), tok(end)])
    assert len(p.errors) == 1 and p.parse([]) is None


def test_deeply_nested_input_with_trees():
    depth = 100_000
    p = nest_parser()
    p.set_draw_parse_tree_flag(True)
    tokens = [tok(lp)] * depth + [tok(a)] + [tok(rp)] * depth + [tok(end)]
    root = p.parse(tokens)
    tree = p.parse_tree
    assert isinstance(root, Node) and tree.symbol == E
    # Walk the tree without recursion; then drop both deep structures.
    node, levels = tree, 0
    while node.childrens:
        node = node.childrens[1] if len(node.childrens) == 3 else node.childrens[0]
        levels += 1
    assert levels == depth + 1
    del root, tree, node
    p.reset()
    gc.collect()


def test_deeply_nested_input_with_an_error_at_the_bottom():
    depth = 100_000
    p = nest_parser()
    tokens = [tok(lp)] * depth + [tok(rp)] + [tok(rp)] * depth + [tok(end)]
    assert p.parse(tokens) is None
    assert len(p.errors) == 1


class RaisingAnnotation:
    def __eq__(self, other):
        raise ZeroDivisionError("annotation eq")

    __hash__ = object.__hash__


class BadSignature:
    @property
    def __signature__(self):
        raise ZeroDivisionError("signature")

    def __call__(self, view):
        return None


def annotated(first, ret):
    def f(view):
        return None

    f.__annotations__ = {"view": first, "return": ret}
    return f


@pytest.mark.parametrize("make, exc", [
    (lambda: annotated(RaisingAnnotation(), AST), ZeroDivisionError),
    (lambda: annotated(ASTListView, RaisingAnnotation()), ZeroDivisionError),
    (lambda: annotated("ASTListView", "AST"), ValueError),
    (lambda: BadSignature(), ZeroDivisionError),
    (lambda: type("J", (), {"__signature__": 42, "__call__": lambda self, v: None})(), TypeError),
    (lambda: print, ValueError),
], ids=["annotation-eq-raises", "return-eq-raises", "text-annotations", "signature-raises", "signature-junk",
        "builtin"])
def test_registration_of_reductors_whose_signature_fights_back(make, exc):
    p = left_parser()
    with pytest.raises(exc):
        p[LEFT_ONE] = make()
    p.parse([tok(a), tok(end)])  # the earlier reductor stays registered
    assert p.parse([]) is not None
