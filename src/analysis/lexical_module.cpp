// Host bindings of the lexical rules.
#include "analysis/lexical_rule.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"
#include "common/binder.hpp"

namespace TAVRIK_NS {
namespace {


}  // namespace
}  // namespace tavrik

using namespace tavrik;

// The class is bound without collector slots, unlike the visitor classes, although a rule holds a
// reference to its message.
NB_MODULE(lexical, m) {
    // Both modules are loaded before the class is bound: the check below takes a Token from the
    // one and returns a LexicalError bound by the other.
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    nb::class_<LexicalRule> rule(m, "LexicalRule",
        "LexicalRule(msg): a check that a Lexer applies to every token of one token type.\n\n"
        "Subclass it and override _check(text), the predicate on the token's text; check(token)\n"
        "turns a failed predicate into a LexicalError with the rule's message at the token's\n"
        "position. The rule records nothing, so one rule may serve several lexers. Rules compare\n"
        "and hash by identity.");
    def_init(rule, "def __init__(self, msg: str | None) -> None", sig("__init__", "msg"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 // The test comes ahead of the placement new, so a bad message raises while the
                 // storage of the rule is still unbuilt.
                 check_str(a[0], "msg", true);
                 new (nb::inst_ptr<LexicalRule>(self)) LexicalRule(a[0]);
                 return nb::object();
             },
             "A rule whose errors carry the message `msg`. TypeError for a `msg` that is neither a\n"
             "str nor None.");
    def_method(rule, "_check", "def _check(self, text: str | None) -> bool", sig("_check", "text"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_str(a[0], "text", true);
                   // Calls the C++ virtual rather than the dispatcher. When a host override calls
                   // super()._check(text), it ends in the base's NotImplementedError instead of
                   // being sent back to itself.
                   return nb::bool_(ptr<LexicalRule>(self)->check_text(self, a[0]));
               },
               Receiver::Built,
               "Whether a token with the text `text` satisfies the rule. Abstract:\n"
               "NotImplementedError here. check() takes an override's None as False and refuses\n"
               "any other result that is not a bool with TypeError.");
    def_method(rule, "check",
               "def check(self, token: tavrik.common.types.Token) -> tavrik.analysis.error.LexicalError | None",
               sig("check", "token"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<Token>(a[0], "token", false);
                   ptr<Token>(a[0]);  // a host subclass whose constructor never ran is refused
                   return ptr<LexicalRule>(self)->check(self, a[0]);
               },
               Receiver::Built,
               "None when the token's text satisfies _check(); otherwise a new LexicalError with the\n"
               "rule's message at the token's line and column. TypeError for anything but a Token.");
}
