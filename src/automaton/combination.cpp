// The combined automaton held natively, the readings of held values and the walk graph (see
// combination.hpp).
#include "automaton/combination.hpp"

#include "automaton/util.hpp"

#include <unordered_map>
#include <unordered_set>

namespace TAVRIK_NS {
using namespace aut_detail;

namespace {

// Whether host code may hold a State of the description (one is made).
bool any_state_made(const Snap &s) {
    for (auto &o : s.objs)
        if (o.is_valid()) return true;
    return false;
}

}  // namespace

// ----- accepting values ------------------------------------------------------------------------

void set_accepting_values(nb::handle automaton, nb::handle value) {
    if (is_exact_automaton(automaton)) {
        Automaton &a = *ptr<Automaton>(automaton);
        // Held only by this automaton and no State made: nobody can tell the description
        // from one made with these values.
        if (a.snap.is_valid() && Py_REFCNT(a.snap.ptr()) == 1) {
            Snap &s = snap_of(a.snap);
            if (!any_state_made(s) && s.n() > 0) {
                s.given_values.resize(s.n());
                for (size_t i = 0; i < s.n(); ++i)
                    if (s.accept[i]) s.given_values[i] = nb::borrow(value);
                return;
            }
        }
    }
    Automaton &a = as_automaton(automaton);
    nb::object states = nb::steal(PyDict_Values(a.states_by_id.ptr()));
    if (!states.ptr()) raise_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        State &s = as_state(PyList_GET_ITEM(states.ptr(), i));
        if (s.is_accept) s.value = nb::borrow(value);  // the old value is released: library objects only
    }
}

// ----- walk graph ------------------------------------------------------------------------------

WalkGraph walk_graph(nb::handle automaton) {
    WalkGraph w;
    if (Snap *p = pending_snap(automaton)) {
        if (p->n() == 0) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
        w.states = (int32_t) p->n();
        w.start = p->start;
        w.accept = p->accept;
        w.symbols = p->syms;
        w.edges = p->trans;
        return w;
    }
    nb::object read = algorithm_snap(automaton);
    Snap &s = snap_of(read);
    w.states = (int32_t) s.n();
    w.start = s.start;
    w.accept = s.accept;
    w.symbols = s.syms;
    w.edges = s.trans;
    w.state_objects = s.objs;
    if (auto *h = std::get_if<HostRecipe>(&s.recipe)) {
        w.dangling = h->dangling;
        // Entries on symbols outside the alphabet: left out of the algorithms' reading, but a
        // walk looks its table up and follows them.
        for (auto &e : h->skipped) {
            if (e.why != HostRecipe::Skipped::NoMember) continue;
            int32_t x = (int32_t) w.symbols.size();
            w.symbols.push_back(nb::borrow(PyTuple_GET_ITEM(e.key.ptr(), 1)));
            int32_t to = e.to;
            if (to < 0) {
                to = -1 - (int32_t) w.dangling.size();
                w.dangling.push_back(e.value);
            }
            w.edges.push_back({e.from, x, to});
        }
    }
    return w;
}

// ----- readings of held values -----------------------------------------------------------------

