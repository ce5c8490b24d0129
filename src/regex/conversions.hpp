// Conversions between regular grammars, finite automata and regular-expression texts, on
// compact data: states, non-terminals and symbols are numbered, names are UTF-8 texts.
//
// Three conversions live here; the host bridge (conversions_bridge.hpp) reads the host
// grammar or automaton into the structures below and builds host objects from the results.
//
//  - Regular grammar to NFA (`build_right_regular`, `build_left_regular`): one state per
//    non-terminal plus the construction's own state ("final" or "start"). The transition
//    table holds one target per (state, symbol); a pair that needs a second target gets a
//    temporary state (source name, "-", symbol) once, the pair's transition is redirected to
//    it and it reaches every target of the pair by epsilon moves. The result records the
//    host automaton's insertion orders exactly (states by first use, the table with a split
//    pair moved to its end, epsilon sources by first move), so that the automaton made from
//    it is the one the step-by-step construction would build. The construction's own names
//    never coincide with the grammar's: a name already taken is followed by apostrophes
//    until it is free.
//  - Automaton to right-regular grammar (`grammar_of`): one non-terminal per state ("S" for
//    the start state, "A" and the state's position otherwise), kept apart from the terminals
//    whatever the state ids are.
//  - Automaton to regular expression (`regex_of`) by state elimination on a normalized
//    automaton (one start state without incoming edges, one accepting state without
//    outgoing edges). Edge texts are nodes of a text arena (concatenations of earlier nodes
//    and literals), so an elimination step costs O(1) per (predecessor, successor) pair
//    whatever the lengths of the texts, and the result is written once at the end by an
//    explicit-stack walk. States are eliminated from the end of the state list backwards;
//    every step reads only keys that it does not write, so the result does not depend on
//    the order of predecessors and successors.
//
// Symbols enter expression texts as tokens of the notation: a plain character as itself, a
// special character escaped with a backslash, the backslash (which the notation cannot
// escape) as the complemented bracket expression of every other printable character. A
// symbol that is not exactly one printable character has no token.
//
// Nothing here includes a host header; failures are returned as plain structs.
#pragma once

#include "common/ns.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {
namespace conv {

// ---------------------------------------------------------------------------------------------
// Regular grammar -> NFA
// ---------------------------------------------------------------------------------------------

// One production body of a regular grammar, classified.
struct RgBody {
    enum Kind : uint8_t {
        Pair,      // right-regular (a, B) or left-regular (B, a)
        Unit,      // B
        Epsilon,   // the epsilon terminal, or an empty body
        Terminal,  // a
    };
    Kind kind = Epsilon;
    int32_t nt = -1;   // the non-terminal B (Pair, Unit)
    int32_t sym = -1;  // the terminal a (Pair, Terminal): index into `RegularGrammar::symbols`
};

struct RgProduction {
    int32_t head;  // non-terminal index
    RgBody body;
};

struct RegularGrammar {
    std::vector<std::string> nonterminals;  // texts, in the grammar's order
    std::vector<uint8_t> nt_has_text;       // a non-terminal without text cannot name a state
    int32_t start = 0;                      // the start symbol's non-terminal index
    // Terminal texts of the bodies; `in_alphabet` tells whether the text is a symbol of the
    // automaton's alphabet (not the end-of-input terminal, not an epsilon terminal).
    std::vector<std::string> symbols;
    std::vector<uint8_t> sym_has_text;
    std::vector<uint8_t> in_alphabet;
    std::vector<RgProduction> productions;  // heads in order of their first production
};

// The NFA of a construction, in the insertion orders of the host automaton.
struct NfaResult {
    std::vector<std::string> names;  // state ids (and values), states-map order; 0 = start
    std::vector<char> accept;
    // (from, symbol, to), transition-map order; the symbol indexes `RegularGrammar::symbols`
    std::vector<std::array<int32_t, 3>> transitions;
    // Epsilon moves (from, to) grouped by source, sources in order of their first move,
    // each source's targets in order of addition (the epsilon map's order).
    std::vector<std::pair<int32_t, int32_t>> epsilons;
};

struct RgError {
    enum Kind : uint8_t {
        None,
        NotInAlphabet,      // `sym`'s text is not in the alphabet (add_transition refuses it)
        NonTerminalNoText,  // non-terminal `nt` has no text and cannot name a state
        SymbolNoText,       // terminal `sym` has no text and cannot name a temporary state
    };
    Kind kind = None;
    int32_t sym = -1;
    int32_t nt = -1;
};

// The two constructions; each assumes its own regularity (body shapes) and checks nothing
// else. On failure `err` is set and the result is to be dropped.
NfaResult build_right_regular(const RegularGrammar &g, RgError &err);
NfaResult build_left_regular(const RegularGrammar &g, RgError &err);

// ---------------------------------------------------------------------------------------------
// Automata as read from the host
// ---------------------------------------------------------------------------------------------

struct CompactAutomaton {
    // States in states-map order (0 .. known-1), then ids that edges name but no state has
    // (known .. names.size()-1): an inconsistent automaton. Names and symbols are views: the
    // texts belong to the caller (the host ids and symbols it holds), or to `own`.
    std::vector<std::string_view> names;
    size_t known = 0;
    std::vector<uint8_t> accept;  // per known state
    int32_t start = 0;
    // Symbols met on transitions, numbered in order of first use; `in_alphabet` per symbol.
    std::vector<std::string_view> symbols;
    std::vector<uint8_t> sym_is_text;
    std::vector<uint8_t> in_alphabet;
    struct Edge {
        int32_t from, sym, to;
    };
    std::vector<Edge> transitions;  // transition-map order
    // Epsilon sources in map order (an empty target set included), targets sorted by the
    // code points of their ids.
    std::vector<std::pair<int32_t, std::vector<int32_t>>> epsilons;
    // Texts of names made by a conversion (stable addresses).
    std::deque<std::string> own;

