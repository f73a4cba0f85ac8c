#include "lib/check/package_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/check/test_fixtures.h"
#include "lib/checksum/vela_ota_utils.h"

namespace sorva_core {
namespace {

using testing::Bytes;
using testing::get32;
using testing::kIv;
using testing::kKey;
using testing::make_package;
using testing::put32;
using testing::refresh_crcs;

// Runs the full check with the key and IV that open the fixtures' packages. With with_key false
// both stay unset, which is how the no-key path is reached; keep asks for the firmware bytes that
// the round-trip test compares.
PackageReport verify(const Bytes& pkg, bool with_key = true, bool keep = true) {
    PackageOptions o;
    o.verify = true;
    o.keep_firmware = keep;
    if (with_key) {
        o.key = kKey;
        o.iv = kIv;
    }
    return check_package(pkg.data(), pkg.size(), o);
}

// Default options: the header is decoded but verification is not asked for, so no key is involved.
PackageReport info(const Bytes& pkg) {
    return check_package(pkg.data(), pkg.size(), {});
}

// The result points into r.checks, so the report must outlive it. Null means the check is not
// listed at all, which differs from a check listed as skipped.
const Check* find(const PackageReport& r, const std::string& name) {
    for (const Check& c : r.checks) {
        if (c.name == name)
            return &c;
    }
    return nullptr;
}

// The first check that did not hold.
const Check* first_fault(const PackageReport& r) {
    // Skipped checks are passed over, so a null result does not mean the package was verified: an
    // encrypted package without a key gives null here and still exits with EXIT_FAILED.
    for (const Check& c : r.checks) {
        if (c.outcome == Outcome::failed || c.outcome == Outcome::unreadable)
            return &c;
    }
    return nullptr;
}

TEST(PackageCheck, EveryPackageQuilverWritesVerifiesAndGivesTheFirmwareBack) {
    const uint32_t algos[] = {0x000, 0x002, 0x200, 0x202, 0x1200};
    // The sizes sit on both sides of the two boundaries that matter: 16 bytes, to which the body
    // is filled, and 4096 bytes, the slice of one record. 8195 is two full slices and 3 bytes,
    // 300000 is 73 full slices and 992 bytes, and 0 has no record.
    const size_t sizes[] = {0, 1, 4, 5, 15, 16, 17, 31, 4095, 4096, 4097, 8195, 300000};
    for (uint32_t algo : algos) {
        for (size_t n : sizes) {
            for (int kind = 0; kind < 2; ++kind) {
                Bytes fw =
                    kind == 0 ? testing::noise(n, static_cast<uint32_t>(n)) : testing::text_like(n);
                Bytes pkg = make_package(algo, fw);
                PackageReport r = verify(pkg);
                SCOPED_TRACE("algo " + std::to_string(algo) + " size " + std::to_string(n));
                const Check* fault = first_fault(r);
                // The streamed text is evaluated only when the expectation fails, that is when
                // fault is not null, so the dereferences are not reached for a sound package.
                EXPECT_EQ(fault, nullptr) << fault->name << ": " << fault->message;
                EXPECT_TRUE(r.firmware_verified);
                EXPECT_EQ(r.exit_status(), EXIT_OK);
                EXPECT_EQ(r.firmware, fw);
                // The same package must also pass without a key, even for the algorithms that
                // encrypt, because the header is stored in the clear.
                EXPECT_EQ(info(pkg).exit_status(), EXIT_OK);
            }
        }
    }
}

TEST(PackageCheck, RecordsAreCountedPerSlice) {
    // The count is the size divided by 4096, rounded up: 0 bytes give 0 records, 4096 give 1, and
    // one byte more opens a second.
    EXPECT_EQ(verify(make_package(0x200, Bytes{})).records, 0u);
    EXPECT_EQ(verify(make_package(0x200, testing::noise(4096, 1))).records, 1u);
    EXPECT_EQ(verify(make_package(0x200, testing::noise(4097, 1))).records, 2u);
}

TEST(PackageCheck, InfoDecodesTheHeaderAndNeedsNoKey) {
    Bytes fw = testing::noise(1000, 7);
    Bytes pkg = make_package(0x202, fw, "app", "1.0.2");
    PackageReport r = info(pkg);
    ASSERT_TRUE(r.has_header);
    EXPECT_EQ(r.header.algo, 0x202u);
    EXPECT_EQ(r.header.size_raw, 1000u);
    // The hash covers the firmware as it was before compression and encryption, so it is computed
    // from fw and not from the package's body.
    EXPECT_EQ(r.header.hash, vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw.data(), fw.size()));
    EXPECT_STREQ(r.header.name, "app");
    EXPECT_EQ(r.exit_status(), EXIT_OK);
    EXPECT_FALSE(r.verify);
    // Without verification the decrypt step must not be listed, not even as skipped; compare the
    // next test, where it is.
    EXPECT_EQ(find(r, "decrypt"), nullptr);
}

TEST(PackageCheck, AnEncryptedPackageWithoutKeyIsNotVerified) {
    Bytes pkg = make_package(0x202, testing::noise(5000, 3));
    PackageReport r = verify(pkg, false);
    // A missing key is no fault of the package, so no check may be failed or unreadable. The
    // refusal shows only in the skipped decrypt step, firmware_verified and the exit status.
    EXPECT_EQ(first_fault(r), nullptr);
    ASSERT_NE(find(r, "decrypt"), nullptr);
    EXPECT_EQ(find(r, "decrypt")->outcome, Outcome::skipped);
    EXPECT_FALSE(r.firmware_verified);
    EXPECT_STREQ(unverified_text(r.not_verified), "not decrypted: no key");
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_TRUE(r.firmware.empty());
    // Without a cipher no key is needed.
    EXPECT_EQ(verify(make_package(0x200, testing::noise(5000, 3)), false).exit_status(), EXIT_OK);
}

// One damaged package and what the report must say about it.
struct Damage {
    // Label for SCOPED_TRACE, so that a failed expectation names its row.
    const char* what;
    uint32_t algo;
    // Edits the finished package in place, and may also change its length.
    std::function<void(Bytes&)> change;
    int status;
    const char* check;     // the first check that fails
    Fault fault;           // its code (none: not pinned down, as for a wrong key)
    const char* words;     // part of its message
    bool refresh = false;  // make crc32 and info_crc32 fit again, to reach the deeper checks
};

TEST(PackageCheck, DamageIsFoundAndPlaced) {
    // Inverts the lowest bit of one byte, which changes it whatever its value. The inner lambda
    // takes the offset by value because it outlives the call to flip.
    auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
    // Rows without refresh end at the outermost check that sees the damage: a header bit at
    // info_crc32, a body bit at crc32. Rows with refresh show what lies behind: flipping byte 150
    // of an uncompressed package fails crc32 as it stands, but hash once the CRCs are fitted.
    const std::vector<Damage> table = {
        {"magic", 0x200, flip(1), EXIT_UNREADABLE, "magic", Fault::not_a_package, "offset 0x0"},
        {"algo", 0x200, flip(5), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"timestamp", 0x200, flip(8), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"name", 0x200, flip(12), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"version", 0x200, flip(30), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"sn", 0x200, flip(52), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"crc32", 0x200, flip(76), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"hash", 0x200, flip(80), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"size_raw", 0x200, flip(84), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"size_package", 0x200, flip(88), EXIT_UNREADABLE, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"info_crc32", 0x200, flip(92), EXIT_FAILED, "info_crc32", Fault::info_crc32_mismatch,
         "offset 0x5c (92)"},
        {"body byte", 0x200, flip(150), EXIT_FAILED, "crc32", Fault::crc32_mismatch,
         "offset 0x4c (76)"},
        {"truncated", 0x200, [](Bytes& b) { b.resize(b.size() - 16); }, EXIT_UNREADABLE, "length",
         Fault::truncated, "truncated"},
        {"short of a header", 0x200, [](Bytes& b) { b.resize(95); }, EXIT_UNREADABLE, "header",
         Fault::no_header, "96-byte"},
        {"bytes after the body", 0x200, [](Bytes& b) { b.push_back(0xFF); }, EXIT_FAILED, "length",
         Fault::trailing_bytes, "after the body"},
        // With the CRCs made to fit, the deeper checks must find the fault themselves.
        {"hash only", 0x200, [](Bytes& b) { put32(b, 80, get32(b, 80) + 1); }, EXIT_FAILED, "hash",
         Fault::hash_mismatch, "offset 0x50 (80)", true},
        {"size_raw larger", 0x200, [](Bytes& b) { put32(b, 84, get32(b, 84) + 1); }, EXIT_FAILED,
         "records", Fault::block_size, "offset 0x60 (96)", true},
        {"size_raw smaller", 0x200, [](Bytes& b) { put32(b, 84, get32(b, 84) - 1); }, EXIT_FAILED,
         "records", Fault::block_size, "expected 4094", true},
        {"size_raw plain", 0x000, [](Bytes& b) { put32(b, 84, get32(b, 84) + 100); }, EXIT_FAILED,
         "size_raw", Fault::size_raw_mismatch, "more than the uncompressed body", true},
        {"record length too large", 0x200, [](Bytes& b) { b[96] = 0x7F; }, EXIT_FAILED, "records",
         Fault::record_length, "runs past the body end", true},
        {"block header lying about its length", 0x200, [](Bytes& b) { b[100 + 1] ^= 0x04; },
         EXIT_FAILED, "records", Fault::block_damaged, "block length field", true},
        {"block header lying about its input", 0x200, [](Bytes& b) { b[100 + 5] ^= 0x01; },
         EXIT_FAILED, "records", Fault::block_damaged, "record 0 at offset 0x60 (96)", true},
        {"filler", 0x000, [](Bytes& b) { b.back() = 0xFE; }, EXIT_FAILED, "filler",
         Fault::filler_byte, "is 0xfe, not 0xff", true},
        {"size_package odd", 0x000,
         [](Bytes& b) {
             // The field and the real length grow together, so the length check still holds and
             // the multiple-of-16 rule is what fails: 4095 bytes are filled to 4096, and the field
             // becomes 4097.
             put32(b, 88, get32(b, 88) + 1);
             b.push_back(0xFF);
         },
         EXIT_FAILED, "size_package", Fault::size_package_unaligned, "not a multiple of 16", true},
        {"algorithm word refused", 0x000, [](Bytes& b) { put32(b, 4, 0x100); }, EXIT_FAILED, "algo",
         Fault::unsupported_algo, "gzip", true},
        {"cipher refused", 0x000, [](Bytes& b) { put32(b, 4, 0x001); }, EXIT_FAILED, "algo",
         Fault::unsupported_algo, "xor", true},
        {"wrong key", 0x202, [](Bytes& b) { b[96] ^= 0x80; }, EXIT_FAILED, "records", Fault::none,
         "wrong key or IV", true},
        {"wrong key, no compression", 0x002, [](Bytes& b) { b[96] ^= 0x80; }, EXIT_FAILED, "hash",
         Fault::hash_mismatch, "wrong key or IV", true},
        {"body byte, no compression", 0x000, flip(150), EXIT_FAILED, "crc32", Fault::crc32_mismatch,
         "offset 0x4c (76)"},
        {"body byte, crc32 fitted", 0x000, flip(150), EXIT_FAILED, "hash", Fault::hash_mismatch,
         "offset 0x50 (80)", true},
    };
    // 4095 bytes: one block record, 5 bytes of filler in the plain body.
    Bytes fw = testing::text_like(4095);
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        // A new package for each row keeps one row's damage out of the next.
        Bytes pkg = make_package(d.algo, fw);
        // The damage must come before refresh_crcs, which has to compute its checksums over the
        // altered bytes.
        d.change(pkg);
        if (d.refresh)
            refresh_crcs(pkg);
        PackageReport r = verify(pkg);
        // The status speaks for the whole report, not just its first fault: the size_package row
        // expects EXIT_UNREADABLE although its first fault is info_crc32, which gives EXIT_FAILED
        // in the other rows.
        EXPECT_EQ(r.exit_status(), d.status);
        EXPECT_TRUE(r.firmware.empty());  // nothing to unpack from a damaged package
        const Check* fault = first_fault(r);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->name, d.check) << fault->message;
        if (d.fault != Fault::none) {
            // Comparing the codes as text makes a mismatch readable in the test output.
            EXPECT_STREQ(fault_code(fault->fault), fault_code(d.fault)) << fault->message;
        }
        EXPECT_NE(fault->message.find(d.words), std::string::npos) << fault->message;
        EXPECT_TRUE(fault->offset.has_value());
    }
}