namespace {

// A value as a State holds it, or would hold it once made.
struct Held {
    nb::object obj;                                    // the value, an object already
    Snap *of = nullptr;                                // else a set the library makes of the
    const int32_t *b = nullptr, *e = nullptr;          // states [b, e) of `of`
    const std::vector<nb::object> *objects = nullptr;  // or of these States
    bool text = false;                                 // or a text it makes ("FAULT", an id)
    bool library_set() const { return of || objects; }
};

bool made(const Snap &s, size_t i) { return i < s.objs.size() && s.objs[i].is_valid(); }

// State i of a completed view other than its fault state is its parent's State i.
Snap &plain_node(Snap &s, size_t &i) {
    Snap *p = &s;
    while (p->recipe_kind() == Recipe::Completed && i + 1 < p->n()) p = &snap_of(p->parents[0]);
    return *p;
}

Held copied_held(Snap &p, size_t j);

// The value the recipe gives state i (snap_fresh_value without making anything).
Held fresh_held(Snap &s, size_t i) {
    if (i < s.given_values.size() && s.given_values[i].is_valid()) return Held{s.given_values[i]};
    switch (s.recipe_kind()) {
    case Recipe::Host:
        return Held{nb::borrow(as_state(s.objs[i]).value)};
    case Recipe::Given:
        return Held{nb::borrow(given_value(s, i))};  // a State gets a copy: same members
    case Recipe::Groups: {
        auto &r = std::get<GroupsRecipe>(s.recipe);
        Held h;
        if (i == 0 && r.start_members_given) {
            h.objects = &r.start_members;
        } else {
            // the closure of the parent's start holds the members of the first group
            h.of = &snap_of(s.parents[0]);
            h.b = r.gmem.data() + r.goff[i];
            h.e = r.gmem.data() + r.goff[i + 1];
        }
        return h;
    }
    case Recipe::Union: {
        auto &r = std::get<UnionRecipe>(s.recipe);
        auto [k, j] = r.src[i];
        if (k < 0 || r.vals[i].is_valid()) return Held{r.vals[i]};
        return copied_held(snap_of(s.parents[(size_t) k]), (size_t) j);
    }
    case Recipe::Completed:
        if (i + 1 == s.n()) {
            Held h;
            h.text = true;
            return h;
        }
        return fresh_held(snap_of(s.parents[0]), i);
    case Recipe::Product:
        return Held{snap_fresh_value(s, i)};
    }
    return Held{nb::none()};
}

// What a copy of state j of `p` holds (snap_copied_value): a set's members, or the very
// object that is no set.
Held copied_held(Snap &p, size_t j) {
    if (p.recipe_kind() == Recipe::Product) return Held{nb::borrow(as_state(snap_obj(p, j)).value)};
    Held h = fresh_held(p, j);
    if (h.library_set() || h.text) return h;
    if (!PyUnicode_CheckExact(h.obj.ptr()) && PyAnySet_Check(h.obj.ptr())) return h;
    if (made(p, j)) return Held{nb::borrow(as_state(p.objs[j]).value)};
    return h;
}

// What the State of node i holds now (made or not).
Held current_held(Snap &s, size_t i) {
    Snap &p = plain_node(s, i);
    if (made(p, i)) return Held{nb::borrow(as_state(p.objs[i]).value)};
    return fresh_held(p, i);
}

bool current_accept(Snap &s, size_t i) {
    Snap &p = plain_node(s, i);
    return made(p, i) ? as_state(p.objs[i]).is_accept : (bool) p.accept[i];
}

// A value the library would make, made now (a node not made yet).
nb::object make_value(Snap &s, size_t i) {
    Snap &p = plain_node(s, i);
    return snap_fresh_value(p, i);
}

bool is_plain_set(PyObject *v) { return PySet_Check(v) && !PyFrozenSet_Check(v); }

nb::object members_of(nb::handle set) {
    nb::object l = nb::steal(PySequence_List(set.ptr()));
    if (!l.ptr()) raise_current();
    return l;
}

}  // namespace

// ----- the combination -------------------------------------------------------------------------

struct Combination::Impl {
    StateBound bound;
    bool held = false;
    std::vector<nb::object> operands;  // held: each operand's description, in order
    std::vector<AutKind> kinds;
    nb::object det;                    // D as the algebra made it (not held, or the full one)

    // The states of the union, as read.
    struct Node {
        enum Kind : uint8_t { Current, Copied, StartText, Object } kind;
        Snap *snap;
        int32_t index;
        PyObject *obj;  // Object: a State held by `det`'s description
    };
    std::vector<Node> nodes;
    // Held: the union numbered here (the start 0, then each operand's states).
    std::vector<char> union_accept;
    std::vector<std::array<int32_t, 3>> edges;
    std::vector<std::pair<int32_t, int32_t>> eps;

    // D: dense table, completed; members per state (indices into `nodes`).
    size_t n = 0, K = 0;
    bool completed = false;
    std::vector<nb::object> syms;
    std::vector<int32_t> delta;
    std::vector<char> accept;
    std::vector<int32_t> moff, mmem;

