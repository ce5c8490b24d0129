"""Parser construction through `Sholvar`: closures and the closure caches, canonical
collections, kernels, LALR(1) lookaheads, tables, conflicts and ready parsers."""

import re

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar, Grammar
from tavrik.parser import sholvar
from tavrik.parser.enums import BottomUpParserAction, ParserType
from tavrik.parser.kestrafe import LR1Item, LR1State
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.sholvar import (
    KestrafeBuildingConflictException,
    LALRReduceReduceConflictException,
    LALRShiftReduceConflictException,
    LR1ReduceReduceConflictException,
    LR1ShiftReduceConflictException,
    OrrimetBuildingConflictException,
    ParserBuildingConflictException,
    Sholvar,
    SLRParserBuildingConflictException,
    SLRReduceReduceConflictException,
    SLRShiftReduceConflictException,
)
from tavrik.parser.veskol import LR0Item, LR0State

EXPR = """
E -> E + T | T
T -> T * F | F
F -> ( E ) | id
"""
LVALUE = """
S -> L = R | R
L -> * R | id
R -> L
"""
NOT_LALR = """
S -> a A d | b B d | a B e | b A e
A -> c
B -> c
"""
REDUCE_REDUCE = """
S -> A | B
A -> x
B -> x
"""
TABLES = {
    ParserType.SLR: Sholvar.get_goto_action_tables_slr,
    ParserType.LR1: Sholvar.get_goto_action_tables_lr1,
    ParserType.LALR1: Sholvar.get_goto_action_tables_lalr,
}
CONFLICTS = {
    ParserType.SLR: (SLRShiftReduceConflictException, SLRReduceReduceConflictException, SLRParserBuildingConflictException),
    ParserType.LR1: (LR1ShiftReduceConflictException, LR1ReduceReduceConflictException, KestrafeBuildingConflictException),
    ParserType.LALR1: (LALRShiftReduceConflictException, LALRReduceReduceConflictException, OrrimetBuildingConflictException),
}
STATE_CLASS = {ParserType.SLR: LR0State, ParserType.LR1: LR1State, ParserType.LALR1: LALRState}
FAMILIES = list(TABLES)


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    T = "T"


def tokens(h, text):
    out = [Token(x, Kind.T, h.sym[x], 1, i + 1) for i, x in enumerate(text.split())]
    return out + [Token("", Kind.T, h.end, 1, len(out) + 1)]


class Tree(AST):
    def __init__(self, symbol, parts, line=1, column=1):
        super().__init__(symbol, line, column)
        self.parts = parts


def text_of(node):
    return node.text if isinstance(node, Token) else "(" + " ".join(text_of(p) for p in node.parts) + ")"


def shape(node):
    """The tree with chains of single-child nodes collapsed."""
    if isinstance(node, Token):
        return node.text
    if len(node.parts) == 1:
        return shape(node.parts[0])
    return "(" + " ".join(shape(p) for p in node.parts) + ")"


def tree_reductor(view: ASTListView) -> AST:
    parts = [view[i] for i in range(len(view))]
    return Tree(Symbol("N"), parts)


@pytest.fixture(autouse=True)
def fresh_caches():
    Sholvar.clear_cache()
    yield
    Sholvar.clear_cache()


def by_index(states):
    return {s.index: s for s in states}


def item_texts(items):
    return {str(i) for i in items}


# ---------------------------------------------------------------------------------------------
# Argument handling
# ---------------------------------------------------------------------------------------------


def test_arguments_are_checked_before_any_work(host_grammar):
    h = host_grammar("S -> a")
    g, S, a = h.g, h.sym["S"], h.sym["a"]
    item = LR0Item(S, [], [a])

    class SetSub(set):
        pass

    for bad in (frozenset({item}), SetSub({item}), None):
        with pytest.raises(TypeError, match="Argument 'items' has incorrect type"):
            Sholvar.closure_lr0(bad, g)
    with pytest.raises(TypeError, match="Argument 'x' has incorrect type"):
        Sholvar.goto_lr0({item}, "a", g)
    with pytest.raises(TypeError, match="Argument 'g' has incorrect type"):
        Sholvar.get_goto_action_tables_slr(None)
    with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
        Sholvar.get_kernel_items_lr1(LR0State({item}), g)
    with pytest.raises(TypeError, match="Argument 'g' has incorrect type"):
        Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    with pytest.raises(TypeError, match="exactly 2 positional arguments"):
        Sholvar.closure_lr0({item})
    with pytest.raises(TypeError):
        Sholvar.closure_lr0({item}, g, g)
    with pytest.raises(TypeError):
        Sholvar.clear_cache(1)
    with pytest.raises(TypeError):
        Sholvar.get_canonical_lr0_states(grammar=g)
    assert len(sholvar._closures) == 0


