/* The reader's crypto port on mbedTLS 2.28 (the _ret calls: their failures are reported,
 * where the older ones return nothing). */
#include "zr_mbedtls.h"

#include <mbedtls/ecdsa.h>

static int hash_start(void* state) {
    zr_mbedtls* m = (zr_mbedtls*)state;
    mbedtls_sha256_init(&m->sha);
    return mbedtls_sha256_starts_ret(&m->sha, 0);
}

static int hash_update(void* state, const uint8_t* bytes, size_t n) {
    return mbedtls_sha256_update_ret(&((zr_mbedtls*)state)->sha, bytes, n);
}

static int hash_finish(void* state, uint8_t digest[32]) {
    zr_mbedtls* m = (zr_mbedtls*)state;
    const int rc = mbedtls_sha256_finish_ret(&m->sha, digest);
    mbedtls_sha256_free(&m->sha);
    return rc;
}

int zr_mbedtls_verify_p256(void* state, const uint8_t public_key[65], const uint8_t digest[32],
                           const uint8_t signature[64]) {
    mbedtls_ecp_group group;
    mbedtls_ecp_point q;
    mbedtls_mpi r, s;
    int rc;
    (void)state;
    mbedtls_ecp_group_init(&group);
    mbedtls_ecp_point_init(&q);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    rc = mbedtls_ecp_group_load(&group, MBEDTLS_ECP_DP_SECP256R1);
    if (rc == 0)
        rc = mbedtls_ecp_point_read_binary(&group, &q, public_key, 65);
    if (rc == 0)
        rc = mbedtls_ecp_check_pubkey(&group, &q);
    if (rc == 0)
        rc = mbedtls_mpi_read_binary(&r, signature, 32);
    if (rc == 0)
        rc = mbedtls_mpi_read_binary(&s, signature + 32, 32);
    if (rc == 0)
        rc = mbedtls_ecdsa_verify(&group, digest, 32, &q, &r, &s);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_ecp_point_free(&q);
    mbedtls_ecp_group_free(&group);
    return rc != 0 ? 1 : 0;
}

const zr_crypto* zr_mbedtls_port(zr_crypto* port, zr_mbedtls* state) {
    port->state = state;
    port->hash_start = hash_start;
    port->hash_update = hash_update;
    port->hash_finish = hash_finish;
    port->verify_p256 = zr_mbedtls_verify_p256;
    return port;
}
