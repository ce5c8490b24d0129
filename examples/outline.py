"""An indentation-based outline, from text to tree.

An `IdentedLexer` cuts the text into words and newlines and turns leading indentation
(units of four blanks; tabs are made four blanks by the sanitize function, which also drops
empty lines) into block tokens: one for every level the indentation rises, whose text is
"IDENT" (the lexer's own spelling, printed in the token line below), and one for every
level it falls, whose text is "DEDENT". They carry the grammar's terminals INDENT and DEDENT
(`set_indent_symbol`, `set_dedent_symbol`), which is all the parser sees of them. An LALR(1)
parser built from an attributed grammar turns the tokens into a tree of `Entry` nodes, which
is printed.

    Items -> Items Item | Item
    Item  -> Line NL | Line NL INDENT Items DEDENT
    Line  -> Line WORD | WORD
"""

from typing import cast

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.lexer.lexer import IdentedLexer
from tavrik.parser.enums import ParserType
from tavrik.parser.parser import BottomUpParser
from tavrik.parser.sholvar import Sholvar

TEXT = """\
server
    listen 8080
    routes
\t\t/ index.html

        /api api.handler
    tls off
logging
    level info
"""


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    WORD = "WORD"
    NL = "NL"
    UNIT = "UNIT"
    END = "END"


# Terminals (the "IDENT" and "DEDENT" tokens carry INDENT and DEDENT) and non-terminals.
WORD, NL = Symbol("word", True), Symbol("nl", True)
INDENT, DEDENT = Symbol("indent", True), Symbol("dedent", True)
ITEMS, ITEM, LINE = Symbol("Items"), Symbol("Item"), Symbol("Line")
TERMINALS = {Kind.WORD: WORD, Kind.NL: NL}


def terminal(kind: Kind, text: str) -> Symbol:
    return TERMINALS.get(kind) or Symbol(text, True)


class Entry(AST):
    """An outline entry: its words and the entries nested under it."""

    def __init__(self, symbol: Symbol, words: list, entries: list, line: int, column: int):
        super().__init__(symbol, line, column)
        self.words = words
        self.entries = entries

    def children(self) -> list:
        return list(self.entries)


def first_word(view: ASTListView) -> AST:
    token = cast(Token, view[0])
    return Entry(LINE, [token.text], [], token.line, token.column)


def more_words(view: ASTListView) -> AST:
    line = cast(Entry, view[0])
    line.words.append(cast(Token, view[1]).text)
    return line


def leaf(view: ASTListView) -> AST:
    line = cast(Entry, view[0])
    return Entry(ITEM, line.words, [], line.line, line.column)


def block(view: ASTListView) -> AST:
    line = cast(Entry, view[0])
    return Entry(ITEM, line.words, cast(Entry, view[3]).entries, line.line, line.column)


def one_item(view: ASTListView) -> AST:
    item = view[0]
    return Entry(ITEMS, [], [item], item.line, item.column)


def more_items(view: ASTListView) -> AST:
    items = cast(Entry, view[0])
    items.entries.append(view[1])
    return items


def outline_parser() -> BottomUpParser:
    g = AttributedGrammar(ITEMS)
    g[ITEMS] += ((ITEMS, ITEM), more_items)
    g[ITEMS] += ((ITEM,), one_item)
    g[ITEM] += ((LINE, NL), leaf)
    g[ITEM] += ((LINE, NL, INDENT, ITEMS, DEDENT), block)
    g[LINE] += ((LINE, WORD), more_words)
    g[LINE] += ((WORD,), first_word)
    return Sholvar.build_parser_from_attributed(g, ParserType.LALR1)


def tidy(text: str) -> str:
    """Tabs become one indentation unit; empty lines go (they would close every block)."""
    return "".join(line + "\n" for line in text.replace("\t", "    ").split("\n") if line.strip())


def outline_lexer() -> IdentedLexer:
    lexer = IdentedLexer(terminal, " ")  # single blanks between words are dropped
    lexer.add_token_regex(1, Kind.WORD, "[a-zA-Z0-9_\\./]+")
    lexer.add_token_regex(2, Kind.NL, "\n")
    lexer.add_token_regex(3, Kind.UNIT, "    ")
    lexer.set_ident(Kind.UNIT)
    lexer.set_indent_symbol(INDENT)
    lexer.set_dedent_symbol(DEDENT)
    lexer.set_text_sanitize_function(tidy)
    lexer.set_eof_token("\0", Kind.END)  # the grammar's end-of-input terminal
    return lexer


def show(entry: Entry, depth: int = 0) -> None:
    print(f"{'  ' * depth}{' '.join(entry.words)}  (line {entry.line})")
    for child in entry.children():
        show(child, depth + 1)


def main() -> None:
    lexer, parser = outline_lexer(), outline_parser()
    lexer.load_text(TEXT)
    names = {"\n": "NL", "\0": "EOF"}
    print(" ".join(names.get(str(t.text), str(t.text)) for t in lexer.tokens))
    lexer.load_text(TEXT)
    tree = parser.parse(lexer.tokens)  # None after a syntax error
    assert isinstance(tree, Entry)
    for entry in tree.children():
        show(entry)
    print(f"errors: {sorted(lexer.errors | set(parser.errors), key=str) or 'none'}")


if __name__ == "__main__":
    main()
