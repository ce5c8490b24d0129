import pytest

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar, ProductionsSet, SymbolNotPresentInGrammarException

END = Symbol("$", True)


@pytest.fixture
def eps_grammar(s, build):
    # S -> A b, A -> a | e
    return build(s.S, {s.S: [(s.A, s.b)], s.A: [(s.a,), (s.e,)]})


def test_first_and_follow_with_epsilon(s, eps_grammar):
    g = eps_grammar
    assert g.first([s.A]) == {s.a, s.e}
    assert g.first([s.A, s.b]) == {s.a, s.b}
    assert g.first([s.e]) == {s.e}
    assert g.first([s.b]) == {s.b}
    assert g.first([]) == {s.e}
    assert g.first(production=[END]) == {END}
    assert g.follow(s.A) == {s.b}
    assert g.follow(s.S) == {END}
    assert g.follow(s.a) == set() and g.follow(symbol=s.b) == set()


def test_first_of_empty_list_without_epsilon(s, build):
    g = build(s.S, {s.S: [(s.a,)]})
    assert g.first([]) == {None}


def test_terminals_get_follow_at_inner_positions(s, build):
    g = build(s.S, {s.S: [(s.a, s.b)]})
    assert g.follow(s.a) == {s.b}
    assert g.follow(s.b) == set()


def test_left_recursion(s, build):
    g = build(s.E, {s.E: [(s.E, s.plus, s.T), (s.T,)], s.T: [(s.id,)]})
    assert g.first([s.E]) == g.first([s.T]) == {s.id}
    assert g.follow(s.E) == {s.plus, END}
    assert g.follow(s.T) == {s.plus, END}


def test_nullable_chain(s, build):
    # S -> A B c, A -> e | a, B -> A A | b: FIRST(S) = {a, b, c}, FOLLOW(A) = {a, b, c}
    g = build(s.S, {s.S: [(s.A, s.B, s.c)], s.A: [(s.e,), (s.a,)], s.B: [(s.A, s.A), (s.b,)]})
    assert g.first([s.S]) == {s.a, s.b, s.c}
    assert g.first([s.B]) == {s.a, s.b, s.e}
    assert g.follow(s.A) == {s.a, s.b, s.c}
    assert g.follow(s.B) == {s.c}


def test_nullable_tail_passes_head_follow_to_inner_terminal(s, build):
    # S -> a A with A nullable: a is followed by FIRST(A) and, through A, by FOLLOW(S).
    g = build(s.S, {s.S: [(s.a, s.A)], s.A: [(s.e,), (s.b,)]})
    assert g.follow(s.a) == {s.b, END}


def test_first_stops_at_first_non_nullable(s, build):
    g = build(s.S, {s.S: [(s.a,)]})
    assert g.first([s.a, s.X]) == {s.a}
    with pytest.raises(SymbolNotPresentInGrammarException) as info:
        g.first([s.X, s.a])
    assert str(info.value) == "Symbol X not present in grammar"
    with pytest.raises(SymbolNotPresentInGrammarException):
        g.follow(s.X)


def test_exception_class():
    exc = SymbolNotPresentInGrammarException(Symbol("Q"), 1, 2)
    assert isinstance(exc, Exception)
    assert str(exc) == "Symbol Q not present in grammar"
    assert exc.args == (1, 2)
    assert exc._msg == "Symbol Q not present in grammar"
    assert SymbolNotPresentInGrammarException.__module__ == "tavrik.grammar.grammar"
    assert str(SymbolNotPresentInGrammarException(symbol=Symbol("R"))) == "Symbol R not present in grammar"
    with pytest.raises(TypeError, match="Argument 'symbol' has incorrect type"):
        SymbolNotPresentInGrammarException("Q")


def test_follow_of_end_is_key_error(s, build):
    g = build(s.S, {s.S: [(s.a,)]})
    with pytest.raises(KeyError):
        g.follow(END)


def test_end_inside_body_fails_follow(s, build):
    g = build(s.S, {s.S: [(END, s.a)]})
    assert g.first([s.S]) == {END}
    with pytest.raises(KeyError):
        g.follow(s.S)


def test_non_terminal_without_productions(s, build):
    g = build(s.S, {s.S: [(s.B, s.a)]})
    for call in (lambda: g.first([]), lambda: g.first([s.a]), lambda: g.follow(s.S)):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args == (s.B,)


