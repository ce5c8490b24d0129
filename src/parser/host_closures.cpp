// The closures and GOTO of host item sets behind `Sholvar.closure_*` and `Sholvar.goto_*`,
// found in or added to the closure caches.
#include "parser/closure_cache.hpp"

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

nb::object compute_closure(ClosureCache::Kind kind, nb::handle items, nb::handle gobj) {
    if (kind == ClosureCache::LR0) return lr0_closure_host(items, gobj);
    Grammar &g = as_grammar(gobj);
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
            const auto &prods = productions_for(g, b);
            {
                nb::list l;
                for (size_t r = k + 1; r < it.symbols.size(); ++r) l.append(it.symbols[r]);
                l.append(static_cast<LR1Item &>(it).lookahead);
                nb::object f = grammar_first(gobj, l);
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
            const auto &prods = productions_for(g, b);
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
                    nb::object f = grammar_first(gobj, l);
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
                    if (PySet_Discard(result.ptr(), e->second.ptr()) < 0) raise_current();
                    set_add(result, n);
                    e->second = n;
                }
            }
        }
    }
    return result;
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
