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

// Builds the host module through which scripts close item sets, compute LR tables and obtain ready
// parsers. At import it loads the modules it depends on, runs an embedded script that makes the
// conflict exception classes, creates the three closure caches and then binds the static
// operations. Those operations only check argument types and forward to the functions of
// sholvar.hpp, which expect tested arguments. The shared state is the table returned by
// `sholvar_handles()`: the import code fills it, `choose_family` reads the parser type from it,
// and an exit hook takes the caches out again. The handles must therefore be set before an
// operation is called.
struct Sholvar {};

nb::handle grammar_tp() { return nb::handle((PyObject *) grammar_type()); }

// The functions behind the bindings take `g` as already tested, so each binding with a plain
// Grammar parameter calls this first. `build_parser_from_attributed` does its own check instead,
// against the narrower AttributedGrammar type.
void check_g(nb::handle g) { check_instance(g, grammar_tp(), "g", false); }

// The conflict exception hierarchy. The constructors' checks and fields are C++ (the two
// helpers passed in); the classes are host exceptions so that they derive from Exception.
const char *conflict_classes = R"PY(
def _define(family_init, conflict_init):
    import inspect

    mod = "tavrik.parser.sholvar"
    SYMBOL = "tavrik.common.types.Symbol"
    PRODUCTION = "tavrik.grammar.grammar.Production"

    # The constructors take their arguments through the library's own binding; their
    # signatures, and the annotations of the properties, serve help() and the stubs.
    def signature(*params):
        kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
        return inspect.Signature([inspect.Parameter("self", kind)]
                                 + [inspect.Parameter(n, kind, annotation=t) for n, t in params],
                                 return_annotation=None)

    def getter(name, field, returns, doc):
        def get(self):
            return getattr(self, field)
        get.__name__ = name
        get.__annotations__ = {"return": returns}
        get.__doc__ = doc
        return property(get)

    class ParserBuildingConflictException(Exception):
        """
        Base of the conflicts that parser construction raises. No conflict is resolved: the
        first ACTION entry that two actions compete for raises the family's exception. The
        exceptions carry no message; their arguments and properties tell the conflict.
        """
        _symbol = None
        _production = None

    ParserBuildingConflictException.__module__ = mod
    ParserBuildingConflictException.__qualname__ = "ParserBuildingConflictException"
    out = {"ParserBuildingConflictException": ParserBuildingConflictException}

    def family(name, fam, state, tables):
        def __init__(self, *args, **kwargs):
            family_init(fam, self, args, kwargs)

        __init__.__signature__ = signature(("state", state), ("symbol", SYMBOL))
        __init__.__doc__ = "TypeError for a wrong number of arguments, or a `state` or `symbol` of another class."
        cls = type(name, (ParserBuildingConflictException,), {
            "__module__": mod,
            "__doc__": "A conflict in the " + tables + " tables.",
            "__init__": __init__,
            "_state": None,
            "_next": None,
            "state": getter("state", "_state", state, "The state of the conflicting ACTION entry."),
            "symbol": getter("symbol", "_symbol", SYMBOL, "The symbol of the conflicting ACTION entry."),
        })
        out[name] = cls
        return cls

    def conflict(name, base, fam, rr, state):
        def __init__(self, *args, **kwargs):
            conflict_init(fam, rr, self, args, kwargs)

        last = (("old", PRODUCTION), ("new_", PRODUCTION)) if rr else (("next_state", state), ("production", PRODUCTION))
        __init__.__signature__ = signature(("state", state), ("symbol", SYMBOL), *last)
        __init__.__doc__ = ("TypeError for a wrong number of arguments, or an argument of another\n"
                            "class (None included).")
        attrs = {"__module__": mod, "__init__": __init__}
        if rr:
            attrs.update(_old=None, _new=None,
                         __doc__=("A reduce/reduce conflict: in `state`, on `symbol`, reductions by `old`\n"
                                  "(entered first) and `new_` compete."),
                         old=getter("old", "_old", PRODUCTION, "The production of the entry already in the table."),
                         new_=getter("new_", "_new", PRODUCTION, "The production that met it."))
        else:
            attrs.update(__doc__=("A shift/reduce conflict: in `state`, on `symbol`, a shift to `next_state`\n"
                                  "competes with a reduction by `production`."),
                         next_state=getter("next_state", "_next", state, "The state the shift goes to."),
                         production=getter("production", "_production", PRODUCTION, "The production of the reduction."))
        out[name] = type(name, (base,), attrs)

    for fam, (base, sr, rr, state, tables) in enumerate([
        ("SLRParserBuildingConflictException", "SLRShiftReduceConflictException", "SLRReduceReduceConflictException",
         "tavrik.parser.veskol.LR0State", "SLR"),
        ("KestrafeBuildingConflictException", "LR1ShiftReduceConflictException", "LR1ReduceReduceConflictException",
         "tavrik.parser.kestrafe.LR1State", "canonical LR(1)"),
        ("OrrimetBuildingConflictException", "LALRShiftReduceConflictException", "LALRReduceReduceConflictException",
         "tavrik.parser.orrimet.LALRState", "LALR(1)"),
    ]):
        b = family(base, fam, state, tables)
        conflict(sr, b, fam, False, state)
        conflict(rr, b, fam, True, state)
    return out
)PY";

