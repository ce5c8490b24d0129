"""Compiling regular expressions: the lexer of the notation, the compile function, the
failure table, the bounds on repetitions, re-entry and agreement with `re.fullmatch`."""
import inspect
import re
import string
import threading

import pytest
from hypothesis import given, settings, strategies as st

from tavrik.analysis.error import RuntimeError as RtError
from tavrik.automaton.automaton import DFA, NFA, State
from tavrik.common.types import Symbol, Token
from tavrik.lexer.dumarel import Dumarel
import tavrik.regex.brennic as b
import tavrik.regex.engine as engine
from tavrik.regex.engine import RegexEngine, RegexParsingException
from tavrik.regex.enums import ReTokenType as R

Parse = RegexEngine.Parse


def matches(dfa, word):
    return dfa.accept(list(word))


# ----- the lexer of the notation ---------------------------------------------------------------

def lex(text, lexer=None):
    lexer = lexer or RegexEngine.BuildRegexLexer()
    lexer.load_text(text)
    return [(t.text, t.type, t.symbol, t.line, t.column) for t in lexer.tokens]


@pytest.mark.parametrize("text,expected", [
    ("\\(", [("\\(", R.ESCAPE_CHAR, b.re_escape_char)]),
    ("\\d", [("\\d", R.CONSTANT_RE, b.re_constant)]),
    ("\\a", [("\\", R.CHAR, b.re_char), ("a", R.CHAR, b.re_char)]),
    ("a\\", [("a", R.CHAR, b.re_char), ("\\", R.CHAR, b.re_char)]),
    ("\\\\(", [("\\", R.CHAR, b.re_char), ("\\(", R.ESCAPE_CHAR, b.re_escape_char)]),
    ("[^a]", [("[", R.SYMBOL, b.re_lc), ("^", R.OPERATOR, b.re_accent), ("a", R.CHAR, b.re_char),
              ("]", R.SYMBOL, b.re_rc)]),
    (" \t\n", [(" ", R.CHAR, b.re_char), ("\t", R.CHAR, b.re_char), ("\n", R.CHAR, b.re_char)]),
])
def test_lexer_tokens(text, expected):
    got = lex(text)
    assert [g[:3] for g in got] == expected
    assert all(g[2] is e[2] for g, e in zip(got, expected))


def test_lexer_positions_and_independence():
    first, second = RegexEngine.BuildRegexLexer(), RegexEngine.BuildRegexLexer()
    assert first is not second and first is not engine.lexer
    assert lex("a\\(b", first) == lex("a\\(b", second)
    assert [t[4] for t in lex("a\\(b")] == [1, 2, 4]
    assert isinstance(first, Dumarel) and len(first.dfa.alphabet) == 100


def test_plain_characters():
    plain = set(string.printable) - set("(){}[]-,*+|?^.")
    assert len(plain) == 86 and "\\" in plain and "_" in plain
    assert all(lex(c)[0][1] == R.CHAR for c in plain)


@pytest.mark.parametrize("bad", ["\x7f", "\0", "é", "\x01"])
def test_characters_outside_the_notation(bad):
    lexer = RegexEngine.BuildRegexLexer()
    lexer.load_text("a" + bad)
    tokens = lexer.tokens
    assert next(tokens).text == "a"
    with pytest.raises(NotImplementedError):
        next(tokens)


# ----- the compile function ---------------------------------------------------------------------

def test_result_is_a_new_minimal_complete_dfa():
    first, second = Parse("(a|b)*abb"), Parse("(a|b)*abb")
    assert isinstance(first, DFA) and first is not second
    assert first.id == second.id
    assert len(first.states) == 4  # complete over {a, b} without a sink
    assert matches(first, "babb") and not matches(first, "abba")
    assert Parse(re="a").accept(["a"])


@pytest.mark.parametrize("text", ["", "(a", "a|", ")", "a{2", "()", "[]", "a**{1,2}", "a{1}", "|", "a||b"])
def test_syntax_errors_are_bare_value_errors(text):
    with pytest.raises(ValueError) as e:
        Parse(text)
    assert e.type is ValueError and e.value.args == ()
    assert matches(Parse("a"), "a")


def test_character_outside_the_notation_then_a_clean_compile():
    with pytest.raises(NotImplementedError):
        Parse("a\x80")
    d = Parse("a")
    assert matches(d, "a") and not matches(d, "aa")


