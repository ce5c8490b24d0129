#include "parser/runtime_production.hpp"

#include "grammar/production.hpp"

namespace TAVRIK_NS {

PyTypeObject *runtime_production_type() { return production_type(); }

bool runtime_is_production(nb::handle value) { return is_production(value); }

// `_set_reductor` checks nothing else, but it needs the production's stored hash.
static Production &production_of(nb::handle value) {
    if (!is_production(value)) raise_cannot_convert(value, production_type());
    return as_production(value);
}

int32_t runtime_production_hash(nb::handle production) { return production_of(production).hash(); }

uint64_t runtime_production_bucket(nb::handle production) {
    const Production &p = production_of(production);
    uint64_t h = (uint64_t) (uint32_t) p.head_symbol().hash * 0x9E3779B97F4A7C15ull + p.size();
    for (size_t i = 0; i < p.size(); ++i)
        h = (h ^ (uint32_t) p.symbol(i).hash) * 0x100000001B3ull + (h >> 29);
    return h;
}

bool runtime_productions_equal(nb::handle a, nb::handle b) {
    return a.is(b) || as_production(a).equals(as_production(b));
}

ProductionFacts runtime_read_production(nb::handle production) {
    const Production &p = production_of(production);
    ProductionFacts f;
    f.head = p.head;
    f.head_hash = p.head_symbol().hash;
    // The epsilon terminal stands for the empty word wherever it stands in a body: no token
    // is ever shifted for it, so a reduction pops one node per other symbol (none for a body
    // of epsilon terminals alone), and the window holds exactly those nodes, in order.
    size_t n = 0;
    for (size_t i = 0; i < p.size(); ++i)
        if (!p.symbol(i).epsilon) ++n;
    if (n > (size_t) INT32_MAX) raise(PyExc_OverflowError, "value too large to convert to int");
    f.length = (int32_t) n;
    return f;
}

}  // namespace tavrik
