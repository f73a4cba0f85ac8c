// CRC-16 of the block-CRC layout by carry-less multiplication, for x86 processors with
// PCLMULQDQ. Each function carries its own target attribute, so the file builds without
// special compiler flags and runs only where the dispatcher in block_crc.cc found the
// instructions.
//
// The CRC is not reflected: the first byte's top bit is the message's highest coefficient.
// Reversing the bytes of a 16-byte load therefore gives a lane whose bit k is the coefficient
// of x^k, in the order the multiplier works in. A 32-byte step with remainder r computes
// (M + r x^240) x^16 mod P for the 256-bit message part M: each 64-bit quarter of M times
// x^(16 + 64 j) mod P gives a sum of degree below 80, which a Barrett reduction brings to
// the remainder.
#include "lib/block_crc/block_crc_internal.h"

#if ZOX_X86_KERNELS

#include <immintrin.h>

#include <cstring>

#include "lib/block_crc/block_crc.h"

namespace {

constexpr uint32_t kGenerator = 0x10000u | POLYNOMIAL;  // P, with its x^16 term

// x^n mod P (bit d: coefficient of x^d).
constexpr uint64_t x_pow_mod(unsigned n) {
    uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) {
        r <<= 1;
        if ((r & 0x10000u) != 0)
            r ^= kGenerator;
    }
    return r;
}

// floor(x^80 / P) without its leading x^64 term, which the reduction adds by itself.
constexpr uint64_t barrett_quotient_low() {
    bool v[81] = {};
    v[80] = true;
    uint64_t q = 0;
    for (int d = 80; d >= 16; --d) {
        if (!v[d])
            continue;
        if (d - 16 < 64)
            q |= uint64_t{1} << (d - 16);
        for (int j = 0; j <= 16; ++j)
            if (((kGenerator >> j) & 1u) != 0)
                v[d - 16 + j] = !v[d - 16 + j];
    }
    return q;
}

constexpr uint64_t kX208 = x_pow_mod(208), kX144 = x_pow_mod(144), kX80 = x_pow_mod(80);
constexpr uint64_t kX16 = uint64_t{1} << 16;  // the last quarter is only shifted
constexpr uint64_t kMu = barrett_quotient_low();

#define CRC16_PCLMUL [[gnu::target("pclmul,sse4.1")]]

CRC16_PCLMUL inline __m128i reversed_load(const uint8_t* p) {
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

// The remainder after 32 message bytes whose two halves, byte-reversed, are `high` (bytes
// 0-15) and `low` (bytes 16-31), continued from `remainder`.
CRC16_PCLMUL inline uint16_t step32(uint16_t remainder, __m128i high, __m128i low) {
    high =
        _mm_xor_si128(high, _mm_set_epi64x(static_cast<long long>(uint64_t{remainder} << 48), 0));
    const __m128i k_high =
        _mm_set_epi64x(static_cast<long long>(kX208), static_cast<long long>(kX144));
    const __m128i k_low =
        _mm_set_epi64x(static_cast<long long>(kX80), static_cast<long long>(kX16));
    const __m128i t = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(high, k_high, 0x11),
                                                  _mm_clmulepi64_si128(high, k_high, 0x00)),
                                    _mm_xor_si128(_mm_clmulepi64_si128(low, k_low, 0x11),
                                                  _mm_clmulepi64_si128(low, k_low, 0x00)));
    // Barrett: the quotient t / P is floor(floor(t / x^16) * floor(x^80 / P) / x^64), and
    // the remainder is the low 16 bits of t + quotient * P.
    const __m128i t_high = _mm_srli_si128(t, 2);
    const __m128i mu = _mm_set_epi64x(0, static_cast<long long>(kMu));
    const __m128i q =
        _mm_xor_si128(t_high, _mm_srli_si128(_mm_clmulepi64_si128(t_high, mu, 0x00), 8));
    const __m128i qp = _mm_clmulepi64_si128(q, _mm_cvtsi32_si128(POLYNOMIAL), 0x00);
    return static_cast<uint16_t>(_mm_cvtsi128_si32(_mm_xor_si128(t, qp)));
}

CRC16_PCLMUL inline uint16_t step32(uint16_t remainder, const uint8_t* p) {
    return step32(remainder, reversed_load(p), reversed_load(p + 16));
}

}  // namespace

namespace block_crc_detail {

CRC16_PCLMUL uint16_t crc16_pclmul(const uint8_t* message, size_t nBytes) {
    uint16_t remainder = INITIAL_REMAINDER;
    while (nBytes >= 32) {
        remainder = step32(remainder, message);
        message += 32;
        nBytes -= 32;
    }
    return static_cast<uint16_t>(crc16_continue(remainder, message, nBytes) ^ FINAL_XOR_VALUE);
}

CRC16_PCLMUL void encode_pclmul(const uint8_t* data, size_t n, uint8_t* out) {
    static_assert(BLOCK_CRC_DATA == 32);
    while (n >= BLOCK_CRC_DATA) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), b);
        const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        const uint16_t crc =
            step32(INITIAL_REMAINDER, _mm_shuffle_epi8(a, reverse), _mm_shuffle_epi8(b, reverse));
        put_block_crc(out + BLOCK_CRC_DATA, static_cast<uint16_t>(crc ^ FINAL_XOR_VALUE));
        data += BLOCK_CRC_DATA;
        n -= BLOCK_CRC_DATA;
        out += BLOCK_CRC_BLOCK;
    }
    if (n > 0) {
        // The last, short block is filled with 0xFF before its CRC is taken.
        std::memcpy(out, data, n);
        std::memset(out + n, 0xFF, BLOCK_CRC_DATA - n);
        put_block_crc(out + BLOCK_CRC_DATA,
                      static_cast<uint16_t>(step32(INITIAL_REMAINDER, out) ^ FINAL_XOR_VALUE));
    }
}

}  // namespace block_crc_detail

#endif  // ZOX_X86_KERNELS
