// The automaton algebra: union, concatenation, closures, complement, intersection,
// reversal, and the word automata.
#include "automaton/sorted_union.hpp"
#include "automaton/util.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <type_traits>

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

using NameMap = std::unordered_map<std::string, nb::object>;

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
    // which identities repeat: the identities sorted once (no map of texts per call)
    std::vector<size_t> order(ops.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return ops[x].id < ops[y].id; });
    std::vector<char> repeated(ops.size(), 0);
    bool any = false;
    for (size_t i = 1; i < order.size(); ++i)
        if (ops[order[i]].id == ops[order[i - 1]].id) {
            repeated[order[i]] = repeated[order[i - 1]] = 1;
            any = true;
        }
    if (any) {
        // the values printed in the given order (printing runs host code)
        for (size_t i = 0; i < ops.size(); ++i)
            if (repeated[i]) ops[i].sig = value_signature(as_automaton(ops[i].aut), ops[i].detail);
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const Operand &x = ops[a], &y = ops[b];
            if (x.id != y.id) return x.id < y.id;
            if (x.sig != y.sig) return x.sig < y.sig;
            if (x.detail != y.detail) return x.detail < y.detail;
            return x.seq < y.seq;
        });
    }
    std::vector<Operand> sorted;
    sorted.reserve(ops.size());
    for (size_t i : order) sorted.push_back(std::move(ops[i]));
    ops = std::move(sorted);
}


// ----- union, concatenation and closures ----------------------------------------------------
//
// One construction for the three copying operations, on the native form of their operands
// (copy_operand_snap: a result held natively, or the containers of any automaton read once
// per change). The result is a new start state plus copies of operand states, registered in
// the order an eager construction registers them (a copy exists once an edge touches it),
// with transitions and epsilon edges in its insertion order. Everything that runs host code
// (identities read through `id`, alphabets and finals through their overrides, printing the
// values of operands with equal identities, reading containers) happens before the recipe
// holds any index into an operand; the operands' Snaps are held and never change.

// A missing state as the copying operations report it: (tag, id) for a union, the id alone
// otherwise.
[[noreturn]] void raise_missing(PyObject *id, const std::string &tag) {
    if (tag.empty()) raise_key(id);
    nb::object k = pair(make_str(tag).ptr(), id);
    raise_key(k.ptr());
}

[[noreturn]] void raise_fault(const HostRecipe &h, const std::string &tag) {
    if (h.error) throw nb::python_error(*h.error);
    raise_missing(h.key.ptr(), tag);
}

// The identity of an operand (dispatching: a host subclass answers through `id`); the
// containers of an exact automaton are read once per change and named from that read.
std::string operand_identity(nb::handle a) {
    if (Snap *p = pending_snap(a)) {
        nb::object keep = ptr<Automaton>(a)->snap;
        if (p->n() > 0) return snap_identity(snap_of(keep));
    }
    if (!is_exact_automaton(a)) return automaton_identity(a);
    if (quiet_automaton(a))
        if (nb::object read = operand_snap(a); read.is_valid()) return snap_identity(snap_of(read));
    return identity_impl(as_automaton(a));
}

// The alphabet of an operand as a host set to read members from, without building it.
nb::handle operand_alphabet(nb::handle a) {
    if (Snap *p = pending_snap(a)) return p->alphabet_set;
    return as_automaton(a).alphabet;
}

// A vector of trivially copyable items kept inline up to N items: the copying operations
// mostly copy automata of a handful of states, whose working arrays then cost no allocation.
template <class T, size_t N>
class SmallBuf {
    static_assert(std::is_trivially_copyable_v<T>);
    T inline_[N];
    std::unique_ptr<T[]> heap_;
    T *p_ = inline_;
    size_t n_ = 0, cap_ = N;

public:
    SmallBuf() = default;
    SmallBuf(const SmallBuf &) = delete;
    SmallBuf &operator=(const SmallBuf &) = delete;
    void reserve(size_t n) {
        if (n <= cap_) return;
        std::unique_ptr<T[]> h(new T[n]);
        std::copy(p_, p_ + n_, h.get());
        heap_ = std::move(h);
        p_ = heap_.get();
        cap_ = n;
    }
    void resize(size_t n, const T &v) {
        if (n > cap_) reserve(std::max(n, 2 * cap_));
        for (size_t i = n_; i < n; ++i) p_[i] = v;
        n_ = n;
    }
    void push_back(const T &v) {
        if (n_ == cap_) reserve(2 * cap_);
        p_[n_++] = v;
    }
    size_t size() const { return n_; }
    T *data() { return p_; }
    T &operator[](size_t i) { return p_[i]; }
    const T &operator[](size_t i) const { return p_[i]; }
};

