"""Parser construction and parsing, against the pure-Python peers Lark and PLY.

Workloads, on the grammars of :mod:`bench.grammars` (expression, JSON, ANSI C):

1. LALR(1) construction: ``Sholvar.build_parser(g, ParserType.LALR1)`` against
   ``Lark(..., parser="lalr")`` (cache off) and PLY's ``yacc.yacc()`` (no table files, no
   debug output). The closure caches are emptied before every run, so each build is cold.
2. Canonical LR(1) and SLR construction (this library only), with state counts. The C
   grammar is not SLR: its SLR row reports the conflict, which is expected, not a failure.
3. Parse throughput on a generated JSON document of 10^6 tokens made beforehand, against
   Lark's LALR parser fed the same tokens by a lexer that hands them over, and against PLY.
   Once with reductors that build one node per reduction, once with trivial ones: the
   trivial run bounds the parser's own cost per token (the loop, the table lookups and the
   calls into the reductors); the difference is the cost of building the nodes.
4. Peak memory (max RSS) of building the canonical LR(1) tables of C, in a fresh process.

The targets are ratios measured in the same run, because these machines are noisy.
"""

from __future__ import annotations

import gc
import json
import subprocess
import time

from bench.common import Result, child_command, max_rss_mb, median_time
from bench.grammars import load
from bench.grammars import build
from bench.inputs import json_document

SUITE = "parsing"

LALR_TARGETS = {"c": {"lark": 50.0, "ply": 50.0}}
LALR_LIMITS = {"c": {"ours": 0.1}}
LR1_LIMITS = {"c": {"ours": 1.0}}
PARSE_TOKENS = 10**6
PARSE_TARGETS = {"lark": 3.0}
LOOP_LIMIT_US = 1.0


def _ours_or_reason():
    """This library's classes, or the text of the import error while they are not built."""
    try:
        return build.tavrik(), None
    except ImportError as exc:
        return None, f"{type(exc).__name__}: {exc}"


def _describe(exc: BaseException) -> str:
    text = str(exc)
    return f"{type(exc).__name__}: {text}" if text else type(exc).__name__


def _is_conflict(exc: BaseException) -> bool:
    return type(exc).__name__.endswith("ConflictException")


def _states(t, g, family: str):
    """Number of states of the canonical collection of ``family``, or None if unknown."""
    operation = {"LALR1": "get_canonical_lalr_states", "LR1": "get_canonical_lr1_states",
                 "SLR": "get_canonical_lr0_states"}[family]
    try:
        t.Sholvar.clear_cache()
        return len(getattr(t.Sholvar, operation)(g))
    except Exception:
        return None


def _measure_build(t, bnf, family: str, repeats: int) -> tuple[float, dict]:
    """Median time of building the parser of ``family`` for ``bnf`` from a ready grammar.

    Every run gets a new grammar and empty closure caches, so nothing computed by an
    earlier run (FIRST and FOLLOW sets, closures) is reused.
    """
    form = build.TavrikForm(bnf)
    started = time.perf_counter()
    form.grammar()
    info = {"grammar_build_s": time.perf_counter() - started,
            "productions": len(bnf.productions)}
    parser_type = getattr(t.ParserType, family)
    grammars = []

    def fresh():
        t.Sholvar.clear_cache()
        grammars[:] = [form.grammar()]

    seconds = median_time(lambda: t.Sholvar.build_parser(grammars[0], parser_type), repeats,
                          setup=fresh)
    info["states"] = _states(t, form.grammar(), family)
    return seconds, info


# --------------------------------------------------------------------------------------
# 1. LALR(1) construction


