#include "lib/export/programmer_format.h"

#include <gtest/gtest.h>

#include "lib/check/test_fixtures.h"

namespace sorva_core {
namespace {

std::string text_of(ProgrammerFormat f, const std::vector<uint8_t>& data, uint64_t base,
                    ExportSummary* summary = nullptr) {
    std::string out;
    EXPECT_TRUE(write_programmer_format(
        f, data.data(), data.size(), base, "app.bin",
        [&out](const char* text, size_t n) {
            out.append(text, n);
            return true;
        },
        summary));
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        EXPECT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

// The sum of a record's bytes after the start character: 0 for Intel HEX, 0xFF for
// S-records (the checksum is the complement of the rest).
unsigned byte_sum(const std::string& record, size_t from) {
    unsigned sum = 0;
    for (size_t i = from; i + 1 < record.size(); i += 2)
        sum += static_cast<unsigned>(std::stoul(record.substr(i, 2), nullptr, 16));
    return sum & 0xFF;
}

TEST(ProgrammerFormat, IntelHexRecords) {
    // The classic record: 16 bytes at 0x0100.
    const std::vector<uint8_t> data = {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01,
                                       0x36, 0x00, 0x7E, 0xFE, 0x09, 0xD2, 0x19, 0x01};
    std::vector<std::string> lines = lines_of(text_of(ProgrammerFormat::ihex, data, 0x100));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], ":020000040000FA");
    EXPECT_EQ(lines[1], ":10010000214601360121470136007EFE09D2190140");
    EXPECT_EQ(lines[2], ":00000001FF");
}

TEST(ProgrammerFormat, IntelHexNeverCrossesA64KiBBoundary) {
    // 40 bytes from 0x1FFF8: 8 bytes up to the boundary, an address record, then 16 and 16.
    const std::vector<uint8_t> data = testing::noise(40, 1);
    ExportSummary s;
    std::vector<std::string> lines = lines_of(text_of(ProgrammerFormat::ihex, data, 0x1FFF8, &s));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], ":020000040001F9");
    EXPECT_EQ(lines[1].substr(0, 9), ":08FFF800");
    EXPECT_EQ(lines[2], ":020000040002F8");
    EXPECT_EQ(lines[3].substr(0, 9), ":10000000");
    EXPECT_EQ(lines[4].substr(0, 9), ":10001000");
    EXPECT_EQ(s.records, 6u);
    EXPECT_EQ(s.data_records, 3u);
    for (const std::string& l : lines) EXPECT_EQ(byte_sum(l, 1), 0u) << l;
}

TEST(ProgrammerFormat, SRecordsTakeTheNarrowestAddressThatHoldsThemAll) {
    struct Case {
        uint64_t base;
        size_t n;
        char type, end;
    };
    const Case cases[] = {{0, 100, '1', '9'},         {0xFF00, 0x100, '1', '9'},
                          {0xFF00, 0x101, '2', '8'},  {0xFFFFC0, 0x40, '2', '8'},
                          {0xFFFFC0, 0x41, '3', '7'}, {0xFFFFFFC0, 0x40, '3', '7'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.n));
        ExportSummary s;
        std::vector<std::string> lines =
            lines_of(text_of(ProgrammerFormat::srec, testing::noise(c.n, 2), c.base, &s));
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(lines.front().substr(0, 2), "S0");
        EXPECT_EQ(lines[1][1], c.type);
        EXPECT_EQ(lines.back()[1], c.end);
        EXPECT_EQ(lines[lines.size() - 2].substr(0, 2), "S5");
        EXPECT_EQ(s.data_records, (c.n + 31) / 32);
        EXPECT_EQ(s.srec_type, c.type - '0');
        for (const std::string& l : lines) EXPECT_EQ(byte_sum(l, 2), 0xFFu) << l;
    }
    // The header record names the image; the count record counts the data records.
    std::vector<std::string> lines =
        lines_of(text_of(ProgrammerFormat::srec, testing::noise(64, 3), 0));
    EXPECT_EQ(lines[0], "S00A00006170702E62696E4D");
    EXPECT_EQ(lines[3], "S5030002FA");
    EXPECT_EQ(lines[4], "S9030000FC");
}

TEST(ProgrammerFormat, NothingPastFourGiB) {
    std::string out;
    auto sink = [&out](const char* t, size_t n) {
        out.append(t, n);
        return true;
    };
    const uint8_t byte = 1;
    EXPECT_FALSE(write_programmer_format(ProgrammerFormat::ihex, &byte, 1, uint64_t{1} << 32, "",
                                         sink, nullptr));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(
        write_programmer_format(ProgrammerFormat::ihex, &byte, 1, 0xFFFFFFFFu, "", sink, nullptr));
    // A sink that stops ends the export as failed.
    EXPECT_FALSE(write_programmer_format(
        ProgrammerFormat::srec, &byte, 1, 0, "", [](const char*, size_t) { return false; },
        nullptr));
}

}  // namespace
}  // namespace sorva_core
