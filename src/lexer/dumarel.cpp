// The lexer core: registration, the combined token automaton and the scan step.
//
// `initialize` has the automaton module combine the registered token automata natively
// (union, subset construction, completion; automaton/combination.hpp), reads the token types
// in the values of the combined states, partitions the states by the types they accept, has
// the combination minimised from that partition, and makes the scanning tables
// (scan_tables.hpp) straight from the minimal automaton's native form: which registered type
// each state stands for, its sink state. The ignore automaton's tables come from the automaton
// module's reading of it. A scan step walks those tables, keeps or writes back where the walks
// stand (dumarel.hpp), and makes one `Token`, whose symbol the client's symbol function gives.
//
// Invariant of the tables: they copy the automata as `automaton_unchanged` last saw them;
// every step checks that first and rebuilds them otherwise, so the tokens are those a walk
// over the automata's live transitions would give.
#include "lexer/dumarel.hpp"

#include "automaton/automaton.hpp"
#include "common/ast.hpp"
#include "common/symbol.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <typeinfo>
#include <unordered_map>

namespace TAVRIK_NS {

DumarelHandles &dumarel_handles() {
    static DumarelHandles h;
    return h;
}

Dumarel &as_dumarel(nb::handle lexer) {
    auto *tp = (PyTypeObject *) dumarel_handles().dumarel_type;
    if (!PyObject_TypeCheck(lexer.ptr(), tp)) raise_cannot_convert(lexer, tp);
    return *ptr<Dumarel>(lexer);
}

namespace {

nb::handle empty_text() {
    static nb::handle s = make_str("").release();
    return s;
}

[[noreturn]] void raise_not_initialized() { raise_empty(dumarel_handles().not_initialized); }

void reset_automaton(nb::handle aut) { reset(aut); }

// The C++ side of an automaton or state on the step's hot path: an exact DFA or State is
// read directly (the usual case), anything else through the checked accessors.
bool exact_dfa(nb::handle aut) {
    static PyTypeObject *exact = dfa_type();
    return Py_TYPE(aut.ptr()) == exact;
}

Automaton &automaton_of(nb::handle aut) {
    if (exact_dfa(aut)) {
        Automaton &a = *ptr<Automaton>(aut);
        if (!a.snap.is_valid()) return a;
    }
    return as_automaton(aut);
}

State &state_of(nb::handle state) {
    static PyTypeObject *exact = state_type();
    if (Py_TYPE(state.ptr()) == exact) return *ptr<State>(state);
    return as_state(state);
}

// ----- mutation detection ----------------------------------------------------------------------

// Whether the automaton `aut` is still the one whose tables were built with `stamp`: the same
// object, whose behaviour version has not moved since (the version changes with every write
// to its transitions, states, accepting states, start state, epsilons or alphabet, through the
// library or directly into its Table). Runs no host code.
bool automaton_unchanged(const AutomatonStamp &stamp, nb::handle aut) {
    return stamp.automaton.ptr() == aut.ptr() && automaton_version(aut) == stamp.version;
}

// ----- scanning tables ---------------------------------------------------------------------------

// The column of every one-character symbol (a walk looks a character up as a one-character
// text: longer symbols and None never decide a step); several symbols of one character share
// it. -1 for the others.
std::vector<int32_t> columns_of(lex::ScanDfa &d, const std::vector<nb::object> &symbols) {
    d.clear_columns();
    std::vector<int32_t> col(symbols.size(), -1);
    std::unordered_map<uint32_t, int32_t> high;  // characters past 255
    for (size_t x = 0; x < symbols.size(); ++x) {
        PyObject *sym = symbols[x].ptr();
        if (!PyUnicode_Check(sym) || PyUnicode_GET_LENGTH(sym) != 1) continue;
        uint32_t c = PyUnicode_READ_CHAR(sym, 0);
        int32_t known = c < 256 ? d.low_column[c] : (high.count(c) ? high[c] : -1);
        if (known < 0) {
            known = d.add_column(c);
            if (c >= 256) high[c] = known;
        }
        col[x] = known;
    }
    d.finish_columns();
    return col;
}

// The tables of what a walk over an automaton follows (the automaton module's reading of it).
// A later entry for a row and character replaces an earlier one, as in a table.
void tables_from_walk(DfaTables &t, const WalkGraph &w) {
    lex::ScanDfa &d = t.scan;
    std::vector<int32_t> col = columns_of(d, w.symbols);
    d.rows = w.states;
    d.start = w.start;
    d.accept.assign(w.accept.begin(), w.accept.end());
    t.row_state = w.state_objects;
    t.bad_ids = w.dangling;
    d.next.assign((size_t) d.rows * (size_t) d.columns, lex::no_target);
    t.bad_index.assign(d.next.size(), -1);
    for (auto &e : w.edges) {
        int32_t c = col[(size_t) e[1]];
        if (c < 0) continue;
        size_t cell = (size_t) e[0] * (size_t) d.columns + (size_t) c;
        if (e[2] >= 0) {
            d.next[cell] = e[2];
            t.bad_index[cell] = -1;
        } else {
            d.next[cell] = lex::bad_target;
            t.bad_index[cell] = -1 - e[2];
        }
    }
}

// The tables of the minimal automaton of a combination (complete: every row has a target on
// every column).
void tables_from_combination(DfaTables &t, const Combination &c) {
    lex::ScanDfa &d = t.scan;
    const std::vector<nb::object> &symbols = c.symbols();
    std::vector<int32_t> col = columns_of(d, symbols);
    size_t rows = c.minimal_size();
    d.rows = (int32_t) rows;
    d.start = 0;
    d.accept.resize(rows);
    d.next.assign(rows * (size_t) d.columns, lex::no_target);
    for (size_t r = 0; r < rows; ++r) {
        d.accept[r] = c.minimal_accepts(r) ? 1 : 0;
        for (size_t x = 0; x < symbols.size(); ++x)
            if (col[x] >= 0) d.next[r * (size_t) d.columns + (size_t) col[x]] = c.target(r, x);
    }
}

// The error a live walk raises where the tables hold `bad_target`.
[[noreturn]] void raise_bad_target(const DfaTables &t, int32_t row, uint32_t c) {
    size_t cell = (size_t) row * (size_t) t.scan.columns + (size_t) t.scan.column(c);
    raise_obj(PyExc_KeyError, t.bad_ids[(size_t) t.bad_index[cell]]);
}

// The State of a row, when the automaton's States exist.
nb::handle row_state(const Walked &w, const DfaTables &t, int32_t row) {
    if (!t.row_state.empty()) return t.row_state[(size_t) row];
    if ((size_t) row < w.rows.size()) return w.rows[(size_t) row];
    return nb::handle();
}

// Moves an automaton to a row of its tables, with the walk's stuck flag: kept in `w` while
// host code cannot see the automaton, written into it otherwise.
void write_back(Walked &w, const DfaTables &t, int32_t row, bool stuck) {
    if (!w.shown) {
        w.row = row;
        w.stuck = stuck;
        return;
    }
    nb::handle state = row_state(w, t, row);
    if (!state.ptr()) return;
    Automaton &a = automaton_of(w.automaton);
    a.current_state = nb::borrow(state);
    a.is_stuck = stuck;
}

// The ignore automaton walked through its host operations (a host subclass of DFA): its
// own `walk` and `reset` run, so overrides are reached.
struct HostIgnore {
    nb::handle automaton;
    void reset() { reset_automaton(automaton); }
    bool walk(uint32_t c) {
        nb::object s = nb::steal(PyUnicode_FromOrdinal((int) c));
        if (!s.ptr()) raise_current();
        tavrik::walk(automaton, s);
        return true;
    }
};

template <typename Char, typename Ignore>
void scan_text(const lex::ScanDfa &dfa, int32_t fault, Ignore &ig, nb::handle text, size_t start, lex::LexemeEnd &r) {
    lex::scan_lexeme(dfa, fault, ig, (const Char *) PyUnicode_DATA(text.ptr()), (size_t) PyUnicode_GET_LENGTH(text.ptr()),
                     start, r);
}

template <typename Ignore>
void scan_any(const lex::ScanDfa &dfa, int32_t fault, Ignore &ig, nb::handle text, size_t start, lex::LexemeEnd &r) {
    switch (PyUnicode_KIND(text.ptr())) {
    case PyUnicode_1BYTE_KIND: return scan_text<Py_UCS1>(dfa, fault, ig, text, start, r);
    case PyUnicode_2BYTE_KIND: return scan_text<Py_UCS2>(dfa, fault, ig, text, start, r);
    default: return scan_text<Py_UCS4>(dfa, fault, ig, text, start, r);
    }
}

void advance_over(nb::handle lexeme, int64_t &line, int64_t &column) {
    size_t n = (size_t) PyUnicode_GET_LENGTH(lexeme.ptr());
    const void *data = PyUnicode_DATA(lexeme.ptr());
    switch (PyUnicode_KIND(lexeme.ptr())) {
    case PyUnicode_1BYTE_KIND: return lex::advance_position((const Py_UCS1 *) data, 0, n, line, column);
    case PyUnicode_2BYTE_KIND: return lex::advance_position((const Py_UCS2 *) data, 0, n, line, column);
    default: return lex::advance_position((const Py_UCS4 *) data, 0, n, line, column);
    }
}

}  // namespace

// ----- construction and registration -----------------------------------------------------------

DumarelArgs Dumarel::check_args(nb::handle symbol_function, nb::handle ignore, bool check_annotation) {
    if (!truthy(symbol_function)) raise_value("get_symbol_function can not be None");
    DumarelArgs a;
    a.enum_type = check_annotation ? read_symbol_function_enum(symbol_function) : nb::none();
    a.symbol_function = nb::borrow(symbol_function);
    a.ignore = nb::borrow(ignore);
    return a;
}

void Dumarel::init(DumarelArgs &&a) {
    text = nb::borrow(empty_text());
    text_readed = nb::borrow(empty_text());
    symbol_function = std::move(a.symbol_function);
    ignore = std::move(a.ignore);
    enum_type = std::move(a.enum_type);
    ignore_walk = Walked();
    ignore_walk.shown = !a.ignore_private;
    if (ignore_walk.shown) ignore_walk.automaton = ignore;
}

void Dumarel::add_token(int32_t priority, nb::handle type, nb::handle automaton) {
    // Membership: the lexer's enumeration, or any token-type enumeration when the annotation
    // check is off (the lexer then knows none).
    nb::handle enumeration = enum_type.is_none() ? token_type_base() : nb::handle(enum_type);
    if (!is_instance_of(type, enumeration))
        raise_value("type_ must be a member of " + printed_class(enumeration));
    // The first registration of a type wins. (Comparisons run host code: index loop.)
    for (size_t i = 0; i < priorities.size(); ++i) {
        nb::object registered = priorities[i].second;
        if (equal(registered, type)) return;
    }
    for (auto &p : priorities)
        if (p.first == priority)
            raise_value("priority " + std::to_string(priority) + " is already registered for another token type");
    // The deterministic automaton first, so that a failure leaves the registrations as they were.
    nb::object det;
    if (is_nfa(automaton)) {
        det = to_deterministic(automaton);
        if (!is_dfa(det)) raise_expected(type_name_of_type(dfa_type()), det);
    } else if (is_dfa(automaton)) {
        det = nb::borrow(automaton);
    }
    for (auto &p : priorities)
        if (p.first == priority)
            raise_value("priority " + std::to_string(priority) + " is already registered for another token type");
    priorities.emplace_back(priority, nb::borrow(type));
    if (enum_type.is_none() && invalid_enum.is_none()) invalid_enum = nb::borrow((PyObject *) Py_TYPE(type.ptr()));
    if (det.is_valid()) {
        bool known = false;
        for (auto &a : automatons) known = known || a.ptr() == det.ptr();
        if (!known) automatons.push_back(det);
    }
    ++registrations;
}

namespace {
// Never destroyed: the registered functions live as long as the process.
std::vector<const NativeSymbolFunction *> &native_symbol_functions() {
    static auto *r = new std::vector<const NativeSymbolFunction *>();
    return *r;
}
}  // namespace

void register_native_symbol_function(const NativeSymbolFunction *native) {
    native_symbol_functions().push_back(native);
}

nb::object Dumarel::get_symbol(nb::handle type, nb::handle lexeme) {
    if (!PyType_IsSubtype(Py_TYPE(type.ptr()), (PyTypeObject *) token_type_base().ptr())) {
        int sub = PyObject_IsSubclass((PyObject *) Py_TYPE(type.ptr()), token_type_base().ptr());
        if (sub < 0) raise_current();
        if (!sub) raise_value("type_ must be a subclass of TokenType");
    }
    nb::object function = symbol_function;  // held while it runs
    const NativeSymbolFunction *nat = nullptr;
    for (const NativeSymbolFunction *n : native_symbol_functions())
        if (n->fn == function.ptr() && n->intact(*n, type.ptr(), lexeme.ptr())) nat = n;
    PyObject *r;
    if (nat) {
        r = nat->call(*nat, type.ptr(), lexeme.ptr());
    } else {
        PyObject *args[] = {type.ptr(), lexeme.ptr()};
        r = PyObject_Vectorcall(function.ptr(), args, 2, nullptr);
    }
    if (!r) raise_current();
    nb::object symbol = nb::steal(r);
    if (!symbol.is_none()) {
        if (!is_symbol(symbol)) raise_expected(type_name_of_type(symbol_type()), symbol);
        ptr<Symbol>(symbol);  // refuses a subclass instance whose constructor never ran
    }
    return symbol;
}

nb::handle Dumarel::invalid_token() {
    if (invalid_member.is_valid()) return invalid_member;
    nb::handle enumeration = enum_type.is_none() ? nb::handle(invalid_enum) : nb::handle(enum_type);
    nb::object member = nb::steal(PyObject_GetAttrString(enumeration.ptr(), "INVALID_TOKEN"));
    if (!member.ptr()) raise_current();
    invalid_member = member;
    return invalid_member;
}

// The registered type a State of the shown combined automaton stands for: the one with the
// smallest priority number among those its id's entry in `types_by_state` holds; null when it
// does not accept or names no registered type (runs host code: set membership of the types).
nb::object Dumarel::choose_type(nb::handle state) {
    State &s = as_state(state);
    if (!s.is_accept || !combined || !combined->types_by_state.is_valid()) return nb::object();
    nb::object id = s.id;
    PyObject *types = PyDict_GetItemWithError(combined->types_by_state.ptr(), id.ptr());
    if (!types) {
        if (PyErr_Occurred()) raise_current();
        return nb::object();
    }
    nb::object held = nb::borrow(types);
    std::vector<nb::object> order = types_by_priority;  // host code below may register
    for (auto &type : order) {
        int r = PySequence_Contains(held.ptr(), type.ptr());
        if (r < 0) raise_current();
        if (r) return type;
    }
    return nb::object();
}

nb::object Dumarel::decide_type() {
    nb::object type;
    // After the one-character fallback nothing was walked: the start state's acceptance
    // says nothing about the character, which no token automaton accepts.
    if (decided_row != fallback_row) {
        const DfaTables *t = dfa_tables.get();
        if (t && decided_row >= 0 && (size_t) decided_row < t->winner.size()) {
            type = t->winner[(size_t) decided_row];
        } else if (combined && !combined->walk.shown) {
            if (t && (size_t) combined->walk.row < t->winner.size()) type = t->winner[(size_t) combined->walk.row];
        } else if (combined) {
            type = choose_type(automaton_of(combined->walk.automaton).current_state);
        }
    }
    if (!type.is_valid()) type = nb::borrow(invalid_token());
    return type;
}

nb::object Dumarel::get_token(nb::handle lexeme, int32_t, int32_t) {
    if (PyUnicode_GET_LENGTH(lexeme.ptr()) == 0) return nb::none();
    nb::object type = decide_type();
    nb::object symbol = get_symbol(type, lexeme);
    return make_token(lexeme, type, symbol, position_field(line), position_field(column));
}

// ----- the combined automaton -----------------------------------------------------------------

namespace {

// Token types found in values, each numbered once: equal types (as a set finds them, by hash
// and equality) share a number. Looking a type up runs host code (its hash and equality).
struct TypeNumbers {
    std::vector<nb::object> types;
    std::unordered_map<PyObject *, int32_t> by_object;
    nb::dict by_value;

