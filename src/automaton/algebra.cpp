// The automaton algebra: union, concatenation, closures, complement, intersection,
// reversal, and the word automata.
#include "automaton/util.hpp"

#include <map>

namespace TAVRIK_NS {
using namespace aut_detail;

namespace {

int set_update(PyObject *set, PyObject *items) {
    for (nb::handle x : nb::handle(items))
        if (PySet_Add(set, x.ptr()) < 0) return -1;
    return 0;
}

// Registers `state` itself (a fresh object of the automaton being built) unless its id is
// registered already.
void reg_own(Automaton &a, nb::handle state) {
    PyObject *id = as_state(state).id.ptr();
    int r = PyDict_Contains(a.states_by_id.ptr(), id);
    if (r < 0) raise_current();
    if (!r && PyDict_SetItem(a.states_by_id.ptr(), id, state.ptr()) < 0) raise_current();
}

// add_transition on a result under construction (its states are its own fresh objects).
void raw_trans(Automaton &a, nb::handle from, nb::handle to, nb::handle symbol) {
    int r = PySet_Contains(a.alphabet.ptr(), symbol.ptr());
    if (r < 0) raise_current();
    if (!r) raise_value("Symbol " + text_of(symbol.ptr()) + " must be in the alphabet");
    reg_own(a, from);
    reg_own(a, to);
    nb::object key = pair(as_state(from).id.ptr(), symbol.ptr());
    if (PyDict_SetItem(a.table().ptr(), key.ptr(), as_state(to).id.ptr()) < 0) raise_current();
    a.is_complete = PyDict_Size(a.table().ptr()) ==
                    PyDict_Size(a.states_by_id.ptr()) * PySet_Size(a.alphabet.ptr());
}

PyObject *eps_set(Automaton &a, PyObject *from_id) {
    PyObject *set = PyDict_GetItemWithError(a.epsilons.ptr(), from_id);
    if (!set) {
        if (PyErr_Occurred()) raise_current();
        nb::object s = nb::steal(PySet_New(nullptr));
        if (PyDict_SetItem(a.epsilons.ptr(), from_id, s.ptr()) < 0) raise_current();
        set = s.ptr();
    }
    return set;
}

void raw_eps(Automaton &a, nb::handle from, nb::handle to) {
    reg_own(a, from);
    reg_own(a, to);
    if (PySet_Add(eps_set(a, as_state(from).id.ptr()), as_state(to).id.ptr()) < 0) raise_current();
}

// Operand state id -> its copy in the result (keys borrowed from the operand's states).
struct CopyMap {
    StrIndex index;
    std::vector<nb::object> keys;  // the operand ids `index` refers to, held: host code may drop them
    std::vector<nb::object> copies;
    // copies whose id is known to be registered in the result (by this copy or by an
    // earlier state of the same id): the result only gains states while it is built
    std::vector<char> known;
    void put(PyObject *id, nb::object copy) {
        int32_t v = index.emplace(id, (int32_t) copies.size());
        if (v == (int32_t) copies.size()) {
            keys.push_back(nb::borrow(id));
            copies.push_back(std::move(copy));
            known.push_back(0);
        } else {
            copies[(size_t) v] = std::move(copy);
            known[(size_t) v] = 0;
        }
    }
    int32_t find(PyObject *id) const {
        if (!PyUnicode_Check(id)) return -1;
        return index.find(id);
    }
    PyObject *get(PyObject *id) const {
        int32_t v = find(id);
        return v < 0 ? nullptr : copies[(size_t) v].ptr();
    }
    // reg_own of the i-th copy
    void register_in(Automaton &a, int32_t i) {
        if (known[(size_t) i]) return;
        reg_own(a, copies[(size_t) i]);
        known[(size_t) i] = 1;
    }
};
using NameMap = std::unordered_map<std::string, nb::object>;

nb::handle lookup(const CopyMap &m, PyObject *id, const std::string &tag) {
    if (PyObject *c = m.get(id)) return c;
    if (tag.empty()) raise_key(id);
    nb::object k = pair(make_str(tag).ptr(), id);
    raise_key(k.ptr());
}

nb::handle lookup(const NameMap &m, PyObject *id) {
    if (PyUnicode_Check(id)) {
        auto it = m.find(std::string(utf8(id)));
        if (it != m.end()) return it->second;
    }
    raise_key(id);
}

// Epsilon target ids of one source in code-point order.
std::vector<PyObject *> sorted_targets(PyObject *set) {
    std::vector<std::pair<std::string, PyObject *>> ts;
    for (nb::handle t : nb::handle(set)) ts.emplace_back(text_of(t.ptr()), t.ptr());
    std::sort(ts.begin(), ts.end(), [](auto &x, auto &y) { return x.first < y.first; });
    std::vector<PyObject *> out;
    for (auto &t : ts) out.push_back(t.second);
    return out;
}

// The labelled transitions of `src` between the copies.
// (raw_trans for each entry, with the alphabet and registration checks remembered.)
void copy_transitions(Automaton &res, Automaton &src, CopyMap &m, const std::string &tag) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    nb::dict tbl = src.table();  // keep alive
    PyObject *out = res.table().ptr();
    std::vector<PyObject *> in_alphabet;  // symbol objects found in the result's alphabet
    bool any = false;
    while (PyDict_Next(tbl.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) < 2) raise_type("transition keys must be pairs");
        int32_t f = m.find(PyTuple_GET_ITEM(k, 0));
        if (f < 0) lookup(m, PyTuple_GET_ITEM(k, 0), tag);  // raises
        int32_t t = m.find(v);
        if (t < 0) lookup(m, v, tag);  // raises
        PyObject *sym = PyTuple_GET_ITEM(k, 1);
        if (std::find(in_alphabet.begin(), in_alphabet.end(), sym) == in_alphabet.end()) {
            int r = PySet_Contains(res.alphabet.ptr(), sym);
            if (r < 0) raise_current();
            if (!r) raise_value("Symbol " + text_of(sym) + " must be in the alphabet");
            in_alphabet.push_back(sym);
        }
        m.register_in(res, f);
        m.register_in(res, t);
        nb::object key = pair(as_state(m.copies[(size_t) f]).id.ptr(), sym);
        if (PyDict_SetItem(out, key.ptr(), as_state(m.copies[(size_t) t]).id.ptr()) < 0) raise_current();
        any = true;
    }
    if (any)
        res.is_complete = PyDict_Size(out) == PyDict_Size(res.states_by_id.ptr()) * PySet_Size(res.alphabet.ptr());
}

