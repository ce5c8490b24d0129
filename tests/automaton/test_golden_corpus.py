"""Random pipelines of the automaton algebra checked against recorded results.

Each pipeline (made from its seed) builds automata, combines them, mutates operands and the
set values of their states between operations, drops references and collects garbage. What
host code can see of every result (ids, values, flags, insertion orders, caches, errors) is
digested; `golden_corpus.json` holds those digests as the construction gave them when every
result was looked at as soon as it was made, under several hash seeds.

Replays look at the results at once, some steps later, or never until the end of the
pipeline; every replay must give the recorded digests. Hash seeds matter (the printed text
of a set value orders the operands of a union or intersection with equal identities), so
the replays run in child interpreters with the recorded seeds.

Recording (only from a build whose results are trusted):
    python tests/automaton/test_golden_corpus.py --record
"""

import gc
import hashlib
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

DATA = Path(__file__).with_name("golden_corpus.json")
SEEDS = ("0", "1", "2")  # PYTHONHASHSEED values of the recording
PIPELINES = 300
MODES = ("at_once", "late", "never")


def _shape(v, depth=0):
    from tavrik.automaton.automaton import State

    if isinstance(v, State):
        return ["State", v.id, v.is_accept, _shape(v.value, depth + 1) if depth < 5 else "..."]
    if isinstance(v, (set, frozenset)):
        items = [_shape(x, depth) for x in v]
        if all(isinstance(x, State) for x in v):
            return ["set"] + items  # iteration order (State hashes do not depend on the seed)
        return ["set"] + sorted(items, key=repr)
    if isinstance(v, tuple):
        return ["tuple"] + [_shape(x, depth) for x in v]
    return repr(v)


def _structure(a):
    return [
        type(a).__name__,
        a.start_state.id,
        a.current_state.id,
        [(k, s.id, s.is_accept, _shape(s.value)) for k, s in a._states_by_id.items()],
        [repr(x) for x in a._trans_func.items],
        [(k, sorted(v)) for k, v in a._epsilons.items()],
        [(k, [s.id for s in v]) for k, v in a._closures.items()],
        sorted(repr(x) for x in a.alphabet),
        a.is_complete,
        a._fault_id,
        repr(a._transitions_added_while_completing),
        a.id,
    ]


def _digest(obj):
    return hashlib.sha256(json.dumps(obj, sort_keys=True, default=repr).encode()).hexdigest()[:20]


def _touch(a):
    a._states_by_id  # builds the host containers of a result
    return a