def test_instance_calls_and_keywords_behave_like_class_calls(host_grammar):
    h = host_grammar("S -> a")
    seed = {LR0Item(h.sym["S"], [], [h.sym["a"]])}
    first = Sholvar.closure_lr0(items=seed, g=h.g)
    assert Sholvar().closure_lr0(seed, h.g) is first
    assert {s.id for s in Sholvar().get_canonical_lr0_states(h.g)} == {s.id for s in Sholvar.get_canonical_lr0_states(g=h.g)}


def test_attributed_grammar_accepted_wherever_a_grammar_is(host_grammar):
    h = host_grammar(EXPR, attributed=True, reductor=tree_reductor)
    assert isinstance(h.g, AttributedGrammar)
    assert len(Sholvar.get_canonical_lr0_states(h.g)) == 12
    parser = Sholvar.build_parser(h.g, ParserType.LALR1)  # the grammar's reductors are not used
    with pytest.raises(KeyError):
        parser.parse(tokens(h, "id"))


# ---------------------------------------------------------------------------------------------
# Closures, GOTO and the caches
# ---------------------------------------------------------------------------------------------


def test_lr0_closure_and_goto(host_grammar):
    h = host_grammar("E -> E + T | T\nT -> id")
    E = h.sym["E"]
    Ep = Symbol("E'")
    closure = Sholvar.closure_lr0({LR0Item(Ep, [], [E])}, h.g)
    assert item_texts(closure) == {"E' ->  ◦ E", "E ->  ◦ E + T", "E ->  ◦ T", "T ->  ◦ id"}
    moved = Sholvar.goto_lr0(closure, E, h.g)
    assert item_texts(moved) == {"E' -> E ◦ ", "E -> E ◦ + T"}
    # each advanced item was closed on its own and stays cached
    keys = {frozenset(item_texts(k[1])) for k in sholvar._closures}
    assert frozenset({"E' -> E ◦ "}) in keys and frozenset({"E -> E ◦ + T"}) in keys
    assert len({k[0] for k in sholvar._closures}) == 1
    assert Sholvar.goto_lr0(closure, h.sym["+"], h.g) == set()


def test_closure_cache_hands_out_one_set_until_cleared(host_grammar):
    h = host_grammar("S -> a")
    S, a = h.sym["S"], h.sym["a"]
    first = Sholvar.closure_lr0({LR0Item(S, [], [a])}, h.g)
    again = Sholvar.closure_lr0({LR0Item(S, [], [a])}, host_grammar("S -> a").g)
    assert again is first
    assert Sholvar.closure_lr0(set(), h.g) == set()
    Sholvar.clear_cache()
    assert len(sholvar._closures) == 0
    fresh = Sholvar.closure_lr0({LR0Item(S, [], [a])}, h.g)
    assert fresh == first and fresh is not first


def test_lr1_closure(host_grammar):
    h = host_grammar("S -> A b\nA -> a")
    S, A, b, end = h.sym["S"], h.sym["A"], h.sym["b"], h.end
    closure = Sholvar.closure_lr1({LR1Item(Symbol("S'"), [], [S], end)}, h.g)
    assert item_texts(closure) == {"S' ->  ◦ S ($)", "S ->  ◦ A b ($)", "A ->  ◦ a (b)"}
    assert all(isinstance(i, LR1Item) for i in closure)


def test_lalr_closure_merges_lookaheads_without_touching_seeds(host_grammar):
    h = host_grammar("X -> A c\nY -> A e\nA -> a\nS -> X | Y")
    X, Y, A = h.sym["X"], h.sym["Y"], h.sym["A"]
    d, f = Symbol("d", True), Symbol("f", True)
    s1, s2 = LALRItem(X, [], [A, h.sym["c"]], {d}), LALRItem(Y, [], [A, h.sym["e"]], {f})
    closure = Sholvar.closure_lalr({s1, s2}, h.g)
    assert "A ->  ◦ a {c, e}" in item_texts(closure) and len(closure) == 3
    assert s1.lookaheads == {d} and s2.lookaheads == {f}
    moved = Sholvar.goto_lalr(closure, A, h.g)
    assert item_texts(moved) == {"X -> A ◦ c {d}", "Y -> A ◦ e {f}"}


