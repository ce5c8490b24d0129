#include "analysis/lexical_rule.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"
#include "common/lean_instance.hpp"

namespace TAVRIK_NS {

namespace {
// The dispatcher of `_check`, called directly by the library's `check` (once per token of a
// rule's type): a library rule runs its C++ check_text, any other reaches the host `_check`.
// Runs host code (the override).
bool check_text_of(nb::handle rule, nb::handle text) {
    PyTypeObject *tp = Py_TYPE(rule.ptr());
    if (tp == bound_type<LexicalRule>() || is_bound_class(tp)) return ptr<LexicalRule>(rule)->check_text(rule, text);
    static PyObject *name = interned("_check");
    check_c_stack();  // the override may run rules of its own
    nb::object r = call_method(rule, name, {text.ptr()});
    if (r.ptr() == Py_True) return true;
    if (r.ptr() == Py_False || r.is_none()) return false;
    raise_expected("bool", r);
}
}  // namespace

bool LexicalRule::check_text(nb::handle, nb::handle) { raise_empty(PyExc_NotImplementedError); }

nb::object LexicalRule::check(nb::handle self, nb::handle token) {
    Token *t = ptr<Token>(token);
    if (check_text_of(self, t->text)) return nb::none();
    return make_lexical_error(msg, t->line, t->column);
}

bool lexical_rule_check_text(nb::handle rule, nb::handle text) { return check_text_of(rule, text); }

nb::object lexical_rule_check(nb::handle rule, nb::handle token) {
    if (runs_cpp_virtuals<LexicalRule>(rule)) return ptr<LexicalRule>(rule)->check(rule, token);
    static PyObject *name = interned("check");
    nb::object r = call_method(rule, name, {token.ptr()});
    PyTypeObject *tp = bound_type<LexicalError>();
    if (!r.is_none() && !PyObject_TypeCheck(r.ptr(), tp)) raise_cannot_convert(r, tp);
    return r;
}

nb::object make_lexical_error(nb::handle msg, int32_t line, int32_t column) {
    static PyObject *member = nb::object(error_type_enum().attr("LEXICAL")).release().ptr();
    LexicalError e;
    error_init_member(e, member, "LEXICAL", line, column, msg);
    return lean_make<Error>(bound_type<LexicalError>(), [&](Error *p) { new (p) LexicalError(std::move(e)); });
}

}  // namespace tavrik
