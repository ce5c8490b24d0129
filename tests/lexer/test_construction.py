"""Dumarel construction, the symbol function's annotation check, registration and `dfa`."""

import pytest

from tavrik.automaton.automaton import DFA, NFA, State, get_words_automaton_with_value
from tavrik.common.enums import TokenType
from tavrik.common.types import Symbol
from tavrik.lexer.dumarel import Dumarel, LexerNotInitializedException, LexerNotTokensProvidedException


class Tok(TokenType):
    INVALID_TOKEN = "INVALID_TOKEN"
    WORD = "WORD"


class SubStr(str):
    pass


class SubSymbol(Symbol):
    pass


def good(t: Tok, s: str) -> Symbol:
    return Symbol(s, True)


def texts(t: "Tok", s: "str") -> "Symbol":
    return Symbol(s, True)


def bad_first_name(t: "Missing", s: str) -> Symbol:  # noqa: F821
    return None


def bad_second_name(t: Tok, s: "Missing") -> Symbol:  # noqa: F821
    return None


def bad_return_name(t: Tok, s: str) -> "Missing":  # noqa: F821
    return None


def three(t: Tok, s: str, x: int = 0) -> Symbol:
    return None


def no_first(t, s: str) -> Symbol:
    return None


def no_second(t: Tok, s) -> Symbol:
    return None


def no_return(t: Tok, s: str):
    return None


def second_sub(t: Tok, s: SubStr) -> Symbol:
    return None


def return_sub(t: Tok, s: str) -> SubSymbol:
    return None


def first_not_token(t: int, s: str) -> Symbol:
    return None


def first_not_class(t: "42", s: str) -> Symbol:  # noqa: F722
    return None


class Holder:
    def method(self, t: Tok, s: str) -> Symbol:
        return Symbol(s, True)


def ignore():
    return DFA("i", None, set())


def words(value, *ws):
    return get_words_automaton_with_value(list(ws), value, True)


# ----- constructor ------------------------------------------------------------------------------


def test_accepted_symbol_functions_set_the_enumeration():
    for fn in (good, texts, Holder().method):
        lx = Dumarel(fn, ignore())
        assert lx._enum_type is Tok
    lx = Dumarel(get_symbol_function=good, ignore_pattern=ignore(), check_annotation=False)
    assert lx._enum_type is None
    assert (lx._line, lx._column, lx._text, lx._text_readed, lx._text_position_pointer) == (0, 0, "", "", 0)
    assert lx._initialized is False and lx._priorites == {} and lx._automatons == []


@pytest.mark.parametrize("fn, message", [
    (bad_first_name, "couldn't resolve type annotation for first parameter of get_symbol_function"),
    (bad_second_name, "couldn't resolve type annotation for second parameter of get_symbol_function"),
    (bad_return_name, "couldn't resolve type annotation for return type of get_symbol_function"),
    (three, "Invalid signature of function get_symbol_function"),
    (no_first, "Invalid signature of function get_symbol_function"),
    (no_second, "Invalid signature of function get_symbol_function"),
    (no_return, "Invalid signature of function get_symbol_function"),
    (second_sub, "Invalid signature of function get_symbol_function"),
    (return_sub, "Invalid signature of function get_symbol_function"),
    (first_not_token, "Invalid signature of function get_symbol_function"),
    (lambda t, s: None, "Invalid signature of function get_symbol_function"),
])
def test_refused_symbol_functions(fn, message):
    with pytest.raises(ValueError) as e:
        Dumarel(fn, ignore())
    assert str(e.value) == message
    # switched off, the same function is taken as it is
    assert Dumarel(fn, ignore(), False)._enum_type is None


def test_annotation_that_is_no_class_fails_in_the_subclass_test():
    with pytest.raises(TypeError):
        Dumarel(first_not_class, ignore())


