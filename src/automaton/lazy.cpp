// Native results and the building of their host containers (see lazy.hpp).
#include "automaton/util.hpp"
#include "common/lean_instance.hpp"

#include <functional>
#include <optional>

namespace TAVRIK_NS {
namespace aut_detail {

void Snap::gc_clear() {
    // everything, so that a cleared Snap reads as empty (the indices refer to the objects)
    accept.clear();
    trans.clear();
    eps.clear();
    alphabet_set = nb::object();
    syms.clear();
    ids.clear();
    id_texts.clear();
    id_store.clear();
    id_rank.clear();
    eps_grouped = false;
    eps_off.clear();
    eps_to.clear();
    eps_order.clear();
    objs.clear();
    id_hash.clear();
    fault_id = nb::object();
    given_values.clear();
    parents.clear();
    // the recipe keeps its kind: only its data goes (accept is empty, so nothing reads it)
    std::visit([](auto &r) {
        if constexpr (requires { r.clear(); }) r.clear();
    }, recipe);
}

PyTypeObject *snap_type() { return bound_type<Snap>(); }

nb::object new_snap() {
    return lean_make<Snap>(snap_type(), [](Snap *s) { new (s) Snap(); });
}

Snap *pending_snap(nb::handle aut) {
    if (!is_exact_automaton(aut)) return nullptr;
    Automaton &a = *ptr<Automaton>(aut);
    return a.snap.is_valid() ? &snap_of(a.snap) : nullptr;
}

nb::object derived_snap(const std::vector<nb::object> &parents) {
    nb::object o = new_snap();
    Snap &s = snap_of(o);
    s.parents.reserve(parents.size());
    for (auto &p : parents) {
        s.parents.push_back(p);
        s.depth = std::max(s.depth, snap_of(p).depth + 1);
    }
    return o;
}

nb::object flat_copy(Snap &p) {
    // the host texts too: a start whose value is its id is the very object (a union's)
    snap_ids(p);
    nb::object o = new_snap();
    Snap &s = snap_of(o);
    auto &given = s.recipe.emplace<GivenRecipe>();
    given.vals.reserve(p.n());
    for (size_t i = 0; i < p.n(); ++i) given.vals.push_back(snap_fresh_value(p, i));
    s.kind = p.kind;
    s.alphabet_set = p.alphabet_set;  // never changed by anyone: results share them
    s.start = p.start;
    s.accept = p.accept;
    s.syms = p.syms;
    s.trans = p.trans;
    s.eps = p.eps;
    s.is_complete = p.is_complete;
    copy_ids(s, p);
    s.identity_known = p.identity_known;
    s.identity = p.identity;
    return o;
}

bool flatten_pending(Automaton &a) {
    if (!a.snap.is_valid() || Py_REFCNT(a.snap.ptr()) != 1) return false;
    nb::object keep = a.snap;
    Snap &p = snap_of(keep);
    if (p.n() == 0) return false;
    nb::object o = flat_copy(p);
    Snap &s = snap_of(o);
    // what the automaton has made or named so far goes with it
    s.start_closure_cached = p.start_closure_cached;
    s.fault_named = p.fault_named;
    s.objs = std::move(p.objs);
    s.id_hash = std::move(p.id_hash);
    s.id_rank = std::move(p.id_rank);
    s.fault_id = std::move(p.fault_id);
    s.completed_ids = std::move(p.completed_ids);
    s.eps_grouped = p.eps_grouped;
    s.eps_off = std::move(p.eps_off);
    s.eps_to = std::move(p.eps_to);
    s.eps_order = std::move(p.eps_order);
    a.snap = std::move(o);
    return true;
}

nb::object usable_snap(nb::handle aut) {
    Snap *s = pending_snap(aut);
    if (!s || s->depth >= Snap::max_depth || s->n() == 0) return nb::object();
    for (auto &x : s->syms)
        if (!x.is_none() && !PyUnicode_CheckExact(x.ptr())) return nb::object();
    return ptr<Automaton>(aut)->snap;
}

// The native form of an operand: its pending description, or its host containers read once;
// null when the host road must take it (a host subclass, whose overrides are reached there; a
// result whose chain is too long; containers that hold anything that road treats on its own).
nb::object operand_snap(nb::handle a) {
    if (nb::object s = usable_snap(a); s.is_valid()) return s;
    if (!is_exact_automaton(a)) return nb::object();
    if (Snap *p = pending_snap(a)) {
        // A result at the end of a long chain (a long literal, say) is given a flat
        // description of its own when nobody else holds its chain; otherwise it is built now,
        // as the host road would build it first, and read back: the chain starts again from
        // its containers.
        if (p->depth < Snap::max_depth || p->n() == 0) return nb::object();
        if (flatten_pending(*ptr<Automaton>(a))) return usable_snap(a);
        as_automaton(a);
    }
    Automaton &au = *ptr<Automaton>(a);
    // Read once per change: the version sees every change but one made in place to an
    // epsilon target set that host code holds.
    bool cacheable = !au.eps_shared && !au.eps_exposed;
    uint64_t version = cacheable ? automaton_version(a) : 0;
    if (cacheable && au.host_read_version == version) {
        if (au.host_read_failed) return nb::object();
        if (au.host_read.is_valid()) return au.host_read;
    }
    nb::object s = read_host(au);
    if (s.is_valid() && !native_ok(snap_of(s))) {
        // kept for the copying operations unless it holds an error (raised once)
        if (std::get<HostRecipe>(snap_of(s).recipe).stage != HostRecipe::Stage::None) s = nb::object();
        if (cacheable) {
            au.host_read = s;
            au.host_read_version = version;
            au.host_read_failed = true;
        }
        return nb::object();
    }
    if (cacheable) {
        au.host_read = s;
        au.host_read_version = version;
        au.host_read_failed = !s.is_valid();
    }
    return s;
}

nb::object copy_operand_snap(nb::handle a) {
    if (Snap *p = pending_snap(a)) {
        if (p->n() == 0) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
        if (p->depth < Snap::max_depth) return ptr<Automaton>(a)->snap;
        // a result at the end of a long chain is made flat, or built now and read back (see
        // operand_snap)
        if (flatten_pending(*ptr<Automaton>(a))) return ptr<Automaton>(a)->snap;
        as_automaton(a);
    }
    Automaton &au = as_automaton(a);
    bool cacheable = !au.eps_shared && !au.eps_exposed;
    uint64_t version = cacheable ? automaton_version(a) : 0;
    if (cacheable && au.host_read_version == version && au.host_read.is_valid()) return au.host_read;
    nb::object s = read_host(au);
    if (!s.is_valid()) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
    bool faulted = std::get<HostRecipe>(snap_of(s).recipe).stage != HostRecipe::Stage::None;
    if (cacheable && !faulted) {
        au.host_read = s;
        au.host_read_version = version;
        au.host_read_failed = !native_ok(snap_of(s));
    }
    return s;
}

nb::object pending_automaton(AutKind kind, nb::object snap) {
    PyTypeObject *tp = kind == AutKind::DFA ? dfa_type() : nfa_type();
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) tp));
    Automaton *a = kind == AutKind::DFA ? (Automaton *) nb::inst_ptr<DFA>(o) : (Automaton *) nb::inst_ptr<NFA>(o);
    new (a) Automaton(Automaton::Unbuilt{});
    a->kind = kind;
    a->snap = std::move(snap);
    nb::inst_mark_ready(o);
    return o;
}

