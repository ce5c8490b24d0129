// The compile function that the rule-based lexers use for their token and ignore patterns.
//
// The rule-based lexers compile regular-expression texts with the regular-language engine,
// and the engine scans its own notation with a lexer core: the engine stands above the
// lexer core and below the rule-based lexers. The rule-based lexers share this folder with
// the core, so rather than include the engine from here, the engine hands its compile
// function to this slot when its module loads (a registration, not a second compile). The
// lexer module imports the engine before it defines its classes, so the slot is filled
// before any rule lexer exists, and a compile is one direct call.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct PatternCompiler {
    // A new minimal complete DFA for the text `re`, owned by the caller; its failures are
    // the engine's (ValueError, NotImplementedError, RegexParsingException, RuntimeError).
    // Runs host code where a client replaced or subclassed the engine's shared tools.
    nb::object (*compile)(nb::handle re) = nullptr;
    PyObject *parsing_exception = nullptr;  // the engine's RegexParsingException class
};

// The one slot of the process. Filled by the engine module at its load.
PatternCompiler &pattern_compiler();

// Compiles `re` with the registered function; RuntimeError when the engine was never loaded.
nb::object compile_pattern(nb::handle re);

}  // namespace TAVRIK_NS
