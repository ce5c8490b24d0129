"""The kinds of diagnostics."""

from enum import Enum, EnumMeta


class _KindMeta(EnumMeta):
    # A text is contained exactly when it is a member's name, and any other value exactly
    # when it is a member, on every Python version (plain enum containment of a non-member
    # raised on older versions and compares values on newer ones).
    def __contains__(cls, value: object) -> bool:
        if isinstance(value, str):
            return str.__str__(value) in cls._member_map_
        return isinstance(value, cls)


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
