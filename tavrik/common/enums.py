"""Token-type enumerations.

``TokenType`` is the member-less base of every token-type enumeration. A lexer's
enumeration subclasses it and must define ``INVALID_TOKEN = "INVALID_TOKEN"``: members are
texts, so ``MyTokens.INVALID_TOKEN == "INVALID_TOKEN"`` holds.
"""

from enum import Enum
from typing import Any


class TokenType(str, Enum):
    """Base of token-type enumerations (members compare equal to their values)."""

    # `auto()` gives a member its own name, so `INVALID_TOKEN = auto()` is the text
    # "INVALID_TOKEN" as every lexer expects.
    @staticmethod
    def _generate_next_value_(name: str, start: int, count: int, last_values: list[Any]) -> str:
        return name

    def __str__(self) -> str:
        return self.name

    def __format__(self, spec: str) -> str:
        return format(self.name, spec)


__all__ = ["TokenType"]
