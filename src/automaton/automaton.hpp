// Finite automata: states, deterministic and nondeterministic automata, and their algebra.
//
// Data model. A `State` is a value object (id text, any value, accepting flag, stored text
// hash). An `Automaton` keeps its data in host containers because other subsystems read and
// write them directly:
//   states_by_id  dict  id -> State (registration order; the automaton's own objects)
//   alphabet      set   of symbol texts
//   start_state / current_state   State objects (the current one moves while walking)
//   trans_func    a tavrik.common.table.Table; its `table` dict maps (from id, symbol) -> to id
//   epsilons      dict  id -> set of target ids (NFA only)
//   closures      dict  id -> set of States (the cache behind `closure`)
// Code that writes `states_by_id`, `trans_func` or `epsilons` directly must call
// `invalidate_caches(a)` afterwards so that cached closures are not served stale. Results of
// the algebra may hold no containers yet (see lazy.hpp): reach the fields of an automaton
// through `as_automaton`, which builds them first.
//
// The algorithms run on the native graph of native/automaton_native.hpp (state indices,
// sorted symbol indices), read from the containers once per change (`automaton_version`) or
// taken from a result held natively, and build host objects only for their results. Every order that the host
// containers would leave free is fixed: symbols are visited in code-point order, epsilon
// targets and accepting states in code-point order of their ids, operands of the algebra
// by identity (see `automaton_union`).
//
// Group ids. A state that stands for a group of states (fault state of completion, subset
// state, merged state of minimisation, product state) is named by the SHA-256 hex digest of
// its members' ids sorted by code point and joined without separator. When that id is
// already taken in the automaton being built by a different group (or, for the fault state,
// by an existing state), the k-th alternative (k = 1, 2, ...) is the digest of the same text
// followed by "#" and k, the first one that is free.
//
// Host overrides. Functions taking `nb::handle` automata dispatch like the host would: an
// exact DFA/NFA runs the C++ code, an instance of a host subclass goes through the host
// attribute of the same name (so overrides are reached). The `*_impl` functions are the
// C++ bodies without dispatch.
//
// Fixed orders of the results (the same input gives the same automaton in every run):
//  - subset construction: breadth-first from the start subset, symbols in code-point order;
//    states in discovery order, transitions per state in symbol order;
//  - minimisation: merged states in order of their first member (registration order), the
//    start's block first; transitions per merged state in symbol order;
//  - completion: states in registration order, symbols in code-point order;
//  - union/intersection: operands by identity (ties: printed state values, then the given
//    order); intersection explores product states depth-first with symbols in code-point
//    order and names each new product state once;
//  - epsilon targets and accepting states are visited in code-point order of their ids.
//
// C++ callers pass the host types that the host-visible forms check: `accept` a list,
// `minimize` a list of sets (or a null handle for the default partition), the word-list
// functions a list of texts, `automaton_union` any iterable of automata.
//
// Epsilon closures. `closure` computes the closure of the asked state only (an explicit
// stack, no recursion), caches it, and shares the same set with the other states of its
// strongly connected component; the cache is dropped when an epsilon edge is added. The
// algorithms themselves never fill the cache: they close sets of states on compact arrays.
#pragma once

#include "automaton/native/automaton_native.hpp"
#include "common/hashing.hpp"
#include "common/pyutil.hpp"
#include "common/table.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace TAVRIK_NS {

struct State {
    nb::object id;          // exact str
    nb::object value;       // any object, held by reference
    bool is_accept = false;
    // text_hash of id, computed when first asked: the algorithms make many states whose
    // hash nobody takes (a digest per state otherwise).
    bool hash_known = false;
    int32_t hash = 0;
    int32_t get_hash() {
        if (!hash_known) {
            hash = text_hash(utf8(id));
            hash_known = true;
        }
        return hash;
    }

    template <class F>
    void gc_visit(F &&f) { f(id); f(value); }
    void gc_clear() { value = nb::none(); }
};

enum class AutKind { DFA, NFA };

