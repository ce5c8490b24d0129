// The deterministic automaton of a union of automata, completed and minimised from a partition
// its caller chooses, held natively until host code looks at it; and what a walk over an
// automaton's transitions follows.
//
// Method. `unite` forms the union of the operands; the caller reads the values of its states
// (the readings below). `determinise` makes it deterministic (breadth-first subset
// construction) and complete (one fault state, last, when a transition is missing): the
// automaton D, kept as a dense table with, per state, the states of the union it stands for.
// The caller chooses a block per state of D from the readings; `minimise` refines the blocks to
// the coarsest partition (the minimal automaton M, its states in order of their first member of
// D, the start's first). Nothing is named there. `automaton()` makes M's host form (ids,
// values, containers, and those of the automata its values refer to) exactly as the algebra
// makes it: union, subset construction, completion, minimisation from the same blocks, i.e.
// what `minimize(to_deterministic(automaton_union(...)) completed, partition)` gives.
//
// Operands held natively. When every operand is a result of the algebra not yet looked at
// (exact, held natively, no State of it made), the union is left for `automaton()`: its ids
// need the operands' identities (digests over their whole structure), which nothing else asks
// for. It is numbered here in the given order instead of the order of those identities, and
// `determinise` leaves out the states of the union from which no state the caller reads can be
// reached (`keep`): operands completed with a fault state of their own would otherwise make D
// many times larger than M, with subsets that differ only in dead members. Such a D has the
// same minimal automaton (its states map onto those of the full D, with the same acceptance
// and readings, and the map keeps transitions), but its own subsets. `automaton()` then builds
// the union and the full D through the algebra (`full_determinise`), the caller chooses the
// blocks of the full D afresh, and the minimal automaton made from them is matched with M state
// by state (`host_row`): a walk from both starts over every symbol. Values are read as that
// union will copy them: as each operand's description gives them (States of the operands made
// in between are not read).
// Any other operand (built or changed by host code, a host subclass, a result whose States
// exist) goes through the algebra at once (`automaton_union`, `to_deterministic`), which
// reaches host overrides and reads host containers through the automaton module's one reader;
// D is then the full one and nothing is left out.
//
// Readings of values. A state of the union holds a value; a set value holds States, whose
// values are read in turn. The readings hand the caller each value they meet, as host code
// would find it in the built containers, without making the States or sets of a result held
// natively: a set the library would build (the members of a merged state), or a text it would
// make (ids, "FAULT"), is handed over as a null handle unless `make_all` asks for the object.
//
// Walks. `walk_graph` is what a walk over an automaton's transitions follows: a result held
// natively as it is held, an automaton built or changed by host code as the automaton
// module's one reader (read_host) reads its containers, plus the table entries on symbols
// outside the alphabet that a walk still follows (a walk looks its table up, not its alphabet).
#pragma once

#include "automaton/automaton.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace TAVRIK_NS {

// Writes `value` into every accepting state of `automaton` (an automaton of the library or of
// a host subclass), as `State._value` is written: the States themselves hold the very object.
// A result held natively that nobody else holds yet, whose States are not made, keeps it in its
// description instead, and its containers are still made only when host code reaches it.
void set_accepting_values(nb::handle automaton, nb::handle value);

// What a walk over an automaton's transitions follows (see above).
struct WalkGraph {
    int32_t states = 0;
    int32_t start = 0;
    std::vector<char> accept;
    std::vector<nb::object> symbols;                 // per symbol number
    std::vector<std::array<int32_t, 3>> edges;       // (from, symbol, to); to < 0: dangling
    std::vector<nb::object> dangling;                // target -1 - j names no state: its id
    std::vector<nb::object> state_objects;           // each state's State (empty: held natively)
};
// An exact DFA or NFA (a host subclass's overrides are not reached). May run host code (see
// read_host). A result held natively stays so.
WalkGraph walk_graph(nb::handle automaton);

class Combination {
public:
    Combination();
    ~Combination();
    Combination(const Combination &) = delete;
    Combination &operator=(const Combination &) = delete;

    // The union of `operands` (automata, in this order). Runs host code when an operand is not
    // held natively (see above); D is then made here, within `bound` (ValueError with its
    // message past it). `may_hold`: the union may be left for later (false: every operand
    // goes through the algebra at once).
    void unite(const std::vector<nb::object> &operands, const StateBound &bound, bool may_hold = true);
    // Whether D leaves out states (see above): `determinise` then reads `keep`.
    bool held() const;

    // The states of the union: how many, whether one accepts, and the readings of its value.
    // `levels`: its value when that is no set, else the value of each State in it.
    // `accepting`: its value when that is no set, else the values found through the accepting
    // States in it, at any depth (sets are walked, never handed over; each State once). Both
    // may run host code (a set subclass's iteration, the objects made with `make_all`).
    size_t nodes() const;
    bool node_accepts(int32_t node);
    void node_levels(int32_t node, bool make_all, const std::function<void(nb::handle)> &f);
    void node_accepting(int32_t node, const std::function<void(nb::handle)> &f);

    // D, within the bound (ValueError past it), leaving out, when `held()`, the states of the
    // union that reach no accepting state and none for which `keep` is set.
    void determinise(const std::vector<char> &keep);
    size_t size() const;
    bool accepts(size_t state) const;
    // The states of the union that state `state` of D stands for (none for the fault state).
    void members(size_t state, std::vector<int32_t> &out) const;

    // Minimises D from a block per state (states of different blocks stay apart); ValueError
    // when M passes the bound's transitions (M is what host code will see).
    void minimise(const std::vector<int32_t> &block);
    // The minimal automaton M: start 0, complete over `symbols()` (code-point order).
    size_t minimal_size() const;
    const std::vector<nb::object> &symbols() const;
    int32_t target(size_t state, size_t symbol) const;
    bool minimal_accepts(size_t state) const;
    // The states of D that state `state` of M stands for.
    void minimal_members(size_t state, std::vector<int32_t> &out) const;

    // The host form. When `held()`, first `full_determinise()` (the union and the full D
    // through the algebra; ValueError past the bound; the union's states and D are then
    // those), then `automaton(&block)` with the caller's blocks of the full D; otherwise
    // `automaton(nullptr)`. The result is a DFA whose containers are made when first reached,
    // the same object on every later call; `host_row(r)` is the state of it that state r of M
    // is. Runs host code (see above).
    void full_determinise();
    nb::object automaton(const std::vector<int32_t> *block);
    int32_t host_row(size_t state) const;
    bool host_made() const;  // `automaton` has made it

    void gc_visit(const std::function<void(nb::handle)> &f) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace TAVRIK_NS
