// Host bindings of the regular-expression notation: its symbols and lookup maps, the
// symbol function, the syntax-tree node classes, the fifteen reductors and the walker's
// classes.
//
// The symbol function and the reductors are handed to the library's own checks, which read
// their annotations with `inspect` and resolve them in their `__globals__`; they are
// therefore plain host functions of this module's namespace (text annotations, the house
// binding texts) whose bodies are the C++ functions below.
#include "regex/brennic.hpp"

#include "analysis/error.hpp"
#include "automaton/automaton.hpp"
#include "common/lean_instance.hpp"
#include "common/symbol.hpp"
#include "grammar/grammar.hpp"

using namespace tavrik;
using namespace tavrik::regex;

namespace {

// ----- collector slots of the node classes -----------------------------------------------------

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    AST *n = nb::inst_ptr<AST>(self);
    Py_VISIT(n->symbol.ptr());
    if (auto *r = dynamic_cast<RegexAST *>(n)) {
        nb::object *refs[6];
        int k = r->refs(refs);
        for (int i = 0; i < k; ++i) Py_VISIT(refs[i]->ptr());
    } else if (auto *s = dynamic_cast<StringAST *>(n)) {
        Py_VISIT(s->string.ptr());
    }
    return 0;
}

int node_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    AST *n = nb::inst_ptr<AST>(self);
    n->symbol = nb::none();
    if (auto *r = dynamic_cast<RegexAST *>(n)) {
        nb::object *refs[6];
        int k = r->refs(refs);
        for (int i = 0; i < k; ++i) *refs[i] = nb::none();
    } else if (auto *s = dynamic_cast<StringAST *>(n)) {
        s->string = nb::none();
    }
    return 0;
}

// Releasing a node releases its sub-nodes from inside its own deallocation; the host's
// trashcan turns that recursion into a loop, so a very deep tree (thousands of stacked
// postfix operators) is released without exhausting the C stack.
void node_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, node_dealloc)
    lean_dealloc<AST>(self);
    Py_TRASHCAN_END
}

// Nodes are lean instances (see lean_instance.hpp), whether made by a reductor or by host
// code, like every syntax-tree node of the library.
PyType_Slot node_slots[] = {
    {Py_tp_new, (void *) lean_new<AST>},
    {Py_tp_dealloc, (void *) node_dealloc},
    {Py_tp_traverse, (void *) node_traverse},
    {Py_tp_clear, (void *) node_clear},
    {0, nullptr},
};

// ----- constructor helpers ---------------------------------------------------------------------

struct Pos {
    int32_t line, column;
};
Pos position(nb::handle line, nb::handle column) { return {to_int32(line, "line"), to_int32(column, "column")}; }

void check_symbol(nb::handle symbol) {
    check_instance(symbol, (PyObject *) symbol_type(), "symbol", true);
    if (!symbol.is_none()) ptr<Symbol>(symbol);
}

template <typename T>
void check_node(nb::handle v, const char *param, bool none_ok) {
    check_instance<T>(v, param, none_ok);
    if (!v.is_none()) ptr<T>(v);
}

void check_sign(const Pos &p) {
    if (p.line < 0 || p.column < 0) raise_value("line and column must be non-negative values");
}

// ----- the functions behind the host-visible module functions ----------------------------------

nb::object symbol_function(nb::tuple args, nb::dict kwargs) {
    static constexpr auto s = sig("get_symbol_function", "t", "tx");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_str(a[1], "tx");
    Symbols &sy = symbols();
    auto is = [&](PyObject *member) {
        int r = PyObject_RichCompareBool(a[0].ptr(), member, Py_EQ);
        if (r < 0) raise_current();
        return r == 1;
    };
    auto lookup = [&](PyObject *map) {
        PyObject *r = PyObject_GetItem(map, a[1].ptr());
        if (!r) raise_current();
        return nb::steal(r);
    };
    if (is(sy.tt_char)) return nb::borrow(sy.re_char);
    if (is(sy.tt_symbol)) return lookup(sy.symbols_by_text);
    if (is(sy.tt_constant)) return nb::borrow(sy.re_constant);
    if (is(sy.tt_operator)) return lookup(sy.operatos_by_text);
    if (is(sy.tt_escape)) return nb::borrow(sy.re_escape_char);
    raise_empty(PyExc_NotImplementedError);
}

