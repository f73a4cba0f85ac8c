// Large buffers on POSIX systems: 2 MiB alignment and MADV_HUGEPAGE where Linux has it.
#include <sys/mman.h>

#include <cstdlib>

#include "platform/memory.h"

namespace platform {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

void LargeBufferFree::operator()(uint8_t* p) const {
    std::free(p);
}

LargeBuffer allocate_large(size_t size) {
    if (size < kHugePage)
        return LargeBuffer(static_cast<uint8_t*>(std::malloc(size > 0 ? size : 1)));
    size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
#ifdef MADV_HUGEPAGE
    if (p != nullptr)
        ::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return LargeBuffer(static_cast<uint8_t*>(p));
}

}  // namespace platform
