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
                {"size", size},           {"flash_name", FLASH_NAME_BLOCK_CRC}};
}

TEST(Overflow, BlockCrcSizeIsWholeBlocksOf34) {
    struct Case {
        uint64_t n, size;
    };
    for (const Case& c :
         std::vector<Case>{{0, 0},
                           {1, 34},
                           {32, 34},
                           {33, 68},
                           {1000, 1088},
                           {uint64_t{3} << 30, (uint64_t{3} << 30) / 32 * 34},
                           {(uint64_t{5} << 30) + 1, (uint64_t{5} << 30) / 32 * 34 + 34}}) {
        EXPECT_EQ(block_crc_size64(c.n), c.size) << c.n;
    }
}

TEST(Overflow, BoundaryValues) {
    struct Case {
        std::string partition;
        uint64_t firmware, size;
        bool block_crc;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"app", 1000, 1190, true, ""},
             {"app", 1000, 1189, true, "[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!"},
             {"boot", 1000, 1096, false, ""},
             {"boot", 1001, 1096, false, "[Error]: partition [boot] overflow, 1001 > 1000!"},
             {"app", 1, 136, true, ""},
             {"app", 1, 135, true, "[Error]: partition [app] overflow, 1 ==> 34 > 33!"},
             {"app", 32, 136, true, ""},
             {"app", 33, 136, true, "[Error]: partition [app] overflow, 33 ==> 68 > 34!"},
             {"app", 33, 170, true, ""},
             // A partition smaller than its header shows a negative room instead of wrapping.
             {"app", 0, 50, true, "[Error]: partition [app] overflow, 0 ==> 0 > -52!"},
             {"boot", 0, 95, false, "[Error]: partition [boot] overflow, 0 > -1!"},
             {"boot", 0, 96, false, ""},
             // Sizes beyond 32 bits keep their value.
             {"big", uint64_t{3} << 30, (uint64_t{4} << 30), false, ""},
             {"big", (uint64_t{4} << 30) + 1, (uint64_t{4} << 30) + 96, false,
              "[Error]: partition [big] overflow, 4294967297 > 4294967296!"},
         }) {
        SCOPED_TRACE(c.partition + " " + std::to_string(c.firmware) + " in " +
                     std::to_string(c.size));
        EXPECT_EQ(overflow_message(c.partition, c.firmware, c.size, c.block_crc), c.message);
    }
}

TEST(ImageSize, HighestStartAddressPlusItsSize) {
    json section = {entry("boot", 0, 65536), entry("data", 1114112, 65536),
                    entry("app", 65536, 1048576)};
    EXPECT_EQ(image_size(section), 1179648u);
    EXPECT_EQ(image_size_line(image_size(section)), "image size: 1152 KB");
    EXPECT_EQ(image_size_line(1179650), "image size: 1179650 Byte");
    EXPECT_EQ(image_size_line(0), "image size: 0 KB");

    // Of two entries at the highest address the first counts.
    json tie = {entry("a", 4096, 100), entry("b", 4096, 9000)};
    EXPECT_EQ(image_size(tie), 4196u);

    // Out of order entries, and an image beyond 4 GiB, do not wrap.
    json big = {entry("hi", uint64_t{1} << 32, 4096), entry("lo", 0, 4096)};
    EXPECT_EQ(image_size(big), (uint64_t{1} << 32) + 4096);
    EXPECT_EQ(image_size_line(image_size(big)), "image size: 4194308 KB");

    EXPECT_THROW(image_size(json::array()), tarvik_error);
    EXPECT_THROW(image_size(json::array({entry("x", ~uint64_t{0} - 10, 100)})), tarvik_error);
}

TEST(ImageName, FromTheLastAppEntry) {
    EXPECT_EQ(image_name(json::array({entry("boot", 0, 4096)})), "all.bin");
    EXPECT_EQ(image_name(json::array({entry("boot", 0, 4096), entry("app", 4096, 4096, "1.0.2")})),
              "all_1.0.2.bin");
    EXPECT_EQ(image_name(json::array({entry("app", 0, 4096, "1.0"), entry("boot", 4096, 4096, "9"),
                                      entry("app", 8192, 4096, "2.0")})),
              "all_2.0.bin");
    json no_version = json::array({entry("app", 0, 4096)});
    no_version[0].erase("version");
    EXPECT_THROW(image_name(no_version), tarvik_error);
}

TEST(Names, BaseNameAndExtension) {
    struct Case {
        std::string path, base, stripped;
    };
    for (const Case& c : std::vector<Case>{
             {"out/fw.bin", "fw.bin", "fw"},
             {"fw.bin", "fw.bin", "fw"},
             {"a/b.c/fw", "fw", "fw"},
             {"out/fw.tar.bin", "fw.tar.bin", "fw.tar"},
             {"out/.bin", ".bin", ".bin"},
             {"..bin", "..bin", "..bin"},
             {"...", "...", "..."},
             {".a.b", ".a.b", ".a"},
             {"fw.", "fw.", "fw"},
             {"out/", "", ""},
         }) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_base_name(c.path), c.base);
        EXPECT_EQ(strip_extension(c.base), c.stripped);
    }
#ifdef _WIN32
    EXPECT_EQ(path_base_name("C:fw.bin"), "fw.bin");
    EXPECT_EQ(path_base_name("out\\fw.bin"), "fw.bin");
#endif
}

TEST(Names, ApplicationAndPartitionFiles) {
    EXPECT_EQ(app_image_name("out/fw.bin", "1.0.2"), "fw_uart_1.0.2.bin");
    EXPECT_EQ(app_image_name("out/.bin", "1.0.2"), ".bin_uart_1.0.2.bin");
    EXPECT_EQ(app_image_name("fw/app.image", "2"), "app_uart_2.bin");
    EXPECT_EQ(partition_file_name("app"), "app_firmware.bin");
}

TEST(CommandLine, OnlyASingleArgumentNamesTheConfiguration) {
    EXPECT_EQ(config_path({"tarvik"}), "config.json");
    EXPECT_EQ(config_path({"tarvik", "my config.json"}), "my config.json");
    EXPECT_EQ(config_path({"tarvik", "a.json", "b.json"}), "config.json");
}

TEST(FlashName, BlockCrcUnlessPlain) {
    EXPECT_TRUE(is_block_crc(json{{"flash_name", "sorva_onchip_crc"}}));
    EXPECT_FALSE(is_block_crc(json{{"flash_name", "sorva_onchip"}}));
}

}  // namespace
