// The lexer core: registration, the combined token automaton and the scan step.
//
// `initialize` unions the registered token automata, makes the union deterministic and
// complete, and minimises it from a partition that keeps states accepting different sets of
// token types apart; then the combined automaton and the ignore automaton are copied into
// dense scanning tables (scan_tables.hpp). A scan step walks those tables, writes the states
// the walk reached back into the two host automata, and makes one `Token`, whose symbol the
// client's symbol function gives.
//
// Invariant of the tables: they copy the automata as `automaton_unchanged` last saw them;
// every step checks that first and rebuilds them otherwise, so the tokens are those a walk
// over the automata's live transitions would give.
#include "lexer/dumarel.hpp"

#include "automaton/automaton.hpp"
#include "common/ast.hpp"
#include "common/symbol.hpp"

#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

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

std::string printed_class(nb::handle cls) {
    nb::object s = nb::steal(PyObject_Format(cls.ptr(), nullptr));
    if (!s.ptr()) raise_current();
    return std::string(utf8(s));
}

bool equal(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r;
}

bool is_instance_of(nb::handle value, nb::handle cls) {
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) raise_current();
    return r;
}

nb::handle empty_text() {
    static nb::handle s = make_str("").release();
    return s;
}

nb::handle invalid_text() {
    static nb::handle s = make_str("INVALID_TOKEN").release();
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

AutomatonStamp stamp_of(nb::handle aut) {
    AutomatonStamp s;
    as_automaton(aut);  // builds the containers of a result held natively first
    s.automaton = nb::borrow(aut);
    s.version = automaton_version(aut);
    return s;
}

// Whether the automaton `aut` is still the one whose tables were built with `stamp`: the same
// object, whose behaviour version has not moved since (the version changes with every write
// to its transitions, states, accepting states, start state, epsilons or alphabet, through the
// library or directly into its Table). Runs no host code.
bool automaton_unchanged(const AutomatonStamp &stamp, nb::handle aut) {
    return stamp.automaton.ptr() == aut.ptr() && automaton_version(aut) == stamp.version;
}

// ----- scanning tables ---------------------------------------------------------------------------

// Copies an automaton's transitions into dense tables. Rows are the State objects a walk can
// reach (those of the states map, plus the start State when the map holds another object
// under its id); the transitions of a row are the entries whose source is the row's id.
void build_tables(DfaTables &t, nb::handle aut) {
    Automaton &a = as_automaton(aut);
    if (!is_instance(a.trans_func, nb::handle((PyObject *) bound_type<Table>())))
        raise_expected(type_name_of_type(bound_type<Table>()), a.trans_func);
    t.stamp = stamp_of(aut);
    lex::ScanDfa &d = t.scan;
    d.clear_columns();

    // Snapshots: lookups below must not run while a host dict is being iterated.
    nb::object states = nb::steal(PyDict_Values(a.states_by_id.ptr()));
    nb::object entries = nb::steal(PyDict_Items(a.table().ptr()));
    if (!states.ptr() || !entries.ptr()) raise_current();

    std::unordered_map<PyObject *, int32_t> row_of;
    std::unordered_map<std::string, std::vector<int32_t>> rows_by_id;
    auto add_row = [&](nb::handle obj) {
        State &s = as_state(obj);
        if (!PyUnicode_Check(s.id.ptr())) raise_expected("str", s.id);
        auto r = (int32_t) t.row_state.size();
        t.row_state.push_back(nb::borrow(obj));
        t.row_id.push_back(s.id);
        d.accept.push_back(s.is_accept ? 1 : 0);
        row_of.emplace(obj.ptr(), r);
        rows_by_id[std::string(utf8(s.id))].push_back(r);
        return r;
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        PyObject *obj = PyList_GET_ITEM(states.ptr(), i);
        if (!row_of.count(obj)) add_row(obj);
    }
    auto it = row_of.find(a.start_state.ptr());
    d.start = it != row_of.end() ? it->second : add_row(a.start_state);
    d.rows = (int32_t) t.row_state.size();

    struct Entry {
        int32_t column;
        int32_t target;  // row, or bad_target with the index into bad_ids in `bad`
        int32_t bad;
        const std::vector<int32_t> *sources;
    };
    std::vector<Entry> found;
    std::unordered_map<uint32_t, int32_t> column_of;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(entries.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(kv, 0), *target = PyTuple_GET_ITEM(kv, 1);
        // A walk looks up the pair (state id, one-character text): other keys never match.
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) continue;
        PyObject *src = PyTuple_GET_ITEM(key, 0), *sym = PyTuple_GET_ITEM(key, 1);
        if (!PyUnicode_CheckExact(src) || !PyUnicode_CheckExact(sym) || PyUnicode_GET_LENGTH(sym) != 1) continue;
        auto rs = rows_by_id.find(std::string(utf8(src)));
        if (rs == rows_by_id.end()) continue;
        uint32_t c = PyUnicode_READ_CHAR(sym, 0);
        auto ci = column_of.find(c);
        int32_t col = ci != column_of.end() ? ci->second : (column_of[c] = d.add_column(c));
        Entry e{col, lex::bad_target, -1, &rs->second};
        PyObject *obj = PyUnicode_Check(target) ? PyDict_GetItemWithError(a.states_by_id.ptr(), target) : nullptr;
        if (!obj && PyErr_Occurred()) raise_current();
        if (obj) {
            auto ro = row_of.find(obj);
            e.target = ro != row_of.end() ? ro->second : add_row(obj);
        }
        if (e.target == lex::bad_target) {
            e.bad = (int32_t) t.bad_ids.size();
            t.bad_ids.push_back(nb::borrow(target));
        }
        found.push_back(e);
    }
    d.rows = (int32_t) t.row_state.size();
    d.finish_columns();
    d.next.assign((size_t) d.rows * (size_t) d.columns, lex::no_target);
    t.bad_index.assign(d.next.size(), -1);
    for (const Entry &e : found)
        for (int32_t src : *e.sources) {
            size_t cell = (size_t) src * (size_t) d.columns + (size_t) e.column;
            d.next[cell] = e.target;
            t.bad_index[cell] = e.bad;
        }
}

