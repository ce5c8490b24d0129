// The closures and GOTO of host item sets behind `Sholvar.closure_*` and `Sholvar.goto_*`,
// found in or added to the closure caches.
#include "parser/closure_cache.hpp"

#include <algorithm>
#include <memory>
#include <span>
#include <unordered_map>

namespace TAVRIK_NS {

using namespace lrhost;

// ---------------------------------------------------------------------------------------------
// Closures and GOTO of host item sets
// ---------------------------------------------------------------------------------------------

namespace {

PyTypeObject *item_type_of(ClosureCache::Kind k) {
    return k == ClosureCache::LR0 ? lr0_item_type() : k == ClosureCache::LR1 ? lr1_item_type() : lalr_item_type();
}

LR0Item &checked_item(ClosureCache::Kind k, nb::handle h) {
    if (!PyObject_TypeCheck(h.ptr(), item_type_of(k))) raise_cannot_convert(h, item_type_of(k));
    return as_lr0_item(h);
}

// Position of the next symbol after the dot, epsilon terminals skipped (the size when the
// item is complete).
size_t next_index(const LR0Item &it) {
    size_t k = it.dot;
    while (k < it.symbols.size()) {
        const Symbol &s = as_symbol(it.symbols[k]);
        if (!(s.terminal && s.epsilon)) break;
        ++k;
    }
    return k;
}

// The grammar's productions of a non-terminal; key error carrying it when there are none.
const std::vector<int> &productions_for(Grammar &g, nb::handle b) {
    int id = g.find_symbol(as_symbol(b));
    if (id < 0 || g.productions_of(id).empty()) raise_obj(PyExc_KeyError, b);
    return g.productions_of(id);
}

std::vector<nb::object> body_objects(Grammar &g, int pid) {
    std::vector<nb::object> out;
    for (int x : g.production(pid).body) out.push_back(nb::borrow(g.symbol_object(x)));
    return out;
}

// A unique key of a core: head, left and right (texts and flags).
std::string core_key(nb::handle head, std::span<const nb::object> left, std::span<const nb::object> right) {
    std::string k;
    auto add = [&](nb::handle s) {
        const Symbol &y = as_symbol(s);
        k += y.has_text ? y.text : std::string();
        k += y.has_text ? '\x01' : '\x02';
        k += y.terminal ? 'T' : 'N';
        k += y.epsilon ? 'E' : 'e';
        k += '\x1f';
    };
    add(head);
    k += '\x1e';
    for (auto &s : left) add(s);
    k += '\x1e';
    for (auto &s : right) add(s);
    return k;
}

// The LR(0) closure of a host item set: the seed items themselves and the items that the
// core's closure adds for their next symbols. Can run host code (filling the host set).
nb::object lr0_closure_host(nb::handle items, nb::handle gobj) {
    Grammar &g = as_grammar(gobj);
    nb::object result = nb::steal(PySet_New(items.ptr()));
    if (!result.is_valid()) raise_current();
    std::vector<SymId> next;
    for (nb::handle h : items) {
        LR0Item &it = checked_item(ClosureCache::LR0, h);
        size_t k = next_index(it);
        if (k == it.symbols.size()) continue;
        nb::handle b = it.symbols[k];
        if (as_symbol(b).terminal) continue;
        productions_for(g, b);
        next.push_back(g.find_symbol(as_symbol(b)));
    }
    if (next.empty()) return result;
    std::shared_ptr<GrammarData> d = grammar_data(gobj);
    std::vector<ItemId> added = guarded(*d, [&] { return lr0_closure_items(d->cg, next); });
    for (ItemId i : added) set_add(result, d->lr0_item(i));
    return result;
}

// The host road: the LR(1) and LALR(1) closures computed on host items, exactly as the
// closure definitions state them. Taken by a grammar that answers FIRST itself (a host
// subclass overriding `first` or `follow`), so that the override is asked once per expanded
// item and lookahead, in the order of the host sets, and its answers are used as they are;
// and by a closure that the core's road (`wide_closure`) finds failing, so that of several
// failures the one raised is the one the host sets' order brings first. Runs host code.
nb::object closure_over_host_first(ClosureCache::Kind kind, nb::handle items, nb::handle gobj) {
    Grammar &g = as_grammar(gobj);
    // The closure reads the grammar as it is now: an override that registers productions
    // while it answers would leave the closure chasing a grammar that keeps growing.
    const uint64_t generation = g.generation();
    auto first = [&](nb::handle l) {
        nb::object f = grammar_first(gobj, l);
        if (g.generation() != generation) raise(PyExc_RuntimeError, "the grammar changed while a closure was computed from it");
        return f;
    };
    nb::object result = nb::steal(PySet_New(items.ptr()));
    if (!result.is_valid()) raise_current();
    if (kind != ClosureCache::LALR) {
        std::vector<nb::object> work;
        for (nb::handle h : items) work.push_back(nb::borrow(h));
        while (!work.empty()) {
            nb::object j = std::move(work.back());
            work.pop_back();
            LR0Item &it = checked_item(kind, j);
            size_t k = next_index(it);
            if (k == it.symbols.size()) continue;
            nb::handle b = it.symbols[k];
            if (as_symbol(b).terminal) continue;
            // A copy, not a reference into the grammar, which the override may change.
            const std::vector<int> prods = productions_for(g, b);
            {
                nb::list l;
                for (size_t r = k + 1; r < it.symbols.size(); ++r) l.append(it.symbols[r]);
                l.append(static_cast<LR1Item &>(it).lookahead);
                nb::object f = first(l);
                for (int pid : prods) {
                    auto body = body_objects(g, pid);
                    for (nb::handle t : f) {
                        nb::object n = make_lr1_item(b, body, 0, t);
                        int has = PySet_Contains(result.ptr(), n.ptr());
                        if (has < 0) raise_current();
                        if (!has) {
                            set_add(result, n);
                            work.push_back(std::move(n));
                        }
                    }
                }
            }
        }
        return result;
    }

    // LALR(1): one item per core, lookahead sets merged pass after pass.
    std::unordered_map<std::string, nb::object> by_core;
    for (nb::handle h : items) {
        LR0Item &it = checked_item(kind, h);
        by_core[core_key(it.head, it.left(), it.right())] = nb::borrow(h);
    }
    // The seed items that no core keeps stay in the result unchanged. An item the closure
    // makes for a core can equal one of them (the same lookahead set as another seed item of
    // that core); replacing that item later must not take the equal seed item with it.
    nb::object others = nb::steal(PySet_New(items.ptr()));
    if (!others.is_valid()) raise_current();
    for (auto &[ck, kept] : by_core)
        if (PySet_Discard(others.ptr(), kept.ptr()) < 0) raise_current();
    bool changed = true;
    while (changed) {
        changed = false;
        nb::object snapshot = nb::steal(PySequence_List(result.ptr()));
        if (!snapshot.is_valid()) raise_current();
        for (nb::handle j : snapshot) {
            LR0Item &it = checked_item(kind, j);
            size_t k = next_index(it);
            if (k == it.symbols.size()) continue;
            nb::handle b = it.symbols[k];
            if (as_symbol(b).terminal) continue;
            // A copy, not a reference into the grammar, which the override may change.
            const std::vector<int> prods = productions_for(g, b);
            nb::handle jlas = static_cast<LALRItem &>(it).lookaheads;
            for (int pid : prods) {
                auto body = body_objects(g, pid);
                std::string ck = core_key(b, {}, body);
                auto e = by_core.find(ck);
                nb::handle elas = e != by_core.end() ? as_lalr_item(e->second).lookaheads : nb::handle();
                nb::object s = nb::steal(PySet_New(elas.ptr()));
                if (!s.is_valid()) raise_current();
                for (nb::handle a : jlas) {
                    nb::list l;
                    for (size_t r = k + 1; r < it.symbols.size(); ++r) l.append(it.symbols[r]);
                    l.append(a);
                    nb::object f = first(l);
                    for (nb::handle t : f) {
                        int has = PySet_Contains(s.ptr(), t.ptr());
                        if (has < 0) raise_current();
                        if (!has) {
                            set_add(s, t);
                            changed = true;
                        }
                    }
                }
                if (e == by_core.end()) {
                    nb::object n = make_lalr_item_from_set(b, body, 0, s);
                    set_add(result, n);
                    by_core[ck] = n;
                    changed = true;
                } else if (PySet_GET_SIZE(s.ptr()) > PySet_GET_SIZE(elas.ptr())) {
                    nb::object n = make_lalr_item_from_set(b, body, 0, s);
                    int other = PySet_Contains(others.ptr(), e->second.ptr());
                    if (other < 0) raise_current();
                    if (!other && PySet_Discard(result.ptr(), e->second.ptr()) < 0) raise_current();
                    set_add(result, n);
                    e->second = n;
                }
            }
        }
    }
    return result;
}

// The lookahead values of one closure on the core's road, numbered: the grammar's terminals
// by their compact index, every other value (the grammar's epsilon terminal, None) by an id
// after them, in the order met.
struct HostLookaheads {
    GrammarData &d;
    std::vector<nb::object> extra;