// The epsilon edges of `src` between the copies. With `keep_empty`, a source whose target
// set is empty still gets an (empty) entry, as the concatenation writes them.
void copy_epsilons(Automaton &res, Automaton &src, const CopyMap &m, const std::string &tag, bool keep_empty) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    nb::dict eps = src.epsilons;
    while (PyDict_Next(eps.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        nb::handle f = lookup(m, k, tag);
        if (keep_empty) {
            reg_own(res, f);
            eps_set(res, as_state(f).id.ptr());
        }
        for (PyObject *t : sorted_targets(v)) raw_eps(res, f, lookup(m, t, tag));
    }
}

// Accepting states (as read through `finals`) in code-point order of their ids.
std::vector<nb::object> sorted_finals(nb::handle aut) {
    nb::object fin = finals_of(aut);
    std::vector<std::pair<std::string, nb::object>> fs;
    for (nb::handle f : fin) {
        if (!is_state(f)) raise_cannot_convert(f, state_type());
        fs.emplace_back(text_of(as_state(f).id.ptr()), nb::borrow(f));
    }
    std::sort(fs.begin(), fs.end(), [](auto &x, auto &y) { return x.first < y.first; });
    std::vector<nb::object> out;
    for (auto &f : fs) out.push_back(std::move(f.second));
    return out;
}

// The structure of a value as text: a State by its id, flag and value, a set by its members
// sorted, a tuple member by member, anything else printed (which runs host code). Nested
// values are followed a few levels deep.
void structure_text(PyObject *o, std::string &out, int depth) {
    std::string t;
    if (is_state(o)) {
        State &st = as_state(o);
        nb::object id = st.id, value = st.value;
        t = "S(";
        t += text_of(id.ptr());
        t += st.is_accept ? ":1:" : ":0:";
        if (depth < 6) structure_text(value.ptr(), t, depth + 1);
        t += ')';
    } else if (PyAnySet_Check(o) || PyTuple_Check(o)) {
        bool set = PyAnySet_Check(o);
        std::vector<nb::object> items;
        for (nb::handle x : nb::handle(o)) items.push_back(nb::borrow(x));
        std::vector<std::string> parts;
        for (auto &x : items) {
            parts.emplace_back();
            structure_text(x.ptr(), parts.back(), depth + 1);
        }
        if (set) std::sort(parts.begin(), parts.end());
        t = set ? "{" : "(";
        for (auto &p : parts) {
            t += std::to_string(p.size());
            t += ':';
            t += p;
        }
        t += set ? '}' : ')';
    } else {
        t = text_of(o);
    }
    out += std::to_string(t.size());
    out += ':';
    out += t;
}

// A text that tells apart operands with equal identities: the printed values of their
// states in registration order, then their alphabets.
// Printing runs host code (a value's __str__), which may change the automaton: the states are
// taken first and held.
std::string value_signature(Automaton &a, std::string &detail) {
    std::vector<nb::object> states;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) states.push_back(nb::borrow(v));
    nb::object alphabet = a.alphabet;
    std::string s;
    for (auto &st : states) {
        std::string t = text_of(as_state(st).value.ptr());
        s += std::to_string(t.size());
        s += ':';
        s += t;
        structure_text(st.ptr(), detail, 0);
    }
    s += '|';
    for (auto &sym : sorted_alphabet(alphabet)) {
        std::string t = text_of(sym.ptr());
        s += std::to_string(t.size());
        s += ':';
        s += t;
    }
    return s;
}

struct Operand {
    nb::object aut;
    std::string id;
    std::string sig;
    // Values that print alike may still differ (the ids and flags of the States inside them):
    // their structure decides next, so that the order never falls back to the given order,
    // which for a host set of automata follows where they happen to lie in memory.
    std::string detail;
    size_t seq;
};

// Sorts operands by identity; equal identities by value signature, then by given order.
void order_operands(std::vector<Operand> &ops) {
    std::map<std::string, size_t> count;
    for (auto &o : ops) count[o.id]++;
    for (auto &o : ops)
        if (count[o.id] > 1) o.sig = value_signature(as_automaton(o.aut), o.detail);
    std::stable_sort(ops.begin(), ops.end(), [](const Operand &x, const Operand &y) {
        if (x.id != y.id) return x.id < y.id;
        if (x.sig != y.sig) return x.sig < y.sig;
        if (x.detail != y.detail) return x.detail < y.detail;
        return x.seq < y.seq;
    });
}


// ----- union, concatenation and closures on the native form ---------------------------------

// Builds a result of the copying operations (Recipe::Union): a new start state, then copies
// of operand states, registered in the order in which the host road registers them (a copy
// exists once an edge touches it), with transitions and epsilon edges in its insertion order.
struct CopyRecipe {
    Snap &r;
    UnionRecipe &u;  // r's recipe
    std::vector<std::vector<int32_t>> copy;  // per operand: state -> copy, -1 until registered
    std::vector<std::vector<int32_t>> sym;   // per operand: its symbols in the result's alphabet
    std::vector<char> accepting;             // per operand: copies keep the accepting flags

