/*
 * Tests the CRC, the block layout, the file check and the kernels in steps that build on each
 * other. A bit-by-bit CRC written here without the table is the reference for crcFast and the
 * portable kernel; the portable kernel in turn is the reference for the faster ones, over many
 * lengths, alignments and contents. The file tests share a fixture that gives each test its own
 * temporary directory and builds files whose first block has its CRC in either byte order. The
 * kernel tests take their candidates from fast_kernels, which lists what the processor can run.
 */
#include "lib/block_crc/block_crc.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/block_crc/block_crc_internal.h"
#include "lib/error/error.h"
#include "tests/support/test_data.h"

namespace {

using test_support::random_bytes;

// 37 is odd, so i * 37 + 11 modulo 256 takes 256 different values before it repeats: 11, 48, 85
// and so on. A byte taken from a neighbouring place therefore differs from the right one, and
// every run gets the same data.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 37 + 11);
    return v;
}

// Bit-at-a-time CRC with the same parameters, independent of the table.
uint16_t crc_bitwise(const uint8_t* p, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r = static_cast<uint16_t>(r ^ (p[i] << 8));
        for (int b = 0; b < 8; ++b) {
            r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x8005)
                             : static_cast<uint16_t>(r << 1);
        }
    }
    return r;
}

TEST(Crc16, Parameters) {
    EXPECT_EQ(WIDTH, 16);
    EXPECT_EQ(POLYNOMIAL, 0x8005);
    EXPECT_EQ(INITIAL_REMAINDER, 0xFFFF);
    EXPECT_EQ(FINAL_XOR_VALUE, 0);
    EXPECT_EQ(TOPBIT, 0x8000);
}

TEST(Crc16, TableEnds) {
    crcInit();
    EXPECT_EQ(crcTable[0], 0x0000);
    EXPECT_EQ(crcTable[1], 0x8005);
    EXPECT_EQ(crcTable[2], 0x800F);
    EXPECT_EQ(crcTable[3], 0x000A);
    EXPECT_EQ(crcTable[255], 0x0202);
}

TEST(Crc16, CheckValueAndEmpty) {
    const char* digits = "123456789";
    EXPECT_EQ(crcFast(reinterpret_cast<const uint8_t*>(digits), 9), 0xAEE7);
    // A null pointer is allowed with length 0: nothing is read, and the initial remainder comes
    // back unchanged because the final XOR is with 0.
    EXPECT_EQ(crcFast(nullptr, 0), 0xFFFF);
    uint8_t zero = 0;
    EXPECT_EQ(crcFast(&zero, 0), 0xFFFF);
}

TEST(Crc16, MatchesBitwiseOverEveryLength) {
    std::vector<uint8_t> data = pattern(300);
    for (size_t n = 0; n <= data.size(); ++n) {
        ASSERT_EQ(crcFast(data.data(), n), crc_bitwise(data.data(), n)) << n;
    }
}

TEST(BlockCrcLayout, Sizes) {
    // A part block counts as a whole one: 1000 bytes are 31 full blocks and 8 bytes over, so 32
    // blocks of 34 bytes, 1088 in all.
    struct Case {
        size_t n, size;
    } cases[] = {{0, 0}, {1, 34}, {31, 34}, {32, 34}, {33, 68}, {64, 68}, {96, 102}, {1000, 1088}};
    for (const Case& c : cases) EXPECT_EQ(block_crc_size(c.n), c.size) << c.n;
}

TEST(BlockCrcLayout, EncodeBlocks) {
    for (size_t n : {0, 1, 31, 32, 33, 96, 1000}) {
        std::vector<uint8_t> data = pattern(n);
        // One spare byte past the end shows that nothing beyond the form is written.
        std::vector<uint8_t> out(block_crc_size(n) + 1, 0xA5);
        block_crc_encode(data.data(), n, out.data());
        ASSERT_EQ(out.back(), 0xA5) << n;
        for (size_t b = 0; b * 32 < n; ++b) {
            const uint8_t* block = out.data() + b * 34;
            for (size_t i = 0; i < 32; ++i) {
                // Past the end of the input the filling is expected: for n = 33, block 1 holds
                // data[32] and then 31 bytes of 0xFF.
                uint8_t want = b * 32 + i < n ? data[b * 32 + i] : 0xFF;
                ASSERT_EQ(block[i], want) << n << " block " << b << " byte " << i;
            }
            uint16_t crc = crc_bitwise(block, 32);
            ASSERT_EQ(block[32], crc >> 8) << n << " block " << b;
            ASSERT_EQ(block[33], crc & 0xFF) << n << " block " << b;
        }
    }
}

class FileCrcCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        // Unique per process too: the program also runs a second time alongside, on the
        // portable kernels.
        dir_ = std::filesystem::temp_directory_path() /
               ("block_crc_test_" + std::to_string(std::random_device{}()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = (dir_ / name).string();
        std::FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // An empty vector still leaves a file of 0 bytes, because opening with "wb" creates it;
        // the test of short files relies on this.
        if (!bytes.empty())
            std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }

    // 32 data bytes, their CRC in the given byte order, then `rest`.
    static std::vector<uint8_t> first_block(const std::vector<uint8_t>& data32, bool msb_first,
                                            size_t rest) {
        std::vector<uint8_t> v = data32;
        uint16_t crc = crcFast(data32.data(), 32);
        uint8_t hi = static_cast<uint8_t>(crc >> 8), lo = static_cast<uint8_t>(crc);
        // A CRC of 0xAEE7 is stored as AE E7 with msb_first, the order file_crc_check expects, and
        // as E7 AE without it.
        v.push_back(msb_first ? hi : lo);
        v.push_back(msb_first ? lo : hi);
        v.resize(v.size() + rest, 0x5A);
        return v;
    }

    std::filesystem::path dir_;
};

TEST_F(FileCrcCheck, RecognisesFirstBlockWhateverFollows) {
    std::vector<uint8_t> data = pattern(32);
    EXPECT_TRUE(file_crc_check(write("exact.bin", first_block(data, true, 0))));
    EXPECT_TRUE(file_crc_check(write("longer.bin", first_block(data, true, 500))));
}

TEST_F(FileCrcCheck, SwappedByteOrderIsNotRecognised) {
    std::vector<uint8_t> data = pattern(32);
    uint16_t crc = crcFast(data.data(), 32);
    // With two equal CRC bytes the swap would change nothing and the check below would rightly
    // return true, so this confirms that the data suits the test.
    ASSERT_NE(crc >> 8, crc & 0xFF);
    EXPECT_FALSE(file_crc_check(write("swapped.bin", first_block(data, false, 10))));
}

TEST_F(FileCrcCheck, SwappedOrderOfEqualBytesStillMatches) {
    // Search a 32-byte block whose CRC has two equal bytes; then both orders are the same.
    std::vector<uint8_t> data(32, 0);
    // Two neighbouring bytes of the seed run through 65,536 values while the others stay fixed,
    // and a 16-bit CRC then takes each of its values once, 256 of them with equal halves. The
    // search thus ends well before the limit of 2^20, which stops the loop should the CRC be
    // broken.
    for (uint32_t seed = 0;; ++seed) {
        std::memcpy(data.data(), &seed, sizeof seed);
        uint16_t crc = crcFast(data.data(), 32);
        if ((crc >> 8) == (crc & 0xFF))
            break;
        ASSERT_LT(seed, 1u << 20);
    }
    EXPECT_TRUE(file_crc_check(write("equal.bin", first_block(data, false, 0))));
}

TEST_F(FileCrcCheck, PlainFirmwareIsNotRecognised) {
    EXPECT_FALSE(file_crc_check(write("plain.bin", pattern(4096))));
    // The stored value here reads as 0xFFFF, which is also the initial remainder; 32 bytes of 0xFF
    // must still not give that CRC.
    EXPECT_FALSE(file_crc_check(write("ff.bin", std::vector<uint8_t>(64, 0xFF))));
}

TEST_F(FileCrcCheck, EncodedFormIsRecognised) {
    std::vector<uint8_t> data = pattern(100);
    std::vector<uint8_t> out(block_crc_size(data.size()));
    block_crc_encode(data.data(), data.size(), out.data());
    EXPECT_TRUE(file_crc_check(write("encoded.bin", out)));
}

