// The regular-expression notation: its grammar symbols, the syntax-tree nodes that build
// their own automata, the reductors that build the tree, the walker that checks repetition
// bounds, and the builders of the notation's parser and walker.
//
// Node classes. Every node is a host object whose C++ object derives from `AST`; the
// fields below are the nodes' own fields (held by reference, never copied). `children` is
// the `children_impl` override (host subclasses reach their own through `ast_children`);
// `_get_automaton` is `get_automaton`, internal and virtual, called through the node's C++
// object so that a library subclass takes part in every enclosing automaton.
//
// Automata are built with the automaton module's entry points (automaton.hpp). A function
// here that calls `ast_children`, a dispatcher of the analysis framework, a reductor or a
// constructor of a host type can run host code; it says so, and keeps no borrowed pointer
// into a host container across such a call.
//
// The repetition automaton is bounded: a bound above `kMaxBound`, or an automaton that
// would hold more than `kMaxInputStates` states (automaton.hpp), is refused before it is
// built (ValueError from the node; `repetition_bound_errors` gives the same verdict as
// diagnostics for a compile).
#pragma once

#include "analysis/context.hpp"
#include "analysis/visitor.hpp"
#include "common/ast.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace TAVRIK_NS {
namespace regex {

constexpr long kMaxBound = 1000;

// ----- module values (set once by the brennic module when it loads) --------------------------
struct Symbols {
    // Terminals, in the order of the notation.
    PyObject *re_constant, *re_lp, *re_rp, *re_lb, *re_rb, *re_lc, *re_rc, *re_kleene_star,
        *re_positive_closure, *re_or, *re_optional, *re_char, *re_accent, *re_minus,
        *re_escape_char, *re_com;
    // Non-terminals.
    PyObject *REGEX, *RE, *ATOM, *CHAR, *RE_GROUP, *REPEAT, *CHAR_SET, *CHAR_SET_SEQUENCE,
        *CHAR_SET_SEQUENCE_ATOM, *CHAR_RANGE, *STRING;
    PyObject *symbols_by_text, *operatos_by_text;  // the two lookup dicts
    PyObject *module_dict;     // brennic's namespace (character texts are read from it)
    PyObject *re_token_type;   // the ReTokenType class
    PyObject *tt_char, *tt_constant, *tt_operator, *tt_symbol, *tt_escape;  // its members
    // The character texts as imported when the module loaded (fast path while unchanged).
    PyObject *printable, *digits, *ascii_letters, *whitespace;
    // The 15 reductors as host code sees them (module functions with text annotations).
    PyObject *reductors[15];
};
Symbols &symbols();

// ----- nodes -----------------------------------------------------------------------------------
struct RegexAST : AST {
    // `_get_automaton`: a new DFA or NFA for the node's language, built from the node's
    // fields and its sub-nodes' automata (never from `children`). The base refuses it.
    // Runs host code only through the automaton module (state values, symbol texts).
    virtual nb::object get_automaton();
    // Held host objects besides the symbol, for the collector.
    virtual int refs(nb::object **out) { return 0; }
};

struct StringAST : AST {
    nb::object string = nb::none();
    nb::object children_impl() override;
};

struct CharAST : RegexAST {
    nb::object ch = nb::none();
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override { out[0] = &ch; return 1; }
};

struct ConstantRegexAST : RegexAST {
    nb::object re = nb::none();
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override { out[0] = &re; return 1; }
};

struct RegexBinaryAST : RegexAST {
    nb::object left = nb::none(), right = nb::none();
    nb::object children_impl() override;
    int refs(nb::object **out) override { out[0] = &left; out[1] = &right; return 2; }
};
struct OrAST : RegexBinaryAST {
    nb::object get_automaton() override;
};

struct ConcatenationAST : RegexAST {
    nb::object sequence = nb::none();  // the node's own list
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override { out[0] = &sequence; return 1; }
};

struct RegexUnaryAST : RegexAST {
    nb::object regex = nb::none();
    nb::object children_impl() override;
    int refs(nb::object **out) override { out[0] = &regex; return 1; }
};
struct KleeneStarAST : RegexUnaryAST {
    nb::object get_automaton() override;
};
struct PositiveClosureAST : RegexUnaryAST {
    nb::object get_automaton() override;
};
struct OptionalAST : RegexUnaryAST {
    nb::object get_automaton() override;
};

struct CharSetAST : RegexAST {
    nb::object next = nb::none(), preceding = nb::none();
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override { out[0] = &next; out[1] = &preceding; return 2; }
};
struct CharSetExplicitAST : CharSetAST {
    nb::object char_set = nb::none();  // the node's own set
    nb::object get_automaton() override;
    virtual void add_char(nb::handle c);
    int refs(nb::object **out) override {
        int n = CharSetAST::refs(out);
        out[n] = &char_set;
        return n + 1;
    }
};
struct CharRangeAST : CharSetAST {
    nb::object left = nb::none(), right = nb::none();
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override {
        int n = CharSetAST::refs(out);
        out[n] = &left;
        out[n + 1] = &right;
        return n + 2;
    }
};
struct ComplementCharSetAST : CharSetAST {
    nb::object char_set = nb::none();  // the inner CharSetAST
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override {
        int n = CharSetAST::refs(out);
        out[n] = &char_set;
        return n + 1;
    }
};

struct RepeatPatternAST : RegexAST {
    nb::object min = nb::none(), max = nb::none(), regex = nb::none();
    nb::object children_impl() override;
    nb::object get_automaton() override;
    int refs(nb::object **out) override { out[0] = &min; out[1] = &max; out[2] = &regex; return 3; }
};

// The C++ object of a node that must be of class T (or a subclass); anything else, None
// included, raises "Cannot convert ... to ...".
template <typename T>
T *node_as(nb::handle h) {
    if (!PyObject_TypeCheck(h.ptr(), bound_type<T>())) raise_cannot_convert(h, bound_type<T>());
    return ptr<T>(h);
}

// Builders of new nodes (lean instances of the exact library classes). Arguments are
// already checked.
nb::object make_char(nb::handle ch, int32_t line, int32_t column);
nb::object make_constant(nb::handle re, int32_t line, int32_t column);
nb::object make_string_node(nb::handle text, int32_t line, int32_t column);

// The constructor bodies shared by host construction and the reductors.
void init_repeat(RepeatPatternAST &n, nb::handle regex, nb::handle min, nb::handle max, int32_t line,
                 int32_t column);

// While a compile builds the automaton of its tree, every automaton the nodes build is read
// only by the algebra and the engine, never by host code: a repetition then describes its
// result natively instead of building host containers that the next operation would read
// back (its placeholder start, the current state host code would see, never shows). Per
// thread; the cyclic collector is paused meanwhile, so that no finalizer runs host code that
// could read a node's automaton in between.
struct AlgebraOnlyBuild {
    AlgebraOnlyBuild();
    ~AlgebraOnlyBuild();
    int gc_was_enabled;
    AlgebraOnlyBuild(const AlgebraOnlyBuild &) = delete;
    AlgebraOnlyBuild &operator=(const AlgebraOnlyBuild &) = delete;
};
// The opposite, for a build whose result host code gets (the `automaton` property), even
// when host code run by a compile asks for it.
struct HostVisibleBuild {
    HostVisibleBuild();
    ~HostVisibleBuild();
    int saved;
    HostVisibleBuild(const HostVisibleBuild &) = delete;
    HostVisibleBuild &operator=(const HostVisibleBuild &) = delete;
};

// ----- reductors ---------------------------------------------------------------------------
// The 15 reductors, in the order of `Symbols::reductors`; each takes the ASTListView
// (already type-tested) and returns the node. They may construct nodes and call `children`
// of nothing; the only host code they run is equality of token types.
using Reductor = nb::object (*)(nb::handle view);
extern const Reductor kReductors[15];
extern const char *const kReductorNames[15];

// ----- walker ----------------------------------------------------------------------------------
struct RegexContext : Context {
    nb::object runtime_errors = nb::list();
    nb::object get_runtime_errors(nb::handle self) override;
    void clear_runtime_errors(nb::handle self) override;
    void add_runtime_error(nb::handle self, nb::handle ast, nb::handle error) override;
    void gc_visit(const GcVisit &f) override;
    void gc_clear() override;
};

struct PostOrderStrategy : TraversalStrategy {
    nb::object stack = nb::list();  // nodes still to be returned (top last)
    nb::object seen = nb::list();   // nodes whose children were pushed
    // The addresses of the nodes in `seen`, for the membership test; rebuilt whenever the
    // list's length is not the one last mirrored (host code may change the list). Only
    // compared, never dereferenced.
    std::unordered_set<PyObject *> seen_mirror;
    Py_ssize_t mirrored_size = 0;
    explicit PostOrderStrategy(nb::handle context_type) : TraversalStrategy(context_type) {}
    void init(nb::handle self, nb::handle root) override;
    bool has_next(nb::handle self) override;
    // Runs host code: selectors, `children` of host subclasses.
    nb::object current(nb::handle self, nb::handle context) override;
    void reset(nb::handle self) override;
    void gc_visit(const GcVisit &f) override;
    void gc_clear() override;
};

struct RegexASTChildrenSelector : ASTChildrenSelector {
    explicit RegexASTChildrenSelector(nb::handle context_type) : ASTChildrenSelector(context_type) {}
    nb::object select_children(nb::handle self, nb::handle ast, nb::handle context) override;
};

struct RepeatPatternASTVisitor : ASTVisitor {
    explicit RepeatPatternASTVisitor(nb::handle context_type) : ASTVisitor(context_type) {}
    void visit(nb::handle self, nb::handle ast, nb::handle context) override;
};

// ----- builders (the functions brennic exports) -------------------------------------------
// `_build_brennic`: the LALR(1) parser of the notation's attributed grammar.
nb::object build_brennic();
// `_build_regex_lexer`: a new initialised lexer of the notation (the lexer core's module
// must be loaded).
nb::object build_regex_lexer();
// `_get_regex_ast_walker`: a new tuple (walker, context).
nb::object get_regex_ast_walker();

// The bounds of repetitions in a parsed tree that would make its automaton too large, as
// RuntimeError diagnostics in the order the walker visits repetitions (empty list: none).
// Reads node fields only; every bound text is expected to be numeric (checked before).
nb::list repetition_bound_errors(nb::handle root);

}  // namespace regex
}  // namespace tavrik
