// States, the automaton base operations, completion, identity, views, closure, and the
// building and copying functions.
#include "automaton/util.hpp"
#include "common/lean_instance.hpp"

#include <utility>

namespace TAVRIK_NS {
using namespace aut_detail;

PyTypeObject *state_type() { return bound_type<State>(); }
PyTypeObject *automaton_type() { return bound_type<Automaton>(); }
PyTypeObject *dfa_type() { return bound_type<DFA>(); }
PyTypeObject *nfa_type() { return bound_type<NFA>(); }

State &as_state(nb::handle h) {
    if (!is_state(h)) raise_cannot_convert(h, state_type());
    return *ptr<State>(h);
}
Automaton &as_automaton(nb::handle h) {
    if (!is_automaton(h)) raise_cannot_convert(h, automaton_type());
    Automaton &a = *ptr<Automaton>(h);
    if (a.snap.is_valid()) materialize(a);
    return a;
}

void Automaton::gc_clear() {
    touch_version(*this);
    states_by_id = nb::dict();
    alphabet = nb::set();
    start_state = nb::none();
    current_state = nb::none();
    trans_func = nb::none();
    epsilons = nb::dict();
    closures = nb::dict();
    added_log = nb::list();
    fault_id = nb::none();
    preimages = nb::none();
    snap = nb::object();
    host_read = nb::object();
}

namespace aut_detail {

std::vector<nb::object> sorted_alphabet(nb::handle alphabet) {
    // texts first, by their code points; then other members by their printed text
    if (PyAnySet_CheckExact(alphabet.ptr())) {
        // the common case, a set of exact texts: sorted by their UTF-8 bytes (code-point
        // order) without copying any text; nothing here runs host code
        std::vector<std::pair<std::string_view, PyObject *>> texts;
        texts.reserve((size_t) PySet_GET_SIZE(alphabet.ptr()));
        Py_ssize_t pos = 0;
        PyObject *key;
        Py_hash_t hash;
        bool plain = true;
        while (_PySet_NextEntry(alphabet.ptr(), &pos, &key, &hash)) {
            if (!PyUnicode_CheckExact(key)) {
                plain = false;
                break;
            }
            texts.emplace_back(utf8(key), key);
        }
        if (plain) {
            std::sort(texts.begin(), texts.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
            std::vector<nb::object> out;
            out.reserve(texts.size());
            for (auto &t : texts) out.push_back(nb::borrow(t.second));
            return out;
        }
    }
    struct Item {
        bool other;
        std::string_view key;
        std::string printed;
        nb::object obj;
    };
    std::vector<Item> items;
    for (nb::handle s : alphabet) items.push_back({false, {}, std::string(), nb::borrow(s)});
    for (auto &it : items) {
        if (PyUnicode_Check(it.obj.ptr())) continue;
        it.other = true;
        it.printed = text_of(it.obj.ptr());
    }
    // views taken once the items no longer move (a short printed text lives inside its
    // Item), and the items sorted by index, so that they never move
    for (auto &it : items) it.key = it.other ? std::string_view(it.printed) : utf8(it.obj.ptr());
    std::vector<size_t> order(items.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const Item &x = items[a], &y = items[b];
        if (x.other != y.other) return y.other;
        return x.key < y.key;
    });
    std::vector<nb::object> out;
    out.reserve(items.size());
    for (size_t i : order) out.push_back(std::move(items[i].obj));
    return out;
}

bool quiet_automaton(nb::handle aut) {
    if (!is_exact_automaton(aut)) return false;
    Automaton &a = as_automaton(aut);
    if (!PyAnySet_Check(a.alphabet.ptr())) return false;
    Py_ssize_t pos = 0;
    PyObject *x;
    Py_hash_t h;
    while (_PySet_NextEntry(a.alphabet.ptr(), &pos, &x, &h))
        if (x != Py_None && !PyUnicode_CheckExact(x)) return false;
    return true;
}

}  // namespace aut_detail

// ----- states --------------------------------------------------------------------------------

// States are made in bulk by every algorithm: they are lean instances (left out of
// nanobind's instance registry; the library never hands a State out by C++ address).
nb::object new_state(nb::handle id, nb::handle value, bool accept) {
    utf8(id);  // an id that is no valid text fails here, as the constructor fails
    return lean_make<State>(state_type(), [&](State *s) {
        new (s) State();
        s->id = nb::borrow(id);
        s->value = nb::borrow(value);
        s->is_accept = accept;
    });
}

nb::object copy_value(nb::handle value) {
    // texts and None, the common values, without a walk of the type hierarchy
    if (PyUnicode_CheckExact(value.ptr()) || value.is_none()) return nb::borrow(value);
    if (PySet_Check(value.ptr())) {
        PyObject *s = PySet_New(value.ptr());
        if (!s) raise_current();
        return nb::steal(s);
    }
    return nb::borrow(value);
}

nb::object copy_state(nb::handle state) {
    State &s = as_state(state);
    nb::object value = copy_value(s.value);
    return lean_make<State>(state_type(), [&](State *c) {
        new (c) State();
        c->id = s.id;
        c->value = std::move(value);
        c->is_accept = s.is_accept;
        c->hash = s.hash;
        c->hash_known = s.hash_known;
    });
}

// ----- automata ------------------------------------------------------------------------------

nb::object new_table() {
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) bound_type<Table>()));
    new (nb::inst_ptr<Table>(o)) Table();
    nb::inst_mark_ready(o);
    return o;
}

static void init_automaton(Automaton *a, AutKind kind, nb::handle start_id, nb::handle start_value,
                           nb::handle alphabet, bool accept) {
    // everything that can fail first
    nb::object start = new_state(start_id, copy_value(start_value), accept);
    if (alphabet.is_none()) raise_type("'NoneType' object is not iterable");
    PyObject *alpha = PySet_New(alphabet.ptr());
    if (!alpha) raise_current();
    nb::object alpha_o = nb::steal(alpha);
    nb::object table = new_table();
    new (a) Automaton();
    a->kind = kind;
    a->start_state = start;
    a->alphabet = alpha_o;
    a->current_state = start;
    a->states_by_id[start_id] = start;
    a->trans_func = table;
    a->fault_id = make_str("");
    a->preimages = kind == AutKind::DFA ? nb::object(nb::dict()) : nb::none();
}

