#include "lib/check/scan.h"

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

// boot: plain, 0x0-0x2000, 3000 bytes of firmware.
// app: block-CRC, 0x2000-0x6000, 5000 bytes: 157 blocks to 0x34DA, the header at 0x5F9A.
// A gap 0x6000-0x7000, then data: block-CRC, 0x7000-0x8000, 33 bytes, and right after it
// nvs: plain, 0x8000-0x9000, 700 bytes.
const char kConfig[] = R"({"magic": "SORV", "version": "1", "count": 4, "section": [
    {"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "8K",
     "flash_name": "sorva_onchip"},
    {"partition": "app", "firmware": "app.bin", "version": "1.0.2", "start_addr": "0x2000",
     "size": "16K"},
    {"partition": "data", "firmware": "data.bin", "version": "7", "start_addr": "0x7000",
     "size": "4K"},
    {"partition": "nvs", "firmware": "nvs.bin", "start_addr": "0x8000", "size": "4K",
     "flash_name": "sorva_onchip"}]})";

// Firmware whose first and last bytes are not 0xFF, so the plain partitions' data regions
// run exactly over them.
Bytes firmware(size_t n, uint32_t seed) {
    // n must be at least 1, since front() and back() need an element; with n = 1 the 0x22 wins.
    Bytes b = testing::noise(n, seed);
    b.front() = 0x11;
    b.back() = 0x22;
    return b;
}

// The keys must equal the "firmware" values in kConfig, because make_image looks them up with
// at(), which throws for a missing path. Different seeds give each partition its own bytes, so
// firmware taken from the wrong region would not compare equal. The 33 bytes of data.bin need two
// blocks, the second holding a single firmware byte.
const Files kFiles = {{"boot.bin", firmware(3000, 1)},
                      {"app.bin", firmware(5000, 2)},
                      {"data.bin", firmware(33, 3)},
                      {"nvs.bin", firmware(700, 4)}};

// The parts of a Region that every row of a table states; fault, offset and firmware are checked
// separately where they matter.
struct Want {
    RegionKind kind;
    uint64_t start, end;
    Outcome outcome;
};

std::vector<Want> regions_of(const ScanReport& r) {
    std::vector<Want> out;
    for (const Region& g : r.regions) out.push_back({g.kind, g.start, g.end, g.outcome});
    return out;
}

// Compares the regions in address order. The ASSERT leaves this helper when the counts differ, so
// the loop can index both lists with one i.
void expect_regions(const ScanReport& r, const std::vector<Want>& want) {
    std::vector<Want> got = regions_of(r);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("region " + std::to_string(i) + ": " + r.regions[i].message);
        // One side is made a std::string so that the text is compared and printed on failure; two
        // const char* would compare as pointers.
        EXPECT_EQ(region_kind_name(got[i].kind), std::string(region_kind_name(want[i].kind)));
        EXPECT_EQ(got[i].start, want[i].start);
        EXPECT_EQ(got[i].end, want[i].end);
        EXPECT_EQ(outcome_name(got[i].outcome), std::string(outcome_name(want[i].outcome)));
    }
}

// The partition region of app covers its blocks, the 0xFF after them and the header, so that 0xFF
// from 0x34DA to 0x5F9A must not appear as a blank region. The gap at 0x6000 lies outside any
// partition and does.
TEST(Scan, FindsEveryPartitionOfAnImageAsTarvikWritesIt) {
    Layout l = layout_of(kConfig);
    Bytes image = make_image(l, kFiles);
    ScanReport r = scan_dump(image.data(), image.size(), true);
    // The two plain partitions are skipped, which counts as ok in the exit status.
    EXPECT_EQ(r.exit_status(), EXIT_OK);
    expect_regions(r, {{RegionKind::data, 0, 3000, Outcome::skipped},
                       {RegionKind::blank, 3000, 0x2000, Outcome::ok},
                       {RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::ok},
                       {RegionKind::blank, 0x6000, 0x7000, Outcome::ok},
                       {RegionKind::block_crc_partition, 0x7000, 0x8000, Outcome::ok},
                       {RegionKind::data, 0x8000, 0x8000 + 700, Outcome::skipped},
                       {RegionKind::blank, 0x8000 + 700, 0x9000, Outcome::ok}});
    // The firmware comes back without CRCs or padding: 157 blocks hold 157 * 32 = 5024 data bytes,
    // of which size_raw keeps 5000.
    EXPECT_EQ(r.regions[2].firmware, kFiles.at("app.bin"));
    EXPECT_EQ(r.regions[4].firmware, kFiles.at("data.bin"));
    EXPECT_EQ(r.regions[0].firmware, kFiles.at("boot.bin"));
    EXPECT_STREQ(r.regions[2].header.name, "app");
}

