// Host bindings of parser construction: `Sholvar`, the conflict exceptions and the closure
// caches `_closures`, `_closures_lr1`, `_closures_lalr`.
#include "parser/sholvar.hpp"

#include "grammar/grammar.hpp"
#include "parser/lr_items.hpp"
#include "parser/lr_states.hpp"

#include <nanobind/eval.h>

namespace TAVRIK_NS {
namespace {

struct Sholvar {};

nb::handle grammar_tp() { return nb::handle((PyObject *) grammar_type()); }

void check_g(nb::handle g) { check_instance(g, grammar_tp(), "g", false); }

// The conflict exception hierarchy. The constructors' checks and fields are C++ (the two
// helpers passed in); the classes are host exceptions so that they derive from Exception.
const char *conflict_classes = R"PY(
def _define(family_init, conflict_init):
    mod = "tavrik.parser.sholvar"

    class ParserBuildingConflictException(Exception):
        _symbol = None
        _production = None

    ParserBuildingConflictException.__module__ = mod
    out = {"ParserBuildingConflictException": ParserBuildingConflictException}

    def family(name, fam):
        def __init__(self, *args, **kwargs):
            family_init(fam, self, args, kwargs)

        cls = type(name, (ParserBuildingConflictException,), {
            "__module__": mod,
            "__init__": __init__,
            "_state": None,
            "_next": None,
            "state": property(lambda self: self._state),
            "symbol": property(lambda self: self._symbol),
        })
        out[name] = cls
        return cls

    def conflict(name, base, fam, rr):
        def __init__(self, *args, **kwargs):
            conflict_init(fam, rr, self, args, kwargs)

        attrs = {"__module__": mod, "__init__": __init__}
        if rr:
            attrs.update(_old=None, _new=None,
                         old=property(lambda self: self._old),
                         new_=property(lambda self: self._new))
        else:
            attrs.update(next_state=property(lambda self: self._next),
                         production=property(lambda self: self._production))
        out[name] = type(name, (base,), attrs)

    for fam, (base, sr, rr) in enumerate([
        ("SLRParserBuildingConflictException", "SLRShiftReduceConflictException", "SLRReduceReduceConflictException"),
        ("KestrafeBuildingConflictException", "LR1ShiftReduceConflictException", "LR1ReduceReduceConflictException"),
        ("OrrimetBuildingConflictException", "LALRShiftReduceConflictException", "LALRReduceReduceConflictException"),
    ]):
        b = family(base, fam)
        conflict(sr, b, fam, False)
        conflict(rr, b, fam, True)
    return out
)PY";

const char *conflict_names[3][2] = {
    {"SLRShiftReduceConflictException", "SLRReduceReduceConflictException"},
    {"LR1ShiftReduceConflictException", "LR1ReduceReduceConflictException"},
    {"LALRShiftReduceConflictException", "LALRReduceReduceConflictException"},
};

nb::object choose_family(nb::handle type_, nb::handle g, bool attributed) {
    nb::handle pt = sholvar_handles().parser_type;
    static const char *names[] = {"LALR1", "SLR", "LR1"};
    static const Family fams[] = {Family::LALR, Family::SLR, Family::LR1};
    for (int i = 0; i < 3; ++i) {
        nb::object member = nb::getattr(pt, names[i]);
        nb::object r = nb::steal(PyObject_RichCompare(type_.ptr(), member.ptr(), Py_EQ));
        if (!r.is_valid()) raise_current();
        if (truthy(r)) return build_parser_of(fams[i], g, attributed);
    }
    raise_empty(PyExc_NotImplementedError);
}

const char *build_parser_doc = R"DOC(Builds a ready parser of the given family for a grammar.

Args:
    g (Grammar): the grammar
    type_ (ParserType): the parser family

Returns:
    a parser builded for the given grammar
)DOC";

const char *build_parser_from_attributed_doc = R"DOC(Builds a ready parser of the given family for an attributed grammar, with the reductor of every production.

Args:
    g (AttributedGrammar): the attributed grammar
    type_ (ParserType): the parser family

Returns:
    a parser builded for the given attributed grammar
)DOC";

}  // namespace
}  // namespace TAVRIK_NS

