// Large buffers on Windows: the heap's own (large pages need a privilege users lack).
#include <cstdlib>

#include "platform/memory.h"

namespace platform {

void LargeBufferFree::operator()(uint8_t* p) const {
    std::free(p);
}

LargeBuffer allocate_large(size_t size) {
    return LargeBuffer(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)));
}

}  // namespace platform
