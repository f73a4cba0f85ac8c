#include "lib/check/plan.h"

#include <random>

#include <gtest/gtest.h>

#include "lib/block_crc/block_crc.h"
#include "lib/check/test_fixtures.h"

namespace sorva_core {
namespace {

using testing::Bytes;
using testing::Files;
using testing::layout_of;
using testing::source_of;

// The count stays 2 whatever number of entries is passed; tests with a single entry still expect a
// plan without errors.
std::string wrap(const std::string& entries) {
    return R"({"magic": "SORV", "version": "1", "count": 2, "section": [)" + entries + "]}";
}

// Leaving out flash_name makes this a block-CRC partition, with 102 bytes reserved. The arguments
// go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string crc_entry(const std::string& name, const std::string& start, const std::string& size,
                      const std::string& fw = "app.bin") {
    return R"({"partition": ")" + name + R"(", "firmware": ")" + fw +
           R"(", "version": "1.0", "start_addr": ")" + start + R"(", "size": ")" + size + "\"}";
}

// The flash name given here makes the partition a plain one, with 96 bytes reserved and no version
// needed.
std::string plain_entry(const std::string& name, const std::string& start, const std::string& size,
                        const std::string& fw = "boot.bin") {
    return R"({"partition": ")" + name + R"(", "firmware": ")" + fw + R"(", "start_addr": ")" +
           start + R"(", "size": ")" + size + R"(", "flash_name": "sorva_onchip"})";
}

// The layout and the source are temporaries that live until make_plan returns; the report is a
// value of its own and can be kept.
PlanReport plan(const std::string& entries, const Files& files) {
    return make_plan(layout_of(wrap(entries)), source_of(files));
}

// Keeps list order and repeats, so comparing the result with a vector also proves that no further
// problem of that severity was reported, and in which order they came.
std::vector<std::string> topics(const PlanReport& r, Severity s) {
    std::vector<std::string> out;
    for (const Problem& p : r.problems) {
        if (p.severity == s)
            out.push_back(p.topic);
    }
    return out;
}

// The result refers into `r`, so the report must be a named variable that outlives it. Without an
// error an empty Problem is returned, and the caller's expectation fails instead of the test
// crashing.
const Problem& first_error(const PlanReport& r) {
    for (const Problem& p : r.problems) {
        if (p.severity == Severity::error)
            return p;
    }
    static const Problem none;
    return none;
}

// 1000 bytes take 32 blocks, or 1088 bytes, in block-CRC form, and they fit an 8K partition in
// either form.
const Files kFiles = {{"app.bin", testing::noise(1000, 1)}, {"boot.bin", testing::noise(1000, 2)}};

TEST(Plan, TheMapOfAGoodLayout) {
    // The second partition starts at 0x2000, exactly where the first ends, so the empty problem
    // list also shows that touching partitions do not count as overlapping.
    PlanReport r =
        plan(plain_entry("boot", "0x0", "8K") + "," + crc_entry("app", "0x2000", "8K"), kFiles);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.exit_status(), EXIT_OK);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(*r.rows[0].room, 8192 - 96);
    EXPECT_EQ(*r.rows[0].free, 8192 - 96 - 1000);
    EXPECT_FALSE(r.rows[0].block_crc_size.has_value());
    EXPECT_EQ(*r.rows[1].end, 0x4000u);
    EXPECT_EQ(*r.rows[1].room, 8192 - 102);
    EXPECT_EQ(*r.rows[1].block_crc_size, 1088u);
    EXPECT_EQ(*r.rows[1].free, 8192 - 102 - 1088);
    EXPECT_EQ(r.image_size, 0x4000u);
    EXPECT_EQ(r.image_name, "all_1.0.bin");
    EXPECT_EQ(r.app_images, std::vector<std::string>{"app_uart_1.0.bin"});
}