namespace {

Snap &parent(Snap &s, size_t k = 0) { return snap_of(s.parents[k]); }

// Records the text hash of the id of state i of `s`, given the digest of that id.
// Only for States still to be made by snap_obj (whose id is that id): a host read's States
// were made by host code, and a State made already hashes itself.
void note_id_hash(Snap &s, size_t i, const Digest &d) {
    if (s.recipe_kind() == Recipe::Completed && i + 1 < s.n()) return note_id_hash(parent(s), i, d);
    if (s.recipe_kind() == Recipe::Host || s.recipe_kind() == Recipe::Completed) return;
    if (i < s.objs.size() && s.objs[i].is_valid()) return;
    if (s.id_hash.size() < s.n()) s.id_hash.resize(s.n(), 0);
    s.id_hash[i] = (uint64_t(1) << 32) | (uint32_t) text_hash_of(d);
}

// The ids a Snap names itself, written into its own store one after the other: the store is
// made as large as they need at once, so that it never moves and each id's text is viewed as
// soon as it is written.
struct IdWriter {
    Snap &s;
    explicit IdWriter(Snap &s_, size_t bytes) : s(s_) {
        s.id_store.clear();
        s.id_store.reserve(bytes);
        s.id_texts.clear();
        s.id_texts.reserve(s.n());
    }
    void digest(const Digest &d) {
        size_t at = s.id_store.size();
        s.id_store.resize(at + 64);
        write_hex(d, s.id_store.data() + at);
        s.id_texts.emplace_back(s.id_store.data() + at, 64);
    }
    void text(std::string_view t) {
        size_t at = s.id_store.size();
        s.id_store.append(t);
        s.id_texts.emplace_back(s.id_store.data() + at, t.size());
    }
};

// The digest id of a group of ids, as GroupNamer names groups that are all different.
// `sorted`: ids_of gives the ids in code-point order already.
template <class IdsOf>
void name_groups(Snap &s, size_t count, IdsOf &&ids_of, bool sorted = false) {
    GroupNamer namer;
    namer.expect(count);
    std::vector<std::string_view> mids;
    IdWriter w(s, count * 64);
    for (size_t g = 0; g < count; ++g) {
        mids.clear();
        ids_of(g, mids);
        if (!sorted) sort_views(mids);
        w.digest(namer.name_digest(mids, (uint32_t) g));
    }
}

}  // namespace

nb::handle snap_fault_id(Snap &s) {
    if (!s.fault_id.is_valid()) {
        // The group of all ids, named as GroupNamer names it with every id reserved: the
        // digest of the joined ids, or of that text followed by "#k" for the first k whose
        // digest is no id of the automaton.
        std::vector<std::string_view> views(s.n());
        for (size_t i = 0; i < s.n(); ++i) views[i] = snap_id_text(s, i);
        sort_views(views);
        Sha256 joined;
        for (auto &v : views) joined.update(v);
        for (size_t k = 0;; ++k) {
            std::string name = GroupNamer::hex_of(
                k == 0 ? joined.digest() : Sha256(joined).update("#").update(std::to_string(k)).digest());
            if (std::find(views.begin(), views.end(), std::string_view(name)) == views.end()) {
                s.fault_id = make_str(name);
                break;
            }
        }
    }
    return s.fault_id;
}

const std::vector<std::string_view> &snap_id_texts(Snap &s) {
    if (s.id_texts.size() == s.n()) return s.id_texts;
    switch (s.recipe_kind()) {
    case Recipe::Host:
    case Recipe::Given: {
        const auto *given = std::get_if<GivenRecipe>(&s.recipe);
        if (given && !given->name_end.empty() && s.ids.size() != s.n()) {
            // ids given as texts (pending_given_nfa): written into the Snap's own store, so
            // that a later change of recipe leaves the views whole
            const auto &r = *given;
            IdWriter w(s, r.names.size());
            for (size_t i = 0, at = 0; i < r.name_end.size(); at = r.name_end[i++])
                w.text(std::string_view(r.names).substr(at, r.name_end[i] - at));
            break;
        }
        // views of the host texts the Snap holds (ids are exact texts)
        const auto &ids = s.ids;
        std::vector<std::string_view> v(ids.size());
        for (size_t i = 0; i < ids.size(); ++i) v[i] = utf8(ids[i].ptr());
        s.id_texts = std::move(v);
        break;
    }
    case Recipe::Groups: {
        const auto &r = std::get<GroupsRecipe>(s.recipe);
        Snap &p = parent(s);
        auto pv = [&p](size_t i) { return snap_id_text(p, i); };
        // each group sorts its members in code-point order of their ids and is named from
        // their ids joined (as GroupNamer names groups that are all different): by the
        // parent's ranks when they are known, else on the first eight bytes of each id
        // (digests: the prefix decides) and on ties by the whole id; ranking every id of the
        // parent first would cost more than the groups' own sorts
        const std::vector<int32_t> *rank = p.id_rank.size() == p.n() ? &p.id_rank : nullptr;
        size_t count = s.n();
        GroupNamer namer;
        namer.expect(count);
        std::vector<std::pair<int32_t, int32_t>> ranked;
        std::vector<std::pair<uint64_t, int32_t>> keyed;
        std::string joined;
        IdWriter w(s, count * 64);
        for (size_t g = 0; g < count; ++g) {
            const int32_t *m = r.gmem.data() + r.goff[g], *end = r.gmem.data() + r.goff[g + 1];
            joined.clear();
            int32_t single = -1;
            if (end - m == 1) {
                single = *m;
                joined.append(pv((size_t) single));
            } else if (rank) {
                ranked.clear();
                for (; m != end; ++m) ranked.emplace_back((*rank)[(size_t) *m], *m);
                std::sort(ranked.begin(), ranked.end());
                for (auto [_, x] : ranked) joined.append(pv((size_t) x));
            } else {
                keyed.clear();
                for (; m != end; ++m) keyed.emplace_back(text_prefix(pv((size_t) *m)), *m);
                std::sort(keyed.begin(), keyed.end(), [&](const auto &x, const auto &y) {
                    if (x.first != y.first) return x.first < y.first;
                    std::string_view a = pv((size_t) x.second), b = pv((size_t) y.second);
                    return a != b ? a < b : x.second < y.second;
                });
                for (auto [_, x] : keyed) joined.append(pv((size_t) x));
            }
            w.digest(namer.name_joined(joined, (uint32_t) g));
            // the digest of one id is also what that member's State hashes (sets of the
            // members are built next): it is not computed twice
            if (single >= 0) note_id_hash(p, (size_t) single, namer.plain);
        }
        break;
    }
    case Recipe::Union: {
        const auto &r = std::get<UnionRecipe>(s.recipe);
        // digest(tag + "-" + id): the tag part is hashed once per operand (it is most of the
        // text); a closure's copies keep their ids
        std::vector<std::optional<Sha256>> prefix(s.parents.size());
        // per operand: the texts of its ids when made, else the host texts it holds (a read
        // or given operand), and whether its copies keep its ids
        struct Operand {
            const std::string_view *texts;
            const nb::object *objs;
            bool plain;
        };
        std::vector<Operand> ops(s.parents.size());
        bool any_plain = false;
        for (size_t k = 0; k < ops.size(); ++k) {
            Snap &p = parent(s, k);
            ops[k].plain = !r.plain.empty() && r.plain[k];
            any_plain = any_plain || ops[k].plain;
            if (p.id_texts.size() != p.n() && p.ids.size() == p.n()) ops[k] = {nullptr, p.ids.data(), ops[k].plain};
            else ops[k].texts = snap_id_texts(p).data();
        }
        auto id_of = [&ops](int32_t k, int32_t j) {
            const Operand &o = ops[(size_t) k];
            return o.texts ? o.texts[j] : utf8(o.objs[j]);
        };
        size_t bytes = 64 * s.n();  // digests, but for the start (and the ids that copies keep)
        for (size_t i = 0; i < s.n(); ++i) {
            auto [k, j] = r.src[i];
            if (k < 0) bytes += utf8(r.vals[i].ptr()).size();
            else if (any_plain && ops[(size_t) k].plain) bytes += id_of(k, j).size();
        }
        IdWriter w(s, bytes);
        for (size_t i = 0; i < s.n(); ++i) {
            auto [k, j] = r.src[i];
            if (k < 0) {
                w.text(utf8(r.vals[i].ptr()));  // the start: its value is its id
                continue;
            }
            std::string_view pid = id_of(k, j);
            if (ops[(size_t) k].plain) {
                w.text(pid);
                continue;
            }
            auto &pre = prefix[(size_t) k];
            if (!pre) {
                pre.emplace();
                pre->update(r.tags[(size_t) k]).update("-");
            }
            Sha256 h = *pre;
            w.digest(h.update(pid).finish());
        }
        break;
    }
    case Recipe::Product: {
        const auto &r = std::get<ProductRecipe>(s.recipe);
        size_t nc = s.parents.size();
        std::vector<std::string> parts(nc);
        name_groups(s, s.n(), [&](size_t g, std::vector<std::string_view> &views) {
            for (size_t k = 0; k < nc; ++k) {
                size_t q = (size_t) r.tuples[g * nc + k];
                parts[k] = r.tags[k];
                parts[k] += '-';
                parts[k] += q < (size_t) r.comp_n[k] ? snap_id_text(parent(s, k), q) : utf8(r.comp_fault[k].ptr());
            }
            for (auto &p : parts) views.push_back(p);
        });
        break;
    }
    case Recipe::Completed: {
        Snap &p = parent(s);
        std::string_view fid = utf8(snap_fault_id(p).ptr());
        size_t bytes = fid.size();
        for (size_t i = 0; i < p.n(); ++i) bytes += snap_id_text(p, i).size();
        IdWriter w(s, bytes);
        for (size_t i = 0; i < p.n(); ++i) w.text(snap_id_text(p, i));
        w.text(fid);
        break;
    }
    }
    return s.id_texts;
}