def test_lalr_closure_replaces_a_seed_whose_core_it_reaches(host_grammar):
    h = host_grammar("S -> A\nA -> A x | y")
    A, x = h.sym["A"], h.sym["x"]
    d = Symbol("d", True)
    seed = LALRItem(A, [], [A, x], {d})
    closure = Sholvar.closure_lalr({seed}, h.g)
    assert item_texts(closure) == {"A ->  ◦ A x {d, x}", "A ->  ◦ y {x}"}
    assert seed not in closure and seed.lookaheads == {d}
    assert [k[1] for k in sholvar._closures_lalr] == [frozenset({seed})]


def test_no_goto_over_the_epsilon_terminal(host_grammar):
    h = host_grammar("S -> A b\nA -> ε")
    eps = h.sym["ε"]
    closure = Sholvar.closure_lr0({LR0Item(Symbol("S'"), [], [h.sym["S"]])}, h.g)
    assert "A ->  ◦ ε" in item_texts(closure)
    assert Sholvar.goto_lr0(closure, eps, h.g) == set()
    assert not any("ε ◦" in t for s in Sholvar.get_canonical_lr0_states(h.g) for t in item_texts(s.items))


def test_missing_productions_raise_key_error_each_time(host_grammar):
    h = host_grammar("S -> a B")
    seed = {LR0Item(h.sym["S"], [h.sym["a"]], [h.sym["B"]])}
    for _ in range(2):
        with pytest.raises(KeyError) as e:
            Sholvar.closure_lr0(seed, h.g)
        assert e.value.args[0] == h.sym["B"]
    for family in FAMILIES:
        with pytest.raises(KeyError):
            TABLES[family](h.g)


def test_constructions_leave_their_closures_in_the_caches(host_grammar):
    h = host_grammar(EXPR)
    Sholvar.get_goto_action_tables_lalr(h.g)
    assert len(sholvar._closures) > 0 and len(sholvar._closures_lalr) > 0
    for (gid, seed), closure in sholvar._closures.items():
        assert len(gid) == 64 and isinstance(seed, frozenset) and seed <= closure
    # a host closure of a seed the construction closed finds the very cached set
    key, value = next((k, v) for k, v in sholvar._closures.items()
                      if len(k[1]) == 1 and not str(next(iter(k[1]))).startswith("E'"))
    assert Sholvar.closure_lr0(set(key[1]), h.g) is value
    # LALR(1) entries carry lookahead sets and their closures hold one item per core
    for (_, seed), closure in sholvar._closures_lalr.items():
        cores = [(str(i.head), tuple(map(str, i.left)), tuple(map(str, i.right))) for i in closure]
        assert len(cores) == len(set(cores))
    Sholvar.get_goto_action_tables_lr1(h.g)
    assert all(len(k[1]) == 1 for k in sholvar._closures_lr1)


def cache_contents():
    return [{key: frozenset(map(str, value)) for key, value in cache.items()}
            for cache in (sholvar._closures, sholvar._closures_lr1, sholvar._closures_lalr)]


@pytest.mark.parametrize("family", FAMILIES)
def test_caches_show_their_closures_without_keeping_grammars_alive(host_grammar, family):
    import gc
    import weakref

    class Payload:
        pass

    def build():
        payload = Payload()

        def holding(view: ASTListView) -> AST:
            assert payload is not None
            return tree_reductor(view)

        h = host_grammar(EXPR, attributed=True, reductor=holding)
        parser = Sholvar.build_parser_from_attributed(h.g, family)
        return weakref.ref(payload), parser

    payload, parser = build()
    del parser
    gc.collect()
    # Nothing but the caches could keep it: the grammar, its reductors and what they hold
    # are gone.
    assert payload() is None
    shown = cache_contents()
    assert any(shown)
    # The entries are those an equal grammar kept alive gives, keys and closures alike.
    Sholvar.clear_cache()
    h = host_grammar(EXPR, attributed=True, reductor=tree_reductor)
    Sholvar.build_parser_from_attributed(h.g, family)
    assert cache_contents() == shown


