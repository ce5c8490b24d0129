// The regular-expression lexer: a lexer core over five word lists, one per token class of
// the notation (plain characters, class escapes and the dot, operators, symbols, escaped
// special characters), ignoring nothing.
//
// No word belongs to two classes, so every accepting state of the combined automaton
// stands for exactly one token type. The plain characters are handed over in code-point
// order, so the lexer's automata have the same ids in every run.
#include "regex/brennic.hpp"

#include "automaton/automaton.hpp"
#include "lexer/dumarel.hpp"

namespace TAVRIK_NS {
namespace regex {

namespace {
nb::list words(std::initializer_list<const char *> ws) {
    nb::list l;
    for (const char *w : ws) l.append(make_str(w));
    return l;
}
}  // namespace

// Runs host code: the lexer core checks the symbol function's annotations.
nb::object build_regex_lexer() {
    Symbols &s = symbols();
    PyObject *fn = PyDict_GetItemString(s.module_dict, "get_symbol_function");
    if (!fn) raise(PyExc_NameError, "name 'get_symbol_function' is not defined");
    nb::object symbol_function = nb::borrow(fn);
    nb::object empty = make_str("EMPTY");
    nb::object ignore = new_dfa(empty, empty, nb::steal(PySet_New(nullptr)), false);
    nb::object lexer = nb::handle(dumarel_handles().dumarel_type)(symbol_function, ignore);

    // The printable characters but the keys of both lookup maps and the dot.
    nb::object printable = nb::borrow(PyDict_GetItemString(s.module_dict, "printable"));
    if (!printable.ptr()) raise(PyExc_NameError, "name 'printable' is not defined");
    nb::object plain_set = nb::steal(PySet_New(printable.ptr()));
    if (!plain_set.ptr()) raise_current();
    for (PyObject *map : {s.symbols_by_text, s.operatos_by_text}) {
        PyObject *k;
        Py_ssize_t pos = 0;
        while (PyDict_Next(map, &pos, &k, nullptr))
            if (PySet_Discard(plain_set.ptr(), k) < 0) raise_current();
    }
    if (PySet_Discard(plain_set.ptr(), make_str(".").ptr()) < 0) raise_current();
    nb::list plain = nb::steal<nb::list>(PySequence_List(plain_set.ptr()));
    if (PyList_Sort(plain.ptr()) < 0) raise_current();

    Dumarel &d = as_dumarel(lexer);
    struct Class {
        int32_t priority;
        PyObject *type;
        nb::list words;
    };
    Class classes[] = {
        {1, s.tt_char, plain},
        {2, s.tt_constant, words({"\\d", "\\D", "\\s", "\\S", "\\w", "\\W", "."})},
        {3, s.tt_operator, words({"*", "+", "|", "?", "^"})},
        {4, s.tt_symbol, words({"(", ")", "[", "]", "-", "{", "}", ","})},
        {5, s.tt_escape, words({"\\(", "\\)", "\\[", "\\]", "\\{", "\\}", "\\-", "\\*", "\\+", "\\?", "\\^",
                                "\\|", "\\.", "\\,"})},
    };
    for (Class &c : classes) d.add_token(c.priority, c.type, get_words_automaton_with_value(c.words, c.type, true));
    d.initialize();
    return lexer;
}

}  // namespace regex
}  // namespace tavrik
