// The pair-keyed table: (state id, symbol) -> target id, the transition function of automata.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct Table {
    // Insertion-ordered map; keys are the tuple objects given, values texts.
    nb::dict table;

    nb::object to_dict_impl() const;
    void from_dict_impl(nb::handle data);
    nb::list items_impl() const;
};

// A new pair (a, b) of two exact texts, left out of the cyclic collector: it can hold no
// cycle (the collector would untrack it on its first pass anyway), and tables have many
// thousands of such keys. Made untracked from the start where the tuple layout allows it
// (items right after the header, no cached hash: up to 3.13), so that it never joins the
// collector's lists. It does not come from the interpreter's free list of pairs either,
// whose entries lie scattered wherever earlier pairs died: building the 2,000 keys of a
// minimal DFA measured 0.4 ms faster this way (a fifth of the whole building).
// Null with the error set when out of memory.
inline PyObject *new_text_pair(PyObject *a, PyObject *b) {
#if PY_VERSION_HEX < 0x030E0000
    PyTupleObject *t = PyObject_GC_NewVar(PyTupleObject, &PyTuple_Type, 2);
    if (!t) return nullptr;
    t->ob_item[0] = Py_NewRef(a);
    t->ob_item[1] = Py_NewRef(b);
    return (PyObject *) t;
#else
    PyObject *t = PyTuple_Pack(2, a, b);
    if (t) PyObject_GC_UnTrack(t);
    return t;
#endif
}

// `to_dict` / `from_dict` as the library calls them: host overrides are reached; an
// overridden `to_dict` must return a dict or None.
nb::object table_to_dict(nb::handle table);
void table_from_dict(nb::handle table, nb::handle data);

}  // namespace tavrik
