// LALR(1) lookaheads on the canonical LR(0) collection.
//
// Every item of every state is a node: a kernel item is a node of its own, and the closure
// items of one non-terminal B in a state share the node (state, B), since they all receive
// the same lookaheads. Lookaheads arise spontaneously (FIRST of what follows B in the item
// that expands it) and flow along two kinds of edges: from an item to the item it becomes
// in the state reached over its next symbol, and from an item A -> α ◦ B β with a nullable
// β to the node (state, B). The least solution, found by a worklist over bitsets, is the
// set of LALR(1) lookaheads that propagation sweep after sweep would reach.
#include "parser/lr_construction.hpp"

#include <algorithm>
#include <cstring>

namespace TAVRIK_NS {
namespace lr {

LALRLookaheads build_lalr(CompactGrammar &g, const LR0Collection &c) {
    if (c.end_state >= 0) throw EndInBody{c.end_state, c.end_item};
    // The lookahead of the start item needs FIRST in any case; a grammar whose FIRST sets
    // cannot be computed fails here, as its FIRST queries would.
    if (!g.first_hook) g.ensure_first();
    const int W = g.words;
    const int n = c.size();

    // Node numbering: kernel nodes, then the non-terminal nodes of each state.
    std::vector<int> kbase(n + 1), nbase(n + 1);
    int nodes = 0;
    for (int s = 0; s < n; ++s) {
        kbase[s] = nodes;
        nodes += (int) c.kernels[s].size();
    }
    for (int s = 0; s < n; ++s) {
        nbase[s] = nodes;
        nodes += (int) c.closure_nts[s].size();
    }
    std::vector<Word> la((size_t) nodes * W, 0);
    std::vector<std::pair<int, int>> edges;
    edges.reserve((size_t) nodes * 2);
    // Spontaneous lookaheads: (source node, target node, item whose rest FIRST flows). They
    // flow once the source item holds a lookahead: an item without lookaheads generates none.
    struct Gen {
        int src, dst;
        ItemId item;
    };
    std::vector<Gen> gens;

    std::vector<int> ntslot(g.nsym, -1);
    std::vector<int> target(g.nsym, -1);
    for (int s = 0; s < n; ++s) {
        for (size_t k = 0; k < c.closure_nts[s].size(); ++k) ntslot[c.closure_nts[s][k]] = nbase[s] + (int) k;
        for (const Transition &t : c.trans[s]) target[t.symbol] = t.target;
        auto item_edges = [&](ItemId i, int src) {
            SymId x = g.item_next[i];
            if (x < 0) return;
            int t = target[x];
            const auto &tk = c.kernels[t];
            int pos = (int) (std::lower_bound(tk.begin(), tk.end(), g.item_adv[i]) - tk.begin());
            edges.emplace_back(src, kbase[t] + pos);
            if (!g.terminal[x]) {
                int dst = ntslot[x];
                gens.push_back({src, dst, i});
                if (!g.first_hook && g.rest_nullable[i]) edges.emplace_back(src, dst);
            }
        };
        for (size_t k = 0; k < c.kernels[s].size(); ++k) item_edges(c.kernels[s][k], kbase[s] + (int) k);
        for (size_t k = 0; k < c.closure_nts[s].size(); ++k)
            for (ProdId p : g.prods_of[c.closure_nts[s][k]]) item_edges(g.item_base[p], nbase[s] + (int) k);
        for (SymId b : c.closure_nts[s]) ntslot[b] = -1;
        for (const Transition &t : c.trans[s]) target[t.symbol] = -1;
    }
    if (g.tindex[g.end] >= 0) set_bit(&la[(size_t) kbase[0] * W], g.tindex[g.end]);

    // Adjacency in compressed form.
    std::vector<int> off(nodes + 1, 0), adj(edges.size());
    for (auto &e : edges) ++off[e.first + 1];
    for (int v = 0; v < nodes; ++v) off[v + 1] += off[v];
    {
        std::vector<int> fill(off.begin(), off.end() - 1);
        for (auto &e : edges) adj[fill[e.first]++] = e.second;
    }

    std::vector<int> goff(nodes + 1, 0);
    std::vector<Gen> gsorted(gens.size());
    for (auto &x : gens) ++goff[x.src + 1];
    for (int v = 0; v < nodes; ++v) goff[v + 1] += goff[v];
    {
        std::vector<int> fill(goff.begin(), goff.end() - 1);
        for (auto &x : gens) gsorted[fill[x.src]++] = x;
    }

    // Worklist to the least fixpoint, from the start item's {end-of-input}.
    std::vector<int> queue;
    std::vector<uint8_t> queued(nodes, 0), generated(nodes, 0);
    std::vector<Word> tmp(W);
    queue.push_back(kbase[0]);
    queued[kbase[0]] = 1;
    size_t head = 0;
    auto push = [&](int d) {
        if (!queued[d]) {
            queued[d] = 1;
            queue.push_back(d);
        }
    };
    while (head < queue.size()) {
        int v = queue[head++];
        queued[v] = 0;
        if (head > 4096 && head * 2 > queue.size()) {
            queue.erase(queue.begin(), queue.begin() + head);
            head = 0;
        }
        const Word *src = &la[(size_t) v * W];
        if (g.first_hook) {
            // What an item generates depends on each of its lookaheads: re-evaluated
            // whenever its set grows.
            for (int e = goff[v]; e < goff[v + 1]; ++e) {
                g.generated(gsorted[e].item, src, tmp.data());
                if (or_into(&la[(size_t) gsorted[e].dst * W], tmp.data(), W)) push(gsorted[e].dst);
            }
        } else if (!generated[v]) {
            generated[v] = 1;
            for (int e = goff[v]; e < goff[v + 1]; ++e)
                if (or_into(&la[(size_t) gsorted[e].dst * W], g.rest_first_of(gsorted[e].item), W))
                    push(gsorted[e].dst);
        }
        for (int e = off[v]; e < off[v + 1]; ++e) {
            int d = adj[e];
            if (d == v) continue;
            if (or_into(&la[(size_t) d * W], src, W)) push(d);
        }
    }

    LALRLookaheads out;
    out.items.resize(n);
    out.las.resize(n);
    for (int s = 0; s < n; ++s) {
        auto &items = out.items[s];
        auto &las = out.las[s];
        for (size_t k = 0; k < c.kernels[s].size(); ++k) {
            items.push_back(c.kernels[s][k]);
            const Word *l = &la[(size_t) (kbase[s] + k) * W];
            las.insert(las.end(), l, l + W);
        }
        for (size_t k = 0; k < c.closure_nts[s].size(); ++k) {
            const Word *l = &la[(size_t) (nbase[s] + k) * W];
            for (ProdId p : g.prods_of[c.closure_nts[s][k]]) {
                items.push_back(g.item_base[p]);
                las.insert(las.end(), l, l + W);
            }
        }
    }
    return out;
}

}  // namespace lr
}  // namespace TAVRIK_NS