    int32_t number(nb::handle type) {
        auto it = by_object.find(type.ptr());
        if (it != by_object.end()) return it->second;
        nb::object held = nb::borrow(type);
        PyObject *found = PyDict_GetItemWithError(by_value.ptr(), held.ptr());
        int32_t n;
        if (found) {
            n = (int32_t) PyLong_AsLong(found);
        } else {
            if (PyErr_Occurred()) raise_current();
            n = (int32_t) types.size();
            nb::object key = nb::int_(n);
            if (PyDict_SetItem(by_value.ptr(), held.ptr(), key.ptr()) < 0) raise_current();
            types.push_back(held);
        }
        by_object.emplace(held.ptr(), n);
        keep.push_back(held);  // the identity cache holds what it is keyed by
        return n;
    }
    std::vector<nb::object> keep;
};

void add_unique(std::vector<int32_t> &to, const std::vector<int32_t> &from) {
    for (int32_t x : from)
        if (std::find(to.begin(), to.end(), x) == to.end()) to.push_back(x);
}

// Whether `isinstance(v, cls)` is decided by the type of `v` alone for values that the
// library makes (sets and texts): the class's metaclass keeps the default instance test.
bool plain_instance_test(nb::handle cls) {
    static PyObject *name = interned("__instancecheck__");
    PyObject *mine = _PyType_Lookup(Py_TYPE(cls.ptr()), name);
    PyObject *base = _PyType_Lookup(&PyType_Type, name);
    return mine == base;
}

// The initial partition of a combination's D: accepting states grouped by the token types
// found at most two levels below them (members of the lexer's enumeration: the state's
// members' `levels` readings), each group in the order of its first state, then the states
// that do not accept. Runs host code (instance tests, hashing the types).
struct Partition {
    Combination &c;
    nb::handle enumeration;
    bool make_all;
    TypeNumbers &numbers;
    std::vector<std::vector<int32_t>> keys;
    std::vector<char> known;

