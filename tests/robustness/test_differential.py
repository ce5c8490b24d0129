"""Differential tests of parser construction and the parser runtime on random small grammars.

For each random grammar (a few non-terminals and terminals, epsilon productions, the epsilon
terminal at any position of a body, left and right recursion arising freely), two oracles
written here decide the language, reading the epsilon terminal as the empty word: the words
up to a bounded length enumerated from the grammar by a fixpoint over the productions, and an
Earley recogniser. They must agree with each other; then, for each family (SLR, LR(1),
LALR(1)) whose construction raises no conflict, every word up to the bound, and random longer
words, is accepted exactly when it is a sentence, with a tree whose leaves are the input
tokens and whose inner nodes are productions of the grammar. Conflict-free families agree on
the tree. Conflicts follow the families' power (SLR builds => LALR(1) builds => LR(1)
builds), and the LALR(1) collection has as many states as the LR(0) one.
"""

import itertools
import random

from hypothesis import HealthCheck, event, example, given, settings, strategies as st

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import (
    KestrafeBuildingConflictException, OrrimetBuildingConflictException, ParserBuildingConflictException,
    SLRParserBuildingConflictException, Sholvar,
)

NON_TERMINALS = ("S", "A", "B", "C")
TERMINALS = ("a", "b", "c", "d", "e")
FAMILIES = (ParserType.SLR, ParserType.LALR1, ParserType.LR1)
END = Symbol("$", True)
EPS = "ε"
EPSILON = Symbol(EPS, True, True)


