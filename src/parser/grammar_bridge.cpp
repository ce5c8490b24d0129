// A host grammar's compact form (with hooks for overridden FIRST and FOLLOW), the detached
// copies the closure caches keep, and host sets, items and states of compact ones.
#include "parser/grammar_bridge.hpp"

#include "grammar/compact_grammar.hpp"

namespace TAVRIK_NS {
namespace lrhost {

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
        // Every member of a FIRST answer is taken as the lookahead of an item, so one that is
        // not a Symbol is refused as an item refuses such a lookahead (`lookaheads` set); of
        // a FOLLOW answer, members that are no terminals of the grammar are left out.
        auto to_bits = [dp, generation](nb::handle result, Word *out, bool lookaheads) {
            if (dp->G().generation() != generation)
                raise(PyExc_RuntimeError, "the grammar changed while a parser was built from it");
            for (nb::handle m : result) {
                if (!is_symbol(m)) {
                    if (lookaheads) check_instance(m, (PyObject *) symbol_type(), "lookahead", false);
                    continue;
                }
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
            to_bits(grammar_first(dp->grammar, l), out, true);
        };
        cg.follow_hook = [dp, to_bits](SymId h, Word *out) {
            to_bits(grammar_follow(dp->grammar, dp->sym(h)), out, false);
        };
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

}  // namespace lrhost
}  // namespace TAVRIK_NS
