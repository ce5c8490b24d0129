import hashlib

import pytest

from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar


def digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


def test_worked_example(s, build):
    g = build(s.S, {s.S: [(s.a, s.S), (s.b,)]})
    assert g.id == digest("START-SYMBOL: S PRODUCTIONS: S -> a S-S -> b TERMINALS: $-a-b NON-TERMINALS: S")
    g[s.S] += (s.e,)
    assert g.id == digest(
        "START-SYMBOL: S PRODUCTIONS: S -> a S-S -> b-S -> e TERMINALS: $-EPSILON-SYMBOL-e-a-b NON-TERMINALS: S"
    )


def test_empty_grammar(s):
    g = Grammar(s.S)
    assert g.id == digest("START-SYMBOL: S PRODUCTIONS:  TERMINALS: \0 NON-TERMINALS: S")
    assert g.to_dict() == {"terminals": ["\0"], "non-terminals": ["S"], "start": "S", "productions": {}}
    assert list(g.to_dict()) == ["terminals", "non-terminals", "start", "productions"]


def test_order_of_addition_does_not_matter(s, build):
    one = build(s.S, {s.S: [(s.a, s.A), (s.b,)], s.A: [(s.c,)]})
    two = build(s.S, {s.A: [(s.c,)], s.S: [(s.b,), (s.a, s.A)]})
    assert one.id == two.id
    assert one is not two and one != two


def test_end_text_counts(s, build):
    assert build(s.S, {s.S: [(s.a,)]}, end="$").id != build(s.S, {s.S: [(s.a,)]}, end="#").id


def test_identity_follows_changes(s, build):
    g = build(s.S, {s.S: [(s.a,)]})
    first = g.id
    assert g.id == first
    g[s.S] += (s.a,)
    assert g.id == first
    g[s.S] += (s.b,)
    assert g.id != first
    assert g.id == build(s.S, {s.S: [(s.a,), (s.b,)]}).id


def test_symbol_added_by_failed_registration_changes_identity(s):
    g = Grammar(s.S)
    g[s.S] += (s.e,)
    before = g.id
    with pytest.raises(ValueError):
        g[s.S] += (s.e2,)
    assert g.id != before  # e2 is now a terminal of the grammar


def test_textless_symbols(s):
    g = Grammar(s.S)
    with pytest.raises(TypeError, match="sequence item 0"):
        g[s.S] += (Symbol(None, True, True),)
    g = Grammar(s.S, None)
    with pytest.raises(TypeError):
        g.id
    assert g.to_dict()["terminals"] == [None]


def test_plain_form(s, build):
    g = build(s.S, {s.S: [(s.a, s.S), (s.b,)]})
    d = g.to_dict()
    assert sorted(d["terminals"]) == ["$", "a", "b"]
    assert d["non-terminals"] == ["S"]
    assert d["start"] == "S"
    assert d["productions"] == {"S": [["a", "S"], ["b"]]}
    assert "epsilon" not in d
    g[s.S] += (s.e,)
    d2 = g.to_dict()
    assert d2["epsilon"] == "e" and "e" in d2["terminals"]
    assert d is not d2 and "epsilon" not in d
    with pytest.raises(TypeError):
        g.to_dict(1)
    with pytest.raises(TypeError):
        g.to_dict(x=1)


def test_to_dict_override_is_kept(s):
    class G(Grammar):
        def to_dict(self):
            return {"mine": True}

    assert G(s.S).to_dict() == {"mine": True}


def test_plain_form_orders_are_registration_orders(s):
    g = Grammar(s.S, "$")
    g[s.S] += (s.b, s.A)
    g[s.A] += (s.c,)
    g[s.S] += (s.a,)
    g[s.A] += (s.B,)
    g[s.B] += (s.e,)
    d = g.to_dict()
    assert d["terminals"] == ["$", "b", "c", "a", "e"]
    assert d["non-terminals"] == ["S", "A", "B"]
    assert d["productions"] == {"S": [["b", "A"], ["a"]], "A": [["c"], ["B"]], "B": [["e"]]}