def test_introspection_errors_pass_through():
    with pytest.raises(TypeError):
        Dumarel(42, ignore())  # not callable: the host's signature introspection refuses it


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((), {}, TypeError, "__init__() takes at least 2 positional arguments (0 given)"),
    ((good,), {}, TypeError, None),
    ((good, None), {}, TypeError, "Argument 'ignore_pattern' has incorrect type"),
    ((good, NFA("i", None, set())), {}, TypeError, "Argument 'ignore_pattern' has incorrect type"),
    ((good, "x"), {}, TypeError, "Argument 'ignore_pattern' has incorrect type"),
    ((good, DFA("i", None, set())), {"other": 1}, TypeError, None),
    ((good, DFA("i", None, set()), True, 4), {}, TypeError, None),
    ((None, DFA("i", None, set())), {}, ValueError, "get_symbol_function can not be None"),
    ((0, DFA("i", None, set()), False), {}, ValueError, "get_symbol_function can not be None"),
])
def test_constructor_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as e:
        Dumarel(*args, **kwargs)
    if text:
        assert str(e.value).startswith(text)


def test_ignore_pattern_is_kept_itself_and_subclasses_are_accepted():
    class MyDFA(DFA):
        pass

    ig = MyDFA("i", None, {"a"})
    assert Dumarel(good, ig)._ignore is ig


# ----- registration -----------------------------------------------------------------------------


def test_item_assignment_registers_types_and_automata():
    lx = Dumarel(good, ignore())
    a = words(Tok.WORD, "ab")
    lx[3, Tok.WORD] = a
    assert lx._priorites == {3: Tok.WORD}
    [det] = lx._automatons
    assert isinstance(det, DFA) and det is not a  # an NFA is stored as its deterministic form
    d = DFA("d", None, {"x"})
    lx2 = Dumarel(good, ignore())
    lx2[5.9, Tok.WORD, "ignored"] = d
    assert lx2._priorites == {5: Tok.WORD}
    assert lx2._automatons[0] is d


@pytest.mark.parametrize("key, value, exc", [
    ([1, Tok.WORD], "dfa", TypeError),
    (1, "dfa", TypeError),
    (type("T", (tuple,), {})((1, Tok.WORD)), "dfa", TypeError),
    ((1, Tok.WORD), None, TypeError),
    ((1, Tok.WORD), "text", TypeError),
    ((2 ** 31, Tok.WORD), "dfa", OverflowError),
    (("1", Tok.WORD), "dfa", TypeError),
    ((1,), "dfa", IndexError),
    ((1, "WORD"), "dfa", ValueError),
    ((1, None), "dfa", ValueError),
])
def test_refused_registrations_change_nothing(key, value, exc):
    lx = Dumarel(good, ignore())
    with pytest.raises(exc):
        lx[key] = DFA("d", None, {"x"}) if value == "dfa" else value
    assert lx._priorites == {} and lx._automatons == []


