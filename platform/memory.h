// Large buffers that cost as few page faults as the system allows, and the memory of secrets.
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

// Overwrites the `n` bytes at `data` with zeros in a way the compiler cannot leave out,
// for a key's memory once it is no longer needed. Cannot fail.
void wipe(void* data, size_t n);

// Marks the process as one whose memory holds a secret for the rest of its life: on Linux
// not dumpable (no core dump, no ptrace or /proc/PID/mem by other processes of the same
// user); nothing where the system has no such mark (Windows makes no core dumps on its
// own). Call before a key is read. Cannot fail (a refusal is ignored).
void keep_out_of_dumps();

}  // namespace platform
