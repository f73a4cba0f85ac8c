/* The cost program: the reader on fw_large packages (plain, QuickLZ, AES, QuickLZ and AES),
 * one signature check, and the library's own AES-256-CBC decryption, SHA-256 and P-256
 * verification, one after the other in one run. Each measured part lies between two calls
 * of cost_mark; the instruction counter (count_instructions, on Unicorn) notes the count at
 * each call, so that every figure comes from the same program and the same run. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <mbedtls/aes.h>
#include <mbedtls/ecdsa.h>
#include <mbedtls/memory_buffer_alloc.h>

#include "semihost.h"
#include "zox_reader.h"
#include "zr_mbedtls.h"

extern const uint8_t plain_package[], plain_package_end[];
extern const uint8_t qlz_package[], qlz_package_end[];
extern const uint8_t aes_package[], aes_package_end[];
extern const uint8_t qlz_aes_package[], qlz_aes_package_end[];
extern const uint8_t qlz_block[ZR_P256_BLOCK]; /* the QuickLZ package's signature block */
extern const uint8_t cost_key[65];

static const uint8_t key[32] = "0123456789abcdef0123456789abcdef";
static const uint8_t iv[16] = "fedcba9876543210";

static zr_reader reader;
static zr_mbedtls port_state;
static unsigned char crypto_heap[4096];
static uint8_t out[4096];

/* Where the counter notes the instruction count (`part` says which mark it is). */
__attribute__((noinline)) void cost_mark(uint32_t part) {
    __asm__ volatile("" : : "r"(part) : "memory");
}

static int take(void* user, uint32_t offset, const uint8_t* bytes, size_t n) {
    (void)user;
    (void)offset;
    (void)bytes;
    (void)n;
    return 0;
}

/* Feeds `n` bytes in pieces of 1024, as a radio's buffers come. */
static zr_status feed(const uint8_t* p, uint32_t n) {
    zr_status st = ZR_MORE;
    while (n > 0) {
        const uint32_t k = n < 1024u ? n : 1024u;
        st = zr_feed(&reader, p, k);
        p += k;
        n -= k;
    }
    return st;
}

static int read_one(uint32_t part, const uint8_t* begin, const uint8_t* end,
                    const zr_signing* signing) {
    const zr_sink sink = {NULL, take, NULL, NULL};
    zr_result result;
    cost_mark(part);
    zr_begin_signed(&reader, &sink, key, iv, signing);
    feed(begin, (uint32_t)(end - begin));
    zr_end(&reader, &result);
    cost_mark(part);
    return result.status == ZR_OK ? 0 : 1;
}

int main(void) {
    zr_crypto port;
    zr_signing signing;
    const uint32_t qlz_size = (uint32_t)(qlz_package_end - qlz_package);
    uint8_t digest[32], e[32];
    int bad = 0;
    mbedtls_memory_buffer_alloc_init(crypto_heap, sizeof crypto_heap);
    signing.crypto = zr_mbedtls_port(&port, &port_state);
    signing.keys = (const uint8_t(*)[65])cost_key;
    signing.key_count = 1;
    signing.min_counter = 0;
    signing.required = 1;

    bad |= read_one(1, plain_package, plain_package_end, NULL);
    bad |= read_one(2, qlz_package, qlz_package_end, NULL);
    bad |= read_one(3, aes_package, aes_package_end, NULL);
    bad |= read_one(4, qlz_aes_package, qlz_aes_package_end, NULL);

    /* The QuickLZ package with its signature checked: the package (hashed as it passes),
     * then its block alone: one signature check. */
    {
        const zr_sink sink = {NULL, take, NULL, NULL};
        cost_mark(5);
        zr_begin_signed(&reader, &sink, key, iv, &signing);
        feed(qlz_package, qlz_size);
        cost_mark(5);
        cost_mark(6);
        feed(qlz_block, ZR_P256_BLOCK);
        cost_mark(6);
        bad |= zr_end(&reader, NULL) == ZR_OK ? 0 : 1;
    }

    /* The library's own verification of the same signature, as its users call it. */
    port.hash_start(&port_state);
    port.hash_update(&port_state, qlz_package, qlz_size);
    port.hash_finish(&port_state, digest);
    port.hash_start(&port_state);
    port.hash_update(&port_state, digest, 32);
    port.hash_update(&port_state, qlz_block, 44);
    port.hash_finish(&port_state, e);
    {
        mbedtls_ecp_group group;
        mbedtls_ecp_point q;
        mbedtls_mpi r, s;
        int rc;
        cost_mark(7);
        mbedtls_ecp_group_init(&group);
        mbedtls_ecp_point_init(&q);
        mbedtls_mpi_init(&r);
        mbedtls_mpi_init(&s);
        rc = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
        rc |= mbedtls_ecp_point_read_binary(&group, &q, cost_key, 65);
        rc |= mbedtls_mpi_read_binary(&r, qlz_block + 44, 32);
        rc |= mbedtls_mpi_read_binary(&s, qlz_block + 76, 32);
        rc |= mbedtls_ecdsa_verify(&group, e, 32, &q, &r, &s);
        mbedtls_mpi_free(&s);
        mbedtls_mpi_free(&r);
        mbedtls_ecp_point_free(&q);
        mbedtls_ecp_group_free(&group);
        cost_mark(7);
        bad |= rc != 0;
    }

    /* The library's AES-256-CBC decryption of the AES package's body, 4 KiB at a time. */
    {
        mbedtls_aes_context aes;
        uint8_t chain[16];
        const uint8_t* p = aes_package + 96;
        uint32_t n = (uint32_t)(aes_package_end - p);
        memcpy(chain, iv, 16);
        cost_mark(8);
        mbedtls_aes_init(&aes);
        mbedtls_aes_setkey_dec(&aes, key, 256);
        while (n > 0) {
            const uint32_t k = n < sizeof out ? n : (uint32_t)sizeof out;
            mbedtls_aes_crypt_cbc(&aes, MBEDTLS_AES_DECRYPT, k, chain, p, out);
            p += k;
            n -= k;
        }
        mbedtls_aes_free(&aes);
        cost_mark(8);
    }

    /* The library's SHA-256 of the plain package. */
    cost_mark(9);
    port.hash_start(&port_state);
    port.hash_update(&port_state, plain_package, (size_t)(plain_package_end - plain_package));
    port.hash_finish(&port_state, digest);
    cost_mark(9);
    semihost_write(bad ? "cost: a read failed\n" : "cost: done\n");
    return bad;
}
