"""The combined token automaton built by `initialize`."""

import os
import random
import string
import subprocess
import sys
from pathlib import Path

import pytest

import tavrik
from tavrik.automaton.automaton import DFA, Automaton, State, get_words_automaton_with_value
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar
from tavrik.lexer.dumarel import Dumarel
from tavrik.lexer.lexer import Lexer
from tavrik.regex.engine import RegexEngine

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


# ----- the combined automaton as the algebra makes it -------------------------------------------

def _shape(v, depth=0):
    if isinstance(v, State):
        return ["State", v.id, v.is_accept, _shape(v.value, depth + 1) if depth < 6 else "..."]
    if isinstance(v, (set, frozenset)):
        items = [_shape(x, depth) for x in v]
        # States hash by their id's digest (not seeded): their order is part of the result
        return ["set"] + (items if all(isinstance(x, State) for x in v) else sorted(items, key=repr))
    return repr(v)


def _structure(a):
    return [a.start_state.id, [(k, s.id, s.is_accept, _shape(s.value)) for k, s in a._states_by_id.items()],
            [repr(x) for x in a._trans_func.items], sorted(a.alphabet), a.is_complete]


def _by_the_algebra(automata, enumeration):
    """Union, subset construction, completion, then minimisation from the token partition."""
    det = Automaton.Union(set(automata)).to_deterministic()
    det.make_complete()
    blocks, not_finals = {}, set()
    for s in det._states_by_id.values():
        if not s.is_accept:
            not_finals.add(s)
            continue
        key = set()
        for inner in s.value:
            v = inner.value
            if isinstance(v, set):
                key |= {m.value for m in v if isinstance(m.value, enumeration)}
            elif isinstance(v, enumeration):
                key.add(v)
        blocks.setdefault(frozenset(key), set()).add(s)
    return det.minimize(list(blocks.values()) + [not_finals])


def _type_reading(state):
    if not isinstance(state.value, set):
        return {state.value} if state.is_accept and isinstance(state.value, TokenType) else set()
    found, seen, stack = set(), set(), [list(state.value)]
    while stack:
        members = stack.pop()
        for m in members:
            if not isinstance(m, State) or id(m) in seen or not m.is_accept:
                continue
            seen.add(id(m))
            if isinstance(m.value, set):
                stack.append(list(m.value))
            elif isinstance(m.value, TokenType):
                found.add(m.value)
    return found


def _patterns(kit, *registrations, ignore=" +"):
    lx = Lexer(kit.symbol_of, ignore)
    for priority, type_, pattern in registrations:
        lx.add_token_regex(priority, type_, pattern)
    return lx


def _host_built(kit):
    K = kit.Kind
    lx = Dumarel(kit.symbol_of, kit.runs(" ", None, "g"))
    lx[1, K.KW] = get_words_automaton_with_value(["if", "in"], K.KW, True)
    lx[2, K.ID] = kit.runs("fin", K.ID)
    return lx


def _looked_at_before(kit):
    lx = _patterns(kit, (1, kit.Kind.KW, "if|for"), (2, kit.Kind.ID, "[a-z]+"))
    [a.states for a in lx._automatons]  # their containers made before the union
    return lx


def _from_a_grammar(kit):
    # The automaton of a regular grammar is held natively down to the states named after the
    # non-terminals, whose values are their ids: the readings reach them through the values.
    K = kit.Kind
    S, A = Symbol("S"), Symbol("A")
    g = Grammar(S)
    g[S] += (Symbol("f", True), A)
    g[S] += (A,)
    g[A] += (Symbol("i", True), A)
    g[A] += (Symbol("n", True),)
    lx = Dumarel(kit.symbol_of, kit.runs(" ", None, "g"))
    lx[1, K.KW] = get_words_automaton_with_value(["if", "in"], K.KW, True)
    lx[2, K.ID] = RegexEngine.GetAutomaton(g)
    return lx