static nb::object alloc_automaton(AutKind kind, nb::handle start_id, nb::handle start_value, nb::handle alphabet,
                                  bool accept) {
    PyTypeObject *tp = kind == AutKind::DFA ? dfa_type() : nfa_type();
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) tp));
    Automaton *a = kind == AutKind::DFA ? (Automaton *) nb::inst_ptr<DFA>(o) : (Automaton *) nb::inst_ptr<NFA>(o);
    init_automaton(a, kind, start_id, start_value, alphabet, accept);
    nb::inst_mark_ready(o);
    return o;
}

nb::object new_dfa(nb::handle start_id, nb::handle start_value, nb::handle alphabet, bool accept) {
    return alloc_automaton(AutKind::DFA, start_id, start_value, alphabet, accept);
}
nb::object new_nfa(nb::handle start_id, nb::handle start_value, nb::handle alphabet, bool accept) {
    return alloc_automaton(AutKind::NFA, start_id, start_value, alphabet, accept);
}

void construct_automaton(Automaton *a, AutKind kind, nb::handle start_id, nb::handle start_value,
                         nb::handle alphabet, bool accept) {
    init_automaton(a, kind, start_id, start_value, alphabet, accept);
}

void invalidate_caches(Automaton &a) { PyDict_Clear(a.closures.ptr()); }

// ----- behaviour version ---------------------------------------------------------------------
//
// The library's own writes bump the version; writes that other code makes into the maps are
// seen through the maps' own modification tags: the interpreter gives a dict a new tag, unique
// across all dicts, on every change (3.11), or reports every change of a watched dict to a
// callback that hands out such tags (3.12 on).

namespace {

uint64_t version_counter = 0;

#if PY_VERSION_HEX >= 0x030C0000
int dict_watcher = -1;
std::unordered_map<PyObject *, uint64_t> dict_tags;

int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
    if (event == PyDict_EVENT_DEALLOCATED) dict_tags.erase(dict);
    else dict_tags[dict] = ++version_counter;
    return 0;
}

uint64_t dict_tag(PyObject *d) {
    if (dict_watcher < 0) {
        dict_watcher = PyDict_AddWatcher(on_dict_event);
        if (dict_watcher < 0) raise_current();
    }
    auto it = dict_tags.find(d);
    if (it != dict_tags.end()) return it->second;
    if (PyDict_Watch(dict_watcher, d) < 0) raise_current();
    return dict_tags[d] = ++version_counter;
}
#else
uint64_t dict_tag(PyObject *d) { return ((PyDictObject *) d)->ma_version_tag; }
#endif

}  // namespace

void touch_version(Automaton &a) { a.version = ++version_counter; }

namespace {

Automaton::Seen seen_now(Automaton &a) {
    Automaton::Seen now;
    if (a.trans_func.is_valid() && PyObject_TypeCheck(a.trans_func.ptr(), bound_type<Table>())) {
        now.table = a.trans_func.ptr();
        now.table_tag = dict_tag(a.table().ptr());
    }
    now.start = a.start_state.ptr();
    now.alphabet = a.alphabet.ptr();
    now.alphabet_size = a.alphabet.is_valid() && PyAnySet_Check(a.alphabet.ptr()) ? PySet_GET_SIZE(a.alphabet.ptr()) : -1;
    now.states_tag = dict_tag(a.states_by_id.ptr());
    now.eps_tag = dict_tag(a.epsilons.ptr());
    return now;
}

}  // namespace

uint64_t automaton_version(nb::handle aut) {
    if (!is_automaton(aut)) raise_cannot_convert(aut, automaton_type());
    Automaton &a = *ptr<Automaton>(aut);
    if (a.version == 0) touch_version(a);
    // A result whose containers are not built yet cannot change: its description is fixed.
    if (a.snap.is_valid()) return a.version;
    Automaton::Seen now = seen_now(a);
    if (!(now == a.seen)) {
        a.seen = now;
        touch_version(a);
    }
    return a.version;
}

void keep_version(Automaton &a) {
    if (a.version == 0) touch_version(a);
    a.seen = seen_now(a);
}

static void recount(Automaton &a) {
    a.is_complete = PyDict_Size(a.table().ptr()) ==
                    PyDict_Size(a.states_by_id.ptr()) * PySet_Size(a.alphabet.ptr());
}

static void register_copy(Automaton &a, nb::handle state) {
    State &s = as_state(state);
    int r = PyDict_Contains(a.states_by_id.ptr(), s.id.ptr());
    if (r < 0) raise_current();
    if (!r && PyDict_SetItem(a.states_by_id.ptr(), s.id.ptr(), copy_state(state).ptr()) < 0) raise_current();
}

void add_transition_impl(Automaton &a, nb::handle from, nb::handle to, nb::handle symbol) {
    State &f = as_state(from);
    State &t = as_state(to);
    int r = PySet_Contains(a.alphabet.ptr(), symbol.ptr());
    if (r < 0) raise_current();
    if (!r) raise_value("Symbol " + text_of(symbol.ptr()) + " must be in the alphabet");
    nb::object key = pair(f.id.ptr(), symbol.ptr());
    register_copy(a, from);
    register_copy(a, to);
    if (PyDict_SetItem(a.table().ptr(), key.ptr(), t.id.ptr()) < 0) raise_current();
    recount(a);
    touch_version(a);
}

void add_transition(nb::handle aut, nb::handle from, nb::handle to, nb::handle symbol) {
    if (is_exact_automaton(aut)) return add_transition_impl(as_automaton(aut), from, to, symbol);
    aut.attr("add_transition")(from, to, symbol);
}

bool has_transition(nb::handle aut, nb::handle state, nb::handle symbol) {
    if (!is_exact_automaton(aut)) return truthy(aut.attr("has_transition")(state, symbol));
    Automaton &a = as_automaton(aut);
    nb::object key = pair(as_state(state).id.ptr(), symbol.ptr());
    int r = PyDict_Contains(a.table().ptr(), key.ptr());
    if (r < 0) raise_current();
    return r;
}

nb::object next_impl(Automaton &a, nb::handle state, nb::handle symbol) {
    nb::object key = pair(as_state(state).id.ptr(), symbol.ptr());
    PyObject *t = PyDict_GetItemWithError(a.table().ptr(), key.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_current();
        raise_key(key.ptr());
    }
    PyObject *s = PyDict_GetItemWithError(a.states_by_id.ptr(), t);
    if (!s) {
        if (PyErr_Occurred()) raise_current();
        raise_key(t);
    }
    return nb::borrow(s);
}

