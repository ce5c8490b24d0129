// The algorithms on the native form (see automaton_native.hpp).
#include "automaton/native/automaton_native.hpp"

#include <algorithm>
#include <unordered_map>

namespace TAVRIK_NS {
namespace fa {

void Graph::sort_edges() {
    std::vector<std::pair<int32_t, int32_t>> tmp;
    for (size_t i = 0; i + 1 < off.size(); ++i) {
        int32_t b = off[i], e = off[i + 1];
        if (e - b < 2) continue;
        tmp.clear();
        for (int32_t j = b; j < e; ++j) tmp.emplace_back(esym[(size_t) j], etgt[(size_t) j]);
        std::sort(tmp.begin(), tmp.end());
        for (int32_t j = b; j < e; ++j) {
            esym[(size_t) j] = tmp[(size_t) (j - b)].first;
            etgt[(size_t) j] = tmp[(size_t) (j - b)].second;
        }
    }
}

namespace {

// Epsilon closure of a set of seeds on the compact graph; `mark`/`gen` avoid clearing.
struct Closer {
    const Graph &c;
    std::vector<uint32_t> mark;
    uint32_t gen = 0;
    std::vector<int32_t> stack;
    explicit Closer(const Graph &cc) : c(cc), mark(cc.n(), 0) {}

