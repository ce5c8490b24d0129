// Host bindings of the parser runtime: Parser, BottomUpParser, ParseTreeNode and
// ParsingException.
#include "parser/runtime.hpp"
#include "parser/runtime_production.hpp"

#include "common/binder.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

// ----- ParseTreeNode --------------------------------------------------------------------------

int node_traverse(PyObject *self, visitproc visit, void *arg) {
    // An instance of a heap type owns a reference to its type, so the collector must be shown it,
    // even for an instance whose constructor hasn't finished.
    Py_VISIT(Py_TYPE(self));
    // Until the instance is marked ready its C++ members aren't constructed and mustn't be read;
    // the collector can meet such an object between allocation and construction.
    if (!nb::inst_ready(self)) return 0;
    auto *n = nb::inst_ptr<ParseTreeNode>(self);
    Py_VISIT(n->symbol.ptr());
    Py_VISIT(n->childrens.ptr());
    return 0;
}

// Breaks reference cycles, such as a child list that leads back to its own node. The members
// become None, not null, so the property getters still return a valid object afterwards.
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
    // The call dispatches on the C++ type, so one slot function serves Parser and BottomUpParser,
    // and the latter adds its tables and stacks to what is visited.
    return nb::inst_ptr<Parser>(self)->traverse(visit, arg);
}

// An instance that was never built holds no references, so there is nothing to drop. For a
// BottomUpParser the call reaches its own clear_refs, which also resets the stacks.
int parser_clear(PyObject *self) {
    if (nb::inst_ready(self)) nb::inst_ptr<Parser>(self)->clear_refs();
    return 0;
}

// parser[production] = reductor: the registration that checks the reductor's signature.
int bottom_up_ass_subscript(PyObject *self, PyObject *production, PyObject *reductor) {
    // The interpreter calls this slot from C and reads -1 as failure with an error set, so -1 is
    // the value given to slot_guard for that case.
    return slot_guard<int>(-1, [&] {
        BottomUpParser *p = ptr<BottomUpParser>(self);
        // The same slot handles deletion, which it signals with a null value: `del
        // parser[production]` ends here, before the production is looked at.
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

// The same collector functions as for Parser, plus item assignment. There is no slot for reading
// an item, so reductors can be registered by subscript but not fetched that way.
PyType_Slot bottom_up_slots[] = {
    {Py_tp_traverse, (void *) parser_traverse},
    {Py_tp_clear, (void *) parser_clear},
    {Py_mp_ass_subscript, (void *) bottom_up_ass_subscript},
    {0, nullptr},
};

// The implementation is a plain function that takes the parser as an ordinary argument, so the
// receiver's type has to be tested here before its memory is read as a Parser.
Parser &parser_of(nb::handle self) {
    PyTypeObject *tp = (PyTypeObject *) runtime_handles().parser_type;
    if (!PyObject_TypeCheck(self.ptr(), tp)) raise_arg_type("self", tp->tp_name, self);
    return *ptr<Parser>(self);
}

// Parser.parse: feeds every Token of an iterable to the one-token step. Reached through the
// host wrapper installed below, which hands over its arguments as a tuple and a dict.
nb::object parse_tokens(nb::handle self, nb::handle args, nb::handle kwargs) {
    // The wrapper collects whatever the caller passed, so arguments are matched against the one
    // parameter `tokens` here; a missing dict is handed on as null.
    static constexpr auto s = sig("parse", "tokens");
    auto a = bind(s, args.ptr(), kwargs.is_none() ? nullptr : kwargs.ptr());
    check_c_stack();  // a reductor or the token iterator may parse with another parser
    Parser &p = parser_of(self);
    // Reductors and the iterator run host code that could drop the last outside reference to the
    // parser; this one keeps it alive until the loop ends.
    nb::object keep = nb::borrow(self);
    nb::object it = nb::steal(PyObject_GetIter(a[0].ptr()));
    if (!it.ptr()) raise_current();
    PyTypeObject *token_tp = bound_type<Token>();
    // Tokens are pulled one at a time and each is processed fully before the next is requested, so
    // an iterator can react to what the parser did with the earlier ones.
    while (PyObject *item = PyIter_Next(it.ptr())) {
        // Takes over the reference PyIter_Next returned, so the item is released at the end of the
        // pass even if the step throws.
        nb::object token = nb::steal(item);
        if (!PyObject_TypeCheck(item, token_tp)) raise_cannot_convert(token, token_tp);
        // Acceptance doesn't end the loop: if the iterable yields another token after the
        // accepting one, try_parse raises ValueError for it.
        p.try_parse(token);
    }
    // PyIter_Next returns null both at the end and on failure; only the pending error tells them
    // apart.
    if (PyErr_Occurred()) raise_current();
    // On acceptance after a syntax error try_parse leaves `ast` alone, so after a fresh start the
    // result is None in that case too, although `parsed` is true.
    return p.parsed ? p.ast : nb::none();
}

// Host source executed in the module's namespace, where `__name__` is the module's name. It holds
// what is easier to write there: an exception class derived from Exception and a real function
// object, whose signature and annotations can be set as attributes. The installed function passes
// its arguments to `impl` unchanged.
const char *parse_wrapper_code = R"(
import inspect as _inspect

class ParsingException(Exception):
    """
    Raised by Parser.parse_tree when there is no tree to give: "Nothing parsed" or
    "The parsing ended with errors".
    """

    def __init__(self, *args: object) -> None:
        """`args` go to Exception; a keyword argument raises TypeError."""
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
    parse.__doc__ = """Feeds each Token of `tokens` (any iterable) to the parser, with the
reductions it allows. Returns the root when the input was accepted without syntax errors;
None when it was not accepted, or was accepted after recovering from syntax errors (see
`errors`). It does not call reset(): the state of earlier calls carries over.

Raises TypeError for an item that is not a Token (the items before it were fed),
ValueError "EOF token already readed" for a token after acceptance, KeyError (the
production's hash) for a reduction without a reductor, TypeError for a reductor result
that is not an AST, and whatever a reductor raises."""
    cls.parse = parse
)";

}  // namespace
}  // namespace tavrik

