#include "common/lean_instance.hpp"

#include "common/symbol.hpp"

namespace TAVRIK_NS {

PyObject *lean_alloc(PyTypeObject *tp) {
    if (tp->tp_dictoffset == 0 || (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT)) return PyType_GenericAlloc(tp, 0);
    static PyObject *no_args = PyTuple_New(0);
    if (!no_args) return nullptr;
    return PyBaseObject_Type.tp_new(tp, no_args, nullptr);
}

destructor nanobind_dealloc() {
    // Every plain bound class uses nanobind's deallocator; Symbol is one that is always
    // loaded before any class that allocates lean instances.
    static destructor d = symbol_type()->tp_dealloc;
    return d;
}

}  // namespace tavrik
