// Internal test hook of the conversions between regular grammars, automata and
// regular-expression texts: the engine's conversion functions under their own names, so
// that they can be exercised before and apart from the engine. Not part of the public API.
#include "automaton/automaton.hpp"
#include "common/binder.hpp"
#include "grammar/grammar.hpp"
#include "regex/conversions_bridge.hpp"

namespace TAVRIK_NS {
namespace {

// Each body tests its one argument, then runs the conversion (which may run host code).
template <nb::object (*F)(nb::handle)>
nb::object grammar_body(nb::handle, const nb::handle *a) {
    check_instance(a[0], (PyObject *) grammar_type(), "g", false);
    return F(a[0]);
}

template <nb::object (*F)(nb::handle)>
nb::object automaton_body(nb::handle, const nb::handle *a) {
    check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
    return F(a[0]);
}

nb::object is_normalized_body(nb::handle, const nb::handle *a) {
    check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
    return nb::bool_(regex_is_normalized(a[0]));
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

#define GRAMMAR_FN(NAME, RESULT, F) \
    def_function(m, NAME, "def " NAME "(g: tavrik.grammar.grammar.Grammar) -> " RESULT, sig(NAME, "g"), &grammar_body<F>)
#define AUTOMATON_FN(NAME, RESULT, BODY)                                                                    \
    def_function(m, NAME, "def " NAME "(automaton: tavrik.automaton.automaton.Automaton) -> " RESULT, \
                 sig(NAME, "automaton"), BODY)

NB_MODULE(_convert, m) {
    configure_runtime();
    m.doc() = "Internal: the engine's conversions under their own names, for the tests; "
              "not part of the public API.";
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.common.table");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.automaton.automaton");

    GRAMMAR_FN("_get_automaton", "tavrik.automaton.automaton.DFA", regex_get_automaton);
    GRAMMAR_FN("_right_regular_automaton", "tavrik.automaton.automaton.Automaton", regex_right_regular_automaton);
    GRAMMAR_FN("_left_regular_automaton", "tavrik.automaton.automaton.Automaton", regex_left_regular_automaton);
    AUTOMATON_FN("_get_grammar", "tavrik.grammar.grammar.Grammar", &automaton_body<regex_get_grammar>);
    AUTOMATON_FN("_get_regex", "str", &automaton_body<regex_get_regex>);
    AUTOMATON_FN("_is_normalized", "bool", &is_normalized_body);
    AUTOMATON_FN("_normalize", "tavrik.automaton.automaton.NFA", &automaton_body<regex_normalize>);
    AUTOMATON_FN("_build_tags_for_regex_reduction", "tuple[dict[tuple[str, str], str], list[tuple[str, str]]]",
                 &automaton_body<regex_build_tags>);
    AUTOMATON_FN("_get_predecessors_and_successors", "tuple[dict[str, set[str]], dict[str, set[str]]]",
                 &automaton_body<regex_predecessors_and_successors>);
}
