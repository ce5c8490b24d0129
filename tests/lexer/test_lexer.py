"""The rule-based lexer: token patterns as regular expressions, an ignore pattern, lexical
rules per token type, collected lexical errors and the end-of-input token."""

import inspect
import subprocess
import sys
from enum import auto
from pathlib import Path

import pytest

import tavrik
from tavrik.analysis.error import LexicalError
from tavrik.analysis.lexical import LexicalRule
from tavrik.automaton.automaton import DFA
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.lexer.dumarel import LexerNotTokensProvidedException
from tavrik.lexer.lexer import Lexer
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar
from tavrik.regex.engine import RegexParsingException


class Kind(TokenType):
    INVALID_TOKEN = auto()
    ID = auto()
    NUM = auto()
    OP = auto()
    NL = auto()
    KW = auto()
    EOF = auto()


class Other(TokenType):
    INVALID_TOKEN = auto()
    X = auto()


def symbol_of(t: Kind, text: str) -> Symbol:
    return Symbol(t.name.lower(), True)


def make_lexer(ignore=" +", cls=Lexer, **patterns):
    """A lexer for identifiers, numbers, single-character operators and newlines."""
    lexer = cls(symbol_of, ignore)
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    lexer.add_token_regex(2, Kind.NUM, "[0-9]+")
    lexer.add_token_regex(3, Kind.OP, r"\+|\*|=")
    lexer.add_token_regex(4, Kind.NL, "\n")
    return lexer


def scan(lexer, text):
    lexer.load_text(text)
    return [(t.text, t.type, t.line, t.column) for t in lexer.tokens]


class Rule(LexicalRule):
    """Refuses texts longer than `limit`."""

    def __init__(self, msg, limit):
        super().__init__(msg)
        self.limit = limit
        self.seen = []

    def _check(self, text):
        self.seen.append(text)
        return len(text) <= self.limit


# ----- the token stream ---------------------------------------------------------------------


def test_tokens_with_types_symbols_and_positions_ignoring_blanks():
    lexer = make_lexer()
    lexer.load_text("ab = 12\n  cd*3")
    tokens = list(lexer.tokens)
    assert [(t.text, t.type, t.line, t.column) for t in tokens] == [
        ("ab", Kind.ID, 1, 1),
        ("=", Kind.OP, 1, 4),
        ("12", Kind.NUM, 1, 6),
        ("\n", Kind.NL, 1, 8),
        ("cd", Kind.ID, 2, 3),
        ("*", Kind.OP, 2, 5),
        ("3", Kind.NUM, 2, 6),
    ]
    assert all(type(t) is Token for t in tokens)
    assert [t.symbol for t in tokens][:3] == [Symbol("id", True), Symbol("op", True), Symbol("num", True)]
    assert lexer.errors == set()


def test_priority_decides_between_types_accepting_one_lexeme():
    for kw, ident, expected in [(1, 2, Kind.KW), (2, 1, Kind.ID)]:
        lexer = Lexer(symbol_of, " ")
        lexer.add_token_regex(kw, Kind.KW, "if|else")
        lexer.add_token_regex(ident, Kind.ID, "[a-z]+")
        assert [t[1] for t in scan(lexer, "if x")] == [expected, Kind.ID]


def test_tokens_is_a_new_lazy_generator_on_every_read():
    lexer = Lexer(symbol_of, " ")
    first, second = lexer.tokens, lexer.tokens
    assert inspect.isgenerator(first) and first is not second
    # Nothing ran yet: the missing patterns are found at the first advance.
    with pytest.raises(LexerNotTokensProvidedException):
        next(first)
    with pytest.raises(StopIteration):
        next(first)  # a generator that raised is finished


def test_generator_protocol_send_and_close():
    lexer = make_lexer()
    lexer.load_text("a b c")
    stream = lexer.tokens
    assert next(stream).text == "a"
    assert stream.send("ignored").text == "b"
    stream.close()
    with pytest.raises(StopIteration):
        next(stream)
    # The abandoned stream left the position after "b"; a new stream continues there.
    assert [t.text for t in lexer.tokens] == ["c"]


def test_initialize_override_is_reached_by_the_stream():
    calls = []

    class Counting(Lexer):
        def initialize(self):
            calls.append(1)
            super().initialize()

    lexer = make_lexer(cls=Counting)
    assert scan(lexer, "a")[0][0] == "a"
    scan(lexer, "b")
    assert len(calls) == 2


