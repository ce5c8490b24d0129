/*
 * Keeps the trace and the semantic errors of a walk in two Python lists and routes operations on a
 * context to C++ or host code. The Context members work on the lists directly, while the free
 * functions at the end pick the C++ virtual or a host attribute call for the object at hand.
 * Members that need an overridable operation go through those free functions with `self`, so host
 * overrides are reached. Either list may be missing, and list_of turns that state into an
 * exception before a list macro touches the pointer.
 */
#include "analysis/context.hpp"

namespace TAVRIK_NS {

namespace {

// The wording is Python's own for an attribute looked up on None: `what` as "pop" gives 'NoneType'
// object has no attribute 'pop'.
[[noreturn]] void raise_no_list(const char *what) {
    raise(PyExc_AttributeError, std::string("'NoneType' object has no attribute '") + what + "'");
}

// The trace or error list of a context, refused as the empty value it stands for when the
// constructor never ran or the collector cleared the context.
PyObject *list_of(const nb::object &list, const char *what) {
    // Callers hand the result to unchecked macros such as PyList_GET_SIZE, so neither null nor
    // None may pass. The pointer returned is borrowed from the context's field.
    if (!list.ptr() || list.is_none()) raise_no_list(what);
    return list.ptr();
}

// Assigning null to the full slice deletes the items in place, so the list object itself stays the
// same. An empty list gives the slice 0 to 0 and succeeds.
void clear_list(PyObject *list) {
    if (PyList_SetSlice(list, 0, PyList_GET_SIZE(list), nullptr) < 0) raise_current();
}

}  // namespace

// The header defaults both fields to None; the fresh lists made here are what list_of accepts.
Context::Context() : stack(nb::list()), errors(nb::list()) {}

nb::object Context::get_runtime_errors(nb::handle) { raise_empty(PyExc_NotImplementedError); }

void Context::push_trace(nb::handle, nb::handle trace) {
    // The list takes its own reference to `trace`. The type is not tested here: the host binding
    // does that before it calls.
    if (PyList_Append(list_of(stack, "append"), trace.ptr()) < 0) raise_current();
}

void Context::pop_trace(nb::handle) {
    PyObject *l = list_of(stack, "pop");
    Py_ssize_t n = PyList_GET_SIZE(l);
    // Without this test an empty list would give the slice -1 to 0, which is clamped to nothing
    // and succeeds silently.
    if (n == 0) raise(PyExc_IndexError, "pop from empty list");
    // With three entries the slice is 2 to 3, which removes the newest.
    if (PyList_SetSlice(l, n - 1, n, nullptr) < 0) raise_current();
}

void Context::push_new_scope(nb::handle) { raise_empty(PyExc_NotImplementedError); }

void Context::pop_scope(nb::handle) { raise_empty(PyExc_NotImplementedError); }

void Context::reset(nb::handle self) {
    // The trace goes first, so it is already empty if one of the two calls below raises.
    clear_list(list_of(stack, "clear"));
    context_clear_semantic_errors(self);
    context_clear_runtime_errors(self);
}

// Empties the trace as well, exactly as reset does; an override of reset is not involved.
void Context::clear_errors(nb::handle self) { Context::reset(self); }

void Context::clear_semantic_errors(nb::handle) { clear_list(list_of(errors, "clear")); }

void Context::clear_runtime_errors(nb::handle) { raise_empty(PyExc_NotImplementedError); }

void Context::add_semantic_error(nb::handle, nb::handle error) {
    if (PyList_Append(list_of(errors, "append"), error.ptr()) < 0) raise_current();
}

void Context::add_runtime_error(nb::handle, nb::handle, nb::handle) { raise_empty(PyExc_NotImplementedError); }

// Both slice bounds of the insertion are clamped to the length of `out`, so the runtime errors
// land at its end: two semantic errors and one runtime error give three items.
nb::list Context::all_errors(nb::handle self) {
    nb::list out = nb::steal<nb::list>(PySequence_List(list_of(errors, "copy")));
    // The semantic errors are already copied at this point, so any that an override adds during
    // this call are not in the result.
    nb::object runtime = context_get_runtime_errors(self);
    // The dispatcher lets None through from an override; here it is refused, as copying None would
    // be.
    if (runtime.is_none()) raise_no_list("copy");
    // The result is an exact list (an override's result is checked), so this copies it.
    if (PyList_SetSlice(out.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, runtime.ptr()) < 0) raise_current();
    return out;
}

nb::list Context::trace_copy() const { return nb::steal<nb::list>(PySequence_List(list_of(stack, "copy"))); }

void Context::gc_visit(const GcVisit &f) {
    f(stack);
    f(errors);
}

// Dropping the lists breaks reference cycles that run through their items. None keeps the fields
// valid objects, and a later list operation ends in list_of's AttributeError.
void Context::gc_clear() {
    stack = nb::none();
    errors = nb::none();
}

// ---------------------------------------------------------------------------------------------

PyTypeObject *context_class() { return bound_type<Context>(); }

Context *context_ptr(nb::handle ctx, const char *what) {
    if (!nb::inst_ready(ctx)) {
        // The abstract operations use no field: they refuse to work either way.
        if (!what) raise_empty(PyExc_NotImplementedError);
        raise_no_list(what);
    }
    // inst_ptr does not test the type, so the caller must already know that `ctx` is a Context.
    return nb::inst_ptr<Context>(ctx);
}

// Objects of classes bound from C++ run the C++ virtuals; host subclasses are called by
// attribute so that their overrides run.

nb::object context_get_runtime_errors(nb::handle ctx) {
    if (runs_cpp_virtuals<Context>(ctx)) return context_ptr(ctx, nullptr)->get_runtime_errors(ctx);
    static PyObject *name = interned("get_runtime_errors");
    nb::object r = call_method(ctx, name);
    // A list subclass is refused too. The C++ branch above returns its result without this test.
    if (!r.is_none() && !PyList_CheckExact(r.ptr())) raise_expected("list", r);
    return r;
}

// Either returns through the C++ virtual or falls through with `name` declared for the call_method
// line after it. It expands to several statements and expects a parameter called `ctx`, so it has
// to stand directly in the function body. The attribute name is `op` itself, so the virtual and
// the host method must be spelled alike.
#define TAVRIK_CONTEXT_DISPATCH(op, what, ...)                                         \
    if (runs_cpp_virtuals<Context>(ctx)) return context_ptr(ctx, what)->op(__VA_ARGS__); \
    static PyObject *name = interned(#op);

void context_push_trace(nb::handle ctx, nb::handle trace) {
    TAVRIK_CONTEXT_DISPATCH(push_trace, "append", ctx, trace)
    call_method(ctx, name, {trace.ptr()});
}

void context_pop_trace(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(pop_trace, "pop", ctx)
    call_method(ctx, name);
}

void context_push_new_scope(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(push_new_scope, nullptr, ctx)
    call_method(ctx, name);
}

void context_pop_scope(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(pop_scope, nullptr, ctx)
    call_method(ctx, name);
}

void context_reset(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(reset, "clear", ctx)
    call_method(ctx, name);
}

void context_clear_errors(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(clear_errors, "clear", ctx)
    call_method(ctx, name);
}

void context_clear_semantic_errors(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(clear_semantic_errors, "clear", ctx)
    call_method(ctx, name);
}

void context_clear_runtime_errors(nb::handle ctx) {
    TAVRIK_CONTEXT_DISPATCH(clear_runtime_errors, nullptr, ctx)
    call_method(ctx, name);
}

void context_add_semantic_error(nb::handle ctx, nb::handle error) {
    TAVRIK_CONTEXT_DISPATCH(add_semantic_error, "append", ctx, error)
    call_method(ctx, name, {error.ptr()});
}

void context_add_runtime_error(nb::handle ctx, nb::handle ast, nb::handle error) {
    TAVRIK_CONTEXT_DISPATCH(add_runtime_error, nullptr, ctx, ast, error)
    call_method(ctx, name, {ast.ptr(), error.ptr()});
}

#undef TAVRIK_CONTEXT_DISPATCH

}  // namespace tavrik