// Indexed like `SholvarHandles::conflicts`: the row is the family number that `enumerate` gives in
// the script above (0 SLR, 1 LR(1), 2 LALR(1)), and the column is 0 for shift/reduce, 1 for
// reduce/reduce. The texts must match the script's class names exactly, because the module looks
// the classes up by them while loading, and a name without a class makes the import fail.
const char *conflict_names[3][2] = {
    {"SLRShiftReduceConflictException", "SLRReduceReduceConflictException"},
    {"LR1ShiftReduceConflictException", "LR1ReduceReduceConflictException"},
    {"LALRShiftReduceConflictException", "LALRReduceReduceConflictException"},
};

// Finds the family by comparing `type_` with the ParserType members one after the other and builds
// the parser at the first match. For `ParserType.SLR` the comparison with LALR1 is false, the one
// with SLR is true, and `Family::SLR` is built without looking at LR1. `type_` has no type check
// of its own: a value equal to none of the members falls out of the loop.
nb::object choose_family(nb::handle type_, nb::handle g, bool attributed) {
    nb::handle pt = sholvar_handles().parser_type;
    // This array and the next are parallel: position i of one belongs to position i of the other,
    // so "LR1" at 2 selects `Family::LR1` at 2. A new family needs an entry in both and a larger
    // loop bound. The order here is only the order of comparison and differs from the family
    // numbers used for the conflict classes.
    static const char *names[] = {"LALR1", "SLR", "LR1"};
    static const Family fams[] = {Family::LALR, Family::SLR, Family::LR1};
    for (int i = 0; i < 3; ++i) {
        // The member is read from the enum on each call, so the module keeps a reference to the
        // enum class alone and not to its members.
        nb::object member = nb::getattr(pt, names[i]);
        // Rich comparison returns a new reference, which `steal` takes over, or null with a host
        // exception pending, which is passed on. The result may be an object other than True or
        // False, so its truth is tested separately.
        nb::object r = nb::steal(PyObject_RichCompare(type_.ptr(), member.ptr(), Py_EQ));
        if (!r.is_valid()) raise_current();
        if (truthy(r)) return build_parser_of(fams[i], g, attributed);
    }
    // Reached only when all three comparisons were false. The function has no return after this
    // line, so it relies on the call to throw.
    raise_empty(PyExc_NotImplementedError);
}

const char *build_parser_doc = R"DOC(Builds a ready parser of the given family for a grammar.

Args:
    g (Grammar): the grammar
    type_ (ParserType): the parser family

Returns:
    a parser builded for the given grammar

The parser has no reductors: register one per production (parser[production] =
reductor) before parsing, or the first reduction raises KeyError. Raises TypeError for a
`g` that is not a Grammar, NotImplementedError for a `type_` that is no ParserType
member, and the family's conflict exception when the tables conflict. Canonical LR(1)
tables can be several times larger, and slower to build, than LALR(1) ones.
)DOC";

const char *build_parser_from_attributed_doc = R"DOC(Builds a ready parser of the given family for an attributed grammar, with the reductor of every production.

Args:
    g (AttributedGrammar): the attributed grammar
    type_ (ParserType): the parser family

Returns:
    a parser builded for the given attributed grammar

