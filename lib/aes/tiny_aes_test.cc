/*
 * Checks the cipher against the NIST example vectors, against the edges of its contract (rejected
 * key sizes, partial blocks, streams split over calls) and, kernel by kernel, against the portable
 * code. Small helpers decode hex text, build a schedule and run one-shot CBC and CFB calls on a
 * private iv; tests that inspect the iv or offset left behind call the public functions directly.
 * Apart from the test of unprepared contexts, a key setup comes before any cipher call, and ECB
 * and CBC decryption take a decryption schedule while CFB128 takes the encryption one both ways.
 * The kernel tests reach the kernels through a table of function pointers and use the portable
 * output as the reference.
 */
#include "lib/aes/tiny_aes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/aes/tiny_aes_internal.h"
#include "lib/aes/tiny_aes_tables.h"
#include "tests/support/test_data.h"

namespace {

using Bytes = std::vector<uint8_t>;
using test_support::random_bytes;

// Turns two hex digits at a time into one byte, so "2b7e" gives 0x2B, 0x7E. The bound i + 1 < size
// drops an odd last digit and makes empty text give no bytes; std::stoul throws if a pair does not
// start with a hex digit.
Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// The length of `key` picks the key size: 16, 24 or 32 bytes become 128, 192 or 256 bits. Any
// other length is rejected by the setup, and the context then keeps the zeros it starts with.
tiny_aes_context enc_context(const Bytes& key) {
    tiny_aes_context ctx{};
    tiny_aes_setkey_enc(&ctx, key.data(), static_cast<int32_t>(key.size() * 8));
    return ctx;
}

tiny_aes_context dec_context(const Bytes& key) {
    tiny_aes_context ctx{};
    tiny_aes_setkey_dec(&ctx, key.data(), static_cast<int32_t>(key.size() * 8));
    return ctx;
}

// Runs one whole CBC stream. `iv` is taken by value because the call overwrites it with the last
// ciphertext block; the caller's copy stays fit for the next run. Only whole blocks of `in` are
// processed, so a shorter tail would stay zero in the result.
Bytes cbc(const tiny_aes_context& ctx, int32_t mode, Bytes iv, const Bytes& in) {
    Bytes out(in.size());
    tiny_aes_crypt_cbc(&ctx, mode, static_cast<int32_t>(in.size()), iv.data(), in.data(),
                       out.data());
    return out;
}

// Runs one whole CFB128 stream from offset 0. `iv` is a copy for the same reason as in cbc(), and
// the final offset is dropped, so this helper cannot be used to continue a stream.
Bytes cfb(const tiny_aes_context& ctx, int32_t mode, Bytes iv, const Bytes& in) {
    Bytes out(in.size());
    int32_t off = 0;
    tiny_aes_crypt_cfb128(&ctx, mode, static_cast<int32_t>(in.size()), &off, iv.data(), in.data(),
                          out.data());
    return out;
}

// Copies of the NIST example keys for the three key sizes.
const Bytes kKey128 = hex("2b7e151628aed2a6abf7158809cf4f3c");
const Bytes kKey192 = hex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b");
const Bytes kKey256 = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");

// ---------------------------------------------------------------------------------------------
// Tables

TEST(TinyAesTables, KnownEntries) {
    using namespace tiny_aes_tables;
    // S[0] is 0x63, {02} times it is 0xC6 and {03} times it is 0xA5. With {02}S in byte 0, S in
    // bytes 1 and 2 and {03}S in byte 3, the word reads 0xA56363C6.
    EXPECT_EQ(FT0[0], 0xA56363C6u);
    // The inverse S-box maps 0 to 0x52. Its products with {0e}, {09}, {0d} and {0b} are 0x51,
    // 0xF4, 0xA7 and 0x50, placed from byte 0 upwards, which makes 0x50A7F451.
    EXPECT_EQ(RT0[0], 0x50A7F451u);
    EXPECT_EQ(FSb[0x00], 0x63);
    EXPECT_EQ(FSb[0x01], 0x7C);
    EXPECT_EQ(FSb[0x53], 0xED);
    EXPECT_EQ(FSb[0xFF], 0x16);
    EXPECT_EQ(RSb[0x00], 0x52);
    EXPECT_EQ(RSb[0xFF], 0x7D);
    // Each entry is the one before times x in the field. The step after 0x80 is the first that
    // overflows a byte: 0x100 is reduced to 0x1B, and doubling that gives 0x36.
    const std::array<uint32_t, 10> rcon = {0x01, 0x02, 0x04, 0x08, 0x10,
                                           0x20, 0x40, 0x80, 0x1B, 0x36};
    EXPECT_EQ(RCON, rcon);
}

TEST(TinyAesTables, SboxesAreInverse) {
    using namespace tiny_aes_tables;
    for (int x = 0; x < 256; ++x) {
        // Both compositions are checked because the two S-boxes are derived by separate formulas
        // in the table header. For x = 0, FSb gives 0x63 and RSb must lead 0x63 back to 0.
        EXPECT_EQ(RSb[FSb[x]], x) << x;
        EXPECT_EQ(FSb[RSb[x]], x) << x;
    }
}

TEST(TinyAesTables, RoundTablesCarryTheSboxAndRotate) {
    using namespace tiny_aes_tables;
    // A rotation written out here rather than borrowed from the table header, so that a slip in
    // rotl32 cannot hide itself. It is called with 8, 16 and 24; a count of 0 would shift a 32-bit
    // word by 32, which is undefined.
    auto rotl = [](uint32_t w, int n) { return (w << n) | (w >> (32 - n)); };
    for (int x = 0; x < 256; ++x) {
        // Bytes 1 and 2 of FT0 are S[x] times {01}.
        EXPECT_EQ((FT0[x] >> 8) & 0xFF, FSb[x]) << x;
        EXPECT_EQ((FT0[x] >> 16) & 0xFF, FSb[x]) << x;
        EXPECT_EQ(FT1[x], rotl(FT0[x], 8)) << x;
        EXPECT_EQ(FT2[x], rotl(FT0[x], 16)) << x;
        EXPECT_EQ(FT3[x], rotl(FT0[x], 24)) << x;
        EXPECT_EQ(RT1[x], rotl(RT0[x], 8)) << x;
        EXPECT_EQ(RT2[x], rotl(RT0[x], 16)) << x;
        EXPECT_EQ(RT3[x], rotl(RT0[x], 24)) << x;
        // The four factors of each column sum to {01}: {02}+{01}+{01}+{03} forward and
        // {0e}+{09}+{0d}+{0b} backward, so the bytes of each word xor to the S-box value.
        const uint32_t f = FT0[x], r = RT0[x];
        // For x = 0 the bytes of 0xA56363C6 give 0xC6 ^ 0x63 ^ 0x63 ^ 0xA5 = 0x63, which is
        // FSb[0]. This ties the {02} and {03} bytes to the S-box, which the checks of bytes 1 and
        // 2 above do not reach.
        EXPECT_EQ((f ^ (f >> 8) ^ (f >> 16) ^ (f >> 24)) & 0xFF, FSb[x]) << x;
        EXPECT_EQ((r ^ (r >> 8) ^ (r >> 16) ^ (r >> 24)) & 0xFF, RSb[x]) << x;
    }
}

// ---------------------------------------------------------------------------------------------
// Single blocks and key schedules

struct BlockVector {
    const char* name;
    // Key, plaintext and ciphertext are hex text for hex(). The number of key digits decides the
    // key size: 32, 48 or 64 digits for 128, 192 or 256 bits.
    const char* key;
    const char* plain;
    const char* cipher;
};

// The order matters: other tests take entry 0 as the AES-128 vector and entry 2 as the AES-256
// one.
const BlockVector kBlockVectors[] = {
    {"C.1 AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2 AES-192", "000102030405060708090a0b0c0d0e0f1011121314151617",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3 AES-256", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(TinyAesEcb, AppendixCVectorsBothDirections) {
    for (const auto& v : kBlockVectors) {
        SCOPED_TRACE(v.name);
        const Bytes key = hex(v.key), plain = hex(v.plain), cipher = hex(v.cipher);
        const tiny_aes_context enc = enc_context(key);
        const tiny_aes_context dec = dec_context(key);
        // The round count is the number of 32-bit key words plus 6: 16 bytes are 4 words and 10
        // rounds, 24 bytes give 12, 32 bytes give 14.
        EXPECT_EQ(enc.nr, static_cast<int32_t>(6 + key.size() / 4));
        EXPECT_EQ(dec.nr, enc.nr);

        Bytes out(16);
        tiny_aes_crypt_ecb(&enc, TINY_AES_ENCRYPT, plain.data(), out.data());
        EXPECT_EQ(out, cipher);
        tiny_aes_crypt_ecb(&dec, TINY_AES_DECRYPT, cipher.data(), out.data());
        EXPECT_EQ(out, plain);

        // The same block as input and output.
        Bytes block = plain;
        tiny_aes_crypt_ecb(&enc, TINY_AES_ENCRYPT, block.data(), block.data());
        EXPECT_EQ(block, cipher);
        // `block` holds the ciphertext from the in-place encryption just above, so this call
        // undoes that one and must bring the plaintext back.
        tiny_aes_crypt_ecb(&dec, TINY_AES_DECRYPT, block.data(), block.data());
        EXPECT_EQ(block, plain);
    }
}

TEST(TinyAesEcb, RoundKeyPointerIsTheContextsOwnBuffer) {
    for (const auto& v : kBlockVectors) {
        const Bytes key = hex(v.key);
        tiny_aes_context enc{};
        // The setup runs on the very object whose address is compared below. `rk` holds an address
        // inside the context it was built in, and a copy of the context would carry that address
        // along unchanged.
        tiny_aes_setkey_enc(&enc, key.data(), static_cast<int32_t>(key.size() * 8));
        EXPECT_EQ(enc.rk, enc.buf);
        tiny_aes_context dec{};
        tiny_aes_setkey_dec(&dec, key.data(), static_cast<int32_t>(key.size() * 8));
        EXPECT_EQ(dec.rk, dec.buf);
    }
}

TEST(TinyAesEcb, LastRoundKeyOfAes256Schedule) {
    const tiny_aes_context ctx = enc_context(hex(kBlockVectors[2].key));
    // An ASSERT, because the index used below rests on it: with 14 rounds there are 15 round keys
    // of 4 words, and the last one starts at word 4 * 14 = 56.
    ASSERT_EQ(ctx.nr, 14);
    Bytes words(16);
    for (int j = 0; j < 4; ++j) {
        for (int b = 0; b < 4; ++b) {
            // Words hold their bytes lowest first, so byte b of a word comes from bits 8b to 8b +
            // 7. Copying the words with memcpy would give this order on little-endian hosts alone.
            words[4 * j + b] = static_cast<uint8_t>(ctx.buf[56 + j] >> (8 * b));
        }
    }
    EXPECT_EQ(words, hex("24fc79ccbf0979e9371ac23c6d68de36"));
}

TEST(TinyAesEcb, EveryNonzeroModeEncrypts) {
    const tiny_aes_context ctx = enc_context(kKey256);
    const Bytes plain = random_bytes(64, 7);
    const Bytes iv = random_bytes(16, 8);
    Bytes expected(16);
    tiny_aes_crypt_ecb(&ctx, 1, plain.data(), expected.data());
    // The values are picked to trip narrower tests of `mode`: 2 and INT32_MIN have bit 0 clear,
    // and -1 and INT32_MIN are not above 0. Each must still behave exactly as mode 1.
    for (int32_t mode : {2, -1, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(mode);
        Bytes out(16);
        // ECB takes just the first 16 of the 64 plaintext bytes; the CBC and CFB comparisons below
        // use all four blocks.
        tiny_aes_crypt_ecb(&ctx, mode, plain.data(), out.data());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(cbc(ctx, mode, iv, plain), cbc(ctx, 1, iv, plain));
        EXPECT_EQ(cfb(ctx, mode, iv, plain), cfb(ctx, 1, iv, plain));
    }
}

TEST(TinyAesEcb, RandomBlocksRoundTripForEveryKeySize) {
    for (size_t key_bytes : {16u, 24u, 32u}) {
        for (uint32_t seed = 0; seed < 32; ++seed) {
            const Bytes key = random_bytes(key_bytes, seed);
            // The offset of 1000 keeps the plaintext seeds apart from the key seeds, which run
            // from 0 to 31, so key and plaintext are not drawn from one seed.
            const Bytes plain = random_bytes(16, seed + 1000);
            const tiny_aes_context enc = enc_context(key);
            const tiny_aes_context dec = dec_context(key);
            Bytes cipher(16), back(16);
            tiny_aes_crypt_ecb(&enc, TINY_AES_ENCRYPT, plain.data(), cipher.data());
            tiny_aes_crypt_ecb(&dec, TINY_AES_DECRYPT, cipher.data(), back.data());
            // A round trip alone would also pass if both directions merely copied their input;
            // this check rules that out.
            EXPECT_NE(cipher, plain);
            EXPECT_EQ(back, plain) << key_bytes << " " << seed;
        }
    }
}

TEST(TinyAesKeySetup, RejectedSizesLeaveEveryByteOfTheContext) {
    const Bytes key = random_bytes(64, 3);  // long enough for any size that were read
    // Covers the neighbours of accepted sizes (127, 129, 255, 257), other multiples of 64, the
    // negatives of accepted sizes and both ends of the int32_t range. A setup that used the
    // absolute value or rounded to whole bytes would accept some of these.
    for (int32_t keysize :
         {0, 1, 64, 127, 129, 160, 255, 257, 384, 512, -128, -256, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(keysize);
        for (auto setup : {tiny_aes_setkey_enc, tiny_aes_setkey_dec}) {
            tiny_aes_context ctx;
            // Filling raw memory also sets any padding between `nr` and `rk`, so the comparison
            // below can cover the whole object and not just the named fields.
            std::memset(&ctx, 0xA5, sizeof ctx);
            tiny_aes_context before;
            // memcpy rather than assignment, since assigning a struct need not copy its padding
            // bytes, and the memcmp below looks at them.
            std::memcpy(&before, &ctx, sizeof ctx);
            setup(&ctx, key.data(), keysize);
            EXPECT_EQ(std::memcmp(&ctx, &before, sizeof ctx), 0);
        }
    }
}

TEST(TinyAesKeySetup, RejectedSizeKeepsAnEarlierSchedule) {
    const Bytes key = hex(kBlockVectors[0].key);
    tiny_aes_context ctx = enc_context(key);
    // Passes a different key with a size one bit short of a valid one. If the rejected call
    // changed any round key in use or the round count, the block below would no longer encrypt to
    // the AES-128 ciphertext.
    tiny_aes_setkey_enc(&ctx, kKey256.data(), 255);
    Bytes out(16);
    tiny_aes_crypt_ecb(&ctx, TINY_AES_ENCRYPT, hex(kBlockVectors[0].plain).data(), out.data());
    EXPECT_EQ(out, hex(kBlockVectors[0].cipher));
}

// ---------------------------------------------------------------------------------------------
// Modes: the NIST example vectors. Each entry is an encryption vector; the decryption vector
// of the same key size uses the same data, so both directions are run for every entry.

const char* const kModePlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
// The starting iv of both the CBC and the CFB128 vectors. The plaintext above is 64 bytes, four
// whole blocks.
const char* const kModeIv = "000102030405060708090a0b0c0d0e0f";

struct ModeVector {
    const char* name;
    // Points at one of the key constants of this file, which live until the program ends, so the
    // tables hold no copies of them.
    const Bytes* key;
    const char* cipher;
};

const ModeVector kCbcVectors[] = {
    {"F.2.1/F.2.2 CBC-AES128", &kKey128,
     "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"F.2.3/F.2.4 CBC-AES192", &kKey192,
     "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
    {"F.2.5/F.2.6 CBC-AES256", &kKey256,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
};

// Entry 2, the AES-256 one, is also the reference for the split-stream test further down, which
// must therefore use kKey256.
const ModeVector kCfbVectors[] = {
    {"F.3.13/F.3.14 CFB128-AES128", &kKey128,
     "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"
     "26751f67a3cbb140b1808cf187a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6"},
    {"F.3.15/F.3.16 CFB128-AES192", &kKey192,
     "cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a"
     "2e1e8a1dd59b88b1c8e60fed1efac4c9c05f9f9ca9834fa042ae8fba584b09ff"},
    {"F.3.17/F.3.18 CFB128-AES256", &kKey256,
     "dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b"
     "df10132415e54b92a13ed0a8267ae2f975a385741ab9cef82031623d55b1e471"},
};

TEST(TinyAesCbc, NistVectorsBothDirections) {
    const Bytes plain = hex(kModePlain);
    for (const auto& v : kCbcVectors) {
        SCOPED_TRACE(v.name);
        const Bytes cipher = hex(v.cipher);
        const Bytes last_block(cipher.end() - 16, cipher.end());

        Bytes iv = hex(kModeIv), out(64);
        const tiny_aes_context enc = enc_context(*v.key);
        tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, 64, iv.data(), plain.data(), out.data());
        EXPECT_EQ(out, cipher);
        EXPECT_EQ(iv, last_block);

        // The encryption call left its last ciphertext block in `iv`, so the starting value has to
        // be restored before decrypting the same stream.
        iv = hex(kModeIv);
        const tiny_aes_context dec = dec_context(*v.key);
        tiny_aes_crypt_cbc(&dec, TINY_AES_DECRYPT, 64, iv.data(), cipher.data(), out.data());
        EXPECT_EQ(out, plain);
        // The chaining value is ciphertext in both directions, so decryption ends with the same iv
        // as encryption did: the last block of its input, not of its output.
        EXPECT_EQ(iv, last_block);
    }
}

TEST(TinyAesCfb128, NistVectorsBothDirections) {
    const Bytes plain = hex(kModePlain);
    for (const auto& v : kCfbVectors) {
        SCOPED_TRACE(v.name);
        const Bytes cipher = hex(v.cipher);
        // Decryption too runs on the encryption schedule.
        const tiny_aes_context ctx = enc_context(*v.key);
        for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
            const Bytes& in = mode == TINY_AES_ENCRYPT ? plain : cipher;
            const Bytes& expected = mode == TINY_AES_ENCRYPT ? cipher : plain;
            Bytes iv = hex(kModeIv), out(64);
            int32_t off = 0;
            tiny_aes_crypt_cfb128(&ctx, mode, 64, &off, iv.data(), in.data(), out.data());
            EXPECT_EQ(out, expected) << mode;
            // The stream began at offset 0 and 64 is a multiple of 16, so the position is back at
            // a block boundary.
            EXPECT_EQ(off, 0);
            // After whole blocks the iv holds the last ciphertext block fed back.
            EXPECT_EQ(iv, Bytes(cipher.end() - 16, cipher.end()));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// CBC chaining

TEST(TinyAesCbc, TwoCallsContinueOneStream) {
    const tiny_aes_context enc = enc_context(kKey256);
    const tiny_aes_context dec = dec_context(kKey256);
    const Bytes plain = random_bytes(64, 11);
    const Bytes iv0 = random_bytes(16, 12);

    Bytes iv = iv0, whole(64);
    tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, 64, iv.data(), plain.data(), whole.data());
    EXPECT_EQ(iv, Bytes(whole.end() - 16, whole.end()));

    Bytes split(64);
    iv = iv0;
    tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, 32, iv.data(), plain.data(), split.data());
    // After 32 bytes the chaining value is the second ciphertext block, bytes 16 to 31. The next
    // call starts from it, and that makes the two halves equal the single 64-byte run.
    EXPECT_EQ(iv, Bytes(split.begin() + 16, split.begin() + 32));
    tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, 32, iv.data(), plain.data() + 32, split.data() + 32);
    EXPECT_EQ(split, whole);
    EXPECT_EQ(iv, Bytes(whole.end() - 16, whole.end()));

    Bytes back(64);
    iv = iv0;
    // `iv` is restored once, before the first half. The second call relies on the ciphertext block
    // that the first one leaves there; resetting in between would spoil the first plaintext block
    // of the second half.
    tiny_aes_crypt_cbc(&dec, TINY_AES_DECRYPT, 32, iv.data(), whole.data(), back.data());
    tiny_aes_crypt_cbc(&dec, TINY_AES_DECRYPT, 32, iv.data(), whole.data() + 32, back.data() + 32);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(iv, Bytes(whole.end() - 16, whole.end()));
}

TEST(TinyAesCbc, InPlaceEqualsSeparateBuffers) {
    const tiny_aes_context enc = enc_context(kKey192);
    const tiny_aes_context dec = dec_context(kKey192);
    const Bytes plain = random_bytes(160, 21);
    const Bytes iv0 = random_bytes(16, 22);
    const Bytes cipher = cbc(enc, TINY_AES_ENCRYPT, iv0, plain);

    Bytes buf = plain, iv = iv0;
    tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, 160, iv.data(), buf.data(), buf.data());
    EXPECT_EQ(buf, cipher);
    iv = iv0;
    // Decrypting in place is the harder direction: each ciphertext block is overwritten by its
    // plaintext while it is still needed to unchain the next block, or as the final iv. A kernel
    // has to save it before writing.
    tiny_aes_crypt_cbc(&dec, TINY_AES_DECRYPT, 160, iv.data(), buf.data(), buf.data());
    EXPECT_EQ(buf, plain);
    EXPECT_EQ(cbc(dec, TINY_AES_DECRYPT, iv0, cipher), plain);
}

TEST(TinyAesCbc, LengthsWithoutAWholeBlockTouchNothing) {
    const tiny_aes_context enc = enc_context(kKey128);
    const tiny_aes_context dec = dec_context(kKey128);
    const Bytes input = random_bytes(32, 31);
    const Bytes iv0 = random_bytes(16, 32);
    // -16 and INT32_MIN are multiples of 16, so a check for divisibility alone would let them
    // through; 1 and 15 are positive but hold no whole block.
    for (int32_t length : {0, -1, -16, 1, 15, INT32_MIN}) {
        for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " mode " << mode);
            // The 0xEE filler makes a stray write visible, which a buffer of zeros could hide if
            // zeros were written.
            Bytes iv = iv0, out(32, 0xEE);
            tiny_aes_crypt_cbc(mode != 0 ? &enc : &dec, mode, length, iv.data(), input.data(),
                               out.data());
            EXPECT_EQ(iv, iv0);
            EXPECT_EQ(out, Bytes(32, 0xEE));
        }
    }
}

TEST(TinyAesCbc, PartialTailIsNeitherReadNorWritten) {
    const tiny_aes_context enc = enc_context(kKey256);
    const tiny_aes_context dec = dec_context(kKey256);
    const Bytes iv0 = random_bytes(16, 41);
    // 40 bytes: two whole blocks and an 8-byte tail. Separate allocations of exactly the
    // length let the sanitizer build catch any access beyond it.
    const Bytes plain = random_bytes(40, 42);
    // The reference is made from exactly the first 32 bytes, so it does not depend on how a
    // partial tail is handled.
    const Bytes expected =
        cbc(enc, TINY_AES_ENCRYPT, iv0, Bytes(plain.begin(), plain.begin() + 32));
    for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
        SCOPED_TRACE(mode);
        // For decryption the input is the two ciphertext blocks followed by the 8 plaintext tail
        // bytes, again 40 bytes in all. The tail's content is arbitrary, since it must have no
        // effect.
        const Bytes input = mode != 0 ? plain : [&] {
            Bytes c = expected;
            c.insert(c.end(), plain.begin() + 32, plain.end());
            return c;
        }();
        std::vector<uint8_t> out(40, 0xEE);
        Bytes iv = iv0;
        tiny_aes_crypt_cbc(mode != 0 ? &enc : &dec, mode, 40, iv.data(), input.data(), out.data());
        const Bytes head(out.begin(), out.begin() + 32);
        EXPECT_EQ(head, mode != 0 ? expected : Bytes(plain.begin(), plain.begin() + 32));
        EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Bytes(8, 0xEE));
        // In both modes the iv must be the second ciphertext block, bytes 16 to 31 of `expected`;
        // the 8 tail bytes must not move the chain on.
        EXPECT_EQ(iv, Bytes(expected.begin() + 16, expected.end()));
    }
}