# ---------------------------------------------------------------------------------------------
# Collections, kernels and lookaheads
# ---------------------------------------------------------------------------------------------


def test_lr0_collection_of_a_single_production(host_grammar):
    h = host_grammar("S -> a")
    states = by_index(Sholvar.get_canonical_lr0_states(h.g))
    assert sorted(states) == [0, 1, 2]
    assert item_texts(states[0].items) == {"S' ->  ◦ S", "S ->  ◦ a"}
    assert {frozenset(item_texts(states[i].items)) for i in (1, 2)} == {frozenset({"S' -> S ◦ "}), frozenset({"S -> a ◦ "})}
    assert item_texts(Sholvar.get_kernel_items_lr0(states[0], h.g)) == {"S' ->  ◦ S"}
    for i in (1, 2):
        assert Sholvar.get_kernel_items_lr0(states[i], h.g) == states[i].items
    # with the augmented grammar the added start symbol is a non-terminal of the grammar
    assert Sholvar.get_kernel_items_lr0(states[0], Grammar.AugmentGrammar(h.g)) == set()


def test_collections_are_reproducible_and_lr1_splits_by_lookahead(host_grammar):
    h = host_grammar(NOT_LALR)
    one = by_index(Sholvar.get_canonical_lr1_states(h.g))
    two = by_index(Sholvar.get_canonical_lr1_states(host_grammar(NOT_LALR).g))
    assert {i: s.id for i, s in one.items()} == {i: s.id for i, s in two.items()}
    assert len(one) > len(Sholvar.get_canonical_lr0_states(h.g))
    kernel = Sholvar.get_kernel_items_lr1(one[0], h.g)
    assert item_texts(kernel) == {"S' ->  ◦ S ($)"}


def test_lalr_states_and_lookaheads(host_grammar):
    h = host_grammar(LVALUE)
    lr0 = by_index(Sholvar.get_canonical_lr0_states(h.g))
    lalr = by_index(Sholvar.get_canonical_lalr_states(h.g))
    assert sorted(lalr) == sorted(lr0)
    assert "S' ->  ◦ S {$}" in item_texts(lalr[0].items)
    for i, s in lalr.items():
        cores = {f"{it.head} -> {' '.join(map(str, it.left))} ◦ {' '.join(map(str, it.right))}" for it in s.items}
        assert cores == item_texts(lr0[i].items)
    state = next(s for s in lalr.values() if "R -> L ◦  {$}" in item_texts(s.items))
    assert "S -> L ◦ = R {$}" in item_texts(state.items)
    final, records = Sholvar.get_propagated_lookaheads(h.g)
    assert len(final) == sum(len(s.items) for s in lr0.values())
    lr0_ids = {s.id for s in lr0.values()}
    for (state0, core), las in final.items():
        assert isinstance(state0, LR0State) and state0.id in lr0_ids and isinstance(las, set)
    by_state_id = {(s.id, str(c)): v for (s, c), v in final.items()}
    for (src, item, x, dst, moved), las in records.items():
        assert las == by_state_id[(src, str(item))] and las


def test_propagation_edges_of_a_single_production(host_grammar):
    h = host_grammar("S -> a")
    edges, states = Sholvar.build_lookaheads_propagation_edges(h.g)
    assert len(states) == 3
    [(kernel, inner)] = edges.items()
    assert kernel.index == 0 and item_texts(kernel.items) == {"S' ->  ◦ S"}
    found = {(str(i), str(x)): (item_texts(t.items), t.index, str(moved)) for (i, x), (t, moved) in inner.items()}
    assert found == {
        ("S' ->  ◦ S", "S"): ({"S' -> S ◦ "}, 0, "S' -> S ◦ "),
        ("S ->  ◦ a", "a"): ({"S -> a ◦ "}, 0, "S -> a ◦ "),
    }