    CopyRecipe(Snap &r_, nb::object start_id, bool start_accept)
        : r(r_), u(r_.recipe.emplace<UnionRecipe>()) {
        r.kind = AutKind::NFA;
        r.start = 0;
        u.src.push_back({-1, 0});
        u.vals.push_back(std::move(start_id));  // the start state's value is its id
        r.accept.push_back(start_accept);
        r.is_complete = false;
    }
    Snap &operand(size_t k) { return snap_of(r.parents[k]); }
    void add_operand(std::string tag, bool plain, bool keep_accepting) {
        size_t k = copy.size();
        Snap &s = operand(k);
        u.tags.push_back(std::move(tag));
        u.plain.push_back(plain);
        copy.emplace_back(s.n(), -1);
        sym.push_back(symbol_positions(r.syms, s.syms));
        accepting.push_back(keep_accepting);
    }
    int32_t reg(size_t k, int32_t i) {
        int32_t &c = copy[k][(size_t) i];
        if (c < 0) {
            Snap &s = operand(k);
            c = (int32_t) u.src.size();
            u.src.push_back({(int32_t) k, i});
            r.accept.push_back(accepting[k] && s.accept[(size_t) i]);
            // a State host code may hold: its value is copied now, as it is now
            bool made = (size_t) i < s.objs.size() && s.objs[(size_t) i].is_valid();
            u.vals.push_back(made ? copy_value(as_state(s.objs[(size_t) i]).value) : nb::object());
        }
        return c;
    }
    void eps(int32_t from, int32_t to) { r.eps.push_back({from, to}); }
    // The operand's transitions in table order, then its epsilon edges by source in map
    // order, targets in code-point order of their ids.
    void edges(size_t k) {
        Snap &s = operand(k);
        for (auto &t : s.trans) {
            int32_t f = reg(k, t[0]), to = reg(k, t[2]);
            r.trans.push_back({f, sym[k][(size_t) t[1]], to});
        }
        if (s.eps.empty()) return;
        // targets grouped by source (counting); sources in order of their first edge
        size_t n = s.n();
        std::vector<int32_t> off(n + 1, 0), to(s.eps.size()), order;
        for (auto &e : s.eps) {
            if (off[(size_t) e.first + 1]++ == 0) order.push_back(e.first);
        }
        for (size_t i = 0; i < n; ++i) off[i + 1] += off[i];
        {
            std::vector<int32_t> fill(off.begin(), off.end() - 1);
            for (auto [f, t] : s.eps) to[(size_t) fill[(size_t) f]++] = t;
        }
        std::vector<int32_t> ts;
        for (int32_t f : order) {
            ts.assign(to.begin() + off[(size_t) f], to.begin() + off[(size_t) f + 1]);
            sort_by_id(s, ts, s.eps.size() > n);
            ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
            for (int32_t t : ts) {
                int32_t cf = reg(k, f), ct = reg(k, t);
                eps(cf, ct);
            }
        }
    }
    // The accepting states of operand k in code-point order of their ids.
    std::vector<int32_t> finals(size_t k) {
        Snap &s = operand(k);
        std::vector<int32_t> out;
        for (size_t i = 0; i < s.n(); ++i)
            if (s.accept[i]) out.push_back((int32_t) i);
        sort_by_id(s, out, false);
        return out;
    }
};

// The union on the native form; null when an operand must take the host road, or two operands
// have one identity (the host road orders those by their values).
nb::object union_pending(const std::vector<nb::object> &items) {
    struct Op {
        nb::object snap;
        std::string id;
        size_t seq;
    };
    std::vector<Op> ops;
    for (auto &a : items) {
        nb::object s = operand_snap(a);
        if (!s.is_valid()) return nb::object();
        ops.push_back({std::move(s), std::string(), ops.size()});
    }
    for (auto &o : ops) o.id = snap_identity(snap_of(o.snap));
    // the alphabet as the host road collects it: operands in the given order
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (auto &o : ops)
        if (set_update(alphabet.ptr(), snap_of(o.snap).alphabet_set.ptr()) < 0) raise_current();
    std::stable_sort(ops.begin(), ops.end(), [](const Op &x, const Op &y) { return x.id < y.id; });
    for (size_t i = 1; i < ops.size(); ++i)
        if (ops[i].id == ops[i - 1].id) return nb::object();
    std::string text = "UNION-";
    for (size_t i = 0; i < ops.size(); ++i) {
        if (i) text += '-';
        text += ops[i].id;  // already in code-point order
    }
    std::vector<nb::object> parents;
    for (auto &op : ops) parents.push_back(op.snap);
    nb::object o = derived_snap(parents);
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    r.syms = sorted_alphabet(alphabet);
    CopyRecipe b(r, digest_str(text), false);
    for (size_t k = 0; k < ops.size(); ++k) {
        b.add_operand(ops[k].id, false, true);
        b.eps(0, b.reg(k, snap_of(ops[k].snap).start));
        b.edges(k);
    }
    return pending_automaton(AutKind::NFA, std::move(o));
}

// The concatenation on the native form; null when an operand must take the host road.
nb::object concatenation_pending(nb::handle first, nb::handle second) {
    nb::object fs = operand_snap(first);
    if (!fs.is_valid()) return nb::object();
    nb::object ss = operand_snap(second);
    if (!ss.is_valid()) return nb::object();
    std::string A = snap_identity(snap_of(fs)), B = snap_identity(snap_of(ss));
    // the alphabet as the host road makes it: a copy of copies of the operands' alphabets
    nb::object fa = nb::steal(PySet_New(snap_of(fs).alphabet_set.ptr()));
    if (!fa.ptr()) raise_current();
    nb::object alphabet = nb::steal(PySet_New(fa.ptr()));
    nb::object sa = nb::steal(PySet_New(snap_of(ss).alphabet_set.ptr()));
    if (!alphabet.ptr() || !sa.ptr() || set_update(alphabet.ptr(), sa.ptr()) < 0) raise_current();
    nb::object o = derived_snap({fs, ss});
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    r.syms = sorted_alphabet(alphabet);
    CopyRecipe b(r, digest_str("CONCAT-" + A + "-" + B), false);
    b.add_operand("first-" + A, false, false);
    b.add_operand("second-" + B, false, true);
    b.eps(0, b.reg(0, snap_of(fs).start));
    b.edges(0);
    int32_t second_start = snap_of(ss).start;
    for (int32_t f : b.finals(0)) {
        int32_t cf = b.reg(0, f), ct = b.reg(1, second_start);
        b.eps(cf, ct);
    }
    b.edges(1);
    return pending_automaton(AutKind::NFA, std::move(o));
}

// A closure on the native form (type_ as automaton_closure); null when the operand must take
// the host road.
nb::object closure_pending(nb::handle automaton, long type_) {
    nb::object as = operand_snap(automaton);
    if (!as.is_valid()) return nb::object();
    Snap &s = snap_of(as);
    std::string S = snap_identity(s) + "-kleene-star";
    // the copies keep the operand's ids: one equal to the new start's would be that state
    for (auto &id : snap_ids(s))
        if (utf8(id.ptr()) == S) return nb::object();
    nb::object alphabet = nb::steal(PySet_New(s.alphabet_set.ptr()));
    if (!alphabet.ptr()) raise_current();
    nb::object o = derived_snap({as});
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    r.syms = sorted_alphabet(alphabet);
    CopyRecipe b(r, make_str(S), type_ == 0 || type_ == 2);
    b.add_operand(std::string(), true, true);
    b.edges(0);
    b.eps(0, b.reg(0, s.start));
    if (type_ != 2)
        for (int32_t f : b.finals(0)) b.eps(b.reg(0, f), 0);
    return pending_automaton(AutKind::NFA, std::move(o));
}

