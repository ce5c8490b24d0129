// The module state of parser construction.
#include "parser/sholvar.hpp"

namespace TAVRIK_NS {

SholvarHandles &sholvar_handles() {
    static SholvarHandles h;
    return h;
}

}  // namespace TAVRIK_NS
