#include "lib/check/inspect.h"

#include <gtest/gtest.h>

#include "lib/check/test_fixtures.h"

namespace sorva_core {
namespace {

using testing::Bytes;
using testing::Files;
using testing::layout_of;

// app_image() relies on two facts here: app starts at 0x1000 and is the last partition. Its 8K
// make the partition file 0x2000 bytes long, the figure the offsets below are worked out from.
const char kConfig[] = R"({"magic": 1, "version": 1, "count": 2, "section": [
    {"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "4K",
     "flash_name": "sorva_onchip"},
    {"partition": "app", "firmware": "app.bin", "version": "2.1", "start_addr": "0x1000",
     "size": "8K"}]})";
// The two seeds differ, so comparing with app.bin also shows that the right partition was read.
const Files kFiles = {{"boot.bin", testing::noise(900, 1)}, {"app.bin", testing::noise(3000, 2)}};

// Passes no key and no expectations, since a block-CRC partition is checked without them.
PackageReport inspect(const Bytes& b, bool keep = false) {
    PackageOptions o;
    o.keep_firmware = keep;
    return inspect_file(b.data(), b.size(), o);
}

// The application image tarvik writes: the partition's bytes out of the flash image.
Bytes app_image() {
    Bytes image = testing::make_image(layout_of(kConfig), kFiles);
    // Cuts from the start of app to the end of the image, which is right only while app stays
    // last.
    return Bytes(image.begin() + 0x1000, image.end());
}

TEST(Inspect, APartitionFileIsCheckedWhole) {
    PackageReport r = inspect(app_image(), true);
    EXPECT_EQ(r.kind, FileKind::block_crc_partition);
    EXPECT_EQ(r.exit_status(), EXIT_OK) << r.checks[0].message;
    // The header's block-CRC form fills the last 102 bytes.
    EXPECT_EQ(r.header_offset, 0x2000u - 102);
    EXPECT_TRUE(r.firmware_verified);
    EXPECT_EQ(r.firmware, kFiles.at("app.bin"));
    EXPECT_STREQ(r.header.version, "2.1");

    Bytes damaged = app_image();
    // Flips one bit in the third byte of block 7, counted from 0. The byte is at 240, but the
    // report must name the block's start, 34 * 7 = 238, because a CRC covers the block as a whole.
    damaged[34 * 7 + 2] ^= 1;
    PackageReport d = inspect(damaged, true);
    EXPECT_EQ(d.kind, FileKind::block_crc_partition);
    EXPECT_EQ(d.exit_status(), EXIT_FAILED);
    EXPECT_EQ(d.checks[0].fault, Fault::block_crc);
    EXPECT_EQ(d.checks[0].offset, 34u * 7);
    // Keeping was asked for, yet firmware that failed its checks is not handed out.
    EXPECT_TRUE(d.firmware.empty());

    PackageOptions o;
    // The name fits and the version does not (the file says 2.1). The checks stand in the order
    // partition, name, version, which is why the fault is looked for at index 2.
    ASSERT_EQ(parse_expectations("name=app,version=2.2", &o.expect), "");
    Bytes good = app_image();
    PackageReport x = inspect_file(good.data(), good.size(), o);
    EXPECT_EQ(x.exit_status(), EXIT_FAILED);
    EXPECT_EQ(x.checks[2].fault, Fault::expectation);
    // The version field's place in the header's block-CRC form at the end of the file.
    EXPECT_EQ(x.checks[2].offset, 0x2000u - 102 + 28);
}

