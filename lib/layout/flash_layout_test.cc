/*
 * Checks the layout arithmetic, the file names and the name faults against tables of exact
 * expected results, with most cases set right at a limit and one step past it. Entries are built
 * in memory by entry() and numbered by indexed(); a test then overrides single fields to bring
 * about one fault. The expected numbers are largely written out rather than taken from the
 * library's constants, so a changed constant shows up as a failure. One test creates real files,
 * since identity cannot be checked by names alone.
 */
#include "lib/layout/flash_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/path.h"
#include "tests/support/temp_dir.h"

namespace flash_layout {
namespace {

// Gives an entry with every field set, so it is locatable, and with the firmware path made from
// the partition name: "app" gives "fw/app.bin". The index stays 0 until indexed() sets it.
Entry entry(const std::string& partition, uint64_t start, uint64_t size,
            const std::string& version = "1.0", bool block_crc = true) {
    Entry e;
    e.partition = partition;
    e.firmware = "fw/" + partition + ".bin";
    e.version = version;
    e.start = start;
    e.size = size;
    // The layout functions go by block_crc and do not read flash_name, so the two are set together
    // to agree.
    e.block_crc = block_crc;
    e.flash_name = block_crc ? FLASH_NAME_BLOCK_CRC : FLASH_NAME_PLAIN;
    return e;
}

// Numbers a copy of the list by position. The name checks look entries up by index, so a list with
// several entries must pass through here first.
std::vector<Entry> indexed(std::vector<Entry> entries) {
    for (size_t i = 0; i < entries.size(); ++i) entries[i].index = i;
    return entries;
}

TEST(BlockCrcSize, WholeBlocksOf34OverTheWholeRange) {
    struct Case {
        uint64_t n, size;
    };
    // The largest byte count whose form still fits in 64 bits: as many whole 34-byte blocks as
    // UINT64_MAX holds, at 32 data bytes each. One byte more needs another block, and the size
    // saturates.
    const uint64_t last_exact = UINT64_MAX / 34 * 32;
    // A block that is partly filled counts in full: 1000 bytes are 31 blocks and 8 bytes, so 32
    // blocks or 1088 bytes.
    for (const Case& c :
         std::vector<Case>{{0, 0},
                           {1, 34},
                           {32, 34},
                           {33, 68},
                           {1000, 1088},
                           {uint64_t{3} << 30, (uint64_t{3} << 30) / 32 * 34},
                           {(uint64_t{5} << 30) + 1, (uint64_t{5} << 30) / 32 * 34 + 34},
                           {last_exact, last_exact / 32 * 34},
                           {last_exact + 1, UINT64_MAX},
                           {UINT64_MAX, UINT64_MAX}}) {
        EXPECT_EQ(block_crc_size(c.n), c.size) << c.n;
    }
}

TEST(BlockCrcOffset, DataBytesToTheirPlaceInTheForm) {
    // Each full block before a byte moves it on by the two bytes of its CRC. Byte 95 has two
    // blocks before it and lies at 99; byte 1000 has 31 and lies at 1000 + 62 = 1062.
    for (auto [data, flash] : std::vector<std::pair<uint64_t, uint64_t>>{
             {0, 0},
             {31, 31},
             {32, 34},
             {33, 35},
             {95, 99},
             {1000, 1062},
             {(uint64_t{1} << 40) + 5, (uint64_t{1} << 40) / 32 * 34 + 5}}) {
        EXPECT_EQ(block_crc_offset(data), flash) << data;
    }
}

TEST(Overflow, BoundaryValues) {
    struct Case {
        std::string partition;
        uint64_t firmware, size;
        bool block_crc;
        // Empty when the firmware fits, so it also gives the expected value of Fit::fits.
        std::string message;
        int64_t free;
    };
    // The cases come in pairs, an exact fit and one byte too few. 1000 bytes need 1088 and the
    // header 102, so 1190 is enough, while 1189 leaves a room of 1087. A 33rd byte opens a second
    // block, which is why the shortfall jumps to 34.
    for (const Case& c : std::vector<Case>{
             {"app", 1000, 1190, true, "", 0},
             {"app", 1000, 1189, true, "[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!",
              -1},
             {"boot", 1000, 1096, false, "", 0},
             {"boot", 1001, 1096, false, "[Error]: partition [boot] overflow, 1001 > 1000!", -1},
             {"app", 1, 136, true, "", 0},
             {"app", 1, 135, true, "[Error]: partition [app] overflow, 1 ==> 34 > 33!", -1},
             {"app", 32, 136, true, "", 0},
             {"app", 33, 136, true, "[Error]: partition [app] overflow, 33 ==> 68 > 34!", -34},
             {"app", 33, 170, true, "", 0},
             // A partition smaller than its header shows a negative room instead of wrapping.
             {"app", 0, 50, true, "[Error]: partition [app] overflow, 0 ==> 0 > -52!", -52},
             {"boot", 0, 95, false, "[Error]: partition [boot] overflow, 0 > -1!", -1},
             {"boot", 10, 90, false, "[Error]: partition [boot] overflow, 10 > -6!", -16},
             {"boot", 0, 96, false, "", 0},
             // Sizes beyond 32 bits keep their value.
             {"big", uint64_t{3} << 30, (uint64_t{4} << 30), false, "", (int64_t{1} << 30) - 96},
             {"big", (uint64_t{4} << 30) + 1, (uint64_t{4} << 30) + 96, false,
              "[Error]: partition [big] overflow, 4294967297 > 4294967296!", -1},
         }) {
        SCOPED_TRACE(c.partition + " " + std::to_string(c.firmware) + " in " +
                     std::to_string(c.size));
        Fit f = fit(c.firmware, c.size, c.block_crc);
        EXPECT_EQ(f.fits, c.message.empty());
        EXPECT_EQ(overflow_line(c.partition, c.firmware, f, c.block_crc), c.message);
        EXPECT_EQ(f.free, c.free);
        // The cast is exact because the sizes in the table lie far below 2^63.
        EXPECT_EQ(f.room(), static_cast<int64_t>(c.size) - (c.block_crc ? 102 : 96));
    }
}

TEST(ImageSize, HighestStartAddressPlusItsSize) {
    // The highest entry stands in the middle of the list, so taking the first or the last would
    // fail: 1114112 + 65536 = 1179648.
    EXPECT_EQ(image_size(indexed({entry("boot", 0, 65536), entry("data", 1114112, 65536),
                                  entry("app", 65536, 1048576)})),
              1179648u);
    // Of two entries at the highest address the first counts.
    EXPECT_EQ(image_size(indexed({entry("a", 4096, 100), entry("b", 4096, 9000)})), 4196u);
    // Out of order entries, and an image beyond 4 GiB, do not wrap.
    EXPECT_EQ(image_size(indexed({entry("hi", uint64_t{1} << 32, 4096), entry("lo", 0, 4096)})),
              (uint64_t{1} << 32) + 4096);
    EXPECT_EQ(image_size({}), std::nullopt);
    // Only 10 bytes are left above this start address, so adding 100 would pass 64 bits.
    EXPECT_EQ(image_size(indexed({entry("x", ~uint64_t{0} - 10, 100)})), std::nullopt);
    // A plain partition's bytes end with its firmware, a block-CRC one's with the partition.
    EXPECT_EQ(content_end(entry("p", 4096, 8192, "", false), 100), 4196u);
    EXPECT_EQ(content_end(entry("c", 4096, 8192), 100), 12288u);
}

TEST(ImageName, FromTheLastAppEntryWithAVersion) {
    EXPECT_EQ(image_name(indexed({entry("boot", 0, 4096)})), "all.bin");
    EXPECT_EQ(image_name(indexed({entry("boot", 0, 4096), entry("app", 4096, 4096, "1.0.2")})),
              "all_1.0.2.bin");
    // The "boot" entry's version "9" must not count, and of the two "app" entries the later one
    // wins.
    EXPECT_EQ(image_name(indexed({entry("app", 0, 4096, "1.0"), entry("boot", 4096, 4096, "9"),
                                  entry("app", 8192, 4096, "2.0")})),
              "all_2.0.bin");
}

TEST(Names, ApplicationImageFromTheFirmwaresBaseName) {
    struct Case {
        std::string firmware, image;
    };
    // "a/b.c/fw" shows that a dot in a directory is no extension. "..bin" keeps its whole name
    // because nothing but a dot stands before its last dot, while ".a.b" has a letter there and
    // loses ".b".
    for (const Case& c : std::vector<Case>{
             {"out/fw.bin", "fw_uart_1.0.2.bin"},
             {"fw.bin", "fw_uart_1.0.2.bin"},
             {"a/b.c/fw", "fw_uart_1.0.2.bin"},
             {"out/fw.tar.bin", "fw.tar_uart_1.0.2.bin"},
             {"out/.bin", ".bin_uart_1.0.2.bin"},
             {"..bin", "..bin_uart_1.0.2.bin"},
             {"...", "..._uart_1.0.2.bin"},
             {".a.b", ".a_uart_1.0.2.bin"},
             {"fw.", "fw_uart_1.0.2.bin"},
             {"fw/app.image", "app_uart_1.0.2.bin"},
         }) {
        EXPECT_EQ(app_image_name(c.firmware, "1.0.2"), c.image) << c.firmware;
    }
    // Elsewhere a backslash is an ordinary character of a file name, and these results would not
    // hold.
    if (platform::is_path_separator('\\')) {  // Windows: backslashes and drives too
        EXPECT_EQ(app_image_name("C:fw.bin", "1"), "fw_uart_1.bin");
        EXPECT_EQ(app_image_name("out\\fw.bin", "1"), "fw_uart_1.bin");
    }
}

TEST(Names, IntermediatesFollowTheStem) {
    std::string why;
    // "abcd" has exactly four characters and gives an empty stem, which is a result and not a
    // failure. In the last path the four characters take 1 + 2 + 2 + 2 = 7 of its 10 bytes,
    // leaving "fw/".
    for (auto [firmware, stem] : std::vector<std::pair<std::string, std::string>>{
             {"fw/app.bin", "fw/app"},
             {"fw/app.img", "fw/app"},
             {"fw/app.image", "fw/app.i"},
             {"abcd", ""},
             {"fw/\xC3\xA4pp\xC3\xBC.bin", "fw/\xC3\xA4pp\xC3\xBC"},
             {"fw/a\xC3\xA4\xC3\xB6\xC3\xBC", "fw/"},
         }) {
        EXPECT_EQ(firmware_stem(firmware, &why), stem) << firmware;
    }
    IntermediateFiles f = intermediate_files("fw/app");
    EXPECT_EQ(f.in_deletion_order(),
              (std::vector<std::string>{"fw/app_crc.bin", "fw/app.zox", "fw/app_hdr.bin",
                                        "fw/app_hdr_crc.bin", "fw/app.out", "fw/app_hdr.out"}));
    // The first two are too short; the others have a separator among their last four characters.
    for (std::string bad : {"", "a.b", "fw/a", "fw/ab/", "x/.."}) {
        EXPECT_EQ(firmware_stem(bad, &why), std::nullopt) << bad;
        EXPECT_FALSE(why.empty());
    }
}

// The topics of the faults output_name_faults finds, in order.
std::vector<std::string> topics(const std::vector<Entry>& entries,
                                const std::string& config = "config.json") {
    std::vector<std::string> out;
    for (const NameFault& f : output_name_faults(entries, config)) out.push_back(f.topic);
    return out;
}

// Each case compares the full list of topics, so an extra fault or a different order fails as well
// as a lacking one.
TEST(OutputNames, EveryFaultKnownBeforeWriting) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> topics;
    };
    Entry own_intermediate = entry("rf", 0, 4096);
    // The stem is "fw/app", so encrypt's ".out" file would have the firmware's own name.
    own_intermediate.firmware = "fw/app.out";
    Entry no_stem = entry("rf", 0, 4096);
    no_stem.firmware = "a.b";
    Entry long_stem = entry("rf", 0, 4096);
    long_stem.firmware = "fw/" + std::string(244, 'x') + ".bin";  // _hdr_crc.bin: 256 bytes
    Entry shorter_stem = long_stem;
    // One byte shorter, the longest name is 243 + 12 = 255 bytes, just within the limit.
    shorter_stem.firmware = "fw/" + std::string(243, 'x') + ".bin";
    Entry is_image = entry("boot", 0, 4096, "1", false);
    // Without an "app" entry the flash image is called "all.bin", the same as this firmware.
    is_image.firmware = "all.bin";
    Entry is_intermediate = entry("data", 8192, 4096, "1", false);
    // The plain kind has no intermediates of its own; the clash is with those of the "app" entry
    // it is listed with.
    is_intermediate.firmware = "fw/app_crc.bin";
    // The version "../1.0" goes into both the flash image's and the application image's name,
    // hence two faults from one entry.
    const std::vector<Case> cases = {
        {"a good layout", {entry("boot", 0, 4096, "1", false), entry("app", 4096, 4096)}, {}},
        {"empty partition name", {entry("", 0, 4096)}, {"partition"}},
        {"empty version", {entry("app", 0, 4096, "")}, {"version"}},
        {"an empty version where none is used", {entry("boot", 0, 4096, "", false)}, {}},
        {"a firmware that is its own intermediate file", {own_intermediate}, {"firmware"}},
        {"no stem", {no_stem}, {"firmware"}},
        {"two block-CRC partitions of one name",
         {entry("app", 0, 4096), entry("app", 4096, 4096)},
         {"partition"}},
        {"a plain and a block-CRC partition of one name",
         {entry("app", 0, 4096, "1", false), entry("app", 4096, 4096)},
         {}},
        {"versions that leave the working directory",
         {entry("app", 0, 4096, "../1.0")},
         {"output", "output"}},
        // No file is named by the partition, so its name may hold a separator.
        {"a partition name with a directory separator", {entry("x/y", 0, 4096)}, {}},
        {"an intermediate name too long for a file system", {long_stem}, {"output"}},
        {"the longest intermediate name that fits", {shorter_stem}, {}},
        {"a firmware that is the flash image", {is_image}, {"output"}},
        {"a firmware that another firmware's packing deletes",
         {entry("app", 0, 4096), is_intermediate},
         {"output"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(topics(indexed(c.entries)), c.topics) << c.what;
    }
}

TEST(OutputNames, TheConfigurationAndFirmwareAreProtectedByIdentity) {
    namespace fs = std::filesystem;
    // Locals are destroyed in reverse order, so `here` goes before the directory it was given.
    test_support::TempDir dir;
    test_support::WorkingDirectory here(dir.path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // checks ask for its identity.
    std::ofstream("boot.bin") << "firmware";
    std::vector<Entry> entries = indexed({entry("boot", 0, 4096, "1", false)});
    entries[0].firmware = "boot.bin";
    // Named as the flash image, the configuration would be overwritten: by name, and by
    // identity under another spelling.
    std::vector<NameFault> faults = output_name_faults(entries, "all.bin");
    // all.bin does not exist yet, so this match is by name. The assertion ends the test before an
    // empty list could be indexed.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_NE(faults[0].message.find("the configuration file"), std::string::npos);
    std::ofstream("all.bin") << "{}";
    EXPECT_EQ(output_name_faults(entries, "./all.bin").size(), 1u);
    // A hard link to a firmware under an output's name.
    fs::remove("all.bin");
    // Makes all.bin a second name of boot.bin. The old all.bin had to be removed first, as
    // creating a link fails when its name is taken.
    fs::create_hard_link("boot.bin", "all.bin");
    std::vector<NameFault> linked = output_name_faults(entries, "config.json");
    ASSERT_EQ(linked.size(), 1u);
    EXPECT_NE(linked[0].message.find("firmware file of partition \"boot\""), std::string::npos)
        << linked[0].message;
}

TEST(Text, QuotedValuesEscapeControlCharacters) {
    EXPECT_EQ(platform::quoted("app"), "\"app\"");
    // The explicit length keeps the NUL in the string; without it the text would end at
    // "notes.json".
    EXPECT_EQ(platform::quoted(std::string("notes.json\0", 11)), "\"notes.json\\u0000\"");
    EXPECT_EQ(platform::quoted("C:\\a b\x1b[2J\x7f"), "\"C:\\a b\\u001b[2J\\u007f\"");
    Entry e = entry("app", 0, 4096);
    e.index = 3;
    EXPECT_EQ(e.label(), "section[3] (partition \"app\")");
    EXPECT_EQ(e.where(), "partition \"app\" (fw/app.bin)");
}

TEST(FittingPartitionSize, TheFirmwareAndItsHeaderRoundedUpToASector) {
    struct Case {
        uint64_t n;
        bool block_crc;
        uint64_t size;
    };
    const uint64_t top = UINT64_MAX / 4096 * 4096;
    for (const Case& c : std::vector<Case>{
             {0, true, 4096},  // the header alone still takes a sector
             {0, false, 4096},
             {3744, true, 4096},   // 117 blocks: 3978 + 102 = 4080
             {3745, true, 8192},   // 118 blocks: 4012 + 102 = 4114
             {4000, false, 4096},  // 4000 + 96 = 4096 exactly
             {4001, false, 8192},
             {20000, true, 24576},  // 21250 + 102
             {UINT64_MAX, true, top},
             {UINT64_MAX, false, top},
         }) {
        const uint64_t size = fitting_partition_size(c.n, c.block_crc);
        EXPECT_EQ(size, c.size) << c.n << (c.block_crc ? " block-CRC" : " plain");
        // At this size the result is capped at `top`, which is too small for the firmware, so the
        // checks below do not apply.
        if (c.n == UINT64_MAX)
            continue;
        // The size fits, and one sector less does not.
        EXPECT_TRUE(fit(c.n, size, c.block_crc).fits) << c.n;
        // For a result of 4096 this tries a partition of 0 bytes, whose negative room holds not
        // even an empty firmware.
        EXPECT_FALSE(fit(c.n, size - FLASH_SECTOR, c.block_crc).fits) << c.n;
    }
}

}  // namespace
}  // namespace flash_layout
