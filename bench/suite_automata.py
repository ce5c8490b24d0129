"""Finite automata: subset construction, minimisation, union and intersection, and a
regular-expression-like pipeline of the algebra.

Each workload builds its inputs untimed, then times the same operation in tavrik and in the
peers (automata-lib, pyformlang) in the same run. A peer that is not installed is skipped.
"""

from __future__ import annotations

import random

from bench.common import Result, median_time

SUITE = "automata"
TARGET = 30.0  # minimum speed-up over automata-lib


def _peers():
    peers = {}
    try:
        import automata.fa.dfa as adfa
        import automata.fa.nfa as anfa
        peers["automata-lib"] = (adfa, anfa)
    except ImportError:
        pass
    try:
        import pyformlang.finite_automaton as pfa
        peers["pyformlang"] = pfa
    except ImportError:
        pass
    return peers


# ----- the n-th symbol from the end is "a" ---------------------------------------------------

def nth_from_end_ours(n):
    from tavrik.automaton.automaton import NFA, State
    a = NFA("q0", None, {"a", "b"})
    q = [a.start_state] + [State(f"q{i}", None, i == n) for i in range(1, n + 1)]
    h = State("h", None)
    a.add_transition(q[0], q[0], "b")
    a.add_transition(q[0], h, "a")
    a.add_epsilon_transition(h, q[0])
    a.add_epsilon_transition(h, q[1])
    for i in range(1, n):
        a.add_transition(q[i], q[i + 1], "a")
        a.add_transition(q[i], q[i + 1], "b")
    return a


def nth_from_end_table(n):
    """(states, transitions as {state: {symbol: set of targets}}, start, finals)."""
    states = [f"q{i}" for i in range(n + 1)]
    trans = {s: {"a": set(), "b": set()} for s in states}
    trans["q0"]["a"] = {"q0", "q1"}
    trans["q0"]["b"] = {"q0"}
    for i in range(1, n):
        trans[f"q{i}"]["a"] = {f"q{i + 1}"}
        trans[f"q{i}"]["b"] = {f"q{i + 1}"}
    return states, trans, "q0", {f"q{n}"}


def bench_subset(repeats, peers):
    n = 12
    ours_nfa = nth_from_end_ours(n)
    result = {"ours": median_time(lambda: ours_nfa.to_deterministic(), repeats)}
    d = ours_nfa.to_deterministic()
    info = {"dfa_states": len(d.states)}
    states, trans, start, finals = nth_from_end_table(n)
    if "automata-lib" in peers:
        adfa, anfa = peers["automata-lib"]
        nfa = anfa.NFA(states=set(states), input_symbols={"a", "b"},
                       transitions={s: {x: set(t) for x, t in m.items()} for s, m in trans.items()},
                       initial_state=start, final_states=finals)
        result["automata-lib"] = median_time(lambda: adfa.DFA.from_nfa(nfa, minify=False), repeats)
    if "pyformlang" in peers:
        pfa = peers["pyformlang"]
        nfa = pfa.NondeterministicFiniteAutomaton()
        for s, m in trans.items():
            for x, ts in m.items():
                for t in ts:
                    nfa.add_transition(pfa.State(s), pfa.Symbol(x), pfa.State(t))
        nfa.add_start_state(pfa.State(start))
        for f in finals:
            nfa.add_final_state(pfa.State(f))
        result["pyformlang"] = median_time(lambda: nfa.to_deterministic(), repeats)
    return Result(SUITE, "subset construction, n-th symbol from the end (n=12)", result.pop("ours"),
                  peers=result, targets={"automata-lib": TARGET}, info=info)


# ----- minimisation of a 10^5-state DFA -------------------------------------------------------

def big_dfa_table(n):
    # a: i -> i+1, b: i -> 2i (mod n); accepting: multiples of 7
    trans = {i: {"a": (i + 1) % n, "b": (2 * i) % n} for i in range(n)}
    return trans, {i for i in range(n) if i % 7 == 0}


