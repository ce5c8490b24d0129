"""Conversions: automaton to regular expression (state elimination) and regular grammar to
minimal DFA.

Inputs are built untimed: the minimal DFAs of a table of patterns (compiled by the engine),
handed to each peer in its own form with the same states and transitions, and a
right-regular grammar of 10^3 non-terminals. A peer that is not installed is skipped.
"""

from __future__ import annotations

from bench.common import Result, median_time

SUITE = "conversions"
TARGET = 30.0  # minimum speed-up over automata-lib

def _patterns():
    """The regular-expression table of the regex suite, but for its last pattern, whose
    minimal DFA (512 states) has an expression far beyond any memory by state elimination
    (ours refuses it with ValueError past 10^7 characters, before writing anything)."""
    from bench.suite_regex import PATTERNS
    return [(name, ours) for name, ours, *_ in PATTERNS if not name.startswith("(a|b)*a(a|b)")]


def _peers():
    peers = {}
    try:
        import automata.fa.dfa as adfa
        import automata.fa.gnfa as agnfa
        import automata.fa.nfa as anfa
        peers["automata-lib"] = (adfa, agnfa, anfa)
    except ImportError:
        pass
    try:
        import pyformlang.finite_automaton as pfa
        peers["pyformlang"] = pfa
    except ImportError:
        pass
    return peers


def _table(dfa):
    """(states, alphabet, transitions {state: {symbol: target}}, start, finals) of a DFA, its
    symbols renamed to letters (U+0100 on: the peers write symbols into their expressions
    verbatim and refuse operator characters)."""
    rename = {x: chr(0x100 + i) for i, x in enumerate(sorted(dfa.alphabet))}
    states = list(dfa._states_by_id)
    trans = {s: {} for s in states}
    for (s, x), t in dfa.transition_function.items():
        trans[s][rename[x]] = t
    return states, set(rename.values()), trans, dfa.start_state.id, {s.id for s in dfa.finals}


# ----- automaton -> regular expression ----------------------------------------------------

ROUNDS = 3  # passes over the table per timed call (one pass takes about a millisecond)


def _pyformlang_dfa(pfa, table):
    st, al, tr, s0, fin = table
    d = pfa.DeterministicFiniteAutomaton()
    for s, m in tr.items():
        for x, t in m.items():
            d.add_transition(pfa.State(s), pfa.Symbol(x), pfa.State(t))
    d.add_start_state(pfa.State(s0))
    for f in fin:
        d.add_final_state(pfa.State(f))
    return d


