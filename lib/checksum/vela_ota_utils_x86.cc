// CRC-32 by folding with carry-less multiplication, for x86 processors with PCLMULQDQ and,
// where present, 512-bit VPCLMULQDQ. Each function carries its own target attribute, so the
// file builds without special compiler flags and runs only where the dispatcher in
// vela_ota_utils.cc found the instructions.
//
// A 128-bit lane holds 16 message bytes as loaded; in the reflected bit order of this CRC,
// bit i of the lane is the coefficient of x^(127 - i) of the message polynomial. A lane that
// lies F bits before another one is folded onto it by multiplying its two 64-bit halves with
// x^(F + 64) and x^F modulo the generator and adding both products there; the CRC is unchanged
// modulo the generator. When a single lane is left, its 16 bytes, with every earlier byte
// folded in, are the rest of the message as seen from a zero register: the table finishes
// them and whatever bytes follow.
#include "lib/checksum/vela_ota_utils_internal.h"

#if ZOX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// x^n modulo the generator x^32 + 0x04C11DB7, in plain bit order (bit d: coefficient of x^d).
constexpr uint32_t x_pow_mod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r << 1) ^ ((r & 0x80000000u) != 0 ? 0x04C11DB7u : 0u);
    return r;
}

// A remainder as a 64-bit multiplier in the reflected order: coefficient d in bit 63 - d.
constexpr uint64_t reflect64(uint32_t r) {
    uint64_t v = 0;
    for (unsigned d = 0; d < 32; ++d)
        if (((r >> d) & 1u) != 0)
            v |= uint64_t{1} << (63 - d);
    return v;
}

// The multipliers that fold a lane forward by `bits`. A carry-less product of two reflected
// 64-bit factors comes out one place short (bit 127 is never set), which takes one x off
// each exponent: x^(bits + 63) for the low half, which stands 64 places higher, and
// x^(bits - 1) for the high half.
struct fold_pair {
    uint64_t low, high;
};

constexpr fold_pair fold_by(unsigned bits) {
    return {reflect64(x_pow_mod(bits + 63)), reflect64(x_pow_mod(bits - 1))};
}

constexpr fold_pair kFold128 = fold_by(128), kFold256 = fold_by(256), kFold384 = fold_by(384),
                    kFold512 = fold_by(512), kFold2048 = fold_by(2048);

// Below these lengths there are too few lanes to fold; the next smaller kernel does it.
constexpr size_t kPclmulMin = 64, kVpclmulMin = 256;

#define CRC_PCLMUL [[gnu::target("pclmul,sse4.1")]]
#define CRC_VPCLMUL [[gnu::target("avx512f,vpclmulqdq,pclmul,sse4.1")]]

CRC_PCLMUL inline __m128i load128(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CRC_PCLMUL inline __m128i fold_constant(const fold_pair& k) {
    return _mm_set_epi64x(static_cast<long long>(k.high), static_cast<long long>(k.low));
}

// `x` moved forward by the distance `k` was made for, then `next` added.
CRC_PCLMUL inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

// Folds the 16-byte blocks that remain onto `x`, then lets the table finish the last lane and
// the fewer than 16 bytes after it.
CRC_PCLMUL inline uint32_t finish(__m128i x, const uint8_t* buf, size_t len) {
    const __m128i k128 = fold_constant(kFold128);
    while (len >= 16) {
        x = fold(x, k128, load128(buf));
        buf += 16;
        len -= 16;
    }
    uint8_t lane[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lane), x);
    // A start value of all ones enters the table as a zero register.
    const uint32_t crc = vela_ota_detail::crc32_portable(0xFFFFFFFFu, lane, sizeof lane);
    return vela_ota_detail::crc32_portable(crc, buf, len);
}

CRC_VPCLMUL inline __m512i load512(const uint8_t* p) {
    return _mm512_loadu_si512(p);
}

CRC_VPCLMUL inline __m512i fold_constant512(const fold_pair& k) {
    const long long lo = static_cast<long long>(k.low), hi = static_cast<long long>(k.high);
    return _mm512_set_epi64(hi, lo, hi, lo, hi, lo, hi, lo);
}

