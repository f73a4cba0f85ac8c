/* The mbedTLS configuration of the device build: only what the reader's port needs (SHA-256,
 * ECDSA P-256 verification and what they build on), with a static buffer for an allocator
 * since the device has no heap. Used as MBEDTLS_CONFIG_FILE when the library's sources are
 * compiled for the device; the host tests use Debian's build of the same version. */
#ifndef ZR_MBEDTLS_CONFIG_H
#define ZR_MBEDTLS_CONFIG_H

/* No operating system: no time, no file system, no entropy source (verification needs no
 * random numbers), and calloc/free from a buffer the program gives. */
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_PLATFORM_NO_STD_FUNCTIONS
/* The allocator's answer to a corrupted heap: stop, as a device's fault handler would. */
#define MBEDTLS_PLATFORM_EXIT_MACRO(status) \
    do {                                    \
        for (;;) {                          \
        }                                   \
    } while (0)
#define MBEDTLS_MEMORY_BUFFER_ALLOC_C
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_HAVE_ASM

#define MBEDTLS_SHA256_C
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
#define MBEDTLS_ASN1_PARSE_C /* ECDSA's prerequisites, unused by the port */
#define MBEDTLS_ASN1_WRITE_C

/* RAM over speed: a verification keeps no precomputed multiples of the generator (which
 * would live in the allocator's buffer for as long as the group does) and a small window. */
#define MBEDTLS_ECP_FIXED_POINT_OPTIM 0
#define MBEDTLS_ECP_WINDOW_SIZE 2
/* Verification works on public values only: no blinding, so no random generator. */
#define MBEDTLS_ECP_NO_INTERNAL_RNG
#define MBEDTLS_MPI_WINDOW_SIZE 1

/* Only for measuring the library's own AES-256-CBC beside the reader's (the cost program):
 * tables in flash, as a device keeps them. */
#ifdef ZR_MEASURE_LIBRARY_AES
#define MBEDTLS_AES_C
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_AES_ROM_TABLES
#endif

#include <mbedtls/check_config.h>

#endif
