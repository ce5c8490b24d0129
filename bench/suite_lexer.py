"""The lexer core's scan against Lark's standard lexer and PLY's lexer.

One workload: a 1 MB source of a small C-like language (keywords, identifiers, numbers,
strings with escapes, operators, line and block comments, blanks) cut into tokens, blanks
and comments left out. This library's `Dumarel` gets one hand-built automaton per token
type (keywords before identifiers by priority) and an ignore automaton for blanks and
comments; Lark's basic lexer and PLY get the equivalent regular expressions. All three must
produce the same number of tokens.

Besides tokens per second, the row splits the cost of one lexeme (blanks and comments are
lexemes too, and the symbol function runs for them): the symbol function called from C the
way the scan calls it, one `Token` made, yielded and dropped, and the library's own work
(the walks, the lexeme text, positions, bookkeeping).
"""

from __future__ import annotations

import collections
import random
import string
import time

from bench.common import Result, median_time

SUITE = "lexer"
SOURCE_BYTES = 1 << 20
TARGETS = {"lark": 5.0}

KEYWORDS = ("int", "char", "if", "else", "while", "for", "return", "struct", "void", "break")
OPERATORS = ("++", "--", "+=", "-=", "==", "!=", "<=", ">=", "&&", "||", "->", "+", "-", "*",
             "/", "%", "=", "<", ">", "!", "&", "|", "(", ")", "{", "}", "[", "]", ";", ",", ".")
IDENT_START = string.ascii_letters + "_"
IDENT_REST = IDENT_START + string.digits
STRING_CHARS = "".join(c for c in string.printable if c not in '"\\\n\r\x0b\x0c')
ALPHABET = set(string.printable)


# --------------------------------------------------------------------------------------
# The source


def c_source(size: int = SOURCE_BYTES, seed: int = 7) -> str:
    rng = random.Random(seed)
    words = ["alpha", "beta", "count", "index", "buffer", "node", "next", "value", "i", "j", "_tmp"]
    parts: list[str] = []
    length = 0

    def emit(text: str) -> None:
        nonlocal length
        parts.append(text)
        length += len(text)

    while length < size:
        kind = rng.random()
        if kind < 0.05:
            emit("/* " + " ".join(rng.choice(words) for _ in range(rng.randint(1, 8))) + " */\n")
        elif kind < 0.08:
            emit("// " + " ".join(rng.choice(words) for _ in range(rng.randint(1, 6))) + "\n")
        else:
            line = []
            for _ in range(rng.randint(3, 12)):
                r = rng.random()
                if r < 0.2:
                    line.append(rng.choice(KEYWORDS))
                elif r < 0.5:
                    line.append(rng.choice(words) + (str(rng.randint(0, 99)) if rng.random() < 0.3 else ""))
                elif r < 0.6:
                    line.append(str(rng.randint(0, 100000)))
                elif r < 0.65:
                    body = "".join(rng.choice(STRING_CHARS) for _ in range(rng.randint(0, 12)))
                    line.append('"' + body + ('\\n' if rng.random() < 0.3 else "") + '"')
                else:
                    line.append(rng.choice(OPERATORS))
            emit("    " * rng.randint(0, 3) + " ".join(line) + "\n")
    return "".join(parts)


# --------------------------------------------------------------------------------------
# This library


