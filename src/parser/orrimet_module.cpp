// Host bindings of the LALR(1) items and states: LALRItem, LALRState.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include "common/binder.hpp"

using namespace tavrik;

NB_MODULE(orrimet, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.parser.veskol");

    // The default lookahead set of LALRItem: one empty set for the process, never modified.
    nb::object empty = nb::steal(PySet_New(nullptr));
    if (!empty.ptr()) raise_current();
    set_default_lookaheads(empty);

    nb::class_<LALRItem, LR0Item> item(m, "LALRItem", nb::type_slots(item_slots<ItemKind::LALR>));
    def_init(item,
             "def __init__(self, head: tavrik.common.types.Symbol, left: list[tavrik.common.types.Symbol], "
             "right: list[tavrik.common.types.Symbol], lookaheads: set[tavrik.common.types.Symbol] = ...) -> None",
             sig_opt("__init__", 3, "head", "left", "right", "lookaheads"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 check_instance(a[0], nb::handle((PyObject *) symbol_type()), "head", false);
                 if (a[3].ptr()) check_set(a[3], "lookaheads");
                 LALRItem it;
                 it.head = nb::borrow(a[0]);
                 collect_symbols(a[1], it.symbols, false);
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, false);
                 it.lookaheads = copy_lookahead_set(a[3]);
                 check_symbols(it.symbols);
                 check_symbol(it.head);
                 build_core_text(it);
                 finish_lalr(it);
                 new (nb::inst_ptr<LALRItem>(self)) LALRItem(std::move(it));
                 return nb::object();
             });
    item.def_prop_ro(
        "lookaheads",
        [](const LALRItem &it) {
            nb::object s = nb::steal(PySet_New(it.lookaheads.ptr()));
            if (!s.ptr()) raise_current();
            return s;
        },
        nb::sig("def lookaheads(self) -> set[tavrik.common.types.Symbol]"));

    bind_state_class<LALRState>(m, "LALRState", state_slots<StateKind::LALR>, StateKind::LALR);
}
