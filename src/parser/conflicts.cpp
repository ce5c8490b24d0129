// The constructors of the conflict exceptions (the bodies of the host classes' __init__).
#include "parser/sholvar.hpp"

#include "grammar/production.hpp"
#include "parser/lr_states.hpp"

namespace TAVRIK_NS {

using lr::Family;

namespace {

// SLR states are LR(0) states. A number that is neither SLR nor LR1 falls through to the LALR
// type.
PyTypeObject *family_state_type(int fam) {
    Family f = (Family) fam;
    return f == Family::SLR ? lr0_state_type() : f == Family::LR1 ? lr1_state_type() : lalr_state_type();
}

// Lets a caller pass None for no keyword arguments, which bind receives as a null pointer.
PyObject *kw_or_null(nb::handle kwargs) { return kwargs.is_none() ? nullptr : kwargs.ptr(); }

}  // namespace

// Both checks come before the first setattr, so an argument of the wrong type leaves self without
// either attribute.
void conflict_family_init(int fam, nb::handle self, nb::handle args, nb::handle kwargs) {
    static constexpr auto s = sig("__init__", "state", "symbol");
    auto a = bind(s, args.ptr(), kw_or_null(kwargs));
    check_instance(a[0], nb::handle((PyObject *) family_state_type(fam)), "state", false);
    check_instance(a[1], nb::handle((PyObject *) symbol_type()), "symbol", false);
    nb::setattr(self, "_state", a[0]);
    nb::setattr(self, "_symbol", a[1]);
}

// The flag rr decides what the last two arguments are: two productions for a reduce/reduce
// conflict, otherwise the next state and a production. The signature, the checks and the
// attributes must agree on that order.
void conflict_init(int fam, bool rr, nb::handle self, nb::handle args, nb::handle kwargs) {
    static constexpr auto ssr = sig("__init__", "state", "symbol", "next_state", "production");
    static constexpr auto srr = sig("__init__", "state", "symbol", "old", "new_");
    auto a = rr ? bind(srr, args.ptr(), kw_or_null(kwargs)) : bind(ssr, args.ptr(), kw_or_null(kwargs));
    nb::handle st((PyObject *) family_state_type(fam)), prod((PyObject *) production_type());
    check_instance(a[0], st, "state", false);
    check_instance(a[1], nb::handle((PyObject *) symbol_type()), "symbol", false);
    if (rr) {
        check_instance(a[2], prod, "old", false);
        check_instance(a[3], prod, "new_", false);
    } else {
        check_instance(a[2], st, "next_state", false);
        check_instance(a[3], prod, "production", false);
    }
    nb::setattr(self, "_state", a[0]);
    nb::setattr(self, "_symbol", a[1]);
    // Positions follow srr, where old is a[2] and new_ is a[3]; the attribute drops the underscore
    // at the end of the parameter's name.
    if (rr) {
        nb::setattr(self, "_new", a[3]);
        nb::setattr(self, "_old", a[2]);
    } else {
        nb::setattr(self, "_next", a[2]);
        nb::setattr(self, "_production", a[3]);
    }
}

}  // namespace TAVRIK_NS
