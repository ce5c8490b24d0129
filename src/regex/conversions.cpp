// Conversions between regular grammars, automata and regular-expression texts on compact
// data (see conversions.hpp for the methods and their invariants).
#include "regex/conversions.hpp"

#include "common/hashing.hpp"

#include <algorithm>
#include <utility>
#include <cstring>
#include <unordered_set>

namespace TAVRIK_NS {
namespace conv {

namespace {

inline uint64_t pair_key(int32_t a, int32_t b) { return ((uint64_t) (uint32_t) a << 32) | (uint32_t) b; }

// Open-addressing map from 64-bit keys (pair keys: never all ones) to 32-bit values, linear
// probing in one flat array: the conversions make one entry per edge, and node-based maps
// would spend most of their time allocating.
class FlatMap {
public:
    explicit FlatMap(size_t expected = 8) {
        size_t cap = 16;
        while (cap < expected * 2) cap <<= 1;
        slots_.assign(cap, {kEmpty, 0});
    }

    const uint32_t *find(uint64_t key) const {
        for (size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) return &slots_[i].value;
            if (slots_[i].key == kEmpty) return nullptr;
        }
    }
    uint32_t *find(uint64_t key) { return const_cast<uint32_t *>(std::as_const(*this).find(key)); }
    bool contains(uint64_t key) const { return find(key) != nullptr; }

    // The value under `key`, inserted as `value` when absent; the flag tells which.
    std::pair<uint32_t *, bool> try_emplace(uint64_t key, uint32_t value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        for (size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) return {&slots_[i].value, false};
            if (slots_[i].key == kEmpty) {
                slots_[i] = {key, value};
                ++size_;
                return {&slots_[i].value, true};
            }
        }
    }
    bool insert(uint64_t key) { return try_emplace(key, 0).second; }

private:
    static constexpr uint64_t kEmpty = ~(uint64_t) 0;
    struct Slot {
        uint64_t key;
        uint32_t value;
    };
    size_t slot(uint64_t k) const {
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return (size_t) k & (slots_.size() - 1);
    }
    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{kEmpty, 0});
        old.swap(slots_);
        size_ = 0;
        for (const Slot &e : old)
            if (e.key != kEmpty) try_emplace(e.key, e.value);
    }
    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// Map from (row, column) pairs of a rows x cols grid to 32-bit values: a dense table when
// the grid is small next to the number of entries expected (the usual regular grammar: few
// terminals), the hash map otherwise, so that its size never grows with the grid alone.
class PairIndex {
public:
    PairIndex(size_t rows, size_t cols, size_t expected) : cols_(cols) {
        if (cols != 0 && rows <= (4 * expected + 1024) / cols) cells_.assign(rows * cols, kEmpty);
        else map_ = FlatMap(expected);
    }
    std::pair<uint32_t *, bool> try_emplace(int32_t row, int32_t col, uint32_t value) {
        if (cells_.empty()) return map_.try_emplace(pair_key(row, col), value);
        uint32_t &cell = cells_[(size_t) row * cols_ + (size_t) col];
        if (cell != kEmpty) return {&cell, false};
        cell = value;
        return {&cell, true};
    }

private:
    static constexpr uint32_t kEmpty = ~(uint32_t) 0;
    size_t cols_;
    std::vector<uint32_t> cells_;
    FlatMap map_{1};
};

// Out-edges of every node in one flat array (compressed rows), built from (from, to) pairs.
struct Rows {
    std::vector<uint32_t> start;  // n + 1 offsets
    std::vector<int32_t> to;
};
template <class F>
Rows rows_of(size_t n, F &&each_edge) {
    Rows r;
    r.start.assign(n + 1, 0);
    each_edge([&](int32_t from, int32_t) { ++r.start[(size_t) from + 1]; });
    for (size_t i = 0; i < n; ++i) r.start[i + 1] += r.start[i];
    r.to.resize(r.start[n]);
    std::vector<uint32_t> fill(r.start.begin(), r.start.end() - 1);
    each_edge([&](int32_t from, int32_t to) { r.to[fill[(size_t) from]++] = to; });
    return r;
}

// `base`, followed by apostrophes until `taken(name)` is false.
template <class Taken>
std::string free_name(std::string base, Taken &&taken) {
    while (taken(base)) base += '\'';
    return base;
}

