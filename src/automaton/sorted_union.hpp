// The alphabet of a copying operation (union, concatenation, closure) in code-point order,
// merged from its operands' alphabets, which their Snaps already hold sorted, instead of
// sorted again from the united set: the regex compiler runs such operations by the dozen
// per pattern, over alphabets of up to the 100 printable characters.
#pragma once

#include "automaton/lazy.hpp"

#include <string_view>
#include <vector>

namespace TAVRIK_NS {
namespace aut_detail {

// The most operands a merge takes (it scans every operand per member: for more operands
// sorting the set is cheaper).
constexpr size_t sorted_union_max_parts = 4;

// `parts[i]` (i < count) is the sorted alphabet of an operand whose alphabet set was merged
// into `alphabet` at position `rank[i]` of the merge (the set keeps the member it met first,
// so of equal members the one of the lowest rank is kept). The sorted members of `alphabet`,
// or an empty vector when the merge cannot stand for `alphabet`: a member that is not an
// exact text (its order and equality are its own), or a result that is not exactly the set
// (an operand's alphabet changed since it was read). Runs no host code. Called once per
// copying operation on a handful of operands: nothing but the result is allocated.
inline std::vector<nb::object> sorted_union(const std::vector<nb::object> *const *parts, const size_t *rank,
                                            size_t count, nb::handle alphabet) {
    if (count > sorted_union_max_parts) return {};
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        for (auto &o : *parts[i]) {
            if (!PyUnicode_CheckExact(o.ptr())) return {};
            (void) utf8(o);  // a text with no UTF-8 form raises here, before anything is merged
        }
        total += parts[i]->size();
    }
    std::vector<nb::object> out;
    if (count == 1) {
        out = *parts[0];
    } else {
        out.reserve(total);
        size_t at[sorted_union_max_parts] = {};
        for (;;) {
            // the smallest head; of equal heads the lowest rank's, the others skipped
            int best = -1;
            std::string_view bv;
            for (size_t i = 0; i < count; ++i) {
                if (at[i] == parts[i]->size()) continue;
                std::string_view v = utf8((*parts[i])[at[i]]);
                if (best < 0 || v < bv || (v == bv && rank[i] < rank[(size_t) best])) {
                    best = (int) i;
                    bv = v;
                }
            }
            if (best < 0) break;
            out.push_back((*parts[(size_t) best])[at[(size_t) best]]);
            for (size_t i = 0; i < count; ++i)
                if (at[i] < parts[i]->size() && utf8((*parts[i])[at[i]]) == bv) ++at[i];
        }
    }
    if ((Py_ssize_t) out.size() != PySet_GET_SIZE(alphabet.ptr())) return {};
    for (auto &o : out) {
        int in = PySet_Contains(alphabet.ptr(), o.ptr());  // an exact text: no host code
        if (in != 1) {
            if (in < 0) PyErr_Clear();
            return {};
        }
    }
    return out;
}

}  // namespace aut_detail
}  // namespace tavrik