    // The types one state of the union adds to the key of every state of D it is in.
    const std::vector<int32_t> &key(int32_t u) {
        if ((size_t) u >= known.size()) {
            known.resize(c.nodes(), 0);
            keys.resize(c.nodes());
        }
        if (!known[(size_t) u]) {
            std::vector<int32_t> found;
            c.node_levels(u, make_all, [&](nb::handle v) {
                if (v.ptr() && is_instance_of(v, enumeration)) {
                    int32_t t = numbers.number(v);
                    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
                }
            });
            keys[(size_t) u] = std::move(found);
            known[(size_t) u] = 1;
        }
        return keys[(size_t) u];
    }

    std::vector<int32_t> blocks() {
        size_t n = c.size();
        std::vector<int32_t> block(n, -1);
        std::map<std::vector<int32_t>, int32_t> block_of_key;
        std::vector<int32_t> members, k;
        for (size_t s = 0; s < n; ++s) {
            if (!c.accepts(s)) continue;
            c.members(s, members);
            k.clear();
            for (int32_t u : members) add_unique(k, key(u));
            std::sort(k.begin(), k.end());
            block[s] = block_of_key.emplace(k, (int32_t) block_of_key.size()).first->second;
        }
        int32_t not_finals = (int32_t) block_of_key.size();
        for (auto &b : block)
            if (b < 0) b = not_finals;
        return block;
    }
};

}  // namespace

void Dumarel::initialize() {
    if (automatons.empty()) raise_empty(dumarel_handles().not_tokens_provided);
    if (initialized && built_from == registrations) return;
    // What this build combines: the registrations made so far. Host code that it runs (hashing
    // and comparing token types, instance tests) may register more or build again.
    const uint64_t from = registrations;
    std::vector<std::pair<int32_t, nb::object>> registered = priorities;

    // The union of the token automata made deterministic and complete, within the bounds the
    // compile of one pattern has.
    static const StateBound bound = input_bound("a lexer's combined automaton");
    auto next = std::make_shared<Combined>();
    Combination &c = next->automaton;
    nb::object enumeration = nb::borrow(enum_type.is_none() ? token_type_base() : nb::handle(enum_type));
    bool plain = plain_instance_test(enumeration);
    {
        std::vector<nb::object> operands = automatons;  // host code below may register more
        c.unite(operands, bound, plain);
    }
    TypeNumbers numbers;
    Partition partition{c, enumeration, !plain, numbers, {}, {}};
    std::vector<char> keep;
    if (c.held()) {
        // D leaves out what reaches no accepting state and no type the partition reads.
        keep.resize(c.nodes());
        for (size_t u = 0; u < keep.size(); ++u) keep[u] = !partition.key((int32_t) u).empty();
    }
    c.determinise(keep);
    c.minimise(partition.blocks());

    // The token types of each minimal state: those found through its accepting members at
    // any depth (members of any token-type enumeration).
    size_t rows = c.minimal_size();
    std::vector<std::vector<int32_t>> types_of_node(c.nodes());
    std::vector<char> types_known(c.nodes(), 0);
    PyTypeObject *base = (PyTypeObject *) token_type_base().ptr();
    auto node_types = [&](int32_t u) -> const std::vector<int32_t> & {
        if (!types_known[(size_t) u]) {
            std::vector<int32_t> found;
            c.node_accepting(u, [&](nb::handle v) {
                if (PyObject_TypeCheck(v.ptr(), base)) {
                    int32_t t = numbers.number(v);
                    if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
                }
            });
            types_of_node[(size_t) u] = std::move(found);
            types_known[(size_t) u] = 1;
        }
        return types_of_node[(size_t) u];
    };
    next->row_types.resize(rows);
    std::vector<int32_t> det_members, union_members;
    for (size_t r = 0; r < rows; ++r) {
        if (!c.minimal_accepts(r)) continue;
        c.minimal_members(r, det_members);
        for (int32_t s : det_members) {
            if (!c.accepts((size_t) s)) continue;
            c.members((size_t) s, union_members);
            for (int32_t u : union_members)
                if (c.node_accepts(u)) add_unique(next->row_types[r], node_types(u));
        }
    }

    // The sink: the first state that does not accept and whose every transition stays.
    size_t K = c.symbols().size();
    for (size_t r = 0; r < rows && next->fault_row < 0; ++r) {
        if (c.minimal_accepts(r)) continue;
        bool stays = true;
        for (size_t x = 0; x < K && stays; ++x) stays = c.target(r, x) == (int32_t) r;
        if (stays) next->fault_row = (int32_t) r;
    }

    // The registered types in priority order, and the rank each found type has among them.
    std::stable_sort(registered.begin(), registered.end(), [](auto &x, auto &y) { return x.first < y.first; });
    std::vector<nb::object> by_priority;
    std::vector<int32_t> sorted;
    for (auto &p : registered) {
        by_priority.push_back(p.second);
        sorted.push_back(p.first);
    }
    std::vector<int32_t> rank;
    for (size_t i = 0; i < by_priority.size(); ++i) {
        int32_t t = numbers.number(by_priority[i]);
        if ((size_t) t >= rank.size()) rank.resize((size_t) t + 1, -1);
        if (rank[(size_t) t] < 0) rank[(size_t) t] = (int32_t) i;
    }

    // The tables, and the type each row stands for: the registered type with the smallest
    // priority number among those its state accepts (one lookup per state and type).
    auto tables = std::make_shared<DfaTables>();
    tables_from_combination(*tables, c);
    tables->fault_row = next->fault_row;
    tables->winner.resize(rows);
    tables->winner_valid.resize(rows);
    std::vector<int8_t> valid_of(by_priority.size(), -1);
    for (size_t r = 0; r < rows; ++r) {
        int32_t best = -1;
        for (int32_t t : next->row_types[r]) {
            int32_t k = (size_t) t < rank.size() ? rank[(size_t) t] : -1;
            if (k >= 0 && (best < 0 || k < best)) best = k;
        }
        if (best < 0) continue;
        tables->winner[r] = by_priority[(size_t) best];
        if (valid_of[(size_t) best] < 0) valid_of[(size_t) best] = !equal(by_priority[(size_t) best], invalid_text());
        tables->winner_valid[r] = (uint8_t) valid_of[(size_t) best];
    }
    next->types = std::move(numbers.types);
    next->walk.shown = false;

    // The ignore automaton's tables, then everything at once.
    std::shared_ptr<const DfaTables> ig = ignore_tables_now();
    // A build that host code ran meanwhile from these registrations or later ones stays: this
    // one is not newer. A registration made meanwhile leaves the lexer to be built again.
    if (initialized && built_from >= from) return;
    combined = std::move(next);
    dfa_tables = std::move(tables);
    ignore_tables = std::move(ig);
    priorities_sorted = std::move(sorted);
    priorities_sorted_set = true;
    types_by_priority = std::move(by_priority);
    initialized = true;
    built_from = from;
}

nb::object Dumarel::show_dfa() {
    // Host code that making the host form runs may build this lexer's automaton again: what
    // is handed out is the host form of the automaton the lexer holds when it returns, the one
    // its types per state and its scan describe.
    for (;;) {
        std::shared_ptr<Combined> held = combined;
        nb::object dfa = show_combined(held);
        if (combined == held) return dfa;
    }
}

nb::object Dumarel::show_combined(std::shared_ptr<Combined> held) {
    if (!held) return nb::none();
    if (held->walk.shown) return held->walk.automaton;
    // Host code may run here (see the declaration) and come back to this lexer: it cannot
    // look at the automaton being made.
    if (held->showing)
        raise(PyExc_RuntimeError,
              "the combined automaton of this lexer is being made: code that making it runs cannot look at it");
    held->showing = true;
    struct Done {
        Combined &c;
        ~Done() { c.showing = false; }
    } done{*held};
    Combination &c = held->automaton;
    nb::object dfa;
    if (c.held() && !c.host_made()) {
        c.full_determinise();
        nb::object enumeration = nb::borrow(enum_type.is_none() ? token_type_base() : nb::handle(enum_type));
        TypeNumbers numbers;
        Partition partition{c, enumeration, !plain_instance_test(enumeration), numbers, {}, {}};
        std::vector<int32_t> blocks = partition.blocks();
        dfa = c.automaton(&blocks);
    } else {
        dfa = c.automaton(nullptr);
    }
    if (held->walk.shown) return held->walk.automaton;
    Automaton &a = as_automaton(dfa);
    nb::object states = nb::steal(PyDict_Values(a.states_by_id.ptr()));
    if (!states.ptr()) raise_current();
    size_t rows = c.minimal_size();
    if ((size_t) PyList_GET_SIZE(states.ptr()) != rows)
        raise(PyExc_SystemError, "the combined automaton's states differ from the ones held");
    // Row r of the tables is state host_row(r) of the automaton.
    std::vector<nb::object> row_states(rows);
    std::vector<int32_t> row_of(rows, -1);
    for (size_t r = 0; r < rows; ++r) {
        int32_t h = c.host_row(r);
        row_states[r] = nb::borrow(PyList_GET_ITEM(states.ptr(), (Py_ssize_t) h));
        row_of[(size_t) h] = (int32_t) r;
    }
    nb::dict by_state;
    for (size_t h = 0; h < rows; ++h) {
        size_t r = (size_t) row_of[h];
        nb::object types = nb::steal(PySet_New(nullptr));
        if (!types.ptr()) raise_current();
        for (int32_t t : held->row_types[r])
            if (PySet_Add(types.ptr(), held->types[(size_t) t].ptr()) < 0) raise_current();
        if (PyDict_SetItem(by_state.ptr(), as_state(row_states[r]).id.ptr(), types.ptr()) < 0) raise_current();
    }
    held->types_by_state = by_state;
    held->fault_state = held->fault_row >= 0 ? row_states[(size_t) held->fault_row] : nb::none();
    a.current_state = row_states[(size_t) held->walk.row];
    a.is_stuck = held->walk.stuck;
    held->walk.rows = std::move(row_states);
    held->walk.automaton = dfa;
    held->walk.version = automaton_version(dfa);
    held->walk.shown = true;
    return dfa;
}

nb::object Dumarel::fault_state() {
    if (!combined || combined->fault_row < 0) return nb::none();
    show_dfa();
    return combined ? combined->fault_state : nb::none();
}

nb::object Dumarel::types_by_state() {
    if (!combined) return nb::dict();
    show_dfa();
    return combined ? combined->types_by_state : nb::dict();
}

nb::object Dumarel::show_ignore() {
    if (ignore_walk.shown) return ignore;
    nb::object ig = ignore;
    // Its States made (in the order of the rows of tables made from its description), and
    // the walk written into it.
    Automaton &a = as_automaton(ig);
    std::shared_ptr<const DfaTables> tables = ignore_tables;
    std::vector<nb::object> rows;
    if (tables && !tables->row_state.empty()) {
        rows = tables->row_state;
    } else {
        nb::object states = nb::steal(PyDict_Values(a.states_by_id.ptr()));
        if (!states.ptr()) raise_current();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i)
            rows.push_back(nb::borrow(PyList_GET_ITEM(states.ptr(), i)));
    }
    if (tables && (size_t) ignore_walk.row < rows.size()) {
        a.current_state = rows[(size_t) ignore_walk.row];
        a.is_stuck = ignore_walk.stuck;
    }
    ignore_walk.rows = std::move(rows);
    ignore_walk.automaton = ig;
    ignore_walk.shown = true;
    return ig;
}

