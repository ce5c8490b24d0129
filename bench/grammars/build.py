"""One grammar, three parser generators: this library's grammar, Lark and PLY.

Every form is derived from the same :class:`~bench.grammars.Bnf`, so the three parsers have
the same productions and accept the same token sequences. Tokens are made beforehand (see
:mod:`bench.inputs`) as raw tuples ``(type, text, line, column)`` and converted here into
each library's own token objects.

Reductors come in two kinds, and each library gets both in its own idiom:

* node-building: one node per reduction holding the head, the position of its first child
  and the children (this library: a subclass of ``AST``; the peers: :class:`PyNode`);
* trivial: no work at all (this library must still return an ``AST``: a shared one).

This module must not use postponed annotations: the library checks a reductor's annotations
by comparing them with the classes ``ASTListView`` and ``AST`` themselves.
"""

import functools
import types

# --------------------------------------------------------------------------------------
# Nodes of the peers' trees


class PyNode:
    """A node built by a peer's reduction callback."""

    __slots__ = ("symbol", "line", "column", "kids")

    def __init__(self, symbol, line, column, kids):
        self.symbol = symbol
        self.line = line
        self.column = column
        self.kids = kids


class PyDictNode:
    """The same node as a plain class, with an instance dict."""

    def __init__(self, symbol, line, column, kids):
        self.symbol = symbol
        self.line = line
        self.column = column
        self.kids = kids


class PyLeaf:
    """The value of a PLY token: what a PLY action sees of a terminal."""

    __slots__ = ("type", "text", "line", "column")

    def __init__(self, type_, text, line, column):
        self.type = type_
        self.text = text
        self.line = line
        self.column = column


def tree_signature(root) -> list:
    """Pre-order labels of a tree of any of the three libraries (iterative: trees are deep).

    A node gives (head, number of children), a leaf its token type, so two trees have the
    same signature exactly when they have the same shape and labels.
    """
    out = []
    stack = [root]
    while stack:
        node = stack.pop()
        kids = getattr(node, "kids", None)
        if kids is None:
            out.append(str(node.type))
        else:
            out.append((str(node.symbol), len(kids)))
            stack.extend(reversed(kids))
    return out


# --------------------------------------------------------------------------------------
# This library


def tavrik():
    """The library's classes used here; ImportError while a module is not built yet."""
    from tavrik.common.enums import TokenType
    from tavrik.common.types import AST, ASTListView, Symbol, Token
    from tavrik.grammar.grammar import AttributedGrammar, Grammar
    from tavrik.parser.enums import ParserType
    from tavrik.parser.sholvar import Sholvar

    return types.SimpleNamespace(
        TokenType=TokenType, AST=AST, ASTListView=ASTListView, Symbol=Symbol, Token=Token,
        Grammar=Grammar, AttributedGrammar=AttributedGrammar, ParserType=ParserType,
        Sholvar=Sholvar)


@functools.cache
def _node_class():
    t = tavrik()

    class Node(t.AST):
        """A node built by a reductor: the head, its position and the children."""

        __slots__ = ("kids",)

        def children(self):
            return list(self.kids)

    return Node


class TavrikForm:
    """The grammar in this library's API, with its symbols, token type and tokens."""

    END_TEXT = "\0"  # the grammar's default end-of-input text

    def __init__(self, bnf):
        self.bnf = bnf
        self.t = t = tavrik()
        self.symbols = {name: t.Symbol(name, True) for name in bnf.tokens}
        self.symbols.update({name: t.Symbol(name) for name in bnf.rules})
        self.end = t.Symbol(self.END_TEXT, True)
        members = [("INVALID_TOKEN", "INVALID_TOKEN"), ("END", "END")]
        members += [(name, name) for name in bnf.tokens]
        self.token_type = t.TokenType(f"{bnf.name.capitalize()}Tokens", members)

    def _body(self, body):
        return tuple(self.symbols[name] for name in body)

    def grammar(self):
        """A plain grammar, built with g[A] += (X, Y)."""
        g = self.t.Grammar(self.symbols[self.bnf.start])
        for head, body in self.bnf.productions:
            g[self.symbols[head]] += self._body(body)
        return g

    def attributed(self, kind: str):
        """An attributed grammar whose reductors are of ``kind``: "node" or "trivial"."""
        g = self.t.AttributedGrammar(self.symbols[self.bnf.start])
        leaf = self.t.AST(self.symbols[self.bnf.start], 0, 0)
        for head, body in self.bnf.productions:
            head_symbol = self.symbols[head]
            if kind == "node":
                reductor = self._node_reductor(head_symbol, len(body))
            else:
                reductor = self._trivial_reductor(leaf)
            g[head_symbol] += (self._body(body), reductor)
        return g

    def _node_reductor(self, head, arity):
        # Written out per arity: indexing the view is cheaper than iterating it to its end.
        items = ", ".join(["first"] + [f"view[{i}]" for i in range(1, arity)])
        source = (
            "def reduce(view: ASTListView) -> AST:\n"
            "    first = view[0]\n"
            "    node = Node(head, first.line, first.column)\n"
            f"    node.kids = ({items},)\n"
            "    return node\n")
        namespace = {"ASTListView": self.t.ASTListView, "AST": self.t.AST,
                     "Node": _node_class(), "head": head}
        exec(source, namespace)
        return namespace["reduce"]

    def _trivial_reductor(self, leaf):
        ASTListView, AST = self.t.ASTListView, self.t.AST

        def reduce(view: ASTListView) -> AST:
            return leaf

        return reduce

    def tokens(self, raw):
        """The library's tokens for raw tokens, ended by the end-of-input token."""
        Token, token_type, symbols = self.t.Token, self.token_type, self.symbols
        out = [Token(text, token_type[kind], symbols[kind], line, column)
               for kind, text, line, column in raw]
        line, column = (raw[-1][2], raw[-1][3] + 1) if raw else (1, 1)
        out.append(Token("", token_type.END, self.end, line, column))
        return out


