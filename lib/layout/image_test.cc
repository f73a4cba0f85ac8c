#include "lib/layout/image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "lib/error/error.h"
#include "tests/support/temp_dir.h"

namespace flash_layout {
namespace {

Entry entry(size_t index, const std::string& firmware, uint64_t start, uint64_t size,
            bool block_crc, const std::string& partition = "p") {
    Entry e;
    e.index = index;
    e.partition = partition;
    e.firmware = firmware;
    e.version = "1.0";
    e.start = start;
    e.size = size;
    e.block_crc = block_crc;
    e.flash_name = block_crc ? FLASH_NAME_BLOCK_CRC : FLASH_NAME_PLAIN;
    return e;
}

void write(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string text(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(AssembleImage, ListOrderOverlapsTheFillAndTheSlices) {
    test_support::TempDir dir;
    write(dir / "a.bin", "AAAAAAAA");
    write(dir / "b.bin", "BBB");
    // A plain entry, a block-CRC entry over its end, and a later plain one inside that.
    const std::vector<Entry> entries = {entry(0, dir / "a.bin", 0, 16, false),
                                        entry(1, dir / "b.bin", 6, 8, true, "app"),
                                        entry(2, dir / "b.bin", 9, 4, false)};
    const std::vector<uint64_t> sizes = {8, 3, 3};
    const uint64_t extent = image_extent(entries, sizes, 20);
    ASSERT_EQ(extent, 20u);
    std::vector<uint8_t> image(extent, 0);
    std::vector<std::string> order;
    assemble_image(
        entries, sizes, image.data(), extent,
        [&](const Entry& e, uint64_t n, uint8_t* out) {
            EXPECT_EQ(n, 3u);
            std::fill(out, out + *e.size, uint8_t{'c'});
        },
        [&](const Entry& e) { order.push_back(std::to_string(e.index)); });
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2"}));
    // Later entries overwrite earlier ones; 0xFF only where no entry put bytes.
    EXPECT_EQ(text(image), std::string("AAAAAAcccBBBcc") + std::string(6, '\xFF'));
    const Slice s = app_slice(entries[1], extent);
    EXPECT_EQ(s.from, 6u);
    EXPECT_EQ(s.size, 8u);
    // A partition past the image's end has fewer bytes, or none.
    EXPECT_EQ(app_slice(entry(0, "x", 18, 8, true), extent).size, 2u);
    EXPECT_EQ(app_slice(entry(0, "x", 30, 8, true), extent).size, 0u);
}

TEST(AssembleImage, TheExtentStopsAt4GiBWithTarviksLine) {
    const std::vector<Entry> entries = {entry(0, "fw.bin", FLASH_ADDRESS_SPACE - 4, 8, false)};
    EXPECT_EQ(image_extent(entries, {4}, FLASH_ADDRESS_SPACE), FLASH_ADDRESS_SPACE);
    try {
        image_extent(entries, {5}, FLASH_ADDRESS_SPACE);
        FAIL() << "no lib_error";
    } catch (const lib_error& e) {
        EXPECT_EQ(e.fault(), lib_fault::too_large);
        EXPECT_EQ(std::string(e.what()),
                  "the flash image would reach to byte 4294967297, past the 4 GiB (4294967296 "
                  "bytes) that the devices address and a package header describes");
    }
}

TEST(AssembleImage, AFirmwareThatChangedOrVanishedIsNamed) {
    test_support::TempDir dir;
    write(dir / "a.bin", "AAAA");
    std::vector<uint8_t> out(8);
    for (const auto& [file, measured, why] : {std::tuple<std::string, uint64_t, std::string>{
                                                  "a.bin", 5, "it changed size during the run"},
                                              {"gone.bin", 4, ""}}) {
        try {
            read_firmware(entry(0, dir / file, 0, 8, false), measured, out.data());
            FAIL() << "no lib_error for " << file;
        } catch (const lib_error& e) {
            EXPECT_EQ(e.fault(), lib_fault::unreadable);
            const std::string m = e.what();
            EXPECT_NE(m.find("cannot read the firmware \"" + dir / file + "\": "),
                      std::string::npos)
                << m;
            EXPECT_NE(m.find(why), std::string::npos) << m;
        }
    }
}

}  // namespace
}  // namespace flash_layout
