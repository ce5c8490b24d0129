// Host bindings of the regular-expression notation: its symbols and lookup maps, the
// symbol function, the syntax-tree node classes, the fifteen reductors and the walker's
// classes.
//
// The symbol function and the reductors are handed to the library's own checks, which read
// their annotations with `inspect` and resolve them in their `__globals__`; they are
// therefore plain host functions of this module's namespace (text annotations, the house
// binding texts) whose bodies are the C++ functions below.
#include "regex/brennic.hpp"

#include "analysis/error.hpp"
#include "automaton/automaton.hpp"
#include "common/binder.hpp"
#include "common/lean_instance.hpp"
#include "common/symbol.hpp"
#include "grammar/grammar.hpp"
#include "lexer/dumarel.hpp"
#include "parser/runtime.hpp"

using namespace tavrik;
using namespace tavrik::regex;

namespace {

// ----- collector slots of the node classes -----------------------------------------------------

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of a heap type own a reference to their type, so the collector has to be told of
    // it. Without this visit, a host subclass caught in a cycle with its own instances could not
    // be collected.
    Py_VISIT(Py_TYPE(self));
    // An instance whose constructor has not finished has no built C++ object behind it. Reading
    // its fields then would touch raw memory, so such an instance reports nothing beyond its type.
    if (!nb::inst_ready(self)) return 0;
    AST *n = nb::inst_ptr<AST>(self);
    Py_VISIT(n->symbol.ptr());
    // One traverse function serves the whole node hierarchy, so the held fields are found by the
    // dynamic class. A RegexAST lists its own through the virtual refs(), while StringAST derives
    // straight from AST, has no refs() and needs its own branch.
    if (auto *r = dynamic_cast<RegexAST *>(n)) {
        // The array must hold the longest list that a refs() override writes. At present that is
        // CharRangeAST with four entries: next and preceding from CharSetAST, then left and right.
        // The writes are not bounds-checked, so a node class with more than six held objects needs
        // a larger array here and in node_clear.
        nb::object *refs[6];
        int k = r->refs(refs);
        // Py_VISIT returns from this function as soon as the visitor gives a nonzero result, so
        // the remaining fields are then skipped, as the collector's protocol expects.
        for (int i = 0; i < k; ++i) Py_VISIT(refs[i]->ptr());
    } else if (auto *s = dynamic_cast<StringAST *>(n)) {
        Py_VISIT(s->string.ptr());
    }
    return 0;
}

// Breaks reference cycles through a node by dropping what its fields hold. It must cover the same
// fields as node_traverse: a field visited there but left alone here could keep a cycle alive.
int node_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    AST *n = nb::inst_ptr<AST>(self);
    // Fields are set to None and not to a null pointer, because other objects of the same cycle
    // may still read this node while the collector works. A property read then returns None, a
    // value the fields also have by default.
    n->symbol = nb::none();
    if (auto *r = dynamic_cast<RegexAST *>(n)) {
        nb::object *refs[6];
        int k = r->refs(refs);
        // refs() hands out the addresses of the fields themselves, so assigning through them
        // changes the node and not a copy.
        for (int i = 0; i < k; ++i) *refs[i] = nb::none();
    } else if (auto *s = dynamic_cast<StringAST *>(n)) {
        s->string = nb::none();
    }
    return 0;
}

// Releasing a node releases its sub-nodes from inside its own deallocation; the host's
// trashcan turns that recursion into a loop, so a very deep tree (thousands of stacked
// postfix operators) is released without exhausting the C stack.
void node_dealloc(PyObject *self) {
    // Untracking comes first, so that the collector cannot traverse a node whose fields are being
    // destroyed. The trashcan needs it too: a postponed object is put on a list that uses the
    // collector's link fields.
    PyObject_GC_UnTrack(self);
    // The second argument must be this very function. The trashcan compares it with the type's
    // dealloc slot, to tell an outermost call from one made by a subclass's own dealloc, which has
    // already entered the trashcan.
    Py_TRASHCAN_BEGIN(self, node_dealloc)
    lean_dealloc<AST>(self);
    // The BEGIN and END macros form one block and keep a nesting count, so no return may be placed
    // between them.
    Py_TRASHCAN_END
}

// Nodes are lean instances (see lean_instance.hpp), whether made by a reductor or by host
// code, like every syntax-tree node of the library.
PyType_Slot node_slots[] = {
    {Py_tp_new, (void *) lean_new<AST>},
    {Py_tp_dealloc, (void *) node_dealloc},
    {Py_tp_traverse, (void *) node_traverse},
    {Py_tp_clear, (void *) node_clear},
    {0, nullptr},
};

// ----- constructor helpers ---------------------------------------------------------------------

struct Pos {
    // Signed on purpose: a negative value survives the conversion and reaches check_sign, which
    // reports it with its own message.
    int32_t line, column;
};
// The braces fix the order of evaluation from left to right, so when both values are bad the error
// is the one for `line`. Constructors call this before their other checks: a CharAST given a
// number for `char` and 2**40 for `line` fails on the line.
Pos position(nb::handle line, nb::handle column) { return {to_int32(line, "line"), to_int32(column, "column")}; }

// Accepts a Symbol or None. The second step is skipped for None, which has no Symbol object behind
// it to fetch.
void check_symbol(nb::handle symbol) {
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", true);
    if (!symbol.is_none()) ptr<Symbol>(symbol);
}

// The node counterpart of check_symbol: `v` must be a T or a subclass of it, and None passes where
// `none_ok` is set. `param` is the argument's name as the caller knows it.
template <typename T>
void check_node(nb::handle v, const char *param, bool none_ok) {
    check_instance<T>(v, param, none_ok);
    if (!v.is_none()) ptr<T>(v);
}

// Zero is accepted for both values. The node constructors run this as their last check, so a wrong
// type in another argument wins over a negative position: line -1 together with a bad operand
// gives the operand's error.
void check_sign(const Pos &p) {
    if (p.line < 0 || p.column < 0) raise_value("line and column must be non-negative values");
}

// ----- the functions behind the host-visible module functions ----------------------------------

