"""The rule-based lexer: a 1 MB source of a small C-like language (identifiers, keywords,
numbers, strings with escapes, operators, comments; blanks and newlines ignored) lexed by a
`Lexer` built from regular-expression patterns, against Lark's basic lexer and PLY's lexer
on the same patterns, and the construction of each lexer from its patterns.

Our figure includes everything the host sees per token: the client's symbol function (one
dict lookup) and the `Token`; the peers make their own token objects. The stream is drained
by `collections.deque(maxlen=0)`, the cheapest host consumer.
"""

from __future__ import annotations

import random
from collections import deque

from bench.common import Result, median_time

TARGET_BYTES = 1_000_000

KEYWORDS = ["if", "else", "while", "for", "return", "int", "char", "void", "struct", "break"]

# (name, pattern in this library's notation, the same in Python's re), in priority order.
# The notation has no bare backslash class: "\\S" is a backslash followed by any
# non-blank character, and special characters are escaped inside brackets.
PATTERNS = [
    ("KW", "|".join(KEYWORDS), "|".join(rf"{k}(?![A-Za-z0-9_])" for k in KEYWORDS)),
    ("ID", "[a-zA-Z_][a-zA-Z_0-9]*", r"[a-zA-Z_][a-zA-Z_0-9]*"),
    ("NUM", "[0-9]+", r"[0-9]+"),
    ("STR", '"([^\\"\n]|\\\\S)*"', r'"([^\\"\n]|\\\S)*"'),
    ("LINECOMMENT", "//[^\n]*", r"//[^\n]*"),
    ("BLOCKCOMMENT", "/\\*([^\\*]|\\*+[^\\*/])*\\*+/", r"/\*([^*]|\*+[^*/])*\*+/"),
    ("OP", "==|!=|<=|>=|&&|\\|\\||[\\+\\-\\*/%<>=!&\\|]", r"==|!=|<=|>=|&&|\|\||[+\-*/%<>=!&|]"),
    ("PUNCT", "[;\\,\\(\\)\\{\\}\\[\\]]", r"[;,(){}\[\]]"),
]
IGNORE = ("[ \t\n]+", r"[ \t\n]+")


def c_like_source(target: int = TARGET_BYTES, seed: int = 7) -> str:
    """Functions of statements over identifiers, numbers, strings and comments."""
    rng = random.Random(seed)
    names = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz_") for _ in range(rng.randint(1, 9))) for _ in range(300)]
    names = [n for n in names if n not in KEYWORDS]
    ops = ["+", "-", "*", "/", "%", "<", ">", "==", "!=", "<=", ">=", "&&", "||"]

    def expr(depth=0):
        r = rng.random()
        if depth > 2 or r < 0.35:
            return rng.choice(names) if rng.random() < 0.6 else str(rng.randint(0, 99999))
        if r < 0.45:
            pieces = ["a", "b", "c", " ", "x", "\\n", '\\"', "\\\\", "=", "z"]
            return '"' + "".join(rng.choice(pieces) for _ in range(rng.randint(0, 10))) + '"'
        if r < 0.6:
            return f"{rng.choice(names)}({expr(depth + 1)}, {expr(depth + 1)})"
        return f"({expr(depth + 1)} {rng.choice(ops)} {expr(depth + 1)})"

    out, size = [], 0
    while size < target:
        lines = [f"int {rng.choice(names)}(int {rng.choice(names)}, char {rng.choice(names)}) {{"]
        for _ in range(rng.randint(3, 12)):
            k = rng.random()
            if k < 0.15:
                lines.append(f"    // {rng.choice(names)} {rng.choice(names)}")
            elif k < 0.22:
                lines.append(f"    /* {rng.choice(names)} * {rng.choice(names)} */")
            elif k < 0.45:
                lines.append(f"    if ({expr()}) {{ {rng.choice(names)} = {expr()}; }} else {{ break; }}")
            elif k < 0.6:
                lines.append(f"    while ({expr()}) {rng.choice(names)} = {expr()};")
            else:
                lines.append(f"    {rng.choice(names)} = {expr()};")
        lines.append(f"    return {expr()};\n}}\n")
        chunk = "\n".join(lines)
        out.append(chunk)
        size += len(chunk)
    return "".join(out)


# ----- this library ------------------------------------------------------------------------


