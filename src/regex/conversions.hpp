// Conversions between regular grammars, finite automata and regular-expression texts, on the
// automaton module's native graph (`fa::Graph`, automaton/native/automaton_native.hpp):
// states, symbols and non-terminals are numbers, names are UTF-8 texts.
//
// Three conversions live here; the host bridge (conversions_bridge.hpp) reads the host
// grammar, or the automaton through the automaton module's one reader, and builds the host
// results.
//
//  - Regular grammar to NFA (`build_right_regular`, `build_left_regular`): one state per
//    non-terminal plus the construction's own state ("final" or "start"). An automaton holds
//    one target per (state, symbol); a pair that needs a second target gets a temporary
//    state (source name, "-", symbol) once, the pair's transition is redirected to it and it
//    reaches every target of the pair by epsilon moves. States are numbered in the order the
//    host automaton registers them (first use), so that the deterministic automaton made from
//    the graph is the one the step-by-step construction would give. The construction's own
//    names never coincide with the grammar's: a name already taken is followed by
//    apostrophes until it is free.
//  - Automaton to right-regular grammar (`grammar_of`): one production per labelled
//    transition, epsilon move and accepting state; non-terminals are named by the bridge ("S"
//    for the start state, "A" and the state's position otherwise), apart from the terminals
//    whatever the state ids are.
//  - Automaton to regular expression (`eliminate`) by state elimination on a normalized
//    automaton (one start state without incoming edges, one accepting state without
//    outgoing edges). Edge texts are nodes of a text arena (concatenations of earlier nodes
//    and literals), so an elimination step costs O(1) per (predecessor, successor) pair
//    whatever the lengths of the texts, and the result is written once at the end by an
//    explicit-stack walk. States are eliminated from the end of the state list backwards;
//    every step reads only keys that it does not write, so the result does not depend on the
//    order of predecessors and successors. Edges into states that cannot reach the accepting
//    state are never part of the result and are not built; every text that is built is part
//    of the result, so the bound on the result's length (`kMaxRegexLength`) is checked on
//    each text as it is made, before the memory of a longer one is taken.
//
// Symbols enter expression texts as tokens of the notation: a plain character as itself, a
// special character escaped with a backslash, the backslash (which the notation cannot
// escape) as the complemented bracket expression of every other printable character. A
// symbol that is not exactly one printable character has no token.
//
// Nothing here includes a host header or runs host code; failures are returned as plain
// structs.
#pragma once

