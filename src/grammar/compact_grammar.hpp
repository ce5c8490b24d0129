// A grammar in compact form: numbered symbols and productions, the items of the
// productions as (production, dot) ids, and FIRST and FOLLOW as bitsets over the
// terminals. It is the one place that reads a `Grammar` into numbers
// (`fill_compact_grammar`); the grammar's `first` and `follow` and the parser
// constructions all read FIRST and FOLLOW from here.
//
// Method: FIRST and nullability grow to their fixpoint over the productions, then FIRST of
// the rest of each item is taken from the suffixes of its body; FOLLOW grows to its
// fixpoint from FIRST and the end-of-input terminal after the start symbol. Both are
// computed on first use and stay valid until `finalize` runs again.
//
// Epsilon terminals are transparent: the "next symbol" of an item is the first symbol after
// its dot that is not an epsilon terminal, so an item whose remaining symbols are all epsilon
// terminals (or none) is complete.
//
// Plain C++ on integer data: no host object is read or made here. The names live in the
// namespace `lr`, the one the LR constructions run in.
#pragma once

#include "common/ns.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace TAVRIK_NS {

class Grammar;

namespace lr {

using SymId = int32_t;
using ProdId = int32_t;
using ItemId = int32_t;
using Word = uint64_t;

struct CProduction {
    SymId head;
    std::vector<SymId> body;
};

// A grammar over numbered symbols. Filled by the caller (symbols, productions, start, end,
// the added start symbol and its production 0), then `finalize()`d.
struct CompactGrammar {
    // --- filled by the caller -----------------------------------------------------------
    std::vector<uint8_t> terminal;        // per symbol: terminal flag
    std::vector<uint8_t> epsilon;         // per symbol: epsilon flag
    std::vector<uint8_t> in_nonterminals; // per symbol: member of the grammar's non-terminals
    std::vector<uint8_t> has_prods;       // per symbol: the grammar maps it to a production set
    SymId start = -1;                     // the grammar's start symbol
    SymId end = -1;                       // the end-of-input terminal
    SymId aug = -1;                       // the added start symbol S' (no member of the grammar)
    // The symbols the canonical collections try, in the grammar's symbol order (the
    // end-of-input terminal and epsilon terminals are skipped by the constructions).
    std::vector<SymId> goto_order;
    // Non-terminals in the grammar's order (the order in which FIRST reports a non-terminal
    // without productions).
    std::vector<SymId> nonterminal_order;
    // prods[0] must be aug -> start; the others are the grammar's productions.
    std::vector<CProduction> prods;
    // Per head symbol, its productions in the grammar's order (aug maps to {0}).
    std::vector<std::vector<ProdId>> prods_of;

    // --- derived by finalize() ----------------------------------------------------------
    int nsym = 0;
    int nterm = 0;                 // terminals usable as lookaheads (epsilon terminals excluded)
    int words = 1;                 // bitset words per lookahead set
    std::vector<int> tindex;       // symbol -> terminal index, -1 if none
    std::vector<SymId> tsym;       // terminal index -> symbol

    std::vector<ItemId> item_base; // production -> id of its item with dot 0
    std::vector<ProdId> item_prod;
    std::vector<int> item_dot;
    std::vector<SymId> item_next;  // next symbol, -1 when complete
    std::vector<ItemId> item_adv;  // item after moving over the next symbol, -1 when complete
    int nitems = 0;

    bool transparent(SymId s) const { return terminal[s] && epsilon[s]; }
    bool is_nt(SymId s) const { return !terminal[s]; }
    int nitems_total() const { return nitems; }

    void finalize();

    // FIRST / FOLLOW over the terminal bitsets (computed on first use).
    // Raise MissingProductions for the first non-terminal (in nonterminal_order) that the
    // grammar maps to no production set, as the grammar's own FIRST computation does.
    void ensure_first();
    void ensure_follow();
    bool first_done = false, follow_done = false;
    std::vector<uint8_t> nullable;     // per symbol
    std::vector<Word> first;           // per symbol, `words` words
    std::vector<uint8_t> rest_nullable;// per item: the symbols after its next symbol derive ε
    std::vector<Word> rest_first;      // per item: FIRST of the symbols after its next symbol
    std::vector<Word> follow;          // per symbol

    // Host overrides of the grammar's FIRST and FOLLOW queries. With `first_hook`, the
    // lookaheads that an item i = A -> α ◦ B β generates for a lookahead t are
    // first_hook(i, t) (FIRST of β t as the grammar answers it) instead of the compact
    // FIRST; with `follow_hook`, FOLLOW of a head is follow_hook(head). Each writes a
    // cleared bitset and is asked once per argument.
    std::function<void(ItemId, int, Word *)> first_hook;
    std::function<void(SymId, Word *)> follow_hook;
    // Lookaheads that item `i` (next symbol a non-terminal) generates for the lookahead set
    // `la`, written into `out`; none when `la` is empty.
    void generated(ItemId i, const Word *la, Word *out);
    const Word *follow_for(SymId head);
    std::vector<std::vector<Word>> hook_first;   // per item: nterm sets (lazily)
    std::vector<std::vector<uint8_t>> hook_first_done;
    std::vector<uint8_t> hook_follow_done;

    const Word *first_of(SymId s) const { return &first[(size_t) s * words]; }
    const Word *rest_first_of(ItemId i) const { return &rest_first[(size_t) i * words]; }
    const Word *follow_of(SymId s) const { return &follow[(size_t) s * words]; }

    // Non-terminals that the closure of a non-terminal reaches (itself included), in
    // discovery order; raises MissingProductions for a reached non-terminal without
    // productions.
    const std::vector<SymId> &reach(SymId nt);
    std::vector<std::vector<SymId>> reach_cache;
    std::vector<uint8_t> reach_done;
};

// The error of FIRST, FOLLOW and the closure reach; the host layer raises the matching host
// exception.
struct MissingProductions {
    SymId symbol;  // a non-terminal used but given no production set
};

// Bitset helpers.
inline bool bit(const Word *b, int i) { return (b[i >> 6] >> (i & 63)) & 1; }
inline void set_bit(Word *b, int i) { b[i >> 6] |= Word(1) << (i & 63); }
// b |= a; returns whether b changed.
inline bool or_into(Word *b, const Word *a, int words) {
    Word ch = 0;
    for (int w = 0; w < words; ++w) {
        Word n = b[w] | a[w];
        ch |= n ^ b[w];
        b[w] = n;
    }
    return ch != 0;
}

}  // namespace lr

// Fills `cg` from `g` and finalizes it. Symbol ids are the grammar's; one more symbol, the
// grammar's symbol count, is the added start symbol, whose production (to the start
// symbol) is production 0; production i + 1 is the grammar's production i. Reads C++ data
// only: no host code runs. Defined with the grammar (grammar.cpp), whose fields it reads.
void fill_compact_grammar(const Grammar &g, lr::CompactGrammar &cg);

}  // namespace TAVRIK_NS
