// Host bindings of the LALR(1) items and states: LALRItem, LALRState.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include "common/binder.hpp"

using namespace tavrik;

// The block runs once, at the first import of the module. Order matters inside it: the base class
// and the default lookahead set have to exist before LALRItem is bound and used.
NB_MODULE(orrimet, m) {
    // LALRItem names LR0Item as its base and Symbol in its signatures, so the modules that define
    // them are loaded first; nanobind needs a base class to be registered before a class derives
    // from it.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.parser.veskol");

    // The default lookahead set of LALRItem: one empty set for the process, never modified.
    nb::object empty = nb::steal(PySet_New(nullptr));
    if (!empty.ptr()) raise_current();
    set_default_lookaheads(empty);

    // Because LR0Item is the base, code that accepts LR(0) items also takes these objects; the
    // slots are chosen by item kind.
    nb::class_<LALRItem, LR0Item> item(m, "LALRItem", nb::type_slots(item_slots<ItemKind::LALR>),
        "LALRItem(head, left, right, lookaheads=set()): an LALR(1) item, an LR(0) item with a set\n"
        "of lookahead terminals. An immutable value.\n\n"
        "Its text is the LR(0) text followed by the lookahead set, members in text order, as in\n"
        "\"E -> a \u25e6 b {$, c}\" (\"set()\" when empty). Equality also compares the lookahead\n"
        "sets; an LALRItem never equals an LR0Item.");
    def_init(item,
             "def __init__(self, head: tavrik.common.types.Symbol, left: typing.Iterable[tavrik.common.types.Symbol], "
             "right: typing.Iterable[tavrik.common.types.Symbol], lookaheads: set[tavrik.common.types.Symbol] = ...) -> None",
             sig_opt("__init__", 3, "head", "left", "right", "lookaheads"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The arguments are checked before anything is built. An omitted `lookaheads`
                 // arrives as a null handle, so the set check below applies only to one that was
                 // given.
                 check_instance(a[0], nb::handle((PyObject *) symbol_type()), "head", false);
                 if (a[3].ptr()) check_set(a[3], "lookaheads");
                 LALRItem it;
                 it.head = nb::borrow(a[0]);
                 // Both sides share one vector and the dot is its length between the two calls:
                 // left (E, +) and right (T) give symbols [E, +, T] with dot 2.
                 collect_symbols(a[1], it.symbols, false);
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, false);
                 it.lookaheads = copy_lookahead_set(a[3]);
                 check_symbols(it.symbols);
                 check_symbol(it.head);
                 // The text is built from the head, symbols and dot, so these are complete and
                 // checked by now.
                 build_core_text(it);
                 finish_lalr(it);
                 // The instance is constructed last, so an exception from an earlier step leaves
                 // its memory untouched.
                 new (nb::inst_ptr<LALRItem>(self)) LALRItem(std::move(it));
                 return nb::object();
             },
             "Makes the item head -> left . right, lookaheads; `left`, `right` and `lookaheads` are\n"
             "copied.\n\n"
             "Raises TypeError for a `head` that is not a Symbol or `lookaheads` that is not\n"
             "exactly a set, TypeError \"Cannot convert ...\" for a member of `left` or `right` that\n"
             "is not a Symbol, and TypeError for a symbol without text.");
    item.def_prop_ro(
        "lookaheads",
        [](const LALRItem &it) {
            // The caller gets a copy, so changing it can't alter the item, whose text depends on
            // its lookaheads.
            nb::object s = nb::steal(PySet_New(it.lookaheads.ptr()));
            if (!s.ptr()) raise_current();
            return s;
        },
        nb::sig("def lookaheads(self) -> set[tavrik.common.types.Symbol]"), "A new set of the lookahead terminals.");

    bind_state_class<LALRState>(m, "LALRState", state_slots<StateKind::LALR>, StateKind::LALR,
        "def __init__(self, items: set[LALRItem], index: int = 0) -> None", "def items(self) -> set[LALRItem]",
        "LALRState(items, index=0): a state of the LALR(1) collection: a set of LALRItems with a\n"
        "number. An immutable value.\n\n"
        "States of one class are equal when their item texts are equal (the numbers aside), so\n"
        "their identity (`id`) and hash are those of the sorted item texts; they cannot be\n"
        "ordered.");
}