def test_start_without_productions(s):
    g = Grammar(s.S)
    with pytest.raises(KeyError):
        g.first([])


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda g, s: g.first((s.a,)), TypeError),
        (lambda g, s: g.first(None), TypeError),
        (lambda g, s: g.first([1]), TypeError),
        (lambda g, s: g.follow("S"), TypeError),
        (lambda g, s: g.follow(None), TypeError),
        (lambda g, s: g.first(), TypeError),
        (lambda g, s: g.follow(s.S, s.S), TypeError),
        (lambda g, s: g.first(productions=[]), TypeError),
    ],
)
def test_argument_errors(s, build, call, exc):
    g = build(s.S, {s.S: [(s.a,)]})
    with pytest.raises(exc):
        call(g, s)


def test_first_returns_new_sets(s, build):
    g = build(s.S, {s.S: [(s.a,)]})
    first = g.first([s.S])
    first.add(s.b)
    assert g.first([s.S]) == {s.a}


def test_follow_returns_the_grammar_set(s, build):
    g = build(s.S, {s.S: [(s.A, s.b)], s.A: [(s.a,)]})
    fa, fs = g.follow(s.A), g.follow(s.S)
    assert g.follow(s.A) is fa and g.follow(s.S) is fs
    assert fa == {s.b}
    g[s.S] += (s.A, s.c)
    # Registering empties the handed-out sets in place, except the start symbol's, which
    # is replaced and keeps its old content.
    assert fa == set()
    assert fs == {END}
    assert g.follow(s.A) is fa and fa == {s.b, s.c}
    assert g.follow(s.S) is not fs


def test_duplicate_registration_also_resets(s, build):
    g = build(s.S, {s.S: [(s.A, s.b)], s.A: [(s.a,)]})
    fa = g.follow(s.A)
    g[s.A] += (s.a,)
    assert fa == set()
    assert g.follow(s.A) is fa and fa == {s.b}


def test_new_production_is_reflected(s, build):
    g = build(s.S, {s.S: [(s.A,)], s.A: [(s.a,)]})
    assert g.first([s.S]) == {s.a}
    g[s.A] += (s.b, s.S)
    assert g.first([s.S]) == {s.a, s.b}
    assert g.follow(s.S) == {END}


# ----- the empty body is an epsilon body --------------------------------------------------------


def test_empty_body_derives_the_empty_string(s):
    g = Grammar(s.S, "$")
    g[s.S] += (s.A, s.b)
    g[s.A] += (s.a,)
    g[s.A] += ()
    assert g.first([s.A]) == {s.a, None}
    assert g.first([s.A, s.b]) == {s.a, s.b}
    assert g.follow(s.A) == {s.b}
    assert g.follow(s.S) == {END}


def test_empty_body_with_epsilon_terminal(s):
    g = Grammar(s.S, "$")
    g[s.S] += (s.a, s.A)
    g[s.A] = ProductionsSet()
    g[s.A] += (s.e,)
    assert g.first([s.A]) == {s.e}
    assert g.follow(s.a) == {END}


# ----- host subclasses ------------------------------------------------------------------------------


def test_follow_reaches_overridden_first(s, build):
    calls = []

    class G(Grammar):
        def first(self, production):
            calls.append(list(production))
            result = super().first(production)
            return result | {Symbol("extra", True)}

    g = G(s.S, "$")
    g[s.S] += (s.A, s.b)
    g[s.A] += (s.a,)
    assert g.follow(s.A) == {s.b, Symbol("extra", True)}
    assert [s.b] in calls
    fa = g.follow(s.A)
    g[s.A] += (s.c,)
    assert fa == set()
    assert g.follow(s.A) is fa


@pytest.mark.parametrize("bad", [[1], None, "x"])
def test_overridden_first_result_is_checked(s, bad):
    class G(Grammar):
        def first(self, production):
            return bad

    g = G(s.S, "$")
    g[s.S] += (s.A, s.b)
    g[s.A] += (s.a,)
    with pytest.raises(TypeError):
        g.follow(s.A)


def test_overridden_first_changing_grammar_is_refused(s):
    class G(Grammar):
        def first(self, production):
            self[Symbol("Z")] += (Symbol("z", True),)
            return set()

    g = G(s.S, "$")
    g[s.S] += (s.A, s.b)
    g[s.A] += (s.a,)
    with pytest.raises(RuntimeError):
        g.follow(s.A)
