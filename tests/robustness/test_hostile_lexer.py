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


# ----- random call sequences -------------------------------------------------------------------

import gc  # noqa: E402
import itertools  # noqa: E402
import random  # noqa: E402

from tavrik.automaton.automaton import DFA, State  # noqa: E402
from tavrik.common.types import Token  # noqa: E402
from tavrik.lexer.dumarel import Dumarel  # noqa: E402
from tavrik.lexer.lexer import IdentedLexer  # noqa: E402


class Driver:
    """Random operations on a few lexers; host code called by the lexers (symbol functions,
    rules, hashing and equality of token types, overrides, walks of a host ignore automaton)
    runs further random operations on the same lexers, or raises."""

    PATTERNS = ["a+", "b", "ab", "[0-9]+", "\n", " ", "    ", "(a|b)*", "a?", "x{1,3}", "\t", "\\$"]

    def __init__(self, seed):
        self.rnd = random.Random(seed)
        self.lexers, self.streams, self.depth = [], [], 0
        driver = self

        class Hashing(TokenType):
            INVALID_TOKEN = "INVALID_TOKEN"
            A = "A"
            B = "B"
            NUM = "NUM"
            UNIT = "UNIT"

            def __hash__(self):
                driver.meddle()
                return hash(self._name_)

            def __eq__(self, other):
                driver.meddle()
                return self is other

        class Plain(TokenType):
            INVALID_TOKEN = "INVALID_TOKEN"
            A = "A"
            B = "B"
            NUM = "NUM"
            UNIT = "UNIT"

        def on_plain(type_: Plain, text: str) -> Symbol:
            return driver.symbol(text)

        def on_hashing(type_: Hashing, text: str) -> Symbol:
            return driver.symbol(text)

        class Rule(LexicalRule):
            def _check(self, text):
                driver.meddle()
                return driver.rnd.choice([True, False, None])

        class Overriding(Lexer):
            def initialize(self):
                driver.meddle()
                super().initialize()

            def add_token_regex(self, priority, type_, re):
                driver.meddle()
                super().add_token_regex(priority, type_, re)

        class Sanitized(IdentedLexer):
            def load_text(self, text):
                driver.meddle()
                super().load_text(text)

        class WalkingIgnore(DFA):
            def walk(self, symbol):
                driver.meddle()
                return super().walk(symbol)

        self.enums = {on_plain: list(Plain)[1:], on_hashing: list(Hashing)[1:]}
        self.Rule, self.WalkingIgnore = Rule, WalkingIgnore
        self.classes = [Lexer, IdentedLexer, Overriding, Sanitized]

    def symbol(self, text):
        self.meddle()
        r = self.rnd.random()
        if r < 0.05:
            return None
        if r < 0.07:
            raise KeyError("symbol function")
        return Symbol(text, True)

    def meddle(self):
        rnd = self.rnd
        if self.depth > 3 or rnd.random() < 0.6 or not self.lexers:
            return
        self.depth += 1
        try:
            lx, members = rnd.choice(self.lexers)
            act = rnd.randrange(12)
            if act == 0:
                gc.collect()
            elif act == 1:
                lx.load_text(rnd.choice(["", "ab 1", "a\n    b\n", None, "zz$"]))
            elif act == 2 and self.streams:
                next(rnd.choice(self.streams), None)
            elif act == 3:
                lx.initialize()
            elif act == 4 and isinstance(lx, Lexer):
                lx.add_token_regex(rnd.randrange(-3, 30), rnd.choice(members), rnd.choice(self.PATTERNS))
            elif act == 5 and isinstance(lx, Lexer):
                lx.clear_errors()
                lx.set_eof_token("$", rnd.choice(members))
            elif act == 6 and isinstance(lx, Lexer):
                lx.add_rule(rnd.choice(members), self.Rule("r"))
            elif act == 7:
                self.streams.append(lx.tokens)
            elif act == 8 and isinstance(lx, IdentedLexer):
                lx.set_ident(rnd.choice(members))
                lx.set_text_sanitize_function(rnd.choice([None, str.upper, lambda t: None, lambda t: 3]))
            elif act == 9:
                lx._types_by_state, lx._priorites, lx._automatons, lx._current_token
                if isinstance(lx, Lexer):
                    lx._rules, lx.errors
            elif act == 10 and lx._initialized:
                states = list(lx.dfa.states)
                lx.dfa.add_transition(rnd.choice(states), rnd.choice(states), rnd.choice("ab1 \n"))
            elif act == 11 and rnd.random() < 0.3:
                raise ZeroDivisionError("meddling")
        finally:
            self.depth -= 1

    def make(self):
        rnd = self.rnd
        function = rnd.choice(list(self.enums))
        members = self.enums[function]
        if rnd.random() < 0.3:
            ignore = (self.WalkingIgnore if rnd.random() < 0.5 else DFA)("i0", None, {" "})
            ignore.add_transition(ignore.start_state, State("i1", None, True), " ")
            lx = Dumarel(function, ignore)
            for i, member in enumerate(rnd.sample(members, rnd.randrange(1, 4))):
                word = DFA(f"w{i}", None, {"a", "1"})
                word.add_transition(word.start_state, State(f"w{i}f", member, True), rnd.choice("a1"))
                lx[rnd.randrange(10), member] = word
            return lx, members
        lx = rnd.choice(self.classes)(function, rnd.choice([" ", " +", "a"]))
        for member in rnd.sample(members, rnd.randrange(1, len(members))):
            lx.add_token_regex(rnd.randrange(10), member, rnd.choice(self.PATTERNS))
            if rnd.random() < 0.4:
                lx.add_rule(member, self.Rule("m"))
        lx.set_eof_token("$", members[0])
        if isinstance(lx, IdentedLexer):
            lx.set_ident(members[-1])
            lx.set_indent_symbol(Symbol("IN", True))
        return lx, members

    def text(self):
        return "".join(self.rnd.choice("ab01 \n\t$    ") for _ in range(self.rnd.choice([0, 5, 30, 200])))

    def run(self, steps):
        rnd = self.rnd
        for _ in range(steps):
            try:
                if not self.lexers or rnd.random() < 0.15:
                    self.lexers.append(self.make())
                    continue
                lx, _ = rnd.choice(self.lexers)
                op = rnd.randrange(4)
                if op < 2:
                    lx.load_text(self.text())
                    stream = lx.tokens
                    self.streams.append(stream)
                    for token in itertools.islice(stream, rnd.choice([3, 1000])):
                        assert isinstance(token, Token)
                elif op == 2 and self.streams:
                    list(itertools.islice(rnd.choice(self.streams), 50))
                else:
                    lx.initialize()
                    lx.dfa, lx._types_by_state
            except (SystemError, AssertionError):
                raise
            except Exception:  # noqa: BLE001 - any host exception is a correct outcome here
                pass


@pytest.mark.parametrize("seed", range(6))
def test_random_call_sequences_return_or_raise(seed):
    Driver(seed).run(60)
    gc.collect()
