// Parser construction on host objects: grammar conversion, host items and states made from
// the compact constructions, the closure caches, the closures and GOTO of host item sets,
// the tables handed to host code and the conflict exceptions.
#include "parser/sholvar.hpp"

#include "grammar/compact_grammar.hpp"
#include "grammar/grammar.hpp"
#include "parser/lr_items.hpp"
#include "parser/lr_states.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace TAVRIK_NS {

using namespace lr;

SholvarHandles &sholvar_handles() {
    static SholvarHandles h;
    return h;
}

// ---------------------------------------------------------------------------------------------
// Grammar data: the compact grammar of one host grammar and the host objects made from it
// ---------------------------------------------------------------------------------------------

struct GrammarData {
    // The host grammar; null in a detached copy (see `detached_copy`), which answers from
    // `syms` and rebuilds what it needs of the grammar from its compact form.
    nb::object grammar;
    CompactGrammar cg;
    std::string id;      // its identity when the data was made
    std::optional<std::string> aug_id;
    nb::object aug_sym;
    std::vector<nb::object> syms;                 // detached: symbol objects by compact id
    std::vector<std::vector<nb::object>> bodies;  // per compact production (lazily)
    std::vector<nb::object> items0;               // LR0Item per item id (lazily)
    std::unordered_map<int64_t, nb::object> items1;  // LR1Item per (item id, terminal)

    Grammar &G() const { return as_grammar(grammar); }

    nb::handle sym(SymId s) {
        if (s == cg.aug) {
            augment();
            return aug_sym;
        }
        if (!grammar.is_valid()) return syms[(size_t) s];
        return G().symbol_object(s);
    }
    // The added start symbol and the augmented grammar's identity, from the grammar's own
    // augmentation (made once, when first needed). A detached copy augments a plain
    // grammar rebuilt from its productions, which has the same identity (checked).
    void augment() {
        if (aug_id) return;
        nb::object source = grammar;
        if (!source.is_valid()) {
            source = new_grammar(syms[(size_t) cg.start], as_symbol(syms[(size_t) cg.end]).py_text());
            Grammar &copy = as_grammar(source);
            std::vector<nb::handle> body;
            for (size_t p = 1; p < cg.prods.size(); ++p) {
                body.clear();
                for (SymId x : cg.prods[p].body) body.push_back(syms[(size_t) x]);
                copy.add_via_set(syms[(size_t) cg.prods[p].head], body);
            }
            if (copy.identity() != id) raise(PyExc_RuntimeError, "a cached grammar could not be rebuilt");
        }
        nb::object a = augment_grammar(source);
        Grammar &ag = as_grammar(a);
        aug_sym = nb::borrow(ag.symbol_object(ag.start_id()));
        aug_id = ag.identity();
    }
    const std::string &augmented_id() {
        augment();
        return *aug_id;
    }
    const std::vector<nb::object> &body(ProdId p) {
        if (bodies.empty()) bodies.resize(cg.prods.size());
        auto &b = bodies[p];
        if (b.empty() && !cg.prods[p].body.empty())
            for (SymId x : cg.prods[p].body) b.push_back(nb::borrow(sym(x)));
        return b;
    }
    nb::object lr0_item(ItemId i) {
        if (items0.empty()) items0.resize(cg.nitems);
        nb::object &o = items0[i];
        if (!o.is_valid()) {
            ProdId p = cg.item_prod[i];
            o = make_lr0_item(sym(cg.prods[p].head), body(p), (size_t) cg.item_dot[i]);
        }
        return o;
    }
    nb::object lr1_item(ItemId i, int t) {
        nb::object &o = items1[(int64_t) i * cg.nterm + t];
        if (!o.is_valid()) {
            ProdId p = cg.item_prod[i];
            o = make_lr1_item(sym(cg.prods[p].head), body(p), (size_t) cg.item_dot[i], sym(cg.tsym[t]));
        }
        return o;
    }
    std::vector<nb::object> la_symbols(const Word *la) {
        std::vector<nb::object> out;
        for (int t = 0; t < cg.nterm; ++t)
            if (bit(la, t)) out.push_back(nb::borrow(sym(cg.tsym[t])));
        return out;
    }
    nb::object la_set(const Word *la) {
        nb::object s = nb::steal(PySet_New(nullptr));
        if (!s.is_valid()) raise_current();
        for (int t = 0; t < cg.nterm; ++t)
            if (bit(la, t) && PySet_Add(s.ptr(), sym(cg.tsym[t]).ptr()) < 0) raise_current();
        return s;
    }
    nb::object lalr_item(ItemId i, const Word *la) {
        ProdId p = cg.item_prod[i];
        auto las = la_symbols(la);
        return make_lalr_item(sym(cg.prods[p].head), body(p), (size_t) cg.item_dot[i], las);
    }
    // A new Production equal to the grammar's (the start production of the augmentation for
    // production 0).
    nb::object new_production(ProdId p) {
        nb::list b;
        for (const nb::object &x : body(p)) b.append(x);
        return make_production(sym(cg.prods[p].head), b);
    }
    // The grammar's own Production object (a new one for the added start production).
    nb::object production(ProdId p) {
        if (p == 0) return new_production(0);
        return nb::borrow(G().production_object(p - 1));
    }
};

