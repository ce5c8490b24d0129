// Host bindings of the pair-keyed table.
#include "common/table.hpp"

#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {

// Tests one item of a key in a checked store or delete.
void check_key_item(PyObject *item) {
    // None is tested first because it gets a ValueError, while any other object that is not
    // exactly a str gets a TypeError.
    if (item == Py_None) raise_value("All values must be strings");
    if (!PyUnicode_CheckExact(item)) raise_expected("str", item);
}

// A read checks only that the key is a tuple: one of the wrong length is simply looked up and ends
// in KeyError when no entry matches.
PyObject *table_subscript(PyObject *self, PyObject *coord) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        Table *t = ptr<Table>(self);
        check_tuple(coord, "coord");
        PyObject *v = PyDict_GetItemWithError(t->table.ptr(), coord);
        if (!v) {
            // A null result has two meanings: with an error set, hashing or comparing the key
            // failed and that error is passed on; without one, the key is missing.
            if (PyErr_Occurred()) raise_current();
            raise_obj(PyExc_KeyError, coord);
        }
        // The dict only lends its value, while the slot's caller expects to own the result, so a
        // new reference is taken.
        return Py_NewRef(v);
    });
}

// Serves both `t[coord] = value` and `del t[coord]`: the host passes a null value for a delete.
// Every check runs before the dict is touched, so a refused call leaves the table as it was.
int table_ass_subscript(PyObject *self, PyObject *coord, PyObject *value) {
    return slot_guard<int>(-1, [&] {
        Table *t = ptr<Table>(self);
        check_tuple(coord, "coord");
        if (value) {
            check_str(value, "value");
            // The length is tested before the items are read, since PyTuple_GET_ITEM does no
            // bounds check: reading item 1 of a one-item tuple would run past its end.
            if (PyTuple_GET_SIZE(coord) != 2) raise_empty(PyExc_ValueError);
            check_key_item(PyTuple_GET_ITEM(coord, 0));
            check_key_item(PyTuple_GET_ITEM(coord, 1));
            if (PyDict_SetItem(t->table.ptr(), coord, value) < 0) raise_current();
        } else {
            if (PyTuple_GET_SIZE(coord) != 2) raise_empty(PyExc_ValueError);
            check_key_item(PyTuple_GET_ITEM(coord, 0));
            check_key_item(PyTuple_GET_ITEM(coord, 1));
            // Presence is asked first, so that a missing key is reported through the same
            // raise_obj call as in a read.
            int r = PyDict_Contains(t->table.ptr(), coord);
            if (r < 0) raise_current();
            if (!r) raise_obj(PyExc_KeyError, coord);
            if (PyDict_DelItem(t->table.ptr(), coord) < 0) raise_current();
        }
        return 0;
    });
}

// The type is visited because an instance of a heap type owns a reference to it. The table is
// visited only once the instance is ready: before that no Table has been constructed in its
// storage.
int table_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    Py_VISIT(nb::inst_ptr<Table>(self)->table.ptr());
    return 0;
}

int table_clear(PyObject *self) {
    // The dict is emptied, not released: that breaks the cycles running through its entries while
    // `table` stays a valid dict for any call that still arrives.
    if (nb::inst_ready(self)) PyDict_Clear(nb::inst_ptr<Table>(self)->table.ptr());
    return 0;
}

PyType_Slot table_slots[] = {
    {Py_mp_subscript, (void *) table_subscript},
    {Py_mp_ass_subscript, (void *) table_ass_subscript},
    {Py_tp_traverse, (void *) table_traverse},
    {Py_tp_clear, (void *) table_clear},
    {0, nullptr},
};

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(table, m) {
    configure_runtime();
    nb::class_<Table> table(m, "Table", nb::type_slots(table_slots),
        "A map from a pair of texts to a text: the transition function of an automaton,\n"
        "(state id, symbol) -> target state id.\n\n"
        "t[coord] reads the entry (`coord` exactly a tuple: TypeError otherwise; KeyError\n"
        "when there is none). t[coord] = value stores one, checking in this order: `coord`\n"
        "exactly a tuple and `value` exactly a str (TypeError), `coord` of length 2\n"
        "(ValueError), each item a str (TypeError \"Expected str, got ...\", ValueError \"All\n"
        "values must be strings\" for None). del t[coord] checks the same way and raises\n"
        "KeyError for a missing entry. A table has no len(), `in` or iteration: use `entries`,\n"
        "`values`, `items` or to_dict().");
    // The Table is constructed in place, in the storage the instance already has.
    def_init(table, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<Table>(self)) Table();
        return nb::object();
    }, "An empty table.");
    // PyDict_Keys and PyDict_Values return new lists, which steal takes over without another
    // reference. They hand out the keys as stored, whereas `items` splits each key and raises for
    // one with fewer than two items.
    table.def_prop_ro("entries", [](const Table &t) { return nb::steal<nb::list>(PyDict_Keys(t.table.ptr())); },
                      nb::sig("def entries(self) -> list[tuple[str, str]]"), "A new list of the keys, in insertion order.")
        .def_prop_ro("values", [](const Table &t) { return nb::steal<nb::list>(PyDict_Values(t.table.ptr())); },
                     nb::sig("def values(self) -> list[str]"), "A new list of the values, in insertion order.")
        .def_prop_ro("items", [](const Table &t) { return t.items_impl(); },
                     nb::sig("def items(self) -> list[tuple[str, str, str]]"),
                     "A new list of (state id, symbol, target) triples, in insertion order.");
    // This goes straight to the C++ code. Library code that must honour an override calls
    // table_to_dict instead, which looks the method up on any object whose type is not exactly
    // Table.
    def_method(table, "to_dict", "def to_dict(self) -> dict[tuple[str, str], str]", sig0("to_dict"),
               [](nb::handle self, const nb::handle *) -> nb::object { return ptr<Table>(self)->to_dict_impl(); },
               Receiver::Built,
               "A new dict with one entry per entry of the table, in insertion order.\n\n"
               "A subclass may override it; the library's own calls reach the override, which must\n"
               "return a dict or None (TypeError otherwise).");
    def_method(table, "from_dict", "def from_dict(self, data: dict[tuple[str, str], str]) -> None", sig("from_dict", "data"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Entries are stored one by one with no rollback, so an error part of the way
                   // through leaves the earlier ones in the table.
                   ptr<Table>(self)->from_dict_impl(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Stores every entry of `data`, keeping the entries already there (an equal key is\n"
               "replaced).\n\n"
               "`data` must be exactly a dict (TypeError; None raises AttributeError). Keys must be\n"
               "tuples and values str (TypeError \"Expected tuple, got ...\" or \"Expected str, got\n"
               "...\" at the first offending entry; the entries before it stay stored).");
}