struct CopyRecipe {
    Snap &r;
    UnionRecipe &u;                          // r's recipe
    struct Copied {
        size_t copy_at;             // where its states' copies start in copy_
        size_t sym_at;              // where its symbols' positions start in sym_
        bool accepting;             // copies keep the accepting flags
        size_t err_tag;             // its KeyErrors' tag, a prefix of its tag
        int32_t merged;             // its state whose copy is the new start, or -1
        Snap *snap;                 // the operand (held by r)
    };
    SmallBuf<Copied, 4> ops_;       // per operand
    // Per operand state, its copy (-1 until registered); per operand symbol, its position in
    // the result's alphabet (-1: none). One block each for all operands.
    SmallBuf<int32_t, 64> copy_;
    SmallBuf<int32_t, 16> sym_;
    // Epsilon entries without a target (a copied empty set): (position in r.eps, state).
    std::vector<std::pair<size_t, int32_t>> empty_eps;

    // `r_` holds its operands (its parents) already: room is made at once for everything the
    // copying can add (every operand state copied once, every edge once, and at most an
    // epsilon edge per operand state and one more besides), so that nothing grows in steps.
    CopyRecipe(Snap &r_, nb::object start_id, bool start_accept)
        : r(r_), u(r_.recipe.emplace<UnionRecipe>()) {
        size_t ops = r.parents.size();
        size_t n = 1, t = 0, e = 1, syms = 0;
        for (size_t k = 0; k < ops; ++k) {
            Snap &s = operand(k);
            n += s.n();
            syms += s.syms.size();
            t += s.trans.size();
            e += s.eps.size() + s.n();
        }
        copy_.resize(n - 1, -1);
        sym_.reserve(syms);
        r.accept.reserve(n);
        u.src.reserve(n);
        u.vals.reserve(n);
        r.trans.reserve(t);
        r.eps.reserve(e);
        ops_.reserve(ops);
        u.tags.reserve(ops);
        u.plain.reserve(ops);
        r.kind = AutKind::NFA;
        r.start = 0;
        u.src.push_back({-1, 0});
        u.vals.push_back(std::move(start_id));  // the start state's value is its id
        r.accept.push_back(start_accept);
        r.is_complete = false;
    }
    // The operands' Snaps, held by r (found once: copying a state asks for its operand)
    Snap &operand(size_t k) { return k < ops_.size() ? *ops_[k].snap : snap_of(r.parents[k]); }
    HostRecipe *host(size_t k) { return std::get_if<HostRecipe>(&operand(k).recipe); }

