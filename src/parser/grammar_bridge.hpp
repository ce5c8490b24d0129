// The bridge between host grammars and the compact construction core: the compact form of
// one host grammar, the host objects (symbols, items, states, productions) made from
// compact ids, and the helpers that build host sets of them. Every function here needs the
// GIL; the ones that make host objects can run host code (a symbol's `__hash__` or `__eq__`
// while a set is filled, an override of `first` or `follow` through the grammar's hooks),
// so no borrowed reference into a host container is kept across them.
#pragma once

#include "grammar/grammar.hpp"
#include "parser/lr_construction.hpp"
#include "parser/lr_items.hpp"
#include "parser/lr_states.hpp"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace TAVRIK_NS {
namespace lrhost {

using namespace lr;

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

// The compact form of a host grammar (a `Grammar` instance), with FIRST and FOLLOW hooks
// that reach a host subclass's overrides.
std::shared_ptr<GrammarData> grammar_data(nb::handle gobj);

// What the closure caches keep of a construction (see the definition).
std::shared_ptr<GrammarData> detached_copy(const std::shared_ptr<GrammarData> &d);

// Runs a construction step, turning the compact errors into the host's.
template <class F>
auto guarded(GrammarData &d, F &&f) -> decltype(f()) {
    try {
        return f();
    } catch (MissingProductions &m) {
        raise_obj(PyExc_KeyError, d.sym(m.symbol));
    }
}

nb::object new_set();
void set_add(nb::handle s, nb::handle v);
nb::object frozen(nb::handle items);
nb::object key_of(const std::string &id, nb::handle frozen_items);
nb::object items_set(const std::vector<nb::object> &objs);

// Host states and items of compact ones.
nb::object lr0_state_of(GrammarData &d, const std::vector<ItemId> &items, int index);
std::vector<nb::object> lr1_items_of(GrammarData &d, const LR1Closure &cl);
nb::object lalr_state_of(GrammarData &d, const std::vector<ItemId> &items, const std::vector<Word> &las, int index);

}  // namespace lrhost
}  // namespace TAVRIK_NS
