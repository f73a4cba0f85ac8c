// The reader built with the larger-table AES (ZR_AES_TABLES): its cipher against FIPS-197
// and libcrypto's AES-256-CBC on random data, through the reader's own CBC path.
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "zox_internal.h"
#include "zox_reader.h"

namespace {

TEST(DeviceAesTables, DecryptionGivesTheFips197Vector) {
    uint8_t key[32], out[16], rk[240];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t cipher[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    zr_aes256_schedule(rk, key);
    zr_aes256_decrypt_block(rk, cipher, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(i * 0x11)) << i;
}

TEST(DeviceAesTables, CbcDecryptionIsLibcryptos) {
    std::mt19937 g(5);
    for (int round = 0; round < 50; ++round) {
        uint8_t key[32], iv[16];
        for (uint8_t& b : key) b = static_cast<uint8_t>(g());
        for (uint8_t& b : iv) b = static_cast<uint8_t>(g());
        std::vector<uint8_t> plain(16 * (1 + g() % 64)), cipher(plain.size() + 16);
        for (uint8_t& b : plain) b = static_cast<uint8_t>(g());
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int n = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(
            EVP_EncryptUpdate(ctx, cipher.data(), &n, plain.data(), static_cast<int>(plain.size())),
            1);
        EVP_CIPHER_CTX_free(ctx);
        uint8_t rk[240], chain[16], out[16];
        zr_aes256_schedule(rk, key);
        std::memcpy(chain, iv, 16);
        for (size_t at = 0; at < plain.size(); at += 16) {
            zr_aes256_decrypt_block(rk, &cipher[at], out);
            for (int i = 0; i < 16; ++i) {
                out[i] ^= chain[i];
                chain[i] = cipher[at + i];
            }
            ASSERT_EQ(std::memcmp(out, &plain[at], 16), 0) << "round " << round << " at " << at;
        }
    }
}

}  // namespace
