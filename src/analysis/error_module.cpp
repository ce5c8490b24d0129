// Host bindings of the diagnostics: Error and its kinds.
#include "analysis/error.hpp"

#include "common/binder.hpp"
#include "common/hashing.hpp"
#include "common/lean_instance.hpp"

#include <type_traits>
#include <typeinfo>

namespace TAVRIK_NS {
namespace {

// Supports == and != alone; for an ordering NotImplemented lets Python raise its usual TypeError.
// An operand that is not an Error gets a definite answer, False for == and True for !=.
PyObject *error_richcompare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    // equals can throw when a host comparison fails, and a C++ exception must not leave a slot
    // called from C. Null is the slot's failure value.
    return slot_guard<PyObject *>(nullptr, [&] {
        PyTypeObject *tp = bound_type<Error>();
        bool eq = false;
        if (PyObject_TypeCheck(a, tp) && PyObject_TypeCheck(b, tp))
            eq = ptr<Error>(a)->equals(*ptr<Error>(b));
        // For two equal diagnostics and !=, the inner test is false and eq is true, so the result
        // is False.
        return PyBool_FromLong((op == Py_EQ) == eq);
    });
}

// Reads the hash stored at construction, so no text is built here. CPython reserves -1 for failure
// in this slot.
Py_hash_t error_hash(PyObject *self) {
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<Error>(self)->hash); });
}

int error_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the type is reported even before
    // the C++ object exists.
    Py_VISIT(Py_TYPE(self));
    // Until the constructor has run, the memory holds no Error and its fields must not be read.
    // The collector can meet an instance in that state.
    if (((InstHeader *) self)->state != inst_state_ready) return 0;
    Error *e = ptr<Error>(self);
    Py_VISIT(e->type.ptr());
    Py_VISIT(e->msg.ptr());
    // The downcast is valid only for a RuntimeError, and has_trace is the sign of one. The same
    // slots serve the other kinds, which have no such field.
    if (e->has_trace) Py_VISIT(static_cast<RuntimeError *>(e)->stack_trace.ptr());
    return 0;
}

int error_clear(PyObject *self) {
    if (((InstHeader *) self)->state != inst_state_ready) return 0;
    // `msg` is left alone: the constructors admit an exact str or None there, and neither can be
    // part of a cycle. The other fields become None, not null, so a getter that runs later still
    // finds an object.
    Error *e = ptr<Error>(self);
    e->type = nb::none();  // a member may carry attributes that lead back here
    if (e->has_trace) static_cast<RuntimeError *>(e)->stack_trace = nb::none();
    return 0;
}

// Diagnostics are made in numbers (a lexer, a parser's recovery): instances are allocated
// without nanobind's address registry (see lean_instance.hpp).
PyType_Slot error_slots[] = {
    {Py_tp_new, (void *) lean_new<Error>},
    {Py_tp_dealloc, (void *) lean_dealloc<Error>},
    {Py_tp_richcompare, (void *) error_richcompare},
    {Py_tp_hash, (void *) error_hash},
    {Py_tp_traverse, (void *) error_traverse},
    {Py_tp_clear, (void *) error_clear},
    {0, nullptr},
};

std::string message_of(const Error &e) {
    nb::object kind = nb::steal(PyObject_Format(e.type.ptr(), nullptr));
    if (!kind.ptr()) raise_current();
    std::string s(utf8(kind));
    s += " ERROR at line " + std::to_string(e.line) + ", column " + std::to_string(e.column) + ": ";
    if (e.msg.is_none()) s += "None";
    else s += utf8(e.msg);
    return s;
}

// Printed text and repr are the `message` property as the object has it, so a subclass
// that redefines `message` changes both.
nb::object printed(nb::handle self, const char *slot) {
    nb::object m = self.attr("message");
    // A redefined `message` may return anything. If it returns 5, str() fails with "__str__
    // returned non-string (type int)".
    if (!PyUnicode_Check(m.ptr()))
        raise_type(std::string(slot) + " returned non-string (type " + pytype_name(m) + ")");
    return m;
}

