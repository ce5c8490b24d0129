"""LR(1) and LALR(1) closures of host item sets. A grammar whose FIRST is the library's is
closed by the construction core over a lookahead universe widened by the values that FIRST
of the seed gives (the epsilon terminal, None); a grammar that answers FIRST itself is closed
on host items. A subclass whose `first` only defers to the library's takes the second road
and must get exactly what the first road gives: the same items, lookahead values, texts and
errors."""

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar, SymbolNotPresentInGrammarException
from tavrik.parser import sholvar
from tavrik.parser.kestrafe import LR1Item
from tavrik.parser.orrimet import LALRItem
from tavrik.parser.sholvar import Sholvar

S, A, B, C, X = Symbol("S"), Symbol("A"), Symbol("B"), Symbol("C"), Symbol("X")
a, b, c, d, end = (Symbol(t, True) for t in ("a", "b", "c", "d", "$"))
eps = Symbol("ε", True, True)
foreign = Symbol("zz", True)

CLOSURE = {"lr1": Sholvar.closure_lr1, "lalr": Sholvar.closure_lalr}
GOTO = {"lr1": Sholvar.goto_lr1, "lalr": Sholvar.goto_lalr}


class Deferring(Grammar):
    """Answers FIRST itself, with the library's answer, and records what it was asked."""

    def __init__(self, *args):
        super().__init__(*args)
        self.asked = []

    def first(self, production):
        self.asked.append(list(production))
        return Grammar.first(self, production)


def build(cls, rules, start=S):
    g = cls(start, "$")
    for head, bodies in rules:
        for body in bodies:
            g[head] += body
    return g


# S -> A B ; A -> a A | ε ; B -> b | A ; C -> B c   (nullable A and B, an epsilon production)
NULLABLE = [(S, [(A, B)]), (A, [(a, A), (eps,)]), (B, [(b,), (A,)]), (C, [(B, c)])]
# S -> A b ; A -> a | B ; B -> (empty body)   (nullable without an epsilon terminal)
EMPTY = [(S, [(A, b)]), (A, [(a,), (B,)]), (B, [()])]
# S -> A ; A -> S | S a   (a cycle: the closure of a seed with a core of S reaches that core again)
LOOP = [(S, [(A,)]), (A, [(S,), (S, a)])]


def lookaheads(item):
    """The lookahead values of an item with their types (None stays None)."""
    las = [item.lookahead] if isinstance(item, LR1Item) else list(item.lookaheads)
    return sorted((repr(v), type(v).__name__) for v in las)


def outcome(kind, rules, seed):
    """The closure of `seed` on both roads (fresh caches): items by text with their lookahead
    values, or the exception raised (type and text)."""
    results = []
    for cls in (Grammar, Deferring):
        Sholvar.clear_cache()
        g = build(cls, rules)
        try:
            closure = CLOSURE[kind](set(seed), g)
        except Exception as e:  # noqa: BLE001 - compared below
            results.append((type(e), str(e)))
            continue
        results.append(sorted((str(i), type(i).__name__, lookaheads(i)) for i in closure))
    Sholvar.clear_cache()
    return results


def lr1(head, left, right, la):
    return LR1Item(head, left, right, la)


def lalr(head, left, right, las):
    return LALRItem(head, left, right, las)


# Seeds of which several share a core that the closure of LOOP reaches. The seed set's
# iteration order decides which of them the closure keeps for that core (the last), so the
# pairs below are written so that either member may come last.
SHARED_CORE = {
    "lalr-shared-core": [lalr(A, [], [S], set()), lalr(S, [], [A], {end}), lalr(S, [], [A], set())],
    "lalr-shared-core-reversed": [lalr(S, [], [A], set()), lalr(S, [], [A], {end}), lalr(A, [], [S], set())],
    "lalr-shared-core-disjoint": [lalr(S, [], [A], {a}), lalr(S, [], [A], {end})],
    # merging into the empty one gives an item equal to the other seed
    "lalr-shared-core-merge-equals-other": [lalr(S, [], [A], {a, end}), lalr(S, [], [A], set())],
}