// ---------------------------------------------------------------------------------------------
// Regular grammar -> NFA. States are created on first use, as the host automaton registers
// them: `pos` maps a construction state (non-terminals 0..n-1, then the construction's own
// state, then temporary states) to its position in the states map.
// ---------------------------------------------------------------------------------------------
class RgBuilder {
public:
    RgBuilder(const RegularGrammar &g, bool right, RgError &err)
        : g_(g), right_(right), err_(err),
          // transitions leave non-terminals and the construction's own state only
          table_index_(g.nonterminals.size() + 1, g.symbols.size(), g.productions.size()), temps_(16),
          eps_pairs_(g.productions.size()) {
        const size_t n = g.nonterminals.size();
        for (size_t i = 0; i < n; ++i) {
            if (!g.nt_has_text[i]) {
                fail(RgError::NonTerminalNoText, -1, (int32_t) i);
                return;
            }
            // a temporary state's name holds a "-": only such names can take it
            if (g.nonterminals[i].find('-') != std::string::npos) dashed_.insert(g.nonterminals[i]);
        }
        names_ = g.nonterminals;
        accept_.assign(n, 0);
        if (!right) accept_[(size_t) g.start] = 1;
        own_ = (int32_t) n;
        names_.push_back(free_name(right ? "final" : "start", [&](const std::string &x) {
            return std::find(g.nonterminals.begin(), g.nonterminals.end(), x) != g.nonterminals.end();
        }));
        accept_.push_back(right ? 1 : 0);
        pos_.assign(names_.size(), -1);
        eps_rank_.assign(names_.size(), -1);
        table_.reserve(g.productions.size());
        order_.reserve(names_.size());
        // The constructor's start state: the start symbol's (right-regular) or the
        // construction's own initial state (left-regular).
        reg(right ? g.start : own_);
    }

    NfaResult run() {
        if (err_.kind != RgError::None) return {};
        for (const RgProduction &p : g_.productions) {
            const RgBody &b = p.body;
            const int32_t a = p.head;
            switch (b.kind) {
            case RgBody::Pair:
                if (right_) add_edge(a, b.sym, b.nt);
                else add_edge(b.nt, b.sym, a);
                break;
            case RgBody::Unit:
                if (right_) add_eps(a, b.nt);
                else add_eps(b.nt, a);
                break;
            case RgBody::Epsilon:
                if (right_) add_eps(a, own_);
                else add_eps(own_, a);
                break;
            case RgBody::Terminal:
                if (right_) add_edge(a, b.sym, own_);
                else add_edge(own_, b.sym, a);
                break;
            }
            if (err_.kind != RgError::None) return {};
        }
        NfaResult r;
        r.names.reserve(order_.size());
        r.accept.reserve(order_.size());
        for (int32_t s : order_) {
            r.names.push_back(std::move(names_[(size_t) s]));  // each state once
            r.accept.push_back((char) accept_[(size_t) s]);
        }
        r.transitions.reserve(table_.size());
        for (const Entry &e : table_)
            if (e.alive) r.transitions.push_back({pos_[(size_t) e.from], e.sym, pos_[(size_t) e.to]});
        // Epsilon moves grouped by the rank of their source's first move (a counting sort:
        // stable, so each source keeps its targets in order of addition).
        std::vector<uint32_t> at(eps_sources_ + 1, 0);
        for (const auto &e : eps_) ++at[(size_t) eps_rank_[(size_t) e.first] + 1];
        for (size_t k = 0; k < eps_sources_; ++k) at[k + 1] += at[k];
        r.epsilons.resize(eps_.size());
        for (const auto &e : eps_)
            r.epsilons[at[(size_t) eps_rank_[(size_t) e.first]]++] = {pos_[(size_t) e.first], pos_[(size_t) e.second]};
        return r;
    }

private:
    struct Entry {
        int32_t from, sym, to;
        bool alive;
    };

    void fail(RgError::Kind k, int32_t sym, int32_t nt) {
        if (err_.kind == RgError::None) err_ = {k, sym, nt};
    }

    void reg(int32_t s) {
        if (pos_[(size_t) s] < 0) {
            pos_[(size_t) s] = (int32_t) order_.size();
            order_.push_back(s);
        }
    }

    // A transition whose pair's table slot `slot` was just claimed (or is redirected).
    void add_transition(uint32_t *slot, int32_t from, int32_t sym, int32_t to) {
        reg(from);
        reg(to);
        *slot = (uint32_t) table_.size();  // a pair's newest entry (a split pair's earlier one is dead)
        table_.push_back({from, sym, to, true});
    }

