// The native form of finite automata and the algorithms on it: plain C++ on integer data.
//
// A `Graph` is an automaton as the algorithms see it: states 0..n-1, symbols 0..nsyms-1 (in
// code-point order of the texts they stand for; the bridge to host objects interns them),
// labelled edges and epsilon edges as compressed rows (CSR) per state, labelled edges of a
// state sorted by symbol, and one accepting flag per state. A target below zero is an edge
// whose target the automaton does not hold (a dangling id): an algorithm that steps on one
// throws `BadTarget` with that code, at the point where it steps on it, and the bridge turns
// it into the host's key error for the id.
//
// Nothing here includes the host's or nanobind's headers (the build checks this: these files
// are compiled as their own target without those include paths). The algorithms run no host
// code and keep no pointers into host objects; every order they produce is a function of
// the graph alone.
#pragma once

#include "common/ns.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <vector>

namespace TAVRIK_NS {
namespace fa {

struct BadTarget {
    int32_t code;
};
// A product component without a transition for a symbol (see `product`).
struct MissingEntry {
    size_t component;
    int32_t state, symbol;
};
constexpr size_t kNoStateBound = std::numeric_limits<size_t>::max();
// What a subset construction may build (see `subset_construction`): subsets numbered; subsets
// numbered times the graph's symbols (the table of the complete result, which completing and
// minimising it build); and members of all subsets numbered, together (the work of the
// construction, and the sets a result's states stand for).
struct SubsetLimits {
    size_t max_states = kNoStateBound;
    size_t max_table = kNoStateBound;
    size_t max_members = kNoStateBound;
};
// A subset construction that would pass one of its caller's limits: which one, and its value.
struct TooManyStates {
    enum Limit { kStates, kTable, kMembers } which;
    size_t limit;
};

struct Graph {
    int32_t start = -1;
    int32_t nsyms = 0;
    std::vector<char> accept;           // per state
    std::vector<int32_t> off, esym, etgt;  // labelled edges: row of state s is off[s]..off[s+1)
    std::vector<int32_t> eoff, eps;        // epsilon edges, same layout
    size_t n() const { return accept.size(); }
    // Sorts each state's labelled edges by symbol.
    void sort_edges();
};

using Edge = std::array<int32_t, 3>;  // (from, symbol, to)

// Fills the labelled rows of `g` (`off`, `esym`, `etgt`; `g.accept` gives the number of
// states) from `edges`, leaving out those `keep` refuses. Each row takes its edges in the
// order of `edges`, and the rows are then sorted by symbol when one of them is not in that
// order already (a table kept in source and symbol order, the usual case, is not sorted).
template <class Keep>
void rows_from_edges(Graph &g, const std::vector<Edge> &edges, Keep &&keep) {
    const size_t n = g.n();
    g.off.assign(n + 1, 0);
    for (const Edge &e : edges)
        if (keep(e)) ++g.off[(size_t) e[0] + 1];
    for (size_t i = 0; i < n; ++i) g.off[i + 1] += g.off[i];
    g.esym.resize((size_t) g.off[n]);
    g.etgt.resize((size_t) g.off[n]);
    std::vector<int32_t> fill(g.off.begin(), g.off.end() - 1);
    bool sorted = true;
    for (const Edge &e : edges) {
        if (!keep(e)) continue;
        const int32_t p = fill[(size_t) e[0]]++;
        if (p > g.off[(size_t) e[0]] && g.esym[(size_t) p - 1] > e[1]) sorted = false;
        g.esym[(size_t) p] = e[1];
        g.etgt[(size_t) p] = e[2];
    }
    if (!sorted) g.sort_edges();
}
inline void rows_from_edges(Graph &g, const std::vector<Edge> &edges) {
    rows_from_edges(g, edges, [](const Edge &) { return true; });
}

// Hash of a tuple of state indices (subset and product constructions key their new
// states by such tuples).
struct VecHash {
    size_t operator()(const std::vector<int32_t> &v) const noexcept {
        uint64_t h = 1469598103934665603ull;
        for (int32_t x : v) {
            h ^= (uint64_t) (uint32_t) x;
            h *= 1099511628211ull;
        }
        return (size_t) h;
    }
};

// Integer sequences stored back to back, each numbered once (the states of subset and
// product constructions): `off[i]..off[i+1]` delimits sequence i in `mem`.
class SeqIndex {
public:
    std::vector<int32_t> mem;
    std::vector<int32_t> off{0};
    size_t size() const { return off.size() - 1; }
    // The number of the sequence p[0..len), numbering it when new (`fresh` then true).
    // Sequences of one member are numbered through a direct table (`universe` bounds them).
    int32_t intern(const int32_t *p, size_t len, bool &fresh) {
        // Numbers and offsets are 32-bit: a construction that outgrows them (an exponential
        // subset construction on a large machine) stops as out of memory instead of wrapping
        // around into reads outside `mem`.
        if (mem.size() + len >= (size_t) std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
        if (len == 1 && (size_t) p[0] < single_.size()) {
            int32_t &s = single_[(size_t) p[0]];
            fresh = s < 0;
            if (fresh) {
                s = (int32_t) size();
                mem.push_back(p[0]);
                off.push_back((int32_t) mem.size());
            }
            return s;
        }
        if (len == 2) return intern_pair(p, fresh);
        uint64_t h = 0x9e3779b97f4a7c15ull ^ len;
        for (size_t i = 0; i < len; ++i) {
            h ^= (uint32_t) p[i];
            h *= 0xff51afd7ed558ccdull;
            h ^= h >> 32;
        }
        h |= 1;  // 0 marks the numbers outside the hashed slots (single members, pairs)
        if ((size() + 1) * 2 > slots_.size()) grow();
        size_t j = (size_t) h & mask_;
        for (;; j = (j + 1) & mask_) {
            int32_t s = slots_[j];
            if (s < 0) break;
            if (hashes_[(size_t) s] != h) continue;
            size_t b = (size_t) off[(size_t) s], e = (size_t) off[(size_t) s + 1];
            if (e - b == len && same(p, mem.data() + b, len)) {
                fresh = false;
                return s;
            }
        }
        int32_t id = (int32_t) size();
        slots_[j] = id;
        hashes_.resize(size(), 0);
        hashes_.push_back(h);
        mem.insert(mem.end(), p, p + len);
        off.push_back((int32_t) mem.size());
        fresh = true;
        return id;
    }

    // Members are below `universe`: one-member sequences skip the hashing.
    void set_universe(size_t universe) { single_.assign(universe, -1); }
    // Room for about `count` sequences of `members` members in all, made at once instead of
    // by doublings (a guess: more are taken as they come). `pairs`: they are mostly pairs
    // (the subsets of a union of two automata, a two-operand product), whose slots get the
    // room; the others grow as they come.
    void reserve(size_t count, size_t members, bool pairs = false) {
        mem.reserve(members);
        off.reserve(count + 1);
        size_t cap = 64;
        while (cap < 2 * count) cap *= 2;
        if (pairs) {
            if (cap > pair_cap_) rehash_pairs(cap);
        } else if (cap > slots_.size()) {
            hashes_.reserve(count);
            rehash(cap);
        }
    }

private:
    std::vector<int32_t> single_;
    static bool same(const int32_t *x, const int32_t *y, size_t len) {
        for (size_t i = 0; i < len; ++i)
            if (x[i] != y[i]) return false;
        return true;
    }
    // Pairs have slots of their own that hold the pair itself beside its number (three
    // words; a number below zero marks a free slot), so that finding one reads a single slot
    // and not the stored sequence.
    std::vector<int32_t> pairs_;
    size_t pair_count_ = 0, pair_cap_ = 0, pair_shift_ = 64;
    size_t pair_slot(uint32_t x, uint32_t y) const {
        return (size_t) ((((uint64_t) x << 32 | y) * 0x9e3779b97f4a7c15ull) >> pair_shift_);
    }
    int32_t intern_pair(const int32_t *p, bool &fresh) {
        if ((pair_count_ + 1) * 2 > pair_cap_) rehash_pairs(pair_cap_ ? pair_cap_ * 2 : 64);
        size_t mask = pair_cap_ - 1, j = pair_slot((uint32_t) p[0], (uint32_t) p[1]);
        for (;; j = (j + 1) & mask) {
            int32_t *slot = pairs_.data() + 3 * j;
            if (slot[2] < 0) break;
            if (slot[0] == p[0] && slot[1] == p[1]) {
                fresh = false;
                return slot[2];
            }
        }
        int32_t id = (int32_t) size();
        int32_t *slot = pairs_.data() + 3 * j;
        slot[0] = p[0];
        slot[1] = p[1];
        slot[2] = id;
        ++pair_count_;
        mem.push_back(p[0]);
        mem.push_back(p[1]);
        off.push_back((int32_t) mem.size());
        fresh = true;
        return id;
    }
    // `cap`: a power of two, at least 64
    void rehash_pairs(size_t cap) {
        std::vector<int32_t> old(3 * cap, -1);
        old.swap(pairs_);
        pair_cap_ = cap;
        pair_shift_ = 64 - (size_t) __builtin_ctzll(cap);
        for (size_t i = 0; i + 2 < old.size(); i += 3) {
            if (old[i + 2] < 0) continue;
            size_t j = pair_slot((uint32_t) old[i], (uint32_t) old[i + 1]);
            while (pairs_[3 * j + 2] >= 0) j = (j + 1) & (cap - 1);
            std::copy(old.begin() + (std::ptrdiff_t) i, old.begin() + (std::ptrdiff_t) i + 3, pairs_.begin() + (std::ptrdiff_t) (3 * j));
        }
    }
    std::vector<int32_t> slots_;
    std::vector<uint64_t> hashes_;  // per number; 0 for those outside the hashed slots
    size_t mask_ = 0;
    void grow() { rehash(slots_.empty() ? 64 : slots_.size() * 2); }
    // Places the hashed sequences in `cap` slots, in the order of their numbers.
    void rehash(size_t cap) {
        slots_.assign(cap, -1);
        mask_ = cap - 1;
        for (size_t s = 0; s < hashes_.size(); ++s) {
            if (!hashes_[s]) continue;
            size_t j = (size_t) hashes_[s] & mask_;
            while (slots_[j] >= 0) j = (j + 1) & mask_;
            slots_[j] = (int32_t) s;
        }
    }
};

// Groups of state indices back to back: group g is mem[off[g]..off[g+1]), in increasing order.
struct SeqGroups {
    std::vector<int32_t> off{0}, mem;
    size_t size() const { return off.size() - 1; }
    int32_t first(size_t g) const { return mem[(size_t) off[g]]; }
};


// The epsilon closure of one state in the order a depth-first walk discovers it (the order
// in which the closure cache fills its sets): `expand(node, out)` puts the node's successors
// into `out` in the order they are to be visited, the first one first; nodes are any
// non-negative numbers. `order` receives the members, `start` first. With `back`, back[i]
// tells whether order[i] reaches `start` again (shares its closure).
void closure_walk(int32_t start, const std::function<void(int32_t, std::vector<int32_t> &)> &expand,
                  std::vector<int32_t> &order, std::vector<char> *back);

// Sorts `set` and adds everything its members reach by epsilon edges.
void close_set(const Graph &g, std::vector<int32_t> &set);

// Breadth-first subset construction from `start_set` (sorted, closed): the subsets in
// discovery order (subset 0 is the start set) and the transitions (from, symbol, to) per
// subset in symbol order. The number of subsets, and their members, can grow exponentially
// with the graph: the construction throws `TooManyStates` as soon as the subsets it has
// numbered pass one of `limits` (counted where a subset is numbered and its members stored,
// so a construction within the limits runs and numbers exactly as without them).
void subset_construction(const Graph &g, std::vector<int32_t> start_set, SeqIndex &subsets, std::vector<Edge> &trans,
                         const SubsetLimits &limits = {});

// The coarsest partition of a complete graph into states that accept the same words: in one
// pass over the live states when they form an acyclic graph (finite languages), else by
// Hopcroft's refinement, from the accepting/non-accepting split or from `given` (the initial
// block of each state). The merged states come in order of their first member, the start's
// first; `new_of` maps each state to its merged state. A missing transition leads to a
// virtual sink outside the result.
void minimal_partition(const Graph &g, const std::vector<int32_t> *given, SeqGroups &groups,
                       std::vector<int32_t> &new_of);
// The same on a deterministic automaton given as a dense table: `delta` is n x k (n the
// number of flags in `accept`), state p's target on symbol x at p * k + x, -1 for none.
void minimal_partition_dense(size_t k, const std::vector<int32_t> &delta, const std::vector<char> &accept, int32_t start,
                             const std::vector<int32_t> *given, SeqGroups &groups, std::vector<int32_t> &new_of);
// One transition per merged state and symbol, from its first member (members of a block
// agree), in symbol order.
std::vector<Edge> merged_transitions(const Graph &g, const SeqGroups &groups, const std::vector<int32_t> &new_of);
std::vector<Edge> merged_transitions_dense(size_t k, const std::vector<int32_t> &delta, const SeqGroups &groups,
                                           const std::vector<int32_t> &new_of);

// Whether no accepting state is reachable from the start (each state expanded once).
bool is_empty(const Graph &g);
// Whether the language is finite: no cycle that reads a symbol runs through states that are
// reachable and lead to acceptance.
bool is_finite(const Graph &g);

// The product of complete deterministic components: `delta[k]` is component k's dense
// transition table (n_k x nsyms; meeting an entry below zero throws MissingEntry), `accept[k]` its flags, `start[k]` its
// start. Product states are explored depth first (the last one found is expanded next),
// symbols in order; `tuples` numbers them in creation order (state 0: the start tuple),
// `trans` lists (from, symbol, to) per expanded state in symbol order.
void product(const std::vector<const std::vector<int32_t> *> &delta, const std::vector<const std::vector<char> *> &accept,
             const std::vector<int32_t> &start, size_t nsyms, SeqIndex &tuples, std::vector<char> &product_accept,
             std::vector<Edge> &trans);

}  // namespace fa
}  // namespace tavrik
