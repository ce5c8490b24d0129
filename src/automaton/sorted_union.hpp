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

// `parts[i]` is the sorted alphabet of an operand whose alphabet set was merged into
// `alphabet` at position `rank[i]` of the merge (the set keeps the member it met first, so
// of equal members the one of the lowest rank is kept). The sorted members of `alphabet`,
// or an empty vector when the merge cannot stand for `alphabet`: a member that is not an
// exact text (its order and equality are its own), or a result that is not exactly the set
// (an operand's alphabet changed since it was read). Runs no host code.
inline std::vector<nb::object> sorted_union(const std::vector<const std::vector<nb::object> *> &parts,
                                            const std::vector<size_t> &rank, nb::handle alphabet) {
    std::vector<nb::object> out;
    std::vector<std::vector<std::string_view>> views(parts.size());
    size_t total = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        views[i].reserve(parts[i]->size());
        for (auto &o : *parts[i]) {
            if (!PyUnicode_CheckExact(o.ptr())) return {};
            views[i].push_back(utf8(o.ptr()));
        }
        total += parts[i]->size();
    }
    out.reserve(total);
    if (parts.size() == 1) {
        out = *parts[0];
    } else {
        std::vector<size_t> at(parts.size(), 0);
        for (;;) {
            // the smallest head; of equal heads the lowest rank's, the others skipped
            int best = -1;
            std::string_view bv;
            for (size_t i = 0; i < parts.size(); ++i) {
                if (at[i] == views[i].size()) continue;
                std::string_view v = views[i][at[i]];
                if (best < 0 || v < bv || (v == bv && rank[i] < rank[(size_t) best])) {
                    best = (int) i;
                    bv = v;
                }
            }
            if (best < 0) break;
            out.push_back((*parts[(size_t) best])[at[(size_t) best]]);
            for (size_t i = 0; i < parts.size(); ++i)
                if (at[i] < views[i].size() && views[i][at[i]] == bv) ++at[i];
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
