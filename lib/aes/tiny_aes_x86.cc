// AES with the AES-NI instructions, for x86 processors that have them. Each function carries
// its own target attribute, so the file builds without special compiler flags and runs only
// where the dispatcher in tiny_aes.cc found the instructions.
//
// The round keys are the words of the context's schedule as they lie in memory: the
// little-endian word order of the schedule is the byte order of the AES state, so a
// 16-byte load of four words is one round key. The decryption schedule is the one of the
// equivalent inverse cipher, which is what AESDEC expects. The key schedules are built by
// the same code as the table kernel's, with SubWord and InvMixColumns done by the
// instructions instead of lookups, so that nothing here reads memory at a place that
// depends on the key or the data.
#include "lib/aes/tiny_aes_internal.h"

#if ZOX_X86_KERNELS

#include <immintrin.h>

#include <cstdint>

#define AES_NI [[gnu::target("aes,sse4.1")]]
// The round and lane loops are unrolled in full, so the round keys and the lanes stay in
// registers instead of arrays in memory.
#define AES_UNROLL _Pragma("GCC unroll 16")

namespace {

// AESENCLAST on a state whose four columns all hold `w`: ShiftRows moves nothing, so every
// column comes out as SubWord(w).
AES_NI uint32_t sub_word_aesni(uint32_t w) {
    const __m128i s =
        _mm_aesenclast_si128(_mm_set1_epi32(static_cast<int>(w)), _mm_setzero_si128());
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// InvMixColumns works on each column alone; the other three columns are zero.
AES_NI uint32_t inv_mix_column_aesni(uint32_t w) {
    const __m128i s = _mm_aesimc_si128(_mm_cvtsi32_si128(static_cast<int>(w)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

AES_NI inline __m128i load(const void* p) {
    return _mm_loadu_si128(static_cast<const __m128i*>(p));
}

AES_NI inline void store(void* p, __m128i v) {
    _mm_storeu_si128(static_cast<__m128i*>(p), v);
}

// The round keys of a schedule with NR rounds, kept in registers for a whole call.
template <int NR>
struct round_keys {
    __m128i k[NR + 1];
    AES_NI explicit round_keys(const uint32_t* rk) {
        AES_UNROLL
        for (int r = 0; r <= NR; ++r) k[r] = load(rk + 4 * r);
    }
};

template <int NR>
AES_NI inline __m128i encrypt(const round_keys<NR>& keys, __m128i x) {
    x = _mm_xor_si128(x, keys.k[0]);
    AES_UNROLL
    for (int r = 1; r < NR; ++r) x = _mm_aesenc_si128(x, keys.k[r]);
    return _mm_aesenclast_si128(x, keys.k[NR]);
}

// The rounds after the first round key, with `last` in place of the last round key.
template <int NR>
AES_NI inline __m128i encrypt_to_last(const round_keys<NR>& keys, __m128i x, __m128i last) {
    AES_UNROLL
    for (int r = 1; r < NR; ++r) x = _mm_aesenc_si128(x, keys.k[r]);
    return _mm_aesenclast_si128(x, last);
}

template <int NR>
AES_NI inline __m128i decrypt(const round_keys<NR>& keys, __m128i x) {
    x = _mm_xor_si128(x, keys.k[0]);
    AES_UNROLL
    for (int r = 1; r < NR; ++r) x = _mm_aesdec_si128(x, keys.k[r]);
    return _mm_aesdeclast_si128(x, keys.k[NR]);
}

// Eight blocks side by side: decryption of independent blocks, the multiplier of CBC
// decryption, keeps eight rounds in flight.
constexpr int kLanes = 8;

template <int NR>
AES_NI inline void decrypt8(const round_keys<NR>& keys, __m128i x[kLanes]) {
    AES_UNROLL
    for (int j = 0; j < kLanes; ++j) x[j] = _mm_xor_si128(x[j], keys.k[0]);
    AES_UNROLL
    for (int r = 1; r < NR; ++r) AES_UNROLL
    for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdec_si128(x[j], keys.k[r]);
    AES_UNROLL
    for (int j = 0; j < kLanes; ++j) x[j] = _mm_aesdeclast_si128(x[j], keys.k[NR]);
}

template <int NR>
AES_NI void ecb(const uint32_t* rk, int32_t mode, const uint8_t* input, uint8_t* output) {
    const round_keys<NR> keys(rk);
    const __m128i x = load(input);
    store(output, mode != TINY_AES_DECRYPT ? encrypt(keys, x) : decrypt(keys, x));
}

template <int NR>
AES_NI void cbc(const uint32_t* rk, int32_t mode, int32_t blocks, uint8_t iv[16],
                const uint8_t* input, uint8_t* output) {
    const round_keys<NR> keys(rk);
    __m128i chain = load(iv);
    int32_t i = 0;
    if (mode != TINY_AES_DECRYPT) {
        // Each block waits for the one before. To keep only the rounds on that path, the
        // next block's plaintext and first round key are added through the last round key:
        // the last round then yields ciphertext + next input, the next block's first state,
        // and the ciphertext itself is recovered beside the path.
        __m128i x = _mm_xor_si128(_mm_xor_si128(load(input), keys.k[0]), chain);
        for (; i + 1 < blocks; ++i) {
            const __m128i after = _mm_xor_si128(load(input + 16 * (i + 1)), keys.k[0]);
            x = encrypt_to_last(keys, x, _mm_xor_si128(keys.k[NR], after));
            store(output + 16 * i, _mm_xor_si128(x, after));
        }
        chain = encrypt_to_last(keys, x, keys.k[NR]);
        store(output + 16 * i, chain);
    } else {
        // A group's ciphertext is all read before its output is written, which makes
        // in-place decryption work.
        for (; i + kLanes <= blocks; i += kLanes) {
            __m128i c[kLanes], x[kLanes];
            AES_UNROLL
            for (int j = 0; j < kLanes; ++j) x[j] = c[j] = load(input + 16 * (i + j));
            decrypt8(keys, x);
            store(output + 16 * i, _mm_xor_si128(x[0], chain));
            AES_UNROLL
            for (int j = 1; j < kLanes; ++j)
                store(output + 16 * (i + j), _mm_xor_si128(x[j], c[j - 1]));
            chain = c[kLanes - 1];
        }
        for (; i < blocks; ++i) {
            const __m128i c = load(input + 16 * i);
            store(output + 16 * i, _mm_xor_si128(decrypt(keys, c), chain));
            chain = c;
        }
    }
    store(iv, chain);
}

}  // namespace

namespace tiny_aes_detail {

void setkey_enc_aesni(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    setkey_enc_with(ctx, key, keysize, sub_word_aesni);
}

void setkey_dec_aesni(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    setkey_dec_with(ctx, key, keysize, sub_word_aesni, inv_mix_column_aesni);
}

void crypt_ecb_aesni(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                     uint8_t output[16]) {
    switch (ctx->nr) {
        case 10:
            return ecb<10>(ctx->rk, mode, input, output);
        case 12:
            return ecb<12>(ctx->rk, mode, input, output);
        case 14:
            return ecb<14>(ctx->rk, mode, input, output);
        default:
            return crypt_ecb_portable(ctx, mode, input, output);
    }
}

void crypt_cbc_aesni(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                     const uint8_t* input, uint8_t* output) {
    if (length < 16)
        return;
    const int32_t blocks = length / 16;
    switch (ctx->nr) {
        case 10:
            return cbc<10>(ctx->rk, mode, blocks, iv, input, output);
        case 12:
            return cbc<12>(ctx->rk, mode, blocks, iv, input, output);
        case 14:
            return cbc<14>(ctx->rk, mode, blocks, iv, input, output);
        default:
            return crypt_cbc_portable(ctx, mode, length, iv, input, output);
    }
}

}  // namespace tiny_aes_detail

#endif  // ZOX_X86_KERNELS