// Error.__init__ can run on an instance of a kind class (host subclasses call the base
// constructor directly): the C++ object made must be the one of the instance's bound class.
Error *construct_error(nb::pointer_and_handle<Error> self, Error &&e) {
    const std::type_info &ti = nb::type_info(Py_TYPE(self.h.ptr()));
    void *mem = self.p;
    // The argument is a null pointer that is never read; its type alone selects the class to
    // construct.
    auto as = [&](auto *tag) {
        using K = std::remove_pointer_t<decltype(tag)>;
        K *k = new (mem) K();
        // Moves the shared Error part only, so a field that K adds keeps its default. A
        // RuntimeError made this way has None as its stack trace. The assignment also overwrites
        // has_trace with false, and if that stayed, the collector slots would skip the trace.
        static_cast<Error &>(*k) = std::move(e);
        k->has_trace = std::is_same_v<K, RuntimeError>;  // the assignment copied the plain value
        return static_cast<Error *>(k);
    };
    // typeid compares exact classes, so a bound class other than these five ends in the TypeError
    // below. A host subclass counts as the bound class it derives from.
    if (ti == typeid(Error)) return as((Error *) nullptr);
    if (ti == typeid(LexicalError)) return as((LexicalError *) nullptr);
    if (ti == typeid(SyntaxError)) return as((SyntaxError *) nullptr);
    if (ti == typeid(SemanticError)) return as((SemanticError *) nullptr);
    if (ti == typeid(RuntimeError)) return as((RuntimeError *) nullptr);
    raise_type("Error.__init__() cannot initialize a " + pytype_name(self.h) + " object");
}

// LexicalError, SyntaxError and SemanticError: (msg, line, column) with a fixed kind, whose
// enumeration member is looked up once, when the module loads.
template <typename Kind>
struct KindMember {
    // One pair exists for each Kind. The constructor lambda in bind_kind captures nothing and
    // reads them from here.
    static inline PyObject *member = nullptr;
    static inline const char *name = nullptr;
};