template <int I>
nb::object reductor_body(nb::tuple args, nb::dict kwargs) {
    static const auto s = sig(kReductorNames[I], "asts");
    auto a = bind(s, args.ptr(), kwargs.ptr());
    check_instance<ASTListView>(a[0], "asts", false);
    ptr<ASTListView>(a[0]);
    return kReductors[I](a[0]);
}

template <int... I>
std::vector<nb::object (*)(nb::tuple, nb::dict)> reductor_bodies(std::integer_sequence<int, I...>) {
    return {&reductor_body<I>...};
}

const char *kWrapSource = R"PY(
def _wrap(impl, name, params, result):
    import inspect
    def f(*args, **kwargs):
        return impl(args, kwargs)
    f.__name__ = f.__qualname__ = name
    f.__module__ = __name__
    f.__annotations__ = dict(params, **{"return": result})
    f.__signature__ = inspect.Signature(
        [inspect.Parameter(p, inspect.Parameter.POSITIONAL_OR_KEYWORD, annotation=a) for p, a in params],
        return_annotation=result)
    return f
)PY";

}  // namespace

NB_MODULE(brennic, m) {
    configure_runtime();
    nb::module_ types = nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.common.table");
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.analysis.context");
    nb::module_::import_("tavrik.analysis.visitor");
    nb::module_::import_("tavrik.automaton.automaton");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.parser.parser");
    nb::module_::import_("tavrik.parser.sholvar");
    nb::module_::import_("tavrik.lexer.dumarel");
    nb::object re_token_type = nb::module_::import_("tavrik.regex.enums").attr("ReTokenType");

    Symbols &s = symbols();
    s.module_dict = nb::borrow(m.attr("__dict__")).release().ptr();
    s.re_token_type = re_token_type.inc_ref().ptr();
    s.tt_char = nb::object(re_token_type.attr("CHAR")).release().ptr();
    s.tt_constant = nb::object(re_token_type.attr("CONSTANT_RE")).release().ptr();
    s.tt_operator = nb::object(re_token_type.attr("OPERATOR")).release().ptr();
    s.tt_symbol = nb::object(re_token_type.attr("SYMBOL")).release().ptr();
    s.tt_escape = nb::object(re_token_type.attr("ESCAPE_CHAR")).release().ptr();

    nb::handle symbol_cls((PyObject *) symbol_type());
    auto terminal = [&](const char *name, const char *text) {
        nb::object o = symbol_cls(make_str(text), true, false);
        m.attr(name) = o;
        return o.release().ptr();
    };
    auto non_terminal = [&](const char *name) {
        nb::object o = symbol_cls(make_str(name));
        m.attr(name) = o;
        return o.release().ptr();
    };
    s.re_constant = terminal("re_constant", "re_constant");
    s.re_lp = terminal("re_lp", "(");
    s.re_rp = terminal("re_rp", ")");
    s.re_lb = terminal("re_lb", "{");
    s.re_rb = terminal("re_rb", "}");
    s.re_lc = terminal("re_lc", "[");
    s.re_rc = terminal("re_rc", "]");
    s.re_kleene_star = terminal("re_kleene_star", "*");
    s.re_positive_closure = terminal("re_positive_closure", "+");
    s.re_or = terminal("re_or", "|");
    s.re_optional = terminal("re_optional", "?");
    s.re_char = terminal("re_char", "char");
    s.re_accent = terminal("re_accent", "^");
    s.re_minus = terminal("re_minus", "-");
    s.re_escape_char = terminal("re_escape_char", "escape_char");
    s.re_com = terminal("re_com", ",");

    nb::dict by_text;
    by_text["("] = nb::handle(s.re_lp);
    by_text[")"] = nb::handle(s.re_rp);
    by_text["{"] = nb::handle(s.re_lb);
    by_text["}"] = nb::handle(s.re_rb);
    by_text["["] = nb::handle(s.re_lc);
    by_text["]"] = nb::handle(s.re_rc);
    by_text["-"] = nb::handle(s.re_minus);
    by_text[","] = nb::handle(s.re_com);
    m.attr("symbols_by_text") = by_text;
    s.symbols_by_text = by_text.release().ptr();
    nb::dict operators;
    operators["*"] = nb::handle(s.re_kleene_star);
    operators["+"] = nb::handle(s.re_positive_closure);
    operators["|"] = nb::handle(s.re_or);
    operators["?"] = nb::handle(s.re_optional);
    operators["^"] = nb::handle(s.re_accent);
    m.attr("operatos_by_text") = operators;
    s.operatos_by_text = operators.release().ptr();

    // Names the annotations of the module's functions resolve to, and the character texts.
    m.attr("ReTokenType") = re_token_type;
    m.attr("Symbol") = types.attr("Symbol");
    m.attr("AST") = types.attr("AST");
    m.attr("ASTListView") = types.attr("ASTListView");
    nb::module_ string = nb::module_::import_("string");
    for (const char *name : {"printable", "digits", "ascii_letters", "whitespace"}) m.attr(name) = string.attr(name);

    nb::dict ns = nb::borrow<nb::dict>(m.attr("__dict__"));
    {
        PyObject *r = PyRun_String(kWrapSource, Py_file_input, ns.ptr(), ns.ptr());
        if (!r) raise_current();
        Py_DECREF(r);
    }
    nb::object wrap = ns["_wrap"];
    nb::del(ns["_wrap"]);
    auto params = [](std::initializer_list<std::pair<const char *, const char *>> ps) {
        nb::list l;
        for (auto &p : ps) l.append(nb::make_tuple(p.first, p.second));
        return l;
    };
    nb::object impl = nb::cpp_function(&symbol_function);
    m.attr("get_symbol_function") =
        wrap(impl, "get_symbol_function", params({{"t", "ReTokenType"}, {"tx", "str"}}), "Symbol");

    auto bodies = reductor_bodies(std::make_integer_sequence<int, 15>());
    for (int i = 0; i < 15; ++i) {
        const char *result = i == 7 ? "AST" : "RegexAST";  // string_ast_reductor
        nb::object f = wrap(nb::cpp_function(bodies[(size_t) i]), kReductorNames[i],
                            params({{"asts", "ASTListView"}}), result);
        m.attr(kReductorNames[i]) = f;
        s.reductors[i] = f.release().ptr();
    }

    s.REGEX = non_terminal("REGEX");
    s.RE = non_terminal("RE");
    s.ATOM = non_terminal("ATOM");
    s.CHAR = non_terminal("CHAR");
    s.RE_GROUP = non_terminal("RE_GROUP");
    s.REPEAT = non_terminal("REPEAT");
    s.CHAR_SET = non_terminal("CHAR_SET");
    s.CHAR_SET_SEQUENCE = non_terminal("CHAR_SET_SEQUENCE");
    s.CHAR_SET_SEQUENCE_ATOM = non_terminal("CHAR_SET_SEQUENCE_ATOM");
    s.CHAR_RANGE = non_terminal("CHAR_RANGE");
    s.STRING = non_terminal("STRING");

    // ----- node classes ----------------------------------------------------------------------
    nb::class_<RegexAST, AST>(m, "RegexAST", nb::type_slots(node_slots))
        .def("__init__",
             [](RegexAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "symbol", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_symbol(a[0]);
                 check_sign(p);
                 ast_init_fields(*new (self) RegexAST(), a[0], p.line, p.column);
             })
        .def_prop_ro("automaton", [](RegexAST &n) { return n.get_automaton(); });

    nb::class_<CharAST, RegexAST>(m, "CharAST", nb::type_slots(node_slots))
        .def("__init__",
             [](CharAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "char", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_str(a[0], "char", true);
                 check_sign(p);
                 CharAST *n = new (self) CharAST();
                 ast_init_fields(*n, symbols().re_char, p.line, p.column);
                 n->ch = nb::borrow(a[0]);
             })
        .def_prop_ro("char", [](CharAST &n) { return n.ch; });

    nb::class_<ConstantRegexAST, RegexAST>(m, "ConstantRegexAST", nb::type_slots(node_slots))
        .def("__init__",
             [](ConstantRegexAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "re", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_str(a[0], "re", true);
                 check_sign(p);
                 ConstantRegexAST *n = new (self) ConstantRegexAST();
                 ast_init_fields(*n, symbols().re_constant, p.line, p.column);
                 n->re = nb::borrow(a[0]);
             })
        .def_prop_ro("re_constant", [](ConstantRegexAST &n) { return n.re; });

    nb::class_<RegexBinaryAST, RegexAST>(m, "RegexBinaryAST", nb::type_slots(node_slots))
        .def("__init__",
             [](RegexBinaryAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "left", "right", "symbol", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[3], a[4]);
                 check_node<RegexAST>(a[0], "left", true);
                 check_node<RegexAST>(a[1], "right", true);
                 check_symbol(a[2]);
                 check_sign(p);
                 RegexBinaryAST *n = new (self) RegexBinaryAST();
                 ast_init_fields(*n, a[2], p.line, p.column);
                 n->left = nb::borrow(a[0]);
                 n->right = nb::borrow(a[1]);
             })
        .def_prop_ro("left", [](RegexBinaryAST &n) { return n.left; })
        .def_prop_ro("right", [](RegexBinaryAST &n) { return n.right; });

    nb::class_<OrAST, RegexBinaryAST>(m, "OrAST", nb::type_slots(node_slots))
        .def("__init__", [](OrAST *self, nb::args args, nb::kwargs kwargs) {
            static constexpr auto sg = sig("__init__", "left", "right", "line", "column");
            auto a = bind(sg, args, kwargs);
            Pos p = position(a[2], a[3]);
            check_node<RegexAST>(a[0], "left", true);
            check_node<RegexAST>(a[1], "right", true);
            check_sign(p);
            OrAST *n = new (self) OrAST();
            ast_init_fields(*n, symbols().re_or, p.line, p.column);
            n->left = nb::borrow(a[0]);
            n->right = nb::borrow(a[1]);
        });

    nb::class_<ConcatenationAST, RegexAST>(m, "ConcatenationAST", nb::type_slots(node_slots))
        .def("__init__", [](ConcatenationAST *self, nb::args args, nb::kwargs kwargs) {
            static constexpr auto sg = sig("__init__", "sequence", "symbol", "line", "column");
            auto a = bind(sg, args, kwargs);
            Pos p = position(a[2], a[3]);
            check_list(a[0], "sequence", true);
            check_symbol(a[1]);
            check_sign(p);
            ConcatenationAST *n = new (self) ConcatenationAST();
            ast_init_fields(*n, a[1], p.line, p.column);
            n->sequence = nb::borrow(a[0]);
        });

    nb::class_<RegexUnaryAST, RegexAST>(m, "RegexUnaryAST", nb::type_slots(node_slots))
        .def("__init__",
             [](RegexUnaryAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "regex", "symbol", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[2], a[3]);
                 check_node<RegexAST>(a[0], "regex", true);
                 check_symbol(a[1]);
                 check_sign(p);
                 RegexUnaryAST *n = new (self) RegexUnaryAST();
                 ast_init_fields(*n, a[1], p.line, p.column);
                 n->regex = nb::borrow(a[0]);
             })
        .def_prop_ro("regex", [](RegexUnaryAST &n) { return n.regex; });

    auto unary_class = [&]<typename T>(const char *name, PyObject *symbol, bool none_ok) {
        nb::class_<T, RegexUnaryAST>(m, name, nb::type_slots(node_slots))
            .def("__init__", [symbol, none_ok](T *self, nb::args args, nb::kwargs kwargs) {
                static constexpr auto sg = sig("__init__", "regex", "line", "column");
                auto a = bind(sg, args, kwargs);
                Pos p = position(a[1], a[2]);
                check_node<RegexAST>(a[0], "regex", none_ok);
                check_sign(p);
                T *n = new (self) T();
                ast_init_fields(*n, symbol, p.line, p.column);
                n->regex = nb::borrow(a[0]);
            });
    };
    unary_class.operator()<KleeneStarAST>("KleeneStarAST", s.re_kleene_star, true);
    unary_class.operator()<PositiveClosureAST>("PositiveClosureAST", s.re_positive_closure, true);
    unary_class.operator()<OptionalAST>("OptionalAST", s.re_optional, false);

    nb::class_<CharSetAST, RegexAST>(m, "CharSetAST", nb::type_slots(node_slots))
        .def("__init__",
             [](CharSetAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "symbol", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_symbol(a[0]);
                 check_sign(p);
                 ast_init_fields(*new (self) CharSetAST(), a[0], p.line, p.column);
             })
        .def_prop_ro("preceding_re", [](CharSetAST &n) { return n.preceding; })
        .def_prop_ro("next_re", [](CharSetAST &n) { return n.next; });

    nb::class_<CharSetExplicitAST, CharSetAST>(m, "CharSetExplicitAST", nb::type_slots(node_slots))
        .def("__init__",
             [](CharSetExplicitAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[0], a[1]);
                 check_sign(p);
                 nb::object set = nb::steal(PySet_New(nullptr));
                 if (!set.ptr()) raise_current();
                 CharSetExplicitAST *n = new (self) CharSetExplicitAST();
                 ast_init_fields(*n, symbols().CHAR_SET, p.line, p.column);
                 n->char_set = std::move(set);
             })
        .def_prop_ro("char_set", [](CharSetExplicitAST &n) { return n.char_set; });

    nb::class_<CharRangeAST, CharSetAST>(m, "CharRangeAST", nb::type_slots(node_slots))
        .def("__init__",
             [](CharRangeAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "left", "right", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[2], a[3]);
                 check_node<CharAST>(a[0], "left", true);
                 check_node<CharAST>(a[1], "right", true);
                 check_sign(p);
                 CharRangeAST *n = new (self) CharRangeAST();
                 ast_init_fields(*n, symbols().CHAR_RANGE, p.line, p.column);
                 n->left = nb::borrow(a[0]);
                 n->right = nb::borrow(a[1]);
             })
        .def_prop_ro("left", [](CharRangeAST &n) { return n.left; })
        .def_prop_ro("right", [](CharRangeAST &n) { return n.right; });

    nb::class_<ComplementCharSetAST, CharSetAST>(m, "ComplementCharSetAST", nb::type_slots(node_slots))
        .def("__init__",
             [](ComplementCharSetAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "char_set", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_node<CharSetAST>(a[0], "char_set", true);
                 check_sign(p);
                 ComplementCharSetAST *n = new (self) ComplementCharSetAST();
                 ast_init_fields(*n, symbols().CHAR_SET, p.line, p.column);
                 n->char_set = nb::borrow(a[0]);
             })
        .def_prop_ro("char_set", [](ComplementCharSetAST &n) { return n.char_set; });

    nb::class_<RepeatPatternAST, RegexAST>(m, "RepeatPatternAST", nb::type_slots(node_slots))
        .def("__init__",
             [](RepeatPatternAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "regex", "min_", "max_", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[3], a[4]);
                 check_node<RegexAST>(a[0], "regex", true);
                 // The bounds are relabelled here, so both must be bound nodes.
                 check_node<StringAST>(a[1], "min_", false);
                 check_node<StringAST>(a[2], "max_", false);
                 check_sign(p);
                 init_repeat(*new (self) RepeatPatternAST(), a[0], a[1], a[2], p.line, p.column);
             })
        .def_prop_ro("min", [](RepeatPatternAST &n) { return n.min; })
        .def_prop_ro("max", [](RepeatPatternAST &n) { return n.max; })
        .def_prop_ro("regex", [](RepeatPatternAST &n) { return n.regex; });

    nb::class_<StringAST, AST>(m, "StringAST", nb::type_slots(node_slots))
        .def("__init__",
             [](StringAST *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto sg = sig("__init__", "string", "line", "column");
                 auto a = bind(sg, args, kwargs);
                 Pos p = position(a[1], a[2]);
                 check_str(a[0], "string", true);
                 check_sign(p);
                 StringAST *n = new (self) StringAST();
                 ast_init_fields(*n, symbols().STRING, p.line, p.column);
                 n->string = nb::borrow(a[0]);
             })
        .def_prop_ro("string", [](StringAST &n) { return n.string; });

    // ----- walker classes ----------------------------------------------------------------------
    nb::class_<RegexContext, Context>(m, "RegexContext").def("__init__", [](RegexContext *self, nb::args args, nb::kwargs kwargs) {
        bind_none("__init__", args, kwargs);
        new (self) RegexContext();
    });
    nb::class_<PostOrderStrategy, TraversalStrategy>(m, "PostOrderStrategy")
        .def("__init__",
             [](PostOrderStrategy *self, nb::args args, nb::kwargs kwargs) {
                 bind_none("__init__", args, kwargs);
                 new (self) PostOrderStrategy(nb::handle((PyObject *) bound_type<RegexContext>()));
             })
        // The context is handed on to the selectors, which may do without one.
        .def("current",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 check_self(self, bound_type<PostOrderStrategy>(), "current");
                 static constexpr auto sg = sig("current", "context");
                 auto a = bind(sg, args, kwargs);
                 check_instance<Context>(a[0], "context", true);
                 return ptr<PostOrderStrategy>(self)->current(self, a[0]);
             })
        .def_prop_ro("_stack", [](PostOrderStrategy &t) { return t.stack; })
        .def_prop_ro("_seen", [](PostOrderStrategy &t) { return t.seen; })
        .def_prop_ro("_root", [](PostOrderStrategy &t) { return t.root; });
    nb::class_<RegexASTChildrenSelector, ASTChildrenSelector>(m, "RegexASTChildrenSelector")
        .def("__init__",
             [](RegexASTChildrenSelector *self, nb::args args, nb::kwargs kwargs) {
                 bind_none("__init__", args, kwargs);
                 new (self) RegexASTChildrenSelector(nb::handle((PyObject *) bound_type<RegexContext>()));
             })
        // The children are the node's own; the context is not used and may be None.
        .def("select_children", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            check_self(self, bound_type<RegexASTChildrenSelector>(), "select_children");
            static constexpr auto sg = sig("select_children", "ast", "context");
            auto a = bind(sg, args, kwargs);
            check_instance<AST>(a[0], "ast", false);
            check_instance<Context>(a[1], "context", true);
            return ptr<RegexASTChildrenSelector>(self)->select_children(self, a[0], a[1]);
        });
    nb::class_<RepeatPatternASTVisitor, ASTVisitor>(m, "RepeatPatternASTVisitor")
        .def("__init__", [](RepeatPatternASTVisitor *self, nb::args args, nb::kwargs kwargs) {
            bind_none("__init__", args, kwargs);
            new (self) RepeatPatternASTVisitor(nb::handle((PyObject *) bound_type<RegexContext>()));
        });
}
