#include "lib/check/format.h"

#include <gtest/gtest.h>

namespace sorva_core {
namespace {

TEST(Format, UtcTimes) {
    EXPECT_EQ(utc_text(0), "1970-01-01 00:00:00");
    EXPECT_EQ(utc_text(1700000000), "2023-11-14 22:13:20");
    EXPECT_EQ(utc_text(951782400), "2000-02-29 00:00:00");    // a leap day of a century year
    EXPECT_EQ(utc_text(4107542399u), "2100-02-28 23:59:59");  // 2100 is no leap year
    EXPECT_EQ(utc_text(4107542400u), "2100-03-01 00:00:00");
    // The largest 32-bit count, which a signed reading would turn into a time before 1970.
    EXPECT_EQ(utc_text(0xFFFFFFFFu), "2106-02-07 06:28:15");
    EXPECT_EQ(utc_iso(1700000000), "2023-11-14T22:13:20Z");
}

TEST(Format, FieldTextIsReadableAndSafe) {
    const uint8_t full[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(field_text(full, 4), "\"abcd\"");  // a full field has no terminator
    const uint8_t cut[4] = {'a', 0, 'c', 'd'};
    EXPECT_EQ(field_text(cut, 4), "\"a\"");
    // One byte for each escaping case: quote mark, backslash, control character, a byte above
    // ASCII, and DEL.
    const uint8_t odd[5] = {'"', '\\', 0x01, 0xC3, 0x7F};
    EXPECT_EQ(field_text(odd, 5), "\"\\\"\\\\\\x01\\xc3\\x7f\"");
    EXPECT_EQ(field_text_bare(odd, 5), "\\\"\\\\\\x01\\xc3\\x7f");
}

TEST(Format, Numbers) {
    EXPECT_EQ(hex32(0x202), "0x00000202");
    EXPECT_EQ(hex16(0xAEE7), "0xaee7");
    EXPECT_EQ(hex8(0xFE), "0xfe");
    EXPECT_EQ(hex_address(0x11000), "0x00011000");
    // Eight digits are a minimum, so a ninth is kept.
    EXPECT_EQ(hex_address(0x123456789ull), "0x123456789");
    const uint8_t magic[4] = {'Z', 'O', 'X', 0};
    EXPECT_EQ(hex_bytes(magic, 4), "5a 4f 58 00");
    EXPECT_EQ(bytes_text(1), "1 byte");
    EXPECT_EQ(bytes_text(0), "0 bytes");
}

TEST(Format, OffsetsAndSizesForPeople) {
    EXPECT_EQ(hex_decimal(0), "0x0");
    EXPECT_EQ(hex_decimal(9), "0x9");
    // 10 is the first value whose two notations differ.
    EXPECT_EQ(hex_decimal(10), "0xa (10)");
    EXPECT_EQ(offset_text(0x2d48), "offset 0x2d48 (11592)");
    EXPECT_EQ(hex_json(0x202), "0x00000202");
    EXPECT_EQ(hex_json(0x123456789ull), "0x123456789");
    EXPECT_EQ(kib_text(53248), "52 KiB");
    EXPECT_EQ(kib_text(20000), "19.5 KiB");
    EXPECT_EQ(kib_text(1023), "0.9 KiB");  // never rounded up to a whole KiB
    EXPECT_EQ(kib_text(0), "0 KiB");
    EXPECT_EQ(bytes_text(1023), "1023 bytes");
    EXPECT_EQ(bytes_text(1024), "1024 bytes (1 KiB)");
}

}  // namespace
}  // namespace sorva_core