// Compares `t` with the token types (its `__eq__` may run host code).
nb::object symbol_function(nb::handle, const nb::handle *a) {
    // The text is type-tested but the token type is not. Whatever compares equal to one of the
    // members below is accepted as that member, and a value that equals none of them ends in
    // NotImplementedError.
    check_str(a[1], "tx");
    Symbols &sy = symbols();
    // PyObject_RichCompareBool treats identical objects as equal without calling `__eq__`, so a
    // real enumeration member meets its match without host code being run for that comparison. A
    // result of -1 means that an exception is set, which is passed on instead of being read as
    // "different".
    auto is = [&](PyObject *member) {
        int r = PyObject_RichCompareBool(a[0].ptr(), member, Py_EQ);
        if (r < 0) raise_current();
        return r == 1;
    };
    // Reads the dict object that the module also publishes, so an entry changed in place from host
    // code takes effect here. Binding the module's name to another dict does not. A text that is
    // no key leaves the KeyError set by the lookup.
    auto lookup = [&](PyObject *map) {
        PyObject *r = PyObject_GetItem(map, a[1].ptr());
        if (!r) raise_current();
        return nb::steal(r);
    };
    // For the types CHAR, CONSTANT and ESCAPE the text plays no part: "a" and "b" of type CHAR
    // both give re_char. For the types SYMBOL and OPERATOR the text selects the terminal, so "("
    // of type SYMBOL gives re_lp and "*" of type OPERATOR gives re_kleene_star.
    if (is(sy.tt_char)) return nb::borrow(sy.re_char);
    if (is(sy.tt_symbol)) return lookup(sy.symbols_by_text);
    if (is(sy.tt_constant)) return nb::borrow(sy.re_constant);
    if (is(sy.tt_operator)) return lookup(sy.operatos_by_text);
    if (is(sy.tt_escape)) return nb::borrow(sy.re_escape_char);
    // Reached when the type equals none of the five members tested above.
    raise_empty(PyExc_NotImplementedError);
}

// The reductor's index is a template argument because a body is a plain function that receives
// just the call's arguments. Each index therefore yields a function of its own, with no table
// lookup by name and no captured state.
template <int I>
nb::object reductor_body(nb::handle, const nb::handle *a) {
    // The functions in kReductors expect a view that has already been type-tested, so the test
    // belongs here, ahead of the call. Both ways in, the host function and the native dispatch,
    // pass through this body.
    check_instance<ASTListView>(a[0], "asts", false);
    ptr<ASTListView>(a[0]);
    return kReductors[I](a[0]);
}

// Expands the indexes into a vector in which position i holds the body that calls kReductors[i].
// The loop that registers the reductors relies on this match of positions.
template <int... I>
std::vector<OpBody> reductor_bodies(std::integer_sequence<int, I...>) {
    return {&reductor_body<I>...};
}

// ----- native dispatch ---------------------------------------------------------------------------
//
// The symbol function and the reductors are host functions (so that the library's checks
// read their annotations) that forward every call to their bound operation. The lexer core
// and the parser call the operation's body directly instead, for as long as the host
// function still forwards to that operation unchanged: same code object, same operation in
// its closure (either can be replaced from host code, and then the host function is called).

// Both held (never released), so that no other object can take their addresses.
struct Forwarder {
    PyObject *code = nullptr;  // the host function's code object when it was made
    PyObject *impl = nullptr;  // the operation its closure held
};

// Records what a forwarding function looks like while it is still fresh. It takes its own
// references to the code object and to the operation, which is what makes the later comparison by
// address meaningful.
Forwarder forwarder_of(nb::handle fn) {
    Forwarder f;
    f.code = Py_NewRef(PyFunction_GET_CODE(fn.ptr()));
    PyObject *closure = PyFunction_GET_CLOSURE(fn.ptr());
    // The inner function `f` of kWrapSource uses a single variable of its enclosing function,
    // `impl`, so its closure has exactly one cell. If `f` were edited to use `name` or `doc` as
    // well, the closure would grow and loading this module would stop here with the SystemError.
    if (!closure || PyTuple_GET_SIZE(closure) != 1) raise(PyExc_SystemError, "unexpected forwarding function");
    f.impl = Py_NewRef(PyCell_GET(PyTuple_GET_ITEM(closure, 0)));
    return f;
}

// Compares by address and runs no host code. Assigning another `__code__` to the function fails
// the first test, and changing the contents of its closure cell fails the second. Nothing is
// cached, so putting the old objects back makes the answer true again.
bool forwards(PyObject *fn, const Forwarder &f) {
    if (!PyFunction_Check(fn) || PyFunction_GET_CODE(fn) != f.code) return false;
    PyObject *closure = PyFunction_GET_CLOSURE(fn);
    // The closure's size is tested before its cell is read, since a function without free
    // variables has no closure at all.
    return closure && PyTuple_GET_SIZE(closure) == 1 && PyCell_GET(PyTuple_GET_ITEM(closure, 0)) == f.impl;
}

// Carries the data that the two callbacks below need. They receive a NativeReductor and cast it
// down without a check, so they may be installed on objects of this type and no other.
struct BrennicReductor : NativeReductor {
    Forwarder forwarder;
    OpBody body;
};

// Needs no body field, unlike BrennicReductor: there is one symbol function, and its callback
// names it directly.
struct BrennicSymbolFunction : NativeSymbolFunction {
    Forwarder forwarder;
};

// The answer holds for the moment of asking, because host code can alter the function between two
// calls.
bool reductor_intact(const NativeReductor &self) {
    auto &r = static_cast<const BrennicReductor &>(self);
    return forwards(r.fn, r.forwarder);
}

// Skips the host function and its argument handling, but not the checks of the body: a view of the
// wrong type is still refused in reductor_body. The result is released from its holder, so the
// caller receives a reference that it owns.
PyObject *reductor_call(const NativeReductor &self, PyObject *view) {
    auto &r = static_cast<const BrennicReductor &>(self);
    return slot_guard<PyObject *>(nullptr, [&] {
        nb::handle args[1] = {view};
        return r.body(nb::handle(), args).release().ptr();
    });
}

// Token types of the notation's own enumeration and texts: the arguments the bound
// operation takes as they are.
bool symbol_function_intact(const NativeSymbolFunction &self, PyObject *type, PyObject *lexeme) {
    // Both type tests are exact. A subclass of str, or a token type of some other class that
    // merely compares equal to a member, makes the answer false. The cheap tests stand first, and
    // the closure is inspected once they have passed.
    auto &f = static_cast<const BrennicSymbolFunction &>(self);
    return Py_TYPE(type) == (PyTypeObject *) symbols().re_token_type && PyUnicode_CheckExact(lexeme) &&
           forwards(f.fn, f.forwarder);
}

// The order of `args` is that of the host signature, `t` then `tx`, since symbol_function reads
// them by position. The first parameter is unused because this callback serves a single function.
PyObject *symbol_function_call(const NativeSymbolFunction &, PyObject *type, PyObject *lexeme) {
    return slot_guard<PyObject *>(nullptr, [&] {
        nb::handle args[2] = {type, lexeme};
        return symbol_function(nb::handle(), args).release().ptr();
    });
}

