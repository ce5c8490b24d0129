"""A first look at tavrik's core values: symbols, tokens and diagnostics."""

from tavrik.analysis.error import LexicalError, SyntaxError
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol, Token


class Tokens(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"


NUM = Symbol("NUM", is_terminal=True)
token = Token("42", Tokens.NUM, NUM, 1, 1)
print(f"token {token.text!r} of type {token.type.name} is a {token.symbol}")

errors = {SyntaxError("unexpected '+'", 1, 3), LexicalError("Invalid token", 2, 7)}
for error in sorted(errors, key=lambda e: (e.line, e.column)):
    print(error)
