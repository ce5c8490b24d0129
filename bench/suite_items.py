"""LR items and states: the values parser construction creates by the thousand.

Workloads build items and states through their host constructors over a synthetic
grammar and fill host sets with them, the way a closure or a canonical collection does.
"""

from __future__ import annotations

from bench.common import Result, median_time

SUITE = "items"


def _workloads():
    from tavrik.common.types import Symbol
    from tavrik.parser.kestrafe import LR1Item
    from tavrik.parser.orrimet import LALRItem
    from tavrik.parser.veskol import LR0Item, LR0State

    heads = [Symbol(f"N{i}") for i in range(40)]
    terms = [Symbol(f"t{i}", True) for i in range(20)]
    bodies = [[(heads + terms)[(i * 7 + k * 3) % 60] for k in range(1 + i % 6)] for i in range(200)]
    parts = [(heads[i % 40], b[:d], b[d:]) for i, b in enumerate(bodies) for d in range(len(b) + 1)]
    lookahead_sets = [set(terms[j] for j in range(i % 5)) for i in range(len(parts))]

    def lr0():
        return [LR0Item(h, l, r) for h, l, r in parts]

    def lr1():
        return [LR1Item(h, l, r, terms[i % 20]) for i, (h, l, r) in enumerate(parts)]

    def lalr():
        return [LALRItem(h, l, r, s) for (h, l, r), s in zip(parts, lookahead_sets)]

    items = lr0()
    copies = lr0()

    def fill_sets():
        s = set(items)
        return sum(1 for c in copies if c in s)

    groups = [set(items[i:i + 12]) for i in range(0, len(items) - 12)]

    def states():
        return {LR0State(g, n) for n, g in enumerate(groups)}

    return [
        ("LR0Item constructor", lr0, len(parts)),
        ("LR1Item constructor", lr1, len(parts)),
        ("LALRItem constructor", lalr, len(parts)),
        ("item set fill and lookups", fill_sets, 2 * len(items)),
        ("LR0State constructor (12 items)", states, len(groups)),
    ]


def run(repeats: int) -> list[Result]:
    results = []
    for name, fn, count in _workloads():
        seconds = median_time(fn, repeats)
        results.append(Result(SUITE, name, seconds, info={"ops": count, "ns/op": round(seconds / count * 1e9)}))
    return results


if __name__ == "__main__":
    for r in run(5):
        print(f"{r.workload:36s} {r.info['ns/op']:6d} ns/op")
