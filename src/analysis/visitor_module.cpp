// Host bindings of the visitor framework: ASTVisitor, ASTChildrenSelector,
// TraversalStrategy and ASTWalker. The unchecked registrations are C++ only.
#include "analysis/visitor.hpp"

#include "common/ast.hpp"

namespace TAVRIK_NS {
namespace {

template <typename T>
T *self_of(nb::handle self, const char *method) {
    check_self(self, bound_type<T>(), method);
    return ptr<T>(self);
}

// `_check_context_type(context)`, the same on the three bases.
template <typename T>
auto check_context_type_method() {
    return [](nb::handle self, nb::args args, nb::kwargs kwargs) {
        T *o = self_of<T>(self, "_check_context_type");
        static constexpr auto s = sig("_check_context_type", "context");
        auto a = bind(s, args, kwargs);
        check_context_instance(o->context_type, a[0]);
    };
}

// The constructors of the three bases: `context_type` checked before anything is made.
template <typename T>
auto init_with_context_type() {
    return [](T *self, nb::args args, nb::kwargs kwargs) {
        static constexpr auto s = sig("__init__", "context_type");
        auto a = bind(s, args, kwargs);
        check_context_class(a[0]);
        new (self) T(a[0]);
    };
}

void check_class_arg(nb::handle cls, const char *param) {
    if (!PyType_Check(cls.ptr())) raise_arg_type(param, "type", cls);
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(visitor, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.analysis.context");
    nb::module_::import_("inspect");

    nb::class_<ASTVisitor>(m, "ASTVisitor", nb::type_slots(gc_slots<ASTVisitor>))
        .def("__init__", init_with_context_type<ASTVisitor>())
        .def("visit",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 ASTVisitor *v = self_of<ASTVisitor>(self, "visit");
                 static constexpr auto s = sig("visit", "ast", "context");
                 auto a = bind(s, args, kwargs);
                 check_instance<AST>(a[0], "ast", false);
                 check_instance<Context>(a[1], "context", false);
                 v->visit(self, a[0], a[1]);
             })
        .def("_check_context_type", check_context_type_method<ASTVisitor>());

    nb::class_<ASTChildrenSelector>(m, "ASTChildrenSelector", nb::type_slots(gc_slots<ASTChildrenSelector>))
        .def("__init__", init_with_context_type<ASTChildrenSelector>())
        .def("_check_context_type", check_context_type_method<ASTChildrenSelector>())
        .def("select_children", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            ASTChildrenSelector *c = self_of<ASTChildrenSelector>(self, "select_children");
            static constexpr auto s = sig("select_children", "ast", "context");
            auto a = bind(s, args, kwargs);
            check_instance<AST>(a[0], "ast", false);
            check_instance<Context>(a[1], "context", false);
            return c->select_children(self, a[0], a[1]);
        });

    nb::class_<TraversalStrategy>(m, "TraversalStrategy", nb::type_slots(gc_slots<TraversalStrategy>))
        .def("__init__", init_with_context_type<TraversalStrategy>())
        .def("_check_context_type", check_context_type_method<TraversalStrategy>())
        .def("init",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "init");
                 static constexpr auto s = sig("init", "root");
                 auto a = bind(s, args, kwargs);
                 check_instance<AST>(a[0], "root", false);
                 t->init(self, a[0]);
             })
        .def("has_next",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "has_next");
                 bind_none("has_next", args, kwargs);
                 return t->has_next(self);
             })
        .def("current",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "current");
                 static constexpr auto s = sig("current", "context");
                 auto a = bind(s, args, kwargs);
                 check_instance<Context>(a[0], "context", false);
                 return t->current(self, a[0]);
             })
        .def("reset",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "reset");
                 bind_none("reset", args, kwargs);
                 t->reset(self);
             })
        .def("_get_selector",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "_get_selector");
                 static constexpr auto s = sig("_get_selector", "ast");
                 auto a = bind(s, args, kwargs);
                 check_instance<AST>(a[0], "ast", false);
                 return t->get_selector(self, a[0]);
             })
        .def("add_selector",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 TraversalStrategy *t = self_of<TraversalStrategy>(self, "add_selector");
                 static constexpr auto s = sig("add_selector", "ast_type", "selector");
                 auto a = bind(s, args, kwargs);
                 check_class_arg(a[0], "ast_type");
                 // None passes here and is refused by the check, which cannot read its
                 // select_children.
                 check_instance<ASTChildrenSelector>(a[1], "selector", true);
                 t->add_selector(a[0], a[1]);
             })
        .def("set_default_selector", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            TraversalStrategy *t = self_of<TraversalStrategy>(self, "set_default_selector");
            static constexpr auto s = sig("set_default_selector", "selector");
            auto a = bind(s, args, kwargs);
            check_instance<ASTChildrenSelector>(a[0], "selector", true);
            t->set_default_selector(a[0]);
        });

    nb::class_<ASTWalker>(m, "ASTWalker", nb::type_slots(gc_slots<ASTWalker>))
        .def("__init__",
             [](ASTWalker *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto s = sig("__init__", "context", "strategy");
                 auto a = bind(s, args, kwargs);
                 check_instance<Context>(a[0], "context", false);
                 check_instance<TraversalStrategy>(a[1], "strategy", false);
                 new (self) ASTWalker(a[0], a[1]);
             })
        .def("walk",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 ASTWalker *w = self_of<ASTWalker>(self, "walk");
                 static constexpr auto s = sig("walk", "ast");
                 auto a = bind(s, args, kwargs);
                 check_instance<AST>(a[0], "ast", false);
                 w->walk(self, a[0]);
             })
        .def("add_visitor",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 ASTWalker *w = self_of<ASTWalker>(self, "add_visitor");
                 static constexpr auto s = sig("add_visitor", "ast_type", "visitor");
                 auto a = bind(s, args, kwargs);
                 check_class_arg(a[0], "ast_type");
                 check_instance<ASTVisitor>(a[1], "visitor", true);
                 w->add_visitor(a[0], a[1]);
             })
        .def("set_default_visitor", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            ASTWalker *w = self_of<ASTWalker>(self, "set_default_visitor");
            static constexpr auto s = sig("set_default_visitor", "visitor");
            auto a = bind(s, args, kwargs);
            check_instance<ASTVisitor>(a[0], "visitor", true);
            w->set_default_visitor(a[0]);
        });
}
