/*
 * Checks platform::sha256 against known digests written as lower-case hex, which hex() produces
 * from the raw bytes so that a mismatch prints readably.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string hex(const platform::Sha256Digest& d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        // High half first: the byte 0xe3 gives 'e', then '3'.
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The test vectors of FIPS 180-4's examples, and a long input that crosses every buffer
// boundary of an implementation.
TEST(Sha256, KnownDigests) {
    struct Case {
        std::string input;
        const char* digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.input.data());
        EXPECT_EQ(hex(platform::sha256(p, c.input.size())), c.digest) << c.input.size() << " bytes";
    }
    // std::string::data() is not null even for an empty string, so the table cannot cover the null
    // pointer that the header allows with size 0.
    EXPECT_EQ(hex(platform::sha256(nullptr, 0)), cases[0].digest);
}

}  // namespace
