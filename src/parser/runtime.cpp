/*
 * Runs a table-driven shift-reduce parser one token at a time. Tables come either from host dicts
 * or from compact number tables, and both end in one packed hash table keyed by state number and
 * symbol id. try_parse reduces while the table says so, calling a reductor with a window onto the
 * node stack, then shifts or accepts. A missing action records a syntax error and starts panic
 * mode, in which tokens are dropped until one arrives that a state on the stack can shift. The
 * node and state stacks are logical: ast_top and states_top mark their ends, and entries above are
 * dead and get overwritten. The result and errors carry over between inputs until reset() is
 * called.
 */
#include "parser/runtime.hpp"

#include "analysis/error.hpp"
#include "parser/runtime_production.hpp"
#include "common/signature.hpp"

#include <algorithm>
#include <climits>
#include <unordered_set>

namespace TAVRIK_NS {

// A function-local static, so it exists from the first call on. Its fields are filled when the
// parser module is loaded and must not be used before.
RuntimeHandles &runtime_handles() {
    static RuntimeHandles h;
    return h;
}

nb::handle shared_empty_childrens() { return runtime_handles().empty_childrens; }

// The collector may see the object as soon as it is allocated; node_traverse skips it until it is
// marked ready, which is why that comes last, after all fields are set.
nb::object make_parse_tree_node(nb::handle symbol, int32_t line, int32_t column, nb::handle childrens) {
    nb::object obj = nb::inst_alloc(nb::handle(runtime_handles().node_type));
    auto *n = nb::inst_ptr<ParseTreeNode>(obj);
    new (n) ParseTreeNode();
    n->symbol = nb::borrow(symbol);
    n->line = line;
    n->column = column;
    n->childrens = nb::borrow(childrens);
    nb::inst_mark_ready(obj);
    return obj;
}

// Sets the host error and throws the C++ exception that carries it, so this never returns.
void raise_parsing_exception(const char *msg) {
    nb::str text(msg);
    PyErr_SetObject(runtime_handles().parsing_exception, text.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------------------------

Parser::Parser() {
    // The set is created at once and lasts as long as the parser: reset() empties it and never
    // replaces it, so other code can use it without a null test.
    errors = nb::steal(PySet_New(nullptr));
    if (!errors.ptr()) raise_current();
}

// The base has no tables, so feeding it a token raises NotImplementedError, as reset() below does.
void Parser::try_parse(nb::handle) { raise_empty(PyExc_NotImplementedError); }

void Parser::reset() { raise_empty(PyExc_NotImplementedError); }

// Py_VISIT skips null pointers and returns at once when the visitor gives a nonzero result, so the
// final 0 means that everything was visited.
int Parser::traverse(visitproc visit, void *arg) {
    Py_VISIT(ast.ptr());
    Py_VISIT(parse_tree.ptr());
    Py_VISIT(errors.ptr());
    for (auto &n : parse_tree_nodes) Py_VISIT(n.ptr());
    return 0;
}

void Parser::clear_refs() {
    ast = nb::none();
    parse_tree = nb::none();
    parse_tree_nodes.clear();
    // The set is emptied but kept, so the `errors` property still works on a cleared parser.
    if (errors.ptr()) PySet_Clear(errors.ptr());
}

// ---------------------------------------------------------------------------------------------
// Packed table
// ---------------------------------------------------------------------------------------------

void PackedTable::rehash(size_t capacity) {
    // Open addressing with linear probing. `capacity` must be a power of two, because the mask
    // wraps the probe; 16 cells give mask 15, 4 bits and a shift of 60. Every used cell is placed
    // again, since its slot depends on the shift.
    std::vector<Cell> old;
    old.swap(cells_);
    cells_.assign(capacity, Cell{});
    mask_ = capacity - 1;
    int bits = 0;
    while (((size_t) 1 << bits) < capacity) ++bits;
    shift_ = 64 - bits;
    for (const Cell &c : old) {
        if (!c.used) continue;
        size_t i = slot(c.key);
        while (cells_[i].used) i = (i + 1) & mask_;
        cells_[i] = c;
    }
}

void PackedTable::reserve(size_t n) {
    // Leaves at least half of the cells free for n keys: n = 20 needs 40, so 16 doubles to 64. The
    // table never shrinks here.
    size_t cap = 16;
    while (cap < 2 * n) cap <<= 1;
    if (cap > cells_.size()) rehash(cap);
}

// Finds the cell of `key` or adds one. The returned reference is valid only until the next insert
// or reserve, either of which may move all cells.
PackedTable::Cell &PackedTable::insert(uint64_t key) {
    // Growing before the search guarantees a free cell, without which the probe for an absent key
    // wouldn't end. With 16 cells, the call made when 8 are in use doubles the table to 32.
    if (cells_.empty() || 2 * (size_ + 1) > cells_.size()) rehash(std::max<size_t>(16, cells_.size() * 2));
    size_t i = slot(key);
    while (cells_[i].used) {
        // A known key gives back its existing cell. That is how a GOTO target and an ACTION entry
        // for the same state and symbol come to share one cell.
        if (cells_[i].key == key) return cells_[i];
        i = (i + 1) & mask_;
    }
    cells_[i].used = true;
    cells_[i].key = key;
    ++size_;
    return cells_[i];
}

// ---------------------------------------------------------------------------------------------
// Symbol index
// ---------------------------------------------------------------------------------------------

void SymbolIndex::grow() {
    // Slots are rebuilt from the symbol list, so ids, which are positions in that list, survive
    // growth; packed keys that contain them stay valid.
    size_t cap = slots_.empty() ? 16 : slots_.size() * 2;
    slots_.assign(cap, Slot{});
    mask_ = cap - 1;
    for (size_t id = 0; id < symbols_.size(); ++id) {
        PyObject *obj = symbols_[id].ptr();
        int32_t h = as_symbol(obj).hash;
        size_t i = slot(h);
        while (slots_[i].id >= 0) i = (i + 1) & mask_;
        slots_[i] = Slot{obj, h, (int32_t) id};
    }
}

// Returns the id of an equal symbol already known, or assigns the next one. The index holds a
// reference to the first object seen for each symbol, which keeps the raw pointers in the slots
// valid.
int32_t SymbolIndex::intern(nb::handle symbol) {
    const Symbol &s = as_symbol(symbol);
    int32_t id = find(symbol.ptr(), s);
    if (id >= 0) return id;
    if (2 * (symbols_.size() + 1) > slots_.size()) {
        // The symbol is added before growing, so grow() seats it together with the others and no
        // separate insertion follows. The very first symbol takes this path too: 2 > 0 slots.
        symbols_.push_back(nb::borrow(symbol));
        grow();
        return (int32_t) symbols_.size() - 1;
    }
    id = (int32_t) symbols_.size();
    symbols_.push_back(nb::borrow(symbol));
    size_t i = slot(s.hash);
    while (slots_[i].id >= 0) i = (i + 1) & mask_;
    slots_[i] = Slot{symbol.ptr(), s.hash, id};
    return id;
}

// ---------------------------------------------------------------------------------------------
// Reading plain tables
// ---------------------------------------------------------------------------------------------
namespace {

// The number of a state name: the text after its first character, read as the host's
// int() reads a decimal text (value error otherwise).
nb::object name_number(nb::handle name) {
    // The first character is skipped without being looked at: "I12" gives 12. An empty name or a
    // lone "I" leaves an empty text, which raises ValueError.
    Py_ssize_t len = PyUnicode_GET_LENGTH(name.ptr());
    nb::object rest = nb::steal(PyUnicode_Substring(name.ptr(), 1, len < 1 ? 1 : len));
    if (!rest.ptr()) raise_current();
    nb::object num = nb::steal(PyLong_FromUnicodeObject(rest.ptr(), 10));
    if (!num.ptr()) raise_current();
    return num;
}

// The state number of a state name; the overflow error when it does not fit 32 bits.
int32_t state_number(nb::handle name) { return int_to_int32(name_number(name)); }

// Unpacks a table key (state name, Symbol), checking it as construction does.
void unpack_key(nb::handle key, nb::handle &name, nb::handle &symbol) {
    // Both results are borrowed from the key tuple, so they are valid only while the caller holds
    // it. The symbol isn't checked here; callers do that after reading the number, which fixes
    // which error a doubly wrong key gives.
    if (!PyTuple_CheckExact(key.ptr())) raise_expected("tuple", key);
    Py_ssize_t n = PyTuple_GET_SIZE(key.ptr());
    if (n < 2)
        raise_value("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) raise_value("too many values to unpack (expected 2)");
    name = PyTuple_GET_ITEM(key.ptr(), 0);
    symbol = PyTuple_GET_ITEM(key.ptr(), 1);
    if (!PyUnicode_CheckExact(name.ptr())) raise_expected("str", name);
}

void check_symbol(nb::handle symbol) {
    if (!is_symbol(symbol)) raise_cannot_convert(symbol, symbol_type());
}

bool text_equals(PyObject *a, PyObject *b) { return PyUnicode_Compare(a, b) == 0 && !PyErr_Occurred(); }

// Whether a plain ACTION entry is a SHIFT entry, as recovery tests it: None and the empty
// tuple are no action; a tag is compared with the SHIFT member by equality.
bool entry_is_shift(nb::handle entry) {
    if (entry.is_none()) return false;
    if (!PyTuple_CheckExact(entry.ptr())) raise_expected("tuple", entry);
    if (PyTuple_GET_SIZE(entry.ptr()) == 0) return false;
    PyObject *tag = PyTuple_GET_ITEM(entry.ptr(), 0);
    if (PyUnicode_CheckExact(tag)) return text_equals(tag, runtime_handles().shift_text);
    // Comparing with a tag that isn't a plain str can run host code, so the entry is held while it
    // runs.
    nb::object keep = nb::borrow(entry);
    int r = PyObject_RichCompareBool(tag, runtime_handles().shift_member, Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

// Returns a list of (key, value) pairs, a snapshot that stays complete if host code changes the
// dict while it is read.
nb::list dict_items(nb::handle table) {
    if (!PyDict_Check(table.ptr())) raise_type(std::string("'") + Py_TYPE(table.ptr())->tp_name + "' object is not iterable");
    return nb::steal<nb::list>(PyDict_Items(table.ptr()));
}

nb::object new_view(nb::handle data) {
    // The view refers to the node list itself, not to a copy, so later writes to the list are
    // visible through it.
    nb::object v = nb::inst_alloc(nb::handle((PyObject *) bound_type<ASTListView>()));
    auto *p = nb::inst_ptr<ASTListView>(v);
    new (p) ASTListView();
    p->data = nb::borrow(data);
    nb::inst_mark_ready(v);
    return v;
}

// Sets up the stacks and the view of a parser whose tables are in place.
void init_stacks(BottomUpParser &b) {
    // The stacks start with no node and one state, the start state, which has no node of its own.
    // That is why the state stack is normally one longer than the node stack.
    b.stack_ast = nb::steal(PyList_New(0));
    if (!b.stack_ast.ptr()) raise_current();
    b.ast_top = 0;
    b.states.assign(1, b.start_number);
    b.states_top = 1;
    b.counted_stable = 0;
    // A single view serves all reductions; try_parse moves its window before each call. A reductor
    // that keeps the view will therefore see it change at the next reduction.
    b.view = new_view(b.stack_ast);
    b.view_ptr = nb::inst_ptr<ASTListView>(b.view);
}

// Gives a production object its record number. `index` goes by object address, while the reductor
// slot goes by equality: two equal production objects get two records that share one slot, so
// registering a reductor for one serves both.
int32_t intern_production(BottomUpParser &b, std::unordered_map<PyObject *, int32_t> &index, nb::handle p) {
    auto it = index.find(p.ptr());
    if (it != index.end()) return it->second;
    ProductionFacts f = runtime_read_production(p);
    ProductionRec r;
    // The strong reference also keeps the address used as key in `index` from being reused by
    // another object during construction.
    r.production = nb::borrow(p);
    r.head = f.head;
    r.head_id = b.symbols.intern(f.head);
    r.head_hash = f.head_hash;
    r.length = f.length;
    r.slot = b.reductor_slot(p);
    int32_t idx = (int32_t) b.productions.size();
    b.productions.push_back(std::move(r));
    index.emplace(p.ptr(), idx);
    return idx;
}

// Malformed entries are stored instead of rejected, so a table that contains one can still be
// built and the error appears only when parsing reaches the entry.
int32_t keep_bad(BottomUpParser &b, nb::handle entry) {
    b.bad_entries.push_back(nb::borrow(entry));
    return (int32_t) b.bad_entries.size() - 1;
}

// Classifies one ACTION entry into its cell.
void classify_entry(BottomUpParser &b, std::unordered_map<PyObject *, int32_t> &index, PackedTable::Cell &c,
                    nb::handle entry) {
    // The caller has already made sure that the entry is None or an exact tuple. The meaning of
    // `arg` depends on the kind: a record number for Reduce, a position in bad_entries for
    // Malformed, otherwise 0.
    const RuntimeHandles &h = runtime_handles();
    c.arg = 0;
    if (entry.is_none() || PyTuple_GET_SIZE(entry.ptr()) == 0) {
        c.kind = ActionKind::None;
        return;
    }
    PyObject *tag = PyTuple_GET_ITEM(entry.ptr(), 0);
    if (!PyUnicode_CheckExact(tag)) {
        c.kind = ActionKind::Malformed;
        c.arg = keep_bad(b, entry);
    } else if (text_equals(tag, h.shift_text)) {
        c.kind = ActionKind::Shift;
    } else if (text_equals(tag, h.reduce_text)) {
        // A REDUCE entry needs a production as its second element; raise_malformed later tells a
        // missing one from one of the wrong type.
        if (PyTuple_GET_SIZE(entry.ptr()) < 2 || !runtime_is_production(PyTuple_GET_ITEM(entry.ptr(), 1))) {
            c.kind = ActionKind::Malformed;
            c.arg = keep_bad(b, entry);
        } else {
            c.kind = ActionKind::Reduce;
            c.arg = intern_production(b, index, PyTuple_GET_ITEM(entry.ptr(), 1));
        }
    } else if (text_equals(tag, h.accept_text)) {
        c.kind = ActionKind::Accept;
    } else {
        // An unknown text is still an action, unlike None: it doesn't start recovery, and the
        // token is consumed without effect.
        c.kind = ActionKind::Other;
    }
}

// The number of distinct states the packed tables name (keys, GOTO targets and the start
// state): a run of zero-length reductions on one token longer than this revisits a state.
int32_t count_states(const PackedTable &t, int32_t start) {
    std::unordered_set<int32_t> seen{start};
    t.for_each([&](const PackedTable::Cell &c) {
        // The upper half of a packed key is the state number. With start state 0, keys in states 0
        // and 1 and a target 2, the set is {0, 1, 2} and the result 3.
        seen.insert((int32_t) (uint32_t) (c.key >> 32));
        if (c.has_target) seen.insert(c.target);
    });
    return (int32_t) seen.size();
}

}  // namespace

// Finds the slot of an equal production or makes one. Slots in the same hash bucket form a chain
// through slot_next, newest first: if slots 0 and 3 share a bucket, the map gives 3, slot_next[3]
// is 0 and slot_next[0] is -1.
int32_t BottomUpParser::reductor_slot(nb::handle production) {
    const uint64_t bucket = runtime_production_bucket(production);
    auto [it, added] = first_slot_by_hash.try_emplace(bucket, -1);
    for (int32_t s = it->second; s >= 0; s = slot_next[(size_t) s])
        if (runtime_productions_equal(slot_productions[(size_t) s], production)) return s;
    int32_t slot = (int32_t) reductors.size();
    // Four vectors are indexed by slot and have to grow together. The reductor stays null until
    // set_reductor fills it, and a reduction that finds it null raises KeyError.
    reductors.emplace_back();
    native_reductors.push_back(nullptr);
    slot_productions.push_back(nb::borrow(production));
    slot_next.push_back(it->second);
    it->second = slot;
    return slot;
}

void bottom_up_parser_init(BottomUpParser *self, nb::handle start_state, nb::handle goto_table,
                           nb::handle action_table) {
    check_str(start_state, "start_state");
    check_dict(goto_table, "goto_table", true);
    check_dict(action_table, "action_table", true);

    // Everything is built in a local object, so an error in any entry leaves `self` unconstructed.
    BottomUpParser b;
    b.goto_table = nb::borrow(goto_table);
    b.action_table = nb::borrow(action_table);

    // The maps are read from snapshots: reading a production may run host code.
    nb::list gotos = dict_items(goto_table);
    nb::list actions = dict_items(action_table);
    // Room for all keys at once, so filling the table causes no further growth; keys found in both
    // dicts only make it roomier than needed.
    b.table.reserve((size_t) (PyList_GET_SIZE(gotos.ptr()) + PyList_GET_SIZE(actions.ptr())));

    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(gotos.ptr()); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(gotos.ptr(), i);
        nb::handle name, symbol;
        unpack_key(PyTuple_GET_ITEM(item, 0), name, symbol);
        // The order of checks decides which error is raised: first a name that isn't a number,
        // then a key that holds no Symbol, last a number that doesn't fit 32 bits.
        nb::object number = name_number(name);
        check_symbol(symbol);
        int32_t state = int_to_int32(number);
        nb::handle value = PyTuple_GET_ITEM(item, 1);
        if (!PyUnicode_CheckExact(value.ptr())) raise_expected("str", value);
        int32_t target = state_number(value);
        PackedTable::Cell &c = b.table.insert(pack_key(state, b.symbols.intern(symbol)));
        c.target = target;
        c.has_target = true;
    }

    // Shared by all ACTION entries, so a production object used in many states is read only once.
    std::unordered_map<PyObject *, int32_t> index;
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(actions.ptr()); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(actions.ptr(), i);
        nb::handle name, symbol;
        unpack_key(PyTuple_GET_ITEM(item, 0), name, symbol);
        nb::object number = name_number(name);
        check_symbol(symbol);
        int32_t state = int_to_int32(number);
        nb::handle entry = PyTuple_GET_ITEM(item, 1);
        if (!entry.is_none() && !PyTuple_CheckExact(entry.ptr())) raise_expected("tuple", entry);
        uint64_t key = pack_key(state, b.symbols.intern(symbol));
        // Classifying may add records (and so move cells): look the cell up afterwards.
        PackedTable::Cell cell;
        classify_entry(b, index, cell, entry);
        PackedTable::Cell &c = b.table.insert(key);
        // Only the action half of the cell is written; a target stored by the GOTO loop stays.
        c.kind = cell.kind;
        c.arg = cell.arg;
    }

    b.start_state = nb::borrow(start_state);
    // The start state's name is read after the tables, so a fault in a table entry is reported
    // before one in this name.
    b.start_number = state_number(start_state);
    // This is the limit for runs of zero-length reductions in try_parse, so it needs the finished
    // table.
    b.state_count = count_states(b.table, b.start_number);
    init_stacks(b);
    // The only write to the instance. Moving keeps view_ptr valid, because it points into the view
    // object on the heap and not into `b`.
    new (self) BottomUpParser(std::move(b));
}

// The instance is marked ready only after construction succeeded; if an entry raises, the object
// is released without its C++ members being touched.
nb::object make_bottom_up_parser(nb::handle start_state, nb::handle goto_table, nb::handle action_table) {
    nb::object obj = nb::inst_alloc(nb::handle(runtime_handles().bottom_up_type));
    bottom_up_parser_init(nb::inst_ptr<BottomUpParser>(obj), start_state, goto_table, action_table);
    nb::inst_mark_ready(obj);
    return obj;
}

nb::object make_bottom_up_parser(NativeParserTables &&t) {
    BottomUpParser b;
    b.native = true;
    // Table symbol index -> id in the parser's symbol index.
    std::vector<int32_t> ids(t.symbols.size(), -1);
    // Symbols get their ids on first use and the result is cached in `ids`. A symbol without any
    // entry is never interned, so a token that carries it finds no id and counts as having no
    // action.
    auto symbol_id = [&](int32_t i) -> int32_t {
        if (i < 0 || (size_t) i >= t.symbols.size()) raise(PyExc_IndexError, "symbol index out of range");
        int32_t &id = ids[(size_t) i];
        if (id < 0) {
            nb::handle s = t.symbols[(size_t) i];
            check_symbol(s);
            id = b.symbols.intern(s);
        }
        return id;
    };
    b.table.reserve(t.gotos.size() + t.actions.size());
    for (const auto &g : t.gotos) {
        // GOTO targets and actions are stored as in the plain case: one cell per state and symbol.
        // When a key comes twice, the later entry overwrites the earlier one.
        PackedTable::Cell &c = b.table.insert(pack_key(g.state, symbol_id(g.symbol)));
        c.target = g.target;
        c.has_target = true;
    }
    std::unordered_map<PyObject *, int32_t> index;
    for (const auto &a : t.actions) {
        uint64_t key = pack_key(a.state, symbol_id(a.symbol));
        int32_t arg = 0;
        if (a.kind == ActionKind::Reduce) {
            if (a.production < 0 || (size_t) a.production >= t.productions.size())
                raise(PyExc_IndexError, "production index out of range");
            // The type is checked here because the record reader is about to treat the object as a
            // production.
            nb::handle p = t.productions[(size_t) a.production];
            if (!runtime_is_production(p)) raise_cannot_convert(p, runtime_production_type());
            arg = intern_production(b, index, p);
        } else if (a.kind != ActionKind::Shift && a.kind != ActionKind::Accept) {
            raise_value("compact tables hold SHIFT, REDUCE and ACCEPT entries only");
        }
        PackedTable::Cell &c = b.table.insert(key);
        c.kind = a.kind;
        c.arg = arg;
    }
    // Recovery sees the final entry of each key, as it would in the plain map.
    {
        // Keys in the order of their first entry, so that the records follow the table; the
        // last entry of each key found through a flat open-addressing map (a packed key is
        // never all ones: states and ids are not negative).
        constexpr uint64_t free_key = ~(uint64_t) 0;
        // The capacity is a power of two of at least twice the number of actions, and `bits` is
        // its logarithm: 20 actions give 64 slots and 6 bits.
        size_t cap = 16;
        int bits = 4;
        while (cap < 2 * t.actions.size()) cap <<= 1, ++bits;
        std::vector<uint64_t> slot_key(cap, free_key);
        std::vector<uint32_t> slot_last(cap), first_slots;
        first_slots.reserve(t.actions.size());
        for (size_t i = 0; i < t.actions.size(); ++i) {
            const auto &a = t.actions[i];
            // `ids` can be read directly, since the loop above has already given each action's
            // symbol an id.
            uint64_t key = pack_key(a.state, ids[(size_t) a.symbol]);
            size_t j = (size_t) ((key * 0x9E3779B97F4A7C15ull) >> (64 - bits));  // the product's high bits
            while (slot_key[j] != free_key && slot_key[j] != key) j = (j + 1) & (cap - 1);
            if (slot_key[j] == free_key) {
                slot_key[j] = key;
                first_slots.push_back((uint32_t) j);
            }
            // Overwritten at each repeat, so the last entry wins. For (0, a, Reduce), (0, b,
            // Shift), (0, a, Shift) the records are (0, a) then (0, b), and both are shifts.
            slot_last[j] = (uint32_t) i;
        }
        b.native_records.reserve(first_slots.size());
        for (uint32_t j : first_slots) {
            const auto &a = t.actions[slot_last[j]];
            nb::handle s = t.symbols[(size_t) a.symbol];
            // Tokens carry terminals, so only those can be expected or used to resume; SHIFT
            // entries under nonterminals stay in the table, where reductions read them.
            if (as_symbol(s).terminal)
                b.native_records.push_back({a.state, a.kind == ActionKind::Shift, nb::borrow(s)});
        }
    }
    b.start_number = t.start_state;
    b.start_state = nb::str(("I" + std::to_string(t.start_state)).c_str());
    // A count supplied by the table builder is used as given; zero or less means it has to be
    // counted here.
    b.state_count = t.state_count > 0 ? t.state_count : count_states(b.table, b.start_number);
    init_stacks(b);

    nb::object obj = nb::inst_alloc(nb::handle(runtime_handles().bottom_up_type));
    new (nb::inst_ptr<BottomUpParser>(obj)) BottomUpParser(std::move(b));
    nb::inst_mark_ready(obj);
    return obj;
}

// ---------------------------------------------------------------------------------------------
// The step
// ---------------------------------------------------------------------------------------------
namespace {

// Counts the steps in progress. The destructor lowers the count on each way out, including an
// exception from a reductor, so a failed step doesn't leave the parser locked.
struct BusyGuard {
    int &count;
    explicit BusyGuard(int &c) : count(c) { ++count; }
    ~BusyGuard() { --count; }
};

// Stops a reductor from feeding or resetting the very parser that called it, which would move the
// stacks under the running step. Another parser is not affected.
void refuse_while_busy(const BottomUpParser &p) {
    if (p.busy) raise(PyExc_RuntimeError, "the parser is busy with a token");
}

// An absent cell and one without an action count alike. A cell can exist without an action when
// only GOTO names its key.
bool no_action(const PackedTable::Cell *c) { return !c || c->kind == ActionKind::None; }

// The error of a malformed entry reached as the action of a token: the tag's type error,
// or for a REDUCE entry the missing payload's index error or the payload's type error.
[[noreturn]] void raise_malformed(const BottomUpParser &p, const PackedTable::Cell &c) {
    nb::handle entry = p.bad_entries[(size_t) c.arg];
    PyObject *tag = PyTuple_GET_ITEM(entry.ptr(), 0);
    if (!PyUnicode_CheckExact(tag)) raise_expected("str", tag);
    if (PyTuple_GET_SIZE(entry.ptr()) < 2) raise(PyExc_IndexError, "tuple index out of range");
    raise_cannot_convert(PyTuple_GET_ITEM(entry.ptr(), 1), runtime_production_type());
}

// A malformed entry reached under a reduced head: only its tag is read there (whether it is
// SHIFT), so a tag that is not a text raises and a malformed REDUCE entry is just not SHIFT.
void check_head_entry(const BottomUpParser &p, const PackedTable::Cell &c) {
    nb::handle entry = p.bad_entries[(size_t) c.arg];
    PyObject *tag = PyTuple_GET_ITEM(entry.ptr(), 0);
    if (!PyUnicode_CheckExact(tag)) raise_expected("str", tag);
}

[[noreturn]] void raise_key(int64_t key) {
    nb::object k = nb::steal(PyLong_FromLongLong(key));
    raise_obj(PyExc_KeyError, k);
}

// Compares by symbol equality and not by object, since a token may carry a different object for
// the same symbol. The list holds each symbol once, so a linear search does.
bool sync_contains(const BottomUpParser &p, const Symbol &s) {
    for (const auto &m : p.sync_symbols)
        if (as_symbol(m) == s) return true;
    return false;
}

void add_unique(std::vector<nb::object> &out, nb::handle symbol) {
    const Symbol &s = as_symbol(symbol);
    for (const auto &m : out)
        if (as_symbol(m) == s) return;
    out.push_back(nb::borrow(symbol));
}

// The head of a production record (a strong reference), read again after host code ran.
nb::object production_head(const BottomUpParser &p, int32_t arg) {
    // Host code may have run since the record number was read, so the range is tested again before
    // the record is used.
    if ((size_t) arg >= p.productions.size()) raise(PyExc_RuntimeError, "the parser was cleared during a step");
    return p.productions[(size_t) arg].head;
}

// The errors of an ErrorAST that a reductor returned, added to the parser's errors. Runs
// host code (iteration, hashing).
[[gnu::noinline]] void absorb_errors(BottomUpParser &p, AST *node) {
    // A node flagged as an error but of another kind leaves None here, and iterating None raises
    // TypeError.
    nb::object set = node->kind == NodeKind::Error ? static_cast<ErrorAST *>(node)->errors : nb::none();
    nb::object it = nb::steal(PyObject_GetIter(set.ptr()));
    if (!it.ptr()) raise_current();
    while (PyObject *e = PyIter_Next(it.ptr())) {
        // PySet_Add takes its own reference, so the iterator's is dropped whether or not the add
        // succeeded.
        int r = PySet_Add(p.errors.ptr(), e);
        Py_DECREF(e);
        if (r < 0) raise_current();
    }
    if (PyErr_Occurred()) raise_current();
}

// The parse-tree node of a reduction: the last `len` unattached nodes become its children.
[[gnu::noinline]] void draw_reduction(BottomUpParser &p, int32_t arg, int32_t len, const AST *node) {
    nb::object head = production_head(p, arg);
    auto &nodes = p.parse_tree_nodes;
    // With nodes [a, b, c] and len 2, b and c become the children and the list ends as [a,
    // parent]. The minimum covers a list shorter than the right-hand side, which can happen when
    // drawing was turned on in the middle of an input.
    size_t take = std::min((size_t) len, nodes.size());
    size_t from = nodes.size() - take;
    nb::object children = nb::steal(PyList_New((Py_ssize_t) take));
    if (!children.ptr()) raise_current();
    for (size_t i = 0; i < take; ++i)
        PyList_SET_ITEM(children.ptr(), (Py_ssize_t) i, nodes[from + i].inc_ref().ptr());
    // The parent takes its line and column from the node the reductor returned. It is made before
    // the list is shortened, so a failure here loses no node.
    nb::object parent = make_parse_tree_node(head, node->line, node->column, children);
    nodes.resize(from);
    nodes.push_back(std::move(parent));
}

[[gnu::noinline]] void draw_leaf(BottomUpParser &p, nb::handle symbol, int32_t line, int32_t column) {
    p.parse_tree_nodes.push_back(make_parse_tree_node(symbol, line, column, shared_empty_childrens()));
}

}  // namespace

// Writes over a dead entry when there is one, otherwise appends, so the list grows only to the
// greatest depth reached.
void BottomUpParser::push_node(nb::handle node) {
    PyObject *list = stack_ast.ptr();
    if (ast_top < PyList_GET_SIZE(list)) {
        PyObject *old = PyList_GET_ITEM(list, ast_top);
        PyList_SET_ITEM(list, ast_top, Py_NewRef(node.ptr()));
        ++ast_top;
        // The old entry is released last: that may run host code, which must find the slot and
        // ast_top already consistent.
        Py_DECREF(old);
    } else {
        if (PyList_Append(list, node.ptr()) < 0) raise_current();
        ++ast_top;
    }
}

// Restores the bottom of the state stack after recovery has popped everything. No counted state is
// trusted afterwards, so the next error recounts from the bottom.
void BottomUpParser::seat_start_state() {
    if (states.empty()) states.push_back(start_number);
    states[0] = start_number;
    states_top = 1;
    counted_stable = 0;
    ast_top = 0;
}

void BottomUpParser::try_parse(nb::handle token) {
    refuse_while_busy(*this);
    // Acceptance is final until reset(): each later token raises and changes nothing. The test
    // stands before the guard, so `busy` isn't touched.
    if (parsed) raise_value("EOF token already readed");
    BusyGuard guard(busy);

    AST *tok = ptr<AST>(token);
    // A reductor could change or drop the token, so its symbol, hash and position are read once
    // here and not again.
    nb::object tsym = tok->symbol;  // a strong reference for the whole step
    if (!is_symbol(tsym)) raise_cannot_convert(tsym, symbol_type());
    const Symbol &ts = as_symbol(tsym);
    const int32_t h = ts.hash;
    const int32_t tline = tok->line, tcolumn = tok->column;

    if (panic_mode) {
        // In panic mode a token outside the sync set is dropped without a new error. One inside it
        // ends recovery and is then parsed as usual from the state recovery stopped at.
        if (!sync_contains(*this, ts)) return;
        end_recovery_mode(tsym);
    }
    // Recovery can leave the state stack empty; the lookups below read its top and need at least
    // one state.
    if (states_top == 0) seat_start_state();

    auto push_state = [&](int32_t s) {
        if ((size_t) states_top < states.size()) states[(size_t) states_top] = s;
        else states.push_back(s);
        ++states_top;
    };

    // A symbol the tables do not hold has no action anywhere.
    const int32_t tid = symbols.find(tsym.ptr(), ts);
    int32_t state = states[(size_t) states_top - 1];
    const PackedTable::Cell *c = tid >= 0 ? table.find(pack_key(state, tid)) : nullptr;
    if (no_action(c)) {
        // An error doesn't raise: it is recorded, and the token is used up.
        start_recovery_mode(tsym, tline, tcolumn);
        return;
    }

    // Zero-length reductions in a row on this token. The state such a reduction leaves on
    // top depends only on the top state and the token, so a run longer than the number of
    // states has revisited a state and would never end.
    int32_t empty_run = 0;
    while (c->kind == ActionKind::Reduce) {
        // Only scalars are kept across the reductor call; the record is read again by index.
        const int32_t arg = c->arg;
        const ProductionRec &rec = productions[(size_t) arg];
        const int32_t len = rec.length;
        const int32_t head_id = rec.head_id;
        const int32_t head_hash = rec.head_hash;
        const int32_t slot = rec.slot;
        // The state test is strict because one state must remain below the popped ones to look up
        // where to go next: length 3 needs at least 3 nodes and 4 states.
        if (len > ast_top || len >= states_top)
            raise_value("a reduction needs more nodes than the parser's stack holds");

        // The window covers the top `len` nodes in order, leftmost first. With 5 nodes and length
        // 2 it is positions 3 to 5, end excluded; with length 0 it is empty.
        view_ptr->start = ast_top - len;
        view_ptr->end = ast_top;
        PyObject *reductor = reductors[(size_t) slot].ptr();
        // The key error carries the production's stored hash, computed only here.
        if (!reductor) raise_key(runtime_production_hash(rec.production));

        // The reductor may replace itself (a new registration): hold it while it runs.
        Py_INCREF(reductor);
        PyObject *res;
        const NativeReductor *nat = native_reductors[(size_t) slot];
        // A reductor that matches a registered native function is called in C++ with the same
        // view, as long as `intact` agrees; otherwise it goes through the ordinary host call.
        // Either way the result gets the same checks.
        if (nat && nat->intact(*nat)) {
            res = nat->call(*nat, view.ptr());
        } else {
            // The spare first element is what PY_VECTORCALL_ARGUMENTS_OFFSET promises: the callee
            // may use the slot before the arguments for a moment, which saves it a copy for bound
            // methods.
            PyObject *argv[2] = {nullptr, view.ptr()};
            res = PyObject_Vectorcall(reductor, argv + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        Py_DECREF(reductor);
        if (!res) raise_current();
        nb::object new_ast = nb::steal(res);
        // The stacks still hold the right-hand side here, so an exception from the reductor or a
        // wrong result type leaves them as they were before this reduction.
        if (!PyObject_TypeCheck(res, bound_type<AST>())) raise_cannot_convert(new_ast, bound_type<AST>());
        AST *node = ptr<AST>(new_ast);

        // Errors carried by a node are collected, but they don't set syntax_error or start
        // recovery; the reduction goes on.
        if (node->is_error) absorb_errors(*this, node);
        if (!syntax_error && draw_parse_tree) draw_reduction(*this, arg, len, node);

        // The right-hand side's nodes and states go together. The nodes stay in the list as dead
        // entries until they are overwritten or reset() drops them.
        ast_top -= len;
        states_top -= len;
        stack_lowered();
        push_node(new_ast);

        // The move after a reduction needs two things in the cell of the uncovered state and the
        // head: a SHIFT action and a GOTO target. Without the action it is a syntax error at the
        // new node's position; with the action but no target it is a KeyError.
        state = states[(size_t) states_top - 1];
        const PackedTable::Cell *g = table.find(pack_key(state, head_id));
        if (no_action(g) || g->kind != ActionKind::Shift) {
            if (g && g->kind == ActionKind::Malformed) check_head_entry(*this, *g);
            start_recovery_mode(production_head(*this, arg), node->line, node->column);
            return;
        }
        if (!g->has_target) raise_key(packed_as_int(state, head_hash));
        push_state(g->target);
        state = g->target;

        // A reduction that consumed something starts the count anew. With 3 states, the 4th empty
        // reduction in a row exceeds the limit and the run is given up.
        if (len != 0) {
            empty_run = 0;
        } else if (++empty_run > state_count) {
            // Treat the token as having no action where the run began.
            ast_top -= empty_run;
            states_top -= empty_run;
            stack_lowered();
            start_recovery_mode(tsym, tline, tcolumn);
            return;
        }

        // The token hasn't been consumed: it is looked up again in the new state, which may call
        // for a further reduction.
        c = table.find(pack_key(state, tid));
        if (no_action(c)) {
            start_recovery_mode(tsym, tline, tcolumn);
            return;
        }
    }

    switch (c->kind) {
        case ActionKind::Shift: {
            // The target is checked before anything is pushed, so a missing one leaves both stacks
            // unchanged.
            if (!c->has_target) raise_key(packed_as_int(state, h));
            int32_t target = c->target;
            if (!syntax_error && draw_parse_tree) draw_leaf(*this, tsym, tline, tcolumn);
            // Node and state are pushed as a pair, which keeps the stacks in step.
            push_node(token);
            push_state(target);
            break;
        }
        case ActionKind::Accept:
            parsed = true;
            if (!syntax_error) {
                // The end token isn't pushed, so the top node is the root. After a syntax error
                // `ast` isn't set, because the nodes no longer stand for the whole input.
                ast = ast_top > 0 ? nb::borrow(PyList_GET_ITEM(stack_ast.ptr(), ast_top - 1)) : nb::none();
                if (draw_parse_tree) parse_tree = parse_tree_nodes.empty() ? nb::none() : parse_tree_nodes.back();
            }
            break;
        case ActionKind::Malformed: raise_malformed(*this, *c);
        default: break;  // a tag that names no action consumes the token without effect
    }
}

void BottomUpParser::reset() {
    // A reductor that resets the parser running it gets a RuntimeError before anything has been
    // changed.
    refuse_while_busy(*this);
    parsed = false;
    parse_tree = nb::none();
    ast = nb::none();
    // Only the start state stays live. The vector keeps its allocated length for the next input.
    ast_top = 0;
    states_top = 1;
    counted_stable = 0;
    // The start state's name is an immutable text: its number was read at construction.
    if (states.empty()) states.push_back(start_number);
    states[0] = start_number;
    PySet_Clear(errors.ptr());
    panic_mode = false;
    sync_symbols.clear();
    syntax_error = false;
    // Nodes left from earlier inputs are never attached again.
    parse_tree_nodes.clear();
    // Nor are the node stack's dead entries read again: releasing them here frees the
    // previous input's nodes now, instead of keeping them alive until the next input
    // happens to overwrite their slots.
    if (PyList_GET_SIZE(stack_ast.ptr()) > 0 &&
        PyList_SetSlice(stack_ast.ptr(), 0, PyList_GET_SIZE(stack_ast.ptr()), nullptr) < 0)
        raise_current();
}

// ---------------------------------------------------------------------------------------------
// Panic-mode recovery
// ---------------------------------------------------------------------------------------------

std::vector<RecoveryRec> BottomUpParser::recovery_records() const {
    // One record for each ACTION entry under a terminal: the state, whether it is a shift, and the
    // symbol. Plain tables are read anew each time, so changes made to the dict after construction
    // are seen here, though not in the packed table.
    if (native) return native_records;
    std::vector<RecoveryRec> out;
    nb::list items = dict_items(action_table);
    std::unordered_map<std::string_view, std::pair<bool, int32_t>> numbers;  // names seen
    for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(items.ptr(), i);
        nb::handle name, symbol;
        unpack_key(PyTuple_GET_ITEM(item, 0), name, symbol);
        std::string_view text = utf8(name);
        auto it = numbers.find(text);
        if (it == numbers.end()) {
            int32_t v = 0;
            // Each state name is parsed once and remembered. A number too large for 32 bits can't
            // be on the stack, so its entries are left out without an error; a name that isn't a
            // number still raises.
            bool ok = fits_int32(name_number(name), v);
            it = numbers.emplace(text, std::make_pair(ok, v)).first;
        }
        check_symbol(symbol);
        bool shift = entry_is_shift(PyTuple_GET_ITEM(item, 1));
        if (it->second.first && as_symbol(symbol).terminal)
            out.push_back({it->second.second, shift, nb::borrow(symbol)});
    }
    return out;
}

void BottomUpParser::start_recovery_mode(nb::handle symbol, int32_t line, int32_t column) {
    // Set before anything that can raise, and cleared only by reset(). From here on no tree is
    // drawn, and acceptance gives no result.
    syntax_error = true;
    // A parser built from compact tables reads its own records in place (nothing below
    // changes them); plain tables are read into a copy.
    std::vector<RecoveryRec> plain_records;
    if (!native) plain_records = recovery_records();
    const std::vector<RecoveryRec> &records = native ? native_records : plain_records;
    if (states_top == 0) seat_start_state();
    const int32_t top = states[(size_t) states_top - 1];

    // The expected symbols are the terminals that have an entry in the top state, whatever the
    // action, so lookaheads of reductions are listed beside the symbols that can be shifted.
    std::vector<nb::object> expected;
    for (const auto &r : records)
        if (r.state == top) add_unique(expected, r.symbol);
    // The order must not depend on the table's, so that equal errors get equal messages and are
    // kept once in the set. Symbols without text come first, then by text; the last two tests
    // separate symbols whose texts are the same.
    std::sort(expected.begin(), expected.end(), [](const nb::object &a, const nb::object &b) {
        const Symbol &x = as_symbol(a), &y = as_symbol(b);
        if (x.has_text != y.has_text) return !x.has_text;
        if (x.text != y.text) return x.text < y.text;  // byte order of UTF-8 is code-point order
        if (x.terminal != y.terminal) return !x.terminal;
        return !x.epsilon && y.epsilon;
    });

    std::string msg = "Unexpected symbol \"";
    msg += as_symbol(symbol).printed();
    msg += "\"; expected ";
    if (expected.empty()) {
        msg += "set()";
    } else {
        msg += "{";
        for (size_t i = 0; i < expected.size(); ++i) {
            if (i) msg += ", ";
            msg += as_symbol(expected[i]).printed();
        }
        msg += "}";
    }
    nb::object error = make_syntax_error(msg, line, column);
    // The error is added before panic mode is switched on, so if adding it raises, the parser
    // isn't left skipping tokens.
    if (PySet_Add(errors.ptr(), error.ptr()) < 0) raise_current();

    panic_mode = true;
    sync_symbols.clear();
    // The states on the stack, recounted from where it changed since the last count: a run
    // of errors over a deep stack costs what the stack changed, not its depth each time.
    if (states_top == 0) seat_start_state();
    // `counted` is the copy of the stack from the last count, and its first `counted_stable`
    // states are unchanged since. For [0, 2, 5, 7, 9] with 3 stable and 4 states now, 9 and 7 are
    // uncounted, three are kept and the new fourth one is added.
    size_t keep = std::min(counted.size(), (size_t) std::max(counted_stable, 0));
    for (size_t i = counted.size(); i-- > keep;) {
        auto it = live_count.find(counted[i]);
        // A state that drops to zero is removed, because the test below asks only whether the key
        // exists. A state can stand on the stack several times, hence counts and not a set.
        if (--it->second == 0) live_count.erase(it);
    }
    counted.resize(keep);
    for (size_t i = keep; i < (size_t) states_top; ++i) {
        counted.push_back(states[i]);
        ++live_count[states[i]];
    }
    counted_stable = states_top;
    // The sync symbols are the terminals that some state on the stack, not just the top one, can
    // shift. end_recovery_mode relies on this to find a state to resume from.
    for (const auto &r : records)
        if (r.shift && live_count.count(r.state)) add_unique(sync_symbols, r.symbol);
}

// Pops states until the top one can shift `symbol`. As the symbol came from the sync set, such a
// state is normally found; if the host has changed the ACTION dict meanwhile, the stack may run
// empty and try_parse seats the start state again.
void BottomUpParser::end_recovery_mode(nb::handle symbol) {
    sync_symbols.clear();
    panic_mode = false;
    const int32_t id = native ? symbols.find(symbol.ptr(), as_symbol(symbol)) : -1;
    while (states_top > 0) {
        const int32_t n = states[(size_t) states_top - 1];
        bool shift;
        if (native) {
            const PackedTable::Cell *c = id >= 0 ? table.find(pack_key(n, id)) : nullptr;
            shift = c && c->kind == ActionKind::Shift;
        } else {
            if (!PyDict_Check(action_table.ptr())) dict_items(action_table);  // raises
            // Plain tables are asked through the dict with a rebuilt key: state 7 is looked up as
            // ("I7", symbol). A start state spelled differently in the table, such as "I07", isn't
            // found this way.
            nb::object name = nb::str(("I" + std::to_string(n)).c_str());
            nb::object key = nb::make_tuple(name, symbol);
            PyObject *entry = PyDict_GetItemWithError(action_table.ptr(), key.ptr());
            if (!entry && PyErr_Occurred()) raise_current();
            // The lookup returns a borrowed entry, so it is held while its tag is compared.
            shift = entry && entry_is_shift(nb::borrow(entry));
        }
        if (shift) break;
        // The start state at the bottom has no node, so the node stack can be empty while a state
        // is still left to pop.
        if (ast_top > 0) --ast_top;
        --states_top;
        stack_lowered();
    }
}

// ---------------------------------------------------------------------------------------------
// Reductors
// ---------------------------------------------------------------------------------------------

namespace {
// Never destroyed: the registered functions live as long as the process.
std::vector<const NativeReductor *> &native_reductor_registry() {
    // Created on first use, so functions can be registered at any point during loading. Only
    // pointers are stored.
    static auto *r = new std::vector<const NativeReductor *>();
    return *r;
}
}  // namespace

void register_native_reductor(const NativeReductor *native) { native_reductor_registry().push_back(native); }

// Sets or replaces the reductor for all productions equal to this one. No signature is checked
// here; parser_register_reductor does that for host registrations before it calls this.
void BottomUpParser::set_reductor(nb::handle production, nb::handle reductor) {
    int32_t slot = reductor_slot(production);
    reductors[(size_t) slot] = nb::borrow(reductor);
    const NativeReductor *nat = nullptr;
    // The match is by function object. The search runs to the end, so the latest registration for
    // a function wins.
    for (const NativeReductor *n : native_reductor_registry())
        if (n->fn == reductor.ptr()) nat = n;
    // Also written when nothing matched: null removes the shortcut of an earlier reductor, which
    // would otherwise still be called in place of the new one.
    native_reductors[(size_t) slot] = nat;
}

// The checked way in, behind `parser[production] = reductor`. Nothing is stored unless all checks
// pass, so a refused reductor leaves the earlier one in place.
void parser_register_reductor(BottomUpParser &self, nb::handle production, nb::handle reductor) {
    if (!runtime_is_production(production))
        raise_arg_type("production", type_name_of_type(runtime_production_type()), production);
    // Exactly one parameter, whose annotation, when present, is ASTListView; the result
    // annotated AST. The count is the one the signature reports (see read_signature).
    Signature sig = read_signature(reductor);
    // A count other than one is a ValueError; a signature that reports one parameter but lists
    // none ends in IndexError instead.
    if (sig.count != 1) raise_value("invalid reductor function signature");
    if (sig.params.empty()) raise(PyExc_IndexError, "list index out of range");
    nb::handle ann = sig.params[0].annotation;
    if (!ann.is(signature_empty()) && !annotation_equals(ann, (PyObject *) bound_type<ASTListView>()))
        raise_value("invalid reductor function signature");
    // The return annotation is compared by host equality, which can itself raise; that error is
    // passed on and not reported as a bad signature. A missing annotation isn't equal to AST and
    // is refused.
    int r = PyObject_RichCompareBool(sig.return_annotation.ptr(), (PyObject *) bound_type<AST>(), Py_EQ);
    if (r < 0) raise_current();
    if (!r) raise_value("invalid reductor function signature");
    self.set_reductor(production, reductor);
}

// ---------------------------------------------------------------------------------------------
// Garbage collection
// ---------------------------------------------------------------------------------------------

int BottomUpParser::traverse(visitproc visit, void *arg) {
    // Each owned reference has to be reported exactly once per owner, so a new member that holds
    // host objects must be added here and in clear_refs. native_reductors is absent because it
    // holds plain C++ pointers.
    if (int r = Parser::traverse(visit, arg)) return r;
    Py_VISIT(goto_table.ptr());
    Py_VISIT(action_table.ptr());
    Py_VISIT(start_state.ptr());
    for (auto &p : productions) {
        Py_VISIT(p.production.ptr());
        Py_VISIT(p.head.ptr());
    }
    for (auto &e : bad_entries) Py_VISIT(e.ptr());
    for (auto &r : reductors) Py_VISIT(r.ptr());
    for (auto &p : slot_productions) Py_VISIT(p.ptr());
    int r = 0;
    symbols.for_each_object([&](const nb::object &o) {
        // Py_VISIT would only return from the lambda, so the first nonzero result is kept by hand;
        // the remaining symbols are then passed over and the result is returned below.
        if (!r) r = visit(o.ptr(), arg);
    });
    if (r) return r;
    Py_VISIT(stack_ast.ptr());
    for (auto &s : sync_symbols) Py_VISIT(s.ptr());
    Py_VISIT(view.ptr());
    for (auto &r : native_records) Py_VISIT(r.symbol.ptr());
    return 0;
}

void BottomUpParser::clear_refs() {
    Parser::clear_refs();
    // The slot vectors and the hash map that indexes them are emptied together; a leftover chain
    // would point to slots that no longer exist.
    reductors.clear();
    native_reductors.clear();
    slot_productions.clear();
    slot_next.clear();
    first_slot_by_hash.clear();
    table.clear();
    symbols.clear();
    productions.clear();
    bad_entries.clear();
    native_records.clear();
    sync_symbols.clear();
    goto_table = nb::none();
    action_table = nb::none();
    // The view is a separate object that a reductor may have kept; an empty window makes it show
    // no nodes from now on.
    if (view_ptr) view_ptr->start = view_ptr->end = 0;
    // The list keeps its length (a view handed out earlier may still index into it).
    if (stack_ast.ptr() && PyList_Check(stack_ast.ptr())) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(stack_ast.ptr()); i < n; ++i) {
            PyObject *old = PyList_GET_ITEM(stack_ast.ptr(), i);
            // The slot gets None before the old node is released, since the release can run host
            // code that reads the list.
            PyList_SET_ITEM(stack_ast.ptr(), i, Py_NewRef(Py_None));
            Py_DECREF(old);
        }
    }
    // Back to the state of an empty parser: one seated state and no counts. With the table gone,
    // any token fed afterwards finds no action.
    ast_top = 0;
    states_top = 1;
    counted_stable = 0;
    counted.clear();
    live_count.clear();
    if (states.empty()) states.push_back(start_number);
    states[0] = start_number;
    panic_mode = false;
}

// ---------------------------------------------------------------------------------------------
// Dispatchers
// ---------------------------------------------------------------------------------------------

static bool exact_bottom_up(nb::handle p) {
    // True for the class itself and false for its subclasses, which may override methods in host
    // code.
    return (PyObject *) Py_TYPE(p.ptr()) == runtime_handles().bottom_up_type;
}

// Accepts subclasses as well and raises the conversion error for anything else. The pointer is
// borrowed, so the caller must keep the object alive.
static Parser *as_parser(nb::handle p) {
    if (!PyObject_TypeCheck(p.ptr(), (PyTypeObject *) runtime_handles().parser_type))
        raise_cannot_convert(p, (PyTypeObject *) runtime_handles().parser_type);
    return ptr<Parser>(p);
}

static BottomUpParser *as_bottom_up(nb::handle p) {
    if (!PyObject_TypeCheck(p.ptr(), (PyTypeObject *) runtime_handles().bottom_up_type))
        raise_cannot_convert(p, (PyTypeObject *) runtime_handles().bottom_up_type);
    return ptr<BottomUpParser>(p);
}

void parser_reset(nb::handle parser) {
    // The exact class can't have an overriding method, so the C++ function is called at once. For
    // any other parser the method is looked up by name, which reaches a subclass's override.
    if (exact_bottom_up(parser)) return ptr<BottomUpParser>(parser)->reset();
    as_parser(parser);
    parser.attr("reset")();
}

void parser_set_draw_parse_tree_flag(nb::handle parser, bool flag) {
    if (exact_bottom_up(parser)) return ptr<BottomUpParser>(parser)->set_draw_parse_tree_flag(flag);
    // Called only for its type check: an unrelated object that happens to have such a method is
    // refused.
    as_parser(parser);
    parser.attr("set_draw_parse_tree_flag")(nb::bool_(flag));
}

void parser_try_parse(nb::handle parser, nb::handle token) {
    Parser *p = as_parser(parser);
    if (!PyObject_TypeCheck(token.ptr(), bound_type<Token>())) raise_cannot_convert(token, bound_type<Token>());
    // Held for the whole step, because a reductor may drop the caller's last reference to the
    // parser.
    nb::object keep = nb::borrow(parser);
    p->try_parse(token);
}

void parser_set_reductor(nb::handle parser, nb::handle production, nb::handle reductor) {
    // Goes straight to the slot table without the signature checks made for `parser[production] =
    // reductor`; used when a parser is built from an attributed grammar.
    as_bottom_up(parser)->set_reductor(production, reductor);
}

}  // namespace tavrik
