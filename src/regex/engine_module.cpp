// Host bindings of the regular-language engine: RegexParsingException, the facade
// RegexEngine and the shared regular-expression tools built when the module loads.
#include "automaton/automaton.hpp"
#include "common/binder.hpp"
#include "grammar/grammar.hpp"
#include "lexer/pattern_compiler.hpp"
#include "regex/brennic.hpp"
#include "regex/conversions_bridge.hpp"
#include "regex/engine.hpp"

using namespace tavrik;
using namespace tavrik::regex;

namespace {

// The constructor of RegexParsingException: `errors` (exactly a list) and the further
// positional arguments, which go to the host exception base.
nb::object exception_args(nb::tuple args, nb::dict kwargs) {
    // Holds the parameter description for the one argument that is bound by name, `errors`.
    // Further positional arguments are split off before binding, so the description does not have
    // to allow for them.
    static constexpr auto s = sig("__init__", "errors");
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    // The first positional argument alone is bound as `errors`, and the others form `rest`.
    // RegexParsingException(errs, "x", 3) gives head (errs,) and rest ("x", 3).
    // RegexParsingException(errors=errs) has n = 0, so both slices are empty and `errors` comes
    // from the keywords.
    nb::object head = nb::steal(PyTuple_GetSlice(args.ptr(), 0, n > 0 ? 1 : 0));
    nb::object rest = nb::steal(PyTuple_GetSlice(args.ptr(), n > 0 ? 1 : 0, n));
    auto a = bind(s, head.ptr(), kwargs.ptr());
    check_list(a[0], "errors");
    // The pair is unpacked by `__init__` in the source below: the first item is the very list the
    // caller passed, not a copy, and the second is spread into Exception's own `__init__`. That
    // call replaces the `args` that Exception's `__new__` had already filled with every positional
    // argument, which is why an exception made with `errors` alone has an empty str().
    return nb::make_tuple(a[0], rest);
}

// Python source run once, while the module loads, with the module's own dict as its globals, so
// `__name__` in it is the module's name. The exception is made inside a function so that
// `__init__` can keep the bound helper in its closure, without a module attribute for it.
// RegexEngine starts as an empty class and gets its methods from the `_static` calls at the end of
// the load. The text must not contain the sequence that closes the raw literal.
const char *kEngineSource = R"PY(
def _define_exception(exception_args):
    class RegexParsingException(Exception):
        """
        A regular expression whose repetition bounds are not acceptable; `errors` holds
        the RuntimeError diagnostics, one per offending bound, at the bound's position.
        """

        def __init__(self, *args, **kwargs):
            """
            `errors`: a list (exactly), kept as given; further positional arguments go to
            Exception (the engine passes none, so str() of its exceptions is empty).
            """
            errors, rest = exception_args(args, kwargs)
            super().__init__(*rest)
            self._errors = errors

        @property
        def errors(self) -> "list[tavrik.analysis.error.RuntimeError]":
            """A new list of the diagnostics (a copy at each read)."""
            return list(self._errors)

    # The binder takes the arguments; the signature says what it accepts.
    import inspect as _inspect
    _P = _inspect.Parameter
    RegexParsingException.__init__.__signature__ = _inspect.Signature(
        [_P("self", _P.POSITIONAL_OR_KEYWORD),
         _P("errors", _P.POSITIONAL_OR_KEYWORD, annotation="list[tavrik.analysis.error.RuntimeError]"),
         _P("args", _P.VAR_POSITIONAL, annotation="object")],
        return_annotation=None)
    RegexParsingException.__module__ = __name__
    RegexParsingException.__qualname__ = "RegexParsingException"
    return RegexParsingException


class RegexEngine:
    """
    The regular-language services, all static: Parse (a regular expression to a minimal
    DFA), GetAutomaton (a regular grammar to a minimal DFA), GetGrammar (an automaton to a
    right-regular grammar) and GetRegex (an automaton to a regular expression). Every
    compile uses one lexer and one parser built when the module loads, so compiles cannot
    overlap (a nested or concurrent one raises RuntimeError).
    """

RegexEngine.__module__ = __name__


# The facade's static methods are Python functions so that inspect reads their text
# annotations; each forwards its call unchanged to the bound operation that does the work.
def _static(name, impl, params, result, doc):
    import inspect as _inspect
    def f(*args, **kwargs):
        return impl(*args, **kwargs)
    f.__doc__ = doc
    f.__name__ = name
    f.__qualname__ = "RegexEngine." + name
    f.__module__ = __name__
    f.__annotations__ = dict(params, **{"return": result})
    f.__signature__ = _inspect.Signature(
        [_inspect.Parameter(p, _inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=a) for p, a in params],
        return_annotation=result)
    setattr(RegexEngine, name, staticmethod(f))
)PY";

