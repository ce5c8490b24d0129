"""Regular expressions compiled to minimal DFAs, against interegular and automata-lib.

Each row compiles one realistic pattern to a minimal DFA and reads its state count (so a
result held natively by the automaton module is built before the clock stops). The peers
compile the same language written in their own syntax. A last row times the import of
`tavrik.regex.engine`, which builds the notation's LALR(1) parser and lexer at load, in a
fresh interpreter whose other tavrik modules are already loaded; its limit is the time
interegular takes to compile the whole table.

The scaling rows compile inputs that a lexer configuration can hand over (a long literal,
an alternation of many keywords, one character under many nested stars) at two sizes, so
that the growth of the cost with the length of the text stays visible: "growth" is the time
at the larger size over the time at the smaller one (2 for linear work, 4 for quadratic, 8
for cubic when the size doubles). They carry no target: interegular is timed on the literals
and the alternations for scale only. The literal and the nesting rows also show their hash
floor (see below) and `over_floor`, our compile time over it: every intermediate automaton of
such a pattern is named by digests over its whole description, so the floor itself grows with
the square (the literal) or the cube (the nesting) of the length, and `over_floor` is what an
implementation of these ids can still take away. The alternation rows show beside it
`words_automaton_ms`, the time of the same keywords as one word automaton
(`get_words_automaton`, made deterministic and minimal), the road a keyword list should take.

Every pattern row also shows the hash floor of its compile: each state id of the minimal DFA
is a SHA-256 digest of a text that names other ids (subset and merged states name their
members, copies of union and concatenation name their operand's identity, itself a digest of
the operand's whole description), and the returned states hash their ids. The row traces
one compile (`tavrik.regex._hashprobe`), keeps the distinct texts that the returned
automaton depends on (its ids, the hashes of its states and of the states in their values,
and, transitively, every digest named inside those texts), and times hashing just those
texts with the library's own hasher, once each and with shared prefixes hashed once
(`hash_floor_us`: the faster of the two; `floor_share`: its part of our compile time).
`ceiling_x` is interegular's time over that floor: no implementation of these ids can be
faster than interegular by more than that, so the 30x target is out of reach wherever it is
below 30. Digests remembered from earlier compiles (the bracket and large-set memo of the
node automata) are not hashed again and are left out (`memo_digests`); a first compile of a
pattern hashes them too.

Two rows compile patterns whose automaton part is trivial, so that the regex side's own
share (lexing, parsing with the reductors, the walk, the node automata) stays visible apart
from the automaton algebra; they carry no target either.
"""

from __future__ import annotations

import hashlib
import itertools
import re
import statistics
import subprocess

from bench.common import Result, child_command, median_time

SUITE = "regex"
TARGET = 30.0  # minimum speed-up over interegular

KEYWORDS = ("False None True and as assert async await break class continue def del elif else except "
            "finally for from global if import in is lambda nonlocal not or pass raise").split()

# (row, our notation, Python's re syntax for interegular, automata-lib's syntax or None)
PATTERNS = [
    ("identifier", r"[a-zA-Z_][a-zA-Z0-9_]*", r"[a-zA-Z_][a-zA-Z0-9_]*", "[a-zA-Z_][a-zA-Z0-9_]*"),
    ("integer", r"[\+\-]?\d+", r"[+\-]?\d+", None),
    ("decimal", r"[\+\-]?\d+\.\d+([eE][\+\-]?\d+)?", r"[+\-]?\d+\.\d+([eE][+\-]?\d+)?", None),
    ("quoted string with escapes", r'"([^\"]|\\S)*"', r'"([^\\"]|\\[!-~])*"', None),
    ("e-mail-like", r"[a-zA-Z0-9\._%\+\-]+@[a-zA-Z0-9\.\-]+\.[a-zA-Z]{2,6}",
     r"[a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,6}", None),
    ("date", r"\d{4,4}\-\d{2,2}\-\d{2,2}", r"\d{4}-\d{2}-\d{2}", None),
    ("keyword alternation (30 words)", "|".join(KEYWORDS), "|".join(KEYWORDS), "|".join(KEYWORDS)),
    ("(a|b)*a(a|b){8}", "(a|b)*a(a|b){8,8}", "(a|b)*a(a|b){8}", "(a|b)*a(a|b){8}"),
]


def _peers():
    peers = {}
    try:
        import interegular
        peers["interegular"] = interegular
    except ImportError:
        pass
    try:
        from automata.fa.dfa import DFA
        from automata.fa.nfa import NFA
        peers["automata-lib"] = (NFA, DFA)
    except ImportError:
        pass
    return peers


