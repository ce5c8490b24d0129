// Conversions between regular grammars, automata and regular-expression texts on the native
// graph (see conversions.hpp for the methods and their invariants).
#include "regex/conversions.hpp"

#include "common/hashing.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_set>
#include <utility>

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

// Compressed rows (offsets `off`, n + 1 of them) of the pairs (row, value) in `items`, each
// row keeping the order of `items`: `out[off[r]..off[r+1])`.
template <class T, class Row, class Value>
void fill_rows(size_t n, const std::vector<T> &items, Row &&row, Value &&value, std::vector<int32_t> &off,
               std::vector<int32_t> &out) {
    off.assign(n + 1, 0);
    for (const T &x : items) ++off[(size_t) row(x) + 1];
    for (size_t i = 0; i < n; ++i) off[i + 1] += off[i];
    out.resize(items.size());
    std::vector<int32_t> fill(off.begin(), off.end() - 1);
    for (const T &x : items) out[(size_t) fill[(size_t) row(x)]++] = value(x);
}

// Every labelled and epsilon edge of `a` (labelled ones in table order, then epsilon ones by
// source in the epsilon map's order), as f(from, to). Dangling epsilon sources have no row.
template <class F>
void each_edge(const Source &a, F &&f) {
    const fa::Graph &g = a.graph;
    for (const fa::Edge &e : a.table) f(e[0], e[2]);
    for (int32_t s : a.eps_order) {
        if (s < 0) continue;
        for (int32_t j = g.eoff[(size_t) s]; j < g.eoff[(size_t) s + 1]; ++j) f(s, g.eps[(size_t) j]);
    }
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
          table_index_(g.nonterminals.size() + 1, g.symbols.size(), g.productions.size()), temps_(16) {
        const size_t n = g.nonterminals.size();
        for (size_t i = 0; i < n; ++i) {
            if (!g.nt_has_text[i]) {
                fail(RgError::NonTerminalNoText, -1, (int32_t) i);
                return;
            }
            // a temporary state's name holds a "-": only such names can take it
            if (g.nonterminals[i].find('-') != std::string_view::npos) dashed_.insert(g.nonterminals[i]);
        }
        // Without a "-" in the grammar's names and symbols, the temporary states' names (a
        // source's name, "-", a symbol) are all different, and none is the grammar's.
        dashes_ = !dashed_.empty();
        for (size_t x = 0; x < g.symbols.size() && !dashes_; ++x)
            dashes_ = g.symbols[x].find('-') != std::string_view::npos;
        names_.reserve(n + 1);
        names_.assign(g.nonterminals.begin(), g.nonterminals.end());
        accept_.assign(n, 0);
        if (!right) accept_[(size_t) g.start] = 1;
        own_ = (int32_t) n;
        own_names_.push_back(free_name(right ? "final" : "start", [&](const std::string &x) {
            return std::find(g.nonterminals.begin(), g.nonterminals.end(), x) != g.nonterminals.end();
        }));
        names_.push_back(own_names_.back());
        accept_.push_back(right ? 1 : 0);
        pos_.assign(names_.size(), -1);
        order_.resize(names_.size());
        // The constructor's start state: the start symbol's (right-regular) or the
        // construction's own initial state (left-regular).
        reg(right ? g.start : own_);
    }

    Nfa run() {
        if (err_.kind != RgError::None) return {};
        table_.reserve(g_.productions.size());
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
        Nfa r;
        fa::Graph &graph = r.graph;
        const size_t n = (size_t) registered_;
        size_t text = 0;
        for (size_t i = 0; i < n; ++i) text += names_[(size_t) order_[i]].size();
        r.names.resize(text);
        r.name_end.resize(n);
        graph.accept.resize(n);
        for (size_t i = 0, at = 0; i < n; ++i) {
            const int32_t s = order_[i];
            const std::string_view name = names_[(size_t) s];
            if (!name.empty()) std::memcpy(r.names.data() + at, name.data(), name.size());
            at += name.size();
            r.name_end[i] = (uint32_t) at;
            graph.accept[i] = (char) accept_[(size_t) s];
        }
        graph.start = 0;
        graph.nsyms = g_.nsyms;
        // The live entries (one per state and symbol: a split pair's earlier entry is dead)
        // in rows by their source, each row then put in symbol order (rows are short).
        size_t live = 0;
        for (const Entry &e : table_) live += e.alive;
        graph.off.assign(n + 1, 0);
        for (const Entry &e : table_)
            if (e.alive) ++graph.off[(size_t) pos_[(size_t) e.from] + 1];
        for (size_t i = 0; i < n; ++i) graph.off[i + 1] += graph.off[i];
        graph.esym.resize(live);
        graph.etgt.resize(live);
        std::vector<int32_t> fill(graph.off.begin(), graph.off.end() - 1);
        for (const Entry &e : table_) {
            if (!e.alive) continue;
            size_t j = (size_t) fill[(size_t) pos_[(size_t) e.from]]++;
            const int32_t x = g_.position[(size_t) e.sym], t = pos_[(size_t) e.to];
            for (; j > (size_t) graph.off[(size_t) pos_[(size_t) e.from]] && graph.esym[j - 1] > x; --j) {
                graph.esym[j] = graph.esym[j - 1];
                graph.etgt[j] = graph.etgt[j - 1];
            }
            graph.esym[j] = x;
            graph.etgt[j] = t;
        }
        // epsilon moves by source, each once, in order of addition
        fill_rows(n, eps_, [&](const auto &e) { return pos_[(size_t) e.first]; },
                  [&](const auto &e) { return pos_[(size_t) e.second]; }, graph.eoff, graph.eps);
        std::vector<int32_t> seen(n, -1);
        size_t w = 0;
        for (size_t i = 0; i < n; ++i) {
            const int32_t b = graph.eoff[i], e = graph.eoff[i + 1];
            graph.eoff[i] = (int32_t) w;
            for (int32_t j = b; j < e; ++j) {
                const int32_t t = graph.eps[(size_t) j];
                if (seen[(size_t) t] == (int32_t) i) continue;
                seen[(size_t) t] = (int32_t) i;
                graph.eps[w++] = t;
            }
        }
        graph.eoff[n] = (int32_t) w;
        graph.eps.resize(w);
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
            pos_[(size_t) s] = registered_;
            order_[(size_t) registered_++] = s;
        }
    }

    // A transition whose pair's table slot `slot` was just claimed (or is redirected).
    void add_transition(uint32_t *slot, int32_t from, int32_t sym, int32_t to) {
        reg(from);
        reg(to);
        *slot = (uint32_t) table_.size();  // a pair's newest entry (a split pair's earlier one is dead)
        table_.push_back({from, sym, to, true});
    }

    // (a move added twice is kept once when the rows are made)
    void add_eps(int32_t from, int32_t to) {
        reg(from);
        reg(to);
        eps_.emplace_back(from, to);
    }

    // One transition per (state, symbol): a second target splits the pair through a
    // temporary state that reaches every target of the pair by epsilon moves.
    void add_edge(int32_t source, int32_t sym, int32_t target) {
        auto [slot, fresh] = table_index_.try_emplace(source, sym, 0);
        if (fresh) {
            // (on failure the whole result is dropped, the claimed slot with it)
            if (g_.position[(size_t) sym] < 0) return fail(RgError::NotInAlphabet, sym, -1);
            add_transition(slot, source, sym, target);
            return;
        }
        split(slot, source, sym, target);
    }

    // A second target for the pair (source, sym), whose entry is at `slot` (the rare case:
    // kept out of the common one).
    [[gnu::noinline]] void split(uint32_t *slot, int32_t source, int32_t sym, int32_t target) {
        auto [t, new_temp] = temps_.try_emplace(pair_key(source, sym), 0);
        if (new_temp) {
            if (!g_.sym_has_text[(size_t) sym]) return fail(RgError::SymbolNoText, sym, -1);
            Entry &old = table_[*slot];
            const int32_t old_target = old.to;
            old.alive = false;
            std::string name(names_[(size_t) source]);
            name += '-';
            name += g_.symbols[(size_t) sym];
            if (dashes_) {
                // a name of the grammar or another temporary state may be this one
                name = free_name(std::move(name), [&](const std::string &x) { return dashed_.count(x) > 0; });
                dashed_.insert(own_names_.emplace_back(std::move(name)));
            } else {
                own_names_.push_back(std::move(name));
            }
            const int32_t temp = (int32_t) names_.size();
            names_.push_back(own_names_.back());
            accept_.push_back(0);
            pos_.push_back(-1);
            order_.push_back(-1);
            *t = (uint32_t) temp;
            add_transition(slot, source, sym, temp);
            add_eps(temp, old_target);
        }
        add_eps((int32_t) *t, target);  // `t` stays valid: nothing was inserted into temps_ since
    }

    const RegularGrammar &g_;
    bool right_;
    RgError &err_;
    bool dashes_ = false;                          // a name or a symbol of the grammar holds a "-"
    std::unordered_set<std::string_view> dashed_;  // names holding a "-": grammar's and temporaries'
    std::vector<std::string_view> names_;          // of the grammar's texts and of own_names_
    std::deque<std::string> own_names_;            // the construction's own names (stable)
    std::vector<uint8_t> accept_;
    std::vector<int32_t> pos_, order_;  // order_: the registered states, registered_ of them
    int32_t registered_ = 0;
    int32_t own_ = 0;
    std::vector<Entry> table_;
    PairIndex table_index_;  // (state, symbol) -> index of its entry in table_
    FlatMap temps_;        // (state, symbol) -> its temporary state
    std::vector<std::pair<int32_t, int32_t>> eps_;  // epsilon moves, in order of addition
};

}  // namespace