    void add_eps(int32_t from, int32_t to) {
        reg(from);
        reg(to);
        if (!eps_pairs_.insert(pair_key(from, to))) return;
        int32_t &rank = eps_rank_[(size_t) from];
        if (rank < 0) rank = (int32_t) eps_sources_++;
        eps_.emplace_back(from, to);
    }

    // One transition per (state, symbol): a second target splits the pair through a
    // temporary state that reaches every target of the pair by epsilon moves.
    void add_edge(int32_t source, int32_t sym, int32_t target) {
        auto [slot, fresh] = table_index_.try_emplace(source, sym, 0);
        if (fresh) {
            // (on failure the whole result is dropped, the claimed slot with it)
            if (!g_.in_alphabet[(size_t) sym]) return fail(RgError::NotInAlphabet, sym, -1);
            add_transition(slot, source, sym, target);
            return;
        }
        auto [t, new_temp] = temps_.try_emplace(pair_key(source, sym), 0);
        if (new_temp) {
            if (!g_.sym_has_text[(size_t) sym]) return fail(RgError::SymbolNoText, sym, -1);
            Entry &old = table_[*slot];
            const int32_t old_target = old.to;
            old.alive = false;
            std::string name = free_name(names_[(size_t) source] + "-" + g_.symbols[(size_t) sym],
                                         [&](const std::string &x) { return dashed_.count(x) > 0; });
            dashed_.insert(name);
            const int32_t temp = (int32_t) names_.size();
            names_.push_back(std::move(name));
            accept_.push_back(0);
            pos_.push_back(-1);
            eps_rank_.push_back(-1);
            *t = (uint32_t) temp;
            add_transition(slot, source, sym, temp);
            add_eps(temp, old_target);
        }
        add_eps((int32_t) *t, target);  // `t` stays valid: nothing was inserted into temps_ since
    }

    const RegularGrammar &g_;
    bool right_;
    RgError &err_;
    std::unordered_set<std::string> dashed_;  // names holding a "-": grammar's and temporaries'
    std::vector<std::string> names_;
    std::vector<uint8_t> accept_;
    std::vector<int32_t> pos_, order_;
    int32_t own_ = 0;
    std::vector<Entry> table_;
    PairIndex table_index_;  // (state, symbol) -> index of its entry in table_
    FlatMap temps_;        // (state, symbol) -> its temporary state
    std::vector<std::pair<int32_t, int32_t>> eps_;  // epsilon moves, in order of addition
    std::vector<int32_t> eps_rank_;                 // per state: rank of its first move as a source, or -1
    size_t eps_sources_ = 0;
    FlatMap eps_pairs_;    // (source, target) of every epsilon move
};

}  // namespace

NfaResult build_right_regular(const RegularGrammar &g, RgError &err) {
    RgBuilder b(g, true, err);
    return b.run();
}

NfaResult build_left_regular(const RegularGrammar &g, RgError &err) {
    RgBuilder b(g, false, err);
    return b.run();
}

// ---------------------------------------------------------------------------------------------
// Automaton -> grammar
// ---------------------------------------------------------------------------------------------

void sort_epsilon_targets(CompactAutomaton &a) {
    for (auto &[from, targets] : a.epsilons)
        std::sort(targets.begin(), targets.end(),
                  [&](int32_t x, int32_t y) { return a.names[(size_t) x] < a.names[(size_t) y]; });
}

std::string nonterminal_name(const CompactAutomaton &a, int32_t i) {
    return i == a.start ? std::string("S") : "A" + std::to_string(i);
}

GrammarResult grammar_of(const CompactAutomaton &a) {
    using P = GrammarResult::Prod;
    GrammarResult r;
    size_t eps_count = 0;
    for (auto &e : a.epsilons) eps_count += e.second.size();
    r.productions.reserve(a.transitions.size() + eps_count + a.known);
    for (const auto &e : a.transitions) r.productions.push_back({P::Pair, e.from, e.sym, e.to});
    for (const auto &[from, targets] : a.epsilons)
        for (int32_t t : targets) r.productions.push_back({P::Unit, from, -1, t});
    for (size_t i = 0; i < a.known; ++i)
        if (a.accept[i]) r.productions.push_back({P::Epsilon, (int32_t) i, -1, -1});
    return r;
}

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression: shape tests and normalization
// ---------------------------------------------------------------------------------------------

