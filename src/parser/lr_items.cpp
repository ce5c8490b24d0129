/*
 * Builds the item objects of the three kinds and gives them equality, hash, printed text and
 * garbage-collector support. A factory checks the symbols and fills the core, which also writes
 * the core text; a finish function then adds the lookahead part, sets the kind and hashes the
 * text; last, the value is moved into a host object. The lookahead must be in place before the
 * finish step, which reads it. Copying and advancing factories start from an existing item and do
 * not check its core symbols again. Code that reads a finished item uses `kind` to choose the C++
 * type to cast to.
 */
#include "parser/lr_items.hpp"

#include "parser/lr_item_build.hpp"

#include <algorithm>

namespace TAVRIK_NS {

// The arrow and the dot of item texts (the dot is U+25E6, white bullet).
static constexpr std::string_view kArrow = " -> ";
static constexpr std::string_view kDot = " \xE2\x97\xA6 ";

// The pointer test settles shared symbols without looking inside. Otherwise both objects are read
// as Symbol with no type check, so callers must pass only symbols that went through check_symbol.
static inline bool symbols_equal(PyObject *a, PyObject *b) {
    return a == b || *nb::inst_ptr<Symbol>(a) == *nb::inst_ptr<Symbol>(b);
}

static inline bool symbol_runs_equal(std::span<const nb::object> a, std::span<const nb::object> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!symbols_equal(a[i].ptr(), b[i].ptr())) return false;
    return true;
}

bool LR0Item::core_equals(const LR0Item &o) const {
    // Same order as the host equality: head, then left, then right.
    if (!symbols_equal(head.ptr(), o.head.ptr())) return false;
    // With equal dots and equal totals both sides have equal lengths too. A -> x ◦ y and A -> x y
    // ◦ differ here, by dot 1 against 2.
    if (dot != o.dot || symbols.size() != o.symbols.size()) {
        // Lengths decide before any member is compared.
        return false;
    }
    return symbol_runs_equal(left(), o.left()) && symbol_runs_equal(right(), o.right());
}

bool lookahead_sets_equal(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr()) return true;
    // This may run host code through the members' equality and can fail; a negative result is then
    // turned into a C++ exception instead of being read as unequal.
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

bool items_equal(const LR0Item &a, const LR0Item &b) {
    if (&a == &b) return true;
    if (a.kind != b.kind || !a.core_equals(b)) return false;
    switch (a.kind) {
        case ItemKind::LR0:
            return true;
        case ItemKind::LR1:
            return symbols_equal(static_cast<const LR1Item &>(a).lookahead.ptr(),
                                 static_cast<const LR1Item &>(b).lookahead.ptr());
        case ItemKind::LALR:
            return lookahead_sets_equal(static_cast<const LALRItem &>(a).lookaheads,
                                        static_cast<const LALRItem &>(b).lookaheads);
    }
    return false;
}

PyTypeObject *lr0_item_type() { return bound_type<LR0Item>(); }
PyTypeObject *lr1_item_type() { return bound_type<LR1Item>(); }
PyTypeObject *lalr_item_type() { return bound_type<LALRItem>(); }

// ---------------------------------------------------------------------------------------------
// Type slots
// ---------------------------------------------------------------------------------------------

Py_hash_t item_hash_slot(PyObject *self) {
    return slot_guard<Py_hash_t>(-1, [&] { return (Py_hash_t) host_hash(ptr<LR0Item>(self)->hash); });
}

PyObject *item_str_slot(PyObject *self) {
    return slot_guard<PyObject *>(nullptr, [&] { return make_str(ptr<LR0Item>(self)->id).release().ptr(); });
}