struct Automaton {
    AutKind kind = AutKind::DFA;
    nb::dict states_by_id;
    nb::object alphabet;       // a set
    nb::object start_state;    // State
    nb::object current_state;  // State
    nb::object trans_func;     // Table
    nb::dict epsilons;
    nb::dict closures;
    nb::list added_log;        // (id, symbol) keys added by completion
    bool is_complete = false;
    bool is_stuck = false;
    // `epsilons` is a map the caller holds too (create_nfa): cached closures are checked
    // against it before they are served.
    bool eps_shared = false;
    // Host code was handed the epsilon map (`_epsilons`), whose target sets it can change in
    // place without the version seeing it.
    bool eps_exposed = false;
    // The native form read from the containers (see read_host in lazy.hpp) and the version it
    // was read at; reused while the version stays (never when an epsilon map is shared or
    // exposed). `host_read_failed`: the containers at that version cannot be read natively.
    nb::object host_read;
    uint64_t host_read_version = 0;
    bool host_read_failed = false;
    nb::object fault_id;       // str, "" when none
    nb::object preimages;      // dict in a DFA, None in an NFA (kept for field parity; unused)
    // Fault states added by completions not yet undone (ids, utf8).
    std::vector<std::string> pending_faults;
    // A native description that the containers above are still to be built from (results
    // of the algebra, until host code reaches them; see lazy.hpp). Null otherwise.
    nb::object snap;
    // The behaviour version (see automaton_version): `version` is the value handed out,
    // `seen` what the containers looked like when it was last handed out.
    uint64_t version = 0;
    struct Seen {
        const void *table = nullptr, *start = nullptr, *alphabet = nullptr;
        uint64_t table_tag = 0, states_tag = 0, eps_tag = 0;
        Py_ssize_t alphabet_size = -1;
        bool operator==(const Seen &) const = default;
    } seen;

    Automaton() = default;
    // A result held natively (see lazy.hpp): its containers stay null until they are built
    // from its description (`materialize`), which every access to them goes through first.
    struct Unbuilt {};
    explicit Automaton(Unbuilt)
        : states_by_id(nb::handle(), nb::detail::steal_t{}), epsilons(nb::handle(), nb::detail::steal_t{}),
          closures(nb::handle(), nb::detail::steal_t{}), added_log(nb::handle(), nb::detail::steal_t{}) {}

    nb::dict &table() { return nb::inst_ptr<Table>(trans_func)->table; }

    template <class F>
    void gc_visit(F &&f) {
        f(states_by_id); f(alphabet); f(start_state); f(current_state); f(trans_func);
        f(epsilons); f(closures); f(added_log); f(fault_id); f(preimages); f(snap); f(host_read);
    }
    void gc_clear();
};
struct DFA : Automaton {};
struct NFA : Automaton {};

// ----- types ---------------------------------------------------------------------------------
PyTypeObject *state_type();
PyTypeObject *automaton_type();
PyTypeObject *dfa_type();
PyTypeObject *nfa_type();
inline bool is_state(nb::handle h) { return PyObject_TypeCheck(h.ptr(), state_type()); }
inline bool is_automaton(nb::handle h) { return PyObject_TypeCheck(h.ptr(), automaton_type()); }
inline bool is_dfa(nb::handle h) { return PyObject_TypeCheck(h.ptr(), dfa_type()); }
inline bool is_nfa(nb::handle h) { return PyObject_TypeCheck(h.ptr(), nfa_type()); }
// Exactly DFA or NFA (no host subclass): the C++ paths can be taken without dispatch.
inline bool is_exact_automaton(nb::handle h) {
    PyTypeObject *t = Py_TYPE(h.ptr());
    return t == dfa_type() || t == nfa_type();
}
// The C++ object behind a host object; anything else raises the host's type error. An
// automaton whose containers are still to be built gets them built first.
State &as_state(nb::handle h);
Automaton &as_automaton(nb::handle h);

// ----- states --------------------------------------------------------------------------------
// A new State (exact type). `id` must be an exact str.
nb::object new_state(nb::handle id, nb::handle value, bool accept);
// A set value becomes a new plain set with the same members; anything else is shared.
nb::object copy_value(nb::handle value);
// The copy rule for states taken in or handed out: same id, flag; value per copy_value.
nb::object copy_state(nb::handle state);