    int id_of(nb::handle v) {
        if (is_symbol(v)) {
            int s = d.G().find_symbol(as_symbol(v));
            if (s >= 0 && d.cg.tindex[(size_t) s] >= 0 && d.sym(s).ptr() == v.ptr()) return d.cg.tindex[(size_t) s];
        }
        for (size_t k = 0; k < extra.size(); ++k)
            if (extra[k].ptr() == v.ptr()) return d.cg.nterm + (int) k;
        extra.push_back(nb::borrow(v));
        return d.cg.nterm + (int) extra.size() - 1;
    }
    nb::handle value(int t) { return t < d.cg.nterm ? d.sym(d.cg.tsym[(size_t) t]) : nb::handle(extra[(size_t) (t - d.cg.nterm)]); }
};

// The LR(1) or LALR(1) closure of a host item set against a grammar whose FIRST is the
// library's: FIRST of each seed item's rest and lookahead is asked of the grammar, as the
// closure definitions ask it (seed items may hold any symbols and lookaheads); what the
// non-terminals reached from there receive is the core's propagation over the grammar's
// terminals and the other values FIRST gave (the epsilon terminal, None), numbered after
// them; host items are made from its result. Can run host code (symbol hashing and equality
// while the host sets are filled).
nb::object wide_closure(ClosureCache::Kind kind, nb::handle items, nb::handle gobj) {
    Grammar &g = as_grammar(gobj);
    const bool lalr = kind == ClosureCache::LALR;
    nb::object result = nb::steal(PySet_New(items.ptr()));
    if (!result.is_valid()) raise_current();

    // The seed items in the order the closure definitions expand them: the LR(1) closure's
    // stack pops the last one first; the LALR(1) closure's first pass walks a copy of the seed.
    std::vector<nb::object> seeds;
    for (nb::handle h : items) {
        checked_item(kind, h);
        seeds.push_back(nb::borrow(h));
    }
    if (!lalr) std::reverse(seeds.begin(), seeds.end());  // the order in which a stack pops them
    else {
        nb::object snapshot = nb::steal(PySequence_List(result.ptr()));
        if (!snapshot.is_valid()) raise_current();
        seeds.clear();
        for (nb::handle h : snapshot) seeds.push_back(nb::borrow(h));
    }

    std::shared_ptr<GrammarData> d;
    std::unique_ptr<HostLookaheads> u;
    std::vector<SymId> starts;
    std::vector<std::vector<int>> start_ids;
    for (const nb::object &j : seeds) {
        LR0Item &it = checked_item(kind, j);
        size_t k = next_index(it);
        if (k == it.symbols.size()) continue;
        nb::handle b = it.symbols[k];
        if (as_symbol(b).terminal) continue;
        productions_for(g, b);
        if (!d) {
            d = grammar_data(gobj);
            u = std::make_unique<HostLookaheads>(HostLookaheads{*d, {}});
        }
        starts.push_back(g.find_symbol(as_symbol(b)));
        std::vector<int> ids;
        auto first_of = [&](nb::handle a) {
            nb::list l;
            for (size_t r = k + 1; r < it.symbols.size(); ++r) l.append(it.symbols[r]);
            l.append(a);
            nb::object f = grammar_first(gobj, l);
            for (nb::handle t : f) ids.push_back(u->id_of(t));
        };
        if (lalr) {
            nb::object las = nb::borrow(static_cast<LALRItem &>(it).lookaheads);
            for (nb::handle a : las) first_of(a);
        } else {
            first_of(static_cast<LR1Item &>(it).lookahead);
            // An LR(1) item is made for each member at once, before any other seed is
            // expanded: a member that cannot be a lookahead (None) fails here.
            const auto body = body_objects(g, g.productions_of(starts.back()).front());
            for (int t : ids)
                if (t >= d->cg.nterm) make_lr1_item(b, body, 0, u->value(t));
        }
        start_ids.push_back(std::move(ids));
    }
    if (!d) return result;

    CompactGrammar &cg = d->cg;
    const int nla = cg.nterm + (int) u->extra.size();
    WideLookaheads wide;
    wide.words = std::max(1, (nla + 63) / 64);
    const int W = wide.words;
    wide.passes.assign(W, 0);
    for (int t = 0; t < nla; ++t) {
        // FIRST of a lookahead after a rest that derives the empty string: a terminal itself;
        // the grammar's epsilon terminal itself (it derives the empty string); None only
        // reaches the LR(1) items that cannot hold it, whose making raises.
        bool passes = t < cg.nterm;
        if (!passes) {
            nb::handle v = u->value(t);
            int eps = g.epsilon_id();
            if (v.is_none()) passes = !lalr;
            else if (eps >= 0 && d->sym(eps).ptr() == v.ptr()) passes = g.in_symbols(eps);
        }
        if (passes) set_bit(wide.passes.data(), t);
    }
    std::vector<Word> start_las(starts.size() * (size_t) W, 0);
    for (size_t n = 0; n < starts.size(); ++n)
        for (int t : start_ids[n]) set_bit(&start_las[n * W], t);

    NtLookaheads nl;
    try {
        nl = nt_lookaheads(cg, wide, starts, start_las, lalr);
    } catch (MissingProductions &) {
        // The closure fails. Of several failures, the closure definitions meet first the one
        // that the order of the host sets brings first; the host road finds it.
        return closure_over_host_first(kind, items, gobj);
    } catch (BadLookahead &) {
        return closure_over_host_first(kind, items, gobj);
    }

    // LALR(1): the seed item kept for each core of a production (the last of that core in the
    // seed's order; only one with nothing before the dot can share its core with a closure
    // item). The closure's item of that core is the kept item itself while the lookaheads the
    // closure gives the core add nothing to its set, and otherwise a new item with the union.
    std::unordered_map<ItemId, nb::object> kept;
    if (lalr) {
        for (nb::handle h : items) {
            LR0Item &it = checked_item(kind, h);
            if (it.dot != 0) continue;
            int head = g.find_symbol(it.head_symbol());
            if (head < 0 || head >= cg.nsym) continue;
            for (ProdId p : cg.prods_of[(size_t) head]) {
                const auto &body = cg.prods[(size_t) p].body;
                if (body.size() != it.symbols.size()) continue;
                bool same = true;
                for (size_t r = 0; r < body.size() && same; ++r)
                    same = g.find_symbol(as_symbol(it.symbols[r])) == body[r];
                if (same) kept[cg.item_base[(size_t) p]] = nb::borrow(h);
            }
        }
    }

    for (size_t n = 0; n < nl.nts.size(); ++n) {
        const Word *la = &nl.las[n * W];
        for (ProdId p : cg.prods_of[(size_t) nl.nts[n]]) {
            ItemId i = cg.item_base[(size_t) p];
            nb::handle head = d->sym(nl.nts[n]);
            if (!lalr) {
                for (int t = 0; t < nla; ++t) {
                    if (!bit(la, t)) continue;
                    if (t < cg.nterm) set_add(result, d->lr1_item(i, t));
                    else set_add(result, make_lr1_item(head, d->body(p), 0, u->value(t)));
                }
                continue;
            }
            auto e = kept.find(i);
            nb::object s = nb::steal(PySet_New(e != kept.end() ? as_lalr_item(e->second).lookaheads.ptr() : nullptr));
            if (!s.is_valid()) raise_current();
            for (int t = 0; t < nla; ++t)
                if (bit(la, t)) set_add(s, u->value(t));
            if (e == kept.end()) {
                set_add(result, make_lalr_item_from_set(head, d->body(p), 0, s));
            } else if (PySet_GET_SIZE(s.ptr()) > PySet_GET_SIZE(as_lalr_item(e->second).lookaheads.ptr())) {
                if (PySet_Discard(result.ptr(), e->second.ptr()) < 0) raise_current();
                set_add(result, make_lalr_item_from_set(head, d->body(p), 0, s));
            }
        }
    }
    return result;
}

nb::object compute_closure(ClosureCache::Kind kind, nb::handle items, nb::handle gobj) {
    if (kind == ClosureCache::LR0) return lr0_closure_host(items, gobj);
    if (!grammar_queries_are_library(gobj)) return closure_over_host_first(kind, items, gobj);
    return wide_closure(kind, items, gobj);
}

}  // namespace

nb::object closure_host(ClosureCache::Kind kind, nb::handle items, nb::handle g) {
    ClosureCache &c = cache(kind);
    nb::object key = key_of(as_grammar(g).identity(), frozen(items));
    c.materialize();
    PyObject *hit = PyDict_GetItemWithError(c.host.ptr(), key.ptr());
    if (hit) return nb::borrow(hit);
    if (PyErr_Occurred()) raise_current();
    nb::object result = compute_closure(kind, items, g);
    c.host[key] = result;
    return result;
}

nb::object goto_host(ClosureCache::Kind kind, nb::handle items, nb::handle x, nb::handle g) {
    nb::object result = new_set();
    const Symbol &xs = as_symbol(x);
    for (nb::handle j : items) {
        LR0Item &it = checked_item(kind, j);
        size_t k = next_index(it);
        if (k == it.symbols.size() || !(as_symbol(it.symbols[k]) == xs)) continue;
        nb::object n;
        if (kind == ClosureCache::LR0)
            n = make_lr0_item(it.head, it.symbols, k + 1);
        else if (kind == ClosureCache::LR1)
            n = make_lr1_item(it.head, it.symbols, k + 1, static_cast<LR1Item &>(it).lookahead);
        else
            n = make_lalr_item_from_set(it.head, it.symbols, k + 1, static_cast<LALRItem &>(it).lookaheads);
        nb::object seed = new_set();
        set_add(seed, n);
        nb::object cl = closure_host(kind, seed, g);
        if (_PySet_Update(result.ptr(), cl.ptr()) < 0) raise_current();
    }
    return result;
}

}  // namespace TAVRIK_NS