def test_bound_that_is_not_a_number():
    with pytest.raises(RegexParsingException) as e:
        Parse("a{x,2}b{1,y}")
    errors = e.value.errors
    assert all(isinstance(x, RtError) for x in errors)
    assert [(x.line, x.column) for x in errors] == [(1, 11), (1, 3)]
    assert str(e.value) == "" and e.value.args == ()
    d = Parse("a{2,3}")
    assert [matches(d, "a" * n) for n in range(5)] == [False, False, True, True, False]
    assert engine.regex_context.get_runtime_errors() == []


@pytest.mark.parametrize("text,positions", [
    ("a{1,2000000000}", [(1, 5)]),
    ("a{1,1001}", [(1, 5)]),
    ("a{2000,3000}", [(1, 3), (1, 8)]),
    ("(a{1,1000}){1,1000}", [(1, 15)]),
    ("((ab){1,1000}c){1,600}", [(1, 19)]),
])
def test_repetitions_that_are_too_large(text, positions):
    with pytest.raises(RegexParsingException) as e:
        Parse(text)
    assert [(x.line, x.column) for x in e.value.errors] == positions
    assert matches(Parse("a{1000,1000}"), "a" * 1000)


_STATES = "a regular expression must not need more than 1000000 states"
_TRANSITIONS = "a regular expression must not need more than 2000000 transitions (states times symbols)"
_MEMBERS = ("a regular expression must not need more than 5000000 nondeterministic states in all its "
            "deterministic states")
_TABLE = ("a regular expression must not need more than 10000000 transitions (states times symbols) before "
          "minimisation")


@pytest.mark.parametrize("text,message", [
    # one symbol, a state for each of 1000 x 1001 counts, each standing for a few others
    ("(a{1000,1000}a)*|(a{1000,1000})*", _STATES),
    # 2^15 states of 99 transitions each, minimal: a first look would build 3 x 10^6 table entries
    (".*a.{14,14}", _TRANSITIONS),
    # 2^19 states of 99 transitions each: refused while they are made, before minimisation
    (".*a.{18,18}", _TABLE),
    # 2^41 deterministic states, each standing for a score of others: would take all memory
    ("(a|b)*a(a|b){40,40}", _MEMBERS),
    ("(a|b|c|d)*a(a|b|c|d){19,19}", _MEMBERS),      # b, c and d step alike: built on symbol classes
    ("(a|b)*a(a|b){19,19}|x{999,1000}", _MEMBERS),  # too many states for the construction on bitsets
    ("((ab|cd){999,1000})*", _MEMBERS),             # few states, each standing for very many others
])
def test_deterministic_automaton_that_is_too_large(text, message):
    with pytest.raises(ValueError) as e:
        Parse(text)
    assert e.value.args == (message,)
    # the shared tools are ready for the next compilation
    d = Parse("(a|b)*a(a|b){2,2}")
    assert matches(d, "babb") and not matches(d, "abab")


@pytest.mark.parametrize("text,states,words", [
    # 2^15 deterministic states of 99 transitions each, one minimal state
    (".*a.{14,14}|.*", 1, {"": True, "a" * 20: True, "\n": False}),
    # the same under a last "b": two minimal states
    ("(.*a.{14,14}|.*)b", 2, {"b": True, "a" * 20 + "b": True, "ba": False, "": False}),
])
def test_bound_on_transitions_holds_the_minimal_automaton(text, states, words):
    d = Parse(text)
    assert len(d.states) == states
    assert {w: matches(d, w) for w in words} == words


def test_general_subset_construction_stays_unbounded():
    # only a compilation is bounded: the automaton's own conversion builds what it is asked
    # ("a" as the 20th symbol from the end, 2^20 states)
    k = 19
    nfa = NFA("q0", "q0", {"a", "b"})
    q = [nfa.start_state] + [State("q%d" % i, None, i == k + 1) for i in range(1, k + 2)]
    p = State("p", None)
    nfa.add_transition(q[0], q[0], "b")
    nfa.add_transition(q[0], p, "a")
    nfa.add_epsilon_transition(p, q[0])
    nfa.add_epsilon_transition(p, q[1])
    for i in range(1, k + 1):
        nfa.add_transition(q[i], q[i + 1], "a")
        nfa.add_transition(q[i], q[i + 1], "b")
    # (the subsets are all numbered before the result is returned; its host states, made
    # when first looked at, are not looked at here)
    assert type(nfa.to_deterministic()) is DFA


