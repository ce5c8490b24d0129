#include "grammar/production.hpp"

namespace TAVRIK_NS {

PyTypeObject *production_type() { return bound_type<Production>(); }
PyTypeObject *productions_set_type() { return bound_type<ProductionsSet>(); }
PyTypeObject *attributed_productions_set_type() { return bound_type<AttributedProductionsSet>(); }

std::vector<Symbol> read_symbols(nb::handle seq) {
    PyObject *s = seq.ptr();
    bool is_list = PyList_CheckExact(s);
    Py_ssize_t n = is_list ? PyList_GET_SIZE(s) : PyTuple_GET_SIZE(s);
    std::vector<Symbol> out;
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = is_list ? PyList_GET_ITEM(s, i) : PyTuple_GET_ITEM(s, i);
        if (!is_symbol(item)) raise_cannot_convert(item, symbol_type());
        out.push_back(as_symbol(item));
    }
    return out;
}

void check_texts(const std::vector<Symbol> &syms) {
    for (size_t i = 0; i < syms.size(); ++i)
        if (!syms[i].has_text)
            raise_type("sequence item " + std::to_string(i) + ": expected str instance, NoneType found");
}

std::string production_text(const Symbol &head, const std::vector<Symbol> &body) {
    std::string id = head.printed();
    check_texts(body);
    id += " -> ";
    for (size_t i = 0; i < body.size(); ++i) {
        if (i) id += ' ';
        id += body[i].text;
    }
    return id;
}

std::string symbols_key(const std::vector<Symbol> &syms) {
    std::string k;
    for (const Symbol &s : syms) {
        k += (char) ((s.has_text ? 1 : 0) | (s.terminal ? 2 : 0) | (s.epsilon ? 4 : 0));
        uint32_t n = (uint32_t) s.text.size();
        k.append((const char *) &n, sizeof n);
        k += s.text;
    }
    return k;
}

nb::object make_production(nb::handle head, nb::handle body) {
    check_instance(head, (PyObject *) symbol_type(), "head", false);
    check_list(body, "production");
    std::vector<Symbol> syms = read_symbols(body);
    const Symbol &h = as_symbol(head);
    if (h.terminal) raise_value("head can't be a terminal symbol");
    std::string id = production_text(h, syms);

    nb::object obj = nb::inst_alloc(nb::handle((PyObject *) production_type()));
    Production *p = nb::inst_ptr<Production>(obj);
    new (p) Production();
    p->head = nb::borrow(head);
    p->body = nb::borrow(body);
    p->head_sym = h;
    p->body_syms = std::move(syms);
    p->hash = text_hash(id);
    p->id = std::move(id);
    nb::inst_mark_ready(obj);
    return obj;
}

// ----- ProductionsSet -------------------------------------------------------------------------

int ProductionsSet::add_body(std::vector<Symbol> &&syms, nb::handle items) {
    check_texts(syms);
    std::string key = symbols_key(syms);
    auto it = index.find(key);
    int pos;
    if (it != index.end()) {
        pos = it->second;
    } else {
        nb::object list;
        if (PyList_CheckExact(items.ptr())) list = nb::steal(PyList_GetSlice(items.ptr(), 0, PY_SSIZE_T_MAX));
        else list = nb::steal(PySequence_List(items.ptr()));
        if (!list.ptr()) raise_current();
        pos = (int) bodies.size();
        bodies.push_back(Body{std::move(list), std::move(syms)});
        index.emplace(std::move(key), pos);
    }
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
    f(last);
}

void ProductionsSet::clear_refs_v() {
    // Keep the C++ bodies: the lists are rebuilt empty so nothing dangles, and the symbols
    // still describe what was added.
    for (Body &b : bodies) b.list = nb::list();
    last = nb::list();
    last_index = -1;
}

int AttributedProductionsSet::add_attributed_production(nb::handle body, nb::handle reductor) {
    int pos = add_production(body);
    if (reductors.size() < bodies.size()) reductors.resize(bodies.size());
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
    for (nb::object &r : reductors) r = nb::object();
}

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
