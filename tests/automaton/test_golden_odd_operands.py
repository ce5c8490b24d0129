"""Random pipelines of the automaton algebra over odd operands, checked against recorded results.

The companion of test_golden_corpus.py for what that corpus leaves out: alphabets and
transition keys that hold values other than texts (ints, floats and booleans that are equal
to each other, tuples, None, frozensets, objects with their own hash, equality and printing,
equal symbols that are distinct objects), host subclasses of NFA and DFA with and without
overrides of the operations and properties the algebra may read, operands with equal
identities (structural twins, the same automaton twice, an overridden `id`), a closure whose
operand already holds a state named like the closure's start, containers built by the caller
that hold odd things (epsilon maps with non-text members, maps the caller edits later,
duplicate state ids), and bad operands of every operation (which exception, which text).

Everything host code can see of each result is digested, including which overrides the
library reached. `golden_odd_operands.json` holds those digests as a build whose every result
is looked at as soon as it is made gave them, under several hash seeds. Replays look at
results at once, some steps later, or never until the end; each must give the recorded
digests. Object addresses never reach a digest: every odd object prints without its address,
and no set mixes objects whose iteration order follows addresses.

A small case at the end spells out, readably, what the digests leave out (steps recorded as
"aliased"): a copied transition whose key is equal to, but printed unlike, the alphabet's
member is keyed by that member.

Recording (only from a build whose results are trusted):
    python tests/automaton/test_golden_odd_operands.py --record
A bigger run against the recording of the same size: TAVRIK_ODD_PIPELINES=N (N above the
recorded count replays only the recorded pipelines; `--record` honours it too, into the
file named by TAVRIK_ODD_DATA when set).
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

DATA = Path(os.environ.get("TAVRIK_ODD_DATA") or Path(__file__).with_name("golden_odd_operands.json"))
SEEDS = ("0", "1", "5")  # PYTHONHASHSEED values of the recording
PIPELINES = int(os.environ.get("TAVRIK_ODD_PIPELINES", "500"))
MODES = ("at_once", "late", "never")
_UNORDERED = []  # operands whose closure caches a digest leaves out (see _structure)


class Sym:
    """A symbol with its own hash, equality and printing; `like_int` makes it equal to its int."""

    def __init__(self, k, text, like_int=False):
        self.k, self.text, self.like_int = k, text, like_int

    def __hash__(self):
        return hash(self.k)

    def __eq__(self, other):
        if isinstance(other, Sym):
            return self.k == other.k
        return self.like_int and isinstance(other, int) and other == self.k

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Sym({self.k},{self.text!r})"


class Val:
    """A state value whose printed text sorts oddly; equal values may be distinct objects."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return len(self.text)

    def __eq__(self, other):
        return isinstance(other, Val) and other.text == self.text

    def __str__(self):
        return self.text

    def __repr__(self):
        return f"Val({self.text!r})"


def _symbols():
    return ["a", "b", 1, 1.0, True, 0, False, None, (1, "a"), frozenset({2}), Sym(3, "~"), Sym(3, ""),
            Sym(4, "\x00"), Sym(1, "one", like_int=True), "", "\uffff"]


def _values():
    return ["v", None, 3, 3.0, True, {"x"}, {"y"}, {1, True}, (1, "t"), frozenset({7}), Val("~"), Val(""),
            Val("A"), "\uffff", ""]