// ----- automata ------------------------------------------------------------------------------
// New automata as the DFA/NFA constructors make them (`alphabet` any iterable).
nb::object new_dfa(nb::handle start_id, nb::handle start_value, nb::handle alphabet, bool accept);
nb::object new_nfa(nb::handle start_id, nb::handle start_value, nb::handle alphabet, bool accept);
nb::object new_table();

// Drops the closure cache (call after writing epsilons or states directly).
void invalidate_caches(Automaton &a);

// A value that changes whenever anything that decides the automaton's behaviour changes: its
// transitions, epsilon edges, accepting states, start state, states or alphabet, whether
// through the library's operations or by writes into its `Table` (or the map inside it)
// made directly. Values are never reused, not even by another automaton, so a cache keyed
// by (automaton, version) is never served stale. Raises the host's type error for anything
// that is not an automaton. Runs no host code.
uint64_t automaton_version(nb::handle automaton);
// Marks a change made by the library (a write into a container that the version cannot see
// change by itself, such as an epsilon target set or the alphabet).
void touch_version(Automaton &a);
// Takes the containers as they are now as the ones the current version describes (after the
// containers of a result are built from its description: same behaviour, same version).
void keep_version(Automaton &a);

// Base operations (dispatching: host overrides are reached).
void add_transition(nb::handle aut, nb::handle from, nb::handle to, nb::handle symbol);
bool has_transition(nb::handle aut, nb::handle state, nb::handle symbol);
nb::object next_state(nb::handle aut, nb::handle state, nb::handle symbol);  // own State
void reset(nb::handle aut);
nb::object closure(nb::handle aut, nb::handle state);  // the cached set itself
void make_complete(nb::handle aut);
void restore_to_before_complete(nb::handle aut);
void extend_alphabet(nb::handle aut, nb::handle symbols);
void add_epsilon_transition(nb::handle aut, nb::handle from, nb::handle to);
void walk(nb::handle aut, nb::handle symbol);
bool accept(nb::handle aut, nb::handle word_list);
// Bounds on a deterministic automaton built from what a user writes, each with the ValueError
// text that refuses one past it. While the subset construction runs (`limits`): its states; its
// table, states times alphabet symbols (what completing and minimising the unminimised result
// build, dense); and the members of the sets of states it is built from, all together (the work
// of the construction, and the value sets of the result's states). On the minimal automaton
// handed to host code (`max_transitions`, see check_transitions): its transitions, states times
// symbols (the table of its host containers, built on the first look). The ValueError texts
// begin with `subject` (see input_bound).
struct StateBound {
    std::string subject;
    fa::SubsetLimits limits;
    size_t max_transitions = fa::kNoStateBound;
};
// The most states a deterministic automaton built from what a user writes may need: the states
// bound of input_bound, and the bound the regular-expression notation puts on a repetition
// before it builds one.
constexpr long kMaxInputStates = 1000000;
// The bounds of a deterministic automaton built from what a user writes (a pattern, a regular
// grammar, the token patterns of a lexer), whose ValueError texts begin with `subject` ("a
// regular expression"): "<subject> must not need more than 1000000 states", "... 10000000
// transitions (states times symbols) before minimisation", "... 5000000 nondeterministic
// states in all its deterministic states" while it is built, and "... 2000000 transitions
// (states times symbols)" on the minimal result. Measured: completing and minimising take
// about 30 bytes and 30 ns per entry of the unminimised table, so with the other two bounds
// the work before a result (or a refusal) stays within about a second and 400 MB; the first
// look at a result builds its host containers at about 2 us and 0.6 kB per state, 0.6 us and
// 150 bytes per transition and 0.2 us and 65 bytes per member (its own states and those of
// the unminimised automaton its states stand for): near the states and members bounds at
// once (10^6 states, 5x10^6 members) about 4 s and 1.4 GB for a compile's result, about 10 s
// and 2.3 GB for a lexer's combined automaton.
StateBound input_bound(std::string_view subject);
// ValueError with `bound`'s transitions text when a minimal automaton of `states` states over
// `symbols` symbols would pass it; the handle form reads a result held natively (one whose
// host containers exist is not checked: building them is what the bound keeps cheap).
void check_transitions(const StateBound &bound, size_t states, size_t symbols);
void check_transitions(const StateBound &bound, nb::handle dfa);
// New DFA. With `bound`, an exact automaton whose deterministic form would pass one of its
// construction bounds (`limits`) is refused (ValueError with that bound's text) as soon as the
// subset construction numbers the subset that passes it; a host subclass's own
// `to_deterministic` runs as it is. The minimal result is checked by the caller
// (check_transitions).
nb::object to_deterministic(nb::handle nfa, const StateBound *bound = nullptr);
// `partition`: a list of sets of States, or a null handle for the default partition.
nb::object minimize(nb::handle dfa, nb::handle partition);