nb::object next_state(nb::handle aut, nb::handle state, nb::handle symbol) {
    if (is_exact_automaton(aut)) return next_impl(as_automaton(aut), state, symbol);
    nb::object r = aut.attr("next")(state, symbol);
    return r;
}

void reset(nb::handle aut) {
    if (!is_exact_automaton(aut)) {
        aut.attr("reset")();
        return;
    }
    Automaton &a = as_automaton(aut);
    a.current_state = a.start_state;
    a.is_stuck = false;
}

void extend_alphabet(nb::handle aut, nb::handle symbols) {
    if (!is_exact_automaton(aut)) {
        aut.attr("extend_alphabet")(symbols);
        return;
    }
    Automaton &a = as_automaton(aut);
    if (symbols.is_none()) raise_type("'NoneType' object is not iterable");
    touch_version(a);  // also when a symbol added below raises
    for (nb::handle s : symbols)
        if (PySet_Add(a.alphabet.ptr(), s.ptr()) < 0) raise_current();
    touch_version(a);
}

// The set of the ids that the epsilon edges from `from_id` lead to; a new empty one is stored
// when there is none and `create` is set (otherwise: no object). The map may be one a caller
// handed to create_nfa, whose entries can be anything: only a set takes a new edge. Any other
// entry is refused, never grown in place (the set functions would grow a frozenset that the
// map alone holds, and fail with an internal error on anything else).
static nb::object epsilon_targets(Automaton &a, PyObject *from_id, bool create) {
    PyObject *set = PyDict_GetItemWithError(a.epsilons.ptr(), from_id);
    if (!set) {
        if (PyErr_Occurred()) raise_current();
        if (!create) return nb::object();
        nb::object s = nb::steal(PySet_New(nullptr));
        if (!s.ptr() || PyDict_SetItem(a.epsilons.ptr(), from_id, s.ptr()) < 0) raise_current();
        return s;
    }
    if (!PySet_Check(set))
        raise_type("The epsilon targets of state " + text_of(from_id) + " must be a set, not " +
                   pytype_name(set));
    return nb::borrow(set);
}

// Copying a state and looking up ids can run host code (hashes and equality of odd values in
// the map): the entry is fetched again after the copies, and held.
void add_epsilon_impl(Automaton &a, nb::handle from, nb::handle to) {
    State &f = as_state(from);
    State &t = as_state(to);
    epsilon_targets(a, f.id.ptr(), false);  // a refused entry leaves the automaton unchanged
    register_copy(a, from);
    register_copy(a, to);
    nb::object set = epsilon_targets(a, f.id.ptr(), true);
    int r = PySet_Contains(set.ptr(), t.id.ptr());
    if (r < 0) raise_current();
    if (!r) {
        if (PySet_Add(set.ptr(), t.id.ptr()) < 0) raise_current();
        // a new edge changes the closures computed so far
        invalidate_caches(a);
        touch_version(a);
    }
}

void add_epsilon_transition(nb::handle aut, nb::handle from, nb::handle to) {
    if (is_exact_automaton(aut)) return add_epsilon_impl(as_automaton(aut), from, to);
    aut.attr("add_epsilon_transition")(from, to);
}

// ----- walking -------------------------------------------------------------------------------

void walk_impl(Automaton &a, nb::handle symbol) {
    if (a.is_stuck) return;
    nb::object key = pair(as_state(a.current_state).id.ptr(), symbol.ptr());
    PyObject *t = PyDict_GetItemWithError(a.table().ptr(), key.ptr());
    if (!t) {
        if (PyErr_Occurred()) raise_current();
        a.is_stuck = true;
        return;
    }
    PyObject *s = PyDict_GetItemWithError(a.states_by_id.ptr(), t);
    if (!s) {
        if (PyErr_Occurred()) raise_current();
        raise_key(t);
    }
    a.current_state = nb::borrow(s);
}

void walk(nb::handle aut, nb::handle symbol) {
    if (is_exact_automaton(aut)) {
        check_str(symbol, "symbol", true);
        return walk_impl(as_automaton(aut), symbol);
    }
    aut.attr("walk")(symbol);
}

bool accept(nb::handle aut, nb::handle word) {
    if (word.is_none()) raise_type("'NoneType' object is not iterable");
    Automaton &a = as_automaton(aut);
    // The answer is about the word from the start state, wherever an earlier walk left
    // the automaton.
    reset(aut);
    bool result = as_state(a.start_state).is_accept;
    bool exact = is_exact_automaton(aut);
    nb::list items = nb::borrow<nb::list>(word);
    for (size_t i = 0; i < items.size(); ++i) {
        nb::handle sym = items[i];
        if (exact) {
            check_str(sym, "symbol", true);
            walk_impl(a, sym);
        } else {
            walk(aut, sym);
        }
        if (a.is_stuck) {
            reset(aut);
            return false;
        }
    }
    result = as_state(a.current_state).is_accept;
    reset(aut);
    return result;
}

// ----- completion ----------------------------------------------------------------------------

bool truly_complete(Automaton &a) {
    Py_ssize_t nsym = PySet_Size(a.alphabet.ptr());
    if (nsym == 0) return true;
    PyObject *tbl = a.table().ptr();
    std::vector<nb::object> syms = sorted_alphabet(a.alphabet);
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        for (auto &s : syms) {
            nb::object key = pair(k, s.ptr());
            int r = PyDict_Contains(tbl, key.ptr());
            if (r < 0) raise_current();
            if (!r) return false;
        }
    }
    return true;
}

void make_complete_impl(Automaton &a) {
    GCPause gc_pause;
    if (a.is_complete) return;
    std::vector<std::string_view> ids;
    GroupNamer namer;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        ids.push_back(utf8(k));
        namer.reserve(utf8(k));
    }
    sort_views(ids);
    nb::object fid = make_str(namer.name(ids, 0));
    nb::object fault = new_state(fid, make_str("FAULT"), false);
    if (PyDict_SetItem(a.states_by_id.ptr(), fid.ptr(), fault.ptr()) < 0) raise_current();
    a.fault_id = fid;
    a.pending_faults.push_back(std::string(utf8(fid.ptr())));
    std::vector<nb::object> syms = sorted_alphabet(a.alphabet);
    PyObject *tbl = a.table().ptr();
    nb::list keys = nb::steal<nb::list>(PyDict_Keys(a.states_by_id.ptr()));
    for (size_t i = 0; i < keys.size(); ++i) {
        PyObject *id = PyList_GET_ITEM(keys.ptr(), i);
        for (auto &s : syms) {
            nb::object key = pair(id, s.ptr());
            int r = PyDict_Contains(tbl, key.ptr());
            if (r < 0) raise_current();
            if (r) continue;
            if (PyList_Append(a.added_log.ptr(), key.ptr()) < 0) raise_current();
            if (PyDict_SetItem(tbl, key.ptr(), fid.ptr()) < 0) raise_current();
        }
    }
    a.is_complete = true;
    touch_version(a);
}

