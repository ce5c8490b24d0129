"""Automaton operations bound declaratively: every value, None included, reaches the
library's own checks (operators too), the host's wrong-call texts on every call path, and
real signatures for help() and the generated stub."""

import pathlib

import pytest

import tavrik.automaton.automaton as mod
from tavrik.automaton.automaton import DFA, NFA, Automaton, State, create_nfa, get_word_automaton

AUTOMATON = "tavrik.automaton.automaton.Automaton"


@pytest.fixture
def dfa():
    d = DFA("s", None, {"a"})
    d.add_transition(d.start_state, State("t", None, True), "a")
    return d


@pytest.mark.parametrize("call, text", [
    (lambda d: d | None, f"Argument 'other' has incorrect type (expected {AUTOMATON}, got NoneType)"),
    (lambda d: d & None, f"Argument 'other' has incorrect type (expected {AUTOMATON}, got NoneType)"),
    (lambda d: d + None, f"Argument 'other' has incorrect type (expected {AUTOMATON}, got NoneType)"),
    (lambda d: d | 5, f"Argument 'other' has incorrect type (expected {AUTOMATON}, got int)"),
    (lambda d: Automaton.Concat(d, None), f"Argument 'second' has incorrect type (expected {AUTOMATON}, got NoneType)"),
    (lambda d: Automaton.Union(None), "Argument 'automatons' has incorrect type (expected set, got NoneType)"),
    (lambda d: d.has_transition(None, "a"),
     "Argument 'state' has incorrect type (expected tavrik.automaton.automaton.State, got NoneType)"),
    (lambda d: d.has_transition(d.start_state), "has_transition() takes exactly 2 positional arguments (1 given)"),
    (lambda d: d.has_transition(d.start_state, "a", state=d.start_state),
     "has_transition() got multiple values for keyword argument 'state'"),
    (lambda d: d.minimize([], 1), "minimize() takes at most 1 positional argument (2 given)"),
    (lambda d: d.to_deterministic(), "'DFA' object has no attribute 'to_deterministic'"),
    (lambda d: d.reset(1), "reset() takes no arguments (1 given)"),
    (lambda d: State(), "__init__() takes at least 2 positional arguments (0 given)"),
    (lambda d: NFA("s", None, {"a"}, False, 1), "__init__() takes at most 4 positional arguments (5 given)"),
    (lambda d: get_word_automaton(text="ab"), "get_word_automaton() got an unexpected keyword argument 'text'"),
    (lambda d: DFA.walk(NFA("s", None, set()), "a"), "descriptor 'walk' requires a 'DFA' object but received a 'tavrik.automaton.automaton.NFA'"),
])
def test_values_reach_the_library_checks(dfa, call, text):
    with pytest.raises((TypeError, AttributeError)) as info:
        call(dfa)
    assert str(info.value) == text


def test_keyword_and_unbound_calls_bind_the_same_way(dfa):
    q = dfa.start_state
    assert dfa.has_transition(symbol="a", state=q) is True
    assert DFA.has_transition(dfa, q, symbol="b") is False
    assert Automaton.has_transition(dfa, *(q, "a")) is True
    assert type(dfa | get_word_automaton("b")) is NFA and type(dfa & dfa) is DFA


@pytest.mark.parametrize("op, text", [
    (DFA.has_transition, "has_transition(self, state: State, symbol: str | None) -> bool"),
    (DFA.__init__, "__init__(self, start_id: str, start_value: object, alphabet: Set[str], "
                   "start_accept: bool = False) -> None"),
    (Automaton.__or__, "__or__(self, other: Automaton) -> NFA"),
    (DFA.minimize, "minimize(self, initial_partition: list[Set[State]] = []) -> DFA"),
    (create_nfa, "create_nfa(states: Set[State], transition_function: tavrik.common.table.Table, "
                 "epsilon_transitions: dict[str, Set[str]], start_id: str, alphabet: Set[str]) -> NFA"),
])
def test_help_shows_the_parameters(op, text):
    assert op.__doc__.startswith(text)


def test_docstrings_follow_the_signatures():
    assert "Two states with the same id are considered equals" in State.__init__.__doc__
    assert Automaton.__and__.__doc__.endswith("DFA: the intersection between this automaton and other")


stub = pathlib.Path(mod.__file__).with_name("automaton.pyi")


@pytest.mark.skipif(not stub.exists(), reason="this build generates no stubs (the sanitizer build)")
def test_the_stub_lists_the_parameters():
    text = stub.read_text()
    assert "from typing import Set" in text
    for line in ["def has_transition(self, state: State, symbol: str | None) -> bool:",
                 "def get_words_automaton(words: list[str]) -> NFA:",
                 "def Union(automatons: Set[Automaton]) -> NFA:",
                 "def __iadd__(self, transition: tuple[State, str | None, State]) -> NFA:"]:
        assert line in text, line

