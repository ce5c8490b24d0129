// Host bindings of the lexical rules.
#include "analysis/lexical_rule.hpp"

#include "analysis/error.hpp"
#include "common/ast.hpp"

namespace TAVRIK_NS {
namespace {

LexicalRule *rule_of(nb::handle self, const char *method) {
    check_self(self, bound_type<LexicalRule>(), method);
    return ptr<LexicalRule>(self);
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(lexical, m) {
    nb::module_::import_("tavrik.analysis.error");
    nb::module_::import_("tavrik.common.types");

    nb::class_<LexicalRule>(m, "LexicalRule")
        .def("__init__",
             [](LexicalRule *self, nb::args args, nb::kwargs kwargs) {
                 static constexpr auto s = sig("__init__", "msg");
                 auto a = bind(s, args, kwargs);
                 check_str(a[0], "msg", true);
                 new (self) LexicalRule(a[0]);
             })
        .def("_check",
             [](nb::handle self, nb::args args, nb::kwargs kwargs) {
                 LexicalRule *r = rule_of(self, "_check");
                 static constexpr auto s = sig("_check", "text");
                 auto a = bind(s, args, kwargs);
                 check_str(a[0], "text", true);
                 return r->check_text(self, a[0]);
             })
        .def("check", [](nb::handle self, nb::args args, nb::kwargs kwargs) {
            LexicalRule *r = rule_of(self, "check");
            static constexpr auto s = sig("check", "token");
            auto a = bind(s, args, kwargs);
            check_instance<Token>(a[0], "token", false);
            ptr<Token>(a[0]);  // a host subclass whose constructor never ran is refused
            return r->check(self, a[0]);
        });
}