void make_complete(nb::handle aut) {
    if (is_exact_automaton(aut)) return make_complete_impl(as_automaton(aut));
    aut.attr("make_complete")();
}

void restore_impl(Automaton &a) { restore_since(a, 0, 0); }

void restore_since(Automaton &a, size_t log_mark, size_t fault_mark) {
    Py_ssize_t n = PyList_GET_SIZE(a.added_log.ptr());
    if (a.pending_faults.size() <= fault_mark && n <= (Py_ssize_t) log_mark) return;
    PyObject *tbl = a.table().ptr();
    std::unordered_set<std::string> faults(a.pending_faults.begin() + (std::ptrdiff_t) std::min(fault_mark, a.pending_faults.size()),
                                           a.pending_faults.end());
    // Delete a logged entry only while it still leads to a fault state that a completion
    // being undone added: a transition the client set on that pair afterwards stays, and so
    // do the entries of an earlier completion that is not undone.
    nb::list log = a.added_log;
    for (Py_ssize_t i = (Py_ssize_t) log_mark; i < n && i < PyList_GET_SIZE(log.ptr()); ++i) {
        nb::object key = nb::borrow(PyList_GET_ITEM(log.ptr(), i));
        PyObject *t = PyDict_GetItemWithError(tbl, key.ptr());
        if (!t) {
            if (PyErr_Occurred()) raise_current();
            continue;
        }
        if (!PyUnicode_Check(t) || !faults.count(std::string(utf8(t)))) continue;
        if (PyDict_DelItem(tbl, key.ptr()) < 0) raise_current();
    }
    // Remove the last fault state unless a remaining transition or epsilon edge still
    // touches it (an edge into a removed state would break every later operation).
    nb::object fid = a.fault_id;
    if (PyUnicode_Check(fid.ptr()) && PyUnicode_GET_LENGTH(fid.ptr()) > 0 && faults.count(std::string(utf8(fid.ptr())))) {
        bool used = false;
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (!used && PyDict_Next(tbl, &pos, &k, &v)) {
            if (PyUnicode_Check(v) && PyUnicode_Compare(v, fid.ptr()) == 0) used = true;
            else if (PyTuple_Check(k) && PyTuple_GET_SIZE(k) >= 1 && PyUnicode_Check(PyTuple_GET_ITEM(k, 0)) &&
                     PyUnicode_Compare(PyTuple_GET_ITEM(k, 0), fid.ptr()) == 0)
                used = true;
        }
        pos = 0;
        while (!used && PyDict_Next(a.epsilons.ptr(), &pos, &k, &v)) {
            if (PyUnicode_Check(k) && PyUnicode_Compare(k, fid.ptr()) == 0) used = true;
            else if (PyAnySet_Check(v)) {
                int r = PySet_Contains(v, fid.ptr());
                if (r < 0) raise_current();
                used = r;
            }
        }
        if (!used) {
            int r = PyDict_Contains(a.states_by_id.ptr(), fid.ptr());
            if (r < 0) raise_current();
            if (r && PyDict_DelItem(a.states_by_id.ptr(), fid.ptr()) < 0) raise_current();
        }
    }
    a.is_complete = false;
    if (PyList_SetSlice(a.added_log.ptr(), (Py_ssize_t) log_mark, PyList_GET_SIZE(a.added_log.ptr()), nullptr) < 0)
        raise_current();
    if (a.pending_faults.size() > fault_mark) a.pending_faults.resize(fault_mark);
    touch_version(a);
}

void restore_to_before_complete(nb::handle aut) {
    if (is_exact_automaton(aut)) return restore_impl(as_automaton(aut));
    aut.attr("restore_to_before_complete")();
}

// ----- identity ------------------------------------------------------------------------------

