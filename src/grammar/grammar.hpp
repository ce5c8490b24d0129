// The grammar model: Grammar, AttributedGrammar, FIRST and FOLLOW, the transformations
// (augmentation, reversal, regularity tests) and the grammar identity.
//
// Registration works on symbol ids. The grammar numbers each distinct symbol once and keeps
// one C++ copy of it; a production is recorded as a head id and body ids, beside the host
// head and body list it was registered with. Neither its text nor its hash nor its host
// `Production` is made at registration: the text is built when asked for (the identity,
// `production_text`), the `Production` when `production_object` first needs it, and its
// hash when that object is first hashed.
//
// One source of truth. A grammar keeps one registry of productions (`production(pid)`):
// every registration path (`g[A] = set`, `_add_production`, `_add_attributed_production`)
// writes there, and FIRST, FOLLOW, the transformations, the identity, `to_dict` and the
// parser tables all read it. The per-head `ProductionsSet` objects are only the host's
// builders: assigning a set registers every body it holds (plus its initial empty body
// when nothing was ever added), and bodies added to a set without assigning it back stay
// outside the grammar until the next assignment of that set.
//
// Compact read-only view for C++ users (parser construction, parser runtime, engine):
//
//   Symbols are numbered 0 .. symbol_count()-1 in the order the grammar first met them:
//     0 = the start symbol, 1 = the end-of-input terminal, then every head and body symbol
//     in registration order (a head before the symbols of its body, body symbols left to
//     right). `terminal_ids()` / `non_terminal_ids()` list the members of the grammar's
//     terminal and non-terminal sets in that order. `in_symbols(id)` tells whether the
//     symbol may be queried by `first` / `follow` (a head that occurs in no body and is not
//     the start symbol may not). `epsilon_id()` is the grammar's epsilon terminal or -1.
//
//   Productions are numbered 0 .. production_count()-1 in the grammar order: heads in the
//     order in which each received its first production, and each head's productions in
//     registration order. `production(pid)` gives the head id and the body ids;
//     `production_object(pid)` the host `Production`; `productions_of(head)` the pids of one
//     head; `find_production` the pid of an equal production (-1 when there is none).
//     Augmentation keeps this order: production i of g is production i+1 of
//     `augment_grammar(g)`, whose production 0 is new start -> old start.
//
//   FIRST and FOLLOW: `compute_first()` / `compute_follow()` (Python errors as exceptions:
//     a key error for a non-terminal without productions, and for the end-of-input
//     terminal inside a body before its last position), then `first_set(id)` (a bitset of
//     terminal ids, never the epsilon terminal), `nullable(id)` (derives the empty
//     string), `first_of(ids, n, out)` (FIRST of a sequence; returns its nullability) and
//     `follow_set(id)` (bitset of terminal ids; the end-of-input terminal has no FOLLOW
//     entry, its bitset is empty). They stay valid until the grammar changes
//     (`generation()` changes with every change).
//
//   They are computed on the grammar's compact form (compact_grammar.hpp) and copied
//   here: one computation serves the grammar's queries and the parser constructions. A host subclass may override `first`,
//   `follow`, `to_dict` and `get_reductor`: code that must honour overrides checks
//   `grammar_queries_are_library(g)` and otherwise calls the dispatchers below, which
//   reach the override and check its result (the host `follow` itself computes FOLLOW
//   through an overridden `first`).
//
//   Reductors: `production(pid).reductor` is the registered reductor of an attributed
//   grammar (null when none was registered; the host None is a registered value), but
//   builders must ask `grammar_get_reductor(g, production_object(pid))` so that a host
//   override of `get_reductor` is reached.
//
//   Everything here needs the GIL. References returned by `production`, `symbol`,
//   `first_set`, ... are invalidated by any registration; host code run in between (a
//   reductor, an override) may register, so re-read after calling out.
#pragma once

#include "grammar/bits.hpp"
#include "grammar/production.hpp"

#include <optional>

