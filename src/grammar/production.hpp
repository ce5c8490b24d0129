// Productions and the per-head production sets that clients fill with `g[A] += (X, Y)`.
//
// C++ users (parser runtime, parser construction, regular-language engine):
//   - `Production` is immutable once built. `head_sym` / `body_syms` are C++ copies of the
//     head and body symbols taken at construction; `head` / `body` are the host objects
//     (`body` is the very list given to the constructor, shared with whoever gave it).
//     `hash` is the stored 32-bit `text_hash` of `id` (the host sees -1 as -2).
//     Equality is head and body symbol equality (text and both flags); the hash only
//     depends on the texts, so productions that differ in flags share a hash.
//   - `make_production(head, body)` builds a host `Production` with every check of the
//     host constructor; `is_production` / `as_production` test and unwrap host objects.
//   - `ProductionsSet` stores each distinct body once, keyed by its symbols (text and
//     flags), in the order bodies were first added. The grammar keeps its own registry of
//     productions (grammar.hpp); read a grammar's productions there, not from its sets.
#pragma once

#include "common/symbol.hpp"

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace TAVRIK_NS {

struct Production {
    nb::object head;               // the head Symbol object
    nb::object body;               // the body list object (not copied)
    Symbol head_sym;               // C++ copy of the head
    std::vector<Symbol> body_syms; // C++ copies of the body, fixed at construction
    std::string id;                // "A -> a B"
    int32_t hash = 0;              // text_hash(id)

    size_t size() const { return body_syms.size(); }
    bool equals(const Production &o) const { return head_sym == o.head_sym && body_syms == o.body_syms; }

    template <class F>
    void visit_refs(F &&f) {
        f(head);
        f(body);
    }
    void clear_refs() { body = nb::list(); }
};

PyTypeObject *production_type();
inline bool is_production(nb::handle h) { return PyObject_TypeCheck(h.ptr(), production_type()); }
inline Production &as_production(nb::handle h) { return *ptr<Production>(h); }

// Builds a host Production after the constructor's checks (head a Symbol, body exactly a
// list of Symbols, head not a terminal, every text present). `body` is kept, not copied.
nb::object make_production(nb::handle head, nb::handle body);

// The text of a production "head -> b1 b2 ..." (type errors for absent texts).
std::string production_text(const Symbol &head, const std::vector<Symbol> &body);

// Unambiguous byte key of a sequence of symbols (texts and flags).
std::string symbols_key(const std::vector<Symbol> &syms);

// Reads a body given as an exact list or tuple of Symbols into C++ copies; a member that
// is not a Symbol raises "Cannot convert {type} to tavrik.common.types.Symbol".
std::vector<Symbol> read_symbols(nb::handle seq);

// Raises the join error of a body holding a symbol without text ("sequence item i: ...").
void check_texts(const std::vector<Symbol> &syms);

struct ProductionsSet {
    struct Body {
        nb::object list;          // the list the set created and stores
        std::vector<Symbol> syms; // its symbols
    };
    std::vector<Body> bodies;                   // in the order first added
    std::unordered_map<std::string, int> index; // symbols_key -> position in `bodies`
    nb::object last = nb::list();               // stored body of the latest addition
    int last_index = -1;                        // its position, -1 for the initial empty list

    virtual ~ProductionsSet() = default;

    // `_add_production`: adds the body (an exact list or tuple of Symbols); returns the
    // position of the stored body.
    virtual int add_production(nb::handle body);
    // Adds the given symbols (the list holding the same symbol objects as `items`).
    int add_body(std::vector<Symbol> &&syms, nb::handle items);

    virtual void visit_refs_v(const std::function<void(nb::handle)> &f);
    virtual void clear_refs_v();
};

struct AttributedProductionsSet : ProductionsSet {
    nb::object last_reductor = nb::none();
    std::vector<nb::object> reductors;  // per body: the latest reductor given with it (null: none)

    // `_add_attributed_production`: unchecked; `body` a list of Symbols.
    virtual int add_attributed_production(nb::handle body, nb::handle reductor);

    void visit_refs_v(const std::function<void(nb::handle)> &f) override;
    void clear_refs_v() override;
};

PyTypeObject *productions_set_type();
PyTypeObject *attributed_productions_set_type();

// New empty host sets.
nb::object new_productions_set();
nb::object new_attributed_productions_set();

}  // namespace tavrik
