// Host bindings of the core value types: Symbol, AST, ErrorAST, Token, ASTListView.
#include "common/ast.hpp"
#include "common/binder.hpp"
#include "common/lean_instance.hpp"

#include <algorithm>
#include <typeinfo>

namespace TAVRIK_NS {
namespace {

// ----- Symbol ---------------------------------------------------------------------------------

PyObject *symbol_richcompare(PyObject *a, PyObject *b, int op) {
    // For an ordering such as `a < b` the host then tries the other operand and, failing that,
    // raises its own TypeError.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return slot_guard<PyObject *>(nullptr, [&] {
        // Anything that is not a symbol is simply unequal; the other operand is never asked.
        bool eq = is_symbol(a) && is_symbol(b) && as_symbol(a) == as_symbol(b);
        // One expression answers both operators: for unequal symbols `==` gives (true == false),
        // so False, and `!=` gives (false == false), so True.
        return PyBool_FromLong((op == Py_EQ) == eq);
    });
}

// Reads the hash stored at construction. Equal symbols have the same hash text and so the same
// hash, as dict and set lookups need.
Py_hash_t symbol_hash(PyObject *self) {
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<Symbol>(self)->hash); });
}

// The two slots belong together: a host type that defines comparison without a hash becomes
// unhashable.
PyType_Slot symbol_slots[] = {
    {Py_tp_richcompare, (void *) symbol_richcompare},
    {Py_tp_hash, (void *) symbol_hash},
    {0, nullptr},
};

// ----- nodes ----------------------------------------------------------------------------------

// The host objects a node holds, by its kind.
template <class F>
void visit_node_refs(AST &n, F &&f) {
    // Both ast_traverse and ast_clear go through here. A host object added to a node kind must be
    // added here too, or the collector cannot find and break cycles through it.
    f(n.symbol);
    if (n.kind == NodeKind::Error) f(static_cast<ErrorAST &>(n).errors);
    else if (n.kind == NodeKind::Token) {
        f(static_cast<Token &>(n).text);
        f(static_cast<Token &>(n).type);
    }
}