def _automata_lib(peers, pattern, repeats):
    NFA, DFA = peers["automata-lib"]
    symbols = set(pattern) - set("()[]{}|*+?-,") | set("0123456789")
    if "a-z" in pattern:
        symbols |= set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_")

    def compile_():
        return len(DFA.from_nfa(NFA.from_regex(pattern, input_symbols=symbols), minify=True).states)

    compile_()  # refused syntax raises here, outside the timing
    return median_time(compile_, repeats)


_HEX_RUN = re.compile(rb"[0-9a-f]{64,}")


def _returned_states(dfa):
    """Every State the compile returns: the DFA's states and, recursively, those in their values."""
    out, seen, stack = [], set(), list(dfa.states)
    while stack:
        s = stack.pop()
        if id(s) in seen:
            continue
        seen.add(id(s))
        out.append(s)
        if isinstance(s.value, (set, frozenset)):
            stack.extend(s.value)
    return out


def floor_texts(pattern):
    """The distinct texts whose SHA-256 digests one compile of `pattern` must compute (see the
    module's docstring), and the number of digests named in them that the compile did not
    hash (remembered from earlier compiles). None when the probe module is not built."""
    try:
        from tavrik.regex import _hashprobe
    except ImportError:
        return None
    from tavrik.regex.engine import RegexEngine

    def compile_():
        dfa = RegexEngine.Parse(pattern)
        return dfa, _returned_states(dfa)

    (dfa, states), traced = _hashprobe._trace(compile_)
    producer = {}
    for text in traced:
        producer.setdefault(hashlib.sha256(text).hexdigest().encode(), text)
    # roots: the digests of the returned ids, and the id texts that the returned states hash
    work = [producer[s.id.encode()] for s in dfa.states if s.id.encode() in producer]
    work += [s.id.encode() for s in states]
    need, remembered = set(), set()
    while work:
        text = work.pop()
        if text in need:
            continue
        need.add(text)
        for run_ in _HEX_RUN.finditer(text):
            hexes = run_.group()
            found = False
            for j in range(len(hexes) - 63):
                p = producer.get(hexes[j:j + 64])
                if p is not None:
                    work.append(p)
                    found = True
            if not found and len(hexes) % 64 == 0:
                remembered.update(hexes[j:j + 64] for j in range(0, len(hexes), 64))
    return sorted(need), len(remembered)


def hash_floor(pattern, repeats):
    """(seconds, info) of hashing the floor texts of `pattern`, or None without the probe."""
    got = floor_texts(pattern)
    if got is None:
        return None
    from tavrik.regex import _hashprobe

    texts, remembered = got
    n = max(5, repeats)
    each = statistics.median(_hashprobe._hash_each(texts)[0] for _ in range(n))
    shared = statistics.median(_hashprobe._hash_shared(texts)[0] for _ in range(n))
    seconds = min(each, shared)
    return seconds, {"floor_digests": len(texts), "floor_kB": round(sum(map(len, texts)) / 1000, 1),
                     "memo_digests": remembered}


