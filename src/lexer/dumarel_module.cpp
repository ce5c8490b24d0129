// Host bindings of the lexer core: Dumarel, LexerNotInitializedException and
// LexerNotTokensProvidedException.
#include "automaton/automaton.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"
#include "lexer/dumarel.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

// lexer[priority, type_] = automaton
int dumarel_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // The lambda's exceptions must not cross into the interpreter, which calls this slot from C. A
    // failure therefore leaves as -1 with the Python error set, and success is 0.
    return slot_guard<int>(-1, [&] {
        Dumarel &d = *ptr<Dumarel>(self);
        // The interpreter uses this one slot for deletion too and passes a null value for `del
        // lexer[key]`. Testing it first means a deletion raises NotImplementedError whatever its
        // key looks like, and the code below can rely on a real value.
        if (!value) raise_empty(PyExc_NotImplementedError);
        check_tuple(key, "key");
        // PyTuple_GET_ITEM does no bounds check, so the length has to be tested before the two
        // reads below. Items after the second are not read: the key (3, T, x) registers the same
        // as (3, T).
        if (PyTuple_GET_SIZE(key) < 2) raise(PyExc_IndexError, "tuple index out of range");
        int32_t priority = to_int32(PyTuple_GET_ITEM(key, 0), "priority");
        nb::object type = nb::borrow(PyTuple_GET_ITEM(key, 1));
        check_instance(value, (PyObject *) automaton_type(), "value", false);
        // Registration can reach host code, which might drop the caller's references. These two,
        // with the one taken on the type above, keep the lexer, the automaton and the type alive
        // until add_token returns.
        nb::object keep = nb::borrow(self), automaton = nb::borrow(value);
        d.add_token(priority, type, automaton);
        return 0;
    });
}

// Traverse and clear let the garbage collector break cycles through a lexer, for example a symbol
// function whose closure holds the lexer that calls it. The zero entry ends the table.
PyType_Slot dumarel_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse_slot<Dumarel>},
    {Py_tp_clear, (void *) gc_clear_slot<Dumarel>},
    {Py_mp_ass_subscript, (void *) dumarel_ass_subscript},
    {0, nullptr},
};

// The step behind the `tokens` generator: the next token to yield, or None at the end.
PyObject *next_token(PyObject *, PyObject *lexer) {
    // Two kinds of null meet here. A null object from next_visible_token means the end of the text
    // and becomes None, because a null PyObject pointer returned to the interpreter would mean a
    // raised exception. A token's reference is handed over to the caller by release.
    return slot_guard<PyObject *>(nullptr, [&] {
        // The step calls the symbol function, so the lexer is held for the whole call rather than
        // trusting that host code leaves another reference in place.
        nb::object keep = nb::borrow(lexer);
        nb::object token = as_dumarel(lexer).next_visible_token();
        return token.is_valid() ? token.release().ptr() : Py_NewRef(Py_None);
    });
}

PyObject *initialize_lexer(PyObject *, PyObject *lexer) {
    return slot_guard<PyObject *>(nullptr, [&] {
        nb::object keep = nb::borrow(lexer);
        // The dispatcher is used instead of the C++ method so that a `tokens` stream runs the
        // `initialize` override of a host subclass.
        dumarel_initialize(lexer);
        return Py_NewRef(Py_None);
    });
}

// The module setup picks these entries by index, 0 for the step and 1 for initialize, so their
// order must match the lookups there. The array must also outlive the function objects, which keep
// pointers into it.
PyMethodDef stream_methods[] = {
    {"next_token", (PyCFunction) next_token, METH_O, nullptr},
    {"initialize", (PyCFunction) initialize_lexer, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The stream is a Python generator, so its body starts only at the first `next()`. Errors from
// `initialize` surface there, not when `tokens` is read, and a text loaded in between is the one
// scanned. The loop keeps no position of its own: each pass asks the lexer for the next token, and
// None ends it.
const char *module_code = R"(
class LexerNotInitializedException(Exception):
    """Raised when a lexer is used before `initialize` built its automaton."""


class LexerNotTokensProvidedException(Exception):
    """Raised by `initialize` when no token automaton is registered."""


LexerNotInitializedException.__module__ = __name__
LexerNotTokensProvidedException.__module__ = __name__


def _make_token_stream(initialize, next_token):
    def tokens(lexer):
        initialize(lexer)
        while True:
            token = next_token(lexer)
            if token is None:
                return
            yield token
    return tokens
)";

}  // namespace
}  // namespace TAVRIK_NS