// Also written for Token and ErrorAST objects, which is why the references are chosen by the
// node's kind and not by the static type.
int ast_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    // Until ast_init_slot or another constructor has finished, the fields may not exist yet, so
    // there is nothing to visit.
    if (((InstHeader *) self)->state != inst_state_ready) return 0;
    int r = 0;
    visit_node_refs(*ptr<AST>(self), [&](nb::handle h) {
        // Py_VISIT cannot be used here, since its return would leave only the lambda. The first
        // non-zero result is kept in `r` instead, and it stops the later visits, as the
        // collector's protocol asks.
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

int ast_clear(PyObject *self) {
    if (((InstHeader *) self)->state != inst_state_ready) return 0;
    // None is stored instead of null so that a getter reached after the clear, such as
    // ast_get_symbol, still finds an object to return.
    visit_node_refs(*ptr<AST>(self), [](nb::object &o) { o = nb::none(); });
    return 0;
}


// The printed text of a node is its symbol's; a node without a symbol has none.
std::string node_text(const AST &n, const char *slot) {
    // Two cases raise a TypeError: a node without a symbol, here, and a symbol without text, in
    // printed(). `slot` completes the message, for example "cannot print the repr of a node whose
    // symbol is None".
    Symbol *s = n.sym();
    if (!s) raise_type(std::string("cannot print ") + slot + " of a node whose symbol is None");
    return s->printed();
}

// AST.__init__ can run on an instance of a derived node class (host subclasses call the
// base constructor directly): the C++ object made must be the one of the instance's
// bound class, or later calls would treat it as the wrong type.
AST *construct_node(nb::pointer_and_handle<AST> self) {
    // The bound classes' type records are compared by address: comparing type_info objects
    // across shared objects compares their names.
    static const std::type_info *ast_ti = &nb::type_info(nb::handle((PyObject *) bound_type<AST>()));
    // These records are looked up once, on the first call, and then kept, so all three classes
    // must be bound before the first node is built through this path.
    static const std::type_info *token_ti = &nb::type_info(nb::handle((PyObject *) bound_type<Token>()));
    static const std::type_info *error_ti = &nb::type_info(nb::handle((PyObject *) bound_type<ErrorAST>()));
    // The match is by exact address with no fallback to a base, so a new bound node class needs
    // its own branch below or its instances end in the type error.
    const std::type_info *ti = &nb::type_info(Py_TYPE(self.h.ptr()));
    void *mem = self.p;
    if (ti == ast_ti) return new (mem) AST();
    if (ti == token_ti) return new (mem) Token();
    if (ti == error_ti) return new (mem) ErrorAST();
    raise_type("AST.__init__() cannot initialize a " + pytype_name(self.h) + " object");
}

// Checks shared by the node constructors, in their documented order.
struct NodeArgs {
    int32_t line, column;
};

// Only converts; the sign is left to check_sign so that callers can put their type checks in
// between. With both values bad, the error is the one for `line`.
NodeArgs node_position(nb::handle line, nb::handle column) {
    NodeArgs a;
    a.line = to_int32(line, "line");
    a.column = to_int32(column, "column");
    return a;
}

// A node keeps its symbol and reads it directly later, so a symbol of a host subclass whose
// constructor never ran the Symbol constructor is refused here, while it is at hand.
void check_node_symbol(nb::handle symbol) {
    // The last argument lets None through, as the next line relies on: a node may have no symbol.
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", true);
    // The result is dropped; the call is made only for the refusal it gives.
    if (!symbol.is_none()) ptr<Symbol>(symbol);
}

// Zero is accepted for both values; line -1 with column 0 raises.
void check_sign(const NodeArgs &a) {
    if (a.line < 0 || a.column < 0) raise_value("line and column must be non-negative values");
}

// AST's constructor and field reads run for every node a reductor builds, so they are raw
// slots (a bound function would add its own argument dispatch to each call).
int ast_init_slot(PyObject *self, PyObject *args, PyObject *kwargs) {
    // Positions are converted first, then the symbol is checked, then the sign. So a wrong symbol
    // together with line -1 gives the TypeError, not the ValueError. Nothing is written to the
    // instance until all checks have passed.
    return slot_guard<int>(-1, [&] {
        static constexpr auto s = sig("__init__", "symbol", "line", "column");
        auto a = bind(s, args, kwargs);
        NodeArgs p = node_position(a[1], a[2]);
        check_node_symbol(a[0]);
        check_sign(p);
        auto *h = (InstHeader *) self;
        // Constructing over a live node would overwrite its references without releasing them, so
        // a second __init__ is refused. The argument checks come before this, so a second call
        // with bad arguments reports those instead.
        if (h->state == inst_state_ready) raise_type(pytype_name(self) + " object is already initialized");
        AST *n = construct_node({nb::inst_ptr<AST>(self), self});
        ast_init_fields(*n, a[0], p.line, p.column);
        // Set only after the fields are filled, because ast_traverse and ast_clear read them as
        // soon as the state says ready.
        h->state = inst_state_ready;
        h->destruct = 1;
        return 0;
    });
}

// The caller of a getter owns what it returns, hence the new reference. ptr is called inside
// slot_guard, so an exception it throws becomes a host error and a null result.
PyObject *ast_get_symbol(PyObject *self, void *) {
    return slot_guard<PyObject *>(nullptr, [&] { return Py_NewRef(ptr<AST>(self)->symbol.ptr()); });
}
PyObject *ast_get_line(PyObject *self, void *) {
    return slot_guard<PyObject *>(nullptr, [&] { return PyLong_FromLong(ptr<AST>(self)->line); });
}
PyObject *ast_get_column(PyObject *self, void *) {
    return slot_guard<PyObject *>(nullptr, [&] { return PyLong_FromLong(ptr<AST>(self)->column); });
}
PyObject *ast_get_is_error(PyObject *self, void *) {
    return slot_guard<PyObject *>(nullptr, [&] { return PyBool_FromLong(ptr<AST>(self)->is_error); });
}

// The third entry of each row is the setter; it is null, so assigning to any of these attributes
// raises AttributeError.
PyGetSetDef ast_getset[] = {
    {"symbol", ast_get_symbol, nullptr, "The node's grammar symbol, or None.", nullptr},
    {"line", ast_get_line, nullptr, "The line of the node in the source text.", nullptr},
    {"column", ast_get_column, nullptr, "The column of the node in the source text.", nullptr},
    {"is_error", ast_get_is_error, nullptr, "True for an ErrorAST, False for every other node.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot ast_slots[] = {
    {Py_tp_new, (void *) lean_new<AST>},
    {Py_tp_dealloc, (void *) lean_dealloc<AST>},
    {Py_tp_init, (void *) ast_init_slot},
    {Py_tp_getset, (void *) ast_getset},
    {Py_tp_traverse, (void *) ast_traverse},
    {Py_tp_clear, (void *) ast_clear},
    {0, nullptr},
};

// ----- ASTListView ----------------------------------------------------------------------------

Py_ssize_t view_length(PyObject *self) {
    return slot_guard<Py_ssize_t>(-1, [&] { return (Py_ssize_t) ptr<ASTListView>(self)->size(); });
}

// Reached through the sequence protocol, for instance by PySeqIter; `view[i]` in host code goes to
// view_subscript, since the mapping slot is tried first. A null from item() passes through
// Py_XNewRef unchanged.
PyObject *view_item(PyObject *self, Py_ssize_t i) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * { return Py_XNewRef(ptr<ASTListView>(self)->item(i)); });
}

PyObject *view_subscript(PyObject *self, PyObject *key) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        Py_ssize_t i;
        if (PyLong_CheckExact(key)) {
            i = PyLong_AsSsize_t(key);
            // -1 is both a real index and the error return, so the error flag decides. For
            // view[-1] no error is set and -1 goes on to item(); 2**70 sets an overflow error,
            // which is swapped for the largest index. -2**70 takes the same path and is just as
            // far out of range.
            if (i == -1 && PyErr_Occurred()) {  // beyond any index: simply out of range
                PyErr_Clear();
                i = PY_SSIZE_T_MAX;
            }
        } else {
            // Takes any object with `__index__`, so True works as 1. A slice has none, and the
            // TypeError raised for it is passed on.
            nb::object idx = nb::steal(PyNumber_Index(key));
            if (!idx.ptr()) raise_current();
            i = PyNumber_AsSsize_t(idx.ptr(), nullptr);  // clipped, so huge indices are just out of range
        }
        return Py_XNewRef(ptr<ASTListView>(self)->item(i));
    });
}

