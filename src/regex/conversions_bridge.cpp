// Host side of the conversions: a host grammar, or an automaton as the automaton module's one
// reader gives it, to the native forms of conversions.hpp, and the host results back.
#include "regex/conversions_bridge.hpp"

#include "automaton/automaton.hpp"
#include "automaton/lazy.hpp"
#include "common/symbol.hpp"
#include "common/table.hpp"
#include "grammar/grammar.hpp"
#include "regex/conversions.hpp"

#include <algorithm>
#include <unordered_map>

namespace TAVRIK_NS {

using aut_detail::HostRecipe;
using aut_detail::Snap;

namespace {

[[noreturn]] void raise_key_of(nb::handle key) { raise_obj(PyExc_KeyError, key); }

// The text an id or symbol gives a message: a str as is, anything else as its str().
std::string printed(nb::handle o) {
    if (PyUnicode_Check(o.ptr())) return std::string(utf8(o));
    return str_of(o);
}

nb::object tuple2(nb::handle a, nb::handle b) {
    PyObject *t = PyTuple_Pack(2, a.ptr(), b.ptr());
    if (!t) raise_current();
    return nb::steal(t);
}

void dict_set(nb::handle d, nb::handle k, nb::handle v) {
    if (PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()) < 0) raise_current();
}

void set_add(nb::handle s, nb::handle v) {
    if (PySet_Add(s.ptr(), v.ptr()) < 0) raise_current();
}

nb::object new_set() {
    PyObject *s = PySet_New(nullptr);
    if (!s) raise_current();
    return nb::steal(s);
}

// ---------------------------------------------------------------------------------------------
// Grammar -> automaton
// ---------------------------------------------------------------------------------------------

[[noreturn]] void raise_not_regular() { raise_value("g must be a regular grammar"); }

// The grammar's productions as bodies of one construction; a body that the construction
// cannot read (the grammar is not regular in its direction) refuses the grammar. Texts are
// views of the grammar's symbols: no host code may run while they are used. `members`
// receives the alphabet's symbols in the order the host construction puts them into its set.
conv::RegularGrammar read_grammar(Grammar &g, bool right, std::vector<int32_t> &members) {
    conv::RegularGrammar r;
    const size_t count = (size_t) g.symbol_count();
    std::vector<int32_t> nt_of(count, -1);   // grammar symbol id -> non-terminal index
    std::vector<int32_t> sym_id(count, -1);  // grammar symbol id -> terminal text index
    for (int id : g.non_terminal_ids()) {
        nt_of[(size_t) id] = (int32_t) r.nonterminals.size();
        const Symbol &s = g.symbol(id);
        r.nonterminals.push_back(s.has_text ? std::string_view(s.text) : std::string_view());
        r.nt_has_text.push_back(s.has_text ? 1 : 0);
    }
    r.start = nt_of[(size_t) g.start_id()];

    // The alphabet: texts of the terminals but the end-of-input and epsilon terminals.
    // Terminals are numbered by text (an epsilon terminal shares the number of a terminal
    // of the same text); "\1" + text, or "\0" for a terminal without text.
    const Symbol &end = g.symbol(g.end_id());
    std::unordered_map<std::string, int32_t> sym_of;
    auto symbol_index = [&](int id) {
        int32_t &cached = sym_id[(size_t) id];
        if (cached >= 0) return cached;
        const Symbol &s = g.symbol(id);
        auto [it, fresh] = sym_of.try_emplace(s.has_text ? "\1" + s.text : std::string(1, '\0'),
                                              (int32_t) r.symbols.size());
        if (fresh) {
            r.symbols.push_back(s.has_text ? std::string_view(s.text) : std::string_view());
            r.sym_has_text.push_back(s.has_text ? 1 : 0);
            r.position.push_back(-1);
        }
        return cached = it->second;
    };
    members.clear();
    for (int id : g.terminal_ids()) {
        const Symbol &s = g.symbol(id);
        if (s.epsilon || s == end) continue;
        const int32_t x = symbol_index(id);
        if (r.position[(size_t) x] >= 0) continue;
        r.position[(size_t) x] = 0;
        members.push_back(x);
    }
    // Each member's number: its place in code-point order (texts by their UTF-8 bytes, None
    // after them), the order in which the automaton numbers its symbols.
    std::vector<int32_t> sorted = members;
    std::sort(sorted.begin(), sorted.end(), [&](int32_t x, int32_t y) {
        const uint8_t tx = r.sym_has_text[(size_t) x], ty = r.sym_has_text[(size_t) y];
        if (tx != ty) return tx > ty;
        return r.symbols[(size_t) x] < r.symbols[(size_t) y];
    });
    for (size_t k = 0; k < sorted.size(); ++k) r.position[(size_t) sorted[k]] = (int32_t) k;
    r.nsyms = (int32_t) sorted.size();

    r.productions.reserve(g.production_count());
    for (size_t pid = 0; pid < g.production_count(); ++pid) {
        const GrammarProduction &p = g.production((int) pid);
        conv::RgProduction out{nt_of[(size_t) p.head], {}};
        conv::RgBody &b = out.body;
        auto nt = [&](int id) {
            if (nt_of[(size_t) id] < 0 || g.is_terminal(id)) raise_not_regular();
            return nt_of[(size_t) id];
        };
        auto terminal = [&](int id) {
            if (!g.is_terminal(id)) raise_not_regular();
            const int32_t known = sym_id[(size_t) id];
            return known >= 0 ? known : symbol_index(id);
        };
        if (p.body.empty()) {
            // an empty body derives the empty word, as the epsilon terminal does
            b.kind = conv::RgBody::Epsilon;
        } else if (p.body.size() == 1) {
            const Symbol &s = g.symbol(p.body[0]);
            if (!s.terminal) {
                b.kind = conv::RgBody::Unit;
                b.nt = nt(p.body[0]);
            } else if (s.epsilon) {
                b.kind = conv::RgBody::Epsilon;
            } else {
                b.kind = conv::RgBody::Terminal;
                b.sym = terminal(p.body[0]);
            }
        } else if (p.body.size() == 2) {
            b.kind = conv::RgBody::Pair;
            b.sym = terminal(p.body[right ? 0 : 1]);
            b.nt = nt(p.body[right ? 1 : 0]);
        } else {
            raise_not_regular();
        }
        r.productions.push_back(out);
    }
    return r;
}

// The part of a minimised result that its start reaches. Minimisation keeps every state of
// the automaton it is given, and the construction's automaton may hold states that no word
// reaches (non-terminals that the start symbol never reaches): their merged states are
// dropped. The states kept keep their ids (every merged state is named first, as the whole
// result would name it), values and order.
nb::object reachable_part(nb::object dfa) {
    using namespace aut_detail;
    Snap *m = pending_snap(dfa);
    // (minimisation of the construction's exact automaton gives a held result of merged states)
    if (!m || m->recipe_kind() != Recipe::Groups) return dfa;
    fa::Graph graph;
    graph.start = m->start;
    graph.accept = m->accept;
    graph.nsyms = (int32_t) m->syms.size();
    fa::rows_from_edges(graph, m->trans);
    const std::vector<char> keep = conv::reachable_states(graph);
    const size_t n = m->n();
    if (std::all_of(keep.begin(), keep.end(), [](char c) { return c != 0; })) return dfa;

    const std::vector<nb::object> &ids = snap_ids(*m);
    const auto &groups = std::get<GroupsRecipe>(m->recipe);
    nb::object o = derived_snap({m->parents[0]});
    Snap &s = snap_of(o);
    s.kind = AutKind::DFA;
    auto &r = s.recipe.emplace<GroupsRecipe>();
    std::vector<int32_t> new_of(n, -1);
    r.goff.push_back(0);
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        new_of[i] = (int32_t) s.accept.size();
        s.accept.push_back(m->accept[i]);
        s.ids.push_back(ids[i]);
        if (i < m->id_hash.size()) s.id_hash.push_back(m->id_hash[i]);
        for (int32_t j = groups.goff[i]; j < groups.goff[i + 1]; ++j) r.gmem.push_back(groups.gmem[(size_t) j]);
        r.goff.push_back((int32_t) r.gmem.size());
    }
    // the start is merged state 0 and stays so
    r.start_members = groups.start_members;
    r.start_members_given = groups.start_members_given;
    r.start_from_closure = groups.start_from_closure;
    for (const auto &t : m->trans)
        if (keep[(size_t) t[0]]) s.trans.push_back({new_of[(size_t) t[0]], t[1], new_of[(size_t) t[2]]});
    s.start = new_of[(size_t) m->start];
    s.syms = m->syms;
    s.alphabet_set = m->alphabet_set;
    s.is_complete = m->is_complete;  // every target of a state kept is kept
    return pending_automaton(AutKind::DFA, std::move(o));
}