@pytest.mark.parametrize("text,word,expected", [
    ("a{0,0}", "", True), ("a{0,0}", "a", False), ("xa{0,0}y", "xy", True),
    ("a{3,2}", "aa", False), ("a{3,2}|b", "b", True), ("(a*){2,3}", "", True),
    ("[z-a]|x", "x", True), ("\\", "\\", True), ("[^a]", "\x0b", True),
    ("(a{0,0}){2,2}", "", True), ("(a{0,0}){2,3}x", "x", True),
])
def test_corners_of_the_notation(text, word, expected):
    assert matches(Parse(text), word) is expected


def test_complement_sizes():
    assert len(Parse("[^a]").alphabet) == 99
    assert sum(matches(Parse("[^abc]"), c) for c in string.printable) == 97


@pytest.mark.parametrize("text,size,outside", [
    ("[\t-~]", 100, "\x0e"),
    ("x[\r- ]y", 4, "x\x1fy"),
    ("[\n-\r]+", 4, "\n\x0e"),
    ("[0-9a-f]", 16, None),
])
def test_a_range_takes_only_the_printable_characters(text, size, outside):
    d = Parse(text)
    assert len(d.alphabet) == size and d.alphabet <= set(string.printable)
    if outside is not None:
        assert not matches(d, outside)
    # the expression written back from the automaton compiles to the same language
    back = Parse(RegexEngine.GetRegex(d))
    probe = "\t\n\x0b\x0c\r\x0e\x1f xy~0f"
    words = [""] + list(probe) + [p + q for p in probe for q in probe]
    assert [matches(back, w) for w in words] == [matches(d, w) for w in words]


# ----- RegexParsingException and the facade -----------------------------------------------------

def test_parsing_exception():
    errors = []
    e = RegexParsingException(errors)
    assert e._errors is errors and e.errors == [] and e.errors is not e.errors
    e.errors.append(1)
    assert e.errors == []
    assert RegexParsingException([], "x").args == ("x",)
    assert RegexParsingException(errors=[]).errors == []
    for bad in [None, (), type("L", (list,), {})()]:
        with pytest.raises(TypeError):
            RegexParsingException(bad)
    with pytest.raises(TypeError):
        RegexParsingException([], other=1)
    assert issubclass(RegexParsingException, Exception)


def test_facade_arguments():
    for call in [lambda: Parse(5), lambda: Parse(), lambda: Parse("a", "b"), lambda: Parse(rx="a"),
                 lambda: Parse(type("S", (str,), {})("a")), lambda: RegexEngine.BuildBrennic(1)]:
        with pytest.raises(TypeError):
            call()
    with pytest.raises(TypeError):
        Parse(None)  # passed on; the lexer refuses it when it measures the text
    assert RegexEngine().Parse("a").accept(["a"])
    sig = inspect.signature(RegexEngine.Parse)
    assert list(sig.parameters) == ["re"] and sig.return_annotation == "DFA"
    assert inspect.signature(RegexEngine.BuildBrennic).return_annotation == "Parser"
    assert inspect.signature(RegexEngine.BuildRegexLexer).return_annotation == "Dumarel"
    for name in ["GetAutomaton", "GetGrammar", "GetRegex"]:
        assert callable(getattr(RegexEngine, name))


def test_shared_tools_are_looked_up_by_name(monkeypatch):
    monkeypatch.setattr(engine, "lexer", "not a lexer")
    with pytest.raises(TypeError):
        Parse("a")
    monkeypatch.undo()
    monkeypatch.delattr(engine, "parser")
    with pytest.raises(NameError):
        Parse("a")


# ----- the library's own functions, changed from host code ----------------------------------------

def _recording(calls, impl):
    def record(*args, **kwargs):
        calls.append(args)
        return impl(*args, **kwargs)
    return record


