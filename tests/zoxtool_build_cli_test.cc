// zoxtool build against tarvik: the same images byte for byte, wherever they are written;
// on every failure nothing written and nothing replaced; a report in zoxtool's contract.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/block_crc/block_crc.h"
#include "lib/checksum/vela_ota_utils.h"
#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

namespace fs = std::filesystem;
using test_support::exists;
using test_support::list_dir;
using test_support::read_bytes;
using test_support::tool_join;
using test_support::write_bytes;
using test_support::write_text;
using zoxtool_cli::Bytes;
using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::RunResult;

const char kEntries[] = R"({"partition": "boot", "firmware": "fw/boot.bin", "start_addr": "0x0",
       "size": "8K", "flash_name": "sorva_onchip"},
      {"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
       "start_addr": "0x2000", "size": "32K"},
      {"partition": "data", "firmware": "fw/data.bin", "version": "1", "start_addr": "0xA000",
       "size": "8K"})";

class ZoxtoolBuild : public zoxtool_cli::ZoxtoolTest {
  protected:
    void SetUp() override {
        fs::create_directories(dir_ / "fw");
        firmware("fw/boot.bin", test_support::random_bytes(3000, 1));
        firmware("fw/app.bin", zoxtool_cli::text_like(20000));
        firmware("fw/data.bin", test_support::random_bytes(700, 3));
        config(kEntries);
    }
    void firmware(const std::string& name, const Bytes& bytes) {
        write_bytes(dir_ / name, bytes);
        test_support::set_mtime(dir_ / name, 1700000000);
    }
    // tarvik's images of the configuration in the working directory, by name.
    std::vector<std::pair<std::string, Bytes>> tarvik_images(const std::string& cwd = "") {
        RunResult t = test_support::run({test_support::tool("tarvik"), "config.json"},
                                        cwd.empty() ? dir_.path() : cwd);
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        std::vector<std::pair<std::string, Bytes>> out;
        for (const char* name : {"all_1.0.2.bin", "app_uart_1.0.2.bin"}) {
            const std::string path = (cwd.empty() ? dir_.path() : cwd) + "/" + name;
            out.emplace_back(name, read_bytes(path));
            fs::remove(path);
        }
        return out;
    }
    json build(std::vector<std::string> args, int status) {
        args.insert(args.begin(), "build");
        args.push_back("--json");
        RunResult r = zox(args);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        return json::parse(r.out);
    }
};

TEST_F(ZoxtoolBuild, TheImagesAreTarviksWhereverTheyAreWritten) {
    const auto want = tarvik_images();
    json d = build({"config.json", "-o", "out/images"}, 0);
    EXPECT_EQ(d["result"], "ok");
    ASSERT_EQ(d["images"].size(), 2u);
    for (size_t i = 0; i < want.size(); ++i) {
        const json& img = d["images"][i];
        EXPECT_EQ(img["name"], want[i].first);
        EXPECT_EQ(img["path"], tool_join("out/images", want[i].first));
        EXPECT_EQ(img["size"], want[i].second.size());
        EXPECT_EQ(img["crc32"],
                  vela_ota_calc_crc32(0, want[i].second.data(), want[i].second.size()));
        EXPECT_TRUE(read_bytes(dir_ / ("out/images/" + want[i].first)) == want[i].second);
    }
    EXPECT_EQ(list_dir(dir_ / "out/images"),
              (std::vector<std::string>{"all_1.0.2.bin", "app_uart_1.0.2.bin"}));
    // By default into the working directory, and nothing but the images appears.
    const std::vector<std::string> before = list_dir(dir_ / "fw");
    RunResult r = zox({"build", "config.json"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "2 images written to .")) << r.out;
    EXPECT_TRUE(contains(r.out, "all_1.0.2.bin")) << r.out;
    for (const auto& [name, bytes] : want) EXPECT_TRUE(read_bytes(dir_ / name) == bytes) << name;
    EXPECT_EQ(list_dir(dir_ / "fw"), before) << "no intermediate file beside the firmware";
}