nb::object build_regular_automaton(nb::handle gh, bool right) {
    Grammar &g = as_grammar(gh);
    std::vector<int32_t> members;
    conv::RegularGrammar rg = read_grammar(g, right, members);
    conv::RgError err;
    conv::Nfa nfa = right ? conv::build_right_regular(rg, err) : conv::build_left_regular(rg, err);
    switch (err.kind) {
    case conv::RgError::None:
        break;
    case conv::RgError::NotInAlphabet: {
        std::string text = rg.sym_has_text[(size_t) err.sym] ? std::string(rg.symbols[(size_t) err.sym]) : "None";
        raise_value("Symbol " + text + " must be in the alphabet");
    }
    case conv::RgError::NonTerminalNoText:
        raise_arg_type("id", "str", nb::none());
    case conv::RgError::SymbolNoText:
        raise_type("can only concatenate str (not \"NoneType\") to str");
    }

    // The alphabet's host set, filled as the host construction fills it (its iteration order
    // is the result's). From here on host code may run: the grammar's texts are not read again.
    nb::object alphabet = new_set();
    for (int32_t x : members)
        set_add(alphabet, rg.sym_has_text[(size_t) x] ? nb::object(make_str(rg.symbols[(size_t) x])) : nb::none());

    // The NFA handed over natively; subset construction and minimisation read it without
    // host containers. With epsilon moves, subset construction numbers only the subsets its
    // start reaches, and minimisation keeps that; without them the deterministic automaton
    // is a copy of every state, and the minimised one may hold states its start never
    // reaches (non-terminals the start symbol never reaches), which are dropped after.
    const fa::Graph &graph = nfa.graph;
    const bool whole = !graph.eps.empty();
    std::vector<std::array<int32_t, 3>> trans;
    trans.reserve(graph.esym.size());
    std::vector<std::pair<int32_t, int32_t>> eps;
    eps.reserve(graph.eps.size());
    for (size_t p = 0; p < graph.n(); ++p) {
        for (int32_t j = graph.off[p]; j < graph.off[p + 1]; ++j)
            trans.push_back({(int32_t) p, graph.esym[(size_t) j], graph.etgt[(size_t) j]});
        for (int32_t j = graph.eoff[p]; j < graph.eoff[p + 1]; ++j) eps.emplace_back((int32_t) p, graph.eps[(size_t) j]);
    }
    nb::object result = pending_given_nfa(std::move(nfa.names), std::move(nfa.name_end), nfa.graph.accept,
                                          std::move(trans), std::move(eps), std::move(alphabet), nfa.graph.start);
    // A grammar of a few dozen productions can need exponentially many deterministic states:
    // refused at the bounds a regular expression has.
    static const StateBound bound = input_bound("a regular grammar");
    nb::object dfa = to_deterministic(result, &bound);
    nb::object minimal = minimize(dfa, nb::handle());
    if (!whole) minimal = reachable_part(std::move(minimal));
    check_transitions(bound, minimal);
    return minimal;
}

