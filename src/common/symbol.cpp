/*
 * Builds symbols and the text their hash is taken from: the constructor fills the fields, hashes
 * them, then refuses an epsilon that is not terminal.
 */
#include "common/symbol.hpp"

namespace TAVRIK_NS {

static const char *flag(bool b) { return b ? "True" : "False"; }

Symbol::Symbol(std::optional<std::string_view> t, bool term, bool eps) {
    has_text = t.has_value();
    if (has_text) text = std::string(*t);
    terminal = term;
    epsilon = eps;
    hash = text_hash(hash_text());
    if (eps && !term) raise_value("A symbol only can be epsilon if its a terminal symbol");
}

// A terminal "a" gives "a-True-False". With equal flags, a missing text and the text "None" share
// a hash text, yet compare unequal.
std::string Symbol::hash_text() const {
    std::string s = has_text ? text : std::string("None");
    s += '-';
    s += flag(terminal);
    s += '-';
    s += flag(epsilon);
    return s;
}

const std::string &Symbol::printed() const {
    if (!has_text) raise_type("__str__ returned non-string (type NoneType)");
    return text;
}

PyTypeObject *symbol_type() { return bound_type<Symbol>(); }

nb::object make_symbol(const Symbol &s) { return nb::cast(s, nb::rv_policy::copy); }

}  // namespace tavrik