    // M.
    fa::SeqGroups groups;
    std::vector<std::array<int32_t, 3>> mtrans;
    std::vector<int32_t> mdelta;
    std::vector<char> maccept;

    nb::object result;
    std::vector<int32_t> host_rows;

    Held value(const Node &u) {
        switch (u.kind) {
        case Node::Current: return current_held(*u.snap, (size_t) u.index);
        case Node::Copied: return copied_held(*u.snap, (size_t) u.index);
        case Node::StartText: {
            Held h;
            h.text = true;
            return h;
        }
        case Node::Object: return Held{nb::borrow(as_state(u.obj).value)};
        }
        return Held{nb::none()};
    }

    // D from its transitions and members: dense, completed with a fault state when a
    // transition is missing.
    void make_dense(const std::vector<std::array<int32_t, 3>> &trans) {
        size_t count = moff.size() - 1;
        K = syms.size();
        delta.assign(count * K, -1);
        for (auto &t : trans) delta[(size_t) t[0] * K + (size_t) t[1]] = t[2];
        completed = trans.size() != count * K;
        if (completed) {
            for (auto &d : delta)
                if (d < 0) d = (int32_t) count;
            delta.insert(delta.end(), K, (int32_t) count);
            accept.push_back(0);
            moff.push_back(moff.back());
            ++count;
        }
        n = count;
    }

    // D as the algebra made it (a deterministic result held natively): its parent's states
    // are the union's.
    void load(nb::object d) {
        Snap *ds = pending_snap(d);
        if (!ds || ds->recipe_kind() != Recipe::Groups)
            raise(PyExc_SystemError, "the deterministic form of a union is not held natively");
        det = d;
        auto &r = std::get<GroupsRecipe>(ds->recipe);
        Snap &p = snap_of(ds->parents[0]);
        syms = ds->syms;
        nodes.clear();
        nodes.reserve(p.n() + r.start_members.size());
        for (size_t q = 0; q < p.n(); ++q) nodes.push_back({Node::Current, &p, (int32_t) q, nullptr});
        accept = ds->accept;
        moff = r.goff;
        mmem = r.gmem;
        if (r.start_members_given) {
            // the first state holds the States a closure gave: members of their own
            std::vector<int32_t> off{0}, mem;
            for (auto &o : r.start_members) {
                mem.push_back((int32_t) nodes.size());
                nodes.push_back({Node::Object, nullptr, 0, o.ptr()});
            }
            off.push_back((int32_t) mem.size());
            for (size_t g = 1; g + 1 < moff.size(); ++g) {
                mem.insert(mem.end(), mmem.begin() + moff[g], mmem.begin() + moff[g + 1]);
                off.push_back((int32_t) mem.size());
            }
            moff = std::move(off);
            mmem = std::move(mem);
        }
        make_dense(ds->trans);
    }

    // The minimal partition of D from `block`.
    void minimal(const std::vector<int32_t> &block, fa::SeqGroups &g, std::vector<std::array<int32_t, 3>> &t,
                 std::vector<int32_t> &dense, std::vector<char> &acc) const {
        if (block.size() != n) raise(PyExc_SystemError, "a block is needed for every state");
        std::vector<int32_t> new_of;
        fa::minimal_partition_dense(K, delta, accept, 0, &block, g, new_of);
        t = fa::merged_transitions_dense(K, delta, g, new_of);
        size_t count = g.size();
        acc.assign(count, 0);
        for (size_t i = 0; i < count; ++i)
            for (int32_t j = g.off[i]; j < g.off[i + 1] && !acc[i]; ++j) acc[i] = accept[(size_t) g.mem[(size_t) j]];
        dense.assign(count * K, -1);
        for (auto &e : t) dense[(size_t) e[0] * K + (size_t) e[1]] = e[2];
    }
};

Combination::Combination() : impl_(std::make_unique<Impl>()) {}
Combination::~Combination() = default;