TEST(PackageCheck, AWrongKeyOrIvIsSuspected) {
    // Copies to alter, as kKey and kIv are shared with the other tests. One changed bit is enough:
    // the last key byte and the first IV byte.
    Bytes other_key(kKey, kKey + 32), other_iv(kIv, kIv + 16);
    other_key[31] ^= 1;
    other_iv[0] ^= 1;
    struct Case {
        uint32_t algo;
        const uint8_t* key;
        const uint8_t* iv;
        const char* check;
    };
    // The first check to notice depends on what is garbled. With compression the record walk trips
    // first. Without it, 9000 bytes leave 8 bytes of filler up to 9008: the wrong key spoils them,
    // while the wrong IV leaves them intact, so only the hash tells.
    const Case cases[] = {{0x202, other_key.data(), kIv, "records"},
                          {0x202, kKey, other_iv.data(), "records"},
                          {0x002, other_key.data(), kIv, "filler"},
                          {0x002, kKey, other_iv.data(), "hash"}};
    for (const Case& c : cases) {
        Bytes pkg = make_package(c.algo, testing::text_like(9000));
        // Options are set by hand because verify() can only pass the right key and IV.
        PackageOptions o;
        o.verify = true;
        o.key = c.key;
        o.iv = c.iv;
        PackageReport r = check_package(pkg.data(), pkg.size(), o);
        EXPECT_EQ(r.exit_status(), EXIT_FAILED);
        const Check* fault = first_fault(r);
        ASSERT_NE(fault, nullptr);
        EXPECT_EQ(fault->name, c.check);
        EXPECT_NE(fault->message.find("(wrong key or IV?)"), std::string::npos) << fault->message;
    }
}