void copy_ids(Snap &to, const Snap &from) {
    to.ids = from.ids;
    to.id_store = from.id_store;
    // views of the store move along with it; views of host texts stay (`to` holds them too)
    const char *b = from.id_store.data(), *e = b + from.id_store.size();
    to.id_texts.resize(from.id_texts.size());
    for (size_t i = 0; i < from.id_texts.size(); ++i) {
        std::string_view v = from.id_texts[i];
        to.id_texts[i] = v.data() >= b && v.data() < e ? std::string_view(to.id_store.data() + (v.data() - b), v.size()) : v;
    }
}

const std::vector<nb::object> &snap_ids(Snap &s) {
    if (!s.ids.empty() || s.n() == 0) return s.ids;
    // host texts made from the texts (Host Snaps, and Given Snaps given values, hold theirs
    // from the start; ids given as texts are made here)
    const auto &texts = snap_id_texts(s);
    std::vector<nb::object> ids;
    ids.reserve(s.n());
    const UnionRecipe *u = std::get_if<UnionRecipe>(&s.recipe);
    for (size_t i = 0; i < s.n(); ++i) {
        if (u && u->src[i].first < 0) {
            ids.push_back(nb::borrow(u->vals[i]));  // the start: its value is its id, the same object
            continue;
        }
        if (u && !u->plain.empty() && u->plain[(size_t) u->src[i].first]) {
            // a closure's copy keeps its id: the very object, when the operand has made it
            Snap &p = parent(s, (size_t) u->src[i].first);
            if (p.ids.size() == p.n()) {
                ids.push_back(p.ids[(size_t) u->src[i].second]);
                continue;
            }
        }
        if (s.recipe_kind() == Recipe::Completed && i + 1 < s.n()) {
            ids.push_back(snap_ids(parent(s))[i]);
            continue;
        }
        if (s.recipe_kind() == Recipe::Completed) {
            ids.push_back(nb::borrow(snap_fault_id(parent(s))));
            continue;
        }
        ids.push_back(make_str(texts[i]));
    }
    s.ids = std::move(ids);
    return s.ids;
}

const std::vector<int32_t> &snap_id_rank(Snap &s) {
    if (s.id_rank.size() == s.n()) return s.id_rank;
    const auto &views = snap_id_texts(s);
    std::vector<int32_t> order = text_order(views), rank(views.size());
    int32_t r = -1;
    for (size_t k = 0; k < order.size(); ++k) {
        if (k == 0 || !same_start(views[(size_t) order[k - 1]], views[(size_t) order[k]], false)) ++r;
        rank[(size_t) order[k]] = r;
    }
    s.id_rank = std::move(rank);
    return s.id_rank;
}

namespace {

// Sorts [first, last) by `less` (a strict total order). Lists that are in order up to a short
// tail (the targets a copy took over in order, then one or two more) have the tail put in
// place: the result of a full sort, in time linear in the length.
template <class Less>
void sort_mostly_sorted(int32_t *first, int32_t *last, Less &&less) {
    size_t n = (size_t) (last - first), k = 1;
    while (k < n && less(first[k - 1], first[k])) ++k;
    if (k >= n) return;
    if (n - k > 8) {
        std::sort(first, last, less);
        return;
    }
    for (; k < n; ++k) {
        int32_t x = first[k];
        int32_t *at = std::upper_bound(first, first + k, x, less);
        std::move_backward(at, first + k, first + k + 1);
        *at = x;
    }
}

}  // namespace

void sort_by_id(Snap &s, int32_t *first, int32_t *last, bool many) {
    if (last - first < 2) return;
    if (!many && s.id_rank.size() != s.n()) {
        sort_mostly_sorted(first, last, [&](int32_t x, int32_t y) {
            std::string_view a = snap_id_text(s, (size_t) x), b = snap_id_text(s, (size_t) y);
            return a != b ? a < b : x < y;
        });
        return;
    }
    const auto &rank = snap_id_rank(s);
    sort_mostly_sorted(first, last, [&](int32_t x, int32_t y) {
        return rank[(size_t) x] != rank[(size_t) y] ? rank[(size_t) x] < rank[(size_t) y] : x < y;
    });
}

void sort_by_id(Snap &s, std::vector<int32_t> &v, bool many) { sort_by_id(s, v.data(), v.data() + v.size(), many); }

namespace {

// snap_copied_value(*p, j) without a call per level down a chain of copies (a union of
// concatenations of closures of ...): a level whose state j is a copy not made yet, with no
// value of its own, hands on what the level below gives (snap_copied_value), a set as a copy
// of it. The levels are skipped first and their copies of a set made after; `p` is not used
// once the value below is made (that may run host code).
nb::object chain_copied_value(Snap *p, size_t j) {
    size_t skipped = 0;
    for (;;) {
        if (p->recipe_kind() != Recipe::Union || (j < p->objs.size() && p->objs[j].is_valid()) ||
            (j < p->given_values.size() && p->given_values[j].is_valid()))
            break;
        auto &r = std::get<UnionRecipe>(p->recipe);
        auto [k, q] = r.src[j];
        if (k < 0 || r.vals[j].is_valid()) break;
        p = &parent(*p, (size_t) k);
        j = (size_t) q;
        ++skipped;
    }
    nb::object v = snap_copied_value(*p, j);
    if (skipped > 0 && !PyUnicode_CheckExact(v.ptr()) && PyAnySet_Check(v.ptr()))
        for (; skipped > 0; --skipped) v = copy_value(v);
    return v;
}

}  // namespace

nb::handle given_value(Snap &s, size_t i) {
    const auto &vals = std::get<GivenRecipe>(s.recipe).vals;
    return vals.empty() ? snap_ids(s)[i] : vals[i];
}