// The facade's docstrings.
const char *const kBuildBrennicDoc =
    "A new parser of the notation (a whole LALR(1) table construction at each call), independent of the one Parse "
    "uses.";
const char *const kBuildRegexLexerDoc =
    "A new, initialised lexer of the notation, independent of the one Parse uses.";
// The limits are written out as text and not computed from `input_bound`, so whoever changes a
// bound must change them here too. Short patterns can reach them: a DFA for (a|b)*a(a|b){19} has
// to remember the last 20 letters, which takes 2^20 = 1048576 states, more than 10^6.
const char *const kParseDoc =
    "Compiles a regular expression into a new minimal complete DFA, owned by the caller.\n\n"
    "The notation: | (lowest), concatenation, the postfix * + ?, X{m,n} (both bounds required, at most 1000), "
    "groups ( ), the classes \\d \\D \\s \\S \\w \\W and . (any but a newline), brackets [a-z_] and [^...], and a "
    "backslash before one of (){}[]-,*+|?^. for that character; every other of the 100 printable ASCII characters "
    "stands for itself (a backslash before another character is a backslash). The compile time grows with the "
    "square of the pattern's length: a pattern of a few thousand characters takes seconds.\n\n"
    "Raises:\n    ValueError: the text is not in the notation (no message), or its deterministic automaton would "
    "need more than 10^6 states, 10^7 transitions (states times symbols) before minimisation or 5x10^6 members in "
    "all its subsets, or the minimal one more than 2x10^6 transitions (the message names the bound)\n"
    "    NotImplementedError: a character outside the notation (not printable ASCII)\n"
    "    RegexParsingException: repetition bounds that are not numbers or exceed 1000, or a repetition that would "
    "need more than 10^6 states\n    RuntimeError: a compile started while another one runs\n"
    "    TypeError: `re` is not exactly a str";
const char *const kGetAutomatonDoc =
    "A new minimal complete DFA for the language of a right-regular (bodies a B, a, B or epsilon) or left-regular "
    "(B a, a, B or epsilon) grammar; it holds only the states its start reaches.\n\nRaises:\n    ValueError: the "
    "grammar is not regular (\"g must be a regular grammar\"), or its DFA would need more than 10^6 states (a few "
    "dozen productions can need exponentially many)\n    TypeError: `g` is not a Grammar";
const char *const kGetGrammarDoc =
    "A new right-regular Grammar for the automaton's language: one non-terminal per state, S for the start state "
    "and A<n> for the state at position n; its end-of-input terminal is the text of the NUL character, followed by "
    "apostrophes when a symbol of the automaton has that text, so that GetAutomaton reads it back. Time about "
    "linear in the automaton's size.\n\nRaises:\n    KeyError: an id that no state has, or a symbol outside the alphabet\n"
    "    TypeError: `automaton` is not an Automaton, or a symbol is not a text";