// ----- scanning -----------------------------------------------------------------------------------

std::shared_ptr<const DfaTables> Dumarel::ignore_tables_now() {
    nb::object ig = ignore;
    if (!exact_dfa(ig)) return nullptr;  // walked through its host operations
    if (ignore_tables && automaton_unchanged(ignore_tables->stamp, ig)) return ignore_tables;
    // One that host code can see is written into at every step: its States are made first.
    if (ignore_walk.shown) as_automaton(ig);
    auto t = std::make_shared<DfaTables>();
    tables_from_walk(*t, walk_graph(ig));
    t->stamp = AutomatonStamp{ig, automaton_version(ig)};
    return t;
}

void Dumarel::ensure_tables() {
    // Every scan step comes here. The tests run no host code, so they hold nothing; a
    // rebuild does, and holds what it reads.
    const Combined *c = combined.get();
    if (c && c->walk.shown && dfa_tables) {
        bool same = dfa_tables->stamp.automaton.is_valid()
                        ? automaton_unchanged(dfa_tables->stamp, c->walk.automaton)
                        : automaton_version(c->walk.automaton) == c->walk.version;
        if (!same) {
            // Changed by host code: its containers as the automaton module reads them.
            std::shared_ptr<Combined> held = combined;
            nb::object dfa = held->walk.automaton;
            auto t = std::make_shared<DfaTables>();
            tables_from_walk(*t, walk_graph(dfa));
            t->stamp = AutomatonStamp{dfa, automaton_version(dfa)};
            nb::object fault = held->fault_state;
            if (fault.is_valid() && !fault.is_none()) {
                nb::object fid = as_state(fault).id;
                for (size_t r = 0; r < t->row_state.size() && t->fault_row < 0; ++r)
                    if (equal(as_state(t->row_state[r]).id, fid)) t->fault_row = (int32_t) r;
            }
            t->winner.resize(t->row_state.size());
            t->winner_valid.resize(t->row_state.size());
            for (size_t r = 0; r < t->winner.size(); ++r) {
                t->winner[r] = choose_type(t->row_state[r]);
                t->winner_valid[r] = t->winner[r].is_valid() && !equal(t->winner[r], invalid_text());
            }
            // Host code run above may have built the lexer's automaton again: the tables of
            // that one are the ones to check then.
            if (combined != held) return ensure_tables();
            dfa_tables = std::move(t);
        }
    }
    ignore_native = exact_dfa(ignore);
    if (ignore_native && !(ignore_tables && automaton_unchanged(ignore_tables->stamp, ignore)))
        ignore_tables = ignore_tables_now();
}

