// Host bindings of the finite automata: State, Automaton, DFA, NFA and the module functions.
#include "automaton/util.hpp"
#include "common/binder.hpp"
#include "common/lean_instance.hpp"

#include <cstring>
#include <vector>

namespace TAVRIK_NS {
// Binds a native finite-automaton library to Python through nanobind. Each binding receives its
// arguments as borrowed handles, tests their types and then hands over to an implementation
// function. Most bindings reach the receiver through as_automaton, which gives a result still held
// in compact form its host containers first. The lookup behind has_transition is implemented here:
// it asks the transition table directly at first and switches to a cached native index once a
// table is queried often enough. The scratch key, the index cache and the default partition are
// static, shared by all automata and used without a lock, so callers must hold the GIL.
void construct_automaton(Automaton *a, AutKind kind, nb::handle start_id, nb::handle start_value,
                         nb::handle alphabet, bool accept);
namespace {
using namespace aut_detail;

// ----- State slots ---------------------------------------------------------------------------

Py_hash_t state_hash(PyObject *self) {
    // CPython reads -1 from a hash slot as "an exception is set", so -1 is the guard's failure
    // result and a hash that succeeds must not come out as -1. The 32-bit digest kept in the State
    // is turned into a host hash by host_hash.
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<State>(self)->get_hash()); });
}

// Equality looks at the ids alone, which keeps it in step with state_hash: the hash is taken from
// the id too, so two equal States land in the same bucket of a set or dict. Changing what one of
// the two looks at means changing the other.
PyObject *state_richcompare(PyObject *a, PyObject *b, int op) {
    return slot_guard<PyObject *>(nullptr, [&]() -> PyObject * {
        // Ordering operators are declined rather than answered. Python then tries the other
        // operand and raises TypeError when that declines as well.
        if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
        bool eq = false;
        // An operand that is not a State leaves eq false, so comparing a State with a text gives
        // False for == and True for !=. The answer is final: NotImplemented is not returned here,
        // so the other operand's own comparison is not consulted.
        if (is_state(a) && is_state(b)) {
            // the other side's id through attribute lookup, so overrides take part
            nb::object other_id = Py_TYPE(b) == state_type() ? ptr<State>(b)->id : nb::handle(b).attr("id");
            // The overridden id of a subclass can be any object, so this comparison may run host
            // code and fail; -1 reports that and the pending exception is passed on.
            // PyObject_RichCompareBool takes identical objects as equal without comparing them,
            // which is the quick path for two States sharing one id text.
            int r = PyObject_RichCompareBool(ptr<State>(a)->id.ptr(), other_id.ptr(), Py_EQ);
            if (r < 0) raise_current();
            eq = r;
        }
        // One expression serves both operators: the result is true when "the operator is =="
        // agrees with "the ids are equal". For != on different ids this is false == false, hence
        // True; for != on equal ids it is false == true, hence False.
        return Py_NewRef((op == Py_EQ) == eq ? Py_True : Py_False);
    });
}

// Backs both __str__ and __repr__. A value that is exactly a str is returned as the same object; a
// str subclass goes through PyObject_Str, so its own __str__ takes part.
nb::object state_text(const State &s) {
    if (PyUnicode_CheckExact(s.value.ptr())) return s.value;
    // A null from PyObject_Str means the value's __str__ raised. raise_current then throws, so the
    // nullptr after the comma is not reached and merely gives the right-hand side a pointer type.
    return nb::steal(PyObject_Str(s.value.ptr()) ?: (raise_current(), nullptr));
}

// Hash and comparison are installed together because Python makes a type that defines equality
// without a hash unhashable, and States are kept in sets. The traverse and clear slots let the
// collector break cycles through the value, which can be an arbitrary object, for example a
// container that holds the State itself.
PyType_Slot state_slots[] = {
    {Py_tp_new, (void *) lean_new<State>},
    {Py_tp_dealloc, (void *) lean_dealloc<State>},
    {Py_tp_hash, (void *) state_hash},
    {Py_tp_richcompare, (void *) state_richcompare},
    {Py_tp_traverse, (void *) gc_traverse_slot<State>},
    {Py_tp_clear, (void *) gc_clear_slot<State>},
    {0, nullptr},
};

// The same lean allocation and collector support as State, but no hash or comparison slot, so Snap
// objects keep Python's default behaviour of comparing by identity.
PyType_Slot snap_slots[] = {
    {Py_tp_new, (void *) lean_new<Snap>},
    {Py_tp_dealloc, (void *) lean_dealloc<Snap>},
    {Py_tp_traverse, (void *) gc_traverse_slot<Snap>},
    {Py_tp_clear, (void *) gc_clear_slot<Snap>},
    {0, nullptr},
};

// This one table is passed for Automaton, DFA and NFA alike. Unlike the two tables above it
// supplies neither tp_new nor tp_dealloc, so allocation and release stay with nanobind.
PyType_Slot automaton_slots[] = {
    {Py_tp_traverse, (void *) gc_traverse_slot<Automaton>},
    {Py_tp_clear, (void *) gc_clear_slot<Automaton>},
    {0, nullptr},
};

// ----- argument helpers ----------------------------------------------------------------------

void check_state_arg(nb::handle v, const char *param) { check_instance<State>(v, param, false); }
// The final false refuses None, in contrast to the text and set checks below that pass true. A
// caller may therefore treat the handle as an Automaton as soon as this returns.
void check_automaton_arg(nb::handle v, const char *param) { check_instance<Automaton>(v, param, false); }

// Passing true lets None through, so a caller must deal with None itself. construct does this
// afterwards with a different exception type from the one a wrong type gets.
void check_start_id(nb::handle id) {
    check_str(id, "start_id", true);
}

