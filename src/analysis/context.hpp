// The analysis context: the state of one walk over a syntax tree (a trace stack and the
// semantic errors found), with hooks for scopes and runtime errors that subclasses provide.
//
// C++ API for library subclasses (the module tavrik.analysis.context must be loaded first):
//
//   struct MyContext : Context {
//       nb::object runtime = nb::list();
//       nb::object get_runtime_errors(nb::handle self) override;   // a list, in recording order
//       void clear_runtime_errors(nb::handle self) override;
//       void add_runtime_error(nb::handle self, nb::handle ast, nb::handle error) override;
//       void reset(nb::handle self) override { Context::reset(self); ...own state... }
//       void gc_visit(const GcVisit &f) override { Context::gc_visit(f); f(runtime); }
//       void gc_clear() override { Context::gc_clear(); runtime = nb::none(); }
//   };
//   nb::class_<MyContext, Context>(m, "MyContext").def("__init__", ...new (self) MyContext()...);
//
// Every virtual operation receives `self`, the host object that owns the C++ object, so that
// an operation can reach the other operations of the same object through the dispatchers
// below. The bound class inherits Context's host-visible operations, which call these
// virtuals, and its collector slots, which call gc_visit / gc_clear.
//
// Library code that holds a context it did not create calls the `context_*` dispatchers: they
// run the C++ virtual for objects of a class bound from C++, and the host attribute for
// objects of a class written in host code (whose overrides must be reached).
#pragma once

#include "common/pyutil.hpp"

#include <functional>

namespace TAVRIK_NS {

using GcVisit = std::function<void(nb::handle)>;

struct Context {
    nb::object stack = nb::none();   // list of texts (or None items): the trace, oldest first
    nb::object errors = nb::none();  // list of SemanticError (or None items), in adding order

    Context();
    virtual ~Context() = default;

    // The virtual operations, in slot order. The base refuses the abstract ones
    // (get_runtime_errors, push_new_scope, pop_scope, clear_runtime_errors,
    // add_runtime_error) with NotImplementedError.
    virtual nb::object get_runtime_errors(nb::handle self);
    virtual void push_trace(nb::handle self, nb::handle trace);
    virtual void pop_trace(nb::handle self);
    virtual void push_new_scope(nb::handle self);
    virtual void pop_scope(nb::handle self);
    virtual void reset(nb::handle self);
    virtual void clear_errors(nb::handle self);
    virtual void clear_semantic_errors(nb::handle self);
    virtual void clear_runtime_errors(nb::handle self);
    virtual void add_semantic_error(nb::handle self, nb::handle error);
    virtual void add_runtime_error(nb::handle self, nb::handle ast, nb::handle error);

    // The semantic errors followed by the runtime errors (the `errors` property).
    nb::list all_errors(nb::handle self);
    // A copy of the trace (the `stack_trace` property).
    nb::list trace_copy() const;

    // Host objects held, for the collector. A subclass holding more extends both.
    virtual void gc_visit(const GcVisit &f);
    virtual void gc_clear();
};

// The bound Context type (tavrik.analysis.context.Context).
PyTypeObject *context_class();

// The C++ object of a context (any instance of Context or of a subclass, host or library).
// A host subclass whose constructor never ran Context's has no trace and no error list: it
// is refused with the attribute error of the list operation `what` on the empty value;
// with `what` null (an operation that uses no field) with NotImplementedError.
Context *context_ptr(nb::handle ctx, const char *what);

// Dispatchers: the operations as the library calls them on any context object.
// context_get_runtime_errors checks an override's result: a list or None, else TypeError.
nb::object context_get_runtime_errors(nb::handle ctx);
void context_push_trace(nb::handle ctx, nb::handle trace);
void context_pop_trace(nb::handle ctx);
void context_push_new_scope(nb::handle ctx);
void context_pop_scope(nb::handle ctx);
void context_reset(nb::handle ctx);
void context_clear_errors(nb::handle ctx);
void context_clear_semantic_errors(nb::handle ctx);
void context_clear_runtime_errors(nb::handle ctx);
void context_add_semantic_error(nb::handle ctx, nb::handle error);
void context_add_runtime_error(nb::handle ctx, nb::handle ast, nb::handle error);

}  // namespace tavrik