    // The position in the result's alphabet of each symbol of `s` (its alphabet, then the
    // symbols of its transitions outside it), as the result's alphabet set finds it; -1 for
    // none; appended to sym_. Finding a member that is not a text may run its hash and equality.
    void positions(Snap &s) {
        const std::vector<nb::object> &all = r.syms;
        std::vector<nb::object> with_foreign;
        const std::vector<nb::object> *symbols = &s.syms;
        if (auto *h = std::get_if<HostRecipe>(&s.recipe); h && !h->foreign.empty()) {
            with_foreign = s.syms;
            for (auto &x : h->foreign) with_foreign.push_back(x);
            symbols = &with_foreign;
        }
        const std::vector<nb::object> &mine = *symbols;
        size_t at = sym_.size();
        sym_.resize(at + mine.size(), -1);
        int32_t *pos = sym_.data() + at;
        // the common case: the same members (the very objects) in the same order
        if (all.size() == mine.size()) {
            size_t i = 0;
            while (i < all.size() && all[i].ptr() == mine[i].ptr()) ++i;
            if (i == all.size()) {
                for (size_t x = 0; x < mine.size(); ++x) pos[x] = (int32_t) x;
                return;
            }
        }
        std::unordered_map<std::string_view, int32_t> texts;
        int32_t none = -1;
        std::vector<int32_t> others;
        auto index_all = [&] {
            if (!texts.empty() || none >= 0 || !others.empty()) return;
            for (size_t y = 0; y < all.size(); ++y) {
                PyObject *a = all[y].ptr();
                if (PyUnicode_CheckExact(a)) texts.emplace(utf8(a), (int32_t) y);
                else if (a == Py_None) none = (int32_t) y;
                else others.push_back((int32_t) y);
            }
        };
        for (size_t x = 0; x < mine.size(); ++x) {
            PyObject *m = mine[x].ptr();
            if (PyUnicode_CheckExact(m) && mine.size() <= 4) {
                // a few members: a walk of the result's alphabet finds them
                std::string_view mt = utf8(m);
                for (size_t y = 0; y < all.size() && pos[x] < 0; ++y) {
                    PyObject *a = all[y].ptr();
                    if (a == m || (PyUnicode_CheckExact(a) && utf8(a) == mt)) pos[x] = (int32_t) y;
                }
                continue;
            }
            index_all();
            if (PyUnicode_CheckExact(m)) {
                auto it = texts.find(utf8(m));
                if (it != texts.end()) pos[x] = it->second;
            } else if (m == Py_None) {
                pos[x] = none;
            } else {
                for (int32_t y : others)
                    if (all[(size_t) y].ptr() == m) pos[x] = y;
                if (pos[x] >= 0) continue;
                int in = PySet_Contains(r.alphabet_set.ptr(), m);
                if (in < 0) raise_current();
                if (!in) continue;
                for (int32_t y : others) {
                    int eq = PyObject_RichCompareBool(all[(size_t) y].ptr(), m, Py_EQ);
                    if (eq < 0) raise_current();
                    if (eq) {
                        pos[x] = y;
                        break;
                    }
                }
            }
        }
    }
    // `merge_start`: the copies keep the operand's ids, and one equal to the new start's id is
    // that state.
    // `error_tag`: how much of `tag` a KeyError names (0: none).
    void add_operand(std::string tag, bool plain, bool keep_accepting, size_t error_tag, bool merge_start = false) {
        size_t k = ops_.size();
        Snap &s = operand(k);
        u.tags.push_back(std::move(tag));
        u.plain.push_back(plain ? 1 : 0);
        size_t sym_at = sym_.size();
        positions(s);
        size_t copy_at = k == 0 ? 0 : ops_[k - 1].copy_at + ops_[k - 1].snap->n();
        ops_.push_back(Copied{copy_at, sym_at, keep_accepting, error_tag, -1, &s});
        int32_t m = -1;
        if (merge_start) {
            std::string_view start_id = utf8(u.vals[0].ptr());
            for (size_t i = 0; i < s.n() && m < 0; ++i)
                if (snap_id_text(s, i) == start_id) m = (int32_t) i;
        }
        ops_[k].merged = m;
    }
    std::string error_tag(size_t k) const { return u.tags[k].substr(0, ops_[k].err_tag); }
    // A read that stopped at a State it could not take raises now.
    void check_states(size_t k) {
        if (HostRecipe *h = host(k); h && h->stage == HostRecipe::Stage::States) raise_fault(*h, error_tag(k));
    }
    // The operand's start state (looking it up may fail, as the copying reports).
    int32_t start(size_t k) {
        Snap &s = operand(k);
        if (s.start >= 0) return s.start;
        HostRecipe &h = *host(k);
        if (h.start_error) throw nb::python_error(*h.start_error);
        raise_missing(h.missing_start.ptr(), error_tag(k));
    }
    int32_t reg(size_t k, int32_t i) {
        int32_t &c = copy_[ops_[k].copy_at + (size_t) i];
        if (c < 0) {
            if (i == ops_[k].merged) return c = 0;
            Snap &s = operand(k);
            c = (int32_t) u.src.size();
            u.src.push_back({(int32_t) k, i});
            r.accept.push_back(ops_[k].accepting && s.accept[(size_t) i]);
            // a State host code may hold: its value is copied now, as it is now; a value at hand
            // that is no set is taken now as well (the object a later look would find), so that
            // values are never looked up down a chain of copies
            bool made = (size_t) i < s.objs.size() && s.objs[(size_t) i].is_valid();
            u.vals.push_back(made ? copy_value(as_state(s.objs[(size_t) i]).value) : snap_value_at_hand(s, (size_t) i));
        }
        return c;
    }
    void eps(int32_t from, int32_t to) { r.eps.push_back({from, to}); }
    // The operand's transitions in table order, then its epsilon edges by source in map
    // order, targets in code-point order of their ids. With `keep_empty`, every source gets
    // its copy registered and an entry, even when its target set is empty (concatenation).
    void edges(size_t k, bool keep_empty) {
        Snap &s = operand(k);
        HostRecipe *h = host(k);
        for (auto &t : s.trans) {
            int32_t x = sym_[ops_[k].sym_at + (size_t) t[1]];
            if (x < 0) {
                size_t j = (size_t) t[1];
                PyObject *symbol = j < s.syms.size() ? s.syms[j].ptr() : h->foreign[j - s.syms.size()].ptr();
                raise_value("Symbol " + text_of(symbol) + " must be in the alphabet");
            }
            int32_t f = reg(k, t[0]), to = reg(k, t[2]);
            r.trans.push_back({f, x, to});
        }
        if (h && h->stage == HostRecipe::Stage::Trans) raise_fault(*h, error_tag(k));
        if (h) {
            // read in that order already, empty sets included
            for (auto [f, b, e] : h->eps_src) {
                if (keep_empty) {
                    int32_t cf = reg(k, f);
                    if (b == e) empty_eps.push_back({r.eps.size(), cf});
                }
                for (int32_t j = b; j < e; ++j) {
                    int32_t cf = reg(k, f), ct = reg(k, s.eps[(size_t) j].second);
                    eps(cf, ct);
                }
            }
            if (h->stage == HostRecipe::Stage::Eps) raise_fault(*h, error_tag(k));
            return;
        }
        if (s.eps.empty()) return;
        // sources in order of their first edge, targets in code-point order of their ids
        snap_eps_groups(s);
        for (int32_t f : s.eps_order)
            for (int32_t j = s.eps_off[(size_t) f]; j < s.eps_off[(size_t) f + 1]; ++j) {
                int32_t cf = reg(k, f), ct = reg(k, s.eps_to[(size_t) j]);
                eps(cf, ct);
            }
    }
    // The accepting states of operand k in code-point order of their ids: read through the
    // `finals` of a host subclass (host code, which may change the automaton: the operand's
    // Snap is held and stays as read), else from the read.
    std::vector<int32_t> finals(size_t k, nb::handle aut) {
        Snap &s = operand(k);
        std::vector<int32_t> out;
        if (!is_exact_automaton(aut)) {
            nb::object fin = finals_of(aut);
            std::vector<std::pair<std::string, nb::object>> fs;
            for (nb::handle f : fin) {
                if (!is_state(f)) raise_cannot_convert(f, state_type());
                fs.emplace_back(text_of(as_state(f).id.ptr()), as_state(f).id);
            }
            std::sort(fs.begin(), fs.end(), [](auto &x, auto &y) { return x.first < y.first; });
            const auto &ids = snap_ids(s);
            StrIndex index;
            index.reserve(ids.size());
            for (size_t i = 0; i < ids.size(); ++i) index.emplace(ids[i].ptr(), (int32_t) i);
            for (auto &f : fs) {
                int32_t i = index.find(f.second.ptr());
                if (i < 0) raise_missing(f.second.ptr(), std::string());
                out.push_back(i);
            }
            out.erase(std::unique(out.begin(), out.end()), out.end());
            return out;
        }
        if (HostRecipe *h = host(k)) {
            out = h->finals;
        } else {
            for (size_t i = 0; i < s.n(); ++i)
                if (s.accept[i]) out.push_back((int32_t) i);
        }
        sort_by_id(s, out, false);
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
};

// A result with epsilon entries that have no target (copied empty sets) is built at once:
// the native form has no such entry; the entries go where the copying inserted them.
nb::object finish(nb::object o, CopyRecipe &b) {
    if (b.empty_eps.empty()) return pending_automaton(AutKind::NFA, std::move(o));
    Snap &r = snap_of(o);
    std::vector<nb::object> ids = snap_ids(r);
    std::vector<std::pair<int32_t, int32_t>> edges = r.eps;
    std::vector<std::pair<size_t, int32_t>> empty = b.empty_eps;
    nb::object res = pending_automaton(AutKind::NFA, std::move(o));
    Automaton &a = as_automaton(res);
    nb::dict d;
    auto entry = [&](int32_t f) {
        PyObject *set = PyDict_GetItemWithError(d.ptr(), ids[(size_t) f].ptr());
        if (set) return set;
        if (PyErr_Occurred()) raise_current();
        nb::object ns = nb::steal(PySet_New(nullptr));
        if (!ns.ptr() || PyDict_SetItem(d.ptr(), ids[(size_t) f].ptr(), ns.ptr()) < 0) raise_current();
        return ns.ptr();
    };
    size_t e = 0;
    for (size_t p = 0; p <= edges.size(); ++p) {
        while (e < empty.size() && empty[e].first == p) entry(empty[e++].second);
        if (p == edges.size()) break;
        if (PySet_Add(entry(edges[p].first), ids[(size_t) edges[p].second].ptr()) < 0) raise_current();
    }
    a.epsilons = std::move(d);
    invalidate_caches(a);
    keep_version(a);
    return res;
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

// The sorted alphabet of a copy made from `parents` (the operands' Snaps, with each
// operand and its position in the merge of their alphabets into `alphabet`): merged from the
// parents' sorted alphabets where each parent's is the very set that went into the merge,
// else sorted afresh.
std::vector<nb::object> merged_alphabet(const std::vector<nb::object> &parents,
                                        const std::vector<std::pair<nb::handle, size_t>> &ops, nb::handle alphabet) {
    if (parents.size() > sorted_union_max_parts) return sorted_alphabet(alphabet);
    const std::vector<nb::object> *parts[sorted_union_max_parts];
    size_t rank[sorted_union_max_parts];
    for (size_t i = 0; i < parents.size(); ++i) {
        Snap &p = snap_of(parents[i]);
        if (!is_exact_automaton(ops[i].first) || p.alphabet_set.ptr() != operand_alphabet(ops[i].first).ptr())
            return sorted_alphabet(alphabet);
        parts[i] = &p.syms;
        rank[i] = ops[i].second;
    }
    std::vector<nb::object> out = sorted_union(parts, rank, parents.size(), alphabet);
    if (out.empty() && PySet_GET_SIZE(alphabet.ptr()) != 0) return sorted_alphabet(alphabet);
    return out;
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
    // The alphabet (operands in the given order) and the identities; operands with equal
    // identities are ordered by their values (printing them runs host code).
    std::vector<Operand> ops;
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (auto &a : items) {
        if (set_update(alphabet.ptr(), operand_alphabet(a).ptr()) < 0) raise_current();
        ops.push_back({a, operand_identity(a), std::string(), std::string(), ops.size()});
    }
    order_operands(ops);
    std::string text = "UNION-";
    for (size_t i = 0; i < ops.size(); ++i) {
        if (i) text += '-';
        text += ops[i].id;  // in code-point order
    }
    // The operands as they are now, once nothing else runs before the copying.
    std::vector<nb::object> parents;
    for (auto &op : ops) parents.push_back(copy_operand_snap(op.aut));
    nb::object o = derived_snap(parents);
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    std::vector<std::pair<nb::handle, size_t>> sources;
    for (auto &op : ops) sources.emplace_back(op.aut, op.seq);
    r.syms = merged_alphabet(parents, sources, alphabet);
    CopyRecipe b(r, digest_str(text), false);
    for (size_t k = 0; k < ops.size(); ++k) {
        // the j-th operand (j >= 1) with an identity already seen names its copies from
        // identity + "#" + j, so that no two operands share a state
        size_t j = 0;
        while (j < k && ops[k - 1 - j].id == ops[k].id) ++j;
        b.add_operand(j == 0 ? ops[k].id : ops[k].id + "#" + std::to_string(j), false, true, ops[k].id.size());
    }
    for (size_t k = 0; k < ops.size(); ++k) b.check_states(k);
    for (size_t k = 0; k < ops.size(); ++k) {
        b.eps(0, b.reg(k, b.start(k)));
        b.edges(k, false);
    }
    return finish(std::move(o), b);
}

// ----- concatenation -------------------------------------------------------------------------

nb::object automaton_concatenation(nb::handle first, nb::handle second) {
    GCPause gc_pause;
    std::string A = operand_identity(first);
    std::string B = operand_identity(second);
    // the alphabet: a copy of the first's (read through `alphabet` for a host subclass),
    // updated with the second's
    auto alphabet_copy = [](nb::handle a) {
        nb::object s = is_exact_automaton(a) ? nb::borrow(operand_alphabet(a)) : alphabet_of(a);
        nb::object c = nb::steal(PySet_New(s.ptr()));
        if (!c.ptr()) raise_current();
        return c;
    };
    nb::object alphabet = alphabet_copy(first);
    nb::object sa = alphabet_copy(second);
    if (set_update(alphabet.ptr(), sa.ptr()) < 0) raise_current();
    nb::object fs = copy_operand_snap(first);
    nb::object ss = copy_operand_snap(second);
    nb::object o = derived_snap({fs, ss});
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    r.syms = merged_alphabet({fs, ss}, {{first, 0}, {second, 1}}, alphabet);
    CopyRecipe b(r, hex_str(Sha256().update("CONCAT-").update(A).update("-").update(B).digest()), false);
    b.add_operand("first-" + A, false, false, 0);
    b.add_operand("second-" + B, false, true, 0);
    b.check_states(0);
    b.check_states(1);
    b.eps(0, b.reg(0, b.start(0)));
    b.edges(0, true);
    int32_t second_start = b.start(1);
    for (int32_t f : b.finals(0, first)) {
        int32_t cf = b.reg(0, f), ct = b.reg(1, second_start);
        b.eps(cf, ct);
    }
    b.edges(1, true);
    return finish(std::move(o), b);
}

// ----- closures ------------------------------------------------------------------------------

nb::object automaton_closure(nb::handle automaton, long type_) {
    GCPause gc_pause;
    if (automaton.is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'id'");
    std::string S = operand_identity(automaton) + "-kleene-star";
    nb::object as = copy_operand_snap(automaton);
    nb::object alphabet = nb::steal(PySet_New(snap_of(as).alphabet_set.ptr()));
    if (!alphabet.ptr()) raise_current();
    nb::object o = derived_snap({as});
    Snap &r = snap_of(o);
    r.alphabet_set = alphabet;
    r.syms = merged_alphabet({as}, {{automaton, 0}}, alphabet);
    CopyRecipe b(r, make_str(S), type_ == 0 || type_ == 2);
    b.add_operand(std::string(), true, true, 0, true);
    b.check_states(0);
    b.edges(0, false);
    b.eps(0, b.reg(0, b.start(0)));
    if (type_ != 2)
        for (int32_t f : b.finals(0, automaton)) b.eps(b.reg(0, f), 0);
    return finish(std::move(o), b);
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
//
// One product construction on the native form. Each operand becomes a complete deterministic
// component over the common alphabet: a DFA whose containers (or native result) the reader
// takes as they stand is described completed (its own states plus the fault state a
// completion would add; members of product states are copies of its states); a DFA the
// reader cannot take is copied and completed for real, and an NFA is made deterministic and
// minimal (its result is private: completed in place, its own states are the members).
// Components are ordered by the identity of their completed form, equal identities by their
// printed values, then by the given order; the product explores depth first.

namespace {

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

struct Component {
    nb::object snap;              // the component's states (a completed view is described, not built)
    bool described = false;       // the completion is described: index n is its fault state
    bool own = false;             // members are the component's own States, not copies
    std::string id, sig, detail;  // identity of the completed form; order among equal ones
    size_t seq = 0;
    nb::object aut;               // a component completed for real
    std::vector<int32_t> delta;   // dense transitions over the common alphabet (-1: none)
    std::vector<char> accept;
};

// The printed values of a described component's completed copy, as value_signature prints
// those of a copy completed for real: the start first, then the others, then the fault state.
// Printing runs host code: the States are held.
std::string described_signature(Snap &s, const std::vector<nb::object> &syms, std::string &detail) {
    std::vector<nb::object> states;
    states.push_back(nb::borrow(snap_obj(s, (size_t) s.start)));
    for (size_t i = 0; i < s.n(); ++i)
        if ((int32_t) i != s.start) states.push_back(nb::borrow(snap_obj(s, i)));
    states.push_back(new_state(snap_fault_id(s), make_str("FAULT"), false));
    std::string out;
    for (auto &st : states) {
        std::string t = text_of(copy_value(as_state(st).value).ptr());
        out += std::to_string(t.size());
        out += ':';
        out += t;
        structure_text(st.ptr(), detail, 0);
    }
    out += '|';
    for (auto &sym : syms) {
        std::string t = text_of(sym.ptr());
        out += std::to_string(t.size());
        out += ':';
        out += t;
    }
    return out;
}

// A DFA copied (unless it is private already) and completed over `alphabet` for real, read
// for the product: its states in registration order, a dense table, its identity.
void complete_for_real(Component &c, nb::object aut, bool copy, nb::handle alphabet, size_t K) {
    if (copy) aut = copy_dfa(aut);
    Automaton &a = as_automaton(aut);
    a.alphabet = nb::steal(PySet_New(alphabet.ptr()));
    if (!a.alphabet.ptr()) raise_current();
    a.is_complete = false;
    make_complete_impl(a);
    c.id = identity_impl(a);
    // completion wrote its keys with the alphabet's own members, whatever their type
    nb::object read = algorithm_snap(aut);
    Compact cc = compact_of(snap_of(read), false);
    if (cc.syms.size() != K) raise_value("symbol missing from a completed alphabet");
    c.delta.assign(cc.n() * K, -1);
    for (size_t p = 0; p < cc.n(); ++p)
        for (int32_t j = cc.off[p]; j < cc.off[p + 1]; ++j) {
            int32_t t = cc.etgt[(size_t) j];
            if (t < 0) cc.raise_bad(t);
            c.delta[p * K + (size_t) cc.esym[(size_t) j]] = t;
        }
    c.accept = cc.accept;
    c.snap = std::move(read);
    c.own = true;
    c.aut = std::move(aut);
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
    // Operands in the given order: DFAs are taken as they stand (copied at once when copying
    // must fail), NFAs made deterministic and minimal; the common alphabet collected.
    std::vector<nb::object> comp_aut;
    std::vector<char> given_dfa;
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    for (nb::handle a : items) {
        if (!a.is_none() && !is_automaton(a)) raise_cannot_convert(a, automaton_type());
        nb::object c;
        bool dfa = false;
        if (!a.is_none() && is_dfa(a)) {
            dfa = pending_snap(a) || !copy_would_fail(as_automaton(a));
            c = dfa ? nb::borrow(a) : copy_dfa(a);
        } else if (!a.is_none() && is_nfa(a)) {
            c = minimize(to_deterministic(a), nb::handle());
        } else {
            raise_type("Unknown automaton type");
        }
        if (set_update(alphabet.ptr(), operand_alphabet(c).ptr()) < 0) raise_current();
        comp_aut.push_back(std::move(c));
        given_dfa.push_back(dfa);
    }
    std::vector<nb::object> syms = sorted_alphabet(alphabet);
    size_t K = syms.size();
    std::vector<Component> comps(items.size());
    for (size_t k = 0; k < comps.size(); ++k) {
        Component &c = comps[k];
        c.seq = k;
        nb::handle a = comp_aut[k];
        nb::object s;
        if (given_dfa[k]) s = is_exact_automaton(a) ? operand_snap(a) : copy_operand_snap(a);
        else s = usable_snap(a);  // the private result of an NFA
        if (s.is_valid() && native_ok(snap_of(s))) {
            bool texts = true;
            for (auto &x : snap_of(s).syms) texts = texts && (x.is_none() || PyUnicode_CheckExact(x.ptr()));
            if (texts) {
                Snap &sn = snap_of(s);
                c.snap = s;
                c.described = true;
                c.own = !given_dfa[k];
                c.id = snap_completed_identity(sn, syms);
                size_t n = sn.n();
                std::vector<int32_t> sym = symbol_positions(syms, sn.syms);
                c.delta.assign((n + 1) * K, (int32_t) n);
                for (auto &t : sn.trans) c.delta[(size_t) t[0] * K + (size_t) sym[(size_t) t[1]]] = t[2];
                c.accept = sn.accept;
                c.accept.push_back(0);
                continue;
            }
        }
        complete_for_real(c, nb::borrow(a), given_dfa[k], alphabet, K);
    }
    // Operands by identity; equal identities by value signature, then by given order.
    {
        std::map<std::string, size_t> count;
        for (auto &c : comps) count[c.id]++;
        for (auto &c : comps)
            if (count[c.id] > 1) {
                nb::object keep = c.snap;
                c.sig = c.described ? described_signature(snap_of(keep), syms, c.detail)
                                    : value_signature(as_automaton(c.aut), c.detail);
            }
        std::stable_sort(comps.begin(), comps.end(), [](const Component &x, const Component &y) {
            if (x.id != y.id) return x.id < y.id;
            if (x.sig != y.sig) return x.sig < y.sig;
            if (x.detail != y.detail) return x.detail < y.detail;
            return x.seq < y.seq;
        });
    }
    size_t nc = comps.size();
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
        std::vector<int32_t> starts;
        for (auto &c : comps) {
            deltas.push_back(&c.delta);
            accepts.push_back(&c.accept);
            starts.push_back(snap_of(c.snap).start);
        }
        try {
            fa::product(deltas, accepts, starts, K, index, r.accept, r.trans);
        } catch (const fa::MissingEntry &m) {
            Snap &s = snap_of(comps[m.component].snap);
            raise_key(pair(snap_ids(s)[(size_t) m.state].ptr(), syms[(size_t) m.symbol].ptr()).ptr());
        }
    }
    pr.tuples = std::move(index.mem);
    for (size_t k = 0; k < nc; ++k) {
        Component &c = comps[k];
        Snap &s = snap_of(c.snap);
        pr.tags.push_back(c.id);
        pr.comp_n.push_back((int32_t) s.n());
        pr.comp_fault.push_back(c.described ? nb::borrow(snap_fault_id(s)) : make_str(""));
        pr.comp_own.push_back(c.own);
        pr.members.emplace_back(s.n() + 1);
        if (c.own) continue;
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
    // one text for every start id (texts are immutable: sharing one is not observable)
    static PyObject *start_text = [] {
        PyObject *t = PyUnicode_InternFromString("start");
        if (!t) raise_current();
        return t;
    }();
    // The automaton of the empty word accepts exactly the empty word: its start state is
    // its accepting state (and carries the value as such).
    nb::handle start_value = start_text;
    if (with_value && (!only_finals || n == 0)) start_value = value;
    s.ids.reserve((size_t) n + 1);
    given.vals.reserve((size_t) n + 1);
    s.accept.reserve((size_t) n + 1);
    s.trans.reserve((size_t) n);
    s.ids.push_back(nb::borrow(start_text));
    given.vals.push_back(copy_value(start_value));
    s.accept.push_back(n == 0);
    // the position of a character in the alphabet: the alphabet is the word's own characters,
    // so a walk of it finds each (by the same object, or by its text)
    auto position = [&](PyObject *ch) {
        std::string_view t = utf8(ch);
        for (size_t x = 0; x < s.syms.size(); ++x) {
            PyObject *m = s.syms[x].ptr();
            if (m == ch || utf8(m) == t) return (int32_t) x;
        }
        return (int32_t) -1;
    };
    // An exact text of ASCII characters (the common case): its alphabet is their one-character
    // texts, each found by its code, and the ids are written in place.
    if (PyUnicode_CheckExact(word.ptr()) && PyUnicode_IS_COMPACT_ASCII(word.ptr())) {
        int32_t pos_of[128];
        std::fill(std::begin(pos_of), std::end(pos_of), -1);
        bool single = true;
        for (size_t x = 0; x < s.syms.size() && single; ++x) {
            PyObject *m = s.syms[x].ptr();
            single = PyUnicode_CheckExact(m) && PyUnicode_IS_COMPACT_ASCII(m) && PyUnicode_GET_LENGTH(m) == 1;
            if (single) pos_of[PyUnicode_1BYTE_DATA(m)[0]] = (int32_t) x;
        }
        if (single) {
            nb::object keep = nb::borrow(word);  // its characters are read below, across value copies
            const char *w = (const char *) PyUnicode_1BYTE_DATA(word.ptr());
            char text[24];
            for (Py_ssize_t i = 0; i < n; ++i) {
                // "<position>-<character>"
                auto [end, ec] = std::to_chars(text, text + sizeof text - 2, (long long) i);
                (void) ec;
                *end++ = '-';
                *end++ = w[i];
                size_t len = (size_t) (end - text);
                PyObject *t = PyUnicode_New((Py_ssize_t) len, 127);
                if (!t) raise_current();
                std::memcpy(PyUnicode_1BYTE_DATA(t), text, len);
                nb::object id = nb::steal(t);
                s.ids.push_back(id);
                given.vals.push_back(with_value && !(only_finals && i < n - 1) ? copy_value(value) : id);
                s.accept.push_back(i == n - 1);
                s.trans.push_back({(int32_t) i, pos_of[(unsigned char) w[i]], (int32_t) i + 1});
            }
            s.is_complete = false;
            return pending_automaton(AutKind::DFA, std::move(o));
        }
    }
    StrIndex sym_index;
    bool many = s.syms.size() > 8;
    if (many)
        for (size_t x = 0; x < s.syms.size(); ++x) sym_index.emplace(s.syms[x].ptr(), (int32_t) x);
    std::string text;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object ch = nb::steal(PyUnicode_Substring(word.ptr(), i, i + 1));
        if (!ch.ptr()) raise_current();
        text = std::to_string(i);
        text += '-';
        text += utf8(ch.ptr());
        nb::object id = make_str(text);
        s.ids.push_back(id);
        given.vals.push_back(with_value && !(only_finals && i < n - 1) ? copy_value(value) : id);
        s.accept.push_back(i == n - 1);
        s.trans.push_back({(int32_t) i, many ? sym_index.find(ch.ptr()) : position(ch.ptr()), (int32_t) i + 1});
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
