/*
 * Builds parser states from host items and exposes them as host objects. Both build_state
 * overloads gather items and texts in Members, and finish sorts them, optionally drops repeats,
 * and derives the digest and hash. The resulting LRState is a plain value until wrap_state moves
 * it into a new host object. Identity comes from the sorted texts alone, so neither the order of
 * the input nor the state number affects it. The type slots at the end read the finished value,
 * testing first that the instance is ready where they use its raw pointer.
 */
#include "parser/lr_states.hpp"

#include "parser/lr_item_build.hpp"
#include "parser/lr_state_build.hpp"

#include <algorithm>
#include <deque>

namespace TAVRIK_NS {

PyTypeObject *lr0_state_type() { return bound_type<LR0State>(); }
PyTypeObject *lr1_state_type() { return bound_type<LR1State>(); }
PyTypeObject *lalr_state_type() { return bound_type<LALRState>(); }

// The raise after the switch is reached only by a value outside the three enumerators.
PyTypeObject *state_type(StateKind kind) {
    switch (kind) {
        case StateKind::LR0: return lr0_state_type();
        case StateKind::LR1: return lr1_state_type();
        case StateKind::LALR: return lalr_state_type();
    }
    raise_value("unknown state kind");
}

// The item class that members of a state must belong to. The test in Members::add accepts
// subclasses, so an LR1Item also passes for an LR0 state.
static PyTypeObject *member_type(StateKind kind) {
    switch (kind) {
        case StateKind::LR0: return lr0_item_type();
        case StateKind::LR1: return lr1_item_type();
        case StateKind::LALR: return lalr_item_type();
    }
    raise_value("unknown state kind");
}

// Digest of texts already in order, joined by "-".
static std::string digest_of_sorted(const std::vector<std::string_view> &texts) {
    // Counts the separators: three texts need two. The empty case is split off because size() - 1
    // would wrap around to a huge length.
    size_t len = texts.empty() ? 0 : texts.size() - 1;
    for (std::string_view t : texts) len += t.size();
    std::string joined;
    joined.reserve(len);
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) joined += '-';
        joined += texts[i];
    }
    return digest_hex(joined);
}

// Reorders the caller's vector in place. Repeated texts are kept and do change the digest.
std::string state_identity(std::vector<std::string_view> &texts) {
    std::sort(texts.begin(), texts.end());  // byte order of UTF-8 is code-point order
    return digest_of_sorted(texts);
}

namespace {

// The text is a view into the item's own id or into Members::owned, so it is valid only while the
// item and the Members object live.
struct Member {
    nb::object item;
    std::string_view text;
};

// Collects the members with their printed texts. Library items (and host subclasses that
// keep the library's printed text) give their stored text; other subclasses are asked.
struct Members {
    std::vector<Member> list;
    // Growing a deque at its end leaves existing strings in place. A vector could relocate them
    // and leave earlier views dangling.
    std::deque<std::string> owned;  // texts printed by host code (stable addresses)

    void add(nb::handle item, PyTypeObject *kind_type) {
        if (!PyObject_TypeCheck(item.ptr(), kind_type)) raise_cannot_convert(item, kind_type);
        std::string_view text;
        if (prints_stored_text(item)) {
            text = ptr<LR0Item>(item)->id;
        } else {
            nb::object s = nb::steal(PyObject_Str(item.ptr()));
            if (!s.ptr()) raise_current();
            text = owned.emplace_back(utf8(s));
        }
        list.push_back(Member{nb::borrow(item), text});
    }
};

LRState finish(StateKind kind, Members &m, int32_t index, bool dedup) {
    // Stability keeps equal texts in input order, so of several equal items the first one given
    // survives.
    std::stable_sort(m.list.begin(), m.list.end(),
                     [](const Member &a, const Member &b) { return a.text < b.text; });
    if (dedup) {
        // Equal items have equal texts, so repeats stand within a run of equal texts.
        std::vector<Member> kept;
        kept.reserve(m.list.size());
        size_t run = 0;  // first kept member of the current run of equal texts
        for (Member &x : m.list) {
            // For sorted texts a, b, b the run starts at 0, then moves to 1 at the first b; the
            // second b is compared only with kept[1].
            if (!kept.empty() && kept.back().text != x.text) run = kept.size();
            bool repeat = false;
            // The whole run is searched, because unequal items may print the same text. The
            // pointer test comes first and spares the same object a full comparison, which may
            // raise.
            for (size_t i = run; i < kept.size() && !repeat; ++i)
                repeat = kept[i].item.ptr() == x.item.ptr() ||
                         items_equal(*ptr<LR0Item>(kept[i].item), *ptr<LR0Item>(x.item));
            if (!repeat) kept.push_back(std::move(x));
        }
        m.list = std::move(kept);
    }
    std::vector<std::string_view> texts;
    texts.reserve(m.list.size());
    for (const Member &x : m.list) texts.push_back(x.text);

    LRState s;
    s.kind = kind;
    s.index = index;
    // The views must be read before the items are moved out below.
    s.id = digest_of_sorted(texts);
    s.hash = text_hash(s.id);
    s.items.reserve(m.list.size());
    for (Member &x : m.list) s.items.push_back(std::move(x.item));
    return s;
}

}  // namespace