def _our_lexer():
    from tavrik.common.enums import TokenType
    from tavrik.common.types import Symbol
    from tavrik.lexer.lexer import Lexer

    Kind = TokenType("Kind", ["INVALID_TOKEN"] + [name for name, _, _ in PATTERNS])
    terminals = {member: Symbol(member.name, True) for member in Kind}
    get = terminals.__getitem__

    def symbol_of(t: Kind, text: str) -> Symbol:
        return get(t)

    symbol_of.__annotations__ = {"t": Kind, "text": str, "return": Symbol}

    def build():
        lexer = Lexer(symbol_of, IGNORE[0])
        for priority, (name, ours, _) in enumerate(PATTERNS, 1):
            lexer.add_token_regex(priority, Kind[name], ours)
        lexer.initialize()
        return lexer

    return build


# ----- peers --------------------------------------------------------------------------------


def _lark_lexer():
    """Lark's basic lexer over the same terminals, built from its own terminal definitions
    (the grammar notation would re-escape the patterns)."""
    import re

    from lark.common import LexerConf
    from lark.lexer import BasicLexer, LexerState, PatternRE, TerminalDef, TextSlice

    def build():
        terminals = [TerminalDef(name, PatternRE(py), priority=len(PATTERNS) - i)
                     for i, (name, _, py) in enumerate(PATTERNS)]
        terminals.append(TerminalDef("WS", PatternRE(IGNORE[1])))
        lexer = BasicLexer(LexerConf(terminals, re, ignore=["WS"]))
        deque(lexer.lex(LexerState(TextSlice.cast_from("x")), None), maxlen=0)  # builds its scanner
        return lambda text: lexer.lex(LexerState(TextSlice.cast_from(text)), None)

    return build


def _ply_lexer():
    import ply.lex as lex

    class Rules:
        tokens = [name for name, _, _ in PATTERNS]
        t_ignore = " \t\n"

        def t_error(self, t):
            t.lexer.skip(1)

    # Function rules keep their definition order (the priority order).
    for i, (name, _, py) in enumerate(PATTERNS):
        def rule(self, t):
            return t

        rule.__doc__ = py
        rule.__name__ = f"t_{name}"
        rule.__code__ = rule.__code__.replace(co_firstlineno=100 + i)
        setattr(Rules, f"t_{name}", rule)

    def build():
        return lex.lex(object=Rules(), optimize=False, debug=False, errorlog=lex.NullLogger())

    return build


def run(repeats: int) -> list[Result]:
    source = c_like_source()
    results = []

    build_ours = _our_lexer()
    lexer = build_ours()

    def lex_ours():
        lexer.load_text(source)
        tokens = lexer.tokens
        count = 0
        for _ in tokens:
            count += 1
        return count

    def drain_ours():
        lexer.load_text(source)
        deque(lexer.tokens, maxlen=0)

    count = lex_ours()
    assert not lexer.errors, sorted(lexer.errors, key=lambda e: (e.line, e.column))[:3]
    peers, info = {}, {"tokens": count, "bytes": len(source)}

    try:
        lark = _lark_lexer()()
        info["lark tokens"] = sum(1 for _ in lark(source))
        peers["Lark"] = median_time(lambda: deque(lark(source), maxlen=0), max(1, repeats // 2))
    except ImportError:
        pass
    try:
        ply = _ply_lexer()()

        def lex_ply():
            ply.input(source)
            deque(iter(ply.token, None), maxlen=0)

        ply.input(source)
        info["ply tokens"] = sum(1 for _ in iter(ply.token, None))
        peers["PLY"] = median_time(lex_ply, max(1, repeats // 2))
    except ImportError:
        pass

    ours = median_time(drain_ours, repeats)
    info["tokens/s"] = round(count / ours)
    results.append(Result("rulelexer", "lex a 1 MB C-like source (Lexer from patterns)", ours, peers,
                          targets={"Lark": 5.0}, info=info))

    build_peers = {}
    try:
        build_lark = _lark_lexer()
        build_peers["Lark"] = median_time(build_lark, repeats)
    except ImportError:
        pass
    try:
        build_ply = _ply_lexer()
        build_peers["PLY"] = median_time(build_ply, repeats)
    except ImportError:
        pass
    results.append(Result("rulelexer", "build the lexer from its 9 patterns", median_time(build_ours, repeats),
                          build_peers))
    return results
