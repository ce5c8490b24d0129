// Host bindings of the canonical LR(1) items and states: LR1Item, LR1State.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include "common/binder.hpp"

using namespace tavrik;

NB_MODULE(kestrafe, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.parser.veskol");

    nb::class_<LR1Item, LR0Item> item(m, "LR1Item", nb::type_slots(item_slots<ItemKind::LR1>));
    def_init(item,
             "def __init__(self, head: tavrik.common.types.Symbol, left: list[tavrik.common.types.Symbol], "
             "right: list[tavrik.common.types.Symbol], lookahead: tavrik.common.types.Symbol) -> None",
             sig("__init__", "head", "left", "right", "lookahead"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 nb::handle symbol = (PyObject *) symbol_type();
                 check_instance(a[0], symbol, "head", false);
                 check_instance(a[3], symbol, "lookahead", false);
                 LR1Item it;
                 it.head = nb::borrow(a[0]);
                 it.lookahead = nb::borrow(a[3]);
                 collect_symbols(a[1], it.symbols, false);
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, false);
                 check_symbols(it.symbols);
                 check_symbol(it.head);
                 check_symbol(it.lookahead);
                 build_core_text(it);
                 finish_lr1(it);
                 new (nb::inst_ptr<LR1Item>(self)) LR1Item(std::move(it));
                 return nb::object();
             });
    item.def_prop_ro("lookahead", [](const LR1Item &it) { return it.lookahead; }, nb::sig("def lookahead(self) -> tavrik.common.types.Symbol"));

    bind_state_class<LR1State>(m, "LR1State", state_slots<StateKind::LR1>, StateKind::LR1);
}