// One change to a good image, and the regions scan must then report.
struct Damage {
    const char* what;
    // Alters a fresh copy of the good image in place, so rows do not affect each other.
    std::function<void(Bytes&)> change;
    std::vector<Want> want;
    // Fault::none marks a row in which no region may fail; its offset is then unused.
    Fault fault;      // of the damaged region
    uint64_t offset;  // where its fault lies
};

TEST(Scan, DamageKeepsTheRangesRight) {
    // Returns a change that writes n noise bytes at `from`. Both values are captured by copy,
    // because the returned function runs after this call has ended. The first and last bytes are
    // not 0xFF, so damage in blank flash has exact borders: 300 bytes at 0x6100 give a data region
    // up to 0x622C.
    auto overwrite = [](uint64_t from, uint64_t n) {
        return [from, n](Bytes& b) {
            Bytes noise = testing::noise(n, static_cast<uint32_t>(from));
            noise.front() = 0x33;
            noise.back() = 0x44;
            std::copy(noise.begin(), noise.end(), b.begin() + static_cast<ptrdiff_t>(from));
        };
    };
    // The 96-byte package header takes three blocks, 3 * 34 = 102 bytes, at the very end of the
    // partition.
    const uint64_t app_blocks_end = 0x2000 + 157 * 34, app_header = 0x6000 - 102;
    // Everything from the end of app onward. The row that damages the gap replaces the first
    // element and takes the others by index, so their order matters.
    const std::vector<Want> tail = {{RegionKind::blank, 0x6000, 0x7000, Outcome::ok},
                                    {RegionKind::block_crc_partition, 0x7000, 0x8000, Outcome::ok},
                                    {RegionKind::data, 0x8000, 0x8000 + 700, Outcome::skipped},
                                    {RegionKind::blank, 0x8000 + 700, 0x9000, Outcome::ok}};
    // Takes its list by value, so appending the tail leaves the caller's list unchanged.
    auto with_tail = [&](std::vector<Want> head) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Want> boot = {{RegionKind::data, 0, 3000, Outcome::skipped},
                                    {RegionKind::blank, 3000, 0x2000, Outcome::ok}};
    auto after_boot = [&](std::vector<Want> rest) {
        std::vector<Want> all = boot;
        all.insert(all.end(), rest.begin(), rest.end());
        return with_tail(all);
    };
    // A block fault is expected at the start of the block, not at the first changed byte: the
    // first row writes from byte 5 of block 50, yet its offset is 0x2000 + 34 * 50. A fault in the
    // 0xFF is expected at the changed byte itself.
    const std::vector<Damage> table = {
        {"blocks in the middle of the firmware", overwrite(0x2000 + 34 * 50 + 5, 200),
         after_boot({{RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::failed}}),
         Fault::block_crc, 0x2000 + 34 * 50},
        {"the first block", overwrite(0x2000 + 3, 20),
         after_boot({{RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::failed}}),
         Fault::block_crc, 0x2000},
        {"the 0xff between the firmware and the header", overwrite(app_blocks_end + 500, 64),
         after_boot({{RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::failed}}),
         Fault::not_blank, app_blocks_end + 500},
        // Both: the 0xFF no longer tells where the blocks end, and they no longer all hold.
        {"the 0xff and a block in the middle",
         [&](Bytes& b) {
             // Block 20 is hit at its bytes 3 to 12, so 156 of the 157 blocks still hold when
             // counted from 0x2000, which lets the start be found by counting valid blocks. The
             // lower fault, in block 20, is the one to report.
             overwrite(app_blocks_end + 500, 64)(b);
             overwrite(0x2000 + 34 * 20 + 3, 10)(b);
         },
         after_boot({{RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::failed}}),
         Fault::block_crc, 0x2000 + 34 * 20},
        {"a gap",
         overwrite(0x6100, 300),
         {boot[0],
          boot[1],
          {RegionKind::block_crc_partition, 0x2000, 0x6000, Outcome::ok},
          {RegionKind::blank, 0x6000, 0x6100, Outcome::ok},
          {RegionKind::data, 0x6100, 0x6100 + 300, Outcome::skipped},
          {RegionKind::blank, 0x6100 + 300, 0x7000, Outcome::ok},
          tail[1],
          tail[2],
          tail[3]},
         Fault::none,
         0},
        // Without its header the partition's blocks are still found, where they run.
        {"the header", overwrite(app_header + 10, 60),
         after_boot({{RegionKind::block_crc_data, 0x2000, app_blocks_end, Outcome::failed},
                     {RegionKind::blank, app_blocks_end, app_header, Outcome::ok},
                     {RegionKind::data, app_header, 0x6000, Outcome::skipped}}),
         Fault::header_missing, app_blocks_end},
    };
    Layout l = layout_of(kConfig);
    const Bytes good = make_image(l, kFiles);
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        Bytes image = good;
        d.change(image);
        ScanReport r = scan_dump(image.data(), image.size(), true);
        expect_regions(r, d.want);
        // A failed region must show in the exit status, while the row with noise in the gap stays
        // EXIT_OK because unverifiable data is only skipped.
        EXPECT_EQ(r.exit_status(), d.fault == Fault::none ? EXIT_OK : EXIT_FAILED);
        for (const Region& g : r.regions) {
            // expect_regions has already fixed which region fails, so the others need no fault
            // check.
            if (g.outcome != Outcome::failed)
                continue;
            EXPECT_STREQ(fault_code(g.fault), fault_code(d.fault)) << g.message;
            EXPECT_EQ(g.offset, d.offset) << g.message;
            // Even with keep_firmware set, a damaged partition must not hand out firmware.
            EXPECT_TRUE(g.firmware.empty());
        }
    }
}

