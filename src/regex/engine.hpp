// The regular-language engine: regular-expression texts compiled to minimal DFAs on the
// shared tools (lexer, parser, walker and its context) that the engine module builds once.
//
// C++ entry points for the other subsystems (the engine module must be loaded):
//   nb::object regex_parse(nb::handle re)   `_parse`: a new minimal complete DFA for `re`,
//       owned by the caller. Failures: ValueError (not in the notation, or a deterministic
//       automaton past the bounds of `input_bound`), NotImplementedError (a character outside
//       the notation), RegexParsingException (bad repetition bounds),
//       RuntimeError (a compilation started while another one is running). The shared tools
//       are left ready for the next compilation on every exit.
//   PyObject *regex_parsing_exception()     the RegexParsingException class.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {
namespace regex {

struct EngineHandles {
    PyObject *module_dict = nullptr;        // the engine's namespace (shared tools by name)
    PyObject *parsing_exception = nullptr;  // RegexParsingException
};
EngineHandles &engine_handles();

inline PyObject *regex_parsing_exception() { return engine_handles().parsing_exception; }

nb::object regex_parse(nb::handle re);

}  // namespace regex
}  // namespace tavrik
