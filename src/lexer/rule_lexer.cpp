#include "lexer/rule_lexer.hpp"

#include "analysis/error.hpp"
#include "analysis/lexical_rule.hpp"
#include "automaton/combination.hpp"
#include "common/ast.hpp"
#include "common/symbol.hpp"
#include "lexer/pattern_compiler.hpp"

#include <string>

namespace TAVRIK_NS {

RuleLexerHandles &rule_lexer_handles() {
    static RuleLexerHandles h;
    return h;
}

// The C++ object is tested too. Every constructor that can run on a rule lexer's instance
// (its own, the lexer core's) builds the C++ object of the instance's library class, so the
// test fails only if that rule is broken, and then refuses rather than misreads the object.
Lexer &as_rule_lexer(nb::handle lexer) {
    auto *tp = (PyTypeObject *) rule_lexer_handles().lexer_type;
    if (!PyObject_TypeCheck(lexer.ptr(), tp)) raise_cannot_convert(lexer, tp);
    Lexer *lx = dynamic_cast<Lexer *>(ptr<Dumarel>(lexer));
    if (!lx) raise_type(pytype_name(lexer) + " object was not initialized as a Lexer");
    return *lx;
}

IdentedLexer &as_idented_lexer(nb::handle lexer) {
    auto *tp = (PyTypeObject *) rule_lexer_handles().idented_type;
    if (!PyObject_TypeCheck(lexer.ptr(), tp)) raise_cannot_convert(lexer, tp);
    IdentedLexer *lx = dynamic_cast<IdentedLexer *>(ptr<Dumarel>(lexer));
    if (!lx) raise_type(pytype_name(lexer) + " object was not initialized as an IdentedLexer");
    return *lx;
}

namespace {

// Texts the lexers hand out or compare with, made once for the process.
nb::handle ident_text() {
    static PyObject *s = interned("IDENT");
    return s;
}
nb::handle dedent_text() {
    static PyObject *s = interned("DEDENT");
    return s;
}

// Raises ValueError "invalid regex provided" as a `raise` inside the handler of `first`
// would: `first` becomes the new exception's context.
[[noreturn]] void raise_invalid_regex(nb::python_error &first) {
    first.restore();
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb) PyException_SetTraceback(v, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_ValueError, "invalid regex provided");
    PyObject *t2, *v2, *tb2;
    PyErr_Fetch(&t2, &v2, &tb2);
    PyErr_NormalizeException(&t2, &v2, &tb2);
    PyException_SetContext(v2, v);  // steals the reference to v
    PyErr_Restore(t2, v2, tb2);
    throw nb::python_error();
}

// Whitespace only (as the host's str.strip() sees it) and not exactly one newline.
bool is_blank(nb::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    if (n == 1 && PyUnicode_READ(kind, data, 0) == '\n') return false;
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i))) return false;
    return true;
}

// The line of a token's last character, as the scan counts lines: `line` plus the newlines
// of its text before its last character.
int32_t last_line_of(nb::handle text, int32_t line) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) return line;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    int64_t last = line;
    for (Py_ssize_t i = 0; i + 1 < n; ++i)
        if (PyUnicode_READ(kind, data, i) == '\n') ++last;
    return last > INT32_MAX ? INT32_MAX : (int32_t) last;
}

nb::object errors_set(Lexer &lx) {
    if (!PySet_CheckExact(lx.errors.ptr())) lx.errors = nb::steal(PySet_New(nullptr));
    if (!lx.errors.ptr()) raise_current();
    return lx.errors;
}

void set_add(nb::handle set, nb::handle item) {
    if (PySet_Add(set.ptr(), item.ptr()) < 0) raise_current();
}

}  // namespace

// ----- Lexer ----------------------------------------------------------------------------------

DumarelArgs Lexer::check_rule_args(nb::handle symbol_function, nb::handle ignore_pattern, bool check_annotation) {
    nb::object ignore_dfa;
    try {
        ignore_dfa = compile_pattern(ignore_pattern);
    } catch (nb::python_error &e) {
        if (e.matches(pattern_compiler().parsing_exception)) throw;
        if (e.matches(PyExc_ValueError)) raise_invalid_regex(e);
        throw;
    }
    DumarelArgs args = check_args(symbol_function, ignore_dfa, check_annotation);
    args.ignore_private = true;  // host code gets it only through `_ignore`
    return args;
}

void Lexer::init_rule_lexer(DumarelArgs &&args) {
    init(std::move(args));
    errors = nb::steal(PySet_New(nullptr));
    if (!errors.ptr()) raise_current();
    eof = nb::none();
}

