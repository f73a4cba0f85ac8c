/* The reader's crypto port on mbedTLS 2.28: SHA-256 and ECDSA P-256 verification, the
 * parts of the library that Wi-Fi SoC SDKs carry. No state of its own beyond the
 * zr_mbedtls the caller owns. mbedTLS takes the big numbers of a verification from its
 * allocator: on a device without a heap, give it a static buffer first
 * (mbedtls_memory_buffer_alloc_init, MBEDTLS_MEMORY_BUFFER_ALLOC_C). */
#ifndef ZR_MBEDTLS_H
#define ZR_MBEDTLS_H

#include <mbedtls/sha256.h>

#include "zox_reader.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The hash state the port works in; the caller owns it, for as long as the read lasts. */
typedef struct zr_mbedtls {
    mbedtls_sha256_context sha;
} zr_mbedtls;

/* Fills `port` to work in `state` (neither may be null; both are the caller's and must
 * outlive the read). Returns `port`. */
const zr_crypto* zr_mbedtls_port(zr_crypto* port, zr_mbedtls* state);

/* The port's verification on its own (what verify_p256 does): 0 when `signature` (raw r, s)
 * verifies over `digest` with `public_key` (65-byte uncompressed point); nonzero when not,
 * when the key is not a point of the curve, or when the allocator ran out. */
int zr_mbedtls_verify_p256(void* state, const uint8_t public_key[65], const uint8_t digest[32],
                           const uint8_t signature[64]);

#ifdef __cplusplus
}
#endif

#endif
