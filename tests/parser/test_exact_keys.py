"""Symbols and productions whose 32-bit hashes collide stay apart in a parser's tables and
reductors, in every parser family and in parsers built from plain tables; and a run of
zero-length reductions that can never end is a syntax error."""

import pytest

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar, Grammar, Production
from tavrik.parser.enums import ParserType
from tavrik.parser.parser import BottomUpParser, ParsingException
from tavrik.parser.sholvar import Sholvar

FAMILIES = [ParserType.SLR, ParserType.LR1, ParserType.LALR1]

# Pairs of distinct values with equal stored hashes (found once by a search over names).
T1, T2 = "t74493", "t121943"          # terminals
N1, N2 = "N29130", "N56535"           # non-terminals
P1, P2 = "p9357", "p159258"           # bodies of the productions A -> p9357 and A -> p159258


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    WORD = "WORD"


class Node(AST):
    def __init__(self, symbol, label, line=1, column=1):
        super().__init__(symbol, line, column)
        self.label = label


def labelled(head, label):
    def reductor(view: ASTListView) -> AST:
        parts = [view[i].label if isinstance(view[i], Node) else view[i].text for i in range(len(view))]
        return Node(head, f"{label}({' '.join(parts)})")

    return reductor


END = Symbol("$", True)


def feed(parser, symbols):
    parser.reset()
    tokens = [Token(s.symbol, Kind.WORD, s, 1, i + 1) for i, s in enumerate(symbols)]
    tokens.append(Token("", Kind.WORD, END, 1, len(symbols) + 1))
    root = parser.parse(tokens)
    return (root.label if root is not None else None), parser.errors


def test_the_pairs_collide():
    assert hash(Symbol(T1, True)) == hash(Symbol(T2, True))
    assert hash(Symbol(N1)) == hash(Symbol(N2))
    A = Symbol("A")
    first, second = Production(A, [Symbol(P1, True)]), Production(A, [Symbol(P2, True)])
    assert hash(first) == hash(second) and first != second


@pytest.mark.parametrize("family", FAMILIES)
def test_colliding_terminals_keep_their_own_entries(family):
    S, A, B = Symbol("S"), Symbol("A"), Symbol("B")
    x, y = Symbol(T1, True), Symbol(T2, True)
    g = AttributedGrammar(S, "$")
    g[S] += ((A,), labelled(S, "S"))
    g[S] += ((B,), labelled(S, "S"))
    g[A] += ((x,), labelled(A, "A"))
    g[B] += ((y, y), labelled(B, "B"))
    parser = Sholvar.build_parser_from_attributed(g, family)
    assert feed(parser, [x]) == (f"S(A({T1}))", [])
    assert feed(parser, [y, y]) == (f"S(B({T2} {T2}))", [])
    # Tokens of one symbol are not taken for the other.
    label, [error] = feed(parser, [x, x])
    assert label is None and (error.line, error.column) == (1, 2)
    assert f'Unexpected symbol "{T1}"; expected' in error.message
    label, [error] = feed(parser, [y])
    assert label is None and 'Unexpected symbol "$"' in error.message


@pytest.mark.parametrize("family", FAMILIES)
def test_colliding_heads_reach_their_own_goto_targets(family):
    # After reducing to N1 the parser must move over N1, not over N2.
    S, X, Y = Symbol("S"), Symbol(N1), Symbol(N2)
    a, b, c = Symbol("a", True), Symbol("b", True), Symbol("c", True)
    g = AttributedGrammar(S, "$")
    g[S] += ((X, a), labelled(S, "S"))
    g[S] += ((Y, b), labelled(S, "S"))
    g[X] += ((c,), labelled(X, "X"))
    g[Y] += ((c, c), labelled(Y, "Y"))
    parser = Sholvar.build_parser_from_attributed(g, family)
    assert feed(parser, [c, a]) == ("S(X(c) a)", [])
    assert feed(parser, [c, c, b]) == ("S(Y(c c) b)", [])
    assert feed(parser, [c, b])[0] is None