void Dumarel::load_text(nb::handle t) {
    check_str(t, "text", true);
    if (!t.is_none() && PyUnicode_GET_LENGTH(t.ptr()) >= INT32_MAX)
        raise(PyExc_OverflowError, "text too long to scan");
    line = 1;
    column = 1;
    text = nb::borrow(t);
    position = 0;
    text_readed = nb::borrow(empty_text());
}

nb::object Dumarel::current() { return current_token; }

bool Dumarel::move_next() {
    bool skipped;
    return step(false, skipped);
}

namespace {

// The walk of the combined automaton back at its start.
void reset_walk(Walked &w) {
    if (!w.shown) {
        w.row = 0;
        w.stuck = false;
        return;
    }
    Automaton &a = automaton_of(w.automaton);
    a.current_state = a.start_state;
    a.is_stuck = false;
}

}  // namespace

// Whether the ignore automaton accepted the whole lexeme, as its walk tells.
static bool ignore_accepted(Dumarel &d) {
    if (!d.ignore_walk.shown) {
        const DfaTables *t = d.ignore_tables.get();
        return t && !d.ignore_walk.stuck && t->scan.accept[(size_t) d.ignore_walk.row];
    }
    Automaton &a = automaton_of(d.ignore);
    return !a.is_stuck && state_of(a.current_state).is_accept;
}

