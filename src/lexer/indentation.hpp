// Indentation levels of a token stream, decided on plain positions.
//
// The indentation-aware lexer feeds every token its scan hands out (after the ignore
// pattern) to an `IndentTracker`, classified by the caller: whether it is a unit token
// (its type is the indentation unit's), whether it is blank (whitespace only, and not
// exactly one newline), its line and column, and the line its last character stands on
// (later than its own line only for a token that spans lines, such as a string or a
// comment that takes newlines). The tracker answers what the stream does
// with it: drop it, hold it while a run of unit tokens at column 1 is being counted, or
// queue outputs: generated IDENT/DEDENT tokens at given positions and then the token itself.
//
// Method. A line's indentation is the number of unit tokens in the run that starts at its
// column 1; the run ends at the first token that is not a unit (or at the end of the
// text, when its last unit is handed out as an ordinary token). The end of a run moves the
// level to the run's length: one IDENT per level gained, at the unit that opens it, or
// one DEDENT per level lost, at the token after the run. A token that is not a unit and
// stands on a later line than the line on which the last token handed out ends closes
// every open level before it; the end of the text closes them at the position of the last
// token read. Measuring from where the last token ends, not from where it begins, keeps a
// token that follows a multi-line token on the line where that one ends from counting as
// the start of a line.
//
// Invariant: `level()` is the number of IDENT outputs queued minus the DEDENT outputs
// since `start`, never negative; after `finish` it is 0.
#pragma once

#include "common/ns.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace TAVRIK_NS {
namespace indent {

struct Pos {
    int32_t line = 1;
    int32_t column = 1;
};

// A token as the tracker sees it.
struct Tok {
    bool unit = false;   // of the indentation unit's type
    bool blank = false;  // whitespace only and not exactly "\n"
    Pos pos;
    // The line of its last character: `pos.line` plus the newlines it holds before its
    // last character (a newline that ends the token stands on the token's last line).
    int32_t end_line = 1;
};

enum class Feed {
    Drop,       // a unit token that does not start a line: nothing is handed out
    DropBlank,  // a blank token inside a line: nothing is handed out
    Run,        // a run of units is being counted: read the next token
    Out,        // outputs are queued; the last one is the token just fed
};

struct Out {
    enum Kind : uint8_t { Ident, Dedent, Current } kind;
    Pos pos;  // for IDENT and DEDENT
};

class IndentTracker {
public:
    // A new stream: level 0, no token handed out yet, position (1, 1).
    void start();
    // The next token of the text (see Feed). Outputs queued by an earlier call must have
    // been taken first.
    Feed feed(const Tok &t);
    // The text is used up: a pending run ends (its last unit is handed out as an ordinary
    // token) and every open level is closed.
    void finish();
    // Takes the next queued output.
    bool pop(Out &out);

    int32_t level() const { return level_; }
    // The level lives with the lexer and is shared by its streams: the caller hands it in
    // before feeding and takes it back after (a negative level counts as 0).
    void set_level(int32_t level) { level_ = level < 0 ? 0 : level; }
    // Position of the last token fed, dropped ones included ((1, 1) before the first).
    Pos last_read() const { return last_read_; }

private:
    void end_run(const Tok &current);
    void close_levels(int32_t to, Pos at);

    int32_t level_ = 0;
    bool in_run_ = false;
    std::vector<Pos> units_;  // counted units of the current run, in text order
    Tok pending_;             // the run's latest unit, counted once a token follows it
    bool has_last_ = false;   // a token of the text was handed out
    int32_t last_line_ = 0;   // the line on which it ends
    Pos last_read_;
    std::deque<Out> out_;
};

}  // namespace indent
}  // namespace TAVRIK_NS