// The DFA and NFA constructors; the automaton is made in the receiver's storage last.
template <typename T>
nb::object construct(nb::handle self, AutKind kind, const nb::handle *a) {
    // The type checks on both arguments come before either None test, and this order decides which
    // error a caller sees: with None as start_id and a list as alphabet, the alphabet's TypeError
    // is reported and the AttributeError for the id is not reached.
    check_start_id(a[0]);
    check_set(a[2], "alphabet", true);
    // An omitted optional argument arrives as a null handle, which must not be passed to truthy.
    // Testing truth can run a host __bool__ that raises, so it is done while the receiver's
    // storage is still untouched.
    bool accept = a[3].ptr() ? truthy(a[3]) : false;
    if (a[0].is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'encode'");
    if (a[2].is_none()) raise_type("'NoneType' object is not iterable");
    // Writes the automaton into storage that nanobind already allocated for the receiver. T picks
    // the C++ type of that storage and kind tells the shared constructor which automaton to make,
    // so the two must agree: DFA with AutKind::DFA, NFA with AutKind::NFA.
    construct_automaton(nb::inst_ptr<T>(self), kind, a[0], a[1], a[2], accept);
    // An empty nb::object stands for None; the bindings below that are declared to return None end
    // the same way.
    return nb::object();
}

// The 3 is the number of required arguments. start_accept, the fourth, may be left out, and
// construct then finds a null handle at a[3].
constexpr auto automaton_init_sig = sig_opt("__init__", 3, "start_id", "start_value", "alphabet", "start_accept");
constexpr const char *automaton_init_text =
    "def __init__(self, start_id: str, start_value: object, alphabet: Set[str], "
    "start_accept: bool = False) -> None";
constexpr const char *automaton_init_doc =
    "An automaton with one state, its start state: id `start_id`, value `start_value` (a set is copied one level), "
    "accepting when `start_accept` is true; the alphabet a copy of `alphabet`; no transitions.\n\nRaises:\n    "
    "TypeError: `start_id` is not exactly a str, or `alphabet` not exactly a set";
constexpr const char *iadd_doc =
    "`a += (from_state, symbol, to_state)`: add_transition(from_state, to_state, symbol) (note the order); the "
    "result is this automaton itself.\n\nRaises:\n    TypeError: `transition` is not exactly a tuple, or its items "
    "are of the wrong kinds\n    IndexError: the tuple has fewer than three items\n    ValueError: `symbol` is not in "
    "the alphabet";

// Shared by DFA and NFA. Python rebinds the left-hand name to whatever __iadd__ returns, so the
// receiver itself must come back; returning None would make `a += t` replace the automaton with
// None.
nb::object iadd(nb::handle self, nb::handle t) {
    // None is tested before the tuple check so that it gets the message Python gives for
    // subscripting None rather than the one for a wrong argument type.
    if (t.is_none()) raise_type("'NoneType' object is not subscriptable");
    check_tuple(t, "transition");
    // PyTuple_GET_ITEM below does no bounds check, so the size has to be tested first. Only a
    // short tuple is refused: in a tuple of four items the last one is ignored.
    if (PyTuple_GET_SIZE(t.ptr()) < 3) raise(PyExc_IndexError, "tuple index out of range");
    // The three handles are borrowed from the tuple, which the caller keeps alive during the call.
    // The tuple holds (from, symbol, to), whereas add_transition takes the symbol last.
    nb::handle from = PyTuple_GET_ITEM(t.ptr(), 0), sym = PyTuple_GET_ITEM(t.ptr(), 1),
               to = PyTuple_GET_ITEM(t.ptr(), 2);
    // Both States are tested before the symbol, and all three before anything is added, so a tuple
    // with an item of the wrong kind leaves the automaton as it was.
    if (!is_state(from)) raise_cannot_convert(from, state_type());
    if (!is_state(to)) raise_cannot_convert(to, state_type());
    // None is let through as a symbol, and a str subclass is refused. Transition keys built from
    // exact texts or None can be hashed and compared without running host code, which table_probe
    // counts on.
    if (!sym.is_none() && !PyUnicode_CheckExact(sym.ptr())) raise_expected("str", sym);
    add_transition(self, from, to, sym);
    return nb::borrow(self);
}

// The set {self, other} that the binary operators hand to the set-taking algebra. Hashing
// an operand runs host code when a subclass overrides __hash__: its error stops here.
nb::object operand_pair(nb::handle self, nb::handle other) {
    // Being a set, the pair loses the order of its operands, which suits union and intersection
    // but not concatenation; __add__ passes its operands separately for that reason. With identity
    // hashing, `a | a` yields a set of one member, so the algebra sees a single operand.
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.ptr() || PySet_Add(s.ptr(), self.ptr()) < 0 || PySet_Add(s.ptr(), other.ptr()) < 0) raise_current();
    return s;
}

// Filters the result of states_of rather than reading the automaton's own map, so the members
// returned are the very objects that states_of produced, not second copies.
nb::object finals_prop(nb::handle self) {
    nb::object all = states_of(self);
    nb::object out = nb::steal(PySet_New(nullptr));
    for (nb::handle s : all) {
        // as_state treats the object as a C++ State without converting it, so a member of another
        // type has to be refused before its flag is read.
        if (!is_state(s)) raise_cannot_convert(s, state_type());
        if (as_state(s).is_accept && PySet_Add(out.ptr(), s.ptr()) < 0) raise_current();
    }
    return out;
}

// Builds a dict of fresh sets, so a caller may change the result freely without adding or removing
// an edge. The keys are shared with the automaton, as they are immutable texts.
nb::object epsilon_view(Automaton &a) {
    nb::dict out;
    // PyDict_Next hands out borrowed references and requires that the dict keep its size while it
    // is walked. The loop writes to `out` alone, so a.epsilons is not altered by it.
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a.epsilons.ptr(), &pos, &k, &v)) {
        // PySet_New copies the target ids one level deep. Storing v itself would hand the
        // automaton's own edge set to the caller.
        nb::object s = nb::steal(PySet_New(v));
        // PyDict_SetItem takes its own references to key and value, so `s` may drop its reference
        // at the end of each round.
        if (!s.ptr() || PyDict_SetItem(out.ptr(), k, s.ptr()) < 0) raise_current();
    }
    return out;
}

// A read-only view of an internal map: host code may look but not break the invariants.
nb::object read_only(nb::handle d) {
    // The proxy is a live window, not a snapshot: later changes to the map show through it. It
    // blocks assignment to the map itself but not changes to mutable values inside it, which
    // matters for the epsilon map, whose values are sets.
    PyObject *p = PyDictProxy_New(d.ptr());
    if (!p) raise_current();
    return nb::steal(p);
}

// Whether the transition table holds the key (state id, symbol), asked without making that
// key: a scratch pair, untracked by the collector, lends the table lookup its two borrowed
// items for the duration of the test; a containment test never stores its key. The table
// admits only pairs of exact texts (or None) as keys, so the lookup runs no host code; a
// call that would still find the pair lent makes a key of its own.
bool table_probe(Automaton &au, PyObject *id, PyObject *symbol) {
    // The pair is made once and kept for the life of the process, which spares has_transition a
    // tuple allocation per call. Between calls both of its items are null.
    static PyObject *scratch = nullptr;
    static bool lent = false;
    if (!scratch) {
        scratch = PyTuple_New(2);
        if (!scratch) raise_current();
        // While lent, the pair holds two items it has no references to. Taking it off the
        // collector's lists keeps a collection from visiting it and counting references that do
        // not exist.
        PyObject_GC_UnTrack(scratch);
    }
    int r;
    // Reached when a lookup starts while another is still using the scratch pair. Overwriting the
    // pair would change the outer lookup's key in the middle of its search, so this call pays for
    // an ordinary tuple that owns its items.
    if (lent) {
        nb::object key = pair(id, symbol);
        r = PyDict_Contains(au.table().ptr(), key.ptr());
    } else {
        // The flag goes up before the items are filled in and comes down after they are cleared,
        // so a nested call cannot find the pair half filled. PyDict_Contains reports failure by
        // returning -1 instead of throwing, so the clean-up below it is reached on failure too.
        lent = true;
        PyTuple_SET_ITEM(scratch, 0, id);
        PyTuple_SET_ITEM(scratch, 1, symbol);
        r = PyDict_Contains(au.table().ptr(), scratch);
        // PyTuple_SET_ITEM neither takes nor drops a reference, which is right for borrowed items.
        // Nulling them keeps the pair from pointing at texts that may be freed after the call;
        // releasing them instead would take references away from their real owners.
        PyTuple_SET_ITEM(scratch, 0, nullptr);
        PyTuple_SET_ITEM(scratch, 1, nullptr);
        lent = false;
    }
    // The error is raised only after the pair has been emptied and given back, since a throw
    // before that would leave `lent` set and send later calls down the slower branch.
    if (r < 0) raise_current();
    return r;
}

