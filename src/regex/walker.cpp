// The walker that checks repetition bounds, the notation's parser, and the size check of
// repetitions.
//
// The walk is post-order on an explicit stack (no recursion, whatever the depth of the
// tree): a node is returned once every node below it has been; the children of a node are
// pushed in the order of its `children` list, so the last child's subtree comes first. A
// node is expanded once per walk: the strategy remembers expanded nodes in `_seen` (a host
// list, mirrored by a set of addresses so that the membership test does not scan it).
//
// The size check gives every node an upper bound of the states of its automaton, bottom up
// in the walker's order, and reports the bounds of repetitions that are above the largest
// bound or would expand beyond the largest automaton; a reported repetition counts as small
// for the nodes above it, so one offending bound is reported once.
#include "regex/brennic.hpp"

#include "analysis/error.hpp"
#include "automaton/automaton.hpp"
#include "grammar/grammar.hpp"
#include "parser/sholvar.hpp"

#include <unordered_map>
#include <unordered_set>

namespace TAVRIK_NS {
namespace regex {

// ----- RegexContext ----------------------------------------------------------------------------

namespace {
PyObject *errors_list(const nb::object &l) {
    if (!l.ptr() || !PyList_Check(l.ptr())) raise(PyExc_AttributeError, "'NoneType' object has no attribute 'copy'");
    return l.ptr();
}
}  // namespace

nb::object RegexContext::get_runtime_errors(nb::handle) {
    PyObject *l = errors_list(runtime_errors);
    return nb::steal(PyList_GetSlice(l, 0, PyList_GET_SIZE(l)));
}

void RegexContext::clear_runtime_errors(nb::handle) {
    PyObject *l = errors_list(runtime_errors);
    if (PyList_SetSlice(l, 0, PyList_GET_SIZE(l), nullptr) < 0) raise_current();
}

// Equality of errors is the library's own (no host code for RuntimeError values, but the
// list is re-read at every step in case an __eq__ of a foreign object changes it).
void RegexContext::add_runtime_error(nb::handle, nb::handle, nb::handle error) {
    nb::object keep = nb::borrow(errors_list(runtime_errors));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keep.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(keep.ptr(), i));
        int r = PyObject_RichCompareBool(item.ptr(), error.ptr(), Py_EQ);
        if (r < 0) raise_current();
        if (r) return;
    }
    if (PyList_Append(keep.ptr(), error.ptr()) < 0) raise_current();
}

void RegexContext::gc_visit(const GcVisit &f) {
    Context::gc_visit(f);
    f(runtime_errors);
}
void RegexContext::gc_clear() {
    Context::gc_clear();
    runtime_errors = nb::none();
}

// ----- PostOrderStrategy -----------------------------------------------------------------------

namespace {
PyObject *list_field(const nb::object &l, const char *what) {
    if (!l.ptr() || !PyList_Check(l.ptr()))
        raise(PyExc_AttributeError, std::string("'NoneType' object has no attribute '") + what + "'");
    return l.ptr();
}
}  // namespace

void PostOrderStrategy::init(nb::handle self, nb::handle root) {
    TraversalStrategy::init(self, root);
    if (PyList_Append(list_field(stack, "append"), root.ptr()) < 0) raise_current();
}

bool PostOrderStrategy::has_next(nb::handle) { return PyList_GET_SIZE(list_field(stack, "__len__")) > 0; }

