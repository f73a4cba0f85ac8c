// zoxtool plan exists to predict what tarvik does. Random configurations, good and bad in
// every way tarvik knows, go through both programs: the plan's verdict must be tarvik's
// exit status, and for a run that succeeds its image size and names must be what tarvik
// printed and wrote.
#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/block_crc/block_crc.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RunResult;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

// Firmware files of every kind a configuration may name; "none.bin" does not exist.
void write_firmware(const TempDir& dir) {
    fs::create_directory(dir / "fw");
    auto put = [&](const std::string& name, const Bytes& bytes) {
        test_support::write_bytes(dir / name, bytes);
        test_support::set_mtime(dir / name, 1700000000);
    };
    put("fw/small.bin", test_support::random_bytes(700, 1));
    put("fw/mid.bin", test_support::random_bytes(5000, 2));
    put("fw/big.bin", test_support::random_bytes(20000, 3));
    put("fw/tiny.bin", test_support::random_bytes(20, 4));
    put("fw/empty.bin", {});
    Bytes crc = test_support::random_bytes(300, 5);
    uint16_t c = crcFast(crc.data(), 32);
    crc[32] = static_cast<uint8_t>(c >> 8);
    crc[33] = static_cast<uint8_t>(c);
    put("fw/crc.bin", crc);
    put("app.out", test_support::random_bytes(100, 6));
}

template <typename T>
const T& pick(std::mt19937& gen, const std::vector<T>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(gen)];
}

// A configuration of one to five entries; most are sound, some wrong in one way. With
// `sound`, every entry is sound (the same draws are made, so the sequence of
// configurations of one seed is the same but for the faults).
std::string random_config(std::mt19937& gen, bool sound = false) {
    // Each entry is sound, or wrong in one of the ways in the second list of each kind.
    const std::vector<std::string> names = {"app", "boot", "data", "rf", "nv", "app"};
    const std::vector<std::string> bad_names = {""};
    const std::vector<std::string> firmware = {"fw/small.bin", "fw/mid.bin", "fw/big.bin"};
    const std::vector<std::string> bad_firmware = {"fw/tiny.bin", "fw/crc.bin", "fw/empty.bin",
                                                   "none.bin", "app.out"};
    const std::vector<std::string> versions = {"1.0", "2.1.3"};
    const std::vector<std::string> bad_versions = {"", "x/y"};
    const std::vector<std::string> flash = {"", "sorva_onchip", "sorva_onchip_crc"};
    const std::vector<std::string> bad_flash = {"nor"};
    const std::vector<std::string> sizes = {"32K", "24K", "30000"};
    const std::vector<std::string> bad_sizes = {"4K", "1K", "5400", "64KB", "100"};
    std::uniform_int_distribution<int> count(1, 4), roll(0, 99);
    auto choose = [&](const std::vector<std::string>& good, const std::vector<std::string>& bad) {
        const bool good_one = roll(gen) < 94 || sound;
        return good_one ? pick(gen, good) : pick(gen, bad);
    };
    json section = json::array();
    uint64_t at = 0;
    int n = count(gen);
    for (int i = 0; i < n; ++i) {
        json e = {{"partition", choose(names, bad_names)},
                  {"firmware", choose(firmware, bad_firmware)}};
        if (roll(gen) < 97 || sound)
            e["version"] = choose(versions, bad_versions);
        std::string f = choose(flash, bad_flash);
        if (!f.empty())
            e["flash_name"] = f;
        e["size"] = choose(sizes, bad_sizes);
        // Mostly one after the other; sometimes overlapping or out of order.
        std::ostringstream start;
        start << "0x" << std::hex << (roll(gen) < 80 ? at : at / 2);
        e["start_addr"] = start.str();
        at += 32 * 1024;
        section.push_back(e);
    }
    return json{{"magic", "SORV"}, {"version", "1"}, {"count", n}, {"section", section}}.dump(1);
}

std::vector<std::string> images_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& name : test_support::list_dir(dir)) {
        if (name.ends_with(".bin") && name != "config.bin" &&
            (name.rfind("all", 0) == 0 || name.find("_uart_") != std::string::npos)) {
            out.push_back(name);
        }
    }
    return out;
}

