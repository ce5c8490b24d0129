// Host bindings of the grammar model: Production, ProductionsSet, AttributedProductionsSet,
// Grammar, AttributedGrammar, SymbolNotPresentInGrammarException and the transformation
// functions.
#include "grammar/grammar.hpp"

#include "common/ast.hpp"
#include "common/binder.hpp"
#include "common/signature.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

// ----- Production -------------------------------------------------------------------------------

PyObject *production_richcompare(PyObject *a, PyObject *b, int op) {
    // Ordering has no meaning for productions: NotImplemented lets Python try the other operand
    // and then raise its usual TypeError for `<`, `<=`, `>` and `>=`.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // The first argument of `slot_guard` is the slot's failure value: null for a slot returning an
    // object, -1 for one returning an integer. A C++ exception must not unwind into the
    // interpreter, so slot bodies that can throw run inside it.
    return slot_guard<PyObject *>(nullptr, [&] {
        bool eq = false;
        // An operand of another type leaves `eq` false, so `==` answers False and `!=` answers
        // True instead of deferring with NotImplemented.
        if (is_production(a) && is_production(b)) eq = ptr<Production>(a)->equals(*ptr<Production>(b));
        // One expression serves both operators. For `!=` on equal productions, (false) == true
        // gives False; on unequal ones, (false) == false gives True.
        return PyBool_FromLong((op == Py_EQ) == eq);
    });
}

// Productions that compare equal must hash alike, or sets and dicts would hold duplicates; any
// change to `equals` has to keep this. Python reads -1 from a hash slot as an error, hence the
// guard's failure value.
Py_hash_t production_hash(PyObject *self) {
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<Production>(self)->hash()); });
}

