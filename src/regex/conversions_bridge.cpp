// Host side of the conversions: host grammar / automaton -> compact form -> host result.
#include "regex/conversions_bridge.hpp"

#include "automaton/automaton.hpp"
#include "automaton/lazy.hpp"
#include "common/symbol.hpp"
#include "common/table.hpp"
#include "grammar/grammar.hpp"
#include "regex/brennic.hpp"
#include "regex/conversions.hpp"

#include <algorithm>
#include <unordered_map>

namespace TAVRIK_NS {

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
// cannot read (the grammar is not regular in its direction) refuses the grammar.
conv::RegularGrammar read_grammar(Grammar &g, bool right) {
    conv::RegularGrammar r;
    const size_t count = (size_t) g.symbol_count();
    std::vector<int32_t> nt_of(count, -1);   // grammar symbol id -> non-terminal index
    std::vector<int32_t> sym_id(count, -1);  // grammar symbol id -> terminal text index
    for (int id : g.non_terminal_ids()) {
        nt_of[(size_t) id] = (int32_t) r.nonterminals.size();
        const Symbol &s = g.symbol(id);
        r.nonterminals.push_back(s.has_text ? s.text : std::string());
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
            r.symbols.push_back(s.has_text ? s.text : std::string());
            r.sym_has_text.push_back(s.has_text ? 1 : 0);
            r.in_alphabet.push_back(0);
        }
        return cached = it->second;
    };
    for (int id : g.terminal_ids()) {
        const Symbol &s = g.symbol(id);
        if (s.epsilon || s == end) continue;
        r.in_alphabet[(size_t) symbol_index(id)] = 1;
    }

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
            return symbol_index(id);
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

nb::object build_regular_automaton(nb::handle gh, bool right) {
    Grammar &g = as_grammar(gh);
    conv::RegularGrammar rg = read_grammar(g, right);
    conv::RgError err;
    conv::NfaResult nfa = right ? conv::build_right_regular(rg, err) : conv::build_left_regular(rg, err);
    switch (err.kind) {
    case conv::RgError::None:
        break;
    case conv::RgError::NotInAlphabet: {
        std::string text = rg.sym_has_text[(size_t) err.sym] ? rg.symbols[(size_t) err.sym] : "None";
        raise_value("Symbol " + text + " must be in the alphabet");
    }
    case conv::RgError::NonTerminalNoText:
        raise_arg_type("id", "str", nb::none());
    case conv::RgError::SymbolNoText:
        raise_type("can only concatenate str (not \"NoneType\") to str");
    }

    // The alphabet set as the host construction fills it (its iteration order is the result's),
    // and each symbol's position in code-point order (texts by their UTF-8 bytes, None after
    // them), the order in which the automaton numbers its symbols.
    nb::object alphabet = new_set();
    std::vector<int32_t> in_set;
    for (size_t i = 0; i < rg.symbols.size(); ++i) {
        if (!rg.in_alphabet[i]) continue;
        set_add(alphabet, rg.sym_has_text[i] ? nb::object(make_str(rg.symbols[i])) : nb::none());
        in_set.push_back((int32_t) i);
    }
    std::sort(in_set.begin(), in_set.end(), [&](int32_t x, int32_t y) {
        const uint8_t tx = rg.sym_has_text[(size_t) x], ty = rg.sym_has_text[(size_t) y];
        if (tx != ty) return tx > ty;
        return rg.symbols[(size_t) x] < rg.symbols[(size_t) y];
    });
    std::vector<int32_t> position(rg.symbols.size(), -1);
    for (size_t k = 0; k < in_set.size(); ++k) position[(size_t) in_set[k]] = (int32_t) k;

    // The NFA handed over natively, in the construction's orders; subset construction and
    // minimisation read it without host containers.
    for (auto &e : nfa.transitions) e[1] = position[(size_t) e[1]];
    nb::object result = pending_given_nfa(std::move(nfa.names), std::move(nfa.accept), std::move(nfa.transitions),
                                          std::move(nfa.epsilons), std::move(alphabet), 0);
    // A grammar of a few dozen productions can need exponentially many deterministic states:
    // refused at the bound a regular expression has.
    static const StateBound bound{(size_t) regex::kMaxStates, "a regular grammar must not need more than " +
                                                                  std::to_string(regex::kMaxStates) + " states"};
    nb::object dfa = to_deterministic(result, &bound);
    return minimize(dfa, nb::handle());
}

// ---------------------------------------------------------------------------------------------
// Reading automata
// ---------------------------------------------------------------------------------------------

// An automaton in compact form, with the host objects of its ids and symbols.
struct HostAutomaton {
    conv::CompactAutomaton c;
    std::vector<nb::object> ids;     // per id index: the id text
    std::vector<nb::object> values;  // per known state: its value
    std::vector<nb::object> syms;    // per symbol index
    nb::object alphabet;
};

// Reads the fields of `aut` (the states map, start state, transition map, epsilon map and
// alphabet). Ids that no state has are numbered after the states (an inconsistent
// automaton); an id that is not a text raises KeyError at once. The alphabet test of an
// odd (non-text) symbol may run its host __eq__.
HostAutomaton read_automaton(nb::handle aut) {
    Automaton &a = as_automaton(aut);
    HostAutomaton h;
    conv::CompactAutomaton &c = h.c;
    h.alphabet = a.alphabet;
    nb::dict states = a.states_by_id;
    nb::object start = a.start_state;
    nb::dict table = a.table();
    nb::dict epsilons = a.epsilons;

    std::unordered_map<std::string_view, int32_t> index;
    index.reserve((size_t) PyDict_Size(states.ptr()) * 2);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    const Py_ssize_t n = PyDict_Size(states.ptr());
    c.names.reserve((size_t) n);
    h.ids.reserve((size_t) n);
    while (PyDict_Next(states.ptr(), &pos, &k, &v)) {
        if (!PyUnicode_Check(k)) raise_key_of(k);
        const State &s = as_state(v);
        h.ids.push_back(nb::borrow(k));
        h.values.push_back(s.value);
        c.names.push_back(utf8(k));
        c.accept.push_back(s.is_accept ? 1 : 0);
    }
    c.known = c.names.size();
    for (size_t i = 0; i < c.known; ++i) index.emplace(c.names[i], (int32_t) i);
    auto id_index = [&](PyObject *id) -> int32_t {
        if (!PyUnicode_Check(id)) raise_key_of(id);
        std::string_view text = utf8(id);
        auto it = index.find(text);
        if (it != index.end()) return it->second;
        // an id that no state has: numbered after the states
        const int32_t i = (int32_t) c.names.size();
        h.ids.push_back(nb::borrow(id));
        c.names.push_back(text);
        index.emplace(text, i);
        return i;
    };
    c.start = id_index(as_state(start).id.ptr());

    std::unordered_map<std::string_view, int32_t> sym_index;
    auto symbol = [&](PyObject *sym) -> int32_t {
        if (PyUnicode_Check(sym)) {
            auto it = sym_index.find(utf8(sym));
            if (it != sym_index.end()) return it->second;
        }
        const int32_t i = (int32_t) c.symbols.size();
        int r = PySet_Contains(h.alphabet.ptr(), sym);
        if (r < 0) raise_current();
        h.syms.push_back(nb::borrow(sym));
        c.in_alphabet.push_back(r ? 1 : 0);
        const bool text = PyUnicode_Check(sym);
        c.sym_is_text.push_back(text ? 1 : 0);
        c.symbols.push_back(text ? utf8(sym) : std::string_view());
        if (text) sym_index.emplace(utf8(h.syms.back()), i);
        return i;
    };

    pos = 0;
    c.transitions.reserve((size_t) PyDict_Size(table.ptr()));
    std::vector<std::pair<nb::object, nb::object>> raw;  // (key, target), kept alive
    raw.reserve((size_t) PyDict_Size(table.ptr()));
    while (PyDict_Next(table.ptr(), &pos, &k, &v)) raw.emplace_back(nb::borrow(k), nb::borrow(v));
    for (auto &[key, target] : raw) {
        if (!PyTuple_Check(key.ptr()) || PyTuple_GET_SIZE(key.ptr()) != 2) raise_key_of(key);
        const int32_t from = id_index(PyTuple_GET_ITEM(key.ptr(), 0));
        const int32_t sym = symbol(PyTuple_GET_ITEM(key.ptr(), 1));
        c.transitions.push_back({from, sym, id_index(target.ptr())});
    }

    pos = 0;
    std::vector<std::pair<nb::object, nb::object>> eps;
    while (PyDict_Next(epsilons.ptr(), &pos, &k, &v)) eps.emplace_back(nb::borrow(k), nb::borrow(v));
    for (auto &[from_id, targets] : eps) {
        std::vector<int32_t> t;
        const int32_t from = id_index(from_id.ptr());
        for (nb::handle x : targets) t.push_back(id_index(x.ptr()));
        c.epsilons.emplace_back(from, std::move(t));
    }
    conv::sort_epsilon_targets(c);
    return h;
}

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression
// ---------------------------------------------------------------------------------------------

// Reachability, then a consistent automaton (no id that no state has).
void check_readable(const HostAutomaton &h) {
    if (!conv::all_reachable(h.c)) raise_value("unreachables states detected");
    const int32_t unknown = conv::first_unknown(h.c);
    if (unknown >= 0) raise_key_of(h.ids[(size_t) unknown]);
}

[[noreturn]] void raise_bad_symbol(nb::handle sym) {
    nb::object r = nb::steal(PyObject_Repr(sym.ptr()));
    if (!r.is_valid()) raise_current();
    raise_value("Symbol " + std::string(utf8(r)) + " can not be written in a regular expression");
}

conv::Normalized normalized_of(const HostAutomaton &h) {
    conv::NormalizeError err;
    conv::Normalized r = conv::normalize(h.c, err);
    if (err.kind == conv::NormalizeError::NoFinalState) raise_value("Automaton must have at least one final state");
    if (err.kind == conv::NormalizeError::NotInAlphabet)
        raise_value("Symbol " + printed(h.syms[(size_t) err.sym]) + " must be in the alphabet");
    return r;
}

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
    HostAutomaton h = read_automaton(automaton);
    const conv::CompactAutomaton &c = h.c;
    if ((size_t) c.start >= c.known) raise_key_of(h.ids[(size_t) c.start]);
    // The lookups the productions make, in their order (head, terminal, target): an id that
    // no state has, or a symbol outside the alphabet, is a KeyError.
    for (const auto &e : c.transitions) {
        if ((size_t) e.from >= c.known) raise_key_of(h.ids[(size_t) e.from]);
        if (!c.in_alphabet[(size_t) e.sym]) raise_key_of(h.syms[(size_t) e.sym]);
        if ((size_t) e.to >= c.known) raise_key_of(h.ids[(size_t) e.to]);
    }
    for (const auto &[from, targets] : c.epsilons) {
        if (targets.empty()) continue;
        if ((size_t) from >= c.known) raise_key_of(h.ids[(size_t) from]);
        for (int32_t t : targets)
            if ((size_t) t >= c.known) raise_key_of(h.ids[(size_t) t]);
    }

