#include "lib/aes/tiny_aes.h"

#include <type_traits>

#include "lib/aes/tiny_aes_internal.h"
#include "lib/aes/tiny_aes_tables.h"

using tiny_aes_tables::FSb;
using tiny_aes_tables::FT0;
using tiny_aes_tables::FT1;
using tiny_aes_tables::FT2;
using tiny_aes_tables::FT3;
using tiny_aes_tables::RCON;
using tiny_aes_tables::RSb;
using tiny_aes_tables::RT0;
using tiny_aes_tables::RT1;
using tiny_aes_tables::RT2;
using tiny_aes_tables::RT3;

namespace {

// The block helpers are forced inline so that CBC keeps its chaining value and the state in
// registers from block to block instead of passing them through memory.
#define TINY_AES_INLINE [[gnu::always_inline]] inline

TINY_AES_INLINE uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

TINY_AES_INLINE void store_le32(uint8_t* p, uint32_t w) {
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
    p[2] = static_cast<uint8_t>(w >> 16);
    p[3] = static_cast<uint8_t>(w >> 24);
}

struct Block {
    uint32_t w0, w1, w2, w3;
};

TINY_AES_INLINE Block load_block(const uint8_t* p) {
    return {load_le32(p), load_le32(p + 4), load_le32(p + 8), load_le32(p + 12)};
}

TINY_AES_INLINE void store_block(uint8_t* p, const Block& b) {
    store_le32(p, b.w0);
    store_le32(p + 4, b.w1);
    store_le32(p + 8, b.w2);
    store_le32(p + 12, b.w3);
}

TINY_AES_INLINE Block operator^(const Block& a, const Block& b) {
    return {a.w0 ^ b.w0, a.w1 ^ b.w1, a.w2 ^ b.w2, a.w3 ^ b.w3};
}

TINY_AES_INLINE Block round_key(const uint32_t* k) {
    return {k[0], k[1], k[2], k[3]};
}

// Byte n of a word (bits 8n to 8n + 7), as a table index.
TINY_AES_INLINE uint32_t b0(uint32_t w) {
    return w & 0xFF;
}
TINY_AES_INLINE uint32_t b1(uint32_t w) {
    return (w >> 8) & 0xFF;
}
TINY_AES_INLINE uint32_t b2(uint32_t w) {
    return (w >> 16) & 0xFF;
}
TINY_AES_INLINE uint32_t b3(uint32_t w) {
    return w >> 24;
}

// One full encryption round: SubBytes, ShiftRows and MixColumns through the four tables,
// then the round key. All sixteen indices are taken first, which lets the compiler start
// every lookup as early as the state allows.
TINY_AES_INLINE Block forward_round(const uint32_t* k, const Block& x) {
    const uint32_t x00 = b0(x.w0), x01 = b1(x.w0), x02 = b2(x.w0), x03 = b3(x.w0);
    const uint32_t x10 = b0(x.w1), x11 = b1(x.w1), x12 = b2(x.w1), x13 = b3(x.w1);
    const uint32_t x20 = b0(x.w2), x21 = b1(x.w2), x22 = b2(x.w2), x23 = b3(x.w2);
    const uint32_t x30 = b0(x.w3), x31 = b1(x.w3), x32 = b2(x.w3), x33 = b3(x.w3);
    return {
        k[0] ^ FT0[x00] ^ FT1[x11] ^ FT2[x22] ^ FT3[x33],
        k[1] ^ FT0[x10] ^ FT1[x21] ^ FT2[x32] ^ FT3[x03],
        k[2] ^ FT0[x20] ^ FT1[x31] ^ FT2[x02] ^ FT3[x13],
        k[3] ^ FT0[x30] ^ FT1[x01] ^ FT2[x12] ^ FT3[x23],
    };
}

TINY_AES_INLINE uint32_t forward_last_word(uint32_t k, uint32_t a, uint32_t b, uint32_t c,
                                           uint32_t d) {
    const uint32_t s0 = FSb[b0(a)], s1 = FSb[b1(b)], s2 = FSb[b2(c)], s3 = FSb[b3(d)];
    return k ^ s0 ^ s1 << 8 ^ s2 << 16 ^ s3 << 24;
}

TINY_AES_INLINE Block forward_last_round(const uint32_t* k, const Block& x) {
    return {
        forward_last_word(k[0], x.w0, x.w1, x.w2, x.w3),
        forward_last_word(k[1], x.w1, x.w2, x.w3, x.w0),
        forward_last_word(k[2], x.w2, x.w3, x.w0, x.w1),
        forward_last_word(k[3], x.w3, x.w0, x.w1, x.w2),
    };
}

// The inverse rounds select their bytes with the word indices rotated the other way.
TINY_AES_INLINE Block reverse_round(const uint32_t* k, const Block& x) {
    const uint32_t x00 = b0(x.w0), x01 = b1(x.w0), x02 = b2(x.w0), x03 = b3(x.w0);
    const uint32_t x10 = b0(x.w1), x11 = b1(x.w1), x12 = b2(x.w1), x13 = b3(x.w1);
    const uint32_t x20 = b0(x.w2), x21 = b1(x.w2), x22 = b2(x.w2), x23 = b3(x.w2);
    const uint32_t x30 = b0(x.w3), x31 = b1(x.w3), x32 = b2(x.w3), x33 = b3(x.w3);
    return {
        k[0] ^ RT0[x00] ^ RT1[x31] ^ RT2[x22] ^ RT3[x13],
        k[1] ^ RT0[x10] ^ RT1[x01] ^ RT2[x32] ^ RT3[x23],
        k[2] ^ RT0[x20] ^ RT1[x11] ^ RT2[x02] ^ RT3[x33],
        k[3] ^ RT0[x30] ^ RT1[x21] ^ RT2[x12] ^ RT3[x03],
    };
}

TINY_AES_INLINE uint32_t reverse_last_word(uint32_t k, uint32_t a, uint32_t b, uint32_t c,
                                           uint32_t d) {
    const uint32_t s0 = RSb[b0(a)], s1 = RSb[b1(b)], s2 = RSb[b2(c)], s3 = RSb[b3(d)];
    return k ^ s0 ^ s1 << 8 ^ s2 << 16 ^ s3 << 24;
}

TINY_AES_INLINE Block reverse_last_round(const uint32_t* k, const Block& x) {
    return {
        reverse_last_word(k[0], x.w0, x.w3, x.w2, x.w1),
        reverse_last_word(k[1], x.w1, x.w0, x.w3, x.w2),
        reverse_last_word(k[2], x.w2, x.w1, x.w0, x.w3),
        reverse_last_word(k[3], x.w3, x.w2, x.w1, x.w0),
    };
}

// Full rounds run in pairs: nr / 2 - 1 pairs, one more full round, then the last round.
// `Rounds` is either a compile-time constant, which lets the compiler unroll the pairs and
// reach the round keys at fixed offsets, or a plain int32_t for any other count.
template <typename Rounds>
TINY_AES_INLINE Block encrypt_block(const uint32_t* rk, Rounds nr, Block x) {
    x = x ^ round_key(rk);
    rk += 4;
    for (int32_t pairs = nr / 2 - 1; pairs > 0; --pairs) {
        const Block y = forward_round(rk, x);
        x = forward_round(rk + 4, y);
        rk += 8;
    }
    const Block y = forward_round(rk, x);
    return forward_last_round(rk + 4, y);
}

template <typename Rounds>
TINY_AES_INLINE Block decrypt_block(const uint32_t* rk, Rounds nr, Block x) {
    x = x ^ round_key(rk);
    rk += 4;
    for (int32_t pairs = nr / 2 - 1; pairs > 0; --pairs) {
        const Block y = reverse_round(rk, x);
        x = reverse_round(rk + 4, y);
        rk += 8;
    }
    const Block y = reverse_round(rk, x);
    return reverse_last_round(rk + 4, y);
}

// Calls `body` with the round count of the context as a compile-time constant for the three
// key sizes (chosen once per call, not per block), and as a plain value otherwise.
template <typename Body>
TINY_AES_INLINE void with_rounds(int32_t nr, Body&& body) {
    switch (nr) {
        case 10:
            body(std::integral_constant<int32_t, 10>{});
            break;
        case 12:
            body(std::integral_constant<int32_t, 12>{});
            break;
        case 14:
            body(std::integral_constant<int32_t, 14>{});
            break;
        default:
            body(nr);
            break;
    }
}

uint32_t sub_word_table(uint32_t w) {
    const uint32_t s0 = FSb[b0(w)], s1 = FSb[b1(w)], s2 = FSb[b2(w)], s3 = FSb[b3(w)];
    return s0 | s1 << 8 | s2 << 16 | s3 << 24;
}

// The S-box lookup cancels the inverse S-box folded into the RT tables, leaving
// InvMixColumns.
uint32_t inv_mix_column_table(uint32_t w) {
    return RT0[FSb[b0(w)]] ^ RT1[FSb[b1(w)]] ^ RT2[FSb[b2(w)]] ^ RT3[FSb[b3(w)]];
}

// SubWord(RotWord(w)) in the little-endian word order: RotWord moves byte 1 to byte 0.
inline uint32_t sub_rot_word(tiny_aes_detail::word_fn sub_word, uint32_t w) {
    const uint32_t s = sub_word(w);
    return s >> 8 | s << 24;
}

struct aes_functions {
    void (*setkey_enc)(tiny_aes_context*, const uint8_t*, int32_t);
    void (*setkey_dec)(tiny_aes_context*, const uint8_t*, int32_t);
    void (*ecb)(const tiny_aes_context*, int32_t, const uint8_t*, uint8_t*);
    void (*cbc)(const tiny_aes_context*, int32_t, int32_t, uint8_t*, const uint8_t*, uint8_t*);
};

aes_functions kernel_functions(tiny_aes_detail::aes_kernel kernel) {
    using namespace tiny_aes_detail;
#if ZOX_X86_KERNELS
    if (kernel == aes_kernel::aesni)
        return {setkey_enc_aesni, setkey_dec_aesni, crypt_ecb_aesni, crypt_cbc_aesni};
#endif
    (void)kernel;
    return {setkey_enc_portable, setkey_dec_portable, crypt_ecb_portable, crypt_cbc_portable};
}

// Made once, on first use, and never changed afterwards.
const aes_functions& selected_functions() {
    static const aes_functions fns = kernel_functions(tiny_aes_detail::selected_aes_kernel());
    return fns;
}

// The round count of a supported key size in bits, 0 for any other.
int32_t rounds_for(int32_t keysize) {
    switch (keysize) {
        case 128:
            return 10;
        case 192:
            return 12;
        case 256:
            return 14;
        default:
            return 0;
    }
}

}  // namespace

