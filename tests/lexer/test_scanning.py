"""Scanning: lexemes, types, positions, the ignore automaton, the automata's states after each
step, and the `tokens` generator."""

import inspect

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tavrik.automaton.automaton import DFA, State
from tavrik.common.types import Symbol, Token


def reference(lx, text):
    """The scan over the automata's live transitions, read through host-visible views:
    (lexeme, type, line, column, dfa state id, dfa stuck, ignore state id, ignore stuck,
    skipped) per lexeme."""
    dfa, ig = lx.dfa, lx._ignore
    tf, states = dfa.transition_function, {s.id: s for s in dfa.states}
    itf, ifinals = ig.transition_function, {s.id for s in ig.finals}
    start, istart = dfa.start_state.id, ig.start_state.id
    types, prios = lx._types_by_state, lx._priorites
    fault = lx._fault_state.id if lx._fault_state is not None else None
    invalid = lx._enum_type.INVALID_TOKEN
    pos, line, col, out = 0, 1, 1, []
    while pos < len(text):
        cur = last = start
        stuck = False
        ic, istuck = istart, False
        i = pos

        def walk_ignore(c):
            nonlocal ic, istuck
            if not istuck:
                if (ic, c) in itf:
                    ic = itf[(ic, c)]
                else:
                    istuck = True

        while i < len(text):
            c = text[i]
            if (cur, c) not in tf:
                stuck = True
                break
            cur = tf[(cur, c)]
            if cur == fault:
                break
            walk_ignore(c)
            last = cur
            i += 1
        if i == pos:
            lexeme, typ = text[pos], invalid
            walk_ignore(lexeme)
            if lexeme == "\n":
                line, col = line + 1, 0
            stamp = (line, col)
            col += 1
            pos += 1
        else:
            lexeme, typ = text[pos:i], invalid
            if states[last].is_accept:
                for p in sorted(prios):
                    if prios[p] in types.get(last, ()):
                        typ = prios[p]
                        break
            stamp = (line, col)
            if "\n" in lexeme:
                line += lexeme.count("\n")
                col = len(lexeme) - lexeme.rindex("\n")
            else:
                col += len(lexeme)
            pos = i
        state = (last, stuck) if typ != invalid else (start, False)
        skipped = not istuck and ic in ifinals
        out.append((lexeme, typ, *stamp, *state, ic, istuck, skipped))
    return out


def observed(lx, text):
    """The same rows from the lexer's `tokens`, reading the automata after every token."""
    lx.load_text(text)
    out = []
    for t in lx.tokens:
        ig = lx._ignore
        out.append((t.text, t.type, t.line, t.column, lx.dfa.current_state.id, lx.dfa._is_stuck,
                    ig.current_state.id, ig._is_stuck, False))
    return out


def visible(rows):
    return [r for r in rows if not r[-1]]


# ----- the edge cases of scanning -------------------------------------------------------------


def test_empty_text_yields_nothing_after_initialize(kit):
    lx = kit.lexer((1, kit.Kind.ID, kit.runs("ab", kit.Kind.ID)))
    lx.load_text("")
    assert list(lx.tokens) == []
    assert lx._initialized


def test_no_backtracking(kit):
    K = kit.Kind
    lx = kit.lexer((1, K.A, kit.word("a", K.A, "x")), (2, K.ABC, kit.word("abc", K.ABC, "y")))
    assert kit.scan(lx, "abd") == [("ab", "INVALID_TOKEN", 1, 1), ("d", "INVALID_TOKEN", 1, 3)]
    assert kit.scan(lx, "abca") == [("abc", "ABC", 1, 1), ("a", "A", 1, 4)]


@pytest.mark.parametrize("kw, ident, expected", [(1, 2, "KW"), (2, 1, "ID")])
def test_priority_decides_between_types_accepting_a_lexeme(kit, kw, ident, expected):
    K = kit.Kind
    lx = kit.lexer((kw, K.KW, kit.word("if", K.KW, "k")), (ident, K.ID, kit.runs("fi", K.ID)))
    assert kit.scan(lx, "if") == [("if", expected, 1, 1)]
    assert kit.scan(lx, "iff") == [("iff", "ID", 1, 1)]
    state = lx.dfa.start_state
    for c in "if":
        state = lx.dfa.next(state, c)
    assert lx._types_by_state[state.id] == {K.KW, K.ID}


