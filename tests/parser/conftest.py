import hashlib
from types import SimpleNamespace

import pytest

from tavrik.common.types import Symbol


def _text_hash(text: str) -> int:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    value = int.from_bytes(digest[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


@pytest.fixture
def text_hash():
    """The 32-bit hash every value type stores: digest bytes 4..7, big-endian, signed."""
    return _text_hash


@pytest.fixture
def host_hash():
    """What hash() reports for a value whose stored hash is text_hash(text)."""

    def host_hash(text: str) -> int:
        h = _text_hash(text)
        return -2 if h == -1 else h

    return host_hash


@pytest.fixture
def state_id():
    """Reference identity of a state whose items print as `texts`."""

    def state_id(texts) -> str:
        return hashlib.sha256("-".join(sorted(texts)).encode("utf-8")).hexdigest()

    return state_id


@pytest.fixture
def g():
    """A few grammar symbols: non-terminals E, T, S, B and terminals plus, a, b."""
    return SimpleNamespace(
        E=Symbol("E"),
        T=Symbol("T"),
        S=Symbol("S"),
        B=Symbol("B"),
        plus=Symbol("+", True),
        a=Symbol("a", True),
        b=Symbol("b", True),
    )