namespace {

// An operand the union may be left for later with: a result held natively, not yet looked
// at, whose States are not made and whose alphabet holds texts and None only.
bool held_operand(nb::handle aut) {
    nb::object s = usable_snap(aut);
    return s.is_valid() && !any_state_made(snap_of(s));
}

}  // namespace

void Combination::unite(const std::vector<nb::object> &operands, const StateBound &bound, bool may_hold) {
    GCPause gc_pause;
    Impl &m = *impl_;
    m.bound = bound;
    bool held = may_hold && !operands.empty();
    for (auto &a : operands) held = held && held_operand(a);
    m.held = held;
    if (!held) {
        // Through the algebra, as host code would combine them.
        nb::list items;
        for (auto &a : operands) items.append(a);
        nb::object u = automaton_union(items);
        m.load(to_deterministic(u, &m.bound));
        return;
    }
    // The union numbered in the given order: a start state, then each operand's states.
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    if (!alphabet.ptr()) raise_current();
    size_t total = 1;
    for (auto &a : operands) {
        nb::object s = usable_snap(a);
        m.operands.push_back(s);
        m.kinds.push_back(snap_of(s).kind);
        for (nb::handle x : nb::handle(snap_of(s).alphabet_set))
            if (PySet_Add(alphabet.ptr(), x.ptr()) < 0) raise_current();
        total += snap_of(s).n();
    }
    m.syms = sorted_alphabet(alphabet);
    // texts and None by content (the alphabets hold nothing else)
    SymbolIndex index(m.syms, false);
    m.union_accept.assign(total, 0);
    m.nodes.reserve(total);
    m.nodes.push_back({Impl::Node::StartText, nullptr, 0, nullptr});
    std::vector<int32_t> pos;
    for (auto &o : m.operands) {
        Snap &s = snap_of(o);
        int32_t base = (int32_t) m.nodes.size();
        pos.assign(s.syms.size(), -1);
        for (size_t x = 0; x < s.syms.size(); ++x) pos[x] = index.find(s.syms[x].ptr());
        for (size_t j = 0; j < s.n(); ++j) {
            m.nodes.push_back({Impl::Node::Copied, &s, (int32_t) j, nullptr});
            m.union_accept[(size_t) base + j] = s.accept[j];
        }
        for (auto &t : s.trans) m.edges.push_back({base + t[0], pos[(size_t) t[1]], base + t[2]});
        m.eps.emplace_back(0, base + s.start);
        for (auto &e : s.eps) m.eps.emplace_back(base + e.first, base + e.second);
    }
}

bool Combination::held() const { return impl_->held; }