// ---------------------------------------------------------------------------------------------
// CFB128 chaining

TEST(TinyAesCfb128, AnySplitContinuesOneStream) {
    const tiny_aes_context ctx = enc_context(kKey256);
    const Bytes plain = hex(kModePlain);
    const Bytes cipher = hex(kCfbVectors[2].cipher);

    // The split named for this mode: 5 bytes, then 59.
    Bytes iv = hex(kModeIv), out(64);
    int32_t off = 0;
    // The first 5 bytes use up part of one enciphered iv. The offset of 5 tells the next call to
    // go on with byte 5 of it instead of enciphering again, and 5 + 59 = 64 ends on a block
    // boundary.
    tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, 5, &off, iv.data(), plain.data(), out.data());
    EXPECT_EQ(off, 5);
    tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, 59, &off, iv.data(), plain.data() + 5,
                          out.data() + 5);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(out, cipher);

    for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
        const Bytes& in = mode != 0 ? plain : cipher;
        const Bytes& expected = mode != 0 ? cipher : plain;
        // The cuts at 0 and 64 make one of the two calls empty, which must not disturb the stream;
        // the others stop at each possible position within a block.
        for (int32_t cut = 0; cut <= 64; ++cut) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " cut " << cut);
            iv = hex(kModeIv);
            off = 0;
            out.assign(64, 0);
            tiny_aes_crypt_cfb128(&ctx, mode, cut, &off, iv.data(), in.data(), out.data());
            // The offset counts bytes into the current block: a cut at 20 leaves 4, while cuts at
            // 16, 32, 48 and 64 leave 0.
            EXPECT_EQ(off, cut % 16);
            tiny_aes_crypt_cfb128(&ctx, mode, 64 - cut, &off, iv.data(), in.data() + cut,
                                  out.data() + cut);
            EXPECT_EQ(off, 0);
            EXPECT_EQ(out, expected);
        }
    }
}

