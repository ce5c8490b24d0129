import hashlib

import pytest

from tavrik.common.types import Symbol


def reference_text_hash(text: str) -> int:
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    value = int.from_bytes(digest[4:8], "big")
    return value - (1 << 32) if value >= (1 << 31) else value


def test_reference_hash_of_abc():
    assert reference_text_hash("abc") == -1895706646


@pytest.mark.parametrize(
    "args, hash_text",
    [(("E",), "E-False-False"), (("a", True), "a-True-False"), ((None, True, True), "None-True-True")],
)
def test_symbol_hash_is_text_hash_of_hash_text(args, hash_text):
    assert hash(Symbol(*args)) == reference_text_hash(hash_text)