// ---------------------------------------------------------------------------------------------
// Automata as the conversions read them
// ---------------------------------------------------------------------------------------------

// An automaton read for a conversion: a result the library built and host code has not
// looked at is read natively from its description (no host container is built for it);
// anything else through the automaton module's one reader, by the algorithms' rules (see
// the rules for odd containers in automaton/lazy.hpp), which the conversions follow: they
// convert every entry, so they refuse the entries that reading leaves out and every
// dangling id (`refuse_unconvertible`).
struct Read {
    nb::object held;                     // the Snap: holds the ids, States and symbols below
    Snap *snap = nullptr;
    HostRecipe *host = nullptr;          // a read of host containers (null: a held result)
    conv::Source src;

    const std::vector<nb::object> &syms() const { return snap->syms; }
    // The id object of each state (its key in the states map), made on demand for a held result.
    const std::vector<nb::object> &ids() const {
        if (host) return host->keys.empty() ? snap->ids : host->keys;
        return aut_detail::snap_ids(*snap);
    }
    // The id object that a dangling code names.
    nb::handle dangling(int32_t code) const { return host->dangling[(size_t) (-1 - code)]; }
    // The State object of state i (made on demand for a held result).
    nb::handle state(size_t i) const { return host ? snap->objs[i] : aut_detail::snap_obj(*snap, i); }
};

