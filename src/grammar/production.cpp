/*
 * Turns a host head and body into a production, and gathers bodies into sets that store each
 * distinct one once. For both, `read_symbols` first copies the sequence into strong references,
 * which the later checks, comparisons and hashes work on. A set flattens its bodies' symbols into
 * `refs`, and `index` maps a body's hash to its position in `bodies`, so the three must grow
 * together. The attributed set adds a reductor per body under the same positions.
 */
#include "grammar/production.hpp"

namespace TAVRIK_NS {

PyTypeObject *production_type() { return bound_type<Production>(); }
PyTypeObject *productions_set_type() { return bound_type<ProductionsSet>(); }
PyTypeObject *attributed_productions_set_type() { return bound_type<AttributedProductionsSet>(); }

SymbolRefs read_symbols(nb::handle seq) {
    PyObject *s = seq.ptr();
    bool is_list = PyList_CheckExact(s);
    // The unchecked macros need an exact list or tuple, so callers test the type first.
    Py_ssize_t n = is_list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s);
    SymbolRefs out;
    out.reserve((size_t) n);
    // Nothing here runs host code, so the sequence keeps its items while it is read.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = is_list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i);
        if (!is_symbol(item)) raise_cannot_convert(item, symbol_type());
        as_symbol(item);  // refuses a symbol whose constructor never ran
        out.push_back(nb::borrow(item));
    }
    return out;
}

// ----- Production -------------------------------------------------------------------------------

bool Production::equals(const Production &o) const {
    // Equal sizes are settled first, which keeps `o.syms[i]` in range below.
    if (syms.size() != o.syms.size() || !same_symbol(head, o.head)) return false;
    for (size_t i = 0; i < syms.size(); ++i)
        if (!same_symbol(syms[i], o.syms[i])) return false;
    return true;
}

std::string Production::text() const {
    return production_text(head_symbol(), syms.size(), [&](size_t i) -> const Symbol & { return symbol(i); });
}

int32_t Production::hash() const {
    // A separate flag marks the cached value, so no hash, 0 included, has to mean "not computed".
    if (!hashed_) {
        hash_ = text_hash(text());
        hashed_ = true;
    }
    return hash_;
}

Production build_production(nb::handle head, nb::handle body) {
    check_instance(head, (PyObject *) symbol_type(), "head", false);
    check_list(body, "production");
    // The body is read before the terminal test, so a bad member is reported ahead of a terminal
    // head.
    SymbolRefs syms = read_symbols(body);
    const Symbol &h = as_symbol(head);
    if (h.terminal) raise_value("head can't be a terminal symbol");
    check_production_texts(h, syms.size(), [&](size_t i) -> const Symbol & { return as_symbol(syms[i]); });
    Production p;
    p.head = nb::borrow(head);
    p.body = nb::borrow(body);
    p.syms = std::move(syms);
    return p;
}

nb::object production_object(nb::handle head, nb::handle body, SymbolRefs &&syms) {
    // The allocated instance holds raw storage: the object must be constructed in place before it
    // is marked ready.
    nb::object obj = nb::inst_alloc(nb::handle((PyObject *) production_type()));
    Production *p = new (nb::inst_ptr<Production>(obj)) Production();
    p->head = nb::borrow(head);
    p->body = nb::borrow(body);
    p->syms = std::move(syms);
    nb::inst_mark_ready(obj);
    return obj;
}

nb::object make_production(nb::handle head, nb::handle body) {
    Production p = build_production(head, body);
    return production_object(p.head, p.body, std::move(p.syms));
}

// ----- ProductionsSet -------------------------------------------------------------------------

static uint32_t body_hash(const SymbolRefs &syms) {
    // Starting from the length makes an empty body hash to 0. That is a usable key, since the
    // index marks free slots by a negative id, not by the hash.
    uint64_t h = syms.size();
    for (const nb::object &s : syms) h = id_hash_mix(h, (uint32_t) as_symbol(s).hash);
    return id_hash_finish(h);
}

// Returns the position in `bodies`, or -1. A hash match is only a candidate: length and then each
// symbol decide.
int ProductionsSet::find_body(uint32_t hash, const SymbolRefs &syms) const {
    return index.find(hash, [&](int32_t pos) {
        const Body &b = bodies[(size_t) pos];
        if (b.size != syms.size()) return false;
        const nb::object *mine = refs.data() + b.begin;
        for (size_t i = 0; i < syms.size(); ++i)
            if (!same_symbol(mine[i], syms[i])) return false;
        return true;
    });
}