// The intersection on the native form (NFAs among the operands are made deterministic and
// minimal first); null when an operand must take the host road, or when two
// components have one identity.
nb::object intersection_pending(const std::vector<nb::object> &items) {
    std::vector<nb::object> snaps;
    std::vector<char> own;  // a private DFA made from an NFA: completed in place, not copied
    for (auto &a : items)
        if (!operand_snap(a).is_valid()) return nb::object();
    for (auto &a : items) {
        nb::object c = a;
        if (is_nfa(a)) c = minimize(to_deterministic(a), nb::handle());
        nb::object s = is_nfa(a) ? usable_snap(c) : operand_snap(c);
        if (!s.is_valid()) return nb::object();
        snaps.push_back(std::move(s));
        own.push_back(is_nfa(a));
    }
    // the alphabet as the general code collects it: operands in the given order
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (auto &o : snaps)
        if (set_update(alphabet.ptr(), snap_of(o).alphabet_set.ptr()) < 0) raise_current();
    std::vector<nb::object> syms = sorted_alphabet(alphabet);
    size_t K = syms.size();
    struct Comp {
        nb::object snap;
        std::string id;
        size_t seq;
        bool own;
    };
    std::vector<Comp> comps;
    for (size_t k = 0; k < snaps.size(); ++k)
        comps.push_back({snaps[k], snap_completed_identity(snap_of(snaps[k]), syms), k, (bool) own[k]});
    std::stable_sort(comps.begin(), comps.end(), [](const Comp &x, const Comp &y) { return x.id < y.id; });
    for (size_t i = 1; i < comps.size(); ++i)
        if (comps[i].id == comps[i - 1].id) return nb::object();
    size_t nc = comps.size();
    // dense transitions of each completed component (state n: the fault state)
    std::vector<std::vector<int32_t>> delta(nc);
    std::vector<std::vector<char>> acc(nc);
    std::vector<int32_t> starts(nc);
    for (size_t k = 0; k < nc; ++k) {
        Snap &s = snap_of(comps[k].snap);
        size_t n = s.n();
        std::vector<int32_t> sym = symbol_positions(syms, s.syms);
        delta[k].assign((n + 1) * K, (int32_t) n);
        for (auto &t : s.trans) delta[k][(size_t) t[0] * K + (size_t) sym[(size_t) t[1]]] = t[2];
        acc[k] = s.accept;
        acc[k].push_back(0);
        starts[k] = s.start;
    }
    std::vector<nb::object> parents;
    for (auto &c : comps) parents.push_back(c.snap);
    nb::object o = derived_snap(parents);
    Snap &r = snap_of(o);
    r.kind = AutKind::DFA;
    auto &pr = r.recipe.emplace<ProductRecipe>();
    r.alphabet_set = alphabet;
    r.syms = syms;
    r.start = 0;
    SeqIndex index;
    {
        std::vector<const std::vector<int32_t> *> deltas;
        std::vector<const std::vector<char> *> accepts;
        for (size_t k = 0; k < nc; ++k) {
            deltas.push_back(&delta[k]);
            accepts.push_back(&acc[k]);
        }
        fa::product(deltas, accepts, starts, K, index, r.accept, r.trans);  // complete components
    }
    pr.tuples = std::move(index.mem);
    for (size_t k = 0; k < nc; ++k) {
        Snap &s = snap_of(comps[k].snap);
        pr.tags.push_back(comps[k].id);
        pr.comp_n.push_back((int32_t) s.n());
        pr.comp_fault.push_back(nb::borrow(snap_fault_id(s)));
        pr.comp_own.push_back(comps[k].own);
        pr.members.emplace_back(s.n() + 1);
        if (comps[k].own) continue;
        // copies of States host code may hold are made now, from their values as they are now
        for (size_t i = 0; i < r.n(); ++i) {
            size_t q = (size_t) pr.tuples[i * nc + k];
            if (q < s.objs.size() && s.objs[q].is_valid() && !pr.members[k][q].is_valid())
                pr.members[k][q] = copy_state(s.objs[q]);
        }
    }
    r.is_complete = true;
    return pending_automaton(AutKind::DFA, std::move(o));
}

}  // namespace

nb::object create_from_list(AutKind kind, const std::vector<nb::object> &states, nb::handle table,
                            nb::handle start_id, nb::handle alphabet) {
    nb::object start;
    for (auto &s : states)
        if (PyUnicode_Compare(as_state(s).id.ptr(), start_id.ptr()) == 0) {
            start = s;
            break;
        }
    if (!start.is_valid())
        raise_value("A initial state is needed, not found any state with given id " + text_of(start_id.ptr()));
    nb::object o = kind == AutKind::DFA ? new_dfa(start_id, nb::none(), alphabet, as_state(start).is_accept)
                                        : new_nfa(start_id, nb::none(), alphabet, as_state(start).is_accept);
    Automaton &a = as_automaton(o);
    a.start_state = start;
    a.current_state = start;
    a.states_by_id = presized_dict(states.size());
    a.states_by_id[start_id] = start;
    for (auto &s : states)
        if (PyDict_SetItem(a.states_by_id.ptr(), as_state(s).id.ptr(), s.ptr()) < 0) raise_current();
    a.trans_func = nb::borrow(table);
    a.is_complete = PyDict_Size(a.table().ptr()) == (Py_ssize_t) states.size() * PySet_Size(a.alphabet.ptr());
    return o;
}

// ----- union ---------------------------------------------------------------------------------

