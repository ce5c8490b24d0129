"""The identity of a result held natively orders its entries by the ranks of the ids they start
with when no id is a prefix of another, places long lists of digest ids by their leading
digits, and otherwise sorts the entries on their texts: every road must give the canonical
text, computed here from the built containers."""

import hashlib

import pytest

from tavrik.automaton.automaton import NFA, Automaton, State, get_words_automaton


def _canonical_id(a):
    def text(x):
        return "None" if x is None else x if isinstance(x, str) else str(x)

    states = sorted(f"{text(s.id)} ACCEPTING: {s.is_accept}" for s in a._states_by_id.values())
    trans = sorted(f"({text(f)},{text(x)}) ---> {text(t)}" for f, x, t in a._trans_func.items)
    eps = sorted(f"{text(f)} --e--> {{{','.join(sorted(map(text, ts)))}}}" for f, ts in a._epsilons.items())
    body = (f"START: {text(a.start_state.id)} STATES: {'-'.join(states)} TRANSITIONS: {'-'.join(trans)}"
            f" EPSILONS: {'-'.join(eps)}")
    return hashlib.sha256(body.encode()).hexdigest()


def _chain(ids):
    """An NFA over {a, b} through the given ids: transitions on a and b from each state to the
    next two, an epsilon edge to the one after, every third state accepting."""
    n = len(ids)
    states = [State(i, i, k % 3 == 0) for k, i in enumerate(ids)]
    aut = NFA(ids[0], ids[0], {"a", "b"}, True)
    states[0] = aut.start_state
    for k in range(n):
        aut.add_transition(states[k], states[(k + 1) % n], "a")
        aut.add_transition(states[k], states[(k + 2) % n], "b")
        aut.add_epsilon_transition(states[k], states[(k + 3) % n])
        aut.add_epsilon_transition(states[k], states[(k + 5) % n])
    return aut


IDS = {
    # "q" is a prefix of "q!", whose next character sorts before "," and " "
    "ids that are prefixes of others": ["q", "q!", "q!!", "q ", "q-", "r", "r,"],
    # many ids that share their first eight bytes, beyond the length of a short list, made in
    # no order of their texts
    "long ids sharing a prefix": [f"state-{k * 7919 % 300:06d}" for k in range(300)],
    # digest-like ids whose first eight digits repeat
    "digest ids sharing their leading digits": [f"{k % 7:08x}" + hashlib.sha256(str(k).encode()).hexdigest()[8:]
                                                for k in range(300)],
    "short ids": [f"{k}" for k in range(40)],
    # ids beyond ASCII: their UTF-8 bytes are ordered and copied, and made into texts again
    "ids beyond ASCII": [f"é{k}" if k % 2 else f"z€{k}" for k in range(40)],
}


@pytest.mark.parametrize("ids", sorted(IDS))
def test_held_results_have_the_canonical_identity(ids):
    operand = _chain(IDS[ids])
    assert operand.id == _canonical_id(operand)
    # a closure keeps the operand's ids; a union names its copies by digests
    for result in (Automaton.KleeneStar(operand), operand | _chain(IDS[ids][::-1])):
        held = result.id  # read before anything builds the result
        assert held == _canonical_id(result) == result.id
    # the copies of a copy that was never built get their ids made from its texts
    assert set(IDS[ids]) <= set(Automaton.KleeneStar(Automaton.KleeneStar(operand))._states_by_id)


def test_a_long_union_of_words_has_the_canonical_identity():
    words = [f"w{k}x{k % 13}" for k in range(200)]
    result = get_words_automaton(words)
    held = result.id
    assert len(result._states_by_id) > 256
    assert held == _canonical_id(result)
    deterministic = result.to_deterministic()
    held = deterministic.id
    assert held == _canonical_id(deterministic)