Nfa build_right_regular(const RegularGrammar &g, RgError &err) {
    RgBuilder b(g, true, err);
    return b.run();
}

Nfa build_left_regular(const RegularGrammar &g, RgError &err) {
    RgBuilder b(g, false, err);
    return b.run();
}

std::vector<char> reachable_states(const fa::Graph &g, const std::vector<std::pair<int32_t, int32_t>> &extra) {
    const size_t n = g.n();
    std::vector<char> seen(n, 0);
    if (g.start < 0 || (size_t) g.start >= n) return seen;
    // the extra edges as rows of their own, walked beside the graph's
    std::vector<int32_t> xoff, xto;
    if (!extra.empty())
        fill_rows(n, extra, [](const auto &e) { return e.first; }, [](const auto &e) { return e.second; }, xoff, xto);
    // each state enters the queue once: it never outgrows n
    std::vector<int32_t> queue(n);
    size_t tail = 0;
    queue[tail++] = g.start;
    seen[(size_t) g.start] = 1;
    auto visit = [&](int32_t t) {
        if (t >= 0 && !seen[(size_t) t]) {
            seen[(size_t) t] = 1;
            queue[tail++] = t;
        }
    };
    const bool eps = !g.eoff.empty();
    for (size_t head = 0; head < tail; ++head) {
        const size_t x = (size_t) queue[head];
        for (int32_t j = g.off[x]; j < g.off[x + 1]; ++j) visit(g.etgt[(size_t) j]);
        if (eps)
            for (int32_t j = g.eoff[x]; j < g.eoff[x + 1]; ++j) visit(g.eps[(size_t) j]);
        if (!xoff.empty())
            for (int32_t j = xoff[x]; j < xoff[x + 1]; ++j) visit(xto[(size_t) j]);
    }
    return seen;
}