TEST(TinyAesCfb128, InPlaceEqualsSeparateBuffers) {
    const tiny_aes_context ctx = enc_context(kKey128);
    // 77 bytes are four whole blocks and 13 bytes, so the run also covers a stream that ends
    // inside a block.
    const Bytes plain = random_bytes(77, 51);
    const Bytes iv0 = random_bytes(16, 52);
    const Bytes cipher = cfb(ctx, TINY_AES_ENCRYPT, iv0, plain);

    Bytes buf = plain, iv = iv0;
    int32_t off = 0;
    tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, 77, &off, iv.data(), buf.data(), buf.data());
    EXPECT_EQ(buf, cipher);
    iv = iv0;
    off = 0;
    // When decrypting, the byte fed back into `iv` is the input byte, and in place the output
    // overwrites it. It has to be read before the plaintext is stored.
    tiny_aes_crypt_cfb128(&ctx, TINY_AES_DECRYPT, 77, &off, iv.data(), buf.data(), buf.data());
    EXPECT_EQ(buf, plain);
}

TEST(TinyAesCfb128, NoBytesLeavesTheStreamAsItWas) {
    const tiny_aes_context ctx = enc_context(kKey256);
    const Bytes input = random_bytes(16, 61);
    const Bytes iv0 = random_bytes(16, 62);
    for (int32_t length : {0, -1, -64, INT32_MIN}) {
        // These offsets are all in range, so the write-back that happens even for an empty call
        // must store the same value again.
        for (int32_t start : {0, 7, 15}) {
            SCOPED_TRACE(testing::Message() << "length " << length << " offset " << start);
            Bytes iv = iv0, out(16, 0xEE);
            int32_t off = start;
            tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, length, &off, iv.data(), input.data(),
                                  out.data());
            EXPECT_EQ(off, start);
            EXPECT_EQ(iv, iv0);
            EXPECT_EQ(out, Bytes(16, 0xEE));
        }
    }
}

