"""The combined token automaton built by `initialize`."""

import os
import subprocess
import sys
from pathlib import Path

import tavrik
from tavrik.automaton.automaton import DFA, State, get_words_automaton_with_value

# Where this process found the package (the source tree, an install or a build directory).
ROOT = Path(tavrik.__file__).resolve().parents[1]


def test_states_accepting_different_types_stay_apart(kit):
    K = kit.Kind
    # Without the keyword, "i" and "if" would be one identifier state.
    lx = kit.lexer((1, K.KW, get_words_automaton_with_value(["if"], K.KW, True)), (2, K.ID, kit.runs("fi", K.ID)),
                   (3, K.NUM, kit.runs("0", K.NUM, "n")))
    lx.initialize()
    dfa = lx.dfa
    after_i = dfa.next(dfa.start_state, "i")
    after_if = dfa.next(after_i, "f")
    assert after_i.id != after_if.id
    assert lx._types_by_state[after_i.id] == {K.ID}
    assert lx._types_by_state[after_if.id] == {K.ID, K.KW}
    assert lx._types_by_state[dfa.next(after_if, "f").id] == {K.ID}
    fault = lx._fault_state
    assert fault is not None and not fault.is_accept and lx._types_by_state[fault.id] == set()
    assert all(dfa.next(fault, c).id == fault.id for c in dfa.alphabet)
    assert lx.dfa.next(after_i, "0").id == fault.id
    assert lx._priorities_sorted == [1, 2, 3]
    # the registered automata are left as they were
    assert lx._automatons[1].alphabet == {"f", "i"}


def test_one_language_under_two_types(kit):
    K = kit.Kind
    lx = kit.lexer((5, K.NUM, kit.runs("01", K.NUM, "a")), (3, K.ID, kit.runs("01", K.ID, "b")))
    lx.initialize()
    finals = [s for s in lx.dfa.states if s.is_accept]
    assert finals and all(lx._types_by_state[s.id] == {K.NUM, K.ID} for s in finals)
    assert kit.scan(lx, "0110") == [("0110", "ID", 1, 1)]


def test_nested_values_and_acceptance_in_the_type_reading(kit):
    K = kit.Kind
    lx = kit.lexer((1, K.ID, kit.runs("a", K.ID)))
    lx.initialize()
    values = lambda s: lx._types_by_state[s.id]  # noqa: E731
    assert {frozenset(values(s)) for s in lx.dfa.states} == {frozenset(), frozenset({K.ID})}
    # a value that holds its own state ends the walk
    loop = set()
    me = State("x", loop, True)
    loop.add(me)
    d = DFA("q0", None, {"a"})
    d.add_transition(d.start_state, me, "a")
    lx2 = kit.lexer((1, K.ID, d))
    lx2.initialize()
    assert kit.scan(lx2, "a") == [("a", "INVALID_TOKEN", 1, 1)]


SCRIPT = """
import sys
sys.path.insert(0, {root!r})
from tavrik.automaton.automaton import get_words_automaton_with_value
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
from tavrik.lexer.dumarel import Dumarel
from tavrik.automaton.automaton import DFA

class K(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    KW = "KW"
    ID = "ID"
    OP = "OP"

def fn(t: K, s: str) -> Symbol:
    return None

lx = Dumarel(fn, DFA("i", None, set()))
lx[1, K.KW] = get_words_automaton_with_value(["if", "in", "for"], K.KW, True)
lx[2, K.OP] = get_words_automaton_with_value(["+", "++", "+="], K.OP, True)
lx[3, K.ID] = get_words_automaton_with_value(["i", "f", "fo", "ifn", "xx"], K.ID, True)
lx.initialize()
print(lx.dfa.id, [s.id for s in lx.dfa.states].__repr__(), lx._fault_state.id)
"""


def test_same_registrations_give_the_same_automaton_under_every_hash_seed():
    outputs = set()
    for seed in ("0", "1", "12345"):
        env = dict(os.environ, PYTHONHASHSEED=seed)
        out = subprocess.run([sys.executable, "-c", SCRIPT.format(root=str(ROOT))], env=env, check=True,
                             capture_output=True, text=True).stdout
        outputs.add(out)
    assert len(outputs) == 1


def test_fault_state_of_a_long_automaton_is_the_state_no_entry_leaves(kit):
    # Long enough that testing every state against every entry would be slow; the state
    # found is still the first non-accepting one that no entry leaves.
    K = kit.Kind
    chain = DFA("c0", None, {"a", "b", "c"})
    previous = chain.start_state
    for i in range(1, 400):
        state = State(f"c{i}", K.ID if i == 399 else None, i == 399)
        for c in "abc":
            chain.add_transition(previous, state, c)
        previous = state
    lx = kit.lexer((1, K.ID, chain))
    lx.initialize()
    dfa = lx.dfa
    leaving = {src for (src, _), target in dfa.transition_function.items() if target != src}
    expected = [s for s in dfa.states if not s.is_accept and s.id not in leaving]
    assert len(dfa.states) == 401 and len(expected) == 1
    assert lx._fault_state.id == expected[0].id
    assert kit.scan(lx, "ab" * 200) == [("ab" * 199 + "a", "ID", 1, 1), ("b", "INVALID_TOKEN", 1, 400)]
