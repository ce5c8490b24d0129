"""FIRST, FOLLOW and the identity against a plain reference on random grammars."""

import hashlib

from hypothesis import assume, given, settings
from hypothesis import strategies as st

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar

# Strategies draw names only: symbols are made per example (library objects held by
# hypothesis's global caches would outlive the interpreter's teardown of the modules).
NT_NAMES = ("S", "A", "B", "C")
BODY_NAMES = NT_NAMES + ("a", "b", "c", "e")
names = st.lists(st.tuples(st.sampled_from(NT_NAMES), st.lists(st.sampled_from(BODY_NAMES), max_size=4)), min_size=1, max_size=12)


def symbol(name):
    if name == "e":
        return Symbol("e", True, True)
    return Symbol(name, name.islower())


def to_rules(drawn):
    return [(symbol(h), tuple(symbol(x) for x in b)) for h, b in drawn]


START = "S"
END_TEXT = "$"


def reference(rules):
    """FIRST/FOLLOW by the textbook fixpoint; the empty string is None."""
    heads = {h for h, _ in rules} | {Symbol(START)}
    first = {h: set() for h in heads}

    def first_seq(seq):
        out = set()
        for x in seq:
            if x.is_terminal:
                if x.is_epsilon:
                    continue
                out.add(x)
                return out
            out |= first[x] - {None}
            if None not in first[x]:
                return out
        out.add(None)
        return out

    changed = True
    while changed:
        changed = False
        for h, b in rules:
            new = first_seq(b)
            if not new <= first[h]:
                first[h] |= new
                changed = True
    follow = {x: set() for h, b in rules for x in (h,) + b}
    follow[Symbol(START)] = {Symbol(END_TEXT, True)}
    changed = True
    while changed:
        changed = False
        for h, b in rules:
            for i, x in enumerate(b):
                rest = first_seq(b[i + 1 :])
                add = rest - {None}
                if None in rest and (i + 1 < len(b) or not x.is_terminal):
                    add |= follow[h]
                if not add <= follow[x]:
                    follow[x] |= add
                    changed = True
    return first_seq, follow


def build(rules, cls=Grammar):
    g = cls(Symbol(START), "$")
    for h, b in rules:
        g[h] += b
    return g


def defined(rules):
    heads = {h for h, _ in rules}
    used = {x for _, b in rules for x in b if not x.is_terminal} | {Symbol(START)}
    return used <= heads


def host(x, g):
    """The library's answer with the empty string shown as None."""
    eps = Symbol("e", True, True) if Symbol("e", True, True) in g.terminals else None
    return {None if (y == eps and eps is not None) else y for y in x}


@settings(max_examples=150, deadline=None)
@given(names)
def test_first_and_follow_match_reference(drawn):
    rules = to_rules(drawn)
    assume(defined(rules))
    g = build(rules)
    first_seq, follow = reference(rules)
    for x in g.symbols:
        assert host(g.first([x]), g) == first_seq((x,))
        if x != Symbol(END_TEXT, True):
            assert g.follow(x) == follow.get(x, set()) | ({Symbol(END_TEXT, True)} if x == Symbol(START) else set())
    for _, b in rules:
        assert host(g.first(list(b)), g) == first_seq(b)


@settings(max_examples=60, deadline=None)
@given(names)
def test_follow_through_overridden_first_matches(drawn):
    rules = to_rules(drawn)
    assume(defined(rules))

    class G(Grammar):
        def first(self, production):
            return super().first(production)

    plain, sub = build(rules), build(rules, G)
    for x in plain.symbols:
        if x != Symbol(END_TEXT, True):
            assert sub.follow(x) == plain.follow(x)


@settings(max_examples=100, deadline=None)
@given(names, st.randoms())
def test_identity_is_the_canonical_digest(drawn, rnd):
    rules = to_rules(drawn)
    g = build(rules)
    shuffled = list(rules)
    rnd.shuffle(shuffled)
    assert build(shuffled).id == g.id
    prods = sorted({f"{h} -> {' '.join(x.symbol for x in b)}" for h, b in rules})
    terms = sorted(
        {("EPSILON-SYMBOL-" + t.symbol) if t.is_epsilon else t.symbol for _, b in rules for t in b if t.is_terminal}
        | {"$"}
    )
    nts = sorted({h.symbol for h, _ in rules} | {x.symbol for _, b in rules for x in b if not x.is_terminal} | {"S"})
    text = f"START-SYMBOL: S PRODUCTIONS: {'-'.join(prods)} TERMINALS: {'-'.join(terms)} NON-TERMINALS: {'-'.join(nts)}"
    assert g.id == hashlib.sha256(text.encode()).hexdigest()
