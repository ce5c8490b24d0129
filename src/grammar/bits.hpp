// A growable bitset over small integer ids (symbol ids of a grammar).
#pragma once

#include "common/ns.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TAVRIK_NS {
using std::size_t;

// Keeps one bit per non-negative id in 64-bit words: id 70 is bit 6 of word 1. The array grows in
// set and merge, and a read past its end counts as a zero bit. Trailing zero words may therefore
// exist, and empty and operator== look at bit values rather than lengths.
struct Bits {
    std::vector<uint64_t> words;

    void set(int i) {
        size_t k = (size_t) i >> 6;
        if (k >= words.size()) words.resize(k + 1, 0);
        words[k] |= uint64_t(1) << (i & 63);
    }
    bool test(int i) const {
        size_t k = (size_t) i >> 6;
        return k < words.size() && ((words[k] >> (i & 63)) & 1);
    }
    void clear() { words.clear(); }
    bool empty() const {
        for (uint64_t w : words)
            if (w) return false;
        return true;
    }
    // this |= o; true when a bit was added.
    bool merge(const Bits &o) {
        if (o.words.size() > words.size()) words.resize(o.words.size(), 0);
        bool changed = false;
        for (size_t k = 0; k < o.words.size(); ++k) {
            uint64_t n = words[k] | o.words[k];
            if (n != words[k]) {
                words[k] = n;
                changed = true;
            }
        }
        return changed;
    }
    // Calls f(id) for every set bit, in increasing id order.
    template <class F>
    void for_each(F &&f) const {
        for (size_t k = 0; k < words.size(); ++k) {
            uint64_t w = words[k];
            while (w) {
                int b = __builtin_ctzll(w);
                f((int) (k * 64 + (size_t) b));
                // Drops the lowest set bit, so the loop runs once per member: 0b1010 yields 1,
                // then 3.
                w &= w - 1;
            }
        }
    }
    bool operator==(const Bits &o) const {
        // Missing words compare as zero, so a set grown by a merge still equals a shorter one with
        // the same members.
        size_t n = words.size() > o.words.size() ? words.size() : o.words.size();
        for (size_t k = 0; k < n; ++k) {
            uint64_t a = k < words.size() ? words[k] : 0, b = k < o.words.size() ? o.words[k] : 0;
            if (a != b) return false;
        }
        return true;
    }
};

}  // namespace tavrik
