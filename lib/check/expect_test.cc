// --expect texts and the checks of a header against them.
#include "lib/check/expect.h"

#include <gtest/gtest.h>

#include <cstring>

namespace sorva_core {
namespace {

TEST(Expect, TextsAndTheirFaults) {
    std::vector<Expectation> e;
    EXPECT_EQ(
        parse_expectations("name=app,version=1.0.2,compression=quicklz,cipher=aes,size=4K", &e),
        "");
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[3].value, "aes-256-cbc");
    EXPECT_EQ(e[4].value, "4096");
    // The longest texts the header's fields hold.
    EXPECT_EQ(parse_expectations("name=abcdefghijklmnop,version=123456789012345678901234", &e), "");
    EXPECT_EQ(parse_expectations("name=abcdefghijklmnopq", &e),
              "--expect name=abcdefghijklmnopq: 17 characters, more than the 16 the header's name "
              "holds");
    EXPECT_EQ(parse_expectations("size=0x10", &e), "");
    EXPECT_EQ(e.back().value, "16");
    for (const char* bad :
         {"", "name", "naem=app", "compression=gzip", "cipher=xor", "size=12KB", "size=0x100000000",
          "name=app,", "name=abcdefghijklmnopq", "version=1234567890123456789012345"}) {
        std::vector<Expectation> none;
        EXPECT_NE(parse_expectations(bad, &none), "") << bad;
        EXPECT_TRUE(none.empty()) << bad;
    }
}

TEST(Expect, ChecksNameTheFieldAndSayWhatWasFound) {
    vela_ota_zox_hdr h{};
    std::memcpy(h.name, "app", 3);
    std::memcpy(h.version, "1.0.2", 5);
    h.algo = 0x200;
    h.size_raw = 5000;
    std::vector<Expectation> e;
    ASSERT_EQ(
        parse_expectations("name=app,version=1.0.3,cipher=aes,compression=quicklz,size=5000", &e),
        "");
    std::vector<Check> checks = check_expectations(h, e, [](uint64_t f) { return 1000 + f; });
    ASSERT_EQ(checks.size(), 5u);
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
    longer = {{"name", "abcdefghijklmnopq"}};
    EXPECT_EQ(check_expectations(h, longer, [](uint64_t f) { return f; })[0].outcome, Outcome::ok);
}

}  // namespace
}  // namespace sorva_core
