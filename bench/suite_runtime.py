"""The parser runtime's one-token step.

Two workloads over hand-written SLR tables: a stream of shifts (the bare per-token cost of
the step) and sums `id + id + ...` of the grammar E -> E + T | T, T -> id, where every
token also causes reductions that call the client's reductors. The peer "python" is the
same table-driven loop written in plain host code over the same tables and reductors (its
reductors get a list slice in place of the node window), so the figures show what the
step costs on top of the client's own reductors.
"""

# No postponed annotations here: reductor registration compares the annotation objects.

from bench.common import Result, median_time

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.parser.parser import BottomUpParser

N_TOKENS = 100_000


class _Kind(TokenType):
    WORD = "WORD"
    INVALID_TOKEN = "INVALID_TOKEN"


def _host_parse(goto, action, reductors, tokens):
    """A plain host LR driver: the baseline a pure-host parser pays per token."""
    states, nodes = [0], []
    goto_n = {(int(s[1:]), sym): int(t[1:]) for (s, sym), t in goto.items()}
    action_n = {(int(s[1:]), sym): e for (s, sym), e in action.items()}
    for token in tokens:
        entry = action_n.get((states[-1], token.symbol))
        while entry[0] == "REDUCE":
            p = entry[1]
            n = len(p.production)
            node = reductors[p](nodes[len(nodes) - n:])
            del nodes[len(nodes) - n:]
            del states[len(states) - n:]
            nodes.append(node)
            states.append(goto_n[(states[-1], p.head)])
            entry = action_n.get((states[-1], token.symbol))
        if entry[0] == "SHIFT":
            states.append(goto_n[(states[-1], token.symbol)])
            nodes.append(token)
        elif entry[0] == "ACCEPT":
            return nodes[-1]
    return None


def run(repeats: int) -> list[Result]:
    results = []
    a, eof = Symbol("a", True), Symbol("$", True)

    # Shifts only: I0 --a--> I0, ACCEPT on $.
    goto = {("I0", a): "I0"}
    action = {("I0", a): ("SHIFT", "I0"), ("I0", eof): ("ACCEPT", None)}
    tokens = [Token("a", _Kind.WORD, a, 1, i + 1) for i in range(N_TOKENS)]
    tokens.append(Token("", _Kind.WORD, eof, 1, N_TOKENS + 1))
    parser = BottomUpParser("I0", goto, action)

    def ours_shift():
        parser.reset()
        return parser.parse(tokens)

    def host_shift():
        return _host_parse(goto, action, {}, tokens)

    ours = median_time(ours_shift, repeats)
    peer = median_time(host_shift, repeats)
    results.append(Result("runtime", "shift 1e5 tokens", ours, {"python": peer},
                          info={"tokens/s": round(len(tokens) / ours)}))

    try:
        from tavrik.grammar.grammar import Production
    except ImportError:  # the grammar module is not built in this tree
        return results

    E, T = Symbol("E"), Symbol("T")
    plus, ident = Symbol("+", True), Symbol("id", True)
    add, single, leaf = Production(E, [E, plus, T]), Production(E, [T]), Production(T, [ident])
    goto = {("I0", E): "I1", ("I0", T): "I2", ("I0", ident): "I3",
            ("I1", plus): "I4", ("I4", T): "I5", ("I4", ident): "I3"}
    action = {key: ("SHIFT", target) for key, target in goto.items()}
    action[("I1", eof)] = ("ACCEPT", None)
    for t in (plus, eof):
        action[("I2", t)] = ("REDUCE", single)
        action[("I3", t)] = ("REDUCE", leaf)
        action[("I5", t)] = ("REDUCE", add)

    def first(view: ASTListView) -> AST:
        return view[0]

    reductors = {add: first, single: first, leaf: first}
    tokens = []
    for i in range(N_TOKENS // 2):
        tokens.append(Token("x", _Kind.WORD, ident, 1, 2 * i + 1))
        tokens.append(Token("+", _Kind.WORD, plus, 1, 2 * i + 2))
    tokens[-1] = Token("", _Kind.WORD, eof, 1, N_TOKENS)
    parser = BottomUpParser("I0", goto, action)
    for p, r in reductors.items():
        parser[p] = r

    def ours_expr():
        parser.reset()
        return parser.parse(tokens)

    def host_expr():
        return _host_parse(goto, action, reductors, tokens)

    assert ours_expr() is not None and host_expr() is not None
    ours = median_time(ours_expr, repeats)
    peer = median_time(host_expr, repeats)
    results.append(Result("runtime", "sum of 5e4 ids (1.5e5 reductions)", ours, {"python": peer},
                          info={"tokens/s": round(len(tokens) / ours)}))
    return results


if __name__ == "__main__":
    for r in run(5):
        print(f"{r.workload}: ours {r.ours * 1e3:.2f} ms, python {r.peers['python'] * 1e3:.2f} ms, "
              f"{r.ratio('python'):.1f}x, {r.info}")
