/* What the reader's source files share and the caller never sees. */
#ifndef ZOX_INTERNAL_H
#define ZOX_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zox_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

extern const uint32_t zr_crc32_table[256];
extern const uint8_t zr_aes_sbox[256];
extern const uint8_t zr_aes_inv_sbox[256];
extern const uint16_t zr_crc16_table[16];
#ifdef ZR_AES_TABLES
extern const uint32_t zr_aes_inv_table[256];
#endif

/* The AES-256 key schedule of the 32 bytes at `key` for decryption: 15 round keys of 16
 * bytes, the order decryption reads them backwards in (with ZR_AES_TABLES, rounds 1-13
 * with the inverse column mixing applied). */
void zr_aes256_schedule(uint8_t round_key[240], const uint8_t key[32]);

/* Decrypts the 16 bytes at `in` into `out` (they may be the same) with `round_key`. */
void zr_aes256_decrypt_block(const uint8_t round_key[240], const uint8_t in[16], uint8_t out[16]);

/* Takes `n` bytes after the package's end (which must have been reached with everything
 * held): signature blocks. Returns the reader's status after them. */
zr_status zr_sig_bytes(zr_reader* r, const uint8_t* p, uint32_t n);

/* At zr_end after the package's end: a partial block, or a signature required and not
 * given, becomes the fault. */
void zr_sig_end(zr_reader* r);

/* Sets `n` bytes at `p` to zero in a way the compiler keeps: for key material. */
void zr_wipe(void* p, size_t n);

static inline uint32_t zr_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

#ifdef __cplusplus
}
#endif

#endif
