// Internal test hook of the conversions between regular grammars, automata and
// regular-expression texts: the engine's conversion functions under their own names, so
// that they can be exercised before and apart from the engine. Not part of the public API.
#include "automaton/automaton.hpp"
#include "grammar/grammar.hpp"
#include "regex/conversions_bridge.hpp"

namespace TAVRIK_NS {
namespace {

template <nb::object (*F)(nb::handle)>
void def_grammar_fn(nb::module_ &m, const char *name) {
    m.def(name, [name](nb::args args, nb::kwargs kwargs) {
        auto a = bind(Sig<1>{name, {"g"}, 1}, args, kwargs);
        check_instance(a[0], (PyObject *) grammar_type(), "g", false);
        return F(a[0]);
    });
}

template <typename R, R (*F)(nb::handle)>
void def_automaton_fn(nb::module_ &m, const char *name) {
    m.def(name, [name](nb::args args, nb::kwargs kwargs) {
        auto a = bind(Sig<1>{name, {"automaton"}, 1}, args, kwargs);
        check_instance(a[0], (PyObject *) automaton_type(), "automaton", false);
        return F(a[0]);
    });
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(_convert, m) {
    configure_runtime();
    nb::module_::import_("tavrik.common.types");
    nb::module_::import_("tavrik.common.table");
    nb::module_::import_("tavrik.grammar.grammar");
    nb::module_::import_("tavrik.automaton.automaton");

    def_grammar_fn<regex_get_automaton>(m, "_get_automaton");
    def_grammar_fn<regex_right_regular_automaton>(m, "_right_regular_automaton");
    def_grammar_fn<regex_left_regular_automaton>(m, "_left_regular_automaton");
    def_automaton_fn<nb::object, regex_get_grammar>(m, "_get_grammar");
    def_automaton_fn<nb::object, regex_get_regex>(m, "_get_regex");
    def_automaton_fn<bool, regex_is_normalized>(m, "_is_normalized");
    def_automaton_fn<nb::object, regex_normalize>(m, "_normalize");
    def_automaton_fn<nb::object, regex_build_tags>(m, "_build_tags_for_regex_reduction");
    def_automaton_fn<nb::object, regex_predecessors_and_successors>(m, "_get_predecessors_and_successors");
}