// Every labelled and epsilon edge of `a`, as f(from, to).
template <class F>
void each_edge(const CompactAutomaton &a, F &&f) {
    for (const auto &e : a.transitions) f(e.from, e.to);
    for (const auto &[from, targets] : a.epsilons)
        for (int32_t t : targets) f(from, t);
}

bool all_reachable(const CompactAutomaton &a) {
    const size_t n = a.names.size();
    Rows out = rows_of(n, [&](auto &&f) { each_edge(a, f); });
    std::vector<uint8_t> seen(n, 0);
    std::vector<int32_t> queue{a.start};
    queue.reserve(n);
    seen[(size_t) a.start] = 1;
    for (size_t head = 0; head < queue.size(); ++head) {
        const size_t x = (size_t) queue[head];
        for (uint32_t k = out.start[x]; k < out.start[x + 1]; ++k) {
            const int32_t t = out.to[k];
            if (!seen[(size_t) t]) {
                seen[(size_t) t] = 1;
                queue.push_back(t);
            }
        }
    }
    return queue.size() >= a.known;
}

int32_t first_unknown(const CompactAutomaton &a) {
    if (a.names.size() == a.known) return -1;
    auto unknown = [&](int32_t x) { return (size_t) x >= a.known; };
    if (unknown(a.start)) return a.start;
    for (const auto &e : a.transitions) {
        if (unknown(e.from)) return e.from;
        if (unknown(e.to)) return e.to;
    }
    for (const auto &[from, targets] : a.epsilons) {
        if (unknown(from)) return from;
        for (int32_t t : targets)
            if (unknown(t)) return t;
    }
    return -1;
}

bool normalized_shape(const CompactAutomaton &a) {
    int32_t final_state = -1;
    bool several = false;
    auto remember = [&](int32_t t) {
        if (final_state < 0) final_state = t;
        else if (final_state != t) several = true;
    };
    for (const auto &e : a.transitions) {
        if (e.to == a.start || a.accept[(size_t) e.from]) return false;
        if (a.accept[(size_t) e.to]) remember(e.to);
    }
    for (const auto &[from, targets] : a.epsilons) {
        if (a.accept[(size_t) from]) return false;
        for (int32_t t : targets) {
            if (t == a.start) return false;
            if (a.accept[(size_t) t]) remember(t);
        }
    }
    return final_state >= 0 && !several;
}

Normalized normalize(const CompactAutomaton &a, NormalizeError &err) {
    Normalized r;
    CompactAutomaton &n = r.aut;
    std::vector<int32_t> finals;
    for (size_t i = 0; i < a.known; ++i)
        if (a.accept[i]) finals.push_back((int32_t) i);
    if (finals.empty()) {
        err = {NormalizeError::NoFinalState, -1};
        return r;
    }
    std::sort(finals.begin(), finals.end(),
              [&](int32_t x, int32_t y) { return a.names[(size_t) x] < a.names[(size_t) y]; });

    // The two new states never take an id of the automaton's own states.
    auto taken = [&](std::string_view x) {
        return std::find(a.names.begin(), a.names.begin() + (ptrdiff_t) a.known, x) !=
               a.names.begin() + (ptrdiff_t) a.known;
    };
    std::string start_name = free_name("normalized-start-" + std::string(a.names[(size_t) a.start]), taken);
    std::string joined;
    for (int32_t f : finals) joined += a.names[(size_t) f];
    std::string final_name = digest_hex(joined);
    for (int k = 1; taken(final_name) || final_name == start_name; ++k)
        final_name = digest_hex(joined + "#" + std::to_string(k));
    n.own.push_back(std::move(start_name));
    n.own.push_back(std::move(final_name));

    n.symbols = a.symbols;
    n.sym_is_text = a.sym_is_text;
    n.in_alphabet = a.in_alphabet;
    // Positions of the copies (by state of `a`), the new start at 0, the new final last.
    std::vector<int32_t> pos(a.known, -1);
    auto add_state = [&](std::string_view name, int32_t origin, bool accept) {
        n.names.push_back(name);
        n.accept.push_back(accept ? 1 : 0);
        r.origin.push_back(origin);
        return (int32_t) n.names.size() - 1;
    };
    auto copy_of = [&](int32_t s) {
        if (pos[(size_t) s] < 0) pos[(size_t) s] = add_state(a.names[(size_t) s], s, false);
        return pos[(size_t) s];
    };
    FlatMap eps_index(a.epsilons.size() + finals.size() + 1);
    auto add_eps = [&](int32_t from, int32_t to) {
        auto [index, fresh] = eps_index.try_emplace((uint64_t) (uint32_t) from, (uint32_t) n.epsilons.size());
        if (fresh) n.epsilons.emplace_back(from, std::vector<int32_t>());
        auto &targets = n.epsilons[*index].second;
        if (std::find(targets.begin(), targets.end(), to) == targets.end()) targets.push_back(to);
    };

    const int32_t new_start = add_state(n.own[0], -1, false);
    n.start = new_start;
    add_eps(new_start, copy_of(a.start));
    for (const auto &e : a.transitions) {
        if (!a.in_alphabet[(size_t) e.sym]) {
            err = {NormalizeError::NotInAlphabet, e.sym};
            return r;
        }
        int32_t from = copy_of(e.from);
        n.transitions.push_back({from, e.sym, copy_of(e.to)});
    }
    for (const auto &[from, targets] : a.epsilons)
        for (int32_t t : targets) {
            int32_t f = copy_of(from);
            add_eps(f, copy_of(t));
        }
    int32_t new_final = -1;
    for (int32_t f : finals) {
        int32_t c = copy_of(f);
        if (new_final < 0) new_final = add_state(n.own[1], -1, true);
        add_eps(c, new_final);
    }
    n.known = n.names.size();
    sort_epsilon_targets(n);
    return r;
}

