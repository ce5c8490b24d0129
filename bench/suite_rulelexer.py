"""The rule-based lexer: the 1 MB C-like source of the lexer-core row (keywords,
identifiers, numbers, strings with escapes, operators, line and block comments, blanks)
lexed by a `Lexer` built from regular-expression patterns, against Lark's basic lexer and
PLY's lexer on the same patterns, and the construction of each lexer from its patterns.

A last row checks how `initialize` grows with the number of token types: a lexer of 3,000
keyword types (one pattern each) and identifiers, whose `initialize` (the combined
automaton, the token types of its states, the scanning tables) must take at most twice the
time of compiling those 3,001 patterns (the "compile" peer, target 0.5x).

Comments and blanks are token types of their own and the ignore pattern accepts them, as in
the lexer-core row, so they are dropped from the stream. Our figure includes everything the
host sees per token: the client's symbol function (one dict lookup) and the `Token`; the
peers make their own token objects. The stream is drained by `collections.deque(maxlen=0)`. The row's `vs_core_stream_us_per_token` compares our
stream with the lexer core's own stream over the same automata.
"""

from __future__ import annotations

import random
import re
import string
from collections import deque

from bench.common import Result, median_time
from bench.suite_lexer import KEYWORDS, OPERATORS, c_source

# Special characters of this library's notation, escaped by a backslash.
_SPECIAL = set("(){}[]-,*+|?^.")


def _literal(word: str) -> str:
    return "".join("\\" + c if c in _SPECIAL else c for c in word)


# A backslash escape in a string: a backslash and any printable character but the line feed.
# In the notation a backslash before a class is a plain backslash ("\\S": a backslash, then
# any non-blank character); before a blank it is a plain backslash too.
_ESCAPE = "\\\\S|" + "|".join("\\" + c for c in " \t\r\x0b\x0c")

# (name, pattern in this library's notation, the same in Python's re), in priority order;
# COMMENT and BLANK are what the ignore pattern drops.
PATTERNS = [
    ("KW", "|".join(KEYWORDS), "(?:" + "|".join(KEYWORDS) + ")(?![A-Za-z0-9_])"),
    ("ID", "[a-zA-Z_][a-zA-Z0-9_]*", r"[A-Za-z_][A-Za-z0-9_]*"),
    ("NUM", "[0-9]+", r"[0-9]+"),
    ("STRING", '"([^"\\\n\r\x0b\x0c]|' + _ESCAPE + ')*"', r'"(?:[^"\\\n\r\x0b\x0c]|\\[^\n])*"'),
    ("OP", "|".join(_literal(o) for o in OPERATORS),
     "|".join(re.escape(o) for o in sorted(OPERATORS, key=len, reverse=True))),
    ("COMMENT", "//[^\n]*|/\\*([^\\*]|\\*+[^\\*/])*\\*+/", r"//[^\n]*|/\*(?:[^*]|\*+[^*/])*\*+/"),
    ("BLANK", "[ \t\n]+", r"[ \t\n]+"),
]
DROPPED = ("COMMENT", "BLANK")
IGNORE = "|".join(ours for name, ours, _ in PATTERNS if name in DROPPED)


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
        lexer = Lexer(symbol_of, IGNORE)
        for priority, (name, ours, _) in enumerate(PATTERNS, 1):
            lexer.add_token_regex(priority, Kind[name], ours)
        lexer.initialize()
        return lexer

    return build


# ----- peers --------------------------------------------------------------------------------


def _lark_lexer():
    """Lark's basic lexer over the same terminals, built from its own terminal definitions
    (the grammar notation would re-escape the patterns); COMMENT and BLANK are ignored."""
    from lark.common import LexerConf
    from lark.lexer import BasicLexer, LexerState, PatternRE, TerminalDef, TextSlice

    def build():
        terminals = [TerminalDef(name, PatternRE(py), priority=len(PATTERNS) - i)
                     for i, (name, _, py) in enumerate(PATTERNS)]
        # Comments before the operator "/": Lark tries terminals by priority.
        terminals.sort(key=lambda t: t.name != "COMMENT")
        for i, t in enumerate(terminals):
            t.priority = len(terminals) - i
        lexer = BasicLexer(LexerConf(terminals, re, ignore=list(DROPPED)))
        deque(lexer.lex(LexerState(TextSlice.cast_from("x")), None), maxlen=0)  # builds its scanner
        return lambda text: lexer.lex(LexerState(TextSlice.cast_from(text)), None)

    return build