nb::object snap_fresh_value(Snap &s, size_t i) {
    if (i < s.given_values.size() && s.given_values[i].is_valid()) return s.given_values[i];
    switch (s.recipe_kind()) {
    case Recipe::Host:
        return nb::borrow(as_state(s.objs[i]).value);
    case Recipe::Given:
        return copy_value(given_value(s, i));
    case Recipe::Groups: {
        auto &r = std::get<GroupsRecipe>(s.recipe);
        nb::object set = nb::steal(PySet_New(nullptr));
        if (!set.ptr()) raise_current();
        if (i == 0 && r.start_members_given) {
            for (auto &m : r.start_members)
                if (PySet_Add(set.ptr(), m.ptr()) < 0) raise_current();
            return set;
        }
        Snap &p = parent(s);
        if (i == 0 && r.start_from_closure) {
            // The members as the closure set of the parent's start holds them (the order of
            // insertion fixes the order of iteration), as the eager construction reads them.
            nb::object closure = closure_set(p);
            for (nb::handle m : closure)
                if (PySet_Add(set.ptr(), m.ptr()) < 0) raise_current();
            return set;
        }
        for (int32_t j = r.goff[i]; j < r.goff[i + 1]; ++j)
            if (PySet_Add(set.ptr(), snap_obj(p, (size_t) r.gmem[(size_t) j]).ptr()) < 0) raise_current();
        return set;
    }
    case Recipe::Union: {
        auto &r = std::get<UnionRecipe>(s.recipe);
        auto [k, j] = r.src[i];
        if (k < 0) return r.vals[i];
        // the copy taken when the union ran stays private: hand out copies of it
        if (r.vals[i].is_valid()) return copy_value(r.vals[i]);
        return chain_copied_value(&parent(s, (size_t) k), (size_t) j);
    }
    case Recipe::Product: {
        size_t nc = s.parents.size();
        nb::object t = nb::steal(PyTuple_New((Py_ssize_t) nc));
        if (!t.ptr()) raise_current();
        for (size_t k = 0; k < nc; ++k) {
            auto &r = std::get<ProductRecipe>(s.recipe);
            size_t q = (size_t) r.tuples[i * nc + k];
            nb::object &m = r.members[k][q];
            if (!m.is_valid()) {
                if (q < (size_t) r.comp_n[k] && r.comp_own[k]) {
                    m = nb::borrow(snap_obj(parent(s, k), q));
                } else if (q < (size_t) r.comp_n[k]) {
                    Snap &p = parent(s, k);
                    m = new_state(snap_ids(p)[q], snap_copied_value(p, q), p.accept[q]);
                } else {
                    m = new_state(r.comp_fault[k], make_str("FAULT"), false);
                }
            }
            PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t) k, Py_NewRef(m.ptr()));
        }
        return t;
    }
    case Recipe::Completed:
        if (i + 1 == s.n()) return make_str("FAULT");
        return snap_fresh_value(parent(s), i);
    }
    return nb::none();
}

nb::object snap_value_at_hand(Snap &s, size_t i) {
    const nb::object *v = nullptr;
    if (auto *g = std::get_if<GivenRecipe>(&s.recipe)) v = i < g->vals.size() ? &g->vals[i] : nullptr;
    else if (auto *u = std::get_if<UnionRecipe>(&s.recipe)) v = &u->vals[i];
    if (!v || !v->is_valid() || (!PyUnicode_CheckExact(v->ptr()) && PyAnySet_Check(v->ptr()))) return nb::object();
    return *v;
}

void snap_eps_groups(Snap &s) {
    if (s.eps_grouped) return;
    // targets grouped by source (counting), in edge order; then each group in code-point
    // order of the target ids, each target once
    size_t n = s.n();
    std::vector<int32_t> off(n + 1, 0), to(s.eps.size()), order;
    for (auto &e : s.eps)
        if (off[(size_t) e.first + 1]++ == 0) order.push_back(e.first);
    for (size_t i = 0; i < n; ++i) off[i + 1] += off[i];
    // off[f] is where the targets of f start; filling in edge order moves it to where those
    // of f + 1 start, and the offsets are shifted back after
    for (auto [f, t] : s.eps) to[(size_t) off[(size_t) f]++] = t;
    for (size_t i = n; i > 0; --i) off[i] = off[i - 1];
    off[0] = 0;
    bool many = s.eps.size() > n;
    size_t w = 0;
    for (size_t f = 0; f < n; ++f) {
        int32_t b = off[f], e = off[f + 1];
        off[f] = (int32_t) w;
        if (e - b > 1) {
            // sorted in place, then moved down over the repeats and the room they left
            int32_t *first = to.data() + b, *last = to.data() + e;
            sort_by_id(s, first, last, many);
            last = std::unique(first, last);
            for (int32_t *t = first; t != last; ++t) to[w++] = *t;
        } else if (e > b) {
            to[w++] = to[(size_t) b];
        }
    }
    off[n] = (int32_t) w;
    to.resize(w);
    s.eps_off = std::move(off);
    s.eps_to = std::move(to);
    s.eps_order = std::move(order);
    s.eps_grouped = true;
}

nb::object closure_set(Snap &s) {
    // the walk of closure_impl: successors in code-point order of their ids
    snap_eps_groups(s);
    std::vector<int32_t> members;
    fa::closure_walk(s.start, [&](int32_t m, std::vector<int32_t> &out) {
        out.assign(s.eps_to.begin() + s.eps_off[(size_t) m], s.eps_to.begin() + s.eps_off[(size_t) m + 1]);
    }, members, nullptr);
    nb::object set = nb::steal(PySet_New(nullptr));
    if (!set.ptr()) raise_current();
    for (int32_t m : members)
        if (PySet_Add(set.ptr(), snap_obj(s, (size_t) m).ptr()) < 0) raise_current();
    return set;
}

nb::handle snap_obj(Snap &s, size_t i) {
    if (s.objs.size() < s.n()) s.objs.resize(s.n());
    if (s.objs[i].is_valid()) return s.objs[i];
    nb::object made;
    if (s.recipe_kind() == Recipe::Completed && i + 1 < s.n()) made = nb::borrow(snap_obj(parent(s), i));
    else {
        made = new_state(snap_ids(s)[i], snap_fresh_value(s, i), s.accept[i]);
        if (i < s.id_hash.size() && (s.id_hash[i] >> 32)) {
            State &st = *ptr<State>(made);
            st.hash = (int32_t) (uint32_t) s.id_hash[i];
            st.hash_known = true;
        }
    }
    s.objs[i] = std::move(made);
    return s.objs[i];
}

nb::object snap_copied_value(Snap &s, size_t i) {
    // a product's value is a tuple, never a set: the one its State holds (made now if need be)
    if (s.recipe_kind() == Recipe::Product) return nb::borrow(as_state(snap_obj(s, i)).value);
    nb::object v = snap_fresh_value(s, i);
    if (!PyUnicode_CheckExact(v.ptr()) && PyAnySet_Check(v.ptr())) return copy_value(v);
    // A copy's value other than a set is the very object of the operand's value: without a
    // State of its own yet, it is the object that State would hold, so none is made for it.
    bool made = i < s.objs.size() && s.objs[i].is_valid();
    bool given = i < s.given_values.size() && s.given_values[i].is_valid();
    if (!made && (given || s.recipe_kind() == Recipe::Union || s.recipe_kind() == Recipe::Given)) return v;
    return nb::borrow(as_state(snap_obj(s, i)).value);
}