PyObject *item_richcompare(PyObject *a, PyObject *b, int op, ItemKind kind) {
    // Items have no order: for <, <=, > and >= the host is told to try the other operand and then
    // raises its own error.
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    return slot_guard<PyObject *>(nullptr, [&] {
        PyTypeObject *own = kind == ItemKind::LR0 ? lr0_item_type()
                            : kind == ItemKind::LR1 ? lr1_item_type()
                                                    : lalr_item_type();
        bool eq = false;
        // An object of another class, or one whose C++ part was never constructed, leaves eq
        // false. The answer to == is then a plain False and not NotImplemented, so the host does
        // not go on to ask the other operand.
        if (PyObject_TypeCheck(a, own) && PyObject_TypeCheck(b, own) && nb::inst_ready(a) && nb::inst_ready(b)) {
            const LR0Item &x = *nb::inst_ptr<LR0Item>(a), &y = *nb::inst_ptr<LR0Item>(b);
            // Items of different kinds are never equal, also when a host subclass of
            // LR0Item meets an LR1Item or LALRItem.
            eq = &x == &y || (x.kind == y.kind && x.core_equals(y));
            if (eq && &x != &y) {
                if (kind == ItemKind::LR1)
                    eq = symbols_equal(static_cast<const LR1Item &>(x).lookahead.ptr(),
                                       static_cast<const LR1Item &>(y).lookahead.ptr());
                else if (kind == ItemKind::LALR)
                    eq = lookahead_sets_equal(static_cast<const LALRItem &>(x).lookaheads,
                                              static_cast<const LALRItem &>(y).lookaheads);
            }
        }
        return PyBool_FromLong((op == Py_EQ) == eq);
    });
}

// Items hold only fixed parts, like a tuple: whatever cycle runs through an item also runs
// through a mutable host container (a lookahead set member's dict, a Symbol subclass
// instance's dict, ...) that breaks it when cleared, so items need no clear slot.
int item_traverse_slot(PyObject *self, visitproc visit, void *arg) {
    // Instances of heap types own a reference to their type, so the collector must see it as well.
    Py_VISIT(Py_TYPE(self));
    // Before construction is complete the members below do not exist and must not be read.
    if (!nb::inst_ready(self)) return 0;
    const LR0Item &it = *nb::inst_ptr<LR0Item>(self);
    Py_VISIT(it.head.ptr());
    for (const nb::object &s : it.symbols) Py_VISIT(s.ptr());
    if (it.kind == ItemKind::LR1) Py_VISIT(static_cast<const LR1Item &>(it).lookahead.ptr());
    if (it.kind == ItemKind::LALR) Py_VISIT(static_cast<const LALRItem &>(it).lookaheads.ptr());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

// The printed text of a head or lookahead: a Symbol prints as its text; a host subclass may
// print otherwise, so it is asked.
static void append_printed(std::string &out, nb::handle sym) {
    if (Py_TYPE(sym.ptr()) == symbol_type()) out += as_symbol(sym).printed();
    else out += str_of(sym);
}

// Body symbols contribute their stored text.
static void append_run(std::string &out, std::span<const nb::object> run) {
    for (size_t i = 0; i < run.size(); ++i) {
        if (i) out += ' ';
        out += as_symbol(run[i]).printed();
    }
}

// Head S, symbols a and B and dot 1 give "S -> a ◦ B". `core_len` counts bytes, 12 here for 10
// characters, because the dot takes three bytes in UTF-8. With dot 0 the text has two spaces
// before the dot, one from the arrow and one from the dot.
void build_core_text(LR0Item &it) {
    std::string &s = it.id;
    s.clear();
    append_printed(s, it.head);
    s += kArrow;
    append_run(s, it.left());
    s += kDot;
    append_run(s, it.right());
    it.core_len = (uint32_t) s.size();
}

// A member's text is its host representation; a Symbol's is its text.
static std::string member_text(nb::handle m) {
    if (Py_TYPE(m.ptr()) == symbol_type()) return as_symbol(m).printed();
    nb::object r = nb::steal(PyObject_Repr(m.ptr()));
    if (!r.ptr()) raise_current();
    return std::string(utf8(r));
}

static void append_sorted_set_text(std::string &out, std::vector<std::string> &texts) {
    if (texts.empty()) {
        out += "set()";
        return;
    }
    // UTF-8 byte order is code-point order, so equal sets always print alike.
    std::sort(texts.begin(), texts.end());
    out += '{';
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i) out += ", ";
        out += texts[i];
    }
    out += '}';
}