namespace tiny_aes_detail {

void setkey_enc_with(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize, word_fn sub_word) {
    const int32_t nr = rounds_for(keysize);
    if (nr == 0) {
        return;
    }
    ctx->nr = nr;
    ctx->rk = ctx->buf;
    uint32_t* w = ctx->buf;
    const int32_t nk = keysize / 32;
    for (int32_t j = 0; j < nk; ++j) {
        w[j] = load_le32(key + 4 * j);
    }

    // Whole groups of Nk words per step: 44, 54 or 64 words, all within buf.
    switch (nk) {
        case 4:
            for (int i = 0; i < 10; ++i, w += 4) {
                w[4] = w[0] ^ RCON[i] ^ sub_rot_word(sub_word, w[3]);
                w[5] = w[1] ^ w[4];
                w[6] = w[2] ^ w[5];
                w[7] = w[3] ^ w[6];
            }
            break;
        case 6:
            for (int i = 0; i < 8; ++i, w += 6) {
                w[6] = w[0] ^ RCON[i] ^ sub_rot_word(sub_word, w[5]);
                w[7] = w[1] ^ w[6];
                w[8] = w[2] ^ w[7];
                w[9] = w[3] ^ w[8];
                w[10] = w[4] ^ w[9];
                w[11] = w[5] ^ w[10];
            }
            break;
        default:
            for (int i = 0; i < 7; ++i, w += 8) {
                w[8] = w[0] ^ RCON[i] ^ sub_rot_word(sub_word, w[7]);
                w[9] = w[1] ^ w[8];
                w[10] = w[2] ^ w[9];
                w[11] = w[3] ^ w[10];
                w[12] = w[4] ^ sub_word(w[11]);
                w[13] = w[5] ^ w[12];
                w[14] = w[6] ^ w[13];
                w[15] = w[7] ^ w[14];
            }
            break;
    }
}

void setkey_dec_with(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize, word_fn sub_word,
                     word_fn inv_mix_column) {
    const int32_t nr = rounds_for(keysize);
    if (nr == 0) {
        return;
    }
    tiny_aes_context cty;
    setkey_enc_with(&cty, key, keysize, sub_word);

    ctx->nr = nr;
    ctx->rk = ctx->buf;
    uint32_t* rk = ctx->buf;
    const uint32_t* sk = cty.buf + 4 * nr;

    for (int j = 0; j < 4; ++j) {
        rk[j] = sk[j];
    }
    // The middle round keys get InvMixColumns.
    for (int32_t r = 1; r < nr; ++r) {
        rk += 4;
        sk -= 4;
        for (int j = 0; j < 4; ++j) {
            rk[j] = inv_mix_column(sk[j]);
        }
    }
    rk += 4;
    sk -= 4;
    for (int j = 0; j < 4; ++j) {
        rk[j] = sk[j];
    }
}

void setkey_enc_portable(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    setkey_enc_with(ctx, key, keysize, sub_word_table);
}

void setkey_dec_portable(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    setkey_dec_with(ctx, key, keysize, sub_word_table, inv_mix_column_table);
}

void crypt_ecb_portable(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                        uint8_t output[16]) {
    const uint32_t* rk = ctx->rk;
    const Block in = load_block(input);
    Block out;
    if (mode != TINY_AES_DECRYPT) {
        with_rounds(ctx->nr, [&](auto nr) { out = encrypt_block(rk, nr, in); });
    } else {
        with_rounds(ctx->nr, [&](auto nr) { out = decrypt_block(rk, nr, in); });
    }
    store_block(output, out);
}

void crypt_cbc_portable(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                        const uint8_t* input, uint8_t* output) {
    if (length < 16) {
        return;
    }
    const uint32_t* rk = ctx->rk;
    const int32_t blocks = length / 16;
    // The chaining value stays in registers from block to block; `iv` is written once.
    Block chain = load_block(iv);

    if (mode != TINY_AES_DECRYPT) {
        with_rounds(ctx->nr, [&](auto nr) {
            for (int32_t i = 0; i < blocks; ++i) {
                chain = encrypt_block(rk, nr, load_block(input + 16 * i) ^ chain);
                store_block(output + 16 * i, chain);
            }
        });
    } else {
        // Each ciphertext block is held before its output is written, which makes in-place
        // decryption work.
        with_rounds(ctx->nr, [&](auto nr) {
            for (int32_t i = 0; i < blocks; ++i) {
                const Block cipher = load_block(input + 16 * i);
                store_block(output + 16 * i, decrypt_block(rk, nr, cipher) ^ chain);
                chain = cipher;
            }
        });
    }
    store_block(iv, chain);
}

aes_kernel choose_aes_kernel() {
    if (platform::portable_kernels_forced())
        return aes_kernel::portable;
#if ZOX_X86_KERNELS
    if (platform::cpu_has_aesni())
        return aes_kernel::aesni;
#endif
    return aes_kernel::portable;
}

aes_kernel selected_aes_kernel() {
    static const aes_kernel kernel = choose_aes_kernel();
    return kernel;
}

}  // namespace tiny_aes_detail

