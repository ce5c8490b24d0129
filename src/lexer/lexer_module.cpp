// Host bindings of the rule-based lexers: Lexer and IdentedLexer, and the native step
// behind their `tokens` generators.
#include "analysis/lexical_rule.hpp"
#include "automaton/automaton.hpp"
#include "common/ast.hpp"
#include "common/symbol.hpp"
#include "lexer/rule_lexer.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

template <typename T>
int lexer_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    nb::inst_ptr<Dumarel>(self)->gc_visit([&](nb::handle h) {
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

int lexer_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Dumarel>(self)->gc_clear();
    return 0;
}

// lexer[priority, type_] = re: the same as add_token_regex(priority, type_, re), reaching an
// override of it.
int lexer_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return slot_guard<int>(-1, [&] {
        as_rule_lexer(self);
        if (!value) raise_empty(PyExc_NotImplementedError);
        check_tuple(key, "key");
        if (PyTuple_GET_SIZE(key) < 2)
            raise_type("key must hold a priority and a token type, got a tuple of " +
                       std::to_string(PyTuple_GET_SIZE(key)) + " items");
        check_str(value, "value");
        nb::object keep = nb::borrow(self), held_key = nb::borrow(key), held_value = nb::borrow(value);
        lexer_add_token_regex(self, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), value);
        return 0;
    });
}

PyType_Slot lexer_slots[] = {
    {Py_tp_traverse, (void *) lexer_traverse<Lexer>},
    {Py_tp_clear, (void *) lexer_clear},
    {Py_mp_ass_subscript, (void *) lexer_ass_subscript},
    {0, nullptr},
};

PyType_Slot idented_slots[] = {
    {Py_tp_traverse, (void *) lexer_traverse<IdentedLexer>},
    {Py_tp_clear, (void *) lexer_clear},
    {0, nullptr},
};

// ----- the stream -----------------------------------------------------------------------------

PyObject *stream_iternext(PyObject *self) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!nb::inst_ready(self)) raise_not_initialized(self);
        nb::object keep = nb::borrow(self);
        nb::object token = nb::inst_ptr<TokenStream>(self)->next();
        return token.is_valid() ? token.release().ptr() : nullptr;
    });
}

PyType_Slot stream_slots[] = {
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) stream_iternext},
    {Py_tp_traverse, (void *) gc_traverse_slot<TokenStream>},
    {Py_tp_clear, (void *) gc_clear_slot<TokenStream>},
    {0, nullptr},
};

// The stream a `tokens` generator delegates to (called when the generator first runs).
PyObject *open_stream(PyObject *, PyObject *lexer) {
    return slot_guard<PyObject *>(nullptr, [&] {
        RuleLexerHandles &h = rule_lexer_handles();
        bool idented = PyObject_TypeCheck(lexer, (PyTypeObject *) h.idented_type);
        if (idented) as_idented_lexer(lexer);
        else as_rule_lexer(lexer);
        nb::object o = nb::inst_alloc(nb::handle(h.stream_type));
        TokenStream *s = new (nb::inst_ptr<TokenStream>(o)) TokenStream();
        nb::inst_mark_ready(o);
        s->lexer = nb::borrow(lexer);
        s->idented = idented;
        return o.release().ptr();
    });
}

PyMethodDef stream_method = {"open_stream", (PyCFunction) open_stream, METH_O, nullptr};

const char *module_code = R"(
def _install_tokens(cls, open_stream):
    def tokens(self):
        yield from open_stream(self)
    tokens.__qualname__ = cls.__name__ + ".tokens"
    tokens.__module__ = __name__
    cls.tokens = property(tokens, doc=(
        "A new generator of the tokens from the current position on: it runs `initialize` "
        "first, skips what the ignore pattern accepts, records the lexical errors and ends "
        "with the end-of-input token when one is set. An IdentedLexer's stream also turns "
        "leading indentation units into IDENT and DEDENT tokens and drops blank tokens "
        "inside lines."))
)";

// ----- argument helpers ---------------------------------------------------------------------

void check_symbol_arg(nb::handle symbol) {
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", true);
    if (!symbol.is_none()) ptr<Symbol>(symbol);  // a subclass instance whose constructor never ran
}