    CompactAutomaton() = default;
    CompactAutomaton(CompactAutomaton &&) = default;
    CompactAutomaton &operator=(CompactAutomaton &&) = default;
    CompactAutomaton(const CompactAutomaton &) = delete;  // views into `own`
};

// Sorts each epsilon target list by the code points of the ids (UTF-8 byte order is
// code-point order).
void sort_epsilon_targets(CompactAutomaton &a);

// ---------------------------------------------------------------------------------------------
// Automaton -> right-regular grammar
// ---------------------------------------------------------------------------------------------

struct GrammarResult {
    // One production per labelled transition (head, terminal, target), per epsilon move
    // (head, target) and per accepting state (head, epsilon); in that order.
    struct Prod {
        enum Kind : uint8_t { Pair, Unit, Epsilon };
        Kind kind;
        int32_t head, sym, target;
    };
    std::vector<Prod> productions;
};

// Non-terminal name of state `i`: "S" for the start state, else "A" and its position.
std::string nonterminal_name(const CompactAutomaton &a, int32_t i);

// `a` must be consistent (every id named by an edge is a state, every symbol in the
// alphabet); the bridge refuses the others while reading.
GrammarResult grammar_of(const CompactAutomaton &a);

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression
// ---------------------------------------------------------------------------------------------

// Whether every state is reached from the start by labelled or epsilon edges (ids that no
// state has count as reached ids, as a walk over ids counts them).
bool all_reachable(const CompactAutomaton &a);

// Whether `a` (consistent) has the shape elimination needs: no edge into the start, none
// out of an accepting state, exactly one accepting state that an edge enters.
bool normalized_shape(const CompactAutomaton &a);

// First id that an edge names and no state has, or -1.
int32_t first_unknown(const CompactAutomaton &a);

struct NormalizeError {
    enum Kind : uint8_t { None, NoFinalState, NotInAlphabet };
    Kind kind = None;
    int32_t sym = -1;
};

// The normalized copy: a new start state, the copies (none accepting) in order of first
// use, and one new accepting state reached by epsilon moves from the old accepting states.
// `origin[i]` is the state of `a` that state i copies, -1 for the two new states.
struct Normalized {
    CompactAutomaton aut;
    std::vector<int32_t> origin;
};
Normalized normalize(const CompactAutomaton &a, NormalizeError &err);

// The token of a symbol in the notation, or false when it has none.
bool symbol_token(std::string_view symbol, std::string &out);

// Initial edge texts: per (from, to) key in order of first use, its symbols joined by "|",
// each join wrapped in parentheses. `bad_sym` is set to the first symbol without a token
// (the texts are then incomplete).
struct Tags {
    std::vector<std::pair<int32_t, int32_t>> keys;
    std::vector<std::string> texts;
};
Tags initial_tags(const CompactAutomaton &a, int32_t &bad_sym);

// Predecessor and successor lists in the order of first use (labelled transitions, then
// epsilon moves; every epsilon source gets a successor entry).
struct Adjacency {
    std::vector<int32_t> pred_keys, succ_keys;            // ids with an entry, first use order
    std::vector<std::vector<int32_t>> pred, succ;         // per state (indexed by state)
};
Adjacency adjacency_of(const CompactAutomaton &a);

// A text held as a tree of concatenations in an arena, written out once.
class RegexText {
public:
    RegexText();
    RegexText(RegexText &&) noexcept;
    RegexText &operator=(RegexText &&) noexcept;
    ~RegexText();
    // Length in bytes; UINT64_MAX when it does not fit 64 bits.
    uint64_t size() const;
    // Writes exactly size() bytes (the text is ASCII).
    void write(char *out) const;
    std::string str() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct RegexResult {
    enum Kind : uint8_t { Ok, EmptyLanguage, BadSymbol };
    Kind kind = Ok;
    int32_t sym = -1;  // BadSymbol: the first symbol without a token
    RegexText text;    // Ok
};
RegexResult eliminate(const CompactAutomaton &a);

}  // namespace conv
}  // namespace tavrik