bool Dumarel::step(bool stream, bool &skipped) {
    skipped = false;
    if (!initialized) raise_not_initialized();
    current_token = nb::none();
    text_readed = nb::borrow(empty_text());
    if (combined) reset_walk(combined->walk);
    bool made = false;
    while (!made) {
        nb::object txt = text;
        if (!PyUnicode_Check(txt.ptr()))
            raise_type("object of type '" + pytype_name(txt) + "' has no len()");
        Py_ssize_t len = PyUnicode_GET_LENGTH(txt.ptr());
        if (position >= len) break;
        ensure_tables();
        // Held for the whole pass: host code run below may replace the lexer's own.
        std::shared_ptr<const DfaTables> tables = dfa_tables, ig_tables = ignore_tables;
        std::shared_ptr<Combined> held = combined;
        Walked &walk = held->walk;
        nb::object ig = ignore;
        bool native = ignore_native;
        size_t start = (size_t) position;

        lex::LexemeEnd r;
        lex::TableIgnore native_ignore{native ? &ig_tables->scan : nullptr, {}};
        HostIgnore host_ignore{ig};
        auto ignore_back = [&](int32_t row, bool stuck) { write_back(ignore_walk, *ig_tables, row, stuck); };
        try {
            if (native) {
                native_ignore.reset();
                scan_any(tables->scan, tables->fault_row, native_ignore, txt, start, r);
            } else {
                host_ignore.reset();
                scan_any(tables->scan, tables->fault_row, host_ignore, txt, start, r);
            }
        } catch (nb::python_error &) {
            // The ignore automaton's own walk raised: the scan stops where it did.
            position = (int64_t) r.end;
            write_back(walk, *tables, r.token.row, r.token.stuck);
            throw;
        }
        position = (int64_t) r.end;
        if (native) ignore_back(native_ignore.walker.row, native_ignore.walker.stuck);
        if (r.ignore_failed) {
            write_back(walk, *tables, r.token.row, false);
            raise_bad_target(*ig_tables, native_ignore.walker.bad_row, native_ignore.walker.bad_char);
        }
        if (r.token.bad_row >= 0) {
            write_back(walk, *tables, r.last, false);
            raise_bad_target(*tables, r.token.bad_row, r.token.bad_char);
        }

        // The lexeme, or the one character at the position when the walk consumed nothing.
        bool fallback = r.end == start;
        nb::object lexeme;
        if (fallback) {
            lexeme = nb::steal(PyUnicode_Substring(txt.ptr(), (Py_ssize_t) start, (Py_ssize_t) start + 1));
            if (!lexeme.ptr()) raise_current();
            uint32_t c = PyUnicode_READ_CHAR(txt.ptr(), (Py_ssize_t) start);
            if (native) {
                if (!native_ignore.walk(c)) raise_bad_target(*ig_tables, native_ignore.walker.bad_row, c);
                ignore_back(native_ignore.walker.row, native_ignore.walker.stuck);
            } else {
                host_ignore.walk(c);
            }
            if (c == '\n') {
                line += 1;
                column = 0;
            }
            position += 1;
        } else {
            lexeme = nb::steal(PyUnicode_Substring(txt.ptr(), (Py_ssize_t) start, (Py_ssize_t) r.end));
            if (!lexeme.ptr()) raise_current();
        }
        text_readed = lexeme;
        write_back(walk, *tables, r.last, r.token.stuck);

        // The token (host code: the symbol function). In a stream, a lexeme the ignore
        // automaton still accepts after the symbol function ran gets no Token object.
        int32_t decided = fallback ? fallback_row : r.last;
        decided_row = decided;
        nb::object token, type;
        try {
            if (stream) {
                type = decide_type();
                nb::object symbol = get_symbol(type, lexeme);
                if (ignore_accepted(*this)) skipped = true;
                else token = make_token(lexeme, type, symbol, position_field(line), position_field(column));
            } else {
                token = get_token(lexeme, position_field(line), position_field(column));
            }
        } catch (...) {
            decided_row = -1;
            throw;
        }
        decided_row = -1;
        made = skipped || !token.is_none();
        if (!skipped) current_token = token;
        else current_token = nb::none();

        // Positions advance over every consumed lexeme; a newline taken by the fallback was
        // counted above.
        if (fallback) column += 1;
        else advance_over(lexeme, line, column);
        bool valid = false;
        if (made) {
            if (!type.is_valid()) {
                type = PyObject_TypeCheck(token.ptr(), bound_type<Token>()) ? nb::object(ptr<Token>(token)->type)
                                                                             : nb::borrow(invalid_text());
            }
            if (type.ptr() == invalid_member.ptr()) valid = false;
            else if (decided >= 0 && tables->winner[(size_t) decided].ptr() == type.ptr())
                valid = tables->winner_valid[(size_t) decided];
            else valid = !equal(type, invalid_text());
        }
        if (!valid) {
            text_readed = nb::borrow(empty_text());
            if (combined) reset_walk(combined->walk);
        }
    }
    return made;
}

