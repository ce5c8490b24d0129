// Host bindings of the visitor framework: ASTVisitor, ASTChildrenSelector,
// TraversalStrategy and ASTWalker. The unchecked registrations are C++ only.
#include "analysis/visitor.hpp"

#include "common/ast.hpp"
#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {

// The constructors of the three bases: `context_type` checked before anything is made.
template <typename T>
void def_context_init(nb::class_<T> &cls) {
    def_init(cls, "def __init__(self, context_type: type) -> None", sig("__init__", "context_type"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 check_context_class(a[0]);
                 new (nb::inst_ptr<T>(self)) T(a[0]);
                 return nb::object();
             });
}

// `_check_context_type(context)`, the same on the three bases.
template <typename T>
void def_check_context_type(nb::class_<T> &cls) {
    def_method(cls, "_check_context_type", "def _check_context_type(self, context: tavrik.analysis.context.Context) -> None",
               sig("_check_context_type", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_context_instance(ptr<T>(self)->context_type, a[0]);
                   return nb::object();
               });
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

    nb::class_<ASTVisitor> visitor(m, "ASTVisitor", nb::type_slots(gc_slots<ASTVisitor>));
    def_context_init(visitor);
    def_method(visitor, "visit",
               "def visit(self, ast: tavrik.common.types.AST, context: tavrik.analysis.context.Context) -> None",
               sig("visit", "ast", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   check_instance<Context>(a[1], "context", false);
                   ptr<ASTVisitor>(self)->visit(self, a[0], a[1]);
                   return nb::object();
               });
    def_check_context_type(visitor);

    nb::class_<ASTChildrenSelector> selector(m, "ASTChildrenSelector", nb::type_slots(gc_slots<ASTChildrenSelector>));
    def_context_init(selector);
    def_check_context_type(selector);
    def_method(selector, "select_children",
               "def select_children(self, ast: tavrik.common.types.AST, context: tavrik.analysis.context.Context) "
               "-> list[tavrik.common.types.AST]",
               sig("select_children", "ast", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   check_instance<Context>(a[1], "context", false);
                   return ptr<ASTChildrenSelector>(self)->select_children(self, a[0], a[1]);
               });

    nb::class_<TraversalStrategy> strategy(m, "TraversalStrategy", nb::type_slots(gc_slots<TraversalStrategy>));
    def_context_init(strategy);
    def_check_context_type(strategy);
    def_method(strategy, "init", "def init(self, root: tavrik.common.types.AST) -> None", sig("init", "root"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "root", false);
                   ptr<TraversalStrategy>(self)->init(self, a[0]);
                   return nb::object();
               });
    def_method(strategy, "has_next", "def has_next(self) -> bool", sig0("has_next"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   return nb::bool_(ptr<TraversalStrategy>(self)->has_next(self));
               });
    def_method(strategy, "current",
               "def current(self, context: tavrik.analysis.context.Context) -> tavrik.common.types.AST | None",
               sig("current", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<Context>(a[0], "context", false);
                   return ptr<TraversalStrategy>(self)->current(self, a[0]);
               });
    def_method(strategy, "reset", "def reset(self) -> None", sig0("reset"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   ptr<TraversalStrategy>(self)->reset(self);
                   return nb::object();
               });
    def_method(strategy, "_get_selector",
               "def _get_selector(self, ast: tavrik.common.types.AST) -> ASTChildrenSelector | None",
               sig("_get_selector", "ast"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   return ptr<TraversalStrategy>(self)->get_selector(self, a[0]);
               });
    def_method(strategy, "add_selector", "def add_selector(self, ast_type: type, selector: ASTChildrenSelector) -> None",
               sig("add_selector", "ast_type", "selector"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_class_arg(a[0], "ast_type");
                   // None passes here and is refused by the check, which cannot read its
                   // select_children.
                   check_instance<ASTChildrenSelector>(a[1], "selector", true);
                   ptr<TraversalStrategy>(self)->add_selector(a[0], a[1]);
                   return nb::object();
               });
    def_method(strategy, "set_default_selector",
               "def set_default_selector(self, selector: ASTChildrenSelector | None) -> None",
               sig("set_default_selector", "selector"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<ASTChildrenSelector>(a[0], "selector", true);
                   ptr<TraversalStrategy>(self)->set_default_selector(a[0]);
                   return nb::object();
               });

    nb::class_<ASTWalker> walker(m, "ASTWalker", nb::type_slots(gc_slots<ASTWalker>));
    def_init(walker, "def __init__(self, context: tavrik.analysis.context.Context, strategy: TraversalStrategy) -> None",
             sig("__init__", "context", "strategy"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 check_instance<Context>(a[0], "context", false);
                 check_instance<TraversalStrategy>(a[1], "strategy", false);
                 new (nb::inst_ptr<ASTWalker>(self)) ASTWalker(a[0], a[1]);
                 return nb::object();
             });
    def_method(walker, "walk", "def walk(self, ast: tavrik.common.types.AST) -> None", sig("walk", "ast"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   ptr<ASTWalker>(self)->walk(self, a[0]);
                   return nb::object();
               });
    def_method(walker, "add_visitor", "def add_visitor(self, ast_type: type, visitor: ASTVisitor) -> None",
               sig("add_visitor", "ast_type", "visitor"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_class_arg(a[0], "ast_type");
                   check_instance<ASTVisitor>(a[1], "visitor", true);
                   ptr<ASTWalker>(self)->add_visitor(a[0], a[1]);
                   return nb::object();
               });
    def_method(walker, "set_default_visitor", "def set_default_visitor(self, visitor: ASTVisitor | None) -> None",
               sig("set_default_visitor", "visitor"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<ASTVisitor>(a[0], "visitor", true);
                   ptr<ASTWalker>(self)->set_default_visitor(a[0]);
                   return nb::object();
               });
}