// Runs host code: the selector (and `children` of host node classes).
nb::object PostOrderStrategy::current(nb::handle self, nb::handle context) {
    nb::object st = nb::borrow(list_field(stack, "pop"));
    nb::object sn = nb::borrow(list_field(seen, "append"));
    auto top = [&]() -> nb::object {
        Py_ssize_t n = PyList_GET_SIZE(st.ptr());
        if (n == 0) raise(PyExc_IndexError, "list index out of range");
        return nb::borrow(PyList_GET_ITEM(st.ptr(), n - 1));
    };
    auto children_of = [&](nb::handle node) -> nb::object {
        nb::object selector = strategy_get_selector(self, node);
        return selector_select_children(selector, node, context);
    };
    auto is_seen = [&](nb::handle node) {
        PyObject *l = sn.ptr();
        if (mirrored_size != PyList_GET_SIZE(l)) {
            seen_mirror.clear();
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(l); ++i) seen_mirror.insert(PyList_GET_ITEM(l, i));
            mirrored_size = PyList_GET_SIZE(l);
        }
        return seen_mirror.count(node.ptr()) > 0;
    };
    nb::object node = top();
    nb::object children = children_of(node);
    bool was_seen = is_seen(node);
    while (!children.is_none() && PyList_GET_SIZE(children.ptr()) > 0 && !was_seen) {
        if (PyList_Append(sn.ptr(), node.ptr()) < 0) raise_current();
        // `is_seen` has just brought the mirror up to the list and no host code ran since:
        // the mirror follows the append, so that a deep tree is not mirrored anew at every
        // level (which made a walk quadratic in the depth).
        seen_mirror.insert(node.ptr());
        mirrored_size = PyList_GET_SIZE(sn.ptr());
        // Children are tested before any is pushed.
        nb::object kids = nb::steal(PyList_GetSlice(children.ptr(), 0, PyList_GET_SIZE(children.ptr())));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.ptr()); ++i) {
            PyObject *c = PyList_GET_ITEM(kids.ptr(), i);
            if (!PyObject_TypeCheck(c, bound_type<AST>())) raise_cannot_convert(c, bound_type<AST>());
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kids.ptr()); ++i)
            if (PyList_Append(st.ptr(), PyList_GET_ITEM(kids.ptr(), i)) < 0) raise_current();
        node = top();
        children = children_of(node);
        was_seen = is_seen(node);
    }
    Py_ssize_t n = PyList_GET_SIZE(st.ptr());
    if (n == 0) raise(PyExc_IndexError, "pop from empty list");
    nb::object out = nb::borrow(PyList_GET_ITEM(st.ptr(), n - 1));
    if (PyList_SetSlice(st.ptr(), n - 1, n, nullptr) < 0) raise_current();
    return out;
}

void PostOrderStrategy::reset(nb::handle) {
    PyObject *st = list_field(stack, "clear");
    if (PyList_SetSlice(st, 0, PyList_GET_SIZE(st), nullptr) < 0) raise_current();
    PyObject *sn = list_field(seen, "clear");
    if (PyList_SetSlice(sn, 0, PyList_GET_SIZE(sn), nullptr) < 0) raise_current();
    seen_mirror.clear();
    mirrored_size = 0;
}

void PostOrderStrategy::gc_visit(const GcVisit &f) {
    TraversalStrategy::gc_visit(f);
    f(stack);
    f(seen);
}
void PostOrderStrategy::gc_clear() {
    TraversalStrategy::gc_clear();
    stack = nb::none();
    seen = nb::none();
    seen_mirror.clear();
    mirrored_size = 0;
}

// ----- selector and visitor --------------------------------------------------------------------

nb::object RegexASTChildrenSelector::select_children(nb::handle, nb::handle ast, nb::handle) {
    return ast_children(ast);
}

void RepeatPatternASTVisitor::visit(nb::handle, nb::handle ast, nb::handle context) {
    RepeatPatternAST *rp = node_as<RepeatPatternAST>(ast);
    nb::object bounds[2] = {rp->min, rp->max};
    for (nb::object &b : bounds) {
        StringAST *s = node_as<StringAST>(b);
        nb::object text = s->string;
        if (!PyUnicode_Check(text.ptr()))
            raise(PyExc_AttributeError, "'" + pytype_name(text) + "' object has no attribute 'isnumeric'");
        bool numeric = PyUnicode_GET_LENGTH(text.ptr()) > 0;
        for (Py_ssize_t i = 0; numeric && i < PyUnicode_GET_LENGTH(text.ptr()); ++i)
            numeric = Py_UNICODE_ISNUMERIC(PyUnicode_READ_CHAR(text.ptr(), i));
        if (numeric) continue;
        static nb::object msg = make_str("not a number");
        nb::object err = nb::handle((PyObject *) bound_type<RuntimeError>())(nb::list(), s->line, s->column, msg);
        context_add_runtime_error(context, ast, err);
    }
}

// ----- builders --------------------------------------------------------------------------------

nb::object get_regex_ast_walker() {
    nb::handle ctx_class((PyObject *) bound_type<RegexContext>());
    nb::object context = ctx_class();
    nb::object strategy = nb::handle((PyObject *) bound_type<PostOrderStrategy>())();
    strategy_ptr(strategy)->set_default_selector_without_signature_checking(
        nb::handle((PyObject *) bound_type<RegexASTChildrenSelector>())());
    nb::object walker = nb::handle((PyObject *) bound_type<ASTWalker>())(context, strategy);
    walker_ptr(walker)->add_visitor_without_signature_checking(
        nb::handle((PyObject *) bound_type<RepeatPatternAST>()),
        nb::handle((PyObject *) bound_type<RepeatPatternASTVisitor>())());
    return nb::make_tuple(walker, context);
}

