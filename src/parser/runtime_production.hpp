// What the parser runtime reads of a grammar `Production`, read once when tables are
// packed or a reductor is registered, so that the per-token loop never touches the
// production object itself.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct ProductionFacts {
    nb::object head;        // the head Symbol
    int32_t head_hash = 0;  // its stored hash
    int32_t length = 0;     // nodes a reduction pops: the body's symbols other than the epsilon terminal
};

// The host Production class (the grammar module must be loaded).
PyTypeObject *runtime_production_type();
// A Production or an instance of a subclass.
bool runtime_is_production(nb::handle value);
// The facts of a Production (type error for anything else).
ProductionFacts runtime_read_production(nb::handle production);
// The production's stored hash, -1 included (the reductor key); type error for anything
// that is not a Production.
int32_t runtime_production_hash(nb::handle production);
// A bucket key of the production for finding it among others: equal productions (see
// runtime_productions_equal) share it. Made from the symbols' stored hashes, without the
// production's text; type error for anything that is not a Production, as above.
uint64_t runtime_production_bucket(nb::handle production);
// Production equality (head and body symbols, text and flags) of two Productions already
// type-checked; compared in C++, no host code runs.
bool runtime_productions_equal(nb::handle a, nb::handle b);

}  // namespace tavrik