TEST(Inspect, WhatIsNeitherGetsAHint) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* hint;
    };
    // The whole image, so boot comes first and app starts at 0x1000 instead of the file's first
    // byte.
    Bytes flash = testing::make_image(layout_of(kConfig), kFiles);
    // The two leading spaces exercise the skipping of white space. The 200 trailing ones take the
    // file past 102 bytes, so it is refused by the look at its end and not for being short.
    std::string json = "  {\"magic\": 1}\n" + std::string(200, ' ');
    std::string elf =
        "\x7f"
        "ELF" +
        std::string(300, '\0');
    // A partition's header in the middle of a file: 3000 bytes of the partition go to 1000, its
    // last 102 to 4000, and 0xff fills the rest up to 5000. The end then shows no header, and only
    // the search through all the bytes finds one.
    Bytes middle(5000, 0xFF);
    Bytes part = app_image();
    std::copy(part.begin(), part.begin() + 3000, middle.begin() + 1000);
    std::copy(part.end() - 102, part.end(), middle.begin() + 1000 + 3000);
    // "zoxtool scan FILE" occurs in two of the hints, so the case with a header inside looks for
    // wording that only one of them has.
    const Case cases[] = {
        // A flash image whose last partition is block-CRC ends like a partition file.
        {"a flash image", flash, "zoxtool scan FILE"},
        {"JSON", Bytes(json.begin(), json.end()), "zoxtool plan FILE"},
        {"ELF", Bytes(elf.begin(), elf.end()), "objcopy -O binary"},
        {"a header inside", middle, "it holds partitions in block-CRC form"},
        {"noise", testing::noise(5000, 3), "zoxtool scan FILE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PackageReport r = inspect(c.bytes);
        EXPECT_EQ(r.kind, FileKind::unknown);
        EXPECT_EQ(r.exit_status(), EXIT_UNREADABLE);
        // A hard stop, since checks[0] is read next.
        ASSERT_EQ(r.checks.size(), 1u);
        EXPECT_EQ(r.checks[0].fault, Fault::not_recognised);
        EXPECT_NE(r.checks[0].message.find("not a package or block-CRC partition"),
                  std::string::npos);
        EXPECT_NE(r.hint.find(c.hint), std::string::npos) << r.hint;
        // Holds for the flash image too, although its last partition's header was read on the way
        // to the refusal.
        EXPECT_FALSE(r.has_header);
    }
}

TEST(Inspect, PackagesAndTheirFirmwareForm) {
    Bytes pkg = testing::make_package(0x200, testing::text_like(3000));
    EXPECT_EQ(inspect(pkg).kind, FileKind::package);
    EXPECT_EQ(inspect(pkg).exit_status(), EXIT_OK);
    // Too short to be anything else: a truncated package, as before.
    PackageReport shortened = inspect(Bytes(pkg.begin(), pkg.begin() + 50));
    // 50 bytes still begin with the magic, so they are reported as a package without a full
    // header, not as an unknown file.
    EXPECT_EQ(shortened.kind, FileKind::package);
    EXPECT_EQ(shortened.checks[0].fault, Fault::no_header);
    // An ELF file packaged as it is: info sees it through the first QuickLZ block, without
    // a key only when nothing is encrypted.
    std::string elf =
        "\x7f"
        "ELF\x01\x01\x01" +
        std::string(5000, 'x');
    Bytes fw(elf.begin(), elf.end());
    // 0x002 is the encrypted one of the three. Without a key its firmware cannot be looked into,
    // so the first half of the loop expects no warning for it.
    for (uint32_t algo : {0x000u, 0x200u, 0x002u}) {
        SCOPED_TRACE(algo);
        PackageReport r = inspect(testing::make_package(algo, fw));
        bool warned = false;
        // Looks through all the checks, as the warning's place among them is not what matters
        // here.
        for (const Check& c : r.checks) warned = warned || c.fault == Fault::firmware_elf;
        EXPECT_EQ(warned, algo != 0x002u);
        EXPECT_EQ(r.exit_status(), EXIT_OK);  // a warning, not a failure
        // With the key and IV the firmware can be read in all three cases, so the warning is
        // expected each time, as the last check.
        PackageOptions v;
        v.verify = true;
        v.key = testing::kKey;
        v.iv = testing::kIv;
        Bytes p = testing::make_package(algo, fw);
        PackageReport verified = inspect_file(p.data(), p.size(), v);
        EXPECT_EQ(verified.checks.back().fault, Fault::firmware_elf);
    }
}

}  // namespace
}  // namespace sorva_core
