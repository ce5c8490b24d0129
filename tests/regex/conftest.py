"""Fixtures of the conversion tests (`cv`): building automata and grammars from short specs, an
independent simulator over the host-visible views, and a reader of produced expression
texts into Python's `re`, so that languages are compared without the library's own code."""

import itertools
import re
from types import SimpleNamespace

import pytest

from tavrik.automaton.automaton import DFA, NFA, State
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar

from tavrik.regex import _convert

PRINTABLE = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" \
            "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c"
SPECIAL = "(){}[]-,*+|?^."


def automaton(start, alphabet, transitions=(), accepting=(), epsilons=(), cls=None, states=()):
    """An automaton with the given start id, alphabet, (from, symbol, to) transitions,
    accepting ids and (from, to) epsilon moves; `states` are ids registered first (through
    epsilon-free means they would not be: only their order matters)."""
    if cls is None:
        cls = NFA if epsilons else DFA
    accepting = set(accepting)
    a = cls(start, start, set(alphabet), start in accepting)
    made = {start: a.start_state}

    def state(i):
        if i not in made:
            made[i] = State(i, i, i in accepting)
        return made[i]

    for f, s, t in transitions:
        a.add_transition(state(f), state(t), s)
    for f, t in epsilons:
        a.add_epsilon_transition(state(f), state(t))
    return a


def accepts(aut, word):
    tf = aut.transition_function
    eps = aut.epsilon_transitions
    finals = {s.id for s in aut.finals}

    def close(ids):
        out, stack = set(ids), list(ids)
        while stack:
            for t in eps.get(stack.pop(), ()):
                if t not in out:
                    out.add(t)
                    stack.append(t)
        return out

    cur = close({aut.start_state.id})
    for x in word:
        cur = close({tf[(s, x)] for s in cur if (s, x) in tf})
        if not cur:
            return False
    return bool(cur & finals)


def language(aut, alphabet, maxlen):
    return {"".join(w) for n in range(maxlen + 1)
            for w in itertools.product(sorted(alphabet), repeat=n) if accepts(aut, w)}


# ----- grammars --------------------------------------------------------------------------------

def symbol(text, non_terminals=()):
    """"eps" is the epsilon terminal; an upper-case initial or a text in `non_terminals` a
    non-terminal; anything else a terminal."""
    if text == "eps":
        return Symbol("epsilon", True, True)
    return Symbol(text) if text[:1].isupper() or text in non_terminals else Symbol(text, True)


def grammar(start, productions):
    """`productions`: (head, body) pairs, a body a list of symbol texts (see `symbol`; every
    head is a non-terminal)."""
    heads = {h for h, _ in productions} | {start}
    g = Grammar(Symbol(start))
    for head, body in productions:
        g[Symbol(head)] += tuple(symbol(x, heads) for x in body)
    return g


# ----- produced expression texts ------------------------------------------------------------

BACKSLASH = "[^ -\\[\\]-~\t-\r]"


class _Reader:
    """Reads the texts the conversion produces (plain characters, escapes, the bracket
    expression of the backslash, groups, "|", "*", "?") into a Python pattern; refuses
    anything else, so a text the notation would read differently fails here."""

    def __init__(self, text):
        self.t, self.i = text, 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def alternation(self):
        parts = [self.concatenation()]
        while self.peek() == "|":
            self.i += 1
            parts.append(self.concatenation())
        return "(?:" + "|".join(parts) + ")"

    def concatenation(self):
        out = []
        while self.peek() not in (None, "|", ")"):
            out.append(self.postfix())
        assert out, "empty alternative or group at %d in %r" % (self.i, self.t)
        return "".join(out)

    def postfix(self):
        atom = self.atom()
        while self.peek() in ("*", "?"):
            atom = "(?:%s)%s" % (atom, self.peek())
            self.i += 1
        return atom

    def atom(self):
        c = self.peek()
        if c == "(":
            self.i += 1
            inner = self.alternation()
            assert self.peek() == ")", "unbalanced %r" % self.t
            self.i += 1
            return inner
        if self.t.startswith(BACKSLASH, self.i):
            self.i += len(BACKSLASH)
            return re.escape("\\")
        if c == "\\":
            nxt = self.t[self.i + 1]
            assert nxt in SPECIAL, "bad escape in %r" % self.t
            self.i += 2
            return re.escape(nxt)
        assert c in PRINTABLE and c not in SPECIAL, "bad character %r in %r" % (c, self.t)
        self.i += 1
        return re.escape(c)


def expression(text):
    """The compiled Python pattern of a produced text (the empty text: the empty word)."""
    if text == "":
        return re.compile("")
    r = _Reader(text)
    pattern = r.alternation()
    assert r.i == len(text), "trailing text in %r" % text
    return re.compile(pattern, re.DOTALL)


def expression_language(text, alphabet, maxlen):
    p = expression(text)
    return {"".join(w) for n in range(maxlen + 1)
            for w in itertools.product(sorted(alphabet), repeat=n) if p.fullmatch("".join(w))}


@pytest.fixture(scope="session")
def cv():
    """The conversion functions (`cv.conv`) and the helpers above."""
    return SimpleNamespace(conv=_convert, automaton=automaton, accepts=accepts, language=language,
                           symbol=symbol, grammar=grammar, expression=expression,
                           expression_language=expression_language, BACKSLASH=BACKSLASH)
