// Host bindings of the rule-based lexers: Lexer and IdentedLexer, and the native step
// behind their `tokens` generators.
#include "analysis/lexical_rule.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"
#include "common/symbol.hpp"
#include "lexer/rule_lexer.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

// lexer[priority, type_] = re: the same as add_token_regex(priority, type_, re), reaching an
// override of it.
int lexer_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    // A C slot reports failure by returning -1 with an exception set, so the body, which throws,
    // runs inside the guard that is given that value.
    return slot_guard<int>(-1, [&] {
        // Called only for its refusal: it raises unless `self` is a rule lexer whose C++ object
        // has been built.
        as_rule_lexer(self);
        // The host calls this same slot for `del lexer[key]`, with a null `value`; it has to be
        // turned away before `value` is used as an object.
        if (!value) raise_empty(PyExc_NotImplementedError);
        check_tuple(key, "key");
        // PyTuple_GET_ITEM below reads without a bounds check, so both items must be known to
        // exist first.
        if (PyTuple_GET_SIZE(key) < 2)
            raise_type("key must hold a priority and a token type, got a tuple of " +
                       std::to_string(PyTuple_GET_SIZE(key)) + " items");
        // The text is tested here for both routes of lexer_add_token_regex: on the route through a
        // host override, no native code looks at it before the override does.
        check_str(value, "value");
        // The two key items are borrowed from the tuple, and registering can run host code that
        // drops the last outside reference to the tuple, the lexer or the text. These three
        // references keep them alive until the call returns.
        nb::object keep = nb::borrow(self), held_key = nb::borrow(key), held_value = nb::borrow(value);
        // An instance of a bound class goes straight to the native method; one of a host subclass
        // gets a lookup of `add_token_regex` by name. The priority is therefore converted to 32
        // bits only on the native route, and an override receives the key's own object.
        lexer_add_token_regex(self, PyTuple_GET_ITEM(key, 0), PyTuple_GET_ITEM(key, 1), value);
        return 0;
    });
}

// A lexer holds host objects such as its rules and errors, and these can refer back to it. The
// traverse and clear slots let the garbage collector find and break such cycles. The zero entry
// ends the table.
PyType_Slot lexer_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse_slot<Dumarel>},
    {Py_tp_clear, (void *) gc_clear_slot<Dumarel>},
    {Py_mp_ass_subscript, (void *) lexer_ass_subscript},
    {0, nullptr},
};

// Item assignment is not listed because the type inherits that slot from Lexer, so
// `lexer[priority, type_] = re` works here too.
PyType_Slot idented_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse_slot<Dumarel>},
    {Py_tp_clear, (void *) gc_clear_slot<Dumarel>},
    {0, nullptr},
};

// ----- the stream -----------------------------------------------------------------------------

PyObject *stream_iternext(PyObject *self) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        // inst_ptr gives an address inside the instance whether or not a TokenStream was ever
        // constructed there, so readiness has to be tested before the pointer is used.
        if (!nb::inst_ready(self)) raise_not_initialized(self);
        // next() runs the symbol function and the rules, which may drop the last other reference
        // to this stream while its C++ object is still in use.
        nb::object keep = nb::borrow(self);
        nb::object token = nb::inst_ptr<TokenStream>(self)->next();
        // For this slot, null without an exception set means the iteration is over, so the empty
        // object that next() gives at the end becomes a plain null. Otherwise the reference passes
        // to the caller.
        return token.is_valid() ? token.release().ptr() : nullptr;
    });
}

