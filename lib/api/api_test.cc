// The public API against the library it stands on: the same bytes, the same checks, and
// every fault as one sorva::Error with zoxtool's code.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/block_crc/block_crc.h"
#include "lib/error/fault.h"
#include "lib/package/package.h"
#include "platform/file_io.h"
#include "platform/path.h"
#include "sorva/sorva.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace {

using sorva::Bytes;
using test_support::random_bytes;
using test_support::TempDir;

const Bytes kKey(reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef"),
                 reinterpret_cast<const uint8_t*>("0123456789abcdef0123456789abcdef") + 32);
const Bytes kIv(reinterpret_cast<const uint8_t*>("fedcba9876543210"),
                reinterpret_cast<const uint8_t*>("fedcba9876543210") + 16);

// Every code an Error may carry: zoxtool's, and the few of the API's own.
std::set<std::string> known_codes() {
    std::set<std::string> codes = {"invalid_argument", "key_required"};
    for (size_t i = 1; i < sorva_core::FAULT_COUNT; ++i)
        codes.insert(sorva_core::fault_code(static_cast<sorva_core::Fault>(i)));
    return codes;
}

// The code of the Error that `f` throws; "" when it throws none.
template <typename F>
std::string code_of(F f) {
    // Only sorva::Error is caught. An exception of another type leaves this helper and fails the
    // test that called it, which is how these tests notice a fault that was not turned into an
    // Error. The checks in the handler also hold the code to known_codes and require a message.
    try {
        f();
    } catch (const sorva::Error& e) {
        EXPECT_TRUE(known_codes().count(e.code())) << e.code();
        EXPECT_NE(std::string(e.what()), "");
        return e.code();
    }
    return "";
}

// The key and IV are filled in for both ciphers, so a test can switch the cipher without touching
// them. The partition, version and key are all acceptable to the builder, which lets a refusal be
// put down to whatever a test changes afterwards.
sorva::PackageOptions options(sorva::Compression c, sorva::Cipher s, uint32_t timestamp = 17) {
    sorva::PackageOptions o;
    o.partition = "app";
    o.version = "1.0.2";
    o.compression = c;
    o.cipher = s;
    o.key = kKey;
    o.iv = kIv;
    o.timestamp = timestamp;
    return o;
}

// What the builder under the API makes of the same firmware and options.
Bytes built_by_library(const Bytes& fw, const sorva::PackageOptions& o) {
    // The two choices use separate bits: quicklz with aes gives 0x202, quicklz alone 0x200, and
    // neither gives 0.
    uint32_t algo = (o.compression == sorva::Compression::quicklz ? 0x200u : 0u) |
                    (o.cipher == sorva::Cipher::aes ? 0x2u : 0u);
    // The call gets a local copy of the IV, so whatever it does with that array, the caller's
    // options keep theirs. The copy reads 16 bytes, so o.iv must hold at least that many.
    uint8_t iv[16];
    std::memcpy(iv, o.iv.data(), 16);
    size_t size = 0;
    uint8_t* p =
        package_zox(static_cast<vela_ota_algo_t>(algo), o.partition.c_str(), o.version.c_str(),
                    fw.data(), iv, o.key.data(), fw.size(), &size, o.timestamp);
    Bytes out(p, p + size);
    // The package is copied into the vector first, because the buffer from package_zox belongs to
    // this helper and has to be released with free.
    std::free(p);
    return out;
}

const sorva::Compression kCompressions[] = {sorva::Compression::none, sorva::Compression::quicklz};
const sorva::Cipher kCiphers[] = {sorva::Cipher::none, sorva::Cipher::aes};