def test_membership_message_names_the_enumeration():
    class Foreign(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        WORD = "WORD"

    lx = Dumarel(good, ignore())
    with pytest.raises(ValueError) as e:
        lx[1, Foreign.WORD] = DFA("d", None, {"x"})
    assert str(e.value) == "type_ must be a member of " + format(Tok, "")


def test_deleting_an_item_is_not_implemented():
    lx = Dumarel(good, ignore())
    with pytest.raises(NotImplementedError):
        del lx[1, Tok.WORD]


def test_first_registration_of_a_type_wins():
    lx = Dumarel(good, ignore())
    first, second = DFA("d", None, {"x"}), DFA("e", None, {"y"})
    lx[1, Tok.WORD] = first
    lx[2, Tok.WORD] = second
    assert lx._priorites == {1: Tok.WORD}
    assert lx._automatons == [first]


def test_a_taken_priority_number_is_refused():
    class Two(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        A = "A"
        B = "B"

    def fn(t: Two, s: str) -> Symbol:
        return None

    lx = Dumarel(fn, ignore())
    a = DFA("d", None, {"x"})
    lx[7, Two.A] = a
    with pytest.raises(ValueError) as e:
        lx[7, Two.B] = DFA("e", None, {"y"})
    assert "7" in str(e.value)
    assert lx._priorites == {7: Two.A} and lx._automatons == [a]
    lx[8, Two.B] = DFA("e", None, {"y"})  # the lexer stays usable
    assert lx._priorites == {7: Two.A, 8: Two.B}


def test_an_automaton_registered_twice_is_kept_once():
    class Two(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        A = "A"
        B = "B"

    def fn(t: Two, s: str) -> Symbol:
        return None

    lx = Dumarel(fn, ignore())
    d = DFA("d", None, {"x"})
    lx[1, Two.A] = d
    lx[2, Two.B] = d
    assert lx._automatons == [d]


def test_host_override_of_to_deterministic_is_reached_and_checked():
    calls = []

    class MyNFA(NFA):
        def to_deterministic(self):
            calls.append(1)
            return super().to_deterministic()

    class BadNFA(NFA):
        def to_deterministic(self):
            return "not an automaton"

    lx = Dumarel(good, ignore())
    lx[1, Tok.WORD] = MyNFA("n", None, {"a"})
    assert calls == [1]
    lx2 = Dumarel(good, ignore())
    with pytest.raises(TypeError):
        lx2[1, Tok.WORD] = BadNFA("n", None, {"a"})
    assert lx2._priorites == {} and lx2._automatons == []


def test_check_annotation_off_accepts_any_token_type_member():
    class Other(TokenType):
        INVALID_TOKEN = "INVALID_TOKEN"
        THING = "THING"

    def fn(t, s):
        return Symbol(s, True)

    lx = Dumarel(fn, ignore(), False)
    d = DFA("d", None, {"x"})
    f = State("f", Other.THING, True)
    d.add_transition(d.start_state, f, "x")
    lx[1, Other.THING] = d
    with pytest.raises(ValueError):
        lx[2, "THING"] = DFA("e", None, {"y"})
    lx.load_text("x?")
    tokens = list(lx.tokens)
    assert [(t.text, t.type) for t in tokens] == [("x", Other.THING), ("?", Other.INVALID_TOKEN)]
    assert tokens[1].type is Other.INVALID_TOKEN


# ----- initialize and dfa -------------------------------------------------------------------------


def test_dfa_before_initialize_and_initialize_without_tokens():
    lx = Dumarel(good, ignore())
    with pytest.raises(LexerNotInitializedException) as e:
        lx.dfa
    assert e.value.args == ()
    with pytest.raises(LexerNotTokensProvidedException) as e:
        lx.initialize()
    assert e.value.args == ()
    assert lx._initialized is False
    assert issubclass(LexerNotInitializedException, Exception)
    assert LexerNotInitializedException.__module__ == "tavrik.lexer.dumarel"


def test_dfa_is_the_same_object_after_initialize():
    lx = Dumarel(good, ignore())
    lx[1, Tok.WORD] = words(Tok.WORD, "ab")
    lx.initialize()
    assert lx.dfa is lx.dfa
    assert isinstance(lx.dfa, DFA)
    with pytest.raises(TypeError):
        lx.initialize(1)


def test_lexer_with_a_cycle_through_its_symbol_function_is_collected(assert_collected):
    def build(marker):
        holder = {"marker": marker}

        def fn(t: Tok, s: str) -> Symbol:
            return holder["lexer"]

        lx = Dumarel(fn, ignore())
        lx[1, Tok.WORD] = words(Tok.WORD, "ab")
        lx.initialize()
        holder["lexer"] = lx

    assert_collected(build)


def test_subclass_instance_whose_constructor_never_ran_is_refused():
    class Sub(Dumarel):
        def __init__(self):
            pass

    s = Sub()
    for use in (lambda: s.load_text("x"), lambda: s.tokens, lambda: s.dfa, lambda: s._line, s.initialize,
                lambda: s.__setitem__((1, Tok.WORD), DFA("d", None, set()))):
        with pytest.raises(TypeError, match="not initialized"):
            use()


def _wrapped():
    import functools

    @functools.wraps(good)
    def wrapper(*args):
        return good(*args)
    return wrapper


def _with_signature():
    import inspect

    def fn(*args):
        return good(*args)
    fn.__signature__ = inspect.signature(good)
    return fn


def _partial():
    import functools

    def three(x, t: Tok, s: str) -> Symbol:
        return good(t, s)
    return functools.partial(three, None)


class _CallableObject:
    def __call__(self, t: Tok, s: str) -> Symbol:
        return good(t, s)


@pytest.mark.parametrize("make", [_wrapped, _with_signature, _partial, _CallableObject])
def test_symbol_functions_are_read_as_signature_introspection_sees_them(make):
    # wrappers, partials, callable objects and explicit signatures: what the host's
    # introspection reports is what the check reads
    assert Dumarel(make(), ignore())._enum_type is Tok
