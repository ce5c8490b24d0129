// Results held natively until host code looks at them.
//
// Word automata, union, concatenation, the closures, subset construction, minimisation and
// intersection make thousands of states whose ids are digests of other ids, whose values are
// sets or tuples of other states, and whose transitions are host dicts keyed by tuples.
// Chained operations (union, then subset construction, then minimisation) throw most of that
// away. So these operations return an
// automaton whose host containers do not exist yet: it holds a `Snap`, an immutable native
// description (state count, accepting flags, alphabet, transitions and epsilon edges in the
// insertion order the containers will have) plus a recipe for the ids and values of its
// states in terms of the automata it came from. The next operation of the algebra reads the
// Snap directly; anything else that reaches the automaton (`as_automaton`) first builds the
// containers from it, exactly as the eager construction would have built them, and drops it.
//
// Sharing rules that keep the observable result identical to building eagerly:
//  - a state's `State` object is made once per Snap (`obj`) and is the object that the
//    automaton's containers hold once built, and that values of derived states refer to;
//  - a derived state that copies an operand state's value (union, intersection) copies it
//    at once when the operand's State object already exists (host code may hold it and
//    change a set value in place later); otherwise it copies a fresh evaluation of the
//    operand's value recipe (`fresh_value`), which nobody can have changed;
//  - States are immutable and a Snap never changes after it is made, so the ids, identity
//    and completed forms computed from it can be kept;
//  - the alphabet is kept as the host set the eager construction would have copied (same
//    iteration order, no symbol hashed again);
//  - union, concatenation and the closures take every operand natively: a host subclass, an
//    alphabet with members that are not texts and odd containers are read as they stand
//    (copy_operand_snap); the other algorithms take alphabets of texts (and None) only
//    natively, and read anything else through algorithm_snap, from the same walk over the
//    containers (read_host), where a symbol equal to an alphabet member is that member;
//  - chains of Snaps stay short (`max_depth`): an operation on a result deeper than that
//    gives it a flat description of its own (`flatten_pending`: its ids, flags, edges and
//    the values a build would give) when nothing else holds its Snap, and otherwise builds it
//    first (the algebra then reads the built containers back, `operand_snap`), so no walk
//    along a chain (naming, values, release) grows with the number of operations;
//  - the ids a Snap names itself (copies, groups, products) are texts in its own store
//    (`snap_id_texts`); host texts are made from them only when States or containers are.
#pragma once

#include "automaton/automaton.hpp"

#include <array>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace TAVRIK_NS {
namespace aut_detail {

struct Compact;
class StrIndex;

// How a Snap names its states and makes their values, in terms of its parents. Each recipe
// holds only its own data; code reads it through std::get of that recipe.
// An operand read from host containers: ids and objects known. Besides what every algorithm
// reads, it keeps what the copying operations (union, concatenation, closures) take from
// containers that the other algorithms read otherwise (see `loose` below): transition symbols
// outside the alphabet, sources whose epsilon set is empty, a state registered twice under
// one id, a start state that is not registered, and the first entry the copying reports as
// an error (entries read before it are kept, nothing after it).
struct HostRecipe {
    // Every algorithm may read it: texts and None only, one key per id, nothing odd.
    bool native_ok = true;
    // Transition symbols that are no member of the alphabet (symbol index syms.size() + j).
    std::vector<nb::object> foreign;
    // The accepting entries of the state map, in its order (an id registered twice counts twice).
    std::vector<int32_t> finals;
    // Epsilon sources in map order with the range of their targets in `eps` (code-point order
    // of the target ids), empty sets included.
    std::vector<std::array<int32_t, 3>> eps_src;
    // The start state when it is not registered (Snap::start is -1 then): its id, or the error
    // reading it raises.
    nb::object missing_start;
    std::shared_ptr<nb::python_error> start_error;
    // Where reading stopped: the entries of `stage` after those read raise `key` (a KeyError
    // naming it, tagged as the operation tags them) or `error`.
    enum class Stage : uint8_t { None, States, Trans, Eps } stage = Stage::None;
    nb::object key;
    std::shared_ptr<nb::python_error> error;