void Combination::determinise(const std::vector<char> &keep) {
    Impl &m = *impl_;
    if (!m.held) return;  // made by `unite`
    GCPause gc_pause;
    size_t total = m.nodes.size();
    // The states that reach an accepting state or one to keep; the others are left out.
    std::vector<char> live(total, 0);
    {
        std::vector<int32_t> roff(total + 1, 0), rsrc(m.edges.size() + m.eps.size());
        for (auto &t : m.edges) roff[(size_t) t[2] + 1]++;
        for (auto &e : m.eps) roff[(size_t) e.second + 1]++;
        for (size_t i = 0; i < total; ++i) roff[i + 1] += roff[i];
        std::vector<int32_t> fill(roff.begin(), roff.end() - 1);
        for (auto &t : m.edges) rsrc[(size_t) fill[(size_t) t[2]]++] = t[0];
        for (auto &e : m.eps) rsrc[(size_t) fill[(size_t) e.second]++] = e.first;
        std::vector<int32_t> work;
        for (size_t i = 0; i < total; ++i)
            if (m.union_accept[i] || (i < keep.size() && keep[i])) {
                live[i] = 1;
                work.push_back((int32_t) i);
            }
        while (!work.empty()) {
            int32_t v = work.back();
            work.pop_back();
            for (int32_t j = roff[(size_t) v]; j < roff[(size_t) v + 1]; ++j)
                if (!live[(size_t) rsrc[(size_t) j]]) {
                    live[(size_t) rsrc[(size_t) j]] = 1;
                    work.push_back(rsrc[(size_t) j]);
                }
        }
        live[0] = 1;
    }
    Compact c;
    c.syms = m.syms;
    c.nsyms = (int32_t) m.syms.size();
    c.start = 0;
    c.accept = m.union_accept;
    fa::rows_from_edges(c, m.edges, [&](const fa::Edge &t) { return live[(size_t) t[2]] != 0; });
    c.eoff.assign(total + 1, 0);
    for (auto &e : m.eps)
        if (live[(size_t) e.second]) c.eoff[(size_t) e.first + 1]++;
    for (size_t i = 0; i < total; ++i) c.eoff[i + 1] += c.eoff[i];
    c.eps.resize((size_t) c.eoff[total]);
    std::vector<int32_t> efill(c.eoff.begin(), c.eoff.end() - 1);
    for (auto &e : m.eps)
        if (live[(size_t) e.second]) c.eps[(size_t) efill[(size_t) e.first]++] = e.second;
    std::vector<int32_t> start_set{0};
    c.run([&] { fa::close_set(c, start_set); });
    SeqIndex subsets;
    std::vector<std::array<int32_t, 3>> trans;
    bounded_subsets(c, std::move(start_set), subsets, trans, &m.bound);
    size_t count = subsets.size();
    m.accept.assign(count, 0);
    for (size_t g = 0; g < count; ++g)
        for (int32_t j = subsets.off[g]; j < subsets.off[g + 1] && !m.accept[g]; ++j)
            m.accept[g] = c.accept[(size_t) subsets.mem[(size_t) j]];
    m.moff = std::move(subsets.off);
    m.mmem = std::move(subsets.mem);
    m.make_dense(trans);
}

size_t Combination::nodes() const { return impl_->nodes.size(); }
size_t Combination::size() const { return impl_->n; }
bool Combination::accepts(size_t state) const { return impl_->accept[state]; }

void Combination::members(size_t state, std::vector<int32_t> &out) const {
    const Impl &m = *impl_;
    out.assign(m.mmem.begin() + m.moff[state], m.mmem.begin() + m.moff[state + 1]);
}

bool Combination::node_accepts(int32_t node) {
    const Impl::Node &u = impl_->nodes[(size_t) node];
    switch (u.kind) {
    case Impl::Node::Current: return current_accept(*u.snap, (size_t) u.index);
    case Impl::Node::Copied: return u.snap->accept[(size_t) u.index];
    case Impl::Node::StartText: return false;
    case Impl::Node::Object: return as_state(u.obj).is_accept;
    }
    return false;
}

void Combination::node_levels(int32_t node, bool make_all, const std::function<void(nb::handle)> &f) {
    Held h = impl_->value(impl_->nodes[(size_t) node]);
    if (h.text) {
        if (make_all) f(make_str("FAULT"));
        else f(nb::handle());
        return;
    }
    if (h.obj.is_valid()) {
        if (!is_plain_set(h.obj.ptr())) return f(h.obj);
        nb::object list = members_of(h.obj);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
            nb::handle member = PyList_GET_ITEM(list.ptr(), i);
            if (is_state(member)) f(nb::object(as_state(member).value));
        }
        return;
    }
    if (h.objects) {
        for (auto &member : *h.objects) f(nb::object(as_state(member).value));
        return;
    }
    for (const int32_t *q = h.b; q != h.e; ++q) {
        Held v = current_held(*h.of, (size_t) *q);
        if (v.obj.is_valid()) f(v.obj);
        else if (!make_all) f(nb::handle());
        else f(make_value(*h.of, (size_t) *q));  // "FAULT" for a fault state
    }
}