namespace aut_detail {

namespace {

// The texts of the entries of one list, piece by piece: `count(e)` pieces for entry e,
// `piece(e, j)` the j-th; `lead(e)` the state it starts with. Writing an entry and comparing
// two both read these pieces, so the format of an entry is written down once.
struct StateList {
    static constexpr size_t lead_pieces = 1;  // the pieces that make up the id it starts with
    static constexpr size_t pieces = 2;       // the pieces of every entry
    const std::vector<IdentityText::StateEntry> &v;
    size_t size() const { return v.size(); }
    static constexpr size_t count(size_t) { return pieces; }
    std::string_view piece(size_t e, size_t j) const {
        if (j == 0) return v[e].id;
        return v[e].accept ? std::string_view(" ACCEPTING: True") : std::string_view(" ACCEPTING: False");
    }
    int32_t lead(size_t e) const { return v[e].lead; }
    void prefetch_early(size_t) const {}
    void prefetch(size_t e) const { __builtin_prefetch(v[e].id.data()); }
};
struct TransList {
    static constexpr size_t lead_pieces = 2;
    static constexpr size_t pieces = 6;
    const std::vector<IdentityText::TransEntry> &v;
    size_t size() const { return v.size(); }
    static constexpr size_t count(size_t) { return pieces; }
    // all pieces at once, indexed (no jump table for the loops that read them one by one)
    std::array<std::string_view, pieces> all(size_t e) const {
        const auto &t = v[e];
        return {std::string_view("("), t.from, std::string_view(","), t.symbol, std::string_view(") ---> "), t.to};
    }
    std::string_view piece(size_t e, size_t j) const { return all(e)[j]; }
    int32_t lead(size_t e) const { return v[e].lead; }
    void prefetch_early(size_t) const {}
    void prefetch(size_t e) const {
        __builtin_prefetch(v[e].from.data());
        __builtin_prefetch(v[e].to.data());
    }
};
// "from --e--> {t1,t2,...}": the source, the arrow, the targets with commas between, "}".
struct EpsList {
    static constexpr size_t lead_pieces = 1;
    const IdentityText &it;
    size_t size() const { return it.ep.size(); }
    size_t count(size_t e) const { return it.ep[e].count == 0 ? 3 : 2 * (size_t) it.ep[e].count + 2; }
    std::string_view piece(size_t e, size_t j) const {
        const auto &x = it.ep[e];
        if (j == 0) return x.from;
        if (j == 1) return " --e--> {";
        size_t k = j - 2;
        if (x.count == 0 || k + 1 == 2 * (size_t) x.count) return "}";
        if (k & 1) return ",";
        size_t m = x.at + k / 2;
        return it.eps_idx ? it.eps_ids[it.eps_idx[m]] : it.eps_own[m];
    }
    int32_t lead(size_t e) const { return it.ep[e].lead; }
    // the first target's text is reached through its view: the view is asked for earlier
    const std::string_view *first_target(size_t e) const {
        const auto &x = it.ep[e];
        if (x.count == 0) return nullptr;
        return it.eps_idx ? &it.eps_ids[it.eps_idx[x.at]] : &it.eps_own[x.at];
    }
    void prefetch_early(size_t e) const {
        if (const std::string_view *t = first_target(e)) __builtin_prefetch(t);
    }
    void prefetch(size_t e) const {
        __builtin_prefetch(it.ep[e].from.data());
        if (const std::string_view *t = first_target(e)) __builtin_prefetch(t->data());
    }
};

// The 1 to 7 bytes at `c` as a big-endian integer, read with two loads that may overlap.
inline uint64_t read_short(const char *c, size_t m) {
    if (m >= 4) {
        uint32_t a, b;
        std::memcpy(&a, c, 4);
        std::memcpy(&b, c + m - 4, 4);
        uint64_t low = m == 4 ? 0 : __builtin_bswap32(b) & ((uint32_t(1) << (8 * (m - 4))) - 1);
        return (uint64_t) __builtin_bswap32(a) << (8 * (m - 4)) | low;
    }
    if (m >= 2) {
        uint16_t a, b;
        std::memcpy(&a, c, 2);
        std::memcpy(&b, c + m - 2, 2);
        uint64_t low = m == 2 ? 0 : __builtin_bswap16(b) & 0xff;
        return (uint64_t) __builtin_bswap16(a) << (8 * (m - 2)) | low;
    }
    return m == 1 ? (unsigned char) c[0] : 0;
}

// The eight bytes of entry e's text from byte `skip` on, read big-endian, zero bytes past its
// end: among texts that share their first `skip` bytes, an integer whose order is the order
// of the texts wherever those eight bytes differ.
template <class List>
inline uint64_t entry_bytes(const List &l, size_t e, size_t skip) {
    uint64_t v = 0;
    size_t got = 0;
    for (size_t j = 0, n = l.count(e); j < n && got < 8; ++j) {
        std::string_view p = l.piece(e, j);
        if (skip >= p.size()) {
            skip -= p.size();
            continue;
        }
        const char *c = p.data() + skip;
        size_t left = p.size() - skip, need = 8 - got;
        skip = 0;
        if (left >= 8) {  // what is needed of a long piece (an id, mostly) read at once
            uint64_t x;
            std::memcpy(&x, c, 8);
            x = __builtin_bswap64(x);
            return got == 0 ? x : v << (8 * need) | x >> (8 * got);
        }
        size_t m = std::min(left, need);
        v = v << (8 * m) | read_short(c, m);
        got += m;
    }
    return got == 0 ? 0 : v << (8 * (8 - got));
}

// The byte order of the texts of entries x and y (negative, zero, positive).
template <class List>
int compare_entries(const List &l, size_t x, size_t y) {
    size_t nx = l.count(x), ny = l.count(y), i = 0, j = 0, xo = 0, yo = 0;
    std::string_view a, b;
    for (;;) {
        while (xo == a.size() && i < nx) {
            a = l.piece(x, i++);
            xo = 0;
        }
        while (yo == b.size() && j < ny) {
            b = l.piece(y, j++);
            yo = 0;
        }
        bool ea = xo == a.size(), eb = yo == b.size();
        if (ea || eb) return ea == eb ? 0 : (ea ? -1 : 1);
        size_t m = std::min(a.size() - xo, b.size() - yo);
        if (int c = std::memcmp(a.data() + xo, b.data() + yo, m)) return c;
        xo += m;
        yo += m;
    }
}

// Texts fed to a hash through a buffer: one call of the hash per 8 KB, whatever the sizes of
// the pieces.
class HashFeed {
    Sha256 &out_;
    size_t used_ = 0;
    char buf_[8192];

