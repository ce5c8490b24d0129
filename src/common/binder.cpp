#include "common/binder.hpp"

#include <cstring>
#include <vector>

using namespace nanobind::literals;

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
        PyTypeObject *tp = Py_TYPE(self.ptr());
        if (tp != d.self_type && !PyType_IsSubtype(tp, d.self_type)) check_self(self, d.self_type, d.func);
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

// `inspect.signature` of the library's functions. nanobind's function objects carry their
// signature only as text (`__nb_signature__`, what help() and the stubs show); inspect
// reads none of it and refuses them. The function, method and bound-method types get a
// `__signature__` property, which inspect consults first, built from that same text: the
// parameters as written (kinds from the `/`, `*`, `*args`, `**kwargs` markers), defaults
// evaluated as the literals they are written as, annotations kept as their texts (as with
// postponed annotations). A bound method's signature leaves out the receiver. A function
// whose signature text is not of that form (several overloads, defaults held apart) has
// none, as before (AttributeError, so inspect reports what it reported). Runs host code
// (the parser of the host's own syntax, inspect).
nb::object signature_from_text(nb::handle fn) {
    nb::object sigs = nb::steal(PyObject_GetAttrString(fn.ptr(), "__nb_signature__"));
    if (!sigs.ptr()) raise_current();
    if (!PyTuple_Check(sigs.ptr()) || PyTuple_GET_SIZE(sigs.ptr()) != 1) raise(PyExc_AttributeError, "__signature__");
    nb::handle entry = PyTuple_GET_ITEM(sigs.ptr(), 0);
    if (!PyTuple_Check(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) != 3 || PyTuple_GET_ITEM(entry.ptr(), 2) != Py_None ||
        !PyUnicode_Check(PyTuple_GET_ITEM(entry.ptr(), 0)))
        raise(PyExc_AttributeError, "__signature__");
    static nb::handle ast = nb::module_::import_("ast").release();
    static nb::handle inspect = nb::module_::import_("inspect").release();
    nb::object text = nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 0));
    nb::object tree = ast.attr("parse")(nb::str("{}: ...").format(text));
    nb::object node = tree.attr("body")[0];
    nb::object args = node.attr("args");
    nb::object Parameter = inspect.attr("Parameter");
    nb::object empty = Parameter.attr("empty");
    auto annotation = [&](nb::handle n) -> nb::object {
        return n.is_none() ? empty : nb::object(ast.attr("unparse")(n));
    };
    auto literal = [&](nb::handle n) -> nb::object { return ast.attr("literal_eval")(n); };
    nb::list params;
    auto add = [&](nb::handle a, const char *kind, nb::object default_) {
        params.append(Parameter(a.attr("arg"), Parameter.attr(kind), "default"_a = default_,
                                "annotation"_a = annotation(a.attr("annotation"))));
    };
    nb::list positional = nb::list(args.attr("posonlyargs"));
    size_t n_only = positional.size();
    for (nb::handle a : args.attr("args")) positional.append(a);
    nb::list defaults = nb::list(args.attr("defaults"));
    size_t first_default = positional.size() - defaults.size();
    for (size_t i = 0; i < positional.size(); ++i)
        add(positional[i], i < n_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD",
            i >= first_default ? literal(defaults[i - first_default]) : empty);
    if (!args.attr("vararg").is_none()) add(args.attr("vararg"), "VAR_POSITIONAL", empty);
    nb::list kwonly = nb::list(args.attr("kwonlyargs")), kw_defaults = nb::list(args.attr("kw_defaults"));
    for (size_t i = 0; i < kwonly.size(); ++i)
        add(kwonly[i], "KEYWORD_ONLY", kw_defaults[i].is_none() ? empty : literal(kw_defaults[i]));
    if (!args.attr("kwarg").is_none()) add(args.attr("kwarg"), "VAR_KEYWORD", empty);
    return inspect.attr("Signature")(params, "return_annotation"_a = annotation(node.attr("returns")));
}

// The signature of the function `func` called through an instance or a class: without its
// first parameter, the receiver. AttributeError where `func` has none this reader can take.
nb::object signature_without_receiver(nb::handle func) {
    nb::object sig;
    try {
        sig = signature_from_text(func);
    } catch (nb::python_error &) {
        raise(PyExc_AttributeError, "__signature__");
    }
    nb::list params = nb::list(sig.attr("parameters").attr("values")());
    if (params.size() == 0) raise(PyExc_AttributeError, "__signature__");
    nb::object rest = nb::steal(PyList_GetSlice(params.ptr(), 1, (Py_ssize_t) params.size()));
    if (!rest.ptr()) raise_current();
    return sig.attr("replace")("parameters"_a = rest);
}

