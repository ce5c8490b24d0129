#include "parser/runtime_production.hpp"

#include "common/symbol.hpp"

namespace TAVRIK_NS {

PyTypeObject *runtime_production_type() {
    static PyTypeObject *tp = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        PyObject *mod = PyImport_ImportModule("tavrik.grammar.grammar");
        if (!mod) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject *cls = PyObject_GetAttrString(mod, "Production");
        Py_DECREF(mod);
        if (!cls || !PyType_Check(cls)) {
            Py_XDECREF(cls);
            PyErr_Clear();
            return nullptr;
        }
        tp = (PyTypeObject *) cls;  // kept for the life of the process
    }
    return tp;
}

bool runtime_is_production(nb::handle value) {
    PyTypeObject *tp = runtime_production_type();
    return tp && PyObject_TypeCheck(value.ptr(), tp);
}

int32_t runtime_production_hash(nb::handle production) {
    Py_hash_t h = PyObject_Hash(production.ptr());
    if (h == -1) raise_current();
    return (int32_t) h;
}

ProductionFacts runtime_read_production(nb::handle production) {
    ProductionFacts f;
    f.head = production.attr("head");
    if (!is_symbol(f.head)) raise_cannot_convert(f.head, symbol_type());
    f.head_hash = as_symbol(f.head).hash;
    nb::object body = production.attr("production");
    if (!PyList_Check(body.ptr())) raise_type("Expected list, got " + pytype_name(body));
    Py_ssize_t n = PyList_GET_SIZE(body.ptr());
    // The epsilon body stands for the empty word: its reduction pops nothing.
    if (n == 1) {
        PyObject *only = PyList_GET_ITEM(body.ptr(), 0);
        if (is_symbol(only) && as_symbol(only).epsilon) n = 0;
    }
    if (n > INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    f.length = (int32_t) n;
    f.hash = runtime_production_hash(production);
    return f;
}

}  // namespace tavrik