    // The pieces are mostly ids of 64 characters and short fixed texts: copied inline.
    [[gnu::always_inline]] static void copy(char *d, const char *s, size_t n) {
        if (n == 64) {
            std::memcpy(d, s, 64);
        } else if (n >= 16 && n <= 32) {
            std::memcpy(d, s, 16);
            std::memcpy(d + n - 16, s + n - 16, 16);
        } else if (n >= 8 && n < 16) {
            std::memcpy(d, s, 8);
            std::memcpy(d + n - 8, s + n - 8, 8);
        } else if (n >= 4 && n < 8) {
            std::memcpy(d, s, 4);
            std::memcpy(d + n - 4, s + n - 4, 4);
        } else if (n >= 2 && n < 4) {
            std::memcpy(d, s, 2);
            std::memcpy(d + n - 2, s + n - 2, 2);
        } else if (n == 1) {
            *d = *s;
        } else {
            std::memcpy(d, s, n);
        }
    }

public:
    explicit HashFeed(Sha256 &out) : out_(out) {}
    [[gnu::always_inline]] void put(std::string_view s) {
        if (s.size() <= sizeof buf_ - used_) {
            copy(buf_ + used_, s.data(), s.size());
            used_ += s.size();
            return;
        }
        flush();
        if (s.size() >= sizeof buf_) {
            out_.update(s);
            return;
        }
        std::memcpy(buf_, s.data(), s.size());
        used_ = s.size();
    }
    void flush() {
        if (used_) out_.update(std::string_view(buf_, used_));
        used_ = 0;
    }
};

struct SortKey {
    uint64_t prefix;
    uint32_t entry;
};
// Scratch kept per thread: most automata hashed are small, and their many identities would
// otherwise allocate it afresh each time (nothing that uses it runs host code, so it is
// never in use twice). Found through a call that is never inlined, so that a caller finds it
// once: a thread_local named in a loop of a shared library is looked up on every use.
struct JoinScratch {
    std::vector<SortKey> keys;
    std::vector<uint32_t> start;
};
[[gnu::noinline]] JoinScratch &join_scratch() {
    thread_local JoinScratch scratch;
    return scratch;
}

// Sorts keys whose entries' texts all share their first `skip` bytes: on the next eight bytes,
// and only on ties by the full texts.
template <class List>
void sort_from(const List &l, SortKey *first, SortKey *last, size_t skip) {
    for (SortKey *k = first; k != last; ++k) k->prefix = entry_bytes(l, k->entry, skip);
    std::sort(first, last, [&](const SortKey &x, const SortKey &y) {
        if (x.prefix != y.prefix) return x.prefix < y.prefix;
        return compare_entries(l, x.entry, y.entry) < 0;
    });
}

// Whether the entries of the keys all start with the same leading id (the same pieces as the
// first one's).
template <class List>
bool same_lead(const List &l, const SortKey *first, const SortKey *last) {
    for (const SortKey *k = first + 1; k != last; ++k)
        for (size_t p = 0; p < List::lead_pieces; ++p) {
            std::string_view a = l.piece(first->entry, p), b = l.piece(k->entry, p);
            if (a.size() != b.size() || std::memcmp(a.data(), b.data(), a.size()) != 0) return false;
        }
    return true;
}

// Feeds the entries of a list sorted by text and joined with "-". By the ranks of the ids they
// start with when those order them (IdentityText::by_rank), the entries of one state among
// themselves by the text after that id; else on their first eight bytes. Ties go on to the
// next eight bytes and only then to the full texts: the entries mostly start with digest ids,
// so the prefix nearly always decides.
template <class List>
void join_sorted(const List &l, const IdentityText &it, Sha256 &out) {
    JoinScratch &scratch = join_scratch();
    std::vector<SortKey> &keys = scratch.keys;
    size_t n = l.size();
    keys.resize(n);
    size_t skip = 8;  // how many bytes of each text the order so far has read
    if (it.by_rank) {
        // counting by rank
        std::vector<uint32_t> &start = scratch.start;
        start.assign(it.ranks + 1, 0);
        for (size_t e = 0; e < n; ++e) ++start[(size_t) it.rank[l.lead(e)] + 1];
        for (size_t r = 0; r < it.ranks; ++r) start[r + 1] += start[r];
        for (size_t e = 0; e < n; ++e) {
            size_t r = (size_t) it.rank[l.lead(e)];
            keys[start[r]++] = {r, (uint32_t) e};
        }
        skip = 0;  // the entries of one rank share the text up to the end of their id
    } else {
        for (size_t e = 0; e < n; ++e) keys[e] = {entry_bytes(l, e, 0), (uint32_t) e};
        std::sort(keys.begin(), keys.end(), [](const SortKey &x, const SortKey &y) { return x.prefix < y.prefix; });
    }
    for (size_t i = 0, j; i < n; i = j) {
        for (j = i + 1; j < n && keys[j].prefix == keys[i].prefix;) ++j;
        if (j - i > 1) {
            // the entries of a run share the text of their leading id (one state) or, in the
            // lists sorted as they stand, mostly the whole id: what follows it decides
            size_t from = skip, lead = 0;
            for (size_t p = 0; p < List::lead_pieces; ++p) lead += l.piece(keys[i].entry, p).size();
            if (it.by_rank) from += lead;
            else if (lead > from && same_lead(l, keys.data() + i, keys.data() + j)) from = lead;
            sort_from(l, keys.data() + i, keys.data() + j, from);
        }
    }
    HashFeed feed(out);
    for (size_t i = 0; i < n; ++i) {
        // the texts of an entry a few places ahead are asked for now: the entries are read in
        // the order of their texts, which is no order of the memory they lie in
        if (i + 16 < n) l.prefetch_early(keys[i + 16].entry);
        if (i + 8 < n) l.prefetch(keys[i + 8].entry);
        if (i) feed.put("-");
        size_t e = keys[i].entry;
        if constexpr (requires { List::pieces; }) {
            // a fixed number of pieces: each one's kind (and a fixed text's size) is known here
            [&]<size_t... J>(std::index_sequence<J...>) { (feed.put(l.piece(e, J)), ...); }(
                std::make_index_sequence<List::pieces>{});
        } else {
            for (size_t j = 0, c = l.count(e); j < c; ++j) feed.put(l.piece(e, j));
        }
    }
    feed.flush();
    if (keys.capacity() > (size_t(1) << 16)) std::vector<SortKey>().swap(keys);
    if (scratch.start.capacity() > (size_t(1) << 16)) std::vector<uint32_t>().swap(scratch.start);
}

template <class V>
void clear_capped(V &v, size_t cap) {
    if (v.capacity() > cap) V().swap(v);
    else v.clear();
}

}  // namespace

void IdentityText::clear() {
    constexpr size_t cap = size_t(1) << 16;
    clear_capped(st, cap);
    clear_capped(tr, cap);
    clear_capped(ep, cap);
    clear_capped(eps_own, 4 * cap);
    clear_capped(views, cap);
    clear_capped(ranked, cap);
    clear_capped(held, cap);
    eps_ids = nullptr;
    eps_idx = nullptr;
    rank = nullptr;
    ranks = 0;
    by_rank = false;
    printed.clear();
}

std::string_view IdentityText::text(PyObject *o, bool hold) {
    if (PyUnicode_Check(o)) {
        std::string_view v = utf8(o);
        if (hold) held.push_back(nb::borrow(o));
        return v;
    }
    if (o == Py_None) return "None";
    printed.push_front(text_of(o));
    return printed.front();
}

void IdentityText::state(PyObject *id, bool accept) { state_text(text(id, true), accept); }

void IdentityText::transition(PyObject *from, PyObject *symbol, PyObject *to) {
    std::string_view f = text(from, true), x = text(symbol, true), t = text(to, true);  // in this order: each may raise
    transition_text(f, x, t);
}

void IdentityText::epsilons(PyObject *from, PyObject *targets) {
    // texts by view (held); anything else printed
    size_t at = eps_own.size();
    std::string_view f = text(from, true);
    for (nb::handle t : nb::handle(targets)) {
        if (PyUnicode_CheckExact(t.ptr())) eps_own.push_back(text(t.ptr(), true));
        else {
            printed.push_front(text_of(t.ptr()));
            eps_own.push_back(printed.front());
        }
    }
    std::sort(eps_own.begin() + (std::ptrdiff_t) at, eps_own.end());
    ep.push_back({f, (uint32_t) at, (uint32_t) (eps_own.size() - at), -1});
}

void IdentityText::lead_by(const std::vector<int32_t> &r, const std::vector<std::string_view> &ids) {
    rank = r.data();
    ranks = r.size();
    // the ids in code-point order, one per rank when they all differ; then no id may be a
    // proper prefix of the next (a prefix of any later id is a prefix of the next one)
    std::vector<int32_t> &order = ranked;
    order.assign(ranks, -1);
    by_rank = true;
    for (size_t i = 0; i < ranks && by_rank; ++i) {
        if (order[(size_t) r[i]] >= 0) by_rank = false;
        order[(size_t) r[i]] = (int32_t) i;
    }
    for (size_t k = 1; k < ranks && by_rank; ++k) {
        std::string_view a = ids[(size_t) order[k - 1]], b = ids[(size_t) order[k]];
        if (same_start(a, b, true)) by_rank = false;
    }
}

std::string IdentityText::digest(PyObject *start_id) { return digest_text(text_of(start_id)); }

std::string IdentityText::digest_text(std::string_view start_id) {
    Sha256 h;
    h.update("START: ").update(start_id).update(" STATES: ");
    join_sorted(StateList{st}, *this, h);
    h.update(" TRANSITIONS: ");
    join_sorted(TransList{tr}, *this, h);
    h.update(" EPSILONS: ");
    join_sorted(EpsList{*this}, *this, h);
    return GroupNamer::hex_of(h.digest());
}

}  // namespace aut_detail

