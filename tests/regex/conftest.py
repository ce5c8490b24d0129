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