namespace TAVRIK_NS {

namespace lr {
struct CompactGrammar;
}

struct GrammarProduction {
    int head = 0;              // symbol id
    std::vector<int> body;     // symbol ids
    nb::object head_obj;       // the head object of the registration (the Production's head)
    nb::object list;           // the body list of the registration (the Production's body)
    nb::object object;         // the host Production, made when first asked for
    nb::object reductor;       // attributed grammars: the registered reductor (null: none)
};

class Grammar {
public:
    virtual ~Grammar() = default;

    // Builds the content of Grammar(start_symbol, end_symbol) after the caller's checks:
    // `start` a non-terminal Symbol object, `end_text` a str or None.
    void init(nb::handle start, nb::handle end_text);

    // ----- symbols ----------------------------------------------------------------------------
    int symbol_count() const { return (int) syms_.size(); }
    const Symbol &symbol(int id) const { return syms_[(size_t) id].sym; }
    nb::handle symbol_object(int id);
    bool is_terminal(int id) const { return syms_[(size_t) id].sym.terminal; }
    bool in_symbols(int id) const { return syms_[(size_t) id].in_symbols; }
    int find_symbol(const Symbol &s) const;
    int start_id() const { return 0; }
    int end_id() const { return 1; }
    int epsilon_id() const { return epsilon_; }
    const std::vector<int> &terminal_ids() const { return terminals_; }
    const std::vector<int> &non_terminal_ids() const { return non_terminals_; }

    // ----- productions (grammar order) --------------------------------------------------------
    size_t production_count() const { return recs_.size(); }
    const GrammarProduction &production(int pid) const;
    nb::handle production_object(int pid);
    // The production's text "A -> a B", built on each call.
    std::string production_text(int pid) const;
    const std::vector<int> &productions_of(int head) const;
    int find_production(int head, const std::vector<int> &body) const;
    int find_production(const Production &p) const;
    // Heads in the order in which each received its first production.
    const std::vector<int> &heads() const { return heads_; }
    // The host production set stored for a head (null handle when none).
    nb::handle stored_set(int id) const { return syms_[(size_t) id].stored_set; }

    // ----- FIRST and FOLLOW (the library's own computation) -----------------------------------
    void compute_first();
    void compute_follow();
    const Bits &first_set(int id) const { return first_[(size_t) id]; }
    bool nullable(int id) const { return nullable_[(size_t) id] != 0; }
    bool first_of(const int *ids, size_t n, Bits &out) const;
    const Bits &follow_set(int id) const { return follow_[(size_t) id]; }
    uint64_t generation() const { return gen_; }

    // ----- registrations ----------------------------------------------------------------------
    // `_add_production(head, production)`: unchecked registration used by the library's own
    // builders; `head` a Symbol, `body` a list of Symbols (kept as the Production's body).
    virtual void add_production(nb::handle head, nb::handle body);
    // g[head] = set (types already tested: `head` a Symbol, `set` a ProductionsSet).
    void assign(nb::handle head, nb::handle set);
    // g[head] (type already tested).
    nb::object get_item(nb::handle head);
    // Registers head -> body the way `g[head] += tuple(body)` does.
    void add_via_set(nb::handle head, const std::vector<nb::handle> &body);

    // ----- host operations (library implementations) ------------------------------------------
    nb::object first_impl(nb::handle list);
    nb::object follow_impl(nb::handle self, nb::handle symbol);
    nb::object to_dict_impl();
    // `_id()`: the identity digest, computed once per change of the grammar.
    virtual const std::string &identity();
    nb::object productions_object();
    nb::object symbols_object(int which);  // 0 terminals, 1 non-terminals, 2 symbols

    virtual bool attributed() const { return false; }

    void visit_refs(const std::function<void(nb::handle)> &f);
    void clear_refs();

protected:
    struct Entry {
        Symbol sym;
        nb::object obj;            // the first host object registered for the symbol
        bool registered = false;   // in `_terminals` / `_non_terminals`
        bool in_symbols = false;   // in `_symbols`
        bool has_set = false;      // a production set is stored for the symbol
        nb::object stored_set;
        size_t set_registered = 0; // bodies of `stored_set` already registered
        std::vector<int> recs;     // production records of this head, registration order
    };