def _classes():
    from tavrik.automaton.automaton import DFA, NFA

    class PlainNFA(NFA):
        pass

    class PlainDFA(DFA):
        pass

    class LoudNFA(NFA):
        """Overrides that change nothing but say they were reached."""

        def has_transition(self, state, symbol):
            self.__dict__.setdefault("log", []).append("has_transition")
            return NFA.has_transition(self, state, symbol)

        def to_deterministic(self):
            self.__dict__.setdefault("log", []).append("to_deterministic")
            return NFA.to_deterministic(self)

        def closure(self, state):
            self.__dict__.setdefault("log", []).append("closure")
            return NFA.closure(self, state)

        @property
        def states(self):
            self.__dict__.setdefault("log", []).append("states")
            return NFA.states.__get__(self)

        @property
        def finals(self):
            self.__dict__.setdefault("log", []).append("finals")
            return NFA.finals.__get__(self)

        @property
        def alphabet(self):
            self.__dict__.setdefault("log", []).append("alphabet")
            return NFA.alphabet.__get__(self)

    class LoudDFA(DFA):
        def has_transition(self, state, symbol):
            self.__dict__.setdefault("log", []).append("has_transition")
            return DFA.has_transition(self, state, symbol)

        def next(self, state, symbol):
            self.__dict__.setdefault("log", []).append("next")
            return DFA.next(self, state, symbol)

        def minimize(self, initial_partition=[]):
            self.__dict__.setdefault("log", []).append("minimize")
            return DFA.minimize(self, initial_partition)

        @property
        def states(self):
            self.__dict__.setdefault("log", []).append("states")
            return DFA.states.__get__(self)

        @property
        def finals(self):
            self.__dict__.setdefault("log", []).append("finals")
            return DFA.finals.__get__(self)

        @property
        def is_empty(self):
            self.__dict__.setdefault("log", []).append("is_empty")
            return DFA.is_empty.__get__(self)

    class SkewNFA(NFA):
        """Overrides that answer differently from the base: whether the library reads them shows."""

        @property
        def finals(self):
            return set()

        @property
        def alphabet(self):
            return {"z"}

        def has_transition(self, state, symbol):
            return False

    class SkewDFA(DFA):
        @property
        def states(self):
            return {s for s in DFA.states.__get__(self) if s.is_accept}

        def minimize(self, initial_partition=[]):
            return DFA.minimize(self, initial_partition).minimize()

        @property
        def is_complete(self):
            return True

    class NamedNFA(NFA):
        """An identity chosen by the caller: equal identities across different structures."""

        @property
        def id(self):
            return self.__dict__.get("name", "K")

    class NamedDFA(DFA):
        @property
        def id(self):
            return self.__dict__.get("name", "K")

    return {"nfa": [NFA, PlainNFA, LoudNFA, SkewNFA, NamedNFA], "dfa": [DFA, PlainDFA, LoudDFA, SkewDFA, NamedDFA]}


def _shape(v, depth=0):
    from tavrik.automaton.automaton import State

    if isinstance(v, State):
        return ["State", v.id, v.is_accept, _shape(v.value, depth + 1) if depth < 5 else "..."]
    if isinstance(v, (set, frozenset)):
        items = [_shape(x, depth) for x in v]
        if v and all(isinstance(x, State) for x in v):
            return ["set"] + items  # iteration order (State hashes do not depend on the seed)
        return ["set"] + sorted(items, key=repr)
    if isinstance(v, tuple):
        return ["tuple"] + [_shape(x, depth) for x in v]
    if isinstance(v, list):
        return ["list"] + [_shape(x, depth) for x in v]
    return repr(v)


def _structure(a):
    """What host code sees of an automaton, read past any override so that digesting reaches none."""
    from tavrik.automaton.automaton import Automaton

    def base(name):
        try:
            return getattr(Automaton, name).__get__(a)
        except Exception as e:
            return ["error", type(e).__name__, str(e)]

    def states_by_id():
        return [(_shape(k), _shape(s)) for k, s in a._states_by_id.items()]

    def eps():
        return [(_shape(k), _shape(v)) for k, v in a._epsilons.items()]

    def guarded(f):
        try:
            return f()
        except Exception as e:
            return ["error", type(e).__name__, str(e)]

    return [
        type(a).__name__,
        _shape(base("start_state")),
        _shape(base("current_state")),
        guarded(states_by_id),
        [repr(x) for x in a._trans_func.items],
        guarded(eps),
        # an operand of a failed union or intersection of several automata keeps the closures that
        # were made before the failure, which follow the address order of the given set
        "unordered" if any(x is a for x in _UNORDERED) else [(k, [s.id for s in v]) for k, v in a._closures.items()],
        sorted(repr(x) for x in base("alphabet")),
        base("is_complete"),
        a._fault_id,
        repr(a._transitions_added_while_completing),
        base("id"),
        getattr(a, "__dict__", {}).get("log"),
    ]


