"""A small calculator: numbers, + - * /, parentheses and unary minus.

The text is cut into tokens by a `Lexer` configured with regular expressions (blanks are
ignored, the end-of-input token closes every stream). The grammar is an AttributedGrammar
whose reductors evaluate as they reduce; the same grammar is turned into an SLR, a
canonical LR(1) and an LALR(1) parser, and each one evaluates the same inputs. A bad input
shows its lexical and syntax errors with their positions.
"""

from typing import cast

from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.lexer.lexer import Lexer
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar


class Kind(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"
    OP = "OP"
    PAREN = "PAREN"
    END = "END"


# Terminals
NUM = Symbol("num", True)
PLUS, MINUS, TIMES, DIVIDE = (Symbol(op, True) for op in "+-*/")
LPAREN, RPAREN = Symbol("(", True), Symbol(")", True)
# Non-terminals: expression, term, factor
E, T, F = Symbol("E"), Symbol("T"), Symbol("F")

END_TEXT = "$"


class Value(AST):
    """A syntax-tree node that carries the value of the sub-expression it stands for."""

    def __init__(self, symbol: Symbol, value: float, line: int, column: int):
        super().__init__(symbol, line, column)
        self.value = value


def value_of(node: AST) -> float:
    return node.value if isinstance(node, Value) else float(str(cast(Token, node).text))


def binary(head: Symbol, op):
    def reduce(view: ASTListView) -> AST:
        left, right = view[0], view[2]
        return Value(head, op(value_of(left), value_of(right)), left.line, left.column)

    return reduce


def passthrough(head: Symbol):
    def reduce(view: ASTListView) -> AST:
        node = view[0]
        return Value(head, value_of(node), node.line, node.column)

    return reduce


def negate(view: ASTListView) -> AST:
    return Value(F, -value_of(view[1]), view[0].line, view[0].column)


def parenthesised(view: ASTListView) -> AST:
    return Value(F, value_of(view[1]), view[0].line, view[0].column)


def divide(a: float, b: float) -> float:
    return a / b if b else float("nan")


def calculator_grammar() -> AttributedGrammar:
    g = AttributedGrammar(E, END_TEXT)
    g[E] += ((E, PLUS, T), binary(E, lambda a, b: a + b))
    g[E] += ((E, MINUS, T), binary(E, lambda a, b: a - b))
    g[E] += ((T,), passthrough(E))
    g[T] += ((T, TIMES, F), binary(T, lambda a, b: a * b))
    g[T] += ((T, DIVIDE, F), binary(T, divide))
    g[T] += ((F,), passthrough(T))
    g[F] += ((MINUS, F), negate)
    g[F] += ((LPAREN, E, RPAREN), parenthesised)
    g[F] += ((NUM,), passthrough(F))
    return g


SYMBOLS = {"+": PLUS, "-": MINUS, "*": TIMES, "/": DIVIDE, "(": LPAREN, ")": RPAREN}


def terminal(kind: Kind, text: str) -> Symbol:
    """The symbol function: the grammar terminal of each token (an unknown character gets a
    terminal of its own, which the grammar does not know)."""
    if kind is Kind.NUM:
        return NUM
    return SYMBOLS.get(text) or Symbol(text, True)


def calculator_lexer() -> Lexer:
    lexer = Lexer(terminal, "[ \t\n]+")  # blanks, tabs and newlines are dropped
    lexer.add_token_regex(1, Kind.NUM, "[0-9]+(\\.[0-9]+)?")
    lexer.add_token_regex(2, Kind.OP, "\\+|\\-|\\*|/")
    lexer.add_token_regex(3, Kind.PAREN, "\\(|\\)")
    lexer.set_eof_token(END_TEXT, Kind.END)  # the grammar's end-of-input terminal
    return lexer


def main() -> None:
    g = calculator_grammar()
    lexer = calculator_lexer()
    inputs = ["1 + 2 * 3", "(1 + 2) * 3", "-4 * -(2 - 5) / 2", "2 * (3 + 4) - 10 / 4"]
    for family in (ParserType.SLR, ParserType.LR1, ParserType.LALR1):
        parser = Sholvar.build_parser_from_attributed(g, family)
        for text in inputs:
            parser.reset()
            lexer.load_text(text)
            root = parser.parse(lexer.tokens)  # None after a syntax error
            assert root is not None
            print(f"{family.name:5} {text} = {value_of(root):g}")

    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)
    bad = "1 + * 2 )\n3 # 4"
    lexer.load_text(bad)
    result = parser.parse(lexer.tokens)
    print(f"\n{bad!r} gives {result}; lexical and syntax errors:")
    for error in sorted(lexer.errors | set(parser.errors), key=lambda e: (e.line, e.column)):
        print(f"  {error}")


if __name__ == "__main__":
    main()