nb::object build_brennic() {
    Symbols &s = symbols();
    nb::object g = nb::handle((PyObject *) attributed_grammar_type())(nb::handle(s.REGEX));
    AttributedGrammar &ag = as_attributed_grammar(g);
    enum { SINGLE, UNION, CONCAT, CONST, KLEENE, PLUS, OPT, STRING, CHAR_R, GROUP, REPEAT_R, REPEAT_C, SET,
           SEQ_ATOM, SEQ };
    struct P {
        PyObject *head;
        std::vector<PyObject *> body;
        int reductor;
    };
    const std::vector<P> productions = {
        {s.REGEX, {s.RE}, SINGLE},
        {s.REGEX, {s.REGEX, s.re_or, s.RE}, UNION},
        {s.RE, {s.ATOM}, SINGLE},
        {s.RE, {s.RE, s.ATOM}, CONCAT},
        {s.ATOM, {s.CHAR}, SINGLE},
        {s.ATOM, {s.re_constant}, CONST},
        {s.ATOM, {s.RE_GROUP}, SINGLE},
        {s.ATOM, {s.REPEAT}, SINGLE},
        {s.ATOM, {s.CHAR_SET}, SINGLE},
        {s.ATOM, {s.ATOM, s.re_kleene_star}, KLEENE},
        {s.ATOM, {s.ATOM, s.re_positive_closure}, PLUS},
        {s.ATOM, {s.ATOM, s.re_optional}, OPT},
        {s.STRING, {s.CHAR}, STRING},
        {s.STRING, {s.STRING, s.CHAR}, STRING},
        {s.CHAR, {s.re_char}, CHAR_R},
        {s.CHAR, {s.re_escape_char}, CHAR_R},
        {s.RE_GROUP, {s.re_lp, s.REGEX, s.re_rp}, GROUP},
        {s.REPEAT, {s.CHAR, s.re_lb, s.STRING, s.re_com, s.STRING, s.re_rb}, REPEAT_R},
        {s.REPEAT, {s.RE_GROUP, s.re_lb, s.STRING, s.re_com, s.STRING, s.re_rb}, REPEAT_R},
        {s.REPEAT, {s.re_constant, s.re_lb, s.STRING, s.re_com, s.STRING, s.re_rb}, REPEAT_C},
        {s.REPEAT, {s.CHAR_SET, s.re_lb, s.STRING, s.re_com, s.STRING, s.re_rb}, REPEAT_R},
        {s.CHAR_SET, {s.re_lc, s.CHAR_SET_SEQUENCE, s.re_rc}, SET},
        {s.CHAR_SET, {s.re_lc, s.re_accent, s.CHAR_SET_SEQUENCE, s.re_rc}, SET},
        {s.CHAR_SET_SEQUENCE, {s.CHAR_SET_SEQUENCE_ATOM}, SINGLE},
        {s.CHAR_SET_SEQUENCE, {s.CHAR_SET_SEQUENCE, s.CHAR_SET_SEQUENCE_ATOM}, SEQ},
        {s.CHAR_SET_SEQUENCE_ATOM, {s.CHAR}, SEQ_ATOM},
        {s.CHAR_SET_SEQUENCE_ATOM, {s.CHAR, s.re_minus, s.CHAR}, SEQ_ATOM},
    };
    for (const P &p : productions) {
        nb::list body;
        for (PyObject *b : p.body) body.append(nb::handle(b));
        ag.add_attributed_production(p.head, body, s.reductors[p.reductor]);
    }
    return build_orrimet_from_attributed(g);
}

// ----- size check ------------------------------------------------------------------------------