std::string identity_impl(Automaton &a) {
    IdentityText it;
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    PyObject *tbl = a.table().ptr();
    it.tr.reserve((size_t) PyDict_Size(tbl));
    while (PyDict_Next(tbl, &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) < 2) raise_type("transition keys must be pairs");
        it.transition(PyTuple_GET_ITEM(k, 0), PyTuple_GET_ITEM(k, 1), v);
    }
    pos = 0;
    while (PyDict_Next(a.epsilons.ptr(), &pos, &k, &v)) it.epsilons(nb::borrow(k).ptr(), nb::borrow(v).ptr());
    pos = 0;
    it.st.reserve((size_t) PyDict_Size(a.states_by_id.ptr()));
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
        nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);  // host code below may drop the entry
        if (!is_state(v)) raise_cannot_convert(v, state_type());
        it.state(as_state(v).id.ptr(), as_state(v).is_accept);
    }
    return it.digest(as_state(a.start_state).id.ptr());
}

std::string automaton_identity(nb::handle aut) {
    if (pending_snap(aut)) {
        nb::object keep = ptr<Automaton>(aut)->snap;  // host code may build the automaton meanwhile
        return snap_identity(snap_of(keep));
    }
    if (is_exact_automaton(aut)) return identity_impl(as_automaton(aut));
    nb::object r = aut.attr("id");
    return text_of(r.ptr());
}

// ----- views ---------------------------------------------------------------------------------

nb::object states_view(Automaton &a) {
    GCPause gc_pause;
    nb::object out = nb::steal(PySet_New(nullptr));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v))
        if (PySet_Add(out.ptr(), copy_state(v).ptr()) < 0) raise_current();
    return out;
}

nb::object states_of(nb::handle aut) {
    if (is_exact_automaton(aut)) return states_view(as_automaton(aut));
    return aut.attr("states");
}

nb::object finals_view(Automaton &a) {
    nb::object out = nb::steal(PySet_New(nullptr));
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v))
        if (as_state(v).is_accept && PySet_Add(out.ptr(), copy_state(v).ptr()) < 0) raise_current();
    return out;
}

nb::object finals_of(nb::handle aut) {
    if (is_exact_automaton(aut)) return finals_view(as_automaton(aut));
    return aut.attr("finals");
}

nb::object alphabet_of(nb::handle aut) {
    if (is_exact_automaton(aut)) return nb::steal(PySet_New(as_automaton(aut).alphabet.ptr()));
    return aut.attr("alphabet");
}

// ----- epsilon closure -----------------------------------------------------------------------

namespace {
nb::object closure_walk(Automaton &a, nb::handle state, bool store);
}

nb::object closure_impl(Automaton &a, nb::handle state) {
    State &s = as_state(state);
    PyObject *cached = PyDict_GetItemWithError(a.closures.ptr(), s.id.ptr());
    if (!cached && PyErr_Occurred()) raise_current();
    if (cached) {
        nb::object held = nb::borrow(cached);
        if (!a.eps_shared) return held;
        // The epsilon map is also the caller's, who may have changed it since: the cached
        // closure is served only while it is still right.
        nb::object fresh = closure_walk(a, state, false);
        int same = PyObject_RichCompareBool(fresh.ptr(), held.ptr(), Py_EQ);
        if (same < 0) raise_current();
        if (same) return held;
        PyDict_Clear(a.closures.ptr());
    }
    return closure_walk(a, state, true);
}

