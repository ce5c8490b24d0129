"""Generated inputs for the parsers, as raw tokens ``(type, text, line, column)``.

Everything is deterministic for a given seed, so every run parses the same input.
"""

from __future__ import annotations

import json
import random
import re

Raw = tuple[str, str, int, int]

# --------------------------------------------------------------------------------------
# A large JSON document

_JSON_TOKEN = re.compile(r"""
    [ \t]*(?:
      (?P<LBRACE>\{) | (?P<RBRACE>\}) | (?P<LBRACKET>\[) | (?P<RBRACKET>\])
    | (?P<COMMA>,) | (?P<COLON>:)
    | (?P<STRING>"(?:[^"\\]|\\.)*")
    | (?P<NUMBER>-?(?:0|[1-9][0-9]*)(?:\.[0-9]+)?(?:[eE][+-]?[0-9]+)?)
    | (?P<TRUE>true) | (?P<FALSE>false) | (?P<NULL>null)
    )""", re.X)

_WORDS = ("alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota",
          "kappa", "lambda", "mu", "nu", "xi", "omicron", "pi", "rho", "sigma", "tau")


def _record(rng: random.Random, index: int) -> dict:
    word = rng.choice
    return {
        "id": index,
        "name": f"{word(_WORDS)} {word(_WORDS)}",
        "active": rng.random() < 0.5,
        "score": round(rng.uniform(-1000, 1000), 3),
        "tags": [word(_WORDS) for _ in range(rng.randint(0, 5))],
        "owner": None if rng.random() < 0.2 else {
            "login": word(_WORDS), "uid": rng.randint(1, 10**6),
            "roles": [{"role": word(_WORDS), "level": rng.randint(0, 9)}
                      for _ in range(rng.randint(0, 2))],
        },
        "matrix": [[rng.randint(0, 99) for _ in range(3)] for _ in range(rng.randint(0, 2))],
    }


def tokenize_json(text: str) -> list[Raw]:
    """Split a JSON text into raw tokens (the text must be valid JSON)."""
    out: list[Raw] = []
    for line_no, line in enumerate(text.split("\n"), 1):
        position = 0
        while position < len(line):
            match = _JSON_TOKEN.match(line, position)
            if match is None or match.end() == position:
                if line[position:].strip():
                    raise ValueError(f"not JSON at line {line_no}, column {position + 1}")
                break
            kind = match.lastgroup
            out.append((kind, match.group(kind), line_no, match.start(kind) + 1))
            position = match.end()
    return out


def json_document(min_tokens: int, seed: int = 7) -> list[Raw]:
    """A JSON document (an array of records, one per line) of at least ``min_tokens`` tokens."""
    rng = random.Random(seed)
    lines = []
    tokens = 2  # the brackets of the outer array
    while tokens < min_tokens:
        line = json.dumps(_record(rng, len(lines)))
        lines.append(line)
        tokens += len(tokenize_json(line)) + 1  # and a comma
    return tokenize_json("[\n" + ",\n".join(lines) + "\n]")


# --------------------------------------------------------------------------------------
# Random sentences of a grammar


def _heights(bnf) -> dict[str, int]:
    """Least derivation-tree height of each non-terminal (tokens count 0)."""
    inf = float("inf")
    height = {head: inf for head in bnf.rules}
    changed = True
    while changed:
        changed = False
        for head, bodies in bnf.rules.items():
            for body in bodies:
                h = 1 + max((height.get(s, 0) for s in body), default=0)
                if h < height[head]:
                    height[head] = h
                    changed = True
    if inf in height.values():
        raise ValueError(f"{bnf.name}: a non-terminal derives no sentence")
    return height


def random_sentence(bnf, rng: random.Random, depth: int) -> list[str]:
    """Token types of a random sentence: free choices down to ``depth``, then the shortest
    ways out, so every sentence is finite."""
    height = _heights(bnf)

    def body_height(body):
        return max((height.get(s, 0) for s in body), default=0)

    shortest = {head: [b for b in bodies if body_height(b) + 1 == height[head]]
                for head, bodies in bnf.rules.items()}
    out: list[str] = []
    stack = [(bnf.start, 0)]
    while stack:
        symbol, level = stack.pop()
        if symbol in bnf.token_set:
            out.append(symbol)
            continue
        choices = bnf.rules[symbol] if level < depth else shortest[symbol]
        body = rng.choice(choices)
        stack.extend((s, level + 1) for s in reversed(body))
    return out


def sentences(bnf, count: int, seed: int = 11, depth: int = 12,
              max_tokens: int = 400) -> list[list[Raw]]:
    """``count`` random sentences of at most ``max_tokens`` tokens each, as raw tokens."""
    rng = random.Random(seed)
    out = []
    while len(out) < count:
        kinds = random_sentence(bnf, rng, rng.randint(2, depth))
        if len(kinds) <= max_tokens:
            out.append(as_raw(kinds))
    return out


def mutations(bnf, sentence: list[Raw], count: int, seed: int = 13) -> list[list[Raw]]:
    """Token sequences near ``sentence``: one token dropped, doubled or replaced."""
    rng = random.Random(seed)
    kinds = [raw[0] for raw in sentence]
    out = []
    for _ in range(count):
        mutated = list(kinds)
        at = rng.randrange(len(mutated))
        what = rng.randrange(3)
        if what == 0:
            del mutated[at]
        elif what == 1:
            mutated.insert(at, mutated[at])
        else:
            mutated[at] = rng.choice(bnf.tokens)
        out.append(as_raw(mutated))
    return out


def as_raw(kinds: list[str]) -> list[Raw]:
    return [(kind, kind.lower(), 1, column) for column, kind in enumerate(kinds, 1)]