TEST(Plan, OverflowAtTheExactBoundaries) {
    // 1000 bytes take 1088 in block-CRC form: a partition of 1190 holds them, 1189 does not.
    EXPECT_EQ(plan(crc_entry("app", "0x0", "1190"), kFiles).exit_status(), EXIT_OK);
    // 1189 - 102 leaves a room of 1087 for the 1088 bytes needed, which are the numbers in the
    // quoted line.
    PlanReport over = plan(crc_entry("app", "0x0", "1189"), kFiles);
    EXPECT_EQ(over.exit_status(), EXIT_FAILED);
    ASSERT_EQ(topics(over, Severity::error), std::vector<std::string>{"overflow"});
    EXPECT_NE(
        first_error(over).message.find("[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!"),
        std::string::npos)
        << first_error(over).message;
    EXPECT_EQ(*over.rows[0].free, -1);
    // Plain: 1000 bytes fit 1096, 1001 do not.
    EXPECT_EQ(plan(plain_entry("boot", "0x0", "1096"), kFiles).exit_status(), EXIT_OK);
    Files bigger = {{"boot.bin", Bytes(1001, 1)}};
    PlanReport plain = plan(plain_entry("boot", "0x0", "1096"), bigger);
    ASSERT_EQ(topics(plain, Severity::error), std::vector<std::string>{"overflow"});
    EXPECT_NE(first_error(plain).message.find("[Error]: partition [boot] overflow, 1001 > 1000!"),
              std::string::npos);
    // A partition smaller than its header overflows with any firmware, even an empty one.
    Files empty = {{"boot.bin", Bytes{}}};
    // The room is 90 - 96 = -6, so the comparison has to be signed for 0 bytes to count as too
    // many.
    PlanReport tiny = plan(plain_entry("boot", "0x0", "90"), empty);
    ASSERT_EQ(topics(tiny, Severity::error), std::vector<std::string>{"overflow"});
    EXPECT_NE(first_error(tiny).message.find("0 > -6!"), std::string::npos);
}

TEST(Plan, FirmwareProblemsTarvikStopsAt) {
    // 64 data bytes make two full blocks of 34, hence 68.
    Bytes crc_form(68);
    Bytes fw = testing::noise(64, 5);
    block_crc_encode(fw.data(), fw.size(), crc_form.data());
    struct Case {
        const char* what;
        Files files;
        std::string topic;
    };
    // 33 bytes is the longest firmware that is still too short for the CRC test, which reads 34.
    const std::vector<Case> cases = {
        {"missing", {}, "firmware"},
        {"already in block-CRC form", {{"app.bin", crc_form}}, "block_crc"},
        {"shorter than 34 bytes", {{"app.bin", Bytes(33, 0)}}, "firmware"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlanReport r = plan(crc_entry("app", "0x0", "8K"), c.files);
        EXPECT_EQ(r.exit_status(), EXIT_FAILED);
        // Comparing the whole list shows that each case gives exactly one error: a missing file is
        // not also reported as too short, and the block-CRC one does not overflow.
        EXPECT_EQ(topics(r, Severity::error), std::vector<std::string>{c.topic});
    }
    // A plain partition may hold anything, block-CRC form included.
    EXPECT_EQ(plan(plain_entry("boot", "0x0", "8K"), {{"boot.bin", crc_form}}).exit_status(),
              EXIT_OK);
}

TEST(Plan, ConfigurationProblemsAreTarvikFailures) {
    PlanReport r = plan(R"({"partition": "x", "firmware": "app.bin", "version": "1",
                            "start_addr": "0x0", "size": "8K", "flash_name": "spi"})",
                        kFiles);
    // With a flash name that is not known the size checks are skipped, so the flash name stays the
    // only error.
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_EQ(topics(r, Severity::error), std::vector<std::string>{"flash_name"});
    EXPECT_EQ(plan("", kFiles).exit_status(), EXIT_FAILED);  // an empty section
    PlanReport empty_version = plan(R"({"partition": "app", "firmware": "app.bin", "version": "",
                                        "start_addr": "0x0", "size": "8K"})",
                                    kFiles);
    EXPECT_EQ(topics(empty_version, Severity::error), std::vector<std::string>{"version"});
}