// Returning itself as its iterator is what lets `yield from` take the stream directly. It is
// tracked by the garbage collector because it owns a reference to its lexer.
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
        // Both calls are made for their checks alone. next() later casts the lexer to IdentedLexer
        // without a test when `idented` is set, so the object must be proved to be one here.
        if (idented) as_idented_lexer(lexer);
        else as_rule_lexer(lexer);
        // The order matters: inst_alloc gives raw storage, placement new builds the TokenStream in
        // it, and only then is the instance marked ready, which also makes its destructor run when
        // the host frees it.
        nb::object o = nb::inst_alloc(nb::handle(h.stream_type));
        TokenStream *s = new (nb::inst_ptr<TokenStream>(o)) TokenStream();
        nb::inst_mark_ready(o);
        // The stream owns a reference, so the lexer outlives a half-read generator. Nothing is
        // scanned yet: `initialize` and the first scan step happen in the first next().
        s->lexer = nb::borrow(lexer);
        // Fixed for the stream's life: it decides whether next() hands tokens out directly or
        // passes them through the indentation tracker.
        s->idented = idented;
        return o.release().ptr();
    });
}

// PyCFunction_New keeps this address rather than a copy, so the definition must have static
// storage. With METH_O the lexer arrives as the second C argument.
PyMethodDef stream_method = {"open_stream", (PyCFunction) open_stream, METH_O, nullptr};

// Written in host code so that `tokens` is a real generator, with `send`, `throw` and `close`. Its
// body waits for the first iteration, so an unbuilt lexer is reported then and not when the
// property is read. `open_stream` is reached through the closure and needs no name in the module.
const char *module_code = R"(
def _install_tokens(cls, open_stream):
    def tokens(self) -> "collections.abc.Iterator[tavrik.common.types.Token]":
        yield from open_stream(self)
    tokens.__qualname__ = cls.__name__ + ".tokens"
    tokens.__module__ = __name__
    tokens.__doc__ = (
        "A new generator of the tokens from the current position on: it runs `initialize` "
        "first, skips what the ignore pattern accepts, records the lexical errors (the "
        "rules' and an \"Invalid token\" error per invalid token, which is still handed out) "
        "and ends with the end-of-input token, when one is set, on the last token's line one "
        "column after that token's column. All generators of one lexer share its position. "
        "An IdentedLexer's stream also turns leading indentation units into IDENT and DEDENT "
        "tokens and drops blank tokens inside lines. While iterated it raises "
        "LexerNotTokensProvidedException when no pattern is registered, and passes on what a "
        "rule or the symbol function raises.")
    cls.tokens = property(tokens)
)";

// ----- argument helpers ---------------------------------------------------------------------

void check_symbol_arg(nb::handle symbol) {
    // The last argument lets None through. None has no C++ object behind it, which is why the next
    // step leaves it out.
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", true);
    if (!symbol.is_none()) ptr<Symbol>(symbol);  // a subclass instance whose constructor never ran
}

// The C++ object of a rule lexer, built in the storage of `self` (not built yet): the one of
// the instance's library class, so that Lexer.__init__ (and Dumarel.__init__) run on an
// IdentedLexer, or on a host subclass of either, make the object its class's operations use.
void construct_rule_lexer(nb::handle self, DumarelArgs &&checked) {
    // The type check also accepts host subclasses, so the storage of such an instance gets the C++
    // class of its nearest library base.
    bool idented = PyObject_TypeCheck(self.ptr(), (PyTypeObject *) rule_lexer_handles().idented_type);
    // The class built must match the instance's type: as_idented_lexer tests it with a
    // dynamic_cast, but TokenStream::next uses a static_cast and would read fields that a plain
    // Lexer lacks.
    Lexer *made = idented ? new (nb::inst_ptr<IdentedLexer>(self)) IdentedLexer() : new (nb::inst_ptr<Lexer>(self)) Lexer();
    made->init_rule_lexer(std::move(checked));
}

// Dumarel.__init__ on an instance of a rule lexer class.
bool construct_derived(nb::handle self, DumarelArgs &checked) {
    // False leaves `checked` untouched, so the caller can still build its own object from it.
    // After true the arguments have been moved away and must not be used again.
    if (!PyObject_TypeCheck(self.ptr(), (PyTypeObject *) rule_lexer_handles().lexer_type)) return false;
    construct_rule_lexer(self, std::move(checked));
    return true;
}