const std::string &snap_identity(Snap &s) {
    if (s.identity_known) return s.identity;
    if (s.n() == 0) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
    // The buffers are kept per thread between identities (most automata named here are small,
    // and many): nothing below runs host code or names another automaton.
    thread_local IdentityText scratch;
    thread_local bool busy = false;
    std::optional<IdentityText> local;
    IdentityText &it = busy ? local.emplace() : scratch;
    bool was_busy = busy;
    busy = true;
    struct Release {
        bool &busy;
        bool was;
        IdentityText &it;
        ~Release() {
            busy = was;
            it.clear();
        }
    } release{busy, was_busy, it};
    it.clear();
    // the ids as texts: those of a read or given automaton viewed in the room kept for that
    const std::vector<std::string_view> *texts = &s.id_texts;
    if (s.id_texts.size() != s.n() && s.ids.size() == s.n()) {
        it.views.resize(s.n());
        for (size_t i = 0; i < s.n(); ++i) it.views[i] = utf8(s.ids[i]);
        texts = &it.views;
    } else if (s.id_texts.size() != s.n()) {
        texts = &snap_id_texts(s);
    }
    const std::vector<std::string_view> &idv = *texts;
    // the entries of a larger automaton ordered by the ranks of the ids they start with (kept:
    // the groups of a subset construction or minimisation of it are named by them too); a
    // small one's lists are sorted as they stand
    if (s.n() >= 32) it.lead_by(snap_id_rank(s), idv);
    it.tr.reserve(s.trans.size());
    for (auto &t : s.trans)
        it.transition_text(idv[(size_t) t[0]], it.text(s.syms[(size_t) t[1]].ptr(), false), idv[(size_t) t[2]], t[0]);
    if (!s.eps.empty()) {
        // one entry per source (dict order is irrelevant: the entries are sorted): the set of
        // target ids the built automaton holds, each id once, in code-point order
        snap_eps_groups(s);
        for (size_t f = 0; f < s.n(); ++f) {
            int32_t b = s.eps_off[f], e = s.eps_off[f + 1];
            if (b < e)
                it.epsilons_indexed(idv[f], idv.data(), s.eps_to.data(), (uint32_t) b, (uint32_t) (e - b), (int32_t) f);
        }
    }
    it.st.reserve(s.n());
    for (size_t i = 0; i < s.n(); ++i) it.state_text(idv[i], s.accept[i], (int32_t) i);
    s.identity = it.digest_text(idv[(size_t) s.start]);
    s.identity_known = true;
    return s.identity;
}

const std::string &snap_completed_identity(Snap &s, const std::vector<nb::object> &syms) {
    std::string key;
    for (auto &x : syms) {
        std::string t = (PyUnicode_Check(x.ptr()) ? "s" : "o") + text_of(x.ptr());
        key += std::to_string(t.size());
        key += ':';
        key += t;
    }
    for (auto &c : s.completed_ids)
        if (c.first == key) return c.second;
    auto ids = [&s](size_t i) { return snap_id_text(s, i); };
    std::string_view fid = utf8(snap_fault_id(s).ptr());
    size_t n = s.n(), K = syms.size();
    std::vector<int32_t> map = symbol_positions(syms, s.syms);
    std::vector<char> has(n * K, 0);
    IdentityText it;
    it.tr.reserve((n + 1) * K);
    for (auto &t : s.trans) {
        has[(size_t) t[0] * K + (size_t) map[(size_t) t[1]]] = 1;
        it.transition_text(ids((size_t) t[0]), it.text(s.syms[(size_t) t[1]].ptr(), true), ids((size_t) t[2]));
    }
    it.st.reserve(n + 1);
    for (size_t i = 0; i <= n; ++i) {
        std::string_view id = i < n ? ids(i) : fid;
        it.state_text(id, i < n && s.accept[i]);
        for (size_t x = 0; x < K; ++x)
            if (i == n || !has[i * K + x]) it.transition_text(id, it.text(syms[x].ptr(), true), fid);
    }
    s.completed_ids.emplace_back(std::move(key), it.digest_text(ids((size_t) s.start)));
    return s.completed_ids.back().second;
}

std::vector<int32_t> symbol_positions(const std::vector<nb::object> &all, const std::vector<nb::object> &mine) {
    // the common case: the same members (the very objects) in the same order
    if (all.size() == mine.size()) {
        size_t i = 0;
        while (i < all.size() && all[i].ptr() == mine[i].ptr()) ++i;
        if (i == all.size()) {
            std::vector<int32_t> pos(all.size());
            for (size_t x = 0; x < pos.size(); ++x) pos[x] = (int32_t) x;
            return pos;
        }
    }
    // a few members: a walk of both lists in code-point order finds the texts
    if (mine.size() <= 4) {
        std::vector<int32_t> pos(mine.size(), -1);
        bool done = true;
        for (size_t x = 0; x < mine.size(); ++x) {
            PyObject *m = mine[x].ptr();
            if (!PyUnicode_CheckExact(m)) {
                done = false;
                break;
            }
            std::string_view mt = utf8(m);
            for (size_t y = 0; y < all.size(); ++y) {
                PyObject *a = all[y].ptr();
                if (a == m || (PyUnicode_CheckExact(a) && utf8(a) == mt)) {
                    pos[x] = (int32_t) y;
                    break;
                }
            }
            if (pos[x] < 0) raise_value("symbol missing from a united alphabet");
        }
        if (done) return pos;
    }
    // texts by their content; anything else by equality (such members are few)
    std::unordered_map<std::string_view, int32_t> texts;
    std::vector<int32_t> others;
    for (size_t y = 0; y < all.size(); ++y) {
        if (PyUnicode_CheckExact(all[y].ptr())) texts.emplace(utf8(all[y].ptr()), (int32_t) y);
        else others.push_back((int32_t) y);
    }
    std::vector<int32_t> pos(mine.size(), -1);
    for (size_t x = 0; x < mine.size(); ++x) {
        PyObject *m = mine[x].ptr();
        if (PyUnicode_CheckExact(m)) {
            auto it = texts.find(utf8(m));
            if (it != texts.end()) pos[x] = it->second;
        } else {
            for (int32_t y : others) {
                int r = all[(size_t) y].ptr() == m ? 1 : PyObject_RichCompareBool(all[(size_t) y].ptr(), m, Py_EQ);
                if (r < 0) raise_current();
                if (r) {
                    pos[x] = y;
                    break;
                }
            }
        }
        if (pos[x] < 0) raise_value("symbol missing from a united alphabet");
    }
    return pos;
}