void Combination::node_accepting(int32_t node, const std::function<void(nb::handle)> &f) {
    Held h = impl_->value(impl_->nodes[(size_t) node]);
    if (h.text) return;
    if (h.obj.is_valid() && !is_plain_set(h.obj.ptr())) return f(h.obj);
    // Depth first through the accepting members, each State once (values that hold their
    // own States end the walk too).
    struct Level {
        nb::object list;                   // host members
        Snap *of = nullptr;                // or states [b, e) of `of`
        const int32_t *b = nullptr, *e = nullptr;
        size_t at = 0;
    };
    std::vector<Level> stack;
    std::unordered_set<PyObject *> seen_objects;
    std::unordered_map<const Snap *, std::vector<char>> seen_nodes;  // States not made, per Snap
    auto push = [&](Held &v) {
        Level l;
        if (v.obj.is_valid()) l.list = members_of(v.obj);
        else if (v.objects) {
            nb::list list;
            for (auto &o : *v.objects) list.append(o);
            l.list = std::move(list);
        } else {
            l.of = v.of;
            l.b = v.b;
            l.e = v.e;
        }
        stack.push_back(std::move(l));
    };
    auto visit_value = [&](Held v) {
        if (v.text) return;
        if (v.library_set() || is_plain_set(v.obj.ptr())) push(v);
        else f(v.obj);
    };
    push(h);
    while (!stack.empty()) {
        Level &top = stack.back();
        if (top.of) {
            if (top.b + top.at == top.e) {
                stack.pop_back();
                continue;
            }
            Snap *of = top.of;
            size_t q = (size_t) top.b[top.at++];
            Snap &p = plain_node(*of, q);
            if (made(p, q)) {
                nb::object member = p.objs[q];
                if (!seen_objects.insert(member.ptr()).second || !as_state(member).is_accept) continue;
                visit_value(Held{nb::borrow(as_state(member).value)});
                continue;
            }
            std::vector<char> &seen = seen_nodes[&p];
            if (seen.empty()) seen.assign(p.n(), 0);
            if (seen[q] || !p.accept[q]) continue;
            seen[q] = 1;
            visit_value(fresh_held(p, q));
            continue;
        }
        if (top.at == (size_t) PyList_GET_SIZE(top.list.ptr())) {
            stack.pop_back();
            continue;
        }
        nb::object member = nb::borrow(PyList_GET_ITEM(top.list.ptr(), (Py_ssize_t) top.at++));
        if (!is_state(member) || !seen_objects.insert(member.ptr()).second) continue;
        if (!as_state(member).is_accept) continue;
        visit_value(Held{nb::borrow(as_state(member).value)});
    }
}

void Combination::minimise(const std::vector<int32_t> &block) {
    Impl &m = *impl_;
    m.minimal(block, m.groups, m.mtrans, m.mdelta, m.maccept);
    check_transitions(m.bound, m.groups.size(), m.K);
    // D's table is read again only after `full_determinise` makes it afresh: a lexer does not
    // keep it.
    std::vector<int32_t>().swap(m.delta);
}

size_t Combination::minimal_size() const { return impl_->groups.size(); }
const std::vector<nb::object> &Combination::symbols() const { return impl_->syms; }
int32_t Combination::target(size_t state, size_t symbol) const { return impl_->mdelta[state * impl_->K + symbol]; }
bool Combination::minimal_accepts(size_t state) const { return impl_->maccept[state]; }

void Combination::minimal_members(size_t state, std::vector<int32_t> &out) const {
    const Impl &m = *impl_;
    out.assign(m.groups.mem.begin() + m.groups.off[state], m.groups.mem.begin() + m.groups.off[state + 1]);
}

