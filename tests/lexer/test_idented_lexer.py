"""The indentation-aware lexer: IDENT and DEDENT tokens from leading indentation units,
blank tokens inside lines dropped, and the text sanitize function."""

import inspect
from enum import auto

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavrik.analysis.error import LexicalError
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.lexer.lexer import IdentedLexer, Lexer
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar


class Ind(TokenType):
    INVALID_TOKEN = auto()
    ID = auto()
    NL = auto()
    UNIT = auto()
    EOF = auto()
    STR = auto()
    NOTE = auto()


class Other(TokenType):
    INVALID_TOKEN = auto()
    UNIT = auto()


INDENT, DEDENT = Symbol("INDENT", True), Symbol("DEDENT", True)


def symbol_of(t: Ind, text: str) -> Symbol:
    return Symbol(t.name, True)


def make_lexer(ignore=" ", ident=True):
    """Identifiers, newlines and the unit of four blanks; single blanks are ignored."""
    lexer = IdentedLexer(symbol_of, ignore)
    lexer.add_token_regex(1, Ind.ID, "[a-zA-Z]+")
    lexer.add_token_regex(2, Ind.NL, "\n")
    lexer.add_token_regex(3, Ind.UNIT, "    ")
    if ident:
        lexer.set_ident(Ind.UNIT)
    lexer.set_indent_symbol(INDENT)
    lexer.set_dedent_symbol(DEDENT)
    return lexer


def show(token):
    return "NL" if token.text == "\n" else "UNIT" if token.text == "    " else token.text


def scan(lexer, text):
    lexer.load_text(text)
    return [(show(t), t.line, t.column) for t in lexer.tokens]


# ----- levels -------------------------------------------------------------------------------

CASES = {
    "one level opened and closed": (
        "a\n    b\n    c\nd\n",
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("b", 2, 5), ("NL", 2, 6), ("c", 3, 5),
         ("NL", 3, 6), ("DEDENT", 4, 1), ("d", 4, 1), ("NL", 4, 2), ("$", 4, 3)],
    ),
    "an empty line closes every level": (
        "a\n    b\n\n    c\n",
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("b", 2, 5), ("NL", 2, 6), ("DEDENT", 3, 1),
         ("NL", 3, 1), ("IDENT", 4, 1), ("c", 4, 5), ("NL", 4, 6), ("DEDENT", 4, 6), ("$", 4, 7)],
    ),
    "two levels, one closed by a shorter run": (
        "a\n        b\n    c\n",
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("IDENT", 2, 5), ("b", 2, 9), ("NL", 2, 10),
         ("DEDENT", 3, 5), ("c", 3, 5), ("NL", 3, 6), ("DEDENT", 3, 6), ("$", 3, 7)],
    ),
    "no newline at the end": (
        "    a",
        [("IDENT", 1, 1), ("a", 1, 5), ("DEDENT", 1, 5), ("$", 1, 6)],
    ),
    "the text ends on a unit": (
        "a\n    ",
        [("a", 1, 1), ("NL", 1, 2), ("UNIT", 2, 1), ("$", 2, 2)],
    ),
    "the text ends inside a run": (
        "a\n        ",
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("UNIT", 2, 5), ("DEDENT", 2, 5), ("$", 2, 6)],
    ),
    "units inside a line are dropped": (
        "a        b",
        [("a", 1, 1), ("b", 1, 10), ("$", 1, 11)],
    ),
    "a run followed by a newline moves the level": (
        "a\n    \nb",
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("NL", 2, 5), ("DEDENT", 3, 1), ("b", 3, 1),
         ("$", 3, 2)],
    ),
    "empty text": ("", [("$", 1, 2)]),
}


@pytest.mark.parametrize("text, expected", CASES.values(), ids=CASES.keys())
def test_indent_and_dedent_tokens(text, expected):
    lexer = make_lexer()
    lexer.set_eof_token("$", Ind.EOF)
    assert scan(lexer, text) == expected
    assert lexer.errors == set()


# Tokens that span lines: a string that takes newlines, a comment that takes its newline.
SPANNING = {
    "a string ending inside an indented line keeps the level": (
        'a\n    "x\n    y"\n    b\n',
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ('"x\n    y"', 2, 5), ("NL", 3, 7), ("b", 4, 5),
         ("NL", 4, 6), ("DEDENT", 4, 6), ("$", 4, 7)],
    ),
    "a line after the string still closes the level": (
        'a\n    "x\ny" b\nc\n',
        [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ('"x\ny"', 2, 5), ("b", 3, 4), ("NL", 3, 5),
         ("DEDENT", 4, 1), ("c", 4, 1), ("NL", 4, 2), ("$", 4, 3)],
    ),
    "a newline that ends a token stands on the token's line": (
        "    a #c\nb\n",
        [("IDENT", 1, 1), ("a", 1, 5), ("#c\n", 1, 7), ("DEDENT", 2, 1), ("b", 2, 1), ("NL", 2, 2), ("$", 2, 3)],
    ),
}


