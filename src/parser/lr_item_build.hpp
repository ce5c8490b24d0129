// Pieces of item construction shared by the item factories and the host constructors of
// veskol, kestrafe and orrimet. Not for other subsystems: use the factories of lr_items.hpp.
#pragma once

#include "parser/lr_items.hpp"

namespace TAVRIK_NS {

// A Symbol instance whose constructor ran ("Cannot convert X to tavrik.common.types.Symbol"
// for anything else).
void check_symbol(nb::handle h);

// Appends the members of `seq` (any iterable; the host's error when it is not one) to `out`.
// With `check`, each member must be a Symbol ("Cannot convert X to
// tavrik.common.types.Symbol"), tested as the walk reaches it.
void collect_symbols(nb::handle seq, std::vector<nb::object> &out, bool check);
// Tests that each member is a Symbol, in order.
void check_symbols(std::span<const nb::object> syms);

// Writes the core text "H -> L ◦ R" of `it` (head and symbols set) into `it.id` and sets
// `core_len`. Symbols without text make it fail with a type error.
void build_core_text(LR0Item &it);

// Complete an item whose core text is built: append the lookahead part (if any), set the
// kind and the hash.
void finish_lr0(LR0Item &it);
void finish_lr1(LR1Item &it);   // lookahead set
void finish_lalr(LALRItem &it); // lookaheads set

// The item's own lookahead set made from `set` (a null handle: the shared default set).
nb::object copy_lookahead_set(nb::handle set);

// Host set equality of two lookahead sets (may run host equality of their members).
bool lookahead_sets_equal(nb::handle a, nb::handle b);

// Type slots shared by the three item classes: hash (the stored hash), printed text and
// representation (the item text), and the garbage-collector traversal of held objects.
Py_hash_t item_hash_slot(PyObject *self);
PyObject *item_str_slot(PyObject *self);
int item_traverse_slot(PyObject *self, visitproc visit, void *arg);
// Host equality of an item of `kind` (the class whose slot runs) with any object: `b` must
// be an instance of that kind's class (or of a subclass); then head, left, right and the
// lookahead(s) are compared in that order.
PyObject *item_richcompare(PyObject *a, PyObject *b, int op, ItemKind kind);

// Whether `item` prints as its stored item text (library classes and host subclasses that
// keep the library's printed text).
inline bool prints_stored_text(nb::handle item) { return Py_TYPE(item.ptr())->tp_str == item_str_slot; }

// A new host object of the exact type `tp` holding the complete item `v`.
template <class T>
nb::object wrap_item(T &&v, PyTypeObject *tp) {
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) tp));
    new (nb::inst_ptr<std::remove_cvref_t<T>>(o)) std::remove_cvref_t<T>(std::move(v));
    nb::inst_mark_ready(o);
    return o;
}

// The type slots of the item class of kind K.
template <ItemKind K>
PyObject *item_richcompare_of(PyObject *a, PyObject *b, int op) {
    return item_richcompare(a, b, op, K);
}

template <ItemKind K>
inline PyType_Slot item_slots[] = {
    {Py_tp_richcompare, (void *) item_richcompare_of<K>},
    {Py_tp_hash, (void *) item_hash_slot},
    {Py_tp_str, (void *) item_str_slot},
    {Py_tp_repr, (void *) item_str_slot},
    {Py_tp_traverse, (void *) item_traverse_slot},
    {0, nullptr},
};

}  // namespace tavrik
