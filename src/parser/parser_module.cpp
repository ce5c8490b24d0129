// Host bindings of the parser runtime: Parser, BottomUpParser, ParseTreeNode and
// ParsingException.
#include "parser/runtime.hpp"
#include "parser/runtime_production.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

// ----- ParseTreeNode --------------------------------------------------------------------------

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    auto *n = nb::inst_ptr<ParseTreeNode>(self);
    Py_VISIT(n->symbol.ptr());
    Py_VISIT(n->childrens.ptr());
    return 0;
}

int node_clear(PyObject *self) {
    if (!nb::inst_ready(self)) return 0;
    auto *n = nb::inst_ptr<ParseTreeNode>(self);
    n->symbol = nb::none();
    n->childrens = nb::none();
    return 0;
}

PyType_Slot node_slots[] = {
    {Py_tp_traverse, (void *) node_traverse},
    {Py_tp_clear, (void *) node_clear},
    {0, nullptr},
};

// ----- parsers ----------------------------------------------------------------------------------

int parser_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<Parser>(self)->traverse(visit, arg);
}

int parser_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Parser>(self)->clear_refs();
    return 0;
}

// parser[production] = reductor: the registration that checks the reductor's signature.
int bottom_up_ass_subscript(PyObject *self, PyObject *production, PyObject *reductor) {
    return slot_guard<int>(-1, [&] {
        BottomUpParser *p = ptr<BottomUpParser>(self);
        if (!reductor) raise_empty(PyExc_NotImplementedError);
        parser_register_reductor(*p, production, reductor);
        return 0;
    });
}

PyType_Slot parser_slots[] = {
    {Py_tp_traverse, (void *) parser_traverse},
    {Py_tp_clear, (void *) parser_clear},
    {0, nullptr},
};

PyType_Slot bottom_up_slots[] = {
    {Py_tp_traverse, (void *) parser_traverse},
    {Py_tp_clear, (void *) parser_clear},
    {Py_mp_ass_subscript, (void *) bottom_up_ass_subscript},
    {0, nullptr},
};

Parser &parser_of(nb::handle self) {
    PyTypeObject *tp = (PyTypeObject *) runtime_handles().parser_type;
    if (!PyObject_TypeCheck(self.ptr(), tp)) raise_arg_type("self", tp->tp_name, self);
    return *ptr<Parser>(self);
}

// Parser.parse: feeds every Token of an iterable to the one-token step.
nb::object parse_tokens(nb::handle self, nb::handle args, nb::handle kwargs) {
    static constexpr auto s = sig("parse", "tokens");
    auto a = bind(s, args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr());
    Parser &p = parser_of(self);
    nb::object keep = nb::borrow(self);
    nb::object it = nb::steal(PyObject_GetIter(a[0].ptr()));
    if (!it.ptr()) raise_current();
    PyTypeObject *token_tp = bound_type<Token>();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        nb::object token = nb::steal(item);
        if (!PyObject_TypeCheck(item, token_tp)) raise_cannot_convert(token, token_tp);
        p.try_parse(token);
    }
    if (PyErr_Occurred()) raise_current();
    return p.parsed ? p.ast : nb::none();
}

const char *parse_wrapper_code = R"(
import inspect as _inspect

class ParsingException(Exception):
    def __init__(self, *args):
        super().__init__(*args)

ParsingException.__module__ = __name__

