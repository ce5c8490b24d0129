"""Token types of the regular-expression lexer."""

from enum import auto

from tavrik.common.enums import TokenType


class ReTokenType(TokenType):
    """What one token of a regular expression is: a plain character, a class escape or the
    dot, an operator, a bracketing or separating symbol, or an escaped special character.
    ``INVALID_TOKEN`` is what the lexer gives to a character outside the notation."""

    INVALID_TOKEN = auto()
    CHAR = auto()
    CONSTANT_RE = auto()
    OPERATOR = auto()
    SYMBOL = auto()
    ESCAPE_CHAR = auto()


__all__ = ["ReTokenType"]
