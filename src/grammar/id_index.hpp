// An index of ids whose keys live in the caller's own vectors: the grammar's symbols, its
// production records, a production set's bodies. The table stores each id with a 32-bit
// hash of its key; a lookup compares hashes first and asks the caller's equality test only
// on a hash match, so no key is ever copied into the index.
//
// Method: open addressing with linear probing over a power-of-two table kept at most half
// full. Invariant: every stored id sits in the first free-or-matching run starting at its
// hash's home slot, so a probe that reaches an empty slot has seen every candidate. Ids are
// never removed. Pure C++: no host code runs here (the equality test is the caller's).
#pragma once

#include "common/ns.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TAVRIK_NS {

class IdIndex {
public:
    // The id stored under `hash` whose key `eq(id)` accepts, or -1.
    template <class Eq>
    int32_t find(uint32_t hash, Eq &&eq) const {
        if (slots_.empty()) return -1;
        for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const Slot &s = slots_[i];
            if (s.id < 0) return -1;
            if (s.hash == hash && eq(s.id)) return s.id;
        }
    }

    // Stores `id` (not present yet) under `hash`.
    void insert(uint32_t hash, int32_t id) {
        if ((count_ + 1) * 2 > slots_.size()) grow();
        place(slots_, mask_, hash, id);
        ++count_;
    }

    size_t size() const { return count_; }

private:
    struct Slot {
        uint32_t hash = 0;
        int32_t id = -1;
    };

    static void place(std::vector<Slot> &slots, size_t mask, uint32_t hash, int32_t id) {
        size_t i = hash & mask;
        while (slots[i].id >= 0) i = (i + 1) & mask;
        slots[i] = Slot{hash, id};
    }

    void grow() {
        size_t n = slots_.empty() ? 8 : slots_.size() * 2;
        std::vector<Slot> fresh(n);
        for (const Slot &s : slots_)
            if (s.id >= 0) place(fresh, n - 1, s.hash, s.id);
        slots_.swap(fresh);
        mask_ = n - 1;
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    size_t count_ = 0;
};

// Hash mixing for the keys above: `mix` folds one 32-bit part into a running 64-bit state,
// `finish` spreads the state over the 32 bits the index keeps.
inline uint64_t id_hash_mix(uint64_t h, uint32_t part) { return (h ^ part) * 0x100000001b3ULL + 0x9e3779b97f4a7c15ULL; }
inline uint32_t id_hash_finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return (uint32_t) h;
}

}  // namespace TAVRIK_NS
