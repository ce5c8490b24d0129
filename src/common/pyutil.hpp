// Shared host-boundary helpers: argument binding with the host's wrong-call texts, the
// argument type tests, 32-bit integer conversion and raising host exceptions from C++.
//
// Every host-visible operation binds its arguments through `bind` and tests them with the
// `check_*` helpers, so the texts below exist exactly once in the code base.
#pragma once

#include "common/ns.hpp"

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>


namespace TAVRIK_NS {
namespace nb = nanobind;

// ---------------------------------------------------------------------------------------------
// Raising host exceptions. All of them set the host error indicator and throw
// nb::python_error, which nanobind turns back into the host exception unchanged.
// ---------------------------------------------------------------------------------------------
[[noreturn]] void raise(PyObject *exc_type, const std::string &msg);
[[noreturn]] void raise_obj(PyObject *exc_type, nb::handle arg);  // exception whose single arg is `arg`
[[noreturn]] void raise_empty(PyObject *exc_type);                 // exception without message
[[noreturn]] void raise_current();                                 // propagate the pending host error
[[noreturn]] inline void raise_type(const std::string &msg) { raise(PyExc_TypeError, msg); }
[[noreturn]] inline void raise_value(const std::string &msg) { raise(PyExc_ValueError, msg); }

// Runs `f` inside a raw type slot: C++ exceptions become host exceptions and the slot's
// failure value is returned.
template <typename R, typename F>
R slot_guard(R failure, F &&f) noexcept {
    try {
        return f();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return failure;
}

// ---------------------------------------------------------------------------------------------
// Argument binding
// ---------------------------------------------------------------------------------------------

// Signature of a host-visible operation: the name used in wrong-call texts, the parameter
// names in order and how many leading parameters are required.
template <size_t N>
struct Sig {
    const char *func;
    std::array<const char *, N> params;
    size_t required = N;
};

template <typename... Names>
constexpr auto sig(const char *func, Names... names) {
    return Sig<sizeof...(Names)>{func, {names...}, sizeof...(Names)};
}
template <typename... Names>
constexpr auto sig_opt(const char *func, size_t required, Names... names) {
    return Sig<sizeof...(Names)>{func, {names...}, required};
}

void bind_impl(const char *func, const char *const *names, size_t n, size_t required,
               PyObject *args, PyObject *kwargs, nb::handle *out);

// Binds `args`/`kwargs` to the parameters of `s`; an optional parameter that was not given
// is a null handle. Raises the host's wrong-call type errors.
template <size_t N>
std::array<nb::handle, N> bind(const Sig<N> &s, const nb::args &args, const nb::kwargs &kwargs) {
    std::array<nb::handle, N> out{};
    bind_impl(s.func, s.params.data(), N, s.required, args.ptr(), kwargs.ptr(), out.data());
    return out;
}
template <size_t N>
std::array<nb::handle, N> bind(const Sig<N> &s, PyObject *args, PyObject *kwargs) {
    std::array<nb::handle, N> out{};
    bind_impl(s.func, s.params.data(), N, s.required, args, kwargs, out.data());
    return out;
}

// The same for the vectorcall convention: `nargs` positional arguments, then the values of
// the keywords named in `kwnames` (a tuple, or null).
void bind_vector_impl(const char *func, const char *const *names, size_t n, size_t required,
                      PyObject *const *args, size_t nargs, PyObject *kwnames, nb::handle *out);

// For operations that take no arguments at all.
void bind_none(const char *func, const nb::args &args, const nb::kwargs &kwargs);
// Its checks alone: `npos` positional arguments given, keywords given or not.
void bind_none_impl(const char *func, size_t npos, bool keywords);

// ---------------------------------------------------------------------------------------------
// Type tests
// ---------------------------------------------------------------------------------------------

// The name under which a value's type is reported: the full dotted name of a class bound by
// the library ("tavrik.common.types.Symbol"), otherwise the type's own name ("int",
// "NoneType", or the bare name of a class written in host code).
std::string pytype_name(nb::handle value);
std::string type_name_of_type(PyTypeObject *tp);

// "Argument '{param}' has incorrect type (expected {expected}, got {type of value})".
[[noreturn]] void raise_arg_type(const char *param, std::string_view expected, nb::handle value);
// "Expected {expected}, got {type of value}": a value (often a result of a host override)
// of the wrong type.
[[noreturn]] void raise_expected(std::string_view expected, nb::handle value);
// "Cannot convert {type of value} to {expected}".
[[noreturn]] void raise_cannot_convert(nb::handle value, PyTypeObject *expected);

// Exactly the host type (no subclass); None accepted when `none_ok`.
void check_exact(nb::handle value, PyTypeObject *tp, const char *param, bool none_ok);
inline void check_str(nb::handle v, const char *param, bool none_ok = false) {
    check_exact(v, &PyUnicode_Type, param, none_ok);
}
inline void check_list(nb::handle v, const char *param, bool none_ok = false) {
    check_exact(v, &PyList_Type, param, none_ok);
}
inline void check_tuple(nb::handle v, const char *param, bool none_ok = false) {
    check_exact(v, &PyTuple_Type, param, none_ok);
}
inline void check_set(nb::handle v, const char *param, bool none_ok = false) {
    check_exact(v, &PySet_Type, param, none_ok);
}
inline void check_dict(nb::handle v, const char *param, bool none_ok = false) {
    check_exact(v, &PyDict_Type, param, none_ok);
}

// The host type bound to the C++ class T (the module that binds T must be loaded).
template <typename T>
PyTypeObject *bound_type() {
    static PyTypeObject *tp = nullptr;
    if (!tp) {
        tp = (PyTypeObject *) nb::type<T>().ptr();
        if (!tp) raise(PyExc_ImportError, "a tavrik extension type is used before its module was loaded");
    }
    return tp;
}

// An instance of `tp` or of a subclass; None accepted when `none_ok`. (An instance of a host
// subclass whose __init__ never ran the library constructor passes: use `ptr<T>` to reach
// its C++ object, which refuses it.)
void check_instance(nb::handle value, nb::handle tp, const char *param, bool none_ok);

template <typename T>
void check_instance(nb::handle value, const char *param, bool none_ok) {
    PyTypeObject *tp = bound_type<T>();
    if (Py_TYPE(value.ptr()) == tp) return;  // the common case, without a call
    check_instance(value, nb::handle((PyObject *) tp), param, none_ok);
}

// The C++ object of a bound instance whose type has already been tested. A host subclass
// instance whose constructor never ran the library constructor is refused.
// The instance header of nanobind 2.9 (its internal nb_inst), mirrored field for field so
// that the hot paths read an instance's state and C++ object without calling into the
// nanobind runtime.
struct InstHeader {
    PyObject_HEAD
    int32_t offset;
    uint32_t state : 2;
    uint32_t direct : 1;
    uint32_t internal : 1;
    uint32_t destruct : 1;
    uint32_t cpp_delete : 1;
    uint32_t clear_keep_alive : 1;
    uint32_t intrusive : 1;
    uint32_t unused : 24;
};
static_assert(sizeof(InstHeader) == sizeof(PyObject) + 2 * sizeof(uint32_t));
constexpr uint32_t inst_state_ready = 2;

[[noreturn]] void raise_not_initialized(nb::handle value);

template <typename T>
T *ptr(nb::handle value) {
    auto *h = (const InstHeader *) value.ptr();
    if (h->state != inst_state_ready) raise_not_initialized(value);
    void *p = (char *) value.ptr() + h->offset;
    if (!h->direct) p = *(void **) p;
    return (T *) p;
}

// Host integer conversion to a signed 32-bit value: bool and int directly, floats
// truncated, other objects through __int__ / __index__; outside the 32-bit range
// "value too large to convert to int"; no conversion: the argument type error.
int32_t to_int32(nb::handle value, const char *param);
// The range step of to_int32 alone, for a value that already is an int: whether it fits a
// signed 32-bit value (stored in `out`); errors of the conversion propagate.
bool fits_int32(nb::handle num, int32_t &out);
// The same, with "value too large to convert to int" when it does not fit.
int32_t int_to_int32(nb::handle num);
// The conversion step of to_int32 alone (an int, without the range test), for operations
// that test the range after their other arguments.
nb::object to_host_int(nb::handle value, const char *param);

// Raises RecursionError when little of the current thread's C stack is left. Library code
// that calls host code which calls the library again (an override that builds a parser, a
// reductor that parses) nests C++ frames that the host's recursion limit does not count;
// the entry points where such cycles come back into the library call this first.
void check_c_stack();

// Truth value of any object (propagates a failing __bool__).
bool truthy(nb::handle value);

// UTF-8 view of an exact text; raises the host's encoding error for unencodable texts.
// An ASCII text is its own UTF-8: its characters are read in place (the common case of ids
// and symbols, looked at many times per operation); anything else goes through the host.
std::string_view utf8_slow(nb::handle text);
inline std::string_view utf8(nb::handle text) {
    PyObject *o = text.ptr();
    if (PyUnicode_Check(o) && PyUnicode_IS_COMPACT_ASCII(o))
        return std::string_view((const char *) (((PyASCIIObject *) o) + 1), (size_t) PyUnicode_GET_LENGTH(o));
    return utf8_slow(text);
}

// Text of any object's str(); propagates errors.
std::string str_of(nb::handle value);

// Text of format(cls, "") (the printed form of a class in messages: its metaclass's
// `__format__`); propagates errors. Runs host code.
std::string printed_class(nb::handle cls);

// The host's `a == b` as a truth value; propagates errors. Runs host code (`__eq__`).
inline bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r;
}

// The host's isinstance(value, cls); propagates errors. Runs host code (`__instancecheck__`).
inline bool is_instance_of(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) raise_current();
    return r;
}

