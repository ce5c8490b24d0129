#include "common/ast.hpp"

namespace TAVRIK_NS {

nb::object AST::children_impl() { raise_empty(PyExc_NotImplementedError); }

nb::object Token::children_impl() { return nb::list(); }

PyObject *ASTListView::item(Py_ssize_t i, bool set_error) const {
    // The window is re-pointed by its parser; it is also checked against the list's actual
    // length, so a window that outlives its list's contents cannot read outside it.
    if (i < 0 || i >= (Py_ssize_t) size() || !PyList_Check(data.ptr()) || start < 0 ||
        (Py_ssize_t) start + i >= PyList_GET_SIZE(data.ptr())) {
        if (set_error) PyErr_SetString(PyExc_IndexError, "ASTListView index out of range");
        return nullptr;
    }
    PyObject *item = PyList_GET_ITEM(data.ptr(), start + i);
    if (item != Py_None && !PyObject_TypeCheck(item, bound_type<AST>()))
        raise_cannot_convert(item, bound_type<AST>());
    return item;
}

nb::handle ASTListView::get(Py_ssize_t i) const {
    PyObject *r = item(i);
    if (!r) raise_current();
    return r;
}

nb::object ast_children(nb::handle node) {
    PyTypeObject *tp = Py_TYPE(node.ptr());
    if (tp == bound_type<AST>() || tp == bound_type<Token>() || tp == bound_type<ErrorAST>())
        return ptr<AST>(node)->children_impl();
    // A node class of the library that overrides `children_impl` without binding `children`
    // again runs the C++ operation directly. Instances with a __dict__ (host subclasses)
    // always go through the attribute, which also finds a `children` set on the instance.
    static PyObject *name = PyUnicode_InternFromString("children");
    static PyObject *base = nullptr;
    if (!base && name) base = _PyType_Lookup(bound_type<AST>(), name);
    if (base && tp->tp_dictoffset == 0 && PyObject_TypeCheck(node.ptr(), bound_type<AST>()) &&
        _PyType_Lookup(tp, name) == base)
        return ptr<AST>(node)->children_impl();
    nb::object r = node.attr("children")();
    if (!r.is_none() && !PyList_CheckExact(r.ptr())) raise_expected("list", r);
    return r;
}

void ast_init_fields(AST &node, nb::handle symbol, int32_t line, int32_t column) {
    if (line < 0 || column < 0) raise_value("line and column must be non-negative values");
    node.symbol = nb::borrow(symbol);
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
