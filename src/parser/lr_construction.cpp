// The canonical LR(0) and LR(1) collections and the closures they are made of.
#include "parser/lr_construction.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace TAVRIK_NS {
namespace lr {

namespace {

// Hash for the maps that intern states by their kernel. Each element is mixed into the running
// value, so the order counts and callers must bring a key into one canonical order first. A
// collision costs time only, since the map still compares whole keys.
struct VecHash {
    template <class T>
    size_t operator()(const std::vector<T> &v) const noexcept {
        uint64_t h = 0x9e3779b97f4a7c15ull ^ v.size();
        for (const T &x : v) {
            h ^= (uint64_t) x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
            h *= 0xff51afd7ed558ccdull;
        }
        return (size_t) (h ^ (h >> 32));
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// LR(0)
// ---------------------------------------------------------------------------------------

namespace {

// Lists the non-terminals that the closure of `kernel` expands. The caller keeps `stamp` across
// calls and need not clear it: a symbol counts as seen when its stamp equals `mark`, so each call
// on the same array needs a new mark, other than the 0 the array starts with.
std::vector<SymId> closure_nts_of(CompactGrammar &g, const std::vector<ItemId> &kernel,
                                  std::vector<uint32_t> &stamp, uint32_t mark) {
    std::vector<SymId> out;
    for (ItemId i : kernel) {
        SymId x = g.item_next[i];
        // Skipping a stamped x is right only if reach() is transitive: whatever x leads to was
        // then listed together with the symbol that reached x.
        if (x < 0 || g.terminal[x] || stamp[x] == mark) continue;
        for (SymId c : g.reach(x)) {
            if (stamp[c] == mark) continue;
            stamp[c] = mark;
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

// build_lalr writes its items in this same order, so index n here names the set that starts at
// word n * g.words of its state's `las`. A change of order must be made in both.
std::vector<ItemId> lr0_state_items(const CompactGrammar &g, const LR0Collection &c, int s) {
    std::vector<ItemId> out = c.kernels[s];
    for (SymId b : c.closure_nts[s])
        for (ProdId p : g.prods_of[b]) out.push_back(g.item_base[p]);
    return out;
}

// Worklist construction: state 0 holds the dot-0 item of production 0, and a state gets its number
// when its kernel is first met. The worklist is a stack, so states can be expanded in another
// order than they are numbered.
LR0Collection build_lr0(CompactGrammar &g) {
    LR0Collection c;
    std::unordered_map<std::vector<ItemId>, int, VecHash> index;
    std::vector<std::vector<ItemId>> bucket(g.nsym);
    std::vector<uint32_t> stamp(g.nsym, 0);
    uint32_t mark = 0;

    std::vector<ItemId> start{g.item_base[0]};
    index.emplace(start, 0);
    c.kernels.push_back(std::move(start));
    c.trans.emplace_back();
    c.closure_nts.emplace_back();
    std::vector<int> work{0};

    while (!work.empty()) {
        int s = work.back();
        work.pop_back();
        ++mark;
        c.closure_nts[s] = closure_nts_of(g, c.kernels[s], stamp, mark);
        auto add = [&](ItemId i) {
            SymId x = g.item_next[i];
            if (x < 0) return;
            if (x == g.end) {
                if (c.end_state < 0) {
                    c.end_state = s;
                    c.end_item = i;
                }
                return;
            }
            bucket[x].push_back(g.item_adv[i]);
        };
        for (ItemId i : c.kernels[s]) add(i);
        for (SymId b : c.closure_nts[s])
            for (ProdId p : g.prods_of[b]) add(g.item_base[p]);
        // Collected locally because the loop below appends to c.trans, which may move its
        // elements; c.trans[s] is looked up again once the loop is done.
        std::vector<Transition> tr;
        for (SymId x : g.goto_order) {
            auto &bk = bucket[x];
            if (bk.empty()) continue;
            // Sorting and removing repeats gives one key per item set: 9, 4, 9 becomes 4, 9.
            // build_lalr also depends on the sorted kernels, which it searches with lower_bound.
            std::sort(bk.begin(), bk.end());
            bk.erase(std::unique(bk.begin(), bk.end()), bk.end());
            auto it = index.find(bk);
            int t;
            if (it == index.end()) {
                t = (int) c.kernels.size();
                index.emplace(bk, t);
                c.kernels.push_back(bk);
                c.trans.emplace_back();
                c.closure_nts.emplace_back();
                work.push_back(t);
            } else {
                t = it->second;
            }
            tr.push_back({x, t});
            bk.clear();
        }
        // Symbols outside the goto order (never the case for a grammar's own symbols).
        for (auto &bk : bucket) bk.clear();
        c.trans[s] = std::move(tr);
    }
    return c;
}

// ---------------------------------------------------------------------------------------
// LR(1)
// ---------------------------------------------------------------------------------------

std::vector<ItemId> lr0_closure(CompactGrammar &g, const std::vector<ItemId> &seed) {
    std::vector<SymId> next;
    for (ItemId i : seed) next.push_back(g.item_next[i]);
    std::vector<ItemId> out = seed;
    std::vector<ItemId> added = lr0_closure_items(g, next);
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

std::vector<ItemId> lr0_closure_items(CompactGrammar &g, const std::vector<SymId> &next) {
    std::vector<uint32_t> stamp(g.nsym, 0);
    std::vector<ItemId> out;
    for (SymId x : next) {
        if (x < 0 || g.terminal[x] || stamp[x]) continue;
        for (SymId c : g.reach(x)) {
            if (stamp[c]) continue;
            stamp[c] = 1;
            for (ProdId p : g.prods_of[c]) out.push_back(g.item_base[p]);
        }
    }
    return out;
}

namespace {

// The lookahead sets of the non-terminals that a closure reaches, grown to their fixpoint: a
// non-terminal B whose set is L gives, through every item B -> ◦ X β whose X is a
// non-terminal, the lookaheads that item generates for L to X. One worklist of the
// non-terminals whose set grew; an empty set generates nothing.
struct NtSets {
    CompactGrammar &g;
    const int W;
    std::vector<Word> las;       // per touched non-terminal, W words
    std::vector<int> slot;       // symbol -> index in `touched`, -1 when untouched
    std::vector<SymId> touched;  // in discovery order
    std::vector<SymId> work;
    std::vector<uint8_t> queued;
    std::vector<Word> tmp;

    NtSets(CompactGrammar &g, int W) : g(g), W(W), slot(g.nsym, -1), tmp(W) {}

    // Returns the slot of x, creating an empty set on first use. Creating one resizes `las`, so a
    // pointer into `las` held across a call may dangle.
    int touch(SymId x) {
        int sl = slot[x];
        if (sl < 0) {
            if (!g.has_prods[x]) throw MissingProductions{x};
            sl = (int) touched.size();
            slot[x] = sl;
            touched.push_back(x);
            las.resize(las.size() + W, 0);
            queued.push_back(0);
        }
        return sl;
    }
    // Adds `la` to the set of x.
    void add(SymId x, const Word *la) {
        int sl = touch(x);
        if (or_into(&las[(size_t) sl * W], la, W) && !queued[sl]) {
            queued[sl] = 1;
            work.push_back(x);
        }
    }
    // Item i, whose next symbol is the non-terminal x, with lookaheads la; gen(i, la, out)
    // writes what it generates.
    template <class Gen>
    void feed(SymId x, ItemId i, const Word *la, Gen &gen) {
        bool any = false;
        for (int w = 0; w < W; ++w) any |= la[w] != 0;
        if (!any) return;
        // Touching first lists x even if gen yields an empty set, and lets a missing-productions
        // error come before anything gen throws.
        touch(x);
        gen(i, la, tmp.data());
        add(x, tmp.data());
    }
    template <class Gen>
    void run(Gen &gen) {
        std::vector<Word> cur(W);
        while (!work.empty()) {
            SymId b = work.back();
            work.pop_back();
            int sb = slot[b];
            // Cleared before the productions are walked, so that b is queued again if one of its
            // own items, as in a left-recursive production, makes its set grow.
            queued[sb] = 0;
            // Works on a copy: feed() may resize `las` through touch(), or add to the set of b
            // itself.
            std::memcpy(cur.data(), &las[(size_t) sb * W], sizeof(Word) * W);
            for (ProdId p : g.prods_of[b]) {
                ItemId j = g.item_base[p];
                SymId x = g.item_next[j];
                if (x < 0 || g.terminal[x]) continue;
                feed(x, j, cur.data(), gen);
            }
        }
    }
};

}  // namespace

LR1Closure lr1_closure(CompactGrammar &g, const LR1Kernel &k, bool keep_empty) {
    const int W = g.words;
    // Checked before FIRST is computed, so a kernel symbol without productions is reported as
    // such, even when its lookahead set is empty.
    for (ItemId i : k.items) {
        SymId x = g.item_next[i];
        if (x >= 0 && !g.terminal[x] && !g.has_prods[x]) throw MissingProductions{x};
    }
    if (!g.first_hook) g.ensure_first();
    LR1Closure out;
    out.items = k.items;
    out.las = k.las;

    NtSets sets(g, W);
    if (keep_empty) {
        std::vector<uint32_t> stamp(g.nsym, 0);
        for (SymId b : closure_nts_of(g, k.items, stamp, 1)) sets.touch(b);
    }
    auto gen = [&g](ItemId i, const Word *la, Word *o) { g.generated(i, la, o); };
    for (size_t n = 0; n < k.items.size(); ++n) {
        ItemId i = k.items[n];
        SymId x = g.item_next[i];
        if (x < 0 || g.terminal[x]) continue;
        sets.feed(x, i, &k.las[n * W], gen);
    }
    // With the kernel S' -> ◦ S under {$} and the productions S -> C C, C -> c C | d, the loop
    // above gave S the set {$}. Here S -> ◦ C C gives C the set FIRST(C) = {c, d}, and the items
    // of C add nothing, as their next symbols are terminals.
    sets.run(gen);
    for (size_t n = 0; n < sets.touched.size(); ++n) {
        const Word *la = &sets.las[n * W];
        bool any = keep_empty;
        for (int w = 0; w < W; ++w) any |= la[w] != 0;
        if (!any) continue;
        for (ProdId p : g.prods_of[sets.touched[n]]) {
            out.items.push_back(g.item_base[p]);
            out.las.insert(out.las.end(), la, la + W);
        }
    }
    return out;
}

NtLookaheads nt_lookaheads(CompactGrammar &g, const WideLookaheads &u, const std::vector<SymId> &starts,
                           const std::vector<Word> &start_las, bool keep_empty) {
    const int W = u.words;
    NtSets sets(g, W);
    if (keep_empty)
        for (SymId b : starts)
            for (SymId c : g.reach(b)) sets.touch(c);
    bool any = false;
    for (Word w : start_las) any |= w != 0;
    // FIRST is needed only once a lookahead flows; a closure without any computes none.
    if (any) g.ensure_first();
    const int GW = g.words;
    auto gen = [&](ItemId i, const Word *la, Word *o) {
        const Word *rf = g.rest_first_of(i);
        const bool nul = g.rest_nullable[i];
        // The sets may have more words than FIRST has. Past GW only `la` can contribute, and only
        // when the rest of the item is nullable.
        for (int w = 0; w < W; ++w) o[w] = (w < GW ? rf[w] : 0) | (nul ? la[w] : 0);
        if (!nul) return;
        for (int w = 0; w < W; ++w) {
            Word bad = la[w] & ~u.passes[w];
            // Reports the lowest bad bit of the word: bit 3 of word 1 gives id 1 * 64 + 3 = 67.
            if (bad) throw BadLookahead{w * 64 + std::countr_zero(bad)};
        }
    };
    // The start sets already hold what the seed items generate, so they are added directly and do
    // not pass through gen, which also means that `passes` is not tested for them. Empty ones are
    // skipped, since add() would list their symbol.
    for (size_t n = 0; n < starts.size(); ++n) {
        const Word *la = &start_las[n * W];
        bool some = false;
        for (int w = 0; w < W; ++w) some |= la[w] != 0;
        if (some) sets.add(starts[n], la);
    }
    sets.run(gen);
    NtLookaheads out;
    for (size_t n = 0; n < sets.touched.size(); ++n) {
        const Word *la = &sets.las[n * W];
        bool some = keep_empty;
        for (int w = 0; w < W; ++w) some |= la[w] != 0;
        if (!some) continue;
        out.nts.push_back(sets.touched[n]);
        out.las.insert(out.las.end(), la, la + W);
    }
    return out;
}

LR1Collection build_lr1(CompactGrammar &g) {
    const int W = g.words;
    LR1Collection c;
    std::unordered_map<std::vector<Word>, int, VecHash> index;
    // Key layout: each item id is followed by its W lookahead words, so with W = 1 two items make
    // four words. The lookaheads are part of the key, hence kernels with equal items but different
    // sets become separate states.
    auto key_of = [&](const LR1Kernel &k) {
        std::vector<Word> key;
        key.reserve(k.items.size() * (W + 1));
        for (size_t n = 0; n < k.items.size(); ++n) {
            key.push_back((Word) k.items[n]);
            key.insert(key.end(), k.las.begin() + n * W, k.las.begin() + (n + 1) * W);
        }
        return key;
    };

    LR1Kernel start;
    start.items.push_back(g.item_base[0]);
    start.las.assign(W, 0);
    if (g.tindex[g.end] >= 0) set_bit(start.las.data(), g.tindex[g.end]);
    index.emplace(key_of(start), 0);
    c.kernels.push_back(std::move(start));
    c.trans.emplace_back();
    std::vector<int> work{0};

    // per symbol: (advanced item, index of the lookahead set in the closure)
    std::vector<std::vector<std::pair<ItemId, int>>> bucket(g.nsym);
    while (!work.empty()) {
        int s = work.back();
        work.pop_back();
        LR1Closure cl = lr1_closure(g, c.kernels[s]);
        for (size_t n = 0; n < cl.items.size(); ++n) {
            ItemId i = cl.items[n];
            SymId x = g.item_next[i];
            if (x < 0) continue;
            if (x == g.end) {
                if (c.end_state < 0) {
                    c.end_state = s;
                    c.end_item = i;
                }
                continue;
            }
            bucket[x].emplace_back(g.item_adv[i], (int) n);
        }
        std::vector<Transition> tr;
        for (SymId x : g.goto_order) {
            auto &bk = bucket[x];
            if (bk.empty()) continue;
            // Pairs sort by item first, which puts repeats of an item side by side for the merge
            // below and leaves k.items sorted, as the key needs.
            std::sort(bk.begin(), bk.end());
            LR1Kernel k;
            for (auto &[item, n] : bk) {
                const Word *la = &cl.las[(size_t) n * W];
                if (!k.items.empty() && k.items.back() == item) {
                    // The same advanced item can come from a kernel item and from a closure item
                    // with different sets. The new kernel keeps it once with the union: {a} and
                    // {b} give {a, b}. The last W words of k.las belong to k.items.back().
                    or_into(&k.las[k.las.size() - W], la, W);
                } else {
                    k.items.push_back(item);
                    k.las.insert(k.las.end(), la, la + W);
                }
            }
            bk.clear();
            auto key = key_of(k);
            auto it = index.find(key);
            int t;
            if (it == index.end()) {
                t = (int) c.kernels.size();
                index.emplace(std::move(key), t);
                c.kernels.push_back(std::move(k));
                c.trans.emplace_back();
                work.push_back(t);
            } else {
                t = it->second;
            }
            tr.push_back({x, t});
        }
        for (auto &bk : bucket) bk.clear();
        c.trans[s] = std::move(tr);
    }
    return c;
}

}  // namespace lr
}  // namespace TAVRIK_NS
