"""Syntax errors and panic-mode recovery."""

import re

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.parser.parser import BottomUpParser, ParsingException


def messages(parser):
    return sorted((e.line, e.column, e.message) for e in parser.errors)


def test_message_lists_the_terminals_of_the_top_state(tok):
    a, b, c, N = Symbol("a", True), Symbol("b", True), Symbol("c", True), Symbol("N")
    # SHIFT, REDUCE and ACCEPT entries all count; non-terminal keys do not.
    action = {("I0", c): ("ACCEPT", None), ("I0", a): ("SHIFT", "I1"), ("I0", N): ("SHIFT", "I2"),
              ("I1", b): ("SHIFT", "I1")}
    parser = BottomUpParser("I0", {("I0", a): "I1", ("I0", N): "I2"}, action)
    parser.parse([tok(b, 3, 8)])
    [error] = parser.errors
    assert (error.line, error.column) == (3, 8)
    assert error.message == 'SYNTAX ERROR at line 3, column 8: Unexpected symbol "b"; expected {a, c}'


def test_message_with_nothing_expected(tok):
    a = Symbol("a", True)
    parser = BottomUpParser("I5", {}, {("I1", a): ("SHIFT", "I1")})
    parser.parse([tok(a, 1, 2)])
    assert [e.message for e in parser.errors] == ['SYNTAX ERROR at line 1, column 2: Unexpected symbol "a"; expected set()']


