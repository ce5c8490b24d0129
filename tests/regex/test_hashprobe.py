"""The internal hash recorder that the benchmark's hash floor is measured with."""

import hashlib
import threading

import pytest

from tavrik.automaton.automaton import State
from tavrik.regex import _hashprobe
from tavrik.regex.engine import RegexEngine


def test_trace_records_what_one_call_hashes_and_only_that():
    def build():
        dfa = RegexEngine.Parse("ab|c")
        dfa.states  # a compile's result is named when first looked at
        return hash(State("abc", None, False)), dfa

    (h, dfa), texts = _hashprobe._trace(build)
    assert b"abc" in texts
    # every id of the result is the digest of a recorded text
    digests = {hashlib.sha256(t).hexdigest() for t in texts}
    assert {s.id for s in dfa.states} <= digests
    assert digests.issuperset({dfa.start_state.id})
    # nothing is recorded once the call has returned
    _, after = _hashprobe._trace(lambda: None)
    assert after == []


def test_trace_is_off_after_a_failure_and_refuses_nesting():
    def boom():
        raise KeyError("x")

    with pytest.raises(KeyError):
        _hashprobe._trace(boom)
    with pytest.raises(RuntimeError, match="already on"):
        _hashprobe._trace(lambda: _hashprobe._trace(lambda: None))
    (_, texts) = _hashprobe._trace(lambda: hash(State("q", None, False)))
    assert texts == [b"q"]


def test_other_threads_are_not_recorded():
    done = threading.Event()

    def other():
        hash(State("from-other-thread", None, False))
        done.set()

    def call():
        t = threading.Thread(target=other)
        t.start()
        t.join()
        return done.is_set()

    ran, texts = _hashprobe._trace(call)
    assert ran and b"from-other-thread" not in texts


@pytest.mark.parametrize("texts", [
    [], [b""], [b"a" * 64] * 3,
    [b"x" * 200, b"x" * 130 + b"y", b"x" * 64, b"z", b"x" * 128, b"x" * 127, b"x" * 191 + b"w"],
    [bytes([i % 7]) * (i * 13) for i in range(60)],  # prefixes shared over 0 to 12 blocks
])
def test_timing_functions_compute_every_digest(texts):
    want = sum(hashlib.sha256(t).digest()[0] for t in texts)
    for fn in (_hashprobe._hash_each, _hashprobe._hash_shared):
        seconds, check = fn(texts)
        assert seconds >= 0.0 and check == want, fn


@pytest.mark.parametrize("bad", [None, (b"a",), ["a"], [b"a", 1]])
def test_timing_functions_refuse_anything_but_a_list_of_bytes(bad):
    with pytest.raises(TypeError):
        _hashprobe._hash_each(bad)
    with pytest.raises(TypeError):
        _hashprobe._hash_shared(bad)
