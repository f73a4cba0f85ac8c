// Large buffers on POSIX systems: 2 MiB alignment and MADV_HUGEPAGE where Linux has it;
// secrets wiped by explicit_bzero and kept out of dumps by prctl on Linux.
#include <string.h>
#include <sys/mman.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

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

void wipe(void* data, size_t n) {
    if (n > 0)
        ::explicit_bzero(data, n);
}

void keep_out_of_dumps() {
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace platform
