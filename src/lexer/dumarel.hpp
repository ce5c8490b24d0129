// The lexer core `Dumarel`: token automata registered per token type with a priority, one
// combined minimal complete DFA, and the scan step that cuts a text into `Token`s.
//
// C++ entry points for the other subsystems
// ------------------------------------------
// The regular-expression lexer and the rule-based lexers build on this class:
//   make_dumarel(symbol_function, ignore, check)   a new host Dumarel, checked as from host code
//   Dumarel::check_args(...) then init(...)   the constructor's checks, then its work
//   add_token(priority, type, automaton)   the unchecked registration (`_add_token`)
//   initialize() / load_text(text)          the C++ operations; `dumarel_initialize` and
//                                           `dumarel_load_text` reach host overrides
//   move_next() / current()                 the scan step and its token (`_move_next`,
//                                           `_current`); a subclass may override both
//   next_visible_token()                    what the `tokens` stream yields next
//   fields: text, line, column, position, current_token, enum_type, ignore, ...
//
// The combined automaton is held natively (automaton/combination.hpp): the scan walks tables
// made from its native form, and its host form (the DFA, its States, the ids that
// `_types_by_state` is keyed by, the fault State) is made when host code first asks for one of
// them (`show_dfa`). Until then the scan keeps where its walk stands itself; from then on it
// writes the walk's end state into the DFA after every step, as a walk over the DFA would
// leave it. The ignore automaton of a rule-based lexer, compiled by the lexer, is held the same
// way until `_ignore` hands it out; one given by host code is written into at every step.
//
// Host code calls back into a lexer from the symbol function (it may load a new text,
// register, re-initialize, look at or change the automata). The step therefore keeps no
// pointer into the scanning tables across that call and re-reads its fields afterwards.
//
// Mutations of the combined DFA or of the ignore DFA after `initialize` are noticed by
// `automaton_unchanged` (dumarel.cpp) before every scan step, and the scanning tables are
// then rebuilt from the automaton module's reading of their containers, so a scan never
// differs from walking the automata's transitions live.
#pragma once

#include "automaton/combination.hpp"
#include "common/ast.hpp"
#include "common/pyutil.hpp"
#include "lexer/scan_tables.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace TAVRIK_NS {

// What `automaton_unchanged` compares: the automaton the scanning tables were built from and
// its behaviour version at that time.
struct AutomatonStamp {
    nb::object automaton;
    uint64_t version = 0;
};

// The scanning tables of one automaton plus the host objects its rows stand for.
struct DfaTables {
    lex::ScanDfa scan;
    std::vector<nb::object> row_state;  // the State object of each row (empty: not made yet)
    std::vector<nb::object> bad_ids;    // target ids that name no state, for the walk's error
    std::vector<int32_t> bad_index;     // rows * columns -> index into bad_ids (only where bad)
    AutomatonStamp stamp;
    // Of the combined automaton only: the sink row (-1: none) and the type each row stands
    // for (null: an invalid lexeme).
    int32_t fault_row = -1;
    std::vector<nb::object> winner;
    std::vector<uint8_t> winner_valid;  // the winner is not INVALID_TOKEN

    void gc_visit(const std::function<void(nb::handle)> &f) const {
        for (auto &o : row_state) f(o);
        for (auto &o : bad_ids) f(o);
        for (auto &o : winner) f(o);
        f(stamp.automaton);
    }
};

// An automaton the scan walks and where its walk stands. While host code cannot reach the
// automaton (`shown` false) the walk is kept here; once it can, the walk is written into it.
struct Walked {
    nb::object automaton;               // null: not made yet (the combined automaton)
    bool shown = true;
    std::vector<nb::object> rows;       // shown: the State of each row of tables made before
    int32_t row = 0;                    // not shown: the walk's state and stuck flag
    bool stuck = false;
    uint64_t version = 0;               // shown: the version its tables describe

    void gc_visit(const std::function<void(nb::handle)> &f) const {
        f(automaton);
        for (auto &o : rows) f(o);
    }
};

// The combined automaton of one `initialize`, with what the scan needs of it.
struct Combined {
    Combination automaton;
    Walked walk;
    // Per state of the minimal automaton, the token types it accepts (indices into `types`,
    // in the order the reading found them); the fault state (-1: none).
    std::vector<std::vector<int32_t>> row_types;
    std::vector<nb::object> types;
    int32_t fault_row = -1;
    // Made with the host form.
    nb::object types_by_state;   // dict: state id -> set of token types
    nb::object fault_state;      // State or None
    bool showing = false;        // the host form is being made (host code may run meanwhile)