// Iteration over a view of the library's own class reads the window directly and ends
// without raising IndexError; a host subclass iterates through its own indexing, as the
// host's sequence iteration does.
struct ViewIterator {
    PyObject_HEAD
    PyObject *view;  // null once exhausted
    // Index of the item to yield next. The window is read afresh at each step, so this is a
    // position in whatever the view shows at that moment.
    Py_ssize_t next;
};

// Filled in when the module loads; view_iter needs it to allocate.
PyTypeObject *view_iterator_type = nullptr;

PyObject *view_iter(PyObject *self) {
    // The test is for the exact type, so a subclass that overrides `__getitem__` has its override
    // used for iteration too.
    if (Py_TYPE(self) != bound_type<ASTListView>()) return PySeqIter_New(self);
    auto *it = PyObject_GC_New(ViewIterator, view_iterator_type);
    if (!it) return nullptr;
    // PyObject_GC_New leaves the fields uninitialized. Both must be set before the object is
    // tracked, because from then on the collector may call view_iterator_traverse, which reads
    // `view`.
    it->view = Py_NewRef(self);
    it->next = 0;
    PyObject_GC_Track(it);
    return (PyObject *) it;
}

PyObject *view_iterator_next(PyObject *self) {
    auto *it = (ViewIterator *) self;
    // Null without an error set is how an iterator tells the host that it has ended.
    if (!it->view) return nullptr;
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        // With false, an index past the end comes back as null and no IndexError is raised.
        PyObject *item = ptr<ASTListView>(it->view)->item(it->next, false);
        if (!item) {
            // Dropping the view makes the end permanent: even if the view later shows more nodes,
            // this iterator yields nothing further. It also releases the view early.
            Py_CLEAR(it->view);
            return nullptr;
        }
        ++it->next;
        return Py_NewRef(item);
    });
}

