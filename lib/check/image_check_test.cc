#include "lib/check/image_check.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/block_crc/block_crc.h"
#include "lib/check/test_fixtures.h"

namespace sorva_core {
namespace {

using testing::Bytes;
using testing::Files;
using testing::layout_of;
using testing::make_image;
using testing::source_of;

// boot: plain, 0x0-0x2000, 3000 bytes of firmware.
// app: block-CRC, 0x2000-0x4000, 1000 bytes: blocks at 0x2000-0x2440, header at 0x3F9A.
// data: block-CRC, 0x5000-0x6000 after a gap, 33 bytes: two blocks, the second mostly filler.
const char kConfig[] = R"({"magic": "SORV", "version": "1", "count": 3, "section": [
    {"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "8K",
     "flash_name": "sorva_onchip"},
    {"partition": "app", "firmware": "app.bin", "version": "1.0.2", "start_addr": "0x2000",
     "size": "8K"},
    {"partition": "data", "firmware": "data.bin", "version": "7", "start_addr": "0x5000",
     "size": "4K"}]})";

// 1000 bytes fill 31 blocks and 8 bytes of another, and 33 bytes fill one block and 1 byte of
// another, so both block-CRC files end in a partly filled block. 3000 bytes leave boot an unused
// part up to 0x2000.
const Files kFiles = {{"boot.bin", testing::noise(3000, 1)},
                      {"app.bin", testing::noise(1000, 2)},
                      {"data.bin", testing::noise(33, 3)}};

ImageReport check(const Layout& l, const Bytes& image, const Files& files = kFiles,
                  bool keep = false) {
    return check_image(l, image.data(), image.size(), source_of(files), keep);
}

TEST(ImageCheck, AnImageAsTarvikWritesItHolds) {
    Layout l = layout_of(kConfig);
    Bytes image = make_image(l, kFiles);
    ASSERT_EQ(image.size(), 0x6000u);
    // Firmware is asked for here; without `keep` the comparison in the loop would meet empty
    // vectors.
    ImageReport r = check(l, image, kFiles, true);
    EXPECT_EQ(r.exit_status(), EXIT_OK);
    ASSERT_EQ(r.partitions.size(), 3u);
    for (const PartitionCheck& pc : r.partitions) {
        EXPECT_EQ(pc.outcome, Outcome::ok) << pc.message;
        EXPECT_EQ(pc.firmware, kFiles.at(*pc.entry.firmware));
        EXPECT_STREQ(comparison_name(pc.firmware_file), "same");
    }
    EXPECT_TRUE(r.partitions[1].has_header);
    EXPECT_EQ(r.partitions[1].header.size_raw, 1000u);
    // Without the firmware files a block-CRC partition is still vouched for by its header.
    Files only_boot = {{"boot.bin", kFiles.at("boot.bin")}};
    // boot.bin stays, since a plain partition without its file makes the whole report unreadable.
    ImageReport header_only = check(l, image, only_boot);
    EXPECT_EQ(header_only.exit_status(), EXIT_OK);
    EXPECT_STREQ(comparison_name(header_only.partitions[1].firmware_file), "missing");
}

// One row of the damage table. `change` is applied after the image was built, so altering a file
// makes it disagree with the image.
struct Damage {
    const char* what;
    std::function<void(Bytes&, Files&)> change;
    int status;
    size_t partition;   // the line that reports it; 3 for the gaps, 4 for the length
    const char* words;  // part of its message
    uint64_t offset;
};