def spanning_lexer():
    lexer = make_lexer()
    lexer.add_token_regex(4, Ind.STR, '"[^"]*"')
    lexer.add_token_regex(5, Ind.NOTE, "#[^\n]*\n")
    lexer.set_eof_token("$", Ind.EOF)
    return lexer


@pytest.mark.parametrize("text, expected", SPANNING.values(), ids=SPANNING.keys())
def test_a_token_that_spans_lines_does_not_start_a_line_where_it_ends(text, expected):
    assert scan(spanning_lexer(), text) == expected


def test_generated_tokens_and_their_symbols():
    lexer = make_lexer()
    lexer.load_text("a\n    b")
    tokens = list(lexer.tokens)
    ident, dedent = tokens[2], tokens[4]
    for token, text, symbol in [(ident, "IDENT", INDENT), (dedent, "DEDENT", DEDENT)]:
        assert type(token) is Token
        assert (token.text, token.type, token.symbol) == (text, Ind.UNIT, symbol)
    assert ident.symbol is INDENT  # the stored symbol itself
    # The symbols are read when the tokens are made.
    lexer.set_indent_symbol(None)
    lexer.load_text("    a")
    assert next(lexer.tokens).symbol is None


def test_without_a_unit_type_only_blank_tokens_inside_lines_are_dropped():
    lexer = make_lexer(ident=False)
    assert scan(lexer, "a\n    b  c") == [("a", 1, 1), ("NL", 1, 2), ("UNIT", 2, 1), ("b", 2, 5), ("c", 2, 8)]


def test_a_stream_starts_at_level_zero_after_an_abandoned_one():
    lexer = make_lexer()
    lexer.load_text("a\n        b\n")
    stream = lexer.tokens
    assert [show(next(stream)) for _ in range(4)] == ["a", "NL", "IDENT", "IDENT"]
    stream.close()
    assert scan(lexer, "a\nb") == [("a", 1, 1), ("NL", 1, 2), ("b", 2, 1)]


def test_tokens_is_a_new_lazy_generator():
    lexer = make_lexer()
    first, second = lexer.tokens, lexer.tokens
    assert inspect.isgenerator(first) and first is not second


# ----- blank tokens and their errors --------------------------------------------------------


def test_blank_invalid_token_inside_a_line_leaves_no_error():
    lexer = make_lexer()
    assert scan(lexer, "a\tb") == [("a", 1, 1), ("b", 1, 3)]
    assert lexer.errors == set()


def test_blank_invalid_token_at_column_one_is_handed_out_with_its_error():
    lexer = make_lexer()
    assert scan(lexer, "\tb") == [("\t", 1, 1), ("b", 1, 2)]
    assert lexer.errors == {LexicalError("Invalid token", 1, 1)}


def test_dropping_a_blank_token_keeps_an_equal_error_recorded_before():
    lexer = make_lexer()
    scan(lexer, "a?")  # "Invalid token" at line 1, column 2, from another text
    assert lexer.errors == {LexicalError("Invalid token", 1, 2)}
    assert scan(lexer, "a\tb") == [("a", 1, 1), ("b", 1, 3)]
    assert lexer.errors == {LexicalError("Invalid token", 1, 2)}


def test_blank_test_uses_the_hosts_whitespace():
    lexer = make_lexer()
    # No-break space and ideographic space: whitespace to str.strip(), not to ASCII.
    assert scan(lexer, "a\u00a0b\u3000c") == [("a", 1, 1), ("b", 1, 3), ("c", 1, 5)]
    assert lexer.errors == set()
    # A character that strip() keeps is an ordinary invalid token.
    assert scan(lexer, "a\u200bb")[1] == ("\u200b", 1, 2)


def test_several_newlines_in_one_token_are_blank():
    lexer = IdentedLexer(symbol_of, " ")
    lexer.add_token_regex(1, Ind.ID, "[a-z]+")
    lexer.add_token_regex(2, Ind.NL, "\n+")
    assert scan(lexer, "\n\na\n\nb\n") == [("\n\n", 1, 1), ("a", 3, 1), ("b", 5, 1), ("NL", 5, 2)]