// With 3 nodes and one already yielded the hint is 2; an exhausted iterator gives 0. If the view
// has shrunk to 1 node while `next` is 3, the difference is -2 and max turns it into 0. The size
// is cast to a signed type first, since an unsigned subtraction would wrap. There is no slot_guard
// here, so the state is tested before ptr is called.
PyObject *view_iterator_length_hint(PyObject *self, PyObject *) {
    auto *it = (ViewIterator *) self;
    Py_ssize_t left = 0;
    if (it->view && ((InstHeader *) it->view)->state == inst_state_ready)
        left = std::max<Py_ssize_t>(0, (Py_ssize_t) ptr<ASTListView>(it->view)->size() - it->next);
    return PyLong_FromSsize_t(left);
}

int view_iterator_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((ViewIterator *) self)->view);
    return 0;
}

// A cleared iterator behaves like an exhausted one: the next step ends it and the length hint is
// 0.
int view_iterator_clear(PyObject *self) {
    Py_CLEAR(((ViewIterator *) self)->view);
    return 0;
}

// The order matters. Untracking comes first, so that the collector cannot visit an object being
// torn down. The type is read beforehand because the object's memory is gone after
// PyObject_GC_Del, and it is released last, since each instance of a heap type holds a reference
// to it.
void view_iterator_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((ViewIterator *) self)->view);
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

// The host asks for this hint when it builds a list from an iterator, to size the list in advance.
PyMethodDef view_iterator_methods[] = {
    {"__length_hint__", view_iterator_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot view_iterator_slots[] = {
    {Py_tp_iter, (void *) PyObject_SelfIter},
    {Py_tp_iternext, (void *) view_iterator_next},
    {Py_tp_traverse, (void *) view_iterator_traverse},
    {Py_tp_clear, (void *) view_iterator_clear},
    {Py_tp_dealloc, (void *) view_iterator_dealloc},
    {Py_tp_methods, (void *) view_iterator_methods},
    {0, nullptr},
};

// Instantiation from host code is disallowed, which leaves view_iter as the place where iterators
// are made, with both fields set.
PyType_Spec view_iterator_spec = {
    "tavrik.common.types.ASTListViewIterator", sizeof(ViewIterator), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, view_iterator_slots,
};

int view_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<ASTListView>(self)->data.ptr());
    return 0;
}

int view_clear(PyObject *self) {
    if (nb::inst_ready(self)) {
        auto *v = nb::inst_ptr<ASTListView>(self);
        // The bounds are reset together with the list, so that the window does not go on naming
        // positions in a list that is no longer held.
        v->data = nb::none();
        v->start = v->end = 0;
    }
    return 0;
}