void tiny_aes_setkey_enc(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    selected_functions().setkey_enc(ctx, key, keysize);
}

void tiny_aes_setkey_dec(tiny_aes_context* ctx, const uint8_t* key, int32_t keysize) {
    selected_functions().setkey_dec(ctx, key, keysize);
}

void tiny_aes_crypt_ecb(const tiny_aes_context* ctx, int32_t mode, const uint8_t input[16],
                        uint8_t output[16]) {
    selected_functions().ecb(ctx, mode, input, output);
}

void tiny_aes_crypt_cbc(const tiny_aes_context* ctx, int32_t mode, int32_t length, uint8_t iv[16],
                        const uint8_t* input, uint8_t* output) {
    selected_functions().cbc(ctx, mode, length, iv, input, output);
}

void tiny_aes_crypt_cfb128(const tiny_aes_context* ctx, int32_t mode, int32_t length,
                           int32_t* iv_off, uint8_t iv[16], const uint8_t* input, uint8_t* output) {
    int32_t n = *iv_off;
    if (n < 0 || n > 15) {
        n = 0;
    }
    for (int32_t i = 0; i < length; ++i) {
        if (n == 0) {
            tiny_aes_crypt_ecb(ctx, TINY_AES_ENCRYPT, iv, iv);
        }
        uint8_t c;
        if (mode != TINY_AES_DECRYPT) {
            c = static_cast<uint8_t>(iv[n] ^ input[i]);
            output[i] = c;
        } else {
            c = input[i];
            output[i] = static_cast<uint8_t>(c ^ iv[n]);
        }
        iv[n] = c;
        n = (n + 1) & 15;
    }
    *iv_off = n;
}
