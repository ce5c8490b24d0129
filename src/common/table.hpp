// The pair-keyed table: (state id, symbol) -> target id, the transition function of automata.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct Table {
    // Insertion-ordered map; keys are the tuple objects given, values texts.
    nb::dict table;

    nb::object to_dict_impl() const;
    void from_dict_impl(nb::handle data);
    nb::list items_impl() const;
};

// `to_dict` / `from_dict` as the library calls them: host overrides are reached; an
// overridden `to_dict` must return a dict or None.
nb::object table_to_dict(nb::handle table);
void table_from_dict(nb::handle table, nb::handle data);

}  // namespace tavrik