TEST(Plan, WhatTarvikDoesNotTestButAUserWantsToKnow) {
    // boot covers 0x100-0x2100, so both its start and its end are unaligned. It shares
    // 0x2000-0x2100 with the first app, which shares 0x3000-0x4000 with the second; boot and the
    // second app lie apart, which makes two overlaps.
    PlanReport r =
        plan(plain_entry("boot", "0x100", "8K") + "," + crc_entry("app", "0x2000", "8K") + "," +
                 crc_entry("app", "0x3000", "8K"),
             kFiles);
    std::vector<std::string> warnings = topics(r, Severity::warning);
    // The order is that of run(): the rows' own warnings come first, then the overlapping pairs,
    // then the count of apps.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"alignment", "alignment", "overlap", "overlap", "app"}));
    // Two block-CRC partitions of one name: tarvik refuses them, since the devices' update
    // code finds a partition by its name.
    EXPECT_EQ(topics(r, Severity::error), std::vector<std::string>{"partition"});
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_EQ(r.app_images.size(), 2u);
}

TEST(Plan, OutputNamesTarvikRefuses) {
    // The version becomes part of both the flash image's name and the application image's name, so
    // one slash gives two errors.
    PlanReport r = plan(R"({"partition": "app", "firmware": "app.bin", "version": "1/2",
                            "start_addr": "0x0", "size": "8K"})",
                        kFiles);
    EXPECT_EQ(r.exit_status(), EXIT_FAILED);
    EXPECT_EQ(topics(r, Severity::error), (std::vector<std::string>{"output", "output"}));
    Files files = {{"all.bin", testing::noise(100, 1)}};
    // Without an app entry there is no version in the image name, which is then all.bin, the very
    // file the entry reads its firmware from.
    PlanReport clash = plan(plain_entry("boot", "0x0", "8K", "all.bin"), files);
    EXPECT_EQ(topics(clash, Severity::error), std::vector<std::string>{"output"});
}

TEST(Plan, StrictCountsWarningsAsFailures) {
    struct Case {
        const char* what;
        std::string entries;
        Fault warning;
    };
    // Each case must warn without causing an error, or the lenient half below would fail. That is
    // why the second app is a plain partition: two block-CRC partitions of one name would be an
    // error. The long name has 26 bytes, ten more than the header keeps.
    const std::vector<Case> cases = {
        {"unaligned", plain_entry("boot", "0x100", "8K"), Fault::unaligned},
        {"an unknown key",
         R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "8K",
             "flash_name": "sorva_onchip", "sise": "8K"})",
         Fault::unknown_key},
        {"overlapping", plain_entry("boot", "0x0", "8K") + "," + crc_entry("app", "0x1000", "8K"),
         Fault::overlap},
        {"two apps",
         crc_entry("app", "0x0", "8K") + "," +
             R"({"partition": "app", "firmware": "boot.bin", "version": "2", "start_addr": "0x2000",
                 "size": "8K", "flash_name": "sorva_onchip"})",
         Fault::several_apps},
        {"a name longer than the header keeps",
         crc_entry("a_very_long_partition_name", "0x0", "8K"), Fault::name_cut},
        {"an ELF firmware", crc_entry("app", "0x0", "8K", "app.elf"), Fault::firmware_elf},
    };
    Files files = kFiles;
    Bytes elf = testing::noise(1000, 9);
    // These four bytes are the magic number that opens an ELF file; the noise after them keeps the
    // firmware long enough for the other checks.
    elf[0] = 0x7F;
    elf[1] = 'E';
    elf[2] = 'L';
    elf[3] = 'F';
    files["app.elf"] = elf;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Layout l = layout_of(wrap(c.entries));
        PlanReport lenient = make_plan(l, source_of(files));
        EXPECT_EQ(lenient.exit_status(), EXIT_OK);
        EXPECT_FALSE(lenient.tarvik_fails());
        bool found = false;
        // Only the presence of the expected fault is tested, as a case may bring further warnings:
        // the unaligned one warns of its start and its end.
        for (const Problem& p : lenient.problems) found = found || p.fault == c.warning;
        EXPECT_TRUE(found);
        PlanReport strict = make_plan(l, source_of(files), true);
        EXPECT_EQ(strict.exit_status(), EXIT_FAILED);
        // Strictness turns the exit status but must not claim that tarvik itself would refuse the
        // configuration.
        EXPECT_FALSE(strict.tarvik_fails());
        EXPECT_GE(strict.warnings(), 1u);
    }
    // Without a warning strict changes nothing.
    EXPECT_EQ(make_plan(layout_of(wrap(crc_entry("app", "0x0", "8K"))), source_of(kFiles), true)
                  .exit_status(),
              EXIT_OK);
}

