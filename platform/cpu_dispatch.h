// Run-time choice between portable kernels and kernels written for instruction-set
// extensions (carry-less multiplication, AES-NI, AVX-512).
//
// Each module that has such kernels makes its choice once per process, the first time one
// of them is needed, and keeps it in a function-local constant: the answer never changes
// afterwards. The checksum, codec and cipher modules stay pure: this header only reads the
// processor's feature flags and one environment variable.
//
// ZOX_PORTABLE_KERNELS set to any value but "" or "0" forces every module onto its portable
// code, so that path can be run and compared on any machine. It is read when a module makes
// its choice; changing it later does not change a choice already made.
#pragma once

#include <cstdlib>
#include <cstring>

// x86 kernels are written with GCC/clang target attributes and intrinsics, which MinGW GCC
// also provides. Every other compiler or processor gets the portable code only.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZOX_X86_KERNELS 1
#else
#define ZOX_X86_KERNELS 0
#endif

namespace platform {

inline constexpr const char* kPortableKernelsVariable = "ZOX_PORTABLE_KERNELS";

// True when the environment asks for the portable kernels (see above). Reads the environment
// on every call; callers cache the choice they derive from it. Cannot fail.
inline bool portable_kernels_forced() {
    const char* value = std::getenv(kPortableKernelsVariable);
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

#if ZOX_X86_KERNELS
// Processor features the x86 kernels need. Each returns true only when the processor has the
// instructions and the operating system saves the registers they use. Cannot fail.
inline bool cpu_has_pclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

inline bool cpu_has_aesni() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
}

// 512-bit carry-less multiplication (VPCLMULQDQ with AVX-512 F).
inline bool cpu_has_vpclmul512() {
    __builtin_cpu_init();
    return cpu_has_pclmul() && __builtin_cpu_supports("avx512f") &&
           __builtin_cpu_supports("vpclmulqdq");
}
#endif

}  // namespace platform