    // seeds: state indices (valid); returns the sorted closure
    void close(std::vector<int32_t> &set) {
        ++gen;
        stack.clear();
        out.clear();
        for (int32_t s : set)
            if (mark[(size_t) s] != gen) {
                mark[(size_t) s] = gen;
                stack.push_back(s);
                out.push_back(s);
            }
        while (!stack.empty()) {
            int32_t s = stack.back();
            stack.pop_back();
            for (int32_t j = c.eoff[(size_t) s]; j < c.eoff[(size_t) s + 1]; ++j) {
                int32_t t = c.eps[(size_t) j];
                if (t < 0) throw BadTarget{t};
                if (mark[(size_t) t] != gen) {
                    mark[(size_t) t] = gen;
                    stack.push_back(t);
                    out.push_back(t);
                }
            }
        }
        std::sort(out.begin(), out.end());
        set.assign(out.begin(), out.end());
    }
    std::vector<int32_t> out;
};


}  // namespace

// ----- symbol classes ----------------------------------------------------------------------
//
// Over the printable characters most symbols move together: every state that reads one of
// them reads the others too, into the same targets ("[a-z]" puts 26 symbols on equal
// edges). Symbols whose columns are equal (for every state, the same targets) can never be
// told apart by a construction that looks at targets only, so subset construction and
// minimisation run on one representative per class, the smallest symbol, and the result is
// expanded to every symbol afterwards: the same subsets and blocks, in the same order, with
// the same transitions, at the cost of the classes instead of the symbols.

namespace {

// Below this many symbols, or table cells in minimisation, the classes are not worth
// computing.
constexpr size_t kClassesFrom = 4;
constexpr size_t kClassesCells = 128;

// cls[x]: the class of symbol x, classes numbered in order of their smallest symbol, whose
// numbers rep[] lists. `column(x)` gives symbol x's column as a span of integers; columns
// are equal exactly when their spans are. Returns the number of classes.
template <class Column>
size_t group_columns(size_t k, const std::vector<uint64_t> &hash, Column &&column, std::vector<int32_t> &cls,
                     std::vector<int32_t> &rep) {
    cls.assign(k, -1);
    rep.clear();
    for (size_t x = 0; x < k; ++x) {
        auto cx = column(x);
        for (size_t c = 0; c < rep.size(); ++c) {
            size_t r = (size_t) rep[c];
            if (hash[r] != hash[x]) continue;
            auto cr = column(r);
            if (cr.second == cx.second && std::equal(cx.first, cx.first + cx.second, cr.first)) {
                cls[x] = (int32_t) c;
                break;
            }
        }
        if (cls[x] < 0) {
            cls[x] = (int32_t) rep.size();
            rep.push_back((int32_t) x);
        }
    }
    return rep.size();
}

uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h * 0xff51afd7ed558ccdull;
}

// Whether the running column hashes are all different already: then no two symbols can
// share a class, and the rest of the scan is saved. Checked at doubling points of the scan.
bool all_distinct(const std::vector<uint64_t> &hash, std::vector<uint64_t> &scratch) {
    scratch.assign(hash.begin(), hash.end());
    std::sort(scratch.begin(), scratch.end());
    return std::adjacent_find(scratch.begin(), scratch.end()) == scratch.end();
}

// The classes of the labelled edges of `c` (every target valid): symbol x's column is its
// (state, target) pairs by state, targets of one state sorted and without repeats. The
// columns are written out only when their hashes leave two symbols that may share a class.
size_t graph_classes(const Graph &c, std::vector<int32_t> &cls, std::vector<int32_t> &rep) {
    size_t k = (size_t) c.nsyms, n = c.n();
    std::vector<uint64_t> hash(k, 0), scratch;
    std::vector<int32_t> tmp;
    // each (state, symbol) group of targets, sorted and without repeats, handed to `f`
    auto groups = [&](size_t m, auto &&f) {
        for (int32_t j = c.off[m]; j < c.off[m + 1];) {
            int32_t x = c.esym[(size_t) j];
            int32_t b = j;
            for (; j < c.off[m + 1] && c.esym[(size_t) j] == x; ++j) {}
            if (j - b == 1) {
                f(x, c.etgt.data() + b, (size_t) 1);
                continue;
            }
            tmp.assign(c.etgt.begin() + b, c.etgt.begin() + j);
            std::sort(tmp.begin(), tmp.end());
            tmp.erase(std::unique(tmp.begin(), tmp.end()), tmp.end());
            f(x, tmp.data(), tmp.size());
        }
    };
    size_t seen = 0, check_at = 64;
    for (size_t m = 0; m < n; ++m) {
        groups(m, [&](int32_t x, const int32_t *t, size_t len) {
            uint64_t &h = hash[(size_t) x];
            for (size_t i = 0; i < len; ++i) h = mix(mix(h, (uint64_t) m), (uint64_t) (uint32_t) t[i]);
        });
        seen += (size_t) (c.off[m + 1] - c.off[m]);
        if (seen >= check_at) {
            if (all_distinct(hash, scratch)) return k;
            check_at *= 2;
        }
    }
    if (all_distinct(hash, scratch)) return k;
    std::vector<int32_t> coff(k + 1, 0);
    for (size_t m = 0; m < n; ++m)
        groups(m, [&](int32_t x, const int32_t *, size_t len) { coff[(size_t) x + 1] += (int32_t) (2 * len); });
    for (size_t x = 0; x < k; ++x) coff[x + 1] += coff[x];
    std::vector<int32_t> col((size_t) coff[k]), fill(coff.begin(), coff.end() - 1);
    for (size_t m = 0; m < n; ++m)
        groups(m, [&](int32_t x, const int32_t *t, size_t len) {
            for (size_t i = 0; i < len; ++i) {
                col[(size_t) fill[(size_t) x]++] = (int32_t) m;
                col[(size_t) fill[(size_t) x]++] = t[i];
            }
        });
    return group_columns(k, hash, [&](size_t x) {
        return std::make_pair(col.data() + coff[x], (size_t) (fill[x] - coff[x]));
    }, cls, rep);
}

// The classes of the columns of a dense table (n x k, -1 for a missing entry).
size_t dense_classes(size_t n, size_t k, const std::vector<int32_t> &delta, std::vector<int32_t> &cls,
                     std::vector<int32_t> &rep) {
    std::vector<uint64_t> hash(k, 0), scratch;
    size_t check_at = 8;
    for (size_t p = 0; p < n; ++p) {
        for (size_t a = 0; a < k; ++a) hash[a] = mix(hash[a], (uint64_t) (uint32_t) delta[p * k + a]);
        if (p + 1 == check_at) {
            if (all_distinct(hash, scratch)) return k;
            check_at *= 2;
        }
    }
    if (all_distinct(hash, scratch)) return k;
    std::vector<int32_t> cols(n * k);  // column-major copy: a column is one span
    for (size_t p = 0; p < n; ++p)
        for (size_t a = 0; a < k; ++a) cols[a * n + p] = delta[p * k + a];
    return group_columns(k, hash, [&](size_t a) { return std::make_pair(cols.data() + a * n, n); }, cls, rep);
}

}  // namespace

void close_set(const Graph &g, std::vector<int32_t> &set) { Closer(g).close(set); }

void closure_walk(int32_t start, const std::function<void(int32_t, std::vector<int32_t> &)> &expand,
                  std::vector<int32_t> &order, std::vector<char> *back) {
    order.assign(1, start);
    std::unordered_map<int32_t, size_t> seen{{start, 0}};
    std::vector<std::vector<size_t>> succ(1);
    std::vector<size_t> stack{0};
    std::vector<int32_t> next;
    while (!stack.empty()) {
        size_t m = stack.back();
        stack.pop_back();
        next.clear();
        expand(order[m], next);
        // pushed last to first, so that the first successor is expanded first
        for (auto it = next.rbegin(); it != next.rend(); ++it) {
            auto [pos, fresh] = seen.emplace(*it, order.size());
            if (fresh) {
                order.push_back(*it);
                succ.emplace_back();
                stack.push_back(pos->second);
            }
            succ[m].push_back(pos->second);
        }
    }
    if (!back) return;
    std::vector<std::vector<size_t>> pred(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        for (size_t j : succ[i]) pred[j].push_back(i);
    back->assign(order.size(), 0);
    (*back)[0] = 1;
    std::vector<size_t> st{0};
    while (!st.empty()) {
        size_t m = st.back();
        st.pop_back();
        for (size_t q : pred[m])
            if (!(*back)[q]) {
                (*back)[q] = 1;
                st.push_back(q);
            }
    }
}

namespace {

// The limits of one subset construction, checked each time a subset is numbered. `k` is the
// number of symbols of the graph the construction was asked for: a construction on symbol
// classes still gives its result a transition for every symbol.
class LimitCheck {
public:
    LimitCheck(const SubsetLimits &limits, size_t k)
        : limits_(limits), by_table_(k == 0 ? kNoStateBound : limits.max_table / k) {}
    // After a subset was numbered and its members stored.
    void operator()(const SeqIndex &subsets) const {
        size_t n = subsets.size();
        if (n > limits_.max_states) throw TooManyStates{TooManyStates::kStates, limits_.max_states};
        // (n > max_table / k, rounded down, is n * k > max_table)
        if (n > by_table_) throw TooManyStates{TooManyStates::kTable, limits_.max_table};
        if (subsets.mem.size() > limits_.max_members) throw TooManyStates{TooManyStates::kMembers, limits_.max_members};
    }

private:
    SubsetLimits limits_;
    size_t by_table_;
};

// Subset construction on bitsets, for graphs of a few hundred states at most with no
// dangling target: the same subsets, numbered and linked in the same order as the general
// walk below. Each state's successors on a symbol, closed under epsilon edges, are one
// bitset made when the state is first met as a member (so the work per subset is a few
// word-wide ors per member, and a subset's members come out sorted and unique); the
// closure of a state is made when first needed and kept, so no closure is walked twice.
void subset_construction_bits(const Graph &c, SeqIndex &subsets, std::vector<Edge> &trans, const LimitCheck &check) {
    size_t n = c.n(), k = (size_t) c.nsyms, W = (n + 63) / 64;
    bool any_eps = !c.eps.empty();
    std::vector<uint64_t> pool;          // bitsets of W words, back to back
    std::vector<int32_t> closure_at(any_eps ? n : 0, -1);  // state -> its closure in pool
    std::vector<int32_t> row_at(n, -1);  // state -> first of its (symbol, bitset) groups
    std::vector<int32_t> row_end(n, -1);
    std::vector<std::pair<int32_t, int32_t>> groups;  // (symbol, bitset in pool)
    std::vector<int32_t> stack;
    auto closure_of = [&](int32_t t) -> int32_t {
        if (closure_at[(size_t) t] >= 0) return closure_at[(size_t) t];
        int32_t at = (int32_t) pool.size();
        pool.resize(pool.size() + W, 0);
        uint64_t *bits = pool.data() + at;
        bits[(size_t) t >> 6] |= uint64_t(1) << (t & 63);
        stack.assign(1, t);
        while (!stack.empty()) {
            int32_t q = stack.back();
            stack.pop_back();
            for (int32_t j = c.eoff[(size_t) q]; j < c.eoff[(size_t) q + 1]; ++j) {
                int32_t u = c.eps[(size_t) j];
                uint64_t bit = uint64_t(1) << (u & 63);
                if (bits[(size_t) u >> 6] & bit) continue;
                bits[(size_t) u >> 6] |= bit;
                stack.push_back(u);
            }
        }
        closure_at[(size_t) t] = at;
        return at;
    };
    auto expand = [&](int32_t m) {
        row_at[(size_t) m] = (int32_t) groups.size();
        for (int32_t j = c.off[(size_t) m]; j < c.off[(size_t) m + 1];) {
            int32_t x = c.esym[(size_t) j];
            int32_t at = (int32_t) pool.size();
            pool.resize(pool.size() + W, 0);
            for (; j < c.off[(size_t) m + 1] && c.esym[(size_t) j] == x; ++j) {
                int32_t t = c.etgt[(size_t) j];
                if (any_eps && c.eoff[(size_t) t] != c.eoff[(size_t) t + 1]) {
                    int32_t cl = closure_of(t);  // may grow the pool
                    uint64_t *bits = pool.data() + at;
                    const uint64_t *src = pool.data() + cl;
                    for (size_t w = 0; w < W; ++w) bits[w] |= src[w];
                } else {
                    pool[(size_t) at + ((size_t) t >> 6)] |= uint64_t(1) << (t & 63);
                }
            }
            groups.emplace_back(x, at);
        }
        row_end[(size_t) m] = (int32_t) groups.size();
    };
    std::vector<uint64_t> acc(k * W, 0);
    std::vector<char> hit(k, 0);
    std::vector<int32_t> touched, set;
    bool fresh;
    for (size_t s = 0; s < subsets.size(); ++s) {
        touched.clear();
        for (int32_t i = subsets.off[s]; i < subsets.off[s + 1]; ++i) {
            int32_t m = subsets.mem[(size_t) i];
            if (row_at[(size_t) m] < 0) expand(m);
            for (int32_t g = row_at[(size_t) m]; g < row_end[(size_t) m]; ++g) {
                auto [x, at] = groups[(size_t) g];
                if (!hit[(size_t) x]) {
                    hit[(size_t) x] = 1;
                    touched.push_back(x);
                }
                uint64_t *dst = acc.data() + (size_t) x * W;
                const uint64_t *src = pool.data() + at;
                for (size_t w = 0; w < W; ++w) dst[w] |= src[w];
            }
        }
        std::sort(touched.begin(), touched.end());
        for (int32_t x : touched) {
            hit[(size_t) x] = 0;
            uint64_t *bits = acc.data() + (size_t) x * W;
            set.clear();
            for (size_t w = 0; w < W; ++w) {
                for (uint64_t b = bits[w]; b; b &= b - 1) set.push_back((int32_t) (w * 64 + (size_t) __builtin_ctzll(b)));
                bits[w] = 0;
            }
            int32_t to = subsets.intern(set.data(), set.size(), fresh);
            if (fresh) check(subsets);
            trans.push_back({(int32_t) s, x, to});
        }
    }
}

}  // namespace

namespace {

// Subset construction when every state reads each symbol into one target at most and no
// labelled edge enters a state with epsilon edges (a union of deterministic automata: only
// the start set is closed): the same subsets, numbered and linked in the same order as the
// general walk below. Rows are a dense table, so a subset's targets on a symbol are one entry
// per member, in member order; they are sorted only when that order is not theirs. False,
// with nothing done, when the graph is not of that kind or its table would be much larger
// than its edges. Throws TooManyStates past its limits, as the general walk does.
bool subset_construction_det(const Graph &c, SeqIndex &subsets, std::vector<Edge> &trans, const LimitCheck &check) {
    size_t n = c.n(), k = (size_t) c.nsyms;
    if (k == 0 || n * k > 2 * c.etgt.size() + 64) return false;
    std::vector<int32_t> delta(n * k, -1);
    for (size_t m = 0; m < n; ++m)
        for (int32_t j = c.off[m]; j < c.off[m + 1]; ++j) {
            int32_t t = c.etgt[(size_t) j];
            int32_t &d = delta[m * k + (size_t) c.esym[(size_t) j]];
            if (t < 0 || d >= 0 || c.eoff[(size_t) t] != c.eoff[(size_t) t + 1]) return false;
            d = t;
        }
    // No subset outgrows the start set: from one of three members or fewer (the start of a
    // union of two automata with its two operands' starts) come pairs and single states.
    if (subsets.off[1] <= 3) subsets.reserve(n, 2 * n, true);
    std::vector<int32_t> set;
    bool fresh;
    for (size_t s = 0; s < subsets.size(); ++s) {
        const int32_t *members = subsets.mem.data() + subsets.off[s];
        size_t len = (size_t) (subsets.off[s + 1] - subsets.off[s]);
        for (size_t x = 0; x < k; ++x) {
            set.clear();
            bool ordered = true;
            for (size_t i = 0; i < len; ++i) {
                int32_t t = delta[(size_t) members[i] * k + x];
                if (t < 0) continue;
                if (!set.empty() && set.back() >= t) ordered = false;
                set.push_back(t);
            }
            if (set.empty()) continue;
            if (!ordered) {
                std::sort(set.begin(), set.end());
                set.erase(std::unique(set.begin(), set.end()), set.end());
            }
            // (intern may grow `subsets.mem`: `members` is read again for the next symbol)
            int32_t to = subsets.intern(set.data(), set.size(), fresh);
            if (fresh) check(subsets);
            members = subsets.mem.data() + subsets.off[s];
            trans.push_back({(int32_t) s, (int32_t) x, to});
        }
    }
    return true;
}

void subset_construction_symbols(const Graph &c, std::vector<int32_t> start_set, SeqIndex &subsets,
                                 std::vector<std::array<int32_t, 3>> &trans, const LimitCheck &check) {
    // Bitsets of a few words each: beyond that the word-wide ors and the per-state bitsets
    // cost more than the sparse walk saves (a grammar's NFA of 10^3 states with small subsets
    // ran twice as slow on them).
    if (c.n() <= 512 && std::none_of(c.etgt.begin(), c.etgt.end(), [](int32_t t) { return t < 0; }) &&
        std::none_of(c.eps.begin(), c.eps.end(), [](int32_t t) { return t < 0; })) {
        bool fresh;
        subsets.set_universe(c.n());
        subsets.reserve(c.n(), 2 * c.n());
        subsets.intern(start_set.data(), start_set.size(), fresh);
        check(subsets);
        subset_construction_bits(c, subsets, trans, check);
        return;
    }
    bool any_eps = !c.eps.empty();
    Closer closer(c);
    bool fresh;
    subsets.set_universe(c.n());
    trans.reserve(trans.size() + c.etgt.size());
    subsets.intern(start_set.data(), start_set.size(), fresh);
    check(subsets);
    if (subset_construction_det(c, subsets, trans, check)) return;
    // about as many subsets as states, of a few members each, is the common case (a
    // deterministic-looking NFA); others grow as they go
    subsets.reserve(c.n(), 2 * c.n());
    // A subset's edges as (symbol, target) keys in one flat list, sorted: each symbol's
    // targets come out together, in order and with repeats side by side (subsets are small,
    // so one sort beats a list per symbol).
    std::vector<uint64_t> keys;
    std::vector<int32_t> set;
    for (size_t s = 0; s < subsets.size(); ++s) {
        keys.clear();
        for (int32_t i = subsets.off[s]; i < subsets.off[s + 1]; ++i) {
            int32_t m = subsets.mem[(size_t) i];
            for (int32_t j = c.off[(size_t) m]; j < c.off[(size_t) m + 1]; ++j) {
                int32_t x = c.esym[(size_t) j], t = c.etgt[(size_t) j];
                if (t < 0) throw BadTarget{t};
                keys.push_back((uint64_t) (uint32_t) x << 32 | (uint32_t) t);
            }
        }
        std::sort(keys.begin(), keys.end());
        for (size_t g = 0; g < keys.size();) {
            int32_t x = (int32_t) (keys[g] >> 32);
            set.clear();
            bool close = false;
            for (; g < keys.size() && (int32_t) (keys[g] >> 32) == x; ++g) {
                int32_t t = (int32_t) (uint32_t) keys[g];
                if (!set.empty() && set.back() == t) continue;
                set.push_back(t);
                if (any_eps && c.eoff[(size_t) t] != c.eoff[(size_t) t + 1]) close = true;
            }
            if (close) closer.close(set);
            int32_t to = subsets.intern(set.data(), set.size(), fresh);
            if (fresh) check(subsets);
            trans.push_back({(int32_t) s, x, to});
        }
    }
}

}  // namespace

void subset_construction(const Graph &c, std::vector<int32_t> start_set, SeqIndex &subsets,
                         std::vector<std::array<int32_t, 3>> &trans, const SubsetLimits &limits) {
    size_t k = (size_t) c.nsyms;
    LimitCheck check(limits, k);
    std::vector<int32_t> cls, rep;
    // (a dangling target is met where the symbols' own walk meets it)
    if (k < kClassesFrom || std::any_of(c.etgt.begin(), c.etgt.end(), [](int32_t t) { return t < 0; }) ||
        graph_classes(c, cls, rep) == k) {
        subset_construction_symbols(c, std::move(start_set), subsets, trans, check);
        return;
    }
    // The graph on the representatives, their edges relabelled with the class numbers (which
    // keep the symbols' order, so rows stay sorted).
    Graph r;
    r.start = c.start;
    r.nsyms = (int32_t) rep.size();
    r.accept = c.accept;
    r.eoff = c.eoff;
    r.eps = c.eps;
    r.off.reserve(c.off.size());
    r.off.push_back(0);
    for (size_t m = 0; m < c.n(); ++m) {
        for (int32_t j = c.off[m]; j < c.off[m + 1]; ++j) {
            int32_t x = c.esym[(size_t) j], cx = cls[(size_t) x];
            if (rep[(size_t) cx] != x) continue;
            r.esym.push_back(cx);
            r.etgt.push_back(c.etgt[(size_t) j]);
        }
        r.off.push_back((int32_t) r.esym.size());
    }
    std::vector<Edge> by_class;
    subset_construction_symbols(r, std::move(start_set), subsets, by_class, check);
    // every symbol of a class, per subset in symbol order
    std::vector<int32_t> to_of(rep.size(), -1);
    trans.reserve(trans.size() + by_class.size() * (k / rep.size() + 1));
    for (size_t i = 0; i < by_class.size();) {
        int32_t s = by_class[i][0];
        size_t b = i;
        for (; i < by_class.size() && by_class[i][0] == s; ++i) to_of[(size_t) by_class[i][1]] = by_class[i][2];
        for (size_t x = 0; x < k; ++x)
            if (int32_t to = to_of[(size_t) cls[x]]; to >= 0) trans.push_back({s, (int32_t) x, to});
        for (size_t j = b; j < i; ++j) to_of[(size_t) by_class[j][1]] = -1;
    }
}


namespace {

// Hopcroft's partition refinement over a complete transition function `delta` (n x k).
// `block` gives the initial block of each state (0..nblocks-1); `push` says which initial
// blocks start on the worklist. On return `block` holds the final blocks.
void hopcroft(size_t n, size_t k, const std::vector<int32_t> &delta, std::vector<int32_t> &block,
              int32_t nblocks, const std::vector<char> &push) {
    // preimages: for symbol a and state q, the states p with delta[p][a] == q
    std::vector<int32_t> poff(k * n + 1, 0), psrc(n * k);
    for (size_t p = 0; p < n; ++p)
        for (size_t a = 0; a < k; ++a) poff[a * n + (size_t) delta[p * k + a] + 1]++;
    for (size_t i = 0; i < k * n; ++i) poff[i + 1] += poff[i];
    {
        std::vector<int32_t> fill(poff.begin(), poff.end() - 1);
        for (size_t p = 0; p < n; ++p)
            for (size_t a = 0; a < k; ++a) psrc[(size_t) fill[a * n + (size_t) delta[p * k + a]]++] = (int32_t) p;
    }
    // refinable partition: elems sorted by block; each block a range [first, end)
    std::vector<int32_t> elems(n), loc(n), first, end, mid;
    std::vector<int32_t> count(nblocks, 0);
    for (size_t i = 0; i < n; ++i) count[(size_t) block[i]]++;
    first.resize((size_t) nblocks);
    end.resize((size_t) nblocks);
    int32_t acc = 0;
    for (int32_t b = 0; b < nblocks; ++b) {
        first[(size_t) b] = acc;
        acc += count[(size_t) b];
        end[(size_t) b] = first[(size_t) b];
    }
    for (size_t i = 0; i < n; ++i) {
        int32_t b = block[i];
        loc[i] = end[(size_t) b];
        elems[(size_t) end[(size_t) b]++] = (int32_t) i;
    }
    mid = first;
    std::vector<char> in_w((size_t) nblocks, 0);
    std::vector<int32_t> work;
    for (int32_t b = 0; b < nblocks; ++b)
        if (push[(size_t) b]) {
            work.push_back(b);
            in_w[(size_t) b] = 1;
        }
    std::vector<int32_t> splitter, touched;
    while (!work.empty()) {
        int32_t B = work.back();
        work.pop_back();
        in_w[(size_t) B] = 0;
        splitter.assign(elems.begin() + first[(size_t) B], elems.begin() + end[(size_t) B]);
        for (size_t a = 0; a < k; ++a) {
            touched.clear();
            for (int32_t q : splitter) {
                for (int32_t j = poff[a * n + (size_t) q]; j < poff[a * n + (size_t) q + 1]; ++j) {
                    int32_t p = psrc[(size_t) j];
                    int32_t b = block[(size_t) p];
                    if (loc[(size_t) p] < mid[(size_t) b]) continue;  // already marked
                    if (mid[(size_t) b] == first[(size_t) b]) touched.push_back(b);
                    int32_t other = elems[(size_t) mid[(size_t) b]];
                    std::swap(elems[(size_t) loc[(size_t) p]], elems[(size_t) mid[(size_t) b]]);
                    loc[(size_t) other] = loc[(size_t) p];
                    loc[(size_t) p] = mid[(size_t) b];
                    mid[(size_t) b]++;
                }
            }
            for (int32_t b : touched) {
                size_t bi = (size_t) b;
                if (mid[bi] == end[bi]) {
                    mid[bi] = first[bi];
                    continue;
                }
                int32_t nb_ = (int32_t) first.size();
                int32_t marked = mid[bi] - first[bi], rest = end[bi] - mid[bi];
                if (marked <= rest) {
                    first.push_back(first[bi]);
                    end.push_back(mid[bi]);
                    first[bi] = mid[bi];
                } else {
                    first.push_back(mid[bi]);
                    end.push_back(end[bi]);
                    end[bi] = mid[bi];
                }
                mid[bi] = first[bi];
                mid.push_back(first.back());
                for (int32_t j = first.back(); j < end.back(); ++j) block[(size_t) elems[(size_t) j]] = nb_;
                // The new block is the smaller half. When the split block is on the worklist
                // its rest stays there and the new block joins it; otherwise the smaller half
                // alone is enough (Hopcroft's rule). Either way the new block is pushed.
                work.push_back(nb_);
                in_w.push_back(1);
            }
        }
    }
}


// The coarsest partition by signatures when the states that can still reach an accepting
// state form an acyclic graph (automata of finite languages): a state's class is fixed by its
// flag and its live successors' classes, so one depth-first walk settles every state when it
// finishes (its successors finished before it). States that cannot reach acceptance (and
// missing transitions) are one dead class. The partition is the unique minimal one, as
// Hopcroft's would be. False when the live part has a cycle.
//
// Liveness is settled in the same walk: a finished state is live when it accepts or a
// finished successor is live. A successor still on the walk's stack closes a cycle (a back
// edge) and counts as not live when its predecessor finishes. That guess is never wrong when
// the answer stands: the states on the stack are ancestors of the one that finishes, so once
// a state finishes live while a back-edge target is still on the stack, that target will be
// live too, its cycle runs through live states, and the walk stops there with false (a
// cyclic automaton costs its walk up to the first such state, not a class per state).
bool acyclic_classes(size_t n, size_t k, const int32_t *delta, const std::vector<char> &accept,
                     std::vector<int32_t> &block) {
    // cls: -1 not met yet, -2 on the stack, -3 dead, else the class of a live state
    constexpr int32_t kNew = -1, kOpen = -2, kDead = -3;
    std::vector<int32_t> cls(n, kNew), stack;
    std::vector<uint32_t> next;       // per stack entry: the next symbol to follow
    std::vector<char> back_target(n, 0);
    size_t open_targets = 0;          // back-edge targets on the stack
    stack.reserve(64);
    next.reserve(64);
    SeqIndex classes;
    classes.reserve(n, n * (k + 1));
    std::vector<int32_t> sig(k + 1);
    bool fresh;
    for (size_t root = 0; root < n; ++root) {
        if (cls[root] != kNew) continue;
        cls[root] = kOpen;
        stack.push_back((int32_t) root);
        next.push_back(0);
        while (!stack.empty()) {
            size_t p = (size_t) stack.back();
            const int32_t *row = delta + p * k;
            uint32_t &a = next.back();
            if (a < k) {
                int32_t t = row[a++];
                if (t < 0) continue;
                int32_t ct = cls[(size_t) t];
                if (ct == kNew) {
                    cls[(size_t) t] = kOpen;
                    stack.push_back(t);
                    next.push_back(0);
                } else if (ct == kOpen && !back_target[(size_t) t]) {
                    back_target[(size_t) t] = 1;
                    ++open_targets;
                }
                continue;
            }
            stack.pop_back();
            next.pop_back();
            bool live = accept[p];
            sig[0] = accept[p];
            for (size_t x = 0; x < k; ++x) {
                int32_t t = row[x];
                int32_t ct = t >= 0 ? cls[(size_t) t] : kDead;
                if (ct >= 0) {
                    live = true;
                    sig[x + 1] = ct;
                } else {
                    sig[x + 1] = -1;
                }
            }
            if (live && open_targets) return false;
            if (back_target[p]) --open_targets;
            cls[p] = live ? classes.intern(sig.data(), sig.size(), fresh) : kDead;
        }
    }
    int32_t dead = (int32_t) classes.size();
    for (size_t p = 0; p < n; ++p) block[p] = cls[p] >= 0 ? cls[p] : dead;
    return true;
}



// Hopcroft's refinement from the accepting/non-accepting split or from `given`. A missing
// transition (possible only when an override did not complete) leads to a virtual sink
// outside the result.
void refine_blocks(const std::vector<char> &accept, size_t k, const std::vector<int32_t> &table,
                   const std::vector<int32_t> *given, std::vector<int32_t> &block) {
    size_t n = accept.size();
    bool virtual_sink = std::any_of(table.begin(), table.end(), [](int32_t d) { return d < 0; });
    size_t N = n + (virtual_sink ? 1 : 0);
    std::vector<int32_t> with_sink;
    if (virtual_sink) {
        with_sink.assign(table.begin(), table.end());
        with_sink.resize(N * k);
        for (auto &d : with_sink)
            if (d < 0) d = (int32_t) n;
        for (size_t a2 = 0; a2 < k; ++a2) with_sink[n * k + a2] = (int32_t) n;
    }
    const std::vector<int32_t> &delta = virtual_sink ? with_sink : table;
    block.assign(N, -1);
    std::vector<char> push;
    int32_t nblocks = 0;
    if (given) {
        for (size_t i = 0; i < n; ++i) block[i] = (*given)[i];
        // renumber the non-empty blocks
        int32_t most = 0;
        for (size_t i = 0; i < n; ++i) most = std::max(most, block[i]);
        std::vector<int32_t> renum((size_t) most + 1, -1);
        for (size_t i = 0; i < n; ++i) {
            int32_t &r = renum[(size_t) block[i]];
            if (r < 0) r = nblocks++;
            block[i] = r;
        }
        push.assign((size_t) nblocks, 1);
    } else {
        int32_t nf = 0, nn = 0;
        for (size_t i = 0; i < n; ++i) (accept[i] ? nf : nn)++;
        int32_t fb = nf ? nblocks++ : -1, nbk = nn ? nblocks++ : -1;
        for (size_t i = 0; i < n; ++i) block[i] = accept[i] ? fb : nbk;
        push.assign((size_t) nblocks, 0);
        if (fb >= 0 && nbk >= 0) push[(size_t) (nf <= nn ? fb : nbk)] = 1;
    }
    if (virtual_sink) {
        block[n] = nblocks++;
        push.push_back(1);
    }
    hopcroft(N, k, delta, block, nblocks, push);
}

}  // namespace

void minimal_partition_dense(size_t k, const std::vector<int32_t> &delta, const std::vector<char> &accept, int32_t start,
                             const std::vector<int32_t> *given, SeqGroups &groups, std::vector<int32_t> &new_of) {
    size_t n = accept.size();
    // Equal columns never separate two states: the partition is that of the table on one
    // symbol per class.
    std::vector<int32_t> cls, rep, reduced;
    const std::vector<int32_t> *table = &delta;
    if (k >= kClassesFrom && n * k >= kClassesCells && dense_classes(n, k, delta, cls, rep) < k) {
        size_t kr = rep.size();
        reduced.resize(n * kr);
        for (size_t p = 0; p < n; ++p)
            for (size_t a = 0; a < kr; ++a) reduced[p * kr + a] = delta[p * k + (size_t) rep[a]];
        table = &reduced;
        k = kr;
    }
    std::vector<int32_t> block(n);
    if (given || !acyclic_classes(n, k, table->data(), accept, block)) refine_blocks(accept, k, *table, given, block);
    // Merged states, in order of their first member; the start's block first.
    std::vector<int32_t> out_index;  // block -> merged state, -1 until seen
    int32_t count = 0;
    auto group_of = [&](int32_t b) -> int32_t {
        if ((size_t) b >= out_index.size()) out_index.resize((size_t) b + 1, -1);
        int32_t &g = out_index[(size_t) b];
        if (g < 0) g = count++;
        return g;
    };
    group_of(block[(size_t) start]);
    new_of.resize(n);
    for (size_t i = 0; i < n; ++i) new_of[i] = group_of(block[i]);
    // members of each merged state in increasing order, back to back
    groups.off.assign((size_t) count + 1, 0);
    for (size_t i = 0; i < n; ++i) groups.off[(size_t) new_of[i] + 1]++;
    for (int32_t g = 0; g < count; ++g) groups.off[(size_t) g + 1] += groups.off[(size_t) g];
    groups.mem.resize(n);
    std::vector<int32_t> fill(groups.off.begin(), groups.off.end() - 1);
    for (size_t i = 0; i < n; ++i) groups.mem[(size_t) fill[(size_t) new_of[i]]++] = (int32_t) i;
}

void minimal_partition(const Graph &c, const std::vector<int32_t> *given, SeqGroups &groups, std::vector<int32_t> &new_of) {
    size_t n = c.n();
    size_t k = (size_t) c.nsyms;
    std::vector<int32_t> delta(n * k, -1);
    for (size_t p = 0; p < n; ++p)
        for (int32_t j = c.off[p]; j < c.off[p + 1]; ++j) {
            int32_t t = c.etgt[(size_t) j];
            if (t < 0) throw BadTarget{t};
            delta[p * k + (size_t) c.esym[(size_t) j]] = t;
        }
    minimal_partition_dense(k, delta, c.accept, c.start, given, groups, new_of);
}

std::vector<Edge> merged_transitions_dense(size_t k, const std::vector<int32_t> &delta, const SeqGroups &groups,
                                           const std::vector<int32_t> &new_of) {
    std::vector<Edge> trans;
    trans.reserve(groups.size() * k);
    for (size_t g = 0; g < groups.size(); ++g) {
        const int32_t *row = delta.data() + (size_t) groups.first(g) * k;
        for (size_t x = 0; x < k; ++x)
            if (row[x] >= 0) trans.push_back({(int32_t) g, (int32_t) x, new_of[(size_t) row[x]]});
    }
    return trans;
}

std::vector<Edge> merged_transitions(const Graph &c, const SeqGroups &groups,
                                                       const std::vector<int32_t> &new_of) {
    std::vector<std::array<int32_t, 3>> trans;
    trans.reserve(groups.size() * (size_t) c.nsyms);
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t p = (size_t) groups.first(g);
        for (int32_t j = c.off[p]; j < c.off[p + 1]; ++j) {
            int32_t t = c.etgt[(size_t) j];
            if (t < 0) throw BadTarget{t};
            trans.push_back({(int32_t) g, c.esym[(size_t) j], new_of[(size_t) t]});
        }
    }
    return trans;
}


bool is_empty(const Graph &c) {
    size_t n = c.n();
    // Each state is expanded once.
    std::vector<char> seen(n, 0);
    std::vector<int32_t> stack{c.start};
    seen[(size_t) c.start] = 1;
    while (!stack.empty()) {
        int32_t s = stack.back();
        stack.pop_back();
        if (c.accept[(size_t) s]) return false;
        for (int32_t j = c.eoff[(size_t) s]; j < c.eoff[(size_t) s + 1]; ++j) {
            int32_t t = c.eps[(size_t) j];
            if (t < 0) throw BadTarget{t};
            if (!seen[(size_t) t]) {
                seen[(size_t) t] = 1;
                stack.push_back(t);
            }
        }
        for (int32_t j = c.off[(size_t) s]; j < c.off[(size_t) s + 1]; ++j) {
            int32_t t = c.etgt[(size_t) j];
            if (t < 0) throw BadTarget{t};
            if (!seen[(size_t) t]) {
                seen[(size_t) t] = 1;
                stack.push_back(t);
            }
        }
    }
    return true;
}


bool is_finite(const Graph &c) {
    size_t n = c.n();
    for (int32_t t : c.etgt)
        if (t < 0) throw BadTarget{t};
    for (int32_t t : c.eps)
        if (t < 0) throw BadTarget{t};
    // reachable from the start (labelled and epsilon edges)
    std::vector<char> reach(n, 0);
    std::vector<int32_t> stack{c.start};
    reach[(size_t) c.start] = 1;
    while (!stack.empty()) {
        int32_t s = stack.back();
        stack.pop_back();
        auto visit = [&](int32_t t) {
            if (!reach[(size_t) t]) {
                reach[(size_t) t] = 1;
                stack.push_back(t);
            }
        };
        for (int32_t j = c.eoff[(size_t) s]; j < c.eoff[(size_t) s + 1]; ++j) visit(c.eps[(size_t) j]);
        for (int32_t j = c.off[(size_t) s]; j < c.off[(size_t) s + 1]; ++j) visit(c.etgt[(size_t) j]);
    }
    // states that reach an accepting state by any path
    std::vector<std::vector<int32_t>> rev(n);
    for (size_t s = 0; s < n; ++s) {
        for (int32_t j = c.eoff[s]; j < c.eoff[s + 1]; ++j) rev[(size_t) c.eps[(size_t) j]].push_back((int32_t) s);
        for (int32_t j = c.off[s]; j < c.off[s + 1]; ++j) rev[(size_t) c.etgt[(size_t) j]].push_back((int32_t) s);
    }
    std::vector<char> co(n, 0);
    for (size_t s = 0; s < n; ++s)
        if (c.accept[s]) {
            co[s] = 1;
            stack.push_back((int32_t) s);
        }
    while (!stack.empty()) {
        int32_t s = stack.back();
        stack.pop_back();
        for (int32_t p : rev[(size_t) s])
            if (!co[(size_t) p]) {
                co[(size_t) p] = 1;
                stack.push_back(p);
            }
    }
    // A state counts when it is reachable and accepts or reads a symbol towards acceptance;
    // the language is infinite when a cycle through such states reads a symbol.
    std::vector<char> sub(n, 0);
    bool any = false;
    for (size_t s = 0; s < n; ++s) {
        if (!reach[s]) continue;
        bool ok = c.accept[s];
        for (int32_t j = c.off[s]; !ok && j < c.off[s + 1]; ++j) ok = co[(size_t) c.etgt[(size_t) j]];
        sub[s] = ok;
        any = any || ok;
    }
    if (!any) return true;
    // Iterative Tarjan over epsilon edges plus the labelled edges of the counted states.
    auto succ_count = [&](size_t s) {
        return (size_t) (c.eoff[s + 1] - c.eoff[s]) + (sub[s] ? (size_t) (c.off[s + 1] - c.off[s]) : 0);
    };
    auto succ_at = [&](size_t s, size_t i) -> int32_t {
        size_t ne = (size_t) (c.eoff[s + 1] - c.eoff[s]);
        if (i < ne) return c.eps[(size_t) c.eoff[s] + i];
        return c.etgt[(size_t) c.off[s] + (i - ne)];
    };
    std::vector<int32_t> idx(n, -1), low(n, 0), comp(n, -1), tstack;
    std::vector<char> on(n, 0);
    std::vector<std::pair<int32_t, size_t>> call;
    int32_t counter = 0, ncomp = 0;
    for (size_t root = 0; root < n; ++root) {
        if (idx[root] >= 0) continue;
        call.emplace_back((int32_t) root, 0);
        idx[root] = low[root] = counter++;
        tstack.push_back((int32_t) root);
        on[root] = 1;
        while (!call.empty()) {
            auto &[v, i] = call.back();
            size_t vs = (size_t) v;
            if (i < succ_count(vs)) {
                int32_t w = succ_at(vs, i++);
                size_t ws = (size_t) w;
                if (idx[ws] < 0) {
                    idx[ws] = low[ws] = counter++;
                    tstack.push_back(w);
                    on[ws] = 1;
                    call.emplace_back(w, 0);
                } else if (on[ws]) {
                    low[vs] = std::min(low[vs], idx[ws]);
                }
                continue;
            }
            if (low[vs] == idx[vs]) {
                int32_t w;
                do {
                    w = tstack.back();
                    tstack.pop_back();
                    on[(size_t) w] = 0;
                    comp[(size_t) w] = ncomp;
                } while (w != v);
                ++ncomp;
            }
            int32_t done = v;
            call.pop_back();
            if (!call.empty()) {
                size_t ps = (size_t) call.back().first;
                low[ps] = std::min(low[ps], low[(size_t) done]);
            }
        }
    }
    for (size_t s = 0; s < n; ++s) {
        if (!sub[s]) continue;
        for (int32_t j = c.off[s]; j < c.off[s + 1]; ++j)
            if (comp[(size_t) c.etgt[(size_t) j]] == comp[s]) return false;
    }
    return true;
}

void product(const std::vector<const std::vector<int32_t> *> &delta, const std::vector<const std::vector<char> *> &accept,
             const std::vector<int32_t> &start, size_t nsyms, SeqIndex &tuples, std::vector<char> &product_accept,
             std::vector<Edge> &trans) {
    size_t nc = start.size();
    bool fresh;
    auto make = [&](const std::vector<int32_t> &tuple) -> int32_t {
        int32_t idx = tuples.intern(tuple.data(), nc, fresh);
        if (fresh) {
            bool a = true;
            for (size_t k = 0; k < nc; ++k) a = a && (*accept[k])[(size_t) tuple[k]];
            product_accept.push_back(a);
        }
        return idx;
    };
    // as many product states as the components have states together: a guess that fits
    // products of similar automata, which reach few of their pairs
    size_t guess = 0;
    for (auto *d : delta) guess += nsyms ? d->size() / nsyms : 0;
    tuples.reserve(guess, guess * nc, nc == 2);
    product_accept.reserve(guess);
    trans.reserve(guess * nsyms);
    make(start);
    std::vector<int32_t> work{0}, cur(nc), tgt(nc);
    while (!work.empty()) {
        int32_t P = work.back();
        work.pop_back();
        for (size_t k = 0; k < nc; ++k) cur[k] = tuples.mem[(size_t) P * nc + k];
        for (size_t x = 0; x < nsyms; ++x) {
            for (size_t k = 0; k < nc; ++k) {
                tgt[k] = (*delta[k])[(size_t) cur[k] * nsyms + x];
                if (tgt[k] < 0) throw MissingEntry{k, cur[k], (int32_t) x};
            }
            int32_t Q = make(tgt);
            if (fresh) work.push_back(Q);
            trans.push_back({P, (int32_t) x, Q});
        }
    }
}

}  // namespace fa
}  // namespace tavrik