    // The same containers as subset construction, minimisation, emptiness, finiteness and a
    // completed intersection component read them (filled only when one of them asks, see
    // read_host), where they differ from the above: a Snap of its own (`loose`; null when
    // native_ok, the Snap itself being that reading). Its states are the entries of the state
    // map under text keys (str subclasses included), the first of keys with equal texts
    // winning, plus an unregistered start as the last state; transitions from registered
    // states on alphabet members (a symbol equal to a member is that member, as the alphabet
    // set finds it), entries that are no pair or come from no registered state or are on no
    // member being left out (`skipped`); a target that is no registered id becomes the code
    // -1 - j into `dangling` (raised when an algorithm steps on it); epsilon edges from
    // registered sources, each set's targets in code-point order of their printed texts.
    nb::object loose;
    // In a loose Snap: the key each state is registered under (the start's id for an
    // unregistered start), the dangling targets, the table entries left out (in table order,
    // with the indices of their source and target, -1 when not registered, and their place:
    // the number of transitions read before them), and the error reading the epsilon map
    // raised (raised by the algorithms that read epsilon edges). Its `eps_src` lists every
    // source of the epsilon map as above; a source that is no registered id has a dangling
    // code and no edges.
    std::vector<nb::object> keys;
    std::vector<nb::object> dangling;
    struct Skipped {
        enum Why : uint8_t { NotPair, NoSource, NoMember } why;
        int32_t from, to;
        nb::object key, value;
        int32_t at = 0;
    };
    std::vector<Skipped> skipped;
    std::shared_ptr<nb::python_error> eps_error;

