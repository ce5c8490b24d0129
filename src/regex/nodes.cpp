// Automata of the regular-expression syntax-tree nodes.
//
// Leaves build small DFAs directly: a character is the word automaton of that character,
// and every set of characters (classes, bracket lists, ranges, complements) is the same
// two-state shape "start" --c--> "final" with one transition per character, added in
// code-point order. Operator nodes combine their operands' automata with the algebra of the
// automaton module: union (the left operand handed over first), left-to-right
// concatenation and the three closures. A bounded repetition lays out copies of its
// operand's automaton side by side, chained by epsilon moves; it is bounded (see
// brennic.hpp) so that no pattern text, however short, can ask for unbounded work.
//
// Every order that host sets would leave to the hash seed (characters of a set, epsilon
// targets of a state) is fixed to code-point order, so one pattern gives the same states,
// ids and transitions in every run. Each `get_automaton` returns a new automaton and nothing
// is cached on the nodes; what is remembered between builds is the description of bracket
// lists and of large character sets, which depends on their characters alone (see below).
// Building recurses over the tree, so each level checks the C stack first (a RecursionError,
// not a crash, for absurdly deep trees).
#include "regex/brennic.hpp"

#include "automaton/automaton.hpp"
#include "automaton/lazy.hpp"
#include "common/lean_instance.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace TAVRIK_NS {
namespace regex {

Symbols &symbols() {
    static Symbols s{};
    return s;
}

namespace {

// ----- character sets --------------------------------------------------------------------------

// The characters of a text, sorted by code point and without repeats.
std::vector<Py_UCS4> chars_of(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise_expected("str", text);
    Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
    int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::vector<Py_UCS4> out((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) out[(size_t) i] = PyUnicode_READ(kind, data, i);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One of brennic's character texts, read from its namespace at every call.
nb::handle module_text(const char *name) {
    PyObject *v = PyDict_GetItemString(symbols().module_dict, name);
    if (!v) raise(PyExc_NameError, std::string("name '") + name + "' is not defined");
    return v;
}

// The sorted characters of one of brennic's character texts. The text is still read from the
// namespace at every call; only its conversion is kept, for as long as the namespace holds
// that very text object (texts are immutable, and the reference kept here stops its address
// from being reused by another object).
struct ClassChars {
    const char *name;
    nb::object text;
    std::vector<Py_UCS4> chars;

    ClassChars(const char *n) : name(n) {}

    const std::vector<Py_UCS4> &get() {
        nb::handle t = module_text(name);
        if (!text.is(t)) {
            std::vector<Py_UCS4> c = chars_of(t);  // raises for a text that is not a str
            chars = std::move(c);
            text = nb::borrow(t);
        }
        return chars;
    }
};

// Never destroyed: no reference is dropped after the interpreter has finished.
ClassChars &class_chars(int which) {
    static ClassChars *all = new ClassChars[4]{{"printable"}, {"digits"}, {"whitespace"}, {"ascii_letters"}};
    return all[which];
}
enum { kPrintable, kDigits, kWhitespace, kLetters };

std::vector<Py_UCS4> minus(const std::vector<Py_UCS4> &a, const std::vector<Py_UCS4> &b) {
    std::vector<Py_UCS4> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}
std::vector<Py_UCS4> unite(const std::vector<Py_UCS4> &a, const std::vector<Py_UCS4> &b) {
    std::vector<Py_UCS4> out;
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

// The characters of the range from `lo` to `hi`: those of the notation's alphabet whose
// codes lie between them, both included (the control characters between two printable ends,
// such as those between a tab and "~", are not in the alphabet and not taken).
std::vector<Py_UCS4> range_chars(Py_UCS4 lo, Py_UCS4 hi) {
    if (lo > hi) return {};
    const auto &printable = class_chars(kPrintable).get();
    auto b = std::lower_bound(printable.begin(), printable.end(), lo);
    return std::vector<Py_UCS4>(b, std::upper_bound(b, printable.end(), hi));
}

nb::object char_text(Py_UCS4 c) {
    PyObject *s = PyUnicode_FromOrdinal((int) c);
    if (!s) raise_current();
    return nb::steal(s);
}

// A new pending automaton with the description of `remembered` (a remembered result, whose
// values are texts: the copy shares them). Allocating the copy can run a collection and so
// host code (a gc callback), which may build other sets or brackets and start a memo afresh:
// the description is held here, by a reference of its own, until the copy is made.
nb::object given_copy(nb::object remembered) {
    aut_detail::Snap &t = aut_detail::snap_of(remembered);
    return aut_detail::pending_automaton(t.kind, aut_detail::flat_copy(t));
}

// The description of the character-set automaton of `chars` (sorted): a DFA "start" --c-->
// "final", with exactly the states, values, alphabet and transition order of building it
// state by state.
nb::object charset_snap(const std::vector<Py_UCS4> &chars) {
    static nb::object start_text = make_str("start");
    static nb::object final_text = make_str("final");
    nb::object o = aut_detail::new_snap();
    aut_detail::Snap &s = aut_detail::snap_of(o);
    s.kind = AutKind::DFA;
    auto &given = s.recipe.emplace<aut_detail::GivenRecipe>();
    nb::object alphabet = nb::steal(PySet_New(nullptr));
    if (!alphabet.ptr()) raise_current();
    s.syms.reserve(chars.size());
    for (Py_UCS4 c : chars) {
        s.syms.push_back(char_text(c));
        if (PySet_Add(alphabet.ptr(), s.syms.back().ptr()) < 0) raise_current();
    }
    // The automaton keeps a copy of the set it is given (a copy iterates in its own order).
    s.alphabet_set = nb::steal(PySet_New(alphabet.ptr()));
    if (!s.alphabet_set.ptr()) raise_current();
    s.start = 0;
    s.ids.push_back(start_text);
    given.vals.push_back(start_text);
    s.accept.push_back(0);
    // The final state exists only through its transitions.
    if (!chars.empty()) {
        s.ids.push_back(final_text);
        given.vals.push_back(final_text);
        s.accept.push_back(1);
        s.trans.reserve(chars.size());
        for (size_t x = 0; x < chars.size(); ++x) s.trans.push_back({0, (int32_t) x, 1});
    }
    s.is_complete = false;
    return o;
}

// Large sets (the classes, complements, long brackets) come back in pattern after pattern:
// their descriptions, identity included, are made once and copied (at most `kSetMemo` of
// them, the memo starting afresh when full).
constexpr size_t kLargeSet = 16;
constexpr size_t kSetMemo = 64;

// Never destroyed: no reference is dropped after the interpreter has finished.
std::unordered_map<std::u32string, nb::object> &set_memo() {
    static auto *memo = new std::unordered_map<std::u32string, nb::object>();
    return *memo;
}

// The character-set automaton of `chars` (sorted), held natively (its host containers are
// built only if host code looks at it).
nb::object charset_automaton(const std::vector<Py_UCS4> &chars) {
    if (chars.size() < kLargeSet) return aut_detail::pending_automaton(AutKind::DFA, charset_snap(chars));
    std::u32string key(chars.begin(), chars.end());
    auto &memo = set_memo();
    auto it = memo.find(key);
    if (it == memo.end()) {
        nb::object t = charset_snap(chars);
        aut_detail::snap_identity(aut_detail::snap_of(t));
        if (memo.size() >= kSetMemo) memo.clear();
        it = memo.emplace(std::move(key), std::move(t)).first;
    }
    return given_copy(it->second);
}

// ----- bracket memo ----------------------------------------------------------------------------
//
// A bracket that lists more than one item ("[a-zA-Z_]") is a chain of link nodes whose
// automaton is the union of its items' automata, and unions are the dearest part of a
// small pattern (every one digests its operands whole). The automaton of such a chain is
// a function of its items alone (the characters and ranges, and how the links nest), so
// lexers that repeat the same brackets in many patterns pay for each bracket once: the
// first build is described natively (ids, values, transitions, identity) and every later
// build of the same bracket gets a new automaton with that very description. Only chains
// of the library's own node classes are remembered (a host subclass may build anything),
// only while every state value is a text (nothing a holder could change in place), and at
// most `kBracketMemo` of them (the memo starts afresh when full).

constexpr size_t kBracketMemo = 512;

// Never destroyed: no reference is dropped after the interpreter has finished.
std::unordered_map<std::string, nb::object> &bracket_memo() {
    static auto *memo = new std::unordered_map<std::string, nb::object>();
    return *memo;
}

void put_code(std::string &key, Py_UCS4 c) {
    key.push_back((char) (c & 0xFF));
    key.push_back((char) ((c >> 8) & 0xFF));
    key.push_back((char) ((c >> 16) & 0xFF));
}

// One character of a range end or a listed set, if it is one.
bool one_char(PyObject *o, Py_UCS4 &c) {
    if (!PyUnicode_CheckExact(o) || PyUnicode_GET_LENGTH(o) != 1) return false;
    c = PyUnicode_READ_CHAR(o, 0);
    return true;
}

// The memo key of a bracket item made only of the library's own classes, written to `key`;
// false for anything else (the normal road builds it, and raises what it raises). Runs no
// host code; a range reads the alphabet's text, and raises as its own automaton would when
// that text is missing or not a str.
bool bracket_key(nb::handle node, std::string &key) {
    check_c_stack();
    PyTypeObject *t = Py_TYPE(node.ptr());
    if (t == bound_type<CharSetAST>()) {
        CharSetAST *n = ptr<CharSetAST>(node);
        key.push_back('(');
        if (!bracket_key(n->preceding, key)) return false;
        key.push_back(',');
        if (!bracket_key(n->next, key)) return false;
        key.push_back(')');
        return true;
    }
    if (t == bound_type<CharRangeAST>()) {
        CharRangeAST *n = ptr<CharRangeAST>(node);
        Py_UCS4 lo, hi;
        if (Py_TYPE(n->left.ptr()) != bound_type<CharAST>() || Py_TYPE(n->right.ptr()) != bound_type<CharAST>())
            return false;
        if (!one_char(ptr<CharAST>(n->left)->ch.ptr(), lo) || !one_char(ptr<CharAST>(n->right)->ch.ptr(), hi))
            return false;
        // keyed by the characters taken, which follow the alphabet's text as it is now
        std::vector<Py_UCS4> chars = range_chars(lo, hi);
        key.push_back('R');
        put_code(key, (Py_UCS4) chars.size());
        for (Py_UCS4 c : chars) put_code(key, c);
        return true;
    }
    if (t == bound_type<CharSetExplicitAST>()) {
        PyObject *set = ptr<CharSetExplicitAST>(node)->char_set.ptr();
        if (!PySet_CheckExact(set) && !PyFrozenSet_CheckExact(set)) return false;
        std::vector<Py_UCS4> chars;
        Py_ssize_t pos = 0;
        PyObject *item;
        Py_hash_t hash;
        while (_PySet_NextEntry(set, &pos, &item, &hash)) {
            Py_UCS4 c;
            if (!one_char(item, c)) return false;
            chars.push_back(c);
        }
        std::sort(chars.begin(), chars.end());
        key.push_back('E');
        put_code(key, (Py_UCS4) chars.size());
        for (Py_UCS4 c : chars) put_code(key, c);
        return true;
    }
    return false;
}

// The description of a freshly built result, to remember; null when it is not held
// natively, or a state's value is not a text.
nb::object remember(nb::handle aut) {
    aut_detail::Snap *r = aut_detail::pending_snap(aut);
    if (!r || r->start_closure_cached || r->fault_named) return nb::object();
    aut_detail::snap_identity(*r);
    nb::object o = aut_detail::flat_copy(*r);
    for (auto &v : std::get<aut_detail::GivenRecipe>(aut_detail::snap_of(o).recipe).vals)
        if (!PyUnicode_CheckExact(v.ptr())) return nb::object();
    return o;
}

// The automaton of a sub-node that must be a regular-expression node.
nb::object sub_automaton(nb::handle node) { return node_as<RegexAST>(node)->get_automaton(); }

nb::object pair_list(nb::handle a, nb::handle b) {
    nb::list l;
    l.append(a);
    l.append(b);
    return l;
}

thread_local int algebra_only_builds = 0;

// X{m,n} described natively (n >= 1, the sizes already checked): the states, flags, values
// and edges of the eager construction below, in its order of registration, for an operand
// whose description can be read and whose states all hold texts (a copy shares its
// original's value, which a description would copy: for a text the two are the same). Null
// otherwise. Makes no State of the operand and none of the copies.
nb::object repeat_pending(nb::handle operand, long n, long m) {
    namespace ad = aut_detail;
    nb::object os = ad::operand_snap(operand);
    if (!os.is_valid()) return nb::object();
    ad::Snap &op = ad::snap_of(os);
    size_t w = op.n();
    if ((long long) w * n > kMaxInputStates)
        raise_value("a repetition must not need more than " + std::to_string(kMaxInputStates) + " states");
    std::vector<nb::object> values(w);
    for (size_t j = 0; j < w; ++j) {
        values[j] = ad::snap_fresh_value(op, j);
        if (!PyUnicode_CheckExact(values[j].ptr())) return nb::object();
    }
    // The operand's edges as the eager construction walks them: transitions in table order,
    // then epsilon edges by source in order of first use, each source's targets by id.
    struct Edge {
        int32_t s, x, t;  // x < 0: epsilon
    };
    std::vector<Edge> edges;
    edges.reserve(op.trans.size() + op.eps.size());
    for (auto &t : op.trans) edges.push_back({t[0], t[1], t[2]});
    ad::snap_eps_groups(op);
    for (int32_t f : op.eps_order)
        for (int32_t j = op.eps_off[(size_t) f]; j < op.eps_off[(size_t) f + 1]; ++j)
            edges.push_back({f, -1, op.eps_to[(size_t) j]});

    static nb::object start_text = make_str("start");
    nb::object o = ad::new_snap();
    ad::Snap &r = ad::snap_of(o);
    r.kind = AutKind::NFA;
    auto &given = r.recipe.emplace<ad::GivenRecipe>();
    r.alphabet_set = nb::steal(PySet_New(op.alphabet_set.ptr()));  // the constructor's copy
    if (!r.alphabet_set.ptr()) raise_current();
    r.syms = op.syms;
    r.is_complete = false;  // the placeholder has no transition
    // the placeholder start, then the copies as the edges register them
    r.ids.push_back(start_text);
    given.vals.push_back(start_text);
    r.accept.push_back(0);
    std::vector<int32_t> slot((size_t) n * w, -1);
    auto reg = [&](long i, int32_t j) -> int32_t {
        int32_t &c = slot[(size_t) i * w + (size_t) j];
        if (c < 0) {
            c = (int32_t) r.ids.size();
            std::string id = std::to_string(i) + "-";
            id += ad::snap_id_text(op, (size_t) j);
            r.ids.push_back(make_str(id));
            given.vals.push_back(values[(size_t) j]);
            r.accept.push_back(i >= m - 1 && op.accept[(size_t) j]);
        }
        return c;
    };
    int32_t start_j = op.start;
    std::unordered_set<uint64_t> eps_seen;
    auto eps = [&](int32_t f, int32_t t) {
        if (eps_seen.insert((uint64_t) (uint32_t) f << 32 | (uint32_t) t).second) r.eps.push_back({f, t});
    };
    bool lone_start = op.accept[(size_t) start_j], foreign_return = false;
    for (const Edge &e : edges) {
        if (e.s == start_j || e.t == start_j) lone_start = false;
        if (e.t == start_j && (e.x >= 0 || !op.accept[(size_t) e.s])) foreign_return = true;
    }
    int32_t first = reg(0, start_j);
    r.start = first;
    if (m == 0 && !op.accept[(size_t) start_j]) {
        if (foreign_return) {
            r.start = 0;  // the placeholder
            r.accept[0] = 1;
            eps(0, first);
        } else {
            r.accept[(size_t) first] = 1;
        }
    }
    for (long i = 0; i < n; ++i) {
        for (const Edge &e : edges) {
            int32_t from = reg(i, e.s), to = reg(i, e.t);
            if (e.x >= 0) r.trans.push_back({from, e.x, to});
            else eps(from, to);
            if (i < n - 1) {
                if (op.accept[(size_t) e.s]) eps(from, reg(i + 1, start_j));
                if (op.accept[(size_t) e.t]) eps(to, reg(i + 1, start_j));
            }
        }
        if (i < n - 1 && lone_start) eps(reg(i, start_j), reg(i + 1, start_j));
    }
    return ad::pending_automaton(AutKind::NFA, std::move(o));
}

// A bound text as the host converts it: int(text), then to a signed 32-bit value.
long bound_value(nb::handle text) {
    PyObject *num = PyNumber_Long(text.ptr());
    if (!num) raise_current();
    nb::object n = nb::steal(num);
    return int_to_int32(n);
}

}  // namespace

// ----- children ------------------------------------------------------------------------------

nb::object StringAST::children_impl() { return nb::list(); }
nb::object CharAST::children_impl() { return nb::list(); }
nb::object ConstantRegexAST::children_impl() { return nb::list(); }
nb::object RegexBinaryAST::children_impl() { return pair_list(left, right); }
nb::object ConcatenationAST::children_impl() { return sequence; }
nb::object RegexUnaryAST::children_impl() {
    nb::list l;
    l.append(regex);
    return l;
}
nb::object CharSetAST::children_impl() {
    nb::list l;
    if (!preceding.is_none()) l.append(preceding);
    if (!next.is_none()) l.append(next);
    return l;
}
nb::object CharRangeAST::children_impl() { return pair_list(left, right); }
nb::object ComplementCharSetAST::children_impl() {
    nb::list l;
    l.append(char_set);
    return l;
}
nb::object RepeatPatternAST::children_impl() {
    nb::list l;
    l.append(min);
    l.append(max);
    l.append(regex);
    return l;
}

void CharSetExplicitAST::add_char(nb::handle c) {
    if (!PySet_Check(char_set.ptr())) raise_expected("set", char_set);
    if (PySet_Add(char_set.ptr(), c.ptr()) < 0) raise_current();
}

// ----- automata ------------------------------------------------------------------------------

nb::object RegexAST::get_automaton() { raise_empty(PyExc_NotImplementedError); }

nb::object CharAST::get_automaton() { return get_word_automaton(ch); }

nb::object ConstantRegexAST::get_automaton() {
    // The class texts are read from the module at every call, as they are documented to be.
    const auto &printable = class_chars(kPrintable).get();
    const auto &digits = class_chars(kDigits).get();
    const auto &whitespace = class_chars(kWhitespace).get();
    const auto &letters = class_chars(kLetters).get();
    std::vector<Py_UCS4> set;
    std::string_view r = PyUnicode_Check(re.ptr()) ? utf8(re) : std::string_view("\x01\x02");
    if (r == "\\d") {
        set = digits;
    } else if (r == "\\D") {
        set = minus(printable, digits);
    } else if (r == "\\s") {
        set = whitespace;
    } else if (r == "\\S") {
        set = minus(printable, whitespace);
    } else if (r == "\\w") {
        set = unite(unite(digits, letters), {'_'});
    } else if (r == ".") {
        set = minus(printable, {'\n'});
    } else {
        set = minus(printable, unite(unite(digits, letters), {'_'}));
    }
    return charset_automaton(set);
}

nb::object OrAST::get_automaton() {
    check_c_stack();
    nb::object l = sub_automaton(left);
    nb::object r = sub_automaton(right);
    return automaton_union(pair_list(l, r));
}

nb::object ConcatenationAST::get_automaton() {
    check_c_stack();
    if (!PyList_Check(sequence.ptr())) raise_expected("list", sequence);
    if (PyList_GET_SIZE(sequence.ptr()) == 0) raise(PyExc_IndexError, "list index out of range");
    // Items are taken one by one by index: building an operand's automaton runs no host
    // code that could change the list, but the list is re-read at every step anyway.
    nb::object result = sub_automaton(nb::borrow(PyList_GET_ITEM(sequence.ptr(), 0)));
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(sequence.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(sequence.ptr(), i));
        nb::object next = sub_automaton(item);
        result = automaton_concatenation(result, next);
    }
    return result;
}

nb::object KleeneStarAST::get_automaton() {
    check_c_stack();
    return automaton_closure(sub_automaton(regex), 0);
}
nb::object PositiveClosureAST::get_automaton() {
    check_c_stack();
    return automaton_closure(sub_automaton(regex), 1);
}
nb::object OptionalAST::get_automaton() {
    check_c_stack();
    return automaton_closure(sub_automaton(regex), 2);
}

nb::object CharSetAST::get_automaton() {
    check_c_stack();
    if (preceding.is_none() || next.is_none())
        raise_value("a bracket link node needs both of its parts to build an automaton");
    // This node's own class does not matter: whatever it is, its automaton is the union below.
    std::string key = "(";
    bool memo = bracket_key(preceding, key);
    if (memo) {
        key.push_back(',');
        memo = bracket_key(next, key);
        key.push_back(')');
    }
    if (memo) {
        auto it = bracket_memo().find(key);
        if (it != bracket_memo().end()) return given_copy(it->second);
    }
    nb::object p = sub_automaton(preceding);
    nb::object n = sub_automaton(next);
    nb::object result = automaton_union(pair_list(p, n));
    if (memo) {
        if (nb::object t = remember(result); t.is_valid()) {
            auto &m = bracket_memo();
            if (m.size() >= kBracketMemo) m.clear();
            m.emplace(std::move(key), t);
            return given_copy(t);
        }
    }
    return result;
}

nb::object CharSetExplicitAST::get_automaton() {
    if (!PySet_Check(char_set.ptr()) && !PyFrozenSet_Check(char_set.ptr())) raise_expected("set", char_set);
    // The set's members sorted by code point; members that are not one-character texts
    // are kept as the alphabet symbols they are, after the characters.
    std::vector<Py_UCS4> chars;
    nb::object it = nb::steal(PyObject_GetIter(char_set.ptr()));
    if (!it.ptr()) raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        if (!PyUnicode_Check(item) || PyUnicode_GET_LENGTH(item) != 1)
            raise_value("a bracket expression holds one-character texts only");
        chars.push_back(PyUnicode_READ_CHAR(item, 0));
    }
    if (PyErr_Occurred()) raise_current();
    std::sort(chars.begin(), chars.end());
    chars.erase(std::unique(chars.begin(), chars.end()), chars.end());
    return charset_automaton(chars);
}

nb::object CharRangeAST::get_automaton() {
    auto end_code = [](nb::handle end) -> Py_UCS4 {
        CharAST *c = node_as<CharAST>(end);
        if (!PyUnicode_Check(c->ch.ptr())) raise_type("the ends of a range must be texts");
        if (PyUnicode_GET_LENGTH(c->ch.ptr()) != 1) raise_value("the ends of a range must be one-character texts");
        return PyUnicode_READ_CHAR(c->ch.ptr(), 0);
    };
    Py_UCS4 lo = end_code(left), hi = end_code(right);
    return charset_automaton(range_chars(lo, hi));
}

nb::object ComplementCharSetAST::get_automaton() {
    check_c_stack();
    nb::object inner = sub_automaton(char_set);
    std::vector<Py_UCS4> listed;
    // The alphabet of an automaton still held natively is read without building it.
    aut_detail::Snap *pending = aut_detail::pending_snap(inner);
    nb::object alphabet = nb::borrow(pending ? pending->alphabet_set : as_automaton(inner).alphabet);
    nb::object it = nb::steal(PyObject_GetIter(alphabet.ptr()));
    if (!it.ptr()) raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object o = nb::steal(item);
        if (PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 1) listed.push_back(PyUnicode_READ_CHAR(item, 0));
    }
    if (PyErr_Occurred()) raise_current();
    std::sort(listed.begin(), listed.end());
    return charset_automaton(minus(class_chars(kPrintable).get(), listed));
}

// X{m,n}: n copies of X's automaton; copy i is accepting where X is once i + 1 >= m, and an
// epsilon move leads from every accepting state of copy i to the start of copy i + 1. The
// start of copy 0 is the start. A lower bound of 0 adds the empty word and nothing else:
// the start of copy 0 is made accepting when every edge that leads back into X's start is an
// epsilon move from an accepting state of X (the words that return there are then words of
// X). Otherwise a word that returns there need not be a repetition of X at all (the closure
// in "((a+){2,2}){0,1}" leads "a" back to its start), and the placeholder becomes the start:
// accepting, with one epsilon move to the start of copy 0. n = 0 denotes the empty word (with
// m = 0) and m > n the empty language; bounds above kMaxBound and automata above kMaxInputStates
// states are refused before the copies are made.
nb::object RepeatPatternAST::get_automaton() {
    check_c_stack();
    RegexAST *operand = node_as<RegexAST>(regex);
    StringAST *lo = node_as<StringAST>(min);
    StringAST *hi = node_as<StringAST>(max);
    long n = bound_value(hi->string);
    long m = bound_value(lo->string);
    if (n > kMaxBound || m > kMaxBound)
        raise_value("a repetition bound must not exceed " + std::to_string(kMaxBound));
    nb::object aut = operand->get_automaton();
    if (n > 0 && algebra_only_builds > 0)
        if (nb::object r = repeat_pending(aut, n, m); r.is_valid()) return r;
    Automaton &a = as_automaton(aut);
    static nb::object start_text = make_str("start");
    nb::object result = new_nfa(start_text, start_text, a.alphabet, false);
    Automaton &r = as_automaton(result);
    if (n <= 0) {
        // No copy at all: the placeholder start stands alone.
        if (n == 0 && m == 0) as_state(r.start_state).is_accept = true;
        return result;
    }
    Py_ssize_t count = PyDict_GET_SIZE(a.states_by_id.ptr());
    if ((long long) count * n > kMaxInputStates)
        raise_value("a repetition must not need more than " + std::to_string(kMaxInputStates) + " states");

    // The operand's states in map order, and per state its copy in every copy index.
    std::vector<nb::object> ids;
    std::vector<bool> accepting;
    std::vector<nb::object> values;
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.states_by_id.ptr(), &pos, &k, &v)) {
            State &s = as_state(v);
            ids.push_back(nb::borrow(k));
            accepting.push_back(s.is_accept);
            values.push_back(s.value);
        }
    }
    nb::dict index_of;  // operand id -> position in `ids`
    for (size_t j = 0; j < ids.size(); ++j) index_of[ids[j]] = nb::int_((long) j);
    std::vector<nb::object> copies((size_t) n * ids.size());
    for (long i = 0; i < n; ++i) {
        std::string prefix = std::to_string(i) + "-";
        for (size_t j = 0; j < ids.size(); ++j) {
            std::string id = prefix + std::string(utf8(ids[j]));
            copies[(size_t) i * ids.size() + j] = new_state(make_str(id), values[j], i >= m - 1 && accepting[j]);
        }
    }
    auto idx = [&](nb::handle id) -> size_t {
        PyObject *p = PyDict_GetItemWithError(index_of.ptr(), id.ptr());
        if (!p) {
            if (PyErr_Occurred()) raise_current();
            raise_obj(PyExc_KeyError, id);
        }
        return (size_t) PyLong_AsSsize_t(p);
    };
    size_t start_j = idx(as_state(a.start_state).id);
    nb::object start = copies[start_j];
    if (PyDict_SetItem(r.states_by_id.ptr(), as_state(start).id.ptr(), start.ptr()) < 0) raise_current();

    // The operand's labelled transitions and epsilon moves as index triples, in map order
    // (epsilon targets of one source in code-point order of their ids).
    struct Edge {
        size_t s, t;
        nb::object symbol;  // null: epsilon
    };
    std::vector<Edge> edges;
    {
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(a.table().ptr(), &pos, &k, &v)) {
            if (!PyTuple_Check(k) || PyTuple_GET_SIZE(k) != 2) raise_value("malformed transition key");
            edges.push_back({idx(PyTuple_GET_ITEM(k, 0)), idx(v), nb::borrow(PyTuple_GET_ITEM(k, 1))});
        }
        pos = 0;
        while (PyDict_Next(a.epsilons.ptr(), &pos, &k, &v)) {
            size_t s = idx(k);
            std::vector<nb::object> targets;
            nb::object it = nb::steal(PyObject_GetIter(v));
            if (!it.ptr()) raise_current();
            while (PyObject *t = PyIter_Next(it.ptr())) targets.push_back(nb::steal(t));
            if (PyErr_Occurred()) raise_current();
            std::sort(targets.begin(), targets.end(), [](const nb::object &x, const nb::object &y) {
                int c = PyUnicode_Compare(x.ptr(), y.ptr());
                if (c == -1 && PyErr_Occurred()) raise_current();
                return c < 0;
            });
            for (auto &t : targets) edges.push_back({s, idx(t), nb::object()});
        }
    }
    size_t w = ids.size();
    // An accepting start that no edge touches (the lone state of an operand that accepts only
    // the empty word) is chained to the next copy too, after the edges.
    bool lone_start = accepting[start_j], foreign_return = false;
    for (const Edge &e : edges) {
        if (e.s == start_j || e.t == start_j) lone_start = false;
        if (e.t == start_j && (e.symbol.ptr() || !accepting[e.s])) foreign_return = true;
    }
    if (m == 0 && !accepting[start_j]) {
        if (foreign_return) {
            as_state(r.start_state).is_accept = true;  // the placeholder
            add_epsilon_impl(r, r.start_state, start);
        } else {
            as_state(start).is_accept = true;
            r.start_state = start;
        }
    } else {
        r.start_state = start;
    }
    invalidate_caches(r);
    for (long i = 0; i < n; ++i) {
        size_t base = (size_t) i * w;
        for (const Edge &e : edges) {
            nb::handle from = copies[base + e.s], to = copies[base + e.t];
            if (e.symbol.ptr()) add_transition_impl(r, from, to, e.symbol);
            else add_epsilon_impl(r, from, to);
            if (i < n - 1) {
                nb::handle next_start = copies[base + w + start_j];
                if (accepting[e.s]) add_epsilon_impl(r, from, next_start);
                if (accepting[e.t]) add_epsilon_impl(r, to, next_start);
            }
        }
        if (i < n - 1 && lone_start) add_epsilon_impl(r, copies[base + start_j], copies[base + w + start_j]);
    }
    return result;
}

