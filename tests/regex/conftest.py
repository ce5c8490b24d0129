import string

import pytest

from tavrik.common.types import Token
import tavrik.regex.brennic as brennic
from tavrik.regex.enums import ReTokenType as R

SPECIAL = "(){}[]-,*+|?^."
CLASSES = "dDsSwW"


def tokens_of(text):
    """The tokens of the notation's scanning rules, made by hand (independent of the lexer)."""
    out, i, col = [], 0, 1
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in SPECIAL:
            kind, lex = R.ESCAPE_CHAR, text[i:i + 2]
        elif c == "\\" and i + 1 < len(text) and text[i + 1] in CLASSES:
            kind, lex = R.CONSTANT_RE, text[i:i + 2]
        elif c == ".":
            kind, lex = R.CONSTANT_RE, c
        elif c in "*+|?^":
            kind, lex = R.OPERATOR, c
        elif c in "()[]-{},":
            kind, lex = R.SYMBOL, c
        else:
            assert c in string.printable
            kind, lex = R.CHAR, c
        out.append(Token(lex, kind, brennic.get_symbol_function(kind, lex), 1, col))
        i += len(lex)
        col += len(lex)
    return out


def end_token(tokens):
    line, col = (tokens[-1].line, tokens[-1].column) if tokens else (1, 1)
    from tavrik.common.types import Symbol
    return Token("\0", R.SYMBOL, Symbol("\0", True), line, col + 1)


def parse_tree(parser, text):
    """Feeds the tokens of `text` and the end token to `parser`; returns the tree or None."""
    parser.reset()
    toks = tokens_of(text)
    for t in toks:
        parser._try_parse(t)
    parser._try_parse(end_token(toks))
    tree = parser.parse_result if hasattr(parser, "parse_result") else None
    return toks