# ----- configuration ------------------------------------------------------------------------


def test_set_ident_refuses_foreign_types_and_keeps_the_previous_one():
    lexer = make_lexer()
    with pytest.raises(ValueError, match=r"^ident_type must be a member of <enum 'Ind'>$"):
        lexer.set_ident(Other.UNIT)
    assert [t[0] for t in scan(lexer, "    a")][:1] == ["IDENT"]
    with pytest.raises(TypeError):
        lexer.set_ident()


@pytest.mark.parametrize("value", ["INDENT", 1, Ind.UNIT, Token])
def test_indent_and_dedent_symbols_must_be_symbols(value):
    lexer = make_lexer()
    with pytest.raises(TypeError):
        lexer.set_indent_symbol(value)
    with pytest.raises(TypeError):
        lexer.set_dedent_symbol(symbol=value)
    lexer.load_text("    a")
    assert next(lexer.tokens).symbol is INDENT


def test_sanitize_function_rewrites_every_loaded_text():
    lexer = make_lexer()
    seen = []

    def tabs_to_units(text):
        seen.append(text)
        return text.replace("\t", "    ")

    lexer.load_text("a\n\tb")
    lexer.set_text_sanitize_function(tabs_to_units)
    assert seen == []  # a text already loaded is not touched
    assert scan(lexer, "a\n\tb") == [("a", 1, 1), ("NL", 1, 2), ("IDENT", 2, 1), ("b", 2, 5), ("DEDENT", 2, 5)]
    assert scan(lexer, "\tc") == [("IDENT", 1, 1), ("c", 1, 5), ("DEDENT", 1, 5)]
    assert seen == ["a\n\tb", "\tc"]
    lexer.set_text_sanitize_function(None)  # a false value switches it off
    assert scan(lexer, "\tc")[0] == ("\t", 1, 1)


def test_sanitize_function_failures_leave_the_unsanitized_text_loaded():
    lexer = make_lexer()

    def failing(text):
        raise LookupError(text)

    lexer.set_text_sanitize_function(failing)
    with pytest.raises(LookupError):
        lexer.load_text("ab")
    assert [t.text for t in lexer.tokens] == ["ab"]

    lexer.set_text_sanitize_function(lambda text: 5)
    with pytest.raises(TypeError):
        lexer.load_text("cd")
    assert [t.text for t in lexer.tokens] == ["cd"]

    lexer.set_text_sanitize_function(lambda text: None)
    lexer.load_text("ef")
    with pytest.raises(TypeError):
        next(lexer.tokens)


def test_load_text_checks_its_argument():
    lexer = make_lexer()
    for bad in (5, b"a"):
        with pytest.raises(TypeError):
            lexer.load_text(bad)
    with pytest.raises(TypeError):
        lexer.load_text()


def test_load_text_override_of_a_subclass():
    class Upper(IdentedLexer):
        def load_text(self, text):
            super().load_text(text.lower())

    lexer = Upper(symbol_of, " ")
    lexer.add_token_regex(1, Ind.ID, "[a-z]+")
    lexer.load_text("AB")
    assert [t.text for t in lexer.tokens] == ["ab"]
    assert isinstance(lexer, Lexer)


# ----- text to tree -------------------------------------------------------------------------


class Block(AST):
    def __init__(self, symbol, items, line, column):
        super().__init__(symbol, line, column)
        self.items = items


def test_indented_text_parses_into_a_tree():
    # S -> S L | L ;  L -> id NL | id NL IDENT S DEDENT
    S, L = Symbol("S"), Symbol("L")
    ID, NL = Symbol("ID", True), Symbol("NL", True)

    def one(view: ASTListView) -> AST:
        return Block(S, [view[0].items], view[0].line, view[0].column)

    def more(view: ASTListView) -> AST:
        return Block(S, view[0].items + [view[1].items], view[0].line, view[0].column)

    def leaf(view: ASTListView) -> AST:
        return Block(L, view[0].text, view[0].line, view[0].column)

    def nested(view: ASTListView) -> AST:
        return Block(L, (view[0].text, view[3].items), view[0].line, view[0].column)

    g = AttributedGrammar(S)
    g[S] += ((S, L), more)
    g[S] += ((L,), one)
    g[L] += ((ID, NL), leaf)
    g[L] += ((ID, NL, INDENT, S, DEDENT), nested)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)

    lexer = make_lexer()
    lexer.set_eof_token("\0", Ind.EOF)
    lexer.load_text("a\n    b\n    c\n        d\ne\n")
    tree = parser.parse(lexer.tokens)
    assert not parser.errors
    assert tree.items == [("a", ["b", ("c", ["d"])]), "e"]