TEST(TinyAesCfb128, OffsetOutsideABlockStartsAFreshBlock) {
    const tiny_aes_context ctx = enc_context(kKey256);
    const Bytes plain = random_bytes(40, 71);
    const Bytes iv0 = random_bytes(16, 72);
    const Bytes expected = cfb(ctx, TINY_AES_ENCRYPT, iv0, plain);
    // Out-of-range offsets count as 0 and are not reduced modulo 16: keeping the low four bits
    // would turn 17 into 1 and -1 into 15, and the output would differ from a fresh stream.
    for (int32_t start : {-1, 16, 17, 1000, INT32_MIN, INT32_MAX}) {
        SCOPED_TRACE(start);
        Bytes iv = iv0, out(40);
        int32_t off = start;
        tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, 40, &off, iv.data(), plain.data(),
                              out.data());
        EXPECT_EQ(out, expected);
        // Starting from 0, 40 bytes are two blocks and 8 bytes, whatever value was passed in.
        EXPECT_EQ(off, 8);

        // With nothing to process the offset is still brought back into range.
        off = start;
        iv = iv0;
        tiny_aes_crypt_cfb128(&ctx, TINY_AES_ENCRYPT, 0, &off, iv.data(), plain.data(), out.data());
        EXPECT_EQ(off, 0);
        EXPECT_EQ(iv, iv0);
    }
}

