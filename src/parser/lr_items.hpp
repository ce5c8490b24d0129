// LR items: the LR(0), LR(1) and LALR(1) items that parser construction keeps in its sets
// and maps.
//
// An item is a production with a dot in its body, optionally paired with lookahead
// information. It is an immutable value identified by its item text, e.g.
//     LR0Item    "E -> E + ◦ T"
//     LR1Item    "E -> E + ◦ T (a)"
//     LALRItem   "E -> E + ◦ T {a, b}"        ("... ◦ T set()" when the set is empty)
// whose text_hash is the item's hash. Text and hash are computed once, at construction;
// host hash and equality are raw type slots (a field read; a few pointer and flag
// comparisons).
//
// Layout: the body symbols are kept in one vector with the dot position, so an item costs
// one host object, one vector and one text. `LR1Item` and `LALRItem` extend `LR0Item`
// (as the host sees them too) and carry a `kind` tag, so C++ code can tell them apart
// without a type lookup.
//
// Construction code works on its own compact data (production id, dot, lookahead ids) and
// makes host items only when host code needs them, through the `make_*_item` factories
// below. The factories take the symbols as host `Symbol` objects (or handles); they test
// that each is a Symbol (cheap) and build the same text and hash as the host constructors.
#pragma once

#include "common/symbol.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {

enum class ItemKind : uint8_t { LR0 = 0, LR1 = 1, LALR = 2 };

struct LR0Item {
    ItemKind kind = ItemKind::LR0;
    uint32_t dot = 0;                 // symbols[0, dot) stand before the dot, the rest after it
    int32_t hash = 0;                 // text_hash(id); the host sees -1 as -2
    uint32_t core_len = 0;            // id[0, core_len) is the text of the core (no lookaheads)
    nb::object head;                  // the head Symbol (shared)
    std::vector<nb::object> symbols;  // the body Symbols (shared objects, the item's own vector)
    std::string id;                   // the item text, UTF-8

    // Symbols before / after the dot (the stored `_left` / `_right`).
    std::span<const nb::object> left() const { return {symbols.data(), dot}; }
    std::span<const nb::object> right() const { return {symbols.data() + dot, symbols.size() - dot}; }
    const Symbol &head_symbol() const { return *nb::inst_ptr<Symbol>(head); }
    // The symbol right after the dot, or a null handle when the dot is at the end.
    nb::handle next_symbol() const { return dot < symbols.size() ? nb::handle(symbols[dot]) : nb::handle(); }
    bool at_end() const { return dot == symbols.size(); }
    // Text of the core: "H -> L ◦ R".
    std::string_view core_text() const { return std::string_view(id).substr(0, core_len); }

    // Equal head, left and right (Symbol equality); lookaheads are not looked at.
    bool core_equals(const LR0Item &o) const;
};

struct LR1Item : LR0Item {
    nb::object lookahead;  // the lookahead Symbol (shared)
    const Symbol &lookahead_symbol() const { return *nb::inst_ptr<Symbol>(lookahead); }
};

struct LALRItem : LR0Item {
    nb::object lookaheads;  // the item's own host set; members unchecked (Symbols in practice)
};

// Library equality of two items: same kind, equal cores, equal lookahead / lookahead sets
// (the latter by host set equality, which may raise).
bool items_equal(const LR0Item &a, const LR0Item &b);

// ---------------------------------------------------------------------------------------------
// Host types and access. The module that binds a type must be loaded before these are used
// (veskol for LR0Item, kestrafe for LR1Item, orrimet for LALRItem).
// ---------------------------------------------------------------------------------------------
PyTypeObject *lr0_item_type();
PyTypeObject *lr1_item_type();
PyTypeObject *lalr_item_type();

// Instance tests (subclasses included): an LR1Item or LALRItem is an LR0Item.
inline bool is_lr0_item(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lr0_item_type()); }
inline bool is_lr1_item(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lr1_item_type()); }
inline bool is_lalr_item(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lalr_item_type()); }

// The C++ item behind a host object that passed the matching instance test; raises a type
// error for an instance whose constructor never ran.
inline LR0Item &as_lr0_item(nb::handle h) { return *ptr<LR0Item>(h); }
inline LR1Item &as_lr1_item(nb::handle h) { return *static_cast<LR1Item *>(ptr<LR0Item>(h)); }
inline LALRItem &as_lalr_item(nb::handle h) { return *static_cast<LALRItem *>(ptr<LR0Item>(h)); }

// ---------------------------------------------------------------------------------------------
// Factories: new host items (exact library types, owned by the caller).
//
// Every symbol argument must be a Symbol instance ("Cannot convert X to
// tavrik.common.types.Symbol" otherwise) with a text (a type error otherwise, as the item
// text cannot be built). `body` is split at `dot` (0 <= dot <= body.size(), checked) into
// the symbols before and after the dot.
// ---------------------------------------------------------------------------------------------
nb::object make_lr0_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right);
nb::object make_lr0_item(nb::handle head, std::span<const nb::object> body, size_t dot);

nb::object make_lr1_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right,
                         nb::handle lookahead);
nb::object make_lr1_item(nb::handle head, std::span<const nb::object> body, size_t dot, nb::handle lookahead);

// `lookaheads`: the members of the item's lookahead set (duplicates collapse as in a set).
nb::object make_lalr_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right,
                          std::span<const nb::handle> lookaheads);
nb::object make_lalr_item(nb::handle head, std::span<const nb::object> body, size_t dot,
                          std::span<const nb::object> lookaheads);
// `lookahead_set`: a host set (or frozenset) that is copied; a null handle gives the empty set.
nb::object make_lalr_item_from_set(nb::handle head, std::span<const nb::object> body, size_t dot,
                                   nb::handle lookahead_set);

// Items derived from an existing item of any kind, reusing its symbols (and its core text
// where the dot does not move):
// - the core: an LR0Item with the same head, left and right;
nb::object make_core_item(const LR0Item &item);
// - the same core with one lookahead / with a lookahead set;
nb::object make_lr1_item_like(const LR0Item &core, nb::handle lookahead);
nb::object make_lalr_item_like(const LR0Item &core, std::span<const nb::handle> lookaheads);
nb::object make_lalr_item_like_set(const LR0Item &core, nb::handle lookahead_set);
// - the same item (kind and lookaheads kept) with the dot moved one symbol to the right
//   (GOTO); the dot must not be at the end (value error).
nb::object make_advanced_item(const LR0Item &item);

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

// The printed set text of a set of lookaheads: "{a, b}" with the members' texts in
// code-point order, or "set()". A member's text is its host representation (a Symbol's
// text).
std::string lookahead_set_text(nb::handle set);

// Used by orrimet when it loads: the shared empty default lookahead set (never modified).
void set_default_lookaheads(nb::handle empty_set);
nb::handle default_lookaheads();

}  // namespace tavrik