// Four lanes at once, each moved forward by the distance `k` was made for, plus `next`.
CRC_VPCLMUL inline __m512i fold512(__m512i x, __m512i k, __m512i next) {
    const __m512i lo = _mm512_clmulepi64_epi128(x, k, 0x00);
    const __m512i hi = _mm512_clmulepi64_epi128(x, k, 0x11);
    return _mm512_ternarylogic_epi64(lo, hi, next, 0x96);  // lo ^ hi ^ next
}

}  // namespace

namespace vela_ota_detail {

CRC_PCLMUL uint32_t crc32_pclmul(uint32_t crc, const uint8_t* buf, size_t len) {
    if (len < kPclmulMin)
        return crc32_portable(crc, buf, len);
    // Four lanes side by side, 64 bytes per step. The register enters as the first four
    // bytes' partner, as in the table's loop.
    __m128i x0 = _mm_xor_si128(load128(buf), _mm_cvtsi32_si128(static_cast<int>(~crc)));
    __m128i x1 = load128(buf + 16), x2 = load128(buf + 32), x3 = load128(buf + 48);
    buf += 64;
    len -= 64;
    const __m128i k512 = fold_constant(kFold512);
    while (len >= 64) {
        x0 = fold(x0, k512, load128(buf));
        x1 = fold(x1, k512, load128(buf + 16));
        x2 = fold(x2, k512, load128(buf + 32));
        x3 = fold(x3, k512, load128(buf + 48));
        buf += 64;
        len -= 64;
    }
    const __m128i k128 = fold_constant(kFold128);
    x1 = fold(x0, k128, x1);
    x2 = fold(x1, k128, x2);
    x3 = fold(x2, k128, x3);
    return finish(x3, buf, len);
}

CRC_VPCLMUL uint32_t crc32_vpclmul512(uint32_t crc, const uint8_t* buf, size_t len) {
    if (len < kVpclmulMin)
        return crc32_pclmul(crc, buf, len);
    // Sixteen lanes in four registers, 256 bytes per step.
    const __m512i start =
        _mm512_inserti32x4(_mm512_setzero_si512(), _mm_cvtsi32_si128(static_cast<int>(~crc)), 0);
    __m512i z0 = _mm512_xor_si512(load512(buf), start);
    __m512i z1 = load512(buf + 64), z2 = load512(buf + 128), z3 = load512(buf + 192);
    buf += 256;
    len -= 256;
    const __m512i k2048 = fold_constant512(kFold2048);
    while (len >= 256) {
        z0 = fold512(z0, k2048, load512(buf));
        z1 = fold512(z1, k2048, load512(buf + 64));
        z2 = fold512(z2, k2048, load512(buf + 128));
        z3 = fold512(z3, k2048, load512(buf + 192));
        buf += 256;
        len -= 256;
    }
    const __m512i k512 = fold_constant512(kFold512);
    z1 = fold512(z0, k512, z1);
    z2 = fold512(z1, k512, z2);
    z3 = fold512(z2, k512, z3);
    while (len >= 64) {
        z3 = fold512(z3, k512, load512(buf));
        buf += 64;
        len -= 64;
    }
    // The four lanes of the last register onto its top lane: 384, 256 and 128 bits forward.
    const auto lo = [](const fold_pair& k) { return static_cast<long long>(k.low); };
    const auto hi = [](const fold_pair& k) { return static_cast<long long>(k.high); };
    const __m512i kl = _mm512_set_epi64(0, 0, hi(kFold128), lo(kFold128), hi(kFold256),
                                        lo(kFold256), hi(kFold384), lo(kFold384));
    const __m512i top = _mm512_maskz_mov_epi64(0xC0, z3);
    const __m512i t = fold512(z3, kl, top);
    // The zero-masking extracts: GCC 12 warns about the undefined fill of the plain ones.
    const __m128i x = _mm_xor_si128(_mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, t, 0),
                                                  _mm512_maskz_extracti32x4_epi32(0xF, t, 1)),
                                    _mm_xor_si128(_mm512_maskz_extracti32x4_epi32(0xF, t, 2),
                                                  _mm512_maskz_extracti32x4_epi32(0xF, t, 3)));
    return finish(x, buf, len);
}

}  // namespace vela_ota_detail

#endif  // ZOX_X86_KERNELS