def _bare_parser(S, A, p, q, family):
    """S -> A, A -> p | q without reductors; then reductors set for S -> A and A -> p only."""
    bare = Grammar(S, "$")
    bare[S] += (A,)
    bare[A] += (p,)
    bare[A] += (q,)
    parser = Sholvar.build_parser(bare, family)
    parser[Production(S, [A])] = labelled(S, "S")
    parser[Production(A, [p])] = labelled(A, "first")
    return parser


@pytest.mark.parametrize("family", FAMILIES)
def test_colliding_productions_keep_their_own_reductors(family):
    S, A = Symbol("S"), Symbol("A")
    p, q = Symbol(P1, True), Symbol(P2, True)
    g = AttributedGrammar(S, "$")
    g[S] += ((A,), labelled(S, "S"))
    g[A] += ((p,), labelled(A, "first"))
    g[A] += ((q,), labelled(A, "second"))
    parser = Sholvar.build_parser_from_attributed(g, family)
    assert feed(parser, [p]) == (f"S(first({P1}))", [])
    assert feed(parser, [q]) == (f"S(second({P2}))", [])

    # The checked registration keys by the production too: replacing one reductor leaves
    # the other in place, and a missing one is still missing (key error: the hash).
    parser = _bare_parser(S, A, p, q, family)
    with pytest.raises(KeyError) as info:
        feed(parser, [q])
    assert info.value.args[0] == hash(Production(A, [q]))
    parser[Production(A, [q])] = labelled(A, "second")
    parser[Production(A, [p])] = labelled(A, "again")
    assert feed(parser, [q]) == (f"S(second({P2}))", [])
    assert feed(parser, [p]) == (f"S(again({P1}))", [])


@pytest.mark.parametrize("family", FAMILIES)
def test_productions_of_colliding_symbols_keep_their_own_reductors(family):
    # Bodies whose symbols have equal hashes: the productions are found by the same bucket
    # of symbol hashes and told apart only by equality.
    S, A = Symbol("S"), Symbol("A")
    p, q = Symbol(T1, True), Symbol(T2, True)
    parser = _bare_parser(S, A, p, q, family)
    with pytest.raises(KeyError):
        feed(parser, [q])
    parser[Production(A, [q])] = labelled(A, "second")
    assert feed(parser, [p]) == (f"S(first({T1}))", [])
    assert feed(parser, [q]) == (f"S(second({T2}))", [])


def test_plain_tables_keep_colliding_keys_apart():
    x, y = Symbol(T1, True), Symbol(T2, True)
    goto = {("I0", x): "I1", ("I0", y): "I2"}
    action = {("I0", x): ("SHIFT", "I1"), ("I0", y): ("SHIFT", "I2"),
              ("I1", END): ("ACCEPT", None), ("I2", y): ("SHIFT", "I3")}
    goto[("I2", y)] = "I3"
    action[("I3", END)] = ("ACCEPT", None)
    parser = BottomUpParser("I0", goto, action)
    assert feed_plain(parser, [x]) == (True, [])
    assert feed_plain(parser, [y, y]) == (True, [])
    assert feed_plain(parser, [x, x])[0] is False
    assert feed_plain(parser, [y])[0] is False
    # A symbol equal to a table symbol finds its entries through its own object.
    assert feed_plain(parser, [Symbol(T1, True)]) == (True, [])
    # A symbol the tables do not hold has no action, even when its hash is a table
    # symbol's: a non-terminal of the same text is another symbol.
    parser.reset()
    parser.parse([Token("w", Kind.WORD, Symbol(T1), 1, 1)])
    assert len(parser.errors) == 1


def feed_plain(parser, symbols):
    parser.reset()
    tokens = [Token("w", Kind.WORD, s, 1, i + 1) for i, s in enumerate(symbols)]
    tokens.append(Token("", Kind.WORD, END, 1, len(symbols) + 1))
    return parser.parse(tokens) is not None, parser.errors


