// Walking syntax trees: visitors, children selectors, traversal strategies and the walker.
//
// A walker asks its strategy for the nodes of a tree one at a time (init, then has_next /
// current until has_next is false, then reset) and hands each node with the walker's
// context to the visitor registered for the node's exact class, or to the default visitor;
// a node with neither is skipped. A strategy learns which nodes lie below a node from the
// children selector that its registry chooses by the node's exact class.
//
// C++ API (the module tavrik.analysis.visitor must be loaded, which loads the context):
//
// * Library subclasses derive from the C++ structs and override the virtual operations;
//   each virtual receives `self`, the host object owning the C++ object, so that it can
//   reach the object's other operations through the dispatchers (a strategy's `current`
//   calls `strategy_get_selector(self, node)` and then
//   `selector_select_children(selector, node, context)`). Bind them with
//   `nb::class_<PostOrder, TraversalStrategy>(m, "PostOrder")` and an `__init__` that
//   placement-news the object with the context class, e.g.
//   `new (self) PostOrder(context_type)`; the base constructors check the context class
//   (TypeError / ValueError) before anything is stored. A subclass that holds host objects
//   extends gc_visit and gc_clear (the bound base types provide the collector slots).
//
// * Building a walker from C++ (what the library's own set-up does):
//     nb::object ctx = nb::handle((PyObject *) bound_type<MyContext>())();
//     nb::object strategy = nb::handle((PyObject *) bound_type<PostOrder>())(ctx_class);
//     nb::object walker = nb::handle((PyObject *) bound_type<ASTWalker>())(ctx, strategy);
//     strategy_ptr(strategy)->set_default_selector_without_signature_checking(selector);
//     walker_ptr(walker)->add_visitor_without_signature_checking(node_class, visitor);
//     walker_walk(walker, root);   // errors go to ctx
//   The `_without_signature_checking` registrations are C++ only: they store without
//   inspecting the annotations of `visit` / `select_children`, and refuse None where a
//   walk would later have to call it (a visitor or selector under a class).
//
// * Dispatchers (`visitor_visit`, `selector_select_children`, `strategy_*`, `walker_walk`)
//   call an object's operation as the library does: the C++ virtual for an object of a class
//   bound from C++, the host attribute for a class written in host code, whose result is
//   then checked (select_children: list or None; current: AST or None; _get_selector:
//   ASTChildrenSelector or None; has_next: taken by its truth).
#pragma once

#include "analysis/context.hpp"

#include <unordered_map>

namespace TAVRIK_NS {

// A map keyed by class objects, compared by identity; holds its keys and values.
struct ClassRegistry {
    struct Entry {
        nb::object key;
        nb::object value;
    };
    std::unordered_map<PyObject *, Entry> map;

    // The value stored under the class `cls`, or a null handle.
    nb::handle find(PyObject *cls) const {
        auto it = map.find(cls);
        return it == map.end() ? nb::handle() : nb::handle(it->second.value);
    }
    void set(nb::handle cls, nb::handle value);
    void gc_visit(const GcVisit &f) const;
    void gc_clear();
};

// Checks a context class given to a constructor: a class (TypeError naming `param`
// otherwise) that is Context or derives from it (ValueError
// "context_type must be a subclass of <class 'tavrik.analysis.context.Context'>").
void check_context_class(nb::handle context_type, const char *param = "context_type");

// The check of the checked registrations: reads `obj.<method>` (attribute error), takes its
// signature with read_signature (signature.hpp), and requires its second parameter (IndexError when
// there is none) to be annotated with `expected` (TypeError "<what> incorrect signature,
// second param must be of type <class ...>" when the annotation is missing or differs).
void check_registration_signature(nb::handle obj, const char *method, nb::handle expected, const char *what);

// `_check_context_type`: TypeError "context must be an instance of <class ...>" unless the
// class of `context` is `context_type` or derives from it.
void check_context_instance(nb::handle context_type, nb::handle context);

struct ASTVisitor {
    nb::object context_type;