@pytest.mark.parametrize("name", ["get_symbol_function", "union_ast_reductor", "char_ast_reductor"])
def test_changed_library_functions_are_called(name):
    # The lexer and the parser skip the host function only while it still forwards to its
    # operation unchanged: a new operation in its closure, or a new code object, is reached.
    f = getattr(b, name)
    cell, code = f.__closure__[0], f.__code__
    impl = cell.cell_contents
    calls = []

    def refusing(impl):
        def forward(*args, **kwargs):
            raise LookupError(impl)
        return forward

    try:
        cell.cell_contents = _recording(calls, impl)
        assert matches(Parse("a|b"), "b") and calls
        cell.cell_contents = impl
        f.__code__ = refusing(impl).__code__
        with pytest.raises(LookupError):
            Parse("a|b")
    finally:
        cell.cell_contents = impl
        f.__code__ = code
    calls.clear()
    assert matches(Parse("a|b"), "a") and not calls


# ----- re-entry ----------------------------------------------------------------------------------

def _outcome(f):
    try:
        return f()
    except Exception as e:  # noqa: BLE001
        return e


def test_compilation_inside_a_compilation_is_refused(monkeypatch):
    inner = []

    class Context(b.RegexContext):
        def get_runtime_errors(self):
            inner.append(_outcome(lambda: Parse("b")))
            return super().get_runtime_errors()

    monkeypatch.setattr(engine, "regex_context", Context())
    d = Parse("a{1,2}")
    assert matches(d, "aa") and not matches(d, "aaa")
    assert isinstance(inner[0], RuntimeError) and "already being compiled" in str(inner[0])
    monkeypatch.undo()
    assert matches(Parse("b"), "b")


def test_compilation_from_another_thread_while_one_runs(monkeypatch):
    results = []

    class Context(b.RegexContext):
        def get_runtime_errors(self):
            t = threading.Thread(target=lambda: results.append(_outcome(lambda: Parse("b"))))
            t.start()
            t.join()
            return super().get_runtime_errors()

    monkeypatch.setattr(engine, "regex_context", Context())
    assert matches(Parse("a"), "a")
    assert isinstance(results[0], RuntimeError)
    monkeypatch.undo()
    assert matches(Parse("b"), "b")


def test_interrupted_walk_resets_the_strategy(monkeypatch):
    from tavrik.analysis.visitor import ASTWalker

    class Boom(Exception):
        pass

    class Strategy(b.PostOrderStrategy):
        def _get_selector(self, ast):
            return b.RegexASTChildrenSelector()

        def current(self, context):
            node = super().current(context)
            if isinstance(node, b.CharAST) and node.char == "b":
                raise Boom
            return node

    strategy = Strategy()
    context = b.RegexContext()
    monkeypatch.setattr(engine, "regex_walker", ASTWalker(context, strategy))
    monkeypatch.setattr(engine, "regex_context", context)
    with pytest.raises(Boom):
        Parse("(a|c)*b")
    assert strategy._stack == [] and strategy._seen == []
    assert matches(Parse("a"), "a")


def _walk_visiting_concatenations(monkeypatch, visit):
    """Makes the engine's walk call `visit(node)` on every concatenation (a host visitor
    registered on the shared walker)."""
    from tavrik.analysis.visitor import ASTVisitor, ASTWalker

    class Strategy(b.PostOrderStrategy):
        def _get_selector(self, ast):
            return b.RegexASTChildrenSelector()

    class Visitor(ASTVisitor):
        def __init__(self):
            super().__init__(b.RegexContext)

        def visit(self, ast: b.AST, context: b.RegexContext) -> None:
            visit(ast)

    context = b.RegexContext()
    walker = ASTWalker(context, Strategy())
    walker.add_visitor(b.ConcatenationAST, Visitor())
    monkeypatch.setattr(engine, "regex_walker", walker)
    monkeypatch.setattr(engine, "regex_context", context)


def test_walk_visitor_that_makes_the_tree_cyclic(monkeypatch):
    # A host visitor on the walk makes a concatenation its own operand: the size check
    # after the walk does not enter a node below itself, and the automaton refuses the cycle.
    _walk_visiting_concatenations(monkeypatch, lambda node: node.children().append(node))
    with pytest.raises(RecursionError):
        Parse("ab{2,3}")
    monkeypatch.undo()
    assert matches(Parse("abb"), "abb")


def test_walk_visitor_that_shares_a_node_between_parents(monkeypatch):
    # A node the walk makes an operand of a second parent (no cycle) is counted under both:
    # the repetition that now holds it is too large, reported as such.
    def share(node):
        kids = node.children()
        if len(kids) == 2 and isinstance(kids[1], b.RepeatPatternAST):
            kids[1].regex.children().append(kids[0])

    _walk_visiting_concatenations(monkeypatch, share)
    with pytest.raises(RegexParsingException) as info:
        Parse("(x|" + "a" * 400 + ")((b|c)d){1000,1000}")
    assert [str(e) for e in info.value.errors] == ["RUNTIME ERROR at line 1, column 419: repetition too large"]


