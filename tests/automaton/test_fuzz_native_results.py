"""Longer runs of the chained / step-by-step comparison of test_native_results.py.

The pipelines are those of test_native_results.py, on larger automata over three symbols,
and with collections run and intermediate results dropped between the steps. The normal
suite runs a few examples each; a soak run sets TAVRIK_FUZZ_EXAMPLES (examples per test)
and varies PYTHONHASHSEED between runs, since the order of host sets of texts depends on it.
"""

import gc
import importlib.util
import os
import pathlib

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from tavrik.automaton.automaton import State

_spec = importlib.util.spec_from_file_location(
    "_native_results_pipelines", pathlib.Path(__file__).with_name("test_native_results.py"))
_nr = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_nr)

EXAMPLES = os.environ.get("TAVRIK_FUZZ_EXAMPLES")


def _fuzz(default):
    return settings(max_examples=int(EXAMPLES or default), deadline=None, suppress_health_check=list(HealthCheck))


def _assert_chained_equals_stepwise(run, a, b):
    """The pipeline on results held natively gives what it gives on results looked at at once."""
    seen_chained, seen_stepwise = [], []
    chained = run(a, b, lambda x: seen_chained.append(x) or x)
    stepwise = run(a, b, lambda x: seen_stepwise.append(x) or _nr._touch(x))
    assert [x.id for x in seen_chained + [chained]] == [x.id for x in seen_stepwise + [stepwise]]
    assert _nr._structure(chained) == _nr._structure(stepwise)
    assert [_nr._structure(x) for x in seen_chained] == [_nr._structure(x) for x in seen_stepwise]


@pytest.mark.parametrize("size", [(4, ("a", "b")), (6, ("a", "b", "c"))], ids=["small", "larger"])
@pytest.mark.parametrize("pipeline", sorted(_nr.PIPELINES))
@_fuzz(3)
@given(data=st.data())
def test_chained_and_step_by_step(pipeline, size, data, automata_strategy):
    a = data.draw(automata_strategy(max_states=size[0], alphabet=size[1]))
    b = data.draw(automata_strategy(max_states=size[0], alphabet=size[1]))
    _assert_chained_equals_stepwise(_nr.PIPELINES[pipeline], a, b)


def _collecting(touch):
    def step(x):
        gc.collect()
        return touch(x)

    return step


# A full collection per step is slow: the normal suite runs the pipelines that hand one result
# on to several operations, a soak run all of them.
_COLLECTED = sorted(_nr.PIPELINES) if EXAMPLES else ["minimal intersection", "result used twice", "union of unions"]


@pytest.mark.parametrize("pipeline", _COLLECTED)
@_fuzz(1)
@given(data=st.data(), late=st.booleans())
def test_collections_and_dropped_intermediates(pipeline, data, late, automata_strategy):
    # The chained run keeps nothing but the final result, which is looked at after a
    # collection (or, with `late`, after a second pipeline has run).
    a, b = data.draw(automata_strategy()), data.draw(automata_strategy())
    run = _nr.PIPELINES[pipeline]
    chained = run(a, b, _collecting(lambda x: x))
    if late:
        other = run(b, a, _collecting(lambda x: x))
    gc.collect()
    stepwise = run(a, b, _collecting(_nr._touch))
    assert chained.id == stepwise.id
    assert _nr._structure(chained) == _nr._structure(stepwise)
    if late:
        assert _nr._structure(other) == _nr._structure(run(b, a, _nr._touch))


def _twin(a, values):
    """An automaton of the same structure as `a` (same ids, flags, edges), with the values
    given per id: operands of equal identity, which the algebra orders by their values."""
    cls = type(a)
    start = a.start_state
    twin = cls(start.id, values.get(start.id, start.value), set(a.alphabet), start.is_accept)
    made = {start.id: twin.start_state}
    for s in a.states:
        made.setdefault(s.id, State(s.id, values.get(s.id, s.value), s.is_accept))
    for (f, x), t in a.transition_function.items():
        twin.add_transition(made[f], made[t], x)
    for f, ts in a.epsilon_transitions.items():
        for t in ts:
            twin.add_epsilon_transition(made[f], made[t])
    return twin


@pytest.mark.parametrize("pipeline", sorted(_nr.PIPELINES))
@_fuzz(3)
@given(data=st.data())
def test_operands_of_equal_identity(pipeline, data, automata_strategy):
    a = data.draw(automata_strategy())
    ids = sorted(s.id for s in a.states)
    values = data.draw(st.dictionaries(st.sampled_from(ids), st.sampled_from(["v0", "v1", "w", None]), max_size=3))
    b = _twin(a, values)
    _assert_chained_equals_stepwise(_nr.PIPELINES[pipeline], a, b)