using namespace tavrik;

NB_MODULE(dumarel, m) {
    configure_runtime();
    // These imports run before the class is bound, so the modules are loaded by the time the code
    // below uses their types. If one of them fails, loading this module fails with its error.
    nb::module_::import_("tavrik.automaton.automaton");
    nb::module_::import_("tavrik.common.table");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.analysis.error");
    token_type_base();
    inspect_signature();

    DumarelHandles &h = dumarel_handles();
    // The handles are plain pointers with no ownership of their own. Releasing the reference into
    // the struct leaves it uncounted down, which keeps the object alive for the rest of the
    // process; the handles filled below by release work the same way.
    h.get_type_hints = nb::object(nb::module_::import_("typing").attr("get_type_hints")).release().ptr();

    m.doc() = "The lexer core: Dumarel, the tokenizer on one minimal DFA combined from one automaton per token "
              "type, and its two exceptions.";
    nb::object ns = m.attr("__dict__");
    // Running the source in the module's own dictionary makes the two exception classes module
    // attributes, which the next lines read back. It also lets `__name__` in that source resolve
    // to this module's name.
    nb::exec(nb::str(module_code), ns);
    h.not_initialized = nb::object(m.attr("LexerNotInitializedException")).release().ptr();
    h.not_tokens_provided = nb::object(m.attr("LexerNotTokensProvidedException")).release().ptr();
    {
        // The functions are made without a self object, since they take the lexer as their single
        // argument. They are not added to the module: only the generator's closure holds them.
        nb::object init = nb::steal(PyCFunction_New(&stream_methods[1], nullptr));
        nb::object next = nb::steal(PyCFunction_New(&stream_methods[0], nullptr));
        // nb::steal accepts a null pointer silently, so a failed creation has to be turned into an
        // exception by hand.
        if (!init.ptr() || !next.ptr()) raise_current();
        nb::object stream = ns["_make_token_stream"](init, next);
        // A generator takes its qualified name from its function, so streams show up as
        // Dumarel.tokens instead of under the name of the factory that built them.
        stream.attr("__qualname__") = "Dumarel.tokens";
        h.token_stream = stream.release().ptr();
        // The factory is needed once. Its result lives on through the handle, so removing the name
        // only keeps it out of the module's namespace.
        nb::del(ns["_make_token_stream"]);
    }

    nb::class_<Dumarel> cls(
        m, "Dumarel", nb::type_slots(dumarel_slots),
        "A tokenizer. `lexer[priority, type_] = automaton` registers the automaton (a DFA or an NFA whose accepting "
        "states carry the token type as their value, e.g. from get_words_automaton_with_value) of one token type "
        "with a priority number; `initialize` combines the registered automata into one minimal DFA (again only "
        "after further registrations); "
        "`load_text` and `tokens` then cut a text into Tokens. Each lexeme is as far as the combined automaton can "
        "walk from the current position, with no backtracking to an earlier accepting point; it gets the registered "
        "type with the smallest priority number among those its state accepts, or INVALID_TOKEN (then, when the "
        "walk read nothing, one character). Lexemes the ignore automaton accepts in full are left out of `tokens`.\n\n"
        "Registration by subscript raises TypeError for a key that is not a (priority, token type) tuple or a value "
        "that is not an Automaton, ValueError for a type that is not a member of the symbol function's "
        "enumeration; a type registered again keeps its first registration. Deleting a registration raises "
        "NotImplementedError.");
    // The constructor builds the C++ object of the instance's own library class: run on a
    // rule lexer (or a host subclass of one), it makes that lexer, with this ignore automaton.
    def_init(cls,
             "def __init__(self, get_symbol_function: typing.Callable[[typing.Any, str], tavrik.common.types.Symbol], "
             "ignore_pattern: tavrik.automaton.automaton.DFA, check_annotation: bool = True) -> None",
             sig_opt("__init__", 2, "get_symbol_function", "ignore_pattern", "check_annotation"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // This test comes before check_args, which runs host code, so a wrong ignore
                 // pattern raises TypeError before any annotation is looked at.
                 check_instance(a[1], (PyObject *) dfa_type(), "ignore_pattern", false);
                 // An omitted optional argument arrives as a null handle, which must be caught
                 // before truthy and stands for the default, True.
                 bool check = a[2].ptr() ? truthy(a[2]) : true;
                 DumarelArgs checked = Dumarel::check_args(a[0], a[1], check);
                 auto derived = dumarel_handles().construct_derived;
                 // All checks are done by now, so a failed check leaves the instance's storage
                 // unbuilt. The hook is null until the rule lexers' module sets it. When it
                 // returns false it has not taken `checked`, so the arguments are still whole for
                 // the plain Dumarel built in place here.
                 if (!derived || !derived(self, checked))
                     (new (nb::inst_ptr<Dumarel>(self)) Dumarel())->init(std::move(checked));
                 return nb::object();
             },
             "Args:\n    get_symbol_function: (token type, lexeme) -> Symbol, the Symbol each token carries (or "
             "None); its annotations must read (an enumeration derived from TokenType, str) -> Symbol\n"
             "    ignore_pattern (DFA): lexemes "
             "it accepts in full are left out of `tokens`\n    check_annotation (bool): check the symbol "
             "function's annotations (its first parameter's class is the token-type enumeration); without the "
             "check the lexer knows no enumeration and every registration fails with TypeError\n\n"
             "Raises:\n    TypeError: `ignore_pattern` is not a DFA\n    ValueError: `get_symbol_function` is "
             "false (\"get_symbol_function can not be None\") or its annotations are not the ones above");
    def_method(cls, "initialize", "def initialize(self) -> None", sig0("initialize"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   // This calls the C++ virtual directly, not dumarel_initialize. A host override
                   // that calls `super().initialize()` lands here, and dispatching to the override
                   // again would recurse without end.
                   ptr<Dumarel>(self)->initialize();
                   return nb::object();
               },
               Receiver::Built,
               "Builds the combined automaton of the token automata registered when it starts (a registration made "
               "by host code that the build runs, such as a token type's __hash__, counts as made after it): their "
               "union, made deterministic, completed and minimised with the states that accept different "
               "token types kept apart. Later calls "
               "(every `tokens` stream makes one) do nothing unless automata were registered since: then the "
               "combined automaton is built again with them. The subset construction can need exponentially many states for some automata: it is "
               "bounded as a pattern's compile is.\n\n"
               "Raises:\n    LexerNotTokensProvidedException: no token automaton is registered\n"
               "    ValueError: the combined automaton would pass a bound (\"a lexer's combined automaton must not "
               "need more than 1000000 states\", and the like)");
    def_method(cls, "load_text", "def load_text(self, text: str) -> None", sig("load_text", "text"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // As with initialize, the C++ operation is called directly so that an override
                   // can reach it through `super()`.
                   ptr<Dumarel>(self)->load_text(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Sets the text to scan and puts the position at its start, line 1 and column 1.\n\nRaises:\n"
               "    TypeError: `text` is not exactly a str (None fails at the first scan step)");
    cls.def_prop_ro("dfa",
                     [](nb::handle self) {
                         Dumarel &d = as_dumarel(self);
                         // show_dfa requires that `initialize` has run, so the flag is tested
                         // before the call.
                         if (!d.initialized) raise_empty(dumarel_handles().not_initialized);
                         return d.show_dfa();
                     }, nb::sig("def dfa(self) -> tavrik.automaton.automaton.DFA"),
                     "The combined automaton that `initialize` built (the lexer's own object; its states and "
                     "containers are made when it is first asked for).\n\nRaises:\n"
                     "    LexerNotInitializedException: before `initialize`\n"
                     "    ValueError: made in full at the first look, the combined automaton passes a bound of `initialize`")
        .def_prop_ro("tokens",
                     [](nb::handle self) {
                         // The result is dropped on purpose: the call is made for its TypeError,
                         // which then comes at the attribute read and not at the first `next()`.
                         as_dumarel(self);
                         nb::object gen = nb::steal(PyObject_CallOneArg(dumarel_handles().token_stream, self.ptr()));
                         if (!gen.ptr()) raise_current();
                         return gen;
                     },
                     nb::sig("def tokens(self) -> collections.abc.Iterator[tavrik.common.types.Token]"),
                     "A new generator of the tokens from the current position on: it runs `initialize` first "
                     "and skips the lexemes the ignore automaton accepts in full. All generators of one lexer share "
                     "its position. While iterated it raises LexerNotTokensProvidedException when no automaton is "
                     "registered, and passes on what the symbol function raises.")
        // fields, readable (not writable) for inspection
        .def_prop_ro("_text", [](nb::handle self) { return as_dumarel(self).text; })
        .def_prop_ro("_text_readed", [](nb::handle self) { return as_dumarel(self).text_readed; })
        .def_prop_ro("_text_position_pointer", [](nb::handle self) { return as_dumarel(self).position; })
        .def_prop_ro("_line", [](nb::handle self) { return as_dumarel(self).line; })
        .def_prop_ro("_column", [](nb::handle self) { return as_dumarel(self).column; })
        .def_prop_ro("_fault_state", [](nb::handle self) { return as_dumarel(self).fault_state(); })
        .def_prop_ro("_automatons",
                     [](nb::handle self) {
                         Dumarel &d = as_dumarel(self);
                         // Each read builds a new list, so changing it registers or removes
                         // nothing. The automata in it are the lexer's own objects, though, and
                         // not copies.
                         nb::list out;
                         for (auto &a : d.automatons) out.append(a);
                         return out;
                     })
        .def_prop_ro("_initialized", [](nb::handle self) { return as_dumarel(self).initialized; })
        .def_prop_ro("_priorites",
                     [](nb::handle self) {
                         Dumarel &d = as_dumarel(self);
                         nb::dict out;
                         // The dictionary is keyed by number, so of entries with equal numbers the
                         // last one wins: (1, A), (2, B), (1, C) would read as {1: C, 2: B}.
                         for (auto &p : d.priorities) out[nb::int_(p.first)] = p.second;
                         return out;
                     })
        .def_prop_ro("_priorities_sorted",
                     [](nb::handle self) -> nb::object {
                         Dumarel &d = as_dumarel(self);
                         // None says that no sorted order has been set, which an empty list could
                         // not tell apart from an order of no entries.
                         if (!d.priorities_sorted_set) return nb::none();
                         nb::list out;
                         for (int32_t p : d.priorities_sorted) out.append(p);
                         return out;
                     })
        .def_prop_ro("_types_by_state",
                     [](nb::handle self) {
                         // The owned reference keeps the dictionary alive during the loop, as
                         // PyDict_Next hands out borrowed keys and values.
                         nb::object held = as_dumarel(self).types_by_state();
                         nb::dict out;
                         PyObject *k, *v;
                         Py_ssize_t pos = 0;
                         while (PyDict_Next(held.ptr(), &pos, &k, &v)) {
                             // The sets are copied as well as the dictionary. A copy of the outer
                             // level alone would let host code change the lexer's own sets through
                             // the result.
                             nb::object copy = nb::steal(PySet_New(v));
                             if (!copy.ptr() || PyDict_SetItem(out.ptr(), k, copy.ptr()) < 0) raise_current();
                         }
                         return out;
                     })
        .def_prop_ro("_current_token", [](nb::handle self) { return as_dumarel(self).current_token; })
        .def_prop_ro("_ignore", [](nb::handle self) { return as_dumarel(self).show_ignore(); })
        .def_prop_ro("_enum_type", [](nb::handle self) { return as_dumarel(self).enum_type; });
    // Unlike the handles above, this pointer is stored without taking a reference, and it can be
    // set only once the class has been bound.
    h.dumarel_type = nb::type<Dumarel>().ptr();
}