namespace {

std::shared_ptr<GrammarData> grammar_data(nb::handle gobj) {
    // Every construction starts here, also one that a grammar's override starts from inside
    // another construction.
    check_c_stack();
    Grammar &g = as_grammar(gobj);
    auto d = std::make_shared<GrammarData>();
    d->grammar = nb::borrow(gobj);
    d->id = g.identity();
    CompactGrammar &cg = d->cg;
    fill_compact_grammar(g, cg);
    if (!grammar_queries_are_library(gobj)) {
        // A host subclass answers FIRST or FOLLOW itself: ask it, as the constructions would.
        GrammarData *dp = d.get();
        // The construction reads a snapshot of the grammar: an override that registers
        // productions while it runs would answer about symbols the snapshot does not have.
        const uint64_t generation = g.generation();
        auto to_bits = [dp, generation](nb::handle result, Word *out) {
            if (dp->G().generation() != generation)
                raise(PyExc_RuntimeError, "the grammar changed while a parser was built from it");
            for (nb::handle m : result) {
                if (!is_symbol(m)) continue;
                int id = dp->G().find_symbol(as_symbol(m));
                if (id >= 0 && (size_t) id < dp->cg.tindex.size() && dp->cg.tindex[id] >= 0)
                    set_bit(out, dp->cg.tindex[id]);
            }
        };
        cg.first_hook = [dp, to_bits](ItemId i, int t, Word *out) {
            const CompactGrammar &c = dp->cg;
            const auto &body = c.prods[c.item_prod[i]].body;
            nb::list l;
            int after = c.item_adv[i] - c.item_base[c.item_prod[i]];
            for (size_t k = (size_t) after; k < body.size(); ++k) l.append(dp->sym(body[k]));
            l.append(dp->sym(c.tsym[t]));
            to_bits(grammar_first(dp->grammar, l), out);
        };
        cg.follow_hook = [dp, to_bits](SymId h, Word *out) { to_bits(grammar_follow(dp->grammar, dp->sym(h)), out); };
    }
    return d;
}

// What the closure caches keep of a construction: the compact grammar, the identity and the
// symbol objects, without the grammar itself (and so without its reductors and whatever
// they hold). A grammar that answers FIRST or FOLLOW itself, or whose symbols a rebuild
// from its productions would not reproduce, is kept as it is.
std::shared_ptr<GrammarData> detached_copy(const std::shared_ptr<GrammarData> &d) {
    if (!d->grammar.is_valid()) return d;
    if (d->cg.first_hook || d->cg.follow_hook) return d;
    Grammar &g = d->G();
    const int n = g.symbol_count();
    std::vector<uint8_t> used((size_t) n, 0);
    used[(size_t) g.start_id()] = used[(size_t) g.end_id()] = 1;
    for (size_t p = 1; p < d->cg.prods.size(); ++p) {
        used[(size_t) d->cg.prods[p].head] = 1;
        for (SymId x : d->cg.prods[p].body) used[(size_t) x] = 1;
    }
    for (const auto *ids : {&g.terminal_ids(), &g.non_terminal_ids()})
        for (int i : *ids)
            if (!used[(size_t) i]) return d;
    auto c = std::make_shared<GrammarData>();
    c->cg = d->cg;
    c->id = d->id;
    c->aug_id = d->aug_id;
    c->aug_sym = d->aug_sym;
    c->syms.reserve((size_t) n);
    for (int i = 0; i < n; ++i) c->syms.push_back(nb::borrow(g.symbol_object(i)));
    return c;
}

// Runs a construction step, turning the compact errors into the host's.
template <class F>
auto guarded(GrammarData &d, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (MissingProductions &m) {
        raise_obj(PyExc_KeyError, d.sym(m.symbol));
    }
}

nb::object new_set() {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.is_valid()) raise_current();
    return s;
}
void set_add(nb::handle s, nb::handle v) {
    if (PySet_Add(s.ptr(), v.ptr()) < 0) raise_current();
}
nb::object frozen(nb::handle items) {
    nb::object f = nb::steal(PyFrozenSet_New(items.ptr()));
    if (!f.is_valid()) raise_current();
    return f;
}
nb::object key_of(const std::string &id, nb::handle frozen_items) {
    return nb::make_tuple(make_str(id), frozen_items);
}