void Lexer::add_token_regex(int32_t priority, nb::handle type, nb::handle re) {
    nb::object automaton = compile_pattern(re);
    nb::object held_type = nb::borrow(type);
    // the token type in every accepting state (the compiled automaton stays held natively)
    set_accepting_values(automaton, held_type);
    add_token(priority, held_type, automaton);
    PyObject *found = PyDict_GetItemWithError(rule_index.ptr(), held_type.ptr());
    if (!found) {
        if (PyErr_Occurred()) raise_current();
        // The entry is placed before the index is stored: hashing the type while it is
        // stored runs host code, which may register further types behind it.
        size_t at = rules.size();
        rules.push_back(RuleSet{held_type, {}});
        invalidate_type_cache();
        nb::object index = nb::int_((Py_ssize_t) at);
        if (PyDict_SetItem(rule_index.ptr(), held_type.ptr(), index.ptr()) < 0) {
            if (rules.size() == at + 1) rules.pop_back();
            raise_current();
        }
    }
}

void Lexer::add_rule(nb::handle type, nb::handle rule) {
    PyObject *found = PyDict_GetItemWithError(rule_index.ptr(), type.ptr());
    if (!found) {
        if (PyErr_Occurred()) raise_current();
        raise_obj(PyExc_KeyError, type);
    }
    Py_ssize_t i = PyLong_AsSsize_t(found);
    if (i < 0 || (size_t) i >= rules.size()) raise(PyExc_SystemError, "rule index out of range");
    for (auto &r : rules[(size_t) i].rules)
        if (r.ptr() == rule.ptr()) return;
    rules[(size_t) i].rules.push_back(nb::borrow(rule));
}

void Lexer::clear_errors() {
    if (PySet_CheckExact(errors.ptr()) && PySet_Clear(errors.ptr()) < 0) raise_current();
}

void Lexer::check_member(nb::handle type, const char *prefix) {
    // Without the annotation check the lexer knows no enumeration: any token-type member.
    nb::handle enumeration = enum_type.is_none() ? token_type_base() : nb::handle(enum_type);
    // The enumeration printed by its str(), where the lexer core's own message formats it
    // (printed_class): the two differ only for a metaclass whose __format__ is its own.
    if (!is_instance_of(type, enumeration)) raise_value(prefix + str_of(enumeration));
}

void Lexer::set_eof_token(nb::handle symbol, nb::handle type) {
    check_member(type, "type_ must be a member of ");
    std::optional<std::string_view> text;
    text = utf8(symbol);
    nb::object terminal = make_symbol(Symbol(text, true, false));
    eof = make_token(symbol, type, terminal, 0, 0);
}

// The core's step in its stream mode: a lexeme that the ignore automaton accepts in full
// gets no Token object (the symbol function still runs for it), since it is dropped here.
bool Lexer::move_next() {
    for (;;) {
        bool skipped = false;
        if (!step(true, skipped)) return false;
        if (!skipped) return true;  // the core tested the ignore automaton after the symbol function
    }
}

Lexer::TypeFacts Lexer::type_facts(nb::handle type) {
    for (auto &info : type_cache)
        if (info.type.ptr() == type.ptr()) return info.facts;
    TypeInfo info;
    info.type = nb::borrow(type);
    PyObject *found = PyDict_GetItemWithError(rule_index.ptr(), type.ptr());
    if (!found && PyErr_Occurred()) raise_current();
    info.facts.rules = found ? (int32_t) PyLong_AsLong(found) : -1;
    if (enum_type.is_none()) {
        info.facts.invalid = equal(type, invalid_text());
    } else {
        nb::object member = nb::steal(PyObject_GetAttrString(enum_type.ptr(), "INVALID_TOKEN"));
        if (!member.ptr()) raise_current();
        info.facts.invalid = equal(type, member);
    }
    info.facts.unit = unit_type_equals(type);
    // Host code ran above (equality, hashing): the cache may have changed meanwhile.
    if (type_cache.size() >= 64) type_cache.clear();
    type_cache.push_back(info);
    return info.facts;
}