def bench_pattern(row, ours_text, re_text, alib_text, repeats, peers):
    from tavrik.regex.engine import RegexEngine

    def ours():
        return len(RegexEngine.Parse(ours_text).states)

    info = {"minimal_states": ours()}
    result = {"ours": median_time(ours, repeats)}
    if "interegular" in peers:
        ig = peers["interegular"]
        result["interegular"] = median_time(lambda: len(ig.parse_pattern(re_text).to_fsm().reduce().states), repeats)
    floor = hash_floor(ours_text, repeats)
    if floor is not None:
        seconds, more = floor
        info["hash_floor_us"] = round(seconds * 1e6, 1)
        info.update(more)
        if result["ours"] > 0:
            info["floor_share"] = f"{seconds / result['ours']:.0%}"  # of our compile time
        if "interegular" in result and seconds > 0:
            info["ceiling_x"] = round(result["interegular"] / seconds, 1)
    if "automata-lib" in peers and alib_text is not None:
        try:
            result["automata-lib"] = _automata_lib(peers, alib_text, max(1, repeats // 2))
        except Exception as exc:  # a construct its syntax does not have
            info["automata-lib"] = f"refused: {type(exc).__name__}"
    return Result(SUITE, f"compile: {row}", result.pop("ours"), peers=result,
                  targets={"interegular": TARGET} if "interegular" in result else {}, info=info)


_IMPORT_PROBE = """
import time
import tavrik.lexer.dumarel, tavrik.parser.sholvar, tavrik.analysis.visitor, tavrik.automaton.automaton
start = time.perf_counter()
import tavrik.regex.engine
print(time.perf_counter() - start)
"""


def bench_import(repeats, interegular_table):
    times = []
    for _ in range(max(3, repeats)):
        out = subprocess.run(child_command(_IMPORT_PROBE), capture_output=True, text=True, check=True)
        times.append(float(out.stdout.strip()))
    times.sort()
    limits = {"ours": interegular_table} if interegular_table else {}
    return Result(SUITE, "import of tavrik.regex.engine (parser and lexer built at load)", times[len(times) // 2],
                  limits=limits, info={"interegular_whole_table_s": interegular_table})


def keywords(n):
    """n distinct lowercase keywords of 3 to 7 letters, the same in every run."""
    words = ("".join(t) for k in range(3, 8) for t in itertools.product("etaoinshrdlu", repeat=k))
    return list(itertools.islice(words, 0, 7 * n, 7))


# (row, our notation at size n, Python's re syntax at size n or None, the two sizes, whether
# the row shows its hash floor, the keywords at size n for a word automaton or None)
SCALING = [
    ("literal of n characters", lambda n: "ab" * (n // 2), lambda n: "ab" * (n // 2), (200, 400), True, None),
    ("alternation of n keywords", lambda n: "|".join(keywords(n)), lambda n: "|".join(keywords(n)), (250, 500),
     False, keywords),
    ("one character under n nested stars", lambda n: "a" + "*" * n, None, (50, 100), True, None),
]


def bench_scaling(row, ours_of, re_of, sizes, floor, words_of, repeats, peers):
    from tavrik.regex.engine import RegexEngine

    results, times = [], []
    reps = max(1, min(repeats, 3))
    for n in sizes:
        text = ours_of(n)
        ours = median_time(lambda: len(RegexEngine.Parse(text).states), reps)
        times.append(ours)
        result = {}
        if re_of is not None and "interegular" in peers:
            ig = peers["interegular"]
            re_text = re_of(n)
            result["interegular"] = median_time(lambda: len(ig.parse_pattern(re_text).to_fsm().reduce().states), reps)
        info = {"n": n}
        if len(times) == 2:
            info["growth"] = round(times[1] / times[0], 2) if times[0] > 0 else None
        if floor:
            got = hash_floor(text, reps)
            if got is not None:
                seconds, more = got
                info["hash_floor_us"] = round(seconds * 1e6, 1)
                info["floor_kB"] = more["floor_kB"]
                if seconds > 0:
                    info["over_floor"] = round(ours / seconds, 2)
        if words_of is not None:
            from tavrik.automaton.automaton import get_words_automaton

            words = words_of(n)
            info["words_automaton_ms"] = round(
                median_time(lambda: len(get_words_automaton(words).to_deterministic().minimize().states), reps) * 1e3, 2)
        results.append(Result(SUITE, f"scaling: {row}, n={n}", ours, peers=result, info=info))
    return results


# Patterns whose automaton part is trivial (one character set, no operator of the algebra):
# their compile time is the regex side's own share (lexing, parsing with the reductors, the
# walk, the size check, the node automata), shown per token of the pattern.
OWN_SHARE = [
    ("regex side's own share: 26 listed characters", "[abcdefghijklmnopqrstuvwxyz]",
     "[abcdefghijklmnopqrstuvwxyz]"),
    ("regex side's own share: one character in 10 groups", "((((((((((a))))))))))", "((((((((((a))))))))))"),
]


def bench_own_share(row, ours_text, re_text, repeats, peers):
    from tavrik.regex.engine import RegexEngine
    import tavrik.regex.engine as engine

    engine.lexer.load_text(ours_text)
    tokens = len(list(engine.lexer.tokens)) + 1  # and the end token

    def ours():
        return len(RegexEngine.Parse(ours_text).states)

    info = {"minimal_states": ours(), "tokens": tokens}
    t = median_time(ours, repeats)
    info["us_per_token"] = round(t / tokens * 1e6, 3)
    result = {}
    if "interegular" in peers:
        ig = peers["interegular"]
        result["interegular"] = median_time(lambda: len(ig.parse_pattern(re_text).to_fsm().reduce().states), repeats)
    return Result(SUITE, f"compile: {row}", t, peers=result, info=info)


def run(repeats):
    peers = _peers()
    results = [bench_pattern(*p, repeats, peers) for p in PATTERNS]
    own = [bench_own_share(*p, repeats, peers) for p in OWN_SHARE]
    table = sum(r.peers.get("interegular", 0.0) for r in results) or None
    results.extend(own)
    for s in SCALING:
        results.extend(bench_scaling(*s, repeats, peers))
    results.append(bench_import(repeats, table))
    return results