std::string lookahead_set_text(nb::handle set) {
    std::vector<std::string> texts;
    // A snapshot first: a member's repr runs host code.
    nb::object members = nb::steal(PySequence_List(set.ptr()));
    if (!members.ptr()) raise_current();
    Py_ssize_t n = PyList_GET_SIZE(members.ptr());
    texts.reserve((size_t) n);
    // The list owns its members, so each stays alive while its own repr runs, even if host code
    // removes it from the set.
    for (Py_ssize_t i = 0; i < n; ++i) texts.push_back(member_text(PyList_GET_ITEM(members.ptr(), i)));
    std::string out;
    append_sorted_set_text(out, texts);
    return out;
}

// Does not cut `id` back to `core_len` as the other two do, so `id` must hold the core text and
// nothing more when this is called.
void finish_lr0(LR0Item &it) {
    it.kind = ItemKind::LR0;
    it.hash = text_hash(it.id);
}

void finish_lr1(LR1Item &it) {
    it.kind = ItemKind::LR1;
    // Drops whatever followed the core, so the lookahead part is never added twice. The core "S ->
    // a ◦ B" with lookahead c becomes "S -> a ◦ B (c)".
    it.id.resize(it.core_len);
    it.id += " (";
    append_printed(it.id, it.lookahead);
    it.id += ')';
    it.hash = text_hash(it.id);
}

void finish_lalr(LALRItem &it) {
    it.kind = ItemKind::LALR;
    // Made before `id` is touched: a member's repr can raise, and the text is then still as it
    // was.
    std::string set_text = lookahead_set_text(it.lookaheads);
    it.id.resize(it.core_len);
    it.id += ' ';
    it.id += set_text;
    it.hash = text_hash(it.id);
}

// ---------------------------------------------------------------------------------------------
// Factories
// ---------------------------------------------------------------------------------------------

static nb::handle g_default_lookaheads;

// The first call wins and later ones do nothing. The reference taken is never given back. Until
// the first call the default is a null handle, in which case copy_lookahead_set makes a new empty
// set.
void set_default_lookaheads(nb::handle empty_set) {
    if (!g_default_lookaheads.ptr()) g_default_lookaheads = empty_set.inc_ref();  // kept for the process
}
nb::handle default_lookaheads() { return g_default_lookaheads; }

// Items compare their symbols' C++ parts, so a Symbol whose constructor never ran is
// refused here as well.
void check_symbol(nb::handle h) {
    if (!h.ptr()) raise_type("a null handle was given as an item symbol");
    if (!is_symbol(h)) raise_cannot_convert(h, symbol_type());
    ptr<Symbol>(h);
}

void collect_symbols(nb::handle seq, std::vector<nb::object> &out, bool check) {
    PyObject *o = seq.ptr();
    // Exact types only: a subclass of list or tuple may define its own iteration, which the
    // general path below honours.
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        // The walk runs no host code, so the sequence cannot change under it.
        Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
        PyObject **items = PySequence_Fast_ITEMS(o);
        out.reserve(out.size() + (size_t) n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (check) check_symbol(items[i]);
            out.push_back(nb::borrow(items[i]));
        }
        return;
    }
    nb::object it = nb::steal(PyObject_GetIter(o));
    if (!it.ptr()) raise_current();
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object member = nb::steal(raw);
        if (check) check_symbol(member);
        out.push_back(std::move(member));
    }
    // PyIter_Next returns null both at the end and on an error, so the two are told apart here. On
    // an error `out` keeps the members taken so far.
    if (PyErr_Occurred()) raise_current();
}

void check_symbols(std::span<const nb::object> syms) {
    for (const nb::object &s : syms) check_symbol(s);
}

