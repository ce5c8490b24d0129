// Compact grammar analysis (items, FIRST, FOLLOW, closure reach) and the canonical LR(0)
// and LR(1) collections.
#include "parser/lr_construction.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

namespace TAVRIK_NS {
namespace lr {

namespace {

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
// Grammar
// ---------------------------------------------------------------------------------------

void CompactGrammar::finalize() {
    nsym = (int) terminal.size();
    epsilon.resize(nsym, 0);
    in_nonterminals.resize(nsym, 0);
    has_prods.resize(nsym, 0);
    prods_of.resize(nsym);

    tindex.assign(nsym, -1);
    tsym.clear();
    for (SymId s = 0; s < nsym; ++s)
        if (terminal[s] && !epsilon[s]) {
            tindex[s] = (int) tsym.size();
            tsym.push_back(s);
        }
    nterm = (int) tsym.size();
    words = std::max(1, (nterm + 63) / 64);

    item_base.assign(prods.size(), 0);
    item_prod.clear();
    item_dot.clear();
    item_next.clear();
    item_adv.clear();
    nitems = 0;
    for (ProdId p = 0; p < (ProdId) prods.size(); ++p) {
        const auto &body = prods[p].body;
        item_base[p] = nitems;
        for (int dot = 0; dot <= (int) body.size(); ++dot) {
            int pos = dot;
            while (pos < (int) body.size() && transparent(body[pos])) ++pos;
            item_prod.push_back(p);
            item_dot.push_back(dot);
            if (pos < (int) body.size()) {
                item_next.push_back(body[pos]);
                item_adv.push_back(nitems + pos + 1);
            } else {
                item_next.push_back(-1);
                item_adv.push_back(-1);
            }
        }
        nitems += (int) body.size() + 1;
    }
    first_done = follow_done = false;
    hook_first.clear();
    hook_first_done.clear();
    hook_follow_done.clear();
    follow.clear();
    reach_cache.assign(nsym, {});
    reach_done.assign(nsym, 0);
}

void CompactGrammar::ensure_first() {
    if (first_done) return;
    for (SymId n : nonterminal_order)
        if (!has_prods[n]) throw MissingProductions{n};
    nullable.assign(nsym, 0);
    first.assign((size_t) nsym * words, 0);
    for (SymId s = 0; s < nsym; ++s) {
        if (!terminal[s]) continue;
        if (epsilon[s]) nullable[s] = 1;
        else set_bit(&first[(size_t) s * words], tindex[s]);
    }
    bool changed = true;
    while (changed) {
        changed = false;
        for (const CProduction &p : prods) {
            Word *fh = &first[(size_t) p.head * words];
            bool all = true;
            for (SymId x : p.body) {
                if (or_into(fh, &first[(size_t) x * words], words)) changed = true;
                if (!nullable[x]) {
                    all = false;
                    break;
                }
            }
            if (all && !nullable[p.head]) {
                nullable[p.head] = 1;
                changed = true;
            }
        }
    }
    rest_nullable.assign(nitems, 0);
    rest_first.assign((size_t) nitems * words, 0);
    for (ProdId p = 0; p < (ProdId) prods.size(); ++p) {
        const auto &body = prods[p].body;
        int n = (int) body.size();
        // suffix FIRST / nullable of body[k..]
        std::vector<Word> suf((size_t) (n + 1) * words, 0);
        std::vector<uint8_t> sufnull(n + 1, 1);
        for (int k = n - 1; k >= 0; --k) {
            Word *dst = &suf[(size_t) k * words];
            std::memcpy(dst, &first[(size_t) body[k] * words], sizeof(Word) * words);
            if (nullable[body[k]]) {
                or_into(dst, &suf[(size_t) (k + 1) * words], words);
                sufnull[k] = sufnull[k + 1];
            } else {
                sufnull[k] = 0;
            }
        }
        for (int dot = 0; dot <= n; ++dot) {
            ItemId i = item_base[p] + dot;
            if (item_next[i] < 0) continue;
            int after = item_adv[i] - item_base[p];  // position after the next symbol
            std::memcpy(&rest_first[(size_t) i * words], &suf[(size_t) after * words], sizeof(Word) * words);
            rest_nullable[i] = sufnull[after];
        }
    }
    first_done = true;
}

void CompactGrammar::generated(ItemId i, const Word *la, Word *out) {
    bool any = false;
    for (int w = 0; w < words; ++w) any |= la[w] != 0;
    if (!any) {
        std::fill(out, out + words, 0);
        return;
    }
    if (!first_hook) {
        const Word *rf = rest_first_of(i);
        bool nul = rest_nullable[i];
        for (int w = 0; w < words; ++w) out[w] = rf[w] | (nul ? la[w] : 0);
        return;
    }
    if (hook_first.empty()) {
        hook_first.resize(nitems);
        hook_first_done.resize(nitems);
    }
    auto &cache = hook_first[i];
    auto &done = hook_first_done[i];
    if (cache.empty()) {
        cache.assign((size_t) nterm * words, 0);
        done.assign(nterm, 0);
    }
    std::fill(out, out + words, 0);
    for (int t = 0; t < nterm; ++t) {
        if (!bit(la, t)) continue;
        Word *f = &cache[(size_t) t * words];
        if (!done[t]) {
            first_hook(i, t, f);
            done[t] = 1;
        }
        or_into(out, f, words);
    }
}

const Word *CompactGrammar::follow_for(SymId head) {
    if (!follow_hook) {
        ensure_follow();
        return follow_of(head);
    }
    if (follow.empty()) {
        follow.assign((size_t) nsym * words, 0);
        hook_follow_done.assign(nsym, 0);
    }
    Word *f = &follow[(size_t) head * words];
    if (!hook_follow_done[head]) {
        follow_hook(head, f);
        hook_follow_done[head] = 1;
    }
    return f;
}

void CompactGrammar::ensure_follow() {
    if (follow_done) return;
    ensure_first();
    follow.assign((size_t) nsym * words, 0);
    if (tindex[end] >= 0) set_bit(&follow[(size_t) start * words], tindex[end]);
    std::vector<Word> acc(words);
    bool changed = true;
    while (changed) {
        changed = false;
        for (ProdId p = 1; p < (ProdId) prods.size(); ++p) {
            const auto &body = prods[p].body;
            SymId h = prods[p].head;
            std::fill(acc.begin(), acc.end(), 0);
            bool restnull = true;
            for (int k = (int) body.size() - 1; k >= 0; --k) {
                SymId x = body[k];
                Word *fx = &follow[(size_t) x * words];
                if (or_into(fx, acc.data(), words)) changed = true;
                // A terminal in the last position receives nothing from this body.
                const bool last = k + 1 == (int) body.size();
                if (restnull && x != h && !(last && terminal[x]) && or_into(fx, &follow[(size_t) h * words], words))
                    changed = true;
                if (nullable[x]) {
                    or_into(acc.data(), &first[(size_t) x * words], words);
                } else {
                    std::memcpy(acc.data(), &first[(size_t) x * words], sizeof(Word) * words);
                    restnull = false;
                }
            }
        }
    }
    follow_done = true;
}

const std::vector<SymId> &CompactGrammar::reach(SymId nt) {
    if (reach_done[nt]) return reach_cache[nt];
    std::vector<SymId> out{nt};
    std::vector<uint8_t> seen(nsym, 0);
    seen[nt] = 1;
    for (size_t k = 0; k < out.size(); ++k) {
        SymId c = out[k];
        if (!has_prods[c]) throw MissingProductions{c};
        for (ProdId p : prods_of[c]) {
            SymId x = item_next[item_base[p]];
            if (x >= 0 && !terminal[x] && !seen[x]) {
                seen[x] = 1;
                out.push_back(x);
            }
        }
    }
    reach_cache[nt] = std::move(out);
    reach_done[nt] = 1;
    return reach_cache[nt];
}

// ---------------------------------------------------------------------------------------
// LR(0)
// ---------------------------------------------------------------------------------------

namespace {

std::vector<SymId> closure_nts_of(CompactGrammar &g, const std::vector<ItemId> &kernel,
                                  std::vector<uint32_t> &stamp, uint32_t mark) {
    std::vector<SymId> out;
    for (ItemId i : kernel) {
        SymId x = g.item_next[i];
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

std::vector<ItemId> lr0_state_items(const CompactGrammar &g, const LR0Collection &c, int s) {
    std::vector<ItemId> out = c.kernels[s];
    for (SymId b : c.closure_nts[s])
        for (ProdId p : g.prods_of[b]) out.push_back(g.item_base[p]);
    return out;
}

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
        std::vector<Transition> tr;
        for (SymId x : g.goto_order) {
            auto &bk = bucket[x];
            if (bk.empty()) continue;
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
            queued[sb] = 0;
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
        for (int w = 0; w < W; ++w) o[w] = (w < GW ? rf[w] : 0) | (nul ? la[w] : 0);
        if (!nul) return;
        for (int w = 0; w < W; ++w) {
            Word bad = la[w] & ~u.passes[w];
            if (bad) throw BadLookahead{w * 64 + std::countr_zero(bad)};
        }
    };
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
            std::sort(bk.begin(), bk.end());
            LR1Kernel k;
            for (auto &[item, n] : bk) {
                const Word *la = &cl.las[(size_t) n * W];
                if (!k.items.empty() && k.items.back() == item) {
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
