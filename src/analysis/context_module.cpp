// Host bindings of the analysis context.
#include "analysis/context.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {

// The receiver of a Context method: tested, then its C++ object (see context_ptr).
Context *ctx_of(nb::handle self, const char *method, const char *what) {
    // The type test comes first because context_ptr reads the instance as a Context without
    // checking its class.
    check_self(self, context_class(), method);
    return context_ptr(self, what);
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

// The operations without arguments that return nothing: the name, what the receiver's
// absent C++ object is reported as (see context_ptr), and the docstring.
#define TAVRIK_CONTEXT_NOARGS(op, what, doc)                                                       \
    def_method(ctx, #op, "def " #op "(self) -> None", sig0(#op),                                   \
               [](nb::handle self, const nb::handle *) -> nb::object {                             \
                   context_ptr(self, what)->op(self);                                              \
                   return nb::object();                                                            \
               },                                                                                  \
               Receiver::AnyState, doc)

NB_MODULE(context, m) {
    // Loaded first because the argument checks below need the bound SemanticError and
    // RuntimeError, which this module registers.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    // The collector slots matter because the two lists can hold objects that lead back to the
    // context. They reach the fields through the virtual gc_visit and gc_clear, so a C++ subclass
    // adds its own fields by overriding those two.
    nb::class_<Context> ctx(m, "Context", nb::type_slots(gc_slots<Context>),
        "The state of an analysis walk: a stack of trace texts and the diagnostics found.\n\n"
        "The base keeps the trace and the semantic errors. Runtime errors and scopes are left to\n"
        "subclasses: get_runtime_errors, push_new_scope, pop_scope, clear_runtime_errors and\n"
        "add_runtime_error raise NotImplementedError here, and `errors`, reset() and\n"
        "clear_errors() call some of them. A subclass runs Context.__init__ first and provides\n"
        "at least get_runtime_errors and clear_runtime_errors; the library's own calls reach its\n"
        "overrides. Contexts compare and hash by identity.");
    def_init(ctx, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        // Constructs in the memory that already belongs to the host instance, so nothing here has
        // to free it.
        new (nb::inst_ptr<Context>(self)) Context();
        return nb::object();
    }, "A context with an empty trace and no errors.");
    def_method(ctx, "get_runtime_errors", "def get_runtime_errors(self) -> list[tavrik.analysis.error.RuntimeError]",
               sig0("get_runtime_errors"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   // Calls the C++ virtual, not the context_get_runtime_errors dispatcher. A host
                   // override that calls super().get_runtime_errors() arrives here, and the
                   // dispatcher would look the attribute up on `self` again and run the same
                   // override without end. The other bound operations call their virtuals directly
                   // for the same reason.
                   return context_ptr(self, nullptr)->get_runtime_errors(self);
               },
               Receiver::AnyState,
               "The runtime errors recorded, in the order of recording.\n\n"
               "Abstract: NotImplementedError here. When the library calls an override, its result\n"
               "must be a list (TypeError otherwise).");
    def_method(ctx, "push_trace", "def push_trace(self, trace: str | None) -> None", sig("push_trace", "trace"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The receiver is resolved before the argument is tested, so on an instance
                   // whose constructor never ran even a wrong `trace` gives the AttributeError
                   // about "append", not a TypeError.
                   Context *c = context_ptr(self, "append");
                   check_str(a[0], "trace", true);
                   // `self` goes along because the C++ object holds no pointer to its host object,
                   // which the virtuals need to reach other operations.
                   c->push_trace(self, a[0]);
                   return nb::object();
               },
               Receiver::AnyState,
               "Pushes `trace` onto the trace stack. TypeError for a `trace` that is neither a str\n"
               "nor None.");
    // An instance that was never constructed reports the missing attribute "pop", while a
    // constructed one with an empty trace raises IndexError.
    TAVRIK_CONTEXT_NOARGS(pop_trace, "pop",
                          "Removes the top of the trace stack (the text is not returned). IndexError when the\n"
                          "stack is empty.");
    // Null for `what`: the scope operations touch neither list, so an unconstructed instance gets
    // the same NotImplementedError as a plain Context.
    TAVRIK_CONTEXT_NOARGS(push_new_scope, nullptr,
                          "Opens a new scope over the current one. Abstract: NotImplementedError here; the\n"
                          "library itself never calls it.");
    TAVRIK_CONTEXT_NOARGS(pop_scope, nullptr,
                          "Closes the current scope, so the one beneath is current again. Abstract:\n"
                          "NotImplementedError here; the library itself never calls it.");
    // "clear" is the first list operation reset performs, so an unconstructed instance fails with
    // the same message that list_of gives for a cleared one.
    TAVRIK_CONTEXT_NOARGS(reset, "clear",
                          "Empties the trace stack, then calls clear_semantic_errors() and\n"
                          "clear_runtime_errors(). On a plain Context the last call raises\n"
                          "NotImplementedError, after the first two steps are done.");
    TAVRIK_CONTEXT_NOARGS(clear_errors, "clear",
                          "The same three steps as reset(), the trace stack included; it does not call\n"
                          "reset(), so an override of reset() does not run.");
    TAVRIK_CONTEXT_NOARGS(clear_semantic_errors, "clear", "Forgets the semantic errors.");
    // Unlike its semantic counterpart this takes null, since the base keeps no list of runtime
    // errors that could be missing.
    TAVRIK_CONTEXT_NOARGS(clear_runtime_errors, nullptr,
                          "Forgets the runtime errors. Abstract: NotImplementedError here.");
    def_method(ctx, "add_semantic_error", "def add_semantic_error(self, error: tavrik.analysis.error.SemanticError) -> None",
               sig("add_semantic_error", "error"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Context *c = context_ptr(self, "append");
                   check_instance<SemanticError>(a[0], "error", true);
                   // The list stores the object itself, with no copy and no search for duplicates.
                   c->add_semantic_error(self, a[0]);
                   return nb::object();
               },
               Receiver::AnyState,
               "Appends `error` to the semantic errors; an equal error already there stays, so both\n"
               "are listed. TypeError for anything but a SemanticError (None is let through and\n"
               "stored as it is).");
    def_method(ctx, "add_runtime_error",
               "def add_runtime_error(self, ast: tavrik.common.types.AST, error: tavrik.analysis.error.RuntimeError) -> None",
               sig("add_runtime_error", "ast", "error"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   // A null `what` makes an unconstructed receiver raise NotImplementedError
                   // before either argument is looked at.
                   Context *c = context_ptr(self, nullptr);
                   // Both arguments are tested before the virtual runs, so a wrong one gives
                   // TypeError even on a plain Context, where a correct call raises
                   // NotImplementedError. If both are wrong, `ast` is the one reported.
                   check_instance<AST>(a[0], "ast", true);
                   check_instance<RuntimeError>(a[1], "error", true);
                   c->add_runtime_error(self, a[0], a[1]);
                   return nb::object();
               },
               Receiver::AnyState,
               "Records `error` as found at the node `ast`. Abstract: NotImplementedError here.\n"
               "TypeError for an `ast` that is not an AST or an `error` that is not a RuntimeError.");
    // These getters take a bare handle, which accepts any object, hence the receiver test in
    // ctx_of. all_errors is not virtual, but it fetches the runtime errors through the dispatcher,
    // so a host override of get_runtime_errors shows up in `errors`. Changing either returned list
    // leaves the context as it was.
    ctx.def_prop_ro("errors", [](nb::handle self) { return ctx_of(self, "errors", "copy")->all_errors(self); },
                    nb::sig("def errors(self) -> list[tavrik.analysis.error.Error]"),
                    "A new list: the semantic errors in the order added, then the result of\n"
                    "get_runtime_errors() (NotImplementedError on a plain Context).")
        .def_prop_ro("stack_trace", [](nb::handle self) { return ctx_of(self, "stack_trace", "copy")->trace_copy(); },
                     nb::sig("def stack_trace(self) -> list[str | None]"), "A new list of the trace stack, oldest first.");
}
