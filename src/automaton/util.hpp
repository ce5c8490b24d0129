// Small helpers shared by the automaton sources (not part of the public API).
#pragma once

#include "automaton/automaton.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace TAVRIK_NS {
namespace aut_detail {

// UTF-8 of an exact str (cached in the object; valid while the object lives).
inline std::string_view sv(PyObject *s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s, &n);
    if (!p) raise_current();
    return std::string_view(p, (size_t) n);
}

// The text an id or symbol contributes to a derived text: a str as is, None as "None",
// anything else as its str().
inline std::string text_of(PyObject *o) {
    if (PyUnicode_Check(o)) return std::string(sv(o));
    if (o == Py_None) return "None";
    return str_of(o);
}

inline nb::object digest_str(std::string_view s) { return make_str(digest_hex(s)); }

inline nb::object pair(PyObject *a, PyObject *b) {
    PyObject *t = PyTuple_Pack(2, a, b);
    if (!t) raise_current();
    return nb::steal(t);
}

[[noreturn]] inline void raise_key(PyObject *k) { raise_obj(PyExc_KeyError, k); }

// Names groups of states (see automaton.hpp, "Group ids"): the digest of the members' ids
// sorted and joined; a different group that would get an id already taken gets the digest
// of the joined text followed by "#k" for the first free k.
struct GroupNamer {
    // id -> canonical key of the group that holds it ("" for reserved ids)
    std::unordered_map<std::string, std::string> taken;

    void reserve(std::string id) { taken.emplace(std::move(id), std::string("\x01reserved")); }

    // `ids` must be sorted by code point.
    std::string name(const std::vector<std::string_view> &ids) {
        std::string joined, key;
        for (auto &i : ids) {
            joined += i;
            key += std::to_string(i.size());
            key += ':';
            key += i;
        }
        for (size_t k = 0;; ++k) {
            std::string cand = k == 0 ? digest_hex(joined) : digest_hex(joined + "#" + std::to_string(k));
            auto it = taken.find(cand);
            if (it == taken.end()) {
                taken.emplace(cand, key);
                return cand;
            }
            if (it->second == key) return cand;
        }
    }
};

inline void sort_views(std::vector<std::string_view> &v) { std::sort(v.begin(), v.end()); }

// Alphabet members in code-point order (non-texts by their printed text, after the texts).
std::vector<nb::object> sorted_alphabet(nb::handle alphabet);

// Compact copy of an automaton's structure.
struct Compact {
    std::vector<PyObject *> states;  // borrowed State objects, registration order
    std::vector<char> accept;
    std::unordered_map<std::string_view, int32_t> index;  // id -> state index
    std::vector<nb::object> syms;    // alphabet in code-point order
    std::unordered_map<std::string_view, int32_t> sym_index;  // text symbols
    int32_t none_sym = -1;           // index of None in the alphabet, if present
    // labelled transitions on alphabet symbols from registered states: CSR by state,
    // sorted by symbol; a target < 0 is -1 - (index into bad_targets)
    std::vector<int32_t> off, esym, etgt;
    std::vector<nb::object> bad_targets;
    // epsilon edges (CSR by state), same target convention
    std::vector<int32_t> eoff, eps;
    int32_t start = -1;
    size_t n() const { return states.size(); }
    int32_t find(PyObject *id) const;  // -1 when not registered
    int32_t sym_of(PyObject *sym) const;
    [[noreturn]] void raise_bad(int32_t t) const { raise_key(bad_targets[(size_t) (-1 - t)].ptr()); }
};
// `with_eps`: also read the epsilon edges. A start state that is not registered is added as
// an extra last state.
Compact build_compact(Automaton &a, bool with_eps);

}  // namespace aut_detail
}  // namespace tavrik
