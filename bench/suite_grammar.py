"""Grammar model workloads: building a grammar, FIRST/FOLLOW, identity, augmentation."""

from __future__ import annotations

import random

from bench.common import Result, median_time
from tavrik.common.types import Symbol
from tavrik.grammar.grammar import Grammar


def _rules(n_non_terminals: int, n_terminals: int, per_head: int, seed: int = 1):
    rnd = random.Random(seed)
    nts = [Symbol(f"N{i}") for i in range(n_non_terminals)]
    ts = [Symbol(f"t{i}", True) for i in range(n_terminals)]
    rules = []
    for head in nts:
        for _ in range(per_head):
            rules.append((head, tuple(rnd.choice(nts + ts) for _ in range(rnd.randint(1, 4)))))
    return nts, rules


def _build(nts, rules) -> Grammar:
    g = Grammar(nts[0], "$")
    for head, body in rules:
        g[head] += body
    return g


def run(repeats: int) -> list[Result]:
    nts, rules = _rules(400, 200, 5)
    out = [Result("grammar", f"build {len(rules)} productions with +=", median_time(lambda: _build(nts, rules), repeats))]

    state = {}

    def fresh():
        g = _build(nts, rules)
        state["g"] = g

    def first_follow():
        g = state["g"]
        g.first([nts[0]])
        for n in nts:
            g.follow(n)

    out.append(Result("grammar", "FIRST and FOLLOW of every non-terminal", median_time(first_follow, repeats, fresh)))
    out.append(Result("grammar", "identity (fresh)", median_time(lambda: state["g"].id, repeats, fresh)))
    out.append(Result("grammar", "augmentation", median_time(lambda: Grammar.AugmentGrammar(state["g"]), repeats, fresh)))
    return out
