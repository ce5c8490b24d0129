"""Check that the three forms of every benchmark grammar describe the same language.

    python -m bench.verify [--sentences N]

For each grammar: random sentences (free derivations down to a random depth) must be
accepted by Lark, PLY and, once its modules are built, this library, with the same tree;
near misses of those sentences (a token dropped, doubled or replaced) must be accepted or
refused alike. Also prints the conflicts PLY finds for LALR(1) and SLR. Exits 1 on any
disagreement.
"""

from __future__ import annotations

import argparse
import sys

from bench.grammars import NAMES, build, load
from bench.inputs import mutations, sentences


def _ours(bnf):
    """Our node-building LALR(1) parser as a function raw -> tree or None, if available."""
    try:
        form = build.TavrikForm(bnf)
    except ImportError as exc:
        print(f"  this library: not available ({exc})")
        return None
    t = form.t
    parser = t.Sholvar.build_parser_from_attributed(form.attributed("node"), t.ParserType.LALR1)

    def parse(raw):
        parser.reset()
        return parser.parse(form.tokens(raw))

    return parse


def verify(name: str, count: int) -> list[str]:
    from lark.exceptions import UnexpectedInput

    bnf = load(name)
    problems: list[str] = []
    lark = build.lark_parser(bnf, "node", strict=True)  # strict: a conflict is an error
    ply = build.ply_parser(bnf, "node")
    print(f"{name}: {len(bnf.productions)} productions, {len(bnf.tokens)} tokens; "
          f"PLY conflicts LALR(1) {build.ply_conflicts(bnf)}, SLR {build.ply_conflicts(bnf, 'SLR')}")
    ours = _ours(bnf)

    def outcomes(raw):
        found = {}
        try:
            found["lark"] = build.tree_signature(lark.parse(build.lark_tokens(raw)))
        except UnexpectedInput:
            found["lark"] = None
        try:
            found["ply"] = build.tree_signature(
                ply.parse(lexer=build.PlyFeed(build.ply_tokens(raw))))
        except build.PlyRejected:
            found["ply"] = None
        if ours is not None:
            root = ours(raw)
            found["ours"] = None if root is None else build.tree_signature(root)
        return found

    depth = 30 if name == "c" else 14
    accepted = refused = 0
    for index, sentence in enumerate(sentences(bnf, count, depth=depth)):
        found = outcomes(sentence)
        if any(tree is None for tree in found.values()):
            problems.append(f"{name}: sentence {index} refused by "
                            f"{[who for who, tree in found.items() if tree is None]}")
        elif len({repr(tree) for tree in found.values()}) != 1:
            problems.append(f"{name}: sentence {index} parsed to different trees")
        for near in mutations(bnf, sentence, 5, seed=index):
            found = outcomes(near)
            verdicts = {who: tree is not None for who, tree in found.items()}
            if len(set(verdicts.values())) != 1:
                problems.append(f"{name}: near miss of sentence {index} judged {verdicts}")
            elif all(verdicts.values()):
                accepted += 1
                if len({repr(tree) for tree in found.values()}) != 1:
                    problems.append(f"{name}: near miss of sentence {index}: different trees")
            else:
                refused += 1
    print(f"  {count} sentences and {accepted + refused} near misses "
          f"({accepted} in the language, {refused} not): "
          f"{'agree' if not problems else f'{len(problems)} disagreements'}")
    return problems


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.verify", description=__doc__.split("\n\n")[0])
    parser.add_argument("--sentences", type=int, default=200, metavar="N")
    args = parser.parse_args(argv)
    problems = []
    for name in NAMES:
        problems += verify(name, args.sentences)
    for problem in problems[:50]:
        print(f"  {problem}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
