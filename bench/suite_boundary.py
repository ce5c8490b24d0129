"""The host boundary: what one call into the library costs against the host's own floor.

Workloads (ratios in one run; a row's "peer" is the host floor it is held against):

1. Grammar registration: ``g[A] += (body, reductor)`` on an attributed grammar against
   ``g[A] += body`` on a plain one, per production (the ANSI C grammar's productions); and
   building an attributed grammar with ``+=`` and then its LALR(1) parser, against Lark
   building the same grammar from its text (ANSI C, and a generated grammar of 100
   productions).
2. Nodes and views: a host subclass of ``AST`` built and given one attribute, against a plain
   host class doing the same; ``list(view)`` against the index comprehension; unpacking a
   three-node view against three index reads.
3. Calls: ``rule.check(token)`` on a passing token against the rule's own ``_check(text)``;
   ``strategy._get_selector(node)`` against ``dict.get``; ``LexicalError(...)`` against
   ``AST(...)``; ``DFA.has_transition(state, symbol)`` against ``dict.get`` with two
   arguments; ``Lexer.load_text(text)`` against a plain class's method setting four fields.
4. Parsing a 10^6-token JSON document with the cyclic collector on (as users run it):
   node-building reductors against Lark with ``__slots__`` nodes and with dict nodes;
   trivial reductors against Lark, counting the collections the parse triggers.

Micro-workloads time a loop of N calls on each side; the loop is the same on both sides.
"""

from __future__ import annotations

import gc
import statistics
import time

from bench.common import Result, median_time
from bench.grammars import Bnf, load
from bench.grammars import build
from bench.inputs import json_document

SUITE = "boundary"
N = 100_000


def _loop_time(fn, repeats: int) -> float:
    """Median time of one call of ``fn`` (which makes N calls), per call."""
    return median_time(fn, repeats) / N


def _mid_grammar(levels: int = 24) -> Bnf:
    """An operator-precedence cascade of 4 * levels + 4 productions, LALR(1) without conflicts."""
    rules: dict[str, tuple[tuple[str, ...], ...]] = {}
    tokens = ["ID", "NUM", "LP", "RP"]
    for i in range(levels):
        here, below = f"level{i}", (f"level{i + 1}" if i + 1 < levels else "atom")
        ops = [f"OP{i}A", f"OP{i}B", f"OP{i}C"]
        tokens += ops
        rules[here] = tuple((here, op, below) for op in ops) + ((below,),)
    rules["atom"] = (("ID",), ("NUM",), ("LP", "level0", "RP"), ("atom", "LP", "RP"))
    return Bnf("mid", tuple(tokens), "level0", rules)


# --------------------------------------------------------------------------------------
# 1. Grammar registration


def registration(repeats: int) -> list[Result]:
    t = build.tavrik()
    results = []
    bnf = load("c")
    form = build.TavrikForm(bnf)
    prods = [(form.symbols[h], form._body(b)) for h, b in bnf.productions]

    def reductor(view):
        return view[0]

    # Set by hand: this module's annotations are postponed (texts), which the check refuses.
    reductor.__annotations__ = {"view": t.ASTListView, "return": t.AST}

    def plain():
        g = t.Grammar(form.symbols[bnf.start])
        for head, body in prods:
            g[head] += body

    def attributed():
        g = t.AttributedGrammar(form.symbols[bnf.start])
        for head, body in prods:
            g[head] += (body, reductor)

    n = len(prods)
    ours = median_time(attributed, repeats) / n
    floor = median_time(plain, repeats) / n
    results.append(Result(SUITE, "attributed += per production (vs plain +=)", ours,
                          {"plain +=": floor}, targets={"plain +=": 1 / 1.5}, info={"productions": n}))

    for grammar in (bnf, _mid_grammar()):
        form = build.TavrikForm(grammar)
        text = build.lark_text(grammar)
        build.lark_parser(grammar, text=text)  # Lark builds its own notation's parser once

        def ours_build(form=form, grammar=grammar):
            t.Sholvar.clear_cache()
            g = t.AttributedGrammar(form.symbols[grammar.start])
            for head, body in grammar.productions:
                g[form.symbols[head]] += (form._body(body), reductor)
            return t.Sholvar.build_parser_from_attributed(g, t.ParserType.LALR1)

        ours = median_time(ours_build, repeats)
        lark = median_time(lambda: build.lark_parser(grammar, text=text), repeats)
        results.append(Result(SUITE, f"attributed grammar + LALR(1) parser: {grammar.name}", ours,
                              {"lark": lark}, targets={"lark": 50.0},
                              info={"productions": len(grammar.productions)}))
    return results


