// The annotation check of a lexer's symbol function: (token type, str) -> Symbol.
//
// The signature comes from the shared reader (common/signature.hpp); the check runs host
// code: signature introspection where the reader needs it, the host's annotation resolver
// and the evaluation of annotations written as texts in the function's own global namespace.
#include "common/ast.hpp"
#include "common/signature.hpp"
#include "lexer/dumarel.hpp"

namespace TAVRIK_NS {
namespace {

constexpr const char *invalid_signature = "Invalid signature of function get_symbol_function";

// An annotation written as text, evaluated in the function's global namespace; a name that
// does not resolve gives `unresolved`, any other failure passes through.
nb::object resolve_text(nb::handle annotation, nb::handle function, const char *unresolved) {
    if (!PyUnicode_Check(annotation.ptr())) return nb::borrow(annotation);
    nb::object globals = nb::steal(PyObject_GetAttrString(function.ptr(), "__globals__"));
    if (!globals.ptr()) raise_current();
    nb::object builtins = nb::steal(PyImport_ImportModule("builtins"));
    if (!builtins.ptr()) raise_current();
    nb::object eval = nb::steal(PyObject_GetAttrString(builtins.ptr(), "eval"));
    if (!eval.ptr()) raise_current();
    PyObject *r = PyObject_CallFunctionObjArgs(eval.ptr(), annotation.ptr(), globals.ptr(), nullptr);
    if (!r) {
        if (PyErr_ExceptionMatches(PyExc_NameError)) {
            PyErr_Clear();
            raise_value(unresolved);
        }
        raise_current();
    }
    return nb::steal(r);
}

// The annotation of a parameter: the resolved one when the resolver knows the name, else
// the written one (which must exist).
nb::object parameter_annotation(const SignatureParam &param, nb::handle hints, nb::handle function, const char *unresolved) {
    if (param.annotation.ptr() == signature_empty().ptr()) raise_value(invalid_signature);
    PyObject *resolved = PyDict_GetItemWithError(hints.ptr(), param.name.ptr());
    if (!resolved && PyErr_Occurred()) raise_current();
    return resolve_text(resolved ? nb::handle(resolved) : nb::handle(param.annotation), function, unresolved);
}

}  // namespace

nb::object read_symbol_function_enum(nb::handle function) {
    Signature signature = read_signature(function);

    // The resolver fails on annotations it cannot evaluate; the written ones are used then.
    nb::object hints = nb::steal(PyObject_CallOneArg(dumarel_handles().get_type_hints, function.ptr()));
    if (!hints.ptr()) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) raise_current();
        PyErr_Clear();
        hints = nb::dict();
    } else if (!PyDict_Check(hints.ptr())) {
        hints = nb::dict();
    }

    if (signature.params.size() != 2) raise_value(invalid_signature);

    nb::object first = parameter_annotation(signature.params[0], hints, function,
                                            "couldn't resolve type annotation for first parameter of get_symbol_function");
    int sub = PyObject_IsSubclass(first.ptr(), token_type_base().ptr());
    if (sub < 0) raise_current();
    if (!sub) raise_value(invalid_signature);

    nb::object second = parameter_annotation(signature.params[1], hints, function,
                                             "couldn't resolve type annotation for second parameter of get_symbol_function");
    if (!equal(second, (PyObject *) &PyUnicode_Type)) raise_value(invalid_signature);

    // The result annotation as written (the resolver's map is not consulted for it).
    nb::object ret = signature.return_annotation;
    if (ret.ptr() == signature_empty().ptr()) raise_value(invalid_signature);
    ret = resolve_text(ret, function, "couldn't resolve type annotation for return type of get_symbol_function");
    if (!equal(ret, (PyObject *) symbol_type())) raise_value(invalid_signature);
    return first;
}

}  // namespace TAVRIK_NS