LEXERS = {
    "patterns": lambda kit: _patterns(kit, (1, kit.Kind.KW, "if|for|while"), (2, kit.Kind.ID, "[a-z_][a-z0-9_]*"),
                                      (3, kit.Kind.NUM, "[0-9]*"), (4, kit.Kind.STAR, '"([^"]|\\\\")*"')),
    "one language, two types": lambda kit: _patterns(kit, (2, kit.Kind.ID, "[ab]+"), (1, kit.Kind.KW, "[ab]+")),
    "host-built": _host_built,
    "looked at before initialize": _looked_at_before,
    "from a regular grammar": _from_a_grammar,
}


@pytest.mark.parametrize("name", LEXERS)
@pytest.mark.parametrize("scan_first", [False, True])
def test_combined_automaton_is_the_one_the_algebra_makes(kit, name, scan_first):
    lx = LEXERS[name](kit)
    lx.initialize()
    if scan_first:  # the scan walks it before anybody looks at it
        lx.load_text('if x1 "a" 12 $')
        list(lx.tokens)
    expected = _by_the_algebra(lx._automatons, kit.Kind)
    dfa = lx.dfa
    assert _structure(dfa) == _structure(expected)
    assert lx._types_by_state == {s.id: _type_reading(s) for s in expected.states}
    faults = [s.id for s in expected._states_by_id.values()
              if not s.is_accept and all(expected.next(s, c).id == s.id for c in expected.alphabet)]
    assert (lx._fault_state.id if lx._fault_state is not None else None) == (faults[0] if faults else None)
    assert lx.dfa is dfa and lx._fault_state is lx._fault_state


@pytest.mark.parametrize("text", ["if x1 12", "if x1 $", "  $$ if", "x\"a"])
def test_automata_held_by_a_rule_lexer_show_where_the_scan_left_them(kit, text):
    # one lexer looked at from the start (written into at every step), one only at the end
    K = kit.Kind
    shown, held = (_patterns(kit, (1, K.KW, "if"), (2, K.ID, "[a-z][a-z0-9]*"), (3, K.NUM, "[0-9]+"))
                   for _ in range(2))
    shown.initialize()
    shown.dfa, shown._ignore
    for lx in (shown, held):
        lx.load_text(text)
        list(lx.tokens)
    for a, b in ((shown.dfa, held.dfa), (shown._ignore, held._ignore)):
        assert (a.current_state.id, a._is_stuck) == (b.current_state.id, b._is_stuck)


# ----- the bound on the combined automaton -----------------------------------------------------

TOO_LARGE = "a lexer's combined automaton must not need more than 1000000 states"


def _cycle(n, value, name):
    """A DFA accepting runs of "a" whose length is a multiple of n (n states)."""
    d = DFA(f"{name}0", value, {"a"}, True)
    states = [d.start_state] + [State(f"{name}{i}", None) for i in range(1, n)]
    for i in range(n):
        d.add_transition(states[i], states[(i + 1) % n], "a")
    return d


@pytest.mark.parametrize("registered", ["patterns", "host-built"])
def test_combined_automaton_past_the_bound(kit, registered):
    # runs of "a" counted modulo 1000, 999 and 997 at once: lcm(1000, 999, 997) states
    K = kit.Kind
    lengths = {K.KW: 1000, K.ID: 999, K.NUM: 997}
    if registered == "patterns":
        lx = _patterns(kit, *((i, t, f"(a{{{n},{n}}})*") for i, (t, n) in enumerate(lengths.items(), 1)))
    else:
        lx = kit.lexer(*((i, t, _cycle(n, t, t.name)) for i, (t, n) in enumerate(lengths.items(), 1)))
    for _ in range(2):  # refused again, the same way
        with pytest.raises(ValueError) as e:
            lx.initialize()
        assert e.value.args == (TOO_LARGE,)
        assert not lx._initialized
    # the next lexer is built as usual
    small = _patterns(kit, (1, K.KW, "(a{1000,1000})*"), (2, K.ID, "a+"))
    small.load_text("a" * 1000 + " " + "a" * 7)
    assert [(t.text, t.type) for t in small.tokens] == [("a" * 1000, K.KW), ("a" * 7, K.ID)]


def _words(count, letters):
    """`count` distinct words of 3 to 12 `letters`, the same on every run."""
    rng = random.Random(count)
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(letters) for _ in range(rng.randint(3, 12))))
    return sorted(words)


