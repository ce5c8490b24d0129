"""The behaviour version that other modules (the lexer core) read through the C++ entry point
`automaton_version`: it changes with every change of what the automaton does, whether made
by the library or written into its `Table`, and stays put otherwise."""

import ctypes
from pathlib import Path

import pytest

import tavrik
from tavrik.automaton.automaton import DFA, NFA, Automaton, State, get_words_automaton

_core = ctypes.PyDLL(str(Path(tavrik.__file__).with_name("libtavrik_core.so")))
version = _core["_ZN6tavrik17automaton_versionEN8nanobind6handleE"]
version.argtypes = [ctypes.py_object]
version.restype = ctypes.c_uint64


def _nfa():
    n = NFA("s", None, {"a", "b"})
    t = State("t", None, True)
    n.add_transition(n.start_state, t, "a")
    return n


def _set_entry(a):
    a._trans_func[("t", "b")] = "s"


def _delete_entry(a):
    del a._trans_func[("s", "a")]


def _restore(a):
    a.make_complete()
    v = version(a)
    a.restore_to_before_complete()
    assert version(a) != v


CHANGES = {
    "transition": lambda a: a.add_transition(a.start_state, a.start_state, "b"),
    "epsilon edge": lambda a: a.add_epsilon_transition(a.start_state, State("u", None, True)),
    "epsilon edge into a known source": lambda a: (a.add_epsilon_transition(a.start_state, a.start_state),
                                                    version(a),
                                                    a.add_epsilon_transition(a.start_state, State("t", None))),
    "alphabet": lambda a: a.extend_alphabet({"c"}),
    "completion": lambda a: a.make_complete(),
    "restore": _restore,
    "entry written into the table": _set_entry,
    "entry deleted from the table": _delete_entry,
    "table refilled": lambda a: a._trans_func.from_dict({("s", "b"): "t"}),
}


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_every_change_gives_a_new_version(change):
    a = _nfa()
    before = version(a)
    CHANGES[change](a)
    assert version(a) != before


def test_reading_and_walking_keep_the_version():
    a = _nfa().to_deterministic()
    v = version(a)
    a.accept(["a"])
    a.walk("a")
    a.reset()
    a.states, a.finals, a.id, a.is_empty, a.is_finite, a.transition_function
    Automaton.Union({a}), Automaton.Intersection({a}), Automaton.Complement(a), Automaton.Reverse(a)
    assert version(a) == v == version(a)


def test_a_result_keeps_its_version_when_its_containers_are_built():
    m = (get_words_automaton(["ab", "b"]).to_deterministic().minimize()
         | get_words_automaton(["a"]).to_deterministic().minimize())
    v = version(m)
    m._states_by_id  # the native result becomes host containers: same behaviour
    assert version(m) == v
    m.add_transition(m.start_state, m.start_state, "a")
    assert version(m) != v


def test_versions_are_never_shared():
    seen = set()
    for _ in range(50):
        a = DFA("s", None, {"a"})
        seen.add(version(a))
        del a
    assert len(seen) == 50
    assert version(Automaton.KleeneStar(_nfa())) not in seen


def _words(a):
    d = Automaton.Union({a}).to_deterministic()
    return sorted("".join(w) for w in (["a"], ["b"], ["a", "a"], ["a", "b"], ["b", "a"], []) if d.accept(w))


@pytest.mark.parametrize("change, expected", [
    ("transition", ["a", "ab"]),
    ("table", ["a", "b"]),
    ("epsilon", ["", "a"]),
    ("epsilon set in place", ["a", "aa"]),
    ("completion", ["a"]),
])
def test_an_automaton_read_once_is_read_again_after_a_change(change, expected):
    a = _nfa()
    t = a._states_by_id["t"]
    if change == "epsilon set in place":
        a.add_epsilon_transition(t, t)
    assert _words(a) == ["a"] and _words(a) == ["a"]  # the second union reuses the first reading
    if change == "transition":
        a.add_transition(t, t, "b")
    elif change == "table":
        a._trans_func[("s", "b")] = "t"
    elif change == "epsilon":
        a.add_epsilon_transition(a.start_state, t)
    elif change == "epsilon set in place":
        a._epsilons["t"].add("s")  # host code holds the map's sets: those are never trusted
    else:
        a.make_complete()
    assert _words(a) == expected


class _HostRoadDFA(DFA):
    """A subclass: its minimisation reads the containers on every call."""


def _complete_dfa(cls):
    d = cls("0", None, {"a", "b"}, False)
    st = [d.start_state] + [State(str(i), {i} if i % 2 else None, i % 3 == 0) for i in range(1, 9)]
    for i in range(9):
        d.add_transition(st[i], st[(i + 1) % 9], "a")
        d.add_transition(st[i], st[(2 * i) % 9], "b")
    return d, st


def _minimal(d):
    m = d.minimize()
    return (sorted((s.id, s.is_accept, sorted(x.id for x in s.value)) for s in m.states),
            sorted(m.transition_function.items()), m.start_state.id, m._fault_id, m.id)


@pytest.mark.parametrize("change", [
    None,
    lambda d, st: d.add_transition(st[4], st[0], "a"),
    lambda d, st: d._trans_func.__setitem__(("5", "b"), "7"),
    lambda d, st: d.extend_alphabet({"c"}),  # no longer complete: completed and restored
])
def test_a_host_dfa_minimised_again_after_a_change(change):
    exact, st = _complete_dfa(DFA)
    host, hst = _complete_dfa(_HostRoadDFA)
    assert _minimal(exact) == _minimal(host)
    assert _minimal(exact) == _minimal(host)  # the second call reuses the first reading
    if change is not None:
        change(exact, st)
        change(host, hst)
    assert _minimal(exact) == _minimal(host)
    assert [s.id for s in exact.states] == [s.id for s in host.states]
