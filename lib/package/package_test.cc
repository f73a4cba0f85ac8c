/*
 * Checks the package builder end to end: firmware is generated in memory, built into a whole
 * package, and the 96 header bytes and the body are then compared with values worked out
 * separately. The fixture tests go through build(), which takes its timestamp from the
 * modification time of the file named by the global `file`; SetUp sets that name and TearDown
 * clears it, so build() depends on the fixture having run. Bodies are judged by taking them apart
 * again: records() splits the QuickLZ framing and the cipher is undone with the AES code. The
 * closing test passes a fixed time instead and compares package_header() with the header of a full
 * build.
 */
#include "lib/package/package.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/aes/tiny_aes.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/quicklz/quicklz.h"
#include "platform/file_io.h"
#include "tests/support/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The firmware file whose modification time the packages of a test carry.
std::string file;

// `bytes` stays empty when `ok` is false, while `out` is filled either way, so a refusal can be
// judged by what it printed.
struct Built {
    bool ok = false;
    Bytes bytes;      // whole package
    std::string out;  // what the builder printed
};

// `iv_text` must have at least 16 characters and `key_text` 32: that many bytes are read whatever
// the text's length.
Built build(uint32_t algo, const Bytes& fw, const char* part = "app", const char* version = "1.0",
            const char* iv_text = "0123456789abcdef",
            const char* key_text = "0123456789abcdef0123456789abcdef") {
    // A fresh copy for each build: CBC chaining leaves the last ciphertext block in the IV, which
    // must neither be written into a string literal nor carry over into the next build.
    uint8_t iv[16];
    std::memcpy(iv, iv_text, 16);
    size_t size = 0xDEAD;
    // GoogleTest allows one stdout capture at a time, so nothing between here and
    // GetCapturedStdout() may leave the function.
    testing::internal::CaptureStdout();
    uint8_t* p = package_zox(static_cast<vela_ota_algo_t>(algo), part, version, fw.data(), iv,
                             reinterpret_cast<const uint8_t*>(key_text), fw.size(), &size,
                             package_timestamp(file, std::nullopt));
    Built b;
    b.out = testing::internal::GetCapturedStdout();
    if (p != nullptr) {
        b.ok = true;
        b.bytes.assign(p, p + size);
        // The package comes from the C heap and belongs to the caller; it is copied first, so
        // tests need not release anything.
        std::free(p);
    } else {
        EXPECT_EQ(size, 0xDEADu) << "package_size is written only on success";
    }
    return b;
}

// Reads a header field. The bytes are widened before the shift, so a top byte of 0x80 or more does
// not land in the sign bit of an int. The caller makes sure that four bytes exist at `at`.
uint32_t le32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The record lengths of a QuickLZ body are big-endian, unlike the header fields: 00 00 00 67 is
// 103.
uint32_t be32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}
// Needs a package of at least 96 bytes; an empty body gives an empty vector.
Bytes body_of(const Bytes& pkg) {
    return Bytes(pkg.begin() + 96, pkg.end());
}

// The same seed gives the same bytes on each run. The byte is taken from bits 23 to 30 because the
// low bits of such a generator repeat after short periods; seed 1 starts with 131.
Bytes pattern(size_t n, uint32_t seed = 1) {
    Bytes v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 23);
    }
    return v;
}

// Bytes in which no three-byte sequence occurs twice, so QuickLZ finds no match at all.
Bytes non_repeating(size_t n) {
    Bytes v;
    std::set<uint32_t> seen;
    uint32_t x = 7;
    while (v.size() < n) {
        x = x * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(x >> 24);
        if (v.size() >= 2) {
            // The last two bytes and the new one packed into 24 bits. If that triple has occurred,
            // the byte is dropped and the loop goes on with the generator's next value.
            uint32_t t = static_cast<uint32_t>(v[v.size() - 2]) << 16 | v.back() << 8 | b;
            if (seen.count(t))
                continue;
            seen.insert(t);
        }
        v.push_back(b);
    }
    return v;
}

// A scratch firmware file whose modification time becomes the package timestamp.
class PackageTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_ / "fw.bin";
        // The temporary stream closes the file at the end of this statement; a write finishing
        // after the next line would replace the chosen modification time.
        std::ofstream(path_) << "x";
        ASSERT_TRUE(platform::set_file_mtime(path_, 1700000000));
        file = path_;
    }
    void TearDown() override { file.clear(); }
    test_support::TempDir dir_;
    std::string path_;
};