Read read_source(nb::handle aut) {
    using namespace aut_detail;
    Read r;
    Snap *p = pending_snap(aut);
    // (a held result at the end of a long chain is built by the reader first, as the
    // automaton module's own algorithms build it: no walk along a chain grows with its length)
    if (p && p->depth < Snap::max_depth && p->n() > 0) r.held = ptr<Automaton>(aut)->snap;
    else r.held = algorithm_snap(aut);
    Snap &s = snap_of(r.held);
    r.snap = &s;
    r.host = std::get_if<HostRecipe>(&s.recipe);
    if (r.host && r.host->eps_error) throw nb::python_error(*r.host->eps_error);

    conv::Source &src = r.src;
    fa::Graph &g = src.graph;
    const size_t n = s.n();
    g.start = s.start;
    g.nsyms = (int32_t) s.syms.size();
    g.accept = s.accept;
    src.table = s.trans;
    fa::rows_from_edges(g, src.table);
    if (!r.host) {
        // sources in order of their first edge (the epsilon map's order once built), targets
        // in code-point order of their ids, each once
        if (!s.eps.empty()) {
            snap_eps_groups(s);
            src.eps_order = s.eps_order;
            g.eoff = s.eps_off;
            g.eps = s.eps_to;
        } else {
            g.eoff.assign(n + 1, 0);
        }
        return r;
    }
    // The epsilon map as read: sources in map order (an empty set included), each source's
    // targets in code-point order. Each target once; a source met twice (keys of equal
    // texts) has its targets merged and put in order again.
    std::vector<std::pair<int32_t, int32_t>> eps;
    std::vector<char> seen(n, 0);
    bool twice = false;
    for (auto [f, b, e] : r.host->eps_src) {
        if (f >= 0 && seen[(size_t) f]) {
            twice = true;
        } else {
            if (f >= 0) seen[(size_t) f] = 1;
            src.eps_order.push_back(f);
        }
        for (int32_t j = b; j < e; ++j) eps.emplace_back(f, s.eps[(size_t) j].second);
    }
    g.eoff.assign(n + 1, 0);
    for (auto &e : eps) ++g.eoff[(size_t) e.first + 1];
    for (size_t i = 0; i < n; ++i) g.eoff[i + 1] += g.eoff[i];
    g.eps.resize(eps.size());
    std::vector<int32_t> fill(g.eoff.begin(), g.eoff.end() - 1);
    for (auto &e : eps) g.eps[(size_t) fill[(size_t) e.first]++] = e.second;
    auto text = [&](int32_t t) { return printed(t >= 0 ? nb::handle(r.ids()[(size_t) t]) : r.dangling(t)); };
    // each row without repeats (equal targets are neighbours in code-point order; a row whose
    // source was met twice is put in that order again first)
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
        const int32_t b = g.eoff[i], e = g.eoff[i + 1];
        g.eoff[i] = (int32_t) w;
        if (twice && e - b > 1)
            std::stable_sort(g.eps.begin() + b, g.eps.begin() + e, [&](int32_t x, int32_t y) { return text(x) < text(y); });
        for (int32_t j = b; j < e; ++j)
            if (j == b || g.eps[(size_t) j] != g.eps[(size_t) j - 1]) g.eps[w++] = g.eps[(size_t) j];
    }
    g.eoff[n] = (int32_t) w;
    g.eps.resize(w);
    return r;
}