TEST_F(ZoxtoolBuild, FirmwarePathsRelativeToTheConfiguration) {
    fs::create_directories(dir_ / "rel");
    fs::rename(dir_ / "fw", dir_ / "rel/fw");
    fs::rename(dir_ / "config.json", dir_ / "rel/config.json");
    const auto want = tarvik_images(dir_ / "rel");
    // From elsewhere the paths are tarvik's: relative to the working directory.
    json d = build({"rel/config.json", "-o", "out"}, 1);
    EXPECT_EQ(d["fault"], "firmware_file_missing");
    EXPECT_EQ(d["images"].size(), 0u);
    EXPECT_FALSE(exists(dir_ / "out"));
    d = build({"rel/config.json", "-o", "out", "--relative-to-config"}, 0);
    EXPECT_TRUE(d["relative_to_config"].get<bool>());
    for (const auto& [name, bytes] : want)
        EXPECT_TRUE(read_bytes(dir_ / ("out/" + name)) == bytes) << name;
}

TEST_F(ZoxtoolBuild, SourceDateEpochAsQuilverReadsIt) {
    for (const std::string epoch : {"1600000000", "not-a-number"}) {
        test_support::RunOptions env;
        env.env = {"SOURCE_DATE_EPOCH=" + epoch};
        RunResult t =
            test_support::run({test_support::tool("tarvik"), "config.json"}, dir_.path(), env);
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        const Bytes want = read_bytes(dir_ / "all_1.0.2.bin");
        RunResult r = zox({"build", "config.json", "-o", "out"}, env);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_bytes(dir_ / "out/all_1.0.2.bin") == want) << epoch;
        EXPECT_EQ(contains(r.err, "SOURCE_DATE_EPOCH \"not-a-number\" is not a number of seconds"),
                  epoch == "not-a-number")
            << r.err;
    }
}