nb::object read_host(Automaton &a, bool loose_too) {
    if (a.snap.is_valid() || !a.trans_func.is_valid() || !PyObject_TypeCheck(a.trans_func.ptr(), bound_type<Table>()))
        return nb::object();
    nb::object o = new_snap();
    Snap &s = snap_of(o);
    auto &h = s.recipe.emplace<HostRecipe>();
    s.kind = a.kind;
    // the containers as they are now, held: host code below (a symbol's hash or printing,
    // a key's hash) may change or drop them
    nb::object alphabet = a.alphabet, states = a.states_by_id, start = a.start_state, trans = a.trans_func;
    nb::object epsilons = a.epsilons;
    if (PyAnySet_Check(alphabet.ptr())) {
        s.alphabet_set = alphabet;
    } else {
        s.alphabet_set = nb::steal(PySet_New(alphabet.ptr()));
        if (!s.alphabet_set.ptr()) raise_current();
        h.native_ok = false;
    }
    // The loose reading raises an alphabet that cannot be printed after what it finds wrong
    // with the states and the start.
    std::shared_ptr<nb::python_error> alphabet_error;
    if (!loose_too) {
        s.syms = sorted_alphabet(s.alphabet_set);
    } else {
        try {
            s.syms = sorted_alphabet(s.alphabet_set);
        } catch (nb::python_error &e) {
            alphabet_error = std::make_shared<nb::python_error>(std::move(e));
        }
    }
    // `strict`: the reading of the copying operations goes on (it stops at its first fault)
    bool strict = true;
    auto fail = [&](HostRecipe::Stage stage, auto &&raise_it) {
        h.stage = stage;
        h.native_ok = false;
        strict = false;
        try {
            raise_it();
        } catch (nb::python_error &e) {
            h.error = std::make_shared<nb::python_error>(std::move(e));
        }
    };
    auto fail_key = [&](HostRecipe::Stage stage, PyObject *key) {
        h.stage = stage;
        h.native_ok = false;
        strict = false;
        h.key = nb::borrow(key);
    };
    // The loose reading (see HostRecipe::loose), filled by the same walk when asked for. While
    // the containers are clean it agrees with the strict reading entry for entry (same states
    // in the same order, their keys being their ids but for `key_objects`, the same start,
    // symbols, transitions and epsilon edges), so it is begun only at the first entry where
    // the two could part (`begin_loose`, before anything of that entry is read), from what the
    // strict reading holds; a clean read fills one reading only. Beginning it runs no host code.
    nb::object lo;
    Snap *ls = nullptr;
    HostRecipe *lh = nullptr;
    StrIndex lindex;  // keys: those held in lh->keys
    std::vector<std::pair<int32_t, nb::object>> key_objects;  // state keys that are not their id object
    bool past_start = false;
    bool loose_eps = false;  // the loose reading stops at its first error in the epsilon map
    auto begin_loose = [&] {
        if (!loose_too || ls) return;
        lo = new_snap();
        ls = &snap_of(lo);
        lh = &ls->recipe.emplace<HostRecipe>();
        lh->native_ok = false;
        ls->kind = a.kind;
        lh->keys = s.ids;
        for (auto &ko : key_objects) lh->keys[(size_t) ko.first] = ko.second;
        lindex.reserve((size_t) PyDict_Size(states.ptr()) + 1);
        for (size_t i = 0; i < lh->keys.size(); ++i) lindex.emplace(lh->keys[i].ptr(), (int32_t) i);
        ls->objs = s.objs;
        ls->ids = s.ids;
        ls->accept = s.accept;
        if (past_start) {
            ls->start = s.start;
            ls->syms = s.syms;
            ls->alphabet_set = s.alphabet_set;
        }
        ls->trans = s.trans;
        ls->eps = s.eps;
        lh->eps_src = h.eps_src;
        loose_eps = true;
    };
    if (!h.native_ok) begin_loose();
    auto lfind = [&](PyObject *id) -> int32_t { return find_key(lindex, id); };
    // a target that is no registered id: one code per text (per object for other ids)
    std::unordered_map<std::string_view, int32_t> dangling_index;
    auto ltarget = [&](PyObject *t) -> int32_t {
        int32_t r = lfind(t);
        if (r >= 0) return r;
        bool text = PyUnicode_Check(t);
        if (text) {
            auto it = dangling_index.find(utf8(t));
            if (it != dangling_index.end()) return it->second;
        }
        int32_t code = -1 - (int32_t) lh->dangling.size();
        lh->dangling.push_back(nb::borrow(t));
        if (text) dangling_index.emplace(utf8(t), code);  // the view is of the text held above
        return code;
    };
    // states: one per id (a later State of an id takes the place of the earlier one); nothing
    // here runs host code (ids are exact texts) but the hash of a key of a subclass of str in
    // the loose reading
    StrIndex index;  // keys: the ids held in s.ids
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        size_t count = (size_t) PyDict_Size(states.ptr());
        index.reserve(count);
        s.objs.reserve(count);
        if (ls) lindex.reserve(count + 1);  // begun already: the alphabet is no set
        while (PyDict_Next(states.ptr(), &pos, &k, &v)) {
            if (!is_state(v)) {
                nb::object held = nb::borrow(v);
                if (loose_too) raise_cannot_convert(held, state_type());
                fail(HostRecipe::Stage::States, [&] { raise_cannot_convert(held, state_type()); });
                return o;
            }
            if (loose_too && !ls) {
                // a clean entry (an exact text key naming its state's id for the first time)
                // reads alike in both readings
                State &st = as_state(v);
                PyObject *id = st.id.ptr();
                if (PyUnicode_CheckExact(k) && (k == id || PyUnicode_Compare(id, k) == 0)) {
                    // an id seen before is left in the index as it was (the entry is read
                    // below, with the loose reading begun)
                    int32_t i = index.emplace(id, (int32_t) s.objs.size());
                    if (i == (int32_t) s.objs.size()) {
                        s.objs.push_back(nb::borrow(v));
                        s.ids.push_back(st.id);
                        s.accept.push_back(st.is_accept);
                        if (st.is_accept) h.finals.push_back(i);
                        if (k != id) key_objects.emplace_back(i, nb::borrow(k));
                        continue;
                    }
                }
                begin_loose();
            }
            nb::object held_k = nb::borrow(k), held_v = nb::borrow(v);
            State &st = as_state(v);
            PyObject *id = st.id.ptr();
            if (!PyUnicode_CheckExact(k) || (k != id && PyUnicode_Compare(id, k) != 0)) h.native_ok = false;
            int32_t i = index.emplace(id, (int32_t) s.objs.size());
            if (i == (int32_t) s.objs.size()) {
                s.objs.push_back(held_v);
                s.ids.push_back(st.id);
                s.accept.push_back(st.is_accept);
            } else {
                h.native_ok = false;
                s.objs[(size_t) i] = held_v;
                s.accept[(size_t) i] = st.is_accept;
            }
            if (st.is_accept) h.finals.push_back(i);
            if (ls && PyUnicode_Check(k)) {
                int32_t li = (int32_t) ls->objs.size();
                lh->keys.push_back(held_k);  // held before the index refers to it
                if (lindex.emplace(k, li) != li) {
                    lh->keys.pop_back();
                    continue;
                }
                State &lst = as_state(held_v);
                ls->objs.push_back(held_v);
                ls->ids.push_back(lst.id);
                ls->accept.push_back(lst.is_accept);
            }
        }
    }
    auto find_id = [&](PyObject *id) -> int32_t {
        if (!PyUnicode_Check(id)) return -1;
        if (!PyUnicode_CheckExact(id)) h.native_ok = false;
        return index.find(id);
    };
    if (!is_state(start)) {
        s.start = -1;
        h.native_ok = false;
        if (loose_too) raise_cannot_convert(start, state_type());
        try {
            raise_cannot_convert(start, state_type());
        } catch (nb::python_error &e) {
            h.start_error = std::make_shared<nb::python_error>(std::move(e));
        }
    } else {
        s.start = index.find(as_state(start).id.ptr());
        if (s.start < 0) {
            h.native_ok = false;
            h.missing_start = as_state(start).id;
        }
    }
    if (!h.native_ok) begin_loose();
    if (ls) {
        // an unregistered start is added as the last state
        State &st = as_state(start);
        ls->start = lfind(st.id.ptr());
        if (ls->start < 0) {
            ls->start = (int32_t) ls->objs.size();
            lh->keys.push_back(st.id);
            lindex.emplace(st.id.ptr(), ls->start);
            ls->objs.push_back(start);
            ls->ids.push_back(st.id);
            ls->accept.push_back(st.is_accept);
        }
    }
    if (alphabet_error) throw nb::python_error(*alphabet_error);
    if (ls) {
        ls->syms = s.syms;
        ls->alphabet_set = s.alphabet_set;
    }
    past_start = true;
    // texts and None by content; other members as the very objects the alphabet holds
    SymbolIndex sym_index(s.syms, false, true);
    if (sym_index.others) h.native_ok = false;
    if (!h.native_ok) begin_loose();
    // The loose reading finds texts of any str type by their text, and a symbol equal to a
    // member (as the alphabet set finds it: its hash and equality) as that member.
    std::optional<SymbolIndex> lsym_index;
    nb::object by_equality;
    auto lsym = [&](PyObject *x) -> int32_t {
        if (!lsym_index) lsym_index.emplace(s.syms, true, true);
        int32_t r = lsym_index->find(x);
        if (r >= 0) return r;
        if (!by_equality.is_valid()) {
            by_equality = nb::dict();
            for (size_t j = 0; j < s.syms.size(); ++j) {
                nb::object jo = nb::steal(PyLong_FromSsize_t((Py_ssize_t) j));
                if (!jo.ptr()) raise_current();
                int has = PyDict_Contains(by_equality.ptr(), s.syms[j].ptr());
                if (has < 0) raise_current();
                if (!has && PyDict_SetItem(by_equality.ptr(), s.syms[j].ptr(), jo.ptr()) < 0) raise_current();
            }
        }
        PyObject *j = PyDict_GetItemWithError(by_equality.ptr(), x);
        if (!j) {
            if (PyErr_Occurred()) raise_current();
            return -1;
        }
        return (int32_t) PyLong_AsSsize_t(j);
    };
    // transitions, in table order; only an id of a subclass of str runs host code when looked
    // up (its hash), and, in the loose reading, a symbol that is no member found at once (its
    // hash and equality): the entry is held first
    {
        // the dict itself held: host code may give the Table another one
        nb::object tbl_held = nb::borrow(nb::inst_ptr<Table>(trans)->table);
        PyObject *tbl = tbl_held.ptr(), *k, *v;
        Py_ssize_t pos = 0;
        s.trans.reserve((size_t) PyDict_Size(tbl));
        while (PyDict_Next(tbl, &pos, &k, &v)) {
            if (loose_too && !ls) {
                // a clean entry: an exact pair of a registered exact id and a member, to a
                // registered exact id (no host code runs)
                if (PyTuple_CheckExact(k) && PyTuple_GET_SIZE(k) == 2 && PyUnicode_CheckExact(v)) {
                    PyObject *f = PyTuple_GET_ITEM(k, 0);
                    int32_t fi = PyUnicode_CheckExact(f) ? index.find(f) : -1, ti = -1, xi = -1;
                    if (fi >= 0 && (ti = index.find(v)) >= 0 && (xi = sym_index.find(PyTuple_GET_ITEM(k, 1))) >= 0) {
                        s.trans.push_back({fi, xi, ti});
                        continue;
                    }
                }
                begin_loose();
            }
            bool is_pair = PyTuple_Check(k) && PyTuple_GET_SIZE(k) >= 2;
            nb::object held_k, held_v;
            if (ls || (is_pair && (runs_host_code(PyTuple_GET_ITEM(k, 0)) || runs_host_code(v)))) {
                held_k = nb::borrow(k);
                held_v = nb::borrow(v);
            }
            if (strict) {
                if (!is_pair) {
                    fail(HostRecipe::Stage::Trans, [] { raise_type("transition keys must be pairs"); });
                } else {
                    if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2) h.native_ok = false;
                    PyObject *f = PyTuple_GET_ITEM(k, 0), *x = PyTuple_GET_ITEM(k, 1);
                    int32_t fi = find_id(f), ti = -1;
                    if (fi < 0) fail_key(HostRecipe::Stage::Trans, f);
                    else if ((ti = find_id(v)) < 0) fail_key(HostRecipe::Stage::Trans, v);
                    else {
                        int32_t xi = sym_index.find(x);
                        if (xi < 0) {
                            // a symbol outside the alphabet (or equal to a member without being
                            // it): the copying operations look it up in their own alphabet
                            h.native_ok = false;
                            size_t j = 0;
                            while (j < h.foreign.size() && !h.foreign[j].is(x)) ++j;
                            if (j == h.foreign.size()) h.foreign.push_back(nb::borrow(x));
                            xi = (int32_t) (s.syms.size() + j);
                        }
                        s.trans.push_back({fi, xi, ti});
                    }
                }
            }
            if (!ls) {
                if (!strict) return o;
                continue;
            }
            using Why = HostRecipe::Skipped::Why;
            if (!is_pair) {
                lh->skipped.push_back({Why::NotPair, -1, -1, held_k, held_v, (int32_t) ls->trans.size()});
                continue;
            }
            int32_t lf = lfind(PyTuple_GET_ITEM(k, 0));
            if (lf < 0) {
                lh->skipped.push_back({Why::NoSource, -1, -1, held_k, held_v, (int32_t) ls->trans.size()});
                continue;
            }
            int32_t lx = lsym(PyTuple_GET_ITEM(held_k.ptr(), 1));
            if (lx < 0) {
                lh->skipped.push_back(
                    {Why::NoMember, lf, lfind(held_v.ptr()), held_k, held_v, (int32_t) ls->trans.size()});
                continue;
            }
            ls->trans.push_back({lf, lx, ltarget(held_v.ptr())});
        }
    }
    // epsilon edges: sources in map order, targets in code-point order of their ids
    std::vector<std::pair<nb::object, nb::object>> eitems;
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(epsilons.ptr(), &pos, &k, &v)) eitems.emplace_back(nb::borrow(k), nb::borrow(v));
    }
    std::vector<std::pair<std::string, nb::object>> ts;
    for (auto &[k, v] : eitems) {
        if (!strict && !loose_eps) break;
        int32_t fi = -1, lfi = -1;
        bool clean = false;  // so far the loose reading is not begun and this entry reads alike
        if (loose_too && !ls) {
            if (PyUnicode_CheckExact(k.ptr()) && PyAnySet_Check(v.ptr()) && (fi = index.find(k.ptr())) >= 0) {
                clean = true;
                lfi = fi;
            } else {
                begin_loose();
            }
        }
        if (!clean) {
            if (strict) {
                fi = find_id(k.ptr());
                if (fi < 0) fail_key(HostRecipe::Stage::Eps, k.ptr());
                else if (!PyAnySet_Check(v.ptr())) h.native_ok = false;
            }
            if (loose_eps) {
                lfi = lfind(k.ptr());
                // a source that is no registered id: its code, and no edges
                if (lfi < 0)
                    lh->eps_src.push_back({ltarget(k.ptr()), (int32_t) ls->eps.size(), (int32_t) ls->eps.size()});
            }
            if (!strict && lfi < 0) continue;
        }
        ts.clear();
        try {
            for (nb::handle t : v) ts.emplace_back(std::string(), nb::borrow(t));
            for (auto &t : ts) t.first = text_of(t.second.ptr());
        } catch (nb::python_error &e) {
            auto err = std::make_shared<nb::python_error>(std::move(e));
            begin_loose();
            if (lfi >= 0) {
                lh->eps_error = err;
                loose_eps = false;
            }
            if (strict) {
                h.stage = HostRecipe::Stage::Eps;
                h.native_ok = false;
                strict = false;
                h.error = err;
            }
            continue;
        }
        std::stable_sort(ts.begin(), ts.end(), [](auto &x, auto &y) { return x.first < y.first; });
        if (clean) {
            // still alike when every target is a registered exact id
            size_t begin = s.eps.size();
            bool alike = !ts.empty();
            for (auto &t : ts) {
                int32_t ti = PyUnicode_CheckExact(t.second.ptr()) ? index.find(t.second.ptr()) : -1;
                if (ti < 0) {
                    alike = false;
                    break;
                }
                s.eps.emplace_back(fi, ti);
            }
            if (alike) {
                h.eps_src.push_back({fi, (int32_t) begin, (int32_t) s.eps.size()});
                continue;
            }
            s.eps.resize(begin);
            begin_loose();
        }
        if (lfi >= 0) {
            int32_t lbegin = (int32_t) ls->eps.size();
            for (auto &t : ts) ls->eps.emplace_back(lfi, ltarget(t.second.ptr()));
            lh->eps_src.push_back({lfi, lbegin, (int32_t) ls->eps.size()});
        }
        if (!strict) continue;
        if (ts.empty()) h.native_ok = false;
        int32_t begin = (int32_t) s.eps.size();
        for (auto &t : ts) {
            int32_t ti = find_id(t.second.ptr());
            if (ti < 0) {
                fail_key(HostRecipe::Stage::Eps, t.second.ptr());
                break;
            }
            s.eps.emplace_back(fi, ti);
        }
        h.eps_src.push_back({fi, begin, (int32_t) s.eps.size()});
    }
    if (ls) {
        ls->is_complete = a.is_complete;
        if (!h.native_ok) h.loose = std::move(lo);
    }
    if (strict) s.is_complete = a.is_complete;
    return o;
}

