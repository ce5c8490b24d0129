import pytest

from tavrik.automaton.automaton import DFA, NFA, State


def two_states():
    d = DFA("s", None, {"a", "b"})
    t = State("t", None, True)
    d.add_transition(d.start_state, t, "a")
    return d


def test_completion_and_restore(sha):
    d = two_states()
    d.make_complete()
    fid = sha("st")
    assert d._fault_id == fid
    fault = d._states_by_id[fid]
    assert fault.value == "FAULT" and not fault.is_accept
    assert list(d._states_by_id)[-1] == fid
    added = {("s", "b"), ("t", "a"), ("t", "b"), (fid, "a"), (fid, "b")}
    assert set(d._transitions_added_while_completing) == added
    assert all(d.transition_function[k] == fid for k in added)
    assert d.is_complete
    d.restore_to_before_complete()
    assert d.transition_function == {("s", "a"): "t"}
    assert fid not in d._states_by_id
    assert not d.is_complete and d._transitions_added_while_completing == []


def test_fault_id_sorts_ids_by_code_point(sha):
    d = DFA("b", None, {"x"})
    d.add_transition(d.start_state, State("a", None), "x")
    d.add_transition(State("B", None), State("a", None), "x")
    d.make_complete()
    assert d._fault_id == sha("Bab")


def test_complete_by_count_is_left_alone():
    d = DFA("s", None, {"a"})
    d.add_transition(d.start_state, d.start_state, "a")
    d.make_complete()
    assert len(d.states) == 1 and d._fault_id == "" and d._transitions_added_while_completing == []


def test_empty_alphabet_completion_is_undone():
    d = DFA("s", None, set())
    d.make_complete()
    assert len(d.states) == 2 and d.is_complete
    d.restore_to_before_complete()
    assert [s.id for s in d.states] == ["s"] and not d.is_complete


def test_client_transition_set_after_completion_is_kept():
    d = two_states()
    d.make_complete()
    u = State("u", None)
    d.add_transition(State("s", None), u, "b")  # overwrites a logged pair
    d.restore_to_before_complete()
    assert d.transition_function == {("s", "a"): "t", ("s", "b"): "u"}
    # nothing left points at a removed state
    ids = set(d._states_by_id)
    assert all(k[0] in ids and v in ids for k, v in d.transition_function.items())


def test_second_completion(sha):
    d = two_states()
    d.make_complete()
    first = d._fault_id
    d.add_transition(State("s", None), State("new", None), "b")
    assert not d.is_complete
    d.make_complete()
    second = d._fault_id
    assert second != first and second == sha("".join(sorted(["s", "t", first, "new"])))
    d.restore_to_before_complete()
    ids = set(d._states_by_id)
    assert second not in ids
    assert all(k[0] in ids and v in ids for k, v in d.transition_function.items())
    assert not d.is_complete


def test_restore_without_completion_changes_nothing():
    d = two_states()
    before = d.id
    d.restore_to_before_complete()
    assert d.id == before


def test_completion_leaves_epsilons_and_languages():
    n = NFA("s", None, {"a"})
    t = State("t", None, True)
    n.add_epsilon_transition(n.start_state, t)
    empty, finite = n.is_empty, n.is_finite
    n.make_complete()
    assert n.epsilon_transitions == {"s": {"t"}}
    assert (n.is_empty, n.is_finite) == (empty, finite)


def _only_a_loop():
    d = DFA("s", None, {"a", "b"}, True)
    d.add_transition(d.start_state, d.start_state, "a")
    return d


def test_minimisation_undoes_only_its_own_completion():
    from tavrik.automaton.automaton import Automaton

    c = Automaton.Complement(_only_a_loop())  # its accepting fault state takes the b's
    log = c._transitions_added_while_completing
    c.extend_alphabet({"c"})  # the flag stays set, so minimisation completes again
    m = c.minimize()
    for word in (["b"], ["a", "b"], ["b", "a", "a"]):
        assert c.accept(word) and m.accept(word)
    assert not c.accept(["a"]) and not c.accept([])
    assert c._transitions_added_while_completing == log
    assert c._fault_id in c._states_by_id or len(c._states_by_id) == 2


def test_minimisation_after_a_second_completion_keeps_the_first():
    d = _only_a_loop()
    d.make_complete()
    first = d._fault_id
    d.extend_alphabet({"c"})
    d.add_transition(d.start_state, State("u", None, True), "a")  # flag recounted: incomplete
    before = (dict(d.transition_function), list(d._states_by_id))
    d.minimize()
    assert (dict(d.transition_function), list(d._states_by_id)) == before
    assert first in d._states_by_id


def test_restore_keeps_a_fault_state_that_an_epsilon_edge_reaches():
    n = NFA("s", None, {"a"})
    n.add_transition(n.start_state, State("t", None, True), "a")
    n.make_complete()
    fault = n._states_by_id[n._fault_id]
    n.add_epsilon_transition(n.start_state, fault)
    n.restore_to_before_complete()
    assert fault.id in n._states_by_id
    assert n.to_deterministic().accept(["a"]) and not n.is_empty
    from tavrik.automaton.automaton import Automaton

    assert Automaton.Union({n}).to_deterministic().minimize().accept(["a"])


def test_cached_closures_follow_the_callers_epsilon_map():
    from tavrik.automaton.automaton import create_nfa
    from tavrik.common.table import Table

    eps = {}
    n = create_nfa({State("s", None), State("f", None, True)}, Table(), eps, "s", {"a"})
    assert n.to_deterministic().accept([]) is False  # caches the closure of the start
    eps["s"] = {"f"}  # the caller edits the map it handed over
    assert n.to_deterministic().accept([]) is True
    assert n.is_empty is False
    assert {s.id for s in n.closure(n.start_state)} == {"s", "f"}
    eps["s"].discard("f")
    assert {s.id for s in n.closure(n.start_state)} == {"s"}
    assert n.to_deterministic().accept([]) is False and n.is_empty