TEST(Plan, AnOverflowSaysWhichSizeWouldFit) {
    // 9000 bytes take 9588 in block-CRC form, 9690 with the header: 12 KiB would fit.
    Files files = {{"app.bin", testing::noise(9000, 1)}};
    // 9588 bytes do not fit the room of 8192 - 102 = 8090. The size suggested is 9690 rounded up
    // to the next 4 KiB, which is 12288.
    PlanReport r = plan(crc_entry("app", "0x0", "8K"), files);
    ASSERT_EQ(topics(r, Severity::error), std::vector<std::string>{"overflow"});
    EXPECT_EQ(first_error(r).fault, Fault::overflow);
    EXPECT_NE(first_error(r).message.find("a size of 12288 bytes (12 KiB), \"12K\", would fit"),
              std::string::npos)
        << first_error(r).message;
}

TEST(Plan, WhenNoFirmwareExistsTheHintSaysWherePathsAreLookedFor) {
    const std::string two =
        crc_entry("app", "0x0", "8K") + "," + plain_entry("boot", "0x2000", "8K");
    // Read directly, so that the layout's file lies in a directory: the hint is expected to name
    // "conf".
    Layout l = read_layout(nlohmann::json::parse(wrap(two)), "conf/config.json");
    PlanReport none = make_plan(l, source_of({}));
    ASSERT_EQ(none.hints.size(), 1u);
    EXPECT_NE(none.hints[0].find("none of the 2 configured firmware files exists: firmware paths "
                                 "are taken relative to the working directory"),
              std::string::npos)
        << none.hints[0];
    EXPECT_NE(none.hints[0].find("relative to \"conf\", run from there"), std::string::npos)
        << none.hints[0];
    // One firmware found: the paths are right, the others are just missing.
    EXPECT_TRUE(make_plan(l, source_of({{"boot.bin", Bytes(100, 1)}})).hints.empty());
}

// The overlaps are counted without visiting every pair and only the first are listed: the
// list and the count must be those of the walk over every pair.
TEST(Plan, OverlapsListedAndCountedAsEveryPairWouldGiveThem) {
    // A fixed seed makes each run draw the same partitions, and SCOPED_TRACE names the round that
    // fails.
    std::mt19937 random(20);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Up to 24 entries give up to 24 * 23 / 2 = 276 pairs, so rounds can fall on either side
        // of the listing limit.
        const int n = 1 + static_cast<int>(random() % 24);
        std::string entries;
        struct Span {
            uint64_t start, size;
        };
        std::vector<Span> spans;
        for (int i = 0; i < n; ++i) {
            // Few addresses, so that equal starts, touching ends and empty entries occur.
            const uint64_t start = (random() % 12) * 0x1000, size = (random() % 5) * 0x1000;
            spans.push_back({start, size});
            // An entry built from these values stays under 120 characters, so nothing is cut off.
            // Longer names or paths would need a larger buffer, as snprintf shortens the text
            // without an error.
            char text[200];
            std::snprintf(text, sizeof text, "%s%s", i ? "," : "",
                          plain_entry(
                              "p" + std::to_string(i),
                              "0x" +
                                  [&] {
                                      char h[32];
                                      std::snprintf(h, sizeof h, "%llx",
                                                    static_cast<unsigned long long>(start));
                                      return std::string(h);
                                  }(),
                              std::to_string(size))
                              .c_str());
            entries += text;
        }
        std::vector<std::string> expected;
        uint64_t pairs = 0;
        // The later entry drives the outer loop and the earlier one the inner, which is the order
        // in which pair_checks lists the pairs.
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < j; ++i) {
                const Span& a = spans[i];
                const Span& b = spans[j];
                // The ends are exclusive, so spans that touch do not overlap, and empty spans are
                // left out, as in pair_checks.
                if (a.size > 0 && b.size > 0 && a.start < b.start + b.size &&
                    b.start < a.start + a.size) {
                    ++pairs;
                    // One more than the limit is kept, because that many are listed in full when
                    // there are exactly that many pairs.
                    if (expected.size() < WARNINGS_LISTED + 1) {
                        expected.push_back("section[" + std::to_string(i) + "] (partition \"p" +
                                           std::to_string(i) + "\") and section[" +
                                           std::to_string(j) + "]");
                    }
                }
            }
        }
        // A count stands for two pairs or more; a single one more is listed.
        if (pairs > WARNINGS_LISTED + 1)
            expected.resize(WARNINGS_LISTED);
        PlanReport r = plan(entries, kFiles);
        // The plan holds problems on other topics too, such as the overflow of a partition of size
        // 0, so the overlaps are picked out first.
        std::vector<const Problem*> overlaps;
        for (const Problem& p : r.problems) {
            if (p.topic == "overlap")
                overlaps.push_back(&p);
        }
        // 11 pairs give 11 lines, 12 give ten lines and one that counts the other two. Being an
        // ASSERT, it ends the test before the loop below can look for lines that do not match.
        ASSERT_EQ(overlaps.size(), expected.size() + (pairs > WARNINGS_LISTED + 1 ? 1 : 0));
        uint64_t counted = 0;
        for (size_t k = 0; k < overlaps.size(); ++k) {
            counted += overlaps[k]->count;
            if (k < expected.size()) {
                EXPECT_NE(overlaps[k]->message.find(expected[k]), std::string::npos)
                    << overlaps[k]->message << " / " << expected[k];
            } else {
                EXPECT_NE(overlaps[k]->message.find(std::to_string(pairs - WARNINGS_LISTED) +
                                                    " more pairs of overlapping partitions"),
                          std::string::npos)
                    << overlaps[k]->message;
            }
        }
        // A listed line counts as one and the summary as the pairs it stands for, so the sum must
        // be the number found by the plain walk.
        EXPECT_EQ(counted, pairs);
    }
}