// ---------------------------------------------------------------------------------------------
// Tokens and initial edge texts
// ---------------------------------------------------------------------------------------------

bool symbol_token(std::string_view symbol, std::string &out) {
    if (symbol.size() != 1) return false;
    const unsigned char c = (unsigned char) symbol[0];
    const bool printable = (c >= 0x20 && c <= 0x7E) || (c >= 0x09 && c <= 0x0D);
    if (!printable) return false;
    static constexpr std::string_view special = "(){}[]-,*+|?^.";
    if (special.find((char) c) != std::string_view::npos) {
        out.assign(1, '\\');
        out += (char) c;
    } else if (c == '\\') {
        // No escape exists for the backslash: every printable character but the backslash
        // (0x20-0x5B, 0x5D-0x7E, tab to carriage return), complemented.
        out = "[^ -\\[\\]-~\t-\r]";
    } else {
        out.assign(1, (char) c);
    }
    return true;
}

Tags initial_tags(const CompactAutomaton &a, int32_t &bad_sym) {
    bad_sym = -1;
    Tags t;
    std::vector<std::string> tokens(a.symbols.size());
    std::vector<uint8_t> known(a.symbols.size(), 0);
    FlatMap index(a.transitions.size());
    for (const auto &e : a.transitions) {
        const size_t s = (size_t) e.sym;
        if (!known[s]) {
            if (!a.sym_is_text[s] || !symbol_token(a.symbols[s], tokens[s])) {
                bad_sym = e.sym;
                return t;
            }
            known[s] = 1;
        }
        auto [at, fresh] = index.try_emplace(pair_key(e.from, e.to), (uint32_t) t.keys.size());
        if (fresh) {
            t.keys.emplace_back(e.from, e.to);
            t.texts.push_back(tokens[s]);
        } else {
            // a second symbol on one edge: the alternation, wrapped at every join
            std::string &text = t.texts[*at];
            text.insert(text.begin(), '(');
            text += '|';
            text += tokens[s];
            text += ')';
        }
    }
    return t;
}