// ---------------------------------------------------------------------------------------------
// Automaton -> grammar
// ---------------------------------------------------------------------------------------------

GrammarResult grammar_of(const Source &a) {
    using P = GrammarResult::Prod;
    const fa::Graph &g = a.graph;
    GrammarResult r;
    r.productions.reserve(a.table.size() + g.eps.size() + g.n());
    for (const fa::Edge &e : a.table) r.productions.push_back({P::Pair, e[0], e[1], e[2]});
    for (int32_t s : a.eps_order)
        for (int32_t j = g.eoff[(size_t) s]; j < g.eoff[(size_t) s + 1]; ++j)
            r.productions.push_back({P::Unit, s, -1, g.eps[(size_t) j]});
    for (size_t i = 0; i < g.n(); ++i)
        if (g.accept[i]) r.productions.push_back({P::Epsilon, (int32_t) i, -1, -1});
    return r;
}

// ---------------------------------------------------------------------------------------------
// Automaton -> regular expression: shape tests and normalization
// ---------------------------------------------------------------------------------------------

bool all_reachable(const Source &a, const std::vector<std::pair<int32_t, int32_t>> &extra) {
    const std::vector<char> seen = reachable_states(a.graph, extra);
    return std::all_of(seen.begin(), seen.end(), [](char c) { return c != 0; });
}

