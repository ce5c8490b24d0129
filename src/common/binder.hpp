// Declarative binding of library operations.
//
// An operation is declared once: its host signature text (what help(), inspect and the
// generated .pyi stubs show), the parameter names of the shared binder (`sig`/`sig_opt`,
// whose wrong-call texts it raises) and a body that receives the bound arguments:
//
//   def_method(cls, "walk", "def walk(self, word: str) -> bool", sig("walk", "word"),
//              [](nb::handle self, const nb::handle *a) -> nb::object {
//                  check_str(a[0], "word");                // the library's own checks
//                  return nb::bool_(ptr<DFA>(self)->walk(a[0]));
//              });
//   def_static(cls, "IsRegular", "def IsRegular(g: Grammar) -> bool", sig(...), body);
//   def_function(m, "_augment_grammar", "def _augment_grammar(g: Grammar) -> Grammar", sig(...), body);
//
// The operation is registered as a nanobind function (so that its name, qualified name,
// docstring and stub entry come from the signature text), and its call entry is then
// replaced by a vectorcall of its own: positional and keyword arguments are bound straight
// from the caller's argument vector by `bind_vector_impl`, without a tuple or a dict per
// call and without nanobind's overload dispatch, so every value, None included, reaches
// the body and the library's own checks. A method's receiver is tested first (the host's
// "descriptor ... requires a ... object" text). Arguments not given for optional
// parameters are null handles; an operation with no parameters raises the "takes no
// arguments" texts. Errors leave the body as host exceptions (nb::python_error as raised,
// other C++ exceptions as RuntimeError, never a crash).
//
// Each def_* takes an optional docstring, shown by help() after the signature.
//
// The body is a function without captures; it may run host code and must not keep the
// argument handles beyond the call (they are borrowed from the caller).
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

using OpBody = nb::object (*)(nb::handle self, const nb::handle *args);

constexpr size_t op_max_params = 8;

struct OpData {
    const char *func = nullptr;                       // name in the wrong-call texts
    std::array<const char *, op_max_params> names{};  // parameter names
    uint32_t n = 0, required = 0;
    OpBody body = nullptr;
    PyTypeObject *self_type = nullptr;                // methods: the class of the receiver
    bool init = false;                                // a constructor: the receiver is not built yet
    bool any_receiver = false;                        // the body itself handles a receiver not built
};

// What a method requires of its receiver besides its class: built (the default; "... object
// is not initialized" otherwise), or any state, for operations that decide themselves.
enum class Receiver { Built, AnyState };

// The call entry shared by every declared operation (nanobind function object `fn`).
PyObject *op_vectorcall(PyObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept;
// The same operation for a call that arrives as a tuple and a dict.
nb::object op_call(const OpData &d, nb::handle self, PyObject *args, PyObject *kwargs);
// Replaces the call entry of the nanobind function `fn` with op_vectorcall.
void op_install(nb::handle fn);
// Lets inspect.signature read the classes of the metaclass of the bound class `cls` from their
// constructors, on every version of the interpreter (binder.cpp tells how). def_init calls it.
void class_signature_install(nb::handle cls);

// What nanobind stores as the function's capture. Its call operator serves a call that
// reaches nanobind's own dispatch (none does once op_install ran); it is larger than
// nanobind's inline capture, so nanobind keeps it on the heap and frees it with the function.
struct OpThunk {
    OpData d;
    char pad[32] = {};
    nb::object operator()(nb::handle self, nb::args args, nb::kwargs kwargs) const {
        return op_call(d, self, args.ptr(), kwargs.ptr());
    }
};
struct OpStaticThunk {
    OpData d;
    char pad[32] = {};
    nb::object operator()(nb::args args, nb::kwargs kwargs) const {
        return op_call(d, nb::handle(), args.ptr(), kwargs.ptr());
    }
};
static_assert(sizeof(OpThunk) > 3 * sizeof(void *) && sizeof(OpStaticThunk) > 3 * sizeof(void *));

template <size_t N>
OpData op_data(const Sig<N> &s, OpBody body, PyTypeObject *self_type) {
    static_assert(N <= op_max_params);
    OpData d;
    d.func = s.func;
    for (size_t i = 0; i < N; ++i) d.names[i] = s.params[i];
    d.n = (uint32_t) N;
    d.required = (uint32_t) s.required;
    d.body = body;
    d.self_type = self_type;
    return d;
}

// A constructor, `__init__`: the body builds the C++ object in the receiver's storage
// (placement new on nb::inst_ptr<T>(self), after every check); the receiver is then marked
// built. A receiver that is already built is refused ("... object is already initialized").
template <typename Cls, size_t N>
void def_init(Cls &cls, const char *signature, const Sig<N> &s, OpBody body, const char *doc = nullptr) {
    OpData d = op_data(s, body, (PyTypeObject *) cls.ptr());
    d.init = true;
    if (doc) cls.def("__init__", OpThunk{d}, nb::sig(signature), doc);
    else cls.def("__init__", OpThunk{d}, nb::sig(signature));
    op_install(cls.attr("__init__"));
    class_signature_install(cls);
}

// An operation without parameters.
inline Sig<0> sig0(const char *func) { return Sig<0>{func, {}, 0}; }

template <typename Cls, size_t N>
void def_method(Cls &cls, const char *name, const char *signature, const Sig<N> &s, OpBody body,
                Receiver receiver = Receiver::Built, const char *doc = nullptr) {
    OpData d = op_data(s, body, (PyTypeObject *) cls.ptr());
    d.any_receiver = receiver == Receiver::AnyState;
    if (doc) cls.def(name, OpThunk{d}, nb::sig(signature), doc);
    else cls.def(name, OpThunk{d}, nb::sig(signature));
    op_install(cls.attr(name));
}

template <typename Cls, size_t N>
void def_static(Cls &cls, const char *name, const char *signature, const Sig<N> &s, OpBody body,
                const char *doc = nullptr) {
    if (doc) cls.def_static(name, OpStaticThunk{op_data(s, body, nullptr)}, nb::sig(signature), doc);
    else cls.def_static(name, OpStaticThunk{op_data(s, body, nullptr)}, nb::sig(signature));
    op_install(cls.attr(name));
}

template <size_t N>
void def_function(nb::module_ &m, const char *name, const char *signature, const Sig<N> &s, OpBody body,
                  const char *doc = nullptr) {
    if (doc) m.def(name, OpStaticThunk{op_data(s, body, nullptr)}, nb::sig(signature), doc);
    else m.def(name, OpStaticThunk{op_data(s, body, nullptr)}, nb::sig(signature));
    op_install(m.attr(name));
}

}  // namespace tavrik