// Every failure leaves DIR as it was: images of an earlier build stay, nothing new appears.
TEST_F(ZoxtoolBuild, AFailedBuildWritesNothingAndReplacesNothing) {
    fs::create_directories(dir_ / "out");
    write_text(dir_ / "out/all_1.0.2.bin", "earlier image");
    write_text(dir_ / "out/app_uart_1.0.2.bin", "earlier app image");
    // A firmware whose first block already carries its CRC-16.
    Bytes crc = test_support::random_bytes(300, 5);
    const uint16_t c16 = crcFast(crc.data(), 32);
    crc[32] = static_cast<uint8_t>(c16 >> 8);
    crc[33] = static_cast<uint8_t>(c16);
    firmware("fw/crc.bin", crc);
    struct Case {
        const char* what;
        std::string entries;
        std::vector<std::string> extra;
        int status;
        const char* fault;
    };
    std::string entries = kEntries;
    auto with = [&](const std::string& from, const std::string& to) {
        std::string e = entries;
        e.replace(e.find(from), from.size(), to);
        return e;
    };
    const Case cases[] = {
        {"an overflow", with("\"32K\"", "\"16K\""), {}, 1, "overflow"},
        {"a firmware in block-CRC form",
         with("fw/data.bin", "fw/crc.bin"),
         {},
         1,
         "already_block_crc"},
        {"a missing firmware", with("fw/data.bin", "fw/none.bin"), {}, 1, "firmware_file_missing"},
        {"an unknown flash name", with("\"sorva_onchip\"", "\"nor\""), {}, 1, "unknown_flash_name"},
        {"a warning with --strict", with("\"0xA000\"", "\"0xA100\""), {"--strict"}, 1, "unaligned"},
    };
    for (const Case& c : cases) {
        config(c.entries);
        std::vector<std::string> args = {"config.json", "-o", "out"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        json d = build(args, c.status);
        EXPECT_EQ(d["result"], "failed") << c.what;
        EXPECT_EQ(d["fault"], c.fault) << c.what;
        EXPECT_EQ(d["images"].size(), 0u) << c.what;
        EXPECT_EQ(list_dir(dir_ / "out"),
                  (std::vector<std::string>{"all_1.0.2.bin", "app_uart_1.0.2.bin"}))
            << c.what;
        EXPECT_EQ(test_support::read_text(dir_ / "out/all_1.0.2.bin"), "earlier image") << c.what;
        // tarvik refuses the same configuration.
        RunResult t = tarvik({"config.json"});
        EXPECT_EQ(t.status == 0, c.extra.size() == 1) << c.what;
    }
    // Without --strict the warning builds.
    config(with("\"0xA000\"", "\"0xA100\""));
    build({"config.json", "-o", "out"}, 0);
    EXPECT_NE(test_support::read_text(dir_ / "out/all_1.0.2.bin"), "earlier image");
}

// --max-image-size: an image past it fails before its memory is taken; one at it is built.
TEST_F(ZoxtoolBuild, TheImageSizeLimit) {
    struct Case {
        std::string limit;
        int status;
        const char* fault;  // null: built
    };
    // The image of kEntries ends at 0xA000 + 8K = 48K.
    const std::vector<Case> cases = {
        {"48K", 0, nullptr},
        {"49152", 0, nullptr},
        {"0xC000", 0, nullptr},
        {"47K", 1, "flash_too_small"},
        {"0xBFFF", 1, "flash_too_small"},
        {"0", 2, nullptr},
        {"12x", 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        fs::remove_all(dir_ / "out");
        RunResult r =
            zox({"build", "config.json", "-o", "out", "--max-image-size", c.limit, "--json"});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        if (c.status == 2) {
            EXPECT_TRUE(contains(r.err, "--max-image-size")) << r.err;
            continue;
        }
        json d = json::parse(r.out);
        if (c.fault == nullptr) {
            EXPECT_EQ(d["images"].size(), 2u) << r.out;
        } else {
            EXPECT_EQ(d["fault"], c.fault) << r.out;
            EXPECT_TRUE(d["images"].empty()) << r.out;
            EXPECT_FALSE(fs::exists(dir_ / "out/all_1.0.2.bin"));
        }
    }
    // A configuration of a few bytes that asks for 4 GiB.
    config(R"({"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
       "start_addr": "0xC0000000", "size": "1048576K"})");
    json d = build({"config.json", "-o", "big", "--max-image-size", "1024K"}, 1);
    EXPECT_EQ(d["fault"], "flash_too_small");
}

TEST_F(ZoxtoolBuild, InputsOutputsAndTheirFaults) {
    // A configuration that cannot be read.
    json d = build({"none.json"}, 3);
    EXPECT_EQ(d["result"], "unreadable");
    EXPECT_EQ(d["fault"], "config_unreadable");
    write_text(dir_ / "bad.json", "{\"magic\": ");
    d = build({"bad.json"}, 3);
    EXPECT_EQ(d["fault"], "config_unreadable");
    // DIR cannot be made: a file stands there.
    write_text(dir_ / "file", "x");
    d = build({"config.json", "-o", "file"}, 3);
    EXPECT_EQ(d["result"], "unreadable");
    EXPECT_EQ(test_support::read_text(dir_ / "file"), "x");
    // An image would replace an input: a firmware named like the flash image in DIR.
    fs::create_directories(dir_ / "fw2");
    fs::copy_file(dir_ / "fw/boot.bin", dir_ / "fw2/all_1.0.2.bin");
    test_support::set_mtime(dir_ / "fw2/all_1.0.2.bin", 1700000000);
    std::string entries = kEntries;
    entries.replace(entries.find("fw/boot.bin"), 11, "fw2/all_1.0.2.bin");
    config(entries);
    const Bytes boot = read_bytes(dir_ / "fw2/all_1.0.2.bin");
    d = build({"config.json", "-o", "fw2"}, 1);
    EXPECT_EQ(d["fault"], "output_name");
    EXPECT_TRUE(read_bytes(dir_ / "fw2/all_1.0.2.bin") == boot);
    EXPECT_EQ(list_dir(dir_ / "fw2"), std::vector<std::string>{"all_1.0.2.bin"});
    // An image's name is taken by a directory: neither image is written.
    config(kEntries);
    fs::create_directories(dir_ / "out/app_uart_1.0.2.bin");
    d = build({"config.json", "-o", "out"}, 1);
    EXPECT_EQ(d["fault"], "output_name");
    EXPECT_EQ(list_dir(dir_ / "out"), std::vector<std::string>{"app_uart_1.0.2.bin"});
    // A usage fault.
    RunResult r = zox({"build"});
    EXPECT_EQ(r.status, 2);
    r = zox({"build", "config.json", "--unpack", "x"});
    EXPECT_EQ(r.status, 2);
}

TEST_F(ZoxtoolBuild, AnImageThatCannotBeWrittenLeavesNoneOfThem) {
    if (test_support::windows_tools() || geteuid() == 0)
        GTEST_SKIP() << "needs a directory its user cannot write (not root, not Wine)";
    fs::create_directories(dir_ / "ro");
    fs::permissions(dir_ / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    json d = build({"config.json", "-o", "ro"}, 3);
    fs::permissions(dir_ / "ro", fs::perms::owner_all);
    EXPECT_EQ(d["result"], "unreadable");
    EXPECT_NE(d["error"], nullptr);
    EXPECT_EQ(list_dir(dir_ / "ro"), std::vector<std::string>{});
}

TEST_F(ZoxtoolBuild, NeverWaitsForAKey) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "pseudo-terminals are a POSIX matter";
    std::string entries = kEntries;
    entries.replace(entries.find("\"32K\""), 5, "\"16K\"");
    config(entries);
    test_support::RunOptions user;
    user.terminal_input = true;
    std::string key = "x";
    user.input = &key;
    user.env = {"CI"};
    RunResult r = zox({"build", "config.json"}, user);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.out, "Press any key")) << r.out;
    EXPECT_TRUE(contains(r.out, "result: FAILED")) << r.out;
}

}  // namespace