// The error a live walk raises where the tables hold `bad_target`.
[[noreturn]] void raise_bad_target(const DfaTables &t, int32_t row, uint32_t c) {
    size_t cell = (size_t) row * (size_t) t.scan.columns + (size_t) t.scan.column(c);
    raise_obj(PyExc_KeyError, t.bad_ids[(size_t) t.bad_index[cell]]);
}

// Moves a host automaton to a row of its tables, with the walk's stuck flag.
void write_back(nb::handle aut, const DfaTables &t, int32_t row, bool stuck) {
    Automaton &a = automaton_of(aut);
    a.current_state = t.row_state[(size_t) row];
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

int32_t position_field(int64_t v) {
    if (v > INT32_MAX || v < INT32_MIN) raise(PyExc_OverflowError, "value too large to convert to int");
    return (int32_t) v;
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
    if (initialized) stale = true;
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

// The registered type a state stands for: the one with the smallest priority number among
// those it accepts; null when it does not accept or names no registered type (runs host
// code: set membership of the types).
nb::object Dumarel::choose_type(nb::handle state) {
    State &s = as_state(state);
    if (!s.is_accept) return nb::object();
    nb::object id = s.id;
    PyObject *types = PyDict_GetItemWithError(types_by_state.ptr(), id.ptr());
    if (!types) {
        if (PyErr_Occurred()) raise_current();
        return nb::object();
    }
    nb::object held = nb::borrow(types);
    for (size_t i = 0; i < priorities_sorted.size(); ++i) {
        nb::object type;
        for (auto &p : priorities)
            if (p.first == priorities_sorted[i]) type = p.second;
        if (!type.is_valid()) continue;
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
        Automaton &d = automaton_of(dfa);
        const DfaTables *t = dfa_tables.get();
        if (t && decided_row >= 0 && (size_t) decided_row < t->winner.size() &&
            d.current_state.ptr() == t->row_state[(size_t) decided_row].ptr())
            type = t->winner[(size_t) decided_row];
        else
            type = choose_type(d.current_state);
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

nb::object Dumarel::get_dfa_state_values(nb::handle state) {
    nb::object result = nb::steal(PySet_New(nullptr));
    if (!result.ptr()) raise_current();
    PyTypeObject *base = (PyTypeObject *) token_type_base().ptr();
    auto add = [&](nb::handle v) {
        if (PySet_Add(result.ptr(), v.ptr()) < 0) raise_current();
    };
    State &top = as_state(state);
    nb::object value = top.value;
    if (!PySet_CheckExact(value.ptr()) && !(PySet_Check(value.ptr()) && !PyFrozenSet_Check(value.ptr()))) {
        if (top.is_accept && PyObject_TypeCheck(value.ptr(), base)) add(value);
        return result;
    }
    // Depth first through accepting members, with an explicit stack; every State is
    // entered once, so values that contain their own states end the walk too.
    std::vector<std::pair<size_t, nb::object>> stack;
    std::unordered_set<PyObject *> seen;
    std::vector<nb::object> keep;
    auto push = [&](nb::handle set) {
        nb::object members = nb::steal(PySequence_List(set.ptr()));
        if (!members.ptr()) raise_current();
        stack.emplace_back(0, std::move(members));
    };
    push(value);
    while (!stack.empty()) {
        auto &[index, members] = stack.back();
        if (index >= (size_t) PyList_GET_SIZE(members.ptr())) {
            stack.pop_back();
            continue;
        }
        nb::object member = nb::borrow(PyList_GET_ITEM(members.ptr(), (Py_ssize_t) index));
        ++index;
        if (!is_state(member) || !seen.insert(member.ptr()).second) continue;
        keep.push_back(member);
        State &m = as_state(member);
        if (!m.is_accept) continue;
        nb::object v = m.value;
        if (PySet_Check(v.ptr()) && !PyFrozenSet_Check(v.ptr())) push(v);
        else if (PyObject_TypeCheck(v.ptr(), base)) add(v);
    }
    return result;
}

bool Dumarel::is_fault_state(nb::handle state) {
    State &s = as_state(state);
    if (s.is_accept) return false;
    nb::object id = s.id;
    Automaton &d = as_automaton(dfa);
    if (!is_instance(d.trans_func, nb::handle((PyObject *) bound_type<Table>())))
        raise_expected(type_name_of_type(bound_type<Table>()), d.trans_func);
    nb::object entries = nb::steal(PyDict_Items(d.table().ptr()));
    if (!entries.ptr()) raise_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        PyObject *kv = PyList_GET_ITEM(entries.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(kv, 0), *target = PyTuple_GET_ITEM(kv, 1);
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1) continue;
        if (equal(PyTuple_GET_ITEM(key, 0), id) && !equal(target, id)) return false;
    }
    return true;
}

namespace {

// The source ids of `aut`'s entries that leave their source (the target names another id),
// read in one pass, when every entry `_is_fault_state` would compare has exact texts for its
// source and target (the library writes no other); otherwise null, and the states are
// tested one by one. Runs no host code (texts hash and compare natively).
nb::object leaving_sources(nb::handle aut) {
    Automaton &a = as_automaton(aut);
    if (!is_instance(a.trans_func, nb::handle((PyObject *) bound_type<Table>()))) return nb::object();
    nb::object leaving = nb::steal(PySet_New(nullptr));
    if (!leaving.ptr()) raise_current();
    PyObject *key, *target;
    Py_ssize_t pos = 0;
    nb::object table = a.table();
    while (PyDict_Next(table.ptr(), &pos, &key, &target)) {
        if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) < 1) continue;
        PyObject *src = PyTuple_GET_ITEM(key, 0);
        if (!PyUnicode_CheckExact(src) || !PyUnicode_CheckExact(target)) return nb::object();
        if (PyUnicode_Compare(src, target) != 0 && PySet_Add(leaving.ptr(), src) < 0) raise_current();
    }
    return leaving;
}

}  // namespace

// The partition key of a state of the completed automaton: the token types found at most
// two levels below it (members of the lexer's enumeration, or of any token-type
// enumeration when the annotation check is off).
nb::object Dumarel::partition_key(nb::handle state) {
    nb::handle enumeration = enum_type.is_none() ? token_type_base() : nb::handle(enum_type);
    nb::object key = nb::steal(PySet_New(nullptr));
    if (!key.ptr()) raise_current();
    auto add = [&](nb::handle v) {
        if (is_instance_of(v, enumeration) && PySet_Add(key.ptr(), v.ptr()) < 0) raise_current();
    };
    nb::object value = as_state(state).value;
    if (!PyAnySet_Check(value.ptr())) return nb::steal(PyFrozenSet_New(key.ptr()));
    nb::object level1 = nb::steal(PySequence_List(value.ptr()));
    if (!level1.ptr()) raise_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(level1.ptr()); ++i) {
        nb::object inner1 = nb::borrow(PyList_GET_ITEM(level1.ptr(), i));
        if (!is_state(inner1)) continue;
        nb::object v1 = as_state(inner1).value;
        if (PySet_Check(v1.ptr()) && !PyFrozenSet_Check(v1.ptr())) {
            nb::object level2 = nb::steal(PySequence_List(v1.ptr()));
            if (!level2.ptr()) raise_current();
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(level2.ptr()); ++j) {
                nb::handle inner2 = PyList_GET_ITEM(level2.ptr(), j);
                if (is_state(inner2)) add(as_state(inner2).value);
            }
        } else {
            add(v1);
        }
    }
    nb::object frozen = nb::steal(PyFrozenSet_New(key.ptr()));
    if (!frozen.ptr()) raise_current();
    return frozen;
}