using namespace tavrik;

// Fills the process-wide RuntimeHandles while it creates the classes. The runtime's factories,
// type checks and table reader use these handles, so this module has to be loaded before any of
// them runs.
NB_MODULE(parser, m) {
    // These imports register the symbol, error and grammar types that the signatures and checks
    // below refer to.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.grammar.grammar");

    RuntimeHandles &h = runtime_handles();
    {
        nb::module_::import_("typing");
        nb::object action = nb::module_::import_("tavrik.parser.enums").attr("BottomUpParserAction");
        nb::object shift = action.attr("SHIFT");
        auto text_of = [](nb::handle member) {
            // This is the text that format() gives with no format spec. classify_entry compares
            // the tags of plain ACTION entries with these texts.
            PyObject *t = PyObject_Format(member.ptr(), nullptr);
            if (!t) raise_current();
            return t;
        };
        // The handles are raw pointers, so the reference is released into them and never given
        // back. The member is kept beside its text because recovery compares a tag that isn't a
        // plain str with the member.
        h.shift_member = shift.release().ptr();
        h.shift_text = text_of(h.shift_member);
        h.reduce_text = text_of(action.attr("REDUCE"));
        h.accept_text = text_of(action.attr("ACCEPT"));
    }
    m.attr("_offset") = 32;
    // One list for the whole process: each leaf drawn by the parser and each node constructed
    // without `childrens` refers to it, so an append through one of them would show in all.
    h.empty_childrens = PyList_New(0);
    if (!h.empty_childrens) raise_current();

    nb::class_<ParseTreeNode> node(m, "ParseTreeNode", nb::type_slots(node_slots),
        "ParseTreeNode(symbol, line, column, childrens=[]): a node of the concrete parse tree\n"
        "that a parser draws on request (Parser.set_draw_parse_tree_flag). It holds its\n"
        "arguments as given and compares by identity. The leaves a parser builds share one\n"
        "empty list of children, which must not be changed.");
    def_init(node,
             "def __init__(self, symbol: tavrik.common.types.Symbol | None, line: int, column: int, "
             "childrens: list[ParseTreeNode] | None = []) -> None",
             sig_opt("__init__", 3, "symbol", "line", "column", "childrens"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The checks and integer conversions come before construction, so a bad argument
                 // leaves the instance unbuilt.
                 check_instance(a[0], (PyObject *) symbol_type(), "symbol", true);
                 int32_t line = to_int32(a[1], "line");
                 int32_t column = to_int32(a[2], "column");
                 // An omitted argument is a null handle and gets the shared empty list. An
                 // explicit None isn't null: it passes the check and is stored as None.
                 nb::handle childrens = a[3].ptr() ? a[3] : shared_empty_childrens();
                 check_list(childrens, "childrens", true);
                 auto *n = new (nb::inst_ptr<ParseTreeNode>(self)) ParseTreeNode();
                 n->symbol = nb::borrow(a[0]);
                 n->line = line;
                 n->column = column;
                 // The caller's list is shared, so children appended to it later become visible
                 // through the node.
                 n->childrens = nb::borrow(childrens);
                 return nb::object();
             },
             "Stores the arguments unchanged (`childrens` is kept, not copied).\n\n"
             "Raises TypeError for a `symbol` that is neither a Symbol nor None or `childrens` that\n"
             "is neither exactly a list nor None, and TypeError or OverflowError for a line or\n"
             "column that is not a 32-bit integer.");
    node.def_prop_ro("symbol", [](const ParseTreeNode &n) { return n.symbol; },
                     nb::sig("def symbol(self) -> tavrik.common.types.Symbol | None"), "The node's grammar symbol, or None.")
        .def_prop_ro("line", [](const ParseTreeNode &n) { return n.line; }, nb::sig("def line(self) -> int"), "The node's line.")
        .def_prop_ro("column", [](const ParseTreeNode &n) { return n.column; }, nb::sig("def column(self) -> int"),
                     "The node's column.")
        .def_prop_ro("childrens", [](const ParseTreeNode &n) { return n.childrens; },
                     nb::sig("def childrens(self) -> list[ParseTreeNode] | None"),
                     "The list of child nodes itself, leftmost first, or None.");
    // make_parse_tree_node allocates from this handle, so no tree can be drawn before it is set.
    h.node_type = nb::type<ParseTreeNode>().ptr();

    nb::class_<Parser> parser(m, "Parser", nb::type_slots(parser_slots),
        "The base of the parsers: the result, the collected errors and the optional parse\n"
        "tree, and parse(). It cannot be instantiated: Sholvar.build_parser and\n"
        "build_parser_from_attributed make BottomUpParsers.");
    // The constructor does nothing but raise. Parser exists for its shared members and for type
    // checks; BottomUpParser supplies a constructor of its own.
    def_init(parser, "def __init__(self) -> None", sig0("__init__"), [](nb::handle, const nb::handle *) -> nb::object {
        raise_value("Can not instance this class");
    }, "Raises ValueError \"Can not instance this class\".");
    parser
        .def_prop_ro("errors",
                     [](Parser &p) {
                         // The errors live in a set, which gives them no particular order in this
                         // list. Copying also keeps callers from changing the parser's own
                         // collection.
                         nb::object out = nb::steal(PySequence_List(p.errors.ptr()));
                         if (!out.ptr()) raise_current();
                         return out;
                     },
                     nb::sig("def errors(self) -> list[tavrik.analysis.error.Error]"),
                     "A new list of the errors collected since the last reset(): a SyntaxError per\n"
                     "recovery, and the errors of the ErrorAST nodes that reductors returned; equal\n"
                     "errors appear once.")
        .def_prop_ro("parse_tree",
                     [](Parser &p) {
                         // Acceptance is tested first: input that had errors but hasn't been
                         // accepted yet reports "Nothing parsed", and the second message appears
                         // only once the end was accepted.
                         if (!p.parsed) raise_parsing_exception("Nothing parsed");
                         if (p.syntax_error) raise_parsing_exception("The parsing ended with errors");
                         return p.parse_tree;
                     },
                     nb::sig("def parse_tree(self) -> ParseTreeNode | None"),
                     "The root of the parse tree of the accepted input, or None when drawing was off.\n\n"
                     "Raises ParsingException \"Nothing parsed\" before an input was accepted, and\n"
                     "\"The parsing ended with errors\" when the input had syntax errors.");
    def_method(parser, "reset", "def reset(self) -> None", sig0("reset"), [](nb::handle self, const nb::handle *) {
        // Dispatches on the C++ type: a bare Parser raises NotImplementedError, a BottomUpParser
        // resets.
        ptr<Parser>(self)->reset();
        return nb::object();
    }, Receiver::Built,
               "Returns the parser to its start state, for the next input. Abstract here\n"
               "(NotImplementedError); a subclass may override it, and the library's own calls\n"
               "reach the override.");
    def_method(parser, "set_draw_parse_tree_flag", "def set_draw_parse_tree_flag(self, flag: bool) -> None",
               sig("set_draw_parse_tree_flag", "flag"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   // Drawing is tested at each shift and reduction, so a change in the middle of
                   // an input gives a partial tree; set it before the first token.
                   ptr<Parser>(self)->set_draw_parse_tree_flag(truthy(a[0]));
                   return nb::object();
               }, Receiver::Built,
               "Whether the following inputs build a parse tree (`parse_tree`), by the truth value\n"
               "of `flag`; reset() keeps it. Drawing costs a node per shift and per reduction. A\n"
               "subclass may override it.");
    h.parser_type = nb::type<Parser>().ptr();

    // Parser is the base, so `errors`, `parse_tree`, `parse` and the drawing flag are inherited;
    // what is added here is the construction from tables, `reset` and the item assignment.
    nb::class_<BottomUpParser, Parser> bottom_up(m, "BottomUpParser", nb::type_slots(bottom_up_slots),
        "BottomUpParser(start_state, goto_table, action_table): the table-driven shift-reduce\n"
        "parser that Sholvar builds.\n\n"
        "parse() feeds it tokens; a token with no action records a SyntaxError and starts a\n"
        "panic-mode recovery, and parsing goes on. Each reduction calls the production's\n"
        "reductor with an ASTListView of the right-hand side's nodes; the epsilon terminal is\n"
        "the empty word wherever it stands in a body, so it has no node and the window holds\n"
        "the nodes of the other symbols, in order. parser[production] = reductor registers a\n"
        "reductor: exactly one parameter, unannotated or annotated ASTListView, and the return\n"
        "annotation AST (ValueError \"invalid reductor function signature\" otherwise;\n"
        "TypeError for a production that is not a Production). del parser[production] raises\n"
        "NotImplementedError.");
    def_init(bottom_up,
             "def __init__(self, start_state: str, goto_table: dict[tuple[str, tavrik.common.types.Symbol], str], "
             "action_table: dict[tuple[str, tavrik.common.types.Symbol], tuple[str, typing.Any]]) -> None",
             sig("__init__", "start_state", "goto_table", "action_table"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // bottom_up_parser_init constructs the object in the instance's memory itself, as
                 // its last step, so there is no placement new here.
                 bottom_up_parser_init(nb::inst_ptr<BottomUpParser>(self), a[0], a[1], a[2]);
                 return nb::object();
             },
             "A parser of the given tables, without reductors. The tables are dicts keyed by\n"
             "(state name, Symbol), a state name being \"I\" and the state number: GOTO gives the\n"
             "target's name, ACTION an entry (tag, payload), the tag the text of a\n"
             "BottomUpParserAction member and the payload of a REDUCE its Production. Both dicts\n"
             "are kept, not copied; recovery reads the ACTION dict again.\n\n"
             "Raises TypeError for a `start_state` that is not a str or tables that are not dicts,\n"
             "and TypeError, ValueError or OverflowError for keys, names or entries of the wrong\n"
             "form.");
    // Bound again although the base has it, so that it calls the BottomUpParser version directly.
    def_method(bottom_up, "reset", "def reset(self) -> None", sig0("reset"), [](nb::handle self, const nb::handle *) {
        ptr<BottomUpParser>(self)->reset();
        return nb::object();
    }, Receiver::Built,
               "Returns the parser to its start state for the next input: the result, the errors and\n"
               "the stacks are cleared; the tables, the reductors and the drawing flag stay. parse()\n"
               "does not call it. A subclass may override it.");
    // exact_bottom_up compares an object's type with this handle to choose between a direct C++
    // call and a host method call that honours overrides.
    h.bottom_up_type = nb::type<BottomUpParser>().ptr();

    // The implementation behind the host wrapper `Parser.parse`, which alone carries the
    // signature that inspect reads; taken off the module once the wrapper holds it.
    def_function(m, "_parse", "def _parse(parser: object, args: tuple, kwargs: dict | None) -> object",
                 sig("_parse", "parser", "args", "kwargs"), [](nb::handle, const nb::handle *a) {
                     return parse_tokens(a[0], a[1], a[2]);
                 });

    // ParsingException derives from the host's Exception; `parse` carries its annotations.
    nb::object ns = m.attr("__dict__");
    // Running the source defines ParsingException and _install_parse in the module. It comes after
    // the classes and `_parse`, since the next line passes both to the installer.
    nb::exec(nb::str(parse_wrapper_code), ns);
    ns["_install_parse"](m.attr("Parser"), m.attr("_parse"));
    // The installed method reaches the implementation through its closure and reads none of these
    // three names at call time, so they can be removed without breaking it.
    nb::del(ns["_install_parse"]);
    nb::del(ns["_parse"]);
    nb::del(ns["_inspect"]);
    // The reference is released into the handle and kept for the life of the process, because
    // raise_parsing_exception uses it without owning it.
    h.parsing_exception = nb::object(m.attr("ParsingException")).release().ptr();
}
