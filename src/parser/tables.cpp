// ACTION and GOTO tables of the three families, with conflict detection.
//
// Every write for a key (state, symbol) happens while that state is visited, so one array
// indexed by symbol, reset per state, finds the entry already standing under a key. A state
// writes its transitions first (in goto order), then its reductions and its ACCEPT entry in
// item order. ACCEPT is the completion of the added start production: a REDUCE meeting it
// under the end-of-input terminal, in either order, is a reduce/reduce conflict whose `old`
// is the start production (production 0).
#include "parser/lr_construction.hpp"

namespace TAVRIK_NS {
namespace lr {

namespace {

struct Writer {
    CompactGrammar &g;
    Tables t;
    std::vector<int> slot;  // symbol -> entry index in t.entries for the current state
    std::vector<SymId> used;
    int state = -1;

    explicit Writer(CompactGrammar &g) : g(g), slot(g.nsym, -1) {}

    void begin(int s) {
        for (SymId x : used) slot[x] = -1;
        used.clear();
        state = s;
    }
    bool failed() const { return t.conflict.kind != Conflict::None; }

    void put(SymId x, Act a, int arg) {
        slot[x] = (int) t.entries.size();
        used.push_back(x);
        t.entries.push_back({state, x, a, arg});
    }
    void shift(SymId x, int target) {
        // The next state depends only on (state, symbol): an entry already standing under
        // the key is this very shift, and no reduction has been written for the state yet.
        if (slot[x] < 0) put(x, Act::Shift, target);
    }
    bool same_production(ProdId a, ProdId b) const {
        return a == b || (g.prods[a].head == g.prods[b].head && g.prods[a].body == g.prods[b].body);
    }
    void reduce(SymId a, ProdId p) {
        int e = slot[a];
        if (e < 0) return put(a, Act::Reduce, p);
        const ActionEntry &en = t.entries[e];
        Conflict &c = t.conflict;
        switch (en.act) {
            case Act::Shift:
                c.kind = Conflict::ShiftReduce;
                c.state = state;
                c.symbol = a;
                c.next = en.arg;
                c.production = p;
                return;
            case Act::Reduce:
                if (same_production(en.arg, p)) return;
                c.kind = Conflict::ReduceReduce;
                c.state = state;
                c.symbol = a;
                c.old = en.arg;
                c.new_ = p;
                return;
            case Act::Accept:
                c.kind = Conflict::ReduceReduce;
                c.state = state;
                c.symbol = a;
                c.old = 0;
                c.new_ = p;
                return;
        }
    }
    void accept() {
        int e = slot[g.end];
        if (e < 0) return put(g.end, Act::Accept, -1);
        const ActionEntry &en = t.entries[e];
        if (en.act == Act::Accept) return;
        Conflict &c = t.conflict;
        c.kind = Conflict::ReduceReduce;
        c.state = state;
        c.symbol = g.end;
        c.old = 0;
        c.new_ = en.arg;
    }
    void transitions(const std::vector<Transition> &tr) {
        for (const Transition &x : tr) shift(x.symbol, x.target);
    }
    // Reductions of a completed item under the terminals of `la`.
    void reduce_under(ProdId p, const Word *la) {
        for (int w = 0; w < g.words && !failed(); ++w) {
            Word bits = la[w];
            while (bits && !failed()) {
                int b = __builtin_ctzll(bits);
                bits &= bits - 1;
                reduce(g.tsym[w * 64 + b], p);
            }
        }
    }
};

}  // namespace

Tables build_tables_slr(CompactGrammar &g, const LR0Collection &c) {
    if (c.end_state >= 0) throw EndInBody{c.end_state, c.end_item};
    Writer w(g);
    w.t.nstates = c.size();
    for (int s = 0; s < c.size() && !w.failed(); ++s) {
        w.begin(s);
        w.transitions(c.trans[s]);
        for (ItemId i : lr0_state_items(g, c, s)) {
            if (w.failed()) break;
            if (g.item_next[i] >= 0) continue;
            ProdId p = g.item_prod[i];
            if (p == 0) {
                w.accept();
                continue;
            }
            w.reduce_under(p, g.follow_for(g.prods[p].head));
        }
    }
    return std::move(w.t);
}

Tables build_tables_lr1(CompactGrammar &g, const LR1Collection &c) {
    if (c.end_state >= 0) throw EndInBody{c.end_state, c.end_item};
    Writer w(g);
    w.t.nstates = c.size();
    for (int s = 0; s < c.size() && !w.failed(); ++s) {
        w.begin(s);
        w.transitions(c.trans[s]);
        LR1Closure cl = lr1_closure(g, c.kernels[s]);
        for (size_t n = 0; n < cl.items.size() && !w.failed(); ++n) {
            ItemId i = cl.items[n];
            if (g.item_next[i] >= 0) continue;
            ProdId p = g.item_prod[i];
            if (p == 0) w.accept();
            else w.reduce_under(p, &cl.las[n * g.words]);
        }
    }
    return std::move(w.t);
}

Tables build_tables_lalr(CompactGrammar &g, const LR0Collection &c, const LALRLookaheads &la) {
    if (c.end_state >= 0) throw EndInBody{c.end_state, c.end_item};
    Writer w(g);
    w.t.nstates = c.size();
    int endt = g.tindex[g.end];
    for (int s = 0; s < c.size() && !w.failed(); ++s) {
        w.begin(s);
        w.transitions(c.trans[s]);
        const auto &items = la.items[s];
        for (size_t n = 0; n < items.size() && !w.failed(); ++n) {
            ItemId i = items[n];
            if (g.item_next[i] >= 0) continue;
            ProdId p = g.item_prod[i];
            const Word *l = &la.las[s][n * g.words];
            if (p == 0) {
                if (endt >= 0 && bit(l, endt)) w.accept();
            } else {
                w.reduce_under(p, l);
            }
        }
    }
    return std::move(w.t);
}

}  // namespace lr
}  // namespace TAVRIK_NS