TEST_F(PackageTest, HeaderFieldsAtTheirOffsets) {
    // One byte more than a cipher block, so the body has to be filled up to 32.
    Bytes fw = pattern(17);
    Built b = build(0x1000, fw, "app", "1.0.2");
    ASSERT_TRUE(b.ok);
    const Bytes& p = b.bytes;
    ASSERT_EQ(p.size(), 96u + 32u);
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 4), (Bytes{'Z', 'O', 'X', 0}));
    EXPECT_EQ(le32(p, 4), 0x1000u) << "bits outside both masks reach the header unchanged";
    EXPECT_EQ(le32(p, 8), 1700000000u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[12])), "app");
    // The name field covers offsets 12 to 27; "app" ends at 15 and the rest must be zero.
    EXPECT_TRUE(std::all_of(p.begin() + 15, p.begin() + 28, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[28])), "1.0.2");
    EXPECT_TRUE(std::all_of(p.begin() + 33, p.begin() + 52, [](uint8_t c) { return c == 0; }));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[52])), std::string(23, '0'));
    EXPECT_EQ(p[75], 0);
    Bytes body = body_of(p);
    EXPECT_EQ(le32(p, 76), vela_ota_calc_crc32(0, body.data(), body.size()));
    EXPECT_EQ(le32(p, 80), vela_ota_calc_hash(0x811C9DC5u, fw.data(), fw.size()));
    EXPECT_EQ(le32(p, 84), 17u);
    EXPECT_EQ(le32(p, 88), 32u);
    // The header's own CRC covers the 92 bytes before it, the body CRC at 76 included.
    EXPECT_EQ(le32(p, 92), vela_ota_calc_crc32(0, p.data(), 92));
    // The body: the firmware, then 15 bytes 0xFF. Outside bits do not change it.
    Bytes expected = fw;
    expected.resize(32, 0xFF);
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(b.out.empty());

    vela_ota_zox_hdr h = vela_ota_hdr_decode(p.data());
    uint8_t again[96];
    vela_ota_hdr_encode(h, again);
    EXPECT_EQ(Bytes(again, again + 96), Bytes(p.begin(), p.begin() + 96));
}

// The lengths lie around the field sizes: 15 and 23 leave one zero byte, 16 and 24 fill the field
// without a terminator, 17 and 25 lose their last character.
TEST_F(PackageTest, TextFieldsFillOrCut) {
    struct Case {
        std::string part, version;
    };
    for (const Case& c : {Case{std::string(15, 'n'), std::string(23, 'v')},
                          Case{std::string(16, 'n'), std::string(24, 'v')},
                          Case{std::string(17, 'n'), std::string(25, 'v')}}) {
        Built b = build(0, pattern(16), c.part.c_str(), c.version.c_str());
        ASSERT_TRUE(b.ok);
        // Read by length, since a full field has no terminator and a C string would run on into
        // the version.
        std::string name(reinterpret_cast<const char*>(&b.bytes[12]), 16);
        std::string version(reinterpret_cast<const char*>(&b.bytes[28]), 24);
        std::string want_name = c.part.substr(0, 16), want_version = c.version.substr(0, 24);
        want_name.resize(16, '\0');
        want_version.resize(24, '\0');
        EXPECT_EQ(name, want_name) << c.part.size();
        EXPECT_EQ(version, want_version) << c.version.size();
        EXPECT_EQ(b.bytes[52], '0') << "sn still begins at 52";
    }
}

// Bodies are filled to the next multiple of 16, and a length that already fits gets nothing: 17
// becomes 32, 4096 stays. One byte with QuickLZ gives a 4-byte length and a 12-byte block, exactly
// 16.
TEST_F(PackageTest, SizesAndFilling) {
    struct Case {
        uint32_t algo;
        size_t n;
        size_t size_package;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{0, 1, 16}, Case{0, 15, 16}, Case{0, 16, 16},
                          Case{0, 17, 32}, Case{2, 0, 0}, Case{2, 17, 32}, Case{2, 4096, 4096},
                          Case{0x200, 0, 0}, Case{0x202, 0, 0}, Case{0x200, 1, 16}}) {
        Bytes fw = pattern(c.n, static_cast<uint32_t>(c.n));
        Built b = build(c.algo, fw);
        ASSERT_TRUE(b.ok) << c.algo << " " << c.n;
        EXPECT_EQ(b.bytes.size(), 96 + c.size_package) << c.algo << " " << c.n;
        EXPECT_EQ(le32(b.bytes, 84), c.n);
        EXPECT_EQ(le32(b.bytes, 88), c.size_package);
        EXPECT_EQ(le32(b.bytes, 80), vela_ota_calc_hash(0x811C9DC5u, fw.data(), fw.size()));
        Bytes body = body_of(b.bytes);
        EXPECT_EQ(le32(b.bytes, 76), vela_ota_calc_crc32(0, body.data(), body.size()));
        // With no input the hash is still its starting value and the CRC is 0.
        if (c.n == 0) {
            EXPECT_EQ(le32(b.bytes, 80), 0x811C9DC5u);
            EXPECT_EQ(le32(b.bytes, 76), 0u);
        }
    }
}

