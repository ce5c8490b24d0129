// Lexical rules: a check on a token's text and the message of the error reported when the
// check fails.
//
// C++ API (the module tavrik.analysis.lexical must be loaded): the rule-based lexers call
// `lexical_rule_check(rule, token)` on each token of a rule's type and collect the errors it
// returns. A library subclass overrides `check_text` (the host-visible `_check`) and binds
// itself with `nb::class_<MyRule, LexicalRule>` and an `__init__` that runs
// `new (self) MyRule(msg)`.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

struct LexicalRule {
    nb::object msg = nb::none();  // text or None: the message of every error reported

    explicit LexicalRule(nb::handle msg) : msg(nb::borrow(msg)) {}
    virtual ~LexicalRule() = default;

    // `_check(text)`: whether a token with this text satisfies the rule; the base refuses
    // it (NotImplementedError).
    virtual bool check_text(nb::handle self, nb::handle text);
    // `check(token)`: None when the token's text passes `_check` (reached through
    // lexical_rule_check_text), else a new LexicalError at the token's line and column.
    virtual nb::object check(nb::handle self, nb::handle token);
};

// Dispatchers. lexical_rule_check_text takes a host override's result True or False, None
// counting as false (anything else: TypeError "Expected bool, got ..."); lexical_rule_check
// requires an override's result to be a LexicalError or None ("Cannot convert ... to ...").
bool lexical_rule_check_text(nb::handle rule, nb::handle text);
nb::object lexical_rule_check(nb::handle rule, nb::handle token);

// A new host LexicalError(msg, line, column).
nb::object make_lexical_error(nb::handle msg, int32_t line, int32_t column);

}  // namespace tavrik