namespace {

// The closure of `state` by a walk over the epsilon map; `store`: cache it (for the states of
// its strongly connected component too).
nb::object closure_walk(Automaton &a, nb::handle state, bool store) {
    State &s = as_state(state);
    nb::object id_held = s.id;
    PyObject *id = id_held.ptr();
    PyObject *targets0 = PyDict_GetItemWithError(a.epsilons.ptr(), id);
    if (!targets0 && PyErr_Occurred()) raise_current();
    nb::object result = nb::steal(PySet_New(nullptr));
    if (PySet_Add(result.ptr(), state.ptr()) < 0) raise_current();
    if (!targets0) {
        if (store && PyDict_SetItem(a.closures.ptr(), id, result.ptr()) < 0) raise_current();
        return result;
    }
    // Depth-first walk over the epsilon edges, successors in code-point order of their ids.
    // The ids are numbered as they are met and held (host code in a str subclass's hash may
    // drop them from the map).
    std::vector<nb::object> ids{id_held};
    std::unordered_map<std::string_view, int32_t> number{{utf8(id), 0}};
    std::vector<std::pair<std::string_view, PyObject *>> ts;
    auto expand = [&](int32_t node, std::vector<int32_t> &out) {
        PyObject *targets = PyDict_GetItemWithError(a.epsilons.ptr(), ids[(size_t) node].ptr());
        if (!targets) {
            if (PyErr_Occurred()) raise_current();
            return;
        }
        nb::object held = nb::borrow(targets);
        ts.clear();
        std::vector<nb::object> keep;
        for (nb::handle t : held) {
            if (!PyUnicode_Check(t.ptr())) raise_key(t.ptr());
            keep.push_back(nb::borrow(t));
            ts.emplace_back(utf8(t.ptr()), t.ptr());
        }
        std::sort(ts.begin(), ts.end());
        for (auto &[text, t] : ts) {
            auto [pos, fresh] = number.emplace(text, (int32_t) ids.size());
            if (fresh) ids.push_back(nb::borrow(t));  // the key views this id's text
            out.push_back(pos->second);
        }
    };
    std::vector<int32_t> order;
    std::vector<char> back;
    fa::closure_walk(0, expand, order, store ? &back : nullptr);
    for (size_t i = 1; i < order.size(); ++i) {
        PyObject *mid = ids[(size_t) order[i]].ptr();
        PyObject *st = PyDict_GetItemWithError(a.states_by_id.ptr(), mid);
        if (!st) {
            if (PyErr_Occurred()) raise_current();
            raise_key(mid);
        }
        if (PySet_Add(result.ptr(), st) < 0) raise_current();
    }
    if (!store) return result;
    // Every state on an epsilon cycle with the asked one has the same closure: share the set.
    if (PyDict_SetItem(a.closures.ptr(), id, result.ptr()) < 0) raise_current();
    for (size_t i = 1; i < order.size(); ++i) {
        if (!back[i]) continue;
        PyObject *mid = ids[(size_t) order[i]].ptr();
        int r = PyDict_Contains(a.closures.ptr(), mid);
        if (r < 0) raise_current();
        if (!r && PyDict_SetItem(a.closures.ptr(), mid, result.ptr()) < 0) raise_current();
    }
    return result;
}

}  // namespace

nb::object closure(nb::handle aut, nb::handle state) {
    if (is_exact_automaton(aut)) return closure_impl(as_automaton(aut), state);
    return aut.attr("closure")(state);
}

// ----- building and copying ------------------------------------------------------------------

static nb::object create_impl(AutKind kind, nb::handle states, nb::handle table, nb::handle epsilons,
                              nb::handle start_id, nb::handle alphabet) {
    if (states.is_none()) raise_type("'NoneType' object is not iterable");
    std::vector<nb::object> members;
    nb::object start;
    for (nb::handle s : states) {
        if (!is_state(s)) raise_cannot_convert(s, state_type());
        members.push_back(nb::borrow(s));
        if (!start.is_valid() && PyUnicode_Check(start_id.ptr())) {
            int r = PyObject_RichCompareBool(as_state(s).id.ptr(), start_id.ptr(), Py_EQ);
            if (r < 0) raise_current();
            if (r) start = nb::borrow(s);
        }
    }
    if (!start.is_valid())
        raise_value("A initial state is needed, not found any state with given id " + text_of(start_id.ptr()));
    if (alphabet.is_none()) raise_type("'NoneType' object is not iterable");
    nb::object o = alloc_automaton(kind, start_id, nb::none(), alphabet, as_state(start).is_accept);
    Automaton &a = as_automaton(o);
    a.start_state = start;
    a.current_state = start;
    a.states_by_id = nb::dict();
    a.states_by_id[start_id] = start;
    a.trans_func = nb::borrow(table);
    for (auto &m : members)
        if (PyDict_SetItem(a.states_by_id.ptr(), as_state(m).id.ptr(), m.ptr()) < 0) raise_current();
    if (kind == AutKind::NFA) {
        a.epsilons = nb::borrow<nb::dict>(epsilons);
        a.eps_shared = true;
    }
    a.is_complete = PyDict_Size(a.table().ptr()) == (Py_ssize_t) members.size() * PySet_Size(a.alphabet.ptr());
    return o;
}

nb::object create_dfa(nb::handle states, nb::handle table, nb::handle start_id, nb::handle alphabet) {
    return create_impl(AutKind::DFA, states, table, nb::handle(), start_id, alphabet);
}

nb::object create_nfa(nb::handle states, nb::handle table, nb::handle epsilons, nb::handle start_id,
                      nb::handle alphabet) {
    return create_impl(AutKind::NFA, states, table, epsilons, start_id, alphabet);
}

static nb::object copy_impl(AutKind kind, nb::handle src) {
    GCPause gc_pause;
    Automaton &s = as_automaton(src);
    State &st = as_state(s.start_state);
    nb::object o = alloc_automaton(kind, st.id, st.value, s.alphabet, st.is_accept);
    Automaton &c = as_automaton(o);
    c.states_by_id = nb::dict();
    c.states_by_id[st.id] = c.start_state;  // keeps the start id first
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(s.states_by_id.ptr(), &pos, &k, &v))
        if (PyDict_SetItem(c.states_by_id.ptr(), k, copy_state(v).ptr()) < 0) raise_current();
    PyObject *ns = PyDict_GetItemWithError(c.states_by_id.ptr(), st.id.ptr());
    if (!ns) {
        if (PyErr_Occurred()) raise_current();
        raise_key(st.id.ptr());
    }
    c.start_state = nb::borrow(ns);
    c.current_state = c.start_state;
    if (PyDict_Update(c.table().ptr(), s.table().ptr()) < 0) raise_current();
    if (kind == AutKind::NFA) {
        pos = 0;
        while (PyDict_Next(s.epsilons.ptr(), &pos, &k, &v)) {
            nb::object t = nb::steal(PySet_New(v));
            if (!t.ptr() || PyDict_SetItem(c.epsilons.ptr(), k, t.ptr()) < 0) raise_current();
        }
        pos = 0;
        while (PyDict_Next(s.closures.ptr(), &pos, &k, &v)) {
            nb::object set = nb::steal(PySet_New(nullptr));
            for (nb::handle m : nb::handle(v)) {
                PyObject *cs = PyDict_GetItemWithError(c.states_by_id.ptr(), as_state(m).id.ptr());
                if (!cs) {
                    if (PyErr_Occurred()) raise_current();
                    raise_key(as_state(m).id.ptr());
                }
                if (PySet_Add(set.ptr(), cs) < 0) raise_current();
            }
            if (PyDict_SetItem(c.closures.ptr(), k, set.ptr()) < 0) raise_current();
        }
    }
    c.is_complete = s.is_complete;
    return o;
}

nb::object copy_dfa(nb::handle dfa) { return copy_impl(AutKind::DFA, dfa); }
nb::object copy_nfa(nb::handle nfa) { return copy_impl(AutKind::NFA, nfa); }

}  // namespace tavrik
