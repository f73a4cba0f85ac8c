#include "lib/checksum/vela_ota_utils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/checksum/vela_ota_utils_internal.h"
#include "platform/cpu_dispatch.h"
#include "tests/support/test_data.h"

namespace {

using test_support::random_bytes;

const uint8_t* bytes(const char* s) {
    return reinterpret_cast<const uint8_t*>(s);
}

// The plain definition, one byte at a time, to hold the fast path against.
uint32_t reference_crc32(uint32_t crc, const std::vector<uint8_t>& data) {
    uint32_t c = ~crc;
    for (uint8_t b : data) {
        // The CRC is reflected, so a byte enters at the low end and the eight steps shift towards
        // bit 0.
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

TEST(Crc32, TableEntries) {
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    // Seven shifts bring 0x80 down to 1, and the eighth drops that bit and leaves the bare
    // polynomial.
    EXPECT_EQ(crc32_table[128], 0xEDB88320u);
    EXPECT_EQ(crc32_table[255], 0x2D02EF8Du);
}

TEST(Checksums, KnownValues) {
    std::vector<uint8_t> digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(vela_ota_calc_crc32(0, digits.data(), digits.size()), 0xCBF43926u);
    // The start value is an earlier result, not the raw register preset.
    EXPECT_EQ(vela_ota_calc_crc32(0xFFFFFFFFu, digits.data(), digits.size()), 0xD202D277u);
    EXPECT_EQ(vela_ota_calc_hash(0x811C9DC5u, digits.data(), digits.size()), 0xBB86B11Cu);
    // A start value of 0 is used as it is, not replaced by the offset basis.
    EXPECT_EQ(vela_ota_calc_hash(0, digits.data(), digits.size()), 0x4B87CC63u);
    EXPECT_EQ(vela_ota_calc_hash(0x811C9DC5u, bytes("a"), 1), 0xE40C292Cu);
    // Bytes at or above 0x80 enter unsigned.
    uint8_t ff = 0xFF;
    EXPECT_EQ(vela_ota_calc_hash(0x811C9DC5u, &ff, 1), 0x7A0B824Eu);
    // The register starts as 0xFFFFFFFF, so the index is 0xFF ^ 0xFF = 0 and the table adds
    // nothing; 0x00FFFFFF remains and is complemented to 0xFF000000.
    EXPECT_EQ(vela_ota_calc_crc32(0, &ff, 1), 0xFF000000u);
}

TEST(Checksums, EmptyBufferReturnsStartValueWithoutReading) {
    for (uint32_t start : {0u, 1u, 0x811C9DC5u, 0xFFFFFFFFu, 0xCBF43926u}) {
        // A null pointer makes a stray read show up as a crash. The CRC comes back unchanged
        // because the two complements cancel.
        EXPECT_EQ(vela_ota_calc_crc32(start, nullptr, 0), start);
        EXPECT_EQ(vela_ota_calc_hash(start, nullptr, 0), start);
    }
}

TEST(Checksums, ChainingAtEverySplitPoint) {
    // Long enough to cross the 16-byte fast path several times, with high bytes.
    std::vector<uint8_t> data(100);
    // 151 is odd, so the 100 bytes are all different modulo 256: 7, 158, 53 and so on.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
    uint32_t whole_crc = vela_ota_calc_crc32(0, data.data(), data.size());
    uint32_t whole_hash = vela_ota_calc_hash(0x811C9DC5u, data.data(), data.size());
    // Ties the whole-buffer value to the definition first; the splits below would otherwise show
    // only that the function agrees with itself.
    EXPECT_EQ(whole_crc, reference_crc32(0, data));
    // Both ends are included, so an empty first piece and an empty second piece are chained too.
    for (size_t split = 0; split <= data.size(); ++split) {
        uint32_t c = vela_ota_calc_crc32(0, data.data(), split);
        EXPECT_EQ(vela_ota_calc_crc32(c, data.data() + split, data.size() - split), whole_crc)
            << "split " << split;
        uint32_t h = vela_ota_calc_hash(0x811C9DC5u, data.data(), split);
        EXPECT_EQ(vela_ota_calc_hash(h, data.data() + split, data.size() - split), whole_hash)
            << "split " << split;
    }
    EXPECT_EQ(vela_ota_calc_crc32(vela_ota_calc_crc32(0, bytes("1234"), 4), bytes("56789"), 5),
              0xCBF43926u);
}

TEST(Crc32, FastPathMatchesDefinitionForAllLengthsAndAlignments) {
    std::vector<uint8_t> data(300);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Lengths rise in steps of 7, which has no common factor with 16, so every tail length from 0
    // to 15 occurs at each offset.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t len = 0; offset + len <= data.size(); len += 7) {
            // The reference gets a copy, while the function under test reads from data.data() +
            // offset and so really sees the shifted address.
            std::vector<uint8_t> piece(data.begin() + static_cast<long>(offset),
                                       data.begin() + static_cast<long>(offset + len));
            ASSERT_EQ(vela_ota_calc_crc32(0x12345678u, data.data() + offset, len),
                      reference_crc32(0x12345678u, piece))
                << "offset " << offset << " len " << len;
        }
}

// ---------------------------------------------------------------------------------------
// The kernels behind vela_ota_calc_crc32, each held against the portable one

using vela_ota_detail::crc32_kernel;
using vela_ota_detail::crc32_machine;
using crc32_fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

struct Kernel {
    const char* name;
    crc32_fn fn;
};

// The machine-specific kernels this processor can run.
std::vector<Kernel> fast_kernels() {
    std::vector<Kernel> k;
#if ZOX_X86_KERNELS
    // A kernel is listed only after its processor check, since running it without the instructions
    // would end the test program with an illegal instruction.
    if (platform::cpu_has_pclmul())
        k.push_back({"pclmul", vela_ota_detail::crc32_pclmul});
    if (platform::cpu_has_vpclmul512())
        k.push_back({"vpclmul512", vela_ota_detail::crc32_vpclmul512});
#endif
    return k;
}

TEST(Crc32Kernels, PortableMatchesDefinition) {
    const std::vector<uint8_t> data = random_bytes(1000, 1);
    // The lengths sit on and beside the 16-byte step of the portable loop, with 0 for no input and
    // 1 and 15 for the byte loop alone.
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 255u, 256u, 1000u}) {
        const std::vector<uint8_t> piece(data.begin(), data.begin() + static_cast<long>(len));
        EXPECT_EQ(vela_ota_detail::crc32_portable(0xA5A5A5A5u, data.data(), len),
                  reference_crc32(0xA5A5A5A5u, piece))
            << len;
    }
}