# --------------------------------------------------------------------------------------
# 2. Nodes and views


def nodes_and_views(repeats: int) -> list[Result]:
    t = build.tavrik()
    results = []
    E = t.Symbol("E")

    class Node(t.AST):
        pass

    class Plain:
        def __init__(self, symbol, line, column):
            self.symbol = symbol
            self.line = line
            self.column = column

    def ours_nodes():
        for i in range(N):
            n = Node(E, 1, 2)
            n.value = i

    def plain_nodes():
        for i in range(N):
            n = Plain(E, 1, 2)
            n.value = i

    results.append(Result(SUITE, "host subclass of AST, one attribute set (vs plain class)",
                          _loop_time(ours_nodes, repeats), {"plain class": _loop_time(plain_nodes, repeats)},
                          targets={"plain class": 1 / 1.1}))

    # A view as reductors see it: captured from a parse of three tokens.
    captured = []
    a, end = t.Symbol("a", True), t.Symbol("$", True)

    def keep(view):
        captured.append(view)
        return view[0]

    keep.__annotations__ = {"view": t.ASTListView, "return": t.AST}

    g = t.AttributedGrammar(E, "$")
    g[E] += ((a, a, a), keep)
    parser = t.Sholvar.build_parser_from_attributed(g, t.ParserType.LALR1)
    kind = t.TokenType("BoundaryTokens", [("INVALID_TOKEN", "INVALID_TOKEN"), ("A", "A")])
    parser.parse([t.Token("a", kind.A, a, 1, i) for i in (1, 2, 3)] + [t.Token("", kind.A, end, 1, 4)])
    view = captured[0]
    assert len(view) == 3

    def as_list():
        for _ in range(N):
            list(view)

    def comprehension():
        for _ in range(N):
            [view[i] for i in range(3)]

    def unpack():
        for _ in range(N):
            x, y, z = view

    def reads():
        for _ in range(N):
            x = view[0]
            y = view[1]
            z = view[2]

    results.append(Result(SUITE, "list(view) of 3 nodes (vs index comprehension)", _loop_time(as_list, repeats),
                          {"comprehension": _loop_time(comprehension, repeats)}, targets={"comprehension": 1.0}))
    results.append(Result(SUITE, "unpack a 3-node view (vs three index reads)", _loop_time(unpack, repeats),
                          {"3 reads": _loop_time(reads, repeats)}, targets={"3 reads": 0.5}))
    return results


# --------------------------------------------------------------------------------------
# 3. Calls


def calls(repeats: int) -> list[Result]:
    from tavrik.analysis.context import Context
    from tavrik.analysis.error import LexicalError
    from tavrik.analysis.lexical import LexicalRule
    from tavrik.analysis.visitor import ASTChildrenSelector, TraversalStrategy

    t = build.tavrik()
    results = []

    class Rule(LexicalRule):
        def _check(self, text):
            return True

    kind = t.TokenType("CallTokens", [("INVALID_TOKEN", "INVALID_TOKEN"), ("W", "W")])
    token = t.Token("word", kind.W, t.Symbol("w", True), 1, 1)
    rule = Rule("never")

    def checks():
        for _ in range(N):
            rule.check(token)

    def own_checks():
        for _ in range(N):
            rule._check("word")

    results.append(Result(SUITE, "rule.check, passing token (vs rule._check(text))", _loop_time(checks, repeats),
                          {"_check": _loop_time(own_checks, repeats)}, targets={"_check": 1 / 1.5}))

    class Selector(ASTChildrenSelector):
        def select_children(self, ast, context):
            return []

    Selector.select_children.__annotations__ = {"context": Context}

    strategy = TraversalStrategy(Context)
    selector = Selector(Context)
    strategy.add_selector(t.AST, selector)
    node = t.AST(t.Symbol("n"), 1, 1)
    table = {t.AST: selector}

    def selectors():
        for _ in range(N):
            strategy._get_selector(node)

    def gets():
        for _ in range(N):
            table.get(t.AST)

    results.append(Result(SUITE, "strategy._get_selector (vs dict.get)", _loop_time(selectors, repeats),
                          {"dict.get": _loop_time(gets, repeats)}, targets={"dict.get": 1 / 1.5}))

    symbol = t.Symbol("x")

    def errors():
        for _ in range(N):
            LexicalError("bad", 1, 2)

    def nodes():
        for _ in range(N):
            t.AST(symbol, 1, 2)

    results.append(Result(SUITE, "LexicalError(...) (vs AST(...))", _loop_time(errors, repeats),
                          {"AST()": _loop_time(nodes, repeats)}, targets={"AST()": 0.25}))

    result = Result(SUITE, "DFA.has_transition, two arguments (vs dict.get(k, d))", None,
                    targets={"dict.get": 0.5})
    table2 = {"q": 1}

    def gets2():
        for _ in range(N):
            table2.get("q", None)

    result.peers["dict.get"] = _loop_time(gets2, repeats)
    try:
        from tavrik.automaton.automaton import DFA, State

        dfa = DFA("s", None, {"a"})
        q0 = dfa.start_state
        dfa.add_transition(q0, State("t", None, True), "a")

        def transitions():
            for _ in range(N):
                dfa.has_transition(q0, "a")

        result.ours = _loop_time(transitions, repeats)
    except Exception as exc:  # reported on the row rather than stopping the suite
        result.error = f"{type(exc).__name__}: {exc}"
    results.append(result)

    # A lexer operation bound declaratively, against a plain host class's method doing the
    # same work (four fields set).
    from tavrik.lexer.lexer import Lexer

    def symbol_fn(type_, text):
        return t.Symbol("w", True)

    lexer = Lexer(symbol_fn, " ", False)

    class PlainLexer:
        def load_text(self, text):
            self.text = text
            self.line = 1
            self.column = 1
            self.position = 0

    plain_lexer = PlainLexer()

    def loads():
        for _ in range(N):
            lexer.load_text("word")

    def plain_loads():
        for _ in range(N):
            plain_lexer.load_text("word")

    results.append(Result(SUITE, "Lexer.load_text (vs a plain class's method)", _loop_time(loads, repeats),
                          {"plain method": _loop_time(plain_loads, repeats)}, targets={"plain method": 1 / 1.2}))
    return results