TEST(Package, BuildReadVerifyUnpackEveryOptionSet) {
    // The sizes cover no firmware at all, a single byte, one byte past a 4096-byte slice, and a
    // length of many slices: 100000 bytes are 24 whole slices and a part of one.
    for (size_t n : {0u, 1u, 4097u, 100000u}) {
        const Bytes fw = random_bytes(n, static_cast<uint32_t>(n) + 3);
        for (auto c : kCompressions) {
            for (auto s : kCiphers) {
                SCOPED_TRACE(std::to_string(n) + " " + sorva::compression_name(c) + " " +
                             sorva::cipher_name(s));
                const sorva::PackageOptions o = options(c, s, 1700000000);
                const Bytes pkg = sorva::build_package(fw, o);
                // The reference bytes come straight from package_zox, so this catches a wrong
                // mapping of the options in the API. The round trip further down could not, since
                // it would agree with itself.
                EXPECT_EQ(pkg, built_by_library(fw, o));
                const sorva::Header h = sorva::read_package(pkg);
                EXPECT_EQ(h.partition, "app");
                EXPECT_EQ(h.version, "1.0.2");
                EXPECT_EQ(h.timestamp, 1700000000u);
                EXPECT_EQ(h.size_raw, n);
                // size_package leaves out the 96-byte header that stands before the body.
                EXPECT_EQ(h.size_package, pkg.size() - 96);
                EXPECT_EQ(h.hash, sorva::fnv1a(fw));
                EXPECT_EQ(h.compression, c == sorva::Compression::none ? "none" : "quicklz");
                EXPECT_EQ(h.cipher, s == sorva::Cipher::none ? "none" : "aes-256-cbc");
                // The key and IV are passed for packages without a cipher too, where they must do
                // no harm.
                const sorva::Verification v = sorva::verify(pkg, kKey, kIv);
                EXPECT_TRUE(v.ok);
                EXPECT_EQ(v.kind, "package");
                EXPECT_TRUE(v.firmware_verified);
                EXPECT_EQ(sorva::unpack(pkg, kKey, kIv), fw);
                // Without a key, the two calls answer differently: verify returns a result whose
                // outcome is not_verified, while unpack has no firmware to give back and throws.
                if (s == sorva::Cipher::aes) {
                    EXPECT_FALSE(sorva::verify(pkg).ok);
                    EXPECT_EQ(sorva::verify(pkg).outcome, sorva::Outcome::not_verified);
                    EXPECT_EQ(code_of([&] { sorva::unpack(pkg); }), "key_required");
                }
            }
        }
    }
}

TEST(Package, OptionsTheBuilderRefuses) {
    const Bytes fw = random_bytes(100, 1);
    // Each case starts from options the builder accepts and applies one change, so the expected
    // code can be due to that change alone. The lambdas capture nothing, which is what lets them
    // convert to the function pointer.
    struct Case {
        const char* what;
        void (*change)(sorva::PackageOptions&);
        const char* code;
    };
    // The strings with a NUL are built with an explicit length. From the literal alone,
    // std::string would stop at the NUL and give the acceptable name "a" instead of the three
    // characters wanted here.
    const Case cases[] = {
        {"empty partition", [](sorva::PackageOptions& o) { o.partition.clear(); },
         "invalid_argument"},
        {"empty version", [](sorva::PackageOptions& o) { o.version.clear(); }, "invalid_argument"},
        {"NUL in the name", [](sorva::PackageOptions& o) { o.partition = std::string("a\0b", 3); },
         "nul_character"},
        {"NUL in the version", [](sorva::PackageOptions& o) { o.version = std::string("1\0", 2); },
         "nul_character"},
        {"short key", [](sorva::PackageOptions& o) { o.key.pop_back(); }, "invalid_argument"},
        {"long IV", [](sorva::PackageOptions& o) { o.iv.push_back(0); }, "invalid_argument"},
        {"no key", [](sorva::PackageOptions& o) { o.key.clear(); }, "invalid_argument"},
    };
    for (const Case& c : cases) {
        sorva::PackageOptions o = options(sorva::Compression::quicklz, sorva::Cipher::aes);
        c.change(o);
        EXPECT_EQ(code_of([&] { sorva::build_package(fw, o); }), c.code) << c.what;
    }
    // Without a cipher the key and IV are not looked at.
    sorva::PackageOptions o = options(sorva::Compression::none, sorva::Cipher::none);
    // An empty key and a one-byte IV would both be refused with aes; here the build has to
    // succeed.
    o.key.clear();
    o.iv = {1};
    EXPECT_EQ(code_of([&] { sorva::build_package(fw, o); }), "");
}

// The firmware of the cases below: lengths around the 4096-byte QuickLZ slice, and the
// corpus images, whose realistic content compresses as a release's does.
std::vector<std::pair<std::string, Bytes>> into_firmwares() {
    std::vector<std::pair<std::string, Bytes>> fws;
    // 4095 bytes make one slice that is not full, 4096 exactly one, and 4097 a full slice followed
    // by a slice of a single byte.
    for (size_t n : {0u, 1u, 4095u, 4096u, 4097u})
        fws.emplace_back(std::to_string(n) + " bytes",
                         random_bytes(n, static_cast<uint32_t>(n) + 5));
    for (test_support::CorpusFile& f : test_support::corpus_files())
        fws.emplace_back(f.name, std::move(f.bytes));
    return fws;
}

