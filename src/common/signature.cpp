#include "common/signature.hpp"

namespace TAVRIK_NS {

bool annotation_compare(nb::handle annotation, nb::handle expected) { return equal(annotation, expected); }

namespace {

// Whether inspect would take `name` as it stands for a parameter: an identifier that is not
// a keyword (inspect refuses keywords and renames the implicit ".0" of comprehensions).
bool plain_parameter_name(PyObject *name) {
    if (!PyUnicode_CheckExact(name) || !PyUnicode_IsIdentifier(name)) return false;
    static nb::handle keywords = [] {
        nb::object kw = nb::module_::import_("keyword").attr("kwlist");
        return nb::handle(PyFrozenSet_New(kw.ptr()));
    }();
    if (!keywords.ptr()) raise_current();
    int r = PySet_Contains(keywords.ptr(), name);
    if (r < 0) raise_current();
    return r == 0;
}

// A function whose own attributes change what inspect does with it (unwrapping, an explicit
// signature, a text signature, a partial method) is not read directly.
bool read_directly(PyObject *fn) {
    PyObject *dict = ((PyFunctionObject *) fn)->func_dict;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return true;
    static PyObject *names[] = {interned("__wrapped__"), interned("__signature__"),
                                interned("__text_signature__"), interned("_partialmethod")};
    for (PyObject *n : names) {
        PyObject *v = PyDict_GetItemWithError(dict, n);
        if (v) return false;
        if (PyErr_Occurred()) raise_current();
    }
    return true;
}

nb::object lookup_annotation(PyObject *annotations, PyObject *name) {
    PyObject *v = PyDict_GetItemWithError(annotations, name);
    if (v) return nb::borrow(v);
    if (PyErr_Occurred()) raise_current();
    return nb::borrow(signature_empty());
}

// The variable names of `code` when its first `total` are parameter names inspect takes as
// they stand, else null. Code objects are immutable and registering many productions reuses
// a few reductors, so the answer is cached per code object in a small direct-mapped table;
// the table keeps its code objects alive, so a cached address is never reused by another.
// Replacing an entry releases the old code object (which may run a weak-reference callback);
// the entry's names are handed out as a new reference.
nb::object plain_names(PyCodeObject *code, Py_ssize_t total) {
    struct Entry {
        PyObject *code = nullptr;
        PyObject *names = nullptr;  // null: not read directly
    };
    static Entry cache[64];
    Entry &e = cache[((uintptr_t) code >> 4) & 63];
    if (e.code == (PyObject *) code) return nb::borrow(e.names);
    nb::object names = nb::steal(PyCode_GetVarnames(code));
    if (!names.ptr()) raise_current();
    bool plain = PyTuple_Check(names.ptr()) && PyTuple_GET_SIZE(names.ptr()) >= total;
    for (Py_ssize_t i = 0; plain && i < total; ++i)
        plain = plain_parameter_name(PyTuple_GET_ITEM(names.ptr(), i));
    PyObject *old_code = e.code, *old_names = e.names;
    e.code = Py_NewRef((PyObject *) code);
    e.names = plain ? names.release().ptr() : nullptr;
    Py_XDECREF(old_names);
    Py_XDECREF(old_code);
    return nb::borrow(e.names);
}

// The direct reading of a plain function; false when the function must go through
// inspect (see the header), with nothing changed in `out`.
bool read_function(PyObject *fn, Signature &out) {
    if (!read_directly(fn)) return false;
    auto *code = (PyCodeObject *) PyFunction_GET_CODE(fn);
    static PyObject *annotations_s = interned("__annotations__"), *return_s = interned("return");
    // What the function type's `__annotations__` getter returns: the stored dict as it is;
    // otherwise (none yet, or the compiler's compact tuple form) the getter makes and stores it.
    nb::object annotations;
    PyObject *stored = ((PyFunctionObject *) fn)->func_annotations;
    if (stored && PyDict_Check(stored)) {
        annotations = nb::borrow(stored);
    } else {
        annotations = nb::steal(PyObject_GetAttr(fn, annotations_s));
        if (!annotations.ptr()) raise_current();
    }
    if (!PyDict_Check(annotations.ptr())) return false;  // inspect's own error for it
    // Held: reading the names below may release a cached code object, whose weak-reference
    // callbacks can replace the function's defaults.
    nb::object held_defaults = nb::steal(Py_XNewRef(PyFunction_GET_DEFAULTS(fn)));
    nb::object held_kwdefaults = nb::steal(Py_XNewRef(PyFunction_GET_KW_DEFAULTS(fn)));
    PyObject *defaults = held_defaults.ptr();      // a tuple or null
    PyObject *kwdefaults = held_kwdefaults.ptr();  // a dict or null
    if (defaults && !PyTuple_Check(defaults)) return false;
    if (kwdefaults && !PyDict_Check(kwdefaults)) return false;

    const Py_ssize_t pos_count = code->co_argcount, posonly = code->co_posonlyargcount;
    const Py_ssize_t kwonly = code->co_kwonlyargcount;
    const bool varargs = code->co_flags & CO_VARARGS, varkw = code->co_flags & CO_VARKEYWORDS;
    const Py_ssize_t n_defaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    if (n_defaults > pos_count) return false;  // inspect slices such a function oddly
    const Py_ssize_t total = pos_count + kwonly + varargs + varkw;

    nb::object names = plain_names(code, total);  // owned: lookups below may run host code
    if (!names.ptr()) return false;

    nb::handle empty = signature_empty();
    auto add = [&](Py_ssize_t index, ParamKind kind, nb::handle def) {
        PyObject *name = PyTuple_GET_ITEM(names.ptr(), index);
        out.params.push_back({nb::borrow(name), kind, lookup_annotation(annotations.ptr(), name), nb::borrow(def)});
    };
    out.params.reserve((size_t) total);
    const Py_ssize_t first_default = pos_count - n_defaults;
    for (Py_ssize_t i = 0; i < pos_count; ++i) {
        ParamKind kind = i < posonly ? ParamKind::PositionalOnly : ParamKind::PositionalOrKeyword;
        add(i, kind, i >= first_default ? nb::handle(PyTuple_GET_ITEM(defaults, i - first_default)) : empty);
    }
    if (varargs) add(pos_count + kwonly, ParamKind::VarPositional, empty);
    for (Py_ssize_t i = pos_count; i < pos_count + kwonly; ++i) {
        nb::handle def = empty;
        if (kwdefaults) {
            PyObject *v = PyDict_GetItemWithError(kwdefaults, PyTuple_GET_ITEM(names.ptr(), i));
            if (v) def = v;
            else if (PyErr_Occurred()) raise_current();
        }
        add(i, ParamKind::KeywordOnly, def);
    }
    if (varkw) add(pos_count + kwonly + varargs, ParamKind::VarKeyword, empty);
    out.return_annotation = lookup_annotation(annotations.ptr(), return_s);
    out.count = out.params.size();
    return true;
}

// Everything else: inspect.signature, read back into the same form.
void read_inspected(nb::handle callable, Signature &out) {
    nb::object sig = nb::steal(PyObject_CallOneArg(inspect_signature().ptr(), callable.ptr()));
    if (!sig.ptr()) raise_current();
    nb::object params = sig.attr("parameters");
    Py_ssize_t count = PyObject_Length(params.ptr());
    if (count < 0) raise_current();
    nb::object values = nb::steal(PySequence_List(nb::object(params.attr("values")()).ptr()));
    if (!values.ptr()) raise_current();
    static PyObject *name_s = interned("name"), *kind_s = interned("kind"), *annotation_s = interned("annotation"),
                    *default_s = interned("default"), *return_s = interned("return_annotation");
    Py_ssize_t n = PyList_GET_SIZE(values.ptr());
    out.params.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
        nb::object p = nb::borrow(PyList_GET_ITEM(values.ptr(), i));
        SignatureParam sp;
        sp.name = nb::steal(PyObject_GetAttr(p.ptr(), name_s));
        if (!sp.name.ptr()) raise_current();
        nb::object kind = nb::steal(PyObject_GetAttr(p.ptr(), kind_s));
        if (!kind.ptr()) raise_current();
        long k = PyLong_AsLong(kind.ptr());
        if (k == -1 && PyErr_Occurred()) raise_current();
        if (k < 0 || k > 4) raise_value("invalid parameter kind in signature");
        sp.kind = (ParamKind) k;
        sp.annotation = nb::steal(PyObject_GetAttr(p.ptr(), annotation_s));
        if (!sp.annotation.ptr()) raise_current();
        sp.default_ = nb::steal(PyObject_GetAttr(p.ptr(), default_s));
        if (!sp.default_.ptr()) raise_current();
        out.params.push_back(std::move(sp));
    }
    out.return_annotation = nb::steal(PyObject_GetAttr(sig.ptr(), return_s));
    if (!out.return_annotation.ptr()) raise_current();
    out.count = (size_t) count;
}

}  // namespace

Signature read_signature(nb::handle callable) {
    Signature out;
    if (Py_TYPE(callable.ptr()) == &PyFunction_Type && read_function(callable.ptr(), out)) return out;
    out = Signature();
    read_inspected(callable, out);
    return out;
}

}  // namespace tavrik