// Lexer.__init__ may run on an instance of IdentedLexer (a host subclass can call the base
// constructor directly): the C++ object made is the one of the instance's library class.
void construct_lexer(nb::pointer_and_handle<Lexer> self, nb::args &args, nb::kwargs &kwargs) {
    static constexpr auto s = sig_opt("__init__", 2, "get_symbol_function", "ignore_pattern", "check_annotation");
    auto a = bind(s, args, kwargs);
    check_str(a[1], "ignore_pattern");
    bool check = a[2].ptr() ? truthy(a[2]) : true;
    DumarelArgs checked = Lexer::check_rule_args(a[0], a[1], check);
    bool idented = PyObject_TypeCheck(self.h.ptr(), (PyTypeObject *) rule_lexer_handles().idented_type);
    Lexer *made = idented ? new (self.p) IdentedLexer() : new (self.p) Lexer();
    made->init_rule_lexer(std::move(checked));
}

}  // namespace
}  // namespace TAVRIK_NS

using namespace tavrik;

NB_MODULE(lexer, m) {
    configure_runtime();
    for (const char *dep : {"tavrik.analysis.error", "tavrik.common.types", "tavrik.common.table",
                            "tavrik.automaton.automaton", "tavrik.grammar.grammar", "tavrik.analysis.lexical",
                            "tavrik.lexer.dumarel", "tavrik.regex.engine"})
        nb::module_::import_(dep);
    RuleLexerHandles &h = rule_lexer_handles();
    h.invalid_message = nb::object(make_str("Invalid token")).release().ptr();

    nb::class_<TokenStream>(m, "_TokenStream", nb::type_slots(stream_slots))
        .def("send", [](nb::handle self, nb::handle) {
            if (!nb::inst_ready(self)) raise_not_initialized(self);
            nb::object token = nb::inst_ptr<TokenStream>(self)->next();
            if (!token.is_valid()) throw nb::stop_iteration();
            return token;
        });
    h.stream_type = nb::type<TokenStream>().ptr();

    nb::class_<Lexer, Dumarel>(m, "Lexer", nb::type_slots(lexer_slots))
        .def("__init__",
             [](nb::pointer_and_handle<Lexer> self, nb::args args, nb::kwargs kwargs) {
                 construct_lexer(self, args, kwargs);
             },
             "Args:\n    get_symbol_function: (token type, lexeme) -> Symbol\n    ignore_pattern (str): a regular "
             "expression; lexemes it accepts in full are left out of `tokens`\n    check_annotation (bool): check "
             "the symbol function's annotations (its first parameter's class is the token-type enumeration)")
        .def("add_token_regex",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Lexer &lx = as_rule_lexer(self);
                 static constexpr auto s = sig("add_token_regex", "priority", "type_", "re");
                 auto a = bind(s, args, kwargs);
                 int32_t priority = to_int32(a[0], "priority");
                 check_str(a[2], "re");
                 lx.add_token_regex(priority, a[1], a[2]);
             },
             "Registers the token type `type_` for the words of the regular expression `re`; among the "
             "types accepting a lexeme, the smallest priority number wins.")
        .def("add_rule",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Lexer &lx = as_rule_lexer(self);
                 static constexpr auto s = sig("add_rule", "type_", "rule");
                 auto a = bind(s, args, kwargs);
                 check_instance<LexicalRule>(a[1], "rule", false);
                 lx.add_rule(a[0], a[1]);
             },
             "Adds a LexicalRule that checks every token of `type_` (whose pattern must be registered).")
        .def("set_eof_token",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Lexer &lx = as_rule_lexer(self);
                 static constexpr auto s = sig("set_eof_token", "symbol", "type_");
                 auto a = bind(s, args, kwargs);
                 check_str(a[0], "symbol");
                 lx.set_eof_token(a[0], a[1]);
             },
             "Sets the token appended to every token stream: text `symbol`, a terminal Symbol of that "
             "text and the type `type_`.")
        .def("clear_errors",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Lexer &lx = as_rule_lexer(self);
                 bind_none("clear_errors", args, kwargs);
                 lx.clear_errors();
             },
             "Forgets the lexical errors collected so far.")
        .def_prop_ro(
            "errors",
            [](nb::handle self) {
                Lexer &lx = as_rule_lexer(self);
                nb::object out = nb::steal(PySet_New(PySet_Check(lx.errors.ptr()) ? lx.errors.ptr() : nullptr));
                if (!out.ptr()) raise_current();
                return out;
            },
            "A new set of the lexical errors collected since the last `clear_errors`.")
        // fields, readable (not writable) for inspection; collections are copies
        .def_prop_ro("_rules",
                     [](nb::handle self) {
                         Lexer &lx = as_rule_lexer(self);
                         nb::dict out;
                         for (auto &r : lx.rules) {
                             nb::object rules = nb::steal(PySet_New(nullptr));
                             if (!rules.ptr()) raise_current();
                             for (auto &rule : r.rules)
                                 if (PySet_Add(rules.ptr(), rule.ptr()) < 0) raise_current();
                             if (PyDict_SetItem(out.ptr(), r.type.ptr(), rules.ptr()) < 0) raise_current();
                         }
                         return out;
                     })
        .def_prop_ro("_errors",
                     [](nb::handle self) {
                         Lexer &lx = as_rule_lexer(self);
                         nb::object out = nb::steal(PySet_New(PySet_Check(lx.errors.ptr()) ? lx.errors.ptr() : nullptr));
                         if (!out.ptr()) raise_current();
                         return out;
                     })
        .def_prop_ro("_eof", [](nb::handle self) { return as_rule_lexer(self).eof; });
    h.lexer_type = nb::type<Lexer>().ptr();

    nb::class_<IdentedLexer, Lexer>(m, "IdentedLexer", nb::type_slots(idented_slots))
        .def("__init__",
             [](nb::pointer_and_handle<IdentedLexer> self, nb::args args, nb::kwargs kwargs) {
                 construct_lexer({self.p, self.h}, args, kwargs);
             },
             "The arguments of Lexer; no indentation unit, symbols or sanitize function yet.")
        .def("load_text",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 IdentedLexer &lx = as_idented_lexer(self);
                 static constexpr auto s = sig("load_text", "text");
                 auto a = bind(s, args, kwargs);
                 lx.load_text(a[0]);
             },
             "Sets the text to scan (rewritten by the sanitize function, when one is set); line and column 1.")
        .def("set_ident",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 IdentedLexer &lx = as_idented_lexer(self);
                 static constexpr auto s = sig("set_ident", "ident_type");
                 auto a = bind(s, args, kwargs);
                 lx.set_ident(a[0]);
             },
             "Names the token type of one indentation unit; IDENT and DEDENT tokens get this type too.")
        .def("set_indent_symbol",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 IdentedLexer &lx = as_idented_lexer(self);
                 static constexpr auto s = sig("set_indent_symbol", "symbol");
                 auto a = bind(s, args, kwargs);
                 check_symbol_arg(a[0]);
                 lx.set_indent_symbol(a[0]);
             },
             "The Symbol of every IDENT token (or None).")
        .def("set_dedent_symbol",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 IdentedLexer &lx = as_idented_lexer(self);
                 static constexpr auto s = sig("set_dedent_symbol", "symbol");
                 auto a = bind(s, args, kwargs);
                 check_symbol_arg(a[0]);
                 lx.set_dedent_symbol(a[0]);
             },
             "The Symbol of every DEDENT token (or None).")
        .def("set_text_sanitize_function",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 IdentedLexer &lx = as_idented_lexer(self);
                 static constexpr auto s = sig("set_text_sanitize_function", "sanitaze_function");
                 auto a = bind(s, args, kwargs);
                 lx.set_text_sanitize_function(a[0]);
             },
             "A function (str) -> str applied to every text loaded from now on; a false value switches it off.")
        // fields, readable (not writable) for inspection
        .def_prop_ro("_last_ident_value", [](nb::handle self) { return as_idented_lexer(self).last_ident_value; })
        .def_prop_ro("_ident_type", [](nb::handle self) { return as_idented_lexer(self).ident_type; })
        .def_prop_ro("_indent_symbol", [](nb::handle self) { return as_idented_lexer(self).indent_symbol; })
        .def_prop_ro("_dedent_symbol", [](nb::handle self) { return as_idented_lexer(self).dedent_symbol; })
        .def_prop_ro("_sanitaze_function", [](nb::handle self) { return as_idented_lexer(self).sanitaze_function; });
    h.idented_type = nb::type<IdentedLexer>().ptr();

    nb::object ns = m.attr("__dict__");
    nb::exec(nb::str(module_code), ns);
    nb::object open = nb::steal(PyCFunction_New(&stream_method, nullptr));
    if (!open.ptr()) raise_current();
    ns["_install_tokens"](m.attr("Lexer"), open);
    nb::del(ns["_install_tokens"]);
}
