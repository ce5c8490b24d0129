// Host bindings of the analysis context.
#include "analysis/context.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"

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

NB_MODULE(context, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    // Operations without arguments: bound once each, calling the C++ virtual (which runs a
    // library subclass's override; host overrides replace the attribute itself).
    auto no_args = [](const char *name, const char *what, void (Context::*op)(nb::handle)) {
        return [name, what, op](nb::handle self, nb::args args, nb::kwargs kwargs) {
            Context *c = ctx_of(self, name, what);
            bind_none(name, args, kwargs);
            (c->*op)(self);
        };
    };

    nb::class_<Context>(m, "Context", nb::type_slots(gc_slots<Context>))
        .def("__init__",
             [](Context *self, nb::args args, nb::kwargs kwargs) {
                 bind_none("__init__", args, kwargs);
                 new (self) Context();
             })
        .def("get_runtime_errors",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Context *c = ctx_of(self, "get_runtime_errors", nullptr);
                 bind_none("get_runtime_errors", args, kwargs);
                 return c->get_runtime_errors(self);
             })
        .def("push_trace",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Context *c = ctx_of(self, "push_trace", "append");
                 static constexpr auto s = sig("push_trace", "trace");
                 auto a = bind(s, args, kwargs);
                 check_str(a[0], "trace", true);
                 c->push_trace(self, a[0]);
             })
        .def("pop_trace", no_args("pop_trace", "pop", &Context::pop_trace))
        .def("push_new_scope", no_args("push_new_scope", nullptr, &Context::push_new_scope))
        .def("pop_scope", no_args("pop_scope", nullptr, &Context::pop_scope))
        .def("reset", no_args("reset", "clear", &Context::reset))
        .def("clear_errors", no_args("clear_errors", "clear", &Context::clear_errors))
        .def("clear_semantic_errors", no_args("clear_semantic_errors", "clear", &Context::clear_semantic_errors))
        .def("clear_runtime_errors", no_args("clear_runtime_errors", nullptr, &Context::clear_runtime_errors))
        .def("add_semantic_error",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Context *c = ctx_of(self, "add_semantic_error", "append");
                 static constexpr auto s = sig("add_semantic_error", "error");
                 auto a = bind(s, args, kwargs);
                 check_instance<SemanticError>(a[0], "error", true);
                 c->add_semantic_error(self, a[0]);
             })
        .def("add_runtime_error",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 Context *c = ctx_of(self, "add_runtime_error", nullptr);
                 static constexpr auto s = sig("add_runtime_error", "ast", "error");
                 auto a = bind(s, args, kwargs);
                 check_instance<AST>(a[0], "ast", true);
                 check_instance<RuntimeError>(a[1], "error", true);
                 c->add_runtime_error(self, a[0], a[1]);
             })
        .def_prop_ro("errors", [](nb::handle self) { return ctx_of(self, "errors", "copy")->all_errors(self); })
        .def_prop_ro("stack_trace", [](nb::handle self) { return ctx_of(self, "stack_trace", "copy")->trace_copy(); });
}
