"""Item texts and state identities against a plain reference over arbitrary symbol texts."""

import hashlib

from hypothesis import given, settings
from hypothesis import strategies as st

from tavrik.common.types import Symbol
from tavrik.parser.orrimet import LALRItem, LALRState
from tavrik.parser.veskol import LR0Item, LR0State

# Any text UTF-8 can encode (no lone surrogates), non-ASCII included.
texts = st.text(st.characters(blacklist_categories=("Cs",)), max_size=6)
symbols = st.builds(Symbol, texts, st.booleans())


def reference_item_text(head, left, right, lookaheads=None):
    core = f"{head.symbol} -> {' '.join(s.symbol for s in left)} ◦ {' '.join(s.symbol for s in right)}"
    if lookaheads is None:
        return core
    members = sorted(s.symbol for s in lookaheads)
    return core + " " + ("{" + ", ".join(members) + "}" if members else "set()")


@settings(max_examples=200, deadline=None)
@given(symbols, st.lists(symbols, max_size=4), st.lists(symbols, max_size=4), st.sets(symbols, max_size=5))
def test_item_texts_match_the_reference(head, left, right, lookaheads):
    assert str(LR0Item(head, left, right)) == reference_item_text(head, left, right)
    assert str(LALRItem(head, left, right, lookaheads)) == reference_item_text(head, left, right, lookaheads)


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(symbols, st.lists(symbols, max_size=3), st.sets(symbols, max_size=3)), max_size=8))
def test_state_identity_matches_the_reference(parts):
    items = {LALRItem(h, body, [], la) for h, body, la in parts}
    joined = "-".join(sorted(str(i) for i in items))
    assert LALRState(items).id == hashlib.sha256(joined.encode("utf-8")).hexdigest()
    assert LR0State(items).id == LALRState(items).id