AlgebraOnlyBuild::AlgebraOnlyBuild() : gc_was_enabled(PyGC_Disable()) { ++algebra_only_builds; }
AlgebraOnlyBuild::~AlgebraOnlyBuild() {
    --algebra_only_builds;
    if (gc_was_enabled) PyGC_Enable();
}
HostVisibleBuild::HostVisibleBuild() : saved(algebra_only_builds) { algebra_only_builds = 0; }
HostVisibleBuild::~HostVisibleBuild() { algebra_only_builds = saved; }

// ----- node builders ---------------------------------------------------------------------------

nb::object make_char(nb::handle ch, int32_t line, int32_t column) {
    return lean_make<CharAST>(bound_type<CharAST>(), [&](CharAST *n) {
        new (n) CharAST();
        ast_init_fields(*n, symbols().re_char, line, column);
        n->ch = nb::borrow(ch);
    });
}

nb::object make_constant(nb::handle re, int32_t line, int32_t column) {
    return lean_make<ConstantRegexAST>(bound_type<ConstantRegexAST>(), [&](ConstantRegexAST *n) {
        new (n) ConstantRegexAST();
        ast_init_fields(*n, symbols().re_constant, line, column);
        n->re = nb::borrow(re);
    });
}

nb::object make_string_node(nb::handle text, int32_t line, int32_t column) {
    return lean_make<StringAST>(bound_type<StringAST>(), [&](StringAST *n) {
        new (n) StringAST();
        ast_init_fields(*n, symbols().STRING, line, column);
        n->string = nb::borrow(text);
    });
}

void init_repeat(RepeatPatternAST &n, nb::handle regex, nb::handle min, nb::handle max, int32_t line,
                 int32_t column) {
    ast_init_fields(n, symbols().REPEAT, line, column);
    static nb::object min_text = make_str("min"), max_text = make_str("max");
    n.min = nb::borrow(min);
    if (!min.is_none()) ptr<StringAST>(min)->symbol = nb::handle((PyObject *) symbol_type())(min_text);
    n.max = nb::borrow(max);
    if (!max.is_none()) ptr<StringAST>(max)->symbol = nb::handle((PyObject *) symbol_type())(max_text);
    n.regex = nb::borrow(regex);
}

}  // namespace regex
}  // namespace tavrik
