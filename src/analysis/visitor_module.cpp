// Host bindings of the visitor framework: ASTVisitor, ASTChildrenSelector,
// TraversalStrategy and ASTWalker. The unchecked registrations are C++ only.
#include "analysis/visitor.hpp"

#include "analysis/context.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"

#include <nanobind/typing.h>

namespace TAVRIK_NS {
namespace {

// The constructors of the three bases: `context_type` checked before anything is made.
template <typename T>
void def_context_init(nb::class_<T> &cls) {
    // One template serves the three bases because they share a constructor taking just the context
    // class; the walker takes two arguments and binds its own.
    def_init(cls, "def __init__(self, context_type: type[ContextT]) -> None", sig("__init__", "context_type"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The constructor of T repeats this check, since C++ subclasses reach it without
                 // passing through here. Checking first means a refused class raises before
                 // construction begins.
                 check_context_class(a[0]);
                 // The host object exists already with raw storage, and the placement new builds
                 // the C++ object in it. A host subclass that overrides __init__ has to call the
                 // base one for this to happen.
                 new (nb::inst_ptr<T>(self)) T(a[0]);
                 return nb::object();
             },
             "Binds the object to `context_type`, Context or a subclass of it.\n\n"
             "Raises TypeError when `context_type` is not a class, and ValueError \"context_type\n"
             "must be a subclass of ...\" (naming Context) for any other class.");
}

// `_check_context_type(context)`, the same on the three bases.
template <typename T>
void def_check_context_type(nb::class_<T> &cls) {
    def_method(cls, "_check_context_type", "def _check_context_type(self, context: tavrik.analysis.context.Context) -> None",
               sig("_check_context_type", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The test follows inheritance: an object bound to Context accepts an instance
                   // of any subclass. That is looser than the registrations, where the annotation
                   // must equal the expected class.
                   check_context_instance(ptr<T>(self)->context_type, a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Raises TypeError \"context must be an instance of ...\" when `context` is not an\n"
               "instance of the object's context class. Offered to subclasses; the library never\n"
               "calls it.");
}

void check_class_arg(nb::handle cls, const char *param) {
    // Registries compare keys with the class of a node, so an instance or a name used as a key
    // would match nothing. The test asks just for a class and does not require it to derive from
    // AST.
    if (!PyType_Check(cls.ptr())) raise_arg_type(param, "type", cls);
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;
using namespace nb::literals;

NB_MODULE(visitor, m) {
    // The imports come before any binding: the signatures below name types from these modules, and
    // the AST and Context classes are needed at once as bounds of the type variables.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_ types = nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.analysis.context");
    nb::module_::import_("inspect");

    // The classes are generic in type checks: a visitor or selector is parameterised by the
    // node class it handles and by its context class (the class that the registrations
    // check its annotation against), a strategy and a walker by their context class.
    nb::object ast_class = types.attr("AST");
    nb::handle context_class_obj((PyObject *) context_class());
    // The type variables become attributes of the module because the class signatures below refer
    // to them by name. They serve type checkers; the registries and checks at run time do not
    // consult them.
    m.attr("NodeT") = nb::type_var("NodeT", "bound"_a = ast_class);
    // Contravariant since a visitor or selector takes nodes in and gives none of that type back:
    // one written for AST may stand where one for a narrower node class is wanted. This concerns
    // type checks alone, as registration still goes by exact class.
    m.attr("NodeT_contra") = nb::type_var("NodeT_contra", "bound"_a = ast_class, "contravariant"_a = true);
    m.attr("ContextT") = nb::type_var("ContextT", "bound"_a = context_class_obj);

    // The slots connect the host collector to gc_visit and gc_clear. These are virtual, so a C++
    // subclass that holds more host objects extends them and needs no slots of its own. is_generic
    // makes the class subscriptable at run time, which host code needs in order to write
    // ASTVisitor[NodeClass, ContextClass] as a base.
    nb::class_<ASTVisitor> visitor(m, "ASTVisitor", nb::type_slots(gc_slots<ASTVisitor>), nb::is_generic(),
        nb::sig("class ASTVisitor(typing.Generic[NodeT_contra, ContextT])"),
        "ASTVisitor(context_type): the work an ASTWalker does at a node.\n\n"
        "Subclass it and override visit(ast, context), annotating its second parameter with the\n"
        "context class itself: ASTWalker.add_visitor and set_default_visitor check that\n"
        "annotation against the class of the walker's context. For type checkers the class is\n"
        "generic: ASTVisitor[NodeClass, ContextClass].");
    def_context_init(visitor);
    def_method(visitor, "visit",
               "def visit(self, ast: NodeT_contra, context: ContextT) -> None",
               sig("visit", "ast", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Both arguments are tested before the virtual runs, with None refused, so a
                   // C++ override can rely on their types when called from the host. The
                   // dispatcher's C++ branch does not repeat these tests.
                   check_instance<AST>(a[0], "ast", false);
                   check_instance<Context>(a[1], "context", false);
                   // Calls the virtual directly and not visitor_visit. A host override that calls
                   // super().visit(ast, context) thus gets the base's NotImplementedError; through
                   // the dispatcher it would be called again without end.
                   ptr<ASTVisitor>(self)->visit(self, a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "The work at the node `ast`; findings go into `context`. Abstract:\n"
               "NotImplementedError here.");
    def_check_context_type(visitor);

    // Selectors can take part in reference cycles, for instance when a host selector keeps the
    // strategy it is registered with, and that strategy holds it in turn. The collector slots let
    // such a pair be freed.
    nb::class_<ASTChildrenSelector> selector(m, "ASTChildrenSelector", nb::type_slots(gc_slots<ASTChildrenSelector>),
        nb::is_generic(), nb::sig("class ASTChildrenSelector(typing.Generic[NodeT_contra, ContextT])"),
        "ASTChildrenSelector(context_type): which nodes lie below a node, for a traversal.\n\n"
        "Subclass it and override select_children(ast, context), annotating its second\n"
        "parameter with the context class itself: TraversalStrategy.add_selector and\n"
        "set_default_selector check that annotation against the strategy's context class.\n"
        "For type checkers the class is generic: ASTChildrenSelector[NodeClass, ContextClass].");
    def_context_init(selector);
    def_check_context_type(selector);
    def_method(selector, "select_children",
               "def select_children(self, ast: NodeT_contra, context: ContextT) -> list[tavrik.common.types.AST]",
               sig("select_children", "ast", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   check_instance<Context>(a[1], "context", false);
                   // The result goes back as it is. The test for a list or None sits in
                   // selector_select_children, which the library uses to reach host overrides.
                   return ptr<ASTChildrenSelector>(self)->select_children(self, a[0], a[1]);
               },
               Receiver::Built,
               "The nodes below `ast` that the traversal is to hand out. Abstract:\n"
               "NotImplementedError here. When the library calls an override, its result must be\n"
               "a list or None (TypeError otherwise).");

    // The strategy holds its context class, the latest root, the registered classes with their
    // selectors, and the default selector, so its slots have the most to report of the three
    // bases.
    nb::class_<TraversalStrategy> strategy(m, "TraversalStrategy", nb::type_slots(gc_slots<TraversalStrategy>),
        nb::is_generic(), nb::sig("class TraversalStrategy(typing.Generic[ContextT])"),
        "TraversalStrategy(context_type): the order in which an ASTWalker receives the nodes of\n"
        "a tree, one at a time.\n\n"
        "None ships with the library: subclass it and override init (calling the base first),\n"
        "has_next, current and reset. A walk calls init(root) once, current(context) while\n"
        "has_next() is true, then reset(). To find the nodes below a node, current() asks\n"
        "_get_selector(node) for its ASTChildrenSelector and calls select_children(node,\n"
        "context). Selectors are registered by exact node class (add_selector) with a default\n"
        "(set_default_selector). For type checkers the class is generic:\n"
        "TraversalStrategy[ContextClass].");
    def_context_init(strategy);
    def_check_context_type(strategy);
    def_method(strategy, "init", "def init(self, root: tavrik.common.types.AST) -> None", sig("init", "root"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "root", false);
                   // Reached for a host strategy through super().init(root), which stores the root
                   // in the C++ object. The base has no code that drops it when a walk ends: the
                   // tree stays referenced until the next init or collection, unless a subclass
                   // releases it.
                   ptr<TraversalStrategy>(self)->init(self, a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Starts a traversal of the tree below `root`; the base stores the root. A subclass\n"
               "sets up its own state and calls the base.");
    def_method(strategy, "has_next", "def has_next(self) -> bool", sig0("has_next"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   // Wraps the C++ bool as a host bool. For a purely host strategy the base throws
                   // before there is anything to wrap, so an override must not defer to it.
                   return nb::bool_(ptr<TraversalStrategy>(self)->has_next(self));
               },
               Receiver::Built,
               "Whether current() has another node to hand out. Abstract: NotImplementedError\n"
               "here.");
    def_method(strategy, "current",
               "def current(self, context: ContextT) -> tavrik.common.types.AST | None",
               sig("current", "context"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Tests for any Context, not for the strategy's own context class; an override
                   // that needs the narrower type can call _check_context_type itself.
                   check_instance<Context>(a[0], "context", false);
                   return ptr<TraversalStrategy>(self)->current(self, a[0]);
               },
               Receiver::Built,
               "The next node, advancing the traversal; `context` is the walker's, to pass on to\n"
               "the selectors. Abstract: NotImplementedError here. When the library calls an\n"
               "override, its result must be an AST or None (TypeError otherwise).");
    def_method(strategy, "reset", "def reset(self) -> None", sig0("reset"),
               [](nb::handle self, const nb::handle *) -> nb::object {
                   // The base refuses this too, so a strategy with no state to drop still has to
                   // override it, or a walk that has visited all its nodes would end in
                   // NotImplementedError.
                   ptr<TraversalStrategy>(self)->reset(self);
                   return nb::object();
               },
               Receiver::Built,
               "Drops the traversal state at the end of a walk (a walk that ends with an exception\n"
               "does not call it). Abstract: NotImplementedError here.");
    def_method(strategy, "_get_selector",
               "def _get_selector(self, ast: tavrik.common.types.AST) -> ASTChildrenSelector[typing.Any, ContextT]",
               sig("_get_selector", "ast"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   // Unlike has_next, current and reset, the base has a working version here,
                   // which a host current() can call as it stands. With a selector registered for
                   // class A alone, a node of a subclass B gets the default selector, or
                   // KeyError(B) when none is set.
                   return ptr<TraversalStrategy>(self)->get_selector(self, a[0]);
               },
               Receiver::Built,
               "The selector registered for the exact class of `ast`, else the default selector.\n\n"
               "Raises KeyError (carrying the class) when there is neither; a selector registered\n"
               "for a base class does not serve its subclasses.");
    def_method(strategy, "add_selector",
               "def add_selector(self, ast_type: type[NodeT], selector: ASTChildrenSelector[NodeT, ContextT]) -> None",
               sig("add_selector", "ast_type", "selector"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // The order is the class test, the selector's type, the annotation, then the
                   // store. An earlier registration for the same class therefore survives a
                   // failure at any of the first three steps.
                   check_class_arg(a[0], "ast_type");
                   // None passes here and is refused by the check, which cannot read its
                   // select_children.
                   check_instance<ASTChildrenSelector>(a[1], "selector", true);
                   ptr<TraversalStrategy>(self)->add_selector(a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "Registers `selector` for the nodes of exactly the class `ast_type`, replacing an\n"
               "earlier one.\n\n"
               "The second parameter of selector.select_children must be annotated with this\n"
               "strategy's context class itself: TypeError otherwise, IndexError when it takes a\n"
               "single parameter. TypeError for an `ast_type` that is not a class or a `selector`\n"
               "that is not an ASTChildrenSelector. Nothing is registered on a failure.");
    def_method(strategy, "set_default_selector",
               "def set_default_selector(self, selector: ASTChildrenSelector[tavrik.common.types.AST, ContextT]) -> None",
               sig("set_default_selector", "selector"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // None gets past this test but then fails in the annotation check with an
                   // AttributeError, as it has no select_children. Host code thus cannot clear a
                   // default selector this way; the unchecked C++ registration can.
                   check_instance<ASTChildrenSelector>(a[0], "selector", true);
                   ptr<TraversalStrategy>(self)->set_default_selector(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Registers the selector for the nodes whose class has none, with the checks of\n"
               "add_selector.");

    // The walker owns references to its context, strategy, visitors and their classes. A visitor
    // that keeps its walker closes a cycle, which the collector slots make it possible to free.
    nb::class_<ASTWalker> walker(m, "ASTWalker", nb::type_slots(gc_slots<ASTWalker>), nb::is_generic(),
        nb::sig("class ASTWalker(typing.Generic[ContextT])"),
        "ASTWalker(context, strategy): walks trees, handing each node to a visitor.\n\n"
        "walk(root) drives the strategy and calls visit(node, context) of the visitor\n"
        "registered for the node's exact class (add_visitor), else of the default visitor\n"
        "(set_default_visitor); a node with neither is skipped. The results are what the\n"
        "visitors record in the context, which the walker never clears: records of successive\n"
        "walks accumulate. For type checkers the class is generic: ASTWalker[ContextClass].");
    // Bound directly and not through the shared template, because the walker takes a finished
    // context object and reads its class from that, where the bases take the class itself.
    def_init(walker, "def __init__(self, context: ContextT, strategy: TraversalStrategy[typing.Any]) -> None",
             sig("__init__", "context", "strategy"), [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The ASTWalker constructor stores its arguments untested, so these two tests are
                 // what keeps None and foreign objects out of a walk started from the host.
                 check_instance<Context>(a[0], "context", false);
                 check_instance<TraversalStrategy>(a[1], "strategy", false);
                 new (nb::inst_ptr<ASTWalker>(self)) ASTWalker(a[0], a[1]);
                 return nb::object();
             },
             "A walker with no visitors. Raises TypeError when `context` is not a Context or\n"
             "`strategy` not a TraversalStrategy; nothing ties the context to the strategy's\n"
             "context class.");
    def_method(walker, "walk", "def walk(self, ast: tavrik.common.types.AST) -> None", sig("walk", "ast"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<AST>(a[0], "ast", false);
                   // Enters the C++ loop directly, so an overriding walk may call
                   // super().walk(ast) without coming back to itself. From there the strategy and
                   // the visitors are reached through dispatchers, and their host overrides do
                   // run.
                   ptr<ASTWalker>(self)->walk(self, a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Walks the tree below `ast`: strategy.init(ast), then for every node that\n"
               "strategy.current(context) hands out while strategy.has_next() holds, the visit of\n"
               "its visitor, then strategy.reset().\n\n"
               "An exception from the strategy or a visitor ends the walk and propagates; reset()\n"
               "is then not called. The walk is a loop: deep trees cost it no stack.");
    def_method(walker, "add_visitor", "def add_visitor(self, ast_type: type[NodeT], visitor: ASTVisitor[NodeT, ContextT]) -> None",
               sig("add_visitor", "ast_type", "visitor"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_class_arg(a[0], "ast_type");
                   // None passes the type test and is then refused by the annotation check, which
                   // finds no visit on it, so no None enters the registry.
                   check_instance<ASTVisitor>(a[1], "visitor", true);
                   // Registering v1 and then v2 for the same class leaves v2 alone in the
                   // registry. Done from within a visit, the change holds from the next node on.
                   ptr<ASTWalker>(self)->add_visitor(a[0], a[1]);
                   return nb::object();
               },
               Receiver::Built,
               "Registers `visitor` for the nodes of exactly the class `ast_type`, replacing an\n"
               "earlier one; a visitor registered for a base class does not receive its subclasses.\n\n"
               "The second parameter of visitor.visit must be annotated with the class of the\n"
               "walker's context itself (a base class is refused): TypeError otherwise, IndexError\n"
               "when visit takes a single parameter. TypeError for an `ast_type` that is not a\n"
               "class or a `visitor` that is not an ASTVisitor. Nothing is registered on a failure.");
    def_method(walker, "set_default_visitor",
               "def set_default_visitor(self, visitor: ASTVisitor[tavrik.common.types.AST, ContextT]) -> None",
               sig("set_default_visitor", "visitor"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // As with the default selector, None is stopped by the annotation check with an
                   // AttributeError, so a host caller can replace the default visitor but not
                   // remove it.
                   check_instance<ASTVisitor>(a[0], "visitor", true);
                   // The default is consulted after the registry. With a visitor for class A and a
                   // default, a walk over nodes of A, a subclass B and an unrelated C sends the
                   // first to the visitor of A and the other two to the default.
                   ptr<ASTWalker>(self)->set_default_visitor(a[0]);
                   return nb::object();
               },
               Receiver::Built,
               "Registers the visitor for the nodes whose class has none, with the checks of\n"
               "add_visitor.");
}