# --------------------------------------------------------------------------------------
# Lark


def lark_text(bnf) -> str:
    """The grammar in Lark's notation; the terminals are declared, since tokens come made."""
    lines = []
    for head, bodies in bnf.rules.items():
        alternatives = [" ".join(body) for body in bodies]
        lines.append(f"{head}: " + "\n    | ".join(alternatives))
    lines.append("%declare " + " ".join(bnf.tokens))
    return "\n".join(lines) + "\n"


@functools.cache
def _premade_lexer():
    from lark.lexer import Lexer

    class PremadeLexer(Lexer):
        """Hands Lark the tokens it is given instead of scanning a text."""

        def __init__(self, lexer_conf):
            pass

        def lex(self, data):
            return iter(data)

    return PremadeLexer


def lark_callbacks(bnf, kind: str):
    """Reduction callbacks for Lark, one per head (Lark calls them with the children):
    ``kind`` "node" builds ``PyNode``s (with ``__slots__``), "dict-node" ``PyDictNode``s,
    anything else nothing."""

    def node(head):
        def callback(children):
            first = children[0]
            return PyNode(head, first.line, first.column, children)
        return callback

    def dict_node(head):
        def callback(children):
            first = children[0]
            return PyDictNode(head, first.line, first.column, children)
        return callback

    def trivial(head):
        def callback(children):
            return None
        return callback

    make = {"node": node, "dict-node": dict_node}.get(kind, trivial)
    return types.SimpleNamespace(**{head: make(head) for head in bnf.rules})


def lark_parser(bnf, kind: str | None = None, text: str | None = None, strict: bool = False):
    """Lark's LALR(1) parser of the grammar; ``kind`` picks reduction callbacks ("node" or
    "trivial") in place of Lark's own tree building."""
    from lark import Lark

    return Lark(text if text is not None else lark_text(bnf), parser="lalr",
                lexer=_premade_lexer(), start=bnf.start, keep_all_tokens=True, cache=False,
                strict=strict, transformer=lark_callbacks(bnf, kind) if kind else None)


def lark_tokens(raw):
    from lark import Token

    return [Token(kind, text, line=line, column=column) for kind, text, line, column in raw]


# --------------------------------------------------------------------------------------
# PLY


class PlyRejected(Exception):
    """PLY met a syntax error (raised from p_error, so PLY does not try to recover)."""


def _ply_error(p):
    raise PlyRejected(p)


def _ply_action(head, kind):
    if kind == "node":
        def action(p):
            kids = p[1:]
            first = kids[0]
            p[0] = PyNode(head, first.line, first.column, kids)
    else:
        def action(p):
            pass
    action.__name__ = f"p_{head}"
    return action


def ply_module(bnf, kind: str = "trivial"):
    """The module object that PLY's yacc() reads: tokens and one p_ function per head."""
    module = types.ModuleType(f"bench_ply_{bnf.name}")
    module.__file__ = __file__
    module.tokens = list(bnf.tokens)
    module.p_error = _ply_error
    for head, bodies in bnf.rules.items():
        action = _ply_action(head, kind)
        action.__doc__ = f"{head} : " + "\n    | ".join(" ".join(body) for body in bodies)
        setattr(module, f"p_{head}", action)
    return module


# A table module that never exists: PLY first tries to import its tables from it, and must
# build them every time.
PLY_TABMODULE = "bench_ply_tables_never_written"


def ply_parser(bnf, kind: str = "trivial", method: str = "LALR", module=None):
    """PLY's parser: table writing off, debug off, warnings dropped."""
    from ply import yacc

    return yacc.yacc(module=module or ply_module(bnf, kind), method=method, start=bnf.start,
                     write_tables=False, debug=False, errorlog=yacc.NullLogger(),
                     tabmodule=PLY_TABMODULE)


def ply_conflicts(bnf, method: str = "LALR") -> tuple[int, int]:
    """Numbers of (shift/reduce, reduce/reduce) conflicts that PLY finds (it resolves them
    silently when building a parser)."""
    from ply import yacc

    grammar = yacc.Grammar(list(bnf.tokens))
    for number, (head, body) in enumerate(bnf.productions, 1):
        grammar.add_production(head, list(body), f"p_{head}", "<bench>", number)
    grammar.set_start(bnf.start)
    table = yacc.LRGeneratedTable(grammar, method, yacc.NullLogger())
    return len(table.sr_conflicts), len(table.rr_conflicts)


def ply_tokens(raw):
    from ply.lex import LexToken

    out = []
    for position, (kind, text, line, column) in enumerate(raw):
        token = LexToken()
        token.type = kind
        token.value = PyLeaf(kind, text, line, column)
        token.lineno = line
        token.lexpos = position
        out.append(token)
    return out


class PlyFeed:
    """What PLY's parse() asks of a lexer: ``token()``, None at the end."""

    def __init__(self, tokens):
        self.token = functools.partial(next, iter(tokens), None)
