#include "platform/file_io.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string temp_path(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("platform_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

TEST(FileIo, WriteReplacingThenReadBackBinaryBytes) {
    std::string path = temp_path("bytes.bin");
    // CR, LF and Ctrl-Z would be altered by any text-mode stream.
    std::vector<uint8_t> data = {0x0D, 0x0A, 0x1A, 0x00, 0xFF, 0x0A};
    ASSERT_TRUE(platform::write_file_replacing(path, data.data(), data.size()));
    std::vector<uint8_t> back;
    ASSERT_TRUE(platform::read_file(path, &back));
    EXPECT_EQ(back, data);

    std::vector<uint8_t> shorter = {1, 2};
    ASSERT_TRUE(platform::write_file_replacing(path, shorter.data(), shorter.size()));
    ASSERT_TRUE(platform::read_file(path, &back));
    EXPECT_EQ(back, shorter);
    uint64_t size = 0;
    ASSERT_TRUE(platform::file_size(path, &size));
    EXPECT_EQ(size, 2u);

    // No temporary file is left beside the result.
    int entries = 0;
    for ([[maybe_unused]] auto& e :
         std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(platform::remove_file(path));
    EXPECT_FALSE(platform::file_exists(path));
    EXPECT_FALSE(platform::remove_file(path));
}

TEST(FileIo, MissingFileFails) {
    std::vector<uint8_t> out;
    EXPECT_FALSE(platform::read_file(temp_path("missing.bin"), &out));
    uint64_t size;
    EXPECT_FALSE(platform::file_size(temp_path("missing.bin"), &size));
    int64_t mtime;
    EXPECT_FALSE(platform::file_mtime(temp_path("missing.bin"), &mtime));
}

TEST(FileIo, WriteIntoMissingDirectoryFailsWithoutTrace) {
    std::string path = temp_path("no-such-dir/out.bin");
    uint8_t b = 1;
    EXPECT_FALSE(platform::write_file_replacing(path, &b, 1));
    EXPECT_FALSE(platform::write_file_direct(path, &b, 1));
}

}  // namespace
