// Host bindings of the analysis context.
#include "analysis/context.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {

// The receiver of a Context method: tested, then its C++ object (see context_ptr).
Context *ctx_of(nb::handle self, const char *method, const char *what) {
    check_self(self, context_class(), method);
    return context_ptr(self, what);
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

// The operations without arguments that return nothing: the name, and what the receiver's
// absent C++ object is reported as (see context_ptr).
#define TAVRIK_CONTEXT_NOARGS(op, what)                                                            \
    def_method(ctx, #op, "def " #op "(self) -> None", sig0(#op),                                   \
               [](nb::handle self, const nb::handle *) -> nb::object {                             \
                   context_ptr(self, what)->op(self);                                              \
                   return nb::object();                                                            \
               },                                                                                  \
               Receiver::AnyState)

NB_MODULE(context, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    nb::class_<Context> ctx(m, "Context", nb::type_slots(gc_slots<Context>));
    def_init(ctx, "def __init__(self) -> None", sig0("__init__"), [](nb::handle self, const nb::handle *) -> nb::object {
        new (nb::inst_ptr<Context>(self)) Context();
        return nb::object();
    });
    def_method(ctx, "get_runtime_errors", "def get_runtime_errors(self) -> list[tavrik.analysis.error.RuntimeError]",
               sig0("get_runtime_errors"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   return context_ptr(self, nullptr)->get_runtime_errors(self);
               },
               Receiver::AnyState);
    def_method(ctx, "push_trace", "def push_trace(self, trace: str | None) -> None", sig("push_trace", "trace"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Context *c = context_ptr(self, "append");
                   check_str(a[0], "trace", true);
                   c->push_trace(self, a[0]);
                   return nb::object();
               },
               Receiver::AnyState);
    TAVRIK_CONTEXT_NOARGS(pop_trace, "pop");
    TAVRIK_CONTEXT_NOARGS(push_new_scope, nullptr);
    TAVRIK_CONTEXT_NOARGS(pop_scope, nullptr);
    TAVRIK_CONTEXT_NOARGS(reset, "clear");
    TAVRIK_CONTEXT_NOARGS(clear_errors, "clear");
    TAVRIK_CONTEXT_NOARGS(clear_semantic_errors, "clear");
    TAVRIK_CONTEXT_NOARGS(clear_runtime_errors, nullptr);
    def_method(ctx, "add_semantic_error", "def add_semantic_error(self, error: tavrik.analysis.error.SemanticError | None) -> None",
               sig("add_semantic_error", "error"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Context *c = context_ptr(self, "append");
                   check_instance<SemanticError>(a[0], "error", true);
                   c->add_semantic_error(self, a[0]);
                   return nb::object();
               },
               Receiver::AnyState);
    def_method(ctx, "add_runtime_error",
               "def add_runtime_error(self, ast: tavrik.common.types.AST | None, error: tavrik.analysis.error.RuntimeError | None) -> None",
               sig("add_runtime_error", "ast", "error"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   Context *c = context_ptr(self, nullptr);
                   check_instance<AST>(a[0], "ast", true);
                   check_instance<RuntimeError>(a[1], "error", true);
                   c->add_runtime_error(self, a[0], a[1]);
                   return nb::object();
               },
               Receiver::AnyState);
    ctx.def_prop_ro("errors", [](nb::handle self) { return ctx_of(self, "errors", "copy")->all_errors(self); }, nb::sig("def errors(self) -> list[tavrik.analysis.error.Error]"))
        .def_prop_ro("stack_trace", [](nb::handle self) { return ctx_of(self, "stack_trace", "copy")->trace_copy(); }, nb::sig("def stack_trace(self) -> list[str | None]"));
}
