// LR states: a set of items of one kind with an index (the state number).
//
// `LR0State` (veskol) holds LR0Items (LR1Items and LALRItems qualify too), `LR1State`
// (kestrafe) LR1Items and `LALRState` (orrimet) LALRItems. A state is identified by the
// lowercase hexadecimal SHA-256 digest of its item texts sorted in code-point order and
// joined by "-"; its hash is text_hash of that identity. The index takes no part in identity,
// equality or hash. Identity and hash are computed once, at construction; host equality
// compares the stored hashes and identities.
//
// The three host classes share one C++ layout, `LRState`, told apart by `kind`. The items
// are kept as a vector sorted by item text (ties in the order given), which is what
// parser construction reads; host code gets a new set from the `items` property.
//
// Construction code can decide whether a state exists before making any host object: take
// the texts of its items (each item's `id`, or texts it keeps itself), compute
// `state_identity` and look the digest up; make the host state with `make_*_state` only
// when it is new.
#pragma once

#include "parser/lr_items.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {

enum class StateKind : uint8_t { LR0 = 0, LR1 = 1, LALR = 2 };

struct LRState {
    StateKind kind = StateKind::LR0;
    int32_t index = 0;               // the state number
    int32_t hash = 0;                // text_hash(id); the host sees -1 as -2
    std::string id;                  // 64 lowercase hexadecimal digits
    std::vector<nb::object> items;   // the items (shared objects), sorted by item text

    bool same_identity(const LRState &o) const { return hash == o.hash && id == o.id; }
};

// One C++ type per host class (the layout is the same).
struct LR0State : LRState {
    LR0State() = default;
    explicit LR0State(LRState &&s) : LRState(std::move(s)) {}
};
struct LR1State : LRState {
    LR1State() = default;
    explicit LR1State(LRState &&s) : LRState(std::move(s)) {}
};
struct LALRState : LRState {
    LALRState() = default;
    explicit LALRState(LRState &&s) : LRState(std::move(s)) {}
};

// ---------------------------------------------------------------------------------------------
// Host types and access (the binding module must be loaded: veskol, kestrafe, orrimet).
// ---------------------------------------------------------------------------------------------
PyTypeObject *lr0_state_type();
PyTypeObject *lr1_state_type();
PyTypeObject *lalr_state_type();
PyTypeObject *state_type(StateKind kind);

inline bool is_lr0_state(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lr0_state_type()); }
inline bool is_lr1_state(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lr1_state_type()); }
inline bool is_lalr_state(nb::handle h) { return PyObject_TypeCheck(h.ptr(), lalr_state_type()); }

// The C++ state behind a host object of any of the three classes (tested by the caller);
// raises a type error for an instance whose constructor never ran.
inline LRState &as_lr_state(nb::handle h) { return *ptr<LRState>(h); }

// ---------------------------------------------------------------------------------------------
// Identity
// ---------------------------------------------------------------------------------------------

// The identity of a state whose item texts are `texts`: sorts them in place (code-point
// order), joins them with "-" and returns the lowercase hexadecimal SHA-256 digest.
std::string state_identity(std::vector<std::string_view> &texts);

// ---------------------------------------------------------------------------------------------
// Factories: new host states of the exact library class, owned by the caller.
//
// `items` are host items; each must be of the class's kind (LR0State: any item; LR1State:
// LR1Item; LALRState: LALRItem), else "Cannot convert X to <item class>". They should be
// pairwise unequal, as in a set; an item given twice (or an equal item with the same text)
// is kept once.
// ---------------------------------------------------------------------------------------------
nb::object make_state(StateKind kind, std::span<const nb::handle> items, int32_t index);
nb::object make_state(StateKind kind, std::span<const nb::object> items, int32_t index);
inline nb::object make_lr0_state(std::span<const nb::object> items, int32_t index) {
    return make_state(StateKind::LR0, items, index);
}
inline nb::object make_lr1_state(std::span<const nb::object> items, int32_t index) {
    return make_state(StateKind::LR1, items, index);
}
inline nb::object make_lalr_state(std::span<const nb::object> items, int32_t index) {
    return make_state(StateKind::LALR, items, index);
}

// The same state (kind, items, identity, hash) under another index; no digest is computed.
nb::object make_state_with_index(const LRState &state, int32_t index);

// A new host set holding the state's items (what the `items` property returns).
nb::object state_items_set(const LRState &state);

}  // namespace tavrik