def bench_minimize(repeats, peers):
    n = 100_000
    trans, finals = big_dfa_table(n)
    from tavrik.automaton.automaton import DFA, State
    d = DFA("0", None, {"a", "b"}, True)
    st = [d.start_state] + [State(str(i), None, i in finals) for i in range(1, n)]
    for i, m in trans.items():
        for x, t in m.items():
            d.add_transition(st[i], st[t], x)
    result = {"ours": median_time(lambda: d.minimize(), repeats)}
    info = {"states": n, "minimal_states": len(d.minimize().states)}
    peer_repeats = 1
    if "automata-lib" in peers:
        adfa, _ = peers["automata-lib"]
        a = adfa.DFA(states=set(range(n)), input_symbols={"a", "b"}, transitions=trans, initial_state=0,
                     final_states=finals)
        result["automata-lib"] = median_time(lambda: a.minify(), peer_repeats)
    if "pyformlang" in peers:
        # pyformlang's minimisation grows quadratically (15 s at 2*10^4 states, minutes at
        # 10^5): it is left out of this row.
        info["pyformlang"] = "skipped (quadratic minimisation)"
    return Result(SUITE, "minimisation of a DFA with 10^5 states", result.pop("ours"), peers=result,
                  targets={"automata-lib": TARGET}, info=info)


# ----- union and intersection of word automata -----------------------------------------------

