// Host side of the conversions between regular grammars, automata and regular-expression
// texts: reads host grammars, and automata through the automaton module's one reader (a
// result the library built and host code has not looked at is read from its native
// description), runs the conversion on the native forms of conversions.hpp and builds the
// host results.
//
// Arguments are already type-tested by the caller: `g` a Grammar (or subclass instance),
// `automaton` an Automaton (or subclass instance). The automaton or grammar is only read.
// Automata are read by the algorithms' rules for odd containers (automaton/lazy.hpp); the
// conversions convert every entry, so an entry that reading leaves out (no pair, from no
// state, on a symbol that is no member of the alphabet) and every id that no state has
// refuse the automaton. Every entry may run host code while it reads or builds (the
// automaton operations that finish `regex_get_automaton`, `__eq__`/`__hash__`/`__str__` of
// odd alphabet members and keys while reading an automaton); nothing borrowed from the
// argument is kept across those calls.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

// _get_automaton(g): the minimal complete DFA of a left- or right-regular grammar, holding
// only the states its start reaches; ValueError "g must be a regular grammar" otherwise, and
// ValueError "a regular grammar must not need more than 1000000 states" (or another bound of
// input_bound) when the deterministic automaton would need more (a few dozen productions can
// need exponentially many).
nb::object regex_get_automaton(nb::handle g);
// _right_regular_automaton(g), _left_regular_automaton(g): one construction each. A body of
// another shape than the construction reads raises ValueError "g must be a regular grammar".
nb::object regex_right_regular_automaton(nb::handle g);
nb::object regex_left_regular_automaton(nb::handle g);

// _get_grammar(automaton): a new right-regular Grammar for the automaton's language. Its
// end-of-input terminal is "\0", or "\0" followed by apostrophes when a symbol of the
// automaton takes that text, so that _get_automaton reads the grammar back.
nb::object regex_get_grammar(nb::handle automaton);

// _get_regex(automaton): the regular-expression text of the automaton's language; ValueError
// "a regular expression must not need more than 10000000 characters" past that length,
// before the text is written.
nb::object regex_get_regex(nb::handle automaton);
// _is_normalized(automaton): bool (ValueError "unreachables states detected").
bool regex_is_normalized(nb::handle automaton);
// _normalize(automaton): a new NFA in the normalized shape.
nb::object regex_normalize(nb::handle automaton);
// _build_tags_for_regex_reduction(automaton): (tags, epsilons): a dict (from id, to id) ->
// text, and the list of the (from id, to id) pairs of the epsilon moves.
nb::object regex_build_tags(nb::handle automaton);
// _get_predecessors_and_successors(automaton): (predecessors, successors), dicts from an id
// to the set of ids.
nb::object regex_predecessors_and_successors(nb::handle automaton);

}  // namespace tavrik