// Refuses what a conversion cannot convert, in the order of the containers: per transition,
// in table order (the entries the reading left out in their places), an entry that is no
// pair (TypeError "transition keys must be pairs"), one from no state (KeyError of its
// source), one on a symbol that is no member of the alphabet (`no_member` of the symbol) and
// a dangling target (KeyError); then per source of the epsilon map, in its order, a source
// that is no state and a dangling target (KeyError).
template <class NoMember>
void refuse_unconvertible(const Read &r, NoMember &&no_member) {
    using Why = HostRecipe::Skipped::Why;
    const conv::Source &a = r.src;
    const auto *skipped = r.host ? &r.host->skipped : nullptr;
    size_t k = 0;
    auto left_out_before = [&](size_t at) {
        for (; skipped && k < skipped->size() && (size_t) (*skipped)[k].at <= at; ++k) {
            const auto &e = (*skipped)[k];
            if (e.why == Why::NotPair) raise_type("transition keys must be pairs");
            if (e.why == Why::NoSource) raise_key_of(PyTuple_GET_ITEM(e.key.ptr(), 0));
            no_member(nb::handle(PyTuple_GET_ITEM(e.key.ptr(), 1)));
        }
    };
    for (size_t i = 0; i < a.table.size(); ++i) {
        left_out_before(i);
        if (a.table[i][2] < 0) raise_key_of(r.dangling(a.table[i][2]));
    }
    left_out_before(a.table.size());
    const fa::Graph &g = a.graph;
    for (int32_t f : a.eps_order) {
        if (f < 0) raise_key_of(r.dangling(f));
        for (int32_t j = g.eoff[(size_t) f]; j < g.eoff[(size_t) f + 1]; ++j)
            if (g.eps[(size_t) j] < 0) raise_key_of(r.dangling(g.eps[(size_t) j]));
    }
}

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression
// ---------------------------------------------------------------------------------------------

[[noreturn]] void raise_outside_alphabet(nb::handle sym) {
    raise_value("Symbol " + printed(sym) + " must be in the alphabet");
}

// What every function of the elimination checks first: every state is reached from the start
// ("unreachables states detected", before anything else; an entry on a symbol that is no
// member counts as an edge here), then the automaton is one the conversion can convert.
void check_eliminable(const Read &r) {
    std::vector<std::pair<int32_t, int32_t>> extra;
    if (r.host)
        for (const auto &e : r.host->skipped)
            if (e.why == HostRecipe::Skipped::NoMember && e.to >= 0) extra.emplace_back(e.from, e.to);
    if (!conv::all_reachable(r.src, extra)) raise_value("unreachables states detected");
    refuse_unconvertible(r, raise_outside_alphabet);
}

[[noreturn]] void raise_bad_symbol(nb::handle sym) {
    nb::object r = nb::steal(PyObject_Repr(sym.ptr()));
    if (!r.is_valid()) raise_current();
    raise_value("Symbol " + std::string(utf8(r)) + " can not be written in a regular expression");
}

conv::Tokens tokens_of(const Read &r) {
    conv::Tokens t;
    const auto &syms = r.syms();
    t.text.resize(syms.size());
    t.ok.resize(syms.size());
    for (size_t x = 0; x < syms.size(); ++x)
        t.ok[x] = PyUnicode_Check(syms[x].ptr()) && conv::symbol_token(utf8(syms[x]), t.text[x]);
    return t;
}

// The accepting states of `a`, in state order.
std::vector<int32_t> finals_of(const conv::Source &a) {
    std::vector<int32_t> finals;
    for (size_t i = 0; i < a.graph.n(); ++i)
        if (a.graph.accept[i]) finals.push_back((int32_t) i);
    return finals;
}

[[noreturn]] void raise_no_final() { raise_value("Automaton must have at least one final state"); }

}  // namespace

nb::object regex_right_regular_automaton(nb::handle g) { return build_regular_automaton(g, true); }
nb::object regex_left_regular_automaton(nb::handle g) { return build_regular_automaton(g, false); }

nb::object regex_get_automaton(nb::handle g) {
    // A grammar that passes both tests goes to the left-regular construction. Otherwise the
    // right-regular construction's reading of the bodies refuses exactly the grammars that
    // are not right-regular (a body longer than two symbols, a pair not (terminal,
    // non-terminal)), with the same error, before anything is built: the productions are not
    // walked once more for the test alone.
    if (is_left_regular(as_grammar(g))) return build_regular_automaton(g, false);
    return build_regular_automaton(g, true);
}

// ---------------------------------------------------------------------------------------------
// Automaton -> grammar
// ---------------------------------------------------------------------------------------------