    int lookup_or_add(nb::handle obj, const Symbol &s);
    int register_head(nb::handle obj, const Symbol &s);
    // Registers the `n` body symbols `syms` (Symbol objects) in order; their ids go to `ids`.
    // Runs no host code.
    void register_body(const nb::object *syms, size_t n, std::vector<int> &ids);
    // The record of head -> body (ids), added when new after the texts' checks.
    int add_record(int head, std::vector<int> &&body, nb::handle head_obj, nb::handle list);
    int find_record(int head, const std::vector<int> &body) const;
    std::string record_text(const GrammarProduction &rec) const;
    void touch();          // content changed: identity and numbering caches are stale
    void drop_computed();  // end of a registration: FIRST and FOLLOW are stale
    void ensure_order() const;
    void compute_follow_host(nb::handle self);
    void take_first(const lr::CompactGrammar &cg);  // FIRST from the compact form
    [[noreturn]] void raise_missing_productions(int id);

    std::vector<Entry> syms_;
    IdIndex sym_index_;                                   // symbols by value
    std::vector<int> terminals_, non_terminals_, heads_;
    int epsilon_ = -1;

    std::vector<GrammarProduction> recs_;                 // registration order
    IdIndex rec_index_;                                   // records by (head, body ids)
    mutable std::vector<int> order_;                      // pid -> record
    mutable std::vector<int> pid_of_rec_;
    mutable std::vector<std::vector<int>> head_pids_;
    mutable bool order_valid_ = false;

    // FIRST (bitsets) and FOLLOW (bitsets) of the library computation, and the host-visible
    // FOLLOW state: computed or not, and whether the sets came through a host `first`.
    bool firsts_computed_ = false, follow_bits_valid_ = false;
    bool follows_computed_ = false, follow_host_mode_ = false;
    std::vector<Bits> first_, follow_;
    std::vector<uint8_t> nullable_;
    std::vector<nb::object> follow_obj_;     // FOLLOW sets handed out to host code
    std::vector<uint64_t> follow_filled_;    // epoch in which each was filled
    uint64_t follow_epoch_ = 1;

    std::optional<std::string> digest_;
    uint64_t gen_ = 0;
};

class AttributedGrammar : public Grammar {
public:
    bool attributed() const override { return true; }
    // `_add_attributed_production(head, body, reductor)`: unchecked; `body` a list of Symbols.
    virtual void add_attributed_production(nb::handle head, nb::handle body, nb::handle reductor);
    // `get_reductor(production)` (argument a Production or None).
    nb::object get_reductor_impl(nb::handle production);

    friend class Grammar;
};

PyTypeObject *grammar_type();
PyTypeObject *attributed_grammar_type();
inline bool is_grammar(nb::handle h) { return PyObject_TypeCheck(h.ptr(), grammar_type()); }
inline bool is_attributed_grammar(nb::handle h) { return PyObject_TypeCheck(h.ptr(), attributed_grammar_type()); }
inline Grammar &as_grammar(nb::handle h) { return *ptr<Grammar>(h); }
inline AttributedGrammar &as_attributed_grammar(nb::handle h) { return *ptr<AttributedGrammar>(h); }

// A new host Grammar (plain) after the constructor's checks.
nb::object new_grammar(nb::handle start_symbol, nb::handle end_text);

// ----- dispatchers: the library's calls of host-overridable operations ------------------------
// True when neither `first` nor `follow` is overridden: the compact FIRST/FOLLOW are what
// the host operations answer.
bool grammar_queries_are_library(nb::handle g);
nb::object grammar_first(nb::handle g, nb::handle list);      // result: set or None
nb::object grammar_follow(nb::handle g, nb::handle symbol);   // result: set or None
nb::object grammar_to_dict(nb::handle g);                     // result: dict or None
nb::object grammar_get_reductor(nb::handle g, nb::handle production);

// ----- transformations (arguments: Grammar instances, already tested) -------------------------
nb::object augment_grammar(nb::handle g);
nb::object reverse_grammar(nb::handle g);
bool is_left_regular(const Grammar &g);
bool is_right_regular(const Grammar &g);

// ----- SymbolNotPresentInGrammarException ---------------------------------------------------
void set_symbol_not_present_type(nb::handle cls);
[[noreturn]] void raise_symbol_not_present(nb::handle symbol);

}  // namespace tavrik