def _ply_lexer():
    import ply.lex as lex

    order = ["COMMENT"] + [name for name, _, _ in PATTERNS if name != "COMMENT"]
    patterns = {name: py for name, _, py in PATTERNS}

    class Rules:
        tokens = [name for name, _, _ in PATTERNS if name not in DROPPED]

        def t_error(self, t):
            t.lexer.skip(1)

    # Function rules keep their definition order (comments before the operator "/").
    def make_rule(keep):
        def rule(self, t):
            return t if keep else None

        return rule

    for i, name in enumerate(order):
        rule = make_rule(name not in DROPPED)

        rule.__doc__ = patterns[name]
        rule.__name__ = f"t_{name}"
        rule.__code__ = rule.__code__.replace(co_firstlineno=100 + i)
        setattr(Rules, f"t_{name}", rule)

    def build():
        return lex.lex(object=Rules(), optimize=False, debug=False, errorlog=lex.NullLogger())

    return build


def run(repeats: int) -> list[Result]:
    source = c_source()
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

    # Our stream against the lexer core's own stream over the same automata, per token: the
    # rules lookup and the invalid-token test against the core's simpler loop (its
    # generator steps through a host-level loop; ours delegates to a native iterator, so
    # the figure may be negative).
    from tavrik.lexer.dumarel import Dumarel

    core_stream = Dumarel.tokens.fget

    def drain_core():
        lexer.load_text(source)
        deque(core_stream(lexer), maxlen=0)

    core = median_time(drain_core, repeats)
    info["vs_core_stream_us_per_token"] = round((ours - core) / count * 1e6, 3)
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
    results.append(Result("rulelexer", f"build the lexer from its {len(PATTERNS)} patterns", median_time(build_ours, repeats),
                          build_peers, targets={"Lark": 1.0}))
    results.append(_many_types(max(1, repeats // 2)))
    return results


# ----- initialize with many token types ------------------------------------------------------

MANY_TYPES = 3000


def _keywords(n: int, seed: int = 3) -> list[str]:
    rng = random.Random(seed)
    out: list[str] = []
    seen: set[str] = set()
    while len(out) < n:
        word = "".join(rng.choice(string.ascii_lowercase) for _ in range(rng.randint(3, 9)))
        if word not in seen:
            seen.add(word)
            out.append(word)
    return out


def _many_types(repeats: int) -> Result:
    from tavrik.common.enums import TokenType
    from tavrik.common.types import Symbol
    from tavrik.lexer.lexer import Lexer
    from tavrik.regex.engine import RegexEngine

    words = _keywords(MANY_TYPES)
    identifier = "[a-z_][a-z0-9_]*"
    Kind = TokenType("Kind", ["INVALID_TOKEN", "ID"] + [f"K{i}" for i in range(MANY_TYPES)])

    def symbol_of(t: Kind, text: str) -> Symbol:
        return None

    symbol_of.__annotations__ = {"t": Kind, "text": str, "return": Symbol}
    pending = []

    def registered():
        lexer = Lexer(symbol_of, " +")
        for i, word in enumerate(words):
            lexer.add_token_regex(i + 1, Kind[f"K{i}"], word)
        lexer.add_token_regex(MANY_TYPES + 1, Kind.ID, identifier)
        pending.append(lexer)

    def initialize():
        lexer = pending.pop()
        lexer.initialize()
        return lexer

    def compile_patterns():
        for word in words:
            RegexEngine.Parse(word)
        RegexEngine.Parse(identifier)

    ours = median_time(initialize, repeats, setup=registered)
    compile_time = median_time(compile_patterns, repeats)
    registered()
    lexer = initialize()
    lexer.load_text(" ".join(words[:3]) + " other")
    kinds = [t.type.name for t in lexer.tokens]
    assert kinds == ["K0", "K1", "K2", "ID"], kinds
    return Result("rulelexer", f"initialize a lexer of {MANY_TYPES} keyword types and identifiers", ours,
                  {"compile": compile_time}, targets={"compile": 0.5},
                  info={"types": MANY_TYPES + 1})
