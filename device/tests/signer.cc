#include "device/tests/signer.h"

#include <cstdlib>
#include <cstring>

#include <mbedtls/ecdsa.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/sha.h>

namespace device_test {

TestKey new_test_key() {
    TestKey k{};
    EVP_PKEY* p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    size_t n = 0;
    if (p == nullptr ||
        EVP_PKEY_get_octet_string_param(p, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, k.point,
                                        sizeof k.point, &n) != 1 ||
        n != 65)
        std::abort();
    k.pkey = std::shared_ptr<void>(p, [](void* q) { EVP_PKEY_free(static_cast<EVP_PKEY*>(q)); });
    return k;
}

Bytes sha256(const Bytes& b) {
    Bytes d(32);
    SHA256(b.data(), b.size(), d.data());
    return d;
}

Bytes key_id(const uint8_t point[65]) {
    Bytes id(32);
    SHA256(point, 65, id.data());
    return id;
}

void refit_block_crc(Bytes& block) {
    const uint32_t crc = host_crc32(block.data(), block.size() - 4);
    for (int i = 0; i < 4; ++i) block[block.size() - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
}

namespace {

// A block of the key `point` with `counter`, its signature and CRC still zero.
Bytes unsigned_block(const uint8_t point[65], int32_t counter) {
    Bytes b(ZR_P256_BLOCK, 0);
    std::memcpy(b.data(), ZR_BLOCK_MAGIC, 4);
    b[4] = 1;
    b[5] = 1;
    b[6] = ZR_P256_BLOCK & 0xFF;
    b[7] = ZR_P256_BLOCK >> 8;
    const Bytes id = key_id(point);
    std::copy(id.begin(), id.end(), b.begin() + 8);
    for (int i = 0; i < 4; ++i)
        b[40 + i] = static_cast<uint8_t>(static_cast<uint32_t>(counter) >> (8 * i));
    return b;
}

// What is signed: the package's digest, then the block's signed fields.
void message_of(const Bytes& package, const Bytes& block, uint8_t m[76]) {
    SHA256(package.data(), package.size(), m);
    std::memcpy(m + 32, block.data(), 44);
}

}  // namespace

Bytes sign_block(const Bytes& package, const TestKey& key, int32_t counter) {
    Bytes b = unsigned_block(key.point, counter);
    uint8_t m[76];
    message_of(package, b, m);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char der[80];
    size_t der_n = sizeof der;
    if (ctx == nullptr ||
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr,
                           static_cast<EVP_PKEY*>(key.pkey.get())) != 1 ||
        EVP_DigestSign(ctx, der, &der_n, m, sizeof m) != 1)
        std::abort();
    EVP_MD_CTX_free(ctx);
    const unsigned char* q = der;
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &q, static_cast<long>(der_n));
    if (sig == nullptr || BN_bn2binpad(ECDSA_SIG_get0_r(sig), b.data() + 44, 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), b.data() + 76, 32) != 32)
        std::abort();
    ECDSA_SIG_free(sig);
    refit_block_crc(b);
    return b;
}

namespace {

// mbedTLS blinds its arithmetic with these bytes; the signature does not depend on them.
int blinding(void*, unsigned char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 151 + 7);
    return 0;
}

}  // namespace

Bytes sign_block_deterministic(const Bytes& package, const char* seed, int32_t counter,
                               uint8_t point[65]) {
    mbedtls_ecp_group g;
    mbedtls_mpi d, r, s;
    mbedtls_ecp_point q;
    mbedtls_ecp_group_init(&g);
    mbedtls_mpi_init(&d);
    mbedtls_mpi_init(&r);
    mbedtls_mpi_init(&s);
    mbedtls_ecp_point_init(&q);
    uint8_t scalar[32];
    SHA256(reinterpret_cast<const unsigned char*>(seed), std::strlen(seed), scalar);
    size_t n = 0;
    if (mbedtls_ecp_group_load(&g, MBEDTLS_ECP_DP_SECP256R1) != 0 ||
        mbedtls_mpi_read_binary(&d, scalar, 32) != 0 ||
        mbedtls_ecp_mul(&g, &q, &d, &g.G, blinding, nullptr) != 0 ||
        mbedtls_ecp_point_write_binary(&g, &q, MBEDTLS_ECP_PF_UNCOMPRESSED, &n, point, 65) != 0 ||
        n != 65)
        std::abort();
    Bytes b = unsigned_block(point, counter);
    uint8_t m[76], e[32];
    message_of(package, b, m);
    SHA256(m, sizeof m, e);
    if (mbedtls_ecdsa_sign_det_ext(&g, &r, &s, &d, e, 32, MBEDTLS_MD_SHA256, blinding, nullptr) !=
            0 ||
        mbedtls_mpi_write_binary(&r, b.data() + 44, 32) != 0 ||
        mbedtls_mpi_write_binary(&s, b.data() + 76, 32) != 0)
        std::abort();
    mbedtls_ecp_point_free(&q);
    mbedtls_mpi_free(&s);
    mbedtls_mpi_free(&r);
    mbedtls_mpi_free(&d);
    mbedtls_ecp_group_free(&g);
    refit_block_crc(b);
    return b;
}

bool openssl_verifies(const Bytes& package, const Bytes& block, const uint8_t point[65]) {
    uint8_t m[76];
    message_of(package, block, m);
    ECDSA_SIG* sig = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(block.data() + 44, 32, nullptr);
    BIGNUM* s = BN_bin2bn(block.data() + 76, 32, nullptr);
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1)
        std::abort();
    unsigned char* der = nullptr;
    const int der_n = i2d_ECDSA_SIG(sig, &der);
    ECDSA_SIG_free(sig);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    OSSL_PARAM params[3] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(point), 65),
        OSSL_PARAM_construct_end()};
    if (pctx == nullptr || EVP_PKEY_fromdata_init(pctx) != 1 ||
        EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
        std::abort();
    EVP_PKEY_CTX_free(pctx);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = ctx != nullptr &&
                    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der, static_cast<size_t>(der_n), m, sizeof m) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    OPENSSL_free(der);
    return ok;
}

}  // namespace device_test