// ---------------------------------------------------------------------------------------------
// The kernels behind the public functions, each held against the portable one

using tiny_aes_detail::aes_kernel;

// One set of kernels as plain function pointers, so that the same checks can run on each set.
// CFB128 has no entry because it has no kernel of its own and enciphers through ECB.
struct Kernel {
    const char* name;
    void (*setkey_enc)(tiny_aes_context*, const uint8_t*, int32_t);
    void (*setkey_dec)(tiny_aes_context*, const uint8_t*, int32_t);
    void (*ecb)(const tiny_aes_context*, int32_t, const uint8_t*, uint8_t*);
    void (*cbc)(const tiny_aes_context*, int32_t, int32_t, uint8_t*, const uint8_t*, uint8_t*);
};

// The reference side of the comparisons below. It runs on any processor, and its schedules also
// feed the fast block kernels.
const Kernel kPortable = {"portable", tiny_aes_detail::setkey_enc_portable,
                          tiny_aes_detail::setkey_dec_portable, tiny_aes_detail::crypt_ecb_portable,
                          tiny_aes_detail::crypt_cbc_portable};

// The machine-specific kernels this processor can run.
std::vector<Kernel> fast_kernels() {
    std::vector<Kernel> k;
#if ZOX_X86_KERNELS
    // The AES-NI kernels need these instructions, so they are listed only after the processor
    // check. Elsewhere the list stays empty and a loop over it has no rounds.
    if (platform::cpu_has_aesni())
        k.push_back({"aesni", tiny_aes_detail::setkey_enc_aesni, tiny_aes_detail::setkey_dec_aesni,
                     tiny_aes_detail::crypt_ecb_aesni, tiny_aes_detail::crypt_cbc_aesni});
#endif
    return k;
}