// The constructor shared by Lexer and IdentedLexer.
template <typename Cls>
void def_rule_lexer_init(Cls &cls, const char *doc) {
    def_init(cls,
             "def __init__(self, get_symbol_function: typing.Callable[[typing.Any, str], tavrik.common.types.Symbol], "
             "ignore_pattern: str, check_annotation: bool = True) -> None",
             sig_opt("__init__", 2, "get_symbol_function", "ignore_pattern", "check_annotation"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // Tested before anything is compiled, so a wrong type gives a TypeError naming
                 // the argument and never reaches the engine.
                 check_str(a[1], "ignore_pattern");
                 // An optional argument that was left out arrives as a null handle. `Lexer(f,
                 // "x")` therefore checks annotations, while `Lexer(f, "x", 0)` passes 0 through
                 // truthy and does not.
                 bool check = a[2].ptr() ? truthy(a[2]) : true;
                 // check_rule_args compiles the ignore pattern and validates the symbol function
                 // before construct_rule_lexer starts, so refused arguments raise while no C++
                 // object has yet been built by this call.
                 construct_rule_lexer(self, Lexer::check_rule_args(a[0], a[1], check));
                 return nb::object();
             },
             doc);
}

}  // namespace
}  // namespace TAVRIK_NS

using namespace tavrik;