TEST(Package, IntoCallersMemoryGivesBuildPackagesBytes) {
    constexpr uint8_t kUntouched = 0xA5;
    for (const auto& [name, fw] : into_firmwares()) {
        for (auto c : kCompressions) {
            for (auto s : kCiphers) {
                SCOPED_TRACE(name + " " + sorva::compression_name(c) + " " + sorva::cipher_name(s));
                const sorva::PackageOptions o = options(c, s, 1700000000);
                const Bytes expected = sorva::build_package(fw, o);
                EXPECT_EQ(expected, built_by_library(fw, o));
                const size_t bound = sorva::package_size_bound(fw.size(), o);
                // The buffers below are sized from the bound, so a bound that is too small has to
                // end the test here and not go on to the comparisons.
                ASSERT_GE(bound, expected.size());
                // Without compression the package's length follows from the firmware's length, so
                // the bound must be exact. With quicklz it depends on the content, and the bound
                // may lie above the real size.
                if (c == sorva::Compression::none) {
                    EXPECT_EQ(bound, expected.size());
                }
                // Room past the bound shows what the call writes beyond the package.
                Bytes out(bound + 64, kUntouched);
                const size_t size = sorva::build_package_into(fw, o, out);
                ASSERT_EQ(size, expected.size());
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));
                // The check begins at the package's real end, not at the bound. For a compressed
                // package it therefore also covers the bytes between the two, which must not have
                // served as working space.
                EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(size), out.end(),
                                        [](uint8_t b) { return b == kUntouched; }));
                // Exactly the bound is enough.
                Bytes exact(bound);
                EXPECT_EQ(sorva::build_package_into(fw, o, exact), expected.size());
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), exact.begin()));
            }
        }
    }
}

TEST(Package, IntoTooSmallOrOverlappingMemoryWritesNothing) {
    constexpr uint8_t kUntouched = 0x5A;
    // Firmware that compresses well, so that its package would fit in less than the bound.
    const Bytes fw(10000, 0);
    for (auto c : kCompressions) {
        SCOPED_TRACE(sorva::compression_name(c));
        const sorva::PackageOptions o = options(c, sorva::Cipher::aes);
        const size_t bound = sorva::package_size_bound(fw.size(), o);
        const size_t package = sorva::build_package(fw, o).size();
        // 95 and 96 lie on either side of the header's size, and package is the real size of the
        // result. With quicklz that would be room enough for these zeros, yet the call must refuse
        // it, because the rule is the bound and not the outcome. Without compression package
        // equals the bound, and the loop skips it.
        const size_t smaller[] = {0, 1, 95, 96, package, bound - 1};
        for (size_t room : smaller) {
            if (room >= bound)
                continue;
            // The buffer is larger than the span handed over, so the check below sees a write
            // inside the span as well as one past its end.
            Bytes out(bound + 16, kUntouched);
            EXPECT_EQ(
                code_of([&] { sorva::build_package_into(fw, o, std::span(out).first(room)); }),
                "invalid_argument")
                << room;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) {
                return b == kUntouched;
            })) << room;
        }
        // The firmware inside the memory the package is to go to.
        Bytes shared(bound + fw.size(), kUntouched);
        // The firmware starts halfway through the first bound bytes, so a package written from the
        // start of shared would run over input not yet read. The extra fw.size() bytes leave room
        // for the whole firmware behind that point.
        std::copy(fw.begin(), fw.end(), shared.begin() + static_cast<std::ptrdiff_t>(bound / 2));
        const Bytes before = shared;
        const sorva::ByteView inside(shared.data() + bound / 2, fw.size());
        EXPECT_EQ(code_of([&] { sorva::build_package_into(inside, o, shared); }),
                  "invalid_argument");
        // Comparing the whole buffer covers the firmware too, which must survive the refusal
        // unchanged.
        EXPECT_EQ(shared, before);
    }
}

TEST(Package, BoundAndIntoRefuseWhatBuildPackageRefuses) {
    const Bytes fw = random_bytes(100, 1);
    // 65536 bytes are ample for a firmware of 100, so a refusal cannot come from lack of room and
    // must come from the options.
    Bytes out(1 << 16);
    struct Case {
        const char* what;
        void (*change)(sorva::PackageOptions&);
        const char* code;
    };
    const Case cases[] = {
        {"empty partition", [](sorva::PackageOptions& o) { o.partition.clear(); },
         "invalid_argument"},
        {"NUL in the version", [](sorva::PackageOptions& o) { o.version = std::string("1\0", 2); },
         "nul_character"},
        {"short key", [](sorva::PackageOptions& o) { o.key.pop_back(); }, "invalid_argument"},
    };
    for (const Case& c : cases) {
        sorva::PackageOptions o = options(sorva::Compression::quicklz, sorva::Cipher::aes);
        c.change(o);
        EXPECT_EQ(code_of([&] { sorva::package_size_bound(fw.size(), o); }), c.code) << c.what;
        EXPECT_EQ(code_of([&] { sorva::build_package_into(fw, o, out); }), c.code) << c.what;
    }
    // The header's sizes are 32 bits; the bound says so before any memory is set aside. Where
    // std::size_t has 32 bits, the bound of the largest firmware does not fit in it either.
    const auto o = options(sorva::Compression::none, sorva::Cipher::none);
    // 4294967295 is the largest length a 32-bit size field can hold. Where std::size_t is wider,
    // that length is accepted and one byte more is refused. No firmware of this size is needed, as
    // package_size_bound takes only the length.
    const std::size_t largest = UINT32_MAX;
    EXPECT_EQ(code_of([&] { sorva::package_size_bound(largest, o); }),
              sizeof(std::size_t) > 4 ? "" : "invalid_argument");
    // With a 32-bit std::size_t, largest + 1 would wrap to 0, an acceptable length, so the check
    // makes sense only for a wider type.
    if constexpr (sizeof(std::size_t) > 4) {
        EXPECT_EQ(code_of([&] { sorva::package_size_bound(largest + 1, o); }), "invalid_argument");
    }
}

