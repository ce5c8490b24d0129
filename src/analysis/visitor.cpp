/*
 * Drives a walk over a syntax tree and keeps the registrations that decide which object handles
 * which node. A walk starts the strategy, takes nodes from it until it reports no more, and passes
 * those that have a visitor on with the shared context. Both registries look a node up by its
 * exact class and leave the fallback to their owner, which keeps a separate default. Calls between
 * these objects go through the dispatchers at the end, which choose between a C++ virtual and a
 * host method and check what host code returns. Registrations are checked before they are stored,
 * so a refused one changes nothing.
 */
#include "analysis/visitor.hpp"

#include "common/ast.hpp"
#include "common/signature.hpp"

namespace TAVRIK_NS {

// ----- class registries -----------------------------------------------------------------------

void ClassRegistry::set(nb::handle cls, nb::handle value) {
    auto it = map.find(cls.ptr());
    if (it != map.end()) {
        it->second.value = nb::borrow(value);  // the replaced value is released last
        return;
    }
    // The map's own key is a bare pointer. The reference in Entry::key keeps the class alive, so
    // its address cannot be reused by another class while the entry exists.
    map.emplace(cls.ptr(), Entry{nb::borrow(cls), nb::borrow(value)});
}

void ClassRegistry::gc_visit(const GcVisit &f) const {
    // Two references are reported for an entry, matching the two it owns; the bare pointer used as
    // map key owns none and must not be counted.
    for (auto &kv : map) {
        f(kv.second.key);
        f(kv.second.value);
    }
}

void ClassRegistry::gc_clear() {
    // Released only once the registry is empty: finalizers may come back to it.
    std::unordered_map<PyObject *, Entry> old;
    old.swap(map);
}

// ----- checks shared by the classes -----------------------------------------------------------

void check_context_class(nb::handle context_type, const char *param) {
    // Tested first so that the error can name the parameter; the subclass test below expects a
    // class.
    if (!PyType_Check(context_type.ptr())) raise_arg_type(param, "type", context_type);
    // The answer is 1, 0 or -1, and Context itself gives 1. On -1 a host error is already pending
    // and is passed on, not replaced by the ValueError.
    int sub = PyObject_IsSubclass(context_type.ptr(), (PyObject *) context_class());
    if (sub < 0) raise_current();
    if (!sub) raise_value("context_type must be a subclass of " + printed_class((PyObject *) context_class()));
}

void check_registration_signature(nb::handle obj, const char *method, nb::handle expected, const char *what) {
    // Read through the instance, so self is already bound: for visit(self, ast, context) index 0
    // is ast and index 1 is context. None has no such method and ends here with an AttributeError.
    nb::object bound = nb::steal(PyObject_GetAttrString(obj.ptr(), method));
    if (!bound.ptr()) raise_current();
    Signature sig = read_signature(bound);
    if (sig.params.size() < 2) raise(PyExc_IndexError, "list index out of range");
    nb::object annotation = sig.params[1].annotation;
    bool wrong = annotation.ptr() == signature_empty().ptr();
    if (!wrong) {
        // Host comparison, which may run host code and raise. A base class does not do: with
        // MyContext expected and Context written, Context != MyContext is true and the
        // registration is refused.
        nb::object ne = nb::steal(PyObject_RichCompare(annotation.ptr(), expected.ptr(), Py_NE));
        if (!ne.ptr()) raise_current();
        wrong = truthy(ne);
    }
    if (wrong)
        raise_type(std::string(what) + " incorrect signature, second param must be of type " + printed_class(expected));
}

void check_context_instance(nb::handle context_type, nb::handle context) {
    // Follows the real type hierarchy without consulting host instance hooks. A context_type that
    // is no longer a class, as after gc_clear, falls through to the error.
    if (PyType_Check(context_type.ptr()) &&
        PyType_IsSubtype(Py_TYPE(context.ptr()), (PyTypeObject *) context_type.ptr()))
        return;
    raise_type("context must be an instance of " + printed_class(context_type));
}

// ----- visitors and selectors -----------------------------------------------------------------

ASTVisitor::ASTVisitor(nb::handle ct) {
    check_context_class(ct);
    context_type = nb::borrow(ct);
}

void ASTVisitor::visit(nb::handle, nb::handle, nb::handle) { raise_empty(PyExc_NotImplementedError); }

void ASTVisitor::gc_visit(const GcVisit &f) { f(context_type); }

// None replaces the reference instead of a null, so code that still reads the field during
// collection finds a real object.
void ASTVisitor::gc_clear() { context_type = nb::none(); }

ASTChildrenSelector::ASTChildrenSelector(nb::handle ct) {
    check_context_class(ct);
    context_type = nb::borrow(ct);
}

nb::object ASTChildrenSelector::select_children(nb::handle, nb::handle, nb::handle) {
    raise_empty(PyExc_NotImplementedError);
}

void ASTChildrenSelector::gc_visit(const GcVisit &f) { f(context_type); }

void ASTChildrenSelector::gc_clear() { context_type = nb::none(); }

// ----- traversal strategies -------------------------------------------------------------------

TraversalStrategy::TraversalStrategy(nb::handle ct) {
    check_context_class(ct);
    context_type = nb::borrow(ct);
}

void TraversalStrategy::init(nb::handle, nb::handle r) { root = nb::borrow(r); }

bool TraversalStrategy::has_next(nb::handle) { raise_empty(PyExc_NotImplementedError); }

nb::object TraversalStrategy::current(nb::handle, nb::handle) { raise_empty(PyExc_NotImplementedError); }

void TraversalStrategy::reset(nb::handle) { raise_empty(PyExc_NotImplementedError); }

nb::object TraversalStrategy::get_selector(nb::handle, nb::handle ast) {
    PyObject *cls = (PyObject *) Py_TYPE(ast.ptr());
    // A missing entry is a null handle, which tests false, while None would test true. The
    // registry must therefore hold no None, or the default below would be bypassed.
    if (nb::handle s = selectors.find(cls)) return nb::borrow(s);
    if (!default_selector.is_none()) return default_selector;
    raise_obj(PyExc_KeyError, cls);
}

void TraversalStrategy::add_selector_without_signature_checking(nb::handle ast_type, nb::handle selector) {
    // None is refused here because it would be found as a valid entry and then called during a
    // walk.
    check_instance<ASTChildrenSelector>(selector, "selector", false);
    selectors.set(ast_type, selector);
}

void TraversalStrategy::set_default_selector_without_signature_checking(nb::handle selector) {
    // None is let through: it is the value that get_selector reads as no default.
    check_instance<ASTChildrenSelector>(selector, "selector", true);
    default_selector = nb::borrow(selector);
}

void TraversalStrategy::add_selector(nb::handle ast_type, nb::handle selector) {
    // Throws before the store, so an earlier selector for the class stays in place when the new
    // one is refused.
    check_registration_signature(selector, "select_children", context_type, "selector.select_children");
    selectors.set(ast_type, selector);
}

void TraversalStrategy::set_default_selector(nb::handle selector) {
    check_registration_signature(selector, "select_children", context_type, "selector.select_children");
    default_selector = nb::borrow(selector);
}

void TraversalStrategy::gc_visit(const GcVisit &f) {
    // Every host reference the strategy owns has to be reported; the collector takes an unreported
    // one for an outside reference and would keep a cycle through it alive.
    f(context_type);
    f(root);
    selectors.gc_visit(f);
    f(default_selector);
}

void TraversalStrategy::gc_clear() {
    context_type = nb::none();
    root = nb::none();
    selectors.gc_clear();
    default_selector = nb::none();
}

// ----- the walker -----------------------------------------------------------------------------

ASTWalker::ASTWalker(nb::handle c, nb::handle s)
    : context(nb::borrow(c)), strategy(nb::borrow(s)) {}

void ASTWalker::walk(nb::handle, nb::handle ast) {
    check_c_stack();  // a visitor or strategy may start a walk of its own
    // Held for the whole walk, so that a visitor that re-registers cannot pull them away.
    nb::object strat = strategy, ctx = context;
    strategy_init(strat, ast);
    while (strategy_has_next(strat)) {
        // Taken before the visitor is looked up, so a node that is skipped has still moved the
        // strategy on; otherwise the loop could not progress.
        nb::object node = strategy_current(strat, ctx);
        nb::object visitor;
        // Looked up afresh for each node, so a registration made during a visit counts from the
        // next node. The owned copy keeps the running visitor alive if that visit replaces its own
        // entry.
        if (nb::handle v = visitors.find((PyObject *) Py_TYPE(node.ptr()))) visitor = nb::borrow(v);
        else if (!default_visitor.is_none()) visitor = default_visitor;
        else continue;
        visitor_visit(visitor, node, ctx);
    }
    // Reached only when the loop ends normally. After an exception the strategy keeps its state,
    // so its init has to start afresh.
    strategy_reset(strat);
}

void ASTWalker::add_visitor_without_signature_checking(nb::handle ast_type, nb::handle visitor) {
    check_instance<ASTVisitor>(visitor, "visitor", false);
    visitors.set(ast_type, visitor);
}

void ASTWalker::set_default_visitor_without_signature_checking(nb::handle visitor) {
    check_instance<ASTVisitor>(visitor, "visitor", true);
    default_visitor = nb::borrow(visitor);
}

void ASTWalker::add_visitor(nb::handle ast_type, nb::handle visitor) {
    // The expected class comes from the context object itself, not from the strategy's
    // context_type.
    check_registration_signature(visitor, "visit", nb::handle((PyObject *) Py_TYPE(context.ptr())), "visitor.visit");
    visitors.set(ast_type, visitor);
}

void ASTWalker::set_default_visitor(nb::handle visitor) {
    check_registration_signature(visitor, "visit", nb::handle((PyObject *) Py_TYPE(context.ptr())), "visitor.visit");
    default_visitor = nb::borrow(visitor);
}

void ASTWalker::gc_visit(const GcVisit &f) {
    f(context);
    visitors.gc_visit(f);
    f(strategy);
    f(default_visitor);
}

void ASTWalker::gc_clear() {
    context = nb::none();
    visitors.gc_clear();
    strategy = nb::none();
    default_visitor = nb::none();
}

// ----- accessors and dispatchers --------------------------------------------------------------

ASTVisitor *visitor_ptr(nb::handle v) { return ptr<ASTVisitor>(v); }
ASTChildrenSelector *selector_ptr(nb::handle s) { return ptr<ASTChildrenSelector>(s); }
TraversalStrategy *strategy_ptr(nb::handle s) { return ptr<TraversalStrategy>(s); }
ASTWalker *walker_ptr(nb::handle w) { return ptr<ASTWalker>(w); }

void visitor_visit(nb::handle visitor, nb::handle ast, nb::handle context) {
    if (runs_cpp_virtuals<ASTVisitor>(visitor)) return visitor_ptr(visitor)->visit(visitor, ast, context);
    static PyObject *name = interned("visit");
    call_method(visitor, name, {ast.ptr(), context.ptr()});
}

nb::object selector_select_children(nb::handle selector, nb::handle ast, nb::handle context) {
    if (runs_cpp_virtuals<ASTChildrenSelector>(selector)) return selector_ptr(selector)->select_children(selector, ast, context);
    static PyObject *name = interned("select_children");
    nb::object r = call_method(selector, name, {ast.ptr(), context.ptr()});
    // An exact list is required: a tuple or an instance of a list subclass raises. The C++ branch
    // above returns its result without this test.
    if (!r.is_none() && !PyList_CheckExact(r.ptr())) raise_expected("list", r);
    return r;
}

void strategy_init(nb::handle strategy, nb::handle root) {
    if (runs_cpp_virtuals<TraversalStrategy>(strategy)) return strategy_ptr(strategy)->init(strategy, root);
    static PyObject *name = interned("init");
    call_method(strategy, name, {root.ptr()});
}

bool strategy_has_next(nb::handle strategy) {
    if (runs_cpp_virtuals<TraversalStrategy>(strategy)) return strategy_ptr(strategy)->has_next(strategy);
    static PyObject *name = interned("has_next");
    // The host result is taken by its truth, so an override may return 1 or a non-empty list for
    // true.
    return truthy(call_method(strategy, name));
}

nb::object strategy_current(nb::handle strategy, nb::handle context) {
    if (runs_cpp_virtuals<TraversalStrategy>(strategy)) return strategy_ptr(strategy)->current(strategy, context);
    static PyObject *name = interned("current");
    nb::object r = call_method(strategy, name, {context.ptr()});
    // Subclasses of AST pass as well, since the test follows inheritance, unlike the registries.
    if (!r.is_none() && !PyObject_TypeCheck(r.ptr(), bound_type<AST>())) raise_cannot_convert(r, bound_type<AST>());
    return r;
}

void strategy_reset(nb::handle strategy) {
    if (runs_cpp_virtuals<TraversalStrategy>(strategy)) return strategy_ptr(strategy)->reset(strategy);
    static PyObject *name = interned("reset");
    call_method(strategy, name);
}

nb::object strategy_get_selector(nb::handle strategy, nb::handle ast) {
    if (runs_cpp_virtuals<TraversalStrategy>(strategy)) return strategy_ptr(strategy)->get_selector(strategy, ast);
    // The host name has a leading underscore that the C++ virtual lacks; a host strategy has to
    // override this spelling to be reached.
    static PyObject *name = interned("_get_selector");
    nb::object r = call_method(strategy, name, {ast.ptr()});
    if (!r.is_none() && !PyObject_TypeCheck(r.ptr(), bound_type<ASTChildrenSelector>()))
        raise_cannot_convert(r, bound_type<ASTChildrenSelector>());
    return r;
}

void walker_walk(nb::handle walker, nb::handle ast) {
    // Unlike the bound walk method, which calls the C++ virtual directly, this entry honours a
    // walk overridden in host code.
    if (runs_cpp_virtuals<ASTWalker>(walker)) return walker_ptr(walker)->walk(walker, ast);
    static PyObject *name = interned("walk");
    call_method(walker, name, {ast.ptr()});
}

}  // namespace tavrik
