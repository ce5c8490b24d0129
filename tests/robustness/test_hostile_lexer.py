"""Hostile input for the lexers: rules, token types and symbols whose hooks run host code
that changes the lexer being read, and random call sequences over the lexer core and the
rule-based lexers. Every case ends in a result or a host exception, never a crash."""

import pytest

from tavrik.analysis.lexical import LexicalRule
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
from tavrik.lexer.lexer import Lexer


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"
    B = "B"
    C = "C"


def terminal(type_: Kind, text: str) -> Symbol:
    return Symbol(text, True)


def test_rules_view_survives_rules_added_while_it_hashes_them():
    lx = Lexer(terminal, " ")
    lx.add_token_regex(1, Kind.A, "a")
    armed = []

    class Growing(LexicalRule):
        def _check(self, text):
            return True

        def __hash__(self):
            if armed:
                armed.clear()
                for _ in range(50):
                    lx.add_rule(Kind.A, Growing("more"))
            return id(self)

    kept = [Growing("x"), Growing("y"), Growing("z")]
    for rule in kept:
        lx.add_rule(Kind.A, rule)
    armed.append(True)
    assert set(kept) <= lx._rules[Kind.A]
    assert len(lx._rules[Kind.A]) == 53


def test_rules_view_survives_types_registered_while_it_hashes_them():
    class Hashing(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        A = "A"
        B = "B"
        C = "C"

        def __hash__(self):
            if armed and self is Hashing.A:
                armed.clear()
                lx.add_token_regex(2, Hashing.B, "b")
                lx.add_token_regex(3, Hashing.C, "c")
            return hash(self._name_)

    def terminal_h(type_: Hashing, text: str) -> Symbol:
        return Symbol(text, True)

    armed = []
    lx = Lexer(terminal_h, " ")
    lx.add_token_regex(1, Hashing.A, "a")
    armed.append(True)
    view = lx._rules
    assert set(view) <= {Hashing.A, Hashing.B, Hashing.C} and Hashing.A in view
    assert set(lx._rules) == {Hashing.A, Hashing.B, Hashing.C}


def test_rule_entry_of_a_type_registered_while_its_entry_is_stored():
    # The first type's second hash (its entry being stored) registers a second type: each
    # rule must still go to the rules of its own type.
    class Hashing(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        A = "A"
        B = "B"

        def __hash__(self):
            if self is Hashing.A and armed:
                armed.pop()
                if not armed:
                    lx.add_token_regex(2, Hashing.B, "b")
            return hash(self._name_)

    def terminal_h(type_: Hashing, text: str) -> Symbol:
        return Symbol(text, True)

    class Never(LexicalRule):
        def _check(self, text):
            return False

    lx = Lexer(terminal_h, " ")
    armed = [True, True]
    lx.add_token_regex(1, Hashing.A, "a")
    assert not armed
    on_a, on_b = Never("on a"), Never("on b")
    lx.add_rule(Hashing.A, on_a)
    lx.add_rule(Hashing.B, on_b)
    assert lx._rules == {Hashing.A: {on_a}, Hashing.B: {on_b}}
    lx.load_text("ab")
    assert [t.text for t in lx.tokens] == ["a", "b"]
    assert sorted((e.column, str(e).rsplit(": ", 1)[1]) for e in lx.errors) == [(1, "on a"), (2, "on b")]