nb::object regex_get_grammar(nb::handle automaton) {
    Read r = read_source(automaton);
    // the lookups the productions make, in their order (head, terminal, target)
    refuse_unconvertible(r, raise_key_of);
    const conv::Source &a = r.src;
    const auto &syms = r.syms();

    // The grammar's end-of-input terminal is "\0" unless a terminal of the grammar (a symbol
    // on a transition) has that text: then it is followed by apostrophes until it is free, so
    // that the terminal stays one of the automaton's symbols and the grammar converts back.
    std::vector<char> used(syms.size(), 0);
    for (const fa::Edge &e : a.table) used[(size_t) e[1]] = 1;
    const std::string end = conv::free_name(std::string(1, '\0'), [&](const std::string &x) {
        for (size_t k = 0; k < syms.size(); ++k)
            if (used[k] && PyUnicode_Check(syms[k].ptr()) && utf8(syms[k]) == x) return true;
        return false;
    });

    // Non-terminals per state, terminals per symbol: made once, when first used.
    const size_t n = a.graph.n();
    std::vector<nb::object> nts(n), terms(syms.size());
    auto nt = [&](int32_t s) -> nb::handle {
        if (!nts[(size_t) s].is_valid()) {
            std::string name = s == a.graph.start ? std::string("S") : "A" + std::to_string(s);
            nts[(size_t) s] = make_symbol(Symbol(std::string_view(name), false, false));
        }
        return nts[(size_t) s];
    };
    auto term = [&](int32_t x) -> nb::handle {
        if (!terms[(size_t) x].is_valid()) {
            if (!PyUnicode_Check(syms[(size_t) x].ptr())) raise_arg_type("symbol", "str", syms[(size_t) x]);
            terms[(size_t) x] = make_symbol(Symbol(utf8(syms[(size_t) x]), true, false));
        }
        return terms[(size_t) x];
    };
    nb::object epsilon = make_symbol(Symbol(std::string_view("epsilon"), true, true));
    nb::object result = new_grammar(nt(a.graph.start), make_str(end));
    Grammar &g = as_grammar(result);
    conv::GrammarResult gr = conv::grammar_of(a);
    for (const auto &p : gr.productions) {
        nb::list body;
        switch (p.kind) {
        case conv::GrammarResult::Prod::Pair:
            body.append(term(p.sym));
            body.append(nt(p.target));
            break;
        case conv::GrammarResult::Prod::Unit:
            body.append(nt(p.target));
            break;
        case conv::GrammarResult::Prod::Epsilon:
            body.append(epsilon);
            break;
        }
        g.add_production(nt(p.head), body);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression
// ---------------------------------------------------------------------------------------------

bool regex_is_normalized(nb::handle automaton) {
    Read r = read_source(automaton);
    check_eliminable(r);
    return conv::normalized_shape(r.src);
}

nb::object regex_normalize(nb::handle automaton) {
    Read r = read_source(automaton);
    refuse_unconvertible(r, raise_outside_alphabet);
    const conv::Source &a = r.src;
    // the ids of the states, and the accepting states in code-point order of their ids
    const std::vector<nb::object> &ids_of = r.ids();
    std::vector<std::string_view> names(ids_of.size());
    for (size_t i = 0; i < names.size(); ++i) names[i] = utf8(ids_of[i]);
    std::vector<int32_t> finals = finals_of(a);
    if (finals.empty()) raise_no_final();
    std::stable_sort(finals.begin(), finals.end(),
                     [&](int32_t x, int32_t y) { return names[(size_t) x] < names[(size_t) y]; });
    conv::Normalized norm = conv::normalize(a, finals);
    auto [start_name, final_name] = conv::normalized_names(names, a.graph.start, finals);
    const conv::Source &na = norm.aut;
    const size_t n = na.graph.n();
    std::vector<nb::object> ids;
    ids.reserve(n);
    nb::list states;
    for (size_t i = 0; i < n; ++i) {
        const int32_t o = norm.origin[i];
        nb::object value;
        if (o >= 0) {
            ids.push_back(ids_of[(size_t) o]);
            value = r.host ? copy_value(as_state(r.state((size_t) o)).value)
                           : aut_detail::snap_copied_value(*r.snap, (size_t) o);
        } else {
            ids.push_back(make_str(i == 0 ? start_name : final_name));
            value = ids.back();
        }
        states.append(new_state(ids.back(), value, na.graph.accept[i] != 0));
    }
    nb::object table = new_table();
    nb::dict &map = nb::inst_ptr<Table>(table)->table;
    for (const fa::Edge &e : na.table)
        dict_set(map, tuple2(ids[(size_t) e[0]], r.syms()[(size_t) e[1]]), ids[(size_t) e[2]]);
    nb::dict epsilons;
    std::vector<int32_t> targets;
    for (int32_t f : na.eps_order) {
        // each set filled in code-point order of the ids
        targets.assign(na.graph.eps.begin() + na.graph.eoff[(size_t) f], na.graph.eps.begin() + na.graph.eoff[(size_t) f + 1]);
        std::stable_sort(targets.begin(), targets.end(),
                         [&](int32_t x, int32_t y) { return utf8(ids[(size_t) x]) < utf8(ids[(size_t) y]); });
        nb::object set = new_set();
        for (int32_t t : targets) set_add(set, ids[(size_t) t]);
        dict_set(epsilons, ids[(size_t) f], set);
    }
    nb::object alphabet = r.host ? nb::borrow(as_automaton(automaton).alphabet) : r.snap->alphabet_set;
    return create_nfa(states, table, epsilons, ids[(size_t) na.graph.start], alphabet);
}

nb::object regex_build_tags(nb::handle automaton) {
    Read r = read_source(automaton);
    refuse_unconvertible(r, raise_outside_alphabet);
    int32_t bad = -1;
    conv::Tags t = conv::initial_tags(r.src, tokens_of(r), bad);
    if (bad >= 0) raise_bad_symbol(r.syms()[(size_t) bad]);
    const auto &ids = r.ids();
    nb::dict tags;
    for (size_t i = 0; i < t.keys.size(); ++i)
        dict_set(tags, tuple2(ids[(size_t) t.keys[i].first], ids[(size_t) t.keys[i].second]), make_str(t.texts[i]));
    nb::list eps;
    const fa::Graph &g = r.src.graph;
    for (int32_t f : r.src.eps_order)
        for (int32_t j = g.eoff[(size_t) f]; j < g.eoff[(size_t) f + 1]; ++j)
            eps.append(tuple2(ids[(size_t) f], ids[(size_t) g.eps[(size_t) j]]));
    return tuple2(tags, eps);
}

nb::object regex_predecessors_and_successors(nb::handle automaton) {
    Read r = read_source(automaton);
    refuse_unconvertible(r, raise_outside_alphabet);
    conv::Adjacency adj = conv::adjacency_of(r.src);
    const auto &ids = r.ids();
    auto build = [&](const std::vector<int32_t> &keys, const std::vector<std::vector<int32_t>> &lists) {
        nb::dict d;
        for (int32_t k : keys) {
            nb::object set = new_set();
            for (int32_t x : lists[(size_t) k]) set_add(set, ids[(size_t) x]);
            dict_set(d, ids[(size_t) k], set);
        }
        return d;
    };
    nb::dict pred = build(adj.pred_keys, adj.pred);
    nb::dict succ = build(adj.succ_keys, adj.succ);
    return tuple2(pred, succ);
}

nb::object regex_get_regex(nb::handle automaton) {
    Read r = read_source(automaton);
    check_eliminable(r);
    const conv::Tokens tokens = tokens_of(r);
    conv::RegexResult result;
    if (conv::normalized_shape(r.src)) {
        result = conv::eliminate(r.src, tokens);
    } else {
        // (the order of the accepting states changes no text: they are taken as they come)
        std::vector<int32_t> finals = finals_of(r.src);
        if (finals.empty()) raise_no_final();
        result = conv::eliminate(conv::normalize(r.src, finals).aut, tokens);
    }
    switch (result.kind) {
    case conv::RegexResult::Ok:
        break;
    case conv::RegexResult::BadSymbol:
        raise_bad_symbol(r.syms()[(size_t) result.sym]);
    case conv::RegexResult::EmptyLanguage:
        raise_value("the given automaton is empty");
    case conv::RegexResult::TooLong:
        raise_value("a regular expression must not need more than " + std::to_string(conv::kMaxRegexLength) +
                    " characters");
    }
    PyObject *text = PyUnicode_New((Py_ssize_t) result.text.size(), 127);
    if (!text) raise_current();
    nb::object out = nb::steal(text);
    result.text.write((char *) PyUnicode_1BYTE_DATA(text));
    return out;
}

}  // namespace tavrik