void Dumarel::initialize() {
    if (automatons.empty()) raise_empty(dumarel_handles().not_tokens_provided);
    if (initialized && !stale) return;

    nb::list operands;
    for (auto &a : automatons) operands.append(a);
    nb::object combined = to_deterministic(automaton_union(operands));
    if (!is_dfa(combined)) raise_expected(type_name_of_type(dfa_type()), combined);
    make_complete(combined);

    // Initial partition: accepting states grouped by equal key sets, in the order of their
    // first state, then the non-accepting states (always present, maybe empty).
    nb::object states = nb::steal(PyDict_Values(as_automaton(combined).states_by_id.ptr()));
    if (!states.ptr()) raise_current();
    nb::dict block_of_key;
    nb::list partition;
    nb::object not_finals = nb::steal(PySet_New(nullptr));
    if (!not_finals.ptr()) raise_current();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(states.ptr()); ++i) {
        nb::handle s = PyList_GET_ITEM(states.ptr(), i);
        nb::handle block;
        if (as_state(s).is_accept) {
            nb::object key = partition_key(s);
            PyObject *found = PyDict_GetItemWithError(block_of_key.ptr(), key.ptr());
            if (!found && PyErr_Occurred()) raise_current();
            if (found) {
                block = found;
            } else {
                nb::object fresh = nb::steal(PySet_New(nullptr));
                if (!fresh.ptr() || PyDict_SetItem(block_of_key.ptr(), key.ptr(), fresh.ptr()) < 0) raise_current();
                partition.append(fresh);
                block = fresh;
            }
        } else {
            block = not_finals;
        }
        if (PySet_Add(block.ptr(), s.ptr()) < 0) raise_current();
    }
    partition.append(not_finals);
    nb::object minimal = minimize(combined, partition);
    if (!is_dfa(minimal)) raise_expected(type_name_of_type(dfa_type()), minimal);

    // From here the new automaton is the lexer's; a failure puts the previous one back.
    nb::object previous_dfa = dfa, previous_types = types_by_state, previous_fault = fault_state;
    try {
        dfa = minimal;
        types_by_state = nb::dict();
        fault_state = nb::none();
        nb::object finals = nb::steal(PyDict_Values(as_automaton(minimal).states_by_id.ptr()));
        if (!finals.ptr()) raise_current();
        // The entries that leave their state, read once: testing every state against every
        // entry is quadratic in the size of the automaton.
        nb::object leaving = leaving_sources(minimal);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(finals.ptr()); ++i) {
            nb::object s = nb::borrow(PyList_GET_ITEM(finals.ptr(), i));
            nb::object values = get_dfa_state_values(s);
            if (PyDict_SetItem(types_by_state.ptr(), as_state(s).id.ptr(), values.ptr()) < 0) raise_current();
            if (!fault_state.is_none()) continue;
            State &st = as_state(s);
            bool fault;
            if (st.is_accept) fault = false;
            else if (leaving.is_valid() && PyUnicode_CheckExact(st.id.ptr())) {
                int r = PySet_Contains(leaving.ptr(), st.id.ptr());
                if (r < 0) raise_current();
                fault = !r;
            } else {
                fault = is_fault_state(s);
            }
            if (fault) fault_state = s;
        }
        std::vector<int32_t> sorted;
        for (auto &p : priorities) sorted.push_back(p.first);
        std::sort(sorted.begin(), sorted.end());
        priorities_sorted = std::move(sorted);
        priorities_sorted_set = true;
        dfa_tables.reset();
        ignore_tables.reset();
        ensure_tables();
    } catch (...) {
        dfa = previous_dfa;
        types_by_state = nb::borrow<nb::dict>(previous_types);
        fault_state = previous_fault;
        dfa_tables.reset();
        ignore_tables.reset();
        throw;
    }
    initialized = true;
    stale = false;
}