nb::object automaton_union(nb::handle automatons) {
    GCPause gc_pause;
    if (automatons.is_none()) raise_type("'NoneType' object is not iterable");
    std::vector<nb::object> items;
    for (nb::handle a : automatons) {
        if (!is_automaton(a)) raise_cannot_convert(a, automaton_type());
        items.push_back(nb::borrow(a));
    }
    if (nb::object r = union_pending(items); r.is_valid()) return r;
    std::vector<Operand> ops;
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (nb::handle a : items) {
        Automaton &au = as_automaton(a);
        if (set_update(alphabet.ptr(), au.alphabet.ptr()) < 0) raise_current();
        ops.push_back({nb::borrow(a), automaton_identity(a), std::string(), std::string(), ops.size()});
    }
    order_operands(ops);
    std::vector<std::string> aut_ids;
    for (auto &o : ops) aut_ids.push_back(o.id);
    std::sort(aut_ids.begin(), aut_ids.end());
    std::string text = "UNION-";
    for (size_t i = 0; i < aut_ids.size(); ++i) {
        if (i) text += '-';
        text += aut_ids[i];
    }
    nb::object U = digest_str(text);
    nb::object res = new_nfa(U, U, alphabet, false);
    Automaton &r = as_automaton(res);
    // Copies: the j-th operand (j >= 1) with an identity already seen names its copies from
    // identity + "#" + j, so that no two operands share a state.
    std::vector<CopyMap> maps(ops.size());
    std::vector<std::string> tags(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
        size_t j = 0;
        while (j < i && ops[i - 1 - j].id == ops[i].id) ++j;
        tags[i] = j == 0 ? ops[i].id : ops[i].id + "#" + std::to_string(j);
        Automaton &a = as_automaton(ops[i].aut);
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
            State &s = as_state(v);
            std::string oid = text_of(s.id.ptr());
            nb::object cid = digest_str(tags[i] + "-" + oid);
            maps[i].put(s.id.ptr(), new_state(cid, copy_value(s.value), s.is_accept));
        }
    }
    for (size_t i = 0; i < ops.size(); ++i) {
        Automaton &a = as_automaton(ops[i].aut);
        raw_eps(r, r.start_state, lookup(maps[i], as_state(a.start_state).id.ptr(), ops[i].id));
        copy_transitions(r, a, maps[i], ops[i].id);
        copy_epsilons(r, a, maps[i], ops[i].id, false);
    }
    r.is_complete = false;
    return res;
}

// ----- concatenation -------------------------------------------------------------------------

nb::object automaton_concatenation(nb::handle first, nb::handle second) {
    GCPause gc_pause;
    if (nb::object r = concatenation_pending(first, second); r.is_valid()) return r;
    std::string A = automaton_identity(first);
    std::string B = automaton_identity(second);
    nb::object alphabet = nb::steal(PySet_New(alphabet_of(first).ptr()));
    if (!alphabet.ptr()) raise_current();
    if (set_update(alphabet.ptr(), alphabet_of(second).ptr()) < 0) raise_current();
    nb::object start_id = digest_str("CONCAT-" + A + "-" + B);
    nb::object res = new_nfa(start_id, start_id, alphabet, false);
    Automaton &r = as_automaton(res);
    Automaton &f = as_automaton(first);
    Automaton &s = as_automaton(second);
    CopyMap m1, m2;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(f.states_by_id.ptr(), &pos, &k, &v)) {
        State &st = as_state(v);
        std::string oid = text_of(st.id.ptr());
        m1.put(st.id.ptr(), new_state(digest_str("first-" + A + "-" + oid), copy_value(st.value), false));
    }
    pos = 0;
    while (PyDict_Next(s.states_by_id.ptr(), &pos, &k, &v)) {
        State &st = as_state(v);
        std::string oid = text_of(st.id.ptr());
        m2.put(st.id.ptr(), new_state(digest_str("second-" + B + "-" + oid), copy_value(st.value), st.is_accept));
    }
    raw_eps(r, r.start_state, lookup(m1, as_state(f.start_state).id.ptr(), ""));
    copy_transitions(r, f, m1, "");
    copy_epsilons(r, f, m1, "", true);
    nb::handle second_start = lookup(m2, as_state(s.start_state).id.ptr(), "");
    for (auto &fin : sorted_finals(first)) raw_eps(r, lookup(m1, as_state(fin).id.ptr(), ""), second_start);
    copy_transitions(r, s, m2, "");
    copy_epsilons(r, s, m2, "", true);
    r.is_complete = false;
    return res;
}

// ----- closures ------------------------------------------------------------------------------

nb::object automaton_closure(nb::handle automaton, long type_) {
    GCPause gc_pause;
    if (automaton.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'id'");
    if (nb::object r = closure_pending(automaton, type_); r.is_valid()) return r;
    std::string aut_id = automaton_identity(automaton);
    Automaton &a = as_automaton(automaton);
    CopyMap m;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        State &st = as_state(v);
        m.put(st.id.ptr(), new_state(st.id, copy_value(st.value), st.is_accept));
    }
    nb::object S = make_str(aut_id + "-kleene-star");
    nb::object res = new_nfa(S, S, a.alphabet, type_ == 0 || type_ == 2);
    Automaton &r = as_automaton(res);
    copy_transitions(r, a, m, "");
    copy_epsilons(r, a, m, "", false);
    raw_eps(r, r.start_state, lookup(m, as_state(a.start_state).id.ptr(), ""));
    if (type_ != 2)
        for (auto &fin : sorted_finals(automaton)) raw_eps(r, lookup(m, as_state(fin).id.ptr(), ""), r.start_state);
    r.is_complete = false;
    return res;
}

// ----- complement ----------------------------------------------------------------------------

nb::object dfa_complement(nb::handle automaton) {
    GCPause gc_pause;
    nb::object res = copy_dfa(automaton);
    Automaton &r = as_automaton(res);
    // Completeness is decided from the transitions: the flag may be stale.
    if (!truly_complete(r)) {
        r.is_complete = false;
        make_complete_impl(r);
    }
    r.is_complete = true;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(r.states_by_id.ptr(), &pos, &k, &v)) {
        State &s = as_state(v);
        s.is_accept = !s.is_accept;
    }
    return res;
}

nb::object nfa_complement(nb::handle automaton) {
    nb::object d = to_deterministic(automaton);
    nb::object m = minimize(d, nb::handle());
    return dfa_complement(m);
}

nb::object automaton_complement(nb::handle automaton) {
    if (is_dfa(automaton)) return dfa_complement(automaton);
    if (is_nfa(automaton)) return nfa_complement(automaton);
    raise_type("Unknown automaton type");
}

// ----- intersection --------------------------------------------------------------------------

namespace {

// One operand of an intersection, completed over the common alphabet: its states (in the
// registration order of the completed copy), their accepting flags, a dense transition
// table and the identity of the completed copy.
//
// A DFA operand is taken as it stands: copying it and completing the copy would make a
// State for every one of its states and a host entry for every transition, while the
// product reaches few of them. Its completed copy is instead described here (the same
// states, the same fault state, the same identity), and a copy of a state is made only
// when a product state takes it as a member. An operand whose containers hold anything
// that a completion would treat differently (keys that are not text, a start state that
// is not registered, ...) is copied and completed for real.
struct Component {
    std::string id, sig, detail;  // detail: as Operand::detail
    size_t seq = 0;
    nb::object aut;                  // the real completed automaton (real components)
    bool lazy = false;               // members are copies made on demand
    std::vector<nb::object> objs;    // the operand's states; null for the lazy fault state
    std::vector<nb::object> made;    // lazy copies by index
    std::vector<char> accept;
    std::vector<std::string_view> ids;
    std::vector<int32_t> delta;      // n x K
    int32_t start = 0;
    nb::object fault_id;             // lazy components

