// The rule-based lexers: `Lexer` (token patterns as regular-expression texts, lexical rules
// per token type, collected lexical errors, an end-of-input token) and `IdentedLexer` (IDENT
// and DEDENT tokens from leading indentation units, a text sanitize function).
//
// Both extend the lexer core (`Dumarel`): a pattern is compiled by the regular-language
// engine, the token type is written into its accepting states and the automaton is
// registered with the core. The core's scan step makes every token; `Lexer` skips what the
// ignore automaton accepts in full (`move_next`) and runs the rules of the token's type
// (`current`). A token stream (`TokenStream`, behind the `tokens` generators) drives these
// two operations and appends the end-of-input token; for an `IdentedLexer` it also hands
// every token to an `indent::IndentTracker`, which decides on plain positions.
//
// Per token, the host sees only what it observes: the symbol function's call and the
// `Token` (both made by the core), a rule's `check` for types that have rules, and an error
// for an invalid token. What a token's type means to the lexer (its rules, whether it is the
// invalid type) is looked up once per type object and kept in a small identity cache.
//
// Host code runs from inside these operations (the symbol function, rules, overrides of
// `initialize`, the sanitize function, equality of token types); no pointer into a
// container that host code can change is kept across those calls.
#pragma once

#include "lexer/dumarel.hpp"
#include "lexer/indentation.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace TAVRIK_NS {

struct Lexer : Dumarel {
    // The rules of each registered token type, in registration order, each rule once (by
    // identity). `rule_index` maps a type to its position in `rules` (host equality).
    struct RuleSet {
        nb::object type;
        std::vector<nb::object> rules;
    };
    std::vector<RuleSet> rules;
    nb::dict rule_index;
    nb::object errors;             // set of LexicalError
    nb::object eof = nb::none();   // the end-of-input Token, or None

    // What a token's type means to the lexer, found once per type object (identity cache).
    struct TypeFacts {
        int32_t rules = -1;    // index into `rules`; -1: the type has no rules
        bool invalid = false;  // equal to the lexer's INVALID_TOKEN
        bool unit = false;     // IdentedLexer: equal to the indentation unit's type
    };
    struct TypeInfo {
        nb::object type;
        TypeFacts facts;
    };
    std::vector<TypeInfo> type_cache;

    // The constructor's checks after argument binding (`ignore_pattern` an exact text): the
    // pattern is compiled first, then the core's checks of the symbol function run. Runs
    // host code.
    static DumarelArgs check_rule_args(nb::handle symbol_function, nb::handle ignore_pattern, bool check_annotation);
    void init_rule_lexer(DumarelArgs &&args);

    // Host-visible virtual operations (host overrides are reached through the module's
    // bindings and `lexer_add_token_regex`). All run host code: hashing and equality of
    // the token type, the membership test against the enumeration.
    virtual void add_rule(nb::handle type, nb::handle rule);
    virtual void clear_errors();
    // Compiles `re` with the engine's shared tools, writes `type` into the accepting
    // states and registers the automaton with the core.
    virtual void add_token_regex(int32_t priority, nb::handle type, nb::handle re);
    virtual void set_eof_token(nb::handle symbol, nb::handle type);

    // The core's operations overridden: skip ignored lexemes (runs the symbol function);
    // run the rules of the token's type (runs their `check`).
    bool move_next() override;
    nb::object current() override;
    // `current` telling whether it recorded a new "Invalid token" error for the token
    // (one equal to it was not in the set before).
    nb::object current_recording(bool &new_invalid_error);

    // The facts about a token type (may run host equality and hashing on a cache miss).
    TypeFacts type_facts(nb::handle type);
    virtual bool unit_type_equals(nb::handle type);
    void invalidate_type_cache() { type_cache.clear(); }
    // The membership test of `set_eof_token` and `set_ident` (prefix: the message start).
    void check_member(nb::handle type, const char *prefix);

    void gc_visit(const std::function<void(nb::handle)> &f) override;
    void gc_clear() override;
};

struct IdentedLexer : Lexer {
    // The indentation level, shared by the lexer's streams; each stream starts it at 0.
    int32_t last_ident_value = 0;
    nb::object ident_type = nb::none();
    nb::object indent_symbol = nb::none();
    nb::object dedent_symbol = nb::none();
    nb::object sanitaze_function = nb::none();

    // The core's load_text, then the sanitize function (host code) on the text.
    void load_text(nb::handle text) override;
    bool unit_type_equals(nb::handle type) override;  // host equality
    virtual void set_ident(nb::handle type);
    virtual void set_indent_symbol(nb::handle symbol);
    virtual void set_dedent_symbol(nb::handle symbol);
    virtual void set_text_sanitize_function(nb::handle function);

    void gc_visit(const std::function<void(nb::handle)> &f) override;
    void gc_clear() override;
};

// One `tokens` stream of a lexer: a resumable step that hands out the next token or ends.
// The stream holds its lexer; its own state (position of the last token, the indentation
// tracker) begins afresh with each stream.
struct TokenStream {
    nb::object lexer;
    bool idented = false;
    enum class Phase : uint8_t { Start, Scanning, Ended, Done } phase = Phase::Start;
    bool resumed_after_token = false;  // the last token handed out came from the text
    int64_t line = 1, column = 1;
    nb::object held = nb::none();      // IdentedLexer: the token waiting behind its outputs
    indent::IndentTracker tracker;

    // The next token, or a null object when the stream is finished. Runs host code.
    nb::object next();

    template <class F>
    void gc_visit(F &&f) { f(lexer); f(held); }
    void gc_clear() {
        lexer = nb::none();
        held = nb::none();
        phase = Phase::Done;
    }
};

// Dispatchers: exact library classes run the C++ operation, host subclasses reach their
// overrides (run host code).
void lexer_add_token_regex(nb::handle lexer, nb::handle priority, nb::handle type, nb::handle re);

// The C++ object of a rule-based lexer (its class and its C++ object tested), else TypeError.
Lexer &as_rule_lexer(nb::handle lexer);
IdentedLexer &as_idented_lexer(nb::handle lexer);

struct RuleLexerHandles {
    PyObject *lexer_type = nullptr;
    PyObject *idented_type = nullptr;
    PyObject *stream_type = nullptr;
    PyObject *invalid_message = nullptr;  // "Invalid token"
};
RuleLexerHandles &rule_lexer_handles();

}  // namespace TAVRIK_NS