nb::object Lexer::current_recording(bool &new_invalid_error) {
    new_invalid_error = false;
    nb::object token = current_token;
    if (!PyObject_TypeCheck(token.ptr(), bound_type<Token>())) return token;
    nb::object type = ptr<Token>(token)->type;
    TypeFacts facts = type_facts(type);
    if (facts.rules >= 0) {
        // Rules may register further rules while they run: the list is read by index.
        for (size_t i = 0; (size_t) facts.rules < rules.size() && i < rules[(size_t) facts.rules].rules.size(); ++i) {
            nb::object rule = rules[(size_t) facts.rules].rules[i];
            nb::object error = lexical_rule_check(rule, token);
            if (!error.is_none()) set_add(errors_set(*this), error);
        }
    }
    if (facts.invalid) {
        Token *t = ptr<Token>(token);
        nb::object error = make_lexical_error(rule_lexer_handles().invalid_message, t->line, t->column);
        nb::object set = errors_set(*this);
        int present = PySet_Contains(set.ptr(), error.ptr());
        if (present < 0) raise_current();
        set_add(set, error);
        new_invalid_error = !present;
    }
    return token;
}

nb::object Lexer::current() {
    bool ignored;
    return current_recording(ignored);
}

void Lexer::gc_visit(const std::function<void(nb::handle)> &f) {
    Dumarel::gc_visit(f);
    for (auto &r : rules) {
        f(r.type);
        for (auto &x : r.rules) f(x);
    }
    f(rule_index);
    f(errors);
    f(eof);
    for (auto &c : type_cache) f(c.type);
}

void Lexer::gc_clear() {
    std::vector<RuleSet> old_rules;
    std::swap(old_rules, rules);
    std::vector<TypeInfo> old_cache;
    std::swap(old_cache, type_cache);
    nb::object old_index = std::exchange(rule_index, nb::dict());
    nb::object old_errors = std::exchange(errors, nb::none());
    nb::object old_eof = std::exchange(eof, nb::none());
    Dumarel::gc_clear();
}

// ----- IdentedLexer ---------------------------------------------------------------------------

bool Lexer::unit_type_equals(nb::handle) { return false; }

bool IdentedLexer::unit_type_equals(nb::handle type) {
    if (ident_type.is_none()) return false;
    nb::object unit = ident_type;
    return equal(type, unit);
}

void IdentedLexer::load_text(nb::handle t) {
    Dumarel::load_text(t);
    nb::object function = sanitaze_function;
    if (!truthy(function)) return;
    PyObject *r = PyObject_CallOneArg(function.ptr(), t.ptr());
    if (!r) raise_current();
    nb::object result = nb::steal(r);
    if (!result.is_none() && !PyUnicode_CheckExact(result.ptr())) raise_expected("str", result);
    if (!result.is_none() && PyUnicode_GET_LENGTH(result.ptr()) >= INT32_MAX)
        raise(PyExc_OverflowError, "text too long to scan");
    // Stored in place of the text just loaded; the scan position stays at its start.
    text = result;
}

void IdentedLexer::set_ident(nb::handle type) {
    check_member(type, "ident_type must be a member of ");
    ident_type = nb::borrow(type);
    invalidate_type_cache();
}

void IdentedLexer::set_indent_symbol(nb::handle symbol) { indent_symbol = nb::borrow(symbol); }
void IdentedLexer::set_dedent_symbol(nb::handle symbol) { dedent_symbol = nb::borrow(symbol); }
void IdentedLexer::set_text_sanitize_function(nb::handle function) { sanitaze_function = nb::borrow(function); }

void IdentedLexer::gc_visit(const std::function<void(nb::handle)> &f) {
    Lexer::gc_visit(f);
    f(ident_type);
    f(indent_symbol);
    f(dedent_symbol);
    f(sanitaze_function);
}

void IdentedLexer::gc_clear() {
    nb::object a = std::exchange(ident_type, nb::none());
    nb::object b = std::exchange(indent_symbol, nb::none());
    nb::object c = std::exchange(dedent_symbol, nb::none());
    nb::object d = std::exchange(sanitaze_function, nb::none());
    Lexer::gc_clear();
}

// ----- token streams --------------------------------------------------------------------------

void lexer_add_token_regex(nb::handle lexer, nb::handle priority, nb::handle type, nb::handle re) {
    if (is_bound_class(Py_TYPE(lexer.ptr()))) {
        int32_t p = to_int32(priority, "priority");
        check_str(re, "re");
        as_rule_lexer(lexer).add_token_regex(p, type, re);
        return;
    }
    as_rule_lexer(lexer);
    call_method(lexer, interned("add_token_regex"), {priority.ptr(), type.ptr(), re.ptr()});
}

namespace {

// The end-of-input token at (line, column + 1), or a null object when none is set.
nb::object place_eof(Lexer &lx, int64_t line, int64_t column) {
    nb::object eof = lx.eof;
    if (!PyObject_TypeCheck(eof.ptr(), bound_type<Token>())) return nb::object();
    Token *t = ptr<Token>(eof);
    t->line = position_field(line);
    t->column = position_field(column + 1);
    return eof;
}

}  // namespace

