// Host bindings of parser construction: `Sholvar`, the conflict exceptions and the closure
// caches `_closures`, `_closures_lr1`, `_closures_lalr`.
#include "parser/sholvar.hpp"

#include "common/binder.hpp"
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
    nb::class_<ClosureCache> cache(m, "_ClosureCache", nb::type_slots(gc_slots<ClosureCache>));
    def_method(cache, "__len__", "def __len__(self) -> int", sig0("__len__"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(nb::int_(PyDict_GET_SIZE(c.host.ptr())));
    });
    def_method(cache, "__iter__", "def __iter__(self) -> Iterator[object]", sig0("__iter__"),
               [](nb::handle self, const nb::handle *) {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   return nb::object(nb::iter(c.host));
               });
    def_method(cache, "__contains__", "def __contains__(self, key: object) -> bool", sig("__contains__", "key"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   return nb::bool_(c.host.contains(a[0]));
               });
    def_method(cache, "__getitem__", "def __getitem__(self, key: object) -> object", sig("__getitem__", "key"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   PyObject *v = PyDict_GetItemWithError(c.host.ptr(), a[0].ptr());
                   if (!v) {
                       if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, nb::make_tuple(a[0]).ptr());
                       raise_current();
                   }
                   return nb::borrow(v);
               });
    def_method(cache, "get", "def get(self, key: object, default: object = None) -> object",
               sig_opt("get", 1, "key", "default"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   PyObject *v = PyDict_GetItemWithError(c.host.ptr(), a[0].ptr());
                   if (!v && PyErr_Occurred()) raise_current();
                   if (v) return nb::borrow(v);
                   return nb::borrow(a[1].ptr() ? a[1] : nb::none());
               });
    def_method(cache, "keys", "def keys(self) -> object", sig0("keys"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(c.host.attr("keys")());
    });
    def_method(cache, "values", "def values(self) -> object", sig0("values"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(c.host.attr("values")());
    });
    def_method(cache, "items", "def items(self) -> object", sig0("items"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(c.host.attr("items")());
    });
    def_method(cache, "clear", "def clear(self) -> None", sig0("clear"), [](nb::handle self, const nb::handle *) {
        ptr<ClosureCache>(self)->clear();
        return nb::object();
    });
    def_method(cache, "__repr__", "def __repr__(self) -> str", sig0("__repr__"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(nb::repr(c.host));
    });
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
    nb::class_<Sholvar> sholvar(m, "Sholvar");
    sholvar.def(nb::init<>(), nb::sig("def __init__(self) -> None"));
    def_static(sholvar, "clear_cache", "def clear_cache() -> None", sig0("clear_cache"),
               [](nb::handle, const nb::handle *) {
                   clear_closure_caches();
                   return nb::object();
               });
    def_static(sholvar, "closure_lr0",
               "def closure_lr0(items: set[tavrik.parser.veskol.LR0Item], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("closure_lr0", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LR0, a[0], a[1]);
               });
    def_static(sholvar, "closure_lr1",
               "def closure_lr1(items: set[tavrik.parser.kestrafe.LR1Item], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("closure_lr1", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LR1, a[0], a[1]);
               });
    def_static(sholvar, "closure_lalr",
               "def closure_lalr(items: set[tavrik.parser.orrimet.LALRItem], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("closure_lalr", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LALR, a[0], a[1]);
               });
    def_static(sholvar, "goto_lr0",
               "def goto_lr0(items: set[tavrik.parser.veskol.LR0Item], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("goto_lr0", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LR0, a[0], a[1], a[2]);
               });
    def_static(sholvar, "goto_lr1",
               "def goto_lr1(items: set[tavrik.parser.kestrafe.LR1Item], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("goto_lr1", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LR1, a[0], a[1], a[2]);
               });
    def_static(sholvar, "goto_lalr",
               "def goto_lalr(items: set[tavrik.parser.orrimet.LALRItem], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("goto_lalr", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LALR, a[0], a[1], a[2]);
               });
    def_static(sholvar, "get_canonical_lr0_states",
               "def get_canonical_lr0_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0State]",
               sig("get_canonical_lr0_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return canonical_lr0_states(a[0]);
               });
    def_static(sholvar, "get_canonical_lr1_states",
               "def get_canonical_lr1_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1State]",
               sig("get_canonical_lr1_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return canonical_lr1_states(a[0]);
               });
    def_static(sholvar, "get_kernel_items_lr0",
               "def get_kernel_items_lr0(state: tavrik.parser.veskol.LR0State, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("get_kernel_items_lr0", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lr0_state_type()), "state", false);
                   check_g(a[1]);
                   return kernel_items(a[0], a[1]);
               });
    def_static(sholvar, "get_kernel_items_lr1",
               "def get_kernel_items_lr1(state: tavrik.parser.kestrafe.LR1State, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("get_kernel_items_lr1", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lr1_state_type()), "state", false);
                   check_g(a[1]);
                   return kernel_items(a[0], a[1]);
               });
    def_static(sholvar, "get_kernel_items_lalr",
               "def get_kernel_items_lalr(state: tavrik.parser.orrimet.LALRState, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("get_kernel_items_lalr", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lalr_state_type()), "state", false);
                   check_g(a[1]);
                   return kernel_items(a[0], a[1]);
               });
    def_static(sholvar, "build_lookaheads_propagation_edges",
               "def build_lookaheads_propagation_edges(g: tavrik.grammar.grammar.Grammar) -> tuple[dict, set]",
               sig("build_lookaheads_propagation_edges", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return lookahead_propagation_edges(a[0]);
               });
    def_static(sholvar, "get_canonical_lalr_states",
               "def get_canonical_lalr_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRState]",
               sig("get_canonical_lalr_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   nb::object r = canonical_lalr_states(a[0], false);
                   return nb::object(r[0]);
               });
    def_static(sholvar, "get_goto_action_tables_slr",
               "def get_goto_action_tables_slr(g: tavrik.grammar.grammar.Grammar) -> tuple[dict, dict]",
               sig("get_goto_action_tables_slr", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::SLR, a[0]);
               });
    def_static(sholvar, "get_goto_action_tables_lr1",
               "def get_goto_action_tables_lr1(g: tavrik.grammar.grammar.Grammar) -> tuple[dict, dict]",
               sig("get_goto_action_tables_lr1", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::LR1, a[0]);
               });
    def_static(sholvar, "get_goto_action_tables_lalr",
               "def get_goto_action_tables_lalr(g: tavrik.grammar.grammar.Grammar) -> tuple[dict, dict]",
               sig("get_goto_action_tables_lalr", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::LALR, a[0]);
               });
    def_static(sholvar, "build_parser",
               "def build_parser(g: tavrik.grammar.grammar.Grammar, type_: tavrik.parser.enums.ParserType) -> "
               "tavrik.parser.parser.BottomUpParser",
               sig("build_parser", "g", "type_"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return choose_family(a[1], a[0], false);
               },
               build_parser_doc);
    def_static(sholvar, "build_parser_from_attributed",
               "def build_parser_from_attributed(g: tavrik.grammar.grammar.AttributedGrammar, "
               "type_: tavrik.parser.enums.ParserType) -> tavrik.parser.parser.BottomUpParser",
               sig("build_parser_from_attributed", "g", "type_"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) attributed_grammar_type()), "g", false);
                   return choose_family(a[1], a[0], true);
               },
               build_parser_from_attributed_doc);
    def_static(sholvar, "get_propagated_lookaheads",
               "def get_propagated_lookaheads(g: tavrik.grammar.grammar.Grammar) -> tuple[dict, dict]",
               sig("get_propagated_lookaheads", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   nb::object r = canonical_lalr_states(a[0], true);
                   return nb::make_tuple(r[1], r[2]);
               });
}
