#include "common/binder.hpp"

#include <cstring>
#include <vector>

namespace TAVRIK_NS {

namespace {

// The head of nanobind 2.9's function object (its internal nb_func), mirrored field for
// field: the call entry is replaced, and the function's data record follows the head.
struct FuncHeader {
    PyObject_VAR_HEAD
    vectorcallfunc vectorcall;
    uint32_t max_nargs;
    bool complex_call;
    bool doc_uniform;
};
static_assert(sizeof(FuncHeader) == sizeof(PyVarObject) + sizeof(void *) + 8);

// The operation behind a function object made by def_method / def_static / def_function:
// the first capture slot of the function's data record points at its heap-held thunk,
// whose first member is the OpData.
const OpData &data_of(PyObject *fn) {
    auto *record = (nb::detail::func_data_prelim<0> *) ((char *) fn + sizeof(FuncHeader));
    return *(const OpData *) record->capture[0];
}

PyObject *run(const OpData &d, PyObject *const *args, size_t nargs, PyObject *kwnames) {
    nb::handle self;
    if (d.self_type) {
        if (nargs == 0)
            raise_type(std::string("descriptor '") + d.func + "' of '" + d.self_type->tp_name +
                       "' object needs an argument");
        self = args[0];
        ++args;
        --nargs;
        if (Py_TYPE(self.ptr()) != d.self_type) check_self(self, d.self_type, d.func);
        auto *h = (InstHeader *) self.ptr();
        if (d.init) {
            if (h->state == inst_state_ready) raise_type(pytype_name(self) + " object is already initialized");
        } else if (h->state != inst_state_ready && !d.any_receiver) {
            raise_not_initialized(self);
        }
    }
    nb::handle bound[op_max_params];
    const nb::handle *in = bound;
    static_assert(sizeof(nb::handle) == sizeof(PyObject *));
    if (nargs == d.n && !kwnames && d.n > 0) in = (const nb::handle *) args;  // every parameter given by position
    else if (d.n == 0) bind_none_impl(d.func, nargs, kwnames && PyTuple_GET_SIZE(kwnames) > 0);
    else bind_vector_impl(d.func, d.names.data(), d.n, d.required, args, nargs, kwnames, bound);
    nb::object r = d.body(self, in);
    if (d.init) {
        auto *h = (InstHeader *) self.ptr();
        h->state = inst_state_ready;
        h->destruct = 1;
    }
    if (!r.ptr()) return Py_NewRef(Py_None);
    return r.release().ptr();
}

}  // namespace

PyObject *op_vectorcall(PyObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    const OpData &d = data_of(fn);
    return slot_guard<PyObject *>(nullptr, [&] { return run(d, args, PyVectorcall_NARGS(nargsf), kwnames); });
}

nb::object op_call(const OpData &d, nb::handle self, PyObject *args, PyObject *kwargs) {
    // The vector form of the call: receiver, positional arguments, keyword values.
    std::vector<PyObject *> vec;
    if (self.ptr()) vec.push_back(self.ptr());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) vec.push_back(PyTuple_GET_ITEM(args, i));
    size_t nargs = vec.size();
    nb::object kwnames;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = nb::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
        if (!kwnames.ptr()) raise_current();
        PyObject *key, *value;
        Py_ssize_t pos = 0, j = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.ptr(), j++, Py_NewRef(key));
            vec.push_back(value);
        }
    }
    PyObject *r = run(d, vec.data(), nargs, kwnames.ptr());
    return nb::steal(r);
}

void op_install(nb::handle fn) {
    // One nanobind function of one overload: its record is the one data_of reads.
    const char *tp = fn.ptr() ? Py_TYPE(fn.ptr())->tp_name : "";
    bool nanobind_function = std::strcmp(tp, "nanobind.nb_func") == 0 || std::strcmp(tp, "nanobind.nb_method") == 0;
    if (!nanobind_function || Py_SIZE(fn.ptr()) != 1)
        raise(PyExc_SystemError, "op_install: not a nanobind function of one overload");
    ((FuncHeader *) fn.ptr())->vectorcall = op_vectorcall;
    // The interpreter caches the lookup of `obj.method` at the call site (and calls the
    // function without a bound-method object) only for method descriptors whose type is
    // immutable; nanobind's method type is created without that flag although nothing ever
    // sets an attribute on it. Marking it immutable lets every call of a declared method
    // take the cached path. (Setting attributes on the method type itself, which no code
    // does, is refused from then on.)
    PyTypeObject *tp_fn = Py_TYPE(fn.ptr());
    if ((tp_fn->tp_flags & Py_TPFLAGS_METHOD_DESCRIPTOR) && !(tp_fn->tp_flags & Py_TPFLAGS_IMMUTABLETYPE))
        tp_fn->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
}

}  // namespace tavrik