    explicit ASTVisitor(nb::handle context_type);
    virtual ~ASTVisitor() = default;

    // The work at one node; the base refuses it (NotImplementedError).
    virtual void visit(nb::handle self, nb::handle ast, nb::handle context);

    virtual void gc_visit(const GcVisit &f);
    virtual void gc_clear();
};

struct ASTChildrenSelector {
    nb::object context_type;

    explicit ASTChildrenSelector(nb::handle context_type);
    virtual ~ASTChildrenSelector() = default;

    // The nodes below `ast` for the traversal, a list; the base refuses it.
    virtual nb::object select_children(nb::handle self, nb::handle ast, nb::handle context);

    virtual void gc_visit(const GcVisit &f);
    virtual void gc_clear();
};

struct TraversalStrategy {
    nb::object context_type;
    nb::object root = nb::none();  // the root of the latest init, for subclasses
    ClassRegistry selectors;
    nb::object default_selector = nb::none();

    explicit TraversalStrategy(nb::handle context_type);
    virtual ~TraversalStrategy() = default;

    // The traversal protocol. The base init stores the root; has_next, current and reset
    // are abstract (NotImplementedError). A subclass's init calls TraversalStrategy::init.
    virtual void init(nb::handle self, nb::handle root);
    virtual bool has_next(nb::handle self);
    virtual nb::object current(nb::handle self, nb::handle context);
    virtual void reset(nb::handle self);

    // The selector for the exact class of `ast`, else the default selector, else KeyError
    // carrying the class.
    virtual nb::object get_selector(nb::handle self, nb::handle ast);

    // Unchecked registrations (C++ only). `selector` must not be None for a class; None
    // clears the default selector.
    void add_selector_without_signature_checking(nb::handle ast_type, nb::handle selector);
    void set_default_selector_without_signature_checking(nb::handle selector);
    // Checked registrations, as host code calls them (arguments already type-tested).
    void add_selector(nb::handle ast_type, nb::handle selector);
    void set_default_selector(nb::handle selector);

    virtual void gc_visit(const GcVisit &f);
    virtual void gc_clear();
};

struct ASTWalker {
    nb::object context = nb::none();
    ClassRegistry visitors;
    nb::object strategy = nb::none();
    nb::object default_visitor = nb::none();

    // Arguments already tested (a Context and a TraversalStrategy).
    ASTWalker(nb::handle context, nb::handle strategy);
    virtual ~ASTWalker() = default;

    // Walks the tree below `ast` (a loop: the depth of the tree costs nothing here).
    virtual void walk(nb::handle self, nb::handle ast);

    // Unchecked registrations (C++ only); `visitor` must not be None for a class; None
    // clears the default visitor.
    void add_visitor_without_signature_checking(nb::handle ast_type, nb::handle visitor);
    void set_default_visitor_without_signature_checking(nb::handle visitor);
    // Checked registrations: `visit` annotated with the exact class of the context object.
    void add_visitor(nb::handle ast_type, nb::handle visitor);
    void set_default_visitor(nb::handle visitor);

    virtual void gc_visit(const GcVisit &f);
    virtual void gc_clear();
};

// C++ objects of bound instances (TypeError when the object was never initialised).
ASTVisitor *visitor_ptr(nb::handle v);
ASTChildrenSelector *selector_ptr(nb::handle s);
TraversalStrategy *strategy_ptr(nb::handle s);
ASTWalker *walker_ptr(nb::handle w);

// Dispatchers.
void visitor_visit(nb::handle visitor, nb::handle ast, nb::handle context);
nb::object selector_select_children(nb::handle selector, nb::handle ast, nb::handle context);
void strategy_init(nb::handle strategy, nb::handle root);
bool strategy_has_next(nb::handle strategy);
nb::object strategy_current(nb::handle strategy, nb::handle context);
void strategy_reset(nb::handle strategy);
nb::object strategy_get_selector(nb::handle strategy, nb::handle ast);
void walker_walk(nb::handle walker, nb::handle ast);

}  // namespace tavrik
