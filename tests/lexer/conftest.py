"""Token automata, enumerations and symbol functions shared by the lexer-core tests."""

import sys

import pytest

from tavrik.automaton.automaton import DFA, State
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
from tavrik.lexer.dumarel import Dumarel


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    KW = "KW"
    ID = "ID"
    NUM = "NUM"
    WS = "WS"
    NL = "NL"
    A = "A"
    ABC = "ABC"
    STAR = "STAR"


class Other(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    X = "X"


def symbol_of(type_: Kind, text: str) -> Symbol:
    return Symbol(type_.name, True)


def runs(chars, value, name="r"):
    """A DFA accepting the non-empty runs of `chars`; its accepting state holds `value`."""
    d = DFA(name + "0", None, set(chars))
    f = State(name + "1", value, True)
    for c in chars:
        d.add_transition(d.start_state, f, c)
        d.add_transition(f, f, c)
    return d


def star(chars, value, name="s"):
    """A DFA accepting every word over `chars`, the empty one included."""
    d = DFA(name + "0", value, set(chars), True)
    for c in chars:
        d.add_transition(d.start_state, d.start_state, c)
    return d


def word(text, value, name="w"):
    """A DFA accepting exactly `text`; its last state holds `value`."""
    d = DFA(name, None, set(text))
    prev = d.start_state
    for i, c in enumerate(text):
        last = i == len(text) - 1
        s = State(f"{name}{i}", value if last else None, last)
        d.add_transition(prev, s, c)
        prev = s
    return d


def lexer(*registrations, ignore=None, function=symbol_of):
    """A lexer with (priority, type, automaton) registrations; the ignore DFA accepts nothing
    unless given."""
    lx = Dumarel(function, ignore if ignore is not None else DFA("i", None, set()))
    for priority, type_, aut in registrations:
        lx[priority, type_] = aut
    return lx


def scan(lx, text):
    """(text, type name, line, column) of every token of `text`."""
    lx.load_text(text)
    return [(t.text, t.type.name, t.line, t.column) for t in lx.tokens]


@pytest.fixture(scope="session")
def kit():
    """This module: the enumerations, automaton builders and helpers above."""
    return sys.modules[__name__]


@pytest.fixture
def letters_lexer():
    """Runs of letters (ID) and newlines (NL); nothing else."""
    return lexer((1, Kind.ID, runs("abcd", Kind.ID)), (2, Kind.NL, runs("\n", Kind.NL, "n")))