    template <class F>
    void gc_visit(F &&f) {
        for (auto &o : foreign) f(o);
        f(missing_start);
        f(key);
        f(loose);
        for (auto &o : keys) f(o);
        for (auto &o : dangling) f(o);
        for (auto &e : skipped) {
            f(e.key);
            f(e.value);
        }
    }
    void clear() {
        foreign.clear();
        missing_start = nb::object();
        key = nb::object();
        loose = nb::object();
        keys.clear();
        dangling.clear();
        skipped.clear();
    }
};

struct GivenRecipe {  // ids and values given when made (word automata), or ids given as texts
    std::vector<nb::object> vals;  // each state's value, private: States get copies
    // (pending_given_nfa) the ids as texts back to back, state i's ending at name_end[i],
    // made host texts when first asked for; `vals` is empty then, each state's value being
    // its id (the same object)
    std::string names;
    std::vector<uint32_t> name_end;
    template <class F>
    void gc_visit(F &&f) {
        for (auto &o : vals) f(o);
    }
    void clear() {
        vals.clear();
        names.clear();
        name_end.clear();
    }
};

struct GroupsRecipe {  // subset/merged states: id = group digest of parent members, value = set of them
    std::vector<int32_t> goff, gmem;        // members of state i in parent 0: gmem[goff[i]..goff[i+1])
    std::vector<nb::object> start_members;  // members of state 0 when given by a host closure
    bool start_members_given = false;
    bool start_from_closure = false;        // state 0 holds the closure of the parent's start
    template <class F>
    void gc_visit(F &&f) {
        for (auto &o : start_members) f(o);
    }
    void clear() {
        goff.clear();
        gmem.clear();
        start_members.clear();
    }
};

struct UnionRecipe {  // copies (union, concatenation, closures): id = digest(tag + "-" + parent id),
                      // or the parent id itself for a closure; value = copied parent value
    std::vector<std::pair<int32_t, int32_t>> src;  // (operand, state) per state; operand -1: start
    std::vector<std::string> tags;                 // id prefix per operand
    std::string plain;                             // per operand: the copies keep its ids (closures);
                                                   // a few operands are held inline
    std::vector<nb::object> vals;                  // values copied at construction, or taken
                                                   // then when at hand and no set (null: deferred)
    template <class F>
    void gc_visit(F &&f) {
        for (auto &o : vals) f(o);
    }
    void clear() {
        src.clear();
        tags.clear();
        plain.clear();
        vals.clear();
    }
};

struct ProductRecipe {  // intersection: id = digest of sorted component parts, value = tuple of copies
    std::vector<int32_t> tuples;                   // component states, n x components
    std::vector<std::vector<nb::object>> members;  // copies of component states
    std::vector<nb::object> comp_fault;            // fault id per component
    std::vector<int32_t> comp_n;                   // state count of each operand (index n = fault)
    std::vector<char> comp_own;                    // the component's own States, not copies
    std::vector<std::string> tags;                 // identity per component
    template <class F>
    void gc_visit(F &&f) {
        for (auto &m : members)
            for (auto &o : m) f(o);
        for (auto &o : comp_fault) f(o);
    }
    void clear() {
        tuples.clear();
        members.clear();
        comp_fault.clear();
        comp_n.clear();
        comp_own.clear();
        tags.clear();
    }
};

struct CompletedRecipe {};  // a parent plus the fault state a completion would add (never built itself)

using RecipeData = std::variant<HostRecipe, GivenRecipe, GroupsRecipe, UnionRecipe, ProductRecipe, CompletedRecipe>;

// The recipe's kind, in the order of RecipeData's alternatives.
enum class Recipe : uint8_t { Host, Given, Groups, Union, Product, Completed };
template <Recipe k, class R>
inline constexpr bool recipe_at = std::is_same_v<std::variant_alternative_t<(size_t) k, RecipeData>, R>;
static_assert(recipe_at<Recipe::Host, HostRecipe> && recipe_at<Recipe::Given, GivenRecipe> &&
              recipe_at<Recipe::Groups, GroupsRecipe> && recipe_at<Recipe::Union, UnionRecipe> &&
              recipe_at<Recipe::Product, ProductRecipe> && recipe_at<Recipe::Completed, CompletedRecipe>);

struct Snap {
    static constexpr int32_t max_depth = 64;
    AutKind kind = AutKind::DFA;
    RecipeData recipe;                                // how states are named and valued
    int32_t depth = 0;                                // longest chain of parents below
    nb::object alphabet_set;                          // a host set, never handed out
    int32_t start = 0;
    std::vector<char> accept;                         // per state, in registration order
    std::vector<nb::object> syms;                     // the alphabet, code-point order
    std::vector<std::array<int32_t, 3>> trans;        // (from, symbol index, to), table order
    std::vector<std::pair<int32_t, int32_t>> eps;     // epsilon edges, insertion order
    bool is_complete = false;
    // The closure of the start state was asked for (subset construction): building the
    // containers caches it, as the eager call would have left it cached.
    bool start_closure_cached = false;
    // A minimisation completed and restored this automaton (as a description): a completion
    // leaves the id of its fault state behind, and so does this.
    bool fault_named = false;
    // Values that take the place of the recipe's (null: the recipe's), given to a result that
    // nobody else holds yet and whose States are not made (set_accepting_values): the State of
    // such a state holds that very object, and copies share it as they share any value that is
    // no set.
    std::vector<nb::object> given_values;

    // Made on demand. The ids as texts (`id_texts`: views of the host texts in `ids`, or of
    // `id_store`, where the ids this Snap names are written) and as host texts (`ids`): the
    // algorithms read the texts; host texts are made from them only when States or
    // containers are built, so that results used only by the algebra make none.
    std::vector<nb::object> ids;   // all ids at once (group naming is sequential)
    std::vector<std::string_view> id_texts;
    std::string id_store;
    std::vector<nb::object> objs;  // State objects, null until made
    // Per state, the text hash of its id when naming a group of that one state computed the
    // same digest (bit 32 set when known): its State is made with that hash.
    std::vector<uint64_t> id_hash;
    std::vector<int32_t> id_rank;  // per state: rank of its id in code-point order (equal ids share one)
    bool identity_known = false;
    std::string identity;
    nb::object fault_id;           // the id a completion would give its fault state
    std::vector<std::pair<std::string, std::string>> completed_ids;  // alphabet key -> identity
    // The epsilon edges by source (snap_eps_groups): the targets of state i are
    // eps_to[eps_off[i]..eps_off[i + 1]), in code-point order of their ids, each once; the
    // sources that have edges are in eps_order, in the order of their first edge.
    bool eps_grouped = false;
    std::vector<int32_t> eps_off, eps_to, eps_order;

