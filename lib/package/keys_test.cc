// The choice among the key sources that quilver and zoxtool share.
#include "lib/package/keys.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/support/temp_dir.h"

namespace sorva_core {
namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";
const std::string kIv = "fedcba9876543210";

std::vector<uint8_t> bytes(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(KeySources, TheEnvironmentIsReadThroughTheLookup) {
    const std::map<std::string, const char*> vars = {
        {"ZOX_KEY", "k"}, {"ZOX_KEY_FILE", ""}, {"ZOX_IV_FILE", "iv.txt"}};
    const auto lookup = [&](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second;
    };
    KeyEnvironment k = key_environment(KEY_PART, lookup);
    EXPECT_EQ(k.value, "k");
    EXPECT_FALSE(k.file);  // empty counts as unset
    KeyEnvironment v = key_environment(IV_PART, lookup);
    EXPECT_FALSE(v.value);
    EXPECT_EQ(v.file, "iv.txt");
}

TEST(KeySources, TheCommandLineWinsAndEachSideGivesOneSource) {
    test_support::TempDir dir;
    write(dir / "key.txt", kKey + "\n");
    write(dir / "short.txt", kKey.substr(1));
    const std::string hex_key = "000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f";
    struct Case {
        const char* name;
        KeySources given;
        KeyEnvironment env;
        KeyFault fault;
        std::string bytes_or_error;  // the key chosen, or a piece of the error
    };
    const std::vector<Case> cases = {
        {"nothing at all", {}, {}, KeyFault::none, ""},
        {"-k", {kKey, {}, {}}, {}, KeyFault::none, kKey},
        {"-k over ZOX_KEY", {kKey, {}, {}}, {std::string(32, 'x'), {}}, KeyFault::none, kKey},
        {"-k over two variables", {kKey, {}, {}}, {"a", "b"}, KeyFault::none, kKey},
        {"--key-file over ZOX_KEY", {{}, dir / "key.txt", {}}, {"x", {}}, KeyFault::none, kKey},
        {"ZOX_KEY", {}, {kKey, {}}, KeyFault::none, kKey},
        {"ZOX_KEY_FILE", {}, {{}, dir / "key.txt"}, KeyFault::none, kKey},
        {"two options", {kKey, {}, hex_key}, {}, KeyFault::usage, "give the key once"},
        {"two variables",
         {},
         {kKey, dir / "key.txt"},
         KeyFault::usage,
         "ZOX_KEY and ZOX_KEY_FILE are both set"},
        {"-k too short",
         {"short", {}, {}},
         {},
         KeyFault::usage,
         "-k: the key must be 32 characters, not 5"},
        {"ZOX_KEY too short",
         {},
         {"short", {}},
         KeyFault::usage,
         "ZOX_KEY: it holds 5 characters, not 32"},
        {"ZOX_KEY_FILE too short",
         {},
         {{}, dir / "short.txt"},
         KeyFault::usage,
         "ZOX_KEY_FILE " + dir / "short.txt" + ": it holds 31 bytes, not 32"},
        {"ZOX_KEY_FILE missing",
         {},
         {{}, dir / "none.txt"},
         KeyFault::unreadable,
         "ZOX_KEY_FILE " + dir / "none.txt" + ": cannot read"},
        {"--key-file missing",
         {{}, dir / "none.txt", {}},
         {},
         KeyFault::unreadable,
         "--key-file " + dir / "none.txt" + ": cannot read"},
    };
    for (const Case& c : cases) {
        KeyChoice got = choose_key_part(KEY_PART, c.given, c.env);
        EXPECT_EQ(got.fault, c.fault) << c.name;
        if (c.fault == KeyFault::none) {
            EXPECT_EQ(got.bytes, bytes(c.bytes_or_error)) << c.name;
            EXPECT_EQ(got.error, "") << c.name;
        } else {
            EXPECT_TRUE(got.bytes.empty()) << c.name;
            EXPECT_NE(got.error.find(c.bytes_or_error), std::string::npos)
                << c.name << ": " << got.error;
            EXPECT_EQ(got.error.find("0123456789abcdef"), std::string::npos) << got.error;
        }
    }
}

TEST(KeySources, KeyAndIvGoTogether) {
    KeyMaterial both = choose_keys({kKey, {}, {}}, {}, {}, {kIv, {}});
    EXPECT_EQ(both.fault, KeyFault::none);
    EXPECT_TRUE(both.given());
    EXPECT_EQ(both.key, bytes(kKey));
    EXPECT_EQ(both.iv, bytes(kIv));

    KeyMaterial none = choose_keys({}, {}, {}, {});
    EXPECT_EQ(none.fault, KeyFault::none);
    EXPECT_FALSE(none.given());

    KeyMaterial alone = choose_keys({kKey, {}, {}}, {}, {}, {});
    EXPECT_EQ(alone.fault, KeyFault::usage);
    EXPECT_FALSE(alone.given());
    EXPECT_NE(alone.error.find("go together"), std::string::npos);

    // The key's fault comes first, and an IV's fault names the IV.
    KeyMaterial bad = choose_keys({"short", {}, {}}, {"short", {}, {}}, {}, {});
    EXPECT_NE(bad.error.find("-k:"), std::string::npos) << bad.error;
    KeyMaterial bad_iv = choose_keys({kKey, {}, {}}, {}, {}, {"short", {}});
    EXPECT_EQ(bad_iv.error, "ZOX_IV: it holds 5 characters, not 16 (or 32 hexadecimal digits)");
}

TEST(Keys, EveryFormAndItsFaults) {
    const std::string key = "fedcba9876543210fedcba9876543210";
    std::vector<uint8_t> out;
    EXPECT_EQ(key_from_file(bytes(key), 32, &out), "");
    EXPECT_EQ(out, bytes(key));
    EXPECT_EQ(key_from_file(bytes(key + "\n"), 32, &out), "");
    EXPECT_EQ(key_from_file(bytes(key + "\r\n"), 32, &out), "");
    EXPECT_EQ(out, bytes(key));
    // Raw bytes that are no text: a zero, a line end and bytes past ASCII among them.
    const std::vector<uint8_t> raw = {0x00, 0x9c, 0x0a, 0xff, 0x41, 0x0d, 0x80, 0x7f,
                                      0x13, 0xee, 0x20, 0x01, 0xc3, 0x28, 0x5a, 0x0a};
    EXPECT_EQ(key_from_file(raw, 16, &out), "");
    EXPECT_EQ(out, raw);
    for (const std::string& bad : {key + "\n\n", key.substr(1), key + "x", std::string()}) {
        std::string why = key_from_file(bytes(bad), 32, &out);
        EXPECT_NE(why, "");
        EXPECT_EQ(why.find("fedcba"), std::string::npos) << why;  // never the key itself
    }
    EXPECT_EQ(key_from_hex("000102030405060708090a0B0c0D0e0F", 16, &out), "");
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
    EXPECT_NE(key_from_hex("000102030405060708090a0b0c0d0e0", 16, &out), "");
    EXPECT_NE(key_from_hex("000102030405060708090a0b0c0d0e0g", 16, &out), "");
    EXPECT_EQ(key_from_environment("0123456789abcdef", 16, &out), "");
    EXPECT_EQ(out, bytes("0123456789abcdef"));
    EXPECT_EQ(key_from_environment("30313233343536373839616263646566", 16, &out), "");
    EXPECT_EQ(out, bytes("0123456789abcdef"));
    EXPECT_NE(key_from_environment("0123456789abcde", 16, &out), "");
}

}  // namespace
}  // namespace sorva_core