# ----- the end-of-input token ---------------------------------------------------------------


def test_eof_token_follows_the_last_token_handed_out():
    lexer = make_lexer()
    lexer.set_eof_token("$", Kind.EOF)
    lexer.load_text("ab\ncd   ")  # ends in ignored blanks
    tokens = list(lexer.tokens)
    eof = tokens[-1]
    assert (eof.text, eof.type, eof.symbol, eof.line, eof.column) == ("$", Kind.EOF, Symbol("$", True), 2, 2)
    assert type(eof) is Token


@pytest.mark.parametrize("text", ["", "   "])
def test_eof_token_alone_for_a_text_without_tokens(text):
    lexer = make_lexer()
    assert scan(lexer, text) == []
    lexer.set_eof_token("$", Kind.EOF)
    assert scan(lexer, text) == [("$", Kind.EOF, 1, 2)]


def test_eof_token_is_one_stored_object_rewritten_by_every_stream():
    lexer = make_lexer()
    lexer.set_eof_token("$", Kind.EOF)
    lexer.load_text("a")
    eof = list(lexer.tokens)[-1]
    assert (eof.line, eof.column) == (1, 2)
    lexer.load_text("\n\n  abc")
    again = list(lexer.tokens)[-1]
    assert again is eof is lexer._eof and (eof.line, eof.column) == (3, 4)


def test_set_eof_token_replaces_and_refuses_foreign_types():
    lexer = make_lexer()
    lexer.set_eof_token("$", Kind.EOF)
    with pytest.raises(ValueError, match=r"^type_ must be a member of <enum 'Kind'>$"):
        lexer.set_eof_token("#", Other.X)
    assert scan(lexer, "")[0][0] == "$"  # the previous token stays
    lexer.set_eof_token(symbol="\0", type_=Kind.EOF)
    assert scan(lexer, "")[0][0] == "\0"


# ----- invalid input and lexical rules ------------------------------------------------------


def test_invalid_character_is_handed_out_and_recorded_once():
    lexer = make_lexer()
    assert scan(lexer, "a ? b") == [
        ("a", Kind.ID, 1, 1),
        ("?", Kind.INVALID_TOKEN, 1, 3),
        ("b", Kind.ID, 1, 5),
    ]
    assert lexer.errors == {LexicalError("Invalid token", 1, 3)}
    assert all(type(e) is LexicalError for e in lexer.errors)


def test_invalid_character_accepted_by_the_ignore_pattern_is_skipped_silently():
    lexer = make_lexer(ignore="( |\t|\\?)+")
    assert [t[0] for t in scan(lexer, "a\t?b")] == ["a", "b"]
    assert lexer.errors == set()


def test_rules_run_for_every_token_of_their_type_only():
    lexer = make_lexer()
    long_id = Rule("identifier too long", 2)
    lexer.add_rule(Kind.ID, long_id)
    lexer.add_rule(Kind.ID, long_id)  # the same rule once
    tokens = scan(lexer, "ab 123 abc\nabcd")
    assert [t[0] for t in tokens] == ["ab", "123", "abc", "\n", "abcd"]
    assert long_id.seen == ["ab", "abc", "abcd"]
    assert lexer.errors == {LexicalError("identifier too long", 1, 8), LexicalError("identifier too long", 2, 1)}


def test_rule_overrides_of_check_are_reached():
    class Loud(LexicalRule):
        def check(self, token):
            return LexicalError("seen " + token.text, token.line, token.column)

    lexer = make_lexer()
    lexer.add_rule(Kind.NUM, Loud(None))
    scan(lexer, "1 22")
    assert lexer.errors == {LexicalError("seen 1", 1, 1), LexicalError("seen 22", 1, 3)}


def test_errors_accumulate_across_texts_until_cleared():
    lexer = make_lexer()
    lexer.add_rule(Kind.ID, Rule("too long", 1))
    lexer.add_rule(Kind.ID, Rule("too long", 1))  # an equal error from a second rule
    scan(lexer, "ab ?")
    assert lexer.errors == {LexicalError("too long", 1, 1), LexicalError("Invalid token", 1, 4)}
    scan(lexer, "ab")  # the same error again: still one member
    assert len(lexer.errors) == 2
    scan(lexer, "x\nyz")
    assert len(lexer.errors) == 3
    lexer.clear_errors()
    assert lexer.errors == set()
    scan(lexer, "ab")
    assert lexer.errors == {LexicalError("too long", 1, 1)}