bool normalized_shape(const Source &a) {
    const fa::Graph &g = a.graph;
    int32_t final_state = -1;
    bool several = false;
    auto remember = [&](int32_t t) {
        if (final_state < 0) final_state = t;
        else if (final_state != t) several = true;
    };
    for (const fa::Edge &e : a.table) {
        if (e[2] == g.start || g.accept[(size_t) e[0]]) return false;
        if (g.accept[(size_t) e[2]]) remember(e[2]);
    }
    for (int32_t s : a.eps_order) {
        if (g.accept[(size_t) s]) return false;
        for (int32_t j = g.eoff[(size_t) s]; j < g.eoff[(size_t) s + 1]; ++j) {
            const int32_t t = g.eps[(size_t) j];
            if (t == g.start) return false;
            if (g.accept[(size_t) t]) remember(t);
        }
    }
    return final_state >= 0 && !several;
}

Normalized normalize(const Source &a, const std::vector<int32_t> &finals) {
    Normalized r;
    if (finals.empty()) return r;
    const fa::Graph &g = a.graph;
    Source &n = r.aut;
    n.graph.nsyms = g.nsyms;
    // Positions of the copies (by state of `a`), the new start at 0, the new final last.
    std::vector<int32_t> pos(g.n(), -1);
    auto add_state = [&](int32_t origin, bool accept) {
        n.graph.accept.push_back(accept ? 1 : 0);
        r.origin.push_back(origin);
        return (int32_t) r.origin.size() - 1;
    };
    auto copy_of = [&](int32_t s) {
        if (pos[(size_t) s] < 0) pos[(size_t) s] = add_state(s, false);
        return pos[(size_t) s];
    };
    // epsilon moves by source, sources in order of their first move, each move once
    std::vector<std::pair<int32_t, int32_t>> eps;
    FlatMap eps_pairs(g.eps.size() + finals.size() + 1);
    std::vector<char> is_source;
    auto add_eps = [&](int32_t from, int32_t to) {
        if (!eps_pairs.insert(pair_key(from, to))) return;
        if ((size_t) from >= is_source.size()) is_source.resize((size_t) from + 1, 0);
        if (!is_source[(size_t) from]) {
            is_source[(size_t) from] = 1;
            n.eps_order.push_back(from);
        }
        eps.emplace_back(from, to);
    };

    const int32_t new_start = add_state(-1, false);
    n.graph.start = new_start;
    add_eps(new_start, copy_of(g.start));
    n.table.reserve(a.table.size());
    for (const fa::Edge &e : a.table) {
        const int32_t from = copy_of(e[0]);
        n.table.push_back({from, e[1], copy_of(e[2])});
    }
    for (int32_t s : a.eps_order)
        for (int32_t j = g.eoff[(size_t) s]; j < g.eoff[(size_t) s + 1]; ++j) {
            const int32_t f = copy_of(s);
            add_eps(f, copy_of(g.eps[(size_t) j]));
        }
    int32_t new_final = -1;
    for (int32_t f : finals) {
        const int32_t c = copy_of(f);
        if (new_final < 0) new_final = add_state(-1, true);
        add_eps(c, new_final);
    }
    fa::rows_from_edges(n.graph, n.table);
    fill_rows(n.graph.n(), eps, [](const auto &e) { return e.first; }, [](const auto &e) { return e.second; },
              n.graph.eoff, n.graph.eps);
    return r;
}

