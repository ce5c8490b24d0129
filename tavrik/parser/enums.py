"""Enumerations of the parser runtime and of parser construction."""

from enum import Enum


class BottomUpParserAction(str, Enum):
    """The actions of an ACTION table. Tables store the plain text of a member
    (``format(member, "")``), and each member compares equal to that text."""

    SHIFT = "SHIFT"
    REDUCE = "REDUCE"
    ACCEPT = "ACCEPT"

    def __str__(self) -> str:
        return str.__str__(self)

    def __format__(self, spec: str) -> str:
        return format(str.__str__(self), spec)


class ParserType(Enum):
    """The parser families that parser construction builds."""

    SLR = "SLR"
    LR1 = "LR1"
    LALR1 = "LALR1"


__all__ = ["BottomUpParserAction", "ParserType"]
