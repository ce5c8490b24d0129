// Parser construction on host objects: the functions behind `Sholvar`, the closure caches
// and the conflict exceptions.
//
// C++ entry points for the other subsystems (arguments are host objects whose types the
// caller has tested; every failure is a pending host exception thrown as nb::python_error):
//
//   nb::object build_orrimet_from_attributed(nb::handle g)   `_build_orrimet_from_attributed`:
//       the LALR(1) parser of an AttributedGrammar with every production's reductor.
//   nb::object build_parser_of(Family, nb::handle g, bool with_reductors)
//       `_build_slr_parser`, `_build_kestrafe`, `_build_orrimet` and their attributed forms.
//   void clear_closure_caches()                               what `Sholvar.clear_cache` does.
//
// The constructions run on compact data (the grammar's compact form, grammar/compact_grammar.hpp,
// and the items, states and tables of lr_construction.hpp); host items, states and
// table maps are made only by the functions that hand them to host code. The host side is
// split by concern: grammar_bridge (a host grammar's compact form and the host objects made
// from compact ids), closure_cache (the caches), host_closures (closures and GOTO of host
// item sets), host_tables (collections, kernels, lookaheads and tables in host form),
// conflicts (the exception constructors) and ready_parsers.
#pragma once

#include "parser/lr_construction.hpp"
#include "common/pyutil.hpp"

#include <functional>
#include <memory>
#include <unordered_set>

namespace TAVRIK_NS {

struct ClosureCache;

// ----- module state (set by the sholvar module when it loads) --------------------------------
struct SholvarHandles {
    ClosureCache *caches[3] = {nullptr, nullptr, nullptr};  // LR(0), LR(1), LALR(1)
    // Conflict exception classes: [family][0 = shift/reduce, 1 = reduce/reduce]
    PyObject *conflicts[3][2] = {};
    PyObject *action_enum = nullptr;   // BottomUpParserAction
    PyObject *parser_type = nullptr;   // ParserType
};
SholvarHandles &sholvar_handles();

// ----- closure caches ---------------------------------------------------------------------------
// A process-wide map (grammar identity, frozenset of seed items) -> closure set. Entries that
// constructions compute are kept in compact form and become host entries when host code
// first looks at the cache; an entry, once a host entry, keeps its set object. A compact
// entry holds the grammar's compact form and symbols, not the grammar object (closure_cache.hpp).
struct ClosureCache {
    enum Kind { LR0 = 0, LR1 = 1, LALR = 2 };
    Kind kind = LR0;
    nb::dict host;

    struct Pending;
    std::vector<std::shared_ptr<Pending>> pending;
    std::unordered_set<std::string> recorded;  // (identity, construction) keys already pending or done

    void materialize();
    void materialize_one(Pending &p);
    void clear();

    void gc_visit(const std::function<void(nb::handle)> &f);
    void gc_clear();
};

void clear_closure_caches();

// ----- the module's functions (host objects in and out) ----------------------------------------
using lr::Family;

nb::object closure_host(ClosureCache::Kind kind, nb::handle items, nb::handle g);
nb::object goto_host(ClosureCache::Kind kind, nb::handle items, nb::handle x, nb::handle g);
nb::object canonical_lr0_states(nb::handle g);
nb::object canonical_lr1_states(nb::handle g);
nb::object kernel_items(nb::handle state, nb::handle g);
nb::object lookahead_propagation_edges(nb::handle g);
nb::object canonical_lalr_states(nb::handle g, bool keep_edge_propagation_info);
nb::object goto_action_tables(Family family, nb::handle g);
// The tables of a family over the grammar's own symbol ids (production ids are the
// grammar's plus one; 0 is the added start production); conflicts raised as host exceptions.
lr::Tables compact_tables(Family family, nb::handle g);
// `_build_slr_parser`, `_build_kestrafe`, `_build_orrimet` (and with `with_reductors` their
// attributed forms): a new BottomUpParser with start state "I0".
nb::object build_parser_of(Family family, nb::handle g, bool with_reductors);
nb::object build_orrimet_from_attributed(nb::handle g);

// Conflict exception constructors (the bodies of the host classes' __init__).
// `args` a tuple, `kwargs` a dict or None.
void conflict_family_init(int family, nb::handle self, nb::handle args, nb::handle kwargs);
void conflict_init(int family, bool reduce_reduce, nb::handle self, nb::handle args, nb::handle kwargs);

}  // namespace tavrik