TEST(Plan, RepeatedWarningsAreListedTenTimesAndCounted) {
    // 25 partitions not aligned to 4 KiB, each warned of twice (start and end).
    std::string entries;
    for (int i = 0; i < 25; ++i) {
        // The starts are 0x10001, 0x20001 and so on, written in decimal; 100 bytes further on the
        // end is unaligned too. The room is only 100 - 96 = 4 bytes, so each entry also overflows,
        // but those are errors and stay out of the counts of warnings.
        entries += (i ? "," : "") + plain_entry("p" + std::to_string(i),
                                                std::to_string(0x10000 * (i + 1) + 1), "100");
    }
    PlanReport r = plan(entries, kFiles);
    size_t listed = 0;
    const Problem* summary = nullptr;
    for (const Problem& p : r.problems) {
        if (p.topic != "alignment")
            continue;
        // A count above one marks the summary line, since a listed warning stands for itself
        // alone.
        if (p.count == 1) {
            ++listed;
            EXPECT_EQ(summary, nullptr) << "the count comes after the listed ones";
        } else {
            summary = &p;
        }
    }
    EXPECT_EQ(listed, WARNINGS_LISTED);
    ASSERT_NE(summary, nullptr);
    // 25 partitions with two warnings each make 50, less the ten listed.
    EXPECT_EQ(summary->count, 40u);
    EXPECT_EQ(summary->severity, Severity::warning);
    EXPECT_EQ(summary->fault, Fault::unaligned);
    EXPECT_NE(summary->message.find("40 more warnings of this kind (alignment) are not listed"),
              std::string::npos)
        << summary->message;
    // Every warning still counts, for --strict and the JSON "warnings".
    EXPECT_EQ(r.warnings(), 50u);
    // Ten of a kind are all listed, with no count.
    PlanReport ten =
        plan(plain_entry("a", "1", "100") + "," + plain_entry("b", "0x10001", "100") + "," +
                 plain_entry("c", "0x20001", "100") + "," + plain_entry("d", "0x30001", "100") +
                 "," + plain_entry("e", "0x40001", "100"),
             kFiles);
    EXPECT_EQ(ten.warnings(), 10u);
    for (const Problem& p : ten.problems) EXPECT_EQ(p.count, 1u) << p.message;
}

}  // namespace
}  // namespace sorva_core