// ---- host states of compact states -----------------------------------------------------------

nb::object lr0_state_of(GrammarData &d, const std::vector<ItemId> &items, int index) {
    std::vector<nb::object> objs;
    objs.reserve(items.size());
    for (ItemId i : items) objs.push_back(d.lr0_item(i));
    return make_lr0_state(objs, index);
}

std::vector<nb::object> lr1_items_of(GrammarData &d, const LR1Closure &cl) {
    std::vector<nb::object> objs;
    const int W = d.cg.words;
    for (size_t n = 0; n < cl.items.size(); ++n)
        for (int t = 0; t < d.cg.nterm; ++t)
            if (bit(&cl.las[n * W], t)) objs.push_back(d.lr1_item(cl.items[n], t));
    return objs;
}

nb::object lalr_state_of(GrammarData &d, const std::vector<ItemId> &items, const std::vector<Word> &las, int index) {
    std::vector<nb::object> objs;
    objs.reserve(items.size());
    for (size_t n = 0; n < items.size(); ++n) objs.push_back(d.lalr_item(items[n], &las[n * d.cg.words]));
    return make_lalr_state(objs, index);
}

nb::object items_set(const std::vector<nb::object> &objs) {
    nb::object s = new_set();
    for (auto &o : objs) set_add(s, o);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Closure caches
// ---------------------------------------------------------------------------------------------

// The closures one construction computed, kept compact until host code looks at the cache.
struct ClosureCache::Pending {
    std::shared_ptr<GrammarData> gd;
    // LR(0): the kernels of the LR(0) collection (the start closure, under the augmented
    // grammar's identity, and the closure of every advanced item); with `kernel_sets` also
    // the closure of each kernel as a whole (the LALR(1) construction computes those).
    std::vector<std::vector<ItemId>> kernels;
    bool kernel_sets = false;
    // LR(1): the kernels of the LR(1) collection; LALR(1): the kernel seeds of each state
    // with their final lookahead sets (and, for every state but the start state, the seeds
    // without lookaheads with which the construction starts).
    std::vector<LR1Kernel> lr1;
};

void ClosureCache::gc_visit(const std::function<void(nb::handle)> &f) {
    f(host);
    for (auto &p : pending) {
        GrammarData &d = *p->gd;
        if (d.grammar.is_valid()) f(d.grammar);
        if (d.aug_sym.is_valid()) f(d.aug_sym);
        for (auto &o : d.syms) f(o);
    }
}

void ClosureCache::gc_clear() {
    pending.clear();
    recorded.clear();
    host.clear();
}

void ClosureCache::clear() {
    pending.clear();
    recorded.clear();
    host.clear();
}

void clear_closure_caches() {
    for (ClosureCache *c : sholvar_handles().caches)
        if (c) c->clear();
}

namespace {

ClosureCache &cache(ClosureCache::Kind k) {
    ClosureCache *c = sholvar_handles().caches[k];
    if (!c) raise(PyExc_ImportError, "the parser construction module is not loaded");
    return *c;
}

// Remembers what a construction computed, once per grammar identity and construction.
void record(ClosureCache::Kind k, const std::string &what, const std::shared_ptr<GrammarData> &gd,
            const std::function<void(ClosureCache::Pending &)> &fill) {
    ClosureCache &c = cache(k);
    std::string key = gd->id + "\x1f" + what;
    if (c.recorded.count(key)) return;
    auto p = std::make_shared<ClosureCache::Pending>();
    p->gd = detached_copy(gd);
    fill(*p);
    c.pending.push_back(std::move(p));
    c.recorded.insert(std::move(key));
}

void put_if_absent(nb::dict &host, nb::handle key, const std::function<nb::object()> &value) {
    int has = PyDict_Contains(host.ptr(), key.ptr());
    if (has < 0) raise_current();
    if (!has) host[key] = value();
}

}  // namespace

void ClosureCache::materialize() {
    while (!pending.empty()) {
        std::shared_ptr<Pending> p = pending.front();
        pending.erase(pending.begin());
        GrammarData &d = *p->gd;
        guarded(d, [&] { materialize_one(*p); });
    }
}

void ClosureCache::materialize_one(Pending &pe) {
    Pending *p = &pe;
    {
        GrammarData &d = *p->gd;
        CompactGrammar &cg = d.cg;
        const int W = cg.words;
        if (kind == LR0) {
            std::unordered_set<ItemId> singles;
            for (auto &k : p->kernels) {
                for (ItemId i : k) {
                    if (!singles.insert(i).second) continue;
                    bool start = cg.item_prod[i] == 0 && cg.item_dot[i] == 0;
                    nb::object seed = new_set();
                    set_add(seed, d.lr0_item(i));
                    put_if_absent(host, key_of(start ? d.augmented_id() : d.id, frozen(seed)), [&] {
                        std::vector<nb::object> objs;
                        for (ItemId j : lr0_closure(cg, {i})) objs.push_back(d.lr0_item(j));
                        return items_set(objs);
                    });
                }
                if (p->kernel_sets) {
                    std::vector<nb::object> objs;
                    for (ItemId i : k) objs.push_back(d.lr0_item(i));
                    put_if_absent(host, key_of(d.id, frozen(items_set(objs))), [&] {
                        std::vector<nb::object> all;
                        for (ItemId j : lr0_closure(cg, k)) all.push_back(d.lr0_item(j));
                        return items_set(all);
                    });
                }
            }
        } else if (kind == LR1) {
            std::unordered_set<int64_t> singles;
            for (auto &k : p->lr1) {
                for (size_t n = 0; n < k.items.size(); ++n) {
                    ItemId i = k.items[n];
                    bool start = cg.item_prod[i] == 0 && cg.item_dot[i] == 0;
                    for (int t = 0; t < cg.nterm; ++t) {
                        if (!bit(&k.las[n * W], t) || !singles.insert((int64_t) i * 65536 + t).second) continue;
                        nb::object seed = new_set();
                        set_add(seed, d.lr1_item(i, t));
                        put_if_absent(host, key_of(start ? d.augmented_id() : d.id, frozen(seed)), [&] {
                            LR1Kernel one;
                            one.items.push_back(i);
                            one.las.assign(W, 0);
                            set_bit(one.las.data(), t);
                            return items_set(lr1_items_of(d, lr1_closure(cg, one)));
                        });
                    }
                }
            }
        } else {
            auto put = [&](const LR1Kernel &k) {
                std::vector<nb::object> objs;
                for (size_t n = 0; n < k.items.size(); ++n) objs.push_back(d.lalr_item(k.items[n], &k.las[n * W]));
                put_if_absent(host, key_of(d.id, frozen(items_set(objs))), [&] {
                    LR1Closure cl = lr1_closure(cg, k, true);
                    std::vector<nb::object> all;
                    for (size_t n = 0; n < cl.items.size(); ++n) all.push_back(d.lalr_item(cl.items[n], &cl.las[n * W]));
                    return items_set(all);
                });
            };
            for (size_t s = 0; s < p->lr1.size(); ++s) {
                const LR1Kernel &k = p->lr1[s];
                if (s > 0) {
                    LR1Kernel empty = k;
                    std::fill(empty.las.begin(), empty.las.end(), 0);
                    put(empty);
                }
                put(k);
            }
        }
    }
}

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

nb::object compute_closure(ClosureCache::Kind kind, nb::handle items, nb::handle gobj) {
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
            if (kind == ClosureCache::LR0) {
                for (int pid : prods) {
                    nb::object n = make_lr0_item(b, body_objects(g, pid), 0);
                    int has = PySet_Contains(result.ptr(), n.ptr());
                    if (has < 0) raise_current();
                    if (!has) {
                        set_add(result, n);
                        work.push_back(std::move(n));
                    }
                }
            } else {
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

// ---------------------------------------------------------------------------------------------
// Collections, kernels and LALR(1) lookaheads for host code
// ---------------------------------------------------------------------------------------------

namespace {

struct LR0Run {
    std::shared_ptr<GrammarData> gd;
    LR0Collection c;
};
struct LR1Run {
    std::shared_ptr<GrammarData> gd;
    LR1Collection c;
};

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
    if (f == Family::LR1) {
        LR1Closure cl = lr1_state_closure(d, c1->kernels[e.state]);
        LR1Kernel k;
        std::vector<std::pair<ItemId, size_t>> adv;
        for (size_t n = 0; n < cl.items.size(); ++n)
            if (cg.item_next[cl.items[n]] == cg.end) adv.emplace_back(cg.item_adv[cl.items[n]], n);
        std::sort(adv.begin(), adv.end());
        for (auto &[i, n] : adv) {
            if (!k.items.empty() && k.items.back() == i) {
                or_into(&k.las[k.las.size() - cg.words], &cl.las[n * cg.words], cg.words);
            } else {
                k.items.push_back(i);
                k.las.insert(k.las.end(), cl.las.begin() + n * cg.words, cl.las.begin() + (n + 1) * cg.words);
            }
        }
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

nb::object kernel_items(nb::handle state, nb::handle gobj) {
    Grammar &g = as_grammar(gobj);
    std::unordered_set<int> nts(g.non_terminal_ids().begin(), g.non_terminal_ids().end());
    nb::object out = new_set();
    for (const nb::object &h : as_lr_state(state).items) {
        LR0Item &it = as_lr0_item(h);
        bool kernel = it.dot > 0;
        if (!kernel) {
            int id = g.find_symbol(it.head_symbol());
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

nb::object target_state(GrammarData &d, const LR0Collection &c, EdgeData &e, int t) {
    if (!e.targets[t].is_valid()) e.targets[t] = lr0_state_of(d, lr0_state_items(d.cg, c, t), 0);
    return e.targets[t];
}

}  // namespace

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
        std::vector<int> target(cg.nsym, -1);
        for (const Transition &t : c.trans[s]) target[t.symbol] = t.target;
        nb::object end_target;
        for (ItemId i : items) {
            SymId x = cg.item_next[i];
            if (x < 0) continue;
            nb::object t;
            if (x == cg.end) {
                if (!end_target.is_valid()) end_target = lr0_state_of(d, lr0_goto_items(d, c, s, x), 0);
                t = end_target;
            } else {
                t = target_state(d, c, e, target[x]);
            }
            inner[nb::make_tuple(d.lr0_item(i), d.sym(x))] = nb::make_tuple(t, d.lr0_item(cg.item_adv[i]));
        }
        if (PyDict_GET_SIZE(inner.ptr()) > 0) edges[lr0_state_of(d, c.kernels[s], s)] = inner;
    }
    return nb::make_tuple(edges, states);
}

namespace {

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
        raise_end_in_body(Family::LALR, d, &r.r0.c, nullptr, e);
    }
    const int W = d.cg.words;
    record(ClosureCache::LALR, "lalr", r.r0.gd, [&](ClosureCache::Pending &p) {
        for (int s = 0; s < r.r0.c.size(); ++s) {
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

nb::object canonical_lalr_states(nb::handle g, bool keep) {
    LALRRun r = run_lalr(g);
    GrammarData &d = *r.r0.gd;
    CompactGrammar &cg = d.cg;
    const LR0Collection &c = r.r0.c;
    const int W = cg.words;
    nb::object result = new_set();
    nb::dict lookaheads, records;
    std::vector<nb::object> s0(c.size());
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
        if (made.empty()) made.resize(c1 ? c1->size() : c0->size());
        nb::object &o = made[s];
        if (!o.is_valid()) {
            if (f == Family::SLR) o = lr0_state_of(d, lr0_state_items(d.cg, *c0, s), s);
            else if (f == Family::LR1) o = make_lr1_state(lr1_items_of(d, lr1_state_closure(d, c1->kernels[s])), s);
            else o = lalr_state_of(d, la->items[s], la->las[s], s);
        }
        return o;
    }
    nb::object production(ProdId p) { return f == Family::LALR ? d.production(p) : d.new_production(p); }
};

[[noreturn]] void raise_conflict(StateMaker &sm, const Conflict &c) {
    int fam = (int) sm.f;
    bool rr = c.kind == Conflict::ReduceReduce;
    PyObject *cls = sholvar_handles().conflicts[fam][rr ? 1 : 0];
    nb::object args = rr ? nb::make_tuple(sm(c.state), sm.d.sym(c.symbol), sm.production(c.old), sm.production(c.new_))
                         : nb::make_tuple(sm(c.state), sm.d.sym(c.symbol), sm(c.next), sm.production(c.production));
    nb::object exc = nb::steal(PyObject_CallObject(cls, args.ptr()));
    if (!exc.is_valid()) raise_current();
    PyErr_SetObject(cls, exc.ptr());
    throw nb::python_error();
}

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

lr::Tables compact_tables(Family f, nb::handle g) { return run_tables(f, g).t; }

namespace {

PyTypeObject *state_type_of(Family f) {
    return f == Family::SLR ? lr0_state_type() : f == Family::LR1 ? lr1_state_type() : lalr_state_type();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Conflict exceptions
// ---------------------------------------------------------------------------------------------

namespace {
PyTypeObject *family_state_type(int fam) { return state_type_of((Family) fam); }
}  // namespace

namespace {
PyObject *kw_or_null(nb::handle kwargs) { return kwargs.is_none() ? nullptr : kwargs.ptr(); }
}  // namespace

void conflict_family_init(int fam, nb::handle self, nb::handle args, nb::handle kwargs) {
    static constexpr auto s = sig("__init__", "state", "symbol");
    auto a = bind(s, args.ptr(), kw_or_null(kwargs));
    check_instance(a[0], nb::handle((PyObject *) family_state_type(fam)), "state", false);
    check_instance(a[1], nb::handle((PyObject *) symbol_type()), "symbol", false);
    nb::setattr(self, "_state", a[0]);
    nb::setattr(self, "_symbol", a[1]);
}

void conflict_init(int fam, bool rr, nb::handle self, nb::handle args, nb::handle kwargs) {
    static constexpr auto ssr = sig("__init__", "state", "symbol", "next_state", "production");
    static constexpr auto srr = sig("__init__", "state", "symbol", "old", "new_");
    auto a = rr ? bind(srr, args.ptr(), kw_or_null(kwargs)) : bind(ssr, args.ptr(), kw_or_null(kwargs));
    nb::handle st((PyObject *) family_state_type(fam)), prod((PyObject *) production_type());
    check_instance(a[0], st, "state", false);
    check_instance(a[1], nb::handle((PyObject *) symbol_type()), "symbol", false);
    if (rr) {
        check_instance(a[2], prod, "old", false);
        check_instance(a[3], prod, "new_", false);
    } else {
        check_instance(a[2], st, "next_state", false);
        check_instance(a[3], prod, "production", false);
    }
    nb::setattr(self, "_state", a[0]);
    nb::setattr(self, "_symbol", a[1]);
    if (rr) {
        nb::setattr(self, "_new", a[3]);
        nb::setattr(self, "_old", a[2]);
    } else {
        nb::setattr(self, "_next", a[2]);
        nb::setattr(self, "_production", a[3]);
    }
}

}  // namespace tavrik