def lalr_construction(repeats: int, t, reason) -> list[Result]:
    results = []
    for name in ("expr", "json", "c"):
        bnf = load(name)
        text = build.lark_text(bnf)
        module = build.ply_module(bnf)
        # Once untimed: Lark builds the parser of its own grammar notation on first use.
        build.lark_parser(bnf, text=text)
        ply_states = len(build.ply_parser(bnf, module=module).action)
        peers = {
            "lark": median_time(lambda: build.lark_parser(bnf, text=text), repeats),
            "ply": median_time(lambda: build.ply_parser(bnf, module=module), repeats),
        }
        result = Result(SUITE, f"LALR(1) build: {name}", None, peers,
                        targets=dict(LALR_TARGETS.get(name, {})),
                        limits=dict(LALR_LIMITS.get(name, {})), unavailable=reason)
        result.info["states_ply"] = ply_states
        if t is not None:
            try:
                result.ours, info = _measure_build(t, bnf, "LALR1", repeats)
                result.info.update(info)
            except Exception as exc:
                result.error = _describe(exc)
        results.append(result)
    return results


# --------------------------------------------------------------------------------------
# 2. Canonical LR(1) and SLR construction


def other_construction(repeats: int, t, reason) -> list[Result]:
    results = []
    for family, label in (("LR1", "LR(1)"), ("SLR", "SLR")):
        for name in ("expr", "json", "c"):
            bnf = load(name)
            limits = dict(LR1_LIMITS.get(name, {})) if family == "LR1" else {}
            result = Result(SUITE, f"{label} build: {name}", None, limits=limits,
                            unavailable=reason)
            # PLY tells whether the grammar has conflicts in this family. It builds no
            # canonical LR(1) tables; a grammar that is LALR(1) is LR(1) as well.
            shift_reduce, reduce_reduce = build.ply_conflicts(
                bnf, "SLR" if family == "SLR" else "LALR")
            conflicted = shift_reduce + reduce_reduce > 0
            if conflicted:
                result.info["ply_conflicts"] = f"{shift_reduce} s/r, {reduce_reduce} r/r"
            if t is not None:
                try:
                    result.ours, info = _measure_build(t, bnf, family, repeats)
                    result.info.update(info)
                    if conflicted and family == "SLR":
                        result.error = "built SLR tables for a grammar with SLR conflicts"
                except Exception as exc:
                    if conflicted and _is_conflict(exc):
                        # Expected: the library resolves no conflict, it reports it.
                        result.info["conflict"] = type(exc).__name__
                    else:
                        result.error = _describe(exc)
            results.append(result)
    return results


# --------------------------------------------------------------------------------------
# 3. Parse throughput


def _check_trees(t, bnf, raw) -> dict:
    """Parse a small input with all three node-building parsers and compare the trees."""
    lark_tree = build.lark_parser(bnf, "node").parse(build.lark_tokens(raw))
    ply_tree = build.ply_parser(bnf, "node").parse(lexer=build.PlyFeed(build.ply_tokens(raw)))
    expected = build.tree_signature(lark_tree)
    if build.tree_signature(ply_tree) != expected:
        raise AssertionError("Lark and PLY built different trees")
    info = {"reductions_per_token": sum(isinstance(x, tuple) for x in expected) / len(raw)}
    if t is not None:
        form = build.TavrikForm(bnf)
        parser = t.Sholvar.build_parser_from_attributed(form.attributed("node"),
                                                        t.ParserType.LALR1)
        root = parser.parse(form.tokens(raw))
        if root is None or build.tree_signature(root) != expected:
            raise AssertionError("our tree differs from the peers' tree")
    return info


def _time_ours(t, bnf, raw, kind: str, repeats: int) -> float:
    form = build.TavrikForm(bnf)
    parser = t.Sholvar.build_parser_from_attributed(form.attributed(kind), t.ParserType.LALR1)
    tokens = form.tokens(raw)

    def accepted(root):
        if root is None:
            raise AssertionError(f"the parser with {kind} reductors refused the input")

    return median_time(lambda: parser.parse(tokens), repeats, setup=parser.reset,
                       check=accepted)