def _tavrik_lexer(ignore_kind: str = "blanks"):
    from tavrik.automaton.automaton import DFA, State, get_words_automaton_with_value
    from tavrik.common.enums import TokenType
    from tavrik.common.types import Symbol
    from tavrik.lexer.dumarel import Dumarel

    class CTok(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        KW = "KW"
        ID = "ID"
        NUM = "NUM"
        STRING = "STRING"
        OP = "OP"
        COMMENT = "COMMENT"
        BLANK = "BLANK"

    symbols = {t: Symbol(t.name, True) for t in CTok}

    def symbol(type_: CTok, text: str) -> Symbol:
        return symbols[type_]

    # `Dumarel` reads the annotations of the symbol function in its own module.
    symbol.__globals__.update(CTok=CTok, Symbol=Symbol)

    counter = iter(range(10**9))

    def state(value=None, accept=False):
        return State(f"q{next(counter)}", value if accept else None, accept)

    def dfa(value, start_accept=False):
        return DFA(f"q{next(counter)}", value if start_accept else None, set(ALPHABET), start_accept)

    def runs(first, rest, value):
        d = dfa(value)
        f = state(value, True)
        for c in first:
            d.add_transition(d.start_state, f, c)
        for c in rest:
            d.add_transition(f, f, c)
        return d

    def strings(value):
        d = dfa(value)
        body, esc, end = state(), state(), state(value, True)
        d.add_transition(d.start_state, body, '"')
        for c in STRING_CHARS:
            d.add_transition(body, body, c)
        d.add_transition(body, esc, "\\")
        for c in ALPHABET - {"\n"}:
            d.add_transition(esc, body, c)
        d.add_transition(body, end, '"')
        return d

    def comments(value):
        d = dfa(value)
        slash, line, block, star, done = state(), state(value, True), state(), state(), state(value, True)
        d.add_transition(d.start_state, slash, "/")
        d.add_transition(slash, line, "/")
        for c in ALPHABET - {"\n"}:
            d.add_transition(line, line, c)
        d.add_transition(slash, block, "*")
        for c in ALPHABET:
            d.add_transition(block, star if c == "*" else block, c)
            d.add_transition(star, done if c == "/" else star if c == "*" else block, c)
        return d

    if ignore_kind == "blanks":
        from tavrik.automaton.automaton import Automaton

        union = Automaton.Union({runs(" \t\n", " \t\n", None), comments(None)})
        ignore = union.to_deterministic().minimize()
    elif ignore_kind == "nothing":
        ignore = DFA("nothing", None, set())
    else:  # every lexeme
        ignore = DFA("everything", None, set(ALPHABET), True)
        for c in ALPHABET:
            ignore.add_transition(ignore.start_state, ignore.start_state, c)
    lexer = Dumarel(symbol, ignore)
    lexer[1, CTok.KW] = get_words_automaton_with_value(list(KEYWORDS), CTok.KW, True)
    lexer[2, CTok.ID] = runs(IDENT_START, IDENT_REST, CTok.ID)
    lexer[3, CTok.NUM] = runs(string.digits, string.digits, CTok.NUM)
    lexer[4, CTok.STRING] = strings(CTok.STRING)
    lexer[5, CTok.OP] = get_words_automaton_with_value(list(OPERATORS), CTok.OP, True)
    lexer[6, CTok.COMMENT] = comments(CTok.COMMENT)
    lexer[7, CTok.BLANK] = runs(" \t\n", " \t\n", CTok.BLANK)
    lexer.initialize()
    return lexer, symbol, CTok


# --------------------------------------------------------------------------------------
# Peers

LARK_GRAMMAR = r"""
start: tok*
tok: KW | ID | NUM | STRING | OP
KW.2: %s
ID: /[A-Za-z_][A-Za-z0-9_]*/
NUM: /[0-9]+/
STRING: /"(?:[^"\\\n]|\\.)*"/
OP: %s
COMMENT: /\/\/[^\n]*/ | /\/\*(.|\n)*?\*\//
BLANK: /[ \t\n]+/
%%ignore COMMENT
%%ignore BLANK
""" % (" | ".join(f'"{k}"' for k in KEYWORDS), " | ".join(f'"{o}"' for o in OPERATORS))


def _lark():
    try:
        from lark import Lark
    except ImportError:
        return None
    parser = Lark(LARK_GRAMMAR, parser="lalr", lexer="basic")

    def count(text):
        n = 0
        for _ in parser.lex(text):
            n += 1
        return n
    return count


def _ply():
    try:
        import ply.lex as lex
    except ImportError:
        return None
    import re

    reserved = {k: "KW" for k in KEYWORDS}

    class Rules:
        tokens = ("KW", "ID", "NUM", "STRING", "OP")
        t_ignore = " \t"
        t_NUM = r"[0-9]+"
        t_STRING = r'"(?:[^"\\\n]|\\.)*"'
        t_OP = "|".join(re.escape(o) for o in OPERATORS)

        def t_COMMENT(self, t):
            r"//[^\n]*|/\*(.|\n)*?\*/"
            t.lexer.lineno += t.value.count("\n")

        def t_newline(self, t):
            r"\n+"
            t.lexer.lineno += len(t.value)

        def t_ID(self, t):
            r"[A-Za-z_][A-Za-z0-9_]*"
            t.type = reserved.get(t.value, "ID")
            return t

        def t_error(self, t):
            raise ValueError(f"PLY: unexpected {t.value[0]!r}")

    # PLY tries the function rules in definition order, then the string rules by length.
    lexer = lex.lex(module=Rules(), optimize=False, debug=False, errorlog=lex.NullLogger())

    def count(text):
        lexer.input(text)
        lexer.lineno = 1
        n = 0
        for _ in lexer:
            n += 1
        return n
    return count


# --------------------------------------------------------------------------------------


def run(repeats: int) -> list[Result]:
    text = c_source()
    peers_time: dict[str, float] = {}
    counts: dict[str, int] = {}
    for name, make in (("lark", _lark), ("ply", _ply)):
        count = make()
        if count is None:
            continue
        counts[name] = count(text)
        peers_time[name] = median_time(lambda: count(text), repeats)

    workload = "tokens of a 1 MB C-like source"
    try:
        lexer, symbol, CTok = _tavrik_lexer()
    except ImportError as exc:
        return [Result(SUITE, workload, None, peers_time, targets=dict(TARGETS),
                       unavailable=f"{type(exc).__name__}: {exc}")]

    lexer.load_text(text)
    tokens = list(lexer.tokens)
    counts["tavrik"] = len(tokens)
    if len(set(counts.values())) != 1:
        return [Result(SUITE, workload, None, peers_time, targets=dict(TARGETS),
                       error=f"token counts differ: {counts}")]

    def scan():
        lexer.load_text(text)
        collections.deque(lexer.tokens, maxlen=0)

    ours = median_time(scan, repeats)

    # The cost split, per lexeme (blanks and comments are lexemes too: the symbol function
    # runs for them). A stream that yields every lexeme makes a Token for each; one whose
    # ignore automaton accepts everything makes none; the symbol function called from C
    # over the same lexemes is the client's share.
    every, _, _ = _tavrik_lexer("nothing")
    every.load_text(text)
    lexemes = list(every.tokens)
    none, _, _ = _tavrik_lexer("everything")
    types = [t.type for t in lexemes]
    texts = [t.text for t in lexemes]

    def stream(lx):
        def go():
            lx.load_text(text)
            collections.deque(lx.tokens, maxlen=0)
        return go

    m = len(lexemes)
    all_tokens = median_time(stream(every), repeats) / m * 1e6
    no_tokens = median_time(stream(none), repeats) / m * 1e6
    call = median_time(lambda: collections.deque(map(symbol, types, texts), maxlen=0), repeats) / m * 1e6
    info = {
        "tokens": len(tokens),
        "lexemes": m,
        "tokens_per_s": round(len(tokens) / ours),
        "us_per_token": round(ours / len(tokens) * 1e6, 3),
        # per lexeme: the symbol function (C calls of the host function), one Token made,
        # yielded and dropped, and the library's own walk and bookkeeping
        "symbol_fn_us": round(call, 3),
        "token_us": round(all_tokens - no_tokens, 3),
        "own_us": round(no_tokens - call, 3),
    }
    return [Result(SUITE, workload, ours, peers_time, targets=dict(TARGETS), info=info)]


if __name__ == "__main__":
    start = time.perf_counter()
    for r in run(3):
        ratios = ", ".join(f"{p}: {r.ratio(p):.1f}x" for p in r.peers)
        print(f"{r.workload}: ours {r.ours * 1000 if r.ours else 0:.1f} ms; {ratios}; {r.info}")
        for miss in r.misses():
            print("  MISS", miss)
    print(f"({time.perf_counter() - start:.1f} s)")
