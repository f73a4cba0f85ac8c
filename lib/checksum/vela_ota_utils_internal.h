// The CRC-32 kernels behind vela_ota_calc_crc32, for tests and benchmarks.
//
// vela_ota_calc_crc32 runs the kernel chosen once per process (see platform/cpu_dispatch.h);
// every kernel gives the same value for every input. Each takes and returns what
// vela_ota_calc_crc32 does: the CRC-32 of `len` bytes at `buf` continued from `crc`, `buf`
// only read and not read at all when `len` is 0; none allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_dispatch.h"

namespace vela_ota_detail {

// Slicing-by-16 over the byte-wise table; runs on every processor.
uint32_t crc32_portable(uint32_t crc, const uint8_t* buf, size_t len);

#if ZOX_X86_KERNELS
// Folding by 128-bit carry-less multiplication. Needs platform::cpu_has_pclmul().
uint32_t crc32_pclmul(uint32_t crc, const uint8_t* buf, size_t len);

// Folding by 512-bit carry-less multiplication. Needs platform::cpu_has_vpclmul512().
uint32_t crc32_vpclmul512(uint32_t crc, const uint8_t* buf, size_t len);
#endif

enum class crc32_kernel { portable, pclmul, vpclmul512 };

// What the choice depends on: ZOX_PORTABLE_KERNELS forcing the portable kernel, and the
// processor's carry-less multiplications.
struct crc32_machine {
    bool portable_forced = false;
    bool pclmul = false;
    bool vpclmul512 = false;
};

// The kernel for `m`: the portable one when forced, else the widest the processor has
// (where the x86 kernels are built). Pure; cannot fail.
crc32_kernel choose_crc32_kernel(const crc32_machine& m);

// This process's machine, read afresh on every call (ZOX_PORTABLE_KERNELS and CPUID).
crc32_machine this_crc32_machine();

// The kernel this processor and environment call for:
// choose_crc32_kernel(this_crc32_machine()). Cannot fail.
crc32_kernel choose_crc32_kernel();

// The kernel vela_ota_calc_crc32 uses: choose_crc32_kernel() as it was on the first call in
// this process. Cannot fail.
crc32_kernel selected_crc32_kernel();

}  // namespace vela_ota_detail