def _install_parse(cls, impl):
    def parse(self, *args, **kwargs):
        return impl(self, args, kwargs)
    _kind = _inspect.Parameter.POSITIONAL_OR_KEYWORD
    parse.__annotations__ = {"tokens": "Iterable[Token]", "return": "AST"}
    parse.__signature__ = _inspect.Signature(
        [_inspect.Parameter("self", _kind), _inspect.Parameter("tokens", _kind, annotation="Iterable[Token]")],
        return_annotation="AST")
    parse.__qualname__ = cls.__name__ + ".parse"
    parse.__module__ = __name__
    parse.__doc__ = "Feeds each Token of `tokens` to the parser; returns the root when the input was accepted without syntax errors."
    cls.parse = parse
)";

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(parser, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.grammar.grammar");

    RuntimeHandles &h = runtime_handles();
    {
        nb::module_ inspect = nb::module_::import_("inspect");
        h.signature = nb::object(inspect.attr("signature")).release().ptr();
        h.param_empty = nb::object(inspect.attr("Parameter").attr("empty")).release().ptr();
        nb::module_::import_("typing");
        nb::object action = nb::module_::import_("tavrik.parser.enums").attr("BottomUpParserAction");
        nb::object shift = action.attr("SHIFT");
        auto text_of = [](nb::handle member) {
            PyObject *t = PyObject_Format(member.ptr(), nullptr);
            if (!t) raise_current();
            return t;
        };
        h.shift_member = shift.release().ptr();
        h.shift_text = text_of(h.shift_member);
        h.reduce_text = text_of(action.attr("REDUCE"));
        h.accept_text = text_of(action.attr("ACCEPT"));
    }
    m.attr("_offset") = 32;
    h.empty_childrens = PyList_New(0);
    if (!h.empty_childrens) raise_current();

    nb::class_<ParseTreeNode>(m, "ParseTreeNode", nb::type_slots(node_slots))
        .def("__init__",
             [](ParseTreeNode *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto s = sig_opt("__init__", 3, "symbol", "line", "column", "childrens");
                 auto a = bind(s, args, kwargs);
                 check_instance(a[0], (PyObject *) symbol_type(), "symbol", true);
                 int32_t line = to_int32(a[1], "line");
                 int32_t column = to_int32(a[2], "column");
                 nb::handle childrens = a[3].ptr() ? a[3] : shared_empty_childrens();
                 check_list(childrens, "childrens", true);
                 auto *n = new (self) ParseTreeNode();
                 n->symbol = nb::borrow(a[0]);
                 n->line = line;
                 n->column = column;
                 n->childrens = nb::borrow(childrens);
             })
        .def_prop_ro("symbol", [](const ParseTreeNode &n) { return n.symbol; })
        .def_prop_ro("line", [](const ParseTreeNode &n) { return n.line; })
        .def_prop_ro("column", [](const ParseTreeNode &n) { return n.column; })
        .def_prop_ro("childrens", [](const ParseTreeNode &n) { return n.childrens; });
    h.node_type = nb::type<ParseTreeNode>().ptr();

    nb::class_<Parser>(m, "Parser", nb::type_slots(parser_slots))
        .def("__init__",
             [](Parser *, nb::args args, nb::kwargs kwargs) {
                 bind_none("__init__", args, kwargs);
                 raise_value("Can not instance this class");
             })
        .def_prop_ro("errors",
                     [](Parser &p) {
                         nb::object out = nb::steal(PySequence_List(p.errors.ptr()));
                         if (!out.ptr()) raise_current();
                         return out;
                     })
        .def_prop_ro("parse_tree",
                     [](Parser &p) {
                         if (!p.parsed) raise_parsing_exception("Nothing parsed");
                         if (p.syntax_error) raise_parsing_exception("The parsing ended with errors");
                         return p.parse_tree;
                     })
        .def("reset",
             [](Parser &p, nb::args args, nb::kwargs kwargs) {
                 bind_none("reset", args, kwargs);
                 p.reset();
             })
        .def("set_draw_parse_tree_flag", [](Parser &p, nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("set_draw_parse_tree_flag", "flag");
            auto a = bind(s, args, kwargs);
            p.set_draw_parse_tree_flag(truthy(a[0]));
        });
    h.parser_type = nb::type<Parser>().ptr();

    nb::class_<BottomUpParser, Parser>(m, "BottomUpParser", nb::type_slots(bottom_up_slots))
        .def("__init__",
             [](BottomUpParser *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto s = sig("__init__", "start_state", "goto_table", "action_table");
                 auto a = bind(s, args, kwargs);
                 bottom_up_parser_init(self, a[0], a[1], a[2]);
             })
        .def("reset", [](BottomUpParser &p, nb::args args, nb::kwargs kwargs) {
            bind_none("reset", args, kwargs);
            p.reset();
        });
    h.bottom_up_type = nb::type<BottomUpParser>().ptr();

    // ParsingException derives from the host's Exception; `parse` carries its annotations.
    nb::object ns = m.attr("__dict__");
    nb::exec(nb::str(parse_wrapper_code), ns);
    ns["_install_parse"](m.attr("Parser"), nb::cpp_function(&parse_tokens));
    nb::del(ns["_install_parse"]);
    nb::del(ns["_inspect"]);
    h.parsing_exception = nb::object(m.attr("ParsingException")).release().ptr();
}