TEST(PackageCheck, EveryBlockButTheLastMustBeAFullSlice) {
    // Two records of 2048 bytes each: well-formed blocks, but not how the slices are cut.
    Bytes fw = testing::text_like(4096);
    // Each half is packed alone, so each package holds one record whose block is shorter than a
    // slice.
    Bytes a = make_package(0x200, Bytes(fw.begin(), fw.begin() + 2048));
    Bytes b = make_package(0x200, Bytes(fw.begin() + 2048, fw.end()));
    auto records = [](const Bytes& p) {
        // The record length is big-endian, unlike the header's fields. Bytes 00 00 01 2C give 300,
        // so the record runs from 96 up to 400, and the filler behind it is left out. The cast
        // keeps the shift by 24 out of signed arithmetic.
        uint32_t len = static_cast<uint32_t>(p[96]) << 24 | p[97] << 16 | p[98] << 8 | p[99];
        return Bytes(p.begin() + 96, p.begin() + 100 + len);
    };
    Bytes body = records(a);
    Bytes second = records(b);
    body.insert(body.end(), second.begin(), second.end());
    while (body.size() % 16 != 0) body.push_back(0xFF);
    // The first package's header is reused; its sizes and hash still describe 2048 bytes and are
    // rewritten below.
    Bytes pkg(a.begin(), a.begin() + 96);
    pkg.insert(pkg.end(), body.begin(), body.end());
    put32(pkg, 84, 4096);
    put32(pkg, 88, static_cast<uint32_t>(body.size()));
    // The hash is right for the joined firmware, so the slice rule is the only thing left to
    // object to.
    put32(pkg, 80, vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, fw.data(), fw.size()));
    // Must follow the three field edits, because info_crc32 covers them.
    refresh_crcs(pkg);
    PackageReport r = verify(pkg);
    const Check* fault = first_fault(r);
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(fault->name, "records");
    EXPECT_NE(fault->message.find("every block but the last holds 4096 bytes"), std::string::npos)
        << fault->message;
    // The fault is placed at the first block itself, 4 bytes past the start of its record at 96,
    // behind the length word.
    EXPECT_EQ(*fault->offset, 100u);
}