TEST(Crc32Kernels, EveryLengthAndAlignmentMatchesPortable) {
    const std::vector<Kernel> kernels = fast_kernels();
    if (kernels.empty())
        GTEST_SKIP() << "no carry-less multiplication on this processor";
    // Sixty-four alignments of every length up to 4096, each from its own start value; the
    // start values include the two extremes.
    const std::vector<uint8_t> data = random_bytes(4096 + 64, 2);
    // A fixed seed gives the same start values on each run, so a reported failure can be repeated.
    std::mt19937 rng(3);
    for (size_t offset = 0; offset < 64; ++offset) {
        for (size_t len = 0; len <= 4096; ++len) {
            // Length 14 starts from 0, length 15 from all ones, and lengths 16 to 20 from random
            // values.
            const uint32_t start = len % 7 == 0 ? 0u : len % 7 == 1 ? 0xFFFFFFFFu : rng();
            // The furthest read ends at 63 + 4096 = 4159, inside the 4160 bytes requested.
            const uint8_t* p = data.data() + offset;
            const uint32_t want = vela_ota_detail::crc32_portable(start, p, len);
            for (const Kernel& k : kernels) {
                const uint32_t got = k.fn(start, p, len);
                // FAIL leaves the test at the first mismatch; a broken kernel could otherwise
                // report up to 64 * 4097 = 262208 combinations.
                if (got != want) {
                    FAIL() << k.name << ": offset " << offset << " length " << len << " start "
                           << start << ": " << got << " instead of " << want;
                }
            }
        }
    }
}

TEST(Crc32Kernels, ChainingAtEverySplit) {
    const std::vector<uint8_t> data = random_bytes(3000, 4);
    const uint32_t whole = vela_ota_detail::crc32_portable(0, data.data(), data.size());
    for (const Kernel& k : fast_kernels()) {
        SCOPED_TRACE(k.name);
        for (size_t split = 0; split <= data.size(); ++split) {
            // A piece below a kernel's minimum length is passed on to a smaller kernel, so these
            // splits also chain results across kernels. At split 100 the 512-bit kernel hands the
            // first piece to the 128-bit one.
            const uint32_t c = k.fn(0, data.data(), split);
            ASSERT_EQ(k.fn(c, data.data() + split, data.size() - split), whole) << split;
        }
    }
}

TEST(Crc32Kernels, UniformBytesMatchPortable) {
    // All zeros and all ones: products and folds of patterns a random buffer hides.
    for (uint8_t fill : {0x00, 0xFF, 0x80, 0x01}) {
        const std::vector<uint8_t> data(70000, fill);
        // 70000 bytes take the 512-bit kernel through all its loops: 273 blocks of 256 leave 112
        // bytes, which are one block of 64 and three of 16.
        for (size_t len : {64u, 255u, 256u, 257u, 1024u, 70000u}) {
            for (uint32_t start : {0u, 0xFFFFFFFFu}) {
                const uint32_t want = vela_ota_detail::crc32_portable(start, data.data(), len);
                for (const Kernel& k : fast_kernels())
                    EXPECT_EQ(k.fn(start, data.data(), len), want)
                        << k.name << " fill " << int{fill} << " length " << len;
            }
        }
    }
}