TEST_F(FileCrcCheck, ShortOrMissingFileIsAnErrorNamingIt) {
    // The cases fail at different points: 0 and 33 bytes are below the 34 needed, while
    // missing.bin is not created, so opening it fails.
    std::vector<std::string> paths = {write("empty.bin", {}), write("short.bin", pattern(33)),
                                      (dir_ / "missing.bin").string()};
    for (const std::string& path : paths) {
        try {
            file_crc_check(path);
            ADD_FAILURE() << path << " gave no error";
        } catch (const lib_error& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// ---------------------------------------------------------------------------------------
// The kernels behind crcFast and block_crc_encode, each held against the portable one

using block_crc_detail::crc16_kernel;

struct Kernel {
    const char* name;
    uint16_t (*crc)(const uint8_t*, size_t);
    void (*encode)(const uint8_t*, size_t, uint8_t*);
};

// The machine-specific kernels this processor can run.
std::vector<Kernel> fast_kernels() {
    // Stays empty when the x86 kernels are not built or the processor lacks the instruction they
    // need. It asks about the processor rather than the selected kernel, so a fast kernel is
    // tested even in a run that forces the portable one.
    std::vector<Kernel> k;
#if ZOX_X86_KERNELS
    if (platform::cpu_has_pclmul())
        k.push_back({"pclmul", block_crc_detail::crc16_pclmul, block_crc_detail::encode_pclmul});
#endif
    return k;
}

TEST(Crc16Kernels, PortableMatchesBitwise) {
    const std::vector<uint8_t> data = random_bytes(1000, 1);
    // The tests below take the portable kernel as their reference, so it is held against the
    // table-free CRC here.
    for (size_t n : {0u, 1u, 2u, 31u, 32u, 33u, 64u, 1000u}) {
        EXPECT_EQ(block_crc_detail::crc16_portable(data.data(), n), crc_bitwise(data.data(), n))
            << n;
    }
}

TEST(Crc16Kernels, EveryLengthAndAlignmentMatchesPortable) {
    const std::vector<Kernel> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 2);
    for (size_t offset = 0; offset < 64; ++offset) {
        const uint8_t* p = data.data() + offset;
        // The portable register, one byte further for every length.
        uint16_t remainder = INITIAL_REMAINDER;
        for (size_t len = 0; len <= 4096; ++len) {
            // One byte is added per length, so the expected CRC costs one table step instead of a
            // pass over the whole message; length 0 leaves the initial remainder.
            if (len > 0)
                remainder = block_crc_detail::crc16_continue(remainder, p + len - 1, 1);
            const uint16_t want = static_cast<uint16_t>(remainder ^ FINAL_XOR_VALUE);
            for (const Kernel& k : kernels) {
                const uint16_t got = k.crc(p, len);
                if (got != want) {
                    FAIL() << k.name << ": offset " << offset << " length " << len << ": " << got
                           << " instead of " << want;
                }
            }
        }
        // Holds the register carried through 4096 single steps against one full run, so that a
        // slip in carrying it shows.
        ASSERT_EQ(static_cast<uint16_t>(remainder ^ FINAL_XOR_VALUE),
                  block_crc_detail::crc16_portable(p, 4096));
    }
}

TEST(Crc16Kernels, EncodeEveryLengthAndAlignmentMatchesPortable) {
    const std::vector<Kernel> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 3);
    // 4096 bytes encode to 128 * 34 = 4352. The 64 more make room for the largest output shift,
    // 63, and one guard byte.
    std::vector<uint8_t> want(block_crc_size(4096) + 64), got(block_crc_size(4096) + 64);
    for (size_t offset = 0; offset < 64; ++offset) {
        const uint8_t* p = data.data() + offset;
        // Whole blocks do not depend on the length; only the last, short one does.
        std::vector<uint8_t> whole(block_crc_size(4096));
        block_crc_detail::encode_portable(p, 4096, whole.data());
        for (size_t n = 0; n <= 4096; ++n) {
            // For n = 70, full is 2 * 34 = 68 bytes, copied from whole; the 6 bytes from p + 64
            // are encoded behind them, and size is 102. When n is a multiple of 32 that second
            // encoding writes nothing.
            const size_t full = n / BLOCK_CRC_DATA * BLOCK_CRC_BLOCK;
            const size_t size = block_crc_size(n);
            std::fill(want.begin(), want.end(), 0xA5);
            std::copy(whole.begin(), whole.begin() + static_cast<long>(full), want.begin());
            block_crc_detail::encode_portable(p + n / BLOCK_CRC_DATA * BLOCK_CRC_DATA,
                                              n % BLOCK_CRC_DATA, want.data() + full);
            // 7 and 64 share no factor, so the output shift also takes each value from 0 to 63,
            // and differs from the input's except at 0 and 32: offset 10 gives 6.
            for (const Kernel& k : kernels) {
                // The output too at every alignment, and a guard after the form.
                uint8_t* out = got.data() + (offset * 7) % 64;
                std::fill(got.begin(), got.end(), 0xA5);
                k.encode(p, n, out);
                // Comparing size + 1 bytes takes in the 0xA5 guard, so a write just past the form
                // fails too.
                if (!std::equal(want.begin(), want.begin() + static_cast<long>(size + 1), out)) {
                    FAIL() << k.name << ": offset " << offset << " length " << n;
                }
            }
        }
    }
}

TEST(Crc16Kernels, UniformBytesMatchPortable) {
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        // 5000 is 156 * 32 + 8, so the last block is short. With fill 0xFF its filling equals the
        // data, and it must come out the same as the whole blocks.
        const std::vector<uint8_t> data(5000, fill);
        for (const Kernel& k : fast_kernels()) {
            for (size_t n : {32u, 64u, 96u, 4096u, 5000u})
                EXPECT_EQ(k.crc(data.data(), n), block_crc_detail::crc16_portable(data.data(), n))
                    << k.name << " fill " << int{fill} << " length " << n;
            std::vector<uint8_t> want(block_crc_size(data.size())), got(want.size());
            block_crc_detail::encode_portable(data.data(), data.size(), want.data());
            k.encode(data.data(), data.size(), got.data());
            EXPECT_EQ(got, want) << k.name << " fill " << int{fill};
        }
    }
}

