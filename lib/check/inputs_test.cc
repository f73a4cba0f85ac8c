// The small readers of what users type and hand over: keys, --expect texts, firmware forms
// and unpack names.
#include <gtest/gtest.h>

#include "lib/check/expect.h"
#include "lib/check/firmware_form.h"
#include "lib/check/keys.h"
#include "lib/check/test_fixtures.h"
#include "lib/check/unpack_names.h"

namespace zoxtool {
namespace {

// Copies the characters one for one and adds no terminator, so the size is s.size() and an empty
// string gives an empty vector.
std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The readers return an empty string for success and the reason otherwise. `out` is reused from
// call to call, so its contents are compared only after a call that must have filled it.
TEST(Keys, EveryFormAndItsFaults) {
    const std::string key = "fedcba9876543210fedcba9876543210";
    std::vector<uint8_t> out;
    EXPECT_EQ(key_from_file(bytes(key), 32, &out), "");
    EXPECT_EQ(out, bytes(key));
    // One line end is dropped: 33 bytes ending in \n and 34 ending in \r\n both come down to the
    // 32 of the key.
    EXPECT_EQ(key_from_file(bytes(key + "\n"), 32, &out), "");
    EXPECT_EQ(key_from_file(bytes(key + "\r\n"), 32, &out), "");
    EXPECT_EQ(out, bytes(key));
    // A file of exactly n bytes is taken as it is, whatever its values, so binary keys pass too.
    std::vector<uint8_t> raw = testing::noise(16, 5);
    EXPECT_EQ(key_from_file(raw, 16, &out), "");
    EXPECT_EQ(out, raw);
    // The sizes are 34, 31, 33 and 0. The first is the subtle one: it is as long as a key with
    // \r\n, but byte 32 is \n and not \r, so two line ends are refused.
    for (const std::string& bad : {key + "\n\n", key.substr(1), key + "x", std::string()}) {
        std::string why = key_from_file(bytes(bad), 32, &out);
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find("fedcba"), std::string::npos) << why;  // never the key itself
    }
    EXPECT_EQ(key_from_hex("000102030405060708090a0B0c0D0e0F", 16, &out), "");
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    // 31 digits fail on the length alone; the next text has all 32 characters and fails on its
    // last, the g.
    EXPECT_NE(key_from_hex("000102030405060708090a0b0c0d0e0", 16, &out), "");
    EXPECT_NE(key_from_hex("000102030405060708090a0b0c0d0e0g", 16, &out), "");
    // These 16 characters are all hexadecimal digits, yet they are taken as text because the count
    // matches n. The 32 digits further down are decoded instead (30 is the character 0) and give
    // the same bytes.
    EXPECT_EQ(key_from_environment("0123456789abcdef", 16, &out), "");
    EXPECT_EQ(out, bytes("0123456789abcdef"));
    EXPECT_EQ(key_from_environment("30313233343536373839616263646566", 16, &out), "");
    EXPECT_EQ(out, bytes("0123456789abcdef"));
    EXPECT_NE(key_from_environment("0123456789abcde", 16, &out), "");
}

TEST(Expect, TextsAndTheirFaults) {
    std::vector<Expectation> e;
    EXPECT_EQ(
        parse_expectations("name=app,version=1.0.2,compression=quicklz,cipher=aes,size=4K", &e),
        "");
    // A hard stop, because the lines below index up to e[4]. They show that values are stored in a
    // normal form: aes becomes aes-256-cbc, and 4K becomes 4 * 1024 = 4096.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[3].value, "aes-256-cbc");
    EXPECT_EQ(e[4].value, "4096");
    // The longest texts the header's fields hold.
    EXPECT_EQ(parse_expectations("name=abcdefghijklmnop,version=123456789012345678901234", &e), "");
    EXPECT_EQ(parse_expectations("name=abcdefghijklmnopq", &e),
              "--expect name=abcdefghijklmnopq: 17 characters, more than the 16 the header's name "
              "holds");
    // Sizes may be hexadecimal and are stored in decimal, so 0x10 comes back as 16.
    EXPECT_EQ(parse_expectations("size=0x10", &e), "");
    EXPECT_EQ(e.back().value, "16");
    // Near misses of good texts: a misspelt field, unknown methods, a unit of two letters,
    // 0x100000000 (2^32, one more than 32 bits hold), a trailing comma, and names and versions one
    // character too long.
    for (const char* bad :
         {"", "name", "naem=app", "compression=gzip", "cipher=xor", "size=12KB", "size=0x100000000",
          "name=app,", "name=abcdefghijklmnopq", "version=1234567890123456789012345"}) {
        // A fresh vector for each text shows that a failure leaves nothing behind, even for
        // "name=app,", whose first item is good by itself.
        std::vector<Expectation> none;
        EXPECT_NE(parse_expectations(bad, &none), "") << bad;
        EXPECT_TRUE(none.empty()) << bad;
    }
}

TEST(Expect, ChecksNameTheFieldAndSayWhatWasFound) {
    // Zeroed first, since the copies below bring no terminator: the zero bytes after "app" and
    // "1.0.2" end the texts.
    vela_ota_zox_hdr h{};
    std::memcpy(h.name, "app", 3);
    std::memcpy(h.version, "1.0.2", 5);
    h.algo = 0x200;
    h.size_raw = 5000;
    std::vector<Expectation> e;
    ASSERT_EQ(
        parse_expectations("name=app,version=1.0.3,cipher=aes,compression=quicklz,size=5000", &e),
        "");
    // The callback turns a header offset into a file offset. Adding 1000 makes it visible in the
    // result: the version at 28 must be reported at 1028.
    std::vector<Check> checks = check_expectations(h, e, [](uint64_t f) { return 1000 + f; });
    ASSERT_EQ(checks.size(), 5u);
    // The results follow the order of the --expect text, so the second (1.0.3 against 1.0.2) and
    // the third (aes against an unencrypted header) are the failures.
    const Outcome want[] = {Outcome::ok, Outcome::failed, Outcome::failed, Outcome::ok,
                            Outcome::ok};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(checks[i].outcome, want[i]) << checks[i].message;
    EXPECT_EQ(checks[1].fault, Fault::expectation);
    EXPECT_EQ(*checks[1].offset, 1000u + 28);
    EXPECT_NE(checks[1].message.find("\"1.0.2\""), std::string::npos) << checks[1].message;
    EXPECT_NE(checks[2].message.find("without -s aes"), std::string::npos) << checks[2].message;
    // A name longer than the field is no --expect text (a usage fault), and compared as
    // quilver cuts it.
    std::memcpy(h.name, "abcdefghijklmnop", 16);
    std::vector<Expectation> longer;
    ASSERT_NE(parse_expectations("name=abcdefghijklmnopq", &longer), "");
    // Built by hand because the parser refuses this text. The field is full with 16 characters and
    // no terminator, and the 17th of the expected name is left out of the comparison.
    longer = {{"name", "abcdefghijklmnopq"}};
    EXPECT_EQ(check_expectations(h, longer, [](uint64_t f) { return f; })[0].outcome, Outcome::ok);
}

TEST(FirmwareForm, RecognisedByTheFirstBytes) {
    struct Case {
        std::string bytes;
        FirmwareForm form;
    };
    // The literals are split after \x7f because E is a hexadecimal digit and would be read as part
    // of the escape. Explicit lengths fix how many bytes count. SORVA-BOOT starts with S as an
    // S-record does, but no digit follows.
    const Case cases[] = {
        {std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7),
         FirmwareForm::elf},
        {":020000040800F2\r\n:10000000", FirmwareForm::ihex},
        {":10000000214601360121470136007EFE09D2", FirmwareForm::ihex},  // cut, as a plan reads
        {"S00F000068656C6C6F202020202000003C\n", FirmwareForm::srec},
        {"S1130000285F245F2212226A000424290008237C", FirmwareForm::srec},
        {":0200", FirmwareForm::raw},          // too short for a record
        {":02000004080G", FirmwareForm::raw},  // not hexadecimal
        {"SORVA-BOOT", FirmwareForm::raw},
        {std::string("\x7f"
                     "EL",
                     3),
         FirmwareForm::raw},
        {"", FirmwareForm::raw},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        EXPECT_EQ(firmware_form(p, c.bytes.size()), c.form) << c.bytes;
        // Ties the two functions together: raw is the one form without a warning.
        EXPECT_EQ(firmware_form_warning(c.form).empty(), c.form == FirmwareForm::raw);
    }
    EXPECT_NE(firmware_form_warning(FirmwareForm::elf).find("objcopy -O binary"),
              std::string::npos);
}

TEST(UnpackNames, HarmlessAndNeverTwice) {
    // One object for the whole test, since each result depends on the names handed out before it.
    // The third argument becomes a suffix when the name is taken.
    UnpackNames names;
    EXPECT_EQ(names.take("app", "partition0", "0"), "app.bin");
    EXPECT_EQ(names.take("app", "partition1", "1"), "app-1.bin");
    EXPECT_EQ(names.take("../../etc/passwd", "x", "2"), ".._.._etc_passwd.bin");
    // A name of dots alone or an empty one is replaced by the second argument, the fallback.
    EXPECT_EQ(names.take("..", "partition3", "3"), "partition3.bin");
    EXPECT_EQ(names.take("", "data-0x00001000", "0x00001000"), "data-0x00001000.bin");
    // Three different names become a_b once their separators are replaced. The second gets its
    // suffix, a_b-4; the third finds that taken as well and gets a counter, a_b-4-2.
    EXPECT_EQ(names.take("a/b", "x", "4"), "a_b.bin");
    EXPECT_EQ(names.take("a:b", "x", "4"), "a_b-4.bin");
    EXPECT_EQ(names.take("a\\b", "x", "4"), "a_b-4-2.bin");
}

}  // namespace
}  // namespace zoxtool
