import pytest

from tavrik.automaton.automaton import State


def test_identity_is_the_id_alone(sha):
    a, b = State("x", 1, True), State("x", "other", False)
    assert a == b and not (a != b)
    assert hash(a) == hash(b)
    assert len({a, b}) == 1 and {a, b}.pop().value == 1
    assert State("", None) == State("", 5)
    assert State("x", 1) != State("y", 1)


def test_hash_is_the_text_hash_of_the_id(sha):
    for text in ["", "q0", "état"]:
        d = bytes.fromhex(sha(text))
        h = int.from_bytes(d[4:8], "big", signed=True)
        assert hash(State(text, None)) == (-2 if h == -1 else h)


def test_comparison_with_other_types_is_false_on_either_side():
    s = State("x", None)
    assert (s == "x") is False and ("x" == s) is False
    assert s != "x"
    with pytest.raises(TypeError):
        s < State("y", None)


@pytest.mark.parametrize("value, text", [(None, "None"), ("txt", "txt"), (5, "5")])
def test_prints_as_its_value(value, text):
    s = State("id", value)
    assert str(s) == text and repr(s) == text


def test_set_value_prints_members_by_value_and_is_shared():
    inner = State("m", "member")
    value = {inner}
    s = State("id", value)
    assert str(s) == "{member}"
    assert s.value is value
    s.value.add(State("n", "x"))
    assert len(value) == 2


@pytest.mark.parametrize("flag, expected", [(0, False), ("yes", True), (None, False), ([1], True)])
def test_accepting_flag_by_truth(flag, expected):
    assert State("s", None, flag).is_accept is expected


def test_constructor_errors():
    with pytest.raises(TypeError, match="takes"):
        State("s")
    with pytest.raises(TypeError):
        State("s", 1, True, 4)
    with pytest.raises(TypeError):
        State("s", 1, bogus=True)
    with pytest.raises(TypeError, match="Argument 'id' has incorrect type"):
        State(5, None)

    class S(str):
        pass

    with pytest.raises(TypeError, match="'id'"):
        State(S("x"), None)
    with pytest.raises(AttributeError):
        State(None, None)
    with pytest.raises(UnicodeEncodeError):
        State("\ud800", None)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    with pytest.raises(ZeroDivisionError):
        State("s", None, Bad())


def test_keyword_arguments_and_subclass():
    class MyState(State):
        pass

    s = MyState(id="a", value=3, is_accept=True)
    assert s == State("a", None) and s.is_accept and s.value == 3