// The compression code is judged first, so 0x101, with both codes refused, prints nothing. 0x201
// passes that step and is refused at the cipher, which prints the message.
TEST_F(PackageTest, RefusedCodes) {
    struct Case {
        uint32_t algo;
        const char* printed;
    };
    for (const Case& c :
         {Case{0x100, ""}, Case{0x300, ""}, Case{0x400, ""}, Case{0xF00, ""}, Case{0x101, ""},
          Case{0x102, ""}, Case{0x001, "crypt_buffer null\n"}, Case{0x003, "crypt_buffer null\n"},
          Case{0x00F, "crypt_buffer null\n"}, Case{0x201, "crypt_buffer null\n"}}) {
        Built b = build(c.algo, pattern(100));
        EXPECT_FALSE(b.ok) << std::hex << c.algo;
        EXPECT_EQ(b.out, c.printed) << std::hex << c.algo;
    }
}

TEST_F(PackageTest, TimestampIsNowWhenTheFileCannotBeRead) {
    file = path_ + ".missing";
    // The clock is read on both sides of the build, so a second that ticks over in between does
    // not fail the test.
    uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    Built b = build(0, pattern(3));
    uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_TRUE(b.ok);
    EXPECT_GE(le32(b.bytes, 8), before);
    EXPECT_LE(le32(b.bytes, 8), after);
}

// Both packages carry the fixture's fixed time, so the header CRCs differ through the changed body
// CRC and firmware hash, not through the clock.
TEST_F(PackageTest, ChangingOneBodyByteChangesBothCrcs) {
    Bytes fw = pattern(200);
    Built a = build(0, fw);
    fw[150] ^= 1;
    Built b = build(0, fw);
    EXPECT_NE(le32(a.bytes, 76), le32(b.bytes, 76));
    EXPECT_NE(le32(a.bytes, 92), le32(b.bytes, 92));
}

// Splits a QuickLZ body into its blocks, checking the big-endian record framing.
std::vector<Bytes> records(const Bytes& body, size_t* end) {
    std::vector<Bytes> out;
    size_t at = 0;
    while (at + 4 <= body.size()) {
        uint32_t len = be32(body, at);
        // Filler read as a length gives 0xFFFFFFFF and ends the walk; fewer than four filler bytes
        // end it in the loop condition. For 4096 zeros the record ends at 107 and five filler
        // bytes follow.
        if (len == 0xFFFFFFFFu || at + 4 + len > body.size())
            break;
        out.emplace_back(body.begin() + static_cast<long>(at + 4),
                         body.begin() + static_cast<long>(at + 4 + len));
        at += 4 + len;
    }
    *end = at;
    return out;
}

TEST_F(PackageTest, QuickLzRecords) {
    struct Case {
        const char* what;
        Bytes fw;
        std::vector<uint32_t> lengths;
        size_t size_package;
    };
    // The 103 bytes for 4096 zeros are a 9-byte header, two control words, 22 literals and 16
    // matches of 4 bytes. Data without repeats is stored, 9 + 4096 = 4105. A single byte makes 3 +
    // 4 + 1 = 8, but a body counts as at least 9, hence 12. With its length fields the last case
    // takes 107 + 16 = 123, filled to 128.
    std::vector<Case> cases = {
        {"4096 zeros", Bytes(4096, 0), {103}, 112},
        {"4096 without repeats", non_repeating(4096), {4105}, 4112},
        {"4096 + 1",
         [] {
             Bytes v(4097, 0);
             v[4096] = 7;
             return v;
         }(),
         {103, 12},
         128},
    };
    for (const Case& c : cases) {
        Built b = build(0x200, c.fw);
        ASSERT_TRUE(b.ok) << c.what;
        Bytes body = body_of(b.bytes);
        size_t end = 0;
        std::vector<Bytes> blocks = records(body, &end);
        ASSERT_EQ(blocks.size(), c.lengths.size()) << c.what;
        Bytes back;
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].size(), c.lengths[i]) << c.what << " record " << i;
            Bytes out(qlz_size_decompressed(blocks[i].data()));
            // Needs no initialising: the reader takes nothing from it and just resets its counter.
            // Each slice decodes without the ones before it.
            qlz_state_decompress st;
            EXPECT_EQ(qlz_decompress(blocks[i].data(), out.data(), &st), out.size());
            back.insert(back.end(), out.begin(), out.end());
        }
        EXPECT_EQ(back, c.fw) << c.what;
        EXPECT_EQ(body.size(), c.size_package) << c.what;
        EXPECT_TRUE(std::all_of(body.begin() + static_cast<long>(end), body.end(),
                                [](uint8_t x) { return x == 0xFF; }))
            << c.what << ": only 0xFF after the last record";
    }
}

