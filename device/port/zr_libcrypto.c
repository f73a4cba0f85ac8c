/* The reader's crypto port on libcrypto (OpenSSL 3). */
#include "zr_libcrypto.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

static int hash_start(void* state) {
    return EVP_DigestInit_ex(((zr_libcrypto*)state)->md, EVP_sha256(), NULL) == 1 ? 0 : -1;
}

static int hash_update(void* state, const uint8_t* bytes, size_t n) {
    return EVP_DigestUpdate(((zr_libcrypto*)state)->md, bytes, n) == 1 ? 0 : -1;
}

static int hash_finish(void* state, uint8_t digest[32]) {
    unsigned int n = 0;
    return EVP_DigestFinal_ex(((zr_libcrypto*)state)->md, digest, &n) == 1 && n == 32 ? 0 : -1;
}

/* The raw r, s as the DER form libcrypto verifies; the key as an EVP_PKEY from its point. */
static int verify_p256(void* state, const uint8_t public_key[65], const uint8_t digest[32],
                       const uint8_t signature[64]) {
    EVP_PKEY* key = NULL;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(NULL, "EC", NULL);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(signature, 32, NULL);
    BIGNUM* s = BN_bin2bn(signature + 32, 32, NULL);
    unsigned char* der = NULL;
    int der_n = -1, ok = 0;
    OSSL_PARAM params[3];
    (void)state;
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)"P-256", 0);
    params[1] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, (void*)public_key, 65);
    params[2] = OSSL_PARAM_construct_end();
    if (sig != NULL && r != NULL && s != NULL && ECDSA_SIG_set0(sig, r, s) == 1) {
        r = s = NULL; /* the signature owns them now */
        der_n = i2d_ECDSA_SIG(sig, &der);
    }
    if (der_n > 0 && ctx != NULL && EVP_PKEY_fromdata_init(ctx) == 1 &&
        EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
        EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(key, NULL);
        ok = vctx != NULL && EVP_PKEY_verify_init(vctx) == 1 &&
             EVP_PKEY_verify(vctx, der, (size_t)der_n, digest, 32) == 1;
        EVP_PKEY_CTX_free(vctx);
    }
    OPENSSL_free(der);
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok ? 0 : 1;
}

const zr_crypto* zr_libcrypto_port(zr_crypto* port, zr_libcrypto* state) {
    state->md = EVP_MD_CTX_new();
    if (state->md == NULL)
        return NULL;
    port->state = state;
    port->hash_start = hash_start;
    port->hash_update = hash_update;
    port->hash_finish = hash_finish;
    port->verify_p256 = verify_p256;
    return port;
}

void zr_libcrypto_free(zr_libcrypto* state) {
    if (state != NULL) {
        EVP_MD_CTX_free((EVP_MD_CTX*)state->md);
        state->md = NULL;
    }
}
