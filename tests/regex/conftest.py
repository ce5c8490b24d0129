import string

import pytest

from tavrik.automaton.automaton import NFA
from tavrik.common.types import Symbol, Token
import tavrik.regex.brennic as brennic
from tavrik.regex.enums import ReTokenType as R

SPECIAL = "(){}[]-,*+|?^."
CLASSES = "dDsSwW"


def tokens_of(text):
    """The tokens of the notation's scanning rules, made by hand (independent of the lexer)."""
    out, i, col = [], 0, 1
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in SPECIAL:
            kind, lex = R.ESCAPE_CHAR, text[i:i + 2]
        elif c == "\\" and i + 1 < len(text) and text[i + 1] in CLASSES:
            kind, lex = R.CONSTANT_RE, text[i:i + 2]
        elif c == ".":
            kind, lex = R.CONSTANT_RE, c
        elif c in "*+|?^":
            kind, lex = R.OPERATOR, c
        elif c in "()[]-{},":
            kind, lex = R.SYMBOL, c
        else:
            assert c in string.printable
            kind, lex = R.CHAR, c
        out.append(Token(lex, kind, brennic.get_symbol_function(kind, lex), 1, col))
        i += len(lex)
        col += len(lex)
    return out


def end_token(tokens):
    line, col = (tokens[-1].line, tokens[-1].column) if tokens else (1, 1)
    return Token("\0", R.SYMBOL, Symbol("\0", True), line, col + 1)


@pytest.fixture(scope="module")
def regex_parser():
    from tavrik.regex.engine import RegexEngine

    return RegexEngine.BuildBrennic()


@pytest.fixture
def tree(regex_parser):
    """The syntax tree the notation's parser builds for a text (None when not accepted)."""

    def build(text):
        regex_parser.reset()
        toks = tokens_of(text)
        root = regex_parser.parse(toks + [end_token(toks)])
        regex_parser.reset()
        return root

    return build


def accepts(automaton, word):
    dfa = automaton.to_deterministic() if isinstance(automaton, NFA) else automaton
    return dfa.accept(list(word))


def language(automaton, alphabet, max_len):
    """Every word over `alphabet` up to `max_len` characters that the automaton accepts."""
    import itertools

    dfa = automaton.to_deterministic() if isinstance(automaton, NFA) else automaton
    words = set()
    for n in range(max_len + 1):
        for w in itertools.product(alphabet, repeat=n):
            if dfa.accept(list(w)):
                words.add("".join(w))
    return words


@pytest.fixture(name="accepts")
def accepts_fixture():
    return accepts


@pytest.fixture(name="language")
def language_fixture():
    return language


