// The grammar symbol: text (or none), terminal flag, epsilon flag and its stored text hash.
#pragma once

#include "common/hashing.hpp"
#include "common/pyutil.hpp"

#include <optional>
#include <string>

namespace TAVRIK_NS {

struct Symbol {
    std::string text;       // meaningful only when has_text
    bool has_text = false;
    bool terminal = false;
    bool epsilon = false;
    int32_t hash = 0;       // text_hash of hash_text()

    Symbol() = default;
    // Computes the hash, then enforces the epsilon rule (value error when epsilon without
    // terminal), in that order.
    Symbol(std::optional<std::string_view> text, bool terminal, bool epsilon);

    // "{text or None}-{True|False}-{True|False}"
    std::string hash_text() const;

    bool operator==(const Symbol &o) const {
        return has_text == o.has_text && terminal == o.terminal && epsilon == o.epsilon &&
               (!has_text || text == o.text);
    }
    bool operator!=(const Symbol &o) const { return !(*this == o); }

    // The text as a host value (str or None).
    nb::object py_text() const { return has_text ? nb::object(make_str(text)) : nb::none(); }
    // The printed text; a symbol without text has none (host type error).
    const std::string &printed() const;
};

// The bound host type of Symbol (set when the types module loads).
PyTypeObject *symbol_type();

// A new host Symbol object holding a copy of `s`.
nb::object make_symbol(const Symbol &s);

// The C++ symbol behind a host object that has passed the Symbol type test.
inline Symbol &as_symbol(nb::handle h) { return *ptr<Symbol>(h); }

// Whether `h` is a Symbol (or an instance of a subclass).
inline bool is_symbol(nb::handle h) { return PyObject_TypeCheck(h.ptr(), symbol_type()); }

}  // namespace tavrik