// A context built by `setup` on top of a fixed pattern, so words a setup leaves alone
// compare too.
tiny_aes_context schedule(void (*setup)(tiny_aes_context*, const uint8_t*, int32_t),
                          const Bytes& key, int32_t keysize) {
    tiny_aes_context ctx;
    // An AES-128 schedule fills 44 of the 68 words and an AES-256 one 60; the rest keep 0x5C. A
    // kernel that writes past its schedule therefore shows up in the comparison, as does one that
    // writes anything for a rejected size.
    std::memset(&ctx, 0x5C, sizeof ctx);
    setup(&ctx, key.data(), keysize);
    return ctx;
}

// `rk` is left out on purpose: it is an address inside a particular context, so it differs between
// two contexts with equal schedules. The whole of `buf` is compared, unused words included.
void expect_same_context(const tiny_aes_context& a, const tiny_aes_context& b) {
    EXPECT_EQ(a.nr, b.nr);
    EXPECT_EQ(std::memcmp(a.buf, b.buf, sizeof a.buf), 0);
}

TEST(TinyAesKernels, KeySchedulesAreIdentical) {
    for (const Kernel& k : fast_kernels()) {
        SCOPED_TRACE(k.name);
        // The last three sizes are rejected; for them both contexts must still hold the fill
        // pattern.
        for (int32_t keysize : {128, 192, 256, 255, 0, -128}) {
            for (uint32_t seed = 0; seed < 64; ++seed) {
                SCOPED_TRACE(testing::Message() << keysize << " bits, seed " << seed);
                // Seeds 0 and 1 give the keys of all zero and all one bits.
                Bytes key = random_bytes(32, seed);
                if (seed < 2)
                    key.assign(32, seed == 0 ? 0x00 : 0xFF);
                const tiny_aes_context want_enc = schedule(kPortable.setkey_enc, key, keysize);
                const tiny_aes_context want_dec = schedule(kPortable.setkey_dec, key, keysize);
                const tiny_aes_context got_enc = schedule(k.setkey_enc, key, keysize);
                const tiny_aes_context got_dec = schedule(k.setkey_dec, key, keysize);
                expect_same_context(got_enc, want_enc);
                expect_same_context(got_dec, want_dec);
                // For a rejected size `rk` is just the fill pattern and points nowhere, so it is
                // looked at only after an accepted size.
                if (keysize == 128 || keysize == 192 || keysize == 256) {
                    EXPECT_EQ(got_enc.rk, got_enc.buf);
                    EXPECT_EQ(got_dec.rk, got_dec.buf);
                }
                // Stops at the first key that differs, because one broken schedule would otherwise
                // repeat its failure for many seeds.
                if (HasFailure())
                    return;
            }
        }
    }
}