def test_streams_leak_no_references(assert_no_ref_leak):
    lexer = make_lexer()
    lexer.set_eof_token("$", Ind.EOF)
    lexer.set_text_sanitize_function(lambda text: text)
    text = "a\n        b\tc\n    d\n\te"

    def run():
        lexer.load_text(text)
        list(lexer.tokens)
        stream = lexer.tokens
        next(stream)
        next(stream)
        stream.close()
        lexer.clear_errors()

    assert_no_ref_leak(run, INDENT, DEDENT, Ind.UNIT, text, times=50)


# ----- against the stream algorithm written out step by step ---------------------------------


def reference_stream(tokens, unit):
    """The indentation stream over the tokens a plain Lexer hands out (the same scan steps),
    written as the algorithm reads: outputs as (text, line, column) and the tokens dropped
    as blank inside a line. A token starts a new line when it stands on a later line than
    the last character of the last token handed out."""
    out, dropped = [], []
    level, line, column, last = 0, 1, 1, None
    it = iter(tokens)
    current = next(it, None)
    while current is not None:
        counter, idents = 0, []
        line, column = current.line, current.column
        if current.text != "\n" and current.text.strip() == "" and current.column > 1:
            dropped.append(current)
            current = next(it, None)
            continue
        if current.type == unit:
            if current.column > 1:
                current = next(it, None)
                continue
            ended = False
            while current.type == unit:
                following = next(it, None)
                if following is None:
                    ended = True
                    break
                idents.append(current)
                counter += 1
                current = following
                line, column = current.line, current.column
            while level < counter:
                out.append(("IDENT", idents[level].line, idents[level].column))
                level += 1
            while counter < level:
                out.append(("DEDENT", current.line, current.column))
                level -= 1
            out.append((current.text, current.line, current.column))
            last = current
            current = None if ended else next(it, None)
            continue
        if last is not None and last.line + last.text[:-1].count("\n") < line:
            while counter < level:
                out.append(("DEDENT", current.line, current.column))
                level -= 1
        out.append((current.text, current.line, current.column))
        last = current
        current = next(it, None)
    while level > 0:
        out.append(("DEDENT", line, column))
        level -= 1
    out.append(("$", line, column + 1))
    return out, dropped


def assert_stream_follows_the_algorithm(text, extra=()):
    """The stream of `make_lexer` with the `extra` patterns registered after its own."""
    plain = Lexer(symbol_of, " ")
    plain.add_token_regex(1, Ind.ID, "[a-zA-Z]+")
    plain.add_token_regex(2, Ind.NL, "\n")
    plain.add_token_regex(3, Ind.UNIT, "    ")
    lexer = make_lexer()
    lexer.set_eof_token("$", Ind.EOF)
    for priority, (type_, pattern) in enumerate(extra, 4):
        plain.add_token_regex(priority, type_, pattern)
        lexer.add_token_regex(priority, type_, pattern)
    plain.load_text(text)
    tokens = list(plain.tokens)
    expected, dropped = reference_stream(tokens, Ind.UNIT)

    lexer.load_text(text)
    assert [(t.text, t.line, t.column) for t in lexer.tokens] == expected
    gone = {LexicalError("Invalid token", t.line, t.column) for t in dropped if t.type == Ind.INVALID_TOKEN}
    assert lexer.errors == plain.errors - gone


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["a", "bc", " ", "  ", "    ", "\n", "\t", "?", "\u00a0"]), max_size=30).map("".join))
def test_stream_follows_the_algorithm(text):
    assert_stream_follows_the_algorithm(text)


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from(["a", " ", "    ", "\n", '"', "#", "?", "\u00a0"]), max_size=30).map("".join))
def test_stream_with_tokens_that_span_lines_follows_the_algorithm(text):
    assert_stream_follows_the_algorithm(text, [(Ind.STR, '"[^"]*"'), (Ind.NOTE, "#[^\n]*\n")])


def test_lexer_constructor_run_by_an_idented_subclass_makes_an_idented_lexer():
    class ByLexerInit(IdentedLexer):
        def __init__(self):
            Lexer.__init__(self, symbol_of, " ")

    lexer = ByLexerInit()
    lexer.add_token_regex(1, Ind.ID, "[a-z]+")
    lexer.add_token_regex(2, Ind.UNIT, "    ")
    lexer.set_ident(Ind.UNIT)
    lexer.load_text("    ab")
    assert [t.text for t in lexer.tokens] == ["IDENT", "ab", "DEDENT"]
