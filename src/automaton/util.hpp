// Small helpers shared by the automaton sources (not part of the public API).
#pragma once

#include "automaton/automaton.hpp"
#include "automaton/lazy.hpp"
#include "automaton/native/automaton_native.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <forward_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace TAVRIK_NS {
namespace aut_detail {

using fa::Graph;
using fa::SeqGroups;
using fa::SeqIndex;
using fa::VecHash;

// The text an id or symbol contributes to a derived text: a str as is, None as "None",
// anything else as its str().
inline std::string text_of(PyObject *o) {
    if (PyUnicode_Check(o)) return std::string(utf8(o));
    if (o == Py_None) return "None";
    return str_of(o);
}

// A digest as its identifier, a host text (made without an intermediate string).
inline nb::object hex_str(const Digest &d) {
    // an ASCII text written in place (no UTF-8 decoding of the digits)
    PyObject *o = PyUnicode_New(64, 127);
    if (!o) raise_current();
    write_hex(d, (char *) PyUnicode_DATA(o));
    return nb::steal(o);
}

// The digest identifier of a text as a host text.
inline nb::object digest_str(std::string_view s) { return hex_str(sha256(s)); }

// Whether hashing or comparing `o` as a text may run host code (a subclass of str).
inline bool runs_host_code(PyObject *o) { return PyUnicode_Check(o) && !PyUnicode_CheckExact(o); }

inline nb::object pair(PyObject *a, PyObject *b) {
    // a pair of texts, which can hold no cycle, is made outside the collector (new_text_pair)
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
        PyObject *t = new_text_pair(a, b);
        if (!t) raise_current();
        return nb::steal(t);
    }
    PyObject *t = PyTuple_New(2);
    if (!t) raise_current();
    PyTuple_SET_ITEM(t, 0, Py_NewRef(a));
    PyTuple_SET_ITEM(t, 1, Py_NewRef(b));
    return nb::steal(t);
}

// The hash the interpreter gives a pair, from the hashes of its two items, so that a table
// filled with many keys hashes each state id and symbol once (not once per key). The
// interpreter's tuple hash (xxHash lanes, 3.8 on) is checked once against the real one:
// where they differ, `known` stays false and callers hash the keys themselves.
struct PairHash {
    static constexpr Py_uhash_t P1 = (Py_uhash_t) 11400714785074694791ULL;
    static constexpr Py_uhash_t P2 = (Py_uhash_t) 14029467366897019727ULL;
    static constexpr Py_uhash_t P5 = (Py_uhash_t) 2870177450012600261ULL;
    static Py_uhash_t lane(Py_uhash_t acc, Py_hash_t h) {
        acc += (Py_uhash_t) h * P2;
        acc = (acc << 31) | (acc >> 33);
        return acc * P1;
    }
    // The state of the hash after its first item.
    static Py_uhash_t first(Py_hash_t ha) { return lane(P5, ha); }
    static Py_hash_t finish(Py_uhash_t after_first, Py_hash_t hb) {
        Py_uhash_t acc = lane(after_first, hb);
        acc += (Py_uhash_t) 2 ^ (P5 ^ (Py_uhash_t) 3527539UL);
        if (acc == (Py_uhash_t) -1) return 1546275796;
        return (Py_hash_t) acc;
    }
    static Py_hash_t of(Py_hash_t ha, Py_hash_t hb) { return finish(first(ha), hb); }
    // Whether this interpreter hashes pairs as `of` does (decided once; runs no host code:
    // the probes are texts and None; a probe that cannot be made answers no).
    static bool known() {
        static const bool same = [] {
            if (sizeof(Py_uhash_t) != 8) return false;
            nb::object q = nb::steal(PyUnicode_FromString("q")), w = nb::steal(PyUnicode_FromString("0-a"));
            if (!q.ptr() || !w.ptr()) {
                PyErr_Clear();
                return false;
            }
            PyObject *probes[] = {q.ptr(), w.ptr(), Py_None};
            for (PyObject *a : probes)
                for (PyObject *b : probes) {
                    nb::object t = nb::steal(PyTuple_Pack(2, a, b));
                    if (!t.ptr()) {
                        PyErr_Clear();
                        return false;
                    }
                    if (PyObject_Hash(t.ptr()) != of(PyObject_Hash(a), PyObject_Hash(b))) return false;
                }
            return true;
        }();
        return same;
    }
};