std::pair<std::string, std::string> normalized_names(const std::vector<std::string_view> &names, int32_t start,
                                                     const std::vector<int32_t> &finals) {
    // The two new states never take an id of the automaton's own states.
    auto taken = [&](std::string_view x) { return std::find(names.begin(), names.end(), x) != names.end(); };
    std::string start_name = free_name("normalized-start-" + std::string(names[(size_t) start]), taken);
    std::string joined;
    for (int32_t f : finals) joined += names[(size_t) f];
    std::string final_name = digest_hex(joined);
    for (int k = 1; taken(final_name) || final_name == start_name; ++k)
        final_name = digest_hex(joined + "#" + std::to_string(k));
    return {std::move(start_name), std::move(final_name)};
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

Tags initial_tags(const Source &a, const Tokens &tokens, int32_t &bad_sym) {
    bad_sym = -1;
    Tags t;
    FlatMap index(a.table.size());
    for (const fa::Edge &e : a.table) {
        const size_t s = (size_t) e[1];
        if (!tokens.ok[s]) {
            bad_sym = e[1];
            return t;
        }
        auto [at, fresh] = index.try_emplace(pair_key(e[0], e[2]), (uint32_t) t.keys.size());
        if (fresh) {
            t.keys.emplace_back(e[0], e[2]);
            t.texts.push_back(tokens.text[s]);
        } else {
            // a second symbol on one edge: the alternation, wrapped at every join
            std::string &text = t.texts[*at];
            text.insert(text.begin(), '(');
            text += '|';
            text += tokens.text[s];
            text += ')';
        }
    }
    return t;
}

Adjacency adjacency_of(const Source &a) {
    Adjacency r;
    const size_t n = a.graph.n();
    r.pred.resize(n);
    r.succ.resize(n);
    std::vector<uint8_t> has_pred(n, 0), has_succ(n, 0);
    FlatMap edges(a.table.size() + a.graph.eps.size());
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
    for (const fa::Edge &e : a.table) link(e[0], e[2]);
    for (int32_t s : a.eps_order) {
        touch_succ(s);
        for (int32_t j = a.graph.eoff[(size_t) s]; j < a.graph.eoff[(size_t) s + 1]; ++j) link(s, a.graph.eps[(size_t) j]);
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// The text arena: literals and concatenations of earlier nodes. Node 0 is the empty text.
// Every node made is at most kMaxRegexLength long (a longer one is refused as it is made),
// so lengths and offsets fit 32 bits.
// ---------------------------------------------------------------------------------------------

namespace {
struct TextTooLong {};
}  // namespace

struct RegexText::Impl {
    struct Node {
        uint32_t len;
        uint32_t first;  // literal: offset into `lit`; concatenation: offset into `kids`
        uint8_t count;   // concatenation: number of children; literal: 0
    };
    std::vector<Node> nodes{{0, 0, 0}};
    std::vector<uint32_t> kids;
    std::string lit;
    uint32_t root = 0;

    uint32_t literal(std::string_view s) {
        if (s.empty()) return 0;
        if (s.size() > kMaxRegexLength) throw TextTooLong{};
        nodes.push_back({(uint32_t) s.size(), (uint32_t) lit.size(), 0});
        lit.append(s);
        return (uint32_t) nodes.size() - 1;
    }

    uint32_t cat(std::initializer_list<uint32_t> parts) {
        uint32_t only = 0;
        uint8_t nonempty = 0;
        uint64_t len = 0;
        for (uint32_t p : parts)
            if (nodes[p].len) {
                only = p;
                ++nonempty;
                len += nodes[p].len;
            }
        if (nonempty <= 1) return only;
        if (len > kMaxRegexLength) throw TextTooLong{};
        const uint32_t first = (uint32_t) kids.size();
        for (uint32_t p : parts)
            if (nodes[p].len) kids.push_back(p);
        nodes.push_back({(uint32_t) len, first, nonempty});
        return (uint32_t) nodes.size() - 1;
    }

    uint64_t len(uint32_t id) const { return nodes[id].len; }

    // Writes node `id` (explicit stack: no recursion however deep the nesting).
    void write(uint32_t id, char *out) const {
        std::vector<uint32_t> stack{id};
        while (!stack.empty()) {
            const Node &node = nodes[stack.back()];
            stack.pop_back();
            if (node.count == 0) {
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

namespace {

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

// Per state, whether it reaches `target` by labelled or epsilon edges (itself included).
std::vector<char> reaching(const Source &a, int32_t target) {
    const size_t n = a.graph.n();
    std::vector<std::pair<int32_t, int32_t>> back;
    back.reserve(a.table.size() + a.graph.eps.size());
    each_edge(a, [&](int32_t from, int32_t to) { back.emplace_back(to, from); });
    std::vector<int32_t> off, from;
    fill_rows(n, back, [](const auto &e) { return e.first; }, [](const auto &e) { return e.second; }, off, from);
    std::vector<char> live(n, 0);
    std::vector<int32_t> stack{target};
    live[(size_t) target] = 1;
    while (!stack.empty()) {
        const size_t x = (size_t) stack.back();
        stack.pop_back();
        for (int32_t j = off[x]; j < off[x + 1]; ++j)
            if (!live[(size_t) from[(size_t) j]]) {
                live[(size_t) from[(size_t) j]] = 1;
                stack.push_back(from[(size_t) j]);
            }
    }
    return live;
}

}  // namespace

RegexResult eliminate(const Source &a, const Tokens &tokens) {
    RegexResult result;
    int32_t bad = -1;
    Tags initial = initial_tags(a, tokens, bad);
    if (bad >= 0) {
        result.kind = RegexResult::BadSymbol;
        result.sym = bad;
        return result;
    }
    const fa::Graph &g = a.graph;
    const size_t n = g.n();
    int32_t final_state = -1;
    std::vector<int32_t> order;
    for (size_t i = 0; i < n; ++i) {
        if ((int32_t) i == g.start) continue;
        if (g.accept[i]) final_state = (int32_t) i;
        else order.push_back((int32_t) i);
    }
    if (final_state < 0) {
        result.kind = RegexResult::EmptyLanguage;
        return result;
    }
    // Only edges into states that reach the final state can be part of the result.
    const std::vector<char> live = reaching(a, final_state);

    try {
        RegexText::Impl &ar = *result.text.impl;
        const uint32_t LP = ar.literal("("), RP = ar.literal(")"), BAR = ar.literal("|");
        const uint32_t STAR = ar.literal("*"), Q = ar.literal("?");
        const uint32_t RP_STAR = ar.literal(")*"), RP_Q = ar.literal(")?");

        const size_t edge_count = a.table.size() + g.eps.size();
        FlatMap tags(edge_count * 2);
        for (size_t i = 0; i < initial.keys.size(); ++i)
            if (live[(size_t) initial.keys[i].second])
                tags.try_emplace(pair_key(initial.keys[i].first, initial.keys[i].second), ar.literal(initial.texts[i]));
        FlatMap epsilon(g.eps.size());
        for (int32_t s : a.eps_order)
            for (int32_t j = g.eoff[(size_t) s]; j < g.eoff[(size_t) s + 1]; ++j) epsilon.insert(pair_key(s, g.eps[(size_t) j]));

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

        // Predecessors and successors: one entry per distinct (from, to) edge into a live state.
        Links pred(n, edge_count * 2), succ(n, edge_count * 2);
        FlatMap edges(edge_count * 2);
        auto link = [&](int32_t from, int32_t to) {
            if (live[(size_t) to] && edges.insert(pair_key(from, to))) {
                succ.add(from, to);
                pred.add(to, from);
            }
        };
        each_edge(a, link);

        std::vector<uint8_t> removed(n, 0);
        std::vector<std::pair<int32_t, uint32_t>> exits;
        for (size_t k = order.size(); k-- > 0;) {
            const int32_t c = order[k];
            removed[(size_t) c] = 1;  // (its own loop is read below; nothing links to it again)
            if (!live[(size_t) c]) continue;
            exits.clear();
            for (int32_t e = succ.head[(size_t) c]; e >= 0; e = succ.next[(size_t) e]) {
                const int32_t s = succ.node[(size_t) e];
                if (s == c || removed[(size_t) s]) continue;
                uint32_t x = tag_of(c, s);
                if (ar.equals(x, "()") || epsilon.contains(pair_key(c, s))) x = optional(x);
                exits.emplace_back(s, x);
            }
            if (exits.empty()) continue;
            uint32_t loop = tag_of(c, c);
            if (ar.len(loop) == 1) loop = ar.cat({loop, STAR});
            else if (ar.len(loop) > 1) loop = ar.cat({LP, loop, RP_STAR});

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
        }

        const uint64_t key = pair_key(g.start, final_state);
        const uint32_t *found = tags.find(key);
        const bool eps = epsilon.contains(key);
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
    } catch (const TextTooLong &) {
        result.kind = RegexResult::TooLong;
        result.text = RegexText();
    }
    return result;
}

}  // namespace conv
}  // namespace tavrik