TEST(Crc32Kernels, FirmwareCorpusMatchesPortable) {
    const std::vector<test_support::CorpusFile> corpus = test_support::corpus_files();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus";
    for (const test_support::CorpusFile& file : corpus) {
        SCOPED_TRACE(file.name);
        const std::vector<uint8_t>& image = file.bytes;
        const uint32_t want = vela_ota_detail::crc32_portable(0, image.data(), image.size());
        // Checks the public function even when fast_kernels() is empty and the loop below does
        // nothing.
        EXPECT_EQ(vela_ota_calc_crc32(0, image.data(), image.size()), want);
        for (const Kernel& k : fast_kernels()) {
            EXPECT_EQ(k.fn(0, image.data(), image.size()), want) << k.name;
            // The same image in uneven pieces, as a reader with odd buffer sizes would see it.
            uint32_t c = 0;
            size_t at = 0, piece = 1;
            while (at < image.size()) {
                // The last piece is cut to what is left, so the kernel is not sent past the end of
                // the image.
                const size_t n = std::min(piece, image.size() - at);
                c = k.fn(c, image.data() + at, n);
                at += n;
                // Sizes run 1, 4, 13, 40 and on to 88573; the next, 265720, is over the limit and
                // restarts the series at 5, which then gives 16, 49 and so on.
                piece = piece * 3 + 1;
                if (piece > 100000)
                    piece = 5;
            }
            EXPECT_EQ(c, want) << k.name << " in pieces";
        }
    }
}

// Sets or clears an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    // Keeps the `name` pointer without copying the text, so the string must outlive the object.
    // The old value is copied before set() runs, because changing the environment may invalidate
    // what getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        set(value);
    }
    // had_ tells a variable that was unset from one that was empty, so the former is removed again
    // and not left as an empty string.
    ~ScopedEnv() { set(had_ ? old_.c_str() : nullptr); }
    // A copy would restore the variable a second time, possibly over a later change.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    void set(const char* value) {
#ifdef _WIN32
        // On Windows an empty value removes the variable, so there the unset and empty cases come
        // to the same thing.
        _putenv_s(name_, value != nullptr ? value : "");
#else
        if (value != nullptr)
            setenv(name_, value, 1);
        else
            unsetenv(name_);
#endif
    }
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(Crc32Kernels, TheChooserTakesTheWidestKernelUnlessForced) {
    struct Case {
        crc32_machine m;
        crc32_kernel x86;  // where the x86 kernels are built; the portable one elsewhere
    } const cases[] = {
        {{false, false, false}, crc32_kernel::portable},
        {{false, true, false}, crc32_kernel::pclmul},
        {{false, true, true}, crc32_kernel::vpclmul512},
        {{false, false, true}, crc32_kernel::vpclmul512},
        {{true, true, true}, crc32_kernel::portable},
        {{true, false, false}, crc32_kernel::portable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.m.portable_forced << c.m.pclmul << c.m.vpclmul512);
        EXPECT_EQ(vela_ota_detail::choose_crc32_kernel(c.m),
                  ZOX_X86_KERNELS ? c.x86 : crc32_kernel::portable);
    }
}

TEST(Crc32Kernels, EnvironmentForcesThePortableKernel) {
    struct Case {
        const char* value;
        bool forced;
    } const cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        const ScopedEnv env(platform::kPortableKernelsVariable, c.value);
        EXPECT_EQ(platform::portable_kernels_forced(), c.forced);
        const crc32_machine m = vela_ota_detail::this_crc32_machine();
        EXPECT_EQ(m.portable_forced, c.forced);
        if (c.forced) {
            EXPECT_EQ(vela_ota_detail::choose_crc32_kernel(), crc32_kernel::portable);
        }
    }
}

TEST(Crc32Kernels, SelectedKernelIsTheProcessStartChoice) {
    // This test program also runs with ZOX_PORTABLE_KERNELS=1 in its environment; the
    // choice made on first use follows it, whatever the other tests set later.
    const crc32_kernel selected = vela_ota_detail::selected_crc32_kernel();
    // Holds as long as the environment is now what it was at the first selection, hence the need
    // for tests to restore it.
    EXPECT_EQ(selected, vela_ota_detail::choose_crc32_kernel());
    EXPECT_EQ(vela_ota_detail::selected_crc32_kernel(), selected);
}

}  // namespace
