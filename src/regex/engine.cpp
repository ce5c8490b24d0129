// Compilation of regular-expression texts on the engine's shared tools.
//
// One compilation: the text is loaded into the shared lexer, every token goes to the shared
// parser's one-token step, then the end token (NUL text, one column after the last token);
// an accepted tree is walked (bounds must be numbers) and sized (bounds and expansions must
// stay within the repetition limits), then builds its automaton, which is made
// deterministic (within the bounds of `input_bound`) and minimised. Whatever
// way a compilation ends, the parser and the context (and the walker's strategy after an
// interrupted walk) are reset before it returns.
//
// The shared tools serve one compilation at a time: a compilation started while another is
// running (from a reductor, a visitor, a symbol function, or another thread while host code
// runs) is refused with RuntimeError before it touches them.
#include "regex/engine.hpp"

#include "automaton/automaton.hpp"
#include "common/symbol.hpp"
#include "lexer/dumarel.hpp"
#include "parser/runtime.hpp"
#include "regex/brennic.hpp"

#include <climits>

namespace TAVRIK_NS {
namespace regex {

EngineHandles &engine_handles() {
    static EngineHandles h;
    return h;
}

namespace {

bool compiling = false;

// `key` is the interned text of `name`, made once.
nb::object shared_tool(const char *name, nb::handle key, PyObject *type, const char *type_name) {
    PyObject *v = PyDict_GetItemWithError(engine_handles().module_dict, key.ptr());
    if (!v && PyErr_Occurred()) raise_current();
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    if (!PyObject_TypeCheck(v, (PyTypeObject *) type))
        raise_type(std::string("the shared ") + name + " must be a " + type_name + ", not " + pytype_name(v));
    return nb::borrow(v);
}

nb::object interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) raise_current();
    return nb::steal(s);
}

[[noreturn]] void raise_parsing_errors(nb::handle errors) {
    nb::object exc = nb::handle(engine_handles().parsing_exception)(errors);
    PyErr_SetObject((PyObject *) Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// A new end token and a new symbol for it, made directly as the lexer core makes its tokens
// (the constructors would check what is known to hold here).
nb::object end_token(int32_t line, int32_t column) {
    static nb::object nul = nb::steal(PyUnicode_FromStringAndSize("\0", 1));
    static const Symbol end_symbol(std::string_view("\0", 1), true, false);
    nb::object sym = make_symbol(end_symbol);
    if (column < INT32_MAX) return make_token(nul, nb::handle(symbols().tt_symbol), sym, line, column + 1);
    // A column the token cannot hold: the constructor refuses it as it refuses it from host code.
    nb::object col = nb::int_((long long) column + 1);
    return nb::handle((PyObject *) bound_type<Token>())(nul, nb::handle(symbols().tt_symbol), sym, line, col);
}

}  // namespace

nb::object regex_parse(nb::handle re) {
    if (compiling)
        raise(PyExc_RuntimeError,
              "a regular expression is already being compiled: compilations share one lexer and "
              "parser and cannot be nested or run at the same time");
    static nb::object keys[4] = {interned("lexer"), interned("parser"), interned("regex_walker"),
                                 interned("regex_context")};
    nb::object lexer = shared_tool("lexer", keys[0], dumarel_handles().dumarel_type, "Dumarel");
    nb::object parser = shared_tool("parser", keys[1], runtime_handles().parser_type, "Parser");
    nb::object walker = shared_tool("regex_walker", keys[2], (PyObject *) bound_type<ASTWalker>(), "ASTWalker");
    nb::object context =
        shared_tool("regex_context", keys[3], (PyObject *) bound_type<RegexContext>(), "RegexContext");

    compiling = true;
    bool walk_interrupted = false;
    auto restore = [&] {
        parser_reset(parser);
        context_reset(context);
        if (walk_interrupted) strategy_reset(walker_ptr(walker)->strategy);
    };
    try {
        dumarel_load_text(lexer, re);
        int32_t line = 1, column = 1;
        Dumarel &d = as_dumarel(lexer);
        while (d.move_next()) {
            nb::object token = d.current_token;
            parser_try_parse(parser, token);
            Token *t = node_as<Token>(token);
            line = t->line;
            column = t->column;
        }
        parser_try_parse(parser, end_token(line, column));
        Parser &p = *ptr<Parser>(parser);
        if (!p.parsed || p.ast.is_none()) raise_empty(PyExc_ValueError);
        nb::object ast = p.ast;

        walk_interrupted = true;
        walker_walk(walker, ast);
        walk_interrupted = false;
        nb::object errors = context_get_runtime_errors(context);
        if (!errors.is_none() && PyList_GET_SIZE(errors.ptr()) > 0) raise_parsing_errors(errors);
        nb::list too_large = repetition_bound_errors(ast);
        if (PyList_GET_SIZE(too_large.ptr()) > 0) raise_parsing_errors(too_large);

        nb::object aut;
        {
            AlgebraOnlyBuild only_algebra;
            aut = node_as<RegexAST>(ast)->get_automaton();
        }
        parser_reset(parser);
        // A short pattern can need exponentially many deterministic states ("(a|b)*a(a|b){40}"),
        // or states that each stand for very many others ("((ab|cd){999,1000})*"): refused as
        // soon as the construction passes a bound, instead of exhausting time and memory there;
        // a minimal result too large to look at cheaply is refused once it is known.
        static const StateBound bound = input_bound("a regular expression");
        if (is_nfa(aut)) aut = to_deterministic(aut, &bound);
        aut = minimize(aut, nb::handle());
        check_transitions(bound, aut);
        restore();
        compiling = false;
        return aut;
    } catch (...) {
        // The first error is the one the caller sees; a failure while restoring is dropped.
        PyObject *type, *value, *tb;
        bool python = false;
        try {
            throw;
        } catch (nb::python_error &e) {
            e.restore();
            python = true;
        } catch (...) {
        }
        if (python) PyErr_Fetch(&type, &value, &tb);
        try {
            restore();
        } catch (nb::python_error &) {
        } catch (...) {
        }
        compiling = false;
        if (python) {
            PyErr_Restore(type, value, tb);
            throw nb::python_error();
        }
        throw;
    }
}

}  // namespace regex
}  // namespace tavrik