    void gc_visit(const std::function<void(nb::handle)> &f) const {
        automaton.gc_visit(f);
        walk.gc_visit(f);
        for (auto &o : types) f(o);
        f(types_by_state);
        f(fault_state);
    }
};

// The checked constructor arguments of a Dumarel.
struct DumarelArgs {
    nb::object symbol_function, ignore, enum_type;
    bool ignore_private = false;  // made by the lexer itself: host code has not seen it
};

struct Dumarel {
    // Fields in their documented order.
    nb::object text;                    // str (or None when a client loaded None)
    nb::object text_readed;             // str: the lexeme of the current step
    int64_t position = 0;               // index of the next unread character
    int64_t line = 0;
    int64_t column = 0;
    std::vector<nb::object> automatons;   // registered DFAs, each once, in registration order
    bool initialized = false;
    std::vector<std::pair<int32_t, nb::object>> priorities;  // (number, type), registration order
    std::vector<int32_t> priorities_sorted;
    bool priorities_sorted_set = false;
    nb::object symbol_function = nb::none();
    nb::object current_token = nb::none();
    nb::object ignore = nb::none();       // the ignore DFA
    nb::object enum_type = nb::none();    // from the symbol function's annotation, or None

    // Every registration counts up `registrations`; the combined automaton was built from the
    // registrations counted up to `built_from`. While they differ (a registration after
    // `initialize`, or one that host code made while `initialize` built), the next
    // `initialize` builds it again.
    uint64_t registrations = 0;
    uint64_t built_from = 0;
    // With the annotation check off: the enumeration of the first registered type, whose
    // INVALID_TOKEN invalid lexemes get.
    nb::object invalid_enum = nb::none();

    // The combined automaton (null before `initialize`) and the ignore automaton's walk.
    std::shared_ptr<Combined> combined;
    Walked ignore_walk;
    // The registered types in ascending order of their priority numbers (fixed by
    // `initialize`).
    std::vector<nb::object> types_by_priority;

    // Scanning tables, replaced (never changed in place) whenever the automata they copy
    // change; a step holds the ones it walks.
    std::shared_ptr<const DfaTables> dfa_tables, ignore_tables;
    bool ignore_native = false;           // the ignore DFA is walked through its tables
    nb::object invalid_member;            // INVALID_TOKEN of the enumeration (null: look up)
    // The row of `dfa_tables` a step decided its lexeme in, for `get_token`: -1 none (read
    // where the walk stands), `fallback_row` a character no automaton accepts.
    int32_t decided_row = -1;
    static constexpr int32_t fallback_row = -2;

    Dumarel() = default;
    virtual ~Dumarel() = default;
    Dumarel(Dumarel &&) = default;

    // The constructor's checks (after argument binding and the ignore automaton's type
    // test): the symbol function and its annotations; runs host code. Then `init` on the
    // constructed object, which cannot fail.
    static DumarelArgs check_args(nb::handle symbol_function, nb::handle ignore, bool check_annotation);
    void init(DumarelArgs &&args);

    // Virtual operations, in slot order (the token-type reading and the fault-state test of
    // the combined automaton are done natively by `initialize`).
    virtual nb::object get_token(nb::handle lexeme, int32_t line, int32_t column);
    virtual void add_token(int32_t priority, nb::handle type, nb::handle automaton);
    virtual nb::object get_symbol(nb::handle type, nb::handle lexeme);
    virtual bool move_next();
    virtual nb::object current();
    virtual void initialize();
    virtual void load_text(nb::handle text);

    // The host form of the combined automaton, made on first use (runs host code: naming
    // it may print the values of registered automata with equal identities). `initialize`
    // must have run.
    nb::object show_dfa();
    // The host form of one combined automaton (runs host code, see `show_dfa`).
    nb::object show_combined(std::shared_ptr<Combined> held);
    nb::object fault_state();                // the sink State, or None
    nb::object types_by_state();             // state id -> set of token types (the lexer's own)
    // The ignore automaton as host code gets it: its walk written into it.
    nb::object show_ignore();

    // The token the `tokens` stream yields next (lexemes the ignore automaton accepts in full
    // are skipped), or a null object at the end of the text. Steps through `move_next`.
    nb::object next_visible_token();

