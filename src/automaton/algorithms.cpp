// Subset construction, Hopcroft minimisation, emptiness and finiteness, on compact copies.
#include "automaton/util.hpp"

#include <map>

namespace TAVRIK_NS {
using namespace aut_detail;

nb::object create_from_list(AutKind kind, const std::vector<nb::object> &states, nb::handle table,
                            nb::handle start_id, nb::handle alphabet);

// ----- subset construction -------------------------------------------------------------------

namespace aut_detail {

nb::object lazy_groups_dfa(nb::object parent, const std::vector<nb::object> &syms, const std::vector<char> &accept,
                           std::vector<int32_t> goff, std::vector<int32_t> gmem,
                           std::vector<std::array<int32_t, 3>> trans, std::vector<nb::object> start_members,
                           nb::handle alphabet) {
    nb::object o = derived_snap({std::move(parent)});
    Snap &s = snap_of(o);
    s.kind = AutKind::DFA;
    auto &r = s.recipe.emplace<GroupsRecipe>();
    s.start = 0;
    s.alphabet_set = nb::steal(PySet_New(alphabet.ptr()));
    if (!s.alphabet_set.ptr()) raise_current();
    size_t alphabet_size = (size_t) PySet_GET_SIZE(s.alphabet_set.ptr());
    s.syms = syms;
    size_t count = goff.size() - 1;
    s.accept.resize(count);
    for (size_t g = 0; g < count; ++g) {
        bool acc = false;
        for (int32_t j = goff[g]; j < goff[g + 1] && !acc; ++j) acc = accept[(size_t) gmem[(size_t) j]];
        s.accept[g] = acc;
    }
    r.goff = std::move(goff);
    r.gmem = std::move(gmem);
    s.trans = std::move(trans);
    r.start_members = std::move(start_members);
    s.is_complete = s.trans.size() == count * alphabet_size;
    return pending_automaton(AutKind::DFA, std::move(o));
}

}  // namespace aut_detail

static bool overrides(nb::handle aut, const char *name) {
    nb::object mine = nb::borrow((PyObject *) Py_TYPE(aut.ptr())).attr(name);
    nb::object base = nb::borrow((PyObject *) automaton_type()).attr(name);
    return !mine.is(base);
}

// The graph subset construction, emptiness and finiteness run on for an automaton built by
// host code (a pending result is built first), with the Snap that holds its states (`snap`).
// For an instance of a host subclass that overrides `closure`, `next` or `has_transition`,
// the steps come from those overrides, on the states as algorithm_snap reads them: a labelled
// edge for every (state, symbol) that `has_transition` admits, to the state that `next`
// returns, and an epsilon edge from every state to each member of its `closure`. Runs host
// code (the overrides, and see algorithm_snap); the states it steps from are held by `snap`.
static Compact host_graph(nb::handle aut, nb::object &snap) {
    snap = algorithm_snap(aut);
    Snap &s = snap_of(snap);
    if (is_exact_automaton(aut) ||
        !(overrides(aut, "closure") || overrides(aut, "next") || overrides(aut, "has_transition"))) {
        // every member steps, as below
        auto &h = std::get<HostRecipe>(s.recipe);
        if (h.eps_error) throw nb::python_error(*h.eps_error);
        return compact_of(s);
    }
    Compact c = compact_of(s, false);
    StrIndex index = key_index(s);
    size_t n = c.n();
    std::vector<std::array<int32_t, 3>> edges;
    std::vector<std::pair<int32_t, int32_t>> ee;
    std::vector<nb::object> keep;  // states returned by the overrides stay alive
    c.bad_targets.clear();
    auto index_of = [&](nb::handle st) -> int32_t {
        if (!is_state(st)) raise_cannot_convert(st, state_type());
        int32_t i = find_key(index, as_state(st).id.ptr());
        if (i >= 0) return i;
        int32_t code = -1 - (int32_t) c.bad_targets.size();
        c.bad_targets.push_back(as_state(st).id);
        return code;
    };
    for (size_t i = 0; i < n; ++i) {
        nb::handle st = s.objs[i];
        for (size_t x = 0; x < c.syms.size(); ++x) {
            if (!has_transition(aut, st, c.syms[x])) continue;
            nb::object t = next_state(aut, st, c.syms[x]);
            keep.push_back(t);
            edges.push_back({(int32_t) i, (int32_t) x, index_of(t)});
        }
        nb::object cl = closure(aut, st);
        keep.push_back(cl);
        for (nb::handle m : cl) ee.emplace_back((int32_t) i, index_of(m));
    }
    c.off.assign(n + 1, 0);
    for (auto &e : edges) c.off[(size_t) e[0] + 1]++;
    for (size_t i = 0; i < n; ++i) c.off[i + 1] += c.off[i];
    c.esym.resize(edges.size());
    c.etgt.resize(edges.size());
    for (size_t j = 0; j < edges.size(); ++j) {  // edges are grouped by state, symbols sorted
        c.esym[j] = edges[j][1];
        c.etgt[j] = edges[j][2];
    }
    c.eoff.assign(n + 1, 0);
    for (auto &e : ee) c.eoff[(size_t) e.first + 1]++;
    for (size_t i = 0; i < n; ++i) c.eoff[i + 1] += c.eoff[i];
    c.eps.resize(ee.size());
    for (size_t j = 0; j < ee.size(); ++j) c.eps[j] = ee[j].second;
    return c;
}

StateBound input_bound(std::string_view subject) {
    return StateBound{std::string(subject), fa::SubsetLimits{(size_t) kMaxInputStates, 10000000, 5000000}, 2000000};
}

namespace {

[[noreturn]] void raise_past(const StateBound &bound, size_t limit, const char *what) {
    raise_value(bound.subject + " must not need more than " + std::to_string(limit) + what);
}

}  // namespace

void check_transitions(const StateBound &bound, size_t states, size_t symbols) {
    // (states > max / symbols, rounded down, is states * symbols > max)
    if (symbols > 0 && states > bound.max_transitions / symbols)
        raise_past(bound, bound.max_transitions, " transitions (states times symbols)");
}

void check_transitions(const StateBound &bound, nb::handle dfa) {
    if (Snap *s = pending_snap(dfa)) check_transitions(bound, s->n(), s->syms.size());
}

void aut_detail::bounded_subsets(const Compact &c, std::vector<int32_t> start_set, SeqIndex &subsets,
                            std::vector<std::array<int32_t, 3>> &trans, const StateBound *bound) {
    try {
        c.run([&] {
            fa::subset_construction(c, std::move(start_set), subsets, trans, bound ? bound->limits : fa::SubsetLimits{});
        });
    } catch (const fa::TooManyStates &e) {
        raise_past(*bound, e.limit,
                   e.which == fa::TooManyStates::kStates  ? " states"
                   : e.which == fa::TooManyStates::kTable ? " transitions (states times symbols) before minimisation"
                                                          : " nondeterministic states in all its deterministic states");
    }
}

nb::object to_deterministic_impl(nb::handle nfa, const StateBound *bound) {
    GCPause gc_pause;
    if (nb::object keep = usable_snap(nfa); keep.is_valid() && !snap_of(keep).eps.empty()) {
        // A result of the algebra not yet looked at: read natively.
        Snap *ps = &snap_of(keep);
        Compact c = compact_of(*ps);
        std::vector<int32_t> start_set{c.start};
        c.run([&] { fa::close_set(c, start_set); });
        ps->start_closure_cached = true;
        SeqIndex subsets;
        std::vector<std::array<int32_t, 3>> trans;
        bounded_subsets(c, std::move(start_set), subsets, trans, bound);
        nb::object res = lazy_groups_dfa(keep, c.syms, c.accept, std::move(subsets.off), std::move(subsets.mem), std::move(trans),
                                         {}, ps->alphabet_set);
        std::get<GroupsRecipe>(pending_snap(res)->recipe).start_from_closure = true;
        return res;
    }
    Automaton &a = as_automaton(nfa);
    nb::object start_closure = closure(nfa, a.start_state);
    nb::object start_id_obj = as_state(a.start_state).id;
    if (PyDict_Size(a.epsilons.ptr()) == 0) {
        // Already deterministic: copies of the states over a table of its own, so that
        // completing the result cannot change the automaton it came from.
        nb::object states = states_of(nfa);
        nb::object table = new_table();
        if (PyDict_Update(nb::inst_ptr<Table>(table)->table.ptr(), a.table().ptr()) < 0) raise_current();
        return create_dfa(states, table, start_id_obj, a.alphabet);
    }
    nb::object read;
    Compact c = host_graph(nfa, read);
    StrIndex index = key_index(snap_of(read));
    std::vector<int32_t> start_set;
    std::vector<nb::object> start_objs;
    for (nb::handle m : start_closure) {
        if (!is_state(m)) raise_cannot_convert(m, state_type());
        int32_t i = find_key(index, as_state(m).id.ptr());
        if (i < 0) raise_key(as_state(m).id.ptr());
        start_set.push_back(i);
        start_objs.push_back(nb::borrow(m));
    }
    std::sort(start_set.begin(), start_set.end());
    start_set.erase(std::unique(start_set.begin(), start_set.end()), start_set.end());
    SeqIndex subsets;
    std::vector<std::array<int32_t, 3>> trans;
    bounded_subsets(c, std::move(start_set), subsets, trans, bound);
    nb::object res = lazy_groups_dfa(read, c.syms, c.accept, std::move(subsets.off), std::move(subsets.mem),
                                     std::move(trans),
                                     std::move(start_objs), a.alphabet);
    std::get<GroupsRecipe>(pending_snap(res)->recipe).start_members_given = true;  // the members the closure gave
    return res;
}

nb::object to_deterministic(nb::handle nfa, const StateBound *bound) {
    if (is_exact_automaton(nfa)) return to_deterministic_impl(nfa, bound);
    nb::object r = nfa.attr("to_deterministic")();
    if (!r.is_none() && !is_dfa(r)) raise_expected(type_name_of_type(dfa_type()), r);
    return r;
}

// ----- minimisation --------------------------------------------------------------------------

namespace {

// Undoes the completion that minimisation makes, and only that one: for an exact automaton the
// log and the pending fault states are cut back to where they stood before it; a host subclass
// gets its own `restore_to_before_complete`.
struct Restorer {
    nb::handle aut;
    bool active = false;
    size_t log_mark = 0, fault_mark = 0;
    void arm(Automaton &a) {
        log_mark = (size_t) PyList_GET_SIZE(a.added_log.ptr());
        fault_mark = a.pending_faults.size();
    }
    void undo() {
        if (is_exact_automaton(aut)) restore_since(*ptr<Automaton>(aut), log_mark, fault_mark);
        else restore_to_before_complete(aut);
    }
    void done() {
        if (active) {
            active = false;
            undo();
        }
    }
    ~Restorer() {
        if (!active) return;
        // undo on an error path; keep the original error
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        try {
            undo();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("restoring an automaton after a failed minimisation");
        } catch (...) {
        }
        PyErr_Restore(et, ev, tb);
    }
};


// Minimisation of a result not yet looked at, with the default partition: a completion, if
// one is needed, is described instead of applied (the operand stays as it is).
nb::object minimize_pending(nb::object keep) {
    Snap &s = snap_of(keep);
    bool complete = s.trans.size() == s.n() * s.syms.size();
    if (complete && s.recipe_kind() != Recipe::Host) {
        // A result of the algebra (no dangling target, one entry per state and symbol): its
        // table written straight into the dense form minimisation runs on.
        size_t k = s.syms.size();
        std::vector<int32_t> delta(s.n() * k, -1);
        for (auto &t : s.trans) delta[(size_t) t[0] * k + (size_t) t[1]] = t[2];
        SeqGroups groups;
        std::vector<int32_t> new_of;
        fa::minimal_partition_dense(k, delta, s.accept, s.start, nullptr, groups, new_of);
        auto trans = fa::merged_transitions_dense(k, delta, groups, new_of);
        return lazy_groups_dfa(keep, s.syms, s.accept, std::move(groups.off), std::move(groups.mem), std::move(trans),
                               {}, s.alphabet_set);
    }
    Compact c;
    nb::object base = complete ? keep : completed_view(keep, c);
    if (!complete) s.fault_named = true;
    else c = compact_of(s);
    SeqGroups groups;
    std::vector<int32_t> new_of;
    c.run([&] { fa::minimal_partition(c, nullptr, groups, new_of); });
    auto trans = c.run([&] { return fa::merged_transitions(c, groups, new_of); });
    return lazy_groups_dfa(base, c.syms, c.accept, std::move(groups.off), std::move(groups.mem), std::move(trans), {}, s.alphabet_set);
}

}  // namespace

nb::object minimize_impl(nb::handle dfa, nb::handle partition) {
    GCPause gc_pause;
    bool default_partition =
        !partition.ptr() || (PyList_CheckExact(partition.ptr()) && PyList_GET_SIZE(partition.ptr()) == 0);
    if (nb::object keep = usable_snap(dfa); keep.is_valid() && default_partition) return minimize_pending(keep);
    // A complete DFA built by host code: its containers as read once per change (minimising
    // the same automaton again reads nothing), minimised as a result not yet looked at would
    // be. The Snap holds the automaton's own States and alphabet, as the road below does.
    if (default_partition && is_exact_automaton(dfa) && !pending_snap(dfa) && as_automaton(dfa).kind == AutKind::DFA) {
        if (nb::object read = operand_snap(dfa); read.is_valid()) {
            Snap &s = snap_of(read);
            if (s.n() > 0 && s.trans.size() == s.n() * s.syms.size()) return minimize_pending(read);
        }
    }
    Automaton &a = as_automaton(dfa);
    // Check a given partition completely before anything changes.
    std::vector<std::vector<nb::object>> given;
    bool use_given = false;
    if (partition.ptr()) {
        if (partition.is_none()) raise_type("'NoneType' object is not iterable");
        nb::list blocks = nb::borrow<nb::list>(partition);
        for (size_t i = 0; i < blocks.size(); ++i) {
            nb::handle blk = blocks[i];
            if (blk.is_none()) raise_type("'NoneType' object is not iterable");
            if (!PyAnySet_Check(blk.ptr())) raise_expected("set", blk);
            std::vector<nb::object> members;
            for (nb::handle m : blk) {
                if (!is_state(m)) raise_cannot_convert(m, state_type());
                members.push_back(nb::borrow(m));
            }
            given.push_back(std::move(members));
        }
        use_given = !given.empty();
    }
    Restorer undo{dfa};
    // Completeness is decided from the transitions: the flag may be stale.
    nb::object read = algorithm_snap(dfa);
    Compact c = compact_of(snap_of(read), false);
    auto complete = [&] {
        // every registered state has an entry for every symbol (keys are unique pairs)
        size_t regs = (size_t) PyDict_Size(a.states_by_id.ptr());
        for (size_t i = 0; i < regs && i < c.n(); ++i)
            if ((size_t) (c.off[i + 1] - c.off[i]) != c.syms.size()) return false;
        return true;
    };
    if (!complete()) {
        a.is_complete = false;
        undo.arm(a);
        make_complete(dfa);
        undo.active = true;
        read = algorithm_snap(dfa);
        c = compact_of(snap_of(read), false);
    }
    Snap &rs = snap_of(read);
    if (!use_given && !is_exact_automaton(dfa)) {
        // A host subclass may override `finals` and `states`: the default partition is read
        // through them (after the completion, so that the fault state is among the states).
        nb::object fin = finals_of(dfa), all = states_of(dfa);
        std::vector<nb::object> F, N;
        for (nb::handle m : fin) {
            if (!is_state(m)) raise_cannot_convert(m, state_type());
            F.push_back(nb::borrow(m));
        }
        for (nb::handle m : all) {
            if (!is_state(m)) raise_cannot_convert(m, state_type());
            int r = PySequence_Contains(fin.ptr(), m.ptr());
            if (r < 0) raise_current();
            if (!r) N.push_back(nb::borrow(m));
        }
        given = {std::move(F), std::move(N)};
        use_given = true;
    }
    size_t n = c.n();
    size_t k = c.syms.size();
    // Start must be registered (an unregistered start gets no merged state).
    if ((size_t) c.start == n - 1 && PyDict_Size(a.states_by_id.ptr()) < (Py_ssize_t) n) {
        raise_key(as_state(a.start_state).id.ptr());
    }
    std::vector<int32_t> given_block;
    StrIndex index = key_index(rs);
    if (use_given) {
        // a state listed in two blocks belongs to the later one
        given_block.assign(n, -1);
        for (size_t b = 0; b < given.size(); ++b)
            for (auto &m : given[b]) {
                int32_t i = find_key(index, as_state(m).id.ptr());
                if (i >= 0 && (size_t) i < n) given_block[(size_t) i] = (int32_t) b;
            }
        for (size_t i = 0; i < n; ++i)
            if (given_block[i] < 0) raise_key(as_state(rs.objs[i]).id.ptr());
    }
    SeqGroups groups;
    std::vector<int32_t> new_of;
    c.run([&] { fa::minimal_partition(c, use_given ? &given_block : nullptr, groups, new_of); });
    if ((size_t) PyDict_Size(a.table().ptr()) == c.etgt.size()) {
        auto trans = c.run([&] { return fa::merged_transitions(c, groups, new_of); });
        nb::object result = lazy_groups_dfa(read, c.syms, c.accept, std::move(groups.off), std::move(groups.mem),
                                            std::move(trans), {}, a.alphabet);
        undo.done();
        return result;
    }
    // Entries on symbols outside the alphabet (rare): built at once.
    GroupNamer namer;
    namer.expect(groups.size());
    std::vector<nb::object> states, ids;
    states.reserve(groups.size());
    ids.reserve(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
        std::vector<std::string_view> mids;
        nb::object value = nb::steal(PySet_New(nullptr));
        bool acc = false;
        for (int32_t j = groups.off[g]; j < groups.off[g + 1]; ++j) {
            int32_t m = groups.mem[(size_t) j];
            PyObject *st = rs.objs[(size_t) m].ptr();
            mids.push_back(utf8(as_state(st).id.ptr()));
            acc = acc || c.accept[(size_t) m];
            if (PySet_Add(value.ptr(), st) < 0) raise_current();
        }
        sort_views(mids);
        nb::object id = make_str(namer.name(mids, (uint32_t) g));
        ids.push_back(id);
        states.push_back(new_state(id, value, acc));
    }
    nb::object table = presized_table(groups.size() * k);
    PyObject *tbl = nb::inst_ptr<Table>(table)->table.ptr();
    // One entry per merged state and symbol, from the first member (members of a block
    // agree); then, rarely, the entries on symbols outside the alphabet, in table order.
    for (size_t g = 0; g < groups.size(); ++g) {
        size_t p = (size_t) groups.first(g);
        for (int32_t j = c.off[p]; j < c.off[p + 1]; ++j) {
            int32_t t = c.etgt[(size_t) j];
            if (t < 0) c.raise_bad(t);
            nb::object nk = pair(ids[g].ptr(), c.syms[(size_t) c.esym[(size_t) j]].ptr());
            if (PyDict_SetItem(tbl, nk.ptr(), ids[(size_t) new_of[(size_t) t]].ptr()) < 0) raise_current();
        }
    }
    // the entries the reading left out, in table order: those on symbols outside the
    // alphabet are kept on their merged states; any other is an error
    if (auto *h = std::get_if<HostRecipe>(&rs.recipe)) {
        using Why = HostRecipe::Skipped::Why;
        for (auto &e : h->skipped) {
            if (e.why == Why::NotPair) raise_type("transition keys must be pairs");
            if (e.why == Why::NoSource) raise_key(PyTuple_GET_ITEM(e.key.ptr(), 0));
            if (e.to < 0) raise_key(e.value.ptr());
            nb::object nk = pair(ids[(size_t) new_of[(size_t) e.from]].ptr(), PyTuple_GET_ITEM(e.key.ptr(), 1));
            if (PyDict_SetItem(tbl, nk.ptr(), ids[(size_t) new_of[(size_t) e.to]].ptr()) < 0) raise_current();
        }
    }
    nb::object result = create_from_list(AutKind::DFA, states, table, ids[0], a.alphabet);
    undo.done();
    return result;
}

nb::object minimize(nb::handle dfa, nb::handle partition) {
    if (is_exact_automaton(dfa)) return minimize_impl(dfa, partition);
    nb::object r = partition.ptr() ? dfa.attr("minimize")(partition) : dfa.attr("minimize")();
    if (!r.is_none() && !is_dfa(r)) raise_expected(type_name_of_type(dfa_type()), r);
    return r;
}

// ----- emptiness and finiteness --------------------------------------------------------------

bool is_empty_impl(nb::handle aut) {
    nb::object read;
    Compact c = host_graph(aut, read);
    return c.run([&] { return fa::is_empty(c); });
}

bool is_finite_impl(nb::handle aut) {
    nb::object read;
    Compact c = host_graph(aut, read);
    return c.run([&] { return fa::is_finite(c); });
}

}  // namespace tavrik