TEST(TinyAesKernels, EcbBlocksAreIdentical) {
    for (const Kernel& k : fast_kernels()) {
        SCOPED_TRACE(k.name);
        for (size_t key_bytes : {16u, 24u, 32u}) {
            const Bytes key = random_bytes(key_bytes, static_cast<uint32_t>(key_bytes));
            // The fast kernel is given schedules from the portable setup, so a mismatch here
            // points to the block code and not to the key setup.
            const tiny_aes_context enc =
                schedule(kPortable.setkey_enc, key, int32_t(key_bytes * 8));
            const tiny_aes_context dec =
                schedule(kPortable.setkey_dec, key, int32_t(key_bytes * 8));
            for (uint32_t seed = 0; seed < 200; ++seed) {
                const Bytes in = random_bytes(16, seed + 500);
                // 7 stands for the nonzero modes other than 1 and, like them, goes with the
                // encryption schedule.
                for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT, 7}) {
                    const tiny_aes_context& ctx = mode != 0 ? enc : dec;
                    Bytes want(16), got(16), same = in;
                    kPortable.ecb(&ctx, mode, in.data(), want.data());
                    k.ecb(&ctx, mode, in.data(), got.data());
                    k.ecb(&ctx, mode, same.data(), same.data());
                    ASSERT_EQ(got, want) << key_bytes << " " << seed << " " << mode;
                    ASSERT_EQ(same, want) << "in place, " << key_bytes << " " << seed;
                }
            }
        }
    }
}

TEST(TinyAesKernels, UnpreparedRoundCountsGiveThePortableResult) {
    // A context no key setup has made: the fast kernel hands it to the portable one.
    tiny_aes_context ctx;
    // Random words fill the entire buffer, so whatever round keys a round count reaches are
    // defined and equal for both kernels.
    const Bytes words = random_bytes(sizeof ctx.buf, 90);
    std::memcpy(ctx.buf, words.data(), sizeof ctx.buf);
    // No key setup runs here, so `rk` has to be set by hand; the ciphers read the round keys
    // through it.
    ctx.rk = ctx.buf;
    const Bytes in = random_bytes(64, 91), iv0 = random_bytes(16, 92);
    for (const Kernel& k : fast_kernels()) {
        // None of these is 10, 12 or 14. 16 is the largest count that fits: it needs 4 * 17 = 68
        // words, exactly the size of `buf`.
        for (int32_t nr : {0, 2, 8, 11, 13, 16}) {
            ctx.nr = nr;
            for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
                SCOPED_TRACE(testing::Message() << k.name << " nr " << nr << " mode " << mode);
                Bytes want(16), got(16);
                kPortable.ecb(&ctx, mode, in.data(), want.data());
                k.ecb(&ctx, mode, in.data(), got.data());
                EXPECT_EQ(got, want);
                Bytes want_iv = iv0, got_iv = iv0, want_out(64), got_out(64);
                kPortable.cbc(&ctx, mode, 64, want_iv.data(), in.data(), want_out.data());
                k.cbc(&ctx, mode, 64, got_iv.data(), in.data(), got_out.data());
                EXPECT_EQ(got_out, want_out);
                EXPECT_EQ(got_iv, want_iv);
            }
        }
    }
}

// CBC over every length from 0 to `max_len` at every listed alignment of input and output
// against the portable kernel. A call over n bytes must give the first floor(n / 16) blocks
// of the portable output over the whole buffer, leave the bytes after them alone, and end
// with the last ciphertext block in `iv` (the old `iv` when there is none).
void check_cbc_lengths(const Kernel& k, size_t key_bytes, size_t max_len,
                       const std::vector<size_t>& alignments) {
    const Bytes key = random_bytes(key_bytes, static_cast<uint32_t>(key_bytes) + 100);
    const tiny_aes_context enc = schedule(kPortable.setkey_enc, key, int32_t(key_bytes * 8));
    const tiny_aes_context dec = schedule(kPortable.setkey_dec, key, int32_t(key_bytes * 8));
    const Bytes iv0 = random_bytes(16, 101);
    // The 64 spare bytes let the input start up to 63 bytes in and still have max_len readable
    // bytes.
    const Bytes data = random_bytes(max_len + 64, 102);
    for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
        const tiny_aes_context& ctx = mode != 0 ? enc : dec;
        for (size_t align : alignments) {
            const uint8_t* in = data.data() + align;
            Bytes whole(max_len), iv = iv0;
            // One reference run serves all lengths, since a CBC block depends on nothing that
            // follows it. `max_len` should be a multiple of 16, as both callers pass, or the end
            // of `whole` stays unprocessed.
            kPortable.cbc(&ctx, mode, int32_t(max_len), iv.data(), in, whole.data());
            // Room for the largest output offset, 63, then max_len bytes and one guard byte, which
            // the tail check reads.
            Bytes out_buf(max_len + 64 + 1);
            // Gives the output a different offset from the input: 0 becomes 3, 1 becomes 8, 12
            // becomes 63. The two never match for offsets below 64, and because 5 is odd, the
            // inputs 0 to 63 reach each output offset once.
            uint8_t* out = out_buf.data() + (align * 5 + 3) % 64;
            for (size_t n = 0; n <= max_len; ++n) {
                // The bytes in whole blocks: 40 gives 32, and anything below 16 gives 0.
                const size_t done = n / 16 * 16;
                std::fill(out_buf.begin(), out_buf.end(), 0xEE);
                iv = iv0;
                k.cbc(&ctx, mode, int32_t(n), iv.data(), in, out);
                const bool same_blocks = std::equal(whole.begin(), whole.begin() + long(done), out);
                // Runs to n + 1, so it covers the partial tail and one byte past the stated
                // length, even when n is a multiple of 16.
                const bool tail_alone =
                    std::all_of(out + done, out + n + 1, [](uint8_t b) { return b == 0xEE; });
                // The last ciphertext block: the output's when encrypting, the input's else.
                const uint8_t* cipher = mode != 0 ? whole.data() : in;
                const Bytes want_iv = done == 0 ? iv0 : Bytes(cipher + done - 16, cipher + done);
                if (!same_blocks || !tail_alone || iv != want_iv) {
                    // Checks are gathered into one condition and FAIL returns from this helper at
                    // the first mismatch, which keeps a sweep of many thousand calls to a single
                    // message. The calling test goes on after it.
                    FAIL() << k.name << " " << key_bytes * 8 << "-bit key, mode " << mode
                           << ", alignment " << align << ", length " << n << ": "
                           << (!same_blocks  ? "blocks differ"
                               : !tail_alone ? "tail written"
                                             : "iv differs");
                }
            }
        }
    }
}