def test_positions_over_lines(kit, letters_lexer):
    assert kit.scan(letters_lexer, "ab\ncd") == [("ab", "ID", 1, 1), ("\n", "NL", 1, 3), ("cd", "ID", 2, 1)]
    assert kit.scan(letters_lexer, "a$\nb") == [
        ("a", "ID", 1, 1), ("$", "INVALID_TOKEN", 1, 2), ("\n", "NL", 1, 3), ("b", "ID", 2, 1)]


def test_newline_taken_by_the_fallback(kit):
    K = kit.Kind
    plain = kit.lexer((1, K.ID, kit.runs("ab", K.ID)))
    assert kit.scan(plain, "a\nb") == [("a", "ID", 1, 1), ("\n", "INVALID_TOKEN", 2, 0), ("b", "ID", 2, 1)]


def test_characters_no_automaton_accepts_are_invalid_even_with_an_empty_word_type(kit):
    # A type accepting the empty word makes the start state accepting; an unrecognised
    # character is still an invalid lexeme.
    K = kit.Kind
    lx = kit.lexer((1, K.STAR, kit.star("ab", K.STAR)))
    lx.initialize()
    assert lx.dfa.start_state.is_accept
    assert kit.scan(lx, "ab$\nba") == [
        ("ab", "STAR", 1, 1), ("$", "INVALID_TOKEN", 1, 3), ("\n", "INVALID_TOKEN", 2, 0), ("ba", "STAR", 2, 1)]
    assert lx._fault_state is None  # accepts every text over its alphabet: no sink


def test_invalid_lexeme_over_several_lines_moves_the_position(kit):
    # An unterminated string: '"' then anything but '"'.
    K = kit.Kind
    d = DFA("q0", None, {'"', "a", "\n"})
    body, end = State("q1", None, False), State("q2", K.WS, True)
    d.add_transition(d.start_state, body, '"')
    for c in "a\n":
        d.add_transition(body, body, c)
    d.add_transition(body, end, '"')
    lx = kit.lexer((1, K.WS, d), (2, K.ID, kit.runs("b", K.ID)))
    assert kit.scan(lx, '"a\naa\naa') == [('"a\naa\naa', "INVALID_TOKEN", 1, 1)]
    assert kit.scan(lx, '"a\na\na') + kit.scan(lx, 'b"\na"b') == [
        ('"a\na\na', "INVALID_TOKEN", 1, 1), ("b", "ID", 1, 1), ('"\na"', "WS", 1, 2), ("b", "ID", 2, 3)]
    lx.load_text('"aa\na\naaab')
    list(lx.tokens)
    assert (lx._line, lx._column) == (3, 5)


def test_accepting_state_without_a_registered_type_gives_an_invalid_lexeme(kit):
    K = kit.Kind
    d = DFA("q0", None, {"a", "b"})
    d.add_transition(d.start_state, State("q1", "no type here", True), "a")
    d.add_transition(State("q1", "no type here", True), State("q1", "no type here", True), "a")
    lx = kit.lexer((1, K.A, d), (2, K.ID, kit.runs("b", K.ID)))
    assert kit.scan(lx, "aaab") == [("aaa", "INVALID_TOKEN", 1, 1), ("b", "ID", 1, 4)]


def test_ignored_lexemes_are_skipped_only_when_accepted_in_full(kit):
    K = kit.Kind
    ignore = kit.runs(" ", None, "g")
    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), (2, K.WS, kit.runs(" x", K.WS, "w")), ignore=ignore)
    assert kit.scan(lx, "a  b") == [("a", "ID", 1, 1), ("b", "ID", 1, 4)]
    assert kit.scan(lx, "a  x b") == [("a", "ID", 1, 1), ("  x ", "WS", 1, 2), ("b", "ID", 1, 6)]
    # without a type for blanks, each blank is a one-character invalid lexeme, skipped too
    plain = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), ignore=kit.runs(" ", None, "g"))
    assert kit.scan(plain, " a  b ") == [("a", "ID", 1, 2), ("b", "ID", 1, 5)]