def test_errors_returns_a_copy():
    lexer = make_lexer()
    scan(lexer, "?")
    errors = lexer.errors
    errors.clear()
    assert lexer.errors == {LexicalError("Invalid token", 1, 1)}
    assert lexer.errors is not lexer.errors


def test_add_rule_needs_the_types_pattern_first():
    lexer = Lexer(symbol_of, " ")
    with pytest.raises(KeyError) as info:
        lexer.add_rule(Kind.ID, Rule("x", 1))
    assert info.value.args == (Kind.ID,)
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    lexer.add_rule(type_=Kind.ID, rule=Rule("x", 1))


@pytest.mark.parametrize("rule", [None, "rule", Rule])
def test_add_rule_refuses_what_is_not_a_rule(rule):
    lexer = make_lexer()
    with pytest.raises(TypeError):
        lexer.add_rule(Kind.ID, rule)


def test_exception_of_a_rule_ends_the_stream_and_keeps_earlier_errors():
    class Failing(LexicalRule):
        def _check(self, text):
            if text == "boom":
                raise ArithmeticError(text)
            return False

    lexer = make_lexer()
    lexer.set_eof_token("$", Kind.EOF)
    lexer.add_rule(Kind.ID, Failing("bad"))
    lexer.load_text("a ? boom b")
    stream = lexer.tokens
    assert [next(stream).text, next(stream).text] == ["a", "?"]
    with pytest.raises(ArithmeticError):
        next(stream)
    assert list(stream) == []  # finished: no end-of-input token
    assert lexer.errors == {LexicalError("bad", 1, 1), LexicalError("Invalid token", 1, 3)}


def test_exception_of_the_symbol_function_ends_the_stream():
    def picky(t: Kind, text: str) -> Symbol:
        if text == "x":
            raise LookupError(text)
        return Symbol(text, True)

    lexer = Lexer(picky, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]")
    lexer.load_text("a x b")
    stream = lexer.tokens
    assert next(stream).text == "a"
    with pytest.raises(LookupError):
        next(stream)


# ----- registration -------------------------------------------------------------------------


def test_second_registration_of_a_type_changes_nothing_and_keeps_its_rules():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    rule = Rule("long", 1)
    lexer.add_rule(Kind.ID, rule)
    lexer.add_token_regex(5, Kind.ID, "[0-9]+")
    assert scan(lexer, "ab 1") == [("ab", Kind.ID, 1, 1), ("1", Kind.INVALID_TOKEN, 1, 4)]
    assert rule.seen == ["ab"]
    assert lexer._rules == {Kind.ID: {rule}}


def test_item_assignment_registers_through_add_token_regex():
    seen = []

    class Recording(Lexer):
        def add_token_regex(self, priority, type_, re):
            seen.append((priority, type_, re))
            super().add_token_regex(priority, type_, re)

    lexer = Recording(symbol_of, " ")
    lexer[1, Kind.ID] = "[a-z]+"
    lexer[2, Kind.NUM, "unused"] = "[0-9]+"
    assert seen == [(1, Kind.ID, "[a-z]+"), (2, Kind.NUM, "[0-9]+")]
    assert [t[1] for t in scan(lexer, "a 1")] == [Kind.ID, Kind.NUM]


@pytest.mark.parametrize(
    "key, value",
    [
        ([1, Kind.ID], "[a-z]"),  # not a tuple
        (1, "[a-z]"),  # an integer key
        ((1,), "[a-z]"),  # too short
        ((), "[a-z]"),
        ((1, Kind.ID), DFA("s", None, {"a"}, True)),  # an automaton is refused here
        ((1, Kind.ID), None),
    ],
)
def test_item_assignment_refuses_wrong_keys_and_values(key, value):
    lexer = Lexer(symbol_of, " ")
    with pytest.raises(TypeError):
        lexer[key] = value
    with pytest.raises(LexerNotTokensProvidedException):
        lexer.initialize()  # nothing was registered


def test_item_deletion_is_not_implemented():
    lexer = make_lexer()
    with pytest.raises(NotImplementedError):
        del lexer[1, Kind.ID]


