import gc
import weakref

import pytest

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import (
    AttributedProductionsSet,
    Grammar,
    Production,
    ProductionsSet,
    SymbolNotPresentInGrammarException,
)

NUL = "\0"


def test_new_grammar(s):
    g = Grammar(s.S)
    end = Symbol(NUL, True)
    assert g.start_symbol is s.S
    assert g.end_symbol == end
    assert g.terminals == {end}
    assert g.non_terminals == {s.S}
    assert g.symbols == {s.S, end}
    assert g.productions == set()


def test_end_text(s):
    g = Grammar(s.S, "$")
    assert g.end_symbol == Symbol("$", True)
    assert not g.end_symbol.is_epsilon
    assert Grammar(start_symbol=s.S, end_symbol="#").end_symbol == Symbol("#", True)
    assert Grammar(s.S, None).end_symbol == Symbol(None, True)


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (lambda s: (s.a,), ValueError, "start_symbol can't be terminal"),
        (lambda s: (None,), TypeError, "Argument 'start_symbol' has incorrect type"),
        (lambda s: ("S",), TypeError, "Argument 'start_symbol' has incorrect type"),
        (lambda s: (s.S, 1), TypeError, "Argument 'end_symbol' has incorrect type"),
        (lambda s: (), TypeError, r"__init__\(\) takes at least 1 positional argument \(0 given\)"),
        (lambda s: (s.S, "$", 1), TypeError, r"__init__\(\) takes at most 2 positional arguments \(3 given\)"),
    ],
)
def test_constructor_errors(s, args, exc, text):
    with pytest.raises(exc, match=text):
        Grammar(*args(s))


def test_iadd_registers_productions(s):
    g = Grammar(s.S, "$")
    g[s.S] += (s.a, s.S)
    g[s.S] += (s.b,)
    assert g[s.S].productions == [[s.a, s.S], [s.b]]
    assert g.productions == {Production(s.S, [s.a, s.S]), Production(s.S, [s.b])}
    before = g.id
    g[s.S] += (s.a, s.S)
    assert len(g.productions) == 2 and g.id == before
    assert g.terminals == {Symbol("$", True), s.a, s.b}


