// Large buffers that cost as few page faults as the system allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

struct LargeBufferFree {
    void operator()(uint8_t* p) const;
};
using LargeBuffer = std::unique_ptr<uint8_t[], LargeBufferFree>;

// A buffer of `size` bytes (not cleared). A fresh page costs far more than the bytes written
// into it, so where the system has transparent huge pages a buffer of a few MiB or more is
// aligned to 2 MiB and advised to use them: one fault per 2 MiB instead of per 4 KiB. Null
// when there is no memory.
LargeBuffer allocate_large(size_t size);

}  // namespace platform
