#include "common/lean_instance.hpp"

#include "common/symbol.hpp"

namespace TAVRIK_NS {

destructor nanobind_dealloc() {
    // Every plain bound class uses nanobind's deallocator; Symbol is one that is always
    // loaded before any class that allocates lean instances.
    static destructor d = symbol_type()->tp_dealloc;
    return d;
}

}  // namespace tavrik