// The C++ bodies (no dispatch), for exact automata.
void add_transition_impl(Automaton &a, nb::handle from, nb::handle to, nb::handle symbol);
nb::object next_impl(Automaton &a, nb::handle state, nb::handle symbol);
nb::object closure_impl(Automaton &a, nb::handle state);
void make_complete_impl(Automaton &a);
void restore_impl(Automaton &a);
// Undoes only the completions made after the log held `log_mark` keys and `fault_mark`
// fault states were pending (restore_impl undoes them all): what an earlier completion added
// stays, even when it leads into a state that is now accepting (a complement's fault state).
void restore_since(Automaton &a, size_t log_mark, size_t fault_mark);
void add_epsilon_impl(Automaton &a, nb::handle from, nb::handle to);
void walk_impl(Automaton &a, nb::handle symbol);
nb::object to_deterministic_impl(nb::handle nfa, const StateBound *bound = nullptr);
nb::object minimize_impl(nb::handle dfa, nb::handle partition);

// Identity: SHA-256 hex digest of the canonical structural text (read through `id` for
// host subclasses by `automaton_identity`).
std::string identity_impl(Automaton &a);
std::string automaton_identity(nb::handle aut);

// Both read the structure directly; for a host subclass that overrides `closure`, `next` or
// `has_transition`, the steps are taken through those overrides instead.
bool is_empty_impl(nb::handle aut);
bool is_finite_impl(nb::handle aut);
// Whether every registered state has a transition on every alphabet symbol (decided from
// the transitions, not from the flag).
bool truly_complete(Automaton &a);

// Read-only views (new containers of copies).
nb::object states_view(Automaton &a);
nb::object finals_view(Automaton &a);
// `states` / `finals` as the library reads them (host overrides reached).
nb::object states_of(nb::handle aut);
nb::object finals_of(nb::handle aut);
nb::object alphabet_of(nb::handle aut);

// ----- building and copying ------------------------------------------------------------------
nb::object create_dfa(nb::handle states, nb::handle table, nb::handle start_id, nb::handle alphabet);
nb::object create_nfa(nb::handle states, nb::handle table, nb::handle epsilons, nb::handle start_id,
                      nb::handle alphabet);
nb::object copy_dfa(nb::handle dfa);
nb::object copy_nfa(nb::handle nfa);

// ----- algebra (the exported functions other subsystems bind) -------------------------------
// Union of any iterable of automata. Operands are taken in order of identity; operands with
// equal identities are further ordered by the printed values of their accepting states, and
// the j-th repeat (j >= 1) of an identity I names its copies from the text I + "#" + j in
// place of I, so no two operands ever share a copy.
nb::object automaton_union(nb::handle automatons);
nb::object automaton_concatenation(nb::handle first, nb::handle second);
// type_: 0 star, 1 plus (and any other value), 2 optional.
nb::object automaton_closure(nb::handle automaton, long type_);
nb::object automaton_complement(nb::handle automaton);
nb::object dfa_complement(nb::handle automaton);
nb::object nfa_complement(nb::handle automaton);
nb::object automaton_intersection(nb::handle automatons);
nb::object automaton_reverse(nb::handle automaton);

// ----- word automata -------------------------------------------------------------------------
nb::object get_word_automaton(nb::handle word);
nb::object get_word_automaton_with_value(nb::handle word, nb::handle value, bool only_finals);
nb::object get_words_automaton(nb::handle words);
nb::object get_words_automaton_with_value(nb::handle words, nb::handle value, bool only_finals);

}  // namespace tavrik