def _time_lark(bnf, raw, kind: str, repeats: int) -> float:
    parser = build.lark_parser(bnf, kind)
    tokens = build.lark_tokens(raw)
    return median_time(lambda: parser.parse(tokens), repeats)


def _time_ply(bnf, raw, kind: str, repeats: int) -> float:
    parser = build.ply_parser(bnf, kind)
    tokens = build.ply_tokens(raw)
    return median_time(lambda: parser.parse(lexer=build.PlyFeed(tokens)), repeats)


def parse_throughput(repeats: int, t, reason) -> list[Result]:
    bnf = load("json")
    raw = json_document(PARSE_TOKENS)
    n = len(raw)
    node = Result(SUITE, f"parse JSON, {n} tokens, node reductors", None,
                  targets=dict(PARSE_TARGETS), unavailable=reason)
    trivial = Result(SUITE, f"parse JSON, {n} tokens, trivial reductors", None,
                     limits={"loop_us_per_token": LOOP_LIMIT_US}, unavailable=reason)
    try:
        node.info.update(_check_trees(t, bnf, json_document(2000, seed=3)))
    except Exception as exc:
        node.error = _describe(exc)
    for result, kind in ((node, "node"), (trivial, "trivial")):
        # One library's tokens at a time: three sets of 10^6 token objects are a lot.
        result.peers["lark"] = _time_lark(bnf, raw, kind, repeats)
        gc.collect()
        result.peers["ply"] = _time_ply(bnf, raw, kind, repeats)
        gc.collect()
        if t is not None and result.error is None:
            try:
                result.ours = _time_ours(t, bnf, raw, kind, repeats)
            except Exception as exc:
                result.error = _describe(exc)
            gc.collect()
        result.info["tokens"] = n
        for who, seconds in [("ours", result.ours), *result.peers.items()]:
            if seconds:
                result.info[f"tokens_per_s_{who}"] = round(n / seconds)
    if trivial.ours is not None:
        trivial.info["loop_us_per_token"] = trivial.ours / n * 1e6
        if node.ours is not None:
            node.info["reductor_us_per_token"] = (node.ours - trivial.ours) / n * 1e6
    return [node, trivial]


# --------------------------------------------------------------------------------------
# 4. Peak memory of the LR(1) tables of C


def _rss_child() -> None:
    """Run in a fresh process: build the C grammar's LR(1) parser, report time and RSS."""
    t = build.tavrik()
    g = build.TavrikForm(load("c")).grammar()
    gc.collect()
    before = max_rss_mb()
    started = time.perf_counter()
    t.Sholvar.build_parser(g, t.ParserType.LR1)
    seconds = time.perf_counter() - started
    print(json.dumps({"seconds": seconds, "before_mb": before, "max_rss_mb": max_rss_mb()}))


def lr1_memory(t, reason) -> Result:
    result = Result(SUITE, "LR(1) build: c, peak memory (fresh process)", None,
                    unavailable=reason)
    if t is None:
        return result
    try:
        done = subprocess.run(child_command("from bench.suite_parsing import _rss_child; _rss_child()"),
                              capture_output=True, text=True, timeout=900)
        if done.returncode != 0:
            lines = done.stderr.strip().splitlines() or [f"exit status {done.returncode}"]
            raise RuntimeError(lines[-1])
        figures = json.loads(done.stdout.strip().splitlines()[-1])
    except Exception as exc:
        result.error = _describe(exc)
        return result
    result.ours = figures["seconds"]
    result.info["max_rss_mb"] = round(figures["max_rss_mb"], 1)
    result.info["growth_mb"] = round(figures["max_rss_mb"] - figures["before_mb"], 1)
    return result


def run(repeats: int) -> list[Result]:
    t, reason = _ours_or_reason()
    results = lalr_construction(repeats, t, reason)
    results += other_construction(repeats, t, reason)
    results += parse_throughput(repeats, t, reason)
    results.append(lr1_memory(t, reason))
    return results