def _view_caller():
    """call(reductor, nodes): runs `reductor` on a parser's window holding exactly `nodes`
    (a grammar S -> N0 .. Nk, Ni -> ti, whose Ni reductions return the given nodes)."""
    from tavrik.common.enums import TokenType
    from tavrik.common.types import AST, ASTListView
    from tavrik.grammar.grammar import AttributedGrammar
    from tavrik.parser.enums import ParserType
    from tavrik.parser.sholvar import Sholvar

    class Kind(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        T = "T"

    def call(reductor, nodes):
        S = Symbol("S")
        heads = [Symbol("N%d" % i) for i in range(len(nodes))]
        terms = [Symbol("t%d" % i, True) for i in range(len(nodes))]
        out = {}
        g = AttributedGrammar(S, "$")

        def top(view: ASTListView) -> AST:
            out["result"] = reductor(view)
            return brennic.CharAST("s", 1, 1)

        g[S] += (tuple(heads), top)
        for i, (h, t) in enumerate(zip(heads, terms)):
            def give(view: ASTListView, node=nodes[i]) -> AST:
                return node
            give.__annotations__ = {"view": ASTListView, "return": AST}
            g[h] += ((t,), give)
        p = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
        toks = [Token("x", Kind.T, t, 1, i + 1) for i, t in enumerate(terms)]
        p.parse(toks + [Token("", Kind.T, Symbol("$", True), 1, 99)])
        return out["result"]

    return call


@pytest.fixture(scope="session")
def call_reductor():
    return _view_caller()


# ----- the conversions between grammars, automata and expression texts ---------------------
# Building automata and grammars from short descriptions, an independent simulator over the
# host-visible views, and a reader of produced expression texts into Python's `re`, so that
# languages are compared without the library's own code. Tests reach them through `cv`.

import functools
import itertools
import re
from types import SimpleNamespace

from tavrik.automaton.automaton import DFA, State
from tavrik.grammar.grammar import Grammar
from tavrik.regex import _convert

_CV_PRINTABLE = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ" \
            "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~ \t\n\r\x0b\x0c"
_CV_SPECIAL = "(){}[]-,*+|?^."


def _cv_automaton(start, alphabet, transitions=(), accepting=(), epsilons=(), cls=None):
    """An automaton with the given start id, alphabet, (from, symbol, to) transitions,
    accepting ids and (from, to) epsilon moves (an NFA when there are epsilon moves)."""
    if cls is None:
        cls = NFA if epsilons else DFA
    accepting = set(accepting)
    a = cls(start, start, set(alphabet), start in accepting)
    made = {start: a.start_state}

    def state(i):
        if i not in made:
            made[i] = State(i, i, i in accepting)
        return made[i]

    for f, s, t in transitions:
        a.add_transition(state(f), state(t), s)
    for f, t in epsilons:
        a.add_epsilon_transition(state(f), state(t))
    return a


def _cv_language(accepts, aut, alphabet, maxlen):
    return {"".join(w) for n in range(maxlen + 1)
            for w in itertools.product(sorted(alphabet), repeat=n) if accepts(aut, w)}


# ----- grammars --------------------------------------------------------------------------------

def _cv_symbol(text, non_terminals=()):
    """"eps" is the epsilon terminal; an upper-case initial or a text in `non_terminals` a
    non-terminal; anything else a terminal."""
    if text == "eps":
        return Symbol("epsilon", True, True)
    return Symbol(text) if text[:1].isupper() or text in non_terminals else Symbol(text, True)


def _cv_grammar(start, productions):
    """`productions`: (head, body) pairs, a body a list of symbol texts (see `symbol`; every
    head is a non-terminal)."""
    heads = {h for h, _ in productions} | {start}
    g = Grammar(Symbol(start))
    for head, body in productions:
        g[Symbol(head)] += tuple(_cv_symbol(x, heads) for x in body)
    return g


# ----- produced expression texts ------------------------------------------------------------

_CV_BACKSLASH = "[^ -\\[\\]-~\t-\r]"


class _CvReader:
    """Reads the texts the conversion produces (plain characters, escapes, the bracket
    expression of the backslash, groups, "|", "*", "?") into a Python pattern; refuses
    anything else, so a text the notation would read differently fails here."""

    def __init__(self, text):
        self.t, self.i = text, 0

    def peek(self):
        return self.t[self.i] if self.i < len(self.t) else None

    def alternation(self):
        parts = [self.concatenation()]
        while self.peek() == "|":
            self.i += 1
            parts.append(self.concatenation())
        return "(?:" + "|".join(parts) + ")"

    def concatenation(self):
        out = []
        while self.peek() not in (None, "|", ")"):
            out.append(self.postfix())
        assert out, "empty alternative or group at %d in %r" % (self.i, self.t)
        return "".join(out)

    def postfix(self):
        atom = self.atom()
        while self.peek() in ("*", "?"):
            atom = "(?:%s)%s" % (atom, self.peek())
            self.i += 1
        return atom

    def atom(self):
        c = self.peek()
        if c == "(":
            self.i += 1
            inner = self.alternation()
            assert self.peek() == ")", "unbalanced %r" % self.t
            self.i += 1
            return inner
        if self.t.startswith(_CV_BACKSLASH, self.i):
            self.i += len(_CV_BACKSLASH)
            return re.escape("\\")
        if c == "\\":
            nxt = self.t[self.i + 1]
            assert nxt in _CV_SPECIAL, "bad escape in %r" % self.t
            self.i += 2
            return re.escape(nxt)
        assert c in _CV_PRINTABLE and c not in _CV_SPECIAL, "bad character %r in %r" % (c, self.t)
        self.i += 1
        return re.escape(c)


def _cv_expression(text):
    """The compiled Python pattern of a produced text (the empty text: the empty word)."""
    if text == "":
        return re.compile("")
    r = _CvReader(text)
    pattern = r.alternation()
    assert r.i == len(text), "trailing text in %r" % text
    return re.compile(pattern, re.DOTALL)


def _cv_expression_language(text, alphabet, maxlen):
    p = _cv_expression(text)
    return {"".join(w) for n in range(maxlen + 1)
            for w in itertools.product(sorted(alphabet), repeat=n) if p.fullmatch("".join(w))}


@pytest.fixture(scope="session")
def cv(ref_accepts):
    """The conversion functions (`cv.conv`) and the helpers above."""
    return SimpleNamespace(conv=_convert, automaton=_cv_automaton, accepts=ref_accepts,
                           language=functools.partial(_cv_language, ref_accepts),
                           symbol=_cv_symbol, grammar=_cv_grammar,
                           expression=_cv_expression, expression_language=_cv_expression_language,
                           BACKSLASH=_CV_BACKSLASH)
