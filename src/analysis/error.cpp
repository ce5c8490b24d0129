#include "analysis/error.hpp"

#include "common/hashing.hpp"

namespace TAVRIK_NS {

nb::handle error_type_enum() {
    static nb::handle cls = nb::object(nb::module_::import_("tavrik.analysis.enums").attr("ErrorType")).release();
    return cls;
}

static std::string display(nb::handle v) {
    nb::object s = nb::steal(PyObject_Format(v.ptr(), nullptr));
    if (!s.ptr()) raise_current();
    return std::string(utf8(s));
}

void error_init(Error &e, nb::handle type_, int32_t line, int32_t column, nb::handle msg) {
    std::string text = display(type_);
    text += '-';
    text += std::to_string(line);
    text += '-';
    text += std::to_string(column);
    text += '-';
    if (msg.is_none()) text += "None";
    else text += utf8(msg);
    int32_t hash = text_hash(text);

    nb::handle enum_cls = error_type_enum();
    nb::object kind;
    if (PyUnicode_Check(type_.ptr())) {
        int in = PySequence_Contains(enum_cls.ptr(), type_.ptr());
        if (in < 0) raise_current();
        if (!in) raise_value("type_ must be a member of ErrorType");
        kind = nb::steal(PyObject_GetItem(enum_cls.ptr(), type_.ptr()));
        if (!kind.ptr()) raise_current();
    } else if (is_instance(type_, enum_cls)) {
        kind = nb::borrow(type_);
    } else {
        raise_type("type_ must be a member of ErrorType");
    }
    e.type = std::move(kind);
    e.hash = hash;
    e.line = line;
    e.column = column;
    e.msg = nb::borrow(msg);
}

bool Error::equals(const Error &o) const {
    int r = PyObject_RichCompareBool(type.ptr(), o.type.ptr(), Py_EQ);
    if (r < 0) raise_current();
    if (!r || line != o.line || column != o.column) return false;
    if (msg.is_none() || o.msg.is_none()) return msg.is_none() && o.msg.is_none();
    r = PyObject_RichCompareBool(msg.ptr(), o.msg.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

nb::object make_syntax_error(const std::string &msg, int32_t line, int32_t column) {
    nb::object obj = nb::inst_alloc(nb::handle((PyObject *) bound_type<SyntaxError>()));
    SyntaxError *e = nb::inst_ptr<SyntaxError>(obj);
    new (e) SyntaxError();
    nb::inst_mark_ready(obj);
    error_init(*e, error_type_enum().attr("SYNTAX"), line, column, make_str(msg));
    return obj;
}

}  // namespace tavrik