// The lexer of a stream: its type was tested when the stream was opened, and an instance's
// class can only change to one of the same layout, so only its state is tested here.
static Lexer &lexer_of(nb::handle lexer) { return *ptr<Lexer>(lexer); }

nb::object TokenStream::next() {
    nb::object keep = lexer;
    if (phase == Phase::Done || !keep.is_valid() || keep.is_none()) return nb::object();
    // A symbol function or rule may advance another stream: the C stack is checked when a
    // stream is entered from inside another one's step, which keeps the check off the
    // per-token path of a stream read on its own.
    static int nesting = 0;
    if (nesting > 0) check_c_stack();
    struct Nest {
        Nest() { ++nesting; }
        ~Nest() { --nesting; }
    } nest;
    try {
        if (phase == Phase::Start) {
            phase = Phase::Scanning;
            line = column = 1;
            if (idented) {
                tracker.start();
                static_cast<IdentedLexer &>(lexer_of(keep)).last_ident_value = 0;
            }
            dumarel_initialize(keep);
        }
        if (!idented) {
            if (phase == Phase::Scanning) {
                Lexer &lx = lexer_of(keep);
                if (resumed_after_token) {
                    resumed_after_token = false;
                    nb::object last = lx.current_token;
                    if (PyObject_TypeCheck(last.ptr(), bound_type<Token>())) {
                        line = ptr<Token>(last)->line;
                        column = ptr<Token>(last)->column;
                    }
                }
                if (lx.move_next()) {
                    resumed_after_token = true;
                    return lexer_of(keep).current();
                }
                phase = Phase::Ended;
            }
            phase = Phase::Done;
            return place_eof(lexer_of(keep), line, column);
        }
        // IdentedLexer: tokens go through the indentation tracker.
        for (;;) {
            indent::Out out;
            if (tracker.pop(out)) {
                IdentedLexer &lx = static_cast<IdentedLexer &>(lexer_of(keep));
                if (out.kind == indent::Out::Current) return held;
                bool ident = out.kind == indent::Out::Ident;
                nb::object symbol = ident ? lx.indent_symbol : lx.dedent_symbol;
                return make_token(ident ? ident_text() : dedent_text(), lx.ident_type, symbol, out.pos.line,
                                 out.pos.column);
            }
            if (phase == Phase::Ended) break;
            Lexer &lx = lexer_of(keep);
            if (!lx.move_next()) {
                IdentedLexer &il = static_cast<IdentedLexer &>(lexer_of(keep));
                tracker.set_level(il.last_ident_value);
                tracker.finish();
                il.last_ident_value = tracker.level();
                phase = Phase::Ended;
                continue;
            }
            bool new_invalid_error = false;
            nb::object token = lexer_of(keep).current_recording(new_invalid_error);
            if (!PyObject_TypeCheck(token.ptr(), bound_type<Token>())) raise_cannot_convert(token, bound_type<Token>());
            Token *t = ptr<Token>(token);
            indent::Tok tok;
            tok.pos = indent::Pos{t->line, t->column};
            tok.blank = is_blank(t->text);
            tok.end_line = last_line_of(t->text, t->line);
            nb::object type = t->type;
            Lexer::TypeFacts facts = lexer_of(keep).type_facts(type);
            tok.unit = facts.unit;
            IdentedLexer &il = static_cast<IdentedLexer &>(lexer_of(keep));
            tracker.set_level(il.last_ident_value);
            indent::Feed f = tracker.feed(tok);
            il.last_ident_value = tracker.level();
            if (f == indent::Feed::DropBlank) {
                // Only the error this token added goes: an equal one recorded before stays.
                if (facts.invalid && new_invalid_error) {
                    nb::object error =
                        make_lexical_error(rule_lexer_handles().invalid_message, tok.pos.line, tok.pos.column);
                    Lexer &l = lexer_of(keep);
                    if (PySet_CheckExact(l.errors.ptr()) && PySet_Discard(l.errors.ptr(), error.ptr()) < 0)
                        raise_current();
                }
                continue;
            }
            if (f == indent::Feed::Drop) continue;
            held = token;
        }
        phase = Phase::Done;
        held = nb::none();
        indent::Pos last = tracker.last_read();
        return place_eof(lexer_of(keep), last.line, last.column);
    } catch (...) {
        phase = Phase::Done;
        held = nb::none();
        throw;
    }
}

}  // namespace TAVRIK_NS