def run_pipeline(seed, mode):
    """The digests of one pipeline: per step what it saw, then every kept result at the end."""
    from tavrik.automaton.automaton import (
        DFA, NFA, Automaton, State, create_dfa, create_nfa, get_word_automaton, get_word_automaton_with_value,
        get_words_automaton, get_words_automaton_with_value,
    )
    from tavrik.common.table import Table

    r = random.Random(seed)
    look = random.Random(seed * 7 + 1)
    pool = []  # results, or None once dropped
    pending = []  # (step at which to look, result) in the late mode
    steps = []
    looked = []  # digests of the results as they were made (at once mode)

    def word():
        return "".join(r.choice("abc") for _ in range(r.randint(0, 3)))

    def value():
        return r.choice(["v", None, 3, {"x"}, {"y"}])

    def built(kind):
        n = r.randint(1, 4)
        alphabet = set(r.sample("abc", r.randint(1, 3)))
        cls = DFA if kind == "dfa" else NFA
        a = cls("q0", value(), alphabet, r.random() < 0.3)
        st = [a.start_state] + [State(f"q{i}", value(), r.random() < 0.4) for i in range(1, n)]
        for i in range(n):
            for x in sorted(alphabet):
                if r.random() < 0.6:
                    a.add_transition(st[i], st[r.randrange(n)], x)
        if kind == "nfa":
            for _ in range(r.randint(0, 3)):
                a.add_epsilon_transition(st[r.randrange(n)], st[r.randrange(n)])
        return a

    def created():
        n = r.randint(1, 3)
        states = [State(f"c{i}", value(), r.random() < 0.5) for i in range(n)]
        t = Table()
        for i in range(n):
            for x in "ab":
                if r.random() < 0.5:
                    t[(f"c{i}", x)] = f"c{r.randrange(n)}"
        if r.random() < 0.5:
            return create_dfa(states, t, "c0", {"a", "b"})
        eps = {f"c{r.randrange(n)}": {f"c{r.randrange(n)}"} for _ in range(r.randint(0, 2))}
        return create_nfa(states, t, eps, "c0", {"a", "b"})

    def pick(kind=None):
        live = [a for a in pool if a is not None and (kind is None or type(a).__name__ == kind)]
        return r.choice(live) if live else None

    def state_of(a):
        states = list(a._states_by_id.values())
        return r.choice(states) if states else None

    for step in range(r.randint(4, 12)):
        op = r.choice(["word", "wordv", "words", "wordsv", "dfa", "nfa", "create", "union", "union", "concat",
                       "star", "plus", "opt", "complement", "inter", "inter", "reverse", "det", "det", "min",
                       "min", "complete", "restore", "extend", "mutate", "add", "drop", "accept"])
        record = [op]
        result = None
        try:
            if op == "word":
                result = get_word_automaton(word())
            elif op == "wordv":
                result = get_word_automaton_with_value(word(), value(), r.random() < 0.5)
            elif op == "words":
                result = get_words_automaton([word() for _ in range(r.randint(1, 3))])
            elif op == "wordsv":
                result = get_words_automaton_with_value([word() for _ in range(r.randint(1, 3))], value(),
                                                        r.random() < 0.5)
            elif op in ("dfa", "nfa"):
                result = built(op)
            elif op == "create":
                result = created()
            elif op == "union":
                ops = [a for a in (pick(), pick(), pick()) if a is not None][: r.randint(1, 3)]
                if len(ops) == 2 and r.random() < 0.5:
                    result = ops[0] | ops[1]
                elif ops:
                    result = Automaton.Union(set(ops))
            elif op == "concat":
                a, b = pick(), pick()
                if a is not None and b is not None:
                    result = a + b
            elif op in ("star", "plus", "opt"):
                a = pick()
                if a is not None:
                    f = {"star": Automaton.KleeneStar, "plus": Automaton.PositiveClosure,
                         "opt": Automaton.Optional}[op]
                    result = f(a)
            elif op == "complement":
                a = pick()
                if a is not None:
                    result = Automaton.Complement(a)
            elif op == "inter":
                ops = [a for a in (pick(), pick()) if a is not None][: r.randint(1, 2)]
                if len(ops) == 2 and r.random() < 0.5:
                    result = ops[0] & ops[1]
                elif ops:
                    result = Automaton.Intersection(set(ops))
            elif op == "reverse":
                a = pick()
                if a is not None:
                    result = Automaton.Reverse(a)
            elif op == "det":
                a = pick("NFA")
                if a is not None:
                    result = a.to_deterministic()
            elif op == "min":
                a = pick("DFA")
                if a is not None:
                    result = a.minimize()
            elif op == "complete":
                a = pick()
                if a is not None:
                    a.make_complete()
            elif op == "restore":
                a = pick()
                if a is not None:
                    a.restore_to_before_complete()
            elif op == "extend":
                a = pick()
                if a is not None:
                    a.extend_alphabet({r.choice("abcd")})
            elif op == "mutate":
                a = pick()
                if a is not None:
                    for s in a._states_by_id.values():
                        if isinstance(s.value, set):
                            s.value.add(f"m{step}")
                            break
            elif op == "add":
                a = pick()
                if a is not None:
                    s, t = state_of(a), state_of(a)
                    alphabet = sorted(a.alphabet, key=repr)
                    if s is not None and t is not None and alphabet:
                        if isinstance(a, NFA) and r.random() < 0.5:
                            a.add_epsilon_transition(s, t)
                        else:
                            a.add_transition(s, t, r.choice(alphabet))
            elif op == "drop":
                live = [i for i, a in enumerate(pool) if a is not None]
                if live:
                    pool[r.choice(live)] = None
                gc.collect()
            elif op == "accept":
                a = pick("DFA")
                if a is not None:
                    record.append([a.accept(list(w)) for w in ("", "a", "ab", "ba", "abc", "cc")])
                    record.append([a.is_empty, a.is_finite])
        except Exception as e:  # errors are part of the observable behaviour
            record.append(["error", type(e).__name__, str(e)])
        if result is not None:
            pool.append(result)
            if mode == "at_once":
                looked.append(_digest(_structure(result)))
            elif mode == "late":
                pending.append((step + look.randint(0, 3), result))
        for due, a in [p for p in pending if p[0] <= step]:
            _touch(a)
        pending = [p for p in pending if p[0] > step]
        steps.append(_digest(record))
    final = [_digest(_structure(a)) if a is not None else None for a in pool]
    return {"steps": _digest(steps), "looked": _digest(looked), "final": _digest(final)}


def run_all(mode):
    return {str(seed): run_pipeline(seed, mode) for seed in range(PIPELINES)}


def _child(hash_seed, *args):
    # the child sees the modules this interpreter sees, in the same order
    env = dict(os.environ, PYTHONHASHSEED=hash_seed, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    return subprocess.Popen([sys.executable, "-P", __file__, *args], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def _result(child):
    out, err = child.communicate()
    assert child.returncode == 0, err[-3000:]
    return json.loads(out)


@pytest.fixture(scope="module")
def replays():
    children = {hs: _child(hs, "--replay") for hs in SEEDS}  # run side by side
    return {hs: _result(c) for hs, c in children.items()}


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("hash_seed", SEEDS)
def test_replays_give_the_recorded_results(hash_seed, mode, replays):
    golden = json.loads(DATA.read_text())[hash_seed]
    keys = ("steps", "looked", "final") if mode == "at_once" else ("steps", "final")
    seen = replays[hash_seed][mode]
    bad = [(seed, k) for seed, got in seen.items() for k in keys if got[k] != golden[seed][k]]
    assert not bad, f"{len(bad)} differ, first {bad[:10]}"


def _record():
    children = {hs: _child(hs, "--record-one") for hs in SEEDS}
    data = {hs: _result(c) for hs, c in children.items()}
    DATA.write_text(json.dumps(data, separators=(",", ":"), sort_keys=True) + "\n")


if __name__ == "__main__":
    if sys.argv[1] == "--record":
        _record()
    elif sys.argv[1] == "--record-one":
        # the reference: every result looked at as soon as it is made
        print(json.dumps(run_all("at_once")))
    elif sys.argv[1] == "--replay":
        print(json.dumps({mode: run_all(mode) for mode in MODES}))