def test_add_token_regex_failures_leave_the_lexer_unchanged():
    lexer = Lexer(symbol_of, " ")
    with pytest.raises(ValueError) as info:
        lexer.add_token_regex(1, Kind.ID, "(a")
    assert info.value.args == ()
    with pytest.raises(RegexParsingException):
        lexer.add_token_regex(1, Kind.ID, "a{x,2}")
    with pytest.raises(NotImplementedError):
        lexer.add_token_regex(1, Kind.ID, "a\u00e9")
    with pytest.raises(ValueError, match=r"^type_ must be a member of <enum 'Kind'>$"):
        lexer.add_token_regex(1, Other.X, "x")
    with pytest.raises(KeyError):
        lexer.add_rule(Other.X, Rule("x", 1))  # no rule entry for the refused type
    with pytest.raises(LexerNotTokensProvidedException):
        lexer.initialize()


@pytest.mark.parametrize(
    "args, kwargs, exc",
    [
        ((1, Kind.ID), {}, TypeError),
        ((1, Kind.ID, "a", "b"), {}, TypeError),
        ((1, Kind.ID), {"regex": "a"}, TypeError),
        ((1, Kind.ID, 5), {}, TypeError),
        ((1, Kind.ID, None), {}, TypeError),
        (("1", Kind.ID, "a"), {}, TypeError),
        ((2**31, Kind.ID, "a"), {}, OverflowError),
        ((-(2**31) - 1, Kind.ID, "a"), {}, OverflowError),
    ],
)
def test_add_token_regex_argument_errors(args, kwargs, exc):
    lexer = Lexer(symbol_of, " ")
    with pytest.raises(exc):
        lexer.add_token_regex(*args, **kwargs)


def test_add_token_regex_by_keyword_and_priority_conversion():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(priority=2.9, type_=Kind.ID, re="[a-z]+")
    lexer.add_token_regex(True, Kind.NUM, "[0-9]+")
    assert [t[1] for t in scan(lexer, "a 1")] == [Kind.ID, Kind.NUM]


def test_accepting_states_of_a_compiled_pattern_carry_the_token_type():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "ab|c")
    lexer.initialize()
    finals = [s for s in lexer.dfa.states if s.is_accept]
    assert finals
    # The combined automaton merges the pattern's states; its accepting ones hold, two
    # levels down, exactly the type written into the pattern's accepting states.
    def types(value, depth=0):
        if isinstance(value, set):
            return set().union(*(types(s.value, depth + 1) for s in value if s.is_accept)) if value else set()
        return {value} if isinstance(value, TokenType) else set()

    assert all(types(s.value) == {Kind.ID} for s in finals)


# ----- construction -------------------------------------------------------------------------


@pytest.mark.parametrize("pattern", ["", "(", "a|", "[]"])
def test_invalid_ignore_pattern_is_reported_first_and_chained(pattern):
    # The symbol function is not even looked at.
    with pytest.raises(ValueError, match="^invalid regex provided$") as info:
        Lexer(None, pattern)
    cause = info.value.__context__
    assert type(cause) is ValueError and cause.args == ()
    assert info.value.__suppress_context__ is False


def test_other_ignore_pattern_failures_pass_unchanged():
    with pytest.raises(RegexParsingException) as info:
        Lexer(symbol_of, "a{x,2}")
    assert info.value.errors
    with pytest.raises(NotImplementedError):
        Lexer(symbol_of, "\u00e9")


class StrSub(str):
    pass


@pytest.mark.parametrize("pattern", [None, 5, StrSub(" "), b" "])
def test_ignore_pattern_must_be_exactly_a_text(pattern):
    with pytest.raises(TypeError):
        Lexer(symbol_of, pattern)


def test_constructor_arguments_and_symbol_function_check():
    Lexer(get_symbol_function=symbol_of, ignore_pattern=" ", check_annotation=1)
    with pytest.raises(TypeError):
        Lexer(symbol_of)
    with pytest.raises(TypeError):
        Lexer(symbol_of, " ", True, None)
    with pytest.raises(TypeError):
        Lexer(symbol_of, " ", pattern=" ")
    with pytest.raises(ValueError, match="get_symbol_function can not be None"):
        Lexer(None, " ")

    def unannotated(t, text):
        return None

    with pytest.raises(ValueError, match="Invalid signature of function get_symbol_function"):
        Lexer(unannotated, " ")
    Lexer(unannotated, " ", False)


