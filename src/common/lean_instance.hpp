// Allocation of bound instances without nanobind's address-to-instance registry.
//
// nanobind records every instance in a hash map keyed by the address of its C++ object so
// that a C++ pointer handed back to the host finds its existing wrapper. Syntax-tree nodes
// are made one per reduction (a million for a large input) and the library never hands a
// node out by C++ address, so that map insertion and removal is pure cost for them. A class
// bound with `lean_slots` gets instances laid out exactly as nanobind lays them out
// (every nanobind helper that reads an instance keeps working) but left out of the map.
// Instances made by nanobind itself (nb::inst_alloc, casts) stay registered and are
// released by nanobind's own deallocator.
#pragma once

#include "common/pyutil.hpp"

namespace TAVRIK_NS {

// Marks an instance allocated here (kept in the header's spare bits).
constexpr uint32_t lean_marker = 0x5a5a;

// tp_new: a GC-tracked instance of `tp` whose C++ object (of polymorphic base `Base`)
// is not constructed yet; the constructor slot constructs it and marks it ready.
// Instances of host subclasses that have an instance dict are allocated by object.__new__
// itself, which also prepares the instance's attribute storage the way the host does for
// every class written in host code (attribute values kept in the instance, sharing the
// class's key table), so that setting attributes does not build a separate dict per
// instance; abstract classes keep the plain allocation, which does not refuse them.
PyObject *lean_alloc(PyTypeObject *tp);

template <typename Base>
PyObject *lean_new(PyTypeObject *tp, PyObject *, PyObject *) {
    static_assert(alignof(Base) <= sizeof(void *));
    PyObject *self = lean_alloc(tp);
    if (!self) return nullptr;
    auto *h = (InstHeader *) self;
    h->offset = (int32_t) sizeof(InstHeader);
    h->state = 0;
    h->direct = 1;
    h->internal = 1;
    h->destruct = 0;
    h->cpp_delete = 0;
    h->clear_keep_alive = 0;
    h->intrusive = 0;
    h->unused = lean_marker;
    return self;
}

// A lean instance of `tp` made from C++: `construct(T *)` constructs the C++ object in
// place (placement new); the instance is then marked ready and owning. Should `construct`
// throw, the instance is released without running a destructor.
template <typename T, typename F>
nb::object lean_make(PyTypeObject *tp, F &&construct) {
    PyObject *self = lean_new<T>(tp, nullptr, nullptr);
    if (!self) raise_current();
    nb::object o = nb::steal(self);
    construct(nb::inst_ptr<T>(o));
    auto *h = (InstHeader *) self;
    h->state = inst_state_ready;
    h->destruct = 1;
    return o;
}

// nanobind's own deallocator, for instances that nanobind allocated.
destructor nanobind_dealloc();

// tp_dealloc: destroys the C++ object through its virtual destructor and frees the
// instance; instances that nanobind registered go to nanobind's deallocator.
template <typename Base>
void lean_dealloc(PyObject *self) {
    auto *h = (InstHeader *) self;
    if (h->unused != lean_marker) return nanobind_dealloc()(self);
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (h->destruct) ((Base *) ((char *) self + h->offset))->~Base();
    PyObject_GC_Del(self);
    Py_DECREF(tp);
}

}  // namespace tavrik