template <class Seq>
static void append_symbols(std::vector<nb::object> &out, const Seq &seq) {
    for (const auto &h : seq) {
        check_symbol(h);
        out.push_back(nb::borrow(h));
    }
}

// The core of a new item from checked parts; the text is built, the hash is not.
template <class Seq>
static void fill_core(LR0Item &it, nb::handle head, const Seq &left, const Seq &right) {
    check_symbol(head);
    it.head = nb::borrow(head);
    it.symbols.reserve(left.size() + right.size());
    append_symbols(it.symbols, left);
    append_symbols(it.symbols, right);
    // Both sides lie in one vector and the dot is the length of the left one: a before the dot and
    // B, c after it give {a, B, c} with dot 1.
    it.dot = (uint32_t) left.size();
    build_core_text(it);
}

static void check_dot(size_t size, size_t dot) {
    if (dot > size) raise_value("the dot lies outside the production body");
}

template <class Elem>
static std::pair<std::span<const Elem>, std::span<const Elem>> split(std::span<const Elem> body, size_t dot) {
    // Must come before subspan, whose behaviour is undefined for an offset past the end. A body of
    // 3 with dot 1 gives views of 1 and 2 elements, valid only as long as the body is.
    check_dot(body.size(), dot);
    return {body.subspan(0, dot), body.subspan(dot)};
}

nb::object make_lr0_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right) {
    LR0Item it;
    fill_core(it, head, left, right);
    finish_lr0(it);
    return wrap_item(std::move(it), lr0_item_type());
}

nb::object make_lr0_item(nb::handle head, std::span<const nb::object> body, size_t dot) {
    auto [l, r] = split(body, dot);
    LR0Item it;
    fill_core(it, head, l, r);
    finish_lr0(it);
    return wrap_item(std::move(it), lr0_item_type());
}

nb::object make_lr1_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right,
                         nb::handle lookahead) {
    LR1Item it;
    fill_core(it, head, left, right);
    check_symbol(lookahead);
    it.lookahead = nb::borrow(lookahead);
    finish_lr1(it);
    return wrap_item(std::move(it), lr1_item_type());
}

nb::object make_lr1_item(nb::handle head, std::span<const nb::object> body, size_t dot, nb::handle lookahead) {
    auto [l, r] = split(body, dot);
    LR1Item it;
    fill_core(it, head, l, r);
    check_symbol(lookahead);
    it.lookahead = nb::borrow(lookahead);
    finish_lr1(it);
    return wrap_item(std::move(it), lr1_item_type());
}

template <class Seq>
static nb::object new_set_of(const Seq &members) {
    nb::object s = nb::steal(PySet_New(nullptr));
    if (!s.ptr()) raise_current();
    for (const auto &m : members) {
        if (!m.ptr()) raise_type("a null handle was given as a lookahead");
        // Adding hashes the member, which may run host code or fail for an unhashable one; equal
        // members collapse into one. Members are not required to be Symbols.
        if (PySet_Add(s.ptr(), m.ptr()) < 0) raise_current();
    }
    return s;
}

nb::object copy_lookahead_set(nb::handle set) {
    // The shared default set is never modified, so items may hold it without a copy.
    if (!set.ptr() && g_default_lookaheads.ptr()) return nb::borrow(g_default_lookaheads);
    // The item gets a set of its own, so later changes to the caller's set cannot leave it with
    // outdated text and hash.
    nb::object s = nb::steal(PySet_New(set.ptr()));  // a null set gives an empty one
    if (!s.ptr()) raise_current();
    return s;
}

nb::object make_lalr_item(nb::handle head, std::span<const nb::handle> left, std::span<const nb::handle> right,
                          std::span<const nb::handle> lookaheads) {
    LALRItem it;
    fill_core(it, head, left, right);
    it.lookaheads = new_set_of(lookaheads);
    finish_lalr(it);
    return wrap_item(std::move(it), lalr_item_type());
}

