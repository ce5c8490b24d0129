// LR construction on compact data: numbered symbols and productions, items as
// (production, dot) ids, states interned by their sorted kernel item lists, lookahead sets
// as bitsets over the terminals.
//
// The host layer converts a grammar into its compact form (`CompactGrammar`, with its items
// and its FIRST and FOLLOW: grammar/compact_grammar.hpp), runs one of the constructions
// below and turns the result into host objects only where host code asks for them.
//
// Epsilon terminals are transparent: the "next symbol" of an item is the first symbol after
// its dot that is not an epsilon terminal, so an item whose remaining symbols are all epsilon
// terminals (or none) is complete and reduces, and no transition is ever made over an
// epsilon terminal.
#pragma once

#include "grammar/compact_grammar.hpp"

#include <cstdint>
#include <vector>

namespace TAVRIK_NS {
namespace lr {

// A production body holds the end-of-input terminal: the state reached over it is never
// built. `state` is the state holding `item` whose next symbol is that terminal.
struct EndInBody {
    int state;
    ItemId item;
};

// ---------------------------------------------------------------------------------------
// Canonical collections
// ---------------------------------------------------------------------------------------

struct Transition {
    SymId symbol;
    int target;
};

struct LR0Collection {
    std::vector<std::vector<ItemId>> kernels;      // sorted kernel item ids, per state
    std::vector<std::vector<Transition>> trans;    // per state, in goto order
    // per state: non-terminals whose dot-0 items the closure adds, in discovery order
    std::vector<std::vector<SymId>> closure_nts;
    int size() const { return (int) kernels.size(); }
    // First (state, item) whose next symbol is the end-of-input terminal, if any.
    int end_state = -1;
    ItemId end_item = -1;
};

// All items of an LR(0) state (kernel first, then the closure items), in a fixed order.
std::vector<ItemId> lr0_state_items(const CompactGrammar &g, const LR0Collection &c, int s);

LR0Collection build_lr0(CompactGrammar &g);

// An LR(1) kernel: sorted items, each with its lookahead set (`words` words each).
struct LR1Kernel {
    std::vector<ItemId> items;
    std::vector<Word> las;     // items.size() * words
};

struct LR1Collection {
    std::vector<LR1Kernel> kernels;
    std::vector<std::vector<Transition>> trans;
    int size() const { return (int) kernels.size(); }
    int end_state = -1;
    ItemId end_item = -1;
};

// The LR(1) closure of a kernel: its items and lookahead sets, kernel items first, then the
// closure items (dot 0) with the lookahead set of their head.
struct LR1Closure {
    std::vector<ItemId> items;
    std::vector<Word> las;
};
// With `keep_empty` (the LALR(1) closure), every item that the LR(0) closure reaches is
// kept, with a possibly empty lookahead set; without it (LR(1)), a non-terminal whose
// lookahead set stays empty adds no item. An item with an empty lookahead set generates
// no lookahead.
LR1Closure lr1_closure(CompactGrammar &g, const LR1Kernel &k, bool keep_empty = false);

// Closures over a widened lookahead universe, for seeds whose lookaheads are not all
// terminals of the grammar. A lookahead id t < nterm is the terminal tsym[t]; the ids from
// nterm on stand for other lookahead values that the caller numbers (the epsilon terminal,
// a value that FIRST of a seed item gave). Sets have `words` words. When the rest of an item
// derives the empty string, FIRST of that rest followed by a lookahead t holds t itself if
// `passes` has bit t (every terminal has it) and is an error (BadLookahead) otherwise.
struct WideLookaheads {
    int words = 1;
    std::vector<Word> passes;
};
struct BadLookahead {
    int id;
};
// The lookahead sets of the non-terminals that a closure reaches, in discovery order.
struct NtLookaheads {
    std::vector<SymId> nts;
    std::vector<Word> las;  // `words` words per non-terminal
};
// The closure's lookahead propagation (the one that lr1_closure runs) from what a seed gives:
// `start_las` holds one set per non-terminal of `starts` (the next symbols of the seed items,
// repeats allowed), each the union of FIRST of the rest of a seed item and its lookahead.
// With `keep_empty` every non-terminal reached from `starts` is reported, with a possibly
// empty set; without it only those whose set is not empty. Raises MissingProductions for a
// reached non-terminal without productions; computes FIRST only once a lookahead flows.
// Ignores the grammar's FIRST hook: callers whose grammar overrides FIRST do not use it.
NtLookaheads nt_lookaheads(CompactGrammar &g, const WideLookaheads &u, const std::vector<SymId> &starts,
                           const std::vector<Word> &start_las, bool keep_empty);

// The LR(0) closure of a seed: the seed items (in their order), then the dot-0 items of
// every non-terminal that the closure reaches.
std::vector<ItemId> lr0_closure(CompactGrammar &g, const std::vector<ItemId> &seed);
// The items that an LR(0) closure adds to a seed whose items' next symbols are `next` (-1
// for a complete item): the dot-0 items of every non-terminal reached from them, each
// once, in discovery order. The LR(0) closure of any item set, of grammar items or not.
std::vector<ItemId> lr0_closure_items(CompactGrammar &g, const std::vector<SymId> &next);

LR1Collection build_lr1(CompactGrammar &g);

// ---------------------------------------------------------------------------------------
// LALR(1) lookaheads on the LR(0) collection
// ---------------------------------------------------------------------------------------

struct LALRLookaheads {
    // Per state, the items of lr0_state_items() and their lookahead sets.
    std::vector<std::vector<ItemId>> items;
    std::vector<std::vector<Word>> las;
};

LALRLookaheads build_lalr(CompactGrammar &g, const LR0Collection &c);

// ---------------------------------------------------------------------------------------
// ACTION and GOTO tables
// ---------------------------------------------------------------------------------------

enum class Family { SLR, LR1, LALR };
enum class Act : uint8_t { Shift, Reduce, Accept };

struct ActionEntry {
    int state;
    SymId symbol;
    Act act;
    int arg;   // Shift: target state; Reduce: production; Accept: unused
};

struct Conflict {
    enum Kind { None, ShiftReduce, ReduceReduce } kind = None;
    int state = -1;
    SymId symbol = -1;
    int next = -1;        // ShiftReduce: next state of the shift
    ProdId production = -1;  // ShiftReduce: the production of the reduce
    ProdId old = -1, new_ = -1;  // ReduceReduce (old == 0 for the accepting start production)
};

struct Tables {
    int nstates = 0;
    // Entries in the order in which they were first written; every Shift entry is also
    // the GOTO entry of its key.
    std::vector<ActionEntry> entries;
    Conflict conflict;
};

// Tables of a family. A conflict ends the construction: `conflict.kind` is set and the
// entries are incomplete. Throws EndInBody / MissingProductions.
Tables build_tables_slr(CompactGrammar &g, const LR0Collection &c);
Tables build_tables_lr1(CompactGrammar &g, const LR1Collection &c);
Tables build_tables_lalr(CompactGrammar &g, const LR0Collection &c, const LALRLookaheads &la);

}  // namespace lr
}  // namespace TAVRIK_NS
