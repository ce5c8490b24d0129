// Small helpers shared by the automaton sources (not part of the public API).
#pragma once

#include "automaton/automaton.hpp"
#include "automaton/lazy.hpp"
#include "automaton/native/automaton_native.hpp"

#include <algorithm>
#include <array>
#include <cstring>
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

// The indices of `texts` in byte order of the texts (as sort_views orders them).
inline std::vector<int32_t> text_order(const std::vector<std::string_view> &texts) {
    std::vector<std::pair<uint64_t, int32_t>> keyed;
    keyed.reserve(texts.size());
    for (size_t j = 0; j < texts.size(); ++j) {
        keyed.emplace_back(text_prefix(texts[j]), (int32_t) j);
    }
    std::sort(keyed.begin(), keyed.end(), [&](const auto &x, const auto &y) {
        if (x.first != y.first) return x.first < y.first;
        return texts[(size_t) x.second] < texts[(size_t) y.second];
    });
    std::vector<int32_t> order(texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = keyed[i].second;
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

// The canonical structural text behind an automaton's identity, fed entry by entry: the
// states, transitions and epsilon sets each sorted by text, then digested.
struct IdentityText {
    struct Entries {
        std::string buf;
        std::vector<std::pair<size_t, size_t>> spans;
        size_t open = 0;
        void begin() { open = buf.size(); }
        void end() { spans.emplace_back(open, buf.size() - open); }
        // empty again; kept room up to a bound (large texts give theirs back)
        void clear() {
            if (buf.capacity() > (size_t(1) << 20)) std::string().swap(buf);
            else buf.clear();
            if (spans.capacity() > (size_t(1) << 16)) decltype(spans)().swap(spans);
            else spans.clear();
        }
        void put(PyObject *o);
        void join_sorted(Sha256 &out);  // feeds the entries sorted, joined with "-"
    };
    Entries st, tr, ep;
    std::vector<std::string_view> targets;  // room for the caller's epsilon targets of one source
    void clear() {
        st.clear();
        tr.clear();
        ep.clear();
        targets.clear();
    }
    void state(PyObject *id, bool accept);
    void transition(PyObject *from, PyObject *symbol, PyObject *to);
    // The same entries from texts at hand (the UTF-8 forms of the ids and the symbol).
    void state_text(std::string_view id, bool accept) {
        st.begin();
        st.buf += id;
        st.buf += accept ? std::string_view(" ACCEPTING: True") : std::string_view(" ACCEPTING: False");
        st.end();
    }
    void transition_text(std::string_view from, std::string_view symbol, std::string_view to) {
        // "(from,symbol) ---> to", written in one piece
        static constexpr std::string_view arrow = ") ---> ";
        std::string &b = tr.buf;
        tr.begin();
        size_t at = b.size();
        b.resize(at + from.size() + symbol.size() + to.size() + 2 + arrow.size());
        char *p = b.data() + at;
        *p++ = '(';
        std::memcpy(p, from.data(), from.size());
        p += from.size();
        *p++ = ',';
        std::memcpy(p, symbol.data(), symbol.size());
        p += symbol.size();
        std::memcpy(p, arrow.data(), arrow.size());
        p += arrow.size();
        std::memcpy(p, to.data(), to.size());
        tr.end();
    }
    void epsilons(PyObject *from, PyObject *targets);  // targets: an iterable of ids
    // targets: the texts of the target ids, sorted, each once
    void epsilons_sorted(PyObject *from, const std::vector<std::string_view> &targets);
    std::string digest(PyObject *start_id);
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
