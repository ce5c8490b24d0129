// The canonical collections, kernels, LALR(1) lookaheads and GOTO/ACTION tables of a host
// grammar in the host form that `Sholvar` hands out (states, items and productions as host
// objects), and the compact tables of a family for the ready parsers.
#include "parser/closure_cache.hpp"

#include <algorithm>
#include <unordered_set>

namespace TAVRIK_NS {

using namespace lrhost;

// ---------------------------------------------------------------------------------------------
// Collections, kernels and LALR(1) lookaheads for host code
// ---------------------------------------------------------------------------------------------

namespace {

// Symbol and item ids in `c` index the arrays of `gd->cg`, so the collection is only usable
// together with the grammar data held beside it.
struct LR0Run {
    std::shared_ptr<GrammarData> gd;
    LR0Collection c;
};
// States are read back from `c.kernels`; the full item list of a state is worked out again by
// lr1_state_closure whenever a host state is made.
struct LR1Run {
    std::shared_ptr<GrammarData> gd;
    LR1Collection c;
};

// The record is made only after build_lr0 has returned, so a build that throws records nothing.
// `kernel_sets` picks the record's name and is stored in it: the edges and the LALR run pass true,
// the plain LR(0) and SLR runs pass false.
LR0Run run_lr0(nb::handle g, bool kernel_sets) {
    LR0Run r{grammar_data(g), {}};
    r.c = guarded(*r.gd, [&] { return build_lr0(r.gd->cg); });
    record(ClosureCache::LR0, kernel_sets ? "lr0+k" : "lr0", r.gd, [&](ClosureCache::Pending &p) {
        p.kernels = r.c.kernels;
        p.kernel_sets = kernel_sets;
    });
    return r;
}

LR1Run run_lr1(nb::handle g) {
    LR1Run r{grammar_data(g), {}};
    r.c = guarded(*r.gd, [&] { return build_lr1(r.gd->cg); });
    record(ClosureCache::LR1, "lr1", r.gd, [&](ClosureCache::Pending &p) { p.lr1 = r.c.kernels; });
    return r;
}

LR1Closure lr1_state_closure(GrammarData &d, const LR1Kernel &k) {
    return guarded(d, [&] { return lr1_closure(d.cg, k); });
}

// The items that GOTO of a state over `x` reaches (used only for states the collections
// never build: GOTO over the end-of-input terminal).
std::vector<ItemId> lr0_goto_items(GrammarData &d, const LR0Collection &c, int s, SymId x) {
    // An item counts when `x` stands right after its dot; item_adv gives the same item with the
    // dot moved past `x`. The advanced ids come in the order of the state's item list, so they are
    // sorted before the closure is taken.
    std::vector<ItemId> k;
    for (ItemId i : lr0_state_items(d.cg, c, s))
        if (d.cg.item_next[i] == x) k.push_back(d.cg.item_adv[i]);
    std::sort(k.begin(), k.end());
    return guarded(d, [&] { return lr0_closure(d.cg, k); });
}

// The key error of a state that GOTO over the end-of-input terminal would need.
[[noreturn]] void raise_end_in_body(Family f, GrammarData &d, const LR0Collection *c0, const LR1Collection *c1,
                                    const EndInBody &e) {
    CompactGrammar &cg = d.cg;
    // The LR(1) branch reads only `c1` and the others only `c0`, which is why run_lalr can pass
    // null for `c1`. The key is the missing state's hash for LR(1) and SLR, and a pair of state
    // and advanced item for LALR.
    if (f == Family::LR1) {
        LR1Closure cl = lr1_state_closure(d, c1->kernels[e.state]);
        LR1Kernel k;
        // Each advanced item is paired with its position in the closure, so that its row of
        // lookahead words can still be found once the pairs are sorted.
        std::vector<std::pair<ItemId, size_t>> adv;
        for (size_t n = 0; n < cl.items.size(); ++n)
            if (cg.item_next[cl.items[n]] == cg.end) adv.emplace_back(cg.item_adv[cl.items[n]], n);
        std::sort(adv.begin(), adv.end());
        // Sorting puts equal items side by side, and their lookaheads are merged into one row.
        // Pairs (7,2), (5,0), (7,4) become items 5 and 7, where 7 gets rows 2 and 4 ORed together.
        for (auto &[i, n] : adv) {
            if (!k.items.empty() && k.items.back() == i) {
                or_into(&k.las[k.las.size() - cg.words], &cl.las[n * cg.words], cg.words);
            } else {
                k.items.push_back(i);
                k.las.insert(k.las.end(), cl.las.begin() + n * cg.words, cl.las.begin() + (n + 1) * cg.words);
            }
        }
        // This state has no number in the collection, so it gets index 0.
        nb::object t = make_lr1_state(lr1_items_of(d, lr1_state_closure(d, k)), 0);
        raise_obj(PyExc_KeyError, nb::int_(as_lr_state(t).hash));
    }
    nb::object t = lr0_state_of(d, lr0_goto_items(d, *c0, e.state, cg.end), 0);
    if (f == Family::SLR) raise_obj(PyExc_KeyError, nb::int_(as_lr_state(t).hash));
    raise_obj(PyExc_KeyError, nb::make_tuple(t, d.lr0_item(cg.item_adv[e.item])));
}

}  // namespace

nb::object canonical_lr0_states(nb::handle g) {
    LR0Run r = run_lr0(g, false);
    nb::object out = new_set();
    for (int s = 0; s < r.c.size(); ++s) set_add(out, lr0_state_of(*r.gd, lr0_state_items(r.gd->cg, r.c, s), s));
    return out;
}

nb::object canonical_lr1_states(nb::handle g) {
    LR1Run r = run_lr1(g);
    nb::object out = new_set();
    for (int s = 0; s < r.c.size(); ++s)
        set_add(out, make_lr1_state(lr1_items_of(*r.gd, lr1_state_closure(*r.gd, r.c.kernels[s])), s));
    return out;
}

// An item is kept when its dot has moved, or when its head is not a non-terminal of the grammar.
// With E a non-terminal and S' unknown to the grammar, E -> a . b and S' -> . E stay while E -> .
// a b is dropped.
nb::object kernel_items(nb::handle state, nb::handle gobj) {
    Grammar &g = as_grammar(gobj);
    std::unordered_set<int> nts(g.non_terminal_ids().begin(), g.non_terminal_ids().end());
    nb::object out = new_set();
    for (const nb::object &h : as_lr_state(state).items) {
        LR0Item &it = as_lr0_item(h);
        bool kernel = it.dot > 0;
        if (!kernel) {
            int id = g.find_symbol(it.head_symbol());
            // A negative id means the grammar does not know the head symbol.
            kernel = id < 0 || !nts.count(id);
        }
        if (kernel) set_add(out, h);
    }
    return out;
}

namespace {

struct EdgeData {
    std::vector<nb::object> states;     // the collection's LR0States, by index
    std::vector<nb::object> targets;    // GOTO states with index 0, by target index
};

// Each target is built on first use and then shared by all edges leading to it. It carries index
// 0, unlike the numbered copy put in the set of states.
nb::object target_state(GrammarData &d, const LR0Collection &c, EdgeData &e, int t) {
    if (!e.targets[t].is_valid()) e.targets[t] = lr0_state_of(d, lr0_state_items(d.cg, c, t), 0);
    return e.targets[t];
}

}  // namespace

// The edges map a state's kernel to an inner dict from (item, symbol after the dot) to (target
// state, advanced item). If state 0 moves over a to state 3, the item E -> . a b gives (E -> . a
// b, a) -> (state 3's items, E -> a . b).
nb::object lookahead_propagation_edges(nb::handle g) {
    LR0Run r = run_lr0(g, true);
    GrammarData &d = *r.gd;
    CompactGrammar &cg = d.cg;
    const LR0Collection &c = r.c;
    EdgeData e;
    e.targets.resize(c.size());
    nb::object states = new_set();
    nb::dict edges;
    for (int s = 0; s < c.size(); ++s) {
        auto items = lr0_state_items(cg, c, s);
        set_add(states, lr0_state_of(d, items, s));
        nb::dict inner;
        // Target state by symbol id, rebuilt for each state; -1 marks a symbol without a
        // transition.
        std::vector<int> target(cg.nsym, -1);
        for (const Transition &t : c.trans[s]) target[t.symbol] = t.target;
        nb::object end_target;
        for (ItemId i : items) {
            SymId x = cg.item_next[i];
            // Nothing follows the dot in a complete item, so it has no edge.
            if (x < 0) continue;
            nb::object t;
            // The collection has no transition over the end terminal, so `target[x]` would be -1
            // here. The state is made from the items instead, once per source state.
            if (x == cg.end) {
                if (!end_target.is_valid()) end_target = lr0_state_of(d, lr0_goto_items(d, c, s, x), 0);
                t = end_target;
            } else {
                t = target_state(d, c, e, target[x]);
            }
            inner[nb::make_tuple(d.lr0_item(i), d.sym(x))] = nb::make_tuple(t, d.lr0_item(cg.item_adv[i]));
        }
        // The key is made from the kernel items alone, while `states` holds full item lists. A
        // state with only complete items gets no entry.
        if (PyDict_GET_SIZE(inner.ptr()) > 0) edges[lr0_state_of(d, c.kernels[s], s)] = inner;
    }
    return nb::make_tuple(edges, states);
}

namespace {

// `la.las[s]` is one flat array: the lookaheads of item n of `la.items[s]` are the `cg.words`
// words starting at n * `cg.words`.
struct LALRRun {
    LR0Run r0;
    LALRLookaheads la;
};

LALRRun run_lalr(nb::handle g) {
    LALRRun r{run_lr0(g, true), {}};
    GrammarData &d = *r.r0.gd;
    try {
        r.la = guarded(d, [&] { return build_lalr(d.cg, r.r0.c); });
    } catch (EndInBody &e) {
        // This call does not return, so the code below runs only with the lookaheads filled in.
        raise_end_in_body(Family::LALR, d, &r.r0.c, nullptr, e);
    }
    const int W = d.cg.words;
    record(ClosureCache::LALR, "lalr", r.r0.gd, [&](ClosureCache::Pending &p) {
        for (int s = 0; s < r.r0.c.size(); ++s) {
            // Only the kernel rows are copied: with W = 2 and three kernel items, the first six
            // words of `las[s]`.
            LR1Kernel k;
            k.items = r.r0.c.kernels[s];
            // kernel items come first in the state's item list, in kernel order
            k.las.assign(r.la.las[s].begin(), r.la.las[s].begin() + k.items.size() * W);
            p.lr1.push_back(std::move(k));
        }
    });
    return r;
}

}  // namespace

// Returns the LALR states, the lookahead set of each (LR(0) state, item) pair, and the propagation
// records, which stay an empty dict unless `keep` is set.
nb::object canonical_lalr_states(nb::handle g, bool keep) {
    LALRRun r = run_lalr(g);
    GrammarData &d = *r.r0.gd;
    CompactGrammar &cg = d.cg;
    const LR0Collection &c = r.r0.c;
    const int W = cg.words;
    nb::object result = new_set();
    nb::dict lookaheads, records;
    std::vector<nb::object> s0(c.size());
    // All LR(0) states are made up front because a record names its target's id, and that target
    // may have a higher index than the source.
    for (int s = 0; s < c.size(); ++s) s0[s] = lr0_state_of(d, r.la.items[s], s);
    for (int s = 0; s < c.size(); ++s) {
        const auto &items = r.la.items[s];
        for (size_t n = 0; n < items.size(); ++n)
            lookaheads[nb::make_tuple(s0[s], d.lr0_item(items[n]))] = d.la_set(&r.la.las[s][n * W]);
        set_add(result, lalr_state_of(d, items, r.la.las[s], s));
    }
    if (keep) {
        for (int s = 0; s < c.size(); ++s) {
            std::vector<int> target(cg.nsym, -1);
            for (const Transition &t : c.trans[s]) target[t.symbol] = t.target;
            nb::object sid = make_str(as_lr_state(s0[s]).id);
            const auto &items = r.la.items[s];
            for (size_t n = 0; n < items.size(); ++n) {
                SymId x = cg.item_next[items[n]];
                const Word *l = &r.la.las[s][n * W];
                bool any = false;
                for (int w = 0; w < W; ++w) any |= l[w] != 0;
                // Complete items pass nothing on, and neither does an item whose lookahead words
                // are all zero.
                if (x < 0 || !any) continue;
                int t = target[x];
                records[nb::make_tuple(sid, d.lr0_item(items[n]), d.sym(x), make_str(as_lr_state(s0[t]).id),
                                       d.lr0_item(cg.item_adv[items[n]]))] = d.la_set(l);
            }
        }
    }
    return nb::make_tuple(result, lookaheads, records);
}

// ---------------------------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------------------------

namespace {

// The tag is the text that format() gives for the enum member without a format spec, so the action
// table holds text and not the member itself.
nb::object action_tag(const char *name) {
    nb::handle e = sholvar_handles().action_enum;
    nb::object member = nb::getattr(e, name);
    nb::object text = nb::steal(PyObject_Format(member.ptr(), nullptr));
    if (!text.is_valid()) raise_current();
    return text;
}

// The state objects of one construction, made on demand.
struct StateMaker {
    Family f;
    GrammarData &d;
    const LR0Collection *c0 = nullptr;
    const LR1Collection *c1 = nullptr;
    const LALRLookaheads *la = nullptr;
    std::vector<nb::object> made;