// --manifest: what a release pipeline publishes beside the images, their names, sizes and
// checksums, with the SHA-256 that sha256sum gives for each written file.
TEST_F(ZoxtoolBuild, TheManifestListsEachImageWithItsChecksums) {
    json d = build({"config.json", "-o", "out", "--manifest", "out/images.json"}, 0);
    EXPECT_EQ(d["manifest"], "out/images.json");
    const json m = json::parse(test_support::read_text(dir_ / "out/images.json"));
    EXPECT_EQ(m["config"], "config.json");
    ASSERT_EQ(m["images"].size(), d["images"].size());
    for (size_t i = 0; i < m["images"].size(); ++i) {
        const json& img = m["images"][i];
        const std::string name = img["name"];
        const Bytes bytes = read_bytes(dir_ / ("out/" + name));
        EXPECT_EQ(img["size"], bytes.size());
        EXPECT_EQ(img["crc32"], vela_ota_calc_crc32(0, bytes.data(), bytes.size()));
        RunResult s = host({"sha256sum", "out/" + name});
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(img["sha256"], s.out.substr(0, 64)) << name;
        EXPECT_EQ(d["images"][i]["sha256"], img["sha256"]);
    }
    // Without --manifest: the SHA-256 in the report alone, no manifest.
    d = build({"config.json", "-o", "again"}, 0);
    EXPECT_EQ(d["manifest"], nullptr);
    EXPECT_EQ(d["images"][0]["sha256"], m["images"][0]["sha256"]);
    EXPECT_EQ(list_dir(dir_ / "again"),
              (std::vector<std::string>{"all_1.0.2.bin", "app_uart_1.0.2.bin"}));
}

TEST_F(ZoxtoolBuild, AManifestThatCannotBeWrittenLeavesNoImage) {
    const std::string config_text = test_support::read_text(dir_ / "config.json");
    // It would replace the configuration, or an image.
    for (const char* manifest : {"config.json", "out/all_1.0.2.bin"}) {
        json d = build({"config.json", "-o", "out", "--manifest", manifest}, 1);
        EXPECT_EQ(d["fault"], "output_name") << manifest;
        EXPECT_EQ(d["manifest"], nullptr);
    }
    EXPECT_EQ(test_support::read_text(dir_ / "config.json"), config_text);
    EXPECT_FALSE(exists(dir_ / "out/all_1.0.2.bin"));
    // Its directory does not exist: no image takes its name either.
    json d = build({"config.json", "-o", "out", "--manifest", "no/such/dir/m.json"}, 3);
    EXPECT_EQ(d["manifest"], nullptr);
    EXPECT_TRUE(contains(d["error"].get<std::string>(), "manifest")) << d;
    EXPECT_EQ(list_dir(dir_ / "out"), std::vector<std::string>{});
    // A build that fails writes no manifest.
    config(std::string(kEntries).replace(std::string(kEntries).find("fw/boot.bin"), 11,
                                         "fw/none.bin"));
    d = build({"config.json", "--manifest", "m.json"}, 1);
    EXPECT_FALSE(exists(dir_ / "m.json"));
}