// 64 bytes fill two blocks exactly, 68 bytes with no padding, so the trailing 0xFF belong to the
// firmware itself. With 0xFF in the final byte at 0x1043, counting 68 bytes back from the last
// other byte gives 0x0FFF at best, not 0x1000.
TEST(Scan, APartitionStartsWhereItsBlocksBegin) {
    // A firmware whose last block ends in 0xFF: its data bytes after byte 40 and the low
    // byte of its CRC-16. The last byte before the header that is not 0xFF then lies inside
    // the blocks, and the start must still come out exact.
    Bytes fw = firmware(64, 9);
    for (size_t i = 40; i < 64; ++i) fw[i] = 0xFF;
    // Tries values in two bytes ahead of the 0xFF run until the CRC's low byte is 0xFF. Sixteen
    // adjacent bits can produce any CRC-16 value, so the search ends.
    for (unsigned v = 0; (crcFast(&fw[32], 32) & 0xFF) != 0xFF; ++v) {
        fw[33] = static_cast<uint8_t>(v);
        fw[34] = static_cast<uint8_t>(v >> 8);
    }
    const Files files = {{"app.bin", fw}};
    Layout l = layout_of(R"({"magic": 1, "version": 1, "count": 1, "section": [
        {"partition": "app", "firmware": "app.bin", "version": "1", "start_addr": "0x1000",
         "size": "4K"}]})");
    Bytes image = make_image(l, files);
    ScanReport r = scan_dump(image.data(), image.size(), true);
    ASSERT_EQ(r.regions.size(), 2u);
    EXPECT_EQ(r.regions[1].kind, RegionKind::block_crc_partition);
    EXPECT_EQ(r.regions[1].start, 0x1000u) << r.regions[1].message;
    EXPECT_EQ(r.regions[1].outcome, Outcome::ok) << r.regions[1].message;
    EXPECT_EQ(r.regions[1].firmware, fw);
    // Asks the search directly, with nothing before the partition to limit it, so the start does
    // not depend on how scan_dump calls it.
    EXPECT_EQ(find_partition_start(image.data(), 0, 0x2000 - 102, 64), 0x1000u);
}

