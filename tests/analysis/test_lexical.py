import pytest

from tavrik.analysis.error import LexicalError
from tavrik.analysis.lexical import LexicalRule
from tavrik.common.enums import TokenType
from tavrik.common.types import AST, Symbol, Token


class Kind(TokenType):
    WORD = "WORD"
    INVALID_TOKEN = "INVALID_TOKEN"


def token(text="abc", line=3, column=7):
    return Token(text, Kind.WORD, Symbol("w", True), line, column)


def rule_returning(value, msg="bad word"):
    class Fixed(LexicalRule):
        def _check(self, text):
            self.seen = text
            return value

    return Fixed(msg)


def test_passing_check_returns_none_for_every_token():
    rule = rule_returning(True)
    for t in (token(), token(""), token(None), token("x", 0, 0)):
        assert rule.check(t) is None


@pytest.mark.parametrize("result", [False, None])
def test_failing_check_reports_at_the_token_position(result):
    rule = rule_returning(result)
    t = token()
    first = rule.check(t)
    assert isinstance(first, LexicalError)
    assert (first.line, first.column) == (3, 7)
    assert first == LexicalError("bad word", 3, 7)
    second = rule.check(token=t)
    assert second is not first and second == first


@pytest.mark.parametrize("result, name", [(1, "int"), ("yes", "str"), (0.0, "float"), ([], "list")])
def test_check_result_must_be_a_bool_or_none(result, name):
    with pytest.raises(TypeError, match=f"bool.*{name}"):
        rule_returning(result).check(token())


def test_rule_without_message_reports_none_message():
    err = rule_returning(False, msg=None).check(token())
    assert err == LexicalError(None, 3, 7)


def test_check_hands_the_token_text_to_check():
    rule = rule_returning(True)
    rule.check(token(None))
    assert rule.seen is None
    rule.check(token("xyz"))
    assert rule.seen == "xyz"


def test_plain_rule_does_not_implement_check():
    for call in (lambda r: r.check(token()), lambda r: r._check("abc")):
        with pytest.raises(NotImplementedError) as e:
            call(LexicalRule("m"))
        assert e.value.args == ()


def test_exception_of_check_propagates():
    class Failing(LexicalRule):
        def _check(self, text):
            raise ValueError("inner")

    with pytest.raises(ValueError, match="inner"):
        Failing("m").check(token())


def test_overridden_check_is_used_as_given():
    class Always(LexicalRule):
        def check(self, token):
            return "own"

    assert Always("m").check(token()) == "own"


@pytest.mark.parametrize(
    "call",
    [
        lambda: LexicalRule(),
        lambda: LexicalRule("a", "b"),
        lambda: LexicalRule(1),
        lambda: LexicalRule(message="m"),
        lambda: LexicalRule("m")._check(1),
        lambda: rule_returning(True).check(None),
        lambda: rule_returning(True).check("abc"),
        lambda: rule_returning(True).check(AST(Symbol("n"), 0, 0)),
    ],
)
def test_wrongly_typed_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_rules_are_compared_by_identity():
    a, b = LexicalRule(msg="same"), LexicalRule("same")
    assert a != b
    assert len({a, b}) == 2