# ---------------------------------------------------------------------------------------------
# Tables and conflicts
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
def test_tables_of_a_single_production(host_grammar, family):
    h = host_grammar("S -> a")
    goto, action = TABLES[family](h.g)
    shift, reduce, accept = (format(m, "") for m in BottomUpParserAction)
    start = next(s for (s, _) in action if s.index == 0)
    assert isinstance(start, STATE_CLASS[family])
    for x in (h.sym["a"], h.sym["S"]):
        tag, target = action[(start, x)]
        assert type(tag) is str and tag == shift and target is goto[(start, x)]
    shifts = {k for k, v in action.items() if v[0] == shift}
    assert shifts == set(goto)
    assert sorted(v[0] for v in action.values()) == sorted([shift, shift, reduce, accept])
    [(rkey, (_, p))] = [(k, v) for k, v in action.items() if v[0] == reduce]
    assert rkey[1] == h.end and p == h.prod("S -> a")
    assert (p is h.prod("S -> a")) == (family == ParserType.LALR1)
    [(akey, entry)] = [(k, v) for k, v in action.items() if v[0] == accept]
    assert akey[1] == h.end and entry[1] is None
    for s, _ in action:
        assert s.index in (0, 1, 2)


def test_lvalue_grammar_is_lalr_but_not_slr(host_grammar):
    h = host_grammar(LVALUE)
    with pytest.raises(SLRShiftReduceConflictException) as e:
        Sholvar.get_goto_action_tables_slr(h.g)
    exc = e.value
    assert isinstance(exc, SLRParserBuildingConflictException) and isinstance(exc, ParserBuildingConflictException)
    assert exc.args == (exc.state, exc.symbol, exc.next_state, exc.production)
    assert exc.symbol == h.sym["="] and exc.production == h.prod("R -> L")
    assert {"S -> L ◦ = R", "R -> L ◦ "} <= item_texts(exc.state.items)
    assert "S -> L = ◦ R" in item_texts(exc.next_state.items) and exc.next_state.index != 0
    assert str(exc) == str(exc.args)
    for family in (ParserType.LR1, ParserType.LALR1):
        TABLES[family](h.g)


def test_lr1_grammar_that_is_not_lalr(host_grammar):
    h = host_grammar(NOT_LALR)
    Sholvar.get_goto_action_tables_lr1(h.g)
    with pytest.raises(LALRReduceReduceConflictException) as e:
        Sholvar.get_goto_action_tables_lalr(h.g)
    exc = e.value
    assert isinstance(exc, OrrimetBuildingConflictException) and not isinstance(exc, KestrafeBuildingConflictException)
    assert {exc.old, exc.new_} == {h.prod("A -> c"), h.prod("B -> c")}
    assert isinstance(exc.state, LALRState) and not hasattr(exc, "next_state")


@pytest.mark.parametrize("family", FAMILIES)
def test_reduce_reduce_conflict_in_every_family(host_grammar, family):
    h = host_grammar(REDUCE_REDUCE)
    sr, rr, base = CONFLICTS[family]
    with pytest.raises(rr) as e:
        TABLES[family](h.g)
    exc = e.value
    assert isinstance(exc, base) and isinstance(exc.state, STATE_CLASS[family])
    assert exc.symbol == h.end and (exc.old, exc.new_) == (h.prod("A -> x"), h.prod("B -> x"))
    assert {"A -> x ◦ ", "B -> x ◦ "} <= {t.split(" (")[0].split(" {")[0] for t in item_texts(exc.state.items)}


@pytest.mark.parametrize("family", FAMILIES)
def test_accept_meeting_a_reduce_raises_the_family_conflict(host_grammar, family):
    # the state of S' -> S ◦ also holds B -> S ◦, which reduces under the end of input
    h = host_grammar("S -> B | a\nB -> S")
    with pytest.raises(CONFLICTS[family][1]) as e:
        TABLES[family](h.g)
    exc = e.value
    assert exc.symbol == h.end and "S' -> S ◦ " in {t.split(" (")[0].split(" {")[0] for t in item_texts(exc.state.items)}
    assert (str(exc.old), exc.new_) == ("S' -> S", h.prod("B -> S"))


@pytest.mark.parametrize("family", FAMILIES)
def test_end_of_input_inside_a_body_is_a_key_error(host_grammar, family):
    h = host_grammar("S -> a $ b")
    assert len(Sholvar.get_canonical_lr0_states(h.g)) == 3
    with pytest.raises(KeyError):
        TABLES[family](h.g)


