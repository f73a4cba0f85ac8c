// zoxtool scan and info on what tarvik really writes, with no configuration: every
// partition of the bundled example and of random layouts is found with its exact range,
// also when random bytes overwrite part of the image; the application image and the
// firmware in it are recognised on their own.
#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using test_support::exists;
using test_support::read_bytes;
using test_support::write_bytes;
using zoxtool_cli::Bytes;
using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::RunResult;

// One partition as a configuration gives it, and what scan must report for it.
struct Part {
    std::string name;
    bool block_crc;
    uint64_t start, size;
    Bytes firmware;
};

struct Expected {
    std::string kind;
    uint64_t start, end;
    std::string result;
};

// What scan reports for an image of `parts`, leaving out the blank regions: a block-CRC
// partition whole, a plain one as the data its firmware fills (its first and last bytes
// are never 0xFF, and 0xFF of at least 256 bytes follows it).
std::vector<Expected> expected(std::vector<Part> parts) {
    std::sort(parts.begin(), parts.end(),
              [](const Part& a, const Part& b) { return a.start < b.start; });
    std::vector<Expected> out;
    for (const Part& p : parts) {
        if (p.block_crc) {
            out.push_back({"block_crc_partition", p.start, p.start + p.size, "ok"});
        } else {
            out.push_back({"data", p.start, p.start + p.firmware.size(), "skipped"});
        }
    }
    return out;
}

class ZoxtoolScan : public zoxtool_cli::ZoxtoolTest {
  protected:
    // Writes the firmware and the configuration of `parts` and runs tarvik; the image name.
    std::string build(const std::vector<Part>& parts) {
        std::string entries;
        for (const Part& p : parts) {
            write_bytes(dir_ / (p.name + ".bin"), p.firmware);
            if (!entries.empty())
                entries += ",";
            entries += R"({"partition": ")" + p.name + R"(", "firmware": ")" + p.name +
                       R"(.bin", "version": "1.)" + std::to_string(p.start % 7) +
                       R"(", "start_addr": ")" + hex(p.start) + R"(", "size": ")" +
                       std::to_string(p.size) + "\"" +
                       (p.block_crc ? "" : R"(, "flash_name": "sorva_onchip")") + "}";
        }
        config(entries);
        RunResult t = tarvik({"config.json"});
        EXPECT_EQ(t.status, 0) << t.out << t.err << entries;
        for (const auto& name : test_support::list_dir(dir_.path())) {
            if (name.rfind("all", 0) == 0)
                return name;
        }
        return "";
    }

    static std::string hex(uint64_t v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(v));
        return buf;
    }

    // Scans `file`; checks that the regions cover it in order, that all but `want` are
    // blank, and that `want` are the others, exactly.
    json scan(const std::string& file, const std::vector<Expected>& want, int status) {
        RunResult r = zox({"scan", file, "--json"});
        EXPECT_EQ(r.status, status) << r.out << r.err;
        json doc = json::parse(r.out);
        uint64_t at = 0;
        std::vector<Expected> got;
        for (const json& g : doc["regions"]) {
            EXPECT_EQ(g["start"], at) << g;
            at = g["end"];
            if (g["kind"] != "blank")
                got.push_back({g["kind"], g["start"], g["end"], g["result"]});
        }
        EXPECT_EQ(at, doc["file_size"]);
        EXPECT_EQ(got.size(), want.size()) << r.out;
        for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
            SCOPED_TRACE("region " + std::to_string(i));
            EXPECT_EQ(got[i].kind, want[i].kind);
            EXPECT_EQ(got[i].start, want[i].start);
            EXPECT_EQ(got[i].end, want[i].end);
            EXPECT_EQ(got[i].result, want[i].result);
        }
        return doc;
    }
};

// Firmware of `n` bytes whose first and last bytes are not 0xFF.
Bytes firmware(size_t n, uint32_t seed) {
    Bytes b = test_support::random_bytes(n, seed);
    b.front() = 0x5A;
    b.back() = 0xA5;
    return b;
}

