/*
 * Numbers the items of all productions, then computes nullability, FIRST and FOLLOW as growing
 * bitsets in flat arrays, where row s starts at s * words. finalize has to run first, since it
 * sizes everything and drops earlier results. ensure_follow calls ensure_first itself, but
 * generated without a hook reads the rest_first rows as they are, so ensure_first must have run
 * before it. reach needs finalize alone.
 */
#include "grammar/compact_grammar.hpp"

#include <algorithm>
#include <cstring>

namespace TAVRIK_NS {
namespace lr {

void CompactGrammar::finalize() {
    nsym = (int) terminal.size();
    epsilon.resize(nsym, 0);
    in_nonterminals.resize(nsym, 0);
    has_prods.resize(nsym, 0);
    prods_of.resize(nsym);

    tindex.assign(nsym, -1);
    tsym.clear();
    // Terminal indexes are dense and skip epsilon terminals: symbols a, ε, A, b get tindex 0, -1,
    // -1, 1.
    for (SymId s = 0; s < nsym; ++s)
        if (terminal[s] && !epsilon[s]) {
            tindex[s] = (int) tsym.size();
            tsym.push_back(s);
        }
    nterm = (int) tsym.size();
    // 64 terminals fit one word, 65 need two. The minimum of one keeps every row addressable in a
    // grammar without usable terminals.
    words = std::max(1, (nterm + 63) / 64);

    item_base.assign(prods.size(), 0);
    item_prod.clear();
    item_dot.clear();
    item_next.clear();
    item_adv.clear();
    nitems = 0;
    for (ProdId p = 0; p < (ProdId) prods.size(); ++p) {
        const auto &body = prods[p].body;
        item_base[p] = nitems;
        // A body of n symbols gives n + 1 items with consecutive ids, so item_base[p] + dot is an
        // item's id. nitems stays at the base until the loop ends, and item_adv relies on that:
        // for body a ε b at base 10, item 11 has next symbol b and advances to 10 + 2 + 1 = 13.
        for (int dot = 0; dot <= (int) body.size(); ++dot) {
            int pos = dot;
            while (pos < (int) body.size() && transparent(body[pos])) ++pos;
            item_prod.push_back(p);
            item_dot.push_back(dot);
            if (pos < (int) body.size()) {
                item_next.push_back(body[pos]);
                item_adv.push_back(nitems + pos + 1);
            } else {
                item_next.push_back(-1);
                item_adv.push_back(-1);
            }
        }
        nitems += (int) body.size() + 1;
    }
    first_done = follow_done = false;
    hook_first.clear();
    hook_first_done.clear();
    hook_follow_done.clear();
    // follow_for takes an empty follow as the sign that its hook rows are not set up yet.
    follow.clear();
    reach_cache.assign(nsym, {});
    reach_done.assign(nsym, 0);
}

void CompactGrammar::ensure_first() {
    if (first_done) return;
    // Checked before anything is written, so a failed call leaves first_done false and the next
    // call throws again.
    for (SymId n : nonterminal_order)
        if (!has_prods[n]) throw MissingProductions{n};
    nullable.assign(nsym, 0);
    first.assign((size_t) nsym * words, 0);
    for (SymId s = 0; s < nsym; ++s) {
        if (!terminal[s]) continue;
        if (epsilon[s]) nullable[s] = 1;
        else set_bit(&first[(size_t) s * words], tindex[s]);
    }
    // Bits and nullable flags are only added, so the passes end once one of them changes nothing.
    bool changed = true;
    while (changed) {
        changed = false;
        for (const CProduction &p : prods) {
            Word *fh = &first[(size_t) p.head * words];
            bool all = true;
            for (SymId x : p.body) {
                if (or_into(fh, &first[(size_t) x * words], words)) changed = true;
                if (!nullable[x]) {
                    all = false;
                    break;
                }
            }
            if (all && !nullable[p.head]) {
                nullable[p.head] = 1;
                changed = true;
            }
        }
    }
    rest_nullable.assign(nitems, 0);
    rest_first.assign((size_t) nitems * words, 0);
    for (ProdId p = 0; p < (ProdId) prods.size(); ++p) {
        const auto &body = prods[p].body;
        int n = (int) body.size();
        // suffix FIRST / nullable of body[k..]
        std::vector<Word> suf((size_t) (n + 1) * words, 0);
        // The empty suffix at index n is nullable and has an empty FIRST, which starts the
        // right-to-left pass.
        std::vector<uint8_t> sufnull(n + 1, 1);
        for (int k = n - 1; k >= 0; --k) {
            Word *dst = &suf[(size_t) k * words];
            std::memcpy(dst, &first[(size_t) body[k] * words], sizeof(Word) * words);
            if (nullable[body[k]]) {
                or_into(dst, &suf[(size_t) (k + 1) * words], words);
                sufnull[k] = sufnull[k + 1];
            } else {
                sufnull[k] = 0;
            }
        }
        for (int dot = 0; dot <= n; ++dot) {
            ItemId i = item_base[p] + dot;
            if (item_next[i] < 0) continue;
            int after = item_adv[i] - item_base[p];  // position after the next symbol
            std::memcpy(&rest_first[(size_t) i * words], &suf[(size_t) after * words], sizeof(Word) * words);
            rest_nullable[i] = sufnull[after];
        }
    }
    first_done = true;
}

void CompactGrammar::generated(ItemId i, const Word *la, Word *out) {
    bool any = false;
    for (int w = 0; w < words; ++w) any |= la[w] != 0;
    // The FIRST part below does not depend on la, so without this exit an item with no lookahead
    // would still generate some.
    if (!any) {
        std::fill(out, out + words, 0);
        return;
    }
    if (!first_hook) {
        const Word *rf = rest_first_of(i);
        bool nul = rest_nullable[i];
        for (int w = 0; w < words; ++w) out[w] = rf[w] | (nul ? la[w] : 0);
        return;
    }
    if (hook_first.empty()) {
        hook_first.resize(nitems);
        hook_first_done.resize(nitems);
    }
    auto &cache = hook_first[i];
    auto &done = hook_first_done[i];
    // The row block for an item is made when the item is first asked for, zeroed because the hook
    // adds bits to a cleared row.
    if (cache.empty()) {
        cache.assign((size_t) nterm * words, 0);
        done.assign(nterm, 0);
    }
    std::fill(out, out + words, 0);
    for (int t = 0; t < nterm; ++t) {
        if (!bit(la, t)) continue;
        Word *f = &cache[(size_t) t * words];
        if (!done[t]) {
            first_hook(i, t, f);
            done[t] = 1;
        }
        or_into(out, f, words);
    }
}

const Word *CompactGrammar::follow_for(SymId head) {
    if (!follow_hook) {
        ensure_follow();
        return follow_of(head);
    }
    if (follow.empty()) {
        follow.assign((size_t) nsym * words, 0);
        hook_follow_done.assign(nsym, 0);
    }
    Word *f = &follow[(size_t) head * words];
    if (!hook_follow_done[head]) {
        follow_hook(head, f);
        hook_follow_done[head] = 1;
    }
    return f;
}

void CompactGrammar::ensure_follow() {
    if (follow_done) return;
    ensure_first();
    follow.assign((size_t) nsym * words, 0);
    if (tindex[end] >= 0) set_bit(&follow[(size_t) start * words], tindex[end]);
    // acc holds FIRST of the symbols to the right of position k, and restnull tells whether all of
    // them can be empty.
    std::vector<Word> acc(words);
    bool changed = true;
    while (changed) {
        changed = false;
        // Production 0 is left out; its effect, end after start, is the seed set above.
        for (ProdId p = 1; p < (ProdId) prods.size(); ++p) {
            const auto &body = prods[p].body;
            SymId h = prods[p].head;
            std::fill(acc.begin(), acc.end(), 0);
            bool restnull = true;
            for (int k = (int) body.size() - 1; k >= 0; --k) {
                SymId x = body[k];
                Word *fx = &follow[(size_t) x * words];
                if (or_into(fx, acc.data(), words)) changed = true;
                // A terminal in the last position receives nothing from this body.
                const bool last = k + 1 == (int) body.size();
                // If the rest can vanish, whatever follows the head also follows x. For x == h the
                // union would add nothing.
                if (restnull && x != h && !(last && terminal[x]) && or_into(fx, &follow[(size_t) h * words], words))
                    changed = true;
                if (nullable[x]) {
                    or_into(acc.data(), &first[(size_t) x * words], words);
                } else {
                    // A symbol that cannot be empty hides what stands behind it, so acc is
                    // replaced and the head's FOLLOW stops flowing further left.
                    std::memcpy(acc.data(), &first[(size_t) x * words], sizeof(Word) * words);
                    restnull = false;
                }
            }
        }
    }
    follow_done = true;
}

const std::vector<SymId> &CompactGrammar::reach(SymId nt) {
    if (reach_done[nt]) return reach_cache[nt];
    std::vector<SymId> out{nt};
    std::vector<uint8_t> seen(nsym, 0);
    seen[nt] = 1;
    // out is both the result and the work queue, hence the loop by index while it grows.
    for (size_t k = 0; k < out.size(); ++k) {
        SymId c = out[k];
        if (!has_prods[c]) throw MissingProductions{c};
        for (ProdId p : prods_of[c]) {
            // The dot-0 item already skips epsilon terminals, but a nullable non-terminal in front
            // is not skipped.
            SymId x = item_next[item_base[p]];
            if (x >= 0 && !terminal[x] && !seen[x]) {
                seen[x] = 1;
                out.push_back(x);
            }
        }
    }
    // Stored after the whole walk succeeded, so a throw leaves no partial entry. The returned
    // reference holds until finalize resets the cache.
    reach_cache[nt] = std::move(out);
    reach_done[nt] = 1;
    return reach_cache[nt];
}

}  // namespace lr
}  // namespace TAVRIK_NS
