import pytest

from tavrik.common.types import Symbol
from tavrik.grammar import grammar as mod
from tavrik.grammar.grammar import AttributedGrammar, Grammar, Production

END = Symbol("$", True)


def test_module_functions_exported():
    for name in ("_augment_grammar", "_reverse_grammar", "_is_left_regular", "_is_right_regular"):
        assert callable(getattr(mod, name))


def test_empty_grammar(s):
    g = Grammar(s.S)
    assert Grammar.IsLeftRegular(g) and Grammar.IsRightRegular(g) and Grammar.IsRegular(g)
    aug = Grammar.AugmentGrammar(g)
    assert aug.productions == {Production(Symbol("S'"), [s.S])}
    assert Grammar.Reverse(g).productions == set()


@pytest.mark.parametrize(
    "body, left, right",
    [
        (lambda s: (s.a,), True, True),
        (lambda s: (s.B,), True, True),
        (lambda s: (s.e,), True, True),
        (lambda s: (), True, True),
        (lambda s: (s.B, s.a), True, False),
        (lambda s: (s.a, s.B), False, True),
        (lambda s: (s.a, s.b), False, False),
        (lambda s: (s.B, s.C), False, False),
        (lambda s: (s.a, s.B, s.c), False, False),
    ],
)
def test_regularity(s, body, left, right):
    g = Grammar(s.S)
    g[s.A] += body(s)
    assert Grammar.IsLeftRegular(g) is left and mod._is_left_regular(g) is left
    assert Grammar.IsRightRegular(g) is right and mod._is_right_regular(g) is right
    assert Grammar.IsRegular(g=g) is (left or right)


def test_mixed_bodies_are_not_regular(s, build):
    g = build(s.S, {s.S: [(s.B, s.a), (s.a, s.B)]})
    assert not Grammar.IsLeftRegular(g) and not Grammar.IsRightRegular(g) and not Grammar.IsRegular(g)


@pytest.mark.parametrize("name", ["IsLeftRegular", "IsRightRegular", "IsRegular", "AugmentGrammar", "Reverse"])
def test_static_argument_errors(s, name):
    fn = getattr(Grammar, name)
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(0 given\)"):
        fn()
    with pytest.raises(TypeError, match=r"\(2 given\)"):
        fn(Grammar(s.S), Grammar(s.S))
    with pytest.raises(TypeError):
        fn(grammar=Grammar(s.S))
    for bad in (None, 1, s.S):
        with pytest.raises(TypeError, match="Argument 'g' has incorrect type"):
            fn(bad)


def test_augmentation(s, build):
    g = build(s.S, {s.S: [(s.a, s.S), (s.A,)], s.A: [(s.b,), (s.e,)]})
    aug = Grammar.AugmentGrammar(g)
    assert type(aug) is Grammar
    new_start = Symbol("S'")
    assert aug.start_symbol == new_start and aug.end_symbol == END
    assert aug.productions == g.productions | {Production(new_start, [s.S])}
    assert aug.terminals == g.terminals
    assert aug.non_terminals == g.non_terminals | {new_start}
    assert list(aug.to_dict()["productions"]) == ["S'", "S", "A"]
    assert aug.follow(s.S) == {END}
    assert aug.follow(new_start) == {END}
    assert aug[new_start].productions == [[s.S]]


def test_augmentation_keeps_argument(s, build):
    g = build(s.S, {s.S: [(s.A,)], s.A: [(s.a,)]})
    before = (g.id, g.to_dict())
    Grammar.AugmentGrammar(g)
    assert (g.id, g.to_dict()) == before
    assert g[Symbol("S'")].productions == []


def test_augmentation_picks_an_unused_start_name(s):
    taken = Symbol("S'")
    g = Grammar(s.S, "$")
    g[s.S] += (taken, s.a)
    g[taken] += (s.b,)
    aug = Grammar.AugmentGrammar(g)
    assert aug.start_symbol == Symbol("S''")
    assert aug[Symbol("S''")].productions == [[s.S]]
    assert aug[taken].productions == [[s.b]]
    # A terminal with that text counts as taken too.
    g2 = Grammar(s.S, "$")
    g2[s.S] += (Symbol("S'", True),)
    assert Grammar.AugmentGrammar(g2).start_symbol == Symbol("S''")


def test_augmentation_of_primed_start(s):
    g = Grammar(Symbol("E'"))
    g[Symbol("E'")] += (s.a,)
    assert mod._augment_grammar(g).start_symbol == Symbol("E''")


def test_augmentation_of_textless_start():
    g = Grammar(Symbol(None))
    with pytest.raises(TypeError):
        Grammar.AugmentGrammar(g)


def test_augmentation_of_attributed_grammar(s, build):
    g = build(s.S, {s.S: [(s.a,)]}, attributed=True)
    aug = Grammar.AugmentGrammar(g)
    assert type(aug) is Grammar
    assert Production(s.S, [s.a]) in aug.productions


def test_augmentation_with_default_and_absent_end(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    assert Grammar.AugmentGrammar(g).end_symbol == Symbol("\0", True)
    g = Grammar(s.S, None)
    g[s.S] += (s.a,)
    assert Grammar.AugmentGrammar(g).end_symbol == Symbol(None, True)


def test_reversal(s, build):
    g = build(s.S, {s.S: [(s.a, s.B, s.c), (s.e,)], s.B: [(s.b, s.B), ()]})
    r = Grammar.Reverse(g)
    assert r.start_symbol == s.S
    assert r.end_symbol == Symbol("\0", True)
    assert r.productions == {
        Production(s.S, [s.c, s.B, s.a]),
        Production(s.S, [s.e]),
        Production(s.B, [s.B, s.b]),
        Production(s.B, []),
    }
    assert mod._reverse_grammar(g).id == r.id
    assert type(Grammar.Reverse(build(s.S, {s.S: [(s.a,)]}, attributed=True))) is Grammar