// A random layout: 2 to 5 partitions in address order, block-CRC or plain, sizes in whole
// sectors or not, gaps or none, the firmware leaving room for 0xFF after it.
std::vector<Part> random_layout(uint32_t seed) {
    std::mt19937 gen(seed);
    auto pick = [&gen](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(gen);
    };
    std::vector<Part> parts;
    uint64_t at = pick(0, 1) * 0x1000;
    const size_t count = pick(2, 5);
    for (size_t i = 0; i < count; ++i) {
        Part p;
        p.name = i == 0 ? "app" : "part" + std::to_string(i);
        p.block_crc = i == 0 || pick(0, 1) == 1;
        p.size = pick(0, 2) == 0 ? pick(1, 16) * 0x1000 : pick(2000, 40000);
        p.start = at;
        const uint64_t room = p.size - (p.block_crc ? 102 : 96) - 300;
        const uint64_t most = p.block_crc ? room / 34 * 32 : room;
        p.firmware = firmware(pick(40, std::max<uint64_t>(41, most)), seed * 10 + i);
        parts.push_back(std::move(p));
        at += parts.back().size + (pick(0, 2) == 0 ? pick(1, 3) * 0x1000 : 0);
    }
    return parts;
}

TEST_F(ZoxtoolScan, FindsEveryPartitionOfRandomLayouts) {
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::vector<Part> parts = random_layout(seed);
        std::string image = build(parts);
        ASSERT_FALSE(image.empty());
        json doc = scan(image, expected(parts), 0);
        // The firmware of each block-CRC partition is told by name, size and hash.
        for (const json& g : doc["regions"]) {
            if (g["kind"] != "block_crc_partition")
                continue;
            auto p = std::find_if(parts.begin(), parts.end(),
                                  [&](const Part& q) { return q.start == g["start"]; });
            ASSERT_NE(p, parts.end());
            EXPECT_EQ(g["header"]["name"], p->name);
            EXPECT_EQ(g["firmware_size"], p->firmware.size());
        }
        for (const auto& name : test_support::list_dir(dir_.path())) {
            if (name.rfind("all", 0) == 0 || contains(name, "_uart_"))
                std::filesystem::remove(dir_ / name);
        }
    }
}

