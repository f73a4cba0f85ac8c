/*
 * Checks the OTA CRC-32 and hash functions against known results, against a bit-by-bit CRC written
 * here, and against themselves when a buffer is fed in pieces. Both functions take a start value
 * and return a result that can serve as the next start value, so the tests cover chained calls as
 * well as single ones. The CRC's fast path is compared with reference_crc32 over many lengths and
 * alignments.
 */
#include "quilver/vela_ota_utils.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const uint8_t* bytes(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The plain definition, one byte at a time, to hold the fast path against.
uint32_t reference_crc32(uint32_t crc, const std::vector<uint8_t>& data) {
    // The start value is a finished result, so it is inverted back into register form here and
    // inverted again on return; a start of 0 gives a register of 0xFFFFFFFF.
    uint32_t c = ~crc;
    for (uint8_t b : data) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

TEST(Crc32, TableEntries) {
    EXPECT_EQ(crc32_table[0], 0u);
    EXPECT_EQ(crc32_table[1], 0x77073096u);
    // Entry 128 shows the shift direction: seven right shifts bring 128 down to 1, and the eighth
    // drops that bit and leaves the polynomial itself.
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
    // The register 0xFFFFFFFF becomes 0xFFFFFF00 after the xor, eight shifts give 0x00FFFFFF, and
    // the final inversion gives 0xFF000000.
    EXPECT_EQ(vela_ota_calc_crc32(0, &ff, 1), 0xFF000000u);
}

TEST(Checksums, EmptyBufferReturnsStartValueWithoutReading) {
    for (uint32_t start : {0u, 1u, 0x811C9DC5u, 0xFFFFFFFFu, 0xCBF43926u}) {
        EXPECT_EQ(vela_ota_calc_crc32(start, nullptr, 0), start);
        EXPECT_EQ(vela_ota_calc_hash(start, nullptr, 0), start);
    }
}

TEST(Checksums, ChainingAtEverySplitPoint) {
    // Long enough to cross the 16-byte fast path several times, with high bytes.
    std::vector<uint8_t> data(100);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
    uint32_t whole_crc = vela_ota_calc_crc32(0, data.data(), data.size());
    uint32_t whole_hash = vela_ota_calc_hash(0x811C9DC5u, data.data(), data.size());
    EXPECT_EQ(whole_crc, reference_crc32(0, data));
    // Splits 0 and 100 are included, so there one of the two calls gets an empty piece.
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
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // Lengths go up in sevens, which share no factor with 16, so they leave every possible
    // remainder after the 16-byte steps.
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t len = 0; offset + len <= data.size(); len += 7) {
            std::vector<uint8_t> piece(data.begin() + static_cast<long>(offset),
                                       data.begin() + static_cast<long>(offset + len));
            ASSERT_EQ(vela_ota_calc_crc32(0x12345678u, data.data() + offset, len),
                      reference_crc32(0x12345678u, piece))
                << "offset " << offset << " len " << len;
        }
}

}  // namespace
