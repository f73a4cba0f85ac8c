#include "lib/config/layout_reader.h"

#include <gtest/gtest.h>

#include "lib/check/test_fixtures.h"

namespace sorva_core {
namespace {

using testing::layout_of;

std::string wrap(const std::string& entries) {
    return R"({"magic": "SORV", "version": "1", "count": 9, "section": [)" + entries + "]}";
}

TEST(Layout, NormalisesAsTarvikDoes) {
    Layout l = layout_of(wrap(R"(
        {"partition": "boot", "firmware": "b.bin", "start_addr": "0x0", "size": "64K",
         "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "fw/a.bin", "version": "1.0.2", "start_addr": "69632",
         "size": "1088k"})"));
    ASSERT_TRUE(l.locatable());
    EXPECT_TRUE(l.problems.empty());
    ASSERT_EQ(l.entries.size(), 2u);
    EXPECT_FALSE(l.entries[0].block_crc);
    EXPECT_EQ(*l.entries[0].size, 65536u);
    EXPECT_TRUE(l.entries[1].block_crc);  // the default flash name
    EXPECT_EQ(l.entries[1].flash_name, FLASH_NAME_BLOCK_CRC);
    EXPECT_EQ(*l.entries[1].start, 69632u);
    EXPECT_EQ(*l.entries[1].size, 1088u * 1024);
    EXPECT_EQ(image_size(l), 69632u + 1088 * 1024);
    EXPECT_EQ(image_name(l), "all_1.0.2.bin");
}

TEST(Layout, ListsEveryFaultInsteadOfStoppingAtTheFirst) {
    Layout l = layout_of(wrap(R"(
        {"partition": "a", "firmware": "a.bin", "start_addr": "0x0", "size": "64KB"},
        {"partition": "b", "firmware": "b.bin", "start_addr": 4096, "size": "4K", "version": "1"},
        {"partition": "c", "firmware": "c.bin", "start_addr": "0x0", "size": "4K",
         "flash_name": "nor_flash", "version": "1"},
        {"firmware": "d.bin", "start_addr": "0x0", "size": "4K", "version": "1"},
        {"partition": "e", "start_addr": "0x0", "size": "4K", "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "f.bin", "start_addr": "0x0", "size": "4K",
         "flash_name": "sorva_onchip"},
        7)"));
    EXPECT_FALSE(l.locatable());
    std::vector<std::pair<size_t, std::string>> got;
    for (const Problem& p : l.problems) {
        EXPECT_EQ(p.severity, Severity::error);
        ASSERT_TRUE(p.entry.has_value());
        got.push_back({*p.entry, p.topic});
        EXPECT_EQ(p.message.rfind("config.json: section[" + std::to_string(*p.entry) + "]", 0), 0u)
            << p.message;
    }
    const std::vector<std::pair<size_t, std::string>> want = {
        {0, "size"},      {0, "version"},  {1, "start_addr"}, {2, "flash_name"},
        {3, "partition"}, {4, "firmware"}, {5, "version"},    {6, "structure"}};
    EXPECT_EQ(got, want);
    EXPECT_NE(l.problems[0].message.find("\"64KB\""), std::string::npos) << l.problems[0].message;
    EXPECT_NE(l.problems[3].message.find("unknown flash_name \"nor_flash\""), std::string::npos);
}

TEST(Layout, StructureFaults) {
    EXPECT_FALSE(layout_of("[1, 2]").structure_ok);
    Layout no_count = layout_of(R"({"magic": 1, "version": 1, "section": []})");
    EXPECT_FALSE(no_count.structure_ok);
    ASSERT_EQ(no_count.problems.size(), 1u);
    EXPECT_NE(no_count.problems[0].message.find("\"count\""), std::string::npos);
    EXPECT_FALSE(
        layout_of(R"({"magic": 1, "version": 1, "count": 1, "section": {}})").structure_ok);
    Layout empty = layout_of(wrap(""));
    EXPECT_TRUE(empty.structure_ok);
    EXPECT_FALSE(image_size(empty).has_value());
}

TEST(Layout, ImageSizeAndNameRules) {
    // The highest start decides; of two with the same start the first counts.
    Layout l = layout_of(wrap(R"(
        {"partition": "a", "firmware": "a", "start_addr": "0x1000", "size": "4K",
         "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "x/fw.bin", "version": "1", "start_addr": "0x2000",
         "size": "100", "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "y/.bin", "version": "2", "start_addr": "0x2000",
         "size": "200", "flash_name": "sorva_onchip"})"));
    EXPECT_EQ(image_size(l), 0x2000u + 100);
    EXPECT_EQ(image_name(l), "all_2.bin");  // the last "app"
    EXPECT_EQ(app_image_name("out/fw.bin", "1.0.2"), "fw_uart_1.0.2.bin");
    EXPECT_EQ(app_image_name(".bin", "1.0.2"), ".bin_uart_1.0.2.bin");
    EXPECT_EQ(app_image_name("fw", "1"), "fw_uart_1.bin");
    EXPECT_EQ(app_image_name("a.b.c", "1"), "a.b_uart_1.bin");
    EXPECT_EQ(image_name(layout_of(wrap(""))), "all.bin");
}

TEST(Layout, BlockCrcSizes) {
    EXPECT_EQ(flash_layout::block_crc_size(0), 0u);
    EXPECT_EQ(flash_layout::block_crc_size(1), 34u);
    EXPECT_EQ(flash_layout::block_crc_size(32), 34u);
    EXPECT_EQ(flash_layout::block_crc_size(33), 68u);
    EXPECT_EQ(flash_layout::block_crc_size(1000), 1088u);
    EXPECT_EQ(flash_layout::block_crc_size(UINT64_MAX), UINT64_MAX);
}

TEST(Layout, KeysTarvikDoesNotReadAreWarningsWithASuggestion) {
    Layout l = layout_of(R"({"magic": 1, "version": 1, "count": 1, "sections": [], "section": [
        {"partition": "boot", "firmware": "b.bin", "start_addr": "0x0", "size": "4K",
         "version": "1", "flash-name": "sorva_onchip", "Firmware": "c.bin", "notes": "spare"}]})");
    std::vector<std::string> got;
    for (const Problem& p : l.problems) {
        EXPECT_EQ(p.severity, Severity::warning) << p.message;
        EXPECT_EQ(p.fault, Fault::unknown_key);
        got.push_back(p.message);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(got[0].find("the top level: unknown key \"sections\", which tarvik ignores: did "
                          "you mean \"section\"?"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("did you mean \"firmware\"?"), std::string::npos) << got[1];
    // The typo that silently makes a block-CRC partition says so.
    EXPECT_NE(got[2].find("\"flash-name\", which tarvik ignores: did you mean \"flash_name\"? "
                          "Without it the entry is a block-CRC partition"),
              std::string::npos)
        << got[2];
    EXPECT_EQ(got[3].find("did you mean"), std::string::npos) << got[3];
    EXPECT_TRUE(l.entries[0].block_crc);  // as tarvik reads it
}

TEST(Layout, SimilarKeys) {
    const std::vector<std::string> known = {"partition",  "firmware", "version",
                                            "start_addr", "size",     "flash_name"};
    struct Case {
        const char* key;
        const char* like;  // "" for none
    };
    const Case cases[] = {{"flash-name", "flash_name"},
                          {"FLASH_NAME", "flash_name"},
                          {"start addr", "start_addr"},
                          {"startaddr", "start_addr"},
                          {"sise", "size"},
                          {"szie", "size"},
                          {"firmwre", "firmware"},
                          {"verison", "version"},
                          {"sz", ""},
                          {"comment", ""},
                          {"name", ""}};
    for (const Case& c : cases) {
        std::optional<std::string> like = similar_key(c.key, known);
        EXPECT_EQ(like.value_or(""), c.like) << c.key;
    }
}

}  // namespace
}  // namespace sorva_core
