// The incremental shift-reduce parser: `Parser` (result, error and parse-tree state),
// `BottomUpParser` (table-driven steps, reductors, panic-mode recovery) and `ParseTreeNode`.
//
// C++ entry points for the other subsystems
// ------------------------------------------
// Parser construction:
//   nb::object make_bottom_up_parser(start_state, goto_table, action_table)
//       A new host `BottomUpParser` from plain tables: `start_state` a text such as "I0",
//       GOTO a dict {(state name, Symbol): state name}, ACTION a dict
//       {(state name, Symbol): (tag, payload)} whose tags are the plain texts of the
//       `BottomUpParserAction` members. Exactly what `BottomUpParser(...)` does from host
//       code, with the same errors.
//   nb::object make_bottom_up_parser(NativeParserTables &&tables)
//       The same parser from compact tables (state numbers, symbol and production indices),
//       without building host dicts: parsing, errors, messages and recovery behave exactly
//       as for the plain tables "I<n>" that the compact ones describe. Entries are SHIFT,
//       REDUCE (with a Production) or ACCEPT; a later entry for the same (state, symbol)
//       replaces an earlier one. Bad indices raise IndexError, a REDUCE payload that is not
//       a Production a TypeError. Such a parser keeps no host maps (recovery reads the
//       compact entries), so it is the faster choice for tables built in C++.
//   void parser_set_reductor(nb::handle parser, nb::handle production, nb::handle reductor)
//       The unchecked reductor registration (`_set_reductor`): no signature check.
// Drivers (the regular-language engine):
//   void parser_try_parse(nb::handle parser, nb::handle token)   one token (`_try_parse`)
//   void parser_reset(nb::handle parser)                          reaches host overrides
//   void parser_set_draw_parse_tree_flag(nb::handle parser, bool) reaches host overrides
//   Parser::parsed / Parser::ast                                  read directly
//
// A reductor runs inside the step: while it runs, the parser refuses `_try_parse` and
// `reset` on itself (RuntimeError), so a reductor cannot pull the stacks from under the
// step. The epsilon terminal is the empty word at any position of a body: a reduction pops
// one node per other body symbol and the reductor's window holds exactly those nodes, in
// order (an empty window for an empty body or one of epsilon terminals alone). The count is
// read once per production, when the tables are packed.
//
// Exact keys: table cells are found by state and symbol (the symbol's hash, then symbol
// equality), and reductors by the production (its hash, then production equality), so
// symbols or productions whose 32-bit hashes collide keep their own entries. The packed
// integer (state << 32 | symbol hash) is still what key errors carry.
//
// Zero-length reductions: the state such a reduction leaves on top depends only on the
// top state and the token, so a run of them on one token longer than the number of
// states never ends. The step stops such a run, drops what it pushed and treats the token
// as having no action there (a syntax error and panic-mode recovery).
#pragma once

#include "common/ast.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace TAVRIK_NS {

// ---------------------------------------------------------------------------------------------
// Parse-tree nodes
// ---------------------------------------------------------------------------------------------

struct ParseTreeNode {
    nb::object symbol = nb::none();     // a Symbol or None
    int32_t line = 0;
    int32_t column = 0;
    nb::object childrens = nb::none();  // the list given (leaves share one empty list), or None
};

// The one empty list that every leaf shares as its children (never modified).
nb::handle shared_empty_childrens();

// A new host ParseTreeNode holding the given objects (no checks, no copies).
nb::object make_parse_tree_node(nb::handle symbol, int32_t line, int32_t column, nb::handle childrens);

// ---------------------------------------------------------------------------------------------
// Parsers
// ---------------------------------------------------------------------------------------------

