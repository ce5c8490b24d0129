import pytest

from tavrik.common.types import AST, ASTListView, Symbol
from tavrik.grammar.grammar import (
    AttributedGrammar,
    AttributedProductionsSet,
    Grammar,
    Production,
    ProductionsSet,
)


def make(params_ann, ret_ann, extra=0):
    """A function whose first parameter and result carry the given annotations (None: absent)."""

    def g(view):
        return None

    def h(view, x=1, y=2):
        return None

    fn = h if extra else g
    fn.__annotations__ = {}
    if params_ann is not None:
        fn.__annotations__["view"] = params_ann
    if ret_ann is not None:
        fn.__annotations__["return"] = ret_ann
    return fn


class SubView(ASTListView):
    pass


class SubAST(AST):
    pass


def ok(view: ASTListView) -> AST:
    return None


def test_good_reductors_are_accepted(s):
    g = AttributedGrammar(s.S)
    good = make(ASTListView, AST)
    g[s.S] += ((s.a,), good)
    g[s.S] += ((s.b,), make(ASTListView, AST, extra=2))
    assert g.get_reductor(Production(s.S, [s.a])) is good
    assert g.productions == {Production(s.S, [s.a]), Production(s.S, [s.b])}


class Method:
    def reduce(self, view: ASTListView) -> AST:
        return None


def test_bound_method_is_checked_without_receiver(s):
    g = AttributedGrammar(s.S)
    m = Method().reduce
    m.__func__.__annotations__.update(view=ASTListView, **{"return": AST})
    g[s.S] += ((s.a,), m)
    assert g.get_reductor(production=Production(s.S, [s.a])) == m


@pytest.mark.parametrize(
    "reductor",
    [
        make(None, None),
        make(SubView, AST),
        make("ASTListView", AST),
        make(ASTListView, None),
        make(ASTListView, SubAST),
        make(ASTListView, "AST"),
        lambda view: None,
        lambda: None,
    ],
)
def test_bad_signatures_are_refused(s, reductor):
    g = AttributedGrammar(s.S)
    with pytest.raises(ValueError, match=r"Invalid signature for second item of tuple, reduction must have annotation \(List\[AST\]\) -> AST"):
        g[s.S] += ((s.a,), reductor)
    assert g.productions == set()
    assert g[s.S].productions == []


def test_not_callable_reductor(s):
    ps = AttributedProductionsSet()
    with pytest.raises(TypeError):
        ps += ((s.a,), 3)
    assert ps.productions == []


@pytest.mark.parametrize(
    "operand, exc, text",
    [
        (lambda s: ((s.a,), ok, ok), ValueError, r"too many values to unpack \(expected 2\)"),
        (lambda s: ((s.a,),), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
        (lambda s: [(s.a,), ok], TypeError, "Argument 'production_redutor_pair' has incorrect type"),
        (lambda s: None, TypeError, "Argument 'production_redutor_pair' has incorrect type"),
        (lambda s: ([s.a], ok), TypeError, "Expected tuple, got list"),
        (lambda s: (None, ok), TypeError, "not iterable"),
        (lambda s: ((s.a, 1), ok), TypeError, "Cannot convert int to"),
    ],
)
def test_checked_registration_errors(s, operand, exc, text):
    ps = AttributedProductionsSet()
    with pytest.raises(exc, match=text):
        ps += operand(s)
    assert ps.productions == []


def test_last_reductor_wins(s):
    def h(view: ASTListView) -> AST:
        return None

    g = AttributedGrammar(s.S)
    g[s.A] += ((s.a,), ok)
    g[s.A] += ((s.a,), h)
    assert g.productions == {Production(s.A, [s.a])}
    assert g.get_reductor(Production(Symbol("A"), [Symbol("a", True)])) is h


def test_several_bodies_before_one_assignment_keep_their_reductors(s):
    def h(view: ASTListView) -> AST:
        return None

    g = AttributedGrammar(s.S)
    ps = g[s.S]
    ps += ((s.a,), ok)
    ps += ((s.b,), h)
    g[s.S] = ps
    assert g.get_reductor(Production(s.S, [s.a])) is ok
    assert g.get_reductor(Production(s.S, [s.b])) is h


def test_sets_of_attributed_grammar_are_attributed(s):
    g = AttributedGrammar(s.S)
    g[s.S] += ((s.a,), ok)
    assert type(g[s.S]) is AttributedProductionsSet
    assert type(g[s.A]) is AttributedProductionsSet


def test_set_type_checks(s):
    g = AttributedGrammar(s.S)
    with pytest.raises(TypeError, match="Argument 'productions' has incorrect type"):
        g[s.S] = ProductionsSet()
    with pytest.raises(TypeError, match="Argument 'head' has incorrect type"):
        g[1]
    with pytest.raises(NotImplementedError):
        del g[s.S]


def test_empty_attributed_set_records_none(s):
    g = AttributedGrammar(s.S)
    g[s.A] = AttributedProductionsSet()
    assert g.get_reductor(Production(s.A, [])) is None


def test_get_reductor_errors(s):
    g = AttributedGrammar(s.S)
    g[s.S] += ((s.a,), ok)
    with pytest.raises(KeyError) as info:
        g.get_reductor(Production(s.S, [s.b]))
    assert info.value.args == (Production(s.S, [s.b]),)
    with pytest.raises(KeyError) as info:
        g.get_reductor(None)
    assert info.value.args == (None,)
    with pytest.raises(TypeError, match="Argument 'production' has incorrect type"):
        g.get_reductor((s.S, [s.a]))


def test_constructor(s):
    g = AttributedGrammar(s.S)
    assert g.end_symbol == Symbol("\0", True)
    assert isinstance(g, Grammar)
    with pytest.raises(TypeError, match="Argument 'end_symbol' has incorrect type"):
        AttributedGrammar(s.S, None)
    with pytest.raises(TypeError, match="Argument 'start_symbol' has incorrect type"):
        AttributedGrammar(None)
    with pytest.raises(ValueError, match="start_symbol can't be terminal"):
        AttributedGrammar(s.a)


def test_same_identity_and_plain_form_as_grammar(s, build):
    rules = {s.S: [(s.a, s.S), (s.b,)]}
    plain, attributed = build(s.S, rules), build(s.S, rules, attributed=True)
    assert plain.id == attributed.id
    assert plain.to_dict() == attributed.to_dict()


def test_host_subclass_get_reductor(s):
    class G(AttributedGrammar):
        def get_reductor(self, production):
            return "mine"

    g = G(s.S)
    g[s.S] += ((s.a,), ok)
    assert g.get_reductor(Production(s.S, [s.a])) == "mine"