// ----- scanning -----------------------------------------------------------------------------------

void Dumarel::ensure_tables() {
    if (!dfa_tables || !automaton_unchanged(dfa_tables->stamp, dfa)) {
        auto t = std::make_shared<DfaTables>();
        build_tables(*t, dfa);
        if (!fault_state.is_none()) {
            nb::object fid = as_state(fault_state).id;
            for (size_t r = 0; r < t->row_id.size() && t->fault_row < 0; ++r)
                if (equal(t->row_id[r], fid)) t->fault_row = (int32_t) r;
        }
        t->winner.resize(t->row_state.size());
        t->winner_valid.resize(t->row_state.size());
        for (size_t r = 0; r < t->winner.size(); ++r) {
            t->winner[r] = choose_type(t->row_state[r]);
            t->winner_valid[r] = t->winner[r].is_valid() && !equal(t->winner[r], invalid_text());
        }
        dfa_tables = std::move(t);
    }
    ignore_native = exact_dfa(ignore);
    if (ignore_native && (!ignore_tables || !automaton_unchanged(ignore_tables->stamp, ignore))) {
        auto t = std::make_shared<DfaTables>();
        build_tables(*t, ignore);
        ignore_tables = std::move(t);
    }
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

void reset_exact(nb::handle aut) {
    if (!exact_dfa(aut)) return reset_automaton(aut);
    Automaton &a = automaton_of(aut);
    a.current_state = a.start_state;
    a.is_stuck = false;
}

// Whether the ignore automaton accepted the whole lexeme, as its fields tell.
bool ignore_accepted(nb::handle ig) {
    Automaton &a = automaton_of(ig);
    return !a.is_stuck && state_of(a.current_state).is_accept;
}

}  // namespace