TEST(TinyAesKernels, CbcEveryLengthAndAlignmentAes256) {
    const std::vector<Kernel> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no AES instructions on this processor";
    std::vector<size_t> every(64);
    for (size_t a = 0; a < 64; ++a) every[a] = a;
    // Two modes, 64 alignments and 4097 lengths make 524416 calls per kernel, and this full sweep
    // is kept to one key size.
    for (const Kernel& k : kernels) check_cbc_lengths(k, 32, 4096, every);
}

TEST(TinyAesKernels, CbcEveryLengthOtherKeySizes) {
    for (const Kernel& k : fast_kernels()) {
        check_cbc_lengths(k, 16, 1024, {0, 1, 7, 15, 33, 63});
        check_cbc_lengths(k, 24, 1024, {0, 1, 7, 15, 33, 63});
    }
}

TEST(TinyAesKernels, CbcInPlaceAcrossLaneGroups) {
    // Runs of 1 to 40 blocks cross the groups in which blocks are decrypted side by side.
    for (const Kernel& k : fast_kernels()) {
        const tiny_aes_context enc = schedule(kPortable.setkey_enc, kKey256, 256);
        const tiny_aes_context dec = schedule(kPortable.setkey_dec, kKey256, 256);
        const Bytes iv0 = random_bytes(16, 111);
        // The count goes up one block at a time, so whatever the group width up to 40, full groups
        // and leftovers of different sizes both occur, in place.
        for (int32_t blocks = 1; blocks <= 40; ++blocks) {
            const Bytes plain = random_bytes(size_t(blocks) * 16, uint32_t(blocks));
            for (int32_t mode : {TINY_AES_ENCRYPT, TINY_AES_DECRYPT}) {
                const tiny_aes_context& ctx = mode != 0 ? enc : dec;
                Bytes want(plain.size()), want_iv = iv0;
                kPortable.cbc(&ctx, mode, blocks * 16, want_iv.data(), plain.data(), want.data());
                Bytes buf = plain, iv = iv0;
                k.cbc(&ctx, mode, blocks * 16, iv.data(), buf.data(), buf.data());
                EXPECT_EQ(buf, want) << k.name << " blocks " << blocks << " mode " << mode;
                EXPECT_EQ(iv, want_iv) << k.name << " blocks " << blocks << " mode " << mode;
            }
        }
    }
}

TEST(TinyAesKernels, FirmwareCorpusAes256Cbc) {
    const std::vector<test_support::CorpusFile> corpus = test_support::corpus_files();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus";
    for (const test_support::CorpusFile& file : corpus) {
        SCOPED_TRACE(file.name);
        Bytes image = file.bytes;
        // Filled with 0xFF to whole blocks, as the package builder does with a body.
        image.resize((image.size() + 15) / 16 * 16, 0xFF);
        const int32_t len = static_cast<int32_t>(image.size());
        const Bytes iv0 = random_bytes(16, 121);
        const tiny_aes_context enc = schedule(kPortable.setkey_enc, kKey256, 256);
        const tiny_aes_context dec = schedule(kPortable.setkey_dec, kKey256, 256);
        Bytes want(image.size()), want_iv = iv0;
        kPortable.cbc(&enc, TINY_AES_ENCRYPT, len, want_iv.data(), image.data(), want.data());
        Bytes pub(image.size()), pub_iv = iv0;
        // The public function runs too, on whichever kernel this process has chosen, so the
        // dispatch is checked on the same data as the kernels.
        tiny_aes_crypt_cbc(&enc, TINY_AES_ENCRYPT, len, pub_iv.data(), image.data(), pub.data());
        EXPECT_EQ(pub, want);
        EXPECT_EQ(pub_iv, want_iv);
        for (const Kernel& k : fast_kernels()) {
            Bytes out(image.size()), iv = iv0;
            k.cbc(&enc, TINY_AES_ENCRYPT, len, iv.data(), image.data(), out.data());
            EXPECT_EQ(out, want) << k.name;
            EXPECT_EQ(iv, want_iv) << k.name;
            Bytes back(image.size());
            iv = iv0;
            // Decrypts the kernel's own output with the decryption schedule, starting again from
            // iv0 because the encryption moved `iv` on.
            k.cbc(&dec, TINY_AES_DECRYPT, len, iv.data(), out.data(), back.data());
            EXPECT_EQ(back, image) << k.name;
        }
    }
}

TEST(TinyAesKernels, ChoiceFollowsProcessorAndEnvironment) {
    // This test program also runs with ZOX_PORTABLE_KERNELS=1 in its environment.
    aes_kernel best = aes_kernel::portable;
#if ZOX_X86_KERNELS
    if (platform::cpu_has_aesni())
        best = aes_kernel::aesni;
#endif
    // The environment setting wins over the processor: when it forces the portable kernels, AES-NI
    // support makes no difference.
    const aes_kernel want = platform::portable_kernels_forced() ? aes_kernel::portable : best;
    EXPECT_EQ(tiny_aes_detail::choose_aes_kernel(), want);
    // The remembered choice may date from an earlier test in this process. It still has to equal
    // the fresh one, as neither the processor nor the setting is changed by these tests.
    EXPECT_EQ(tiny_aes_detail::selected_aes_kernel(), want);
}

}  // namespace