@pytest.mark.parametrize("cls, family, good", [
    (SLRShiftReduceConflictException, ParserType.SLR, "sr"),
    (LR1ReduceReduceConflictException, ParserType.LR1, "rr"),
    (LALRShiftReduceConflictException, ParserType.LALR1, "sr"),
])
def test_conflict_constructors_check_their_arguments(host_grammar, cls, family, good):
    h = host_grammar("S -> a")
    state = next(iter(Sholvar.get_canonical_lalr_states(h.g) if family == ParserType.LALR1 else
                      Sholvar.get_canonical_lr1_states(h.g) if family == ParserType.LR1 else
                      Sholvar.get_canonical_lr0_states(h.g)))
    p = h.prod("S -> a")
    third = p if good == "rr" else state
    exc = cls(state, h.sym["a"], third, p)
    assert exc.args == (state, h.sym["a"], third, p) and exc.state is state
    other = next(iter(Sholvar.get_canonical_lr1_states(h.g) if family != ParserType.LR1 else
                      Sholvar.get_canonical_lr0_states(h.g)))
    with pytest.raises(TypeError, match="Argument 'state' has incorrect type"):
        cls(other, h.sym["a"], third, p)
    name = "old" if good == "rr" else "next_state"
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        cls(state, h.sym["a"], None, p)
    with pytest.raises(TypeError):
        cls(state, h.sym["a"], third)
    kw = cls(state=state, symbol=h.sym["a"], **{name: third}, **{("new_" if good == "rr" else "production"): p})
    assert kw.args == () and kw.symbol is h.sym["a"]
    with pytest.raises(TypeError):
        SLRParserBuildingConflictException(state)
    plain = ParserBuildingConflictException(1, 2)
    assert plain.args == (1, 2) and plain._symbol is None and plain._production is None


# ---------------------------------------------------------------------------------------------
# Ready parsers
# ---------------------------------------------------------------------------------------------


@pytest.mark.parametrize("family", FAMILIES)
def test_expression_grammar_parses_with_precedence(host_grammar, family):
    h = host_grammar(EXPR, attributed=True, reductor=tree_reductor)
    parser = Sholvar.build_parser_from_attributed(h.g, family)
    assert shape(parser.parse(tokens(h, "id + id * id"))) == "(id + (id * id))"
    parser.reset()
    assert shape(parser.parse(tokens(h, "id * id + id"))) == "((id * id) + id)"
    parser.reset()
    assert shape(parser.parse(tokens(h, "( id + id ) * id"))) == "((( (id + id) )) * id)"
    parser.reset()
    assert parser.parse(tokens(h, "id + * id")) is None and parser.errors


def test_calculator_example(capsys):
    import runpy
    from pathlib import Path

    path = Path(__file__).resolve().parents[2] / "examples" / "calculator.py"
    runpy.run_path(str(path), run_name="__main__")
    out = capsys.readouterr().out
    for family in ("SLR", "LR1", "LALR1"):
        assert f"{family:5} 1 + 2 * 3 = 7\n" in out and f"{family:5} -4 * -(2 - 5) / 2 = -6\n" in out
    assert "line 1, column 5" in out and "gives None" in out


def test_builders_document_their_arguments():
    assert "g (Grammar)" in Sholvar.build_parser.__doc__ and "type_ (ParserType)" in Sholvar.build_parser.__doc__
    assert "a parser builded for the given grammar" in Sholvar.build_parser.__doc__
    assert "g (AttributedGrammar)" in Sholvar.build_parser_from_attributed.__doc__
    assert "a parser builded for the given attributed grammar" in Sholvar.build_parser_from_attributed.__doc__


def test_parser_family_selection(host_grammar):
    h = host_grammar(LVALUE)
    with pytest.raises(NotImplementedError) as e:
        Sholvar.build_parser(h.g, None)
    assert e.value.args == ()
    with pytest.raises(TypeError, match="Argument 'g'"):
        Sholvar.build_parser(None, None)
    with pytest.raises(SLRShiftReduceConflictException):
        Sholvar.build_parser(h.g, ParserType.SLR)
    a = Sholvar.build_parser(h.g, ParserType.LALR1)
    b = Sholvar.build_parser(h.g, ParserType.LALR1)
    assert a is not b


def test_attributed_builders_register_every_reductor(host_grammar):
    calls = []

    def counting(view: ASTListView) -> AST:
        calls.append(len(view))
        return tree_reductor(view)

    h = host_grammar("S -> a S | b", attributed=True, reductor=counting)
    for family in FAMILIES:
        calls.clear()
        parser = Sholvar.build_parser_from_attributed(h.g, family)
        assert text_of(parser.parse(tokens(h, "a a b"))) == "(a (a (b)))"
        assert calls == [1, 2, 2]