bool Dumarel::step(bool stream, bool &skipped) {
    skipped = false;
    if (!initialized) raise_not_initialized();
    current_token = nb::none();
    text_readed = nb::borrow(empty_text());
    reset_exact(dfa);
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
        nb::object aut = dfa, ig = ignore;
        bool native = ignore_native;
        size_t start = (size_t) position;

        lex::LexemeEnd r;
        lex::TableIgnore native_ignore{native ? &ig_tables->scan : nullptr, {}};
        HostIgnore host_ignore{ig};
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
            write_back(aut, *tables, r.token.row, r.token.stuck);
            throw;
        }
        position = (int64_t) r.end;
        if (native) write_back(ig, *ig_tables, native_ignore.walker.row, native_ignore.walker.stuck);
        if (r.ignore_failed) {
            write_back(aut, *tables, r.token.row, false);
            raise_bad_target(*ig_tables, native_ignore.walker.bad_row, native_ignore.walker.bad_char);
        }
        if (r.token.bad_row >= 0) {
            write_back(aut, *tables, r.last, false);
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
                write_back(ig, *ig_tables, native_ignore.walker.row, native_ignore.walker.stuck);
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
        write_back(aut, *tables, r.last, r.token.stuck);

        // The token (host code: the symbol function). In a stream, a lexeme the ignore
        // automaton still accepts after the symbol function ran gets no Token object.
        int32_t decided = fallback ? fallback_row : r.last;
        decided_row = decided;
        nb::object token, type;
        try {
            if (stream) {
                type = decide_type();
                nb::object symbol = get_symbol(type, lexeme);
                if (ignore_accepted(ignore)) skipped = true;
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
            reset_exact(dfa);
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
        if (skipped || ignore_accepted(ignore)) continue;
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
    f(text); f(text_readed); f(fault_state);
    for (auto &a : automatons) f(a);
    for (auto &p : priorities) f(p.second);
    f(dfa); f(symbol_function); f(types_by_state); f(current_token); f(ignore); f(enum_type);
    f(invalid_enum); f(invalid_member);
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
    old.text = std::move(text); text = nb::borrow(empty_text());
    old.text_readed = std::move(text_readed); text_readed = nb::borrow(empty_text());
    old.fault_state = std::exchange(fault_state, nb::none());
    old.dfa = std::exchange(dfa, nb::none());
    old.symbol_function = std::exchange(symbol_function, nb::none());
    old.types_by_state = std::exchange(types_by_state, nb::dict());
    old.current_token = std::exchange(current_token, nb::none());
    old.ignore = std::exchange(ignore, nb::none());
    old.enum_type = std::exchange(enum_type, nb::none());
    old.invalid_enum = std::exchange(invalid_enum, nb::none());
    old.invalid_member = std::exchange(invalid_member, nb::object());
    initialized = false;
    stale = false;
}

}  // namespace TAVRIK_NS
