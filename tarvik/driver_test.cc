#include "tarvik/driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/errors.h"

using nlohmann::json;

namespace {

json entry(const std::string& partition, uint64_t start, uint64_t size,
           const std::string& version = "1.0") {
    return json{{"partition", partition}, {"firmware", "fw/" + partition + ".bin"},
                {"version", version},     {"start_addr", start},
                {"size", size},           {"flash_name", flash_layout::FLASH_NAME_BLOCK_CRC}};
}

TEST(ImageSize, LineInKilobytesOrBytes) {
    EXPECT_EQ(image_size_line(1179648), "image size: 1152 KB");
    EXPECT_EQ(image_size_line(1179650), "image size: 1179650 Byte");
    EXPECT_EQ(image_size_line(0), "image size: 0 KB");
    // A size past 32 bits must not wrap: 4294967296 + 4096 bytes is 4194304 + 4 KB.
    EXPECT_EQ(image_size_line((uint64_t{1} << 32) + 4096), "image size: 4194308 KB");
}

TEST(CommandLine, OnlyASingleArgumentNamesTheConfiguration) {
    EXPECT_EQ(config_path({"tarvik"}), "config.json");
    EXPECT_EQ(config_path({"tarvik", "my config.json"}), "my config.json");
    EXPECT_EQ(config_path({"tarvik", "a.json", "b.json"}), "config.json");
}

TEST(Entries, PlainValuesOfTheNormalisedList) {
    json plain = entry("boot", 0, 4096);
    plain["flash_name"] = flash_layout::FLASH_NAME_PLAIN;
    plain.erase("version");
    std::vector<flash_layout::Entry> es =
        entries_of({read_entry(plain, 0, EntryForm::normalised),
                    read_entry(entry("app", 4096, 8192), 1, EntryForm::normalised)});
    ASSERT_EQ(es.size(), 2u);
    EXPECT_FALSE(es[0].block_crc);
    EXPECT_FALSE(es[0].version.has_value());
    EXPECT_TRUE(es[1].block_crc);
    EXPECT_TRUE(es[1].app());
    EXPECT_EQ(es[1].index, 1u);
    EXPECT_EQ(*es[1].start, 4096u);
    EXPECT_EQ(*es[1].version, "1.0");
    // A block-CRC or "app" entry needs its version.
    json no_version = entry("app", 0, 4096);
    no_version.erase("version");
    EXPECT_THROW(entries_of({read_entry(no_version, 0, EntryForm::normalised)}), tarvik_error);
}

}  // namespace