    nb::object operator()(int s) {
        // `c1` is tested first because in an LR(1) run `c0` is also non-null but points to an
        // empty collection. The vector is sized once, so the reference taken below stays valid.
        if (made.empty()) made.resize(c1 ? c1->size() : c0->size());
        nb::object &o = made[s];
        if (!o.is_valid()) {
            if (f == Family::SLR) o = lr0_state_of(d, lr0_state_items(d.cg, *c0, s), s);
            else if (f == Family::LR1) o = make_lr1_state(lr1_items_of(d, lr1_state_closure(d, c1->kernels[s])), s);
            else o = lalr_state_of(d, la->items[s], la->las[s], s);
        }
        // Later calls return the same object, so keys and shift targets for one state share it.
        return o;
    }
    nb::object production(ProdId p) { return f == Family::LALR ? d.production(p) : d.new_production(p); }
};

// The exception class is looked up by the numeric value of the family, then 0 for shift/reduce or
// 1 for reduce/reduce, so the order of Family must match that table.
[[noreturn]] void raise_conflict(StateMaker &sm, const Conflict &c) {
    int fam = (int) sm.f;
    bool rr = c.kind == Conflict::ReduceReduce;
    PyObject *cls = sholvar_handles().conflicts[fam][rr ? 1 : 0];
    nb::object args = rr ? nb::make_tuple(sm(c.state), sm.d.sym(c.symbol), sm.production(c.old), sm.production(c.new_))
                         : nb::make_tuple(sm(c.state), sm.d.sym(c.symbol), sm(c.next), sm.production(c.production));
    nb::object exc = nb::steal(PyObject_CallObject(cls, args.ptr()));
    if (!exc.is_valid()) raise_current();
    // The error has to be set before python_error is constructed, as its constructor picks up the
    // current Python error.
    PyErr_SetObject(cls, exc.ptr());
    throw nb::python_error();
}

// SLR fills `c0`, LR(1) fills `c1`, and LALR fills `c0` and `la`; the remaining members stay
// empty.
struct TableRun {
    Family f;
    std::shared_ptr<GrammarData> gd;
    LR0Collection c0;
    LR1Collection c1;
    LALRLookaheads la;
    Tables t;
};

TableRun run_tables(Family f, nb::handle g) {
    TableRun r;
    r.f = f;
    try {
        if (f == Family::SLR) {
            LR0Run x = run_lr0(g, false);
            // `gd` is stored before the tables are built because the handler below dereferences
            // it.
            r.gd = x.gd;
            r.c0 = std::move(x.c);
            r.t = guarded(*r.gd, [&] { return build_tables_slr(r.gd->cg, r.c0); });
        } else if (f == Family::LR1) {
            LR1Run x = run_lr1(g);
            r.gd = x.gd;
            r.c1 = std::move(x.c);
            r.t = guarded(*r.gd, [&] { return build_tables_lr1(r.gd->cg, r.c1); });
        } else {
            LALRRun x = run_lalr(g);
            r.gd = x.r0.gd;
            r.c0 = std::move(x.r0.c);
            r.la = std::move(x.la);
            r.t = guarded(*r.gd, [&] { return build_tables_lalr(r.gd->cg, r.c0, r.la); });
        }
    } catch (EndInBody &e) {
        raise_end_in_body(f, *r.gd, &r.c0, &r.c1, e);
    }
    // A conflict becomes a Python exception here, so callers only receive tables without one.
    if (r.t.conflict.kind != Conflict::None) {
        StateMaker sm{f, *r.gd, &r.c0, f == Family::LR1 ? &r.c1 : nullptr, &r.la, {}};
        raise_conflict(sm, r.t.conflict);
    }
    return r;
}

}  // namespace

nb::object goto_action_tables(Family f, nb::handle g) {
    TableRun r = run_tables(f, g);
    GrammarData &d = *r.gd;
    StateMaker sm{f, d, &r.c0, f == Family::LR1 ? &r.c1 : nullptr, &r.la, {}};
    nb::object shift = action_tag("SHIFT"), reduce = action_tag("REDUCE"), accept = action_tag("ACCEPT");
    nb::dict go, action;
    // `arg` is a target state for a shift and a production id for a reduce. Entry (0, a, Shift, 3)
    // sets both go and action under (state 0, a), while (3, c, Reduce, 2) sets only action.
    for (const ActionEntry &e : r.t.entries) {
        nb::object key = nb::make_tuple(sm(e.state), d.sym(e.symbol));
        switch (e.act) {
            case Act::Shift: {
                nb::object t = sm(e.arg);
                go[key] = t;
                action[key] = nb::make_tuple(shift, t);
                break;
            }
            case Act::Reduce: action[key] = nb::make_tuple(reduce, sm.production(e.arg)); break;
            case Act::Accept: action[key] = nb::make_tuple(accept, nb::none()); break;
        }
    }
    return nb::make_tuple(go, action);
}

// Raises the same conflict and key errors as goto_action_tables, but makes no host states when the
// build succeeds.
lr::Tables compact_tables(Family f, nb::handle g) { return run_tables(f, g).t; }

}  // namespace TAVRIK_NS
