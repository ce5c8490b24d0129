"""The kinds of diagnostics."""

from enum import Enum, EnumMeta


class _KindMeta(EnumMeta):
    # A text is contained exactly when it is a member's name, on every Python version
    # (plain enum containment of a non-member text raised on older versions).
    def __contains__(cls, value):
        if isinstance(value, str):
            return str.__str__(value) in cls._member_map_
        return super().__contains__(value)


class ErrorType(str, Enum, metaclass=_KindMeta):
    """The four kinds of diagnostics; each member is the text of its own name."""

    LEXICAL = "LEXICAL"
    SYNTAX = "SYNTAX"
    SEMANTIC = "SEMANTIC"
    RUNTIME = "RUNTIME"

    def __str__(self) -> str:
        return self.name

    def __format__(self, spec: str) -> str:
        return format(self.name, spec)


__all__ = ["ErrorType"]
