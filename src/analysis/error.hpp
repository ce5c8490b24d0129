// Diagnostics: values (never raised) recording a problem in the client's input.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct Error {
    nb::object type = nb::none();  // an ErrorType member
    int32_t line = 0;
    int32_t column = 0;
    nb::object msg = nb::none();   // str or None
    int32_t hash = 0;
    bool has_trace = false;        // a RuntimeError: the collector slots visit its trace

    virtual ~Error() = default;
    bool equals(const Error &o) const;
};

struct LexicalError : Error {};
struct SyntaxError : Error {};
struct SemanticError : Error {};
struct RuntimeError : Error {
    nb::object stack_trace = nb::none();  // the list given, or None
    RuntimeError() { has_trace = true; }
};

// Runs the diagnostic constructor (kind given as a member or as its name).
void error_init(Error &e, nb::handle type_, int32_t line, int32_t column, nb::handle msg);

// The same for a kind known in advance: `member` is the ErrorType member and `name` its
// name (what every text that resolves to the kind hashes as).
void error_init_member(Error &e, nb::handle member, std::string_view name, int32_t line, int32_t column,
                       nb::handle msg);

// The ErrorType enumeration (loaded by the error module).
nb::handle error_type_enum();

// A new host SyntaxError value (used by the parser runtime).
nb::object make_syntax_error(const std::string &msg, int32_t line, int32_t column);

}  // namespace tavrik