// Length and indexing are given for both the sequence and the mapping protocol: `view[key]` uses
// the mapping slot, while PySequence_GetItem and PySeqIter use the sequence one.
PyType_Slot view_slots[] = {
    {Py_sq_length, (void *) view_length},
    {Py_mp_length, (void *) view_length},
    {Py_sq_item, (void *) view_item},
    {Py_mp_subscript, (void *) view_subscript},
    {Py_tp_iter, (void *) view_iter},
    {Py_tp_traverse, (void *) view_traverse},
    {Py_tp_clear, (void *) view_clear},
    {0, nullptr},
};

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(types, m) {
    configure_runtime();
    // Imported for its effect alone, the result being dropped; if the import fails, so does
    // loading this module.
    nb::module_::import_("tavrik.analysis.error");
    token_type_base();  // fails to load without the token-type enumeration

    nb::class_<Symbol> symbol(m, "Symbol", nb::type_slots(symbol_slots),
        "A grammar symbol: a text (or None) with a terminal flag and an epsilon flag. Immutable.\n\n"
        "Two symbols are equal when their texts and both flags are equal; a symbol never equals\n"
        "anything else, and symbols cannot be ordered. The hash (a SHA-256 of the text and\n"
        "flags) is computed once, when the symbol is made. str() and repr() give the text and\n"
        "raise TypeError for a symbol without text.");
    def_init(symbol, "def __init__(self, symbol: str | None, is_terminal: bool = False, is_epsilon: bool = False) -> None",
             sig_opt("__init__", 1, "symbol", "is_terminal", "is_epsilon"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // An optional argument that was not given arrives as a null handle and counts as
                 // False. The truth tests run before the text is checked, so an error from a
                 // flag's `__bool__` wins over a bad `symbol`.
                 bool terminal = a[1].ptr() ? truthy(a[1]) : false;
                 bool epsilon = a[2].ptr() ? truthy(a[2]) : false;
                 check_str(a[0], "symbol", true);
                 std::optional<std::string_view> text;
                 if (!a[0].is_none()) text = utf8(a[0]);
                 // The constructor copies the text, so the view need not outlive this call. It
                 // also enforces the epsilon rule, which therefore comes after the type check:
                 // Symbol(5, False, True) raises TypeError.
                 new (nb::inst_ptr<Symbol>(self)) Symbol(text, terminal, epsilon);
                 return nb::object();
             },
             "Makes a symbol; the flags are taken by their truth value.\n\n"
             "Raises TypeError when `symbol` is neither exactly a str nor None (a text-valued enum\n"
             "member is refused), and ValueError when `is_epsilon` is set without `is_terminal`.");
    symbol.def_prop_ro("symbol", [](const Symbol &s) { return s.py_text(); }, nb::sig("def symbol(self) -> str | None"),
                       "The symbol's text, or None.")
        .def_prop_ro("is_terminal", [](const Symbol &s) { return s.terminal; }, "Whether the symbol is a terminal.")
        .def_prop_ro("is_epsilon", [](const Symbol &s) { return s.epsilon; },
                     "Whether the symbol is an epsilon terminal (it stands for the empty string).")
        .def("__str__", [](const Symbol &s) { return make_str(s.printed()); },
             "The symbol's text; TypeError for a symbol without text.")
        .def("__repr__", [](const Symbol &s) {
            // Tested here and not left to printed(), whose message names `__str__`.
            if (!s.has_text) raise_type("__repr__ returned non-string (type NoneType)");
            return make_str(s.text);
        }, "The symbol's text; TypeError for a symbol without text.");

    // No def_init follows for this class: its constructor is ast_init_slot, installed through
    // ast_slots.
    nb::class_<AST> ast(m, "AST", nb::type_slots(ast_slots),
        "AST(symbol, line, column): base of the syntax-tree nodes.\n\n"
        "A node has a symbol (a Symbol or None), a line and a column (non-negative 32-bit\n"
        "integers) and an error flag. Subclass it for node kinds of your own, calling this\n"
        "constructor first; override children() in a kind that has children. Nodes compare and\n"
        "hash by identity. str() and repr() give the symbol's text.\n\n"
        "The constructor raises TypeError for a symbol that is not a Symbol, TypeError or\n"
        "OverflowError for a line or column that is not a 32-bit integer, and ValueError\n"
        "\"line and column must be non-negative values\".");
    def_method(ast, "children", "def children(self) -> list[AST]", sig0("children"),
               [](nb::handle self, const nb::handle *) -> nb::object { return ptr<AST>(self)->children_impl(); },
               Receiver::Built,
               "The node's child nodes, leftmost first.\n\n"
               "The base raises NotImplementedError: node kinds with children override it, and the\n"
               "library's own calls reach the override (which may return a list or None). A Token\n"
               "returns a new empty list.");
    ast.def("__str__", [](const AST &n) { return make_str(node_text(n, "the text")); },
            "The text of the node's symbol; TypeError when there is none.")
        .def("__repr__", [](const AST &n) { return make_str(node_text(n, "the repr")); },
             "The text of the node's symbol; TypeError when there is none.");

    nb::class_<ErrorAST, AST> error_ast(m, "ErrorAST",
        "A node that a reductor returns for erroneous input, carrying the Error values that\n"
        "explain it. After the reduction the parser adds those errors to its own `errors` and\n"
        "parsing goes on as usual. `is_error` is True; the errors have no accessor.");
    def_init(error_ast,
             "def __init__(self, symbol: Symbol | None, line: int, column: int, errors: set[tavrik.analysis.error.Error]) -> None",
             sig("__init__", "symbol", "line", "column", "errors"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The checks run as position, symbol, `errors`, sign. A list for `errors`
                 // together with line -1 therefore raises TypeError. The node is constructed only
                 // after all of them.
                 NodeArgs p = node_position(a[1], a[2]);
                 check_node_symbol(a[0]);
                 check_set(a[3], "errors", true);
                 check_sign(p);
                 ErrorAST *n = new (nb::inst_ptr<ErrorAST>(self)) ErrorAST();
                 ast_init_fields(*n, a[0], p.line, p.column);
                 n->is_error = true;
                 // Takes a reference to the caller's own set, so errors the caller adds to it
                 // later are seen through the node.
                 n->errors = nb::borrow(a[3]);
                 return nb::object();
             },
             "Makes an error node holding `errors`, the set itself (not a copy).\n\n"
             "Raises TypeError when `errors` is not exactly a set (None is let through, but the\n"
             "parser then fails with TypeError when it reduces to the node), and the errors of\n"
             "AST's constructor.");

    nb::class_<Token, AST> token(m, "Token",
        "A leaf node made by a lexer: the matched text and its token type, besides the symbol\n"
        "and position of an AST. children() returns a new empty list. str() gives the text of\n"
        "the symbol, not the token's own text.");
    def_init(token,
             "def __init__(self, text: str | None, type_: tavrik.common.enums.TokenType, symbol: Symbol | None, "
             "line: int, column: int) -> None",
             sig("__init__", "text", "type_", "symbol", "line", "column"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The order of checks is not that of the parameters: position first, then text,
                 // symbol and type, and the sign last. A bad `line` is thus reported before a bad
                 // `text`.
                 NodeArgs p = node_position(a[3], a[4]);
                 check_str(a[0], "text", true);
                 check_node_symbol(a[2]);
                 // The class of the value is tested, so a member of an enumeration passes while
                 // the enumeration class itself does not: its own type is a metaclass. The test
                 // can fail with a host error, which comes back as -1 and is passed on instead of
                 // being read as a yes.
                 int sub = PyObject_IsSubclass((PyObject *) Py_TYPE(a[1].ptr()), token_type_base().ptr());
                 if (sub < 0) raise_current();
                 if (!sub) raise_value("type_ parameter must be a subclass of TokenType");
                 check_sign(p);
                 Token *t = new (nb::inst_ptr<Token>(self)) Token();
                 ast_init_fields(*t, a[2], p.line, p.column);
                 t->text = nb::borrow(a[0]);
                 t->type = nb::borrow(a[1]);
                 return nb::object();
             },
             "Makes a token.\n\n"
             "Raises TypeError for a `text` that is neither exactly a str nor None, ValueError\n"
             "\"type_ parameter must be a subclass of TokenType\" for a `type_` that is not a member\n"
             "of a TokenType enumeration, and the errors of AST's constructor.");
    token.def_prop_ro("text", [](const Token &t) { return t.text; }, nb::sig("def text(self) -> str | None"),
                      "The matched text, or None.")
        .def_prop_ro("type", [](const Token &t) { return t.type; }, nb::sig("def type(self) -> tavrik.common.enums.TokenType"),
                     "The token type, a member of a TokenType enumeration.");

    // Created once per load and kept in the global for view_iter; a failure here ends the load
    // with the host's error.
    view_iterator_type = (PyTypeObject *) PyType_FromSpec(&view_iterator_spec);
    if (!view_iterator_type) raise_current();
    nb::class_<ASTListView> view(m, "ASTListView", nb::type_slots(view_slots),
        "The nodes of a production's right-hand side, as a reductor receives them.\n\n"
        "len(view) is their number, view[i] the i-th node, leftmost first (an index outside\n"
        "0 <= i < len(view), negative ones included, raises IndexError \"ASTListView index out\n"
        "of range\"; slices are refused with TypeError), and iteration yields them in order.\n"
        "Items are typed AST: narrow them to your node classes with isinstance() or\n"
        "typing.cast(). A parser re-points its one view before every reductor call, so a view\n"
        "is valid only during that call: keep the nodes, not the view.");
    def_init(view, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<ASTListView>(self)) ASTListView();
        return nb::object();
    }, "An empty view (length 0); each parser makes its own.");
}