    // Non-terminals per state, terminals per symbol: made once, when first used.
    std::vector<nb::object> nts(c.known), terms(c.symbols.size());
    auto nt = [&](int32_t s) -> nb::handle {
        if (!nts[(size_t) s].is_valid())
            nts[(size_t) s] = make_symbol(Symbol(std::string_view(conv::nonterminal_name(c, s)), false, false));
        return nts[(size_t) s];
    };
    auto term = [&](int32_t s) -> nb::handle {
        if (!terms[(size_t) s].is_valid()) {
            if (!c.sym_is_text[(size_t) s]) raise_arg_type("symbol", "str", h.syms[(size_t) s]);
            terms[(size_t) s] = make_symbol(Symbol(std::string_view(c.symbols[(size_t) s]), true, false));
        }
        return terms[(size_t) s];
    };
    nb::object epsilon = make_symbol(Symbol(std::string_view("epsilon"), true, true));
    nb::object result = new_grammar(nt(c.start), make_str(std::string_view("\0", 1)));
    Grammar &g = as_grammar(result);
    conv::GrammarResult r = conv::grammar_of(c);
    for (const auto &p : r.productions) {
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
    HostAutomaton h = read_automaton(automaton);
    check_readable(h);
    return conv::normalized_shape(h.c);
}

nb::object regex_normalize(nb::handle automaton) {
    HostAutomaton h = read_automaton(automaton);
    if (conv::first_unknown(h.c) >= 0) raise_key_of(h.ids[(size_t) conv::first_unknown(h.c)]);
    conv::Normalized norm = normalized_of(h);
    const conv::CompactAutomaton &n = norm.aut;
    std::vector<nb::object> ids;
    ids.reserve(n.names.size());
    nb::list states;
    for (size_t i = 0; i < n.names.size(); ++i) {
        const int32_t o = norm.origin[i];
        ids.push_back(o >= 0 ? h.ids[(size_t) o] : nb::object(make_str(n.names[i])));
        nb::object value = o >= 0 ? copy_value(h.values[(size_t) o]) : ids.back();
        states.append(new_state(ids.back(), value, n.accept[i] != 0));
    }
    nb::object table = new_table();
    nb::dict &map = nb::inst_ptr<Table>(table)->table;
    for (const auto &e : n.transitions)
        dict_set(map, tuple2(ids[(size_t) e.from], h.syms[(size_t) e.sym]), ids[(size_t) e.to]);
    nb::dict epsilons;
    for (const auto &[from, targets] : n.epsilons) {
        nb::object set = new_set();
        for (int32_t t : targets) set_add(set, ids[(size_t) t]);
        dict_set(epsilons, ids[(size_t) from], set);
    }
    return create_nfa(states, table, epsilons, ids[(size_t) n.start], h.alphabet);
}

nb::object regex_build_tags(nb::handle automaton) {
    HostAutomaton h = read_automaton(automaton);
    int32_t bad = -1;
    conv::Tags t = conv::initial_tags(h.c, bad);
    if (bad >= 0) raise_bad_symbol(h.syms[(size_t) bad]);
    nb::dict tags;
    for (size_t i = 0; i < t.keys.size(); ++i)
        dict_set(tags, tuple2(h.ids[(size_t) t.keys[i].first], h.ids[(size_t) t.keys[i].second]),
                 make_str(t.texts[i]));
    nb::list eps;
    for (const auto &[from, targets] : h.c.epsilons)
        for (int32_t x : targets) eps.append(tuple2(h.ids[(size_t) from], h.ids[(size_t) x]));
    return tuple2(tags, eps);
}

nb::object regex_predecessors_and_successors(nb::handle automaton) {
    HostAutomaton h = read_automaton(automaton);
    conv::Adjacency adj = conv::adjacency_of(h.c);
    auto build = [&](const std::vector<int32_t> &keys, const std::vector<std::vector<int32_t>> &lists) {
        nb::dict d;
        for (int32_t k : keys) {
            nb::object set = new_set();
            for (int32_t x : lists[(size_t) k]) set_add(set, h.ids[(size_t) x]);
            dict_set(d, h.ids[(size_t) k], set);
        }
        return d;
    };
    nb::dict pred = build(adj.pred_keys, adj.pred);
    nb::dict succ = build(adj.succ_keys, adj.succ);
    return tuple2(pred, succ);
}

nb::object regex_get_regex(nb::handle automaton) {
    HostAutomaton h = read_automaton(automaton);
    check_readable(h);
    conv::RegexResult r;
    if (conv::normalized_shape(h.c)) {
        r = conv::eliminate(h.c);
    } else {
        conv::Normalized norm = normalized_of(h);
        r = conv::eliminate(norm.aut);
    }
    if (r.kind == conv::RegexResult::BadSymbol) raise_bad_symbol(h.syms[(size_t) r.sym]);
    if (r.kind == conv::RegexResult::EmptyLanguage) raise_value("the given automaton is empty");
    const uint64_t size = r.text.size();
    if (size > (uint64_t) PY_SSIZE_T_MAX) raise_empty(PyExc_MemoryError);
    PyObject *text = PyUnicode_New((Py_ssize_t) size, 127);
    if (!text) raise_current();
    nb::object result = nb::steal(text);
    r.text.write((char *) PyUnicode_1BYTE_DATA(text));
    return result;
}

}  // namespace tavrik