// The length limit stands here twice, as 10^7 and inside the quoted message as 10000000; both have
// to agree with the bound that the conversion applies.
const char *const kGetRegexDoc =
    "A regular expression for the automaton's language, by state elimination; Parse compiles it back to the same "
    "language, but for the language of the empty word alone, whose expression is the empty text (which Parse "
    "refuses). The text can grow exponentially with the number of states: one longer than 10^7 characters is "
    "refused while it grows, before its memory is taken.\n\nRaises:\n    ValueError: a state "
    "unreachable from the start (\"unreachables states detected\"), no accepting state, an empty language (\"the "
    "given automaton is empty\"), a symbol that is not one printable character, or a text past the bound (\"a "
    "regular expression must not need more than 10000000 characters\")\n    TypeError: `automaton` is "
    "not an Automaton";

}  // namespace

// The order of the load matters: the imported modules first, then the Python source, the exception
// class, the shared tools, and last the bound operations and the facade methods that wrap them. An
// exception thrown at any step makes the import of this module fail.
NB_MODULE(engine, m) {
    configure_runtime();
    m.doc() = "The regular-language engine: RegexEngine (regular expressions, automata and regular grammars "
              "converted into one another) and RegexParsingException, with the shared tools of its compiles "
              "(regex_walker, regex_context, parser, lexer).";
    // The results are not kept, because the imports are wanted for their effect: these modules
    // must be loaded before the tools are built and before the bound operations test arguments
    // against the grammar and automaton types.
    nb::module_::import_("tavrik.lexer.dumarel");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.automaton.automaton");
    nb::module_::import_("tavrik.regex.brennic");
    nb::module_::import_("tavrik.regex.enums");

    // This is the live namespace and not a copy, so what the source defines and what is set
    // through `m.attr` end up in the same dict.
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    EngineHandles &h = engine_handles();
    // The released reference is never given back, which keeps the raw pointer in the handles valid
    // after `ns` goes out of scope. The compiler looks the tools up through it at each call, so
    // rebinding `lexer` on the module changes the next compile, and deleting it gives a NameError.
    h.module_dict = nb::object(ns).release().ptr();
    {
        // One dict serves as globals and locals, so top-level definitions become module attributes
        // and the functions find their globals there later. A null result means a Python error is
        // pending, which is passed on; otherwise the result is a new reference that has to be
        // dropped.
        PyObject *r = PyRun_String(kEngineSource, Py_file_input, ns.ptr(), ns.ptr());
        if (!r) raise_current();
        Py_DECREF(r);
    }
    // Calls the factory once with the native argument splitter. The class keeps the splitter alive
    // through the closure of its `__init__`, so the factory's name can be deleted straight
    // afterwards.
    m.attr("RegexParsingException") = ns["_define_exception"](nb::cpp_function(&exception_args));
    nb::del(ns["_define_exception"]);
    // Unlike the tools, the class is held by its own reference and not looked up by name at each
    // use: rebinding the module attribute later does not change what a compile raises. This has to
    // be set before the pattern compiler below copies the pointer.
    h.parsing_exception = nb::object(ns["RegexParsingException"]).release().ptr();
    // The function is taken into a local before its name is deleted; it is still needed for the
    // facade methods at the end of the load.
    nb::object stat = ns["_static"];
    nb::del(ns["_static"]);

    // The shared tools, in the order they depend on one another.
    nb::object pair = get_regex_ast_walker();
    // The type is tested first because PyTuple_GET_SIZE may only be used on a tuple. Only the
    // shape is checked here; the types of the two items are tested by `shared_tool` at each
    // compile.
    if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
        raise_value("the regular-expression walker builder must return a pair");
    // These four attribute names must equal the keys that `regex_parse` looks up; a tool stored
    // under another name would let the module load and fail at the first compile with a NameError.
    // Walker and context come from one builder call, as a compile runs the walker and then reads
    // the errors from the context.
    m.attr("regex_walker") = pair[0];
    m.attr("regex_context") = pair[1];
    m.attr("parser") = build_brennic();
    m.attr("lexer") = build_regex_lexer();
    // The rule-based lexers, which stand above the engine, compile their patterns through it.
    pattern_compiler() = PatternCompiler{&regex_parse, h.parsing_exception};

    // The bound operations behind the facade's static methods (module-private names).
    def_function(m, "_BuildBrennic", "def _BuildBrennic() -> tavrik.parser.parser.Parser", sig0("BuildBrennic"),
                 [](nb::handle, const nb::handle *) -> nb::object { return build_brennic(); });
    def_function(m, "_BuildRegexLexer", "def _BuildRegexLexer() -> tavrik.lexer.dumarel.Dumarel",
                 sig0("BuildRegexLexer"),
                 [](nb::handle, const nb::handle *) -> nb::object { return build_regex_lexer(); });
    // `re` None is passed on: the lexer refuses it when it measures the text.
    def_function(m, "_Parse", "def _Parse(re: str | None) -> tavrik.automaton.automaton.DFA", sig("Parse", "re"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     // A value of another type, such as 5, is refused here, before the compiler is
                     // entered. None goes further: it meets the guard against overlapping compiles
                     // first, so during a running compile it gets the RuntimeError, and otherwise
                     // it fails while the text is loaded, after which the tools are reset like
                     // after any failed compile.
                     check_str(a[0], "re", true);
                     return regex_parse(a[0]);
                 });
    def_function(m, "_GetAutomaton",
                 "def _GetAutomaton(g: tavrik.grammar.grammar.Grammar) -> tavrik.automaton.automaton.DFA",
                 sig("GetAutomaton", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                     // This test carries the precondition of the conversion, which takes its
                     // argument as already type-tested. The last argument, false, means that None
                     // is refused too, unlike for `re` above.
                     check_instance(a[0], (PyObject *) grammar_type(), "g", false);
                     return regex_get_automaton(a[0]);
                 });
    def_function(m, "_GetGrammar",
                 "def _GetGrammar(automaton: tavrik.automaton.automaton.Automaton) -> tavrik.grammar.grammar.Grammar",
                 sig("GetGrammar", "automaton"), [](nb::handle, const nb::handle *a) -> nb::object {
                     // Only the outer type is settled here. Entries that do not fit, such as a
                     // transition to an id that no state has, are found by the conversion while it
                     // reads the automaton.
                     check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
                     return regex_get_grammar(a[0]);
                 });
    def_function(m, "_GetRegex", "def _GetRegex(automaton: tavrik.automaton.automaton.Automaton) -> str",
                 sig("GetRegex", "automaton"), [](nb::handle, const nb::handle *a) -> nb::object {
                     check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
                     return regex_get_regex(a[0]);
                 });

    // Each call captures the bound operation in the wrapper's closure, so rebinding
    // `_BuildBrennic` on the module later leaves the facade method as it is. The empty list gives
    // a signature without parameters and only the `return` annotation.
    stat("BuildBrennic", m.attr("_BuildBrennic"), nb::list(), "Parser", kBuildBrennicDoc);
    stat("BuildRegexLexer", m.attr("_BuildRegexLexer"), nb::list(), "Dumarel", kBuildRegexLexerDoc);
    // Parameters are passed as a list of (name, annotation) pairs because `_static` goes through
    // them twice, once for the annotations and once for the signature; a one-shot iterator would
    // be used up after the first. Here ("re", "str") becomes {"re": "str", "return": "DFA"} and
    // the signature (re: 'str') -> 'DFA'.
    nb::list re_param;
    re_param.append(nb::make_tuple("re", "str"));
    stat("Parse", m.attr("_Parse"), re_param, "DFA", kParseDoc);
    // `automaton_param` can serve two methods below because `_static` only reads the list and
    // builds a new dict and signature from it at each call.
    nb::list g_param, automaton_param;
    g_param.append(nb::make_tuple("g", "Grammar"));
    automaton_param.append(nb::make_tuple("automaton", "Automaton"));
    stat("GetAutomaton", m.attr("_GetAutomaton"), g_param, "DFA", kGetAutomatonDoc);
    stat("GetGrammar", m.attr("_GetGrammar"), automaton_param, "Grammar", kGetGrammarDoc);
    stat("GetRegex", m.attr("_GetRegex"), automaton_param, "str", kGetRegexDoc);
}
