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
// `index`, `id`, and the given slots (equality, hash, traversal). `init_sig` and `items_sig`
// are the signature texts of the constructor and of `items`, which name the class's item
// kind; `doc` is the class docstring.
template <class S>
void bind_state_class(nb::module_ &m, const char *name, PyType_Slot *slots, StateKind kind, const char *init_sig,
                      const char *items_sig, const char *doc) {
    state_kind_of<S> = kind;
    nb::class_<S> cls(m, name, nb::type_slots(slots), doc);
    def_init(cls, init_sig, sig_opt("__init__", 1, "items", "index"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The index is converted first but its range is tested last, once the
                 // items are known to be acceptable.
                 nb::object index = a[1].ptr() ? to_host_int(a[1], "index") : nb::int_(0);
                 check_set(a[0], "items");
                 LRState st = build_state(state_kind_of<S>, a[0], 0);
                 st.index = to_int32(index, "index");
                 new (nb::inst_ptr<S>(self)) S(std::move(st));
                 return nb::object();
             },
             "Makes the state of the item set `items` (exactly a set) with the number `index`.\n\n"
             "Raises TypeError when `items` is not exactly a set, TypeError \"Cannot convert ...\"\n"
             "for a member of another item kind, and TypeError or OverflowError for an `index`\n"
             "that is not a 32-bit integer.");
    cls.def_prop_ro("items", [](const S &s) { return state_items_set(s); }, nb::sig(items_sig),
                    "A new set of the state's items (the item objects themselves).")
        .def_prop_ro("index", [](const S &s) { return s.index; }, "The state number.")
        .def_prop_ro("id", [](const S &s) { return make_str(s.id); },
                     "The state's identity: the SHA-256 hex digest of its sorted item texts.");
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