TEST(Package, LongNamesAreCutAsQuilverCutsThem) {
    sorva::PackageOptions o = options(sorva::Compression::none, sorva::Cipher::none);
    // Names that are too long are shortened without an error: 20 characters come back as 16, and
    // 30 as 24. Both results are read back from a built package, so they show what is really
    // stored.
    o.partition = std::string(20, 'p');
    o.version = std::string(30, 'v');
    const sorva::Header h = sorva::read_package(sorva::build_package(random_bytes(10, 2), o));
    EXPECT_EQ(h.partition, std::string(16, 'p'));
    EXPECT_EQ(h.version, std::string(24, 'v'));
}

TEST(Package, EachFaultOfAFileHasZoxtoolsCode) {
    const Bytes fw = random_bytes(5000, 9);
    const Bytes pkg =
        sorva::build_package(fw, options(sorva::Compression::quicklz, sorva::Cipher::none));
    // The two codes differ because read_package looks at the header alone, while unpack also
    // checks the body. An empty code means that the call succeeds.
    struct Case {
        const char* what;
        Bytes bytes;
        const char* read_code;    // read_package
        const char* unpack_code;  // unpack
    };
    // Each copy carries one kind of damage. Offset 200 lies in the body, past the 96-byte header;
    // offset 20 lies inside the header, which has its own checksum; cut loses the last 16 bytes of
    // the body.
    Bytes body = pkg, info = pkg, magic = pkg, cut(pkg.begin(), pkg.end() - 16), longer = pkg;
    body[200] ^= 1;
    info[20] ^= 1;
    magic[0] = 'Y';
    longer.push_back(0);
    const Case cases[] = {
        {"empty", {}, "no_header", "no_header"},
        {"a header cut short", Bytes(pkg.begin(), pkg.begin() + 95), "no_header", "no_header"},
        {"a body byte", body, "", "crc32_mismatch"},
        {"a header byte", info, "info_crc32_mismatch", "info_crc32_mismatch"},
        {"the magic", magic, "not_a_package", "not_recognised"},
        {"a body cut short", cut, "", "truncated"},
        {"a byte too many", longer, "", "trailing_bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(code_of([&] { sorva::read_package(c.bytes); }), c.read_code) << c.what;
        EXPECT_EQ(code_of([&] { sorva::unpack(c.bytes); }), c.unpack_code) << c.what;
        // For a damaged file verify does not throw. It returns its list of checks, and one of them
        // must carry the same code that unpack throws.
        const sorva::Verification v = sorva::verify(c.bytes);
        EXPECT_FALSE(v.ok) << c.what;
        const bool named =
            std::any_of(v.checks.begin(), v.checks.end(),
                        [&](const sorva::Check& k) { return k.code == c.unpack_code; });
        EXPECT_TRUE(named) << c.what;
    }
    // A wrong key gives firmware that fails its checks.
    Bytes other = kKey;
    other[0] ^= 1;
    const Bytes enc =
        sorva::build_package(fw, options(sorva::Compression::quicklz, sorva::Cipher::aes));
    // Which check fails first depends on the bytes the wrong key produces, so no particular code
    // is expected, just some known one.
    EXPECT_NE(code_of([&] { sorva::unpack(enc, other, kIv); }), "");
    // A key without an IV is a mistake of the caller and not a state of the file, so here verify
    // throws instead of reporting an outcome.
    EXPECT_EQ(code_of([&] { sorva::verify(enc, kKey, {}); }), "invalid_argument");
}

TEST(Package, TimestampRuleAndSourceDateEpoch) {
    EXPECT_EQ(sorva::parse_source_date_epoch("1700000000"), 1700000000);
    // Only plain decimal digits count: no sign, space, exponent or hex prefix. The last string is
    // about 1e20, more than 64 bits can hold, and must be refused instead of wrapping.
    for (const char* bad : {"", "-1", " 1", "1e9", "0x10", "99999999999999999999"})
        EXPECT_EQ(sorva::parse_source_date_epoch(bad), std::nullopt) << bad;
    // The string holds three characters, the last of them NUL. A parser that stopped at the NUL
    // would wrongly accept it as 12.
    EXPECT_EQ(sorva::parse_source_date_epoch(std::string("12\0", 3)), std::nullopt);

    TempDir dir;
    const std::string fw = dir / "fw.bin";
    platform::write_file(fw, "x", 1, platform::LinkPolicy::replace, nullptr);
    ASSERT_TRUE(platform::set_file_mtime(fw, 1700000000));
    EXPECT_EQ(sorva::package_timestamp(fw, std::nullopt), 1700000000u);
    // The earlier of the file's time and the given epoch wins: 1600000000 replaces the file's
    // 1700000000, but the later 1800000000 in the next check does not.
    EXPECT_EQ(sorva::package_timestamp(fw, 1600000000), 1600000000u);
    EXPECT_EQ(sorva::package_timestamp(fw, 1800000000), 1700000000u);
    // The rule itself, as quilver and the images take it.
    EXPECT_EQ(package_timestamp(std::nullopt, 50, std::nullopt), 50u);
    EXPECT_EQ(package_timestamp(std::nullopt, 50, 40), 40u);
    EXPECT_EQ(package_timestamp(int64_t{30}, 50, 40), 30u);
    // 0x100000005 is 2^32 + 5, so keeping the low 32 bits leaves 5.
    EXPECT_EQ(package_timestamp(int64_t{0x100000005}, 50, std::nullopt), 5u) << "cut to 32 bits";
}

TEST(Package, NamesOfTheOptions) {
    EXPECT_EQ(sorva::compression_of("quicklz"), sorva::Compression::quicklz);
    EXPECT_EQ(sorva::cipher_of("aes"), sorva::Cipher::aes);
    // An unknown name throws and does not fall back to a default. Case matters as well: "aes" is
    // accepted above, "AES" is not.
    EXPECT_EQ(code_of([] { sorva::compression_of("gzip"); }), "invalid_argument");
    EXPECT_EQ(code_of([] { sorva::cipher_of("AES"); }), "invalid_argument");
}

TEST(BlockCrc, EncodeDecodeCheck) {
    // A block holds 32 data bytes and is stored with a 2-byte CRC, 34 bytes in all. The sizes 31,
    // 32 and 33 lie around that edge; 33 bytes need two blocks, so their form has 68 bytes.
    for (size_t n : {0u, 1u, 31u, 32u, 33u, 1000u}) {
        const Bytes data = random_bytes(n, static_cast<uint32_t>(n));
        const Bytes form = sorva::block_crc_encode(data);
        ASSERT_EQ(form.size(), sorva::block_crc_size(n));
        Bytes direct(form.size());
        block_crc_encode(data.data(), data.size(), direct.data());
        EXPECT_EQ(form, direct);
        EXPECT_EQ(sorva::block_crc_decode(form, n), data);
        Bytes filled = data;
        // Without a size the decoder cannot tell data from filler and returns whole blocks. For 33
        // bytes the expression gives 64, so 31 bytes of 0xFF follow the data; for 0 it stays 0.
        filled.resize((n + 31) / 32 * 32, 0xFF);
        EXPECT_EQ(sorva::block_crc_decode(form), filled);
        EXPECT_EQ(sorva::check_block_crc(form).outcome, sorva::Outcome::ok);
    }
    // The digits 1 to 9 are the customary check input for CRCs. A different polynomial or start
    // value would give another result, so this pins the variant.
    EXPECT_EQ(sorva::crc16(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xAEE7);
}

TEST(BlockCrc, FaultsOfAForm) {
    const Bytes data = random_bytes(100, 5);
    const Bytes form = sorva::block_crc_encode(data);
    // fill has 40 data bytes in two blocks, so its last 24 data positions are filler. The case
    // below claims a size of 33, which puts the bytes at 33 to 39, all of them 1, where filler is
    // expected.
    Bytes crc = form, fill = sorva::block_crc_encode(Bytes(40, 1));
    // This damages byte 5 of the third block, which starts at 2 * 34 = 68.
    crc[34 * 2 + 5] ^= 1;
    struct Case {
        const char* what;
        Bytes form;
        std::optional<uint64_t> size;
        const char* code;
    };
    // 100 bytes take four blocks, a form of 136 bytes with room for 128. A size of 129 cannot be
    // in it, and a size of 40 needs just two blocks, so both contradict the form before any CRC
    // matters.
    const Case cases[] = {
        {"a data byte", crc, 100, "block_crc"},
        {"no whole block", Bytes(form.begin(), form.end() - 1), std::nullopt, "invalid_argument"},
        {"a size past the form", form, 129, "invalid_argument"},
        {"a size blocks short of the form", form, 40, "invalid_argument"},
        {"data where the filler should be", fill, 33, "block_fill"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code_of([&] { sorva::block_crc_decode(c.form, c.size); }), c.code) << c.what;

    sorva::Check k = sorva::check_block_crc(crc);
    EXPECT_EQ(k.outcome, sorva::Outcome::failed);
    EXPECT_EQ(k.code, "block_crc");
    // The offset names the start of the damaged block, 68, and not the changed byte at 73.
    EXPECT_EQ(k.offset, 68u);
    k = sorva::check_block_crc(Bytes(form.begin(), form.end() - 1));
    EXPECT_EQ(k.code, "truncated");
    // With its last byte gone the form has 135 bytes. The reported offset is 136 - 34 = 102, where
    // the incomplete fourth block begins.
    EXPECT_EQ(k.offset, form.size() - 34);
}

// A working directory with firmware files, and configurations of them.
class Images : public testing::Test {
  protected:
    // GoogleTest makes a new fixture for each test, so the files are written afresh and a test may
    // add or change some without affecting the others. The seeds matter: a test that needs the
    // expected content calls random_bytes again with the same size and seed.
    void SetUp() override {
        std::filesystem::create_directories(dir_ / "fw");
        put("fw/boot.bin", random_bytes(3000, 1));
        put("fw/app.bin", random_bytes(20000, 2));
        put("fw/data.bin", random_bytes(500, 3));
    }
    // A failed ASSERT_TRUE ends put itself and not the function that called it.
    void put(const std::string& name, const Bytes& bytes) {
        ASSERT_TRUE(platform::write_file(dir_ / name, bytes.data(), bytes.size(),
                                         platform::LinkPolicy::replace, nullptr));
        // The package timestamp can come from the file's modification time. A fixed time keeps
        // images built from the same files identical byte for byte.
        ASSERT_TRUE(platform::set_file_mtime(dir_ / name, 1700000000));
    }
    // The partitions lie back to back: boot ends at 0x2000, app at 0x2000 + 0x8000 = 0xA000, and
    // data at 0xB000. The tests pick them by index, so their order must stay boot, app, data.
    std::vector<sorva::Partition> partitions() const {
        return {{"boot", "fw/boot.bin", "1.0", 0x0, 8192, sorva::FLASH_NAME_PLAIN},
                {"app", "fw/app.bin", "1.0.2", 0x2000, 32768, sorva::FLASH_NAME_BLOCK_CRC},
                {"data", "fw/data.bin", "1.0", 0xA000, 4096, sorva::FLASH_NAME_BLOCK_CRC}};
    }
    // The firmware paths are relative, and the directory passed last is the base they are resolved
    // against.
    sorva::Configuration config(std::vector<sorva::Partition> p) const {
        return sorva::make_configuration(p, "1.0", "config.json", dir_.path());
    }
    TempDir dir_;
};

TEST_F(Images, AnImageAsTarvikLaysItOut) {
    const sorva::Configuration c = config(partitions());
    const sorva::Plan p = sorva::plan(c);
    ASSERT_TRUE(p.ok) << (p.problems.empty() ? "" : p.problems.front().message);
    EXPECT_EQ(p.image_size, 0xB000u);
    // The name takes the version of the app partition, 1.0.2, and not the 1.0 of the
    // configuration.
    EXPECT_EQ(p.image_name, "all_1.0.2.bin");
    EXPECT_EQ(p.app_images, std::vector<std::string>{"app_uart_1.0.2.bin"});
    ASSERT_EQ(p.partitions.size(), 3u);
    EXPECT_EQ(p.partitions[1].firmware_size, 20000u);
    // 20000 bytes are 625 blocks of 32, so the form takes 625 * 34 = 21250 bytes.
    EXPECT_EQ(p.partitions[1].block_crc_size, block_crc_size(20000));

    const std::vector<sorva::Image> images = sorva::build_image(c, {1650000000, false});
    ASSERT_EQ(images.size(), 2u);
    const Bytes& all = images[0].bytes;
    EXPECT_EQ(images[0].name, "all_1.0.2.bin");
    ASSERT_EQ(all.size(), 0xB000u);
    EXPECT_EQ(images[0].crc32, sorva::crc32(all));
    // boot as it is, 0xFF after it; app and data in block-CRC form with their headers.
    const Bytes boot = random_bytes(3000, 1), app = random_bytes(20000, 2);
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), all.begin()));
    EXPECT_TRUE(
        std::all_of(all.begin() + 3000, all.begin() + 0x2000, [](uint8_t b) { return b == 0xFF; }));
    const Bytes app_part(all.begin() + 0x2000, all.begin() + 0xA000);
    EXPECT_EQ(images[1].bytes, app_part);
    // The 96-byte header fills three blocks, 3 * 34 = 102 bytes in block-CRC form, and sits at the
    // very end of the partition, not before the firmware.
    const Bytes header_form(app_part.end() - 102, app_part.end());
    const sorva::Header h = sorva::read_package(sorva::block_crc_decode(header_form, 96));
    EXPECT_EQ(h.timestamp, 1650000000u) << "SOURCE_DATE_EPOCH is earlier than the file";
    EXPECT_EQ(h.hash, sorva::fnv1a(app));
    EXPECT_EQ(h.algo, 0u);
    // The image reads back as one tarvik wrote, and so do the partition and the dump.
    const sorva::ImageCheck k = sorva::check_image(c, all, {false, true});
    EXPECT_TRUE(k.ok);
    ASSERT_EQ(k.partitions.size(), 3u);
    EXPECT_EQ(k.partitions[1].firmware_bytes, app);
    EXPECT_EQ(k.partitions[1].firmware_file, "same");
    EXPECT_TRUE(sorva::verify(images[1].bytes).ok);
    EXPECT_EQ(sorva::unpack(images[1].bytes), app);
    // The scan gets no configuration and has to recognise the regions from the bytes. Two are
    // expected, app and data, since boot is stored plain.
    const sorva::Scan s = sorva::scan(all);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(std::count_if(s.regions.begin(), s.regions.end(),
                            [](const sorva::Region& r) { return r.kind == "block_crc_partition"; }),
              2);
    EXPECT_NE(sorva::flash_map(c).find("<svg"), std::string::npos);
    EXPECT_NE(sorva::flash_map(c, all, "all.bin").find("<svg"), std::string::npos);
    // A damaged byte is found where it is.
    Bytes bad = all;
    // The changed byte lies in the second block of app, which covers offsets 34 to 67 of the
    // partition, so the fault must be reported for partition 1.
    bad[0x2000 + 40] ^= 1;
    const sorva::ImageCheck d = sorva::check_image(c, bad);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.partitions[1].code, "block_crc");
}

