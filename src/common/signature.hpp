// Reading the signature of a client callable: the one reader behind every check of a
// callable's annotations (reductors, visitors and children selectors, symbol functions).
//
// The result is what the host's `inspect.signature(callable)` reports, in plain C++ form:
//
//   Signature sig = read_signature(callable);
//   sig.params[i].name        the parameter's name (a host text)
//   sig.params[i].kind        ParamKind, the same order and values as inspect's kinds
//   sig.params[i].annotation  the annotation object, or signature_empty() when absent
//   sig.params[i].default_    the default value, or signature_empty() when absent
//   sig.return_annotation     the return annotation, or signature_empty() when absent
//   sig.count                 how many parameters the signature says it has
//
// `signature_empty()` is the host's marker of an absent annotation or default
// (inspect.Parameter.empty, the same object as inspect.Signature.empty); compare with `is`.
// Annotations are returned as they are stored: a text annotation (postponed annotations,
// `from __future__ import annotations`) stays a text, nothing is resolved.
//
// How it reads: a plain host function (exactly the host's function type) that carries no
// `__wrapped__`, `__signature__`, `__text_signature__` or partial-method marker is read
// directly from its code object, `__defaults__`, `__kwdefaults__` and `__annotations__`,
// deciding each parameter exactly as inspect.signature does (positional-only, positional
// or keyword, `*args`, keyword-only, `**kwargs`, in that order). Anything else (bound
// methods, partials, callable objects, classes, builtins, functions wrapped by
// functools.wraps or carrying `__signature__`, and functions whose code holds names that
// inspect would refuse or rename) goes through inspect.signature itself, whose errors
// propagate unchanged (a TypeError for an object that is not callable, a ValueError for a
// builtin without signature, whatever a `__signature__` property raises).
//
// `count` equals params.size(), except for a signature object of host code (a subclass of
// inspect.Signature) whose `parameters` mapping reports a length that differs from what it
// yields: the checks that test the count first keep doing so on what the mapping reports.
//
// Runs host code (inspect, `__signature__` properties, the mapping of a host signature
// object); keeps no borrowed reference across it: every field is an owned reference.
#pragma once

#include "common/pyutil.hpp"

#include <new>
#include <vector>

namespace TAVRIK_NS {

enum class ParamKind : int {
    PositionalOnly = 0,
    PositionalOrKeyword = 1,
    VarPositional = 2,
    KeywordOnly = 3,
    VarKeyword = 4,
};

struct SignatureParam {
    nb::object name;
    ParamKind kind = ParamKind::PositionalOrKeyword;
    nb::object annotation;  // signature_empty() when absent
    nb::object default_;    // signature_empty() when absent
};

// The parameters of a signature, in order: the vector operations the checks use. The first
// few are held inline (the callables checked take one to three parameters), constructed only
// as they are added, so that reading a signature neither allocates nor clears storage it does
// not use.
class SignatureParams {
public:
    SignatureParams() = default;
    SignatureParams(SignatureParams &&o) noexcept { take(o); }
    SignatureParams &operator=(SignatureParams &&o) noexcept {
        if (this != &o) {
            clear();
            take(o);
        }
        return *this;
    }
    SignatureParams(const SignatureParams &) = delete;
    SignatureParams &operator=(const SignatureParams &) = delete;
    ~SignatureParams() { clear(); }

    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    SignatureParam &operator[](size_t i) { return i < inline_count ? at(i) : more_[i - inline_count]; }
    const SignatureParam &operator[](size_t i) const { return i < inline_count ? at(i) : more_[i - inline_count]; }
    void reserve(size_t n) {
        if (n > inline_count) more_.reserve(n - inline_count);
    }
    void push_back(SignatureParam &&p) {
        if (n_ < inline_count) new (&at(n_)) SignatureParam(std::move(p));
        else more_.push_back(std::move(p));
        ++n_;
    }

private:
    static constexpr size_t inline_count = 3;
    SignatureParam &at(size_t i) { return *std::launder(reinterpret_cast<SignatureParam *>(inline_) + i); }
    const SignatureParam &at(size_t i) const {
        return *std::launder(reinterpret_cast<const SignatureParam *>(inline_) + i);
    }
    void clear() {
        for (size_t i = 0, k = n_ < inline_count ? n_ : inline_count; i < k; ++i) at(i).~SignatureParam();
        more_.clear();
        n_ = 0;
    }
    void take(SignatureParams &o) {
        for (size_t i = 0, k = o.n_ < inline_count ? o.n_ : inline_count; i < k; ++i)
            new (&at(i)) SignatureParam(std::move(o.at(i)));
        more_ = std::move(o.more_);
        n_ = o.n_;
        o.clear();
    }
    alignas(SignatureParam) unsigned char inline_[inline_count * sizeof(SignatureParam)];
    std::vector<SignatureParam> more_;
    size_t n_ = 0;
};

struct Signature {
    SignatureParams params;
    nb::object return_annotation;  // signature_empty() when absent
    size_t count = 0;              // what the signature reports as its number of parameters
};

// The signature of `callable` as inspect.signature reports it (see above).
Signature read_signature(nb::handle callable);

// The host's marker of an absent annotation or default (inspect.Parameter.empty).
inline nb::handle signature_empty() {
    static const nb::handle empty = inspect_empty();
    return empty;
}

// Whether `annotation` is present and compares equal (host `==`) to `expected`; errors of
// the comparison propagate. May run host code (the annotation's `__eq__`).
bool annotation_compare(nb::handle annotation, nb::handle expected);  // the host `==` alone
inline bool annotation_equals(nb::handle annotation, nb::handle expected) {
    if (annotation.ptr() == signature_empty().ptr()) return false;
    if (annotation.ptr() == expected.ptr()) return true;  // what the comparison answers for the object itself
    return annotation_compare(annotation, expected);
}

}  // namespace tavrik
