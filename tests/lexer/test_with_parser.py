"""Tokens of the lexer core feed a parser built by the library."""

from tavrik.automaton.automaton import DFA, get_words_automaton_with_value
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, ASTListView, Symbol, Token
from tavrik.grammar.grammar import AttributedGrammar
from tavrik.lexer.dumarel import Dumarel
from tavrik.parser.enums import ParserType
from tavrik.parser.sholvar import Sholvar


class Calc(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    NUM = "NUM"
    PLUS = "PLUS"
    END = "END"


E, NUM, PLUS, END = Symbol("E"), Symbol("num", True), Symbol("+", True), Symbol("$", True)
SYMBOLS = {Calc.NUM: NUM, Calc.PLUS: PLUS}


def symbol(type_: Calc, text: str) -> Symbol:
    return SYMBOLS.get(type_)


class Value(AST):
    def __init__(self, value, line, column):
        super().__init__(E, line, column)
        self.value = value


def add(view: ASTListView) -> AST:
    return Value(view[0].value + int(view[2].text), view[0].line, view[0].column)


def number(view: ASTListView) -> AST:
    return Value(int(view[0].text), view[0].line, view[0].column)


def test_sums_lexed_and_parsed():
    g = AttributedGrammar(E, "$")
    g[E] += ((E, PLUS, NUM), add)
    g[E] += ((NUM,), number)
    parser = Sholvar.build_parser_from_attributed(g, ParserType.LALR1)

    blank = DFA("b", None, {" ", "\n"}, True)
    for c in " \n":
        blank.add_transition(blank.start_state, blank.start_state, c)
    lexer = Dumarel(symbol, blank)
    lexer[1, Calc.PLUS] = get_words_automaton_with_value(["+"], Calc.PLUS, True)
    digits = DFA("d0", None, set("0123456789"))
    more = DFA("d1", Calc.NUM, set(), True).start_state
    for c in "0123456789":
        digits.add_transition(digits.start_state, more, c)
        digits.add_transition(more, more, c)
    lexer[2, Calc.NUM] = digits

    for text, total in (("1 + 22\n+ 300", 323), ("7", 7)):
        lexer.load_text(text)
        tokens = list(lexer.tokens)
        last = tokens[-1]
        tokens.append(Token("", Calc.END, END, last.line, last.column + 1))
        assert parser.parse(tokens).value == total
        parser.reset()