// This text is run in the module's own namespace, which makes that namespace the `__globals__` of
// the functions it creates; annotations such as "ASTListView" are looked up there. `params` is
// walked twice, once for `__annotations__` and once for `__signature__`, so the two agree. With
// [("t", "ReTokenType"), ("tx", "str")] and "Symbol", the signature has the parameters t and tx in
// that order and returns Symbol.
const char *kWrapSource = R"PY(
def _wrap(impl, name, params, result, doc):
    import inspect
    def f(*args, **kwargs):
        return impl(*args, **kwargs)
    f.__name__ = f.__qualname__ = name
    f.__doc__ = doc
    f.__module__ = __name__
    f.__annotations__ = dict(params, **{"return": result})
    f.__signature__ = inspect.Signature(
        [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=a) for p, a in params],
        return_annotation=result)
    return f
)PY";

// Shared by the constructors of the node classes, whose checks of position and argument types
// follow one pattern.
constexpr const char *node_init_doc =
    "Raises:\n    TypeError: an argument of the wrong kind\n    OverflowError: `line` or `column` outside 32 bits\n"
    "    ValueError: a negative `line` or `column` (\"line and column must be non-negative values\")";

// What each reductor builds, by its index in kReductorNames.
const char *const kReductorDocs[15] = {
    "X -> Y: the node of the single body symbol, unchanged.",
    "REGEX -> REGEX | RE: a new OrAST of the two operands, at the position of the \"|\".",
    "RE -> RE ATOM: the left ConcatenationAST with the atom appended, or a new one of the two operands.",
    "ATOM -> a class escape or \".\": a new ConstantRegexAST of the token's text.",
    "ATOM -> ATOM *: a new KleeneStarAST of the atom.",
    "ATOM -> ATOM +: a new PositiveClosureAST of the atom.",
    "ATOM -> ATOM ?: a new OptionalAST of the atom.",
    "STRING -> CHAR | STRING CHAR: the characters of a repetition bound gathered into one StringAST.",
    "CHAR -> a character or an escape: a new CharAST of the character (an escape without its backslash).",
    "RE_GROUP -> ( REGEX ): the inner expression's node (groups capture nothing).",
    "REPEAT -> X { STRING , STRING }: a new RepeatPatternAST of the operand and its two bounds.",
    "REPEAT -> class { STRING , STRING }: a new RepeatPatternAST of a ConstantRegexAST and the two bounds.",
    "CHAR_SET -> [ ... ] | [ ^ ... ]: the set's node, or a new ComplementCharSetAST of it.",
    "A bracket item: a new CharSetExplicitAST of one character, or a new CharRangeAST of two.",
    "Bracket contents: the next item merged into the explicit set before it, or a new link CharSetAST.",
};

}  // namespace