Raises TypeError for a `g` that is not an AttributedGrammar, NotImplementedError for a
`type_` that is no ParserType member, the family's conflict exception when the tables
conflict, and KeyError for a production without a reductor. Canonical LR(1) tables can
be several times larger, and slower to build, than LALR(1) ones.
)DOC";

}  // namespace
}  // namespace TAVRIK_NS

// Runs when the module is first imported, and the order of its steps matters: the conflict classes
// need the C++ initialisers, the exit hook needs the caches, and the signatures and checks refer
// to types of other modules. An exception at any step makes the import fail.
NB_MODULE(sholvar, m) {
    using namespace tavrik;
    // These modules are imported for their effect alone, so the results are dropped. The checks
    // below use types such as `grammar_type()`, `symbol_type()` and `lr0_state_type()`, which
    // belong to these modules and must exist before an operation is called.
    for (const char *dep : {"tavrik.analysis.error", "tavrik.common.types", "tavrik.grammar.grammar",
                            "tavrik.parser.veskol", "tavrik.parser.kestrafe", "tavrik.parser.orrimet",
                            "tavrik.parser.parser"})
        nb::module_::import_(dep);
    nb::module_ enums = nb::module_::import_("tavrik.parser.enums");
    SholvarHandles &h = sholvar_handles();
    // `attr` yields a temporary that gives up its reference at the end of the statement. The
    // handles are raw pointers, so `inc_ref` takes a reference of their own; without it they would
    // be valid only as long as the enums module kept the same objects.
    h.parser_type = enums.attr("ParserType").inc_ref().ptr();
    h.action_enum = enums.attr("BottomUpParserAction").inc_ref().ptr();

    // Conflict exceptions.
    {
        // The script gets a fresh namespace as its globals, so `_define` does not become an
        // attribute of the module. Only the classes it returns are published.
        nb::dict ns;
        // Names such as `Exception`, `getattr`, `property`, `type` and `enumerate`, and the import
        // statement, are resolved through this entry of the script's globals.
        ns["__builtins__"] = nb::module_::import_("builtins");
        // Executing the script only defines `_define`. The classes come into being when it is
        // called below, once both initialisers exist to be passed in.
        nb::exec(nb::str(conflict_classes), ns);
        // One function serves all three families: each generated `__init__` remembers its own
        // family number and passes it as `fam`. It collects its arguments with `*args, **kwargs`,
        // so `args` arrives as a tuple and `kwargs` as a dict, empty when no keyword was used.
        // Counting and checking them is left to C++.
        nb::object family_init = nb::cpp_function([](int fam, nb::handle self, nb::handle args, nb::handle kwargs) {
            conflict_family_init(fam, self, args, kwargs);
        });
        // Serves the six concrete conflict classes. `rr` is False for a shift/reduce class, whose
        // last two arguments are the next state and a production, and True for a reduce/reduce
        // class, whose last two are the old and the new production.
        nb::object init = nb::cpp_function([](int fam, bool rr, nb::handle self, nb::handle args, nb::handle kwargs) {
            conflict_init(fam, rr, self, args, kwargs);
        });
        // The dict maps class names to classes and holds ten of them: the common base, and for
        // each of the three families its own base, a shift/reduce class and a reduce/reduce class
        // (1 + 3 * 3). `borrow` does not check the type, so `_define` must go on returning a dict.
        nb::dict classes = nb::borrow<nb::dict>(ns["_define"](family_init, init));
        for (auto [k, v] : classes) m.attr(k) = v;
        // Only the six concrete classes go into the handles; the four base classes are reachable
        // as module attributes. For f = 1, k = 1 the name is "LR1ReduceReduceConflictException".
        // The extra reference keeps each raw pointer valid after `classes` is gone and even if
        // host code deletes the module attribute.
        for (int f = 0; f < 3; ++f)
            for (int k = 0; k < 2; ++k) h.conflicts[f][k] = classes[conflict_names[f][k]].inc_ref().ptr();
    }

    // Closure caches: host code sees maps from (grammar identity, frozenset of seed items)
    // to the closure set.
    nb::class_<ClosureCache> cache(m, "_ClosureCache", nb::type_slots(gc_slots<ClosureCache>));
    // Constructions leave their closures in the cache in compact form, so `host` alone may lack
    // entries. Each method that reads the cache therefore calls `materialize` first; a new one
    // must do the same, or it would report too few entries.
    def_method(cache, "__len__", "def __len__(self) -> int", sig0("__len__"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(nb::int_(PyDict_GET_SIZE(c.host.ptr())));
    });
    def_method(cache, "__iter__", "def __iter__(self) -> Iterator[object]", sig0("__iter__"),
               [](nb::handle self, const nb::handle *) {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   // The iterator walks the dict itself and not a copy. As with any dict, entries
                   // added during the loop, for instance by a cache read after another parser was
                   // built, make the next step raise RuntimeError.
                   return nb::object(nb::iter(c.host));
               });
    def_method(cache, "__contains__", "def __contains__(self, key: object) -> bool", sig("__contains__", "key"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   // The lookup hashes the key, so an unhashable one, such as a tuple holding a
                   // plain set in place of the frozenset, raises TypeError instead of giving
                   // False.
                   return nb::bool_(c.host.contains(a[0]));
               });
    def_method(cache, "__getitem__", "def __getitem__(self, key: object) -> object", sig("__getitem__", "key"),
               [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   // Returns a borrowed reference, or null in two cases: the key is absent and no
                   // error is set, or hashing or comparing it failed and the error is pending. The
                   // next lines must tell these apart, so that a failure is not turned into a
                   // KeyError.
                   PyObject *v = PyDict_GetItemWithError(c.host.ptr(), a[0].ptr());
                   if (!v) {
                       // The key is wrapped in a tuple of one because `PyErr_SetObject` spreads a
                       // tuple value over the exception's arguments. Cache keys are themselves
                       // pairs: unwrapped, (identity, seeds) would give a KeyError with two
                       // arguments instead of one carrying the key.
                       if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, nb::make_tuple(a[0]).ptr());
                       raise_current();
                   }
                   // Takes a reference of its own, since the one from the dict is only borrowed
                   // and would not outlive a clearing of the cache.
                   return nb::borrow(v);
               });
    def_method(cache, "get", "def get(self, key: object, default: object = None) -> object",
               sig_opt("get", 1, "key", "default"), [](nb::handle self, const nb::handle *a) -> nb::object {
                   ClosureCache &c = *ptr<ClosureCache>(self);
                   c.materialize();
                   PyObject *v = PyDict_GetItemWithError(c.host.ptr(), a[0].ptr());
                   // The default covers only an absent key. When hashing or comparing the key
                   // fails, the error is raised even if a default was given.
                   if (!v && PyErr_Occurred()) raise_current();
                   if (v) return nb::borrow(v);
                   // `a[1]` is a null handle when the caller left the default out, and then the
                   // result is None. It has to be tested before use, as a null handle is not a
                   // host object.
                   return nb::borrow(a[1].ptr() ? a[1] : nb::none());
               });
    def_method(cache, "keys", "def keys(self) -> object", sig0("keys"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        // This is the dict's live view, not a snapshot. Reading the view does not call
        // `materialize`, so closures that a later construction leaves in compact form show up in
        // it only after some cache method has been called again.
        return nb::object(c.host.attr("keys")());
    });
    def_method(cache, "values", "def values(self) -> object", sig0("values"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        // The view hands out the cached set objects themselves, the ones the closure operations
        // return on a hit. Changing one changes what later calls receive.
        return nb::object(c.host.attr("values")());
    });
    def_method(cache, "items", "def items(self) -> object", sig0("items"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(c.host.attr("items")());
    });
    // The one method here that does not materialize first: making host objects for pending entries
    // would be wasted work just before dropping them.
    def_method(cache, "clear", "def clear(self) -> None", sig0("clear"), [](nb::handle self, const nb::handle *) {
        ptr<ClosureCache>(self)->clear();
        return nb::object();
    });
    // Prints like the underlying dict. Even this makes host objects for all pending entries, so
    // showing a cache after building parsers for large grammars can be slow and take much memory.
    def_method(cache, "__repr__", "def __repr__(self) -> str", sig0("__repr__"), [](nb::handle self, const nb::handle *) {
        ClosureCache &c = *ptr<ClosureCache>(self);
        c.materialize();
        return nb::object(nb::repr(c.host));
    });
    // Registration only makes `isinstance(cache, Mapping)` true; it adds no methods. The lookups
    // and views that Mapping would supply to a real subclass must therefore be bound above by
    // hand.
    nb::module_::import_("collections.abc").attr("Mapping").attr("register")(m.attr("_ClosureCache"));
    // The order must follow `ClosureCache::Kind`, because the loop uses k three times: to pick the
    // name, as the kind and as the index into `h.caches`. So k = 2 gives `_closures_lalr`, kind
    // LALR and slot 2.
    const char *cache_names[] = {"_closures", "_closures_lr1", "_closures_lalr"};
    for (int k = 0; k < 3; ++k) {
        nb::object c = nb::cast(ClosureCache{}, nb::rv_policy::move);
        // The address is taken from the host instance after the move. The `ClosureCache{}` it was
        // moved from is a temporary and is gone by now, so a pointer to that one would dangle.
        ClosureCache *cp = nb::inst_ptr<ClosureCache>(c);
        cp->kind = (ClosureCache::Kind) k;
        // A raw pointer that owns nothing. The module attribute alone could not protect it, since
        // host code may rebind or delete `_closures`; the reference added at the end of the loop
        // body keeps the instance in place.
        h.caches[k] = cp;
        m.attr(cache_names[k]) = c;
        c.inc_ref();  // the module's state: kept until the interpreter exits
    }
    // At exit, empty the caches and drop the module's own references, so nothing they hold
    // outlives the interpreter.
    nb::module_::import_("atexit").attr("register")(nb::cpp_function([]() {
        SholvarHandles &hh = sholvar_handles();
        // Iterates by reference so that the slots themselves can be set to null. A slot already
        // null is skipped, so running the hook again would not release a reference twice.
        for (ClosureCache *&cp : hh.caches) {
            if (!cp) continue;
            ClosureCache *c = cp;
            // The slot is emptied before the cache is cleared, because dropping host objects can
            // run other code, which then finds null in the table and not a cache that is half torn
            // down.
            cp = nullptr;
            // Clearing has to be explicit: the module attribute still refers to the instance, so
            // giving up the reference below need not destroy it or free its entries.
            c->clear();
            // `find` gets the host object back from the C++ pointer, which works because the
            // instance is still alive. The `dec_ref` balances the `inc_ref` made when the cache
            // was created.
            nb::find(c).dec_ref();
        }
    }));

    using K = ClosureCache::Kind;
    nb::class_<Sholvar> sholvar(m, "Sholvar",
        "Parser construction, as static operations: closures and GOTO, the canonical\n"
        "collections, LALR(1) lookaheads, GOTO and ACTION tables, and ready parsers.\n\n"
        "No conflict is resolved: the first conflicting ACTION entry raises the family's\n"
        "conflict exception. Every closure computed is kept in a process-wide cache per family\n"
        "(`_closures`, `_closures_lr1`, `_closures_lalr`), keyed by the grammar's identity and\n"
        "the seed items, so that grammars of equal content share them; the caches grow with\n"
        "every grammar of new content until clear_cache().");
    sholvar.def(nb::init<>(), nb::sig("def __init__(self) -> None"), "An instance holds nothing: call the operations on the class.");
    // Empties the caches of all three families at once, whereas `clear` on a single cache object
    // affects that one alone. A closure asked for afterwards is computed anew and is no longer the
    // same object as one obtained before.
    def_static(sholvar, "clear_cache", "def clear_cache() -> None", sig0("clear_cache"),
               [](nb::handle, const nb::handle *) {
                   clear_closure_caches();
                   return nb::object();
               },
               "Empties the three closure caches. Call it after building the parsers of many\n"
               "generated grammars: the caches keep every closure until then.");
    // Arguments are checked from left to right, so with both wrong the error is about `items`.
    // `check_set` is not told an item class; the kind passed on is what tells `closure_host` which
    // items to expect and which cache to use.
    def_static(sholvar, "closure_lr0",
               "def closure_lr0(items: set[tavrik.parser.veskol.LR0Item], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("closure_lr0", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LR0, a[0], a[1]);
               },
               "The LR(0) closure of `items` in `g`: the set the closure cache holds, the same object\n"
               "on every hit (do not change it). TypeError when `items` is not exactly a set of\n"
               "LR0Items or `g` not a Grammar.");
    def_static(sholvar, "closure_lr1",
               "def closure_lr1(items: set[tavrik.parser.kestrafe.LR1Item], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("closure_lr1", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LR1, a[0], a[1]);
               },
               "The LR(1) closure of `items` in `g`, lookaheads from g.first(): the set the closure\n"
               "cache holds, the same object on every hit (do not change it). TypeError when\n"
               "`items` is not exactly a set of LR1Items or `g` not a Grammar.");
    // Unlike LR(1), where a lookahead is part of an item's identity, items with the same
    // production and dot position are merged here: if one is reached with lookahead a and again
    // with b, the closure holds it once with {a, b}.
    def_static(sholvar, "closure_lalr",
               "def closure_lalr(items: set[tavrik.parser.orrimet.LALRItem], g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("closure_lalr", "items", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_g(a[1]);
                   return closure_host(K::LALR, a[0], a[1]);
               },
               "The LALR(1) closure of `items` in `g`, one item per core with its merged lookahead\n"
               "set: the set the closure cache holds, the same object on every hit (do not change\n"
               "it). TypeError when `items` is not exactly a set of LALRItems or `g` not a Grammar.");
    // For x = a, the item A -> . a B becomes A -> a . B, whose closure also brings in the
    // productions of B; an item with another symbol after its dot, or with none, contributes
    // nothing. Unlike the closure operations, the result is not the cached object, so the caller
    // may change the set.
    def_static(sholvar, "goto_lr0",
               "def goto_lr0(items: set[tavrik.parser.veskol.LR0Item], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("goto_lr0", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LR0, a[0], a[1], a[2]);
               },
               "GOTO(items, x): a new set, the union of the closures of the items of `items` that\n"
               "have `x` after the dot, with the dot moved past it. TypeError for wrongly typed\n"
               "arguments.");
    def_static(sholvar, "goto_lr1",
               "def goto_lr1(items: set[tavrik.parser.kestrafe.LR1Item], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("goto_lr1", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LR1, a[0], a[1], a[2]);
               },
               "GOTO(items, x) over LR(1) items: a new set, as goto_lr0.");
    def_static(sholvar, "goto_lalr",
               "def goto_lalr(items: set[tavrik.parser.orrimet.LALRItem], x: tavrik.common.types.Symbol, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("goto_lalr", "items", "x", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_set(a[0], "items");
                   check_instance(a[1], nb::handle((PyObject *) symbol_type()), "x", false);
                   check_g(a[2]);
                   return goto_host(K::LALR, a[0], a[1], a[2]);
               },
               "GOTO(items, x) over LALR(1) items: a new set, as goto_lr0.");
    // The result is a set and has no order of its own, so callers should find a state by its
    // number and must not rely on the order of iteration.
    def_static(sholvar, "get_canonical_lr0_states",
               "def get_canonical_lr0_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0State]",
               sig("get_canonical_lr0_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return canonical_lr0_states(a[0]);
               },
               "The canonical LR(0) collection of `g` (augmented internally): a new set of states\n"
               "numbered from 0, the start state being 0. Built anew on each call; its closures go\n"
               "through the cache. TypeError for a `g` that is not a Grammar.");
    def_static(sholvar, "get_canonical_lr1_states",
               "def get_canonical_lr1_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1State]",
               sig("get_canonical_lr1_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return canonical_lr1_states(a[0]);
               },
               "The canonical LR(1) collection of `g`: a new set of states numbered from 0. It is\n"
               "often several times larger than the LR(0) collection (states that differ only in\n"
               "lookaheads stay apart). TypeError for a `g` that is not a Grammar.");
    def_static(sholvar, "get_kernel_items_lr0",
               "def get_kernel_items_lr0(state: tavrik.parser.veskol.LR0State, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.veskol.LR0Item]",
               sig("get_kernel_items_lr0", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lr0_state_type()), "state", false);
                   check_g(a[1]);
                   // `kernel_items` serves all three state classes and is not told which one it
                   // gets, so the instance check above is all that ties this name to LR(0) states.
                   // `g` must be the grammar before augmentation: in an augmented one the start
                   // item's head would be a non-terminal and, having nothing before its dot, the
                   // item would be left out.
                   return kernel_items(a[0], a[1]);
               },
               "A new set of the kernel items of `state`: those with symbols before the dot, and\n"
               "the start item (whose head is not a non-terminal of the un-augmented `g`).\n"
               "TypeError for wrongly typed arguments.");
    def_static(sholvar, "get_kernel_items_lr1",
               "def get_kernel_items_lr1(state: tavrik.parser.kestrafe.LR1State, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.kestrafe.LR1Item]",
               sig("get_kernel_items_lr1", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lr1_state_type()), "state", false);
                   check_g(a[1]);
                   return kernel_items(a[0], a[1]);
               },
               "A new set of the kernel items of `state`, as get_kernel_items_lr0.");
    def_static(sholvar, "get_kernel_items_lalr",
               "def get_kernel_items_lalr(state: tavrik.parser.orrimet.LALRState, g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRItem]",
               sig("get_kernel_items_lalr", "state", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_instance(a[0], nb::handle((PyObject *) lalr_state_type()), "state", false);
                   check_g(a[1]);
                   return kernel_items(a[0], a[1]);
               },
               "A new set of the kernel items of `state`, as get_kernel_items_lr0.");
    // If a kernel state holds A -> . a b, the entry under (that item, a) is the state reached on a
    // together with A -> a . b. Lookaheads of the first item flow along this edge to the second.
    def_static(sholvar, "build_lookaheads_propagation_edges",
               "def build_lookaheads_propagation_edges(g: tavrik.grammar.grammar.Grammar) -> tuple["
               "dict[tavrik.parser.veskol.LR0State, dict[tuple[tavrik.parser.veskol.LR0Item, tavrik.common.types.Symbol], "
               "tuple[tavrik.parser.veskol.LR0State, tavrik.parser.veskol.LR0Item]]], set[tavrik.parser.veskol.LR0State]]",
               sig("build_lookaheads_propagation_edges", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return lookahead_propagation_edges(a[0]);
               },
               "The LALR(1) propagation edges of `g` and its LR(0) collection, both new: for each\n"
               "kernel state, a dict from (item, symbol after its dot) to (state reached, advanced\n"
               "item). TypeError for a `g` that is not a Grammar.");
    def_static(sholvar, "get_canonical_lalr_states",
               "def get_canonical_lalr_states(g: tavrik.grammar.grammar.Grammar) -> set[tavrik.parser.orrimet.LALRState]",
               sig("get_canonical_lalr_states", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   // The result has three parts: the states, the lookaheads by state and item, and
                   // the lookaheads by edge. The flag is false because only the first is wanted
                   // here; `get_propagated_lookaheads` passes true and takes the other two.
                   nb::object r = canonical_lalr_states(a[0], false);
                   return nb::object(r[0]);
               },
               "The LALR(1) states of `g`: a new set with one state per LR(0) state, same number,\n"
               "each item carrying its propagated lookahead set. TypeError for a `g` that is not a\n"
               "Grammar.");
    // The keys hold state objects, while the plain tables that `BottomUpParser` takes are keyed by
    // state names such as "I0", so these dicts have another shape than its arguments. In SLR
    // tables a completed item reduces on each symbol in FOLLOW of its head, whatever the state.
    def_static(sholvar, "get_goto_action_tables_slr",
               "def get_goto_action_tables_slr(g: tavrik.grammar.grammar.Grammar) -> tuple["
               "dict[tuple[tavrik.parser.veskol.LR0State, tavrik.common.types.Symbol], tavrik.parser.veskol.LR0State], "
               "dict[tuple[tavrik.parser.veskol.LR0State, tavrik.common.types.Symbol], "
               "tuple[str, tavrik.parser.veskol.LR0State | tavrik.grammar.grammar.Production | None]]]",
               sig("get_goto_action_tables_slr", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::SLR, a[0]);
               },
               "The SLR tables of `g`, two new dicts keyed by (state, symbol): GOTO to the next\n"
               "state, ACTION to (tag, payload), the tag the text of a BottomUpParserAction member\n"
               "and the payload the next state, the Production to reduce by, or None (ACCEPT).\n"
               "Raises the SLR conflict exception at the first conflict, TypeError for a `g` that\n"
               "is not a Grammar.");
    // Here a completed item reduces only on its own lookahead, so a grammar that conflicts under
    // SLR may still pass, at the price of more states.
    def_static(sholvar, "get_goto_action_tables_lr1",
               "def get_goto_action_tables_lr1(g: tavrik.grammar.grammar.Grammar) -> tuple["
               "dict[tuple[tavrik.parser.kestrafe.LR1State, tavrik.common.types.Symbol], tavrik.parser.kestrafe.LR1State], "
               "dict[tuple[tavrik.parser.kestrafe.LR1State, tavrik.common.types.Symbol], "
               "tuple[str, tavrik.parser.kestrafe.LR1State | tavrik.grammar.grammar.Production | None]]]",
               sig("get_goto_action_tables_lr1", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::LR1, a[0]);
               },
               "The canonical LR(1) tables of `g`, as get_goto_action_tables_slr; they can be\n"
               "several times larger. Raises the LR(1) conflict exception at the first conflict.");
    // Merging LR(1) states of equal core keeps the table at the size of the LR(0) collection, but
    // it can bring together two reductions on one symbol. A reduce/reduce conflict here therefore
    // does not prove that the canonical LR(1) tables have one.
    def_static(sholvar, "get_goto_action_tables_lalr",
               "def get_goto_action_tables_lalr(g: tavrik.grammar.grammar.Grammar) -> tuple["
               "dict[tuple[tavrik.parser.orrimet.LALRState, tavrik.common.types.Symbol], tavrik.parser.orrimet.LALRState], "
               "dict[tuple[tavrik.parser.orrimet.LALRState, tavrik.common.types.Symbol], "
               "tuple[str, tavrik.parser.orrimet.LALRState | tavrik.grammar.grammar.Production | None]]]",
               sig("get_goto_action_tables_lalr", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   return goto_action_tables(Family::LALR, a[0]);
               },
               "The LALR(1) tables of `g`, as get_goto_action_tables_slr (REDUCE entries hold the\n"
               "grammar's own Productions). Raises the LALR(1) conflict exception at the first\n"
               "conflict.");
    def_static(sholvar, "build_parser",
               "def build_parser(g: tavrik.grammar.grammar.Grammar, type_: tavrik.parser.enums.ParserType) -> "
               "tavrik.parser.parser.BottomUpParser",
               sig("build_parser", "g", "type_"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   // The order is swapped on purpose of the signature: `choose_family` takes the
                   // type first and the grammar second. As `g` is checked before, a call with both
                   // arguments wrong raises TypeError and not NotImplementedError.
                   return choose_family(a[1], a[0], false);
               },
               build_parser_doc);
    def_static(sholvar, "build_parser_from_attributed",
               "def build_parser_from_attributed(g: tavrik.grammar.grammar.AttributedGrammar, "
               "type_: tavrik.parser.enums.ParserType) -> tavrik.parser.parser.BottomUpParser",
               sig("build_parser_from_attributed", "g", "type_"), [](nb::handle, const nb::handle *a) -> nb::object {
                   // The plain Grammar check would not be enough, since the reductors are taken
                   // from the grammar and only an AttributedGrammar is documented to carry them.
                   check_instance(a[0], nb::handle((PyObject *) attributed_grammar_type()), "g", false);
                   return choose_family(a[1], a[0], true);
               },
               build_parser_from_attributed_doc);
    def_static(sholvar, "get_propagated_lookaheads",
               "def get_propagated_lookaheads(g: tavrik.grammar.grammar.Grammar) -> tuple["
               "dict[tuple[tavrik.parser.veskol.LR0State, tavrik.parser.veskol.LR0Item], set[tavrik.common.types.Symbol]], "
               "dict[tuple[str, tavrik.parser.veskol.LR0Item, tavrik.common.types.Symbol, str, tavrik.parser.veskol.LR0Item], "
               "set[tavrik.common.types.Symbol]]]",
               sig("get_propagated_lookaheads", "g"), [](nb::handle, const nb::handle *a) -> nb::object {
                   check_g(a[0]);
                   nb::object r = canonical_lalr_states(a[0], true);
                   // Both maps come from one run of the construction, so the state ids in the edge
                   // keys agree with the states that key the first map. The LALR states at index 0
                   // are dropped.
                   return nb::make_tuple(r[1], r[2]);
               },
               "For inspection: the final LALR(1) lookaheads of `g`, keyed by (LR(0) state, item),\n"
               "and the lookaheads that crossed each propagation edge, keyed by (source state id,\n"
               "item, symbol, target state id, advanced item). Both new. TypeError for a `g` that\n"
               "is not a Grammar.");
}