def test_discarded_tokens_add_no_errors_and_a_shiftable_token_resumes(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    parser.set_draw_parse_tree_flag(True)
    result = parser.parse([tok(t.a, 1, 1), tok(t.b, 1, 2), tok(t.b, 1, 3), tok(t.b, 1, 4), tok(t.a, 1, 5), tok(t.eof, 1, 6)])
    assert result is None
    assert messages(parser) == [(1, 2, 'SYNTAX ERROR at line 1, column 2: Unexpected symbol "b"; expected {$, a}')]
    with pytest.raises(ParsingException, match="The parsing ended with errors"):
        parser.parse_tree
    # The accepting step was reached: more tokens are refused until reset.
    with pytest.raises(ValueError, match="EOF token already readed"):
        parser.parse([tok(t.a)])


def test_equal_errors_collapse(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    parser.parse([tok(t.b, 1, 1), tok(t.a, 1, 2), tok(t.b, 1, 1), tok(t.a, 1, 3), tok(t.b, 2, 1)])
    assert [(line, column) for line, column, _ in messages(parser)] == [(1, 1), (2, 1)]


def test_reset_ends_panic_mode(loop_tables, tok):
    t = loop_tables
    parser = BottomUpParser("I0", t.goto, t.action)
    parser.parse([tok(t.b)])
    parser.reset()
    last = tok(t.a)
    assert parser.parse([last, tok(t.eof)]) is last and parser.errors == []


def test_error_on_the_end_token_leaves_the_input_unaccepted(expr_parser, expr, tok):
    result = expr_parser.parse([tok(expr.id, 1, 1), tok(expr.plus, 1, 2), tok(expr.eof, 1, 3)])
    assert result is None
    assert messages(expr_parser) == [(1, 3, 'SYNTAX ERROR at line 1, column 3: Unexpected symbol "$"; expected {id}')]
    with pytest.raises(ParsingException, match="Nothing parsed"):
        expr_parser.parse_tree


def test_recovery_pops_to_the_state_that_shifts_the_token(expr_parser, expr, tok):
    # id + id id + id $ : the second `id` in a row is the error; `+` resumes after popping
    # back to the state that shifts it, and the later reductions see the right nodes.
    kinds = [expr.id, expr.plus, expr.id, expr.id, expr.plus, expr.id, expr.eof]
    tokens = [tok(s, 1, i) for i, s in enumerate(kinds, start=1)]
    assert expr_parser.parse(tokens) is None
    assert messages(expr_parser) == [(1, 4, 'SYNTAX ERROR at line 1, column 4: Unexpected symbol "id"; expected {$, +}')]
    last_window = expr.seen[-1][1]
    assert last_window[1] is tokens[4] and last_window[2].kids == [tokens[5]]
    assert last_window[0].symbol == expr.E


def test_synchronising_set_holds_the_terminals_of_every_live_state(expr_parser, expr, tok):
    # After `id +` the top state shifts only `id`, but the state below shifts `+`:
    # `+ +` errs once, the second `+` resumes there.
    tokens = [tok(s, 1, i) for i, s in enumerate([expr.id, expr.plus, expr.plus, expr.plus, expr.id, expr.eof], 1)]
    assert expr_parser.parse(tokens) is None
    assert [c for _, c, _ in messages(expr_parser)] == [3]
    assert expr_parser.errors[0].message.endswith('Unexpected symbol "+"; expected {id}')


def test_error_after_a_reduction_names_the_head_at_the_node_position(Production, tok):
    X, a, eof = Symbol("X"), Symbol("a", True), Symbol("$", True)
    p = Production(X, [a])
    goto = {("I0", a): "I1"}
    action = {("I0", a): ("SHIFT", "I1"), ("I1", eof): ("REDUCE", p)}
    parser = BottomUpParser("I0", goto, action)

    def reductor(view: ASTListView) -> AST:
        return AST(X, 7, 9)

    parser[p] = reductor
    assert parser.parse([tok(a, 1, 1), tok(eof, 1, 2)]) is None
    assert messages(parser) == [(7, 9, 'SYNTAX ERROR at line 7, column 9: Unexpected symbol "X"; expected {a}')]


def test_recovery_reads_the_callers_map_as_it_is_now(loop_tables, tok):
    t = loop_tables
    c = Symbol("c", True)
    action = dict(t.action)
    parser = BottomUpParser("I0", t.goto, action)
    action[("I0", c)] = ("REDUCE", None)  # changes the messages, not the steps
    parser.parse([tok(t.b, 1, 1)])
    assert parser.errors[0].message.endswith("expected {$, a, c}")
    action[("I", c)] = None
    parser.reset()
    with pytest.raises(ValueError):
        parser.parse([tok(t.b, 1, 1)])


def test_state_names_with_leading_zeros_do_not_break_recovery(tok):
    a, b, eof = Symbol("a", True), Symbol("b", True), Symbol("$", True)
    parser = BottomUpParser("I00", {("I00", a): "I00"}, {("I00", a): ("SHIFT", "I00"), ("I00", eof): ("ACCEPT", None)})
    # Recovery rebuilds the name "I0", which the map does not hold: it pops every state.
    assert parser.parse([tok(b), tok(a), tok(a), tok(eof)]) is None
    assert len(parser.errors) == 1
    parser.reset()
    last = tok(a)
    assert parser.parse([last, tok(eof)]) is last


VALID = re.compile(r"i(\+i)*")


# The fixtures only supply immutable tables and factories; each example builds its parser.
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(st.lists(st.sampled_from("i+x"), max_size=25), st.booleans())
def test_any_token_sequence_is_parsed_or_reported(expr, tok, node_reductor_factory, text, draw):
    parser = BottomUpParser("I0", expr.goto, expr.action)
    for production, reductor in expr.reductors.items():
        parser[production] = reductor
    parser.set_draw_parse_tree_flag(draw)
    junk = Symbol("x", True)
    symbol = {"i": expr.id, "+": expr.plus, "x": junk}
    tokens = [tok(symbol[ch], 1, column) for column, ch in enumerate(text, start=1)]
    root = parser.parse(tokens + [tok(expr.eof, 1, len(text) + 1)])
    if VALID.fullmatch("".join(text)):
        assert root is not None and parser.errors == []
        if draw:
            leaves, stack = [], [parser.parse_tree]
            while stack:
                node = stack.pop()
                if node.childrens:
                    stack.extend(reversed(node.childrens))
                else:
                    leaves.append((node.symbol, node.column))
            assert leaves == [(t.symbol, t.column) for t in tokens]
    else:
        assert root is None and parser.errors
    parser.reset()
    assert parser.errors == [] and parser.parse([]) is None


def test_synchronisation_set_follows_the_stack_between_errors(tok):
    # The first error (at ")") is met with the state after "[ S" on the stack, which shifts
    # "]"; reductions then pop it. At the second error (at "x") only the states left on the
    # stack count: "]" is discarded in panic mode, and ")" resumes the parse.
    from tavrik.grammar.grammar import AttributedGrammar
    from tavrik.parser.enums import ParserType
    from tavrik.parser.sholvar import Sholvar

    S = Symbol("S")
    lp, rp, lb, rb, a, x = (Symbol(t, True) for t in ("(", ")", "[", "]", "a", "x"))

    def node(view: ASTListView) -> AST:
        return AST(S, view[0].line, view[0].column)

    g = AttributedGrammar(S, "$")
    g[S] += ((lp, S, rp), node)
    g[S] += ((lb, S, rb), node)
    g[S] += ((a,), node)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    text = [lp, lb, a, rp, rb, rp, x, rb, rp, Symbol("$", True)]
    parser.parse([tok(s, 1, column) for column, s in enumerate(text, 1)])
    assert [(line, column) for line, column, _ in messages(parser)] == [(1, 4), (1, 7)]
    # A deep stack under a run of errors: each error is met over the whole stack.
    parser.reset()
    depth = 3000
    tokens = [tok(lp, 1, i) for i in range(depth)]
    for i in range(depth):
        tokens += [tok(x, 2, i), tok(lp, 3, i)]
    parser.parse(tokens)
    assert len(parser.errors) == depth
