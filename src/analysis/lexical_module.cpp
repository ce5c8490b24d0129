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

NB_MODULE(lexical, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    nb::class_<LexicalRule> rule(m, "LexicalRule");
    def_init(rule, "def __init__(self, msg: str | None) -> None", sig("__init__", "msg"),
             [](nb::handle self, const nb::handle *a) -> nb::object {
                 check_str(a[0], "msg", true);
                 new (nb::inst_ptr<LexicalRule>(self)) LexicalRule(a[0]);
                 return nb::object();
             });
    def_method(rule, "_check", "def _check(self, text: str | None) -> bool", sig("_check", "text"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_str(a[0], "text", true);
                   return nb::bool_(ptr<LexicalRule>(self)->check_text(self, a[0]));
               });
    def_method(rule, "check",
               "def check(self, token: tavrik.common.types.Token) -> list[tavrik.analysis.error.LexicalError]",
               sig("check", "token"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   check_instance<Token>(a[0], "token", false);
                   ptr<Token>(a[0]);  // a host subclass whose constructor never ran is refused
                   return ptr<LexicalRule>(self)->check(self, a[0]);
               });
}