TEST_F(Images, ThePlansFaultsStopTheBuild) {
    // This file is already encoded. Encoding it a second time would store CRC bytes as if they
    // were firmware, which is the mistake the already_block_crc case stands for.
    put("fw/crc.bin", sorva::block_crc_encode(random_bytes(400, 4)));
    struct Case {
        const char* what;
        void (*change)(std::vector<sorva::Partition>&);
        bool strict;
        const char* code;
    };
    // In the first case app needs 21250 bytes for its firmware form alone and gets 16384; in the
    // second, boot's 3000 plain bytes do not fit in 2048.
    const Case cases[] = {
        {"overflow", [](std::vector<sorva::Partition>& p) { p[1].size = 16384; }, false,
         "overflow"},
        {"a plain firmware too large", [](std::vector<sorva::Partition>& p) { p[0].size = 2048; },
         false, "overflow"},
        {"already in block-CRC form",
         [](std::vector<sorva::Partition>& p) { p[2].firmware = "fw/crc.bin"; }, false,
         "already_block_crc"},
        {"a missing firmware",
         [](std::vector<sorva::Partition>& p) { p[2].firmware = "fw/no.bin"; }, false,
         "firmware_file_missing"},
        {"an unknown flash name", [](std::vector<sorva::Partition>& p) { p[2].flash_name = "nor"; },
         false, "unknown_flash_name"},
        {"an empty version", [](std::vector<sorva::Partition>& p) { p[1].version.clear(); }, false,
         "version_name"},
        {"unaligned, strict", [](std::vector<sorva::Partition>& p) { p[2].start = 0xA100; }, true,
         "unaligned"},
        {"no partitions", [](std::vector<sorva::Partition>& p) { p.clear(); }, false,
         "empty_section"},
    };
    for (const Case& c : cases) {
        std::vector<sorva::Partition> p = partitions();
        c.change(p);
        const sorva::Configuration conf = config(p);
        // plan returns its findings with ok false, while build_image throws the code of the fault.
        // Checking both keeps them in agreement.
        EXPECT_FALSE(sorva::plan(conf, c.strict).ok) << c.what;
        EXPECT_EQ(code_of([&] {
                      sorva::build_image(conf, {std::nullopt, c.strict});
                  }),
                  c.code)
            << c.what;
    }
    // A warning alone does not stop it.
    std::vector<sorva::Partition> p = partitions();
    // This is the start address of the strict case above. Without strict it is reported as a
    // warning at most, and the image is built.
    p[2].start = 0xA100;
    EXPECT_EQ(code_of([&] { sorva::build_image(config(p)); }), "");
}