TEST(Crc16Kernels, FirmwareCorpusMatchesPortable) {
    const std::vector<test_support::CorpusFile> corpus = test_support::corpus_files();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus";
    for (const test_support::CorpusFile& file : corpus) {
        SCOPED_TRACE(file.name);
        const std::vector<uint8_t>& image = file.bytes;
        std::vector<uint8_t> want(block_crc_size(image.size()));
        block_crc_detail::encode_portable(image.data(), image.size(), want.data());
        std::vector<uint8_t> form(want.size());
        block_crc_encode(image.data(), image.size(), form.data());
        EXPECT_EQ(form, want);
        EXPECT_EQ(crcFast(image.data(), image.size()),
                  block_crc_detail::crc16_portable(image.data(), image.size()));
        for (const Kernel& k : fast_kernels()) {
            // Clears the previous result, so that bytes a kernel leaves unwritten do not pass as
            // its own.
            std::fill(form.begin(), form.end(), 0);
            k.encode(image.data(), image.size(), form.data());
            EXPECT_EQ(form, want) << k.name;
            EXPECT_EQ(k.crc(image.data(), image.size()),
                      block_crc_detail::crc16_portable(image.data(), image.size()))
                << k.name;
        }
    }
}

TEST(Crc16Kernels, ChoiceFollowsProcessorAndEnvironment) {
    // This test program also runs with ZOX_PORTABLE_KERNELS=1 in its environment.
    crc16_kernel best = crc16_kernel::portable;
#if ZOX_X86_KERNELS
    if (platform::cpu_has_pclmul())
        best = crc16_kernel::pclmul;
#endif
    const crc16_kernel want = platform::portable_kernels_forced() ? crc16_kernel::portable : best;
    EXPECT_EQ(block_crc_detail::choose_crc16_kernel(), want);
    // The selection is made once per process, so this holds as long as the environment has not
    // changed since the first call.
    EXPECT_EQ(block_crc_detail::selected_crc16_kernel(), want);
}

}  // namespace
