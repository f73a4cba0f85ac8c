// Integrity checksums of the package format: CRC-32 and 32-bit FNV-1a.
//
// Both functions are pure: they read only the caller's buffer and constant tables,
// allocate nothing, keep no state between calls and cannot fail. Each continues from a
// start value, so a buffer may be processed in pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vela_ota_detail {

constexpr uint32_t crc32_step(uint32_t c) {
    return (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
}

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = crc32_step(c);
        t[n] = c;
    }
    return t;
}

}  // namespace vela_ota_detail

// Byte-wise table of the reflected CRC-32 (polynomial 0xEDB88320), fixed at compile time.
inline constexpr std::array<uint32_t, 256> crc32_table = vela_ota_detail::make_crc32_table();

// CRC-32 (the CRC of Ethernet, ZIP and PNG) of `len` bytes at `buf`, continued from `crc`.
// `crc` is 0 for a new CRC, or the result of an earlier call to continue one: the register
// is complemented on entry and exit, so results chain. With `len` 0 the buffer is not read
// and `crc` is returned unchanged. `buf` is only read and stays the caller's. Runs the
// fastest kernel the processor has, chosen on the first call (carry-less multiplication
// where present; ZOX_PORTABLE_KERNELS=1 forces the table), and every kernel gives the same
// value; see vela_ota_utils_internal.h.
uint32_t vela_ota_calc_crc32(uint32_t crc, const uint8_t* buf, size_t len);

// One FNV-1a step: XOR the byte into the hash, then multiply by the FNV prime 16777619.
inline uint32_t fnv1a_r(uint8_t oneByte, uint32_t hash) {
    return (hash ^ oneByte) * 0x01000193u;
}

// FNV-1a over `numBytes` bytes at `data`, continued from `hash`.
inline uint32_t fnv1a(const void* data, size_t numBytes, uint32_t hash) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < numBytes; ++i) hash = fnv1a_r(p[i], hash);
    return hash;
}

// 32-bit FNV-1a of `len` bytes at `buf`, continued from `hash`. There is no built-in start
// value: pass the offset basis 0x811C9DC5 for a new hash, or an earlier result to continue
// one; any other value is used as it is. With `len` 0 the buffer is not read and `hash` is
// returned unchanged. `buf` is only read and stays the caller's.
uint32_t vela_ota_calc_hash(uint32_t hash, const uint8_t* buf, size_t len);

// The FNV-1a 32-bit offset basis, the start value of a new hash.
inline constexpr uint32_t VELA_OTA_FNV_OFFSET_BASIS = 0x811C9DC5u;