    size_t n() const { return objs.size(); }
    PyObject *member(size_t i) {
        if (!lazy) return objs[i].ptr();
        nb::object &m = made[i];
        if (!m.is_valid()) m = objs[i].is_valid() ? copy_state(objs[i]) : new_state(fault_id, make_str("FAULT"), false);
        return m.ptr();
    }
};

bool exact_str(PyObject *o) { return PyUnicode_CheckExact(o); }

// Whether copying the DFA raises (a registered value that is no State, an unregistered
// start): such an operand is copied at once, so that the error comes where it always did.
bool copy_would_fail(Automaton &a) {
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v))
        if (!is_state(v)) return true;
    if (!is_state(a.start_state)) return true;
    PyObject *s = PyDict_GetItemWithError(a.states_by_id.ptr(), as_state(a.start_state).id.ptr());
    if (!s && PyErr_Occurred()) PyErr_Clear();
    return !s;
}

// The completed copy of a DFA described without building it; false when the DFA holds
// something outside the common case (the caller then copies it for real).
bool describe_completed(Automaton &a, const std::vector<nb::object> &syms, const SymbolIndex &sym_index,
                        Component &out) {
    size_t K = syms.size();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    Py_ssize_t count = PyDict_Size(a.states_by_id.ptr());
    StrIndex index;
    index.reserve((size_t) count + 1);
    std::vector<PyObject *> reg;
    reg.reserve((size_t) count);
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        if (!exact_str(k) || !is_state(v)) return false;
        PyObject *id = as_state(v).id.ptr();
        if (!exact_str(id) || (id != k && PyUnicode_Compare(id, k) != 0)) return false;
        index.emplace(k, (int32_t) reg.size());
        reg.push_back(v);
    }
    if (!is_state(a.start_state)) return false;
    PyObject *sid = as_state(a.start_state).id.ptr();
    if (!exact_str(sid)) return false;
    int32_t s0 = index.find(sid);
    if (s0 < 0) return false;
    // The copy registers its start first, then the others in their order.
    size_t n = reg.size();
    std::vector<int32_t> pos_of(n);
    out.objs.clear();
    out.objs.push_back(nb::borrow(reg[(size_t) s0]));
    pos_of[(size_t) s0] = 0;
    for (size_t i = 0; i < n; ++i)
        if ((int32_t) i != s0) {
            pos_of[i] = (int32_t) out.objs.size();
            out.objs.push_back(nb::borrow(reg[i]));
        }
    out.delta.assign((n + 1) * K, -1);
    IdentityText it;
    PyObject *tbl = a.table().ptr();
    it.tr.spans.reserve((size_t) (n + 1) * K);
    pos = 0;
    while (PyDict_Next(tbl, &pos, &k, &v)) {
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) return false;
        PyObject *f = PyTuple_GET_ITEM(k, 0), *x = PyTuple_GET_ITEM(k, 1);
        if (!exact_str(f) || !exact_str(v)) return false;
        int32_t fi = index.find(f), ti = index.find(v);
        int32_t xi = sym_index.find(x);
        if (fi < 0 || ti < 0 || xi < 0) return false;
        out.delta[(size_t) pos_of[(size_t) fi] * K + (size_t) xi] = pos_of[(size_t) ti];
        it.transition(f, x, v);
    }
    // The fault state a completion adds, named as the completion names it.
    GroupNamer namer;
    namer.expect(n + 1);
    std::vector<std::string_view> views;
    views.reserve(n);
    for (PyObject *st : reg) {
        std::string_view id = utf8(as_state(st).id.ptr());
        views.push_back(id);
        namer.reserve(id);
    }
    sort_views(views);
    out.fault_id = make_str(namer.name(views, 0));
    out.objs.push_back(nb::object());
    size_t fault = n;
    out.accept.resize(n + 1);
    out.ids.resize(n + 1);
    it.st.spans.reserve(n + 1);
    for (size_t i = 0; i <= n; ++i) {
        PyObject *id = i < n ? as_state(out.objs[i]).id.ptr() : out.fault_id.ptr();
        out.accept[i] = i < n ? as_state(out.objs[i]).is_accept : false;
        out.ids[i] = utf8(id);
        it.state(id, out.accept[i]);
        for (size_t x = 0; x < K; ++x) {
            int32_t &d = out.delta[i * K + x];
            if (d >= 0) continue;
            d = (int32_t) fault;
            it.transition(id, syms[x].ptr(), out.fault_id.ptr());
        }
    }
    out.id = it.digest(sid);
    out.start = 0;
    out.lazy = true;
    out.made.resize(n + 1);
    return true;
}

// The value signature of a lazy component: that of its completed copy.
std::string lazy_signature(Component &c, const std::vector<nb::object> &syms, std::string &detail) {
    std::string s;
    for (size_t i = 0; i < c.n(); ++i) {
        nb::object st = c.objs[i];  // held: printing runs host code
        std::string t = st.is_valid() ? text_of(copy_value(as_state(st).value).ptr()) : std::string("FAULT");
        s += std::to_string(t.size());
        s += ':';
        s += t;
        if (!st.is_valid()) st = new_state(c.fault_id, make_str("FAULT"), false);
        structure_text(st.ptr(), detail, 0);
    }
    s += '|';
    for (auto &sym : syms) {
        std::string t = text_of(sym.ptr());
        s += std::to_string(t.size());
        s += ':';
        s += t;
    }
    return s;
}

}  // namespace