TEST_F(PackageTest, ShortLastSliceCarriesThePreviousBlocksBytes) {
    // A last slice of 1 to 4 bytes is reported as a 12-byte block but written shorter; the
    // rest of its record is what the previous block left in the scratch area.
    for (size_t tail = 1; tail <= 4; ++tail) {
        Bytes fw = non_repeating(4096 + tail);
        Built b = build(0x200, fw);
        ASSERT_TRUE(b.ok);
        Bytes body = body_of(b.bytes);
        size_t end = 0;
        std::vector<Bytes> blocks = records(body, &end);
        ASSERT_EQ(blocks.size(), 2u);
        ASSERT_EQ(blocks[1].size(), 12u);
        // A 3-byte header, a 4-byte control word and the literals: with a tail of 1, bytes 8 to 11
        // are left over from the first block.
        size_t written = 3 + 4 + tail;
        for (size_t i = written; i < 12; ++i)
            EXPECT_EQ(blocks[1][i], blocks[0][i]) << "tail " << tail << " byte " << i;
        for (size_t i = 0; i < tail; ++i) EXPECT_EQ(blocks[1][7 + i], fw[4096 + i]);
    }
}

TEST_F(PackageTest, AesEncryptsTheFilledBody) {
    for (uint32_t algo : {0x002u, 0x202u}) {
        for (size_t n : {1u, 16u, 100u, 5000u}) {
            Bytes fw = pattern(n, static_cast<uint32_t>(n) + algo);
            // Clearing the low four bits drops the cipher and keeps the compression, so 0x202 is
            // compared with 0x200 and this body is the expected plaintext.
            Built plain = build(algo & ~0xFu, fw);
            Built enc = build(algo, fw);
            ASSERT_TRUE(plain.ok && enc.ok);
            Bytes pb = body_of(plain.bytes), eb = body_of(enc.bytes);
            ASSERT_EQ(pb.size(), eb.size()) << "the cipher adds no filling";
            EXPECT_NE(pb, eb);
            EXPECT_EQ(le32(enc.bytes, 76), vela_ota_calc_crc32(0, eb.data(), eb.size()));
            EXPECT_EQ(le32(enc.bytes, 80), le32(plain.bytes, 80)) << "hash of the plain firmware";
            tiny_aes_context ctx;
            tiny_aes_setkey_dec(
                &ctx, reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"), 256);
            // Decryption must start from the same 16 bytes that build() uses by default, not from
            // an IV that chaining has already changed.
            uint8_t iv[16];
            std::memcpy(iv, "0123456789abcdef", 16);
            Bytes dec(eb.size());
            tiny_aes_crypt_cbc(&ctx, 0, static_cast<int32_t>(eb.size()), iv, eb.data(), dec.data());
            EXPECT_EQ(dec, pb) << std::hex << algo << " " << std::dec << n;
        }
    }
}

}  // namespace

namespace {

// Needs no fixture, as the time is passed in. IV and key may be null here because cipher code 0
// uses neither, and size 0 also covers a firmware pointer that may be null.
TEST(PackageHeader, IsTheHeaderOfTheUncompressedUnencipheredPackage) {
    for (size_t n : {0u, 1u, 16u, 17u, 5000u}) {
        const Bytes fw = pattern(n, static_cast<uint32_t>(n) + 7);
        size_t size = 0;
        uint8_t* p = package_zox(VELA_OTA_CRYPT_ALGO_NONE, "app", "2.0.1", fw.data(), nullptr,
                                 nullptr, fw.size(), &size, 1700000123);
        ASSERT_NE(p, nullptr);
        uint8_t header[VELA_OTA_HDR_SIZE];
        ASSERT_TRUE(package_header(fw.data(), fw.size(), "app", "2.0.1", 1700000123, header));
        EXPECT_EQ(Bytes(header, header + 96), Bytes(p, p + 96)) << n;
        std::free(p);
    }
}

}  // namespace