def test_text_beyond_the_basic_plane(kit):
    K = kit.Kind
    lx = kit.lexer((1, K.ID, kit.runs("äβ😀", K.ID)), (2, K.WS, kit.runs(" ", K.WS, "w")))
    assert kit.scan(lx, "äβ 😀x") == [("äβ", "ID", 1, 1), (" ", "WS", 1, 3), ("😀", "ID", 1, 4),
                                       ("x", "INVALID_TOKEN", 1, 5)]


# ----- the automata after each step ----------------------------------------------------------


def test_automata_states_after_each_token(kit, letters_lexer):
    lx = letters_lexer
    lx.initialize()
    assert observed(lx, "ab$\nd") == visible(reference(lx, "ab$\nd"))
    lx.load_text("ab")
    assert next(lx.tokens).text == "ab"
    assert lx.dfa.current_state.is_accept and not lx.dfa._is_stuck
    assert lx._text_readed == "ab" and lx._text_position_pointer == 2
    lx.load_text("$")
    next(lx.tokens)
    assert lx.dfa.current_state.id == lx.dfa.start_state.id and lx._text_readed == ""


@st.composite
def token_automaton(draw, value, name, alphabet):
    n = draw(st.integers(1, 4))
    accepting = draw(st.sets(st.integers(0, n - 1), min_size=1))
    d = DFA(f"{name}0", value if 0 in accepting else None, set(alphabet), 0 in accepting)
    states = [d.start_state] + [State(f"{name}{i}", value if i in accepting else None, i in accepting)
                                for i in range(1, n)]
    for i in range(n):
        for c in alphabet:
            if draw(st.booleans()):
                d.add_transition(states[i], states[draw(st.integers(0, n - 1))], c)
    return d


@settings(max_examples=150, deadline=None)
@given(data=st.data())
def test_scan_agrees_with_a_live_walk(kit, data):
    K = kit.Kind
    kinds = [K.A, K.ID, K.NUM]
    count = data.draw(st.integers(1, 3))
    priorities = data.draw(st.permutations(range(1, 4)))
    lx = kit.lexer(*[(priorities[i], kinds[i], data.draw(token_automaton(kinds[i], f"t{i}", "ab\n")))
                     for i in range(count)],
                   ignore=data.draw(token_automaton(None, "g", "a \n")))
    lx.initialize()
    text = data.draw(st.text(alphabet="ab \n$", max_size=12))
    expected = reference(lx, text)
    assert observed(lx, text) == visible(expected)
    assert (lx._line, lx._column) == _end_position(text)


def _end_position(text):
    return text.count("\n") + 1, len(text) - text.rfind("\n") if "\n" in text else len(text) + 1


def test_changes_to_the_automata_after_initialize_are_seen(kit):
    K = kit.Kind
    ignore = kit.runs(" ", None, "g")
    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), ignore=ignore)
    lx.initialize()
    assert kit.scan(lx, "ab c") == [("ab", "ID", 1, 1), ("c", "INVALID_TOKEN", 1, 4)]
    dfa = lx.dfa
    accepting = next(s for s in dfa.states if s.is_accept)
    dfa.extend_alphabet({"c"})
    dfa.add_transition(accepting, accepting, "c")  # 'c' joins the identifiers
    assert observed(lx, "abc c") == visible(reference(lx, "abc c"))
    assert kit.scan(lx, "abc") == [("abc", "ID", 1, 1)]
    ignore.extend_alphabet({"c"})
    ignore.add_transition(ignore.start_state, State("gx", None, True), "c")
    dfa.add_transition(dfa.start_state, accepting, "c")
    assert kit.scan(lx, "ab c ab") == [("ab", "ID", 1, 1), ("ab", "ID", 1, 6)]
    # a transition to an id that names no state fails as a live walk does
    dfa._trans_func.from_dict({(accepting.id, "a"): "nowhere"})
    with pytest.raises(KeyError):
        kit.scan(lx, "ba")


