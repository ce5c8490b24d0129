// Internal test hook of the LR construction core: runs the compact constructions on a
// grammar given as plain numbers and returns plain lists, so the core can be checked
// independently of the host grammar and item classes. Not part of the public API.
#include "parser/lr_construction.hpp"
#include "common/binder.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/vector.h>

namespace TAVRIK_NS {
namespace {

using namespace lr;

// symbols: list of (terminal, epsilon); prods: list of (head, body list); the added start
// symbol and production 0 (aug -> start) are added here: the aug symbol gets the next id.
CompactGrammar make(const std::vector<std::pair<bool, bool>> &symbols,
                    const std::vector<int> &nonterminals, int start, int end,
                    const std::vector<std::pair<int, std::vector<int>>> &prods,
                    const std::vector<int> &goto_order) {
    // The constructions trust their grammar: refuse ids outside the symbols given, and a
    // terminal start symbol (which the host grammar refuses as well).
    int n = (int) symbols.size();
    // Covers the ids in all the arguments before one is used as an index: the code below casts ids
    // to size_t, where a negative id would wrap to a huge index.
    auto check = [n](int id) {
        if (id < 0 || id >= n) raise(PyExc_IndexError, "symbol id out of range");
    };
    for (int x : nonterminals) check(x);
    check(start);
    check(end);
    for (auto &[h, b] : prods) {
        check(h);
        for (int x : b) check(x);
    }
    for (int x : goto_order) check(x);
    if (symbols[(size_t) start].first) raise_value("start symbol can't be terminal");
    if (!symbols[(size_t) end].first || symbols[(size_t) end].second)
        raise_value("end symbol must be a terminal other than epsilon");
    for (auto &[h, b] : prods)
        if (symbols[(size_t) h].first) raise_value("head can't be a terminal symbol");
    // The listed non-terminals are non-terminals, and every non-terminal in use is listed.
    std::vector<char> listed((size_t) n, 0);
    for (int x : nonterminals) {
        if (symbols[(size_t) x].first) raise_value("a terminal symbol is listed as non-terminal");
        listed[(size_t) x] = 1;
    }
    // Terminals pass whether listed or not. With symbols [(true, false), (false, false)] and an
    // empty list of non-terminals, id 0 is accepted and id 1 refused.
    auto check_listed = [&](int id) {
        if (!symbols[(size_t) id].first && !listed[(size_t) id]) raise_value("non-terminal symbol not listed");
    };
    check_listed(start);
    for (auto &[h, b] : prods) {
        check_listed(h);
        for (int x : b) check_listed(x);
    }
    // The collections try the symbols in the goto order: start, end and every body symbol.
    std::vector<char> ordered((size_t) n, 0);
    for (int x : goto_order) ordered[(size_t) x] = 1;
    // A head that stands in no body and is not the start symbol may be left out of the goto order,
    // and extra symbols in it are accepted.
    auto check_ordered = [&](int id) {
        if (!ordered[(size_t) id]) raise_value("symbol missing from the goto order");
    };
    check_ordered(start);
    check_ordered(end);
    for (auto &[h, b] : prods)
        for (int x : b) check_ordered(x);

    CompactGrammar g;
    for (auto &[t, e] : symbols) {
        g.terminal.push_back(t);
        g.epsilon.push_back(e);
    }
    // The slot of the added symbol at id n, a non-terminal without epsilon; it keeps both flag
    // vectors as long as the highest id needs.
    g.terminal.push_back(0);
    g.epsilon.push_back(0);
    g.aug = n;
    g.start = start;
    g.end = end;
    // One entry more than the symbols given, so that the aug symbol can be an index too. Its entry
    // stays 0, and it is not in nonterminal_order either.
    g.in_nonterminals.assign(n + 1, 0);
    for (int x : nonterminals) g.in_nonterminals[x] = 1;
    g.nonterminal_order = nonterminals;
    g.goto_order = goto_order;
    // Has to go in before the given productions, because a production's id is its position. With
    // three symbols and start 1, production 0 is 3 -> 1, and the first entry of prods becomes
    // production 1.
    g.prods.push_back({n, {start}});
    g.prods_of.assign(n + 1, {});
    g.has_prods.assign(n + 1, 0);
    g.prods_of[n].push_back(0);
    g.has_prods[n] = 1;
    for (auto &[h, b] : prods) {
        // The size before the push_back below is the id that this production is about to get, so
        // the two steps can't be swapped.
        g.prods_of[h].push_back((int) g.prods.size());
        g.has_prods[h] = 1;
        g.prods.push_back({h, b});
    }
    // Comes last, when flags, orders and productions are complete. Nothing above sets the item and
    // terminal tables that run reads, such as item_prod, item_dot, nterm and tsym.
    g.finalize();
    return g;
}

// Bits count terminals by their compact index, and tsym leads back to the symbol id the caller
// gave: if tsym[2] is 5, a set bit 2 appears in the list as 5.
nb::list bits(const CompactGrammar &g, const Word *la) {
    nb::list out;
    for (int t = 0; t < g.nterm; ++t)
        if (bit(la, t)) out.append(g.tsym[t]);
    return out;
}

// The production number counts the added production 0, so (1, 0) is the first entry of prods with
// the dot before its body.
nb::tuple item(const CompactGrammar &g, ItemId i) {
    return nb::make_tuple(g.item_prod[i], g.item_dot[i]);
}

// The family picks the collection and the table builder: "lr1" has its own, "slr" and the LALR
// road share the LR(0) collection. A name other than "lr1" and "slr" takes the LALR road. The
// compact errors become Python exceptions that carry plain numbers.
nb::object run(CompactGrammar &g, const std::string &family) {
    nb::dict out;
    try {
        Tables t;
        if (family == "lr1") {
            LR1Collection c = build_lr1(g);
            nb::list states;
            for (auto &k : c.kernels) {
                nb::list st;
                // The lookaheads of a kernel lie in one flat vector, g.words words for each item:
                // with two words, those of item 3 start at index 6.
                for (size_t n = 0; n < k.items.size(); ++n)
                    st.append(nb::make_tuple(g.item_prod[k.items[n]], g.item_dot[k.items[n]],
                                             bits(g, &k.las[n * g.words])));
                states.append(st);
            }
            out["states"] = states;
            t = build_tables_lr1(g, c);
        } else {
            LR0Collection c = build_lr0(g);
            nb::list states;
            for (int s = 0; s < c.size(); ++s) {
                nb::list st;
                for (ItemId i : lr0_state_items(g, c, s)) st.append(item(g, i));
                states.append(st);
            }
            out["states"] = states;
            if (family == "slr") {
                t = build_tables_slr(g, c);
            } else {
                // Only this road adds "lookaheads", a list parallel to "states". The items in it
                // come from la.items, so they need not be the ones listed for the same state
                // above.
                LALRLookaheads la = build_lalr(g, c);
                nb::list lst;
                for (int s = 0; s < c.size(); ++s) {
                    nb::list st;
                    for (size_t n = 0; n < la.items[s].size(); ++n)
                        st.append(nb::make_tuple(g.item_prod[la.items[s][n]], g.item_dot[la.items[s][n]],
                                                 bits(g, &la.las[s][n * g.words])));
                    lst.append(st);
                }
                out["lookaheads"] = lst;
                t = build_tables_lalr(g, c, la);
            }
        }
        nb::list entries;
        // Indexed by the numeric value of Act, so the order here must follow that of the
        // enumerators.
        static const char *names[] = {"SHIFT", "REDUCE", "ACCEPT"};
        // An accept entry has nothing to point at and gets None; for the others arg is passed on
        // as a number.
        for (auto &e : t.entries)
            entries.append(nb::make_tuple(e.state, e.symbol, names[(int) e.act],
                                          e.act == Act::Accept ? nb::none() : nb::int_(e.arg)));
        out["entries"] = entries;
        // The key "conflict" is set on each of the three branches, to None when there is none, so
        // a test can read it without asking first. "SR" is followed by state, symbol, next state
        // and production, "RR" by state, symbol, old and new production.
        const Conflict &c = t.conflict;
        if (c.kind == Conflict::ShiftReduce)
            out["conflict"] = nb::make_tuple("SR", c.state, c.symbol, c.next, c.production);
        else if (c.kind == Conflict::ReduceReduce)
            out["conflict"] = nb::make_tuple("RR", c.state, c.symbol, c.old, c.new_);
        else
            out["conflict"] = nb::none();
    } catch (MissingProductions &m) {
        // KeyError is a subclass of LookupError in Python, so a test that expects LookupError
        // catches this one as well; the leading "missing" or "end" tells the two apart.
        raise_obj(PyExc_KeyError, nb::make_tuple("missing", m.symbol));
    } catch (EndInBody &e) {
        raise_obj(PyExc_LookupError, nb::make_tuple("end", e.state, g.item_prod[e.item], g.item_dot[e.item]));
    }
    return out;
}

// An argument converted to its C++ form; the argument type error when it has none.
template <typename T>
T arg_as(nb::handle value, const char *param, const char *expected) {
    T out{};
    if (!nb::try_cast<T>(value, out)) {
        // A conversion that left a Python error behind passes that error on; the argument type
        // error is raised only when none is pending.
        if (PyErr_Occurred()) raise_current();
        raise_arg_type(param, expected, value);
    }
    return out;
}

}  // namespace
}  // namespace TAVRIK_NS

