#include "analysis/lexical_rule.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"
#include "common/lean_instance.hpp"

namespace TAVRIK_NS {

bool LexicalRule::check_text(nb::handle, nb::handle) { raise_empty(PyExc_NotImplementedError); }

nb::object LexicalRule::check(nb::handle self, nb::handle token) {
    Token *t = ptr<Token>(token);
    if (lexical_rule_check_text(self, t->text)) return nb::none();
    return make_lexical_error(msg, t->line, t->column);
}

bool lexical_rule_check_text(nb::handle rule, nb::handle text) {
    if (runs_cpp_virtuals<LexicalRule>(rule)) return ptr<LexicalRule>(rule)->check_text(rule, text);
    static PyObject *name = interned("_check");
    nb::object r = call_method(rule, name, {text.ptr()});
    if (r.ptr() == Py_True) return true;
    if (r.ptr() == Py_False || r.is_none()) return false;
    raise_expected("bool", r);
}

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