TEST(ImageCheck, DamageIsFoundAndPlaced) {
    // Flipping one bit guarantees a different byte whatever the noise holds, and turns 0xFF into
    // 0xEF.
    auto flip = [](size_t at) { return [at](Bytes& b, Files&) { b[at] ^= 0x10; }; };
    // A block is 32 data bytes and 2 CRC bytes, so block n starts at 34 * n. A fault in a block is
    // placed at the block's start: the flip at app + 177 is reported at app + 170. A difference
    // from the file is placed at the byte itself, so firmware byte 999 is at app + 31 * 34 + 7 =
    // 0x2425. The size field, 84 bytes into the header, is byte 20 of header block 2, which makes
    // hdr + 88.
    const uint64_t app = 0x2000, hdr = 0x4000 - 102;
    const std::vector<Damage> table = {
        {"a data block of app", flip(app + 34 * 5 + 7), EXIT_FAILED, 1, "block 5 at", app + 170},
        {"the CRC of a data block", flip(app + 34 * 9 + 33), EXIT_FAILED, 1, "CRC-16", app + 306},
        {"a header block", flip(hdr + 34 + 3), EXIT_FAILED, 1, "header block 1", hdr + 34},
        {"the filler of the last block", flip(0x5000 + 34 + 5), EXIT_FAILED, 2, "block 1",
         0x5000 + 34},
        {"the 0xff before the header", flip(app + 2000), EXIT_FAILED, 1,
         "between the firmware and the header", app + 2000},
        {"the unused part of a plain partition", flip(5000), EXIT_FAILED, 0, "unused part", 5000},
        {"a byte of a plain partition", flip(17), EXIT_FAILED, 0, "differs", 17},
        {"a gap", flip(0x4800), EXIT_FAILED, 3, "between the partitions", 0x4800},
        {"truncated", [](Bytes& b, Files&) { b.resize(0x5800); }, EXIT_UNREADABLE, 2, "truncated",
         0x5800},
        // A longer image is a read-back of the whole flash: its tail must be blank.
        {"longer, the tail not blank",
         [](Bytes& b, Files&) {
             // The tail starts at 0x6000 with two blank bytes, so the fault is at the third,
             // 0x6002.
             b.insert(b.end(), {0xFF, 0xFF, 0x00, 0xFF});
         },
         EXIT_FAILED, 4, "after the image's end", 0x6002},
        {"a changed firmware file", [](Bytes&, Files& f) { f["app.bin"][999] ^= 1; }, EXIT_FAILED,
         1, "differs from the firmware file \"app.bin\" at its byte 999",
         app + 999 / 32 * 34 + 999 % 32},
        {"a longer firmware file", [](Bytes&, Files& f) { f["app.bin"].push_back(0); }, EXIT_FAILED,
         1, "the firmware file \"app.bin\" has 1001", hdr + 84 / 32 * 34 + 84 % 32},
        {"a missing plain firmware", [](Bytes&, Files& f) { f.erase("boot.bin"); }, EXIT_UNREADABLE,
         0, "does not exist", 0},
    };
    Layout l = layout_of(kConfig);
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        Files files = kFiles;
        Bytes image = make_image(l, files);
        d.change(image, files);
        ImageReport r = check(l, image, files, true);
        EXPECT_EQ(r.exit_status(), d.status);
        std::string message;
        std::optional<uint64_t> offset;
        Outcome o = Outcome::ok;
        if (d.partition < 3) {
            const PartitionCheck& pc = r.partitions[d.partition];
            message = pc.message;
            offset = pc.offset;
            o = pc.outcome;
            // Firmware was asked for, but a partition at fault must not hand it out.
            EXPECT_TRUE(pc.firmware.empty());
        } else {
            const Check& c = d.partition == 3 ? r.gaps : r.length;
            message = c.message;
            offset = c.offset;
            o = c.outcome;
        }
        EXPECT_NE(o, Outcome::ok);
        EXPECT_NE(message.find(d.words), std::string::npos) << message;
        EXPECT_EQ(offset, d.offset) << message;
        // Only the damaged line reports a fault.
        for (size_t i = 0; i < r.partitions.size(); ++i) {
            // For the gaps (3) and the length (4) no index matches, so all three partitions must
            // be OK.
            if (i != d.partition) {
                EXPECT_EQ(r.partitions[i].outcome, Outcome::ok) << i;
            }
        }
    }
}

TEST(ImageCheck, TheHeaderMustDescribeThisPartition) {
    Layout built = layout_of(kConfig);
    Bytes image = make_image(built, kFiles);
    struct Case {
        const char* from;
        const char* to;
        const char* words;
    };
    const Case cases[] = {
        {"\"1.0.2\"", "\"1.0.3\"", "header version"},
        {"\"partition\": \"app\"", "\"partition\": \"apq\"", "header name"},
    };
    for (const Case& c : cases) {
        // The image stays as built and only the configuration is edited, so the stored header no
        // longer matches the name or version asked for.
        std::string text = kConfig;
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        ImageReport r = check(layout_of(text), image);
        EXPECT_EQ(r.exit_status(), EXIT_FAILED);
        EXPECT_NE(r.partitions[1].message.find(c.words), std::string::npos)
            << r.partitions[1].message;
    }
}

TEST(ImageCheck, AHeaderWithValidBlocksButWrongFields) {
    // Rewrite the header's blocks with their CRCs made to fit, so the header's own checks
    // must find the fault.
    Layout l = layout_of(kConfig);
    const size_t hdr = 0x4000 - 102;
    struct Case {
        size_t field;
        const char* words;
    };
    const Case cases[] = {{0, "magic"}, {4, "info_crc32"}, {80, "info_crc32"}};
    for (const Case& c : cases) {
        Bytes image = make_image(l, kFiles);
        // Header offsets are split into 32-byte blocks: field 80 is byte 16 of block 2, at hdr +
        // 84.
        size_t at = hdr + c.field / 32 * 34 + c.field % 32;
        image[at] ^= 1;
        size_t block = hdr + c.field / 32 * 34;
        // The CRC covers the 32 data bytes and is stored high byte first. Without this step the
        // block check would report the damage before the header's fields were judged.
        uint16_t crc = crcFast(&image[block], 32);
        image[block + 32] = static_cast<uint8_t>(crc >> 8);
        image[block + 33] = static_cast<uint8_t>(crc);
        ImageReport r = check(l, image);
        EXPECT_EQ(r.exit_status(), EXIT_FAILED);
        EXPECT_NE(r.partitions[1].message.find(c.words), std::string::npos)
            << r.partitions[1].message;
    }
}

