import hashlib

import pytest

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import AttributedProductionsSet, Production, ProductionsSet


def text_hash(text):
    value = int.from_bytes(hashlib.sha256(text.encode()).digest()[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


def test_text_hash_and_fields(s):
    body = [s.a, s.B]
    p = Production(s.A, body)
    assert str(p) == repr(p) == p.id == "A -> a B"
    assert hash(p) == text_hash("A -> a B")
    assert p.head is s.A
    assert p.production is body  # the very list, not a copy


def test_empty_body_has_trailing_blank(s):
    p = Production(s.A, [])
    assert p.id == "A -> "
    assert hash(p) == text_hash("A -> ")


def test_keywords():
    head = Symbol("H")
    assert Production(production=[], head=head).id == "H -> "


def test_equality_uses_flags_hash_uses_texts(s):
    p = Production(s.A, [s.a, s.B])
    assert p == Production(Symbol("A"), [Symbol("a", True), Symbol("B")])
    assert hash(p) == hash(Production(s.A, [s.a, s.B]))
    other = Production(s.A, [Symbol("a"), s.B])  # non-terminal a
    assert p != other and not p == other
    assert hash(p) == hash(other) and p.id == other.id


@pytest.mark.parametrize("other", [None, ("A", ["a"]), "A -> a", 3])
def test_not_equal_to_foreign_values(s, other):
    p = Production(s.A, [s.a])
    assert (p == other) is False
    assert (p != other) is True


def test_productions_as_dict_keys(s):
    d = {Production(s.A, [s.a]): 1}
    assert d[Production(s.A, [s.a])] == 1


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (lambda s: (s.a, [s.b]), ValueError, "head can't be a terminal symbol"),
        (lambda s: (s.A, (s.b,)), TypeError, "Argument 'production' has incorrect type"),
        (lambda s: (s.A, None), TypeError, "Argument 'production' has incorrect type"),
        (lambda s: (s.A, [s.a, 1]), TypeError, "Cannot convert int to"),
        (lambda s: (s.A, [None]), TypeError, "Cannot convert NoneType to"),
        (lambda s: (None, [s.a]), TypeError, "Argument 'head' has incorrect type"),
        (lambda s: (s.A, [Symbol(None, True)]), TypeError, "sequence item 0: expected str instance, NoneType found"),
        (lambda s: (Symbol(None), [s.a]), TypeError, "__str__ returned non-string"),
    ],
)
def test_constructor_errors(s, args, exc, text):
    with pytest.raises(exc, match=text.replace("(", r"\(")):
        Production(*args(s))


def test_list_subclass_refused(s):
    class L(list):
        pass

    with pytest.raises(TypeError, match="Argument 'production'"):
        Production(s.A, L([s.a]))


@pytest.mark.parametrize("args, kwargs", [((), {}), ((1, 2, 3), {}), ((), {"head": 1, "body": 2})])
def test_constructor_wrong_calls(args, kwargs):
    with pytest.raises(TypeError):
        Production(*args, **kwargs)


# ----- ProductionsSet ---------------------------------------------------------------------------


def test_new_set_is_empty():
    assert ProductionsSet().productions == []
    with pytest.raises(TypeError, match=r"takes no arguments \(1 given\)"):
        ProductionsSet(1)
    with pytest.raises(TypeError):
        AttributedProductionsSet(x=1)


def test_iadd_keeps_object_and_dedups(s):
    ps = ProductionsSet()
    same = ps
    ps += (s.a, s.B)
    ps += (s.b,)
    ps += (s.a, s.B)
    assert ps is same
    assert ps.productions == [[s.a, s.B], [s.b]]


def test_productions_are_copies(s):
    ps = ProductionsSet()
    ps += (s.a,)
    ps.productions[0].append(s.b)
    assert ps.productions == [[s.a]]


def test_empty_body(s):
    ps = ProductionsSet()
    ps += ()
    assert ps.productions == [[]]


def test_bodies_keyed_by_symbols_not_joined_texts(s):
    # One symbol "a,b" and the two symbols a b used to collide on the key "a,b".
    ps = ProductionsSet()
    ps += (Symbol("a,b", True),)
    ps += (s.a, s.b)
    assert ps.productions == [[Symbol("a,b", True)], [s.a, s.b]]


def test_bodies_differing_in_flags_are_distinct(s):
    ps = ProductionsSet()
    ps += (s.a,)
    ps += (Symbol("a"),)
    assert ps.productions == [[s.a], [Symbol("a")]]
    assert [type(x) for x in ps.productions[1]] == [Symbol]
    assert not ps.productions[1][0].is_terminal


def test_many_bodies_keep_their_order_and_dedup(s):
    # Enough bodies to grow the set's index several times; permutations and flag variants
    # of the same texts are distinct bodies.
    syms = [Symbol(f"x{i}", i % 2 == 0) for i in range(30)]
    bodies = [(syms[i], syms[j]) for i in range(30) for j in range(30) if i != j]
    bodies += [(Symbol(f"x{i}", i % 2 == 1),) for i in range(30)] + [(x,) for x in syms] + [()]
    ps = ProductionsSet()
    for body in bodies:
        ps += body
    for body in reversed(bodies):
        ps += tuple(Symbol(x.symbol, x.is_terminal, x.is_epsilon) for x in body)  # equal, new objects
    assert ps.productions == [list(b) for b in bodies]


def test_changed_body_list_leaves_the_production(s):
    body = [s.a, s.B]
    p = Production(s.A, body)
    body.append(s.b)
    assert p.production is body
    assert p == Production(s.A, [s.a, s.B]) and p != Production(s.A, [s.a, s.B, s.b])
    assert p.id == "A -> a B" and hash(p) == text_hash("A -> a B")


@pytest.mark.parametrize("operand", [lambda s: [s.a], lambda s: s.a, lambda s: None, lambda s: (s.a, 1)])
def test_iadd_errors_leave_set_unchanged(s, operand):
    ps = ProductionsSet()
    ps += (s.b,)
    with pytest.raises(TypeError):
        ps += operand(s)
    assert ps.productions == [[s.b]]


def test_tuple_subclass_refused(s):
    class T(tuple):
        pass

    ps = ProductionsSet()
    with pytest.raises(TypeError, match="Argument 'production'"):
        ps += T((s.a,))
