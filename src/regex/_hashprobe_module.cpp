// Internal measuring hook, not part of the public API: what the digest ids of a computation
// cost. Every id of a compiled automaton is a SHA-256 digest of a text that names other ids,
// so a compile must hash a certain amount of text whatever else it does. `_trace` records
// the texts one call hashes (through the library's one hasher, common/hashing.cpp), and the
// two timing functions hash a list of texts with that same hasher in one native loop, so
// that the time of the hashing alone can be set beside the time of a whole compile.
#include "common/binder.hpp"
#include "common/hashing.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace TAVRIK_NS {
namespace {

std::vector<std::string> read_texts(nb::handle list) {
    check_list(list, "texts");
    std::vector<std::string> out;
    Py_ssize_t n = PyList_GET_SIZE(list.ptr());
    out.reserve((size_t) n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *b = PyList_GET_ITEM(list.ptr(), i);
        if (!PyBytes_CheckExact(b)) raise_type("texts must hold bytes only");
        out.emplace_back(PyBytes_AS_STRING(b), (size_t) PyBytes_GET_SIZE(b));
    }
    return out;
}

// Runs fn() with the recorder on; returns (fn's result, [bytes hashed, in order]). The
// recorder is off again however fn ends.
nb::object trace_body(nb::handle, const nb::handle *a) {
    std::vector<std::string> texts;
    if (!hash_trace::start(&texts)) raise(PyExc_RuntimeError, "a hash recorder is already on");
    nb::object result;
    try {
        result = nb::borrow(a[0])();
    } catch (...) {
        hash_trace::stop();
        throw;
    }
    hash_trace::stop();
    nb::list out;
    for (auto &t : texts) out.append(nb::steal(PyBytes_FromStringAndSize(t.data(), (Py_ssize_t) t.size())));
    return nb::make_tuple(result, out);
}

// Hashes every text whole, one digest each; returns the seconds the hashing took (the
// texts are copied out of the list before the clock starts) and the sum of the digests'
// first bytes, by which a test checks that every digest was computed right.
nb::object hash_each_body(nb::handle, const nb::handle *a) {
    std::vector<std::string> texts = read_texts(a[0]);
    volatile unsigned sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    unsigned acc = 0;
    for (auto &t : texts) acc += sha256(t)[0];
    auto t1 = std::chrono::steady_clock::now();
    sink = acc;
    (void) sink;
    return nb::make_tuple(nb::float_(std::chrono::duration<double>(t1 - t0).count()), nb::int_(acc));
}

// Hashes every text, computing each 64-byte block of a prefix that texts share only once
// (the hasher's state after a shared prefix is kept and carried on from): the least
// compression work that gives every digest. Returns the seconds the hashing took. The plan
// is made before the clock starts: the texts sorted, where the longest prefix a text shares
// with any earlier one is the one it shares with the text just before it, and for each text
// the number of whole blocks it shares so. Returns what `_hash_each` returns.
nb::object hash_shared_body(nb::handle, const nb::handle *a) {
    std::vector<std::string> texts = read_texts(a[0]);
    std::sort(texts.begin(), texts.end());
    std::vector<size_t> keep(texts.size(), 0);
    size_t max_blocks = 1;
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string &t = texts[i];
        max_blocks = std::max(max_blocks, t.size() / 64 + 1);
        if (i == 0) continue;
        const std::string &p = texts[i - 1];
        size_t common = 0, lim = std::min(p.size(), t.size());
        while (common < lim && p[common] == t[common]) ++common;
        keep[i] = std::min(common / 64, p.size() / 64);
    }
    (void) max_blocks;
    // Saved hasher states (whole blocks fed, state), boundaries increasing: each text is fed
    // in at most three parts, from the state it shares, up to what the next text shares, and
    // the rest.
    std::vector<std::pair<size_t, Sha256>> saved;
    saved.reserve(64);
    volatile unsigned sink = 0;
    auto t0 = std::chrono::steady_clock::now();
    saved.emplace_back(0, Sha256());
    unsigned acc = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
        std::string_view t = texts[i];
        while (saved.back().first > keep[i]) saved.pop_back();
        size_t pos = saved.back().first;
        Sha256 h = saved.back().second;
        size_t next = i + 1 < texts.size() ? keep[i + 1] : 0;
        if (next > pos) {
            h.update(t.substr(pos * 64, (next - pos) * 64));
            saved.emplace_back(next, h);
            pos = next;
        }
        acc += h.update(t.substr(pos * 64)).digest()[0];
    }
    auto t1 = std::chrono::steady_clock::now();
    sink = acc;
    (void) sink;
    return nb::make_tuple(nb::float_(std::chrono::duration<double>(t1 - t0).count()), nb::int_(acc));
}

}  // namespace
}  // namespace tavrik

using namespace tavrik;

NB_MODULE(_hashprobe, m) {
    configure_runtime();
    m.doc() =
        "Internal: the benchmarks' measuring hook for the cost of digest ids (python -m bench, regex\n"
        "suite). Not part of the library's interface: its names and results may change or go away\n"
        "in any release. `_trace(fn)` records the texts that the library's hasher hashes while fn\n"
        "runs; `_hash_each(texts)` and `_hash_shared(texts)` time hashing a list of bytes.";
    def_function(m, "_trace", "def _trace(fn: collections.abc.Callable[[], object]) -> tuple[object, list[bytes]]",
                 sig("_trace", "fn"), &trace_body);
    def_function(m, "_hash_each", "def _hash_each(texts: list[bytes]) -> tuple[float, int]", sig("_hash_each", "texts"),
                 &hash_each_body);
    def_function(m, "_hash_shared", "def _hash_shared(texts: list[bytes]) -> tuple[float, int]", sig("_hash_shared", "texts"),
                 &hash_shared_body);
}