TEST(Scan, PackagesStoredAsTheyAreAreCheckedWithoutAKey) {
    Bytes plain = testing::make_package(0x200, testing::text_like(3000));
    Bytes encrypted = testing::make_package(0x202, testing::text_like(3000));
    // The 0xFF filling keeps the two packages apart; the second must start beyond the end of the
    // first.
    Bytes dump(0x3000, 0xFF);
    std::copy(plain.begin(), plain.end(), dump.begin() + 0x100);
    std::copy(encrypted.begin(), encrypted.end(), dump.begin() + 0x1800);
    ScanReport r = scan_dump(dump.data(), dump.size(), true);
    EXPECT_EQ(r.exit_status(), EXIT_OK);
    // These pointers refer into r.regions, so r must stay alive and unchanged while they are used.
    std::vector<const Region*> packages;
    for (const Region& g : r.regions) {
        if (g.kind == RegionKind::package)
            packages.push_back(&g);
    }
    ASSERT_EQ(packages.size(), 2u);
    EXPECT_EQ(packages[0]->start, 0x100u);
    EXPECT_EQ(packages[0]->end, 0x100 + plain.size());
    EXPECT_EQ(packages[0]->outcome, Outcome::ok);
    EXPECT_EQ(packages[0]->firmware, testing::text_like(3000));
    EXPECT_EQ(packages[1]->end, 0x1800 + encrypted.size());
    // Without a key the encrypted body cannot be verified, which is skipped rather than failed and
    // leaves the exit status ok.
    EXPECT_EQ(packages[1]->outcome, Outcome::skipped) << packages[1]->message;
    // A damaged one fails, with the place in the dump.
    dump[0x100 + 200] ^= 1;
    // Byte 200 lies past the 96-byte header, so the header still marks a package and only the
    // check of its body can fail.
    ScanReport damaged = scan_dump(dump.data(), dump.size(), false);
    EXPECT_EQ(damaged.exit_status(), EXIT_FAILED);
}

// Every third seed scans pure noise; the others scan the good image with a patch of noise and a
// shortened end.
TEST(Scan, RegionsCoverAnyBytesWithoutGaps) {
    Layout l = layout_of(kConfig);
    const Bytes good = make_image(l, kFiles);
    for (uint32_t seed = 0; seed < 60; ++seed) {
        Bytes dump = seed % 3 == 0 ? testing::noise(5000 + seed * 37, seed) : good;
        if (seed % 3 != 0) {
            Bytes noise = testing::noise(100 + seed * 13, seed);
            // The remainder keeps the patch inside the dump: seed 1 puts 113 bytes at 7919.
            const size_t at = (seed * 7919u) % (dump.size() - noise.size());
            std::copy(noise.begin(), noise.end(), dump.begin() + static_cast<ptrdiff_t>(at));
            // The remainder is taken before the subtraction, so at most 899 bytes go; seed 10
            // removes 1010 % 900 = 110.
            dump.resize(dump.size() - seed * 101 % 900);
        }
        ScanReport r = scan_dump(dump.data(), dump.size(), false);
        uint64_t at = 0;
        for (const Region& g : r.regions) {
            // Each region must start where the previous one ended and hold at least one byte; with
            // the check of the last end below, this rules out gaps and overlaps.
            EXPECT_EQ(g.start, at) << seed;
            EXPECT_LT(g.start, g.end) << seed;
            at = g.end;
        }
        EXPECT_EQ(at, dump.size()) << seed;
    }
    EXPECT_TRUE(scan_dump(nullptr, 0, false).regions.empty());
}

}  // namespace
}  // namespace sorva_core