def _digest(obj):
    return hashlib.sha256(json.dumps(obj, sort_keys=True, default=repr).encode()).hexdigest()[:20]


def _touch(a):
    a._states_by_id  # builds the host containers of a result
    return a


def run_pipeline(seed, mode, trace=None):
    """The digests of one pipeline: per step what it saw, then every kept result at the end.

    Collections happen only where the pipeline asks for them: one that the allocator's history
    starts at some other point would make the results follow that history."""
    gc.collect()
    gc.disable()
    try:
        return _run_pipeline(seed, mode, trace)
    finally:
        gc.enable()


def _run_pipeline(seed, mode, trace):
    from tavrik.automaton.automaton import (
        DFA, NFA, Automaton, State, create_dfa, create_nfa, get_word_automaton, get_word_automaton_with_value,
        get_words_automaton, get_words_automaton_with_value,
    )
    from tavrik.common.table import Table

    _UNORDERED.clear()
    r = random.Random(seed)
    look = random.Random(seed * 7 + 1)
    classes = _classes()
    symbols = _symbols()
    pool = []  # results, or None once dropped
    pending = []  # (step at which to look, result) in the late mode
    steps = []
    looked = []  # digests of the results as they were made (at once mode)
    eps_maps = []  # epsilon maps handed to create_nfa, edited later by the caller
    recipes = []  # (kind, structure seed) of built automata, for structural twins

    def word():
        return "".join(r.choice("ab") for _ in range(r.randint(0, 3)))

    def value():
        return r.choice(_values())

    def text_built(kind, sub):
        # the structure comes from `sub`, the values and the class from `r`: twins share `sub`
        n = sub.randint(1, 4)
        alphabet = set(sub.sample("abc", sub.randint(1, 3)))
        cls = r.choice(classes[kind])
        extra = set(sub.sample(symbols, sub.randint(0, 3)))
        a = cls("q0", value(), alphabet | extra, sub.random() < 0.3)
        if cls.__name__.startswith("Named") and r.random() < 0.5:
            a.name = r.choice(["K", "L"])
        st = [a.start_state] + [State(f"q{i}", value(), sub.random() < 0.4) for i in range(1, n)]
        for i in range(n):
            for x in sorted(alphabet):
                if sub.random() < 0.6:
                    a.add_transition(st[i], st[sub.randrange(n)], x)
        if kind == "nfa":
            for _ in range(sub.randint(0, 3)):
                a.add_epsilon_transition(st[sub.randrange(n)], st[sub.randrange(n)])
        return a

    def odd_created(kind, sub):
        # states given as a set (duplicate ids possible), transitions on any symbols through from_dict
        n = sub.randint(1, 3)
        states = {State(f"c{sub.randrange(n)}", value(), sub.random() < 0.5) for _ in range(n + 1)}
        states.add(State("c0", value(), sub.random() < 0.5))
        ids = sorted({s.id for s in states})
        alphabet = set(sub.sample(symbols, sub.randint(0, 4)))
        entries = {}
        for i in ids:
            for x in sub.sample(symbols, sub.randint(0, 3)):
                entries[(i, x)] = sub.choice(ids + ["zz"] if sub.random() < 0.05 else ids)
        if sub.random() < 0.8:
            alphabet |= {k[1] for k in entries}  # otherwise a transition symbol may be missing
        t = Table()
        t.from_dict(entries)
        if kind == "dfa":
            return create_dfa(states, t, "c0", alphabet)
        eps = {}
        for _ in range(sub.randint(0, 3)):
            src = sub.choice(ids + [5] if sub.random() < 0.1 else ids)
            eps.setdefault(src, set()).add(sub.choice(ids))
        if sub.random() < 0.1:
            eps[ids[0]] = [ids[-1]]  # a list in place of a set
        eps_maps.append(eps)
        return create_nfa(states, t, eps, "c0", alphabet)

    def make(kind, sub_seed, odd):
        sub = random.Random(sub_seed)
        return odd_created(kind, sub) if odd else text_built(kind, sub)

    def pick(kind=None):
        live = [a for a in pool if a is not None and (kind is None or isinstance(a, kind))]
        return r.choice(live) if live else None

    def state_of(a):
        states = list(a._states_by_id.values())
        return r.choice(states) if states else None

    def texts_only(a):
        return (all(isinstance(x, str) for x in Automaton.alphabet.__get__(a))
                and all(isinstance(x[1], str) for x in a._trans_func.items))

    def clashing(ops):
        seen = {}
        for a in ops:
            for x in Automaton.alphabet.__get__(a):
                if repr(seen.setdefault(x, x)) != repr(x):
                    return True
        return False

    def aliased(*ops):
        # a transition keyed by a symbol equal to, but printed unlike, the alphabet's member:
        # copies key such transitions by the alphabet's member (the operand's own object made
        # the language of later steps depend on which equal object came first), so the
        # recording's copies differ there on purpose
        for a in ops:
            members = {x: x for x in Automaton.alphabet.__get__(a)}
            for item in a._trans_func.items:
                m = members.get(item[1], members)
                if m is not members and m is not item[1] and repr(m) != repr(item[1]):
                    return True
        return False

    def bad():
        a = pick()
        return r.choice([None, 1, "a", {"a"}, set(), [a] if a else [], frozenset({a}) if a else frozenset(),
                         {1}, {None}, NFA, State("q", 1), Table()])

    for step in range(r.randint(4, 12)):
        op = r.choice(["word", "wordv", "words", "wordsv", "nfa", "dfa", "odd_nfa", "odd_dfa", "odd_nfa",
                       "twin", "twin", "named_star", "union", "union", "union_same", "concat", "star", "plus",
                       "opt", "complement", "inter", "inter", "inter_same", "reverse", "det", "det", "min", "min",
                       "complete", "restore", "extend", "mutate", "add", "eps_edit", "drop", "accept", "query",
                       "bad", "bad"])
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
            elif op in ("nfa", "dfa", "odd_nfa", "odd_dfa"):
                kind, odd = op[-3:], op.startswith("odd")
                sub_seed = r.randrange(1 << 30)
                recipes.append((kind, sub_seed, odd))
                result = make(kind, sub_seed, odd)
            elif op == "twin":
                if recipes:
                    kind, sub_seed, odd = r.choice(recipes)
                    result = make(kind, sub_seed, odd)  # same structure, values and class drawn anew
            elif op == "named_star":
                # an operand whose identity is chosen, holding a state named like the closure's start
                cls = r.choice([classes["nfa"][-1], classes["dfa"][-1]])
                a = cls("q0", value(), {"a", "b"}, r.random() < 0.5)
                name = r.choice(["K", "L"])
                a.name = name
                clash = State(f"{name}-kleene-star", value(), r.random() < 0.5)
                a.add_transition(a.start_state, clash, "a")
                if r.random() < 0.5:
                    a.add_transition(clash, a.start_state, "b")
                pool.append(a)
                f = r.choice([Automaton.KleeneStar, Automaton.PositiveClosure, Automaton.Optional])
                result = f(a)
            elif op == "union":
                ops = [a for a in (pick(), pick(), pick()) if a is not None][: r.randint(1, 3)]
                if len({id(a) for a in ops}) > 1 and clashing(ops):
                    # the alphabet of a union keeps the first of equal symbols in the order of the
                    # set of operands, which follows their addresses
                    record.append("unordered")
                elif aliased(*ops):
                    record.append("aliased")
                elif len(ops) == 2 and r.random() < 0.5:
                    result = ops[0] | ops[1]
                elif ops:
                    result = Automaton.Union(set(ops))
            elif op == "union_same":
                a = pick()
                if a is not None and aliased(a):
                    record.append("aliased")
                elif a is not None:
                    result = a | a if r.random() < 0.5 else Automaton.Union({a})
            elif op == "concat":
                a, b = pick(), pick()
                if a is not None and b is not None and aliased(a, b):
                    record.append("aliased")
                elif a is not None and b is not None:
                    result = (a + b) if r.random() < 0.5 else Automaton.Concat(a, a if r.random() < 0.3 else b)
            elif op in ("star", "plus", "opt"):
                a = pick()
                if a is not None and aliased(a):
                    record.append("aliased")
                elif a is not None:
                    f = {"star": Automaton.KleeneStar, "plus": Automaton.PositiveClosure,
                         "opt": Automaton.Optional}[op]
                    result = f(a)
            elif op == "complement":
                a = pick()
                if a is not None:
                    result = Automaton.Complement(a)
            elif op == "inter":
                ops = [a for a in (pick(), pick(), pick()) if a is not None][: r.randint(1, 3)]
                if len({id(a) for a in ops}) > 1 and not all(texts_only(a) for a in ops):
                    # over symbols that are not texts, the product of several automata follows the
                    # order the set of operands gives them, which follows their addresses
                    record.append("unordered")
                elif len(ops) == 2 and r.random() < 0.5:
                    result = ops[0] & ops[1]
                elif ops:
                    result = Automaton.Intersection(set(ops))
            elif op == "inter_same":
                a = pick()
                if a is not None:
                    result = a & a if r.random() < 0.5 else Automaton.Intersection({a})
            elif op == "reverse":
                a = pick()
                if a is not None:
                    result = Automaton.Reverse(a)
            elif op == "det":
                a = pick(NFA)
                if a is not None:
                    result = a.to_deterministic()
            elif op == "min":
                a = pick(DFA)
                if a is not None:
                    if r.random() < 0.3:
                        finals = {s for s in DFA.finals.__get__(a)}
                        result = a.minimize([finals, {s for s in a._states_by_id.values() if s not in finals}])
                    else:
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
                    a.extend_alphabet({r.choice(symbols + ["d"])})
            elif op == "mutate":
                a = pick()
                if a is not None:
                    for s in a._states_by_id.values():
                        if isinstance(s.value, set):
                            s.value.add(r.choice([f"m{step}", step, Sym(step, f"m{step}")]))
                            break
            elif op == "add":
                a = pick()
                if a is not None:
                    s, t = state_of(a), state_of(a)
                    texts = sorted(x for x in Automaton.alphabet.__get__(a) if isinstance(x, str))
                    if s is not None and t is not None:
                        if isinstance(a, NFA) and r.random() < 0.5:
                            a.add_epsilon_transition(s, t)
                        elif texts:
                            a.add_transition(s, t, r.choice(texts))
            elif op == "eps_edit":
                if eps_maps:
                    eps = r.choice(eps_maps)
                    keys = list(eps)
                    if keys and r.random() < 0.5:
                        targets = eps[r.choice(keys)]
                        if isinstance(targets, set):
                            if targets and r.random() < 0.5:
                                targets.discard(sorted(targets, key=repr)[0])
                            else:
                                targets.add(r.choice(["c0", "c1", "c2"]))
                    else:
                        eps.setdefault(r.choice(["c0", "c1", "c2"]), set()).add(r.choice(["c0", "c1", "c2"]))
            elif op == "drop":
                live = [i for i, a in enumerate(pool) if a is not None]
                if live:
                    pool[r.choice(live)] = None
                eps_maps[:] = eps_maps[-2:]
                gc.collect()
            elif op == "accept":
                a = pick(DFA)
                if a is not None:
                    record.append([a.accept(list(w)) for w in ("", "a", "ab", "ba", "abc", "cc")])
                    record.append([a.is_empty, a.is_finite])
            elif op == "query":
                a = pick()
                if a is not None:
                    s = state_of(a)
                    x = r.choice(symbols)
                    if s is not None:
                        record.append(["has", a.has_transition(s, x) if isinstance(x, str) else None])
                        record.append(["next", _shape(a.next(s, x)) if isinstance(x, str) else None])
                        if isinstance(a, NFA):
                            record.append(["closure", sorted(t.id for t in a.closure(s))])
                    record.append([a.is_empty, a.is_finite, sorted(t.id for t in a.finals)])
            elif op == "bad":
                target = r.choice(["Union", "Intersection", "Concat", "Concat2", "KleeneStar", "PositiveClosure",
                                   "Optional", "Complement", "Reverse", "or", "and", "add", "ror", "det", "min",
                                   "min_part", "extend", "create_dfa", "create_nfa"])
                arg = bad()
                a = pick()
                record.append([target, _shape(arg) if not isinstance(arg, (type, Table, frozenset, set, list))
                               else type(arg).__name__])
                if target in ("Union", "Intersection", "KleeneStar", "PositiveClosure", "Optional", "Complement",
                              "Reverse"):
                    result = getattr(Automaton, target)(arg)
                elif target == "Concat":
                    result = Automaton.Concat(arg, a)
                elif target == "Concat2" and a is not None:
                    result = Automaton.Concat(a, arg)
                elif target in ("or", "and", "add") and a is not None:
                    result = {"or": a.__or__, "and": a.__and__, "add": a.__add__}[target](arg)
                elif target == "ror" and a is not None:
                    result = arg | a
                elif target == "det" and isinstance(a, NFA):
                    result = NFA.to_deterministic(arg)
                elif target == "min" and isinstance(a, DFA):
                    result = a.minimize(arg)
                elif target == "min_part" and isinstance(a, DFA):
                    result = a.minimize([{next(iter(a._states_by_id.values()))}, {arg}])
                elif target == "extend" and a is not None:
                    a.extend_alphabet(arg)
                elif target == "create_dfa":
                    result = create_dfa(arg, Table(), "c0", {"a"})
                elif target == "create_nfa":
                    result = create_nfa({State("c0", 1)}, Table(), arg, "c0", {"a"})
                if result is not None and not hasattr(result, "_states_by_id"):
                    record.append(["returned", type(result).__name__])
                    result = None
        except Exception as e:  # errors are part of the observable behaviour
            record.append(["error", type(e).__name__, str(e)])
            if op in ("union", "inter") and len(ops) > 1:
                _UNORDERED.extend(ops)
        for a in pool + ([result] if result is not None else []):
            if a is not None and getattr(a, "__dict__", {}).get("log"):
                record.append([pool.index(a) if a in pool else -1, list(a.log)])
                a.log.clear()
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
        if trace is not None:
            trace.append(json.loads(json.dumps(record, default=repr)))
            if mode == "at_once" and result is not None:
                trace.append(json.loads(json.dumps(_structure(result), default=repr)))
    final = [_digest(_structure(a)) if a is not None else None for a in pool]
    if trace is not None:
        trace.append(json.loads(json.dumps([_structure(a) if a is not None else None for a in pool], default=repr)))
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
    bad = [(seed, k) for seed, got in seen.items() if seed in golden for k in keys if got[k] != golden[seed][k]]
    assert not bad, f"{len(bad)} differ, first {bad[:10]}"