nb::object automaton_intersection(nb::handle automatons) {
    GCPause gc_pause;
    if (automatons.is_none() || PyObject_Length(automatons.ptr()) == 0) {
        if (PyErr_Occurred()) PyErr_Clear();
        raise_value("Intersection of empty set of automata is not defined.");
    }
    std::vector<nb::object> items;
    for (nb::handle a : automatons) items.push_back(nb::borrow(a));
    if (nb::object r = intersection_pending(items); r.is_valid()) return r;
    // Operands: DFAs are described later (once the common alphabet is known); NFAs are
    // made deterministic and minimal here, in the given order.
    std::vector<Component> comps;
    std::vector<nb::object> given;
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (nb::handle a : items) {
        if (!a.is_none() && !is_automaton(a)) raise_cannot_convert(a, automaton_type());
        nb::object c;
        if (!a.is_none() && is_dfa(a)) c = copy_would_fail(as_automaton(a)) ? copy_dfa(a) : nb::borrow(a);
        else if (!a.is_none() && is_nfa(a)) c = minimize(to_deterministic(a), nb::handle());
        else raise_type("Unknown automaton type");
        if (set_update(alphabet.ptr(), as_automaton(c).alphabet.ptr()) < 0) raise_current();
        comps.emplace_back();
        comps.back().seq = comps.size() - 1;
        given.push_back(nb::borrow(a));
        comps.back().aut = c;
        comps.back().lazy = c.is(a);  // provisional: not yet copied
    }
    std::vector<nb::object> syms = sorted_alphabet(alphabet);
    size_t K = syms.size();
    SymbolIndex sym_index(syms, false);
    for (size_t ci = 0; ci < comps.size(); ++ci) {
        Component &c = comps[ci];
        bool uncopied = c.lazy;
        c.lazy = false;
        if (uncopied && describe_completed(as_automaton(c.aut), syms, sym_index, c)) {
            c.aut = nb::object();
            continue;
        }
        c.objs.clear();
        c.delta.clear();
        if (uncopied) c.aut = copy_dfa(c.aut);
        Automaton &a = as_automaton(c.aut);
        a.alphabet = nb::steal(PySet_New(alphabet.ptr()));
        a.is_complete = false;
        make_complete_impl(a);
        c.id = identity_impl(a);
        // completion wrote its keys with the alphabet's own members, whatever their type
        Compact cc = build_compact(a, false, true, true);
        c.objs.clear();
        for (nb::handle st : cc.states) c.objs.push_back(nb::borrow(st));
        c.accept = cc.accept;
        c.start = cc.start;
        for (auto &st : c.objs) c.ids.push_back(utf8(as_state(st).id.ptr()));
        c.delta.assign(cc.n() * K, -1);
        for (size_t p = 0; p < cc.n(); ++p)
            for (int32_t j = cc.off[p]; j < cc.off[p + 1]; ++j) {
                int32_t t = cc.etgt[(size_t) j];
                if (t < 0) cc.raise_bad(t);
                c.delta[p * K + (size_t) cc.esym[(size_t) j]] = t;
            }
    }
    // Operands by identity; equal identities by value signature, then by given order.
    {
        std::map<std::string, size_t> count;
        for (auto &c : comps) count[c.id]++;
        for (auto &c : comps)
            if (count[c.id] > 1)
                c.sig = c.lazy ? lazy_signature(c, syms, c.detail) : value_signature(as_automaton(c.aut), c.detail);
        std::stable_sort(comps.begin(), comps.end(), [](const Component &x, const Component &y) {
            if (x.id != y.id) return x.id < y.id;
            if (x.sig != y.sig) return x.sig < y.sig;
            if (x.detail != y.detail) return x.detail < y.detail;
            return x.seq < y.seq;
        });
    }
    size_t n = comps.size();
    // The product on the native form; then its states and transitions as host objects, in
    // the order it made them.
    SeqIndex tuples;
    std::vector<char> product_accept;
    std::vector<fa::Edge> trans;
    {
        std::vector<const std::vector<int32_t> *> deltas;
        std::vector<const std::vector<char> *> accepts;
        std::vector<int32_t> start(n);
        for (size_t i = 0; i < n; ++i) {
            deltas.push_back(&comps[i].delta);
            accepts.push_back(&comps[i].accept);
            start[i] = comps[i].start;
        }
        try {
            fa::product(deltas, accepts, start, K, tuples, product_accept, trans);
        } catch (const fa::MissingEntry &m) {
            Component &c = comps[m.component];
            raise_key(pair(as_state(c.objs[(size_t) m.state]).id.ptr(), syms[(size_t) m.symbol].ptr()).ptr());
        }
    }
    std::vector<nb::object> states, ids;
    states.reserve(tuples.size());
    ids.reserve(tuples.size());
    GroupNamer namer;
    namer.expect(tuples.size());
    std::vector<std::string> parts;
    std::vector<std::string_view> views;
    for (size_t p = 0; p < tuples.size(); ++p) {
        parts.clear();
        nb::object value = nb::steal(PyTuple_New((Py_ssize_t) n));
        if (!value.ptr()) raise_current();
        for (size_t i = 0; i < n; ++i) {
            Component &c = comps[i];
            size_t q = (size_t) tuples.mem[p * n + i];
            std::string part;
            part.reserve(c.id.size() + 1 + c.ids[q].size());
            part += c.id;
            part += '-';
            part += c.ids[q];
            parts.push_back(std::move(part));
            PyTuple_SET_ITEM(value.ptr(), (Py_ssize_t) i, Py_NewRef(c.member(q)));
        }
        std::sort(parts.begin(), parts.end());
        views.assign(parts.begin(), parts.end());
        nb::object id = make_str(namer.name(views, (uint32_t) p));
        states.push_back(new_state(id, value, product_accept[p]));
        ids.push_back(std::move(id));
    }
    nb::object table = presized_table(trans.size());
    PyObject *tbl = nb::inst_ptr<Table>(table)->table.ptr();
    for (auto &t : trans) {
        nb::object key = pair(ids[(size_t) t[0]].ptr(), syms[(size_t) t[1]].ptr());
        if (PyDict_SetItem(tbl, key.ptr(), ids[(size_t) t[2]].ptr()) < 0) raise_current();
    }
    return create_from_list(AutKind::DFA, states, table, ids[0], alphabet);
}

// ----- reversal ------------------------------------------------------------------------------