// The property's getter; `closure` is non-null on the bound-method type.
PyObject *get_signature(PyObject *self, void *closure) noexcept {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!closure) {
            try {
                return signature_from_text(self).release().ptr();
            } catch (nb::python_error &) {  // a text this reader cannot take: no signature
                raise(PyExc_AttributeError, "__signature__");
            }
        }
        nb::object func = nb::steal(PyObject_GetAttrString(self, "__func__"));
        if (!func.ptr()) raise_current();
        return signature_without_receiver(func).release().ptr();
    });
}

void add_signature_property(PyTypeObject *tp, bool bound) {
    static PyGetSetDef defs[2] = {
        {"__signature__", get_signature, nullptr, nullptr, nullptr},
        {"__signature__", get_signature, nullptr, nullptr, (void *) 1},
    };
    if (PyDict_GetItemString(tp->tp_dict, "__signature__")) return;
    nb::object descr = nb::steal(PyDescr_NewGetSet(tp, &defs[bound ? 1 : 0]));
    if (!descr.ptr() || PyDict_SetItemString(tp->tp_dict, "__signature__", descr.ptr()) < 0) raise_current();
    PyType_Modified(tp);
}

// `inspect.signature` of the library's classes. inspect reads a class's signature from its
// `__init__` (a declared constructor, with the property above), except in the early 3.11
// releases of the interpreter (3.11.2 among them): their inspect gives up on a class that
// holds a built-in `__new__` of its own, as every bound class does. So the classes' metaclass
// answers `__signature__` for them, on every version alike: for a class whose own `__init__`
// is one of the library's functions, that function's signature without the receiver, read
// from the same text. The answer is a non-data descriptor of the metaclass, which the
// interpreter consults only when neither the class nor its bases hold a `__signature__`, so
// one that host code gives a class wins, and assigning one stores it in the class as usual.
// Any other class (a host subclass with a constructor of its own, a class whose constructor
// is a raw slot) gets AttributeError, and inspect goes its own way as before. Instances never
// see it. Runs host code (the parser of the host's own syntax, inspect).
PyObject *class_signature_get(PyObject *, PyObject *cls, PyObject *) noexcept {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        if (!cls || !PyType_Check(cls)) raise(PyExc_AttributeError, "__signature__");
        PyObject *init = PyDict_GetItemWithError(((PyTypeObject *) cls)->tp_dict, interned("__init__"));
        if (!init) {
            if (PyErr_Occurred()) raise_current();
            raise(PyExc_AttributeError, "__signature__");
        }
        if (std::strcmp(Py_TYPE(init)->tp_name, "nanobind.nb_method") != 0) raise(PyExc_AttributeError, "__signature__");
        return signature_without_receiver(nb::borrow(init)).release().ptr();
    });
}

void add_class_signature(PyTypeObject *meta) {
    static PyObject *descr = [] {
        static PyType_Slot slots[] = {{Py_tp_descr_get, (void *) class_signature_get}, {0, nullptr}};
        static PyType_Spec spec = {"tavrik._ClassSignature", sizeof(PyObject), 0, Py_TPFLAGS_DEFAULT, slots};
        nb::object tp = nb::steal(PyType_FromSpec(&spec));
        if (!tp.ptr()) raise_current();
        PyObject *d = PyObject_CallNoArgs(tp.ptr());
        if (!d) raise_current();
        return d;
    }();
    int has = PyDict_Contains(meta->tp_dict, interned("__signature__"));
    if (has < 0) raise_current();
    if (has) return;
    if (PyDict_SetItem(meta->tp_dict, interned("__signature__"), descr) < 0) raise_current();
    PyType_Modified(meta);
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

void class_signature_install(nb::handle cls) { add_class_signature(Py_TYPE(cls.ptr())); }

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
    // inspect.signature for the function and method types, and for the bound methods that a
    // method makes when read from an instance (their type is reached through one).
    add_signature_property(tp_fn, false);
    if (tp_fn->tp_descr_get) {
        nb::object bound = nb::steal(tp_fn->tp_descr_get(fn.ptr(), Py_None, nullptr));
        if (!bound.ptr()) raise_current();
        if (Py_TYPE(bound.ptr()) != tp_fn) add_signature_property(Py_TYPE(bound.ptr()), true);
    }
}

}  // namespace tavrik