[[noreturn]] inline void raise_key(PyObject *k) { raise_obj(PyExc_KeyError, k); }

// Names groups of states (see automaton.hpp, "Group ids"): the digest of the members' ids
// sorted and joined; a different group that would get an id already taken gets the digest
// of the joined text followed by "#k" for the first free k.
struct GroupNamer {
    static constexpr uint32_t RESERVED = 0xffffffffu;
    // Names are kept as raw digests (a name is the hex form of its digest); a reserved id
    // can only clash with a name when it is the hex form of some digest.
    // Open addressing over the names given so far: a slot holds 1 + the index of a name in
    // `names`, 0 when empty.
    std::vector<Digest> names;
    std::vector<uint32_t> owner;  // group of each name (RESERVED for reserved ids)
    std::vector<uint32_t> slots;
    size_t mask = 0;
    std::string joined_;  // scratch: the ids of the group being named, joined
    // The digest of the last joined text itself (its name unless that was taken): for a group
    // of one member, the digest whose bytes give that member's text hash.
    Digest plain{};

    static uint64_t bucket_of(const Digest &d) {
        uint64_t h;
        std::memcpy(&h, d.data(), sizeof h);
        return h;
    }
    void rehash(size_t cap) {
        slots.assign(cap, 0);
        mask = cap - 1;
        for (size_t i = 0; i < names.size(); ++i) {
            size_t j = (size_t) bucket_of(names[i]) & mask;
            while (slots[j]) j = (j + 1) & mask;
            slots[j] = (uint32_t) i + 1;
        }
    }
    // The owner of `d`, or nullptr after recording `d` as held by `gid`.
    uint32_t *claim(const Digest &d, uint32_t gid) {
        if ((names.size() + 1) * 2 > slots.size()) rehash(slots.empty() ? 64 : slots.size() * 2);
        size_t j = (size_t) bucket_of(d) & mask;
        while (slots[j]) {
            uint32_t i = slots[j] - 1;
            if (names[i] == d) return &owner[i];
            j = (j + 1) & mask;
        }
        slots[j] = (uint32_t) names.size() + 1;
        names.push_back(d);
        owner.push_back(gid);
        return nullptr;
    }

    void expect(size_t groups) {
        size_t cap = 64;
        while (cap < 2 * (groups + names.size() + 1)) cap *= 2;
        if (cap > slots.size()) rehash(cap);
        names.reserve(groups + names.size());
        owner.reserve(groups + owner.size());
    }

    void reserve(std::string_view id) {
        Digest d;
        if (parse_hex(id, d)) claim(d, RESERVED);
    }

    // `ids` sorted by code point; `gid` the caller's number of this group; `same(g)` tells
    // whether the earlier group g has exactly these members. The digest of the name.
    template <class Same>
    Digest name_digest(const std::vector<std::string_view> &ids, uint32_t gid, Same &&same) {
        // The ids joined in one buffer and hashed in one update: most groups are a few ids
        // of 64 characters, which fed one by one would cost a call and a copy each.
        joined_.clear();
        for (auto &i : ids) joined_.append(i.data(), i.size());
        return name_joined(joined_, gid, same);
    }
    // As name_digest, given the ids (sorted) already joined.
    template <class Same>
    Digest name_joined(std::string_view joined_ids, uint32_t gid, Same &&same) {
        Sha256 joined;
        joined.update(joined_ids);
        for (size_t k = 0;; ++k) {
            Digest d = k == 0 ? joined.digest() : Sha256(joined).update("#").update(std::to_string(k)).digest();
            if (k == 0) plain = d;
            uint32_t *held = claim(d, gid);
            if (!held || (*held != RESERVED && (*held == gid || same(*held)))) return d;
        }
    }
    template <class Same>
    std::string name(const std::vector<std::string_view> &ids, uint32_t gid, Same &&same) {
        return hex_of(name_digest(ids, gid, same));
    }
    // For groups that are all different (each named once).
    Digest name_digest(const std::vector<std::string_view> &ids, uint32_t gid) {
        return name_digest(ids, gid, [](uint32_t) { return false; });
    }
    Digest name_joined(std::string_view joined_ids, uint32_t gid) {
        return name_joined(joined_ids, gid, [](uint32_t) { return false; });
    }
    std::string name(const std::vector<std::string_view> &ids, uint32_t gid) { return hex_of(name_digest(ids, gid)); }