# --------------------------------------------------------------------------------------
# 4. Parsing with the collector on


def _with_collector(fn, repeats: int) -> tuple[float, int]:
    """Median time of ``fn()`` with the cyclic collector on, and the collections it triggered
    in the median run."""
    runs = []
    started = []

    def count(phase, info):
        if phase == "start":
            started.append(info["generation"])

    for _ in range(max(1, repeats)):
        gc.collect()
        gc.enable()
        started.clear()
        gc.callbacks.append(count)
        try:
            begin = time.perf_counter()
            result = fn()
            runs.append((time.perf_counter() - begin, len(started)))
        finally:
            gc.callbacks.remove(count)
        del result
    runs.sort()
    return runs[len(runs) // 2]


def parsing(repeats: int) -> list[Result]:
    t = build.tavrik()
    bnf = load("json")
    raw = json_document(10**6)
    n = len(raw)
    results = []
    lark_tokens = build.lark_tokens(raw)
    lark = {}
    for kind in ("node", "dict-node", "trivial"):
        parser = build.lark_parser(bnf, kind)
        lark[kind], _ = _with_collector(lambda: parser.parse(lark_tokens), repeats)
    del lark_tokens
    gc.collect()

    form = build.TavrikForm(bnf)
    tokens = form.tokens(raw)
    for kind in ("node", "trivial"):
        parser = t.Sholvar.build_parser_from_attributed(form.attributed(kind), t.ParserType.LALR1)

        def run():
            parser.reset()
            return parser.parse(tokens)

        ours, collections = _with_collector(run, repeats)
        if kind == "node":
            results.append(Result(SUITE, f"parse JSON, {n} tokens, node reductors, collector on", ours,
                                  {"lark (slots)": lark["node"], "lark (dict)": lark["dict-node"]},
                                  targets={"lark (slots)": 1.5, "lark (dict)": 1.0},
                                  info={"collections": collections}))
        else:
            results.append(Result(SUITE, f"parse JSON, {n} tokens, trivial reductors, collector on", ours,
                                  {"lark": lark["trivial"]}, targets={"lark": 15.0},
                                  limits={"collections": 0}, info={"collections": collections}))
    return results


def run(repeats: int) -> list[Result]:
    build.tavrik()  # ImportError while the library is not built: the suite is unavailable
    return registration(repeats) + nodes_and_views(repeats) + calls(repeats) + parsing(repeats)


if __name__ == "__main__":
    from bench.run import fmt_time

    for r in run(3):
        peers = ", ".join(f"{k} {fmt_time(v)}" for k, v in r.peers.items())
        print(f"{r.workload}: ours {fmt_time(r.ours)}; {peers}; {r.info}")
