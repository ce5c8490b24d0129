/*
 * Fills in, compares and hashes diagnostics. error_init resolves a kind given as a member or as
 * text, while error_init_member takes a kind already known, the path make_syntax_error uses. Both
 * compute the hash from kind, line, column and message before they write a field, so a failure
 * leaves the target untouched. The hash is stored, so those four must not change afterwards.
 */
#include "analysis/error.hpp"

#include "common/hashing.hpp"
#include "common/lean_instance.hpp"

namespace TAVRIK_NS {

nb::handle error_type_enum() {
    // The reference is released on purpose and kept for the life of the process. If the import
    // throws, the static stays uninitialised and the next call tries again.
    static nb::handle cls = nb::object(nb::module_::import_("tavrik.analysis.enums").attr("ErrorType")).release();
    return cls;
}

int32_t error_hash(std::string_view kind_name, int32_t line, int32_t column, nb::handle msg) {
    std::string text(kind_name);
    text += '-';
    text += std::to_string(line);
    text += '-';
    text += std::to_string(column);
    text += '-';
    // None and the text "None" hash alike; equals still tells them apart.
    if (msg.is_none()) text += "None";
    else text += utf8(msg);
    return text_hash(text);
}

void error_init_member(Error &e, nb::handle member, std::string_view name, int32_t line, int32_t column,
                       nb::handle msg) {
    e.hash = error_hash(name, line, column, msg);
    e.type = nb::borrow(member);
    e.line = line;
    e.column = column;
    e.msg = nb::borrow(msg);
}

void error_init(Error &e, nb::handle type_, int32_t line, int32_t column, nb::handle msg) {
    // A text (a kind member included: each member is the text of its own name) enters the
    // hash text and the member lookup by its content, so that every text that resolves to a
    // kind hashes like that kind's name; anything else by its display text.
    nb::handle enum_cls = error_type_enum();
    nb::object kind, name;
    bool is_text = PyUnicode_Check(type_.ptr());
    if (is_text) {
        if (Py_TYPE(type_.ptr()) == (PyTypeObject *) enum_cls.ptr()) kind = nb::borrow(type_);
        // Gives an exact str even for a str subclass, so overridden comparison or hashing there
        // cannot affect the lookup.
        name = nb::steal(PyUnicode_FromObject(type_.ptr()));
    } else {
        name = nb::steal(PyObject_Format(type_.ptr(), nullptr));
    }
    if (!name.ptr()) raise_current();
    if (!PyUnicode_Check(name.ptr())) raise_type("type_ must be a member of ErrorType");

    int32_t hash = error_hash(utf8(name), line, column, msg);

    if (!kind.ptr()) {
        if (is_text) {
            // Tested before the lookup so that an unknown name gives this ValueError and not the
            // lookup's own exception.
            int in = PySequence_Contains(enum_cls.ptr(), name.ptr());
            if (in < 0) raise_current();
            if (!in) raise_value("type_ must be a member of ErrorType");
            kind = nb::steal(PyObject_GetItem(enum_cls.ptr(), name.ptr()));
            if (!kind.ptr()) raise_current();
        } else if (is_instance(type_, enum_cls)) {
            kind = nb::borrow(type_);
        } else {
            raise_type("type_ must be a member of ErrorType");
        }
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
    // None equals only None, never a text.
    if (msg.is_none() || o.msg.is_none()) return msg.is_none() && o.msg.is_none();
    r = PyObject_RichCompareBool(msg.ptr(), o.msg.ptr(), Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

nb::object make_syntax_error(const std::string &msg, int32_t line, int32_t column) {
    static PyObject *member = nb::object(error_type_enum().attr("SYNTAX")).release().ptr();
    SyntaxError e;
    error_init_member(e, member, "SYNTAX", line, column, make_str(msg));
    // The slot is typed as Error, but the object built in it is a SyntaxError, matching the host
    // type passed.
    return lean_make<Error>(bound_type<SyntaxError>(), [&](Error *p) { new (p) SyntaxError(std::move(e)); });
}

}  // namespace tavrik