// The order of the steps carries dependencies: other modules first, because they bind base classes
// and fill the compile slot; then each class, base before derived, with its type stored in the
// handles; last the constructor hook and the `tokens` property, which rely on those handles.
NB_MODULE(lexer, m) {
    configure_runtime();
    // The engine, loaded here, registers the compile function of the patterns (pattern_compiler.hpp).
    for (const char *dep : {"tavrik.analysis.error", "tavrik.common.types", "tavrik.common.table",
                            "tavrik.automaton.automaton", "tavrik.grammar.grammar", "tavrik.analysis.lexical",
                            "tavrik.lexer.dumarel", "tavrik.regex.engine"})
        nb::module_::import_(dep);
    // One static object for the process. The code in rule_lexer.cpp reads the types and the
    // message from it, so each field has to be set before a lexer or stream needs it.
    RuleLexerHandles &h = rule_lexer_handles();
    // Released on purpose, so the text lives as long as the process. Recording an invalid token
    // uses it, and so does the stream when it rebuilds an equal error to discard the one of a
    // dropped blank.
    h.invalid_message = nb::object(make_str("Invalid token")).release().ptr();

    // No constructor is bound, since open_stream is what builds these objects.
    nb::class_<TokenStream> stream(m, "_TokenStream", nb::type_slots(stream_slots));
    // `yield from` steps its target with plain iteration for None but calls `send` for any other
    // value. Without this method, `generator.send(x)` would fail with an AttributeError; the value
    // itself is ignored.
    def_method(stream, "send", "def send(self, value: object) -> tavrik.common.types.Token", sig("send", "value"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   nb::object token = nb::inst_ptr<TokenStream>(self)->next();
                   // Unlike the iteration slot, a method may not return null without an exception,
                   // so the end has to be raised. `yield from` takes the StopIteration as the
                   // normal end of the stream.
                   if (!token.is_valid()) raise_empty(PyExc_StopIteration);
                   return token;
               });
    // open_stream allocates from this type, so it is stored before `tokens` is installed.
    h.stream_type = nb::type<TokenStream>().ptr();

    m.doc() = "The rule-based lexers: Lexer, configured with regular expressions, lexical rules and an "
              "end-of-input token, and IdentedLexer, which adds IDENT and DEDENT tokens for indentation.";

    // The base class Dumarel is not bound in this module; it has to be registered already, which
    // is one reason the imports come first.
    nb::class_<Lexer, Dumarel> lexer(
        m, "Lexer", nb::type_slots(lexer_slots),
        "A lexer configured with regular expressions of the notation of RegexEngine.Parse. "
        "`add_token_regex(priority, type_, re)` (or `lexer[priority, type_] = re`) registers a token type, "
        "`add_rule(type_, rule)` checks every token of a type with a LexicalRule, and `set_eof_token` sets a token "
        "appended to every stream (give it the text of the grammar's end-of-input terminal). `load_text`, then "
        "`tokens`: lexemes the ignore pattern accepts in full are skipped, a lexeme no pattern accepts is handed "
        "out as an INVALID_TOKEN token with an \"Invalid token\" LexicalError, and `errors` collects the errors until "
        "`clear_errors`.\n\n"
        "Patterns name only the 100 printable ASCII characters (string.printable); any other character of a text "
        "is an invalid token. Compiling a pattern costs time growing with the square of its length. Subscript "
        "registration raises TypeError for a key that is not a (priority, token type) tuple or a value that is not "
        "a str; deleting a registration raises NotImplementedError.");
    def_rule_lexer_init(lexer,
                        "Args:\n    get_symbol_function: (token type, lexeme) -> Symbol\n    ignore_pattern (str): a "
                        "regular expression; lexemes it accepts in full are left out of `tokens`\n    check_annotation "
                        "(bool): check the symbol function's annotations (its first parameter's class is the "
                        "token-type enumeration)\n\nRaises:\n    TypeError: `ignore_pattern` is not exactly a str\n"
                        "    ValueError: `ignore_pattern` is not in the notation (\"invalid regex provided\"), or the "
                        "symbol function is refused as by Dumarel\n    RegexParsingException, NotImplementedError: as "
                        "RegexEngine.Parse raises them for `ignore_pattern`");
    def_method(lexer, "add_token_regex", "def add_token_regex(self, priority: int, type_: tavrik.common.enums.TokenType, re: str) -> None",
               sig("add_token_regex", "priority", "type_", "re"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The receiver, the range of `priority` and the type of `re` are all tested
                   // before the pattern is compiled.
                   Lexer &lx = as_rule_lexer(self);
                   int32_t priority = to_int32(a[0], "priority");
                   check_str(a[2], "re");
                   // The token type is passed on unchecked. Compilation comes first in the method
                   // called, so a bad pattern is reported before a bad type and leaves nothing
                   // registered.
                   lx.add_token_regex(priority, a[1], a[2]);
                   return nb::object();
               },
               Receiver::Built,
               "Registers the token type `type_` for the words of the regular expression `re`; among the "
               "types accepting a lexeme, the smallest priority number wins. `re` is compiled here (see "
               "RegexEngine.Parse for its cost); a type registered before keeps its first pattern and priority. "
               "Patterns are combined by `initialize`, which every `tokens` stream runs first: a pattern added while a "
               "stream runs is used by the next stream, and by the running one only if `initialize` is called "
               "meanwhile.\n\nRaises:\n    ValueError: "
               "`re` is not in the notation (no message), or `type_` is not a member of the lexer's enumeration\n"
               "    RegexParsingException: bad repetition bounds in `re`\n    NotImplementedError: `re` holds a "
               "character outside the notation\n    OverflowError: `priority` is outside 32 bits");
    def_method(lexer, "add_rule", "def add_rule(self, type_: tavrik.common.enums.TokenType, rule: tavrik.analysis.lexical.LexicalRule) -> None",
               sig("add_rule", "type_", "rule"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Lexer &lx = as_rule_lexer(self);
                   check_instance<LexicalRule>(a[1], "rule", false);
                   // Rules are compared by identity: adding the same object twice for a type keeps
                   // one entry, while two equal but distinct rules both run, in the order they
                   // were added.
                   lx.add_rule(a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "Adds a LexicalRule that checks every token of `type_` handed out by `tokens`; the LexicalErrors "
               "its `check` returns are collected in `errors`.\n\nRaises:\n    KeyError: no pattern is registered "
               "for `type_` yet\n    TypeError: `rule` is not a LexicalRule");
    def_method(lexer, "set_eof_token", "def set_eof_token(self, symbol: str, type_: tavrik.common.enums.TokenType) -> None",
               sig("set_eof_token", "symbol", "type_"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Lexer &lx = as_rule_lexer(self);
                   check_str(a[0], "symbol");
                   lx.set_eof_token(a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "Sets the token appended to every token stream: text `symbol`, a terminal Symbol of that "
               "text and the type `type_`. It stands on the last token's line, one column after that token's "
               "column; the same token object is handed out by every stream.\n\nRaises:\n    ValueError: `type_` "
               "is not a member of the lexer's enumeration");
    def_method(lexer, "clear_errors", "def clear_errors(self) -> None", sig0("clear_errors"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   // The set is emptied in place. Sets obtained from `errors` earlier are copies
                   // and keep their contents.
                   as_rule_lexer(self).clear_errors();
                   return nb::object();
               },
               Receiver::Built, "Forgets the lexical errors collected so far.");
    lexer.def_prop_ro(
            "errors",
            [](nb::handle self) {
                Lexer &lx = as_rule_lexer(self);
                // After the garbage collector has cleared the lexer, `errors` is None, which
                // cannot be copied as a set; passing null instead gives a new empty one.
                nb::object out = nb::steal(PySet_New(PySet_Check(lx.errors.ptr()) ? lx.errors.ptr() : nullptr));
                if (!out.ptr()) raise_current();
                return out;
            },
            nb::sig("def errors(self) -> set[tavrik.analysis.error.LexicalError]"),
            "A new set of the lexical errors collected since the last `clear_errors`.")
        // fields, readable (not writable) for inspection; collections are copies
        .def_prop_ro("_rules",
                     [](nb::handle self) {
                         // A copy first: hashing a type or a rule runs host code, which may
                         // register further types or rules.
                         std::vector<Lexer::RuleSet> held = as_rule_lexer(self).rules;
                         nb::dict out;
                         // A type registered without rules still has an entry here, so it appears
                         // in the result with an empty set.
                         for (auto &r : held) {
                             nb::object rules = nb::steal(PySet_New(nullptr));
                             if (!rules.ptr()) raise_current();
                             // The native list keeps the order in which the rules run; the set
                             // shown to the host does not.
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
    // as_rule_lexer and construct_derived test against this type, so it must be set before any
    // Lexer is created.
    h.lexer_type = nb::type<Lexer>().ptr();

    nb::class_<IdentedLexer, Lexer> idented(
        m, "IdentedLexer", nb::type_slots(idented_slots),
        "A Lexer for text whose blocks follow its indentation. `set_ident` names the token type of one indentation "
        "unit (a pattern such as four blanks); a line that starts with n units stands at level n, and the stream "
        "hands out one IDENT token (text \"IDENT\", the symbol of `set_indent_symbol`) per level gained, placed at "
        "the unit that opens it, and one DEDENT token per level lost; the first token of a later line without units "
        "closes every open level, as does the end of the text. Blank tokens inside a line are dropped. "
        "`set_text_sanitize_function` rewrites every text loaded (tabs to units, characters outside the notation's "
        "alphabet).");
    def_rule_lexer_init(idented, "The arguments and errors of Lexer; no indentation unit, symbols or sanitize "
                                 "function yet.");
    def_method(idented, "load_text", "def load_text(self, text: str) -> None", sig("load_text", "text"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The base class loads the text and resets the position first, then the
                   // sanitized text takes its place. Positions therefore count in the rewritten
                   // text: if a leading tab becomes four blanks, the character after it stands at
                   // column 5.
                   as_idented_lexer(self).load_text(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Sets the text to scan (rewritten by the sanitize function, when one is set); line and column 1.\n\n"
               "Raises:\n    TypeError: the sanitize function returns something that is not a str (the text is "
               "then loaded unsanitized)");
    def_method(idented, "set_ident", "def set_ident(self, ident_type: tavrik.common.enums.TokenType) -> None", sig("set_ident", "ident_type"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Changing the unit also empties the cache of facts about token types, since
                   // that cache remembers for each type whether it is the unit.
                   as_idented_lexer(self).set_ident(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Names the token type of one indentation unit (a pattern such as four blanks); IDENT and DEDENT "
               "tokens get this type too.\n\nRaises:\n    ValueError: `ident_type` is not a member of the lexer's "
               "enumeration");
    def_method(idented, "set_indent_symbol", "def set_indent_symbol(self, symbol: tavrik.common.types.Symbol | None) -> None",
               sig("set_indent_symbol", "symbol"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   IdentedLexer &lx = as_idented_lexer(self);
                   check_symbol_arg(a[0]);
                   // The stream reads the symbol when it makes each IDENT token, so a change
                   // during a stream applies from the next IDENT on.
                   lx.set_indent_symbol(a[0]);
                   return nb::object();
               },
               Receiver::Built, "The Symbol of every IDENT token (or None).\n\nRaises:\n    TypeError: `symbol` is "
                                "neither a Symbol nor None");
    def_method(idented, "set_dedent_symbol", "def set_dedent_symbol(self, symbol: tavrik.common.types.Symbol | None) -> None",
               sig("set_dedent_symbol", "symbol"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   IdentedLexer &lx = as_idented_lexer(self);
                   check_symbol_arg(a[0]);
                   // One Symbol serves every level closed: going from level 3 to level 1 gives two
                   // DEDENT tokens, both with this symbol and both at the position of the token
                   // that follows.
                   lx.set_dedent_symbol(a[0]);
                   return nb::object();
               },
               Receiver::Built, "The Symbol of every DEDENT token (or None).\n\nRaises:\n    TypeError: `symbol` "
                                "is neither a Symbol nor None");
    def_method(idented, "set_text_sanitize_function",
               "def set_text_sanitize_function(self, sanitaze_function: typing.Callable[[str], str] | None) -> None",
               sig("set_text_sanitize_function", "sanitaze_function"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The function is stored without being tested or called. A true value that
                   // cannot be called fails at the next `load_text`, and text already loaded is
                   // not rewritten.
                   as_idented_lexer(self).set_text_sanitize_function(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "A function (str) -> str applied to every text loaded from now on (tabs to indentation units, "
               "characters outside the notation's alphabet mapped or dropped); a false value switches it off.");
    // `_last_ident_value` is the current level. It lives on the lexer because its streams share
    // it: each one loads it into its tracker before feeding a token and writes it back afterwards.
    idented
        // fields, readable (not writable) for inspection
        .def_prop_ro("_last_ident_value", [](nb::handle self) { return as_idented_lexer(self).last_ident_value; })
        .def_prop_ro("_ident_type", [](nb::handle self) { return as_idented_lexer(self).ident_type; })
        .def_prop_ro("_indent_symbol", [](nb::handle self) { return as_idented_lexer(self).indent_symbol; })
        .def_prop_ro("_dedent_symbol", [](nb::handle self) { return as_idented_lexer(self).dedent_symbol; })
        .def_prop_ro("_sanitaze_function", [](nb::handle self) { return as_idented_lexer(self).sanitaze_function; });
    // construct_rule_lexer and open_stream choose between the two classes by this type, so it must
    // be set before either of them runs.
    h.idented_type = nb::type<IdentedLexer>().ptr();
    // Installed only once both types are stored, because the function reads them. It lets a direct
    // `Dumarel.__init__` call on a rule lexer build the full derived object.
    dumarel_handles().construct_derived = construct_derived;

    nb::object ns = m.attr("__dict__");
    // Run in the module's own namespace, so that `__name__` inside the helper gives this module's
    // name for `tokens.__module__`.
    nb::exec(nb::str(module_code), ns);
    nb::object open = nb::steal(PyCFunction_New(&stream_method, nullptr));
    if (!open.ptr()) raise_current();
    // Only Lexer gets the property. IdentedLexer inherits it, and open_stream picks the kind of
    // stream from the instance.
    ns["_install_tokens"](m.attr("Lexer"), open);
    // The helper is needed once. The property keeps the getter alive, and the getter's closure
    // keeps `open_stream`.
    nb::del(ns["_install_tokens"]);
}