# ----- agreement with re.fullmatch ----------------------------------------------------------------

ALPHABET = "ab0 _-."
ESCAPES = {"-": "\\-", ".": "\\."}


def atoms():
    char = st.sampled_from("ab0 _-.").map(lambda c: (ESCAPES.get(c, c), re.escape(c)))
    klass = st.sampled_from([("\\d", "\\d"), ("\\s", "[ \\t\\n\\r\\x0b\\x0c]"), ("\\w", "[0-9A-Za-z_]"),
                             (".", "[^\\n]")])
    bracket = st.sampled_from([("[ab]", "[ab]"), ("[a-c0]", "[a-c0]"), ("[^a]", "[^a]"), ("[\\-_]", "[\\-_]")])
    return st.one_of(char, klass, bracket)


def regexes():
    def extend(children):
        group = children.map(lambda p: ("(" + p[0] + ")", "(?:" + p[1] + ")"))
        postfix = st.tuples(group, st.sampled_from(["*", "+", "?"])).map(lambda t: (t[0][0] + t[1], t[0][1] + t[1]))
        bounded = st.tuples(group, st.integers(0, 3), st.integers(0, 3)).filter(lambda t: t[1] <= t[2]).map(
            lambda t: ("%s{%d,%d}" % (t[0][0], t[1], t[2]), "%s{%d,%d}" % (t[0][1], t[1], t[2])))
        concat = st.tuples(children, children).map(lambda t: (t[0][0] + t[1][0], t[0][1] + t[1][1]))
        alt = st.tuples(children, children).map(lambda t: (t[0][0] + "|" + t[1][0], t[0][1] + "|" + t[1][1]))
        return st.one_of(group, postfix, bounded, concat, alt)

    return st.recursive(atoms(), extend, max_leaves=6)


@settings(max_examples=150, deadline=None)
@given(regexes(), st.lists(st.text(alphabet=ALPHABET + "x\n", max_size=6), min_size=20, max_size=20))
def test_agrees_with_re_fullmatch(pattern, words):
    ours, theirs = pattern
    dfa = Parse(ours)
    for w in words:
        assert matches(dfa, w) == bool(re.fullmatch(theirs, w, re.ASCII)), (ours, theirs, w)


# ----- the same automaton under every hash seed ------------------------------------------------

_SEED_PROBE = r"""
import sys
from tavrik.regex.engine import RegexEngine
from tavrik.regex.brennic import CharSetExplicitAST
pattern = sys.argv[1]
d = RegexEngine.Parse(pattern)
print(d.id)
print(list(d._states_by_id))
print(list(d._trans_func.to_dict().items()))
e = CharSetExplicitAST(1, 1)
for c in "zyxwvu":
    e.char_set.add(c)
print(list(e.automaton._trans_func.to_dict()))
"""


@pytest.mark.parametrize("pattern", ["[a-cxyz](ab|[^q])*\\d{1,2}", "k(ey|ind)|[\\-_]w+"])
def test_same_ids_under_every_hash_seed(pattern):
    import os
    import subprocess
    import sys

    import tavrik

    root = os.path.dirname(os.path.dirname(tavrik.__file__))  # the package this suite imported
    outputs = set()
    for seed in ["0", "1", "12345"]:
        env = dict(os.environ, PYTHONHASHSEED=seed, PYTHONPATH=root)
        out = subprocess.run([sys.executable, "-c", _SEED_PROBE, pattern], env=env, capture_output=True,
                             text=True, check=True, cwd=root)
        outputs.add(out.stdout)
    assert len(outputs) == 1


@settings(max_examples=400, deadline=None)
@given(st.text(alphabet="ab()[]{}|*+?^-,.\\dsw19 \n\x80\x00", max_size=10))
def test_any_text_compiles_or_fails_cleanly(text):
    try:
        result = Parse(text)
    except (ValueError, NotImplementedError, RegexParsingException, TypeError) as e:
        assert type(e) in (ValueError, NotImplementedError, RegexParsingException)
    else:
        assert isinstance(result, DFA)
    d = Parse("ab")
    assert matches(d, "ab") and not matches(d, "a")
