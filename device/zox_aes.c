/* AES-256 decryption for CBC, byte-oriented: only the two S-boxes (512 bytes) are tables,
 * the column mixing is computed. Slower than the host's table cipher, but a few hundred
 * bytes of code where the host's round tables alone take 8 KiB.
 *
 * Built with ZR_AES_TABLES, the rounds take one 1 KiB table instead (inverse S-box and
 * column mixing in one word per byte value, rotated for the other rows, which a Cortex-M
 * barrel shifter does for free): about six times faster, for 1.3 KiB more flash. The round
 * keys of rounds 1-13 are then kept with the column mixing applied (the equivalent inverse
 * cipher), so that each round is lookups and XORs only. */
#include <string.h>

#include "zox_internal.h"

static uint8_t xtime(uint8_t x) {
    return (uint8_t)((x << 1) ^ ((x & 0x80u) != 0 ? 0x1Bu : 0u));
}

static void inv_mix(uint8_t s[16]);

void zr_aes256_schedule(uint8_t round_key[240], const uint8_t key[32]) {
    uint8_t rcon = 1;
    size_t i;
    memcpy(round_key, key, 32);
    for (i = 32; i < 240; i += 4) {
        uint8_t t[4];
        memcpy(t, round_key + i - 4, 4);
        if (i % 32 == 0) {
            const uint8_t first = t[0];
            t[0] = (uint8_t)(zr_aes_sbox[t[1]] ^ rcon);
            t[1] = zr_aes_sbox[t[2]];
            t[2] = zr_aes_sbox[t[3]];
            t[3] = zr_aes_sbox[first];
            rcon = xtime(rcon);
        } else if (i % 32 == 16) {
            t[0] = zr_aes_sbox[t[0]];
            t[1] = zr_aes_sbox[t[1]];
            t[2] = zr_aes_sbox[t[2]];
            t[3] = zr_aes_sbox[t[3]];
        }
        round_key[i] = (uint8_t)(round_key[i - 32] ^ t[0]);
        round_key[i + 1] = (uint8_t)(round_key[i - 31] ^ t[1]);
        round_key[i + 2] = (uint8_t)(round_key[i - 30] ^ t[2]);
        round_key[i + 3] = (uint8_t)(round_key[i - 29] ^ t[3]);
    }
#ifdef ZR_AES_TABLES
    for (i = 1; i < 14; ++i) inv_mix(round_key + 16 * i);
    /* Rounds 1-14 as words in the machine's order, loaded whole by the rounds (round 0 is
     * read byte by byte). */
    for (i = 16; i < 240; i += 4) {
        const uint32_t w = zr_le32(round_key + i);
        memcpy(round_key + i, &w, 4);
    }
#endif
}

#ifndef ZR_AES_TABLES
/* The inverse row shift and S-box together; then the round key. The state is column after
 * column: byte 4c + r is row r of column c. */
static void inv_rows_sub_key(uint8_t s[16], const uint8_t* k) {
    uint8_t t[16];
    int c, r;
    for (c = 0; c < 4; ++c)
        for (r = 0; r < 4; ++r) t[4 * c + r] = zr_aes_inv_sbox[s[4 * ((c - r + 4) & 3) + r]];
    for (c = 0; c < 16; ++c) s[c] = (uint8_t)(t[c] ^ k[c]);
}
#endif

/* InvMixColumns as a multiplication by {04}x^2 + {05} folded into MixColumns. */
static void inv_mix(uint8_t s[16]) {
    int c;
    for (c = 0; c < 16; c += 4) {
        uint8_t* a = s + c;
        const uint8_t u = xtime(xtime((uint8_t)(a[0] ^ a[2])));
        const uint8_t v = xtime(xtime((uint8_t)(a[1] ^ a[3])));
        uint8_t a0, t;
        a[0] ^= u;
        a[1] ^= v;
        a[2] ^= u;
        a[3] ^= v;
        a0 = a[0];
        t = (uint8_t)(a[0] ^ a[1] ^ a[2] ^ a[3]);
        a[0] ^= (uint8_t)(t ^ xtime((uint8_t)(a[0] ^ a[1])));
        a[1] ^= (uint8_t)(t ^ xtime((uint8_t)(a[1] ^ a[2])));
        a[2] ^= (uint8_t)(t ^ xtime((uint8_t)(a[2] ^ a[3])));
        a[3] ^= (uint8_t)(t ^ xtime((uint8_t)(a[3] ^ a0)));
    }
}

#ifdef ZR_AES_TABLES
/* Macros, not functions: at -Os a compiler would call them, 16 times a round. */
#define LE32(p) \
    ((uint32_t)(p)[0] | (uint32_t)(p)[1] << 8 | (uint32_t)(p)[2] << 16 | (uint32_t)(p)[3] << 24)
#define ROTL(x, n) ((x) << (n) | (x) >> (32u - (n)))
#define TD(x) zr_aes_inv_table[(x)&0xFFu]
#define COLUMN(a, b, c, d, k) \
    (TD(a) ^ ROTL(TD((b) >> 8), 8) ^ ROTL(TD((c) >> 16), 16) ^ ROTL(TD((d) >> 24), 24) ^ (k))

void zr_aes256_decrypt_block(const uint8_t round_key[240], const uint8_t in[16], uint8_t out[16]) {
    uint32_t s0 = LE32(in), s1 = LE32(in + 4), s2 = LE32(in + 8), s3 = LE32(in + 12);
    uint32_t k[4];
    int round, c;
    /* The round keys are kept as words in the machine's order (see the schedule). */
    memcpy(k, round_key + 224, 16);
    s0 ^= k[0];
    s1 ^= k[1];
    s2 ^= k[2];
    s3 ^= k[3];
    for (round = 13; round > 0; --round) {
        uint32_t t0, t1, t2, t3;
        memcpy(k, round_key + 16 * round, 16);
        /* Row r of column c comes from column c - r (the inverse row shift). */
        t0 = COLUMN(s0, s3, s2, s1, k[0]);
        t1 = COLUMN(s1, s0, s3, s2, k[1]);
        t2 = COLUMN(s2, s1, s0, s3, k[2]);
        t3 = COLUMN(s3, s2, s1, s0, k[3]);
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    for (c = 0; c < 4; ++c) {
        const uint32_t w[4] = {s0, s1, s2, s3};
        int r;
        for (r = 0; r < 4; ++r)
            out[4 * c + r] = (uint8_t)(zr_aes_inv_sbox[(w[(c - r + 4) & 3] >> (8 * r)) & 0xFFu] ^
                                       round_key[4 * c + r]);
    }
}
#else
void zr_aes256_decrypt_block(const uint8_t round_key[240], const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    int i, round;
    for (i = 0; i < 16; ++i) s[i] = (uint8_t)(in[i] ^ round_key[224 + i]);
    for (round = 13; round > 0; --round) {
        inv_rows_sub_key(s, round_key + 16 * round);
        inv_mix(s);
    }
    inv_rows_sub_key(s, round_key);
    memcpy(out, s, 16);
    zr_wipe(s, sizeof s);
}
#endif