// The order of the steps matters. The imports register the base classes and the enumeration, then
// the terminals and lookup maps are made, then the functions that use them, and the node and
// walker classes come last. Objects stored in Symbols are kept as raw pointers whose reference is
// given up with release() and is not taken back.
NB_MODULE(brennic, m) {
    m.doc() = "The regular-expression notation: its grammar symbols and lookup maps, the symbol function of its "
              "lexer, the syntax-tree node classes (each builds its own automaton), the reductors that build the "
              "tree, and the walker classes that check repetition bounds. RegexEngine.Parse is the entry point.";
    configure_runtime();
    // The modules that own AST, Context, TraversalStrategy and the other bases must be loaded
    // before a class is declared on top of them below, because a binding needs its base type to be
    // registered already. `types` is kept for the names copied from it further down.
    nb::module_ types = nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.common.table");
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.analysis.context");
    nb::module_::import_("tavrik.analysis.visitor");
    nb::module_::import_("tavrik.automaton.automaton");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.parser.parser");
    nb::module_::import_("tavrik.parser.sholvar");
    nb::module_::import_("tavrik.lexer.dumarel");
    nb::object re_token_type = nb::module_::import_("tavrik.regex.enums").attr("ReTokenType");

    Symbols &s = symbols();
    // This is the module's live dict and not a copy, so a name rebound in the module later is seen
    // by code that reads through this pointer.
    s.module_dict = nb::borrow(m.attr("__dict__")).release().ptr();
    // Takes an extra reference for Symbols and leaves the local object usable, since its members
    // are read next and the class itself is published under its own name below.
    s.re_token_type = re_token_type.inc_ref().ptr();
    s.tt_char = nb::object(re_token_type.attr("CHAR")).release().ptr();
    s.tt_constant = nb::object(re_token_type.attr("CONSTANT_RE")).release().ptr();
    s.tt_operator = nb::object(re_token_type.attr("OPERATOR")).release().ptr();
    s.tt_symbol = nb::object(re_token_type.attr("SYMBOL")).release().ptr();
    s.tt_escape = nb::object(re_token_type.attr("ESCAPE_CHAR")).release().ptr();

    nb::handle symbol_cls((PyObject *) symbol_type());
    // Makes one terminal, publishes it as a module attribute and returns a pointer that owns a
    // reference. `name` is the attribute in host code, `text` is what the symbol is called in the
    // grammar: re_lp is the attribute, "(" the text. The two flags separate this call from the one
    // for non-terminals, which passes the text alone.
    auto terminal = [&](const char *name, const char *text) {
        nb::object o = symbol_cls(make_str(text), true, false);
        m.attr(name) = o;
        return o.release().ptr();
    };
    // For a non-terminal the attribute name and the symbol's text are the same string.
    auto non_terminal = [&](const char *name) {
        nb::object o = symbol_cls(make_str(name));
        m.attr(name) = o;
        return o.release().ptr();
    };
    s.re_constant = terminal("re_constant", "re_constant");
    s.re_lp = terminal("re_lp", "(");
    s.re_rp = terminal("re_rp", ")");
    // Mind the names: re_lb and re_rb are the curly braces of a repetition, while re_lc and re_rc
    // are the square brackets of a character set.
    s.re_lb = terminal("re_lb", "{");
    s.re_rb = terminal("re_rb", "}");
    s.re_lc = terminal("re_lc", "[");
    s.re_rc = terminal("re_rc", "]");
    s.re_kleene_star = terminal("re_kleene_star", "*");
    s.re_positive_closure = terminal("re_positive_closure", "+");
    s.re_or = terminal("re_or", "|");
    s.re_optional = terminal("re_optional", "?");
    // The text "char" is a label and not a character to match: this terminal stands for whatever
    // literal character a token carries. The same goes for "re_constant" and "escape_char".
    s.re_char = terminal("re_char", "char");
    s.re_accent = terminal("re_accent", "^");
    s.re_minus = terminal("re_minus", "-");
    s.re_escape_char = terminal("re_escape_char", "escape_char");
    s.re_com = terminal("re_com", ",");

    // Holds the texts that symbol_function accepts with the token type SYMBOL. The values are the
    // terminal objects made above, not new symbols, so a lookup gives the same object that the
    // module exports.
    nb::dict by_text;
    by_text["("] = nb::handle(s.re_lp);
    by_text[")"] = nb::handle(s.re_rp);
    by_text["{"] = nb::handle(s.re_lb);
    by_text["}"] = nb::handle(s.re_rb);
    by_text["["] = nb::handle(s.re_lc);
    by_text["]"] = nb::handle(s.re_rc);
    by_text["-"] = nb::handle(s.re_minus);
    by_text[","] = nb::handle(s.re_com);
    // The module and Symbols share this one dict. The attribute takes its own reference, after
    // which the local one is handed over to Symbols.
    m.attr("symbols_by_text") = by_text;
    s.symbols_by_text = by_text.release().ptr();
    // The texts that belong to the token type OPERATOR. The two maps do not overlap: "*" looked up
    // with the type SYMBOL, or "(" with OPERATOR, ends in a KeyError.
    nb::dict operators;
    operators["*"] = nb::handle(s.re_kleene_star);
    operators["+"] = nb::handle(s.re_positive_closure);
    operators["|"] = nb::handle(s.re_or);
    operators["?"] = nb::handle(s.re_optional);
    // "^" is filed with the operators although it acts inside brackets, while "-" is in the other
    // map. A token for either must carry the type that matches its map.
    operators["^"] = nb::handle(s.re_accent);
    m.attr("operatos_by_text") = operators;
    s.operatos_by_text = operators.release().ptr();

    // Names the annotations of the module's functions resolve to, and the character texts.
    m.attr("ReTokenType") = re_token_type;
    // The annotations of the wrapped functions are plain text, so these names have to exist in the
    // module's namespace for that text to resolve. Removing one that looks unused would break the
    // reading of the annotations.
    m.attr("Symbol") = types.attr("Symbol");
    m.attr("AST") = types.attr("AST");
    m.attr("ASTListView") = types.attr("ASTListView");
    nb::module_ string = nb::module_::import_("string");
    for (const char *name : {"printable", "digits", "ascii_letters", "whitespace"}) m.attr(name) = string.attr(name);

    // Borrowed from the module, so what the source text defines lands directly in the module.
    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    {
        // Used as both globals and locals, the one dict makes the text behave like code at the top
        // of a module. The call returns a new reference that has no use here and is dropped, or
        // null with an exception set.
        PyObject *r = PyRun_String(kWrapSource, Py_file_input, ns.ptr(), ns.ptr());
        if (!r) raise_current();
        Py_DECREF(r);
    }
    nb::object wrap = ns["_wrap"];
    // `wrap` keeps the helper alive, so its name can go and does not show up among the module's
    // attributes. Functions made by it later still have the module's dict as their globals.
    nb::del(ns["_wrap"]);
    // Gives a real list and not a one-shot iterator, because `_wrap` goes through it twice. The
    // order of the pairs becomes the order of the parameters.
    auto params = [](std::initializer_list<std::pair<const char *, const char *>> ps) {
        nb::list l;
        for (auto &p : ps) l.append(nb::make_tuple(p.first, p.second));
        return l;
    };
    // The bound operation behind a host function: declared under a private name, taken
    // into the host function and removed from the module's namespace.
    auto bound = [&]<size_t N>(const char *name, const char *signature, const Sig<N> &sg, OpBody body) {
        // Declaring the function is what creates the operation object, as an attribute of the
        // module. It is fetched and the attribute deleted at once, so `op` carries the reference
        // that the closure of the host function will hold.
        def_function(m, name, signature, sg, body);
        nb::object op = m.attr(name);
        nb::delattr(m, name);
        return op;
    };
    // The attribute name has a leading underscore and exists just for a moment; the Sig carries
    // the public name that host code calls.
    nb::object impl = bound("_get_symbol_function",
                            "def _get_symbol_function(t: tavrik.regex.enums.ReTokenType, tx: str) -> "
                            "tavrik.common.types.Symbol",
                            sig("get_symbol_function", "t", "tx"), &symbol_function);
    // The annotations use the short names "ReTokenType" and "Symbol", which resolve through the
    // module's namespace, unlike the full dotted paths in the signature text of the bound
    // operation above.
    nb::object symbol_fn = wrap(impl, "get_symbol_function", params({{"t", "ReTokenType"}, {"tx", "str"}}), "Symbol",
                                "The symbol function of the notation's lexer: the grammar terminal of a token of "
                                "type `t` and text `tx`.\n\nRaises:\n    NotImplementedError: `t` is INVALID_TOKEN "
                                "(a character outside the notation)\n    KeyError: an OPERATOR or SYMBOL text that "
                                "is not one");
    m.attr("get_symbol_function") = symbol_fn;
    {
        // Never destroyed, like the function it stands for.
        auto *native = new BrennicSymbolFunction();
        // Takes a reference of its own, since `symbol_fn` gives up the local one at the end of
        // this function.
        native->fn = symbol_fn.inc_ref().ptr();
        native->intact = &symbol_function_intact;
        native->call = &symbol_function_call;
        // Must see the function as `_wrap` made it: the code object and closure recorded here are
        // the standard against which later changes are judged.
        native->forwarder = forwarder_of(symbol_fn);
        // Registration comes after the fields are filled, so the dispatch cannot meet a
        // half-filled entry.
        register_native_symbol_function(native);
    }

    // The count must agree with the length of kReductors, kReductorNames, kReductorDocs and
    // Symbols::reductors, which are all indexed by the same number.
    auto bodies = reductor_bodies(std::make_integer_sequence<int, 15>());
    // Signature texts live as long as the process (the registered functions point at them).
    static std::vector<std::string> private_names, signatures;
    // Needed for correctness and not just for speed. The c_str() pointers taken in the loop must
    // stay valid, and a growing vector would move its strings, which changes the address of any
    // text short enough to be stored inside the string object. The reserved size must therefore
    // cover each entry pushed below.
    private_names.reserve(15);
    signatures.reserve(15);
    for (int i = 0; i < 15; ++i) {
        // The reductor at index 7 gathers a repetition bound into a StringAST, which is an AST but
        // not a RegexAST, so its declared result is the wider class. The same index is tested
        // again in the signature below; both must follow if the reductors are reordered.
        const char *result = i == 7 ? "AST" : "RegexAST";  // string_ast_reductor
        private_names.push_back(std::string("_") + kReductorNames[i]);
        // private_names.back() is the name pushed just before, so the declared function name and
        // the attribute name agree.
        signatures.push_back("def " + private_names.back() + "(asts: tavrik.common.types.ASTListView) -> " +
                             (i == 7 ? "tavrik.common.types.AST" : "RegexAST"));
        // The Sig is given the public reductor name and one parameter, `asts`, while the operation
        // is bound under the private name.
        nb::object op = bound(private_names.back().c_str(), signatures.back().c_str(),
                              Sig<1>{kReductorNames[i], {"asts"}, 1}, bodies[(size_t) i]);
        // The joined text is a temporary that lives until the end of this full expression, long
        // enough for nb::str to make a host string from it.
        nb::object f = wrap(op, kReductorNames[i], params({{"asts", "ASTListView"}}), result,
                            nb::str((std::string(kReductorDocs[i]) +
                                     "\n\nA reductor of the notation's grammar, called by its parser with the nodes "
                                     "of the production's body.\n\nRaises:\n    TypeError: a node of the wrong "
                                     "class in `asts`")
                                        .c_str()));
        m.attr(kReductorNames[i]) = f;
        auto *native = new BrennicReductor();
        // Takes no reference of its own. The function is kept alive by Symbols::reductors, which
        // receives the local reference at the end of this round, so that entry must not be
        // released while the native record is in use.
        native->fn = f.ptr();
        native->intact = &reductor_intact;
        native->call = &reductor_call;
        native->forwarder = forwarder_of(f);
        // The same body that the bound operation was made from, so the direct route and the host
        // route run the same code.
        native->body = bodies[(size_t) i];
        register_native_reductor(native);
        s.reductors[i] = f.release().ptr();
    }

    // The node constructors below read symbols such as CHAR_SET and STRING when they are called,
    // not when they are declared. They must be set before the first node is built, which holds
    // once this module has loaded.
    s.REGEX = non_terminal("REGEX");
    s.RE = non_terminal("RE");
    s.ATOM = non_terminal("ATOM");
    s.CHAR = non_terminal("CHAR");
    s.RE_GROUP = non_terminal("RE_GROUP");
    s.REPEAT = non_terminal("REPEAT");
    s.CHAR_SET = non_terminal("CHAR_SET");
    s.CHAR_SET_SEQUENCE = non_terminal("CHAR_SET_SEQUENCE");
    s.CHAR_SET_SEQUENCE_ATOM = non_terminal("CHAR_SET_SEQUENCE_ATOM");
    s.CHAR_RANGE = non_terminal("CHAR_RANGE");
    s.STRING = non_terminal("STRING");

    // ----- node classes ----------------------------------------------------------------------
    // Each constructor checks its position first (conversions of `line` and `column`), then
    // its other arguments in order, then the signs, and builds the node last.
    nb::class_<RegexAST, AST> regex_ast(
        m, "RegexAST", nb::type_slots(node_slots),
        "Base of the regular-expression syntax-tree nodes. Every node builds, through its `automaton` property, a new "
        "automaton for the language it denotes. The bases RegexAST, RegexBinaryAST and RegexUnaryAST build none.");
    // The checks stand before the placement new, so a refused argument leaves the instance without
    // a C++ object. The collector slots above recognise that state through inst_ready. The other
    // node constructors are laid out the same way.
    def_init(regex_ast, "def __init__(self, symbol: tavrik.common.types.Symbol | None, line: int, column: int) -> None",
             sig("__init__", "symbol", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // Arguments are read by position, in the order given in sig(). The indexes of
                 // `line` and `column` thus differ from class to class and have to be adjusted
                 // when a parameter is added.
                 Pos p = position(a[1], a[2]);
                 check_symbol(a[0]);
                 check_sign(p);
                 ast_init_fields(*new (nb::inst_ptr<RegexAST>(self)) RegexAST(), a[0], p.line, p.column);
                 return nb::object();
             }, node_init_doc);
    // Declared once on the base and inherited by the node classes. get_automaton is virtual, so
    // reading the property on an OrAST runs the OrAST version.
    regex_ast.def_prop_ro("automaton", [](RegexAST &n) {
        // The guard has to stay a named local: it remains in force while the return expression is
        // evaluated, and its destructor runs after the result exists.
        HostVisibleBuild for_host;
        return n.get_automaton();
    }, nb::sig("def automaton(self) -> tavrik.automaton.automaton.Automaton"),
       "A new automaton (a DFA for characters and classes, an NFA otherwise) for the node's language, built at every "
       "read from the sub-nodes' automata.\n\nRaises:\n    NotImplementedError: a RegexAST, RegexBinaryAST or "
       "RegexUnaryAST itself\n    ValueError: a repetition whose bounds are not numbers, above 1000, or whose "
       "automaton would need more than 10^6 states");

    nb::class_<CharAST, RegexAST> char_ast(
        m, "CharAST", nb::type_slots(node_slots),
        "A literal character.");
    def_init(char_ast, "def __init__(self, char: str | None, line: int, column: int) -> None",
             sig("__init__", "char", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[1], a[2]);
                 // None or a str passes. The length of the text is not tested at this point.
                 check_str(a[0], "char", true);
                 check_sign(p);
                 CharAST *n = new (nb::inst_ptr<CharAST>(self)) CharAST();
                 // The node's symbol is the shared terminal made at load time, so nodes built from
                 // host code carry the same symbol object as the one the module exports.
                 ast_init_fields(*n, symbols().re_char, p.line, p.column);
                 n->ch = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);
    char_ast.def_prop_ro("char", [](CharAST &n) { return n.ch; }, nb::sig("def char(self) -> str | None"),
                         "The character.");

    nb::class_<ConstantRegexAST, RegexAST> constant_ast(
        m, "ConstantRegexAST", nb::type_slots(node_slots),
        "A class escape (\\d \\D \\s \\S \\w \\W) or the dot, by its text.");
    def_init(constant_ast, "def __init__(self, re: str | None, line: int, column: int) -> None",
             sig("__init__", "re", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[1], a[2]);
                 // Tests the type of the text, not whether it names a known class.
                 check_str(a[0], "re", true);
                 check_sign(p);
                 ConstantRegexAST *n = new (nb::inst_ptr<ConstantRegexAST>(self)) ConstantRegexAST();
                 ast_init_fields(*n, symbols().re_constant, p.line, p.column);
                 n->re = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);
    constant_ast.def_prop_ro("re_constant", [](ConstantRegexAST &n) { return n.re; },
                             nb::sig("def re_constant(self) -> str | None"), "The class's text, such as \"\\\\d\".");

    nb::class_<RegexBinaryAST, RegexAST> binary_ast(
        m, "RegexBinaryAST", nb::type_slots(node_slots),
        "Base of a node with two sub-expressions.");
    def_init(binary_ast,
             "def __init__(self, left: RegexAST | None, right: RegexAST | None, "
             "symbol: tavrik.common.types.Symbol | None, line: int, column: int) -> None",
             sig("__init__", "left", "right", "symbol", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The symbol is the third argument here, which moves the position to the indexes
                 // 3 and 4.
                 Pos p = position(a[3], a[4]);
                 check_node<RegexAST>(a[0], "left", true);
                 check_node<RegexAST>(a[1], "right", true);
                 check_symbol(a[2]);
                 check_sign(p);
                 RegexBinaryAST *n = new (nb::inst_ptr<RegexBinaryAST>(self)) RegexBinaryAST();
                 // The base class has no operator of its own, so the caller supplies the symbol.
                 // OrAST below leaves that parameter out and uses re_or.
                 ast_init_fields(*n, a[2], p.line, p.column);
                 n->left = nb::borrow(a[0]);
                 n->right = nb::borrow(a[1]);
                 return nb::object();
             }, node_init_doc);
    binary_ast.def_prop_ro("left", [](RegexBinaryAST &n) { return n.left; }, nb::sig("def left(self) -> RegexAST | None"),
                           "The first operand.")
        .def_prop_ro("right", [](RegexBinaryAST &n) { return n.right; }, nb::sig("def right(self) -> RegexAST | None"),
                     "The second operand.");

    nb::class_<OrAST, RegexBinaryAST> or_ast(
        m, "OrAST", nb::type_slots(node_slots),
        "An alternation, left | right.");
    def_init(or_ast, "def __init__(self, left: RegexAST | None, right: RegexAST | None, line: int, column: int) -> None",
             sig("__init__", "left", "right", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[2], a[3]);
                 check_node<RegexAST>(a[0], "left", true);
                 check_node<RegexAST>(a[1], "right", true);
                 check_sign(p);
                 OrAST *n = new (nb::inst_ptr<OrAST>(self)) OrAST();
                 // The symbol is fixed by the class, so a caller cannot create an alternation
                 // labelled as something else.
                 ast_init_fields(*n, symbols().re_or, p.line, p.column);
                 n->left = nb::borrow(a[0]);
                 n->right = nb::borrow(a[1]);
                 return nb::object();
             }, node_init_doc);

    nb::class_<ConcatenationAST, RegexAST> concat_ast(
        m, "ConcatenationAST", nb::type_slots(node_slots),
        "A concatenation of any number of operands; `children()` returns its own list of them.");
    def_init(concat_ast,
             "def __init__(self, sequence: list[RegexAST] | None, symbol: tavrik.common.types.Symbol | None, "
             "line: int, column: int) -> None",
             sig("__init__", "sequence", "symbol", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[2], a[3]);
                 // The test covers the list itself and not its elements, so a foreign object
                 // inside it is not noticed here.
                 check_list(a[0], "sequence", true);
                 check_symbol(a[1]);
                 check_sign(p);
                 ConcatenationAST *n = new (nb::inst_ptr<ConcatenationAST>(self)) ConcatenationAST();
                 ast_init_fields(*n, a[1], p.line, p.column);
                 // The caller's list is kept by reference. A later append to it from host code
                 // changes this node as well.
                 n->sequence = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);

    nb::class_<RegexUnaryAST, RegexAST> unary_ast(
        m, "RegexUnaryAST", nb::type_slots(node_slots),
        "Base of a node with one sub-expression.");
    def_init(unary_ast,
             "def __init__(self, regex: RegexAST | None, symbol: tavrik.common.types.Symbol | None, "
             "line: int, column: int) -> None",
             sig("__init__", "regex", "symbol", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[2], a[3]);
                 check_node<RegexAST>(a[0], "regex", true);
                 check_symbol(a[1]);
                 check_sign(p);
                 RegexUnaryAST *n = new (nb::inst_ptr<RegexUnaryAST>(self)) RegexUnaryAST();
                 // As in RegexBinaryAST, the symbol comes from the caller. The postfix operators
                 // below take it from their template argument.
                 ast_init_fields(*n, a[1], p.line, p.column);
                 n->regex = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);
    unary_ast.def_prop_ro("regex", [](RegexUnaryAST &n) { return n.regex; }, nb::sig("def regex(self) -> RegexAST | None"),
                          "The operand.");

    // The postfix operators: the operator's symbol is their own.
    auto unary_class = [&]<typename T, PyObject *Symbols::*Sym, bool NoneOk>(const char *name, const char *doc) {
        // Declares one postfix class for each use. The symbol and the None rule are template
        // arguments because the constructor lambda captures nothing, and template arguments are
        // visible inside it without a capture.
        nb::class_<T, RegexUnaryAST> cls(m, name, nb::type_slots(node_slots), doc);
        // NoneOk selects the signature text here and drives the check of the operand below, so
        // what is declared and what is accepted cannot drift apart.
        def_init(cls,
                 NoneOk ? "def __init__(self, regex: RegexAST | None, line: int, column: int) -> None"
                        : "def __init__(self, regex: RegexAST, line: int, column: int) -> None",
                 sig("__init__", "regex", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                     Pos p = position(a[1], a[2]);
                     check_node<RegexAST>(a[0], "regex", NoneOk);
                     check_sign(p);
                     T *n = new (nb::inst_ptr<T>(self)) T();
                     // `Sym` points to a member of Symbols and is resolved at each construction:
                     // for KleeneStarAST this reads symbols().re_kleene_star.
                     ast_init_fields(*n, symbols().*Sym, p.line, p.column);
                     n->regex = nb::borrow(a[0]);
                     return nb::object();
                 }, node_init_doc);
    };
    // The template arguments cannot be deduced from the two strings, so the call operator is named
    // outright.
    unary_class.operator()<KleeneStarAST, &Symbols::re_kleene_star, true>("KleeneStarAST",
                                                                          "Zero or more of the operand, X*.");
    unary_class.operator()<PositiveClosureAST, &Symbols::re_positive_closure, true>("PositiveClosureAST",
                                                                                    "One or more of the operand, X+.");
    // Unlike the other two operators, this one is declared with `false`: passing None as the
    // operand is refused.
    unary_class.operator()<OptionalAST, &Symbols::re_optional, false>("OptionalAST",
                                                                      "The operand or the empty word, X?.");

    nb::class_<CharSetAST, RegexAST> char_set_ast(
        m, "CharSetAST", nb::type_slots(node_slots),
        "A part of a bracket expression, or a link node joining two parts (`preceding_re`, then `next_re`): its "
        "language is the union of its parts'.");
    def_init(char_set_ast,
             "def __init__(self, symbol: tavrik.common.types.Symbol | None, line: int, column: int) -> None",
             sig("__init__", "symbol", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[1], a[2]);
                 check_symbol(a[0]);
                 check_sign(p);
                 // Both links, `preceding` and `next`, start as None, and the constructor has no
                 // parameter for them. A node made from host code is therefore a single part and
                 // not a link.
                 ast_init_fields(*new (nb::inst_ptr<CharSetAST>(self)) CharSetAST(), a[0], p.line, p.column);
                 return nb::object();
             }, node_init_doc);
    char_set_ast.def_prop_ro("preceding_re", [](CharSetAST &n) { return n.preceding; },
                             nb::sig("def preceding_re(self) -> CharSetAST | None"),
                             "The earlier part of a link node (None on other nodes).")
        .def_prop_ro("next_re", [](CharSetAST &n) { return n.next; }, nb::sig("def next_re(self) -> CharSetAST | None"),
                     "The part that follows, in a link node (None on other nodes).");

    nb::class_<CharSetExplicitAST, CharSetAST> explicit_ast(
        m, "CharSetExplicitAST", nb::type_slots(node_slots),
        "The characters listed explicitly in a bracket expression.");
    def_init(explicit_ast, "def __init__(self, line: int, column: int) -> None", sig("__init__", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[0], a[1]);
                 check_sign(p);
                 // The set is created before the node because this step can fail. In that case the
                 // exception leaves while the instance is still unbuilt.
                 nb::object set = nb::steal(PySet_New(nullptr));
                 if (!set.ptr()) raise_current();
                 CharSetExplicitAST *n = new (nb::inst_ptr<CharSetExplicitAST>(self)) CharSetExplicitAST();
                 // ComplementCharSetAST carries this same symbol, so the symbol alone does not
                 // tell the two apart; the class of the node does.
                 ast_init_fields(*n, symbols().CHAR_SET, p.line, p.column);
                 // Ownership moves into the node, so two nodes built this way do not share a set.
                 n->char_set = std::move(set);
                 return nb::object();
             }, node_init_doc);
    explicit_ast.def_prop_ro("char_set", [](CharSetExplicitAST &n) { return n.char_set; },
                             nb::sig("def char_set(self) -> set[str]"), "The node's own set of characters (not a copy).");

    nb::class_<CharRangeAST, CharSetAST> range_ast(
        m, "CharRangeAST", nb::type_slots(node_slots),
        "A range of characters, left-right: the printable characters whose codes lie between the two ends, both "
        "included; a range whose left end has the higher code lists no character.");
    def_init(range_ast, "def __init__(self, left: CharAST | None, right: CharAST | None, line: int, column: int) -> None",
             sig("__init__", "left", "right", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[2], a[3]);
                 // The ends must be CharAST nodes, not strings. Their order is not compared: a
                 // range from "z" to "a" is built without an error and, having its higher code on
                 // the left, lists no character.
                 check_node<CharAST>(a[0], "left", true);
                 check_node<CharAST>(a[1], "right", true);
                 check_sign(p);
                 CharRangeAST *n = new (nb::inst_ptr<CharRangeAST>(self)) CharRangeAST();
                 ast_init_fields(*n, symbols().CHAR_RANGE, p.line, p.column);
                 n->left = nb::borrow(a[0]);
                 n->right = nb::borrow(a[1]);
                 return nb::object();
             }, node_init_doc);
    range_ast.def_prop_ro("left", [](CharRangeAST &n) { return n.left; }, nb::sig("def left(self) -> CharAST | None"),
                          "The lower end, as written.")
        .def_prop_ro("right", [](CharRangeAST &n) { return n.right; }, nb::sig("def right(self) -> CharAST | None"),
                     "The upper end, as written.");

    nb::class_<ComplementCharSetAST, CharSetAST> complement_ast(
        m, "ComplementCharSetAST", nb::type_slots(node_slots),
        "A complemented bracket expression, [^...]: the printable characters its set does not list.");
    def_init(complement_ast, "def __init__(self, char_set: CharSetAST | None, line: int, column: int) -> None",
             sig("__init__", "char_set", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[1], a[2]);
                 // Any CharSetAST will do, so the inner set may be an explicit set, a range, or a
                 // link joining several parts.
                 check_node<CharSetAST>(a[0], "char_set", true);
                 check_sign(p);
                 ComplementCharSetAST *n = new (nb::inst_ptr<ComplementCharSetAST>(self)) ComplementCharSetAST();
                 ast_init_fields(*n, symbols().CHAR_SET, p.line, p.column);
                 n->char_set = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);
    complement_ast.def_prop_ro("char_set", [](ComplementCharSetAST &n) { return n.char_set; },
                               nb::sig("def char_set(self) -> CharSetAST | None"), "The complemented set.");

    nb::class_<RepeatPatternAST, RegexAST> repeat_ast(
        m, "RepeatPatternAST", nb::type_slots(node_slots),
        "A bounded repetition, X{min,max}: from min to max occurrences of the operand. The constructor relabels the "
        "two bound nodes (their symbols become \"min\" and \"max\"). The bounds must be numbers of at most "
        "1000, and the automaton at most 10^6 states; min above max gives the empty language.");
    def_init(repeat_ast,
             "def __init__(self, regex: RegexAST | None, min_: StringAST, max_: StringAST, line: int, column: int) -> None",
             sig("__init__", "regex", "min_", "max_", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[3], a[4]);
                 // The operand may be None but the bounds may not, as the two checks that follow
                 // show.
                 check_node<RegexAST>(a[0], "regex", true);
                 // The bounds are relabelled here, so both must be bound nodes.
                 check_node<StringAST>(a[1], "min_", false);
                 check_node<StringAST>(a[2], "max_", false);
                 check_sign(p);
                 // Building comes last because init_repeat also changes the two bound nodes it is
                 // given. A call refused earlier, for example for line -1, leaves their symbols as
                 // they were. Whether the bounds are numbers is not tested in this constructor, so
                 // a bound of "x" gets past the checks above.
                 init_repeat(*new (nb::inst_ptr<RepeatPatternAST>(self)) RepeatPatternAST(), a[0], a[1], a[2], p.line,
                             p.column);
                 return nb::object();
             }, node_init_doc);
    repeat_ast.def_prop_ro("min", [](RepeatPatternAST &n) { return n.min; }, nb::sig("def min(self) -> StringAST"),
                           "The lower bound's node.")
        .def_prop_ro("max", [](RepeatPatternAST &n) { return n.max; }, nb::sig("def max(self) -> StringAST"),
                     "The upper bound's node.")
        .def_prop_ro("regex", [](RepeatPatternAST &n) { return n.regex; }, nb::sig("def regex(self) -> RegexAST | None"),
                     "The repeated operand.");

    // Derives from AST directly, so it inherits no `automaton` property. This is also why the
    // collector slots handle its text in a separate branch.
    nb::class_<StringAST, AST> string_ast(m, "StringAST", nb::type_slots(node_slots),
                                          "The text of a repetition bound (not a RegexAST: it has no automaton).");
    def_init(string_ast, "def __init__(self, string: str | None, line: int, column: int) -> None",
             sig("__init__", "string", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 Pos p = position(a[1], a[2]);
                 check_str(a[0], "string", true);
                 check_sign(p);
                 StringAST *n = new (nb::inst_ptr<StringAST>(self)) StringAST();
                 // The symbol set here is a first label: once the node becomes a bound of a
                 // RepeatPatternAST, the symbol is replaced.
                 ast_init_fields(*n, symbols().STRING, p.line, p.column);
                 n->string = nb::borrow(a[0]);
                 return nb::object();
             }, node_init_doc);
    string_ast.def_prop_ro("string", [](StringAST &n) { return n.string; }, nb::sig("def string(self) -> str | None"),
                           "The bound's text.");

    // ----- walker classes ----------------------------------------------------------------------
    nb::class_<RegexContext, Context> context(m, "RegexContext",
                                              "The context of the repetition check: it collects the RuntimeErrors of "
                                              "a walk, in order and without duplicates.");
    def_init(context, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        // The list of errors is a default member of the C++ object, so each context starts with a
        // new empty list of its own.
        new (nb::inst_ptr<RegexContext>(self)) RegexContext();
        return nb::object();
    }, "An empty context.");

    nb::class_<PostOrderStrategy, TraversalStrategy> strategy(
        m, "PostOrderStrategy",
        nb::sig("class PostOrderStrategy(tavrik.analysis.visitor.TraversalStrategy[RegexContext])"),
        "A traversal that returns every node after its descendants (children by the selector, left to right), with "
        "an explicit stack: the depth of a tree is bounded by memory, not by the call stack. For RegexContext.");
    def_init(strategy, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        // The base class is told which host class its contexts have. This looks up the type bound
        // to RegexContext, so that class has to be declared before the first strategy is built;
        // the selector and the visitor below depend on it in the same way.
        new (nb::inst_ptr<PostOrderStrategy>(self)) PostOrderStrategy(nb::handle((PyObject *) bound_type<RegexContext>()));
        return nb::object();
    }, "An empty traversal; `init(root)` starts one.");
    // The context is handed on to the selectors, which may do without one.
    def_method(strategy, "current",
               "def current(self, context: tavrik.analysis.context.Context | None) -> tavrik.common.types.AST | None",
               sig("current", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Accepts any Context or None, which is wider than the RegexContext this
                   // strategy was built with.
                   check_instance<Context>(a[0], "context", true);
                   // The host object is passed along with the C++ pointer because these methods
                   // take `self` as their first argument. The call can run host code through the
                   // selectors.
                   return ptr<PostOrderStrategy>(self)->current(self, a[0]);
               },
               Receiver::Built,
               "The next node in post-order: the top of the stack once its children (asked of the selector with "
               "`context`) have been returned.\n\nRaises:\n    IndexError: nothing is left (`has_next()` is "
               "False)");
    // These three properties hand out the live objects and not copies. Host code can thus change
    // the lists in the middle of a walk, which is why the strategy compares the length of `seen`
    // with the size it last mirrored.
    strategy.def_prop_ro("_stack", [](PostOrderStrategy &t) { return t.stack; })
        .def_prop_ro("_seen", [](PostOrderStrategy &t) { return t.seen; })
        .def_prop_ro("_root", [](PostOrderStrategy &t) { return t.root; });

    nb::class_<RegexASTChildrenSelector, ASTChildrenSelector> selector(
        m, "RegexASTChildrenSelector",
        nb::sig("class RegexASTChildrenSelector(tavrik.analysis.visitor.ASTChildrenSelector[tavrik.common.types.AST, "
                "RegexContext])"),
        "The children selector of the repetition check: a node's own `children()`.");
    def_init(selector, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<RegexASTChildrenSelector>(self))
            RegexASTChildrenSelector(nb::handle((PyObject *) bound_type<RegexContext>()));
        return nb::object();
    }, "A selector for RegexContext.");
    // The children are the node's own; the context is not used and may be None.
    def_method(selector, "select_children",
               "def select_children(self, ast: tavrik.common.types.AST, context: tavrik.analysis.context.Context | None) "
               "-> list[tavrik.common.types.AST]",
               sig("select_children", "ast", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The node is required, since its children are what is returned, while the
                   // context may be None.
                   check_instance<AST>(a[0], "ast", false);
                   check_instance<Context>(a[1], "context", true);
                   return ptr<RegexASTChildrenSelector>(self)->select_children(self, a[0], a[1]);
               },
               Receiver::Built, "The list `ast.children()` returns (the node's own list, not a copy).");

    nb::class_<RepeatPatternASTVisitor, ASTVisitor> visitor(
        m, "RepeatPatternASTVisitor",
        nb::sig("class RepeatPatternASTVisitor(tavrik.analysis.visitor.ASTVisitor[RepeatPatternAST, RegexContext])"),
        "The visitor of the repetition check: for a RepeatPatternAST whose bounds are not numbers, it records a "
        "RuntimeError \"not a number\" at the bound's position in the RegexContext.");
    def_init(visitor, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        // As with the strategy and the selector, the constructor takes no argument from host code
        // and fixes the context class to RegexContext itself.
        new (nb::inst_ptr<RepeatPatternASTVisitor>(self))
            RepeatPatternASTVisitor(nb::handle((PyObject *) bound_type<RegexContext>()));
        return nb::object();
    }, "A visitor for RegexContext.");
}