def word_lists(count):
    rng = random.Random(1234)
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice("abcd") for _ in range(rng.randint(4, 10))))
    words = sorted(words)
    rng.shuffle(words)
    half = count // 2
    # the two lists share a fifth of their words
    return words[:half], words[half - count // 10: count - count // 10]


def bench_union_intersection(repeats, peers):
    w1, w2 = word_lists(10_000)
    from tavrik.automaton.automaton import get_words_automaton
    a = get_words_automaton(w1).to_deterministic().minimize()
    b = get_words_automaton(w2).to_deterministic().minimize()

    def ours():
        (a | b).to_deterministic().minimize()
        (a & b).minimize()

    result = {"ours": median_time(ours, repeats)}
    info = {"words": len(w1) + len(w2), "union_states": len((a | b).to_deterministic().minimize().states),
            "intersection_states": len((a & b).minimize().states)}
    if "automata-lib" in peers:
        adfa, _ = peers["automata-lib"]
        x = adfa.DFA.from_finite_language({"a", "b", "c", "d"}, set(w1))
        y = adfa.DFA.from_finite_language({"a", "b", "c", "d"}, set(w2))
        result["automata-lib"] = median_time(lambda: (x | y, x & y), max(1, repeats // 2))
    if "pyformlang" in peers:
        # pyformlang needs more than a minute for the same operations on 200 words: it is
        # left out of this row.
        info["pyformlang"] = "skipped (over a minute at 200 words)"
    return Result(SUITE, "union and intersection of word automata (10^4 words)", result.pop("ours"),
                  peers=result, targets={"automata-lib": TARGET}, info=info)


# ----- a regular-expression-like pipeline -------------------------------------------------------

PIPELINE_SYMBOLS = "abcd"


def pipeline_words(count):
    rng = random.Random(4321)
    return ["".join(rng.choice(PIPELINE_SYMBOLS) for _ in range(rng.randint(1, 6))) for _ in range(count)]


def pipeline(words, word, union, concat, star, plus, opt, finish):
    """What a regular-expression compiler does with 200 words: groups of four become
    (w0|w1) w2* w3?, every third group repeated once or more; the groups are united, then
    made deterministic and minimal."""
    parts = []
    for i in range(0, len(words), 4):
        a = [word(w) for w in words[i:i + 4]]
        x = concat(concat(union([a[0], a[1]]), star(a[2])), opt(a[3]))
        parts.append(plus(x) if (i // 4) % 3 == 0 else x)
    return finish(union(parts))


def bench_pipeline(repeats, peers):
    words = pipeline_words(200)
    from tavrik.automaton.automaton import Automaton, get_word_automaton

    def finish(x):
        m = x.to_deterministic().minimize()
        m.transition_function  # the result is looked at: its host containers are built
        return m

    def ours():
        return pipeline(words, get_word_automaton, lambda xs: Automaton.Union(set(xs)), lambda x, y: x + y,
                        Automaton.KleeneStar, Automaton.PositiveClosure, Automaton.Optional, finish)

    result = {"ours": median_time(ours, repeats)}
    minimal = ours()
    info = {"words": len(words), "minimal_states": len(minimal.states)}
    if "automata-lib" in peers:
        adfa, anfa = peers["automata-lib"]
        symbols = frozenset(PIPELINE_SYMBOLS)

        def word(w):
            states = set(range(len(w) + 1))
            transitions = {i: {} for i in states}
            for i, ch in enumerate(w):
                transitions[i][ch] = {i + 1}
            return anfa.NFA(states=states, input_symbols=symbols, transitions=transitions, initial_state=0,
                            final_states={len(w)})

        def union(xs):
            out = xs[0]
            for x in xs[1:]:
                out = out.union(x)
            return out

        def peer():
            return pipeline(words, word, union, lambda x, y: x.concatenate(y), lambda x: x.kleene_star(),
                            lambda x: x.concatenate(x.kleene_star()), lambda x: x.option(),
                            lambda x: adfa.DFA.from_nfa(x, minify=True))

        info["automata-lib_minimal_states"] = len(peer().states)
        result["automata-lib"] = median_time(peer, max(1, repeats // 2))
    return Result(SUITE, "regex-like pipeline: 200 word automata, concatenation, union, closures, "
                         "subset construction, minimisation", result.pop("ours"), peers=result,
                  targets={"automata-lib": TARGET}, info=info)


# ----- building the host containers of a result held natively --------------------------------

def wide_nfa(n=9):
    """The n-th symbol from the end is "a", over the 100 printable characters: its minimal
    DFA has 2^n states and a complete table of 100 * 2^n transitions."""
    import string
    from tavrik.automaton.automaton import NFA, State
    symbols = sorted(set(string.printable))
    a = NFA("q0", None, set(symbols))
    q = [a.start_state] + [State(f"q{i}", None, i == n) for i in range(1, n + 1)]
    h = State("h", None)
    for x in symbols:
        a.add_transition(q[0], q[0], x)
    a.add_epsilon_transition(q[0], h)
    a.add_transition(h, q[1], "a")
    for i in range(1, n):
        for x in symbols:
            a.add_transition(q[i], q[i + 1], x)
    return a


class _Plain:
    __slots__ = ("id", "value", "is_accept")

    def __init__(self, id_, value, is_accept):
        self.id, self.value, self.is_accept = id_, value, is_accept


def bench_materialise(repeats, peers):
    """The minimal DFA of `wide_nfa` is made natively (untimed); the row times building its
    host containers on first access: the states with their digest ids and values (sets of
    the subset construction's States, themselves built with theirs), the states map and the
    table of 51,200 (id, symbol) keys. The host floor builds just the two maps in plain
    Python from ready ids, symbols and values: a class with slots per state, the states map
    and the table (no digests, no values' States)."""
    nfa = wide_nfa()
    pending = []

    def setup():
        pending.append(nfa.to_deterministic().minimize())

    def ours():
        return pending.pop()._trans_func

    result = {"ours": median_time(ours, repeats, setup=setup)}
    built = nfa.to_deterministic().minimize()
    ids = list(built._states_by_id)
    flags = [s.is_accept for s in built._states_by_id.values()]
    entries = [(f, x, t) for (f, x), t in built._trans_func.to_dict().items()]

    def floor():
        states = {i: _Plain(i, {i}, f) for i, f in zip(ids, flags)}
        table = {(f, x): t for f, x, t in entries}
        return states, table

    result["host floor (plain Python)"] = median_time(floor, repeats)
    info = {"states": len(ids), "transitions": len(entries)}
    return Result(SUITE, "building the host containers of a held result: minimal DFA of 512 states over 100 symbols",
                  result.pop("ours"), peers=result, info=info)


def run(repeats: int) -> list[Result]:
    peers = _peers()
    return [bench_subset(repeats, peers), bench_minimize(repeats, peers),
            bench_union_intersection(repeats, peers), bench_pipeline(repeats, peers),
            bench_materialise(repeats, peers)]


if __name__ == "__main__":
    for r in run(3):
        ratios = ", ".join(f"{p}: {r.ratio(p):.1f}x" for p in r.peers)
        print(f"{r.workload}: ours {r.ours * 1000:.1f} ms; {ratios}; {r.info}")
        for miss in r.misses():
            print("  MISS", miss)