nb::object automaton_reverse(nb::handle automaton) {
    GCPause gc_pause;
    Automaton &a = as_automaton(automaton);
    std::string start_id = text_of(as_state(a.start_state).id.ptr());
    NameMap m;
    std::unordered_set<std::string> used;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        State &st = as_state(v);
        std::string oid = text_of(st.id.ptr());
        m[oid] = new_state(st.id, copy_value(st.value), oid == start_id);
        used.insert(oid);
    }
    // labelled predecessors per (symbol, target), in order of first occurrence
    struct Pre {
        nb::object sym;
        std::string target;
        std::vector<std::string> preds;
    };
    std::vector<Pre> pre;
    std::unordered_map<std::string, size_t> pre_index;
    nb::dict tbl = a.table();
    pos = 0;
    while (PyDict_Next(tbl.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) < 2) raise_type("transition keys must be pairs");
        std::string p = text_of(PyTuple_GET_ITEM(k, 0));
        if (!m.count(p)) raise_key(PyTuple_GET_ITEM(k, 0));
        std::string t = text_of(v);
        if (!m.count(t)) raise_key(v);
        PyObject *sym = PyTuple_GET_ITEM(k, 1);
        std::string stext = (sym == Py_None ? std::string("\x01") : std::string("\x00", 1)) + text_of(sym);
        std::string key = std::to_string(stext.size()) + ":" + stext + t;
        auto [it, fresh] = pre_index.emplace(key, pre.size());
        if (fresh) pre.push_back({nb::borrow(sym), t, {}});
        auto &ps = pre[it->second].preds;
        if (std::find(ps.begin(), ps.end(), p) == ps.end()) ps.push_back(p);
    }
    std::vector<std::pair<std::string, std::vector<std::string>>> epre;
    std::unordered_map<std::string, size_t> epre_index;
    pos = 0;
    while (PyDict_Next(a.epsilons.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        std::string p = text_of(k);
        if (!m.count(p)) raise_key(k);
        for (PyObject *t0 : sorted_targets(v)) {
            std::string t = text_of(t0);
            if (!m.count(t)) raise_key(t0);
            auto [it, fresh] = epre_index.emplace(t, epre.size());
            if (fresh) epre.push_back({t, {}});
            auto &ps = epre[it->second].second;
            if (std::find(ps.begin(), ps.end(), p) == ps.end()) ps.push_back(p);
        }
    }
    std::string R = automaton_identity(automaton) + "-reverse";
    used.insert(R);
    nb::object Rs = make_str(R);
    nb::object res = new_nfa(Rs, Rs, a.alphabet, false);
    Automaton &r = as_automaton(res);
    for (auto &fin : sorted_finals(automaton)) raw_eps(r, r.start_state, lookup(m, as_state(fin).id.ptr()));
    for (auto &e : pre) {
        nb::handle T = m[e.target];
        std::sort(e.preds.begin(), e.preds.end());
        if (e.preds.size() == 1) {
            raw_trans(r, T, m[e.preds[0]], e.sym);
            continue;
        }
        // Temporary state "{t}-{symbol}-temp"; should that text be taken, "#k" goes before
        // "-temp" for the first free k.
        std::string base = e.target + "-" + text_of(e.sym.ptr());
        std::string tid = base + "-temp";
        for (size_t kk = 1; used.count(tid); ++kk) tid = base + "#" + std::to_string(kk) + "-temp";
        used.insert(tid);
        nb::object ts = make_str(tid);
        nb::object temp = new_state(ts, ts, false);
        raw_trans(r, T, temp, e.sym);
        for (auto &p : e.preds) raw_eps(r, temp, m[p]);
    }
    for (auto &e : epre) {
        std::sort(e.second.begin(), e.second.end());
        for (auto &p : e.second) raw_eps(r, m[e.first], m[p]);
    }
    return res;
}

// ----- word automata -------------------------------------------------------------------------

namespace {

// The automaton of one word, on the native form: a chain of states "start", "0-c", "1-d", ...
// (position and character) over the word's characters; the last state accepts.
nb::object word_automaton(nb::handle word, nb::handle value, bool with_value, bool only_finals) {
    GCPause gc_pause;
    if (word.is_none()) raise_type("'NoneType' object is not iterable");
    Py_ssize_t n = PyUnicode_GET_LENGTH(word.ptr());
    nb::object alphabet = nb::steal(PySet_New(word.ptr()));
    if (!alphabet.ptr()) raise_current();
    nb::object o = new_snap();
    Snap &s = snap_of(o);
    s.kind = AutKind::DFA;
    auto &given = s.recipe.emplace<GivenRecipe>();
    s.alphabet_set = alphabet;
    s.syms = sorted_alphabet(alphabet);
    s.start = 0;
    nb::object start_text = make_str("start");
    // The automaton of the empty word accepts exactly the empty word: its start state is
    // its accepting state (and carries the value as such).
    nb::handle start_value = start_text;
    if (with_value && (!only_finals || n == 0)) start_value = value;
    s.ids.push_back(start_text);
    given.vals.push_back(copy_value(start_value));
    s.accept.push_back(n == 0);
    StrIndex sym_index;
    for (size_t x = 0; x < s.syms.size(); ++x) sym_index.emplace(s.syms[x].ptr(), (int32_t) x);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object ch = nb::steal(PyUnicode_Substring(word.ptr(), i, i + 1));
        if (!ch.ptr()) raise_current();
        nb::object id = make_str(std::to_string(i) + "-" + std::string(utf8(ch.ptr())));
        s.ids.push_back(id);
        given.vals.push_back(with_value && !(only_finals && i < n - 1) ? copy_value(value) : id);
        s.accept.push_back(i == n - 1);
        s.trans.push_back({(int32_t) i, sym_index.find(ch.ptr()), (int32_t) i + 1});
    }
    s.is_complete = false;
    return pending_automaton(AutKind::DFA, std::move(o));
}

std::vector<nb::object> word_list(nb::handle words) {
    if (words.is_none()) raise_type("'NoneType' object is not iterable");
    nb::list l = nb::borrow<nb::list>(words);
    std::vector<nb::object> out;
    for (size_t i = 0; i < l.size(); ++i) {
        nb::handle w = l[i];
        if (!PyUnicode_Check(w.ptr())) raise_expected("str", w);
        out.push_back(nb::borrow(w));
    }
    return out;
}

}  // namespace

nb::object get_word_automaton(nb::handle word) { return word_automaton(word, nb::none(), false, false); }

nb::object get_word_automaton_with_value(nb::handle word, nb::handle value, bool only_finals) {
    return word_automaton(word, value, true, only_finals);
}

nb::object get_words_automaton(nb::handle words) {
    nb::list dfas;
    for (auto &w : word_list(words)) dfas.append(get_word_automaton(w));
    return automaton_union(dfas);
}

nb::object get_words_automaton_with_value(nb::handle words, nb::handle value, bool only_finals) {
    nb::list dfas;
    for (auto &w : word_list(words)) dfas.append(get_word_automaton_with_value(w, value, only_finals));
    nb::object res = automaton_union(dfas);
    if (!only_finals) as_state(as_automaton(res).start_state).value = nb::borrow(value);
    return res;
}

}  // namespace tavrik