#include "automaton/native/automaton_native.hpp"
#include "common/ns.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {
namespace conv {

// `base`, followed by apostrophes until `taken(name)` is false: the names the conversions
// make for themselves never take one already in use.
template <class Taken>
std::string free_name(std::string base, Taken &&taken) {
    while (taken(base)) base += '\'';
    return base;
}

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

// Texts are views of the caller's grammar, which must outlive the construction.
struct RegularGrammar {
    std::vector<std::string_view> nonterminals;  // texts, in the grammar's order
    std::vector<uint8_t> nt_has_text;       // a non-terminal without text cannot name a state
    int32_t start = 0;                      // the start symbol's non-terminal index
    // Terminal texts of the bodies; `position`: the symbol's number in the automaton's
    // alphabet (code-point order), -1 for a text that is not in the alphabet (the
    // end-of-input terminal, an epsilon terminal).
    std::vector<std::string_view> symbols;
    std::vector<uint8_t> sym_has_text;
    std::vector<int32_t> position;
    int32_t nsyms = 0;                      // the size of the alphabet
    std::vector<RgProduction> productions;  // heads in order of their first production
};

struct Nfa {
    fa::Graph graph;  // states in registration order; the start is state 0
    // The state ids (and values), back to back: state i's is names[name_end[i - 1], name_end[i]).
    std::string names;
    std::vector<uint32_t> name_end;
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
Nfa build_right_regular(const RegularGrammar &g, RgError &err);
Nfa build_left_regular(const RegularGrammar &g, RgError &err);

// Per state of `g`, whether its start reaches it by labelled and epsilon edges and the
// further edges (from, to) of `extra` (a dangling target is a dead end).
std::vector<char> reachable_states(const fa::Graph &g, const std::vector<std::pair<int32_t, int32_t>> &extra = {});

// ---------------------------------------------------------------------------------------------
// Automata as read from the host
// ---------------------------------------------------------------------------------------------

// An automaton as the conversions read it: the native graph (states in registration order,
// symbols in code-point order, labelled rows in symbol order; the epsilon row of a state
// holds its targets in code-point order of their ids, each once) and the orders of the host
// containers that the results follow. A target below zero dangles (`fa::Graph`).
struct Source {
    fa::Graph graph;
    // The labelled edges in the transition map's order (the rows of `graph` hold the same).
    std::vector<fa::Edge> table;
    // The epsilon map's sources in its order, a source whose set is empty included; a code
    // below zero names a source that is no state.
    std::vector<int32_t> eps_order;
};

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

// `a` must hold no dangling target and no dangling epsilon source (the bridge refuses them).
GrammarResult grammar_of(const Source &a);

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression
// ---------------------------------------------------------------------------------------------

// Whether every state is reached from the start by labelled or epsilon edges; `extra` holds
// further edges (from, to) to follow.
bool all_reachable(const Source &a, const std::vector<std::pair<int32_t, int32_t>> &extra = {});

// Whether `a` (no dangling target) has the shape elimination needs: no edge into the start,
// none out of an accepting state (an epsilon source whose set is empty included), exactly
// one accepting state that an edge enters.
bool normalized_shape(const Source &a);

// The normalized copy: a new start state, the copies (none accepting) in order of first use,
// and one new accepting state reached by epsilon moves from the old accepting states, taken
// in the order of `finals` (the accepting states of `a`; their order changes the order of
// those epsilon moves only, never the elimination). `origin[i]` is the state of `a` that
// state i copies, -1 for the two new states (the start first, the accepting state last).
// Its epsilon rows hold their targets in order of addition (no result of the elimination
// depends on that order; the host copy puts them in order of their ids). Empty when `a` has
// no accepting state.
struct Normalized {
    Source aut;
    std::vector<int32_t> origin;
};
Normalized normalize(const Source &a, const std::vector<int32_t> &finals);

// The ids of the two new states of the normalized copy, given the ids of the states of `a`
// and its accepting states in code-point order of their ids: "normalized-start-" and the
// start's id, and the digest of the accepting ids joined; neither takes an id of `a`.
std::pair<std::string, std::string> normalized_names(const std::vector<std::string_view> &names, int32_t start,
                                                     const std::vector<int32_t> &finals);

// The token of a symbol in the notation, or false when it has none.
bool symbol_token(std::string_view symbol, std::string &out);

// The tokens of an alphabet's symbols (by symbol number); `ok` false for a symbol that has
// none (not a text, or not one printable character).
struct Tokens {
    std::vector<std::string> text;
    std::vector<uint8_t> ok;
};

// Initial edge texts: per (from, to) key in order of first use, its symbols joined by "|",
// each join wrapped in parentheses. `bad_sym` is set to the first symbol without a token
// (the texts are then incomplete).
struct Tags {
    std::vector<std::pair<int32_t, int32_t>> keys;
    std::vector<std::string> texts;
};
Tags initial_tags(const Source &a, const Tokens &tokens, int32_t &bad_sym);

// Predecessor and successor lists in the order of first use (labelled transitions, then
// epsilon moves; every epsilon source gets a successor entry).
struct Adjacency {
    std::vector<int32_t> pred_keys, succ_keys;     // ids with an entry, first use order
    std::vector<std::vector<int32_t>> pred, succ;  // per state (indexed by state)
};
Adjacency adjacency_of(const Source &a);

// The longest expression text the elimination makes: past it, the text would take memory
// and time out of proportion to any use (the notation's own compile is quadratic in the
// length of a pattern).
constexpr uint64_t kMaxRegexLength = 10000000;

// A text held as a tree of concatenations in an arena, written out once.
class RegexText {
public:
    RegexText();
    RegexText(RegexText &&) noexcept;
    RegexText &operator=(RegexText &&) noexcept;
    ~RegexText();
    // Length in bytes (at most kMaxRegexLength).
    uint64_t size() const;
    // Writes exactly size() bytes (the text is ASCII).
    void write(char *out) const;
    std::string str() const;

    struct Impl;
    std::unique_ptr<Impl> impl;
};

struct RegexResult {
    enum Kind : uint8_t { Ok, EmptyLanguage, BadSymbol, TooLong };
    Kind kind = Ok;
    int32_t sym = -1;  // BadSymbol: the first symbol without a token
    RegexText text;    // Ok
};
// `a` normalized, without a dangling target.
RegexResult eliminate(const Source &a, const Tokens &tokens);

}  // namespace conv
}  // namespace tavrik
