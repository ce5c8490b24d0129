// Host bindings of the canonical LR(1) items and states: LR1Item, LR1State.
#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include "common/binder.hpp"

using namespace tavrik;

NB_MODULE(kestrafe, m) {
    // These imports must come first: nanobind needs the base class LR0Item to be registered
    // already when LR1Item is bound, and this module does not bind it.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.parser.veskol");

    nb::class_<LR1Item, LR0Item> item(m, "LR1Item", nb::type_slots(item_slots<ItemKind::LR1>),
        "LR1Item(head, left, right, lookahead): a canonical LR(1) item, an LR(0) item with one\n"
        "lookahead terminal. An immutable value.\n\n"
        "Its text is the LR(0) text followed by the lookahead's text in parentheses, as in\n"
        "\"E -> a \u25e6 b (c)\". Equality also compares the lookahead; an LR1Item never equals\n"
        "an LR0Item.");
    def_init(item,
             "def __init__(self, head: tavrik.common.types.Symbol, left: typing.Iterable[tavrik.common.types.Symbol], "
             "right: typing.Iterable[tavrik.common.types.Symbol], lookahead: tavrik.common.types.Symbol) -> None",
             sig("__init__", "head", "left", "right", "lookahead"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 nb::handle symbol = (PyObject *) symbol_type();
                 check_instance(a[0], symbol, "head", false);
                 check_instance(a[3], symbol, "lookahead", false);
                 // The item is assembled in a local, so an error raised by a check leaves `self`
                 // unconstructed.
                 LR1Item it;
                 it.head = nb::borrow(a[0]);
                 it.lookahead = nb::borrow(a[3]);
                 collect_symbols(a[1], it.symbols, false);
                 // The dot is the number of symbols collected so far, so it must be taken between
                 // the two calls. With left (a, b) and right (c), the symbols are a b c and the
                 // dot is 2.
                 it.dot = (uint32_t) it.symbols.size();
                 collect_symbols(a[2], it.symbols, false);
                 check_symbols(it.symbols);
                 check_symbol(it.head);
                 check_symbol(it.lookahead);
                 // Head, symbols and dot must be final by now because the core text is built from
                 // them; finish_lr1 then works on an item that already has that text.
                 build_core_text(it);
                 finish_lr1(it);
                 // nanobind has allocated the storage of `self` but not constructed it, hence the
                 // placement new.
                 new (nb::inst_ptr<LR1Item>(self)) LR1Item(std::move(it));
                 return nb::object();
             },
             "Makes the item head -> left . right, lookahead; `left` and `right` are copied.\n\n"
             "Raises TypeError for a `head` or `lookahead` that is not a Symbol, TypeError \"Cannot\n"
             "convert ...\" for a member of `left` or `right` that is not a Symbol, and TypeError\n"
             "for a symbol without text.");
    // Hands back the very Symbol object given to the constructor.
    item.def_prop_ro("lookahead", [](const LR1Item &it) { return it.lookahead; }, nb::sig("def lookahead(self) -> tavrik.common.types.Symbol"),
                     "The lookahead terminal.");

    // The slots and the kind argument must both name StateKind::LR1, since the shared binder takes
    // them separately. The two signature strings give this class its own item type in the Python
    // signatures.
    bind_state_class<LR1State>(m, "LR1State", state_slots<StateKind::LR1>, StateKind::LR1,
        "def __init__(self, items: set[LR1Item], index: int = 0) -> None", "def items(self) -> set[LR1Item]",
        "LR1State(items, index=0): a state of the canonical LR(1) collection: a set of LR1Items with a\n"
        "number. An immutable value.\n\n"
        "States of one class are equal when their item texts are equal (the numbers aside), so\n"
        "their identity (`id`) and hash are those of the sorted item texts; they cannot be\n"
        "ordered.");
}