def test_host_subclass_of_the_ignore_automaton_is_walked_through_its_methods(kit):
    K = kit.Kind
    walked = []

    class Tracing(DFA):
        def walk(self, symbol):
            walked.append(symbol)
            super().walk(symbol)

    ignore = Tracing("g0", None, {" "})
    f = State("g1", None, True)
    ignore.add_transition(ignore.start_state, f, " ")
    ignore.add_transition(f, f, " ")
    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), (2, K.WS, kit.runs(" ", K.WS, "w")), ignore=ignore)
    assert kit.scan(lx, "a  b$") == [("a", "ID", 1, 1), ("b", "ID", 1, 4), ("$", "INVALID_TOKEN", 1, 5)]
    assert walked == list("a  b$")


# ----- the symbol function --------------------------------------------------------------------


def test_symbol_function_calls_and_results(kit):
    K = kit.Kind
    calls = []

    def fn(t: K, s: str) -> Symbol:
        calls.append((t, s))
        return None if t == K.WS else Symbol(s, True)

    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), (2, K.WS, kit.runs(" ", K.WS, "w")), function=fn)
    lx.load_text("ab $")
    tokens = list(lx.tokens)
    assert calls == [(K.ID, "ab"), (K.WS, " "), (K.INVALID_TOKEN, "$")]
    assert [type(t) for t in tokens] == [Token] * 3
    assert tokens[0].symbol == Symbol("ab", True) and tokens[1].symbol is None


@pytest.mark.parametrize("result, exc", [(42, TypeError), ("text", TypeError), (ValueError("x"), ValueError)])
def test_symbol_function_failures_end_the_step(kit, result, exc):
    K = kit.Kind

    def fn(t: K, s: str) -> Symbol:
        if s == "b":
            if isinstance(result, Exception):
                raise result
            return result
        return Symbol(s, True)

    lx = kit.lexer((1, K.ID, kit.runs("a", K.ID)), (2, K.NUM, kit.runs("b", K.NUM, "n")), function=fn)
    lx.load_text("aab a")
    gen = lx.tokens
    assert next(gen).text == "aa"
    with pytest.raises(exc):
        next(gen)
    assert (lx._text_position_pointer, lx._line, lx._column, lx._current_token) == (3, 1, 3, None)
    with pytest.raises(StopIteration):
        next(gen)  # finished after the exception
    assert [t.text for t in lx.tokens] == [" ", "a"]  # a new stream goes on after the lexeme


# ----- the token stream ------------------------------------------------------------------------


def test_tokens_is_a_lazy_generator_that_reaches_overrides(kit):
    K = kit.Kind
    calls = []

    class Traced(type(kit.lexer())):
        def initialize(self):
            calls.append("initialize")
            super().initialize()

        def load_text(self, text):
            calls.append("load_text")
            super().load_text(text.lower())

    lx = Traced(kit.symbol_of, DFA("i", None, set()))
    lx[1, K.ID] = kit.runs("ab", K.ID)
    lx.load_text("AB")
    gen = lx.tokens
    assert inspect.isgenerator(gen) and gen is not lx.tokens
    assert calls == ["load_text"]
    assert next(gen).text == "ab"
    assert calls == ["load_text", "initialize"]
    gen.close()
    with pytest.raises(StopIteration):
        next(gen)


def test_streams_share_the_position(kit, letters_lexer):
    letters_lexer.load_text("a\nb\nc")
    one, two = letters_lexer.tokens, letters_lexer.tokens
    assert [next(one).text, next(two).text, next(one).text, next(two).text] == ["a", "\n", "b", "\n"]
    assert [t.text for t in one] == ["c"]
    assert list(two) == [] and list(letters_lexer.tokens) == []


def test_registration_after_initialize_is_used_by_the_next_stream(kit):
    K = kit.Kind
    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)))
    lx.initialize()
    first = lx.dfa
    lx.initialize()
    assert lx.dfa is first  # nothing registered since: nothing rebuilt
    lx[2, K.NUM] = kit.runs("01", K.NUM, "n")
    assert lx.dfa is first
    assert kit.scan(lx, "ab01") == [("ab", "ID", 1, 1), ("01", "NUM", 1, 3)]
    assert lx.dfa is not first and lx._priorities_sorted == [1, 2]


