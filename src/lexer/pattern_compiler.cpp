/*
 * Keeps the process's single slot for the engine's compile function and forwards patterns to it,
 * raising RuntimeError while the slot is empty.
 */
#include "lexer/pattern_compiler.hpp"

namespace TAVRIK_NS {

PatternCompiler &pattern_compiler() {
    static PatternCompiler slot;
    return slot;
}

nb::object compile_pattern(nb::handle re) {
    PatternCompiler &c = pattern_compiler();
    if (!c.compile) raise(PyExc_RuntimeError, "the regular-expression engine (tavrik.regex.engine) is not loaded");
    return c.compile(re);
}

}  // namespace TAVRIK_NS
