#include "grammar/compact_grammar.hpp"

namespace TAVRIK_NS {

void fill_compact_grammar(const Grammar &g, lr::CompactGrammar &cg) {
    const int n = g.symbol_count();
    cg.terminal.assign((size_t) n + 1, 0);
    cg.epsilon.assign((size_t) n + 1, 0);
    cg.in_nonterminals.assign((size_t) n + 1, 0);
    cg.has_prods.assign((size_t) n + 1, 0);
    cg.prods_of.assign((size_t) n + 1, {});
    cg.goto_order.clear();
    for (int i = 0; i < n; ++i) {
        const Symbol &s = g.symbol(i);
        cg.terminal[(size_t) i] = s.terminal;
        cg.epsilon[(size_t) i] = s.epsilon;
        if (g.in_symbols(i)) cg.goto_order.push_back(i);
    }
    for (int i : g.non_terminal_ids()) cg.in_nonterminals[(size_t) i] = 1;
    cg.nonterminal_order = g.non_terminal_ids();
    cg.aug = n;
    cg.start = g.start_id();
    cg.end = g.end_id();
    const size_t np = g.production_count();
    cg.prods.clear();
    cg.prods.reserve(np + 1);
    cg.prods.push_back({n, {cg.start}});
    cg.prods_of[(size_t) n].push_back(0);
    cg.has_prods[(size_t) n] = 1;
    for (size_t pid = 0; pid < np; ++pid) {
        const GrammarProduction &gp = g.production((int) pid);
        cg.prods.push_back({gp.head, gp.body});
    }
    for (int h = 0; h < n; ++h) {
        const auto &ps = g.productions_of(h);
        if (ps.empty()) continue;
        cg.has_prods[(size_t) h] = 1;
        for (int pid : ps) cg.prods_of[(size_t) h].push_back(pid + 1);
    }
    cg.finalize();
}

}  // namespace TAVRIK_NS