bool native_ok(Snap &s) {
    auto *h = std::get_if<HostRecipe>(&s.recipe);
    return !h || h->native_ok;
}

int32_t find_key(const StrIndex &index, PyObject *id) {
    if (!PyUnicode_Check(id)) return -1;
    return index.find(id);
}

StrIndex key_index(Snap &s) {
    auto *h = std::get_if<HostRecipe>(&s.recipe);
    const std::vector<nb::object> &keys = h && !h->keys.empty() ? h->keys : s.ids;
    StrIndex index;
    index.reserve(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i].ptr(), (int32_t) i);
    return index;
}

nb::object algorithm_snap(nb::handle aut) {
    Automaton &a = as_automaton(aut);
    // Read once per change, as operand_snap reads (the same cache: a read that the copying
    // operations keep gains its loose reading when an algorithm first asks for it).
    bool cacheable = !a.eps_shared && !a.eps_exposed;
    uint64_t version = cacheable ? automaton_version(aut) : 0;
    if (cacheable && a.host_read_version == version && a.host_read.is_valid()) {
        auto &h = std::get<HostRecipe>(snap_of(a.host_read).recipe);
        if (h.native_ok) return a.host_read;
        if (h.loose.is_valid()) return h.loose;
    }
    nb::object s = read_host(a, true);
    if (!s.is_valid()) raise_cannot_convert(a.start_state, state_type());  // cleared by the collector
    auto &h = std::get<HostRecipe>(snap_of(s).recipe);
    if (cacheable && h.stage == HostRecipe::Stage::None) {
        a.host_read = s;
        a.host_read_version = version;
        a.host_read_failed = !h.native_ok;
    }
    return h.native_ok ? s : h.loose;
}