// Tells the cyclic garbage collector which host objects the production holds. Each reference that
// `clear_refs` drops should be reported here, otherwise a cycle through it is never found.
int production_traverse(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so the type is visited too, and this
    // comes before the readiness test because it holds even for an instance not yet constructed.
    Py_VISIT(Py_TYPE(self));
    // The collector can meet an instance between its allocation and the end of its constructor.
    // Its C++ storage holds no Production then, so nothing in it may be read.
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    // The visitor cannot stop `visit_refs` early, so after the first nonzero result the remaining
    // handles are skipped and that result is returned, as the collector's protocol requires. Null
    // handles are passed over because `visit` needs a real object.
    nb::inst_ptr<Production>(self)->visit_refs([&](nb::handle h) {
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

// Breaks a cycle by dropping the held references; the C++ object itself stays constructed until
// the host deallocates the instance. An instance that was never constructed has nothing to drop.
int production_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Production>(self)->clear_refs();
    return 0;
}

// Comparison and hash are given together because a Python type that defines its own comparison
// does not inherit a hash, and productions must work as set members. The zero entry ends the
// table.
PyType_Slot production_slots[] = {
    {Py_tp_richcompare, (void *) production_richcompare},
    {Py_tp_hash, (void *) production_hash},
    {Py_tp_traverse, (void *) production_traverse},
    {Py_tp_clear, (void *) production_clear},
    {0, nullptr},
};

// ----- production sets ----------------------------------------------------------------------------

int set_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    // Plain and attributed sets share this function: the attributed set derives from
    // ProductionsSet, so the base pointer is valid for both.
    nb::inst_ptr<ProductionsSet>(self)->visit_refs_v([&](nb::handle h) {
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

int set_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<ProductionsSet>(self)->clear_refs_v();
    return 0;
}

// Middle step of `g[A] += (X, Y)`: Python reads `g[A]` through `grammar_subscript`, calls this
// slot on the set, then stores the result back through `grammar_ass_subscript`. Only that last
// step registers the body with the grammar.
PyObject *set_iadd(PyObject *self, PyObject *other) {
    return slot_guard<PyObject *>(nullptr, [&] {
        ProductionsSet *ps = ptr<ProductionsSet>(self);
        check_tuple(other, "production");
        ps->add_production(other);
        // Python assigns whatever an in-place operator returns to its target, so the set itself
        // has to come back, as a new reference that the caller owns.
        return Py_NewRef(self);
    });
}

// A reductor's first parameter must be annotated with ASTListView and its result with AST
// (the classes themselves: equality with the class object, texts are not resolved).
// Runs host code (the introspection, the annotations' __eq__).
void check_reductor_signature(nb::handle reductor) {
    // The signature is read in full before any comparison, and both steps can run host code that
    // raises; the callers therefore do this before they change the set.
    Signature sig = read_signature(reductor);
    // The emptiness test comes first so that a reductor without parameters is refused before
    // `params[0]` is read. The result annotation is compared only once the parameter annotation
    // has matched.
    bool ok = !sig.params.empty() &&
              annotation_equals(sig.params[0].annotation, (PyObject *) bound_type<ASTListView>()) &&
              annotation_equals(sig.return_annotation, (PyObject *) bound_type<AST>());
    if (!ok) raise_value("Invalid signature for second item of tuple, reduction must have annotation (List[AST]) -> AST");
}

// Adds a (body, reductor) pair. The pair's shape, the body's type and the reductor's signature are
// all tested before the set is touched, so a pair refused by one of these tests leaves the set as
// it was.
PyObject *attributed_set_iadd(PyObject *self, PyObject *pair) {
    return slot_guard<PyObject *>(nullptr, [&] {
        AttributedProductionsSet *ps = ptr<AttributedProductionsSet>(self);
        check_tuple(pair, "production_redutor_pair");
        Py_ssize_t n = PyTuple_GET_SIZE(pair);
        // These texts are the ones Python gives for unpacking into two names: three items give the
        // first, one item gives "expected 2, got 1". The length must be settled before
        // PyTuple_GET_ITEM, which does no bounds check.
        if (n > 2) raise_value("too many values to unpack (expected 2)");
        if (n < 2) raise_value("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        // Both handles are borrowed from `pair`, which the caller keeps alive during the slot
        // call, so they stay valid while the signature check runs host code.
        nb::handle body = PyTuple_GET_ITEM(pair, 0), reductor = PyTuple_GET_ITEM(pair, 1);
        // A tuple subclass is refused as well, since the test is exact. None is let through here
        // and refused after the signature check, so `(None, bad_reductor)` reports the reductor,
        // not the body.
        if (!body.is_none() && !PyTuple_CheckExact(body.ptr())) raise_expected("tuple", body);
        check_reductor_signature(reductor);
        // Reached only with an acceptable reductor; the text is Python's own for iterating over
        // None.
        if (body.is_none()) raise_type("'NoneType' object is not iterable");
        // The set stores a list copy of the body whatever it is given, so the tuple is
        // handed over as it is.
        ps->add_attributed_production(body, reductor);
        return Py_NewRef(self);
    });
}

PyType_Slot set_slots[] = {
    {Py_nb_inplace_add, (void *) set_iadd},
    {Py_tp_traverse, (void *) set_traverse},
    {Py_tp_clear, (void *) set_clear},
    {0, nullptr},
};

// Differs from the plain table only in `+=`, which takes a pair here instead of a bare body.
PyType_Slot attributed_set_slots[] = {
    {Py_nb_inplace_add, (void *) attributed_set_iadd},
    {Py_tp_traverse, (void *) set_traverse},
    {Py_tp_clear, (void *) set_clear},
    {0, nullptr},
};

// Builds a new outer list and a new inner list per body, so host code that edits the result does
// not alter the set. The symbol objects inside are shared, not copied.
nb::list set_productions(const ProductionsSet &ps) {
    nb::list out;
    for (size_t pos = 0; pos < ps.bodies.size(); ++pos) {
        const ProductionsSet::Body &b = ps.bodies[pos];
        // A stored list is copied only when it is exactly a list and its length still equals the
        // recorded size. Otherwise the body is rebuilt from `refs`: with `begin` 4 and `size` 2 it
        // takes refs[4] and refs[5], whatever length the list has.
        nb::list copy;
        // The stored list holds the very symbol objects that were added: copy those.
        if (b.list.ptr() && PyList_CheckExact(b.list.ptr()) && (size_t) PyList_GET_SIZE(b.list.ptr()) == b.size)
            copy = nb::steal<nb::list>(PyList_GetSlice(b.list.ptr(), 0, PY_SSIZE_T_MAX));
        else
            for (uint32_t i = 0; i < b.size; ++i) copy.append(ps.refs[b.begin + i]);
        out.append(copy);
    }
    return out;
}

// ----- grammars -------------------------------------------------------------------------------------

int grammar_traverse(PyObject *self, visitproc visit, void *arg) {
    // Serves Grammar and AttributedGrammar. A reductor may be a closure that refers back to its
    // grammar, and the collector can free such a cycle only when every reference in it is
    // reported.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    nb::inst_ptr<Grammar>(self)->visit_refs([&](nb::handle h) {
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

int grammar_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Grammar>(self)->clear_refs();
    return 0;
}

// Handles `g[A]`, the first step of `g[A] += ...`.
PyObject *grammar_subscript(PyObject *self, PyObject *key) {
    return slot_guard<PyObject *>(nullptr, [&] {
        // `ptr` also refuses a grammar whose constructor never ran, such as an instance of a
        // subclass whose `__init__` does not call the base one.
        Grammar *g = ptr<Grammar>(self);
        check_instance(key, (PyObject *) symbol_type(), "head", false);
        // `release` hands the owned reference over to Python; without it the temporary would drop
        // the reference before the caller received it.
        return g->get_item(key).release().ptr();
    });
}

// Handles both `g[A] = ps` and `del g[A]`, because Python uses one slot for storing and deleting.
int grammar_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    return slot_guard<int>(-1, [&] {
        Grammar *g = ptr<Grammar>(self);
        // A null value is how Python signals deletion. It must be dealt with before the type
        // check, which needs a real object.
        if (!value) raise_empty(PyExc_NotImplementedError);
        check_instance(key, (PyObject *) symbol_type(), "head", false);
        // `attributed()` is virtual, so the same slot asks an attributed grammar for sets with
        // reductors and a plain one for ordinary sets.
        PyTypeObject *want = g->attributed() ? attributed_productions_set_type() : productions_set_type();
        check_instance(value, (PyObject *) want, "productions", false);
        ptr<ProductionsSet>(value);  // refuses a set whose constructor never ran
        // `assign` relies on the type tests above. This call is what makes bodies added to the set
        // part of the grammar; until then a set that `g[A]` made for a head without productions is
        // not even stored.
        g->assign(key, value);
        return 0;
    });
}

// Both grammar classes use this table; what differs between them is decided through `attributed()`
// and other virtual methods.
PyType_Slot grammar_slots[] = {
    {Py_mp_subscript, (void *) grammar_subscript},
    {Py_mp_ass_subscript, (void *) grammar_ass_subscript},
    {Py_tp_traverse, (void *) grammar_traverse},
    {Py_tp_clear, (void *) grammar_clear},
    {0, nullptr},
};

// The one argument `g` of the regularity tests and transformations.
nb::handle grammar_arg(nb::handle g) {
    // The type test has to come before `ptr`, which reads the instance as a Grammar. The result of
    // `ptr` is discarded: the call is there to refuse a grammar that was never constructed. The
    // same handle is returned so that the check can be nested in a call.
    check_instance(g, (PyObject *) grammar_type(), "g", false);
    ptr<Grammar>(g);
    return g;
}

// Text of the default end-of-input terminal, a single NUL character. It must be used with an
// explicit length of 1, since measuring it as a C string gives length 0.
const char *const nul_text = "\0";

// Python source of the exception class, executed at the end of the module's initialisation.
// `_check_symbol` is looked up in the module's globals when an exception is constructed. The
// message is formed at construction, so `str()` does not consult the symbol again, and `args`
// holds only the extra arguments, not the symbol.
nb::str exception_code() {
    return nb::str(
        "class SymbolNotPresentInGrammarException(Exception):\n"
        "    \"\"\"\n"
        "    Raised by Grammar.first and Grammar.follow for a symbol that the grammar does not\n"
        "    hold; str() gives \"Symbol <text> not present in grammar\".\n"
        "    \"\"\"\n"
        "\n"
        "    def __init__(self, symbol: 'tavrik.common.types.Symbol', *args: object) -> None:\n"
        "        \"\"\"`symbol` must be a Symbol (TypeError otherwise); `args` go to Exception.\"\"\"\n"
        "        _check_symbol(symbol)\n"
        "        super().__init__(*args)\n"
        "        self._msg = 'Symbol ' + str(symbol) + ' not present in grammar'\n"
        "\n"
        "    def __str__(self) -> str:\n"
        "        return self._msg\n"
        "\n"
        "SymbolNotPresentInGrammarException.__module__ = 'tavrik.grammar.grammar'\n");
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

// Order matters throughout: the types used by signatures and checks are imported first, each base
// class is bound before the class derived from it, and `_check_symbol` exists before the exception
// class that calls it.
NB_MODULE(grammar, m) {
    nb::module_::import_("tavrik.analysis.error");
    // Provides the Symbol, AST and ASTListView classes that the argument checks and the reductor
    // check compare against.
    nb::module_::import_("tavrik.common.types");

    nb::class_<Production> production(m, "Production", nb::type_slots(production_slots),
        "Production(head, production): one rule of a grammar, a head and the list of symbols\n"
        "it produces. An immutable value.\n\n"
        "Productions are equal when their heads and bodies are equal symbol by symbol, never\n"
        "equal to anything else, and cannot be ordered. The hash and str() are those of its\n"
        "text, such as \"A -> a B\" (symbol texts only, flags aside).");
    def_init(production, "def __init__(self, head: tavrik.common.types.Symbol, production: list[tavrik.common.types.Symbol]) -> None",
             sig("__init__", "head", "production"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The production is built as a local value, so when a check throws, the
                 // instance's storage has not been touched.
                 Production p = build_production(a[0], a[1]);  // every check first
                 // The host has allocated raw storage only, so the object is constructed in place.
                 // `inst_ptr` is used because `ptr` refuses an instance that is not constructed
                 // yet.
                 new (nb::inst_ptr<Production>(self)) Production(std::move(p));
                 return nb::object();
             },
             "Makes the production head -> production; the list is kept, not copied, and must not\n"
             "change afterwards.\n\n"
             "Raises TypeError when `production` is not exactly a list of Symbols or a symbol has\n"
             "no text, and ValueError \"head can't be a terminal symbol\".");
    production.def_prop_ro("head", [](const Production &p) { return p.head; }, nb::sig("def head(self) -> tavrik.common.types.Symbol"),
                           "The head, a non-terminal Symbol.")
        .def_prop_ro("production", [](const Production &p) { return p.body; }, nb::sig("def production(self) -> list[tavrik.common.types.Symbol]"),
                     "The body: the list given to the constructor itself, not a copy.")
        .def_prop_ro("id", [](const Production &p) { return make_str(p.text()); },
                     "The production's text: the head's text, \" -> \" and the body's texts joined by\n"
                     "blanks.")
        .def("__str__", [](const Production &p) { return make_str(p.text()); }, "The production's text.")
        .def("__repr__", [](const Production &p) { return make_str(p.text()); }, "The production's text.");

    nb::class_<ProductionsSet> productions_set(m, "ProductionsSet", nb::type_slots(set_slots),
        "The distinct bodies of one head of a Grammar, as g[head] hands them out.\n\n"
        "ps += (X, Y) adds the body X Y (exactly a tuple of Symbols: TypeError otherwise) unless\n"
        "a body with the same symbol texts is already there, and returns the set, so that\n"
        "g[A] += (X, Y) adds the production A -> X Y to g. Bodies are never removed. Sets\n"
        "compare by identity.");
    def_init(productions_set, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<ProductionsSet>(self)) ProductionsSet();
        return nb::object();
    }, "An empty set.");
    productions_set.def_prop_ro("productions", [](const ProductionsSet &ps) { return set_productions(ps); },
                                nb::sig("def productions(self) -> list[list[tavrik.common.types.Symbol]]"),
                                "A new list of copies of the bodies, in the order they were added.");

    // Naming ProductionsSet as the base makes the Python class a subclass: `productions` is
    // inherited, and the base has to be bound already at this point.
    nb::class_<AttributedProductionsSet, ProductionsSet> attributed_set(m, "AttributedProductionsSet",
                                                                        nb::type_slots(attributed_set_slots),
        "The bodies of one head of an AttributedGrammar, each with its reductor.\n\n"
        "ps += ((X, Y), reductor) adds the body with its reductor and returns the set. The\n"
        "pair must be exactly a tuple of two (TypeError, ValueError), the body exactly a tuple\n"
        "of Symbols, and the reductor's first parameter annotated ASTListView and its return\n"
        "annotated AST, the classes themselves (ValueError \"Invalid signature for second item\n"
        "of tuple, reduction must have annotation (List[AST]) -> AST\"; postponed annotations,\n"
        "which are texts, fail too). Adding a body again replaces its reductor.");
    // Needs its own constructor: the inherited one would build a plain ProductionsSet in storage
    // meant for the derived object, and `attributed_set_iadd` would then work on the wrong type.
    def_init(attributed_set, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<AttributedProductionsSet>(self)) AttributedProductionsSet();
        return nb::object();
    }, "An empty set.");

    nb::class_<Grammar> grammar(m, "Grammar", nb::type_slots(grammar_slots),
        "Grammar(start_symbol, end_symbol='\\x00'): a context-free grammar, built production by\n"
        "production.\n\n"
        "g[A] += (X, Y) adds the production A -> X Y. g[A] returns A's ProductionsSet (a new one,\n"
        "not stored, when A has none) and g[A] = ps registers the body last added to ps;\n"
        "both raise TypeError for an A that is not a Symbol and ValueError \"head can't be a\n"
        "terminal symbol\". A registration records the body's symbols as terminals or\n"
        "non-terminals (at most one epsilon terminal: ValueError \"Only can exists one epsilon\n"
        "symbol\"; an epsilon production has that terminal as its body) and drops the FIRST and\n"
        "FOLLOW sets computed so far. del g[A] raises NotImplementedError. Grammars compare by\n"
        "identity; `id` identifies their content.");
    def_init(grammar, "def __init__(self, start_symbol: tavrik.common.types.Symbol, end_symbol: str | None = '\\x00') -> None",
             sig_opt("__init__", 1, "start_symbol", "end_symbol"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // An omitted argument arrives as a null handle, which is different from None.
                 // `Grammar(S)` gets the NUL text, `Grammar(S, None)` keeps None, and `Grammar(S,
                 // "$")` keeps "$".
                 nb::object end = a[1].ptr() ? nb::borrow(a[1]) : nb::object(make_str(std::string_view(nul_text, 1)));
                 // Must precede `as_symbol` below, which takes the type for granted.
                 check_instance(a[0], (PyObject *) symbol_type(), "start_symbol", false);
                 // The last argument allows None, which AttributedGrammar's constructor does not.
                 check_str(end, "end_symbol", true);
                 if (as_symbol(a[0]).terminal) raise_value("start_symbol can't be terminal");
                 if (!end.is_none()) utf8(end);  // an unencodable text fails before anything is built
                 Grammar *g = new (nb::inst_ptr<Grammar>(self)) Grammar();
                 // `init` has to run at once on the fresh object: `start_id()` and `end_id()` are
                 // fixed at 0 and 1, so these two symbols must be numbered before any production
                 // brings in others.
                 g->init(a[0], end);
                 return nb::object();
             },
             "A grammar without productions whose end-of-input terminal is Symbol(end_symbol, True).\n\n"
             "Raises TypeError for a `start_symbol` that is not a Symbol or an `end_symbol` that is\n"
             "neither exactly a str nor None, and ValueError \"start_symbol can't be terminal\".");
    // `symbol_object` returns a bare handle; `borrow` takes a reference of its own, so the symbol
    // stays alive even if the grammar goes away.
    grammar.def_prop_ro("start_symbol", [](Grammar &g) { return nb::borrow(g.symbol_object(g.start_id())); },
                        nb::sig("def start_symbol(self) -> tavrik.common.types.Symbol"), "The start symbol.")
        .def_prop_ro("end_symbol", [](Grammar &g) { return nb::borrow(g.symbol_object(g.end_id())); },
                     nb::sig("def end_symbol(self) -> tavrik.common.types.Symbol"), "The end-of-input terminal.")
        .def_prop_ro("terminals", [](Grammar &g) { return g.symbols_object(0); },
                     nb::sig("def terminals(self) -> set[tavrik.common.types.Symbol]"),
                     "A new set: the end-of-input terminal and every terminal of a body.")
        .def_prop_ro("non_terminals", [](Grammar &g) { return g.symbols_object(1); },
                     nb::sig("def non_terminals(self) -> set[tavrik.common.types.Symbol]"),
                     "A new set: the start symbol, every head and every non-terminal of a body.")
        .def_prop_ro("symbols", [](Grammar &g) { return g.symbols_object(2); },
                     nb::sig("def symbols(self) -> set[tavrik.common.types.Symbol]"),
                     "A new set of the symbols that first() and follow() accept: the start symbol, the\n"
                     "end-of-input terminal and every symbol of a body (a head that occurs in no body\n"
                     "is not among them).")
        .def_prop_ro("productions", [](Grammar &g) { return g.productions_object(); },
                     nb::sig("def productions(self) -> set[Production]"),
                     "A new set of every Production added. Made on first read after a change.")
        .def_prop_ro("id", [](Grammar &g) { return make_str(g.identity()); },
                     "The grammar's identity: the SHA-256 hex digest of a canonical text of its start\n"
                     "symbol, productions and symbols. Grammars of equal content have equal ids;\n"
                     "computed anew on each read.");
    // Calls the library implementation directly, not `grammar_first`. An override that calls
    // `super().first(...)` therefore ends here instead of being sent back to itself.
    def_method(grammar, "first",
               "def first(self, production: list[tavrik.common.types.Symbol]) -> set[tavrik.common.types.Symbol]",
               sig("first", "production"),
               [](nb::handle self, const nb::handle *a) -> nb::object { return ptr<Grammar>(self)->first_impl(a[0]); },
               Receiver::Built,
               "A new set of the terminals, other than the epsilon terminal, that can begin a string\n"
               "derived from the symbol list `production`; when every symbol of the list derives\n"
               "the empty string (always for the empty list), the set also holds the grammar's\n"
               "epsilon terminal, or None in its place in a grammar without one. A symbol derives\n"
               "the empty string through the epsilon terminal or an empty body (g[A] =\n"
               "ProductionsSet() adds one), so None also stands in sets of non-empty lists.\n\n"
               "The FIRST sets are computed when needed and kept until a production is added.\n"
               "Raises SymbolNotPresentInGrammarException for a symbol outside `symbols`, TypeError\n"
               "when `production` is not exactly a list, KeyError naming a non-terminal without\n"
               "productions. A subclass may override it; the library's own calls reach the\n"
               "override.");
    // Unlike `first`, the host object is passed along too, because FOLLOW may have to be computed
    // through an overridden `first`, which can be reached only through that object.
    def_method(grammar, "follow",
               "def follow(self, symbol: tavrik.common.types.Symbol) -> set[tavrik.common.types.Symbol]",
               sig("follow", "symbol"),
               [](nb::handle self, const nb::handle *a) -> nb::object { return ptr<Grammar>(self)->follow_impl(self, a[0]); },
               Receiver::Built,
               "The terminals that can follow `symbol`: the grammar's own set, not a copy (do not\n"
               "change it; adding a production empties it).\n\n"
               "The FOLLOW sets are computed when needed and kept until a production is added.\n"
               "Raises SymbolNotPresentInGrammarException for a symbol outside `symbols`, KeyError\n"
               "for the end-of-input terminal, and the errors of first(). A subclass may override\n"
               "it; the library's own calls reach the override.");
    // Also the direct implementation; library code that must honour an override goes through
    // `grammar_to_dict`.
    def_method(grammar, "to_dict", "def to_dict(self) -> dict[str, typing.Any]", sig0("to_dict"),
               [](nb::handle self, const nb::handle *) -> nb::object { return ptr<Grammar>(self)->to_dict_impl(); },
               Receiver::Built,
               "A new plain dict of the grammar: \"terminals\" and \"non-terminals\" (lists of texts),\n"
               "\"start\" (a text), \"productions\" (each head's text to its bodies, lists of texts)\n"
               "and, when there is an epsilon terminal, \"epsilon\" (its text). Flags are not kept.\n"
               "A subclass may override it (the result must be a dict or None).");
    def_static(grammar, "IsLeftRegular", "def IsLeftRegular(g: Grammar) -> bool", sig("IsLeftRegular", "g"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   // `grammar_arg` has to run inside `as_grammar`, so that the conversion sees
                   // only an instance already tested.
                   return nb::bool_(is_left_regular(as_grammar(grammar_arg(a[0]))));
               },
               "Whether every body of `g` has at most two symbols, a two-symbol body being a\n"
               "non-terminal followed by a terminal. TypeError for a `g` that is not a Grammar.");
    // The mirror of the left test: S -> a S with S -> a passes here and fails there, because its
    // two-symbol body begins with the terminal.
    def_static(grammar, "IsRightRegular", "def IsRightRegular(g: Grammar) -> bool", sig("IsRightRegular", "g"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   return nb::bool_(is_right_regular(as_grammar(grammar_arg(a[0]))));
               },
               "Whether every body of `g` has at most two symbols, a two-symbol body being a\n"
               "terminal followed by a non-terminal. TypeError for a `g` that is not a Grammar.");
    def_static(grammar, "IsRegular", "def IsRegular(g: Grammar) -> bool", sig("IsRegular", "g"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   Grammar &g = as_grammar(grammar_arg(a[0]));
                   // One direction must hold for the whole grammar. With S -> a T and T -> S b,
                   // the first body fails the left test and the second fails the right one, so the
                   // answer is False although each body alone would suit one of them.
                   return nb::bool_(is_left_regular(g) || is_right_regular(g));
               },
               "IsLeftRegular(g) or IsRightRegular(g). TypeError for a `g` that is not a Grammar.");
    // For a start symbol S the result begins with S' -> S as production 0, so production 3 of `g`
    // is production 4 of the new grammar; code that maps between the two has to allow for this
    // shift.
    def_static(grammar, "AugmentGrammar", "def AugmentGrammar(g: Grammar) -> Grammar", sig("AugmentGrammar", "g"),
               [](nb::handle, const nb::handle *a) -> nb::object { return augment_grammar(grammar_arg(a[0])); },
               "A new Grammar whose start symbol is the old start text followed by an apostrophe,\n"
               "with the production new start -> old start first, then every production of `g`,\n"
               "and `g`'s end-of-input terminal. Reductors are not carried over. TypeError for a `g`\n"
               "that is not a Grammar, or whose start symbol has no text.");
    // A -> a B c becomes A -> c B a. A left-regular body such as A -> B a becomes A -> a B, which
    // is right-regular.
    def_static(grammar, "Reverse", "def Reverse(g: Grammar) -> Grammar", sig("Reverse", "g"),
               [](nb::handle, const nb::handle *a) -> nb::object { return reverse_grammar(grammar_arg(a[0])); },
               "A new Grammar of the reversed language: every body of `g` reversed, the same start\n"
               "symbol, and the default end-of-input terminal (not `g`'s). Reductors are not\n"
               "carried over. TypeError for a `g` that is not a Grammar.");

    // Subclassing Grammar lets every function that takes a Grammar accept this class too,
    // including the static tests and transformations.
    nb::class_<AttributedGrammar, Grammar> attributed(m, "AttributedGrammar", nb::type_slots(grammar_slots),
        "AttributedGrammar(start_symbol, end_symbol='\\x00'): a Grammar whose productions carry\n"
        "reductors.\n\n"
        "g[A] += ((X, Y), reductor) adds the production A -> X Y with its reductor, a callable\n"
        "`(view: ASTListView) -> AST` that receives the nodes of X and Y and returns the node\n"
        "that replaces them (the checks: AttributedProductionsSet). g[A] returns an\n"
        "AttributedProductionsSet, and g[A] = ps refuses a plain ProductionsSet.\n"
        "Sholvar.build_parser_from_attributed makes a parser that calls the reductors.");
    def_init(attributed, "def __init__(self, start_symbol: tavrik.common.types.Symbol, end_symbol: str = '\\x00') -> None",
             sig_opt("__init__", 1, "start_symbol", "end_symbol"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // As in Grammar's constructor, null means omitted. An explicit None stays None
                 // here and is refused by `check_str` below.
                 nb::object end = a[1].ptr() ? nb::borrow(a[1]) : nb::object(make_str(std::string_view(nul_text, 1)));
                 check_instance(a[0], (PyObject *) symbol_type(), "start_symbol", false);
                 check_str(end, "end_symbol", false);
                 if (as_symbol(a[0]).terminal) raise_value("start_symbol can't be terminal");
                 // No None test is needed, since `check_str` has already refused it.
                 utf8(end);  // an unencodable text fails before anything is built
                 // The derived class has to be constructed here: its `attributed()` answers true,
                 // which is what makes `grammar_ass_subscript` insist on sets with reductors.
                 AttributedGrammar *g = new (nb::inst_ptr<AttributedGrammar>(self)) AttributedGrammar();
                 g->init(a[0], end);
                 return nb::object();
             },
             "An attributed grammar without productions; as Grammar(), except that `end_symbol`\n"
             "must be exactly a str (None raises TypeError).");
    def_method(attributed, "get_reductor",
               "def get_reductor(self, production: Production) -> "
               "typing.Callable[[tavrik.common.types.ASTListView], tavrik.common.types.AST]",
               sig("get_reductor", "production"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The last argument lets None through, so the implementation must cope with
                   // both a Production and None.
                   check_instance(a[0], (PyObject *) production_type(), "production", true);
                   // The direct implementation again: `super().get_reductor(p)` in a subclass ends
                   // here, while parser construction goes through `grammar_get_reductor` to reach
                   // the override.
                   return ptr<AttributedGrammar>(self)->get_reductor_impl(a[0]);
               },
               Receiver::Built,
               "The reductor registered for a production equal to `production`.\n\n"
               "Raises KeyError (carrying the production) when there is none, TypeError for anything\n"
               "but a Production. A subclass may override it; parser construction reaches the\n"
               "override.");

    // This and the three functions after it are module-level forms of the static methods, with the
    // same checks and the same implementations, so the two forms cannot give different results.
    def_function(m, "_augment_grammar", "def _augment_grammar(g: Grammar) -> Grammar", sig("_augment_grammar", "g"),
                 [](nb::handle, const nb::handle *a) -> nb::object { return augment_grammar(grammar_arg(a[0])); });
    def_function(m, "_reverse_grammar", "def _reverse_grammar(g: Grammar) -> Grammar", sig("_reverse_grammar", "g"),
                 [](nb::handle, const nb::handle *a) -> nb::object { return reverse_grammar(grammar_arg(a[0])); });
    def_function(m, "_is_left_regular", "def _is_left_regular(g: Grammar) -> bool", sig("_is_left_regular", "g"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     return nb::bool_(is_left_regular(as_grammar(grammar_arg(a[0]))));
                 });
    def_function(m, "_is_right_regular", "def _is_right_regular(g: Grammar) -> bool", sig("_is_right_regular", "g"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     return nb::bool_(is_right_regular(as_grammar(grammar_arg(a[0]))));
                 });

    // Gives the Python-written exception class the same Symbol test, with the same error, as the
    // C++ bindings use.
    def_function(m, "_check_symbol", "def _check_symbol(symbol: tavrik.common.types.Symbol) -> None", sig("_check_symbol", "symbol"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     check_instance(a[0], (PyObject *) symbol_type(), "symbol", false);
                     // An empty object stands for a Python None result here, as in the
                     // constructors above.
                     return nb::object();
                 });
    // Running the source in the module's own dict makes the class a module attribute and makes
    // that dict the globals of its methods, which is how `__init__` finds `_check_symbol`.
    nb::exec(exception_code(), m.attr("__dict__"));
    // Must follow the `exec` that creates the class. It hands the class to the C++ side, so that
    // `raise_symbol_not_present` raises the same type that Python code imports and catches.
    set_symbol_not_present_type(m.attr("SymbolNotPresentInGrammarException"));
}