NB_MODULE(sholvar, m) {
    using namespace tavrik;
    for (const char *dep : {"tavrik.analysis.error", "tavrik.common.types", "tavrik.grammar.grammar",
                            "tavrik.parser.veskol", "tavrik.parser.kestrafe", "tavrik.parser.orrimet",
                            "tavrik.parser.parser"})
        nb::module_::import_(dep);
    nb::module_ enums = nb::module_::import_("tavrik.parser.enums");
    SholvarHandles &h = sholvar_handles();
    h.parser_type = enums.attr("ParserType").inc_ref().ptr();
    h.action_enum = enums.attr("BottomUpParserAction").inc_ref().ptr();

    // Conflict exceptions.
    {
        nb::dict ns;
        ns["__builtins__"] = nb::module_::import_("builtins");
        nb::exec(nb::str(conflict_classes), ns);
        nb::object family_init = nb::cpp_function([](int fam, nb::handle self, nb::handle args, nb::handle kwargs) {
            conflict_family_init(fam, self, args, kwargs);
        });
        nb::object init = nb::cpp_function([](int fam, bool rr, nb::handle self, nb::handle args, nb::handle kwargs) {
            conflict_init(fam, rr, self, args, kwargs);
        });
        nb::dict classes = nb::borrow<nb::dict>(ns["_define"](family_init, init));
        for (auto [k, v] : classes) m.attr(k) = v;
        for (int f = 0; f < 3; ++f)
            for (int k = 0; k < 2; ++k) h.conflicts[f][k] = classes[conflict_names[f][k]].inc_ref().ptr();
    }

    // Closure caches: host code sees maps from (grammar identity, frozenset of seed items)
    // to the closure set.
    nb::class_<ClosureCache>(m, "_ClosureCache", nb::type_slots(gc_slots<ClosureCache>))
        .def("__len__", [](ClosureCache &c) { c.materialize(); return PyDict_GET_SIZE(c.host.ptr()); })
        .def("__iter__", [](ClosureCache &c) { c.materialize(); return nb::iter(c.host); })
        .def("__contains__", [](ClosureCache &c, nb::handle k) { c.materialize(); return c.host.contains(k); })
        .def("__getitem__", [](ClosureCache &c, nb::handle k) {
            c.materialize();
            PyObject *v = PyDict_GetItemWithError(c.host.ptr(), k.ptr());
            if (!v) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, nb::make_tuple(k).ptr());
                raise_current();
            }
            return nb::borrow(v);
        })
        .def("get", [](ClosureCache &c, nb::handle k, nb::handle d) {
            c.materialize();
            PyObject *v = PyDict_GetItemWithError(c.host.ptr(), k.ptr());
            if (!v && PyErr_Occurred()) raise_current();
            return nb::borrow(v ? nb::handle(v) : d);
        }, nb::arg("key"), nb::arg("default") = nb::none())
        .def("keys", [](ClosureCache &c) { c.materialize(); return c.host.attr("keys")(); })
        .def("values", [](ClosureCache &c) { c.materialize(); return c.host.attr("values")(); })
        .def("items", [](ClosureCache &c) { c.materialize(); return c.host.attr("items")(); })
        .def("clear", [](ClosureCache &c) { c.clear(); })
        .def("__repr__", [](ClosureCache &c) { c.materialize(); return nb::repr(c.host); });
    nb::module_::import_("collections.abc").attr("Mapping").attr("register")(m.attr("_ClosureCache"));
    const char *cache_names[] = {"_closures", "_closures_lr1", "_closures_lalr"};
    for (int k = 0; k < 3; ++k) {
        nb::object c = nb::cast(ClosureCache{}, nb::rv_policy::move);
        ClosureCache *cp = nb::inst_ptr<ClosureCache>(c);
        cp->kind = (ClosureCache::Kind) k;
        h.caches[k] = cp;
        m.attr(cache_names[k]) = c;
        c.inc_ref();  // the module's state: kept until the interpreter exits
    }
    // At exit, empty the caches and drop the module's own references, so nothing they hold
    // outlives the interpreter.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        SholvarHandles &hh = sholvar_handles();
        for (ClosureCache *&cp : hh.caches) {
            if (!cp) continue;
            ClosureCache *c = cp;
            cp = nullptr;
            c->clear();
            nb::find(c).dec_ref();
        }
    }));

    using K = ClosureCache::Kind;
    nb::class_<Sholvar>(m, "Sholvar")
        .def(nb::init<>())
        .def_static("clear_cache", [](nb::args args, nb::kwargs kwargs) {
            bind_none("clear_cache", args, kwargs);
            clear_closure_caches();
        })
        .def_static("closure_lr0", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("closure_lr0", "items", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_g(a[1]);
            return closure_host(K::LR0, a[0], a[1]);
        })
        .def_static("closure_lr1", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("closure_lr1", "items", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_g(a[1]);
            return closure_host(K::LR1, a[0], a[1]);
        })
        .def_static("closure_lalr", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("closure_lalr", "items", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_g(a[1]);
            return closure_host(K::LALR, a[0], a[1]);
        })
        .def_static("goto_lr0", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("goto_lr0", "items", "x", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
            check_g(a[2]);
            return goto_host(K::LR0, a[0], a[1], a[2]);
        })
        .def_static("goto_lr1", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("goto_lr1", "items", "x", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
            check_g(a[2]);
            return goto_host(K::LR1, a[0], a[1], a[2]);
        })
        .def_static("goto_lalr", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("goto_lalr", "items", "x", "g");
            auto a = bind(s, args, kwargs);
            check_set(a[0], "items");
            check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
            check_g(a[2]);
            return goto_host(K::LALR, a[0], a[1], a[2]);
        })
        .def_static("get_canonical_lr0_states", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_canonical_lr0_states", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return canonical_lr0_states(a[0]);
        })
        .def_static("get_canonical_lr1_states", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_canonical_lr1_states", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return canonical_lr1_states(a[0]);
        })
        .def_static("get_kernel_items_lr0", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_kernel_items_lr0", "state", "g");
            auto a = bind(s, args, kwargs);
            check_instance(a[0], nb::handle((PyObject *) lr0_state_type()), "state", false);
            check_g(a[1]);
            return kernel_items(a[0], a[1]);
        })
        .def_static("get_kernel_items_lr1", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_kernel_items_lr1", "state", "g");
            auto a = bind(s, args, kwargs);
            check_instance(a[0], nb::handle((PyObject *) lr1_state_type()), "state", false);
            check_g(a[1]);
            return kernel_items(a[0], a[1]);
        })
        .def_static("get_kernel_items_lalr", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_kernel_items_lalr", "state", "g");
            auto a = bind(s, args, kwargs);
            check_instance(a[0], nb::handle((PyObject *) lalr_state_type()), "state", false);
            check_g(a[1]);
            return kernel_items(a[0], a[1]);
        })
        .def_static("build_lookaheads_propagation_edges", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("build_lookaheads_propagation_edges", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return lookahead_propagation_edges(a[0]);
        })
        .def_static("get_canonical_lalr_states", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_canonical_lalr_states", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            nb::object r = canonical_lalr_states(a[0], false);
            return nb::object(r[0]);
        })
        .def_static("get_goto_action_tables_slr", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_goto_action_tables_slr", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return goto_action_tables(Family::SLR, a[0]);
        })
        .def_static("get_goto_action_tables_lr1", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_goto_action_tables_lr1", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return goto_action_tables(Family::LR1, a[0]);
        })
        .def_static("get_goto_action_tables_lalr", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_goto_action_tables_lalr", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return goto_action_tables(Family::LALR, a[0]);
        })
        .def_static("build_parser", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("build_parser", "g", "type_");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            return choose_family(a[1], a[0], false);
        }, build_parser_doc)
        .def_static("build_parser_from_attributed", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("build_parser_from_attributed", "g", "type_");
            auto a = bind(s, args, kwargs);
            check_instance(a[0], nb::handle((PyObject *) attributed_grammar_type()), "g", false);
            return choose_family(a[1], a[0], true);
        }, build_parser_from_attributed_doc)
        .def_static("get_propagated_lookaheads", [](nb::args args, nb::kwargs kwargs) {
            static constexpr auto s = sig("get_propagated_lookaheads", "g");
            auto a = bind(s, args, kwargs);
            check_g(a[0]);
            nb::object r = canonical_lalr_states(a[0], true);
            return nb::make_tuple(r[1], r[2]);
        });
}