class Kinds(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


class Node(AST):
    def __init__(self, head, kids):
        super().__init__(head, 0, 0)
        self.kids = kids

    def children(self):
        return self.kids


@st.composite
def grammars(draw):
    """({head: [body, ...]}, terminals) over names; an empty body is an epsilon production,
    and the epsilon terminal ("ε") may stand at any position of any body.

    Every non-terminal gets one body without non-terminals (so every one derives some word)
    and one or two bodies over all symbols with at least one terminal, where left and right
    recursion and nesting arise freely.
    """
    nts = NON_TERMINALS[: draw(st.integers(1, len(NON_TERMINALS)))]
    ts = TERMINALS[: draw(st.integers(1, 3))]
    plain = st.lists(st.sampled_from(ts), max_size=2)

    def with_epsilons(body):
        for at in draw(st.lists(st.integers(0, len(body)), max_size=2)):
            body.insert(at, EPS)
        return tuple(body)

    rules = {}
    for nt in nts:
        bodies = [with_epsilons(draw(plain))]
        for _ in range(draw(st.integers(1, 2))):
            # A terminal somewhere in the body: bodies of non-terminals alone (A -> B,
            # A -> A A) make nearly every random grammar ambiguous.
            others = draw(st.lists(st.sampled_from(nts + ts), max_size=2))
            others.insert(draw(st.integers(0, len(others))), draw(st.sampled_from(ts)))
            bodies.append(with_epsilons(others))
        rules[nt] = list(dict.fromkeys(bodies))
    return rules, ts


def words_of(rules):
    """The rules with the epsilon terminal dropped from every body: what the oracles read."""
    return {head: [tuple(x for x in body if x != EPS) for body in bodies] for head, bodies in rules.items()}


# Grammars that tell the families apart: LALR(1) but not SLR, and LR(1) but not LALR(1).
NOT_SLR = ({"S": [("A", "c", "B"), ("B",)], "A": [("b", "B"), ("a",)], "B": [("A",)]}, ("a", "b", "c"))
NOT_LALR = ({"S": [("a", "A", "d"), ("b", "B", "d"), ("a", "B", "e"), ("b", "A", "e")], "A": [("c",)],
             "B": [("c",)]}, ("a", "b", "c", "d", "e"))
# An expression grammar with left recursion and nesting, and a right-recursive list with an
# epsilon end.
EXPRESSIONS = ({"S": [("S", "a", "A"), ("A",)], "A": [("A", "b", "B"), ("B",)], "B": [("c", "S", "d"), ("e",)]},
               ("a", "b", "c", "d", "e"))
LIST = ({"S": [("a", "S"), ("b", "A")], "A": [("c", "A"), ()]}, ("a", "b", "c"))
# The epsilon terminal inside longer bodies: the enclosing production is told only by the
# nodes below A, which a reduction of A must leave on the stack.
EPSILON_INSIDE = ({"S": [("a", "A", "b"), ("a", "a", "A", "b")], "A": [("b", "ε", "a"), ("ε", "ε", "b", "b")]},
                  ("a", "b"))


# ----- the two oracles ---------------------------------------------------------------------------

def enumerate_language(rules, bound):
    """The words of length <= bound that each non-terminal derives: least fixpoint."""
    lang = {nt: set() for nt in rules}
    changed = True
    while changed:
        changed = False
        for head, bodies in rules.items():
            for body in bodies:
                words = {()}
                for x in body:
                    parts = lang[x] if x in rules else {(x,)}
                    words = {w + p for w in words for p in parts if len(w) + len(p) <= bound}
                    if not words:
                        break
                if not words <= lang[head]:
                    lang[head] |= words
                    changed = True
    return lang


def nullable_set(rules):
    nullable, changed = set(), True
    while changed:
        changed = False
        for head, bodies in rules.items():
            if head not in nullable and any(all(x in nullable for x in b) for b in bodies):
                nullable.add(head)
                changed = True
    return nullable


def earley(rules, start, word, nullable):
    """Whether `start` derives `word` (Earley, with the nullable shortcut of Aycock and Horspool)."""
    chart = [set() for _ in range(len(word) + 1)]
    chart[0].add(("", (start,), 0, 0))
    for i in range(len(word) + 1):
        agenda = list(chart[i])
        while agenda:
            head, body, dot, origin = agenda.pop()
            found = []
            if dot < len(body) and body[dot] in rules:
                x = body[dot]
                found += [(x, b, 0, i) for b in rules[x]]
                if x in nullable:
                    found.append((head, body, dot + 1, origin))
            elif dot < len(body):
                if i < len(word) and word[i] == body[dot]:
                    chart[i + 1].add((head, body, dot + 1, origin))
            else:
                found += [(h, b, d + 1, o) for (h, b, d, o) in list(chart[origin]) if d < len(b) and b[d] == head]
            for item in found:
                if item not in chart[i]:
                    chart[i].add(item)
                    agenda.append(item)
    return ("", (start,), 1, 0) in chart[len(word)]


# ----- the library under test ----------------------------------------------------------------------

def library_grammar(rules):
    syms = {n: Symbol(n) for n in rules}
    syms.update({t: Symbol(t, True) for t in TERMINALS})
    syms[EPS] = EPSILON

    def reductor_for(head):
        def reduce(view: ASTListView) -> AST:
            return Node(head, list(view))

        return reduce

    g = AttributedGrammar(syms["S"], "$")
    for head, bodies in rules.items():
        for body in bodies:
            symbols = tuple(syms[x] for x in body) or (EPSILON,)
            g[syms[head]] += (symbols, reductor_for(syms[head]))
    return g, syms


CONFLICTS = {ParserType.SLR: SLRParserBuildingConflictException, ParserType.LR1: KestrafeBuildingConflictException,
             ParserType.LALR1: OrrimetBuildingConflictException}


def build(g, family):
    """The family's parser, or None when its construction meets a conflict (of that family)."""
    try:
        return Sholvar.build_parser_from_attributed(g, family)
    except ParserBuildingConflictException as conflict:
        assert isinstance(conflict, CONFLICTS[family]), f"{family} raised {type(conflict).__name__}"
        return None


def shape(node, rules):
    """The tree as nested tuples, checked against the grammar on the way (no recursion)."""
    out = {}
    stack = [(node, False)]
    while stack:
        n, done = stack.pop()
        if isinstance(n, Token):
            out[id(n)] = n.text
        elif not done:
            stack.append((n, True))
            stack.extend((k, False) for k in n.kids)
        else:
            kids = tuple(k.symbol.symbol for k in n.kids)
            assert kids in rules[n.symbol.symbol], f"{n.symbol} -> {kids} is no production"
            out[id(n)] = (n.symbol.symbol, tuple(out[id(k)] for k in n.kids))
    return out[id(node)]


def leaves(node):
    found, stack = [], [node]
    while stack:
        n = stack.pop()
        if isinstance(n, Token):
            found.append(n)
        else:
            stack.extend(reversed(n.kids))
    return found


def run(parser, word, syms):
    tokens = [Token(t, Kinds.T, syms[t], 1, i + 1) for i, t in enumerate(word)]
    parser.reset()
    root = parser.parse(tokens + [Token("$", Kinds.T, END, 1, len(word) + 1)])
    return root, tokens


def bound_for(terminals):
    return {1: 8, 2: 6, 3: 4, 4: 4, 5: 3}[len(terminals)]


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(grammars(), st.randoms(use_true_random=False))
@example(NOT_SLR, random.Random(1))
@example(NOT_LALR, random.Random(2))
@example(EXPRESSIONS, random.Random(3))
@example(LIST, random.Random(4))
@example(EPSILON_INSIDE, random.Random(5))
def test_parsers_decide_the_language(drawn, rnd):
    library_rules, ts = drawn
    rules = words_of(library_rules)
    bound = bound_for(ts)
    lang = enumerate_language(rules, bound)["S"]
    nullable = nullable_set(rules)
    words = [w for n in range(bound + 1) for w in itertools.product(ts, repeat=n)]
    # The oracles agree with each other first.
    assert {w for w in words if earley(rules, "S", w, nullable)} == lang
    longer = [tuple(rnd.choice(ts) for _ in range(rnd.randint(bound + 1, bound + 4))) for _ in range(10)]

    g, syms = library_grammar(library_rules)
    parsers = {family: build(g, family) for family in FAMILIES}
    slr, lalr, lr1 = (parsers[f] is not None for f in FAMILIES)
    assert (not slr or lalr) and (not lalr or lr1), f"conflicts against the families' power: {slr, lalr, lr1}"
    event(f"conflict-free: SLR {slr}, LALR(1) {lalr}, LR(1) {lr1}")
    event(f"{len(lang)} sentences up to length {bound}")
    assert len(Sholvar.get_canonical_lalr_states(g)) == len(Sholvar.get_canonical_lr0_states(g))

    for word in words + longer:
        sentence = word in lang if len(word) <= bound else earley(rules, "S", word, nullable)
        trees = set()
        for family, parser in parsers.items():
            if parser is None:
                continue
            root, tokens = run(parser, word, syms)
            if not sentence:
                assert root is None, f"{family} accepts the non-sentence {word!r}"
                continue
            assert root is not None and parser.errors == [], f"{family} rejects the sentence {word!r}"
            assert root.symbol == syms["S"]
            assert [id(t) for t in leaves(root)] == [id(t) for t in tokens]
            trees.add(shape(root, {h: {tuple(b) for b in bs} for h, bs in rules.items()}))
        assert len(trees) <= 1, f"conflict-free families disagree on the tree of {word!r}"


def test_oracles_on_known_grammars():
    # S -> a S b | epsilon: a^n b^n; S -> S S | a: a+ (ambiguous, no conflict-free family).
    rules = {"S": [("a", "S", "b"), ()]}
    lang = enumerate_language(rules, 6)["S"]
    assert lang == {(), ("a", "b"), ("a", "a", "b", "b"), ("a", "a", "a", "b", "b", "b")}
    nullable = nullable_set(rules)
    assert earley(rules, "S", ("a", "a", "b", "b"), nullable)
    assert not earley(rules, "S", ("a", "b", "b"), nullable)
    g, syms = library_grammar({"S": [("S", "S"), ("a",)]})
    assert all(build(g, f) is None for f in FAMILIES)
    # A grammar with unreachable and unproductive parts.
    rules = {"S": [("a",)], "A": [("A", "b")], "B": [("B",), ()]}
    assert enumerate_language(rules, 4) == {"S": {("a",)}, "A": set(), "B": {()}}
    g, syms = library_grammar(rules)
    for family in FAMILIES:
        parser = build(g, family)
        assert parser is None or run(parser, ("a",), syms)[0] is not None


def test_random_words_of_a_fixed_grammar():
    # Left and right recursion with an epsilon production, exercised on many random words.
    rules = {"S": [("S", "a", "A"), ("b",)], "A": [("c", "A"), ()]}
    g, syms = library_grammar(rules)
    nullable = nullable_set(rules)
    rnd = random.Random(7)
    parsers = [build(g, f) for f in FAMILIES]
    assert all(p is not None for p in parsers)
    for _ in range(300):
        word = tuple(rnd.choice("abc") for _ in range(rnd.randint(0, 9)))
        expected = earley(rules, "S", word, nullable)
        for parser in parsers:
            assert (run(parser, word, syms)[0] is not None) == expected