    // Garbage collection: every held host object (subclasses add theirs and call these).
    virtual void gc_visit(const std::function<void(nb::handle)> &f);
    virtual void gc_clear();

    // Internal pieces of the step and of initialize (all may run host code).
    void ensure_tables();
    std::shared_ptr<const DfaTables> ignore_tables_now();
    nb::handle invalid_token();
    // The registered type a State of the shown combined automaton stands for (its id looked
    // up in `types_by_state`), or null.
    nb::object choose_type(nb::handle state);
    // The type `get_token` gives the lexeme of the step (see `decided_row`).
    nb::object decide_type();
    // The scan step behind `move_next`. In a `tokens` stream (`stream`), a lexeme that the
    // ignore automaton accepts in full gets no Token object: nobody can see it before the
    // next step drops it. Returns whether a token (or such a skipped lexeme) was made;
    // `skipped` tells which.
    bool step(bool stream, bool &skipped);
};

// A new plain Dumarel, exactly as `Dumarel(symbol_function, ignore, check_annotation)` from
// host code (same checks and errors; runs host code: the annotation check).
nb::object make_dumarel(nb::handle symbol_function, nb::handle ignore, bool check_annotation = true);

// Dispatchers used by the library: exact library classes run the C++ operation, host
// subclasses reach their overrides (may run host code).
void dumarel_initialize(nb::handle lexer);
void dumarel_load_text(nb::handle lexer, nb::handle text);

// The C++ object of a lexer (an instance of Dumarel or of a subclass), else TypeError.
Dumarel &as_dumarel(nb::handle lexer);

// A new Token with its fields set directly (the arguments are what its constructor accepts,
// already checked); every token of the core and of the rule lexers is made here. Inline: it
// runs once per token of the scan step.
inline nb::object make_token(nb::handle text, nb::handle type, nb::handle symbol, int32_t line, int32_t column) {
    nb::object o = nb::inst_alloc(nb::handle((PyObject *) bound_type<Token>()));
    Token *t = new (nb::inst_ptr<Token>(o)) Token();
    nb::inst_mark_ready(o);
    t->symbol = nb::borrow(symbol);
    t->line = line;
    t->column = column;
    t->is_error = false;
    t->text = nb::borrow(text);
    t->type = nb::borrow(type);
    return o;
}

// A line or column as the signed 32-bit field of a Token: OverflowError past that range.
inline int32_t position_field(int64_t v) {
    if (v > INT32_MAX || v < INT32_MIN) raise(PyExc_OverflowError, "value too large to convert to int");
    return (int32_t) v;
}

// The text "INVALID_TOKEN", which the member INVALID_TOKEN of every token-type enumeration
// equals; made once for the process.
inline nb::handle invalid_text() {
    static PyObject *s = interned("INVALID_TOKEN");
    return s;
}

// A symbol function that a library module implements natively behind a host function.
// Once registered (for the life of the process), a lexer whose symbol function is `fn` calls
// `call` in its place while `intact(type, lexeme)` holds, i.e. while the host function would
// still do exactly what `call` does for these arguments; `call` returns a new reference, or
// null with the error set.
struct NativeSymbolFunction {
    PyObject *fn;
    bool (*intact)(const NativeSymbolFunction &self, PyObject *type, PyObject *lexeme);
    PyObject *(*call)(const NativeSymbolFunction &self, PyObject *type, PyObject *lexeme);
};
void register_native_symbol_function(const NativeSymbolFunction *native);

// The annotation check of a symbol function; returns the token-type enumeration of its
// first parameter (runs host code: signature introspection, annotation resolution).
nb::object read_symbol_function_enum(nb::handle function);

// Set by the module when it loads.
struct DumarelHandles {
    PyObject *dumarel_type = nullptr;
    PyObject *not_initialized = nullptr;       // LexerNotInitializedException
    PyObject *not_tokens_provided = nullptr;   // LexerNotTokensProvidedException
    PyObject *get_type_hints = nullptr;        // typing.get_type_hints
    PyObject *token_stream = nullptr;          // the generator function behind `tokens`
    // Set by the rule lexers' module: builds, in the storage of `self` (an instance not built
    // yet), the C++ object of its library class when that class derives from Dumarel, and
    // initialises it from `args` (taken only then); false when the class is Dumarel's own.
    bool (*construct_derived)(nb::handle self, DumarelArgs &args) = nullptr;
};
DumarelHandles &dumarel_handles();

}  // namespace TAVRIK_NS