def test_stored_set_is_shared(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    assert g[s.S] is g[s.S]


def test_missing_head_gives_new_unstored_sets(s):
    g = Grammar(s.S)
    first, second = g[s.A], g[s.A]
    assert first is not second
    assert isinstance(first, ProductionsSet) and not isinstance(first, AttributedProductionsSet)
    first += (s.a,)
    assert g.productions == set() and g[s.A].productions == []


def test_production_body_is_the_stored_list(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    (p,) = g.productions
    assert p.production == [s.a]
    assert p.production is next(iter(g.productions)).production


def test_productions_hold_the_objects_of_their_registration(s):
    # Equal heads given as different objects: each production keeps the head object and
    # the stored body list of its own registration.
    first, second = Symbol("S"), Symbol("S")
    g = Grammar(first)
    g[first] += (s.a,)
    g[second] += (s.b,)
    by_body = {tuple(p.production): p for p in g.productions}
    assert by_body[(s.a,)].head is first and by_body[(s.b,)].head is second
    stored = g[first]
    assert stored is g[second]
    assert [p.production for p in sorted(g.productions, key=str)] == stored.productions


def test_changed_body_lists_change_nothing_registered(s):
    # Holders must not change a production's body list; when one does, the grammar, its
    # production set and the production itself still answer for what was registered.
    g = Grammar(s.S, "$")
    g[s.S] += (s.a, s.A)
    g[s.A] += (s.b,)
    before = (g.id, g.to_dict(), g.first([s.S]), g.follow(s.A))
    for p in g.productions:
        p.production.append(s.c)
        p.production.reverse()
    g[s.S] = g[s.S]  # registers the set's bodies again
    assert (g.id, g.to_dict(), g.first([s.S]), g.follow(s.A)) == before
    p = next(p for p in g.productions if p.head == s.S)
    assert p == Production(s.S, [s.a, s.A]) and hash(p) == hash(Production(s.S, [s.a, s.A]))
    assert p.id == "S -> a A"


def test_head_only_in_non_terminals(s):
    g = Grammar(s.S)
    g[s.A] += (s.a,)
    assert s.A in g.non_terminals
    assert s.A not in g.symbols
    with pytest.raises(SymbolNotPresentInGrammarException):
        g.follow(s.A)


def test_terminal_head(s):
    g = Grammar(s.S)
    with pytest.raises(ValueError, match="head can't be a terminal symbol"):
        g[s.a] += (s.b,)
    with pytest.raises(ValueError, match="head can't be a terminal symbol"):
        g[s.a] = ProductionsSet()
    assert g.productions == set() and g.terminals == {Symbol(NUL, True)}


@pytest.mark.parametrize("key", [None, 0, "S"])
def test_index_type_errors(s, key):
    g = Grammar(s.S)
    with pytest.raises(TypeError, match="Argument 'head' has incorrect type"):
        g[key]
    with pytest.raises(TypeError, match="Argument 'head' has incorrect type"):
        g[key] = ProductionsSet()


@pytest.mark.parametrize("value", [None, (), [], 1])
def test_assigned_value_must_be_a_set(s, value):
    g = Grammar(s.S)
    with pytest.raises(TypeError, match="Argument 'productions' has incorrect type"):
        g[s.S] = value
    assert g.productions == set()


def test_delete_not_supported(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    with pytest.raises(NotImplementedError):
        del g[s.S]


def test_assigning_an_empty_set_adds_an_empty_body(s):
    g = Grammar(s.S)
    g[s.A] = ProductionsSet()
    assert g.productions == {Production(s.A, [])}
    assert g[s.A].productions == []


def test_replacing_a_set_keeps_earlier_productions(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    other = ProductionsSet()
    other += (s.b,)
    g[s.S] = other
    assert g[s.S] is other
    assert g.productions == {Production(s.S, [s.a]), Production(s.S, [s.b])}


def test_epsilon_rules(s):
    g = Grammar(s.S)
    g[s.A] += (s.e,)
    g[s.B] += (s.e,)
    assert s.e in g.terminals
    with pytest.raises(ValueError, match="Only can exists one epsilon symbol"):
        g[s.C] += (s.a, s.e2)
    assert s.e2 in g.terminals and s.e2 not in g.symbols
    assert s.a in g.symbols  # registered before the refused symbol
    assert Production(s.C, [s.a, s.e2]) not in g.productions
    assert g.to_dict()["epsilon"] == "e"


def test_refused_epsilon_stays_refused(s):
    # After the first refusal the second epsilon terminal is a known terminal; a later
    # body holding it must still be refused, or the grammar ends with two of them.
    g = Grammar(s.S)
    g[s.S] += (s.e,)
    for _ in range(2):
        with pytest.raises(ValueError, match="Only can exists one epsilon symbol"):
            g[s.S] += (s.e2,)
    assert all(s.e2 not in p.production for p in g.productions)
    assert s.e2 not in g.symbols


def test_body_symbol_keeps_start_follow(s):
    g = Grammar(s.S, "$")
    g[s.S] += (s.a, s.S, s.A)
    g[s.A] += (s.b,)
    assert g.follow(s.S) == {Symbol("$", True), s.b}
    assert g.follow(s.A) == {Symbol("$", True), s.b}


# ----- one source of truth ------------------------------------------------------------------------


def test_several_additions_before_one_assignment_register_every_body(s):
    g = Grammar(s.S, "$")
    ps = g[s.S]
    ps += (s.a,)
    ps += (s.b, s.S)
    g[s.S] = ps
    assert g.productions == {Production(s.S, [s.a]), Production(s.S, [s.b, s.S])}
    assert g.first([s.S]) == {s.a, s.b}
    assert g.follow(s.S) == {Symbol("$", True)}


def test_additions_without_assignment_stay_outside(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    g.first([s.S])
    ps = g[s.S]
    ps += (s.b,)
    assert g.productions == {Production(s.S, [s.a])}
    assert g.first([s.S]) == {s.a}  # FIRST reads the grammar's productions, not the set
    g[s.S] = ps
    assert g.first([s.S]) == {s.a, s.b}


def test_replaced_set_productions_still_count(s):
    g = Grammar(s.S)
    g[s.S] += (s.A,)
    g[s.A] += (s.a,)
    other = ProductionsSet()
    other += (s.b,)
    g[s.A] = other
    assert g.first([s.S]) == {s.a, s.b}
    assert g.to_dict()["productions"]["A"] == [["a"], ["b"]]


def test_one_symbol_body_with_comma_and_two_symbol_body_are_two_productions(s):
    g = Grammar(s.S)
    ab = Symbol("a,b", True)
    g[s.S] += (ab,)
    g[s.S] += (s.a, s.b)
    assert g.productions == {Production(s.S, [ab]), Production(s.S, [s.a, s.b])}
    assert g.first([s.S]) == {ab, s.a}


def test_bodies_differing_in_flags_are_two_productions(s):
    g = Grammar(s.S)
    g[s.S] += (s.a,)
    g[s.S] += (Symbol("a"),)
    g[Symbol("a")] += (s.b,)
    assert len(g.productions) == 3  # S -> a (terminal), S -> a (non-terminal), a -> b
    assert g.first([s.S]) == {s.a, s.b}


def test_grammar_is_collected_through_reductor_cycle(s):
    from tavrik.common.types import AST, ASTListView
    from tavrik.grammar.grammar import AttributedGrammar

    class G(AttributedGrammar):
        pass

    g = G(s.S)
    box = [g]

    def reductor(view: ASTListView, _box=box) -> AST:
        return None

    g[s.S] += ((s.a,), reductor)
    ref = weakref.ref(g)
    del g, box, reductor
    gc.collect()
    assert ref() is None


def test_unencodable_end_text(s):
    from tavrik.grammar.grammar import AttributedGrammar

    for cls in (Grammar, AttributedGrammar):
        with pytest.raises(UnicodeEncodeError):
            cls(s.S, "\ud800")