// A native index of a table's keys for has_transition, which host code calls in loops: an
// open-addressing set of (id, symbol) pairs hashed from the two texts' cached hashes and
// compared by identity, then by content, exactly as the table's own lookup decides for keys
// of exact texts and None. An index describes the table at one behaviour version of its
// automaton (automaton_version, or on 3.11 the table's own tag: any write into the table,
// direct ones included, gives a new value, never reused), so it is served only while the
// version is the one it was built at;
// the pairs it points at are the table's own keys, alive as long as the table is unchanged.
// It is built only after a number of lookups at one version proportional to the table's
// size (until then the table is asked directly), so that alternating writes and lookups stay
// linear. A few automata keep an index at once (by address); a key of any other shape makes
// the table unindexable at that version.
struct TransitionIndex {
    // The stored hash lets a probe reject most other keys without touching their texts. Since id
    // and symbol hold no references, a slot may be read only while the table still has the key it
    // came from; table_has checks the version before each use.
    struct Slot {
        Py_hash_t hash;
        PyObject *id, *symbol;  // borrowed from the table's keys; id null: empty
    };
    uint64_t version = 0;
    const Automaton *owner = nullptr;
    // Counts the lookups made at the current version before an index exists. It restarts at zero
    // whenever the version or the owner changes, so a table written between lookups does not reach
    // the threshold by old counts.
    size_t lookups = 0;
    // With both flags false the entry is still counting lookups. `built` means that the slots give
    // the answer; `unindexable` means that the table itself is asked until the version changes.
    // build_index sets one of the two and not both.
    bool built = false, unindexable = false;
    // When built, its size is a power of two and at least half of the slots are empty. Masking
    // needs the first property, and the probe loops need the second to come to an end.
    std::vector<Slot> slots;
};

// The two parts are treated differently, one multiplied and one offset, so that swapping them, as
// in ("a", "b") and ("b", "a"), normally gives another hash. The shift folds high bits into the
// low ones, because the index picks a slot from the low bits alone. The arithmetic is unsigned,
// where overflow wraps by definition.
Py_hash_t pair_hash(Py_hash_t a, Py_hash_t b) {
    uint64_t h = (uint64_t) a * 0x9E3779B97F4A7C15ull ^ ((uint64_t) b + 0x632BE59BD9B4E019ull);
    h ^= h >> 29;
    return (Py_hash_t) (h * 0xBF58476D1CE4E5B9ull);
}

// The hash of an exact text or None (the text's own cached hash; None a fixed value).
Py_hash_t part_hash(PyObject *o) {
    // A text whose own hash equals this value does no harm: the hashes collide, and same_part
    // still tells None from a text.
    if (o == Py_None) return 0x5bd1e995;
    // CPython stores -1 in a text whose hash has not been computed yet. PyObject_Hash then
    // computes it and stores it in the text, so the next call for the same object takes the quick
    // path.
    Py_hash_t h = ((PyASCIIObject *) o)->hash;
    return h != -1 ? h : PyObject_Hash(o);  // a text's hash cannot fail
}

// Both arguments must be exact texts or None, as the macros below read the object's memory without
// a type check. Identity is tried first because a symbol or id is often the same object as the one
// in the key.
bool same_part(PyObject *a, PyObject *b) {
    if (a == b) return true;
    // Two Nones have already matched by identity, so a None on either side here means a None
    // against a text. This also keeps None away from the text macros.
    if (a == Py_None || b == Py_None) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    // A str is stored in the narrowest of 1, 2 or 4 bytes per character that fits its widest one,
    // so texts of different kinds cannot be equal. The length counts characters and memcmp counts
    // bytes: 3 characters of kind 2 compare 6 bytes. Both lengths are known to match before any
    // memory is compared.
    return n == PyUnicode_GET_LENGTH(b) && PyUnicode_KIND(a) == PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t) n * PyUnicode_KIND(a)) == 0;
}

// The exact check shuts out str subclasses, which may override hashing or equality; comparing
// their raw characters could then disagree with the dict.
bool is_part(PyObject *o) { return o == Py_None || PyUnicode_CheckExact(o); }

// Expects an entry whose flags table_has has reset and fills it in one pass over the table. It
// takes no references and runs no host code, since each key is checked for its shape before it is
// hashed.
void build_index(TransitionIndex &ix, PyObject *table) {
    // Picks the smallest power of two, from 8 up, that is at least twice the number of keys: 4
    // keys give 8 slots, 5 keys give 16. An empty table still gets 8 slots, so a lookup in it
    // finds an empty slot at once.
    size_t cap = 8;
    while (cap < 2 * (size_t) PyDict_GET_SIZE(table)) cap *= 2;
    // assign overwrites every slot, so nothing from an earlier index survives even when the
    // vector's memory is reused.
    ix.slots.assign(cap, TransitionIndex::Slot{0, nullptr, nullptr});
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    while (PyDict_Next(table, &pos, &k, &v)) {
        // A key qualifies when it is an exact pair of an exact text and a text or None; the id
        // itself may not be None. The exact tuple test comes first, because the item macros after
        // it assume a tuple.
        if (!PyTuple_CheckExact(k) || PyTuple_GET_SIZE(k) != 2 || !PyUnicode_CheckExact(PyTuple_GET_ITEM(k, 0)) ||
            !is_part(PyTuple_GET_ITEM(k, 1))) {
            // One odd key makes the index give up on the whole table, because leaving that key out
            // could turn a true answer into false. The slots filled so far are dropped, `built`
            // stays false and table_has goes back to asking the table.
            ix.unindexable = true;
            ix.slots.clear();
            return;
        }
        PyObject *id = PyTuple_GET_ITEM(k, 0), *symbol = PyTuple_GET_ITEM(k, 1);
        // Insertion starts at the slot the low bits name and steps forward, wrapping at the end,
        // until it meets an empty one. With 8 slots, a hash ending in binary 111 starts at 7 and
        // moves on to 0 if 7 is taken. There is no test for an equal key, as the keys of a dict
        // are already distinct.
        Py_hash_t h = pair_hash(part_hash(id), part_hash(symbol));
        size_t i = (size_t) h & (cap - 1);
        while (ix.slots[i].id) i = (i + 1) & (cap - 1);
        ix.slots[i] = {h, id, symbol};
    }
    // Set last, once all keys are in, because table_has trusts the slots as soon as this is true.
    ix.built = true;
}

// Must be called only on a built index: with no slots the size minus one would wrap round to a
// huge mask. It has to hash and step exactly as build_index does, or keys that are present would
// be missed.
bool index_has(const TransitionIndex &ix, PyObject *id, PyObject *symbol) {
    Py_hash_t h = pair_hash(part_hash(id), part_hash(symbol));
    size_t mask = ix.slots.size() - 1;
    for (size_t i = (size_t) h & mask;; i = (i + 1) & mask) {
        const TransitionIndex::Slot &s = ix.slots[i];
        // An empty slot proves the key absent. Insertion would have used this slot before going
        // further, and single entries are not removed from an index, so no gap can open in the
        // middle of a run.
        if (!s.id) return false;
        // The cheap hash test goes first; the comparison of both parts then decides, because
        // different pairs can share a hash.
        if (s.hash == h && same_part(s.id, id) && same_part(s.symbol, symbol)) return true;
    }
}