TEST_F(Images, ConfigurationsFromTextFilesAndValuesAgree) {
    // The text describes the same layout as partitions() in other spellings: 8K for 8192, 32K for
    // 32768, and decimal 40960 for 0xA000. The app entry leaves out flash_name, which must then
    // default to the block-CRC one.
    const std::string text = R"({"magic": "SORV", "version": "1.0", "count": 3, "section": [
        {"partition": "boot", "firmware": "fw/boot.bin", "version": "1.0", "start_addr": "0x0",
         "size": "8K", "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2", "start_addr": "0x2000",
         "size": "32K"},
        {"partition": "data", "firmware": "fw/data.bin", "version": "1.0", "start_addr": "40960",
         "size": "4096", "flash_name": "sorva_onchip_crc"}]})";
    ASSERT_TRUE(platform::write_file(dir_ / "config.json", text.data(), text.size(),
                                     platform::LinkPolicy::replace, nullptr));
    // All three builds run without a given epoch, so their timestamps come from the fixed file
    // times and the images can be compared byte for byte.
    const auto from_values = sorva::build_image(config(partitions()));
    const auto from_text =
        sorva::build_image(sorva::parse_configuration(text, "config.json", dir_.path()));
    const auto from_file =
        sorva::build_image(sorva::load_configuration(dir_ / "config.json", true));
    ASSERT_EQ(from_values.size(), 2u);
    for (const auto* images : {&from_text, &from_file}) {
        ASSERT_EQ(images->size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ((*images)[i].name, from_values[i].name);
            EXPECT_EQ((*images)[i].bytes, from_values[i].bytes);
        }
    }
    const std::vector<sorva::Partition> back =
        sorva::load_configuration(dir_ / "config.json", true).partitions();
    ASSERT_EQ(back.size(), 3u);
    // The firmware path comes back joined to the directory of the configuration file, and no
    // longer as the relative path in the text.
    EXPECT_EQ(back[1].firmware, platform::join_path(dir_.path(), "fw/app.bin"));
    EXPECT_EQ(back[2].start, 40960u);
    EXPECT_EQ(back[1].flash_name, sorva::FLASH_NAME_BLOCK_CRC);

    // Text that ends in the middle of the document and a file that does not exist give the same
    // code.
    EXPECT_EQ(code_of([] { sorva::parse_configuration("{\"magic\": "); }), "config_unreadable");
    EXPECT_EQ(code_of([&] { sorva::load_configuration(dir_ / "none.json"); }), "config_unreadable");
    // A document without its keys loads; its plan and build name the fault.
    const sorva::Configuration empty = sorva::parse_configuration("{}");
    EXPECT_FALSE(sorva::plan(empty).ok);
    EXPECT_EQ(code_of([&] { sorva::build_image(empty); }), "missing_key");
}

