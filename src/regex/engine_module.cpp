// Host bindings of the regular-language engine: RegexParsingException, the facade
// RegexEngine and the shared regular-expression tools built when the module loads.
#include "automaton/automaton.hpp"
#include "grammar/grammar.hpp"
#include "regex/brennic.hpp"
#include "regex/conversions_bridge.hpp"
#include "regex/engine.hpp"

using namespace tavrik;
using namespace tavrik::regex;

namespace {

// The constructor of RegexParsingException: `errors` (exactly a list) and the further
// positional arguments, which go to the host exception base.
nb::object exception_args(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("__init__", "errors");
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    nb::object head = nb::steal(PyTuple_GetSlice(args.ptr(), 0, n > 0 ? 1 : 0));
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), n > 0 ? 1 : 0, n));
    auto a = bind(s, head.ptr(), kwargs.ptr());
    check_list(a[0], "errors");
    return nb::make_tuple(a[0], rest);
}

nb::object build_brennic_static(nb::tuple args, nb::dict kwargs) {
    bind_none("BuildBrennic", nb::borrow<nb::args>(args), nb::borrow<nb::kwargs>(kwargs));
    return build_brennic();
}

nb::object build_regex_lexer_static(nb::tuple args, nb::dict kwargs) {
    bind_none("BuildRegexLexer", nb::borrow<nb::args>(args), nb::borrow<nb::kwargs>(kwargs));
    return build_regex_lexer();
}

nb::object parse_static(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("Parse", "re");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_str(a[0], "re", true);
    return regex_parse(a[0]);
}

nb::object get_automaton_static(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("GetAutomaton", "g");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_instance(a[0], (PyObject *) grammar_type(), "g", false);
    return regex_get_automaton(a[0]);
}

nb::object get_grammar_static(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("GetGrammar", "automaton");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
    return regex_get_grammar(a[0]);
}

nb::object get_regex_static(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("GetRegex", "automaton");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
    return regex_get_regex(a[0]);
}

const char *kEngineSource = R"PY(
def _define_exception(exception_args):
    class RegexParsingException(Exception):
        """A regular expression whose repetition bounds are not acceptable; `errors` holds
        the RuntimeError diagnostics, one per offending bound, at the bound's position."""

        def __init__(self, *args, **kwargs):
            errors, rest = exception_args(args, kwargs)
            super().__init__(*rest)
            self._errors = errors

        @property
        def errors(self):
            return list(self._errors)

    RegexParsingException.__module__ = __name__
    RegexParsingException.__qualname__ = "RegexParsingException"
    return RegexParsingException


class RegexEngine:
    """Regular-expression texts to minimal deterministic automata."""

RegexEngine.__module__ = __name__


def _static(name, impl, params, result):
    import inspect as _inspect
    def f(*args, **kwargs):
        return impl(args, kwargs)
    f.__name__ = name
    f.__qualname__ = "RegexEngine." + name
    f.__module__ = __name__
    f.__annotations__ = dict(params, **{"return": result})
    f.__signature__ = _inspect.Signature(
        [_inspect.Parameter(p, _inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=a) for p, a in params],
        return_annotation=result)
    setattr(RegexEngine, name, staticmethod(f))
)PY";

}  // namespace

NB_MODULE(engine, m) {
    configure_runtime();
    nb::module_::import_("tavrik.lexer.dumarel");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.automaton.automaton");
    nb::module_::import_("tavrik.regex.brennic");
    nb::module_::import_("tavrik.regex.enums");

    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    EngineHandles &h = engine_handles();
    h.module_dict = nb::object(ns).release().ptr();
    {
        PyObject *r = PyRun_String(kEngineSource, Py_file_input, ns.ptr(), ns.ptr());
        if (!r) raise_current();
        Py_DECREF(r);
    }
    m.attr("RegexParsingException") = ns["_define_exception"](nb::cpp_function(&exception_args));
    nb::del(ns["_define_exception"]);
    h.parsing_exception = nb::object(ns["RegexParsingException"]).release().ptr();
    nb::object stat = ns["_static"];
    nb::del(ns["_static"]);

    // The shared tools, in the order they depend on one another.
    nb::object pair = get_regex_ast_walker();
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_value("the regular-expression walker builder must return a pair");
    m.attr("regex_walker") = pair[0];
    m.attr("regex_context") = pair[1];
    m.attr("parser") = build_brennic();
    m.attr("lexer") = build_regex_lexer();

    stat("BuildBrennic", nb::cpp_function(&build_brennic_static), nb::list(), "Parser");
    stat("BuildRegexLexer", nb::cpp_function(&build_regex_lexer_static), nb::list(), "Dumarel");
    nb::list re_param;
    re_param.append(nb::make_tuple("re", "str"));
    stat("Parse", nb::cpp_function(&parse_static), re_param, "DFA");
    nb::list g_param, automaton_param;
    g_param.append(nb::make_tuple("g", "Grammar"));
    automaton_param.append(nb::make_tuple("automaton", "Automaton"));
    stat("GetAutomaton", nb::cpp_function(&get_automaton_static), g_param, "DFA");
    stat("GetGrammar", nb::cpp_function(&get_grammar_static), automaton_param, "Grammar");
    stat("GetRegex", nb::cpp_function(&get_regex_static), automaton_param, "str");
}
