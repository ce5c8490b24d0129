// The closures that constructions leave in the process-wide closure caches: recorded in
// compact form when a construction runs, made host entries when host code first looks at
// a cache (`ClosureCache` in sholvar.hpp).
#pragma once

#include "parser/grammar_bridge.hpp"
#include "parser/sholvar.hpp"

#include <functional>

namespace TAVRIK_NS {

// The closures one construction computed, kept compact until host code looks at the cache.
struct ClosureCache::Pending {
    std::shared_ptr<lrhost::GrammarData> gd;
    // LR(0): the kernels of the LR(0) collection (the start closure, under the augmented
    // grammar's identity, and the closure of every advanced item); with `kernel_sets` also
    // the closure of each kernel as a whole (the LALR(1) construction computes those).
    std::vector<std::vector<lr::ItemId>> kernels;
    bool kernel_sets = false;
    // LR(1): the kernels of the LR(1) collection; LALR(1): the kernel seeds of each state
    // with their final lookahead sets (and, for every state but the start state, the seeds
    // without lookaheads with which the construction starts).
    std::vector<lr::LR1Kernel> lr1;
};

namespace lrhost {

// The cache of a family (ImportError when the sholvar module is not loaded).
ClosureCache &cache(ClosureCache::Kind k);

// Remembers what a construction computed, once per grammar identity and construction
// (`what` names the construction). The entry keeps a detached copy of the grammar data.
void record(ClosureCache::Kind k, const std::string &what, const std::shared_ptr<GrammarData> &gd,
            const std::function<void(ClosureCache::Pending &)> &fill);

}  // namespace lrhost
}  // namespace TAVRIK_NS