// `id` is an exact text, `symbol` an exact text or None. Runs no host code.
bool table_has(nb::handle self, Automaton &au, PyObject *id, PyObject *symbol) {
    // Each automaton maps to exactly one of the eight entries. Two automata sharing an entry push
    // each other out, which costs a new count and perhaps a rebuild but does not change an answer.
    static TransitionIndex cache[8];
#if PY_VERSION_HEX < 0x030C0000
    // Only the table decides the answer: its own modification tag (unique across all dicts
    // and all changes) serves as the version, read without the automaton's other containers.
    (void) self;
    uint64_t version = ((PyDictObject *) au.table().ptr())->ma_version_tag;
#else
    // Here the version is read from the automaton as a whole, so a change elsewhere in it may
    // discard an index that still matched the table. That costs time only.
    uint64_t version = automaton_version(self);
#endif
    // Drops the low six bits of the address, which vary little between heap objects, and keeps the
    // next three. Address 0x1000 gives entry 0, 0x1040 gives entry 1, and 0x1200 gives entry 0
    // again.
    TransitionIndex &ix = cache[((uintptr_t) &au >> 6) & 7];
    // Both parts must match: the entry may belong to another automaton that shares it, or to this
    // one before a change. On a mismatch the old slots are thrown away without following their
    // pointers, because the keys they point at may already be gone.
    if (ix.version != version || ix.owner != &au) {
        ix.version = version;
        ix.owner = &au;
        ix.lookups = 0;
        ix.built = ix.unindexable = false;
        // clear() keeps the vector's memory for the next index, while swapping with an empty
        // vector gives it back. A table of 512 keys needs 1024 slots, which are kept; 513 keys
        // need 2048, which are freed, so large tables do not pin memory in the static cache.
        if (ix.slots.capacity() > 1024) std::vector<TransitionIndex::Slot>().swap(ix.slots);
        else ix.slots.clear();
    }
    if (ix.built) return index_has(ix, id, symbol);
    PyObject *table = au.table().ptr();
    // Building costs time in proportion to the table, so a share of that must first have been
    // spent on lookups. With 100 transitions the limit is 16 + 25 = 41, and the 42nd lookup at one
    // version builds the index. An unindexable table is not counted, so the failed build is not
    // tried again at that version.
    if (!ix.unindexable && ++ix.lookups > 16 + (size_t) PyDict_GET_SIZE(table) / 4) {
        build_index(ix, table);
        // The flag is tested again because build_index may have met a key it cannot index; the
        // call then falls through to the table.
        if (ix.built) return index_has(ix, id, symbol);
    }
    // Used while the count is low and for tables that cannot be indexed. It gives the same answer
    // as the index, so the switch between the two is not visible to callers.
    return table_probe(au, id, symbol);
}