LRState build_state(StateKind kind, nb::handle items, int32_t index) {
    PyTypeObject *kind_type = member_type(kind);
    // Holds its own reference to each item, so the result does not depend on the snapshot list.
    Members m;
    // A snapshot: the printed text of a host subclass item runs host code.
    nb::object list = nb::steal(PySequence_List(items.ptr()));
    if (!list.ptr()) raise_current();
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    m.list.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) m.add(PyList_GET_ITEM(list.ptr(), i), kind_type);
    return finish(kind, m, index, false);
}

LRState build_state(StateKind kind, std::span<const nb::handle> items, int32_t index, bool dedup) {
    PyTypeObject *kind_type = member_type(kind);
    Members m;
    m.list.reserve(items.size());
    for (nb::handle h : items) {
        if (!h.ptr()) raise_type("a null handle was given as a state item");
        m.add(h, kind_type);
    }
    return finish(kind, m, index, dedup);
}

// The new instance has raw storage until the placement new runs. Marking it ready comes last,
// since state_traverse_slot skips instances that are not ready.
nb::object wrap_state(LRState &&s) {
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) state_type(s.kind)));
    switch (s.kind) {
        case StateKind::LR0: new (nb::inst_ptr<LR0State>(o)) LR0State(std::move(s)); break;
        case StateKind::LR1: new (nb::inst_ptr<LR1State>(o)) LR1State(std::move(s)); break;
        case StateKind::LALR: new (nb::inst_ptr<LALRState>(o)) LALRState(std::move(s)); break;
    }
    nb::inst_mark_ready(o);
    return o;
}

nb::object make_state(StateKind kind, std::span<const nb::handle> items, int32_t index) {
    return wrap_state(build_state(kind, items, index, true));
}

nb::object make_state(StateKind kind, std::span<const nb::object> items, int32_t index) {
    // These handles own nothing; the caller's objects keep the items alive during the build.
    std::vector<nb::handle> hs(items.begin(), items.end());
    return wrap_state(build_state(kind, std::span<const nb::handle>(hs), index, true));
}

// Copies the state but shares its item objects. The id and hash stay valid because the index is
// not part of them.
nb::object make_state_with_index(const LRState &state, int32_t index) {
    LRState s = state;
    s.index = index;
    return wrap_state(std::move(s));
}

// Each call gives a fresh set, so changing it leaves the state untouched. Adding an item runs its
// hash and possibly its equality, which may raise.
nb::object state_items_set(const LRState &state) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.ptr()) raise_current();
    for (const nb::object &item : state.items)
        if (PySet_Add(s.ptr(), item.ptr()) < 0) raise_current();
    return s;
}

// ---------------------------------------------------------------------------------------------
// Type slots
// ---------------------------------------------------------------------------------------------

Py_hash_t state_hash_slot(PyObject *self) {
    // A hash slot returns -1 to signal an error, so that value serves as the guard's failure
    // result.
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<LRState>(self)->hash); });
}

// A state's parts are fixed and its items hold no reference back to it, so like items it
// needs no clear slot: cycles through it pass through host containers that clear themselves.
int state_traverse_slot(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, which the collector must see.
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    for (const nb::object &item : nb::inst_ptr<LRState>(self)->items) Py_VISIT(item.ptr());
    return 0;
}

// An operand of another class compares as unequal instead of deferring to its own comparison;
// ordering operators are left unsupported.
PyObject *state_richcompare(PyObject *a, PyObject *b, int op, PyTypeObject *own) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    bool eq = false;
    if (PyObject_TypeCheck(a, own) && PyObject_TypeCheck(b, own) && nb::inst_ready(a) && nb::inst_ready(b))
        eq = a == b || nb::inst_ptr<LRState>(a)->same_identity(*nb::inst_ptr<LRState>(b));
    // With != and eq false, both sides are false, so the result is True.
    return PyBool_FromLong((op == Py_EQ) == eq);
}

}  // namespace tavrik
