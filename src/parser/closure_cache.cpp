// The closure caches: what constructions record, and the host entries made from it when
// host code first looks at a cache.
#include "parser/closure_cache.hpp"

#include <unordered_set>

namespace TAVRIK_NS {

using namespace lrhost;

// Reports the host references held by the dict and by the waiting entries. The grammar is null in
// a detached copy, and aug_sym is null until the data has been augmented, hence the two tests;
// syms is filled only in detached copies.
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

// The three containers have to be emptied together. If recorded kept its keys while the others
// were cleared, record would skip those constructions and their closures would not be cached ahead
// again.
void ClosureCache::clear() {
    pending.clear();
    recorded.clear();
    host.clear();
}

void clear_closure_caches() {
    // A slot is null while the parser construction module is not loaded, the case that cache
    // answers with an ImportError.
    for (ClosureCache *c : sholvar_handles().caches)
        if (c) c->clear();
}

namespace lrhost {

ClosureCache &cache(ClosureCache::Kind k) {
    ClosureCache *c = sholvar_handles().caches[k];
    if (!c) raise(PyExc_ImportError, "the parser construction module is not loaded");
    return *c;
}

// Remembers what a construction computed, once per grammar identity and construction.
void record(ClosureCache::Kind k, const std::string &what, const std::shared_ptr<GrammarData> &gd,
            const std::function<void(ClosureCache::Pending &)> &fill) {
    ClosureCache &c = cache(k);
    // The separator marks where the identity ends: without it, "a" with "bc" and "ab" with "c"
    // would give the same key.
    std::string key = gd->id + "\x1f" + what;
    // Leaves before the grammar is copied or fill is called. Keys outlive materialize, so
    // repeating a construction after its entries were made adds nothing.
    if (c.recorded.count(key)) return;
    auto p = std::make_shared<ClosureCache::Pending>();
    p->gd = detached_copy(gd);
    fill(*p);
    // Entry and key are stored after fill has returned, so a fill that throws leaves no trace and
    // the construction can be recorded later.
    c.pending.push_back(std::move(p));
    c.recorded.insert(std::move(key));
}

namespace {

// The value comes as a function so that a closure is computed only when its key is missing; an
// entry already there is kept. PyDict_Contains gives -1 when hashing or comparing the key raises.
void put_if_absent(nb::dict &host, nb::handle key, const std::function<nb::object()> &value) {
    int has = PyDict_Contains(host.ptr(), key.ptr());
    if (has < 0) raise_current();
    if (!has) host[key] = value();
}

}  // namespace
}  // namespace lrhost

void ClosureCache::materialize() {
    while (!pending.empty()) {
        // Making host items can run host code that comes back to this cache. The entry is
        // therefore taken off the list first, the shared pointer keeps it alive through a clear,
        // and the loop looks at pending afresh each time.
        std::shared_ptr<Pending> p = pending.front();
        pending.erase(pending.begin());
        GrammarData &d = *p->gd;
        guarded(d, [&] { materialize_one(*p); });
    }
}

// Keys are built as in closure_host, from the grammar's identity and the frozen set of seed items,
// so that its lookups find these entries. LR(0) and LR(1) seeds are mostly single items because
// goto_host asks for the closure of one advanced item at a time.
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
                    // An item can stand in the kernels of several states; its closure is the same
                    // in each, so it is handled once.
                    if (!singles.insert(i).second) continue;
                    // Production 0 exists only in the augmented grammar, so its item with the dot
                    // at 0 is filed under that grammar's identity. Once the dot has moved, the
                    // item goes under the plain identity like the others.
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
                        // Packs item and terminal into one number, item 2 with terminal 5 giving
                        // 131077; pairs stay distinct as long as terminal indexes are below 65536.
                        // An item with two lookaheads yields two seeds, each with its own entry.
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
            // Files one kernel as a whole, its lookahead sets being part of the key; the same
            // items with other lookaheads make a separate entry.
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
                    // Same items with the lookahead bits cleared. If the final sets are empty too,
                    // both keys are equal and the second put adds nothing.
                    LR1Kernel empty = k;
                    std::fill(empty.las.begin(), empty.las.end(), 0);
                    put(empty);
                }
                put(k);
            }
        }
    }
}

}  // namespace TAVRIK_NS