ALONE = """
import sys
sys.path.insert(0, {root!r})
from tavrik.lexer.lexer import Lexer
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol

class K(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    ID = "ID"

def fn(t: K, s: str) -> Symbol:
    return Symbol(s, True)

lexer = Lexer(fn, " ")
lexer.add_token_regex(1, K.ID, "[a-z]+")
lexer.load_text("ab cd")
print([t.text for t in lexer.tokens])
"""


def test_lexer_module_imported_first_compiles_patterns():
    # Patterns are compiled by the engine, which the lexer module loads itself.
    root = str(Path(tavrik.__file__).resolve().parents[1])
    out = subprocess.run([sys.executable, "-c", ALONE.format(root=root)], check=True, capture_output=True, text=True)
    assert out.stdout == "['ab', 'cd']\n"


# ----- lexer-core behaviour that holds through the rule-based lexer -------------------------


def test_character_outside_every_pattern_is_invalid_even_when_a_type_accepts_empty():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]*")
    assert scan(lexer, "ab?c") == [
        ("ab", Kind.ID, 1, 1),
        ("?", Kind.INVALID_TOKEN, 1, 3),
        ("c", Kind.ID, 1, 4),
    ]
    assert lexer.errors == {LexicalError("Invalid token", 1, 3)}


def test_invalid_lexeme_spanning_lines_advances_the_line():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, '"[a-z\n]*"|[a-z]+')
    lexer.add_token_regex(2, Kind.NL, "\n")
    lexer.set_eof_token("$", Kind.EOF)
    tokens = scan(lexer, '"ab\ncd\nx')  # an unterminated string
    assert tokens == [('"ab\ncd\nx', Kind.INVALID_TOKEN, 1, 1), ("$", Kind.EOF, 1, 2)]
    assert scan(lexer, 'a "b\nc" \nd') == [
        ("a", Kind.ID, 1, 1),
        ('"b\nc"', Kind.ID, 1, 3),
        ("\n", Kind.NL, 2, 4),
        ("d", Kind.ID, 3, 1),
        ("$", Kind.EOF, 3, 2),
    ]
    lexer.load_text('"a\nb\nc d')
    first, second = list(lexer.tokens)[:2]
    assert first.type is Kind.INVALID_TOKEN and (second.text, second.line, second.column) == ("d", 3, 3)


def test_priority_number_taken_twice_is_refused():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    with pytest.raises(ValueError, match="1"):
        lexer.add_token_regex(1, Kind.NUM, "[0-9]+")
    assert scan(lexer, "ab")[0][1] == Kind.ID
    with pytest.raises(KeyError):
        lexer.add_rule(Kind.NUM, Rule("x", 1))


def test_registration_after_the_first_stream_takes_effect():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    assert [t[1] for t in scan(lexer, "a 1")] == [Kind.ID, Kind.INVALID_TOKEN]
    lexer.add_token_regex(2, Kind.NUM, "[0-9]+")
    assert [t[1] for t in scan(lexer, "a 1")] == [Kind.ID, Kind.NUM]


def test_pattern_added_while_a_stream_runs_is_used_by_the_next_stream():
    lexer = Lexer(symbol_of, " ")
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    lexer.load_text("a 1 b 2 c 3")
    running = lexer.tokens
    assert next(running).type is Kind.ID
    lexer.add_token_regex(2, Kind.NUM, "[0-9]+")
    assert [next(running).type for _ in range(2)] == [Kind.INVALID_TOKEN, Kind.ID]
    assert [t[1] for t in scan(lexer, "a 1")] == [Kind.ID, Kind.NUM]
    # the running stream, too, once `initialize` built the automaton again
    lexer.load_text("a = 1 =")
    running = lexer.tokens
    assert next(running).type is Kind.ID
    lexer.add_token_regex(3, Kind.OP, "=")
    assert next(running).type is Kind.INVALID_TOKEN
    lexer.initialize()
    assert [t.type for t in running] == [Kind.NUM, Kind.OP]
    # what the operation's description says
    assert "a pattern added while a stream runs is used by the next stream" in Lexer.add_token_regex.__doc__