nb::list repetition_bound_errors(nb::handle root) {
    nb::list errors;
    // Sizes by node; each entry holds its node, so that host code run below (a bound's
    // conversion to a number) cannot free a node and let another take its address.
    std::unordered_map<PyObject *, std::pair<nb::object, long long>> size;
    struct Frame {
        nb::object node;
        bool expanded;
    };
    std::vector<Frame> stack;
    stack.push_back({nb::borrow(root), false});
    auto error_at = [&](nb::handle bound, const char *msg) {
        AST *b = ptr<AST>(bound);
        errors.append(nb::handle((PyObject *) bound_type<RuntimeError>())(nb::list(), b->line, b->column, make_str(msg)));
    };
    auto size_of = [&](nb::handle n) -> long long {
        auto it = size.find(n.ptr());
        return it == size.end() ? 2 : it->second.second;
    };
    // The nodes below `n` whose automata `n` builds on, in `children` order.
    auto parts = [](nb::handle n, std::vector<nb::object> &out) {
        PyObject *p = n.ptr();
        if (PyObject_TypeCheck(p, bound_type<RepeatPatternAST>())) {
            out.push_back(ptr<RepeatPatternAST>(n)->regex);
        } else if (PyObject_TypeCheck(p, bound_type<RegexBinaryAST>())) {
            out.push_back(ptr<RegexBinaryAST>(n)->left);
            out.push_back(ptr<RegexBinaryAST>(n)->right);
        } else if (PyObject_TypeCheck(p, bound_type<ConcatenationAST>())) {
            nb::handle seq = ptr<ConcatenationAST>(n)->sequence;
            if (PyList_Check(seq.ptr()))
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq.ptr()); ++i) out.push_back(nb::borrow(PyList_GET_ITEM(seq.ptr(), i)));
        } else if (PyObject_TypeCheck(p, bound_type<RegexUnaryAST>())) {
            out.push_back(ptr<RegexUnaryAST>(n)->regex);
        } else if (PyObject_TypeCheck(p, bound_type<ComplementCharSetAST>())) {
            out.push_back(ptr<ComplementCharSetAST>(n)->char_set);
        } else if (PyObject_TypeCheck(p, bound_type<CharRangeAST>()) ||
                   PyObject_TypeCheck(p, bound_type<CharSetExplicitAST>())) {
        } else if (PyObject_TypeCheck(p, bound_type<CharSetAST>())) {
            out.push_back(ptr<CharSetAST>(n)->preceding);
            out.push_back(ptr<CharSetAST>(n)->next);
        }
    };
    // Host code run by the walk (a visitor registered on the shared walker) may have made a
    // node its own descendant, and such a graph must not be unfolded without end: a node met
    // again below itself (it is on the path being expanded) is not entered again and counts
    // with the size it has so far; the automaton's construction then refuses the cycle
    // itself. A node shared by two parents is still counted, and reported, under each.
    std::unordered_map<PyObject *, int> on_path;  // expanded frames' nodes (held by their frames)
    std::vector<nb::object> kids;
    while (!stack.empty()) {
        if (!stack.back().expanded) {
            stack.back().expanded = true;
            ++on_path[stack.back().node.ptr()];
            kids.clear();
            parts(stack.back().node, kids);
            for (auto &k : kids) {
                if (!PyObject_TypeCheck(k.ptr(), bound_type<RegexAST>())) continue;
                auto it = on_path.find(k.ptr());
                if (it == on_path.end() || it->second == 0) stack.push_back({k, false});
            }
            continue;
        }
        nb::object n = std::move(stack.back().node);
        stack.pop_back();
        --on_path[n.ptr()];
        kids.clear();
        parts(n, kids);
        long long total = 2;
        if (PyObject_TypeCheck(n.ptr(), bound_type<RepeatPatternAST>())) {
            RepeatPatternAST *rp = ptr<RepeatPatternAST>(n);
            long long operand = kids.empty() ? 2 : size_of(kids[0]);
            auto value = [](nb::handle bound) -> long long {
                if (!PyObject_TypeCheck(bound.ptr(), bound_type<StringAST>())) return 0;
                // A bound the walk let through but that is no number is left to the
                // repetition's own conversion, which reports it.
                nb::object num = nb::steal(PyNumber_Long(ptr<StringAST>(bound)->string.ptr()));
                if (!num.ptr()) {
                    PyErr_Clear();
                    return 0;
                }
                int overflow = 0;
                long long v = PyLong_AsLongLongAndOverflow(num.ptr(), &overflow);
                return overflow > 0 ? LLONG_MAX : overflow < 0 ? LLONG_MIN : v;
            };
            long long lo = value(rp->min), hi = value(rp->max);
            bool reported = false;
            if (lo > kMaxBound) {
                error_at(rp->min, "bound above 1000");
                reported = true;
            }
            if (hi > kMaxBound) {
                error_at(rp->max, "bound above 1000");
                reported = true;
            }
            if (!reported && hi > 0 && operand * hi > kMaxInputStates) {
                error_at(rp->max, "repetition too large");
                reported = true;
            }
            total = reported ? 2 : std::max<long long>(hi, 0) * operand + 2;
        } else {
            for (auto &k : kids) total += size_of(k) + 1;
        }
        size[n.ptr()] = {n, std::min<long long>(total, kMaxInputStates + 1)};
    }
    return errors;
}

}  // namespace regex
}  // namespace tavrik