def _true_on_a_float_alphabet():
    # the transition is keyed by True, the alphabet holds 1.0, which is equal to it
    from tavrik.automaton.automaton import State, create_dfa
    from tavrik.common.table import Table

    t = Table()
    t.from_dict({("p", True): "q"})
    return create_dfa({State("p", None), State("q", None, True)}, t, "p", {1.0})


@pytest.mark.parametrize("operation", ["union", "concat", "star", "plus", "opt", "reverse"])
def test_copied_transitions_on_a_symbol_equal_to_the_alphabets_member(operation):
    # copies are keyed by the alphabet's own member, so subset construction reads the
    # transition; a reversal keeps the operand's key objects
    from tavrik.automaton.automaton import Automaton

    d = _true_on_a_float_alphabet()
    result = {"union": lambda: Automaton.Union({d}), "concat": lambda: d + d, "star": Automaton.KleeneStar,
              "plus": Automaton.PositiveClosure, "opt": Automaton.Optional,
              "reverse": Automaton.Reverse}[operation]
    result = result(d) if operation not in ("union", "concat") else result()
    assert {type(x[1]) for x in result._trans_func.items} == ({bool} if operation == "reverse" else {float})
    assert [repr(x) for x in result.alphabet] == ["1.0"]
    if operation != "reverse":
        assert not result.to_deterministic().is_empty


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
    elif sys.argv[1] == "--trace":
        # what one pipeline saw, readable: `--trace SEED MODE` (run with the PYTHONHASHSEED of interest)
        trace = []
        run_pipeline(int(sys.argv[2]), sys.argv[3], trace)
        for line in trace:
            print(json.dumps(line))
