// Host bindings of the LR(0) items and states: LR0Item, LR0State.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {

// Copies a span of symbols into a fresh Python list. The list is allocated at its final length and
// each slot is filled once by index, so it never grows; an empty span gives an empty list.
nb::list symbol_list(std::span<const nb::object> run) {
    nb::list out = nb::steal<nb::list>(PyList_New((Py_ssize_t) run.size()));
    // PyList_SET_ITEM takes over the reference it is given, so Py_NewRef makes one for the list to
    // own. Without it, destroying the list would release a reference that `run` still holds.
    for (size_t i = 0; i < run.size(); ++i) PyList_SET_ITEM(out.ptr(), (Py_ssize_t) i, Py_NewRef(run[i].ptr()));
    return out;
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(veskol, m) {
    // The imports come before any class is registered; if one fails, its Python exception ends the
    // module's initialisation here.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    nb::class_<LR0Item> item(m, "LR0Item", nb::type_slots(item_slots<ItemKind::LR0>),
        "LR0Item(head, left, right): an LR(0) item, a production with a dot, head -> left . right.\n"
        "An immutable value.\n\n"
        "Its text (`id`, str(), repr()) is the head's text, \" -> \", the texts of `left`, \" \u25e6 \"\n"
        "and the texts of `right`, each side joined by blanks, as in \"E -> a \u25e6 b\". Items are\n"
        "equal when they are of the same kind and have equal heads and equal symbols on both\n"
        "sides; the hash is that of the text, computed once. Items cannot be ordered.");
    def_init(item,
             "def __init__(self, head: tavrik.common.types.Symbol, left: typing.Iterable[tavrik.common.types.Symbol], "
             "right: typing.Iterable[tavrik.common.types.Symbol]) -> None",
             sig("__init__", "head", "left", "right"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // `head` is checked before either iterable is read, so a wrong `head` does not
                 // use up an iterator passed as `left` or `right`.
                 check_instance(a[0], nb::handle((PyObject *) symbol_type()), "head", false);
                 LR0Item it;
                 it.head = nb::borrow(a[0]);
                 collect_symbols(a[1], it.symbols, true);
                 // Both sides share one vector, and the dot is its length between the two collect
                 // calls, so the order matters. With left = [a] and right = [b, c], `symbols` ends
                 // as [a, b, c] and `dot` is 1; an empty `left` gives 0.
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, true);
                 check_symbol(it.head);
                 build_core_text(it);
                 finish_lr0(it);
                 // The item is completed in a local and only then moved into the storage of
                 // `self`, so an exception from an earlier step leaves no half-built LR0Item
                 // there.
                 new (nb::inst_ptr<LR0Item>(self)) LR0Item(std::move(it));
                 return nb::object();
             },
             "Makes the item head -> left . right; `left` and `right` are copied.\n\n"
             "Raises TypeError for a `head` that is not a Symbol, TypeError \"Cannot convert ...\"\n"
             "for a member of `left` or `right` that is not a Symbol, and TypeError for a symbol\n"
             "without text.");
    // `left` and `right` build a new list on each access, so a caller who changes one does not
    // alter the item, whose text was computed at construction.
    item.def_prop_ro("head", [](const LR0Item &it) { return it.head; }, nb::sig("def head(self) -> tavrik.common.types.Symbol"),
                     "The head of the production.")
        .def_prop_ro("left", [](const LR0Item &it) { return symbol_list(it.left()); },
                     nb::sig("def left(self) -> list[tavrik.common.types.Symbol]"), "A new list of the symbols before the dot.")
        .def_prop_ro("right", [](const LR0Item &it) { return symbol_list(it.right()); },
                     nb::sig("def right(self) -> list[tavrik.common.types.Symbol]"), "A new list of the symbols after the dot.")
        .def_prop_ro("id", [](const LR0Item &it) { return make_str(it.id); }, "The item's text.");

    // The kind is passed twice, as the template argument of the slots and as a run-time argument;
    // keep both in step with the class.
    bind_state_class<LR0State>(m, "LR0State", state_slots<StateKind::LR0>, StateKind::LR0,
        "def __init__(self, items: set[LR0Item], index: int = 0) -> None", "def items(self) -> set[LR0Item]",
        "LR0State(items, index=0): a state of the canonical LR(0) collection: a set of LR0Items with a\n"
        "number. An immutable value.\n\n"
        "States of one class are equal when their item texts are equal (the numbers aside), so\n"
        "their identity (`id`) and hash are those of the sorted item texts; they cannot be\n"
        "ordered.");
}