// Whether an object is an instance of the given type (or subclass), without errors.
inline bool is_instance(nb::handle value, nb::handle tp) {
    return PyObject_TypeCheck(value.ptr(), (PyTypeObject *) tp.ptr());
}

// Whether `tp` is a class bound from C++ (one of the library's own classes) rather than a
// class written in host code. Dispatchers call the C++ virtual operations of objects whose
// class is bound from C++ directly, and go through the host attributes otherwise, so that
// overrides written in host code are reached.
bool is_bound_class(PyTypeObject *tp);

// The dispatcher test built on it: whether `obj` (an instance of T or of a subclass) runs
// T's C++ virtual operations directly, its class being T itself (the fast case) or another
// class bound from C++.
template <typename T>
bool runs_cpp_virtuals(nb::handle obj) {
    PyTypeObject *tp = Py_TYPE(obj.ptr());
    return tp == bound_type<T>() || is_bound_class(tp);
}

// Calls `obj.<name>(args...)` through the host's attribute lookup. `name` is an interned
// text (see `interned`). Returns the new reference; raises the pending host error. Inline:
// the dispatchers of host overrides call it once per token or node.
inline nb::object call_method(nb::handle obj, PyObject *name, std::initializer_list<PyObject *> args = {}) {
    // stack[0] is spare room that vectorcall may use (PY_VECTORCALL_ARGUMENTS_OFFSET), then
    // the receiver, then the arguments.
    PyObject *stack[9];
    const size_t n = 1 + args.size();
    if (n > 8) raise(PyExc_SystemError, "call_method: too many arguments");
    stack[1] = obj.ptr();
    size_t i = 2;
    for (PyObject *a : args) stack[i++] = a;
    PyObject *r = PyObject_VectorcallMethod(name, stack + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

// The receiver of a method bound with an `nb::handle self` parameter: an instance of `tp`
// (or of a subclass), else the host's TypeError for a method called on a foreign object.
void check_self(nb::handle self, PyTypeObject *tp, const char *method);

// An interned text that lives for the whole process (for attribute names).
PyObject *interned(const char *text);

// The host's inspect.signature, and the marker of a parameter or result without annotation
// (inspect.Parameter.empty, the same object as inspect.Signature.empty); kept for the
// process, for the operations that check the annotations of registered callables.
nb::handle inspect_signature();
nb::handle inspect_empty();

// ---------------------------------------------------------------------------------------------
// Garbage collection for bound classes that hold host objects. T provides
//   void gc_visit(F &&f);   // f(nb::handle) for each held object (F may be a std::function)
//   void gc_clear();        // drop the held objects
// and the class is bound with nb::type_slots(gc_slots<T>).
// ---------------------------------------------------------------------------------------------
template <typename T>
int gc_traverse_slot(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    int r = 0;
    nb::inst_ptr<T>(self)->gc_visit([&](nb::handle h) {
        if (r == 0 && h.ptr()) r = visit(h.ptr(), arg);
    });
    return r;
}

template <typename T>
int gc_clear_slot(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->gc_clear();
    return 0;
}

template <typename T>
inline PyType_Slot gc_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse_slot<T>},
    {Py_tp_clear, (void *) gc_clear_slot<T>},
    {0, nullptr},
};

// Settings of the nanobind runtime that every module of the package shares; each module
// calls this when it loads. The package keeps objects for the life of the process: the
// regular-expression engine's shared parser, lexer, walker and context, the notation's
// symbols, and the handles through which the modules reach one another's types and
// functions, held from C++ where the interpreter's finalization does not release them.
// nanobind lists every instance, type and function still alive when the interpreter has
// finished as "leaked", so it would print those objects at every exit of every build,
// and a reader takes the list for a failure. Its report is off: it cannot tell kept state
// from a leak. Leaks are caught elsewhere: LeakSanitizer in the sanitizer pass of the tests
// fails the run on memory that the C++ code loses, and the tests check the reference counts
// of what operations hand back.
inline void configure_runtime() { nb::set_leak_warnings(false); }

// Builds a Python str from UTF-8 bytes.
// A host text of UTF-8 bytes. A failure keeps the host's own exception (MemoryError for a text
// too large, UnicodeDecodeError for bad bytes) rather than the binding library's generic one.
inline nb::str make_str(std::string_view s) {
    PyObject *o = PyUnicode_FromStringAndSize(s.data(), (Py_ssize_t) s.size());
    if (!o) raise_current();
    return nb::steal<nb::str>(o);
}

}  // namespace tavrik