nb::object Dumarel::next_visible_token() {
    // The library's own step can leave skipped lexemes without a Token; a subclass's step
    // is taken as it is.
    check_c_stack();  // a symbol function may advance a stream of this lexer again
    bool own = typeid(*this) == typeid(Dumarel);
    for (;;) {
        bool skipped = false;
        if (!(own ? step(true, skipped) : move_next())) return nb::object();
        if (skipped || ignore_accepted(*this)) continue;
        return current_token;
    }
}

// ----- dispatchers and garbage collection -------------------------------------------------------

nb::object make_dumarel(nb::handle symbol_function, nb::handle ignore, bool check_annotation) {
    PyObject *args[] = {symbol_function.ptr(), ignore.ptr(), check_annotation ? Py_True : Py_False};
    PyObject *r = PyObject_Vectorcall(dumarel_handles().dumarel_type, args, 3, nullptr);
    if (!r) raise_current();
    return nb::steal(r);
}

void dumarel_initialize(nb::handle lexer) {
    if (is_bound_class(Py_TYPE(lexer.ptr()))) return as_dumarel(lexer).initialize();
    as_dumarel(lexer);
    call_method(lexer, interned("initialize"));
}

void dumarel_load_text(nb::handle lexer, nb::handle text) {
    if (is_bound_class(Py_TYPE(lexer.ptr()))) return as_dumarel(lexer).load_text(text);
    as_dumarel(lexer);
    call_method(lexer, interned("load_text"), {text.ptr()});
}

