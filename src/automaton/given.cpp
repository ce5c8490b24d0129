// Nondeterministic automata given whole by another subsystem, held natively (see lazy.hpp).
//
// A conversion that computes an NFA on its own compact data hands it over here instead of
// building host containers for it: the result is a pending automaton with the Given recipe
// whose states, transitions and epsilon edges are exactly those the containers would hold,
// so the algebra (subset construction, minimisation) reads it natively and the containers are
// built only if host code reaches the automaton itself.
#include "automaton/util.hpp"

#include <stdexcept>

namespace TAVRIK_NS {
using namespace aut_detail;

nb::object pending_given_nfa(std::string ids, std::vector<uint32_t> id_end, std::vector<char> accept,
                             std::vector<std::array<int32_t, 3>> trans, std::vector<std::pair<int32_t, int32_t>> eps,
                             nb::object alphabet_set, int32_t start) {
    GCPause gc_pause;
    const size_t n = id_end.size();
    if (n == 0 || accept.size() != n || start < 0 || (size_t) start >= n)
        throw std::out_of_range("pending_given_nfa: no such start state");
    if (!PyAnySet_Check(alphabet_set.ptr())) raise_expected("set", alphabet_set);
    nb::object o = new_snap();
    Snap &s = snap_of(o);
    s.kind = AutKind::NFA;
    auto &given = s.recipe.emplace<GivenRecipe>();
    s.alphabet_set = std::move(alphabet_set);
    s.syms = sorted_alphabet(s.alphabet_set);
    const size_t k = s.syms.size();
    auto state_ok = [n](int32_t x) { return x >= 0 && (size_t) x < n; };
    for (const auto &t : trans)
        if (!state_ok(t[0]) || !state_ok(t[2]) || t[1] < 0 || (size_t) t[1] >= k)
            throw std::out_of_range("pending_given_nfa: transition out of range");
    for (const auto &e : eps)
        if (!state_ok(e.first) || !state_ok(e.second))
            throw std::out_of_range("pending_given_nfa: epsilon edge out of range");
    s.start = start;
    s.accept = std::move(accept);
    // the ids are made when first asked for (most results of a conversion are looked at
    // only through their merged states, if at all); a state's value is its id
    for (size_t i = 0; i < n; ++i)
        if (id_end[i] > ids.size() || (i > 0 && id_end[i] < id_end[i - 1]))
            throw std::out_of_range("pending_given_nfa: id out of range");
    given.names = std::move(ids);
    given.name_end = std::move(id_end);
    // as create_nfa decides it: one transition per state and symbol
    s.is_complete = trans.size() == n * (size_t) PySet_GET_SIZE(s.alphabet_set.ptr());
    s.trans = std::move(trans);
    s.eps = std::move(eps);
    return pending_automaton(AutKind::NFA, std::move(o));
}

}  // namespace tavrik