def test_conflict_is_raised_before_reductors_are_looked_up(host_grammar):
    h = host_grammar(REDUCE_REDUCE, attributed=True, reductor=tree_reductor)
    with pytest.raises(LALRReduceReduceConflictException):
        Sholvar.build_parser_from_attributed(h.g, ParserType.LALR1)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("empty", ["ε", ""])
def test_epsilon_productions_parse_ordinary_input(host_grammar, family, empty):
    h = host_grammar(f"S -> A b | c\nA -> a | {empty}", attributed=True, reductor=tree_reductor)
    goto, action = TABLES[family](h.g)
    assert all(x != h.sym.get("ε") for _, x in action)
    parser = Sholvar.build_parser_from_attributed(h.g, family)
    assert text_of(parser.parse(tokens(h, "b"))) == "(() b)"
    parser.reset()
    assert text_of(parser.parse(tokens(h, "a b"))) == "((a) b)"


def epsilon_inside_parsers(h, family):
    """The parsers of both builders for `h`, each reductor logging its production and the
    texts of its window's nodes (a token's text, a reduced node's head)."""
    log = []

    def logging(text):
        def reduce(view: ASTListView) -> AST:
            nodes = list(view)
            log.append((text, [n.text if isinstance(n, Token) else n.symbol.symbol for n in nodes]))
            return Tree(Symbol(text.split()[0]), nodes)

        return reduce

    plain = Sholvar.build_parser(h.g, family)
    attributed = AttributedGrammar(h.start, "$")
    for p in sorted(h.g.productions, key=str):
        plain[p] = logging(str(p))
        attributed[p.head] += (tuple(p.production), logging(str(p)))
    return log, [plain, Sholvar.build_parser_from_attributed(attributed, family)]


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("body", ["a ε b", "ε a", "a ε", "ε ε a", "a ε ε b"])
def test_epsilon_terminal_inside_a_body_is_the_empty_word(host_grammar, family, body):
    # A reduction pops the body's other symbols only: the enclosing production is told by
    # the nodes below S, which a pop of the whole body length would take.
    h = host_grammar(f"T -> x S b | x x S b\nS -> {body}")
    eps = h.sym["ε"]
    _, action = TABLES[family](h.g)
    assert all(x != eps for _, x in action)
    word = [x for x in body.split() if x != "ε"]
    log, parsers = epsilon_inside_parsers(h, family)
    for prefix, outer in ((["x"], "T -> x S b"), (["x", "x"], "T -> x x S b")):
        for parser in parsers:
            parser.reset()
            parser.set_draw_parse_tree_flag(True)
            log.clear()
            root = parser.parse(tokens(h, " ".join(prefix + word + ["b"])))
            assert parser.errors == []
            assert log == [(f"S -> {body}", word), (outer, prefix + ["S", "b"])]
            assert root.symbol == h.sym["T"] and [n.text for n in root.parts[-2].parts] == word
            tree = parser.parse_tree
            assert [c.symbol.symbol for c in tree.childrens] == prefix + ["S", "b"]
            assert [c.symbol.symbol for c in tree.childrens[-2].childrens] == word


# ---------------------------------------------------------------------------------------------
# Grammars whose FIRST or FOLLOW a host subclass answers
# ---------------------------------------------------------------------------------------------


class Asking(Grammar):
    """Answers FIRST and FOLLOW through the library's own operations, counting the calls."""

    calls = 0

    def first(self, production):
        type(self).calls += 1
        return super().first(production)

    def follow(self, symbol):
        type(self).calls += 1
        return super().follow(symbol)


def plain_tables(tables):
    _, action = tables
    out = {}
    for (s, x), (tag, payload) in action.items():
        out[(s.index, str(x))] = (tag, payload.index if tag == "SHIFT" else payload and str(payload))
    return out