SEEDS = {
    # the epsilon terminal as the seed's lookahead, after a rest that derives the empty string
    "lr1-eps-lookahead": ("lr1", NULLABLE, [lr1(X, [], [A, B], eps)]),
    "lr1-eps-through-chain": ("lr1", NULLABLE, [lr1(X, [], [S], eps)]),
    # a non-terminal lookahead: FIRST of it, and the epsilon terminal when it derives empty
    "lr1-nonterminal-lookahead": ("lr1", NULLABLE, [lr1(X, [], [A], B)]),
    "lr1-foreign-lookahead-hidden": ("lr1", NULLABLE, [lr1(X, [], [A, c], foreign)]),
    "lr1-foreign-lookahead-reached": ("lr1", NULLABLE, [lr1(X, [], [A], foreign)]),
    "lr1-foreign-rest": ("lr1", NULLABLE, [lr1(X, [], [A, Symbol("Q")], end)]),
    "lr1-none-from-first": ("lr1", EMPTY, [lr1(X, [], [A], B)]),
    "lr1-several-seeds": ("lr1", NULLABLE, [lr1(X, [], [A, c], end), lr1(X, [], [B], d), lr1(C, [], [B, c], a)]),
    "lr1-seed-equal-to-a-closure-item": ("lr1", NULLABLE, [lr1(S, [], [A, B], end), lr1(A, [], [a, A], b)]),
    "lalr-eps-lookahead": ("lalr", NULLABLE, [lalr(X, [], [A, B], {eps, d})]),
    "lalr-none-lookahead-hidden": ("lalr", NULLABLE, [lalr(X, [], [A, c], {None, 5})]),
    "lalr-none-lookahead-reached": ("lalr", NULLABLE, [lalr(X, [], [A], {None})]),
    "lalr-none-from-first": ("lalr", EMPTY, [lalr(X, [], [S], {B})]),
    "lalr-none-through-nullable-rest": ("lalr", EMPTY, [lalr(X, [], [A], {B})]),
    "lalr-empty-lookaheads": ("lalr", NULLABLE, [lalr(X, [], [S], set())]),
    "lalr-foreign-lookahead": ("lalr", NULLABLE, [lalr(X, [], [A, B], {foreign})]),
    "lalr-seed-merged": ("lalr", NULLABLE, [lalr(A, [], [a, A], {d}), lalr(X, [], [A, c], {end})]),
    "lalr-seed-kept": ("lalr", NULLABLE, [lalr(A, [], [a, A], {b, c, d, end}), lalr(X, [], [B], {end})]),
    "lalr-seed-with-junk-merged": ("lalr", NULLABLE, [lalr(A, [], [eps], {5, "x"}), lalr(X, [], [A, c], {d})]),
    "lalr-missing-productions": ("lalr", NULLABLE + [(X, [(A, Symbol("M"))])], [lalr(X, [], [A, Symbol("M")], set())]),
}
SEEDS.update({name: ("lalr", LOOP, seed) for name, seed in SHARED_CORE.items()})


@pytest.mark.parametrize("name", sorted(SEEDS))
def test_core_road_decides_like_the_host_road(name):
    kind, rules, seed = SEEDS[name]
    core, host = outcome(kind, rules, seed)
    assert core == host


@pytest.mark.parametrize("cls", [Grammar, Deferring])
@pytest.mark.parametrize("name", sorted(SHARED_CORE))
def test_seeds_sharing_a_core_all_stay_but_the_last(name, cls):
    seed = set(SHARED_CORE[name])
    kept = {}
    for item in seed:  # of several seed items with one core, the last in the set's order is kept
        kept[(item.head, tuple(item.left), tuple(item.right))] = item
    closed = {"S ->  ◦ A {$, a}", "A ->  ◦ S {$, a}", "A ->  ◦ S a {$, a}"}  # every kept one merges into these
    others = [i for i in seed if kept[(i.head, tuple(i.left), tuple(i.right))] is not i]
    Sholvar.clear_cache()
    closure = Sholvar.closure_lalr(seed, build(cls, LOOP))
    Sholvar.clear_cache()
    assert {str(i) for i in closure} == {str(i) for i in others} | closed
    assert len(closure) == len({str(i) for i in others} | closed)
    # the other seed items stay as the caller's own objects
    assert all(any(j is i for j in closure) for i in others)


