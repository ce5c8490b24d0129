// Host bindings of the canonical LR(1) items and states: LR1Item, LR1State.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

using namespace tavrik;

NB_MODULE(kestrafe, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.parser.veskol");

    nb::class_<LR1Item, LR0Item>(m, "LR1Item", nb::type_slots(item_slots<ItemKind::LR1>))
        .def("__init__",
             [](LR1Item *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto s = sig("__init__", "head", "left", "right", "lookahead");
                 auto a = bind(s, args, kwargs);
                 nb::handle symbol = (PyObject *) symbol_type();
                 check_instance(a[0], symbol, "head", false);
                 check_instance(a[3], symbol, "lookahead", false);
                 LR1Item it;
                 it.head = nb::borrow(a[0]);
                 it.lookahead = nb::borrow(a[3]);
                 // The lists are taken first and their members tested afterwards.
                 collect_symbols(a[1], it.symbols, false);
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, false);
                 check_symbols(it.symbols);
                 check_symbol(it.head);
                 check_symbol(it.lookahead);
                 build_core_text(it);
                 finish_lr1(it);
                 new (self) LR1Item(std::move(it));
             })
        .def_prop_ro("lookahead", [](const LR1Item &it) { return it.lookahead; });

    bind_state_class<LR1State>(m, "LR1State", state_slots<StateKind::LR1>, StateKind::LR1);
}
