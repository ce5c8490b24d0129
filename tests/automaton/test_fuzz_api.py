"""Random call sequences on the automaton module's public API, for crashes only.

Each session mixes host subclasses whose overrides change automata (their own and others)
while the algorithms run, direct writes into transition tables, epsilon maps, cached
closures and state values, states with odd values (sets holding states, a list holding
itself, automata, objects whose release changes an automaton), symbols that are not texts
(whose hash, equality or printing may raise or change an automaton), completion and its
undo, and the whole algebra, with collections and dropped references in between. Any
outcome is fine but a crash: every call either returns or raises a Python exception.

The normal suite runs a few short sessions. A soak run sets TAVRIK_FUZZ_SEEDS and
TAVRIK_FUZZ_STEPS (best in the sanitizer build), or runs this file directly:
`python tests/automaton/test_fuzz_api.py SEED STEPS [LOG]` writes each step number to LOG
before running it, so the step of a crash is known.
"""

import gc
import os
import random
import sys

import pytest

from tavrik.automaton.automaton import (DFA, NFA, Automaton, State, create_dfa, create_nfa,
                                        get_word_automaton, get_word_automaton_with_value,
                                        get_words_automaton, get_words_automaton_with_value)
from tavrik.common.table import Table


def run_session(seed, steps, log=None):
    r = random.Random(seed)
    autos, states, things = [], [], []
    class Odd:
        def __init__(self, h):
            self.h = h

        def __hash__(self):
            if r.random() < 0.05:
                raise ValueError("hash")
            return self.h

        def __eq__(self, other):
            if r.random() < 0.05:
                raise ValueError("eq")
            if r.random() < 0.1 and autos:
                mutate(r.choice(autos))
            return isinstance(other, Odd) and other.h == self.h

        def __str__(self):
            if r.random() < 0.2 and autos:
                mutate(r.choice(autos))
            if r.random() < 0.05:
                raise ValueError("str")
            return "odd%d" % self.h

        __repr__ = __str__

        def __lt__(self, other):
            return str(self) < str(other)


    class Dying:
        """A value whose release changes an automaton (host code wherever a reference drops)."""

        def __del__(self):
            if autos and r.random() < 0.5:
                mutate(r.choice(autos))

    def symbol():
        c = r.random()
        if c < 0.75:
            return r.choice("abc")
        if c < 0.8:
            return None
        if c < 0.85:
            return r.choice([1, 2.5, ("a",), b"a"])
        if c < 0.9:
            return Odd(r.randint(0, 3))
        if c < 0.95:
            return "" if r.random() < 0.5 else "ab"
        return r.choice(["\udc80", "é", "\x00"])


    def value():
        c = r.random()
        if c < 0.4:
            return "v%d" % r.randint(0, 5)
        if c < 0.5:
            return None
        if c < 0.6 and states:
            return set(r.sample(states, min(len(states), r.randint(0, 3))))
        if c < 0.65:
            v = []
            v.append(v)
            return v
        if c < 0.7 and autos:
            return r.choice(autos)
        if c < 0.8:
            return Odd(r.randint(0, 3))
        if c < 0.85 and states:
            return tuple(r.sample(states, min(len(states), 2)))
        if c < 0.88:
            return Dying()
        if c < 0.9:
            return frozenset({"x", "y"})
        return set()


    def sid():
        c = r.random()
        if c < 0.9:
            return "q%d" % r.randint(0, 9)
        return r.choice(["", "é", "\udc80", None, 3])


    def new_state():
        s = State(sid(), value(), r.random() < 0.4)
        if r.random() < 0.1 and isinstance(s.value, set):
            s.value.add(s)  # a value holding its own state
        states.append(s)
        return s


    def state():
        if autos and r.random() < 0.5:
            a = r.choice(autos)
            try:
                ss = list(a.states)
                if ss:
                    return r.choice(ss)
            except Exception:
                pass
        if states and r.random() < 0.7:
            return r.choice(states)
        if r.random() < 0.05:
            return r.choice([None, "q1", 5])
        return new_state()


    def subclass(base):
        names = ["has_transition", "next", "closure", "add_transition", "make_complete",
                 "restore_to_before_complete", "extend_alphabet", "reset"]
        if base is NFA:
            names += ["to_deterministic", "add_epsilon_transition"]
        else:
            names += ["minimize", "walk", "accept"]
        props = ["states", "finals", "alphabet", "start_state", "transition_function", "epsilon_transitions", "is_complete", "id"]
        ns = {}
        for n in r.sample(names, r.randint(1, 3)):
            def hook(self, *args, _n=n, _base=base):
                if r.random() < 0.3:
                    mutate(self)
                if r.random() < 0.2 and autos:
                    mutate(r.choice(autos))
                if r.random() < 0.05:
                    gc.collect()
                if r.random() < 0.1:
                    return r.choice([None, 1, "x", set(), self])
                return getattr(_base, _n)(self, *args)
            ns[n] = hook
        for p in r.sample(props, r.randint(0, 2)):
            def getter(self, _p=p, _base=base):
                if r.random() < 0.3:
                    mutate(self)
                if r.random() < 0.1:
                    return r.choice([None, 1, "x", set(), [], {}])
                return getattr(_base, _p).__get__(self)
            ns[p] = property(getter)
        return type("Sub" + base.__name__, (base,), ns)


    def new_automaton():
        c = r.random()
        try:
            if c < 0.5:
                cls = r.choice([DFA, NFA])
                if r.random() < 0.3:
                    cls = subclass(cls)
                alpha = {symbol() for _ in range(r.randint(0, 3))} if r.random() < 0.2 else set("ab"[: r.randint(1, 2)])
                a = cls(sid(), value(), alpha, r.random() < 0.3)
            elif c < 0.65:
                a = get_words_automaton(["".join(r.choice("abc") for _ in range(r.randint(0, 3))) for _ in range(r.randint(0, 3))])
            elif c < 0.7:
                a = get_word_automaton_with_value("ab"[: r.randint(0, 2)], value(), r.random() < 0.5)
            elif c < 0.75:
                a = get_words_automaton_with_value(["a", "ba"], value(), r.random() < 0.5)
            elif c < 0.8:
                a = get_word_automaton("abc"[: r.randint(0, 3)])
            else:
                sts = {state() for _ in range(r.randint(0, 4))}
                t = Table()
                for _ in range(r.randint(0, 5)):
                    t[(sid(), symbol())] = sid()
                if r.random() < 0.5:
                    eps = {sid(): {sid() for _ in range(r.randint(0, 2))} for _ in range(r.randint(0, 3))}
                    things.append(eps)
                    a = create_nfa(sts, t, eps, sid(), {symbol() for _ in range(2)})
                else:
                    a = create_dfa(sts, t, sid(), {symbol() for _ in range(2)})
            autos.append(a)
        except Exception:
            pass


    def aut():
        if not autos or r.random() < 0.1:
            new_automaton()
        return r.choice(autos) if autos else None


    def mutate(a):
        c = r.random()
        try:
            if c < 0.3:
                a.add_transition(state(), state(), symbol())
            elif c < 0.4 and isinstance(a, NFA):
                a.add_epsilon_transition(state(), state())
            elif c < 0.5:
                a.make_complete()
            elif c < 0.6:
                a.restore_to_before_complete()
            elif c < 0.7:
                a.extend_alphabet({symbol()})
            elif c < 0.8:
                t = a._trans_func
                c2 = r.random()
                if c2 < 0.5:
                    t[r.choice([(sid(), symbol()), (sid(),), "k", (sid(), symbol(), 1)])] = r.choice([sid(), sid(), 1, None])
                elif c2 < 0.8:
                    ks = [k for k, _ in t.items] if t.items else []
                    if ks:
                        del t[r.choice(ks)]
                else:
                    t.from_dict({(sid(), symbol()): sid()})
            elif c < 0.9:
                e = a._epsilons
                if e:
                    k = r.choice(list(e))
                    c2 = r.random()
                    if c2 < 0.4:
                        e[k].add(r.choice([sid(), sid(), 1, None]))
                    elif c2 < 0.8:
                        e[k].clear()
                    else:
                        e[k].discard(r.choice(list(e[k]) or [None]))
            elif c < 0.95:
                c2 = r.random()
                if c2 < 0.4:
                    cl = a.closure(state())
                elif c2 < 0.7 and a._closures:
                    cl = r.choice(list(a._closures.values()))
                else:
                    st = state()
                    cl = st.value if isinstance(st.value, set) else set()
                c3 = r.random()
                if c3 < 0.4:
                    cl.add(r.choice([state(), state(), "x", 1, None, Odd(1)]))
                elif c3 < 0.7:
                    cl.clear()
                elif cl:
                    cl.discard(next(iter(cl)))
            else:
                for d in things:
                    if isinstance(d, dict) and r.random() < 0.5:
                        c2 = r.random()
                        if c2 < 0.3:
                            d[sid()] = {sid()}
                        elif c2 < 0.5 and d:
                            del d[r.choice(list(d))]
                        elif c2 < 0.7 and d:
                            d[r.choice(list(d))] = r.choice([set(), {1}, "x", None, {sid()}])
                        else:
                            d[r.choice([1, None, ("t",)])] = {sid()}
        except Exception:
            pass


    def op(i):
        a = aut()
        if a is None:
            return
        c = r.randrange(40)
        if c < 8:
            mutate(a)
        elif c == 8:
            return a.to_deterministic() if hasattr(a, "to_deterministic") else a.minimize()
        elif c == 9:
            if hasattr(a, "minimize"):
                if r.random() < 0.3:
                    part = [set(r.sample(list(a.states), min(len(a.states), 2))) for _ in range(r.randint(0, 2))]
                    if r.random() < 0.2:
                        part.append({state()})
                    return a.minimize(part)
                return a.minimize()
        elif c == 10:
            return a | aut()
        elif c == 11:
            return a & aut()
        elif c == 12:
            return a + aut()
        elif c == 13:
            return getattr(Automaton, r.choice(["Complement", "KleeneStar", "PositiveClosure", "Optional", "Reverse"]))(a)
        elif c == 14:
            return Automaton.Union({aut() for _ in range(r.randint(0, 3))})
        elif c == 15:
            return Automaton.Intersection({aut() for _ in range(r.randint(1, 3))})
        elif c == 16:
            return Automaton.Concat(a, aut())
        elif c == 17:
            return a.accept([symbol() for _ in range(r.randint(0, 4))]) if hasattr(a, "accept") else None
        elif c == 18:
            if hasattr(a, "walk"):
                a.walk(symbol())
            else:
                a.reset()
        elif c == 19:
            return a.next(state(), symbol())
        elif c == 20:
            return a.has_transition(state(), symbol())
        elif c == 21:
            return a.closure(state())
        elif c == 22:
            for p in ["states", "finals", "alphabet", "start_state", "current_state", "transition_function",
                      "epsilon_transitions", "is_complete", "id", "is_empty", "is_finite", "_states_by_id",
                      "_closures", "_fault_id", "_transitions_added_while_completing", "_is_stuck"]:
                if r.random() < 0.4:
                    try:
                        x = getattr(a, p)
                        if isinstance(x, (str, int, bool)) or x is None:
                            str(x)
                    except Exception:
                        pass
        elif c == 23:
            gc.collect()
        elif c == 24:
            if autos:
                del autos[r.randrange(len(autos))]
        elif c == 25:
            if states:
                del states[r.randrange(len(states))]
        elif c == 26:
            a += (state(), symbol(), state())
        elif c == 27:
            for s in list(a.states)[:3]:
                if not isinstance(s.value, (set, frozenset, tuple)):
                    str(s), repr(s)
                hash(s), s == state(), s < state()
        elif c == 28:
            return a.minimize().minimize() if hasattr(a, "minimize") else a.to_deterministic().minimize()
        elif c == 29:
            return (a | aut()).to_deterministic().minimize()
        elif c == 30:
            return (a & aut()).minimize()
        elif c == 31:
            x = [a]
            for _ in range(r.randint(1, 6)):
                y = x[-1]
                x.append(r.choice([lambda: y | aut(), lambda: y & aut(), lambda: y + aut(),
                                   lambda: y.to_deterministic() if isinstance(y, NFA) else y.minimize(),
                                   lambda: Automaton.KleeneStar(y)])())
                if r.random() < 0.3:
                    gc.collect()
            if r.random() < 0.5:
                return x[r.randrange(len(x))]
        elif c == 32:
            a.make_complete()
            b = a.minimize() if hasattr(a, "minimize") else a.to_deterministic()
            a.restore_to_before_complete()
            return b
        elif c == 33:
            new_state()
        elif c == 34:
            new_automaton()
        else:
            mutate(a)


    for i in range(steps):
        if log:
            log.write("%d\n" % i)
            log.flush()
        try:
            res = op(i)
            if res is not None and isinstance(res, Automaton) and r.random() < 0.7:
                autos.append(res)
        except Exception:  # RecursionError included: values may nest deeply
            pass
        if len(autos) > 30:
            del autos[: len(autos) - 30]
        if len(states) > 60:
            del states[: len(states) - 60]
    autos.clear()
    states.clear()
    things.clear()
    gc.collect()


SEEDS = int(os.environ.get("TAVRIK_FUZZ_SEEDS", "3"))
STEPS = int(os.environ.get("TAVRIK_FUZZ_STEPS", "300"))


@pytest.mark.parametrize("seed", range(SEEDS))
def test_random_call_sequences_return_or_raise(seed):
    run_session(seed, STEPS)


if __name__ == "__main__":
    run_session(int(sys.argv[1]), int(sys.argv[2]), open(sys.argv[3], "w") if len(sys.argv) > 3 else None)
    print("OK", sys.argv[1])
