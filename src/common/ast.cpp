#include "common/ast.hpp"

namespace TAVRIK_NS {

nb::object AST::children_impl() { raise_empty(PyExc_NotImplementedError); }

nb::object Token::children_impl() { return nb::list(); }

nb::handle ASTListView::get(Py_ssize_t i) const {
    if (i < 0 || i >= (Py_ssize_t) size()) raise(PyExc_IndexError, "ASTListView index out of range");
    // The window must lie inside the list it looks into. Its writer keeps it there, but the
    // list may have shrunk since it was pointed (a reductor that re-entered its parser):
    // refuse rather than read past the list's end.
    PyObject *d = data.ptr();
    Py_ssize_t at = (Py_ssize_t) start + i;
    if (!d || !PyList_Check(d) || at < 0 || at >= PyList_GET_SIZE(d))
        raise(PyExc_IndexError, "ASTListView index out of range");
    PyObject *item = PyList_GET_ITEM(d, at);
    if (item != Py_None && !PyObject_TypeCheck(item, bound_type<AST>()))
        raise_cannot_convert(item, bound_type<AST>());
    return item;
}

nb::object ast_children(nb::handle node) {
    PyTypeObject *tp = Py_TYPE(node.ptr());
    if (tp == bound_type<AST>() || tp == bound_type<Token>() || tp == bound_type<ErrorAST>())
        return ptr<AST>(node)->children_impl();
    nb::object r = node.attr("children")();
    if (!r.is_none() && !PyList_CheckExact(r.ptr())) raise_type("Expected list, got " + pytype_name(r));
    return r;
}

void ast_init_fields(AST &node, nb::handle symbol, int32_t line, int32_t column) {
    node.symbol = nb::borrow(symbol);
    if (line < 0 || column < 0) raise_value("line and column must be non-negative values");
    node.line = line;
    node.column = column;
    node.is_error = false;
}

}  // namespace tavrik

namespace TAVRIK_NS {
nb::handle token_type_base() {
    static nb::handle cls = nb::object(nb::module_::import_("tavrik.common.enums").attr("TokenType")).release();
    return cls;
}
}  // namespace tavrik