void Dumarel::gc_visit(const std::function<void(nb::handle)> &f) {
    f(text); f(text_readed);
    for (auto &a : automatons) f(a);
    for (auto &p : priorities) f(p.second);
    f(symbol_function); f(current_token); f(ignore); f(enum_type);
    f(invalid_enum); f(invalid_member);
    for (auto &t : types_by_priority) f(t);
    if (combined) combined->gc_visit(f);
    ignore_walk.gc_visit(f);
    if (dfa_tables) dfa_tables->gc_visit(f);
    if (ignore_tables) ignore_tables->gc_visit(f);
}

void Dumarel::gc_clear() {
    // Released once the lexer no longer refers to them: finalizers may come back to it.
    Dumarel old;
    std::swap(old.automatons, automatons);
    std::swap(old.priorities, priorities);
    std::swap(old.dfa_tables, dfa_tables);
    std::swap(old.ignore_tables, ignore_tables);
    std::swap(old.combined, combined);
    std::swap(old.types_by_priority, types_by_priority);
    std::swap(old.ignore_walk, ignore_walk);
    old.text = std::move(text); text = nb::borrow(empty_text());
    old.text_readed = std::move(text_readed); text_readed = nb::borrow(empty_text());
    old.symbol_function = std::exchange(symbol_function, nb::none());
    old.current_token = std::exchange(current_token, nb::none());
    old.ignore = std::exchange(ignore, nb::none());
    old.enum_type = std::exchange(enum_type, nb::none());
    old.invalid_enum = std::exchange(invalid_enum, nb::none());
    old.invalid_member = std::exchange(invalid_member, nb::object());
    initialized = false;
}

}  // namespace TAVRIK_NS