TEST(ImageCheck, ALaterEntryThatOverwritesAnEarlierOne) {
    const char config[] = R"({"magic": 1, "version": 1, "count": 2, "section": [
        {"partition": "app", "firmware": "app.bin", "version": "1", "start_addr": "0x0",
         "size": "8K"},
        {"partition": "boot", "firmware": "boot.bin", "start_addr": "0x1000", "size": "8K",
         "flash_name": "sorva_onchip"}]})";
    // boot's 3000 bytes take 0x1000-0x1BB8, inside app's 0x0-0x2000, so app is at fault from
    // 0x1000. The bytes from 0x1BB8 to 0x2000 lie in boot's unused part but count as app's
    // content, so they cannot fail boot.
    Layout l = layout_of(config);
    Bytes image = make_image(l, kFiles);
    ImageReport r = check(l, image);
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_NE(r.partitions[0].message.find("overwritten by section[1]"), std::string::npos)
        << r.partitions[0].message;
    EXPECT_EQ(r.partitions[0].offset, 0x1000u);
    EXPECT_EQ(r.partitions[1].outcome, Outcome::ok) << r.partitions[1].message;
}

TEST(ImageCheck, AConfigurationThatPlacesNothingIsUnreadable) {
    Layout l = layout_of(R"({"magic": 1, "version": 1, "count": 1, "section": [
        {"partition": "a", "firmware": "a.bin", "start_addr": "0x0", "size": "8Q"}]})");
    // The size "8Q" keeps the partition from being placed, so the run stops before the image is
    // read, and the problems list must say something.
    ImageReport r = check(l, Bytes(100, 0xFF));
    EXPECT_EQ(r.exit_status(), EXIT_UNREADABLE);
    EXPECT_FALSE(r.problems.empty());
}

TEST(ImageCheck, ArbitraryImagesNeverCrash) {
    Layout l = layout_of(kConfig);
    Bytes good = make_image(l, kFiles);
    for (uint32_t seed = 0; seed < 100; ++seed) {
        Bytes image = good;
        Bytes noise = testing::noise(64, seed);
        size_t at = (seed * 977u) % image.size();
        for (size_t i = 0; i < noise.size() && at + i < image.size(); ++i) image[at + i] = noise[i];
        // Seed 0 removes nothing, so there the noise alone must be found. For seeds 1 to 99, 61 *
        // seed is never a multiple of 300, so 1 to 299 bytes are cut off and the image is too
        // short as well.
        image.resize(image.size() - seed * 61 % 300);
        ImageReport r = check(l, image);
        EXPECT_NE(r.exit_status(), EXIT_OK);
    }
}

TEST(ImageCheck, StrictWantsEveryFirmwareFileAndNoWarning) {
    Layout l = layout_of(kConfig);
    Bytes image = make_image(l, kFiles);
    Files only_boot = {{"boot.bin", kFiles.at("boot.bin")}};
    ImageReport lenient = check(l, image, only_boot);
    EXPECT_EQ(lenient.exit_status(), EXIT_OK);
    // boot.bin is present, so only the two block-CRC partitions may fail for want of a file.
    ImageReport strict =
        check_image(l, image.data(), image.size(), source_of(only_boot), false, true);
    EXPECT_EQ(strict.exit_status(), EXIT_FAILED);
    EXPECT_EQ(strict.partitions[1].fault, Fault::firmware_file_missing);
    EXPECT_EQ(strict.partitions[2].fault, Fault::firmware_file_missing);
    EXPECT_EQ(strict.partitions[0].outcome, Outcome::ok);
    // A warning of the configuration fails only a strict check.
    std::string text = kConfig;
    const std::string size = "\"size\": \"8K\"";
    // The first match is boot's size. The extra key leaves every partition where it was, so the
    // image built from the first layout still fits.
    text.replace(text.find(size), size.size(), size + ", \"sise\": 1");
    Layout warned = layout_of(text);
    ASSERT_EQ(warned.problems.size(), 1u);
    EXPECT_EQ(check(warned, image).exit_status(), EXIT_OK);
    EXPECT_EQ(check_image(warned, image.data(), image.size(), source_of(kFiles), false, true)
                  .exit_status(),
              EXIT_FAILED);
}

}  // namespace
}  // namespace sorva_core