Compact compact_of(Snap &s, bool with_eps) {
    Compact c;
    size_t n = s.n();
    if (auto *h = std::get_if<HostRecipe>(&s.recipe)) c.bad_targets = h->dangling;
    c.accept = s.accept;
    c.syms = s.syms;
    c.nsyms = (int32_t) s.syms.size();
    c.start = s.start;
    fa::rows_from_edges(c, s.trans);
    c.eoff.assign(n + 1, 0);
    if (with_eps && !s.eps.empty()) {
        for (auto &e : s.eps) c.eoff[(size_t) e.first + 1]++;
        for (size_t i = 0; i < n; ++i) c.eoff[i + 1] += c.eoff[i];
        c.eps.resize(s.eps.size());
        std::vector<int32_t> efill(c.eoff.begin(), c.eoff.end() - 1);
        for (auto &e : s.eps) c.eps[(size_t) efill[(size_t) e.first]++] = e.second;
    }
    return c;
}

nb::object completed_view(nb::handle snap, Compact &graph) {
    Snap &p = snap_of(snap);
    nb::object o = derived_snap({nb::borrow(snap)});
    Snap &s = snap_of(o);
    size_t n = p.n(), K = p.syms.size();
    s.kind = p.kind;
    s.recipe = CompletedRecipe{};
    s.alphabet_set = p.alphabet_set;
    s.start = p.start;
    s.accept = p.accept;
    s.accept.push_back(0);
    s.syms = p.syms;
    s.is_complete = true;
    // The completed graph is written straight into compressed rows: every state (the fault
    // state n last) has one edge per symbol, in symbol order, so row i is [i*K, (i+1)*K)
    // and already sorted; an edge the parent lacks goes to the fault state. A later entry for
    // the same (state, symbol) replaces an earlier one, as a table would.
    if (auto *h = std::get_if<HostRecipe>(&p.recipe)) graph.bad_targets = h->dangling;
    graph.accept = s.accept;
    graph.syms = s.syms;
    graph.nsyms = (int32_t) K;
    graph.start = s.start;
    graph.off.resize(n + 2);
    for (size_t i = 0; i <= n + 1; ++i) graph.off[i] = (int32_t) (i * K);
    graph.esym.resize((n + 1) * K);
    for (size_t i = 0, j = 0; i <= n; ++i)
        for (size_t x = 0; x < K; ++x, ++j) graph.esym[j] = (int32_t) x;
    graph.etgt.assign((n + 1) * K, (int32_t) n);
    for (auto &t : p.trans) graph.etgt[(size_t) t[0] * K + (size_t) t[1]] = t[2];
    graph.eoff.assign(n + 2, 0);
    return o;
}

namespace {

// The entries (id, symbol) -> id of the transitions, in table order. The ids (exact texts)
// and the symbols (texts or None) hash without host code and keep their hashes: each is
// hashed once, and every key goes in with the hash that follows from its two (no tuple
// hashed, no item hashed again per key).
void fill_table(PyObject *tbl, Snap &s, const std::vector<nb::object> &ids) {
    bool known = PairHash::known();
    for (auto &x : s.syms)
        if (!x.is_none() && !PyUnicode_CheckExact(x.ptr())) known = false;
    if (!known) {
        for (auto &t : s.trans) {
            nb::object key = pair(ids[(size_t) t[0]].ptr(), s.syms[(size_t) t[1]].ptr());
            if (PyDict_SetItem(tbl, key.ptr(), ids[(size_t) t[2]].ptr()) < 0) raise_current();
        }
        return;
    }
    std::vector<Py_hash_t> sym_hash(s.syms.size());
    for (size_t x = 0; x < s.syms.size(); ++x) sym_hash[x] = PyObject_Hash(s.syms[x].ptr());
    // the hash after the first item, per source state that has transitions
    std::vector<Py_uhash_t> first(s.n());
    std::vector<char> first_known(s.n(), 0);
    for (auto &t : s.trans) {
        size_t f = (size_t) t[0];
        PyObject *id = ids[f].ptr();
        if (!first_known[f]) {
            first[f] = PairHash::first(PyObject_Hash(id));
            first_known[f] = 1;
        }
        nb::object key = pair(id, s.syms[(size_t) t[1]].ptr());
        Py_hash_t h = PairHash::finish(first[f], sym_hash[(size_t) t[1]]);
        if (_PyDict_SetItem_KnownHash(tbl, key.ptr(), ids[(size_t) t[2]].ptr(), h) < 0) raise_current();
    }
}

}  // namespace

void materialize(Automaton &a) {
    GCPause gc_pause;
    nb::object keep = a.snap;
    Snap &s = snap_of(keep);
    if (s.n() == 0) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
    const auto &ids = snap_ids(s);
    size_t n = s.n();
    for (size_t i = 0; i < n; ++i) snap_obj(s, i);
    nb::dict states = presized_dict(n);
    for (size_t i = 0; i < n; ++i)
        if (PyDict_SetItem(states.ptr(), ids[i].ptr(), s.objs[i].ptr()) < 0) raise_current();
    nb::object alphabet = nb::steal(PySet_New(s.alphabet_set.ptr()));
    if (!alphabet.ptr()) raise_current();
    nb::object table = presized_table(s.trans.size());
    fill_table(nb::inst_ptr<Table>(table)->table.ptr(), s, ids);
    nb::dict eps;
    for (auto [f, t] : s.eps) {
        PyObject *set = PyDict_GetItemWithError(eps.ptr(), ids[(size_t) f].ptr());
        if (!set) {
            if (PyErr_Occurred()) raise_current();
            nb::object ns = nb::steal(PySet_New(nullptr));
            if (!ns.ptr() || PyDict_SetItem(eps.ptr(), ids[(size_t) f].ptr(), ns.ptr()) < 0) raise_current();
            set = ns.ptr();
        }
        if (PySet_Add(set, ids[(size_t) t].ptr()) < 0) raise_current();
    }
    // host code run above (a symbol's hash, say) may have built this automaton already
    if (!a.snap.is(keep)) return;
    a.states_by_id = std::move(states);
    a.alphabet = std::move(alphabet);
    a.start_state = nb::borrow(s.objs[(size_t) s.start]);
    a.current_state = a.start_state;
    a.trans_func = std::move(table);
    a.epsilons = std::move(eps);
    a.closures = nb::dict();
    a.added_log = nb::list();
    a.is_complete = s.is_complete;
    a.is_stuck = false;
    a.fault_id = s.fault_named ? nb::borrow(snap_fault_id(s)) : make_str("");
    a.preimages = a.kind == AutKind::DFA ? nb::object(nb::dict()) : nb::none();
    a.pending_faults.clear();
    a.snap = nb::object();
    if (s.start_closure_cached) closure_impl(a, a.start_state);
    keep_version(a);
}

}  // namespace aut_detail
}  // namespace tavrik
