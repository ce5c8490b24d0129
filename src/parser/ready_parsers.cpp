// Ready parsers: the tables of a family handed to a new BottomUpParser, with the reductors
// of an attributed grammar when asked.
//
// The parser gets the compact tables directly (state numbers, the grammar's symbol and
// production objects), so no host table maps are built; it behaves as the parser built
// from the plain tables named "I0", "I1", ... that these tables describe.
#include "parser/sholvar.hpp"

#include "grammar/grammar.hpp"
#include "parser/runtime.hpp"

namespace TAVRIK_NS {

using namespace lr;

nb::object build_parser_of(Family f, nb::handle g, bool with_reductors) {
    Tables t = compact_tables(f, g);
    Grammar &G = as_grammar(g);
    NativeParserTables nt;
    nt.start_state = 0;
    nt.state_count = t.nstates;
    int n = G.symbol_count();
    nt.symbols.reserve(n);
    for (int i = 0; i < n; ++i) nt.symbols.push_back(nb::borrow(G.symbol_object(i)));
    size_t np = G.production_count();
    nt.productions.reserve(np);
    for (size_t p = 0; p < np; ++p) nt.productions.push_back(nb::borrow(G.production_object((int) p)));
    nt.gotos.reserve(t.entries.size());
    nt.actions.reserve(t.entries.size());
    for (const ActionEntry &e : t.entries) {
        switch (e.act) {
            case Act::Shift:
                nt.gotos.push_back({e.state, e.symbol, e.arg});
                nt.actions.push_back({e.state, e.symbol, ActionKind::Shift, 0});
                break;
            case Act::Reduce: nt.actions.push_back({e.state, e.symbol, ActionKind::Reduce, e.arg - 1}); break;
            case Act::Accept: nt.actions.push_back({e.state, e.symbol, ActionKind::Accept, 0}); break;
        }
    }
    nb::object parser = make_bottom_up_parser(std::move(nt));
    if (with_reductors) {
        // Every production of the grammar, heads in the order they received their first
        // production; the added start production is not the grammar's and gets none.
        std::vector<int> heads = G.heads();
        for (int h : heads) {
            std::vector<int> pids = G.productions_of(h);
            for (int pid : pids) {
                nb::object p = nb::borrow(G.production_object(pid));
                nb::object red = grammar_get_reductor(g, p);
                parser_set_reductor(parser, p, red);
            }
        }
    }
    return parser;
}

nb::object build_orrimet_from_attributed(nb::handle g) { return build_parser_of(Family::LALR, g, true); }

}  // namespace TAVRIK_NS