// Must run after Error is bound, because nanobind needs a registered base class. `member` is
// stored as a bare pointer and so has to outlive the module, as a string literal does.
template <typename Kind>
void bind_kind(nb::module_ &m, const char *name, const char *member, const char *doc) {
    // Releasing the reference keeps the member alive for the life of the process. A name the
    // enumeration lacks raises here and makes the import of the module fail.
    KindMember<Kind>::member = nb::object(error_type_enum().attr(member)).release().ptr();
    KindMember<Kind>::name = member;
    nb::class_<Kind, Error> cls(m, name, nb::type_slots(error_slots), doc);
    def_init(cls, "def __init__(self, msg: str | None, line: int, column: int) -> None",
             sig("__init__", "msg", "line", "column"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The order decides which error is seen when several arguments are wrong: line,
                 // then column, then `msg`.
                 int32_t line = to_int32(a[1], "line");
                 int32_t column = to_int32(a[2], "column");
                 check_str(a[0], "msg", true);
                 // Filled as a local first and moved into the instance last, so an exception while
                 // the hash is made leaves the instance unconstructed.
                 Kind k;
                 error_init_member(k, KindMember<Kind>::member, KindMember<Kind>::name, line, column, a[0]);
                 new (nb::inst_ptr<Kind>(self)) Kind(std::move(k));
                 return nb::object();
             },
             "Makes a diagnostic of this kind.\n\n"
             "Raises TypeError or OverflowError for a line or column that is not a 32-bit\n"
             "integer, and TypeError for a `msg` that is neither exactly a str nor None.");
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(error, m) {
    configure_runtime();
    error_type_enum();  // fails to load without the error-kind enumeration

    nb::class_<Error> error(m, "Error", nb::type_slots(error_slots),
        "A diagnostic: a problem found in the analysed input, with its kind, position and\n"
        "message. A value, not an exception: parsers, lexers and contexts collect them.\n\n"
        "Immutable. Two diagnostics are equal when kind, line, column and message are equal,\n"
        "whatever their classes (so equal ones collapse in a set); they cannot be ordered. The\n"
        "hash (a SHA-256 of the same four) is computed once, when the diagnostic is made.\n"
        "str() and repr() give `message`.");
    def_init(error, "def __init__(self, type_: tavrik.analysis.enums.ErrorType | str, line: int, column: int, msg: str | None) -> None",
             sig("__init__", "type_", "line", "column", "msg"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The numbers are converted before the kind is looked at, so a bad line is
                 // reported ahead of a bad `type_`.
                 int32_t line = to_int32(a[1], "line");
                 int32_t column = to_int32(a[2], "column");
                 check_str(a[3], "msg", true);
                 Error e;
                 // The kind is taken as given and not matched against the class: a host subclass
                 // of LexicalError that calls Error.__init__ with "SYNTAX" gets the kind SYNTAX.
                 error_init(e, a[0], line, column, a[3]);
                 // A plain placement new of Error would be wrong for an instance of a kind class:
                 // a RuntimeError's getter would then read a stack trace that was never
                 // constructed.
                 construct_error({nb::inst_ptr<Error>(self), self}, std::move(e));
                 return nb::object();
             },
             "Makes a diagnostic of the kind `type_`, an ErrorType member or its name.\n\n"
             "Raises TypeError or OverflowError for a line or column that is not a 32-bit integer,\n"
             "TypeError for a `msg` that is neither exactly a str nor None, ValueError \"type_ must\n"
             "be a member of ErrorType\" for a text that names no member, and TypeError with the\n"
             "same text for any other `type_`.");
    // These getters have no setters beside them, which keeps the stored hash in step with the
    // fields it was made from.
    error.def_prop_ro("type", [](const Error &e) { return e.type; }, nb::sig("def type(self) -> tavrik.analysis.enums.ErrorType"),
                      "The kind, an ErrorType member.")
        .def_prop_ro("line", [](const Error &e) { return e.line; }, "The line of the problem.")
        .def_prop_ro("column", [](const Error &e) { return e.column; }, "The column of the problem.")
        .def_prop_ro("message", [](const Error &e) { return make_str(message_of(e)); },
                     "The printed form: \"<KIND> ERROR at line <line>, column <column>: <msg>\".")
        .def("__str__", [](nb::handle self) { return printed(self, "__str__"); }, nb::sig("def __str__(self) -> str"),
             "The object's `message`.")
        .def("__repr__", [](nb::handle self) { return printed(self, "__repr__"); }, nb::sig("def __repr__(self) -> str"),
             "The object's `message`.");

    bind_kind<LexicalError>(m, "LexicalError", "LEXICAL",
                            "A diagnostic of the kind LEXICAL: text that no token pattern accepts, or a token\n"
                            "that a lexical rule refuses. LexicalError(msg, line, column).");
    bind_kind<SyntaxError>(m, "SyntaxError", "SYNTAX",
                           "A diagnostic of the kind SYNTAX, recorded by a parser for an unexpected token.\n"
                           "SyntaxError(msg, line, column). A plain value, unrelated to the builtin exception.");
    bind_kind<SemanticError>(m, "SemanticError", "SEMANTIC",
                             "A diagnostic of the kind SEMANTIC, recorded by an analysis in its Context.\n"
                             "SemanticError(msg, line, column).");

    // Static so that the constructor lambda can use it without a capture; the released reference
    // keeps the member alive.
    static PyObject *runtime_member = nb::object(error_type_enum().attr("RUNTIME")).release().ptr();
    nb::class_<RuntimeError, Error> runtime(m, "RuntimeError", nb::type_slots(error_slots),
        "A diagnostic of the kind RUNTIME, with a stack trace that takes no part in equality,\n"
        "hash or printed form. RuntimeError(stack_trace, line, column, msg). A plain value,\n"
        "unrelated to the builtin exception.");
    def_init(runtime, "def __init__(self, stack_trace: list[typing.Any] | None, line: int, column: int, msg: str | None) -> None",
             sig("__init__", "stack_trace", "line", "column", "msg"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 int32_t line = to_int32(a[1], "line");
                 int32_t column = to_int32(a[2], "column");
                 // Tested after both numbers and before `msg`, so a wrong trace is reported ahead
                 // of a wrong message.
                 check_list(a[0], "stack_trace", true);
                 check_str(a[3], "msg", true);
                 RuntimeError e;
                 error_init_member(e, runtime_member, "RUNTIME", line, column, a[3]);
                 // Shares the caller's list, so later changes to it show through the diagnostic.
                 // That cannot upset a set or dict holding it, since neither the hash nor equals
                 // reads the trace.
                 e.stack_trace = nb::borrow(a[0]);
                 // has_trace was set when `e` was constructed and carries over, so the collector
                 // visits the trace from here on.
                 new (nb::inst_ptr<RuntimeError>(self)) RuntimeError(std::move(e));
                 return nb::object();
             },
             "Makes a runtime diagnostic that keeps `stack_trace`, the list itself (not a copy).\n\n"
             "Raises TypeError or OverflowError for a line or column that is not a 32-bit integer,\n"
             "and TypeError for a `stack_trace` that is neither exactly a list nor None or a `msg`\n"
             "that is neither exactly a str nor None.");
    runtime.def_prop_ro("stack_trace", [](const RuntimeError &e) { return e.stack_trace; },
                        nb::sig("def stack_trace(self) -> list[typing.Any] | None"),
                        "The list given to the constructor, itself (or None).");
}