TEST(Export, TextFormatsAndTheirLimit) {
    const Bytes data = {1, 2, 3};
    // The first record sets the upper address bits to 0, the second holds the data, the third ends
    // the file. In the data record the bytes 03, 00, 00, 00, 01, 02 and 03 add up to 9, and the
    // checksum is the two's complement, F7.
    EXPECT_EQ(sorva::export_ihex(data), ":020000040000FA\r\n:03000000010203F7\r\n:00000001FF\r\n");
    const std::string srec = sorva::export_srec(data, 0x100, "x");
    EXPECT_EQ(srec.rfind("S0", 0), 0u);
    // The count 06 covers two address bytes, three data bytes and the checksum. The bytes from the
    // count on add up to 0D, and the checksum is the one's complement, F2.
    EXPECT_NE(srec.find("S1060100010203F2\r\n"), std::string::npos);
    // Three bytes from 0xFFFFFFFE would put the last one at 0x100000000, past what a 32-bit
    // address reaches. In the next check the start address itself is already too large.
    EXPECT_EQ(code_of([&] { sorva::export_ihex(data, 0xFFFFFFFE); }), "address_overflow");
    EXPECT_EQ(code_of([&] { sorva::export_srec(data, uint64_t{1} << 32); }), "address_overflow");
}

TEST(Outcomes, WordsOfTheReports) {
    // outcome_name casts the value to zoxtool's enum and asks that library for the word, so a
    // difference in order between the two enums would show here as a wrong word.
    EXPECT_STREQ(sorva::outcome_name(sorva::Outcome::ok), "ok");
    EXPECT_STREQ(sorva::outcome_name(sorva::Outcome::not_verified), "not_verified");
    EXPECT_STREQ(sorva::outcome_name(sorva::Outcome::unreadable), "unreadable");
}

}  // namespace
