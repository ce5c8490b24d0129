// Dense scanning tables of a deterministic automaton and the longest-prefix walk over them.
//
// Method. A scan step walks the combined token automaton from the current position until
// a character has no transition (the walk is stuck) or leads into the sink state, walking
// the ignore automaton over the same consumed characters; there is no backtracking. Both
// automata are copied once into `ScanDfa`: the columns are the one-character symbols that
// occur on transitions (a walk looks a character up as a one-character symbol, so longer
// symbols and the alphabet itself never decide a step), a character reaches its column
// through a 256-entry array or, above that, a sorted list; the rows are the states, and
// `next[row * columns + column]` is the target row. A row may stand for a state whose id
// only appears as a source or target: such a target is `bad_target` and a walk that would
// enter it reports where it stopped, so that the caller raises what the live walk raises.
//
// Invariant: walking `ScanDfa` from a row over a character gives the row of the state the
// host automaton's own walk reaches, the same stuck flag, and `bad_target` exactly where
// the live walk would look up a target id that names no registered state.
//
// Pure C++: no host objects here; the bridge (dumarel.cpp) fills the tables and writes the
// walk's end states back into the host automata.
#pragma once

#include "common/ns.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace TAVRIK_NS {
namespace lex {

constexpr int32_t no_target = -1;   // no transition: the walk gets stuck
constexpr int32_t bad_target = -2;  // a transition to an id that names no registered state

struct ScanDfa {
    int32_t rows = 0;
    int32_t columns = 0;
    int32_t start = 0;                       // the row of the start state
    std::vector<int32_t> next;               // rows * columns; no_target / bad_target / row
    std::vector<uint8_t> accept;             // per row
    std::array<int32_t, 256> low_column{};   // column of characters below 256, -1 none
    std::vector<std::pair<uint32_t, int32_t>> high_columns;  // sorted by character

    void clear_columns() {
        low_column.fill(-1);
        high_columns.clear();
    }
    // The column of a character, or -1 when no transition is labelled with it.
    int32_t column(uint32_t c) const {
        if (c < 256) return low_column[c];
        auto it = std::lower_bound(high_columns.begin(), high_columns.end(), std::make_pair(c, INT32_MIN));
        return it != high_columns.end() && it->first == c ? it->second : -1;
    }
    // Registers a column for a character (the bridge calls it once per distinct character).
    int32_t add_column(uint32_t c) {
        int32_t col = columns++;
        if (c < 256) low_column[c] = col;
        else high_columns.emplace_back(c, col);
        return col;
    }
    void finish_columns() { std::sort(high_columns.begin(), high_columns.end()); }
    int32_t step(int32_t row, uint32_t c) const {
        int32_t col = column(c);
        return col < 0 ? no_target : next[(size_t) row * columns + col];
    }
};

// The walk of one automaton over characters, as its `walk` operation moves it.
struct Walker {
    int32_t row = 0;
    bool stuck = false;
    // Where a walk met `bad_target`: the row and character it came from (row -1: never).
    int32_t bad_row = -1;
    uint32_t bad_char = 0;

    void reset(const ScanDfa &d) {
        row = d.start;
        stuck = false;
    }
    // Returns false when the transition names no registered state (the live walk raises).
    bool walk(const ScanDfa &d, uint32_t c) {
        if (stuck) return true;
        int32_t t = d.step(row, c);
        if (t == no_target) {
            stuck = true;
            return true;
        }
        if (t == bad_target) {
            bad_row = row;
            bad_char = c;
            return false;
        }
        row = t;
        return true;
    }
};

// Where one lexeme ends. `end` is the index after its last consumed character (equal to the
// start when the first character already stopped the walk); `last` the row reached after
// the last consumed character (the start row when nothing was consumed); `token` the token
// automaton as its walk left it (its row is the sink row when the walk ran into it).
struct LexemeEnd {
    size_t end = 0;
    int32_t last = 0;
    Walker token;
    bool ignore_failed = false;  // the ignore walk met `bad_target` (see its walker)
};

// The ignore automaton walked through its own tables.
struct TableIgnore {
    const ScanDfa *dfa = nullptr;
    Walker walker;
    void reset() { walker.reset(*dfa); }
    bool walk(uint32_t c) { return walker.walk(*dfa, c); }
};

// The walk of one scan step from `start` (< len): the token automaton from its start row,
// the ignore automaton (already reset by the caller) over every consumed character. `fault`
// is the sink row or -1. `Ignore::walk(c)` returns false where the walk cannot go on; it
// may throw, and `r` then describes the walk up to that character.
template <typename Char, typename Ignore>
void scan_lexeme(const ScanDfa &dfa, int32_t fault, Ignore &ignore, const Char *text, size_t len, size_t start,
                 LexemeEnd &r) {
    r.token.reset(dfa);
    r.last = dfa.start;
    r.ignore_failed = false;
    size_t pos = start;
    int32_t row = dfa.start, last = dfa.start;
    const size_t columns = (size_t) dfa.columns;
    const int32_t *next = dfa.next.data();
    while (pos < len) {
        uint32_t c = (uint32_t) text[pos];
        int32_t col = dfa.column(c);
        int32_t t = col < 0 ? no_target : next[(size_t) row * columns + (size_t) col];
        if (t == no_target) {
            r.token.stuck = true;
            break;
        }
        if (t == bad_target) {
            r.token.bad_row = row;
            r.token.bad_char = c;
            break;
        }
        row = t;
        if (t == fault) break;
        bool ok;
        try {
            ok = ignore.walk(c);
        } catch (...) {
            r.end = pos;
            r.last = last;
            r.token.row = row;
            throw;
        }
        if (!ok) {
            r.ignore_failed = true;
            break;
        }
        last = row;
        ++pos;
    }
    r.token.row = row;
    r.last = last;
    r.end = pos;
}

// Line and column after a consumed text that starts at (line, column): every newline
// advances the line, and the column restarts at 1 after the last one.
template <typename Char>
void advance_position(const Char *text, size_t begin, size_t end, int64_t &line, int64_t &column) {
    size_t last_newline = end;
    int64_t newlines = 0;
    for (size_t i = begin; i < end; ++i)
        if (text[i] == (Char) '\n') {
            ++newlines;
            last_newline = i;
        }
    if (newlines == 0) {
        column += (int64_t) (end - begin);
    } else {
        line += newlines;
        column = 1 + (int64_t) (end - last_newline - 1);
    }
}

}  // namespace lex
}  // namespace TAVRIK_NS
