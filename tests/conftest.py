"""Fixtures shared by the whole test suite."""

import gc
import hashlib
import sys
import weakref

import pytest


def _text_hash(text: str) -> int:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    value = int.from_bytes(digest[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


@pytest.fixture(scope="session")
def ref_text_hash():
    """Reference `text_hash`: digest bytes 4..7 of the text's UTF-8 SHA-256, read as a
    big-endian signed 32-bit integer."""
    return _text_hash


def word_accepted(aut, word):
    """Reads a word through an automaton's host-visible views only (transition function,
    epsilon transitions, finals): a simulator independent of the library's own."""
    tf = aut.transition_function
    eps = aut.epsilon_transitions
    finals = {s.id for s in aut.finals}

    def close(ids):
        out, stack = set(ids), list(ids)
        while stack:
            for t in eps.get(stack.pop(), ()):
                if t not in out:
                    out.add(t)
                    stack.append(t)
        return out

    cur = close({aut.start_state.id})
    for x in word:
        cur = close({tf[(s, x)] for s in cur if (s, x) in tf})
        if not cur:
            return False
    return bool(cur & finals)


@pytest.fixture(scope="session")
def ref_accepts():
    """`word_accepted`: whether an automaton accepts a word, read from its views."""
    return word_accepted


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    # A plugin module keeps the pytest configuration, and with it every collected test and
    # its parameters, alive until the interpreter ends; dropping the tests lets the library
    # objects among their parameters be freed normally (debug builds list objects still
    # alive at exit).
    session.items.clear()


class _Marker:
    pass


@pytest.fixture
def assert_collected():
    """Calls `build(marker)`, which must tie a fresh marker object into a reference cycle
    through library objects and drop every outside reference; asserts that a collection
    frees the marker."""

    def check(build):
        gc.collect()
        marker = _Marker()
        ref = weakref.ref(marker)
        build(marker)
        del marker
        gc.collect()
        assert ref() is None, "reference cycle through a library object was not collected"

    return check


@pytest.fixture
def assert_no_ref_leak():
    """Runs `call()` many times and asserts that the reference counts of `objects` are
    unchanged afterwards (each call may raise)."""

    def check(call, *objects, times=200):
        def run():
            for _ in range(times):
                try:
                    call()
                except Exception:
                    pass

        run()  # warm caches (interned texts, type lookups)
        gc.collect()
        before = [sys.getrefcount(o) for o in objects]
        run()
        gc.collect()
        after = [sys.getrefcount(o) for o in objects]
        assert after == before

    return check