TEST(PackageCheck, AHugeSizeFieldAllocatesNothingItCannotFill) {
    // size_raw claims 4 GiB; the body holds one small block. The walk must stop at the body's
    // end instead of trusting the header.
    Bytes pkg = make_package(0x200, testing::text_like(100));
    put32(pkg, 84, 0xFFFFFFFFu);
    // With fitting CRCs the size claim itself has to be refused, not a checksum over the header.
    refresh_crcs(pkg);
    PackageReport r = verify(pkg);
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_TRUE(r.firmware.empty());
    // The uncompressed form has no records to walk, so the claim is put to the test against the
    // body's length as well.
    Bytes plain = make_package(0x000, testing::text_like(100));
    put32(plain, 84, 0xFFFFFFFFu);
    refresh_crcs(plain);
    EXPECT_EQ(verify(plain).exit_status(), EXIT_FAILED);
}

TEST(PackageCheck, ArbitraryBytesNeverCrash) {
    for (uint32_t seed = 0; seed < 200; ++seed) {
        // Lengths run from 0 to 693 in steps of 7 and repeat from seed 100 on with other contents.
        // Seeds 0 to 13 and 100 to 113 stay below the 96 bytes of a header.
        Bytes b = testing::noise(seed * 7 % 700, seed);
        if (b.size() >= 4) {
            // A valid magic lets the bytes get past the first check instead of being turned away
            // there.
            b[0] = 'Z';
            b[1] = 'O';
            b[2] = 'X';
            b[3] = 0;
        }
        if (b.size() >= 96) {
            put32(b, 4, seed % 2 ? 0x200 : 0x202);
            // The body length is made to match the buffer, so the package is neither truncated nor
            // followed by extra bytes. The CRCs are left as noise.
            put32(b, 88, static_cast<uint32_t>(b.size() - 96));
        }
        // Every third seed goes without a key, so the skipped-decryption path meets noise too.
        PackageReport r = verify(b, seed % 3 != 0);
        EXPECT_NE(r.exit_status(), EXIT_OK);
    }
}

}  // namespace
}  // namespace sorva_core