    std::vector<nb::object> parents;  // Snap objects (Groups/Completed: one; Union/Product: operands)

    Recipe recipe_kind() const { return (Recipe) recipe.index(); }
    size_t n() const { return accept.size(); }

    template <class F>
    void gc_visit(F &&visit) {
        // An exact text holds no reference and is never tracked: the collector is not shown
        // the many ids and symbols a Snap holds (it walks young Snaps at every collection).
        auto f = [&](nb::handle o) {
            if (o.ptr() && !PyUnicode_CheckExact(o.ptr())) visit(o);
        };
        f(alphabet_set);
        for (auto &o : syms) f(o);
        for (auto &o : ids) f(o);
        for (auto &o : objs) f(o);
        f(fault_id);
        for (auto &o : given_values) f(o);
        for (auto &o : parents) f(o);
        std::visit([&](auto &r) {
            if constexpr (requires { r.gc_visit(f); }) r.gc_visit(f);
        }, recipe);
    }
    void gc_clear();
};

PyTypeObject *snap_type();
nb::object new_snap();
// Snaps are always ready lean instances, made and held only by the library (host code can
// reach one through the collector's referents, but no call takes one back): the readiness
// check of ptr<> is left out of this hot path, which every walk along a chain takes once per
// level.
inline Snap &snap_of(nb::handle o) {
    return *(Snap *) ((char *) o.ptr() + ((const InstHeader *) o.ptr())->offset);
}

// The Snap of an exact automaton whose containers are not built yet, else null.
Snap *pending_snap(nb::handle aut);
// The Snap object of `aut` when the native paths may read it (pending, not too deep, an
// alphabet of texts and None), else a null object.
nb::object usable_snap(nb::handle aut);
// The native form of an automaton as an operand: its pending description (usable_snap), or
// the Snap of its host containers, read once per change (read_host); null when the host
// road must take it.
nb::object operand_snap(nb::handle aut);
// The native form of any automaton (a host subclass too) as the copying operations take it:
// its pending description whatever its alphabet, or its containers read once per change
// (read_host), odd ones included. Raises only for an automaton the collector cleared.
nb::object copy_operand_snap(nb::handle aut);
// Whether the Snap of a host read may be given to every algorithm (see HostRecipe::native_ok).
bool native_ok(Snap &s);
// A new Snap that describes what `s` describes (kind, alphabet, states, flags, transitions,
// epsilon edges, ids, and the identity when known) with no parent: its recipe gives each
// state the value a build of `s` would give it now (snap_fresh_value). No State is shared.
// Runs no host code.
nb::object flat_copy(Snap &s);
// A pending automaton at the end of a long chain of results whose description nobody else
// holds (no derived result, no caller): its description is replaced by a flat copy that keeps
// the States made so far, so that the chain is released, and no walk along it grows with the
// number of operations, without building its containers. False (nothing done) when the
// description is held elsewhere. Runs no host code.
bool flatten_pending(Automaton &a);
// A new Snap derived from `parents`: its depth is one more than theirs.
nb::object derived_snap(const std::vector<nb::object> &parents);
// A new exact automaton of `kind` that holds `snap` and nothing else yet.
nb::object pending_automaton(AutKind kind, nb::object snap);
// Builds the containers of a pending automaton (as_automaton calls it).
void materialize(Automaton &a);

// The ids of all states as host texts (made once).
const std::vector<nb::object> &snap_ids(Snap &s);
// The ids of all states as texts (made once; valid as long as the Snap): no host text is made
// for an id that the Snap names itself.
const std::vector<std::string_view> &snap_id_texts(Snap &s);
// The id of state i as a text: from the texts when made, else read from its host text (a
// read or given Snap holds those from the start; no list of texts is made for them).
inline std::string_view snap_id_text(Snap &s, size_t i) {
    if (s.id_texts.size() == s.n()) return s.id_texts[i];
    if (s.ids.size() == s.n()) return utf8(s.ids[i]);
    return snap_id_texts(s)[i];
}
// `to` gets the ids of `from` (a Snap that describes the same states): its host texts when
// made, and its texts.
void copy_ids(Snap &to, const Snap &from);
// Per state, the rank of its id among the ids in code-point order, equal ids sharing a
// rank (computed once): orders by id become integer sorts.
const std::vector<int32_t> &snap_id_rank(Snap &s);
// Sorts state indices of `s` in code-point order of their ids (ties by index): by the ranks
// when they are known or `many` (the caller sorts more ids in all than the Snap has states,
// which pays for ranking them once), else by their texts.
void sort_by_id(Snap &s, std::vector<int32_t> &v, bool many);
void sort_by_id(Snap &s, int32_t *first, int32_t *last, bool many);
// Groups the epsilon edges by source (once; see Snap::eps_off). Runs no host code.
void snap_eps_groups(Snap &s);
// The value of state i without a look down its chain when it is at hand and no set (a
// given state's value, or the value a copy took or was given when it was made): the very
// object snap_fresh_value and snap_copied_value give; else null.
nb::object snap_value_at_hand(Snap &s, size_t i);
// The value given to state i of a Given Snap, private to it (a State and every copy get
// copies of it): the value given, or its id when the ids were given as texts without values.
nb::handle given_value(Snap &s, size_t i);
// The State object of state i (made once).
nb::handle snap_obj(Snap &s, size_t i);
// The value state i would get if its State were made now.
nb::object snap_fresh_value(Snap &s, size_t i);
// The value a copy of state i gets when the copy is made now and the State of i did not
// exist when the copying operation ran: a set is a fresh evaluation (nobody can have changed
// it), anything else is shared with the State, as copy_value shares it.
nb::object snap_copied_value(Snap &s, size_t i);
// A set of the State objects of the epsilon closure of the start state, filled in the order
// the closure cache of the built automaton is filled.
nb::object closure_set(Snap &s);
// The identity of the automaton the Snap describes (computed once).
const std::string &snap_identity(Snap &s);
// The id a completion of this automaton would give its fault state.
nb::handle snap_fault_id(Snap &s);
// The identity of this automaton copied, given the alphabet `syms` (a superset of its own,
// code-point order) and completed; kept per alphabet.
const std::string &snap_completed_identity(Snap &s, const std::vector<nb::object> &syms);

// The position in `all` of each member of `mine` (both in code-point order, `mine` a subset).
std::vector<int32_t> symbol_positions(const std::vector<nb::object> &all, const std::vector<nb::object> &mine);

// ----- Reading the containers of automata built by host code --------------------------------
//
// One walk over an automaton's containers (`read_host`) gives every operation that reads them
// its native form: the copying operations (union, concatenation, the closures) take the
// strict reading, which stops at its first fault; subset construction, minimisation,
// emptiness, finiteness, a completed intersection component and the engine's conversions
// (grammar, regular expression) take the algorithms' reading (`algorithm_snap`, the loose
// reading of HostRecipe). Odd containers are read by these rules, once for all of them:
//  - A host subclass: its containers are read as they stand; the reader calls no override.
//    The operations that let overrides decide their steps call them themselves (subset
//    construction, emptiness and finiteness through `closure`, `next`, `has_transition`).
//  - A value of the state map, or a start, that is no State: TypeError "Cannot convert ...".
//  - State map keys: the strict reading registers a State under its id (a later State of
//    one id takes the place of the earlier one); the algorithms' reading registers it under
//    its key, a key of a subclass of str by its text, the first of keys with equal texts
//    winning, and a key that is not a text registers nothing.
//  - An unregistered start: the strict reading refuses it (KeyError of its id); for the
//    algorithms it is a state of its own, the last one.
//  - The alphabet: a set, or any iterable read into a new one; its members in code-point
//    order, texts and None first, other members after them by their printed texts (printing
//    one may fail: that error is raised).
//  - A transition key that is no pair (a tuple of at least two items: the first two count):
//    the strict reading refuses it (TypeError "transition keys must be pairs"); the
//    algorithms' reading leaves it out.
//  - A transition from no registered id: KeyError of that id (strict); left out (algorithms).
//  - A transition symbol: texts and None by their content. Other members: the strict reading
//    takes only the very objects the alphabet holds and keeps any other symbol as one outside
//    the alphabet (the copying operations look it up in their own); for the algorithms a
//    symbol equal to a member (as the alphabet set finds it: its hash and equality) is that
//    member, and an entry on a symbol that is no member is left out.
//  - A target that is no registered id (a dangling target): KeyError of that id (strict);
//    for the algorithms a code (one per text, per object for ids that are not texts) that
//    raises KeyError of that id where an algorithm steps on it.
//  - The epsilon map: a source that is no registered id is refused like a transition's
//    (strict) or is a dangling code without edges (algorithms); a source's targets are the
//    members of its value (any iterable), in code-point order of their printed texts, read
//    as transition targets; a value that cannot be iterated is the strict reading's fault,
//    and the algorithms raise its error when they read epsilon edges.
//  - Entries the algorithms' reading leaves out are kept with their place in the table
//    (HostRecipe::skipped); each algorithm says what it does with them: subset construction,
//    emptiness and finiteness pass over them, minimisation keeps those on a symbol that is
//    no member and refuses the others, the conversions refuse them all (they convert every
//    entry).
//
// read_host: the host containers of an automaton read into a Host snap with everything the
// copying operations read: states in registration order, transitions in table order, epsilon
// edges by source in map order (targets in code-point order of their ids), the alphabet set
// itself. Containers the other algorithms cannot take (see HostRecipe) give a Snap that is
// not native_ok. Null only for an automaton the collector cleared. Runs host code (printing
// and hashing symbols that are not texts, hashing keys of a subclass of str, printing epsilon
// targets that are not texts) on objects it holds.
// `loose_too`: the same walk also fills HostRecipe::loose when the containers need it,
// reading on past the first entry the copying operations stop at, and raises at once what
// that reading cannot pass (a value of the state map or a start that is no State, an
// alphabet that cannot be printed), in that order; it also compares symbols outside the
// alphabet with its members (their hash and equality).
nb::object read_host(Automaton &a, bool loose_too = false);
// The Snap that subset construction, minimisation, emptiness and finiteness read of an
// automaton built by host code (a pending result is built first): its containers read once
// per change, as HostRecipe::loose describes. May run host code (see read_host).
nb::object algorithm_snap(nb::handle aut);
// Per state of a Snap that algorithm_snap gave, the key it is registered under, indexed by
// text; the Snap must outlive the index. Hashing a key of a subclass of str runs host code
// (the Snap holds the keys).
StrIndex key_index(Snap &s);
// The state registered under `id` in such an index, or -1. Hashing an id of a subclass of
// str runs host code: the caller holds `id`.
int32_t find_key(const StrIndex &index, PyObject *id);
// The compact graph of a Snap for the algorithms; `with_eps`: with its epsilon edges.
Compact compact_of(Snap &s, bool with_eps = true);
// The Snap of `s` completed in place (its own states plus the fault state, same alphabet);
// states keep their objects. Its edges are not kept in the Snap (only minimisation reads
// them, and no automaton is ever built on the view itself): `graph` receives them as the
// compact graph compact_of would give of the completed automaton.
nb::object completed_view(nb::handle snap, Compact &graph);

}  // namespace aut_detail
}  // namespace tavrik

namespace TAVRIK_NS {

// A pending NFA given whole: state ids back to back (state i's id ends at id_end[i]; each
// state's value is its id, made a host text when first asked for), accepting flags,
// transitions (from, index into the alphabet in code-point order, to) in table order, epsilon
// edges in insertion order, the alphabet set (kept, not copied; its members texts or None, so
// that ordering them runs no host code) and the start state. The automaton behaves as
// create_nfa of the same data would, and builds those containers only when host code reaches
// it. Indices out of range raise IndexError.
nb::object pending_given_nfa(std::string ids, std::vector<uint32_t> id_end, std::vector<char> accept,
                             std::vector<std::array<int32_t, 3>> trans, std::vector<std::pair<int32_t, int32_t>> eps,
                             nb::object alphabet_set, int32_t start);

}  // namespace tavrik
