"""Shared pieces of the hostile-input and leak tests.

`hostile` gathers host objects that misbehave in every way a client's object can: instances
of subclasses of the exact host types, library subclasses whose constructor never ran the
library's, and objects whose __index__, __bool__, __hash__, __eq__, __repr__ or __str__
raise, return junk or change other objects.

`no_leak(fn, *witnesses)` runs `fn` (successful or failing: exceptions are swallowed) many
times and fails when the reference counts of the witnesses change or when the memory held
by the interpreter and by the C/C++ heap keeps growing with the number of calls.
"""

import ctypes
import ctypes.util
import gc
import sys
import tracemalloc
import weakref
from types import SimpleNamespace

import pytest

from tavrik.common.types import AST, ASTListView, Symbol


# ----- hostile host objects -------------------------------------------------------------------


class StrSub(str):
    pass


class ListSub(list):
    pass


class TupleSub(tuple):
    pass


class SetSub(set):
    pass


class DictSub(dict):
    pass


class UninitSymbol(Symbol):
    """A Symbol subclass whose constructor never runs the library's."""

    def __init__(self, *args, **kwargs):
        pass


class SymbolSub(Symbol):
    """A well-behaved Symbol subclass with an instance dict (it can join reference cycles)."""


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


class JunkIndex:
    def __index__(self):
        return "seven"


class HugeIndex:
    def __index__(self):
        return 2**40


class RaisingBool:
    def __bool__(self):
        raise ZeroDivisionError("bool")


class JunkBool:
    def __bool__(self):
        return "yes"


class RaisingHash:
    def __hash__(self):
        raise ZeroDivisionError("hash")


class Armed:
    """Hashes and compares by identity until armed; then runs `action` from __hash__ / __eq__."""

    def __init__(self, action=None):
        self.armed = False
        self.action = action

    def _fire(self):
        if self.armed:
            self.armed = False
            if self.action is None:
                raise ZeroDivisionError("armed")
            self.action()

    def __hash__(self):
        self._fire()
        return 7

    def __eq__(self, other):
        self._fire()
        return self is other


class RaisingEq:
    def __hash__(self):
        return 1

    def __eq__(self, other):
        raise ZeroDivisionError("eq")


class RaisingRepr:
    def __repr__(self):
        raise ZeroDivisionError("repr")


class JunkRepr:
    def __repr__(self):
        return 42


class SurrogateRepr:
    def __repr__(self):
        return "\ud800"


class Marker:
    """A plain object to put inside a reference cycle and watch with a weak reference."""


@pytest.fixture(scope="session")
def hostile():
    return SimpleNamespace(
        StrSub=StrSub,
        ListSub=ListSub,
        TupleSub=TupleSub,
        SetSub=SetSub,
        DictSub=DictSub,
        UninitSymbol=UninitSymbol,
        SymbolSub=SymbolSub,
        RaisingIndex=RaisingIndex,
        JunkIndex=JunkIndex,
        HugeIndex=HugeIndex,
        RaisingBool=RaisingBool,
        JunkBool=JunkBool,
        RaisingHash=RaisingHash,
        Armed=Armed,
        RaisingEq=RaisingEq,
        RaisingRepr=RaisingRepr,
        JunkRepr=JunkRepr,
        SurrogateRepr=SurrogateRepr,
        Marker=Marker,
    )


def _reductor(view: ASTListView) -> AST:
    return view[0] if len(view) else None


@pytest.fixture(scope="session")
def good_reductor():
    return _reductor


# ----- leak checks -----------------------------------------------------------------------------


def _heap_in_use():
    """Bytes the C allocator has handed out (C++ objects of the library included), or None."""
    name = ctypes.util.find_library("c")
    if not name:
        return None
    libc = ctypes.CDLL(name)
    if not hasattr(libc, "mallinfo2"):
        return None

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
                     "uordblks", "fordblks", "keepcost")]

    libc.mallinfo2.restype = Mallinfo2
    info = libc.mallinfo2()
    # Under a sanitizer the allocator is replaced and mallinfo reports nothing useful; the
    # leak sanitizer itself watches the C heap there.
    if info.arena == 0 and info.uordblks == 0:
        return None
    return lambda: (lambda i: i.uordblks + i.hblkhd)(libc.mallinfo2())


_HEAP = _heap_in_use()


def _run(fn, n):
    for _ in range(n):
        try:
            fn()
        except Exception:
            pass


def _measure():
    gc.collect()
    return tracemalloc.get_traced_memory()[0], (_HEAP() if _HEAP else 0)


def _growths(fn, n, rounds):
    """Growth of traced Python memory and of the C heap in each round of n calls."""
    out, before = [], _measure()
    for _ in range(rounds):
        _run(fn, n)
        after = _measure()
        out.append((after[0] - before[0], after[1] - before[1]))
        before = after
    return out


@pytest.fixture
def no_leak():
    """no_leak(fn, *witnesses, n=2000): repeated calls of fn leak neither references nor memory.

    A leak of one small object per call grows by tens of bytes per call; the bound allows a
    few kilobytes of noise (caches, free lists) per round, and a leak has to show in each of
    three successive rounds to count.
    """

    def check(fn, *witnesses, n=2000, per_call=8, slack=32768):
        _run(fn, n // 4)  # warm caches, interned texts and free lists
        gc.collect()
        # What lives now stays out of the collections below, which then cost little also
        # when the rest of the test suite has filled the heap.
        gc.freeze()
        try:
            before = [sys.getrefcount(w) for w in witnesses]
            tracemalloc.start()
            try:
                rounds = _growths(fn, n, 3)
            finally:
                tracemalloc.stop()
            gc.collect()
            after = [sys.getrefcount(w) for w in witnesses]
        finally:
            gc.unfreeze()
        assert after == before, f"reference counts of the witnesses changed: {before} -> {after}"
        limit = slack + per_call * n
        for kind, k in (("Python", 0), ("C heap", 1)):
            grown = [r[k] for r in rounds]
            assert min(grown) <= limit, f"{kind} memory grows with every round: {grown} bytes per {n} calls"

    # Under a sanitizer the C heap is the leak sanitizer's to watch.
    check.watches_heap = _HEAP is not None
    return check


@pytest.fixture
def collected():
    """collected(make): make(marker) builds a reference cycle through library objects that
    holds `marker`; once the builder's references are gone the garbage collector frees it."""

    def check(make):
        marker = Marker()
        ref = weakref.ref(marker)
        make(marker)
        del marker
        gc.collect()
        assert ref() is None, "the reference cycle was not collected"

    return check