int ProductionsSet::add_body(SymbolRefs &&syms, nb::handle items) {
    // Texts are checked before anything is stored, so a failure leaves the set as it was.
    for (size_t i = 0; i < syms.size(); ++i)
        if (!as_symbol(syms[i]).has_text)
            raise_type("sequence item " + std::to_string(i) + ": expected str instance, NoneType found");
    const uint32_t hash = body_hash(syms);
    int pos = find_body(hash, syms);
    if (pos < 0) {
        const size_t before = bodies.size();
        nb::object list;
        // A new list is made in both cases, so later changes to the caller's list do not reach the
        // stored one.
        if (PyList_CheckExact(items.ptr())) list = nb::steal(PyList_GetSlice(items.ptr(), 0, PY_SSIZE_T_MAX));
        else list = nb::steal(PySequence_List(items.ptr()));
        if (!list.ptr()) raise_current();
        // The allocation may have run host code that added to this set.
        if (bodies.size() != before) pos = find_body(hash, syms);
        if (pos < 0) {
            if (refs.size() + syms.size() > UINT32_MAX) raise(PyExc_OverflowError, "too many symbols in one production set");
            pos = (int) bodies.size();
            // `begin` is taken before the symbols are appended: bodies (a, b) and then (c) get
            // begin 0, size 2 and begin 2, size 1.
            Body b{std::move(list), (uint32_t) refs.size(), (uint32_t) syms.size()};
            for (nb::object &s : syms) refs.push_back(std::move(s));
            bodies.push_back(std::move(b));
            index.insert(hash, pos);
        }
    }
    // A repeated body also becomes the latest, through the list stored at its first addition.
    last = bodies[(size_t) pos].list;
    last_index = pos;
    return pos;
}

int ProductionsSet::add_production(nb::handle body) {
    if (!PyList_CheckExact(body.ptr()) && !PyTuple_CheckExact(body.ptr())) raise_arg_type("production", "list", body);
    return add_body(read_symbols(body), body);
}

void ProductionsSet::visit_refs_v(const std::function<void(nb::handle)> &f) {
    for (Body &b : bodies) f(b.list);
    for (nb::object &s : refs) f(s);
    // `last` is a strong reference of its own, so it is reported even when it names a list already
    // visited in `bodies`.
    f(last);
}

void ProductionsSet::clear_refs_v() {
    // Keep the symbols: the lists are rebuilt empty so nothing dangles, and the symbols
    // still describe what was added (a cycle through one is broken at the symbol).
    for (Body &b : bodies) b.list = nb::list();
    last = nb::list();
    last_index = -1;
}

int AttributedProductionsSet::add_attributed_production(nb::handle body, nb::handle reductor) {
    int pos = add_production(body);
    while (reductors.size() < bodies.size()) reductors.emplace_back();  // one per body, null: none given
    // Repeating a body replaces its reductor. If two plain bodies came first, a new third one
    // grows the vector to 3 and leaves slots 0 and 1 null.
    reductors[(size_t) pos] = nb::borrow(reductor);
    last_reductor = nb::borrow(reductor);
    return pos;
}

void AttributedProductionsSet::visit_refs_v(const std::function<void(nb::handle)> &f) {
    ProductionsSet::visit_refs_v(f);
    f(last_reductor);
    for (nb::object &r : reductors) f(r);
}

void AttributedProductionsSet::clear_refs_v() {
    ProductionsSet::clear_refs_v();
    last_reductor = nb::none();
    // Entries become null but the vector keeps its length, so positions still match `bodies`.
    for (nb::object &r : reductors) r = nb::object();
}

// `attributed` must agree with `tp`, whose instance size decides the storage the set is
// constructed in.
static nb::object new_set_of(PyTypeObject *tp, bool attributed) {
    nb::object obj = nb::inst_alloc(nb::handle((PyObject *) tp));
    if (attributed) new (nb::inst_ptr<AttributedProductionsSet>(obj)) AttributedProductionsSet();
    else new (nb::inst_ptr<ProductionsSet>(obj)) ProductionsSet();
    nb::inst_mark_ready(obj);
    return obj;
}

nb::object new_productions_set() { return new_set_of(productions_set_type(), false); }
nb::object new_attributed_productions_set() { return new_set_of(attributed_productions_set_type(), true); }

}  // namespace tavrik