nb::object make_lalr_item(nb::handle head, std::span<const nb::object> body, size_t dot,
                          std::span<const nb::object> lookaheads) {
    auto [l, r] = split(body, dot);
    LALRItem it;
    fill_core(it, head, l, r);
    it.lookaheads = new_set_of(lookaheads);
    finish_lalr(it);
    return wrap_item(std::move(it), lalr_item_type());
}

nb::object make_lalr_item_from_set(nb::handle head, std::span<const nb::object> body, size_t dot,
                                   nb::handle lookahead_set) {
    auto [l, r] = split(body, dot);
    LALRItem it;
    fill_core(it, head, l, r);
    it.lookaheads = copy_lookahead_set(lookahead_set);
    finish_lalr(it);
    return wrap_item(std::move(it), lalr_item_type());
}

// A copy of the core parts of `src` (symbols shared, texts copied).
static void copy_core(LR0Item &dst, const LR0Item &src) {
    dst.head = src.head;
    dst.symbols = src.symbols;
    dst.dot = src.dot;
    // Takes only the core of the text, so a lookahead part of `src` is left behind. Kind and hash
    // are not copied; the finish function that follows sets them.
    dst.id.assign(src.core_text());
    dst.core_len = src.core_len;
}

// Turns an item of any kind into an LR(0) item by dropping its lookahead.
nb::object make_core_item(const LR0Item &item) {
    LR0Item it;
    copy_core(it, item);
    finish_lr0(it);
    return wrap_item(std::move(it), lr0_item_type());
}

nb::object make_lr1_item_like(const LR0Item &core, nb::handle lookahead) {
    // Only the lookahead is new and needs a check; the core's symbols are taken over from an
    // existing item.
    check_symbol(lookahead);
    LR1Item it;
    copy_core(it, core);
    it.lookahead = nb::borrow(lookahead);
    finish_lr1(it);
    return wrap_item(std::move(it), lr1_item_type());
}

nb::object make_lalr_item_like(const LR0Item &core, std::span<const nb::handle> lookaheads) {
    LALRItem it;
    copy_core(it, core);
    it.lookaheads = new_set_of(lookaheads);
    finish_lalr(it);
    return wrap_item(std::move(it), lalr_item_type());
}

nb::object make_lalr_item_like_set(const LR0Item &core, nb::handle lookahead_set) {
    LALRItem it;
    copy_core(it, core);
    it.lookaheads = copy_lookahead_set(lookahead_set);
    finish_lalr(it);
    return wrap_item(std::move(it), lalr_item_type());
}

nb::object make_advanced_item(const LR0Item &item) {
    if (item.at_end()) raise_value("the dot is already at the end of the item");
    // The lookahead part of the text does not move with the dot: it is reused as it is.
    auto advance = [&](LR0Item &it) {
        it.head = item.head;
        it.symbols = item.symbols;
        it.dot = item.dot + 1;
        build_core_text(it);
        // The cut uses the old item's `core_len`, because the new one can differ: "S -> a ◦ B" has
        // 12 bytes and "S -> a B ◦ " has 13, the last being the space after the dot.
        it.id.append(std::string_view(item.id).substr(item.core_len));
        // No finish function runs here, so hash and kind are set by hand. For an LALR item this
        // also saves asking the members for their repr again.
        it.hash = text_hash(it.id);
        it.kind = item.kind;
    };
    switch (item.kind) {
        case ItemKind::LR0: {
            LR0Item it;
            advance(it);
            return wrap_item(std::move(it), lr0_item_type());
        }
        case ItemKind::LR1: {
            LR1Item it;
            it.lookahead = static_cast<const LR1Item &>(item).lookahead;
            advance(it);
            return wrap_item(std::move(it), lr1_item_type());
        }
        case ItemKind::LALR: {
            LALRItem it;
            // Items never change their set, so the new item may share it.
            it.lookaheads = static_cast<const LALRItem &>(item).lookaheads;
            advance(it);
            return wrap_item(std::move(it), lalr_item_type());
        }
    }
    raise_value("unknown item kind");
}

}  // namespace tavrik