def test_without_the_annotation_check_any_token_type_member_registers():
    def untyped(t, text):
        return Symbol(text, True)

    lexer = Lexer(untyped, " ", check_annotation=False)
    lexer.add_token_regex(1, Kind.ID, "[a-z]+")
    lexer.add_token_regex(2, Other.X, "[0-9]+")
    lexer.set_eof_token("$", Kind.EOF)
    assert scan(lexer, "a 1 ?") == [
        ("a", Kind.ID, 1, 1),
        ("1", Other.X, 1, 3),
        ("?", Kind.INVALID_TOKEN, 1, 5),
        ("$", Kind.EOF, 1, 6),
    ]
    assert lexer.errors == {LexicalError("Invalid token", 1, 5)}
    with pytest.raises(ValueError):
        lexer.add_token_regex(3, "NUM", "x")  # still a token type member
    with pytest.raises(ValueError):
        lexer.set_eof_token("$", "EOF")


# ----- lifecycle ----------------------------------------------------------------------------


def test_cycle_through_a_rule_and_a_started_stream_is_collected(assert_collected):
    def build(marker):
        lexer = make_lexer()
        rule = Rule("x", 1)
        lexer.add_rule(Kind.ID, rule)
        lexer.load_text("abc ? de")
        stream = lexer.tokens
        next(stream)  # the stream now holds the lexer and its current token
        rule.lexer, rule.stream, rule.marker = lexer, stream, marker

    assert_collected(build)


# ----- text to tree -------------------------------------------------------------------------


class Value(AST):
    def __init__(self, symbol, value, line, column):
        super().__init__(symbol, line, column)
        self.value = value


def test_lexer_feeds_an_lalr1_parser_end_to_end():
    E, T = Symbol("E"), Symbol("T")
    NUM, PLUS, TIMES = Symbol("num", True), Symbol("+", True), Symbol("*", True)

    class Calc(TokenType):
        INVALID_TOKEN = auto()
        NUM = auto()
        PLUS = auto()
        TIMES = auto()
        END = auto()

    terminals = {Calc.NUM: NUM, Calc.PLUS: PLUS, Calc.TIMES: TIMES}

    def terminal(t: Calc, text: str) -> Symbol:
        return terminals.get(t, Symbol(text, True))

    def add(view: ASTListView) -> AST:
        return Value(E, view[0].value + view[2].value, view[0].line, view[0].column)

    def times(view: ASTListView) -> AST:
        return Value(T, view[0].value * int(view[2].text), view[0].line, view[0].column)

    def up(view: ASTListView) -> AST:
        return Value(E, view[0].value, view[0].line, view[0].column)

    def number(view: ASTListView) -> AST:
        return Value(T, int(view[0].text), view[0].line, view[0].column)

    g = AttributedGrammar(E)
    g[E] += ((E, PLUS, T), add)
    g[E] += ((T,), up)
    g[T] += ((T, TIMES, NUM), times)
    g[T] += ((NUM,), number)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)

    lexer = Lexer(terminal, "( |\n)+")
    lexer[1, Calc.NUM] = "[0-9]+"
    lexer[2, Calc.PLUS] = r"\+"
    lexer[3, Calc.TIMES] = r"\*"
    lexer.set_eof_token("\0", Calc.END)  # the grammar's end-of-input terminal

    lexer.load_text("2 * 3 +\n 4 * 5 * 6")
    assert parser.parse(lexer.tokens).value == 126
    assert not parser.errors

    parser.reset()
    lexer.load_text("2 + + 3")
    assert parser.parse(lexer.tokens) is None
    assert [(e.line, e.column) for e in parser.errors] == [(1, 5)]


def test_failures_and_streams_leak_no_references(assert_no_ref_leak):
    lexer = make_lexer()
    rule = Rule("long", 1)
    lexer.add_rule(Kind.ID, rule)
    text = "ab ? c"

    def run():
        for pattern in ("(", "a{x,2}"):
            try:
                Lexer(symbol_of, pattern)
            except (ValueError, RegexParsingException):
                pass
        try:
            lexer.add_token_regex(9, Other.X, "x")
        except ValueError:
            pass
        lexer.load_text(text)
        list(lexer.tokens)
        lexer.clear_errors()

    assert_no_ref_leak(run, symbol_of, rule, text, Kind.ID, Other.X, times=50)
