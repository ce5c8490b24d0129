// The reductors of the regular-expression grammar: each turns the window of one
// production's right-hand side into the node of its head.
//
// A reductor passes a node through, builds a new node, or extends a node of the window in
// place (a flat operand list for a chain of concatenations, one text for the characters of
// a repetition bound, one explicit set for a run of listed bracket characters). Every check
// of a call comes before any change, so a call that raises leaves its window as it was.
// The host code they run: equality of token types and, through `node_as`, nothing else.
#include "regex/brennic.hpp"

#include "common/lean_instance.hpp"

namespace TAVRIK_NS {
namespace regex {
namespace {

// Positions in a window follow the body of the production, counted from 0. The result is a
// borrowed handle, so a node that outlives the call must be taken with nb::borrow.
nb::handle at(nb::handle view, Py_ssize_t i) { return ptr<ASTListView>(view)->get(i); }
int32_t size_of(nb::handle view) { return ptr<ASTListView>(view)->size(); }

// The position of a node that gives a new node its line and column (never the empty value).
AST *position_of(nb::handle node) {
    // None is refused here, before its memory could be read as a node for the line and column.
    if (node.is_none()) raise_cannot_convert(node, bound_type<AST>());
    return ptr<AST>(node);
}

// A comparison can fail as well as say yes or no: -1 means a Python exception is set, and it is
// passed on rather than taken for "different".
bool same_type(nb::handle token_type, PyObject *member) {
    int r = PyObject_RichCompareBool(token_type.ptr(), member, Py_EQ);
    if (r < 0) raise_current();
    return r == 1;
}

// The text is made once and kept, while the symbol is built anew by a call of the symbol type for
// each new concatenation node.
nb::object concat_symbol() {
    static nb::object text = make_str("CONCATENATION");
    return nb::handle((PyObject *) symbol_type())(text);
}

// The value is constructed in place before `f` runs, because `f` assigns to fields that must
// already be live objects.
template <typename T>
nb::object lean(std::function<void(T *)> f) {
    return lean_make<T>(bound_type<T>(), [&](T *n) {
        new (n) T();
        f(n);
    });
}

// Takes over the set without copying it. The set must belong to this node alone, since merge_into
// may later add characters to it in place.
nb::object new_explicit(int32_t line, int32_t column, nb::object set) {
    return lean<CharSetExplicitAST>([&](CharSetExplicitAST *n) {
        ast_init_fields(*n, symbols().CHAR_SET, line, column);
        n->char_set = std::move(set);
    });
}

// Links nest to the left: a third part gives a link whose `preceding` is the earlier link and
// whose `next` is the new part.
nb::object new_link(nb::handle preceding, nb::handle next, int32_t line, int32_t column) {
    return lean<CharSetAST>([&](CharSetAST *n) {
        ast_init_fields(*n, symbols().CHAR_SET_SEQUENCE, line, column);
        n->preceding = nb::borrow(preceding);
        n->next = nb::borrow(next);
    });
}

// Characters of one explicit set added to another, without running host code in between
// (the members are texts).
void merge_into(CharSetExplicitAST &into, CharSetExplicitAST &from) {
    // The target is changed, so it must be a mutable set; the source is only read and may also be
    // a frozenset.
    if (!PySet_Check(into.char_set.ptr())) raise_expected("set", into.char_set);
    if (!PySet_Check(from.char_set.ptr()) && !PyFrozenSet_Check(from.char_set.ptr()))
        raise_expected("set", from.char_set);
    nb::object it = nb::steal(PyObject_GetIter(from.char_set.ptr()));
    if (!it.ptr()) raise_current();
    while (PyObject *item = PyIter_Next(it.ptr())) {
        // PyIter_Next gives a new reference; owning it here releases it even when the add below
        // raises.
        nb::object o = nb::steal(item);
        if (PySet_Add(into.char_set.ptr(), item) < 0) raise_current();
    }
    // PyIter_Next returns null both at the end and on failure, and only the error indicator tells
    // the two apart.
    if (PyErr_Occurred()) raise_current();
}

nb::object single(nb::handle v) {
    nb::handle n = at(v, 0);
    node_as<RegexAST>(n);
    return nb::borrow(n);
}

// The node takes its position from the operator token, not from the left operand.
nb::object union_(nb::handle v) {
    nb::handle l = at(v, 0), op = at(v, 1), r = at(v, 2);
    node_as<RegexAST>(l);
    Token *t = node_as<Token>(op);
    node_as<RegexAST>(r);
    return lean<OrAST>([&](OrAST *n) {
        ast_init_fields(*n, symbols().re_or, t->line, t->column);
        n->left = nb::borrow(l);
        n->right = nb::borrow(r);
    });
}

// For `abc` the first call builds the list [a, b], and the second appends c to that same node. As
// a group passes its inner node through, `(ab)c` also ends as one flat list, while `a(bc)` keeps
// the right-hand concatenation as a nested operand.
nb::object concatenation(nb::handle v) {
    nb::handle a = at(v, 0), b = at(v, 1);
    if (PyObject_TypeCheck(a.ptr(), bound_type<ConcatenationAST>())) {
        ConcatenationAST *c = ptr<ConcatenationAST>(a);
        if (!PyList_Check(c->sequence.ptr())) raise_expected("list", c->sequence);
        if (PyList_Append(c->sequence.ptr(), b.ptr()) < 0) raise_current();
        return nb::borrow(a);
    }
    AST *pos = position_of(a);
    int32_t line = pos->line, column = pos->column;
    nb::object sym = concat_symbol();
    nb::list seq;
    seq.append(a);
    seq.append(b);
    return lean<ConcatenationAST>([&](ConcatenationAST *n) {
        ast_init_fields(*n, sym, line, column);
        n->sequence = std::move(seq);
    });
}

nb::object re_constant(nb::handle v) {
    Token *t = node_as<Token>(at(v, 0));
    return make_constant(t->text, t->line, t->column);
}

// The position is that of the operand, so in `a*` the new node stands where `a` does; the operator
// token is not read.
template <typename T>
nb::object unary(nb::handle v, PyObject *symbol) {
    nb::handle x = at(v, 0);
    RegexAST *r = node_as<RegexAST>(x);
    return lean<T>([&](T *n) {
        ast_init_fields(*n, symbol, r->line, r->column);
        n->regex = nb::borrow(x);
    });
}
nb::object kleene(nb::handle v) { return unary<KleeneStarAST>(v, symbols().re_kleene_star); }
nb::object positive(nb::handle v) { return unary<PositiveClosureAST>(v, symbols().re_positive_closure); }
nb::object optional(nb::handle v) { return unary<OptionalAST>(v, symbols().re_optional); }

// Bound `12` arrives one character at a time: `1` makes the node, then `2` turns its text into
// `12`. The node keeps the position of the first character.
nb::object string(nb::handle v) {
    if (size_of(v) == 1) {
        CharAST *c = node_as<CharAST>(at(v, 0));
        return make_string_node(c->ch, c->line, c->column);
    }
    nb::handle s = at(v, 0);
    StringAST *str = node_as<StringAST>(s);
    CharAST *c = node_as<CharAST>(at(v, 1));
    if (!PyUnicode_Check(str->string.ptr())) raise_expected("str", str->string);
    if (!PyUnicode_Check(c->ch.ptr())) raise_expected("str", c->ch);
    // Concatenation makes a new text and leaves both old ones unchanged. The field is replaced
    // only once that has succeeded.
    PyObject *joined = PyUnicode_Concat(str->string.ptr(), c->ch.ptr());
    if (!joined) raise_current();
    str->string = nb::steal(joined);
    return nb::borrow(s);
}

nb::object char_(nb::handle v) {
    Token *t = node_as<Token>(at(v, 0));
    nb::object ch = t->text;
    // An escape token loses its first character: backslash and star give a star. The length is
    // tested first because a slice past the end would quietly give an empty text.
    if (same_type(t->type, symbols().tt_escape)) {
        if (!PyUnicode_Check(t->text.ptr()) || PyUnicode_GET_LENGTH(t->text.ptr()) < 2)
            raise(PyExc_IndexError, "string index out of range");
        ch = nb::steal(PyUnicode_Substring(t->text.ptr(), 1, 2));
        if (!ch.ptr()) raise_current();
    }
    return make_char(ch, t->line, t->column);
}

// The parentheses leave no trace: the inner node is returned with its own position.
nb::object group(nb::handle v) {
    nb::handle n = at(v, 1);
    node_as<RegexAST>(n);
    return nb::borrow(n);
}

nb::object repeat_of(nb::handle operand, nb::handle lo, nb::handle hi, int32_t line, int32_t column) {
    return lean<RepeatPatternAST>([&](RepeatPatternAST *n) { init_repeat(*n, operand, lo, hi, line, column); });
}

// Window: operand, brace, minimum, comma, maximum, brace. Hence the indices 0, 2 and 4.
nb::object repeat(nb::handle v) {
    nb::handle x = at(v, 0), lo = at(v, 2), hi = at(v, 4);
    RegexAST *r = node_as<RegexAST>(x);
    node_as<StringAST>(lo);
    node_as<StringAST>(hi);
    return repeat_of(x, lo, hi, r->line, r->column);
}

nb::object repeat_re_constant(nb::handle v) {
    nb::handle tok = at(v, 0), lo = at(v, 2), hi = at(v, 4);
    Token *t = node_as<Token>(tok);
    node_as<StringAST>(lo);
    node_as<StringAST>(hi);
    // The operand is still a token here, so it needs a node of its own first; this waits until
    // both bounds have passed their checks.
    nb::object c = make_constant(t->text, t->line, t->column);
    return repeat_of(c, lo, hi, t->line, t->column);
}

// Three symbols are a plain set, whose inner node is returned as it is; four include the accent at
// index 1, which moves the content to index 2.
nb::object char_set(nb::handle v) {
    Token *lc = node_as<Token>(at(v, 0));
    if (size_of(v) == 3) {
        nb::handle n = at(v, 1);
        node_as<RegexAST>(n);
        return nb::borrow(n);
    }
    nb::handle inner = at(v, 2);
    node_as<RegexAST>(inner);
    if (!PyObject_TypeCheck(inner.ptr(), bound_type<CharSetAST>())) raise_cannot_convert(inner, bound_type<CharSetAST>());
    int32_t line = lc->line, column = lc->column;
    return lean<ComplementCharSetAST>([&](ComplementCharSetAST *n) {
        ast_init_fields(*n, symbols().CHAR_SET, line, column);
        n->char_set = nb::borrow(inner);
    });
}

nb::object char_set_sequence_atom(nb::handle v) {
    if (size_of(v) == 1) {
        nb::handle n0 = at(v, 0);
        if (PyObject_TypeCheck(n0.ptr(), bound_type<Token>())) {
            Token *t = ptr<Token>(n0);
            // The text is iterated, so each distinct character of the token becomes a member.
            PyObject *s = PySet_New(t->text.ptr());
            if (!s) raise_current();
            return new_explicit(t->line, t->column, nb::steal(s));
        }
        CharAST *c = node_as<CharAST>(n0);
        PyObject *s = PySet_New(nullptr);
        if (!s) raise_current();
        nb::object node = new_explicit(c->line, c->column, nb::steal(s));
        // If this raises, only the new node is lost; the window has not been touched.
        ptr<CharSetExplicitAST>(node)->add_char(c->ch);
        return node;
    }
    nb::handle lo = at(v, 0), dash = at(v, 1), hi = at(v, 2);
    node_as<CharAST>(lo);
    Token *t = node_as<Token>(dash);
    node_as<CharAST>(hi);
    // A range is placed at its dash, which is why char_set_sequence looks to the left character
    // when it needs the start.
    int32_t line = t->line, column = t->column;
    return lean<CharRangeAST>([&](CharRangeAST *n) {
        ast_init_fields(*n, symbols().CHAR_RANGE, line, column);
        n->left = nb::borrow(lo);
        n->right = nb::borrow(hi);
    });
}

// Take `abx-zcd`: a and b merge into one set, x-z makes a link after it, c makes a second link
// because the last part is a range, and d merges into the set of c. The result is link(link({a,b},
// x-z), {c,d}).
nb::object char_set_sequence(nb::handle v) {
    nb::handle n0 = at(v, 0), n1 = at(v, 1);
    PyTypeObject *explicit_t = bound_type<CharSetExplicitAST>();
    PyTypeObject *range_t = bound_type<CharRangeAST>();
    bool n1_explicit = PyObject_TypeCheck(n1.ptr(), explicit_t);
    int32_t line, column;
    if (PyObject_TypeCheck(n0.ptr(), explicit_t)) {
        CharSetExplicitAST *e = ptr<CharSetExplicitAST>(n0);
        if (n1_explicit) {
            merge_into(*e, *ptr<CharSetExplicitAST>(n1));
            return nb::borrow(n0);
        }
        node_as<CharRangeAST>(n1);
        line = e->line;
        column = e->column;
    } else if (PyObject_TypeCheck(n0.ptr(), range_t)) {
        CharRangeAST *r = ptr<CharRangeAST>(n0);
        node_as<CharSetAST>(n1);
        // The start of the range comes from its left character, as the range itself carries the
        // position of the dash.
        CharAST *lo = node_as<CharAST>(r->left);
        line = lo->line;
        column = lo->column;
    } else {
        CharSetAST *link = node_as<CharSetAST>(n0);
        // Only the last part of the chain may absorb the new characters. When that is a range, a
        // new link keeps the written order.
        if (n1_explicit && PyObject_TypeCheck(link->next.ptr(), explicit_t)) {
            merge_into(*ptr<CharSetExplicitAST>(link->next), *ptr<CharSetExplicitAST>(n1));
            return nb::borrow(n0);
        }
        if (!n1_explicit) node_as<CharRangeAST>(n1);
        line = link->line;
        column = link->column;
    }
    return new_link(n0, n1, line, column);
}

}  // namespace

// The order matches the enum in build_brennic, from SINGLE at 0 to SEQ at 14, and the names below;
// a change to one must be made in all three.
const Reductor kReductors[15] = {
    single, union_, concatenation, re_constant, kleene, positive, optional, string,
    char_, group, repeat, repeat_re_constant, char_set, char_set_sequence_atom, char_set_sequence,
};

const char *const kReductorNames[15] = {
    "single_ast_reductor", "union_ast_reductor", "concatenation_ast_reductor",
    "re_constant_ast_reductor", "kleene_ast_reductor", "positive_closure_ast_reductor",
    "optional_ast_reductor", "string_ast_reductor", "char_ast_reductor", "group_ast_reductor",
    "repeat_ast_reductor", "repeat_re_constant_ast_reductor", "char_set_ast_reductor",
    "char_set_sequence_atom_ast_reductor", "char_set_sequence_ast_reductor",
};

}  // namespace regex
}  // namespace tavrik