struct Parser {
    nb::object ast = nb::none();         // root of the last accepted input (no syntax error)
    bool parsed = false;                 // the accepting step was reached (until reset)
    bool draw_parse_tree = false;
    nb::object parse_tree = nb::none();  // root ParseTreeNode of the last accepted input
    std::vector<nb::object> parse_tree_nodes;  // unattached parse-tree nodes, oldest first
    nb::object errors;                   // host set of Error values
    bool syntax_error = false;           // a syntax error occurred since the last reset

    Parser();
    virtual ~Parser() = default;
    Parser(Parser &&) = default;

    // Feeds one Token (already known to be a Token). The base refuses (not implemented).
    virtual void try_parse(nb::handle token);
    // Returns to the start state. The base refuses (not implemented).
    virtual void reset();
    virtual void set_draw_parse_tree_flag(bool flag) { draw_parse_tree = flag; }

    virtual int traverse(visitproc visit, void *arg);
    virtual void clear_refs();
};

// What a step does for one (state, symbol) pair of the ACTION table, decided once when the
// tables are packed, so that the step's loop only tells the valid kinds apart.
enum class ActionKind : uint8_t {
    None,       // no entry, or an entry that is None or an empty tuple
    Shift,
    Reduce,     // arg: index into `productions`
    Accept,
    Other,      // a text tag that names no action: the token is consumed without effect
    Malformed,  // a tag that is not an exact text, or a REDUCE entry without a Production
                // payload (arg: index into `bad_entries`); raises the entry's error when reached
};

// Open-addressing map from packed (state number, symbol id) keys to the merged GOTO/ACTION
// cell. Symbol ids come from the parser's SymbolIndex, so distinct symbols never share a
// cell, whatever their 32-bit hashes.
class PackedTable {
public:
    struct Cell {
        uint64_t key = 0;
        int32_t target = 0;  // GOTO target state number, when has_target
        int32_t arg = 0;
        ActionKind kind = ActionKind::None;
        bool has_target = false;
        bool used = false;
    };