NB_MODULE(_lrcore, m) {
    using namespace tavrik;
    m.doc() = "Internal: the LR construction core on plain numbers, for the tests; "
              "not part of the public API.";
    def_function(m, "build",
                 "def build(symbols: list[tuple[bool, bool]], nonterminals: list[int], start: int, end: int, "
                 "prods: list[tuple[int, list[int]]], goto_order: list[int], family: str) -> dict[str, typing.Any]",
                 sig("build", "symbols", "nonterminals", "start", "end", "prods", "goto_order", "family"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     using Prods = std::vector<std::pair<int, std::vector<int>>>;
                     // The positions in a follow the order of the names given to sig above, so an
                     // argument added or moved there shifts the indexes here.
                     auto symbols = arg_as<std::vector<std::pair<bool, bool>>>(a[0], "symbols", "list[tuple[bool, bool]]");
                     auto nonterminals = arg_as<std::vector<int>>(a[1], "nonterminals", "list[int]");
                     int start = arg_as<int>(a[2], "start", "int");
                     int end = arg_as<int>(a[3], "end", "int");
                     auto prods = arg_as<Prods>(a[4], "prods", "list[tuple[int, list[int]]]");
                     auto goto_order = arg_as<std::vector<int>>(a[5], "goto_order", "list[int]");
                     check_str(a[6], "family");
                     // The grammar lives for this call only. That is enough, as run returns
                     // numbers, strings and lists that hold no reference to it.
                     CompactGrammar g = make(symbols, nonterminals, start, end, prods, goto_order);
                     return run(g, std::string(utf8(a[6])));
                 });
}