@pytest.mark.parametrize("text, exc", [(None, TypeError), (type("S", (str,), {})("ab"), TypeError), (3, TypeError)])
def test_load_text_argument(kit, letters_lexer, text, exc):
    if text is None:
        letters_lexer.load_text(None)
        with pytest.raises(exc):
            list(letters_lexer.tokens)
    else:
        with pytest.raises(exc):
            letters_lexer.load_text(text)
    letters_lexer.load_text("ab")
    assert [t.text for t in letters_lexer.tokens] == ["ab"]


def test_skipped_lexemes_still_reach_the_symbol_function_and_its_changes_count(kit):
    K = kit.Kind
    calls = []
    holder = {}

    def fn(t: K, s: str) -> Symbol:
        calls.append(s)
        if s == "  ":
            holder["lexer"]._ignore.reset()  # the ignore automaton no longer accepts: yielded
        return Symbol(s, True)

    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), (2, K.WS, kit.runs(" ", K.WS, "w")),
                   ignore=kit.runs(" ", None, "g"), function=fn)
    holder["lexer"] = lx
    assert kit.scan(lx, "a b  a") == [("a", "ID", 1, 1), ("b", "ID", 1, 3), ("  ", "WS", 1, 4), ("a", "ID", 1, 6)]
    assert calls == ["a", " ", "b", "  ", "a"]


def test_symbol_function_that_steps_the_lexer_again(kit):
    K = kit.Kind
    holder = {}

    def fn(t: K, s: str) -> Symbol:
        holder["lexer"].load_text("ab ab")
        return next(holder["lexer"].tokens).symbol  # endless: each step starts another

    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), function=fn)
    holder["lexer"] = lx
    lx.load_text("ab")
    with pytest.raises(RecursionError):
        list(lx.tokens)
    holder["lexer"] = None
    assert kit.scan(kit.lexer((1, K.ID, kit.runs("ab", K.ID))), "ab") == [("ab", "ID", 1, 1)]


def test_no_references_leak_from_steps_and_refused_calls(kit, assert_no_ref_leak):
    K = kit.Kind
    calls = {"n": 0}

    def fn(t: K, s: str) -> Symbol:
        calls["n"] += 1
        if calls["n"] % 3 == 0:
            raise ValueError("every third lexeme")
        return Symbol(s, True)

    automaton = kit.runs("ab", K.ID)
    lx = kit.lexer((1, K.ID, automaton), (2, K.WS, kit.runs(" ", K.WS, "w")), ignore=kit.runs(" ", None, "g"),
                   function=fn)
    text = "ab ba $ a\nb"

    def scan_once():
        lx.load_text(text)
        list(lx.tokens)

    assert_no_ref_leak(scan_once, text, fn, automaton, K.ID, K.INVALID_TOKEN)
    assert_no_ref_leak(lambda: lx.__setitem__((1, kit.Other.X), automaton), automaton, kit.Other.X)
    assert_no_ref_leak(lambda: lx.__setitem__((1, K.NUM), automaton), automaton, K.NUM)


def test_symbol_function_that_rebuilds_and_reloads_the_lexer_mid_step(kit):
    K = kit.Kind
    holder = {"n": 0}

    def fn(t: K, s: str) -> Symbol:
        lx = holder["lexer"]
        holder["n"] += 1
        if holder["n"] == 1:
            lx[9, K.NUM] = kit.runs("01", K.NUM, "n")
            lx.initialize()  # a new combined automaton while the step runs
        elif holder["n"] == 2:
            lx.load_text("01 ab")
        return Symbol(s, True)

    lx = kit.lexer((1, K.ID, kit.runs("ab", K.ID)), (2, K.WS, kit.runs(" ", K.WS, "w")), function=fn)
    holder["lexer"] = lx
    # the blank is stamped after the symbol function moved the position back to the start
    assert kit.scan(lx, "ab ab") == [("ab", "ID", 1, 1), (" ", "WS", 1, 1), ("01", "NUM", 1, 2), (" ", "WS", 1, 4),
                                     ("ab", "ID", 1, 5)]