TEST_F(ZoxtoolScan, OverwrittenRegionsKeepTheRangesRight) {
    std::vector<Part> parts = {
        {"boot", false, 0x0, 0x4000, firmware(5000, 1)},
        {"app", true, 0x4000, 0x10000, firmware(30000, 2)},
        {"data", true, 0x16000, 0x2000, firmware(700, 3)},
    };
    const std::string image = build(parts);
    const Bytes good = read_bytes(dir_ / image);
    const uint64_t app_blocks_end = 0x4000 + (30000 + 31) / 32 * 34;
    struct Case {
        const char* what;
        uint64_t at, n;
        std::vector<Expected> want;
        int status;
        const char* fault;  // of the damaged region, "" for none
    };
    const std::vector<Case> cases = {
        {"inside the application's blocks",
         0x4000 + 34 * 200 + 7,
         500,
         {{"data", 0, 5000, "skipped"},
          {"block_crc_partition", 0x4000, 0x14000, "failed"},
          {"block_crc_partition", 0x16000, 0x18000, "ok"}},
         1,
         "block_crc"},
        {"the 0xff after the application's firmware",
         app_blocks_end + 1000,
         400,
         {{"data", 0, 5000, "skipped"},
          {"block_crc_partition", 0x4000, 0x14000, "failed"},
          {"block_crc_partition", 0x16000, 0x18000, "ok"}},
         1,
         "not_blank"},
        {"the gap",
         0x14800,
         1000,
         {{"data", 0, 5000, "skipped"},
          {"block_crc_partition", 0x4000, 0x14000, "ok"},
          {"data", 0x14800, 0x14800 + 1000, "skipped"},
          {"block_crc_partition", 0x16000, 0x18000, "ok"}},
         0,
         ""},
        {"the boot loader's free room",
         0x3000,
         200,
         {{"data", 0, 5000, "skipped"},
          {"data", 0x3000, 0x3000 + 200, "skipped"},
          {"block_crc_partition", 0x4000, 0x14000, "ok"},
          {"block_crc_partition", 0x16000, 0x18000, "ok"}},
         0,
         ""},
        {"the data partition's header",
         0x18000 - 60,
         40,
         {{"data", 0, 5000, "skipped"},
          {"block_crc_partition", 0x4000, 0x14000, "ok"},
          {"block_crc_data", 0x16000, 0x16000 + 22 * 34, "failed"},
          {"data", 0x18000 - 102, 0x18000, "skipped"}},
         1,
         "header_missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = good;
        Bytes noise = test_support::random_bytes(c.n, static_cast<uint32_t>(c.at));
        noise.front() = 0x11;
        noise.back() = 0x22;
        std::copy(noise.begin(), noise.end(), damaged.begin() + static_cast<ptrdiff_t>(c.at));
        write_bytes(dir_ / "dump.bin", damaged);
        json doc = scan("dump.bin", c.want, c.status);
        for (const json& g : doc["regions"]) {
            if (g["result"] == "failed") {
                EXPECT_EQ(g["fault"], c.fault) << g;
            }
        }
    }
}

TEST_F(ZoxtoolScan, TheBundledExample) {
    const std::string example = test_support::tool_dir() + "/../examples";
    if (!exists(example + "/fw/app.bin"))
        GTEST_SKIP() << "the example's firmware is not built";
    std::filesystem::copy(example + "/config.json", dir_ / "config.json");
    std::filesystem::copy(example + "/fw", dir_ / "fw", std::filesystem::copy_options::recursive);
    ASSERT_EQ(tarvik({"config.json"}).status, 0);
    const Bytes boot = read_bytes(dir_ / "fw/boot.bin"), data = read_bytes(dir_ / "fw/data.bin");
    json doc = scan("all_1.0.0.bin",
                    {{"data", 0, boot.size(), "skipped"},
                     {"block_crc_partition", 0x10000, 0xE0000, "ok"},
                     {"data", 0xE0000, 0xE0000 + data.size(), "skipped"}},
                    0);
    // --unpack writes the firmware found, and the data regions' bytes.
    RunResult u = zox({"scan", "all_1.0.0.bin", "--unpack", "out"});
    ASSERT_EQ(u.status, 0) << u.out;
    EXPECT_EQ(read_bytes(dir_ / "out/app.bin"), read_bytes(dir_ / "fw/app.bin"));
    EXPECT_EQ(read_bytes(dir_ / "out/data-0x00000000.bin"), boot);
    EXPECT_EQ(read_bytes(dir_ / "out/data-0x000e0000.bin"), data);
    // The application image alone is a block-CRC partition that info and verify take.
    for (const char* command : {"info", "verify"}) {
        RunResult r = zox({command, "app_uart_1.0.0.bin", "--json"});
        EXPECT_EQ(r.status, 0) << r.out;
        json i = json::parse(r.out);
        EXPECT_EQ(i["kind"], "block_crc_partition");
        EXPECT_EQ(i["firmware"]["size"], read_bytes(dir_ / "fw/app.bin").size());
        EXPECT_EQ(i["header"]["name"], "app");
    }
    RunResult un = zox({"unpack", "app_uart_1.0.0.bin", "-o", "app-again.bin"});
    ASSERT_EQ(un.status, 0) << un.out;
    EXPECT_EQ(read_bytes(dir_ / "app-again.bin"), read_bytes(dir_ / "fw/app.bin"));
    // The flash image is none of the two: info points at scan.
    RunResult f = zox({"info", "all_1.0.0.bin"});
    EXPECT_EQ(f.status, 3);
    EXPECT_TRUE(contains(f.out, "not a package or block-CRC partition")) << f.out;
    EXPECT_TRUE(contains(f.out, "hint:")) << f.out;
    EXPECT_TRUE(contains(f.out, "zoxtool scan FILE")) << f.out;
}

TEST_F(ZoxtoolScan, SeveralDumpsAndWhatScanRefuses) {
    std::vector<Part> parts = {{"app", true, 0x0, 0x4000, firmware(3000, 1)}};
    const std::string image = build(parts);
    write_bytes(dir_ / "blank.bin", Bytes(8192, 0xFF));
    RunResult r = zox({"scan", image, "blank.bin", "missing.bin", "--json"});
    EXPECT_EQ(r.status, 3) << r.out;
    json doc = json::parse(r.out);
    ASSERT_EQ(doc["files"].size(), 3u);
    EXPECT_EQ(doc["files"][0]["result"], "ok");
    EXPECT_EQ(doc["files"][1]["regions"].size(), 1u);
    EXPECT_EQ(doc["files"][1]["regions"][0]["kind"], "blank");
    EXPECT_EQ(doc["files"][2]["fault"], "no_such_file");
    RunResult q = zox({"scan", image, "blank.bin", "--quiet"});
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 2) << q.out;
    EXPECT_TRUE(contains(q.out, image + ": result: OK: 1 block-CRC partition")) << q.out;
    RunResult two = zox({"scan", image, "blank.bin", "--unpack", "out"});
    EXPECT_EQ(two.status, 2);
    EXPECT_TRUE(contains(two.err, "--unpack takes the firmware of one dump")) << two.err;
}

}  // namespace