def test_epsilon_and_none_lookaheads_are_the_values_first_gives():
    g = build(Grammar, NULLABLE)
    g_eps = next(iter(g.first([eps])))
    closure = Sholvar.closure_lr1({lr1(X, [], [A, c], eps)}, g)
    assert {str(i) for i in closure} == {"X ->  ◦ A c (ε)", "A ->  ◦ a A (c)", "A ->  ◦ ε (c)"}
    closure = Sholvar.closure_lr1({lr1(X, [], [A, B], eps)}, g)
    assert {str(i) for i in closure if i.lookahead is g_eps} == {"X ->  ◦ A B (ε)", "A ->  ◦ a A (ε)", "A ->  ◦ ε (ε)"}
    h = build(Grammar, EMPTY)
    with pytest.raises(TypeError):  # FIRST of A B is {a, None}: None is no lookahead of an LR(1) item
        Sholvar.closure_lr1({lr1(X, [], [A], B)}, h)
    closure = Sholvar.closure_lalr({lalr(X, [], [S], {B})}, h)
    assert {str(i) for i in closure} == {"X ->  ◦ S {B}", "S ->  ◦ A b {None}", "A ->  ◦ a {b}",
                                         "A ->  ◦ B {b}", "B ->  ◦  {b}"}
    with pytest.raises(TypeError):  # None after a rest that derives the empty string
        Sholvar.closure_lalr({lalr(X, [], [A], {B})}, h)


def test_errors_leave_nothing_cached_and_repeat():
    Sholvar.clear_cache()
    g = build(Grammar, NULLABLE)
    seed = {lr1(X, [], [A], foreign)}
    for _ in range(2):
        with pytest.raises(SymbolNotPresentInGrammarException):
            Sholvar.closure_lr1(seed, g)
    assert len(sholvar._closures_lr1) == 0


def test_repeated_closures_share_one_set_and_goto_unites_them():
    g = build(Grammar, NULLABLE)
    seed = {lalr(X, [], [A, B], {c})}
    first = Sholvar.closure_lalr(seed, g)
    assert Sholvar.closure_lalr({lalr(X, [], [A, B], {c})}, build(Grammar, NULLABLE)) is first
    assert {str(i) for i in first} == {"X ->  ◦ A B {c}", "A ->  ◦ a A {a, b, c}", "A ->  ◦ ε {a, b, c}"}
    moved = GOTO["lalr"](first, A, g)
    assert {str(i) for i in moved} == {"X -> A ◦ B {c}", "B ->  ◦ b {c}", "B ->  ◦ A {c}",
                                       "A ->  ◦ a A {c}", "A ->  ◦ ε {c}"}


def test_host_first_is_asked_per_expanded_item_and_lookahead():
    g = build(Deferring, NULLABLE)
    Sholvar.clear_cache()
    Sholvar.closure_lr1({lr1(X, [], [S], end)}, g)
    # one question per LR(1) item with a non-terminal after the dot
    assert sorted(map(str, g.asked)) == ["[$]", "[B, $]"]
    Sholvar.clear_cache()


# ----- random grammars and seeds: the two roads agree ---------------------------------------

NTS = (S, A, B, C)
TS = (a, b, c)


@st.composite
def cases(draw):
    rules = []
    for head in NTS[: draw(st.integers(1, 4))]:
        bodies = draw(st.lists(st.lists(st.sampled_from(NTS[:3] + TS + (eps,)), max_size=3).map(tuple),
                               min_size=1, max_size=3, unique=True))
        rules.append((head, [tuple(x for x in body if x is not eps) or (eps,) if eps in body else body
                             for body in bodies]))
    values = st.sampled_from(TS + (end, eps, foreign, S, A))
    kind = draw(st.sampled_from(["lr1", "lalr"]))
    seed = []
    for _ in range(draw(st.integers(1, 3))):
        if draw(st.booleans()):
            # an item of the grammar with nothing before the dot (its core a closure may reach)
            head, bodies = draw(st.sampled_from(rules))
            left, right = [], list(draw(st.sampled_from(bodies)))
        else:
            head = draw(st.sampled_from((X,) + NTS))
            left = draw(st.lists(st.sampled_from(NTS + TS), max_size=1))
            right = draw(st.lists(st.sampled_from(NTS + TS + (eps,)), min_size=1, max_size=3))
        if kind == "lr1":
            seed.append(lr1(head, left, right, draw(values)))
        else:
            seed.append(lalr(head, left, right, set(draw(st.lists(values | st.just(None), max_size=3)))))
    return kind, rules, seed


@settings(max_examples=300, deadline=None)
@given(cases())
def test_random_closures_agree_on_both_roads(case):
    kind, rules, seed = case
    core, host = outcome(kind, rules, seed)
    assert core == host