@pytest.mark.parametrize("count,letters", [(20000, string.ascii_lowercase), (10000, string.ascii_letters)])
def test_long_word_lists_are_within_the_bounds(kit, count, letters):
    # Made deterministic, the words are a tree of 5x10^4 to 10^5 prefixes: more than 2x10^6
    # transitions (states times letters). That bound holds the minimal automaton the lexer
    # keeps, which shares the words' endings and stays below it.
    K = kit.Kind
    words = _words(count, letters)
    listed = set(words)
    prefix = next(w[:-1] for w in words if len(w) > 4 and w[:-1] not in listed)
    lx = kit.lexer((1, K.KW, get_words_automaton_with_value(words, K.KW, True)), ignore=kit.runs(" ", None, "g"))
    lx.initialize()
    probe = [words[0], words[count // 2], prefix, words[-1]]
    lx.load_text(" ".join(probe))
    assert [(t.text, t.type) for t in lx.tokens] == [
        (w, K.INVALID_TOKEN if w == prefix else K.KW) for w in probe]


def test_combined_automaton_whose_minimal_form_is_too_large(kit):
    # runs of any character counted modulo 150 and 149 at once: 22,350 states times 99
    # characters, though each pattern alone needs 150 states
    K = kit.Kind
    lx = _patterns(kit, (1, K.KW, "(.{150,150})*"), (2, K.ID, "(.{149,149})*"))
    with pytest.raises(ValueError) as e:
        lx.initialize()
    assert e.value.args == ("a lexer's combined automaton must not need more than 2000000 transitions "
                            "(states times symbols)",)
    assert not lx._initialized


# ----- host code that looks at the automaton being made ----------------------------------------


def test_automaton_looked_at_while_it_is_made():
    looks = []

    class Looking(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        A = "A"

        def __hash__(self):
            if holder and not looks:
                try:
                    holder[0].dfa
                except RuntimeError as e:
                    looks.append(str(e))
            return hash(self._name_)

    def fn(t: Looking, s: str) -> Symbol:
        return None

    holder = []
    lx = Lexer(fn, " ")
    lx.add_token_regex(1, Looking.A, "a+")
    lx.initialize()
    holder.append(lx)
    dfa = lx.dfa  # hashing the types while it is made looks at it again
    assert looks == ["the combined automaton of this lexer is being made: code that making it runs cannot "
                     "look at it"]
    assert lx.dfa is dfa and lx._types_by_state == {s.id: _type_reading(s) for s in dfa.states}


# ----- registrations made by host code that a build runs ---------------------------------------

# Hooks run (each once) by the next hashing or comparison of a Hooked member.
HOOKS = {"hash": [], "eq": []}


class Hooked(TokenType):
    """Token types whose hashing and comparing run host code; all hash alike, so that every set
    or dict that holds two of them compares them."""

    INVALID_TOKEN = "INVALID_TOKEN"
    A = "A"
    B = "B"
    C = "C"

    def __hash__(self):
        if HOOKS["hash"]:
            HOOKS["hash"].pop()()
        return 0

    def __eq__(self, other):
        if HOOKS["eq"]:
            HOOKS["eq"].pop()()
        return str.__eq__(self, other)


def hooked_symbol(t: Hooked, s: str) -> Symbol:
    return Symbol(t.name, True)


@pytest.fixture
def hooks():
    yield HOOKS
    for armed in HOOKS.values():
        armed.clear()


def _hooked_lexer(kit, kind):
    """A lexer of "a" runs (A) and "b" runs (B), and a function that registers "c" runs (C)."""
    if kind == "patterns":
        lx = Lexer(hooked_symbol, " ")
        lx.add_token_regex(1, Hooked.A, "a+")
        lx.add_token_regex(2, Hooked.B, "b+")
        return lx, lambda: lx.add_token_regex(3, Hooked.C, "c+")
    runs = kit.runs
    lx = Dumarel(hooked_symbol, runs(" ", None, "g"))
    lx[1, Hooked.A] = runs("a", Hooked.A, "a")
    lx[2, Hooked.B] = runs("b", Hooked.B, "b")
    return lx, lambda: lx.__setitem__((3, Hooked.C), runs("c", Hooked.C, "c"))


def _agree(lx):
    """The lexer's automaton, types per state and sorted priorities describe one build."""
    dfa = lx.dfa
    readings = {s.id: _type_reading(s) for s in dfa.states}
    assert lx._types_by_state == readings
    built = set().union(*readings.values())
    assert lx._priorities_sorted == sorted(p for p, t in lx._priorites.items() if t in built)
    return dfa


def _lexed(lx, text):
    lx.load_text(text)
    return [(t.text, t.type) for t in lx.tokens]


ABC = [("a", Hooked.A), ("b", Hooked.B), ("c", Hooked.C)]


@pytest.mark.parametrize("kind", ["patterns", "automata"])
def test_registration_while_initialize_builds_is_used_by_the_next_stream(kit, hooks, kind):
    # hashing the token types while the build reads them registers another type
    lx, register = _hooked_lexer(kit, kind)
    hooks["hash"].append(register)
    lx.initialize()
    assert not hooks["hash"] and len(lx._priorites) == 3
    # built from what was registered when it started, and marked for a rebuild
    dfa = _agree(lx)
    assert lx._priorities_sorted == [1, 2]
    assert _lexed(lx, "abc") == ABC
    assert lx.dfa is not dfa and _agree(lx) and lx._priorities_sorted == [1, 2, 3]


@pytest.mark.parametrize("kind", ["patterns", "automata"])
def test_registration_and_initialize_while_initialize_builds(kit, hooks, kind):
    # the build run by the hook stands: the outer one, from fewer registrations, is dropped
    lx, register = _hooked_lexer(kit, kind)
    seen = []

    def register_and_build():
        register()
        lx.initialize()
        seen.append(lx.dfa)

    hooks["hash"].append(register_and_build)
    lx.initialize()
    assert not hooks["hash"] and lx.dfa is seen[0]
    assert _agree(lx) and lx._priorities_sorted == [1, 2, 3]
    assert _lexed(lx, "abc") == ABC and lx.dfa is seen[0]


def test_registration_and_initialize_during_the_first_look_at_dfa(kit, hooks):
    # comparing the types while the host form of compiled patterns is made builds the lexer
    # again: `dfa` hands out the automaton the lexer holds afterwards, the one its types per
    # state describe
    lx, register = _hooked_lexer(kit, "patterns")
    lx.initialize()

    def register_and_build():
        register()
        lx.initialize()

    hooks["eq"].append(register_and_build)
    dfa = lx.dfa
    assert not hooks["eq"]  # it ran while the host form was made
    assert _agree(lx) is dfa and lx._priorities_sorted == [1, 2, 3]
    assert _lexed(lx, "abc") == ABC and lx.dfa is dfa


def test_registration_and_initialize_while_the_scan_rebuilds_its_tables(kit, hooks):
    # the shown automaton changed by host code ("b" now leads where "a" does): the next step
    # makes its tables again, reading the types of the states, and the hook builds the lexer
    # again meanwhile; the scan then follows the new build, not the changed automaton
    lx, register = _hooked_lexer(kit, "patterns")
    lx.initialize()

    def register_and_build():
        register()
        lx.initialize()

    changed = lx.dfa
    changed.add_transition(changed.start_state, changed.next(changed.start_state, "a"), "b")
    hooks["hash"].append(register_and_build)
    assert _lexed(lx, "ab c") == [("a", Hooked.A), ("b", Hooked.B), ("c", Hooked.C)]
    assert not hooks["hash"] and lx.dfa is not changed and _agree(lx)
    assert _lexed(lx, "ab c") == [("a", Hooked.A), ("b", Hooked.B), ("c", Hooked.C)]


# ----- containers read as the automaton module reads them --------------------------------------


def test_table_key_of_three_items_is_read_as_a_transition(kit):
    # the automaton module's one reading of containers takes the first two items of a longer
    # key; the scan follows what the other algorithms read
    lx = kit.lexer((1, kit.Kind.ID, kit.runs("a", kit.Kind.ID)))
    lx.initialize()
    dfa = lx.dfa
    accepting = next(s for s in dfa.states if s.is_accept)
    dfa._trans_func.from_dict({(accepting.id, "b", "x"): accepting.id})
    assert dfa.minimize().accept(list("ab"))
    assert kit.scan(lx, "ab") == [("ab", "ID", 1, 1)]