    void reserve(size_t n);
    Cell &insert(uint64_t key);
    const Cell *find(uint64_t key) const {
        if (cells_.empty()) return nullptr;
        size_t i = slot(key);
        for (;;) {
            const Cell &c = cells_[i];
            if (!c.used) return nullptr;
            if (c.key == key) return &c;
            i = (i + 1) & mask_;
        }
    }
    template <class F>
    void for_each(F &&f) const {
        for (const Cell &c : cells_)
            if (c.used) f(c);
    }
    void clear() {
        cells_.clear();
        size_ = 0;
        mask_ = 0;
        shift_ = 64;
    }

private:
    size_t slot(uint64_t key) const { return (size_t) ((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    void rehash(size_t capacity);

    std::vector<Cell> cells_;
    size_t size_ = 0;
    size_t mask_ = 0;
    int shift_ = 64;
};

// A packed key: the state in the high 32 bits, the low 32 bits' pattern of `low` (a symbol
// id inside the parser's table; the symbol's stored hash in the integer the host sees).
inline uint64_t pack_key(int32_t state, int32_t low) {
    return ((uint64_t) (uint32_t) state << 32) | (uint64_t) (uint32_t) low;
}
// The packed key of (state number, symbol hash) as the host's signed 64-bit integer: the
// key that key errors carry.
inline int64_t packed_as_int(int32_t state, int32_t symbol_hash) { return (int64_t) pack_key(state, symbol_hash); }

// The distinct symbols of a parser's tables, numbered in the order first met. A symbol is
// found by its stored hash, then by symbol equality (text and flags, compared in C++: no
// host code runs), so two symbols whose 32-bit hashes collide keep their own ids. The index
// holds a reference to each symbol, so a pointer match is an identity match.
class SymbolIndex {
public:
    // The id of a Symbol (already type-checked), added when absent.
    int32_t intern(nb::handle symbol);
    // The id of a symbol equal to `s` (whose host object is `obj`), -1 when absent.
    int32_t find(PyObject *obj, const Symbol &s) const {
        if (slots_.empty()) return -1;
        size_t i = slot(s.hash);
        for (;;) {
            const Slot &e = slots_[i];
            if (e.id < 0) return -1;
            if (e.obj == obj || (e.hash == s.hash && as_symbol(e.obj) == s)) return e.id;
            i = (i + 1) & mask_;
        }
    }
    int32_t hash(int32_t id) const { return as_symbol(symbols_[(size_t) id]).hash; }
    size_t size() const { return symbols_.size(); }
    template <class F>
    void for_each_object(F &&f) const {
        for (const nb::object &o : symbols_) f(o);
    }
    void clear() {
        slots_.clear();
        symbols_.clear();
        mask_ = 0;
    }

private:
    struct Slot {
        PyObject *obj = nullptr;
        int32_t hash = 0;
        int32_t id = -1;
    };
    size_t slot(int32_t hash) const { return (size_t) (((uint64_t) (uint32_t) hash * 0x9E3779B97F4A7C15ull) >> 32) & mask_; }
    void grow();

    std::vector<Slot> slots_;
    std::vector<nb::object> symbols_;  // by id
    size_t mask_ = 0;
};

// What a step needs of a production, read once when the tables are packed.
struct ProductionRec {
    nb::object production;  // the Production object of the table entry
    nb::object head;        // its head Symbol
    int32_t head_id = 0;    // the head's id in the parser's SymbolIndex
    int32_t head_hash = 0;
    int32_t length = 0;     // nodes popped by a reduction: body symbols other than the epsilon terminal
    int32_t slot = 0;       // index into BottomUpParser::reductors
};

// One entry of the ACTION table as recovery sees it.
struct RecoveryRec {
    int32_t state;
    bool shift;
    nb::object symbol;  // a terminal Symbol
};

// Compact tables for a parser built natively (see make_bottom_up_parser below).
struct NativeParserTables {
    int32_t start_state = 0;                 // the start state's number ("I0" -> 0)
    int32_t state_count = 0;                 // states numbered 0 .. state_count-1; 0: count them
    std::vector<nb::object> symbols;         // Symbol objects, referred to by index
    std::vector<nb::object> productions;     // Production objects, referred to by index
    struct Goto {
        int32_t state, symbol, target;
    };
    struct Action {
        int32_t state, symbol;
        ActionKind kind;  // Shift, Reduce or Accept
        int32_t production;  // index into `productions` for Reduce
    };
    std::vector<Goto> gotos;
    std::vector<Action> actions;
};

// A reductor that a library module implements natively behind a host function. Once
// registered (for the life of the process), a parser that holds `fn` as a reductor calls
// `call` in its place while `intact(fn)` holds, i.e. while the host function would still
// do exactly what `call` does; `call` returns a new reference, or null with the error set.
struct NativeReductor {
    PyObject *fn;
    bool (*intact)(const NativeReductor &self);
    PyObject *(*call)(const NativeReductor &self, PyObject *view);
};
void register_native_reductor(const NativeReductor *native);

struct BottomUpParser : Parser {
    nb::object goto_table = nb::none();    // the caller's maps, kept as given
    nb::object action_table = nb::none();
    nb::object start_state = nb::none();   // the start state's name
    int32_t start_number = 0;

    SymbolIndex symbols;                   // the tables' symbols, by id
    PackedTable table;                     // keyed by (state number, symbol id)
    int32_t state_count = 1;               // distinct state numbers of the tables
    std::vector<ProductionRec> productions;
    std::vector<nb::object> bad_entries;   // malformed ACTION entries, for their errors
    // Reductors by slot, one slot per distinct production (found by bucket, then by
    // production equality, so colliding productions keep their own reductors).
    std::vector<nb::object> reductors;     // by slot; a null object: no reductor
    std::vector<const NativeReductor *> native_reductors;  // by slot: the reductor's native form
    std::vector<nb::object> slot_productions;  // the production each slot was made for
    std::vector<int32_t> slot_next;        // next slot with the same bucket, -1 at the end
    std::unordered_map<uint64_t, int32_t> first_slot_by_hash;  // by runtime_production_bucket

    // Node stack: a host list (the view looks into it) that never shrinks; entries at and
    // above ast_top are dead leftovers, overwritten by later pushes.
    nb::object stack_ast;
    int32_t ast_top = 0;
    std::vector<int32_t> states;           // state stack; same discipline, live up to states_top
    int32_t states_top = 1;

    bool panic_mode = false;
    std::vector<nb::object> sync_symbols;  // the synchronisation set (distinct Symbols)

    // The states on the stack as recovery last counted them: `counted` copies
    // states[0..counted.size()) as it was then, `live_count` counts each state in it, and
    // states[0..counted_stable) has not changed since. Every operation that lowers
    // `states_top` lowers `counted_stable` with it, so a recount reads only what changed.
    std::vector<int32_t> counted;
    std::unordered_map<int32_t, int32_t> live_count;
    int32_t counted_stable = 0;
    void stack_lowered() {
        if (states_top < counted_stable) counted_stable = states_top < 0 ? 0 : states_top;
    }

    nb::object view;                       // the one ASTListView handed to reductors
    ASTListView *view_ptr = nullptr;
    int busy = 0;                          // a reductor of this parser is running

    // Built from compact tables: recovery reads these records instead of the plain map.
    bool native = false;
    std::vector<RecoveryRec> native_records;

    BottomUpParser() = default;
    BottomUpParser(BottomUpParser &&) = default;

    void try_parse(nb::handle token) override;
    void reset() override;
    virtual void start_recovery_mode(nb::handle symbol, int32_t line, int32_t column);
    virtual void end_recovery_mode(nb::handle symbol);
    virtual void set_reductor(nb::handle production, nb::handle reductor);

    int traverse(visitproc visit, void *arg) override;
    void clear_refs() override;

    // Internal helpers of the step.
    // The reductor slot of a Production (already type-checked), made when absent.
    int32_t reductor_slot(nb::handle production);
    void push_node(nb::handle node);
    void seat_start_state();
    std::vector<RecoveryRec> recovery_records() const;
};

// Builders (validate everything first; a failure leaves nothing behind).
void bottom_up_parser_init(BottomUpParser *self, nb::handle start_state, nb::handle goto_table,
                           nb::handle action_table);
nb::object make_bottom_up_parser(nb::handle start_state, nb::handle goto_table, nb::handle action_table);
nb::object make_bottom_up_parser(NativeParserTables &&tables);

// Dispatchers used by the library itself: exact library types run the C++ code, host
// subclasses reach their overrides of the host-visible operations.
void parser_reset(nb::handle parser);
void parser_set_draw_parse_tree_flag(nb::handle parser, bool flag);
void parser_try_parse(nb::handle parser, nb::handle token);
void parser_set_reductor(nb::handle parser, nb::handle production, nb::handle reductor);

// The checked registration behind parser[production] = reductor.
void parser_register_reductor(BottomUpParser &self, nb::handle production, nb::handle reductor);


// Raises ParsingException(msg).
[[noreturn]] void raise_parsing_exception(const char *msg);

// Set by the module when it loads.
struct RuntimeHandles {
    PyObject *parser_type = nullptr;          // Parser
    PyObject *bottom_up_type = nullptr;       // BottomUpParser
    PyObject *node_type = nullptr;            // ParseTreeNode
    PyObject *parsing_exception = nullptr;    // ParsingException
    PyObject *shift_text = nullptr;           // plain texts of the action members
    PyObject *reduce_text = nullptr;
    PyObject *accept_text = nullptr;
    PyObject *shift_member = nullptr;         // BottomUpParserAction.SHIFT
    PyObject *empty_childrens = nullptr;      // the shared empty list
};
RuntimeHandles &runtime_handles();

}  // namespace tavrik