void Combination::full_determinise() {
    Impl &m = *impl_;
    if (!m.held || m.det.is_valid() || m.result.is_valid()) return;
    GCPause gc_pause;
    // The operands as they were described when D was made: a description whose States
    // host code has made since (by building an operand's containers) is taken afresh.
    nb::list items;
    for (size_t k = 0; k < m.operands.size(); ++k) {
        nb::object s = m.operands[k];
        Snap &p = snap_of(s);
        if (p.n() == 0) raise(PyExc_RuntimeError, "the automaton was cleared by the garbage collector");
        if (any_state_made(p)) {
            nb::object copy = new_snap();
            Snap &c = snap_of(copy);
            c.kind = p.kind;
            c.recipe = p.recipe;
            c.depth = p.depth;
            c.alphabet_set = p.alphabet_set;
            c.start = p.start;
            c.accept = p.accept;
            c.syms = p.syms;
            c.trans = p.trans;
            c.eps = p.eps;
            c.is_complete = p.is_complete;
            c.fault_named = p.fault_named;
            c.given_values = p.given_values;
            c.ids = p.ids;
            c.id_hash = p.id_hash;
            c.parents = p.parents;
            s = copy;
        }
        items.append(pending_automaton(m.kinds[k], s));
    }
    nb::object u = automaton_union(items);
    nb::object d = to_deterministic(u, &m.bound);
    std::vector<nb::object> held_syms = m.syms;
    m.load(d);
    bool same = held_syms.size() == m.syms.size();
    for (size_t x = 0; same && x < held_syms.size(); ++x)
        same = held_syms[x].ptr() == m.syms[x].ptr() ||
               (PyUnicode_Check(held_syms[x].ptr()) && PyUnicode_Check(m.syms[x].ptr()) &&
                PyUnicode_Compare(held_syms[x].ptr(), m.syms[x].ptr()) == 0);
    if (!same) raise(PyExc_SystemError, "the union's alphabet differs from the one held");
}

nb::object Combination::automaton(const std::vector<int32_t> *block) {
    Impl &m = *impl_;
    if (m.result.is_valid()) return m.result;
    GCPause gc_pause;
    if (!m.det.is_valid()) raise(PyExc_SystemError, "the union is to be made deterministic first");
    fa::SeqGroups groups;
    std::vector<std::array<int32_t, 3>> trans;
    std::vector<int32_t> dense;
    std::vector<char> acc;
    std::vector<int32_t> rows(m.groups.size(), -1);
    if (m.held) {
        // The minimal automaton of the full D, matched with M by a walk from both starts.
        if (!block) raise(PyExc_SystemError, "the blocks of the full automaton are needed");
        m.minimal(*block, groups, trans, dense, acc);
        bool same = groups.size() == m.groups.size();
        if (same) {
            std::vector<int32_t> work{0};
            rows[0] = 0;
            while (same && !work.empty()) {
                int32_t r = work.back();
                work.pop_back();
                int32_t h = rows[(size_t) r];
                same = m.maccept[(size_t) r] == acc[(size_t) h];
                for (size_t x = 0; same && x < m.K; ++x) {
                    int32_t to = m.mdelta[(size_t) r * m.K + x], hto = dense[(size_t) h * m.K + x];
                    if (rows[(size_t) to] < 0) {
                        rows[(size_t) to] = hto;
                        work.push_back(to);
                    } else {
                        same = rows[(size_t) to] == hto;
                    }
                }
            }
            for (int32_t h : rows) same = same && h >= 0;
        }
        if (!same) raise(PyExc_SystemError, "the minimal automaton differs from the one held");
    } else {
        groups = m.groups;
        trans = m.mtrans;
        for (size_t r = 0; r < rows.size(); ++r) rows[r] = (int32_t) r;
    }
    Snap &ds = *pending_snap(m.det);
    nb::object base = ptr<Automaton>(m.det)->snap;
    if (m.completed) {
        Compact unused;
        base = completed_view(base, unused);
    }
    Snap &b = snap_of(base);
    m.result = lazy_groups_dfa(base, ds.syms, b.accept, std::move(groups.off), std::move(groups.mem), std::move(trans),
                               {}, ds.alphabet_set);
    m.host_rows = std::move(rows);
    // The readings are over: what they read is let go.
    m.nodes.clear();
    m.operands.clear();
    m.det = nb::object();
    return m.result;
}

int32_t Combination::host_row(size_t state) const { return impl_->host_rows[state]; }
bool Combination::host_made() const { return impl_->result.is_valid(); }

void Combination::gc_visit(const std::function<void(nb::handle)> &f) const {
    const Impl &m = *impl_;
    for (auto &o : m.operands) f(o);
    f(m.det);
    for (auto &o : m.syms) f(o);
    f(m.result);
}

}  // namespace TAVRIK_NS