Adjacency adjacency_of(const CompactAutomaton &a) {
    Adjacency r;
    const size_t n = a.names.size();
    r.pred.resize(n);
    r.succ.resize(n);
    std::vector<uint8_t> has_pred(n, 0), has_succ(n, 0);
    FlatMap edges(a.transitions.size() + a.epsilons.size());
    auto touch_succ = [&](int32_t s) {
        if (!has_succ[(size_t) s]) {
            has_succ[(size_t) s] = 1;
            r.succ_keys.push_back(s);
        }
    };
    auto link = [&](int32_t from, int32_t to) {
        touch_succ(from);
        if (!has_pred[(size_t) to]) {
            has_pred[(size_t) to] = 1;
            r.pred_keys.push_back(to);
        }
        if (edges.insert(pair_key(from, to))) {
            r.succ[(size_t) from].push_back(to);
            r.pred[(size_t) to].push_back(from);
        }
    };
    for (const auto &e : a.transitions) link(e.from, e.to);
    for (const auto &[from, targets] : a.epsilons) {
        touch_succ(from);
        for (int32_t t : targets) link(from, t);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The text arena: literals and concatenations of earlier nodes. Node 0 is the empty text.
// ---------------------------------------------------------------------------------------------

struct RegexText::Impl {
    struct Node {
        uint64_t len;
        uint32_t first;  // literal: offset into `lit`; concatenation: offset into `kids`
        uint32_t count;  // concatenation: number of children; literal: unused
        bool literal;
    };
    std::vector<Node> nodes{{0, 0, 0, true}};
    std::vector<uint32_t> kids;
    std::string lit;
    uint32_t root = 0;

    static uint64_t add_len(uint64_t x, uint64_t y) { return x > UINT64_MAX - y ? UINT64_MAX : x + y; }

    uint32_t literal(std::string_view s) {
        if (s.empty()) return 0;
        nodes.push_back({s.size(), (uint32_t) lit.size(), 0, true});
        lit.append(s);
        return (uint32_t) nodes.size() - 1;
    }

    uint32_t cat(std::initializer_list<uint32_t> parts) {
        uint32_t only = 0;
        size_t nonempty = 0;
        uint64_t len = 0;
        for (uint32_t p : parts)
            if (nodes[p].len) {
                only = p;
                ++nonempty;
                len = add_len(len, nodes[p].len);
            }
        if (nonempty <= 1) return only;
        const uint32_t first = (uint32_t) kids.size();
        for (uint32_t p : parts)
            if (nodes[p].len) kids.push_back(p);
        nodes.push_back({len, first, (uint32_t) nonempty, false});
        return (uint32_t) nodes.size() - 1;
    }

    uint64_t len(uint32_t id) const { return nodes[id].len; }

    // Writes node `id` (explicit stack: no recursion however deep the nesting).
    void write(uint32_t id, char *out) const {
        std::vector<uint32_t> stack{id};
        while (!stack.empty()) {
            const Node &node = nodes[stack.back()];
            stack.pop_back();
            if (node.literal) {
                if (node.len) std::memcpy(out, lit.data() + node.first, node.len);
                out += node.len;
            } else {
                for (uint32_t k = node.count; k-- > 0;) stack.push_back(kids[node.first + k]);
            }
        }
    }

    bool equals(uint32_t id, std::string_view s) const {
        if (len(id) != s.size()) return false;
        std::string buf(s.size(), '\0');
        write(id, buf.data());
        return buf == s;
    }
};

RegexText::RegexText() : impl(std::make_unique<Impl>()) {}
RegexText::RegexText(RegexText &&) noexcept = default;
RegexText &RegexText::operator=(RegexText &&) noexcept = default;
RegexText::~RegexText() = default;
uint64_t RegexText::size() const { return impl->len(impl->root); }
void RegexText::write(char *out) const { impl->write(impl->root, out); }
std::string RegexText::str() const {
    std::string s((size_t) size(), '\0');
    write(s.data());
    return s;
}

// ---------------------------------------------------------------------------------------------
// State elimination
// ---------------------------------------------------------------------------------------------

// Adjacency lists of one kind (predecessors or successors) in one pool; a new edge goes to
// the front of its list. The order of a list never matters to the elimination.
struct Links {
    std::vector<int32_t> head, next, node;
    explicit Links(size_t n, size_t edges) : head(n, -1) {
        next.reserve(edges);
        node.reserve(edges);
    }
    void add(int32_t x, int32_t y) {
        node.push_back(y);
        next.push_back(head[(size_t) x]);
        head[(size_t) x] = (int32_t) node.size() - 1;
    }
};

RegexResult eliminate(const CompactAutomaton &a) {
    RegexResult result;
    int32_t bad = -1;
    Tags initial = initial_tags(a, bad);
    if (bad >= 0) {
        result.kind = RegexResult::BadSymbol;
        result.sym = bad;
        return result;
    }
    RegexText::Impl &ar = *result.text.impl;
    const uint32_t LP = ar.literal("("), RP = ar.literal(")"), BAR = ar.literal("|");
    const uint32_t STAR = ar.literal("*"), Q = ar.literal("?");
    const uint32_t RP_STAR = ar.literal(")*"), RP_Q = ar.literal(")?");

    const size_t n = a.names.size();
    size_t edge_count = a.transitions.size();
    for (const auto &e : a.epsilons) edge_count += e.second.size();

    FlatMap tags(edge_count * 2);
    for (size_t i = 0; i < initial.keys.size(); ++i)
        tags.try_emplace(pair_key(initial.keys[i].first, initial.keys[i].second), ar.literal(initial.texts[i]));
    FlatMap epsilon(edge_count);
    for (const auto &[from, targets] : a.epsilons)
        for (int32_t t : targets) epsilon.insert(pair_key(from, t));

    auto tag_of = [&](int32_t x, int32_t y) -> uint32_t {
        const uint32_t *t = tags.find(pair_key(x, y));
        return t ? *t : 0;
    };
    // Optional: a one-character text x gives x?, a longer one (x)?, the empty text stays.
    auto optional = [&](uint32_t x) -> uint32_t {
        if (ar.len(x) == 0) return 0;
        if (ar.len(x) == 1) return ar.cat({x, Q});
        return ar.cat({LP, x, RP_Q});
    };

    // Predecessors and successors: one entry per distinct (from, to) edge.
    Links pred(n, edge_count * 2), succ(n, edge_count * 2);
    FlatMap edges(edge_count * 2);
    auto link = [&](int32_t from, int32_t to) {
        if (edges.insert(pair_key(from, to))) {
            succ.add(from, to);
            pred.add(to, from);
        }
    };
    each_edge(a, link);

    int32_t final_state = -1;
    std::vector<int32_t> order;
    for (size_t i = 0; i < a.known; ++i) {
        if ((int32_t) i == a.start) continue;
        if (a.accept[i]) final_state = (int32_t) i;
        else order.push_back((int32_t) i);
    }

    std::vector<uint8_t> removed(n, 0);
    std::vector<std::pair<int32_t, uint32_t>> exits;
    for (size_t k = order.size(); k-- > 0;) {
        const int32_t c = order[k];
        uint32_t loop = tag_of(c, c);
        if (ar.len(loop) == 1) loop = ar.cat({loop, STAR});
        else if (ar.len(loop) > 1) loop = ar.cat({LP, loop, RP_STAR});

        exits.clear();
        for (int32_t e = succ.head[(size_t) c]; e >= 0; e = succ.next[(size_t) e]) {
            const int32_t s = succ.node[(size_t) e];
            if (s == c || removed[(size_t) s]) continue;
            uint32_t x = tag_of(c, s);
            if (ar.equals(x, "()") || epsilon.contains(pair_key(c, s))) x = optional(x);
            exits.emplace_back(s, x);
        }
        for (int32_t e = pred.head[(size_t) c]; e >= 0; e = pred.next[(size_t) e]) {
            const int32_t p = pred.node[(size_t) e];
            if (p == c || removed[(size_t) p]) continue;
            uint32_t entry = tag_of(p, c);
            if (epsilon.contains(pair_key(p, c)) || ar.equals(entry, "()")) entry = optional(entry);
            for (const auto &[s, x] : exits) {
                const uint32_t path = ar.cat({entry, loop, x});
                auto [t, fresh] = tags.try_emplace(pair_key(p, s), path);
                if (!fresh) {
                    // An empty side is the empty word: the other side made optional (an
                    // alternative may not be empty in the notation).
                    const uint32_t old = *t;
                    const uint32_t joined = ar.len(old) && ar.len(path) ? ar.cat({LP, old, BAR, path, RP})
                                                                       : optional(ar.len(old) ? old : path);
                    *tags.find(pair_key(p, s)) = joined;
                }
                link(p, s);
            }
        }
        removed[(size_t) c] = 1;
    }

    const uint64_t key = pair_key(a.start, final_state);
    const uint32_t *found = final_state < 0 ? nullptr : tags.find(key);
    const bool eps = final_state >= 0 && epsilon.contains(key);
    if (found) {
        uint32_t x = *found;
        // the final pass: an epsilon key is optional, "()?" for the empty text
        if (eps) x = ar.len(x) == 1 ? ar.cat({x, Q}) : ar.cat({LP, x, RP_Q});
        ar.root = x;
    } else if (eps) {
        ar.root = 0;
    } else {
        result.kind = RegexResult::EmptyLanguage;
    }
    return result;
}

}  // namespace conv
}  // namespace tavrik
