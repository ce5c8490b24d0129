#include "lexer/indentation.hpp"

namespace TAVRIK_NS {
namespace indent {

void IndentTracker::start() {
    level_ = 0;
    in_run_ = false;
    units_.clear();
    has_last_ = false;
    last_line_ = 0;
    last_read_ = Pos{};
    out_.clear();
}

Feed IndentTracker::feed(const Tok &t) {
    last_read_ = t.pos;
    if (in_run_) {
        // The unit before this token belongs to the run; the run goes on while units follow.
        units_.push_back(pending_.pos);
        if (t.unit) {
            pending_ = t;
            return Feed::Run;
        }
        end_run(t);
        return Feed::Out;
    }
    units_.clear();
    if (t.blank && t.pos.column > 1) return Feed::DropBlank;
    if (t.unit) {
        if (t.pos.column > 1) return Feed::Drop;
        in_run_ = true;
        pending_ = t;
        return Feed::Run;
    }
    if (has_last_ && last_line_ < t.pos.line) close_levels(0, t.pos);
    out_.push_back(Out{Out::Current, t.pos});
    has_last_ = true;
    last_line_ = t.end_line;
    return Feed::Out;
}

// The run is over; `current` is the token that ended it (or its own last unit, which was
// not counted, when the text ended).
void IndentTracker::end_run(const Tok &current) {
    in_run_ = false;
    int32_t count = (int32_t) units_.size();
    for (; level_ < count; ++level_) out_.push_back(Out{Out::Ident, units_[(size_t) level_]});
    close_levels(count, current.pos);
    out_.push_back(Out{Out::Current, current.pos});
    has_last_ = true;
    last_line_ = current.end_line;
    units_.clear();
}

void IndentTracker::close_levels(int32_t to, Pos at) {
    for (; level_ > to; --level_) out_.push_back(Out{Out::Dedent, at});
}

void IndentTracker::finish() {
    if (in_run_) end_run(pending_);
    close_levels(0, last_read_);
}

bool IndentTracker::pop(Out &out) {
    if (out_.empty()) return false;
    out = out_.front();
    out_.pop_front();
    return true;
}

}  // namespace indent
}  // namespace TAVRIK_NS
