#include "common/pyutil.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace TAVRIK_NS {

void raise(PyObject *exc_type, const std::string &msg) {
    // The whole text, a NUL character included (a message may quote any symbol).
    PyObject *text = PyUnicode_DecodeUTF8(msg.data(), (Py_ssize_t) msg.size(), "replace");
    if (text) {
        PyErr_SetObject(exc_type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

void raise_obj(PyObject *exc_type, nb::handle arg) {
    // A tuple argument would be unpacked into several args by the host; wrap it so the
    // exception's single argument is `arg` itself.
    PyObject *t = PyTuple_Pack(1, arg.ptr());
    if (!t) throw nb::python_error();
    PyErr_SetObject(exc_type, t);
    Py_DECREF(t);
    throw nb::python_error();
}

void raise_empty(PyObject *exc_type) {
    PyErr_SetNone(exc_type);
    throw nb::python_error();
}

void raise_current() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// ---------------------------------------------------------------------------------------------

static std::string plural(size_t n, const char *word) {
    std::string s = std::to_string(n) + " " + word;
    if (n != 1) s += "s";
    return s;
}

[[noreturn]] static void raise_count(const char *func, size_t required, size_t n, size_t given) {
    const char *how;
    size_t expected;
    if (given < required) {
        how = "at least";
        expected = required;
    } else {
        how = "at most";
        expected = n;
    }
    if (required == n) how = "exactly";
    raise_type(std::string(func) + "() takes " + how + " " +
               plural(expected, "positional argument") + " (" + std::to_string(given) + " given)");
}

// The parameter named by the keyword `key`, or n for none; the keyword errors of the host.
static size_t keyword_index(const char *func, const char *const *names, size_t n, PyObject *key) {
    if (!PyUnicode_Check(key)) raise_type(std::string(func) + "() keywords must be strings");
    Py_ssize_t klen;
    const char *k = PyUnicode_AsUTF8AndSize(key, &klen);
    if (!k) raise_current();
    for (size_t i = 0; i < n; ++i)
        if (std::strlen(names[i]) == (size_t) klen && std::memcmp(names[i], k, klen) == 0) return i;
    raise_type(std::string(func) + "() got an unexpected keyword argument '" + std::string(k, klen) + "'");
}

static void bind_keyword(const char *func, const char *const *names, size_t n, PyObject *key, PyObject *value,
                         nb::handle *out) {
    size_t idx = keyword_index(func, names, n, key);
    if (out[idx].ptr())
        raise_type(std::string(func) + "() got multiple values for keyword argument '" +
                   std::string(utf8(key)) + "'");
    out[idx] = value;
}

static void bind_finish(const char *func, size_t n, size_t required, nb::handle *out) {
    for (size_t i = 0; i < required; ++i)
        if (!out[i].ptr()) raise_count(func, required, n, i);
}

void bind_impl(const char *func, const char *const *names, size_t n, size_t required,
               PyObject *args, PyObject *kwargs, nb::handle *out) {
    size_t npos = args ? (size_t) PyTuple_GET_SIZE(args) : 0;
    if (npos > n) raise_count(func, required, n, npos);
    for (size_t i = 0; i < npos; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    for (size_t i = npos; i < n; ++i) out[i] = nb::handle();

    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(func, names, n, key, value, out);
    }
    bind_finish(func, n, required, out);
}

void bind_vector_impl(const char *func, const char *const *names, size_t n, size_t required,
                      PyObject *const *args, size_t nargs, PyObject *kwnames, nb::handle *out) {
    if (nargs > n) raise_count(func, required, n, nargs);
    for (size_t i = 0; i < nargs; ++i) out[i] = args[i];
    for (size_t i = nargs; i < n; ++i) out[i] = nb::handle();
    if (kwnames) {
        size_t nkw = (size_t) PyTuple_GET_SIZE(kwnames);
        for (size_t j = 0; j < nkw; ++j)
            bind_keyword(func, names, n, PyTuple_GET_ITEM(kwnames, j), args[nargs + j], out);
    }
    bind_finish(func, n, required, out);
}

void bind_none_impl(const char *func, size_t npos, bool keywords) {
    if (npos > 0)
        raise_type(std::string(func) + "() takes no arguments (" + std::to_string(npos) + " given)");
    if (keywords) raise_type(std::string(func) + "() takes no keyword arguments");
}

void bind_none(const char *func, const nb::args &args, const nb::kwargs &kwargs) {
    bind_none_impl(func, (size_t) PyTuple_GET_SIZE(args.ptr()), PyDict_GET_SIZE(kwargs.ptr()) > 0);
}

// ---------------------------------------------------------------------------------------------

// The library's classes are named "{module}.{qualname}" (their tp_name holds only the bare
// name); host types and classes written in host code, subclasses of library classes
// included, by their tp_name.
std::string type_name_of_type(PyTypeObject *tp) {
    nb::handle t((PyObject *) tp);
    if (nb::type_check(t) && nb::detail::nb_type_lookup(&nb::type_info(t)) == t.ptr()) {
        nb::object mod = nb::steal(PyObject_GetAttrString(t.ptr(), "__module__"));
        nb::object qual = nb::steal(PyObject_GetAttrString(t.ptr(), "__qualname__"));
        if (mod.ptr() && qual.ptr() && PyUnicode_Check(mod.ptr()) && PyUnicode_Check(qual.ptr())) {
            const char *m = PyUnicode_AsUTF8(mod.ptr()), *q = PyUnicode_AsUTF8(qual.ptr());
            if (m && q) return std::string(m) + "." + q;
        }
        PyErr_Clear();
    }
    return tp->tp_name;
}

std::string pytype_name(nb::handle value) { return type_name_of_type(Py_TYPE(value.ptr())); }

void raise_not_initialized(nb::handle value) { raise_type(pytype_name(value) + " object is not initialized"); }

void raise_arg_type(const char *param, std::string_view expected, nb::handle value) {
    raise_type(std::string("Argument '") + param + "' has incorrect type (expected " +
               std::string(expected) + ", got " + pytype_name(value) + ")");
}

void raise_expected(std::string_view expected, nb::handle value) {
    raise_type("Expected " + std::string(expected) + ", got " + pytype_name(value));
}

void raise_cannot_convert(nb::handle value, PyTypeObject *expected) {
    raise_type("Cannot convert " + pytype_name(value) + " to " + type_name_of_type(expected));
}

void check_exact(nb::handle value, PyTypeObject *tp, const char *param, bool none_ok) {
    if (Py_TYPE(value.ptr()) == tp) return;
    if (none_ok && value.is_none()) return;
    raise_arg_type(param, tp->tp_name, value);
}

void check_instance(nb::handle value, nb::handle tp, const char *param, bool none_ok) {
    if (PyObject_TypeCheck(value.ptr(), (PyTypeObject *) tp.ptr())) return;
    if (none_ok && value.is_none()) return;
    raise_arg_type(param, type_name_of_type((PyTypeObject *) tp.ptr()), value);
}

nb::object to_host_int(nb::handle value, const char *param) {
    PyObject *o = value.ptr();
    if (PyLong_Check(o)) return nb::borrow(value);
    PyNumberMethods *nbm = Py_TYPE(o)->tp_as_number;
    if (!nbm || !(nbm->nb_int || nbm->nb_index)) raise_arg_type(param, "int", value);
    const char *how = nbm->nb_int ? "__int__" : "__index__";
    PyObject *num = nbm->nb_int ? nbm->nb_int(o) : nbm->nb_index(o);
    if (!num) raise_current();
    if (!PyLong_Check(num)) {
        std::string got = pytype_name(num);  // the type of the result, as the host reports it
        Py_DECREF(num);
        raise_type(std::string(how) + " returned non-int (type " + got + ")");
    }
    return nb::steal(num);
}

bool fits_int32(nb::handle num, int32_t &out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) raise_current();
    if (overflow != 0 || v > INT32_MAX || v < INT32_MIN) return false;
    out = (int32_t) v;
    return true;
}

int32_t int_to_int32(nb::handle num) {
    int32_t v = 0;
    if (!fits_int32(num, v)) raise(PyExc_OverflowError, "value too large to convert to int");
    return v;
}

int32_t to_int32(nb::handle value, const char *param) { return int_to_int32(to_host_int(value, param)); }

namespace {
struct StackBounds {
    uintptr_t low = 0;      // lowest address of the thread's stack; 0 when unknown
    uintptr_t high = 0;     // just above its highest address
    uintptr_t reserve = 0;  // what must stay free below the current frame
};

StackBounds thread_stack_bounds() {
    StackBounds b;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return b;
    void *addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr && size) {
        b.low = (uintptr_t) addr;
        b.high = b.low + size;
        // A quarter of the stack, at most 2 MiB: enough for the deepest library call between
        // two checks, also in sanitizer builds, whose frames are several times larger.
        b.reserve = std::min<uintptr_t>(size / 4, (uintptr_t) 2 << 20);
    }
    pthread_attr_destroy(&attr);
    return b;
}
}  // namespace

void check_c_stack() {
    thread_local StackBounds bounds = thread_stack_bounds();
    if (!bounds.low) return;
    uintptr_t here = (uintptr_t) __builtin_frame_address(0);
    // Code running on a stack of its own (a coroutine library's) is not measured.
    if (here < bounds.low || here >= bounds.high) return;
    if (here < bounds.low + bounds.reserve) raise(PyExc_RecursionError, "maximum recursion depth exceeded");
}

bool truthy(nb::handle value) {
    int r = PyObject_IsTrue(value.ptr());
    if (r < 0) raise_current();
    return r == 1;
}

std::string_view utf8_slow(nb::handle text) {
    Py_ssize_t len;
    const char *s = PyUnicode_AsUTF8AndSize(text.ptr(), &len);
    if (!s) raise_current();
    return std::string_view(s, (size_t) len);
}

std::string str_of(nb::handle value) {
    PyObject *s = PyObject_Str(value.ptr());
    if (!s) raise_current();
    Py_ssize_t len;
    const char *c = PyUnicode_AsUTF8AndSize(s, &len);
    if (!c) {
        Py_DECREF(s);
        raise_current();
    }
    std::string out(c, (size_t) len);
    Py_DECREF(s);
    return out;
}

std::string printed_class(nb::handle cls) {
    nb::object s = nb::steal(PyObject_Format(cls.ptr(), nullptr));
    if (!s.ptr()) raise_current();
    return std::string(utf8(s));
}

static bool lookup_bound_class(PyTypeObject *tp) {
    if (!nb::type_check(nb::handle((PyObject *) tp))) return false;
    const std::type_info &ti = nb::type_info(nb::handle((PyObject *) tp));
    return nb::detail::nb_type_lookup(&ti) == (PyObject *) tp;
}

bool is_bound_class(PyTypeObject *tp) {
    // Dispatchers ask this on every call for host subclasses, so the answer is cached per
    // type. The key is the type's address together with its version tag: the host never
    // gives two types the same tag, so a type allocated where a freed one was is never
    // mistaken for it; a type without a valid tag is not cached.
    struct Entry {
        PyTypeObject *tp;
        unsigned int tag;
        bool bound;
    };
    // Under the interpreter lock every caller is serialised: a plain static table (a
    // thread-local one costs a runtime call per access from this shared library).
#ifdef Py_GIL_DISABLED
    thread_local
#else
    static
#endif
        Entry cache[64] = {};
    unsigned int tag = (tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? tp->tp_version_tag : 0;
    Entry &e = cache[((uintptr_t) tp >> 5) & 63];
    if (tag != 0 && e.tp == tp && e.tag == tag) return e.bound;
    bool bound = lookup_bound_class(tp);
    if (tag != 0) e = {tp, tag, bound};
    return bound;
}

void check_self(nb::handle self, PyTypeObject *tp, const char *method) {
    if (PyObject_TypeCheck(self.ptr(), tp)) return;
    raise_type(std::string("descriptor '") + method + "' requires a '" + tp->tp_name +
               "' object but received a '" + pytype_name(self) + "'");
}

PyObject *interned(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s) raise_current();
    return s;  // kept for the process's life: attribute names are looked up on every call
}

nb::handle inspect_signature() {
    static nb::handle f = nb::object(nb::module_::import_("inspect").attr("signature")).release();
    return f;
}

nb::handle inspect_empty() {
    static nb::handle e = nb::object(nb::module_::import_("inspect").attr("Parameter").attr("empty")).release();
    return e;
}

}  // namespace tavrik