    static std::string hex_of(const Digest &d) {
        std::string out(64, '0');
        write_hex(d, out.data());
        return out;
    }
    // The digest whose lowercase hex form is `s`, if `s` is one.
    static bool parse_hex(std::string_view s, Digest &d) {
        if (s.size() != 64) return false;
        auto val = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        for (size_t i = 0; i < 32; ++i) {
            int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
            if (hi < 0 || lo < 0) return false;
            d[i] = (unsigned char) (hi << 4 | lo);
        }
        return true;
    }
};

// The first eight bytes of a text read big-endian (shorter texts padded with zero bytes): an
// integer whose order is the byte order of the texts wherever the prefixes differ.
inline uint64_t text_prefix(std::string_view t) {
    if (t.size() >= 8) {
        uint64_t p;
        std::memcpy(&p, t.data(), 8);
        return __builtin_bswap64(p);
    }
    uint64_t p = 0;
    for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < t.size() ? (unsigned char) t[i] : 0u);
    return p;
}

// Whether `a` is `b`, or (`proper_prefix`) a proper prefix of `b`: most texts compared here
// are digest ids, which their first eight bytes tell apart without a call.
inline bool same_start(std::string_view a, std::string_view b, bool proper_prefix) {
    if (proper_prefix ? b.size() <= a.size() : b.size() != a.size()) return false;
    if (a.size() >= 8) {
        uint64_t x, y;
        std::memcpy(&x, a.data(), 8);
        std::memcpy(&y, b.data(), 8);
        if (x != y) return false;
    }
    return std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Texts in byte (code-point) order. Long lists are sorted on their first eight bytes read
// big-endian and only on ties by the full text: ids are mostly digests, whose prefix decides.
inline void sort_views(std::vector<std::string_view> &v) {
    if (v.size() < 32) {
        std::sort(v.begin(), v.end());
        return;
    }
    std::vector<std::pair<uint64_t, std::string_view>> keyed;
    keyed.reserve(v.size());
    for (auto t : v) {
        keyed.emplace_back(text_prefix(t), t);
    }
    std::sort(keyed.begin(), keyed.end());
    for (size_t i = 0; i < v.size(); ++i) v[i] = keyed[i].second;
}

// The indices of `texts` in byte order of the texts (as sort_views orders them; equal texts
// in any order). Ordered on each text's first eight bytes, and only runs that share those by
// the full texts: ids are mostly digests, whose prefix decides. A long list whose prefixes
// are all lowercase hexadecimal digits (digest ids, spread evenly over their values) is placed
// by its leading digits in one counting pass and each small bucket sorted after; any other is
// sorted as single integers, the top bits of the prefix above the index.
inline std::vector<int32_t> text_order(const std::vector<std::string_view> &texts) {
    size_t n = texts.size();
    std::vector<int32_t> order(n);
    if (n <= 16) {
        // a few texts: compared whole, in place
        for (size_t i = 0; i < n; ++i) {
            size_t k = i;
            for (; k > 0 && texts[i] < texts[(size_t) order[k - 1]]; --k) order[k] = order[k - 1];
            order[k] = (int32_t) i;
        }
        return order;
    }
    std::vector<uint64_t> prefix(n);
    for (size_t j = 0; j < n; ++j) prefix[j] = text_prefix(texts[j]);
    // the value of the eight digits, when every prefix is eight lowercase hexadecimal digits
    static const auto digit = [] {
        std::array<int8_t, 256> d{};
        d.fill(-1);
        for (int c = 0; c < 10; ++c) d['0' + c] = (int8_t) c;
        for (int c = 0; c < 6; ++c) d['a' + c] = (int8_t) (10 + c);
        return d;
    }();
    std::vector<uint32_t> value;
    if (n >= 256) {
        value.resize(n);
        for (size_t j = 0; j < n && !value.empty(); ++j) {
            if (texts[j].size() < 8) {
                value.clear();
                break;
            }
            uint32_t v = 0;
            for (size_t i = 0; i < 8; ++i) {
                int8_t d = digit[(unsigned char) texts[j][i]];
                if (d < 0) {
                    value.clear();
                    break;
                }
                v = v << 4 | (uint32_t) d;
            }
            if (!value.empty()) value[j] = v;
        }
    }
    if (!value.empty()) {
        int bits = 1;
        while (bits < 16 && (size_t(1) << bits) < n) ++bits;
        std::vector<uint32_t> start((size_t(1) << bits) + 1, 0);
        for (size_t j = 0; j < n; ++j) ++start[(value[j] >> (32 - bits)) + 1];
        for (size_t b = 0; b + 1 < start.size(); ++b) start[b + 1] += start[b];
        std::vector<uint32_t> fill(start.begin(), start.end() - 1);
        for (size_t j = 0; j < n; ++j) order[fill[value[j] >> (32 - bits)]++] = (int32_t) j;
        auto by_value = [&](int32_t x, int32_t y) { return value[(size_t) x] < value[(size_t) y]; };
        for (size_t b = 0; b + 1 < start.size(); ++b) {
            int32_t *first = order.data() + start[b], *last = order.data() + start[b + 1];
            if (last - first > 32) {
                std::sort(first, last, by_value);
                continue;
            }
            for (int32_t *i = first + 1; i < last; ++i)
                for (int32_t *k = i; k > first && by_value(k[0], k[-1]); --k) std::swap(k[0], k[-1]);
        }
    }
    // the sort above orders the prefixes with their lowest bits left out (those of the index)
    uint64_t kept = ~uint64_t(0);
    if (value.empty()) {
        int bits = 1;
        while (bits < 63 && (size_t(1) << bits) < n) ++bits;
        const uint64_t low = (uint64_t(1) << bits) - 1;
        kept = ~low;
        std::vector<uint64_t> keyed(n);
        for (size_t j = 0; j < n; ++j) keyed[j] = (prefix[j] & kept) | j;
        std::sort(keyed.begin(), keyed.end());
        for (size_t i = 0; i < n; ++i) order[i] = (int32_t) (keyed[i] & low);
    }
    for (size_t i = 0, j; i < n; i = j) {
        for (j = i + 1; j < n && (prefix[(size_t) order[j]] & kept) == (prefix[(size_t) order[i]] & kept);) ++j;
        if (j - i > 1)
            std::sort(order.begin() + (std::ptrdiff_t) i, order.begin() + (std::ptrdiff_t) j,
                      [&](int32_t x, int32_t y) { return texts[(size_t) x] < texts[(size_t) y]; });
    }
    return order;
}

// Open-addressing map from texts to indices (the hot lookup of every algorithm): keys are
// borrowed str objects, hashed by the host's cached hash. Hashing a text of a subclass of str
// runs its `__hash__`, which may fail: the failure is raised (never left pending).
class StrIndex {
    struct Slot {
        PyObject *key = nullptr;
        Py_hash_t hash = 0;
        int32_t value = -1;
    };
    std::vector<Slot> slots_;
    size_t mask_ = 0, size_ = 0;

    void grow() {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
        mask_ = slots_.size() - 1;
        size_ = 0;
        for (auto &s : old)
            if (s.key) insert_hashed(s.key, s.hash, s.value);
    }
    // returns the slot holding key, or the empty slot where it would go
    Slot &probe(PyObject *key, Py_hash_t h) {
        size_t i = (size_t) h & mask_;
        for (;;) {
            Slot &s = slots_[i];
            if (!s.key || s.key == key ||
                (s.hash == h && PyUnicode_GET_LENGTH(s.key) == PyUnicode_GET_LENGTH(key) &&
                 PyUnicode_Compare(s.key, key) == 0))
                return s;
            i = (i + 1) & mask_;
        }
    }
    bool insert_hashed(PyObject *key, Py_hash_t h, int32_t value) {
        if ((size_ + 1) * 2 > slots_.size()) grow();
        Slot &s = probe(key, h);
        if (s.key) return false;
        s = Slot{key, h, value};
        ++size_;
        return true;
    }

public:
    void reserve(size_t n) {
        size_t cap = 16;
        while (cap < 2 * n + 2) cap *= 2;
        if (cap > slots_.size()) {
            std::vector<Slot> old;
            old.swap(slots_);
            slots_.assign(cap, Slot{});
            mask_ = cap - 1;
            size_ = 0;
            for (auto &s : old)
                if (s.key) insert_hashed(s.key, s.hash, s.value);
        }
    }
    static Py_hash_t hash_of(PyObject *key) {
        Py_hash_t h = PyObject_Hash(key);
        if (h == -1 && PyErr_Occurred()) raise_current();
        return h;
    }
    // Inserts unless present; returns the value stored under key.
    int32_t emplace(PyObject *key, int32_t value) {
        Py_hash_t h = hash_of(key);
        if ((size_ + 1) * 2 > slots_.size()) grow();
        Slot &s = probe(key, h);
        if (s.key) return s.value;
        s = Slot{key, h, value};
        ++size_;
        return value;
    }
    int32_t find(PyObject *key) const {
        if (slots_.empty()) return -1;
        Py_hash_t h = hash_of(key);
        return const_cast<StrIndex *>(this)->probe(key, h).value;
    }
};

// The numbers of an alphabet's members (`syms`, in code-point order) for the symbols the
// algorithms look up: texts and None by content. Other members keep their numbers (`others`
// tells that there are some) and are found only with `by_identity`, and then only as the
// very objects the alphabet holds, which is how completion writes them into a table: looking
// them up by equality could run host code. With `subclasses`, texts of a subclass of str are
// indexed and found too; hashing one may run host code, so a caller that admits them holds
// what it looks up. `syms` must outlive the index.
struct SymbolIndex {
    StrIndex texts;
    int32_t none = -1;
    bool others = false;
    bool subclasses = false;
    std::vector<std::pair<PyObject *, int32_t>> other_members;  // with by_identity
    SymbolIndex() = default;
    SymbolIndex(const std::vector<nb::object> &syms, bool subclasses_, bool by_identity = false)
        : subclasses(subclasses_) {
        for (size_t i = 0; i < syms.size(); ++i) {
            PyObject *x = syms[i].ptr();
            if (x == Py_None) none = (int32_t) i;
            else if (is_text(x)) texts.emplace(x, (int32_t) i);
            else {
                others = true;
                if (by_identity) other_members.emplace_back(x, (int32_t) i);
            }
        }
    }
    // The number of `sym`, or -1 when it is not a member found as described above.
    int32_t find(PyObject *sym) const {
        if (sym == Py_None) return none;
        if (is_text(sym)) return texts.find(sym);
        for (auto &m : other_members)  // such members are few
            if (m.first == sym) return m.second;
        return -1;
    }

private:
    bool is_text(PyObject *x) const { return subclasses ? PyUnicode_Check(x) : PyUnicode_CheckExact(x); }
};

// The canonical structural text behind an automaton's identity: the state entries, the
// transition entries and the epsilon entries, each list sorted by text and joined with "-",
// after the start id, then digested. An entry is never written out on its own: it is kept as
// the views of the texts it is made of (ids, symbols and the fixed parts between them), the
// lists are sorted on those views, and each entry is written once, straight into the hash's
// input. The views must stay valid until `digest`: the entries made from objects hold those
// objects; the entries made from texts (`*_text`, `epsilons_indexed`) view texts that the
// caller keeps alive.
//
// Every entry starts with a state id (after "(" for a transition). A caller that numbers its
// states may give each entry the number of the state it starts with (`lead`) and, once, the
// rank of every id in code-point order (`lead_by`): when no id is a proper prefix of another,
// two entries that start with different ids are in the order of those ids, so each list is
// ordered by the ranks (entries of one state among themselves by text) instead of being sorted
// on its texts.
struct IdentityText {
    // "id ACCEPTING: True" (or False)
    struct StateEntry {
        std::string_view id;
        bool accept;
        int32_t lead;
    };
    // "(from,symbol) ---> to"
    struct TransEntry {
        std::string_view from, symbol, to;
        int32_t lead;
    };
    // "from --e--> {t1,t2,...}", the targets (sorted, each once) given as the texts
    // `eps_own[at .. at + count)`, or by index as `eps_ids[eps_idx[at + m]]` (epsilons_indexed).
    struct EpsEntry {
        std::string_view from;
        uint32_t at, count;
        int32_t lead;
    };
    std::vector<StateEntry> st;
    std::vector<TransEntry> tr;
    std::vector<EpsEntry> ep;
    std::vector<std::string_view> eps_own;
    const std::string_view *eps_ids = nullptr;
    const int32_t *eps_idx = nullptr;
    const int32_t *rank = nullptr;          // lead_by: the rank of each state's id
    size_t ranks = 0;                       // the number of states ranked
    bool by_rank = false;                   // lead_by: no id is a proper prefix of another
    std::forward_list<std::string> printed;  // texts of ids and symbols that are not texts
    std::vector<nb::object> held;           // objects whose texts the entries view
    std::vector<std::string_view> views;    // room for the caller's views of ids and symbols
    std::vector<int32_t> ranked;            // room for lead_by's ids in rank order
    // empty again; kept room up to a bound (large identities give theirs back)
    void clear();
    void state(PyObject *id, bool accept);
    void transition(PyObject *from, PyObject *symbol, PyObject *to);
    // `lead`: the number of the state the entry starts with (see lead_by)
    void state_text(std::string_view id, bool accept, int32_t lead = -1) { st.push_back({id, accept, lead}); }
    void transition_text(std::string_view from, std::string_view symbol, std::string_view to, int32_t lead = -1) {
        tr.push_back({from, symbol, to, lead});
    }
    void epsilons(PyObject *from, PyObject *targets);  // targets: an iterable of ids
    // An epsilon entry whose targets are `ids[idx[at + m]]` for m < count (sorted, each
    // once). Every such entry of one identity names the same `ids` and `idx`, which stay
    // valid until `digest`, and no entry of that identity gives its targets as texts.
    void epsilons_indexed(std::string_view from, const std::string_view *ids, const int32_t *idx, uint32_t at,
                          uint32_t count, int32_t lead) {
        eps_ids = ids;
        eps_idx = idx;
        ep.push_back({from, at, count, lead});
    }
    // The ranks of the ids of states 0 .. n - 1 in code-point order (equal ids sharing one),
    // and the ids: every entry of this identity is then given with its `lead`. `rank` stays
    // valid until `digest`.
    void lead_by(const std::vector<int32_t> &rank, const std::vector<std::string_view> &ids);
    // The text of a symbol or id: a view of a text, "None" for None, else its printed form
    // (which runs host code). `hold`: keep the object (the entry views it).
    std::string_view text(PyObject *o, bool hold);
    std::string digest(PyObject *start_id);
    std::string digest_text(std::string_view start_id);
};

// An empty dict with room for about `n` entries (results whose size is known up front
// skip the repeated growing of their containers).
inline nb::dict presized_dict(size_t n) {
    PyObject *d = _PyDict_NewPresized((Py_ssize_t) n);
    if (!d) raise_current();
    return nb::steal<nb::dict>(d);
}
// A Table whose dict has room for about `n` transitions.
inline nb::object presized_table(size_t n) {
    nb::object t = new_table();
    nb::inst_ptr<Table>(t)->table = presized_dict(n);
    return t;
}

// Pauses the host's cyclic garbage collector while a result of many objects is built (the
// objects are all reachable; collections in between would only rescan them).
struct GCPause {
    int was = PyGC_Disable();
    ~GCPause() {
        if (was) PyGC_Enable();
    }
};

// Alphabet members in code-point order (non-texts by their printed text, after the texts).
std::vector<nb::object> sorted_alphabet(nb::handle alphabet);

// The native graph (see automaton_native.hpp) of a Snap as the algorithms read it
// (compact_of), with the alphabet behind its symbol numbers and the dangling targets behind
// its negative target codes.
struct Compact : Graph {
    std::vector<nb::object> syms;         // alphabet in code-point order
    std::vector<nb::object> bad_targets;  // a target < 0 is -1 - (index into bad_targets)
    [[noreturn]] void raise_bad(int32_t t) const { raise_key(bad_targets[(size_t) (-1 - t)].ptr()); }
    // Runs a native algorithm on the graph: a dangling target it steps on becomes the key
    // error for that id.
    template <class F>
    auto run(F &&f) const -> decltype(f()) {
        try {
            return f();
        } catch (const fa::BadTarget &b) {
            raise_bad(b.code);
        }
    }
};
// An exact DFA or NFA whose alphabet holds only texts and None: none of the library's
// algorithms runs host code on it.
bool quiet_automaton(nb::handle aut);

// A DFA, built when first looked at, whose i-th state stands for the states
// gmem[goff[i]..goff[i+1]) of `parent` (id: group digest of their ids; value: the set of
// their State objects, or of `start_members` for the first state when given).
// `syms` and `accept`: the parent's alphabet in code-point order and its accepting flags.
nb::object lazy_groups_dfa(nb::object parent, const std::vector<nb::object> &syms, const std::vector<char> &accept,
                           std::vector<int32_t> goff, std::vector<int32_t> gmem,
                           std::vector<std::array<int32_t, 3>> trans, std::vector<nb::object> start_members,
                           nb::handle alphabet);
// The subset construction on `c`, within `bound` when one is given (ValueError with its
// message past it).
void bounded_subsets(const Compact &c, std::vector<int32_t> start_set, SeqIndex &subsets,
                     std::vector<std::array<int32_t, 3>> &trans, const StateBound *bound);

}  // namespace aut_detail
}  // namespace tavrik
