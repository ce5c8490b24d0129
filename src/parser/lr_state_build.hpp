// Pieces of state construction shared by the state factories and the host constructors of
// veskol, kestrafe and orrimet. Not for other subsystems: use the factories of lr_states.hpp.
#pragma once

#include "common/binder.hpp"
#include "parser/lr_states.hpp"

namespace TAVRIK_NS {

// A complete state of `kind` from the host items in `items` (any iterable): tests each
// member's kind ("Cannot convert X to <item class>"), takes its printed text, sorts and
// digests. `dedup` drops repeated items (the factories; a host set has none).
LRState build_state(StateKind kind, nb::handle items, int32_t index);
LRState build_state(StateKind kind, std::span<const nb::handle> items, int32_t index, bool dedup);

// Type slots shared by the three state classes.
Py_hash_t state_hash_slot(PyObject *self);
int state_traverse_slot(PyObject *self, visitproc visit, void *arg);
// Equality with the library class `own`: `b` must be an instance of it (or of a subclass).
PyObject *state_richcompare(PyObject *a, PyObject *b, int op, PyTypeObject *own);

// The kind of the states of class S, set when the class is bound.
template <class S>
inline StateKind state_kind_of = StateKind::LR0;

// Binds one of the three state classes: constructor (items, index=0), properties `items`,
// `index`, `id`, and the given slots (equality, hash, traversal).
template <class S>
void bind_state_class(nb::module_ &m, const char *name, PyType_Slot *slots, StateKind kind) {
    state_kind_of<S> = kind;
    nb::class_<S> cls(m, name, nb::type_slots(slots));
    def_init(cls, "def __init__(self, items: set, index: int = 0) -> None", sig_opt("__init__", 1, "items", "index"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The index is converted first but its range is tested last, once the
                 // items are known to be acceptable.
                 nb::object index = a[1].ptr() ? to_host_int(a[1], "index") : nb::int_(0);
                 check_set(a[0], "items");
                 LRState st = build_state(state_kind_of<S>, a[0], 0);
                 st.index = to_int32(index, "index");
                 new (nb::inst_ptr<S>(self)) S(std::move(st));
                 return nb::object();
             });
    cls.def_prop_ro("items", [](const S &s) { return state_items_set(s); }, nb::sig("def items(self) -> set"))
        .def_prop_ro("index", [](const S &s) { return s.index; })
        .def_prop_ro("id", [](const S &s) { return make_str(s.id); });
}

// A new host object of the state class of `s.kind` holding `s`.
nb::object wrap_state(LRState &&s);

// The type slots of the state class of kind K.
template <StateKind K>
PyObject *state_richcompare_of(PyObject *a, PyObject *b, int op) {
    return state_richcompare(a, b, op, state_type(K));
}

template <StateKind K>
inline PyType_Slot state_slots[] = {
    {Py_tp_richcompare, (void *) state_richcompare_of<K>},
    {Py_tp_hash, (void *) state_hash_slot},
    {Py_tp_traverse, (void *) state_traverse_slot},
    {0, nullptr},
};

}  // namespace tavrik
