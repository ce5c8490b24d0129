// Productions and the per-head production sets that clients fill with `g[A] += (X, Y)`.
//
// Neither keeps copies of symbol texts: a production and a set hold the Symbol objects
// themselves (immutable values: a Symbol's C++ data never changes once it is built), and
// read texts, flags and stored hashes through them. A production's text is built when it is
// asked for and its hash computed once, on first use.
//
// C++ users (parser runtime, parser construction, regular-language engine):
//   - `Production` is immutable once built. `head` / `body` are the host objects (`body` is
//     the very list given to the constructor, shared with whoever gave it); `syms` are the
//     body's Symbol objects as the constructor read them, so a holder that changes the list
//     (it must not) changes nothing here. `head_symbol()` / `symbol(i)` are their C++
//     values, `text()` is "A -> a B", `hash()` the 32-bit `text_hash` of it (the host sees
//     -1 as -2). Equality is head and body symbol equality (text and both flags); the hash
//     only depends on the texts, so productions that differ in flags share a hash.
//   - `make_production(head, body)` builds a host `Production` with every check of the
//     host constructor; `is_production` / `as_production` test and unwrap host objects.
//   - `ProductionsSet` stores each distinct body once, keyed by its symbols (text and
//     flags), in the order bodies were first added. The grammar keeps its own registry of
//     productions (grammar.hpp); read a grammar's productions there, not from its sets.
#pragma once

#include "common/symbol.hpp"
#include "grammar/id_index.hpp"

#include <functional>
#include <string>
#include <vector>

namespace TAVRIK_NS {

// Strong references to Symbol objects (ready instances), in order.
using SymbolRefs = std::vector<nb::object>;

struct Production {
    nb::object head;   // the head Symbol object
    nb::object body;   // the body list object (not copied)
    SymbolRefs syms;   // the body's Symbol objects, fixed at construction

    size_t size() const { return syms.size(); }
    const Symbol &head_symbol() const { return as_symbol(head); }
    const Symbol &symbol(size_t i) const { return as_symbol(syms[i]); }
    bool equals(const Production &o) const;
    // "A -> a b" (the texts were checked at construction).
    std::string text() const;
    // text_hash(text()), computed on the first call.
    int32_t hash() const;

    template <class F>
    void visit_refs(F &&f) {
        f(head);
        f(body);
        for (nb::object &s : syms) f(s);
    }
    // The head and the symbols stay: the production keeps answering equality and hashing.
    // A cycle through one of them is broken at the symbol, whose own attributes are cleared.
    void clear_refs() { body = nb::list(); }

private:
    mutable int32_t hash_ = 0;
    mutable bool hashed_ = false;
};

PyTypeObject *production_type();
inline bool is_production(nb::handle h) { return PyObject_TypeCheck(h.ptr(), production_type()); }
inline Production &as_production(nb::handle h) { return *ptr<Production>(h); }

// The content of Production(head, body) after the constructor's checks, in its order: head
// a Symbol, body exactly a list of Symbols, head not a terminal, every text present.
// `body` is kept, not copied.
Production build_production(nb::handle head, nb::handle body);
// A host Production built by `build_production`.
nb::object make_production(nb::handle head, nb::handle body);
// A host Production of already checked parts (the texts are present, the head no terminal).
nb::object production_object(nb::handle head, nb::handle body, SymbolRefs &&syms);

// Appends the text of a production "head -> b1 b2 ..." of a head and `n` body symbols
// `at(i)` to `out` (type errors for absent texts, the head's first).
template <class At>
void append_production_text(std::string &out, const Symbol &head, size_t n, At &&at) {
    const std::string &h = head.printed();
    size_t len = h.size() + 4 + n;
    for (size_t i = 0; i < n; ++i) len += at(i).text.size();
    out.reserve(out.size() + len);
    out += h;
    out += " -> ";
    for (size_t i = 0; i < n; ++i) {
        const Symbol &s = at(i);
        if (!s.has_text) raise_type("sequence item " + std::to_string(i) + ": expected str instance, NoneType found");
        if (i) out += ' ';
        out += s.text;
    }
}

template <class At>
std::string production_text(const Symbol &head, size_t n, At &&at) {
    std::string out;
    append_production_text(out, head, n, at);
    return out;
}

// Raises the errors of `production_text` without building the text.
template <class At>
void check_production_texts(const Symbol &head, size_t n, At &&at) {
    head.printed();
    for (size_t i = 0; i < n; ++i)
        if (!at(i).has_text)
            raise_type("sequence item " + std::to_string(i) + ": expected str instance, NoneType found");
}

// Reads a body given as an exact list or tuple of Symbols; a member that is not a Symbol
// raises "Cannot convert {type} to tavrik.common.types.Symbol".
SymbolRefs read_symbols(nb::handle seq);

// Symbol equality of two Symbol objects (the same object, or equal text and flags).
inline bool same_symbol(nb::handle a, nb::handle b) { return a.is(b) || as_symbol(a) == as_symbol(b); }

struct ProductionsSet {
    struct Body {
        nb::object list;     // the list the set created and stores
        uint32_t begin = 0;  // its symbols: refs[begin, begin + size)
        uint32_t size = 0;
    };
    std::vector<Body> bodies;       // in the order first added
    SymbolRefs refs;                // the symbols of every stored body, body after body
    IdIndex index;                  // bodies by their symbols (texts and flags)
    nb::object last = nb::list();   // stored body of the latest addition
    int last_index = -1;            // its position, -1 for the initial empty list

    virtual ~ProductionsSet() = default;

    // `_add_production`: adds the body (an exact list or tuple of Symbols); returns the
    // position of the stored body.
    virtual int add_production(nb::handle body);
    // Adds the given symbols (`items`, a list or tuple, holds the same symbol objects).
    // Allocates the stored list, which may run host code (a collection).
    int add_body(SymbolRefs &&syms, nb::handle items);
    // The symbols of the body at `pos`; the pointer is valid until the next addition.
    const nb::object *symbols(int pos) const { return refs.data() + bodies[(size_t) pos].begin; }
    size_t body_size(int pos) const { return bodies[(size_t) pos].size; }

    virtual void visit_refs_v(const std::function<void(nb::handle)> &f);
    virtual void clear_refs_v();

private:
    int find_body(uint32_t hash, const SymbolRefs &syms) const;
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