def bench_get_regex(repeats, peers):
    from tavrik.regex.engine import RegexEngine
    patterns = _patterns()
    dfas = [RegexEngine.Parse(p) for _, p in patterns]
    texts = [RegexEngine.GetRegex(d) for d in dfas]  # also builds the host views once

    def ours(automata):
        return lambda: [RegexEngine.GetRegex(d) for _ in range(ROUNDS) for d in automata]

    result = {"ours": median_time(ours(dfas), repeats)}
    info = {"patterns": len(patterns), "rounds": ROUNDS, "states": sum(len(d.states) for d in dfas),
            "text_chars": sum(map(len, texts))}
    tables = [_table(d) for d in dfas]
    peer_repeats = max(1, repeats // 2)
    if "automata-lib" in peers:
        adfa, agnfa, _ = peers["automata-lib"]
        theirs = [adfa.DFA(states=set(st), input_symbols=al, transitions=tr, initial_state=s0,
                           final_states=fin, allow_partial=True)
                  for st, al, tr, s0, fin in tables]
        result["automata-lib"] = median_time(
            lambda: [agnfa.GNFA.from_dfa(d).to_regex() for _ in range(ROUNDS) for d in theirs], peer_repeats)
    rows = [Result(SUITE, "GetRegex of the minimal DFAs of the regex table (%d patterns), %d rounds" % (len(patterns), ROUNDS),
                   result.pop("ours"), peers=result, targets={"automata-lib": TARGET}, info=info)]
    if "pyformlang" in peers:
        # pyformlang's elimination grows steeply with the states (two minutes for a 16-state
        # DFA of 3 symbols): its row keeps the DFAs of at most 10 states and runs one round.
        pfa = peers["pyformlang"]
        keep = [i for i, d in enumerate(dfas) if len(d.states) <= 10]
        theirs = [_pyformlang_dfa(pfa, tables[i]) for i in keep]
        mine = [dfas[i] for i in keep]
        sub = {"ours": median_time(lambda: [RegexEngine.GetRegex(d) for d in mine], repeats),
               "pyformlang": median_time(lambda: [d.to_regex() for d in theirs], peer_repeats)}
        rows.append(Result(SUITE, "GetRegex of the %d smaller DFAs, 1 round" % len(keep), sub.pop("ours"),
                           peers=sub, info={"patterns": len(keep)}))
    return rows


# ----- regular grammar -> minimal DFA -----------------------------------------------------

def grammar_rules(n):
    """A right-regular grammar over {a, b, c, d, e, f}: N_i -> a N_i+1 | b N_2i, N_i -> c on
    every third and epsilon on every seventh non-terminal, and on every tenth a pair that is
    split, N_i -> d X_i | d Y_i with X_i -> e N_i+1 and Y_i -> f N_i+1. (head, body) pairs of
    texts; a body is () for epsilon, (a,) or (a, B)."""
    rules = []
    for i in range(n):
        h = "N%d" % i
        rules.append((h, ("a", "N%d" % ((i + 1) % n))))
        rules.append((h, ("b", "N%d" % ((2 * i) % n))))
        if i % 3 == 0:
            rules.append((h, ("c",)))
        if i % 7 == 0:
            rules.append((h, ()))
        if i % 10 == 0:
            rules.append((h, ("d", "X%d" % i)))
            rules.append((h, ("d", "Y%d" % i)))
            rules.append(("X%d" % i, ("e", "N%d" % ((i + 1) % n))))
            rules.append(("Y%d" % i, ("f", "N%d" % ((i + 1) % n))))
    return rules


def bench_get_automaton(repeats, peers):
    n = 840  # with the split pairs' own non-terminals: 1008
    rules = grammar_rules(n)
    from tavrik.common.types import Symbol
    from tavrik.grammar.grammar import Grammar
    from tavrik.regex.engine import RegexEngine
    nts = {}
    for head, body in rules:
        nts.setdefault(head, Symbol(head))
    ts = {x: Symbol(x, True) for x in "abcdef"}
    eps = Symbol("epsilon", True, True)
    g = Grammar(nts["N0"])
    for head, body in rules:
        if not body:
            g[nts[head]] += (eps,)
        elif len(body) == 1:
            g[nts[head]] += (ts[body[0]],)
        else:
            g[nts[head]] += (ts[body[0]], nts.setdefault(body[1], Symbol(body[1])))
    result = {"ours": median_time(lambda: RegexEngine.GetAutomaton(g), repeats)}
    info = {"non_terminals": len(nts), "productions": len(rules),
            "dfa_states": len(RegexEngine.GetAutomaton(g).states)}
    if "automata-lib" in peers:
        adfa, _, anfa = peers["automata-lib"]

        def theirs():
            # the same construction in the peer: one state per non-terminal and a final one
            trans = {head: {} for head in nts}
            trans["final"] = {}
            for head, body in rules:
                src = trans[head]
                if not body:
                    src.setdefault("", set()).add("final")
                elif len(body) == 1:
                    src.setdefault(body[0], set()).add("final")
                else:
                    src.setdefault(body[0], set()).add(body[1])
            nfa = anfa.NFA(states=set(trans), input_symbols=set("abcdef"), transitions=trans,
                           initial_state="N0", final_states={"final"})
            return adfa.DFA.from_nfa(nfa, minify=True)

        result["automata-lib"] = median_time(theirs, max(1, repeats // 2))
        info["automata-lib_dfa_states"] = len(theirs().states)
    return Result(SUITE, "GetAutomaton of a right-regular grammar (10^3 non-terminals)", result.pop("ours"),
                  peers=result, targets={"automata-lib": TARGET}, info=info)


def run(repeats: int) -> list[Result]:
    peers = _peers()
    return [*bench_get_regex(repeats, peers), bench_get_automaton(repeats, peers)]


if __name__ == "__main__":
    for r in run(3):
        ratios = ", ".join(f"{p}: {r.ratio(p):.1f}x" for p in r.peers)
        print(f"{r.workload}: ours {r.ours * 1000:.2f} ms; {ratios}; {r.info}")
        for miss in r.misses():
            print("  MISS", miss)
