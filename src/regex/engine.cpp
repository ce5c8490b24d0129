// Compilation of regular-expression texts on the engine's shared tools.
#include "regex/engine.hpp"

namespace TAVRIK_NS {
namespace regex {

EngineHandles &engine_handles() {
    static EngineHandles h;
    return h;
}

}  // namespace regex
}  // namespace tavrik