// release() gives up ownership without dropping the reference, so the list lives until the process
// ends. An owning static object would instead be destroyed at exit, when the interpreter may
// already have shut down. One list serves every call that omits the argument, hence the rule
// against changing it.
nb::handle default_partition() {
    // the host's default list for `minimize`; never modified
    static nb::handle l = nb::list().release();
    return l;
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(automaton, m) {
    // Imported before the bindings are made because create_dfa and create_nfa check their argument
    // against Table, a type that the other module brings in.
    nb::module_::import_("tavrik.common.table");
    m.attr("sha256") = nb::module_::import_("hashlib").attr("sha256");

    // the native form of results not yet looked at; registered, never exposed (the module
    // keeps the type alive: nanobind forgets a type once nothing references it)
    nb::class_<Snap>(m, "_Snap", nb::type_slots(snap_slots)).inc_ref();
    nb::delattr(m, "_Snap");

    m.doc() = "Finite automata: State, the abstract Automaton with its algebra, DFA, NFA, and the "
              "functions that build automata from parts or from words.";

    nb::class_<State> state(m, "State", nb::type_slots(state_slots),
                            "One state of a finite automaton: a text id, which is its whole identity (equality "
                            "and hash), a value of any kind (a token type, a text; for a state made by subset "
                            "construction or minimisation, the set of the States it stands for; for a product "
                            "state, the tuple of its components) and an accepting flag. The id and the flag never "
                            "change; the value is held by reference. A state prints as its value. Ordering "
                            "comparisons raise TypeError.");
    def_init(state, "def __init__(self, id: str, value: object, is_accept: bool = False) -> None",
             sig_opt("__init__", 2, "id", "value", "is_accept"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The true lets None pass this check so that the next line can refuse it with an
                 // AttributeError; other objects that are not exactly a str get a TypeError here.
                 check_str(a[0], "id", true);
                 if (a[0].is_none()) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'encode'");
                 // A host __bool__ may run and raise here, which is why the flag is evaluated
                 // before the State is constructed.
                 bool accept = a[2].ptr() ? truthy(a[2]) : false;
                 // Encoding the id fails on a lone surrogate. Hashing before the placement new
                 // means that such a failure leaves no half-made State behind.
                 int32_t h = text_hash(utf8(a[0]));
                 // Placement new constructs the State in memory that nanobind already allocated
                 // with the Python object, so it must not be deleted separately. The lines after
                 // it only take references and copy plain values.
                 State *st = new (nb::inst_ptr<State>(self)) State();
                 st->id = nb::borrow(a[0]);
                 st->value = nb::borrow(a[1]);
                 st->is_accept = accept;
                 // Storing the digest together with hash_known marks it as already computed. It
                 // stays right because the id is exposed without a setter.
                 st->hash = h;
                 st->hash_known = true;
                 return nb::object();
             },
             "Args:\n    id (str): the state's identity\n    value (Any): the state's value\n"
             "    is_accept (bool): whether the state accepts\n\nTwo states with the same id are considered equals "
             "(the value and the flag take no part). The id's digest, its hash, is computed once, here.\n\n"
             "Raises:\n    TypeError: id is not exactly a str\n    UnicodeEncodeError: id cannot be encoded as "
             "UTF-8 (a lone surrogate)");
    // The properties have no setters. A State whose id could change would sit in the wrong bucket
    // of the sets and dicts that hold it.
    state.def_prop_ro("value", [](const State &s) { return s.value; }, nb::sig("def value(self) -> typing.Any"),
                      "The state's value: the object itself, not a copy.")
        .def_prop_ro("id", [](const State &s) { return s.id; }, nb::sig("def id(self) -> str"), "The state's identity.")
        .def_prop_ro("is_accept", [](const State &s) { return s.is_accept; }, nb::sig("def is_accept(self) -> bool"),
                     "Whether the state accepts.");
    def_method(state, "__str__", "def __str__(self) -> str", sig0("__str__"),
               [](nb::handle self, const nb::handle *) { return state_text(*ptr<State>(self)); }, Receiver::Built,
               "The text of the value (the value itself when it is a str): a state prints as its value, never as "
               "its id.");
    // repr gives no quotes round a text value, which also shapes how containers of States print: a
    // State whose value is a set holding one State of value A prints as {A}, because Python uses
    // repr for the members of a set.
    def_method(state, "__repr__", "def __repr__(self) -> str", sig0("__repr__"),
               [](nb::handle self, const nb::handle *) { return state_text(*ptr<State>(self)); }, Receiver::Built,
               "The same text as str(): the value's.");

    // Must be registered before DFA and NFA, which name it as their C++ base; nanobind looks the
    // base up when a derived class is created. They inherit the methods and properties defined
    // here.
    auto aut = nb::class_<Automaton>(
        m, "Automaton", nb::type_slots(automaton_slots),
        "Abstract base of DFA and NFA. An automaton holds its states by id, an alphabet of texts, a start state and "
        "the current state of a walk, labelled transitions with at most one target per (state, symbol) pair, and, in "
        "an NFA, epsilon edges. The algebra (Union, Concat, KleeneStar, PositiveClosure, Optional, Complement, "
        "Intersection, Reverse and the operators |, + and &) returns new automata and never changes its operands. "
        "Automata compare and hash by identity.\n\n"
        "The views (states, finals, alphabet, transition_function, ...) build new containers, in time proportional to "
        "the automaton, on every read. A result of the algebra is held in a compact native form until host code "
        "first looks at it; that first look builds its host containers.");
    // The abstract base refuses construction whatever it is given.
    aut.def("__init__", [](Automaton *, nb::args, nb::kwargs) { raise_value("Can not instance this class"); },
            nb::sig("def __init__(self, *args, **kwargs) -> None"),
            "Refuses construction: raises ValueError (\"Can not instance this class\"). Build a DFA or an NFA.");
    def_method(aut, "add_transition", "def add_transition(self, from_state: State, to_state: State, symbol: str | None) -> None",
               sig("add_transition", "from_state", "to_state", "symbol"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The argument checks come before as_automaton, so a refused call does not make
                   // a compact result build its host containers.
                   check_state_arg(a[0], "from_state");
                   check_state_arg(a[1], "to_state");
                   check_str(a[2], "symbol", true);
                   add_transition_impl(as_automaton(self), a[0], a[1], a[2]);
                   return nb::object();
               },
               Receiver::Built,
               "Adds the transition from `from_state` on `symbol` to `to_state`, registering a copy of each state "
               "whose id is not registered yet (a registered id keeps its registered State, whatever the value and "
               "flag given). A later transition on the same (state, symbol) pair replaces the target. Recounts "
               "`is_complete`.\n\nRaises:\n    ValueError: `symbol` is not in the alphabet (\"Symbol ... must be in "
               "the alphabet\"); nothing is added");
    def_method(aut, "has_transition", "def has_transition(self, state: State, symbol: str | None) -> bool",
               sig("has_transition", "state", "symbol"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_state_arg(a[0], "state");
                   check_str(a[1], "symbol", true);
                   // both types tested already: the C++ objects directly
                   Automaton *au = ptr<Automaton>(self);
                   // A valid snap means that the automaton is still in compact form and has no
                   // table to look in yet, so as_automaton builds it. Otherwise that call is
                   // skipped, which keeps the frequent case short.
                   if (au->snap.is_valid()) au = &as_automaton(self);
                   // The symbol may be None, which looks for a key of the form (id, None). The id
                   // comes from a State, whose constructor admits exact texts only, and the symbol
                   // was checked above, so table_has gets the kinds of object it requires.
                   return nb::borrow(table_has(self, *au, ptr<State>(a[0])->id.ptr(), a[1].ptr()) ? Py_True : Py_False);
               },
               Receiver::Built,
               "Whether a transition leaves the state with the id of `state` on `symbol` (the state need not be "
               "registered; a symbol outside the alphabet gives False). Constant time.");
    def_method(aut, "next", "def next(self, state: State, symbol: str | None) -> State",
               sig("next", "state", "symbol"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_state_arg(a[0], "state");
                   check_str(a[1], "symbol", true);
                   // The returned State is the registered object itself, unlike the start_state
                   // and current_state properties, which return copies.
                   return next_impl(as_automaton(self), a[0], a[1]);
               },
               Receiver::Built,
               "The registered State (the automaton's own object, not a copy) that the transition from `state` on "
               "`symbol` leads to. The walk does not move.\n\nRaises:\n    KeyError: there is no such transition "
               "(argument: the pair (state id, symbol))");
    def_method(aut, "reset", "def reset(self) -> None", sig0("reset"), [](nb::handle self, const nb::handle *) {
        Automaton &a = as_automaton(self);
        // Both fields now refer to one State object; nothing is copied. The stuck flag has to be
        // cleared too, or the next walk would stay where it is.
        a.current_state = a.start_state;
        a.is_stuck = false;
        return nb::object();
    }, Receiver::Built, "Puts the walk back at the start state and clears the stuck flag.");
    def_method(aut, "closure", "def closure(self, state: State) -> Set[State]", sig("closure", "state"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_state_arg(a[0], "state");
                   return closure_impl(as_automaton(self), a[0]);
               },
               Receiver::Built,
               "The epsilon closure of `state`: the state and every state its epsilon edges reach (in a DFA, the "
               "state alone). Memoised per state id: the set returned is the cached set itself, which must not be "
               "changed, and an epsilon edge added later does not update a closure cached before it.\n\n"
               "Raises:\n    KeyError: an epsilon edge leads to an id that names no state (possible only with a "
               "map given to create_nfa)");
    def_method(aut, "make_complete", "def make_complete(self) -> None", sig0("make_complete"),
               [](nb::handle self, const nb::handle *) {
                   make_complete_impl(as_automaton(self));
                   return nb::object();
               },
               Receiver::Built,
               "Makes the transition function total: adds a non-accepting sink state (value \"FAULT\") and a "
               "transition to it for every (state, symbol) pair that has none, the sink's own pairs included, and "
               "logs them for `restore_to_before_complete`. Does nothing when `is_complete` is set.");
    def_method(aut, "restore_to_before_complete", "def restore_to_before_complete(self) -> None",
               sig0("restore_to_before_complete"), [](nb::handle self, const nb::handle *) {
                   restore_impl(as_automaton(self));
                   return nb::object();
               },
               Receiver::Built,
               "Undoes `make_complete`: removes the sink state it added and every transition it logged, and "
               "clears `is_complete`. Does nothing when no transition is logged.\n\nRaises:\n    KeyError: the "
               "sink state or a logged transition was removed in between");
    def_method(aut, "extend_alphabet", "def extend_alphabet(self, symbols: Set[str]) -> None",
               sig("extend_alphabet", "symbols"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_set(a[0], "symbols", true);
                   // check_set let None through, so it is refused here, before the loop would try
                   // to iterate over it.
                   if (a[0].is_none()) raise_type("'NoneType' object is not iterable");
                   Automaton &au = as_automaton(self);
                   // The symbols go straight into the automaton's own set, where one that is
                   // already present changes nothing. The alphabet property hands out copies, so
                   // the set being read is not normally the one being written.
                   for (nb::handle x : a[0])
                       if (PySet_Add(au.alphabet.ptr(), x.ptr()) < 0) raise_current();
                   return nb::object();
               },
               Receiver::Built,
               "Adds the symbols to the alphabet. No transition is added and `is_complete` is not recounted, so an "
               "automaton flagged complete stays flagged.");
    aut.def_prop_ro("states", [](nb::handle self) { return states_view(as_automaton(self)); },
                    nb::sig("def states(self) -> set[State]"),
                    "A new set holding a copy of every registered state.")
        .def_prop_ro("finals", [](nb::handle self) { return finals_prop(self); },
                     nb::sig("def finals(self) -> set[State]"), "A new set of the accepting members of `states`.")
        .def_prop_ro("alphabet",
                     [](nb::handle self) { return nb::steal(PySet_New(as_automaton(self).alphabet.ptr())); },
                     nb::sig("def alphabet(self) -> set[str]"), "A new set of the alphabet's symbols.")
        .def_prop_ro("start_state", [](nb::handle self) { return copy_state(as_automaton(self).start_state); },
                     nb::sig("def start_state(self) -> State"), "A copy of the start state.")
        .def_prop_ro("current_state", [](nb::handle self) { return copy_state(as_automaton(self).current_state); },
                     nb::sig("def current_state(self) -> State"), "A copy of the state the walk stands in.")
        .def_prop_ro("transition_function", [](nb::handle self) { return table_to_dict(as_automaton(self).trans_func); },
                     nb::sig("def transition_function(self) -> dict[tuple[str, str | None], str]"),
                     "A new dict from each (state id, symbol) pair to the id of its target state.")
        .def_prop_ro("epsilon_transitions", [](nb::handle self) { return epsilon_view(as_automaton(self)); },
                     nb::sig("def epsilon_transitions(self) -> dict[str, set[str]]"),
                     "A new dict from the id of each state with epsilon edges to the set of the ids they lead to "
                     "(empty in a DFA).")
        .def_prop_ro("is_complete", [](nb::handle self) { return as_automaton(self).is_complete; },
                     nb::sig("def is_complete(self) -> bool"),
                     "Whether every (state, symbol) pair has a transition: recounted by `add_transition`, set and "
                     "cleared by completion, left alone by `extend_alphabet`. False for a new automaton.")
        .def_prop_ro("id", [](nb::handle self) {
                         // A result still in compact form is identified from its snap, so reading
                         // the id does not force the host containers to be built. The local object
                         // holds its own reference and keeps the snap alive while the digest is
                         // computed.
                         nb::object s = pending_snap(self) ? ptr<Automaton>(self)->snap : nb::object();
                         return make_str(s.is_valid() ? snap_identity(snap_of(s)) : identity_impl(as_automaton(self)));
                     },
                     nb::sig("def id(self) -> str"),
                     "The automaton's identity: the SHA-256 hex digest of a canonical text of its start id, its "
                     "states with their accepting flags, its transitions and its epsilon edges (not its alphabet or "
                     "its states' values). Automata built alike have equal ids, whatever the order of building. "
                     "A read hashes the whole description, in time O(n log n) of the automaton's size (a result of "
                     "the algebra that host code has not looked at yet keeps its id once computed).")
        .def_prop_ro("is_empty", [](nb::handle self) { return is_empty_impl(self); },
                     nb::sig("def is_empty(self) -> bool"),
                     "bool: True if the language of this automaton is empty (no accepting state is reachable; "
                     "one search from the start)")
        .def_prop_ro("is_finite", [](nb::handle self) { return is_finite_impl(self); },
                     nb::sig("def is_finite(self) -> bool"),
                     "bool: True if the language of this automaton is finite (no cycle on a path from the start "
                     "to an accepting state; epsilon cycles do not count)")
        // fields that the other subsystems use directly, readable (not writable) for inspection
        .def_prop_ro("_states_by_id", [](nb::handle self) { return read_only(as_automaton(self).states_by_id); })
        .def_prop_ro("_trans_func", [](nb::handle self) { return as_automaton(self).trans_func; })
        .def_prop_ro("_epsilons",
                     [](nb::handle self) {
                         // The proxy protects the map but not the sets inside it, and a caller can
                         // reach and change those. The flag is raised before the view is handed
                         // out and is not lowered again here, because the caller may keep the view
                         // for as long as it likes.
                         Automaton &a = as_automaton(self);
                         a.eps_exposed = true;  // its target sets can now change unseen
                         return read_only(a.epsilons);
                     })
        .def_prop_ro("_closures", [](nb::handle self) { return read_only(as_automaton(self).closures); })
        .def_prop_ro("_is_stuck", [](nb::handle self) { return as_automaton(self).is_stuck; })
        .def_prop_ro("_fault_id", [](nb::handle self) { return as_automaton(self).fault_id; })
        .def_prop_ro("_transitions_added_while_completing",
                     [](nb::handle self) { return nb::steal(PySequence_List(as_automaton(self).added_log.ptr())); });

    // The static algebra and its operators.
    def_static(aut, "Union", "def Union(automatons: Set[Automaton]) -> NFA", sig("Union", "automatons"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "automatons");
                   // Only the container has been tested at this point, so the type of each member
                   // is left to automaton_union.
                   return automaton_union(a[0]);
               },
               "A new NFA that accepts a word when any of the automata accepts it: a new start state with epsilon "
               "edges to a copy of each operand, whose state ids are derived from the operand's `id`. Linear in "
               "the operands' size (besides reading their ids); the operands are not changed.\n\nRaises:\n    TypeError: `automatons` is not "
               "exactly a set, or holds something that is not an Automaton\n\n"
               "Returns:\n    NFA: returns the automaton equivalent to the union of each given automaton");
    def_static(aut, "Complement", "def Complement(automaton: Automaton) -> DFA", sig("Complement", "automaton"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "automaton");
                   return automaton_complement(a[0]);
               },
               "A new DFA that accepts the words over the operand's alphabet that the operand rejects: a completed "
               "copy with every accepting flag inverted. An NFA operand is first made deterministic and minimised, "
               "which can need exponentially many states.\n\n"
               "Returns:\n    DFA: returns the complement automaton to the given automaton");
    def_static(aut, "Intersection", "def Intersection(automatons: Set[Automaton]) -> DFA",
               sig("Intersection", "automatons"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "automatons");
                   // As with Union, only the container is tested above; the members are left to
                   // automaton_intersection.
                   return automaton_intersection(a[0]);
               },
               "A new DFA that accepts the words every automaton accepts: the part reachable from the start of the "
               "product of the operands, made deterministic and completed over the union of their alphabets. It can "
               "hold up to the product of the operands' state counts, and an NFA operand's subset construction can "
               "need exponentially many states.\n\nRaises:\n    TypeError: `automatons` is not exactly a set, or "
               "holds something that is not an Automaton\n\n"
               "Returns:\n    DFA: the automaton equivalent to the intersection of all the given automatons");
    def_static(aut, "Concat", "def Concat(first: Automaton, second: Automaton) -> NFA", sig("Concat", "first", "second"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "first");
                   check_automaton_arg(a[1], "second");
                   // The order of the arguments carries meaning: with "a" first and "b" second the
                   // result accepts "ab" and not "ba".
                   return automaton_concatenation(a[0], a[1]);
               },
               "A new NFA that accepts a word of `first` followed by a word of `second`: copies of both joined by "
               "epsilon edges from the accepting states of `first`. Linear in the operands' size.\n\n"
               "Args:\n    first (Automaton)\n    second (Automaton)\n\nReturns:\n    NFA: the automaton "
               "equivalent to concat first followed by second automaton");
    def_static(aut, "KleeneStar", "def KleeneStar(automaton: Automaton) -> NFA", sig("KleeneStar", "automaton"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "automaton");
                   // automaton_closure serves three operators, chosen by its number: 0 for star, 1
                   // for plus, 2 for optional. It means repetition of words and has nothing to do
                   // with the epsilon closure returned by `closure`. For an operand that accepts
                   // only "ab", 0 accepts the empty word, "ab", "abab" and so on.
                   return automaton_closure(a[0], 0);
               },
               "A new NFA for zero or more words of the operand in a row (the empty word included). Linear in the "
               "operand's size.\n\n"
               "Args:\n    automaton (Automaton)\n\nReturns:\n    NFA: the automaton equivalent to L(automaton)* language");
    def_static(aut, "PositiveClosure", "def PositiveClosure(automaton: Automaton) -> NFA",
               sig("PositiveClosure", "automaton"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "automaton");
                   // Mode 1 asks for at least one word: for an operand that accepts only "ab" it
                   // accepts "ab" and "abab" but not the empty word. The empty word is accepted
                   // only if the operand accepts it.
                   return automaton_closure(a[0], 1);
               },
               "A new NFA for one or more words of the operand in a row. Linear in the operand's size.\n\n"
               "Args:\n    automaton (Automaton)\n\nReturns:\n    NFA: the automaton equivalent to L(automaton)+ language");
    def_static(aut, "Optional", "def Optional(automaton: Automaton) -> NFA", sig("Optional", "automaton"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "automaton");
                   // Mode 2 adds the empty word and no repetition: for an operand that accepts
                   // only "ab" the result accepts the empty word and "ab" but not "abab".
                   return automaton_closure(a[0], 2);
               },
               "A new NFA for the operand's words and the empty word. Linear in the operand's size.\n\n"
               "Args:\n    automaton (Automaton)\n\nReturns:\n    NFA: the automaton equivalent to L(automaton)? language");
    def_static(aut, "Reverse", "def Reverse(automaton: Automaton) -> NFA", sig("Reverse", "automaton"),
               [](nb::handle, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "automaton");
                   return automaton_reverse(a[0]);
               },
               "A new NFA that accepts the reversed words of the operand: every transition and epsilon edge turned "
               "round, a new start state with epsilon edges to the operand's accepting states. Linear in the "
               "operand's size.\n\n"
               "Returns:\n    NFA: the automaton equivalent to reverse of L(automaton)");
    def_method(aut, "__or__", "def __or__(self, other: Automaton) -> NFA", sig("__or__", "other"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "other");
                   // The set is a temporary that lives until the call returns, which keeps both
                   // operands referenced during the construction.
                   return automaton_union(operand_pair(self, a[0]));
               },
               Receiver::Built,
               "`a | b`: Automaton.Union({a, b}).\n\nReturns:\n    NFA: the union between this automaton and other");
    def_method(aut, "__and__", "def __and__(self, other: Automaton) -> DFA", sig("__and__", "other"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "other");
                   return automaton_intersection(operand_pair(self, a[0]));
               },
               Receiver::Built,
               "`a & b`: Automaton.Intersection({a, b}) (a product construction; see there for its cost).\n\n"
               "Returns:\n    DFA: the intersection between this automaton and other");
    def_method(aut, "__add__", "def __add__(self, other: Automaton) -> NFA", sig("__add__", "other"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_automaton_arg(a[0], "other");
                   // The operands are passed one by one and not through operand_pair, because a
                   // set would lose which of them comes first, and `a + a` would shrink to a
                   // single operand.
                   return automaton_concatenation(self, a[0]);
               },
               Receiver::Built,
               "`a + b`: Automaton.Concat(a, b).\n\nReturns:\n    NFA: the concatenation of this automaton with other");

    nb::class_<DFA, Automaton> dfa(m, "DFA", nb::type_slots(automaton_slots),
                                   "A deterministic finite automaton: at most one target per (state, symbol) pair and "
                                   "no epsilon edges. `walk` takes one symbol at a time (a missing transition sets a "
                                   "stuck flag instead of raising), `accept` tests a whole word and `minimize` returns "
                                   "the minimal equivalent DFA. `dfa += (from_state, symbol, to_state)` adds a "
                                   "transition.");
    def_init(dfa, automaton_init_text, automaton_init_sig, [](nb::handle self, const nb::handle *a) {
        // The automaton is made through the C++ type DFA and the matching kind; the NFA binding
        // differs in just these two.
        return construct<DFA>(self, AutKind::DFA, a);
    }, automaton_init_doc);
    def_method(dfa, "walk", "def walk(self, symbol: str | None) -> None", sig("walk", "symbol"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_str(a[0], "symbol", true);
                   // A missing transition is not an error here: the call returns normally and the
                   // stuck flag records it, so a caller who needs to know must look at the flag.
                   walk_impl(as_automaton(self), a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "One step of the walk: moves the current state along its transition on `symbol`, or sets the stuck "
               "flag when there is none; a stuck automaton stays where it is until `reset`. Constant time.");
    def_method(dfa, "accept", "def accept(self, string: list[str]) -> bool", sig("accept", "string"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_list(a[0], "string", true);
                   // The word is read from wherever the walk stands: after walk("a"),
                   // accept(["b"]) decides on "ab" as seen from the start. As the walk is reset at
                   // the end, a second accept(["b"]) then decides on "b" alone.
                   return nb::bool_(accept(self, a[0]));
               },
               Receiver::Built,
               "Whether the word, a list of symbols, leads from the current state (the start state unless the "
               "automaton was walked) to an accepting state. Resets the walk when it ends. Linear in the word's "
               "length.\n\nRaises:\n    TypeError: `string` is not exactly a list, or a member is neither a str nor "
               "None (the walk then stays where the preceding symbols took it)");
    def_method(dfa, "minimize", "def minimize(self, initial_partition: list[Set[State]] = []) -> DFA",
               sig_opt("minimize", 0, "initial_partition"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // A null handle means that the argument was left out, and the shared empty list
                   // takes its place. An explicit None is not replaced; it goes on to the check
                   // below as it is.
                   nb::handle p = a[0].ptr() ? a[0] : default_partition();
                   check_list(p, "initial_partition", true);
                   return minimize_impl(self, p);
               },
               Receiver::Built,
               "A new minimal DFA for the same language: states that no word tells apart become one (Hopcroft's "
               "partition refinement, O(k n log n) for n states and k symbols; a finite language in one pass). The "
               "result is complete: missing transitions lead to one non-accepting sink. States unreachable from the "
               "start are kept. `initial_partition`, when given, must be a partition of the states of a complete "
               "automaton (disjoint sets covering every state): its blocks are only refined, never merged. This "
               "automaton is left as it was (completed and restored again when it was incomplete).\n\nRaises:\n"
               "    KeyError: a state lies in no block of `initial_partition`\n    TypeError: a block is not a set");
    def_method(dfa, "__iadd__", "def __iadd__(self, transition: tuple[State, str | None, State]) -> DFA",
               sig("__iadd__", "transition"),
               [](nb::handle self, const nb::handle *a) -> nb::object { return iadd(self, a[0]); }, Receiver::Built,
               iadd_doc);

    // Adds epsilon edges and determinisation to the shared base. walk, accept and minimize are
    // bound on DFA alone, so an NFA has to go through to_deterministic before it can test a word.
    nb::class_<NFA, Automaton> nfa(m, "NFA", nb::type_slots(automaton_slots),
                                   "A nondeterministic finite automaton: labelled transitions (one target per "
                                   "(state, symbol) pair) and any number of epsilon edges per state. The algebra "
                                   "returns NFAs; `to_deterministic` turns one into a DFA. `nfa += (from_state, "
                                   "symbol, to_state)` adds a transition.");
    def_init(nfa, automaton_init_text, automaton_init_sig, [](nb::handle self, const nb::handle *a) {
        return construct<NFA>(self, AutKind::NFA, a);
    }, automaton_init_doc);
    def_method(nfa, "add_epsilon_transition", "def add_epsilon_transition(self, from_state: State, to_state: State) -> None",
               sig("add_epsilon_transition", "from_state", "to_state"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_state_arg(a[0], "from_state");
                   check_state_arg(a[1], "to_state");
                   // Unlike add_transition there is no symbol to check against the alphabet, so
                   // any two States can be joined, including a State with itself.
                   add_epsilon_impl(as_automaton(self), a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "Adds an epsilon edge from `from_state` to `to_state`, registering a copy of each state whose id is "
               "not registered yet. Needs no alphabet symbol; closures cached before are not updated.\n\nRaises:\n"
               "    TypeError: the epsilon map given to create_nfa holds something other than a set under the id "
               "of `from_state` (nothing is changed)");
    def_method(nfa, "to_deterministic", "def to_deterministic(self) -> DFA", sig0("to_deterministic"),
               [](nb::handle self, const nb::handle *) { return to_deterministic_impl(self); }, Receiver::Built,
               "A new DFA for the same language, by subset construction: its states are the sets of this "
               "automaton's states reachable from the epsilon closure of the start state. Their number can grow "
               "exponentially with this automaton's (the n-th symbol from the end needs 2^n), and no bound is "
               "applied here (RegexEngine.Parse applies its own). An NFA without epsilon edges becomes a DFA "
               "over copies of its own states.\n\nRaises:\n    KeyError: an epsilon edge or a transition names an "
               "id that is no state's (possible only with a map given to create_nfa)");
    def_method(nfa, "__iadd__", "def __iadd__(self, transition: tuple[State, str | None, State]) -> NFA",
               sig("__iadd__", "transition"),
               [](nb::handle self, const nb::handle *a) -> nb::object { return iadd(self, a[0]); }, Receiver::Built,
               iadd_doc);

    def_function(m, "create_dfa",
                 "def create_dfa(states: Set[State], transition_function: tavrik.common.table.Table, "
                 "start_id: str, alphabet: Set[str]) -> DFA",
                 sig("create_dfa", "states", "transition_function", "start_id", "alphabet"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     // The check covers the container alone; the members are left to create_dfa.
                     // The true lets None pass this point.
                     check_set(a[0], "states", true);
                     check_instance<Table>(a[1], "transition_function", false);
                     check_str(a[2], "start_id", true);
                     check_set(a[3], "alphabet", true);
                     // The Table is taken over, not copied, so a caller who keeps it can add
                     // transitions without going through the automaton. This is why table_has ties
                     // its index to a version that direct writes into the table change as well.
                     return create_dfa(a[0], a[1], a[2], a[3]);
                 },
                 "A DFA assembled from the given parts, taken over as they are, without copies or consistency "
                 "checks: the members of `states` are its states, the Table `transition_function` itself is its "
                 "transition function (an entry written into it later is a transition of the DFA), and the member "
                 "with the id `start_id` is its start state. Only the alphabet is copied.\n\nRaises:\n    ValueError: "
                 "no member of `states` has the id `start_id` (\"A initial state is needed, not found any state with "
                 "given id ...\")\n    TypeError: a member of `states` is not a State");
    def_function(m, "create_nfa",
                 "def create_nfa(states: Set[State], transition_function: tavrik.common.table.Table, "
                 "epsilon_transitions: dict[str, Set[str]], start_id: str, alphabet: Set[str]) -> NFA",
                 sig("create_nfa", "states", "transition_function", "epsilon_transitions", "start_id", "alphabet"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     check_set(a[0], "states", true);
                     check_instance<Table>(a[1], "transition_function", false);
                     check_dict(a[2], "epsilon_transitions", false);
                     check_str(a[3], "start_id", true);
                     check_set(a[4], "alphabet", true);
                     // The dict is the caller's own, so it can hold a value that is not a set or
                     // an id that names no State. That is tolerated here and shows up later, as
                     // the errors documented for closure, add_epsilon_transition and
                     // to_deterministic.
                     return create_nfa(a[0], a[1], a[2], a[3], a[4]);
                 },
                 "An NFA assembled from the given parts, as create_dfa does; the map `epsilon_transitions` (state "
                 "id to the set of the ids its epsilon edges lead to) is taken over too.\n\nRaises:\n    ValueError: "
                 "no member of `states` has the id `start_id`\n    TypeError: a member of `states` is not a State");
    def_function(m, "get_word_automaton", "def get_word_automaton(word: str) -> DFA",
                 sig("get_word_automaton", "word"), [](nb::handle, const nb::handle *a) -> nb::object {
                     check_str(a[0], "word", true);
                     // For "ab" the result has three states, start, 0-a and 1-b, of which only the
                     // last accepts. The position in the id keeps repeated characters apart: "aa"
                     // gives 0-a and 1-a.
                     return get_word_automaton(a[0]);
                 },
                 "The automaton of one word: a start state \"start\" and one state per character (ids \"0-a\", "
                 "\"1-b\", ...), the last one accepting. The empty word gives an automaton that accepts nothing, not "
                 "even the empty word.\n\n"
                 "Args:\n    word (str)\n\nReturns:\n    DFA: the dfa that accepts only the given word");
    def_function(m, "get_words_automaton", "def get_words_automaton(words: list[str]) -> NFA",
                 sig("get_words_automaton", "words"), [](nb::handle, const nb::handle *a) -> nb::object {
                     check_list(a[0], "words", true);
                     // Repeated words count once: ["ab", "ac", "ab"] gives two branches, and the
                     // common "a" is not merged. The result is therefore an NFA that has to choose
                     // between the branches at its start.
                     return get_words_automaton(a[0]);
                 },
                 "The union of the word automata of `words`: one branch per distinct word (words sharing a prefix "
                 "share no state).\n\nRaises:\n    TypeError: a member is not a str\n\n"
                 "Args:\n    words (list[str])\n\nReturns:\n    NFA: the nfa that accepts only the given words");
    def_function(m, "get_word_automaton_with_value",
                 "def get_word_automaton_with_value(word: str, value: object, only_finals: bool = False) -> DFA",
                 sig_opt("get_word_automaton_with_value", 2, "word", "value", "only_finals"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     check_str(a[0], "word", true);
                     // only_finals is null when omitted and then counts as false, so by default
                     // all the states carry the value.
                     bool only = a[2].ptr() ? truthy(a[2]) : false;
                     return get_word_automaton_with_value(a[0], a[1], only);
                 },
                 "The automaton of one word, as get_word_automaton, whose states carry `value` (with `only_finals`, "
                 "the accepting state alone; the others keep their own ids as values). A set value is copied into "
                 "each state.\n\n"
                 "Args:\n    word (str)\n    value: the value of the states\n    only_finals: if True, only the finals "
                 "states will have the given value\n\nReturns:\n    DFA: the dfa that accepts only the given word");
    def_function(m, "get_words_automaton_with_value",
                 "def get_words_automaton_with_value(words: list[str], value: object, only_finals: bool = False) -> NFA",
                 sig_opt("get_words_automaton_with_value", 2, "words", "value", "only_finals"),
                 [](nb::handle, const nb::handle *a) -> nb::object {
                     check_list(a[0], "words", true);
                     // As for a single word, an omitted flag counts as false. The test accepts any
                     // object with a truth value, not just a bool.
                     bool only = a[2].ptr() ? truthy(a[2]) : false;
                     // The same value goes to the automaton of each word. With only_finals and the
                     // words "if" and "else", just the two accepting states carry it, one at the
                     // end of each branch.
                     return get_words_automaton_with_value(a[0], a[1], only);
                 },
                 "The union of the word automata of `words`, as get_words_automaton, whose states carry `value` "
                 "(with `only_finals`, the accepting states alone): the token automaton of a fixed set of words, "
                 "ready to register with a lexer.\n\nRaises:\n    TypeError: a member is not a str\n\n"
                 "Args:\n    words (list[str])\n    value: the value of the states\n    only_finals: if True, only the "
                 "finals states will have the given value\n\nReturns:\n    NFA: the nfa that accepts only the given words");
}
