// A grammar in the compact form of the LR construction core (lr_construction.hpp): the one
// place that reads a `Grammar` into numbered symbols and productions. The core's FIRST and
// FOLLOW over that form are the grammar's own: the grammar's `first` and `follow` and the
// parser constructions all read them.
#pragma once

#include "grammar/grammar.hpp"
#include "parser/lr_construction.hpp"

namespace TAVRIK_NS {

// Fills `cg` from `g` and finalizes it. Symbol ids are the grammar's; one more symbol, the
// grammar's symbol count, is the added start symbol, whose production (to the start
// symbol) is production 0; production i + 1 is the grammar's production i. Reads C++ data
// only: no host code runs.
void fill_compact_grammar(const Grammar &g, lr::CompactGrammar &cg);

}  // namespace TAVRIK_NS
