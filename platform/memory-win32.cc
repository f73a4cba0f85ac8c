// Large buffers on Windows: the heap's own (large pages need a privilege users lack);
// secrets wiped by SecureZeroMemory.
#include <windows.h>

#include <cstdlib>

#include "platform/memory.h"

namespace platform {

void LargeBufferFree::operator()(uint8_t* p) const {
    std::free(p);
}

LargeBuffer allocate_large(size_t size) {
    return LargeBuffer(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)));
}

void wipe(void* data, size_t n) {
    if (n > 0)
        SecureZeroMemory(data, n);
}

void keep_out_of_dumps() {
    // No core dumps to keep out of: a crash report is the user's own choice there.
}

}  // namespace platform