def test_key_errors_still_carry_the_packed_state_and_hash():
    x, y = Symbol(T1, True), Symbol(T2, True)
    # SHIFT entries on both colliding symbols; only y has a GOTO target.
    parser = BottomUpParser("I5", {("I5", y): "I6"}, {("I5", x): ("SHIFT", "I6"), ("I5", y): ("SHIFT", "I6")})
    with pytest.raises(KeyError) as info:
        parser.parse([Token("w", Kind.WORD, x, 1, 1)])
    assert info.value.args[0] == (5 << 32) | (hash(x) & 0xFFFFFFFF)
    parser.reset()
    parser.parse([Token("w", Kind.WORD, y, 1, 1)])
    assert parser.errors == []


# ----- runs of zero-length reductions --------------------------------------------------------


def node(head):
    def reductor(view: ASTListView) -> AST:
        return Node(head, head.symbol)

    return reductor


@pytest.mark.parametrize("family", FAMILIES)
def test_endless_zero_length_reductions_are_a_syntax_error(family):
    # S derives no terminal string; SLR reduces A -> (empty) on $ from state to state.
    S, A = Symbol("S"), Symbol("A")
    calls = []

    def counting(view: ASTListView) -> AST:
        calls.append(1)
        return Node(A, "A")

    g = AttributedGrammar(S, "$")
    g[S] += ((A, S, A), node(S))
    g[A] += ((), counting)
    parser = Sholvar.build_parser_from_attributed(g, family)
    assert parser.parse([Token("", Kind.WORD, END, 3, 4)]) is None
    [error] = parser.errors
    assert (error.line, error.column) == (3, 4)
    assert 'Unexpected symbol "$"; expected' in error.message
    assert len(calls) < 100
    # The parser is usable again after a reset.
    parser.reset()
    assert parser.parse([Token("", Kind.WORD, END, 1, 1)]) is None and len(parser.errors) == 1


def test_endless_run_in_hand_written_tables_and_recovery_after_it():
    # I0 reduces E -> (empty) on `a` and moves over E back to I0: the run never ends. The
    # error is reported where the run began, and recovery resynchronises on `b`.
    E, a, b = Symbol("E"), Symbol("a", True), Symbol("b", True)
    empty = Production(E, [])
    goto = {("I0", E): "I0", ("I0", b): "I1"}
    action = {("I0", E): ("SHIFT", "I0"), ("I0", a): ("REDUCE", empty), ("I0", b): ("SHIFT", "I1"),
              ("I1", END): ("ACCEPT", None)}
    parser = BottomUpParser("I0", goto, action)
    parser[empty] = node(E)
    tokens = [Token("a", Kind.WORD, a, 1, 1), Token("b", Kind.WORD, b, 1, 2), Token("", Kind.WORD, END, 1, 3)]
    assert parser.parse(tokens) is None
    [error] = parser.errors
    assert (error.line, error.column) == (1, 1)
    assert error.message.endswith('Unexpected symbol "a"; expected {a, b}')
    # `b` ended panic mode and the input was accepted, with its error.
    with pytest.raises(ParsingException, match="The parsing ended with errors"):
        parser.parse_tree


def test_long_valid_runs_of_zero_length_reductions_still_parse():
    # Four empty reductions in a row before `x`, each to a state of its own.
    S, A, B, C, D = (Symbol(n) for n in "SABCD")
    x = Symbol("x", True)
    g = AttributedGrammar(S, "$")
    g[S] += ((A, B, C, D, x), labelled(S, "S"))
    for head in (A, B, C, D):
        g[head] += ((), labelled(head, head.symbol))
    for family in FAMILIES:
        parser = Sholvar.build_parser_from_attributed(g, family)
        assert feed(parser, [x]) == ("S(A() B() C() D() x)", [])