def rebuilt(h, cls):
    g = cls(h.start, "$")
    for p in sorted(h.g.productions, key=str):
        g[p.head] += tuple(p.production)
    return g


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("text", [EXPR, LVALUE, "S -> A b | c\nA -> a | ε"])
def test_overriding_queries_that_agree_give_the_same_tables(host_grammar, family, text):
    h = host_grammar(text)
    try:
        want = plain_tables(TABLES[family](rebuilt(h, Grammar)))
    except ParserBuildingConflictException as e:
        want = type(e)
    Asking.calls = 0
    try:
        got = plain_tables(TABLES[family](rebuilt(h, Asking)))
    except ParserBuildingConflictException as e:
        got = type(e)
    assert got == want and Asking.calls > 0


def test_overridden_follow_and_first_reach_the_tables(host_grammar):
    h = host_grammar("S -> A b | c\nA -> a")
    c = h.sym["c"]

    class WideFollow(Grammar):
        def follow(self, symbol):
            return set(super().follow(symbol)) | {c}

    class WideFirst(Grammar):
        def first(self, production):
            return set(super().first(production)) | {c}

    def reduces_of_a(tables):
        return {x for (s, x), (tag, p) in tables.items() if tag == "REDUCE" and str(p) == "A -> a"}

    assert reduces_of_a(plain_tables(Sholvar.get_goto_action_tables_slr(rebuilt(h, Grammar)))) == {"b"}
    assert reduces_of_a(plain_tables(Sholvar.get_goto_action_tables_slr(rebuilt(h, WideFollow)))) == {"b", "c"}
    for family in (ParserType.LR1, ParserType.LALR1):
        assert reduces_of_a(plain_tables(TABLES[family](rebuilt(h, WideFirst)))) == {"b", "c"}


@pytest.mark.parametrize("family", [ParserType.LR1, ParserType.LALR1])
@pytest.mark.parametrize("build", [TABLES.__getitem__, lambda family: lambda g: Sholvar.build_parser(g, family)],
                         ids=["tables", "parser"])
@pytest.mark.parametrize("members, given", [(lambda h: {1, 2}, "int"), (lambda h: {h.sym["b"], None}, "NoneType")],
                         ids=["ints", "symbol-and-none"])
def test_overridden_first_with_members_that_are_no_symbols_is_refused(host_grammar, family, build, members, given):
    # Every member of FIRST is the lookahead of an item: one that is no Symbol is refused as
    # the item would refuse it, not dropped.
    h = host_grammar("S -> A b | c\nA -> a")

    class Odd(Grammar):
        def first(self, production):
            return members(h)

    message = f"Argument 'lookahead' has incorrect type (expected tavrik.common.types.Symbol, got {given})"
    with pytest.raises(TypeError, match=re.escape(message)):
        build(family)(rebuilt(h, Odd))


# ---------------------------------------------------------------------------------------------
# Generated grammars: the host tables against the item-by-item reference construction
# ---------------------------------------------------------------------------------------------

@st.composite
def grammar_texts(draw):
    nts = ["S", "A", "B", "C"][: draw(st.integers(1, 4))]
    symbols = nts + ["a", "b", "c"] + (["ε"] if draw(st.booleans()) else [])
    lines = []
    for n in nts:
        alts = draw(st.lists(st.lists(st.sampled_from(symbols), max_size=3), min_size=1, max_size=3))
        lines.append(f"{n} -> " + " | ".join(" ".join(a) for a in alts))
    return "\n".join(lines)


@pytest.mark.parametrize("family", FAMILIES)
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(text=grammar_texts())
def test_generated_grammars_give_the_reference_tables(host_grammar, grammar, reference, family, text):
    Sholvar.clear_cache()
    core = grammar(text)
    ref = reference(core)
    kind = {ParserType.SLR: "slr", ParserType.LR1: "lr1", ParserType.LALR1: "lalr"}[family]
    try:
        _, cand = ref.candidates(kind)
    except KeyError:
        with pytest.raises(KeyError):
            TABLES[family](host_grammar(text).g)
        return

    def prod_text(p):
        head, body = ref.prods[p]
        return f"{core.names[head]} -> " + " ".join(core.names[x] for x in body)

    want = {}
    for (state, x), acts in cand.items():
        want[(state, core.names[x])] = {(t, v if t != "REDUCE" else prod_text(v)) for t, v in acts}
    h = host_grammar(text)
    if any(len(v) > 1 for v in want.values()):
        with pytest.raises(CONFLICTS[family][2]):
            TABLES[family](h.g)
        return
    got = plain_tables(TABLES[family](h.g))
    assert got == {k: next(iter(v)) for k, v in want.items()}