// The kinds of fault of random_config that show in the configuration's text, each made in
// one entry of a sound configuration.
struct Unsound {
    const char* what;
    void (*change)(json& entry);
};
const Unsound kUnsound[] = {
    {"an empty partition name", [](json& e) { e["partition"] = ""; }},
    {"an empty version of a block-CRC partition",
     [](json& e) {
         e.erase("flash_name");
         e["version"] = "";
     }},
    {"an application whose version is a path",
     [](json& e) {
         e["partition"] = "app";
         e["version"] = "x/y";
     }},
    {"an unknown flash name", [](json& e) { e["flash_name"] = "nor"; }},
    {"a size of 64KB", [](json& e) { e["size"] = "64KB"; }},
    {"a block-CRC partition without a version",
     [](json& e) {
         e["flash_name"] = "sorva_onchip_crc";
         e.erase("version");
     }},
};

TEST(PlanProperty, TheConfigurationSchemaHoldsTheSoundAndRefusesTheUnsound) {
    if (!test_support::exists("/usr/bin/python3"))
        GTEST_SKIP() << "python3 is not installed (scripts/install-deps)";
    std::mt19937 gen(20261221);
    TempDir dir;
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(ZOX_SOURCE_DIR) + "/tests/support/validate_config.py",
        std::string(ZOX_SOURCE_DIR) + "/docs/config.schema.json", "--valid",
        std::string(ZOX_SOURCE_DIR) + "/examples/config.json"};
    std::vector<std::string> invalid = {"--invalid"};
    for (int round = 0; round < 100; ++round) {
        const std::string config = random_config(gen, true);
        const std::string sound = dir / ("sound" + std::to_string(round) + ".json");
        test_support::write_text(sound, config);
        args.push_back(sound);
        const Unsound& u = kUnsound[static_cast<size_t>(round) % std::size(kUnsound)];
        json doc = json::parse(config);
        json& section = doc["section"];
        u.change(section[static_cast<size_t>(round) % section.size()]);
        const std::string unsound = dir / ("unsound" + std::to_string(round) + ".json");
        test_support::write_text(unsound, doc.dump(1));
        invalid.push_back(unsound);
    }
    args.insert(args.end(), invalid.begin(), invalid.end());
    RunResult r = test_support::run_host(args, dir.path());
    if (r.status == 2)
        GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(PlanProperty, PlanPredictsWhatTarvikDoes) {
    std::mt19937 gen(20261221);
    int succeeded = 0, failed = 0;
    for (int round = 0; round < 150; ++round) {
        TempDir dir;
        write_firmware(dir);
        std::string config = random_config(gen);
        test_support::write_text(dir / "config.json", config);
        SCOPED_TRACE(config);

        RunResult plan = test_support::run(
            {test_support::tool("zoxtool"), "plan", "config.json", "--json"}, dir.path());
        json p = json::parse(plan.out);
        RunResult t = test_support::run({test_support::tool("tarvik")}, dir.path());
        const bool tarvik_ok = t.status == 0;
        ASSERT_EQ(p["tarvik_fails"].get<bool>(), !tarvik_ok) << plan.out << t.out << t.err;
        if (!tarvik_ok) {
            ++failed;
            EXPECT_EQ(images_in(dir.path()), std::vector<std::string>{});
            continue;
        }
        ++succeeded;
        // The names the plan gives are the images tarvik wrote, and nothing else.
        std::vector<std::string> want = {p["image_name"].get<std::string>()};
        for (const auto& a : p["app_images"]) want.push_back(a.get<std::string>());
        std::sort(want.begin(), want.end());
        want.erase(std::unique(want.begin(), want.end()), want.end());
        EXPECT_EQ(images_in(dir.path()), want);
        // tarvik's image size line is the plan's image size.
        uint64_t size = p["image_size"].get<uint64_t>();
        std::string line = size % 1024 == 0 ? "image size: " + std::to_string(size / 1024) + " KB"
                                            : "image size: " + std::to_string(size) + " Byte";
        EXPECT_NE(t.out.find("\n" + line + "\n"), std::string::npos) << line << " in " << t.out;
        EXPECT_GE(fs::file_size(dir / p["image_name"].get<std::string>()), size);
    }
    // The random configurations must exercise both verdicts.
    EXPECT_GT(succeeded, 20);
    EXPECT_GT(failed, 20);
}

}  // namespace
