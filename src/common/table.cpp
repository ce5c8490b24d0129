#include "common/table.hpp"

namespace TAVRIK_NS {

// A key read back from the map: a tuple whose first two items form the plain pair.
static void key_pair(PyObject *key, PyObject **a, PyObject **b) {
    if (key == Py_None) raise_type("'NoneType' object is not subscriptable");
    if (!PyTuple_CheckExact(key)) raise_expected("tuple", key);
    if (PyTuple_GET_SIZE(key) < 2) raise_empty(PyExc_ValueError);
    *a = PyTuple_GET_ITEM(key, 0);
    *b = PyTuple_GET_ITEM(key, 1);
}

static void check_value(PyObject *value) {
    if (value != Py_None && !PyUnicode_CheckExact(value)) raise_expected("str", value);
}

nb::object Table::to_dict_impl() const {
    PyObject *d = _PyDict_NewPresized(PyDict_GET_SIZE(table.ptr()));
    if (!d) raise_current();
    nb::dict out = nb::steal<nb::dict>(d);
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    Py_hash_t hash;
    while (_PyDict_Next(table.ptr(), &pos, &key, &value, &hash)) {
        PyObject *a, *b;
        key_pair(key, &a, &b);
        check_value(value);
        // A pair of two texts (every key the library writes) hashes as the key it copies
        // did: the hash kept with the entry is reused, as no host hash can run for texts.
        // Such a pair holds no cycle either: the collector need never scan it.
        bool texts = PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b);
        nb::object pair = nb::steal(texts ? new_text_pair(a, b) : PyTuple_Pack(2, a, b));
        if (!pair.ptr()) raise_current();
        bool same_hash = texts && PyTuple_GET_SIZE(key) == 2;
        int r = same_hash ? _PyDict_SetItem_KnownHash(d, pair.ptr(), value, hash)
                          : PyDict_SetItem(d, pair.ptr(), value);
        if (r < 0) raise_current();
    }
    return out;
}

nb::list Table::items_impl() const {
    nb::list out;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
        PyObject *a, *b;
        key_pair(key, &a, &b);
        check_value(value);
        nb::object t = nb::steal(PyTuple_Pack(3, a, b, value));
        if (!t.ptr() || PyList_Append(out.ptr(), t.ptr()) < 0) raise_current();
    }
    return out;
}

void Table::from_dict_impl(nb::handle data) {
    if (data.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'items'");
    check_dict(data, "data");
    // Iterate over a snapshot so that a dict mutated by a key's __hash__/__eq__ cannot
    // invalidate the walk.
    nb::list items = nb::steal<nb::list>(PyDict_Items(data.ptr()));
    for (size_t i = 0; i < items.size(); ++i) {
        PyObject *kv = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(kv, 0), *value = PyTuple_GET_ITEM(kv, 1);
        if (key != Py_None && !PyTuple_CheckExact(key)) raise_expected("tuple", key);
        check_value(value);
        if (PyDict_SetItem(table.ptr(), key, value) < 0) raise_current();
    }
}

nb::object table_to_dict(nb::handle t) {
    if (Py_TYPE(t.ptr()) == bound_type<Table>()) return ptr<Table>(t)->to_dict_impl();
    nb::object r = t.attr("to_dict")();
    if (!r.is_none() && !PyDict_CheckExact(r.ptr())) raise_expected("dict", r);
    return r;
}

void table_from_dict(nb::handle t, nb::handle data) {
    if (Py_TYPE(t.ptr()) == bound_type<Table>()) return ptr<Table>(t)->from_dict_impl(data);
    t.attr("from_dict")(data);
}

}  // namespace tavrik
