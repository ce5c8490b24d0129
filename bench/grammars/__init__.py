"""The benchmark grammars, each kept once as a yacc-style file beside this module.

A ``.y`` file here uses the plain subset of yacc that all three parser generators share:
``%token`` and ``%start`` declarations, then between ``%%`` lines the rules ``head : body |
body ;`` without actions, precedences or empty alternatives. Tokens are UPPER_CASE names,
non-terminals lower_case ones. :mod:`bench.grammars.build` turns one such grammar into this
library's grammar and into the equivalent Lark and PLY parsers, so the three always describe
the same language with the same productions.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from functools import cached_property
from pathlib import Path

HERE = Path(__file__).resolve().parent
NAMES = ("expr", "json", "c")


@dataclass(frozen=True)
class Bnf:
    name: str
    tokens: tuple[str, ...]                      # in declaration order
    start: str
    rules: dict[str, tuple[tuple[str, ...], ...]]  # head -> bodies, in file order

    @property
    def productions(self) -> list[tuple[str, tuple[str, ...]]]:
        return [(head, body) for head, bodies in self.rules.items() for body in bodies]

    @property
    def nonterminals(self) -> tuple[str, ...]:
        return tuple(self.rules)

    @cached_property
    def token_set(self) -> frozenset[str]:
        return frozenset(self.tokens)


_COMMENT = re.compile(r"/\*.*?\*/", re.S)
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|[:|;]|\S")


def parse(text: str, name: str) -> Bnf:
    """Read the yacc subset described above; raise ValueError on anything outside it."""
    text = _COMMENT.sub(" ", text)
    parts = re.split(r"^%%[ \t]*$", text, flags=re.M)
    if len(parts) != 3:
        raise ValueError(f"{name}: expected declarations, %%, rules, %%")
    declarations, body, _ = parts
    tokens: list[str] = []
    start = None
    for line in declarations.splitlines():
        words = line.split()
        if not words:
            continue
        if words[0] == "%token":
            tokens.extend(words[1:])
        elif words[0] == "%start" and len(words) == 2:
            start = words[1]
        else:
            raise ValueError(f"{name}: unsupported declaration {line.strip()!r}")
    if len(set(tokens)) != len(tokens):
        raise ValueError(f"{name}: a token is declared twice")
    rules: dict[str, list[tuple[str, ...]]] = {}
    words = _WORD.findall(body)
    i = 0
    while i < len(words):
        head = words[i]
        if i + 1 >= len(words) or words[i + 1] != ":":
            raise ValueError(f"{name}: expected ':' after {head!r}")
        i += 2
        alternatives: list[tuple[str, ...]] = []
        current: list[str] = []
        while True:
            if i >= len(words):
                raise ValueError(f"{name}: rule {head!r} lacks its ';'")
            word = words[i]
            i += 1
            if word in ("|", ";"):
                if not current:
                    raise ValueError(f"{name}: empty alternative in {head!r}")
                alternatives.append(tuple(current))
                current = []
                if word == ";":
                    break
            else:
                current.append(word)
        if head in rules:
            raise ValueError(f"{name}: rule {head!r} defined twice")
        rules[head] = alternatives
    token_set = set(tokens)
    for head, alternatives in rules.items():
        if head in token_set or not head.islower() or head.startswith("_"):
            raise ValueError(f"{name}: bad non-terminal name {head!r}")
        if len(set(alternatives)) != len(alternatives):
            raise ValueError(f"{name}: {head!r} repeats an alternative")
        for body in alternatives:
            for symbol in body:
                if symbol not in token_set and symbol not in rules:
                    raise ValueError(f"{name}: unknown symbol {symbol!r} in {head!r}")
    for token in tokens:
        if not token.isupper():
            raise ValueError(f"{name}: bad token name {token!r}")
    if start not in rules:
        raise ValueError(f"{name}: missing or unknown %start")
    return Bnf(name, tuple(tokens), start, {h: tuple(b) for h, b in rules.items()})


def load(name: str) -> Bnf:
    return parse((HERE / f"{name}.y").read_text(encoding="utf-8"), name)
