// zoxtool's machine contract: every command's --json document, in every outcome, follows
// docs/zoxtool.schema.json (checked once all tests here have run, as in every zoxtool test
// program), and carries what scripts rely on; and the flash map, read back as XML, draws
// every partition where the plan puts it.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using test_support::exists;
using test_support::write_bytes;
using test_support::write_text;
using zoxtool_cli::Bytes;
using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::kIv;
using zoxtool_cli::kKey;
using zoxtool_cli::RunResult;

// Fixture with two firmware files and a config that places both. The boot partition has a
// flash_name and is stored plain; app has none and is stored in blocks with a CRC, so a test built
// on this config meets both layouts.
class ZoxtoolJson : public zoxtool_cli::ZoxtoolTest {
  protected:
    void SetUp() override {
        write_bytes(dir_ / "boot.bin", test_support::random_bytes(3000, 1));
        write_bytes(dir_ / "app.bin", zoxtool_cli::text_like(20000));
        // 8K is 0x2000, so app starts right where boot ends. The 20000 bytes of app make 625
        // blocks of 32, each stored as 34 bytes: 21250 bytes, which fit in 32K.
        config(R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
                   "size": "8K", "flash_name": "sorva_onchip"},
                  {"partition": "app", "firmware": "app.bin", "version": "1.0.2",
                   "start_addr": "0x2000", "size": "32K"})");
    }

    // Runs zoxtool with --json added and returns the parsed document, after checking that the
    // process status and the document's own exit_status agree with `status`. The checks are
    // EXPECTs because gtest's ASSERT macros cannot be used in a function that returns a value.
    json doc(std::vector<std::string> args, int status) {
        args.push_back("--json");
        RunResult r = zox(args);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        // Parsed from standard output alone. Text that is not JSON makes parse throw, which gtest
        // reports as a failure of the calling test.
        json d = json::parse(r.out);
        EXPECT_EQ(d["schema_version"], 1);
        EXPECT_EQ(d["exit_status"], status);
        return d;
    }
};

// Every hex string beside a number says the same number.
void hex_matches_numbers(const json& j) {
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            const std::string key = it.key();
            // A key must be longer than the suffix, so that a base name is left over. A null _hex
            // value has no digits to compare and is passed over.
            if (key.size() > 4 && key.compare(key.size() - 4, 4, "_hex") == 0 &&
                it.value().is_string()) {
                const std::string base = key.substr(0, key.size() - 4);
                // A const json must not be indexed with a key it lacks, so the partner's presence
                // is settled first. The ASSERT leaves just this call of the recursion, not the
                // test.
                ASSERT_TRUE(j.contains(base)) << key;
                // Base 16 accepts the 0x prefix: "0x00002066" reads as 8294 and must equal the
                // number stored under the base name.
                EXPECT_EQ(std::stoull(it.value().get<std::string>(), nullptr, 16),
                          j[base].get<uint64_t>())
                    << key;
            }
            // Descends into nested objects and arrays; a plain value matches neither branch and
            // ends the recursion.
            hex_matches_numbers(it.value());
        }
    } else if (j.is_array()) {
        for (const json& e : j) hex_matches_numbers(e);
    }
}

TEST_F(ZoxtoolJson, EveryCommandInEveryOutcome) {
    // The cases below read app_uart_1.0.2.bin and all_1.0.2.bin from this run, so it has to
    // succeed before the table is worked through.
    ASSERT_EQ(tarvik({"config.json"}).status, 0);
    package(zoxtool_cli::text_like(9000), "quicklz", "aes", "aes.zox");
    package(zoxtool_cli::text_like(9000), "none", "none", "plain.zox");
    Bytes damaged = test_support::read_bytes(dir_ / "plain.zox");
    // One flipped bit leaves the package recognisable but its content wrong, which is why the
    // table expects status 1 and "failed" for it, not 3 and "unreadable".
    damaged[150] ^= 1;
    write_bytes(dir_ / "damaged.zox", damaged);
    write_text(dir_ / "bad.json", "{");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* result;
    };
    // Status 0 goes with ok, 1 with failed or not_verified, 2 with usage and 3 with unreadable.
    // With several files one result covers the run: aes.zox without a key is not_verified by
    // itself, but failed once damaged.zox is beside it. info needs no key for the same package.
    const std::vector<Case> cases = {
        {{"info", "aes.zox"}, 0, "ok"},
        {{"info", "app_uart_1.0.2.bin"}, 0, "ok"},
        {{"info", "all_1.0.2.bin"}, 3, "unreadable"},
        {{"info", "missing.zox"}, 3, "unreadable"},
        {{"info", "damaged.zox"}, 1, "failed"},
        {{"info", "aes.zox", "plain.zox"}, 0, "ok"},
        {{"info", "aes.zox", "--expect", "name=app,cipher=none"}, 1, "failed"},
        {{"verify", "aes.zox"}, 1, "not_verified"},
        {{"verify", "aes.zox", "-k", kKey, "-i", kIv}, 0, "ok"},
        {{"verify", "aes.zox", "plain.zox", "damaged.zox"}, 1, "failed"},
        {{"unpack", "aes.zox", "-o", "fw.out", "-k", kKey, "-i", kIv}, 0, "ok"},
        {{"unpack", "damaged.zox", "-o", "fw.out"}, 1, "failed"},
        {{"image", "config.json"}, 0, "ok"},
        {{"image", "config.json", "--unpack", "out", "--svg", "image.svg"}, 0, "ok"},
        {{"image", "config.json", "plain.zox"}, 3, "unreadable"},
        {{"image", "bad.json"}, 3, "unreadable"},
        {{"plan", "config.json", "--svg", "plan.svg"}, 0, "ok"},
        {{"plan", "config.json", "bad.json"}, 3, "unreadable"},
        {{"scan", "all_1.0.2.bin", "--unpack", "scanned"}, 0, "ok"},
        {{"scan", "damaged.zox"}, 1, "failed"},
        {{"export", "all_1.0.2.bin", "-o", "all.hex", "--format", "ihex"}, 0, "ok"},
        {{"export", "all_1.0.2.bin", "-o", "all.srec", "--format", "srec", "--base", "0x1000"},
         0,
         "ok"},
        {{"verify", "--bogus"}, 2, "usage"},
        {{"frobnicate"}, 2, "usage"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // Names the command line in a failure message, since the same few checks serve the whole
        // table.
        SCOPED_TRACE(line);
        json d = doc(c.args, c.status);
        EXPECT_EQ(d["result"], c.result);
        hex_matches_numbers(d);
    }
}

TEST_F(ZoxtoolJson, FaultsCarryStableCodes) {
    ASSERT_EQ(tarvik({"config.json"}).status, 0);
    package(zoxtool_cli::text_like(9000), "quicklz", "none", "pkg.zox");
    Bytes pkg = test_support::read_bytes(dir_ / "pkg.zox");
    // Spoils the first byte of the package, so that the file is no longer known as one and info
    // ends with status 3.
    pkg[0] = 'Q';
    write_bytes(dir_ / "nomagic.bin", pkg);
    json info = doc({"info", "nomagic.bin"}, 3);
    EXPECT_EQ(info["kind"], "unknown");
    EXPECT_EQ(info["checks"][0]["fault"], "not_recognised");
    EXPECT_TRUE(info["hint"].is_string());

    Bytes image = test_support::read_bytes(dir_ / "all_1.0.2.bin");
    // Byte 0 of block 3 in the app partition: 0x2000 + 34 * 3 = 8294 = 0x2066. The fault reports
    // where the damaged block starts, hence the offset_hex expected below.
    image[0x2000 + 34 * 3] ^= 1;
    write_bytes(dir_ / "all_1.0.2.bin", image);
    // No dump is named here, and the run still sees the changed byte in all_1.0.2.bin, so that
    // file must be rewritten before this call.
    json checked = doc({"image", "config.json"}, 1);
    EXPECT_EQ(checked["partitions"][1]["fault"], "block_crc");
    EXPECT_EQ(checked["partitions"][1]["offset_hex"], "0x00002066");
    EXPECT_TRUE(checked["partitions"][0]["fault"].is_null());

    config(R"({"partition": "app", "firmware": "app.bin", "version": "1", "start_addr": "0x0",
               "size": "8K", "flash-name": "sorva_onchip"})",
           "typo.json");
    json plan = doc({"plan", "typo.json"}, 1);
    std::vector<std::string> faults;
    for (const json& p : plan["problems"]) faults.push_back(p["fault"]);
    // The order counts as well as the codes. With the key misspelt the partition has no
    // flash_name, so its firmware is measured as block-CRC data, and 8K is too small for it.
    EXPECT_EQ(faults, (std::vector<std::string>{"unknown_key", "overflow"}));
    // 625 blocks of 34 bytes are 21250, and the 102-byte header makes 21352; the next multiple of
    // 4096 is 24576.
    EXPECT_EQ(plan["partitions"][0]["fitting_size"], 24576);
}

// The flash map, parsed as XML: every rectangle lies where the plan's numbers put it.
TEST_F(ZoxtoolJson, TheFlashMapDrawsThePlanToScale) {
    // 40000 bytes become 42500 as block-CRC data, far more than the 16K partition spill offers.
    write_bytes(dir_ / "big.bin", test_support::random_bytes(40000, 5));
    config(R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
               "size": "8K", "flash_name": "sorva_onchip"},
              {"partition": "app", "firmware": "app.bin", "version": "1.0.2",
               "start_addr": "0x4000", "size": "32K"},
              {"partition": "nvs", "firmware": "boot.bin", "version": "1",
               "start_addr": "0xA000", "size": "12K", "flash_name": "sorva_onchip"},
              {"partition": "spill", "firmware": "big.bin", "version": "1",
               "start_addr": "0x10000", "size": "16K"})",
           "map.json");
    json plan = doc({"plan", "map.json", "--svg", "map.svg"}, 1);  // spill overflows
    EXPECT_EQ(plan["svg"], "map.svg");
    // The script reads the SVG and prints its rectangles, with their class, position and byte
    // range, as JSON.
    RunResult shapes =
        host({zoxtool_cli::python(), zoxtool_cli::source_dir() + "/tests/support/svg_shapes.py",
              "map.svg"});
    ASSERT_EQ(shapes.status, 0) << shapes.out << shapes.err;
    json svg = json::parse(shapes.out);

    const json* flash = nullptr;
    for (const json& r : svg["rects"]) {
        if (r["class"] == "flash")
            flash = &r;
    }
    ASSERT_NE(flash, nullptr);
    // The scale comes from the flash rectangle itself: its left edge stands for byte 0, and its
    // width divided by its end offset gives the drawing units for one byte. Both are copied out,
    // so they do not depend on `flash` later.
    const double x0 = (*flash)["x"],
                 per_byte = (*flash)["width"].get<double>() /
                            static_cast<double>((*flash)["end"].get<uint64_t>());
    // Coordinates are compared with a small tolerance, byte offsets exactly.
    auto near = [](double a, double b) { return std::fabs(a - b) < 0.01; };
    // The first rectangle of a class over [start, end).
    auto find = [&](const std::string& cls, uint64_t start, uint64_t end) -> const json* {
        for (const json& r : svg["rects"]) {
            // The class is searched for the word, as one attribute can hold several, such as
            // "partition" together with "block-crc".
            if (contains(r["class"].get<std::string>(), cls) && r["start"] == start &&
                r["end"] == end)
                return &r;
        }
        // A missing rectangle is a null pointer, which callers check before they read through it.
        return nullptr;
    };
    for (const json& p : plan["partitions"]) {
        SCOPED_TRACE(p["partition"].get<std::string>());
        const uint64_t start = p["start"], end = p["end"];
        const json* rect = find("partition", start, end);
        ASSERT_NE(rect, nullptr);
        EXPECT_TRUE(near((*rect)["x"], x0 + static_cast<double>(start) * per_byte));
        EXPECT_TRUE(near((*rect)["width"], static_cast<double>(end - start) * per_byte));
        EXPECT_TRUE(contains((*rect)["class"], p["block_crc"] ? "block-crc" : "plain"));
        // The bytes the firmware takes up in flash: for app 21250 with its CRCs, for boot the
        // plain 3000.
        const uint64_t need = p["block_crc"] ? p["block_crc_size"] : p["firmware_size"];
        const uint64_t room_end = start + static_cast<uint64_t>(p["room"].get<int64_t>());
        // The firmware rectangle stops at the end of the room. For spill, which needs 42500 bytes,
        // the rest belongs to the overflow rectangle looked for below.
        const json* fw = find("firmware", start, std::min(start + need, room_end));
        ASSERT_NE(fw, nullptr);
        EXPECT_TRUE(
            near((*fw)["width"], static_cast<double>(std::min(need, room_end - start)) * per_byte));
        if (p["block_crc"]) {
            // The header fills the last 102 bytes of a block-CRC partition; for app, which ends at
            // 0xC000, it starts at 0xBF9A.
            EXPECT_NE(find("header", end - 102, end), nullptr);
        }
        // An overflow is drawn past the room, a partition with room to spare has it free.
        if (p["free"].get<int64_t>() < 0) {
            EXPECT_NE(find("overflow", room_end, start + need), nullptr);
        } else {
            EXPECT_NE(find("free", start + need, room_end), nullptr);
        }
    }
    // The gaps between the partitions, inside the image.
    EXPECT_NE(find("gap", 0x2000, 0x4000), nullptr);
    // nvs ends at 0xA000 + 12K = 0xD000 and spill starts at 0x10000.
    EXPECT_NE(find("gap", 0xD000, 0x10000), nullptr);
    // The overflow reaches past the image, and the map with it.
    EXPECT_EQ(svg["extent"], 0x10000 + (40000 + 31) / 32 * 34);

    // Overlapping partitions are marked where they share bytes.
    config(R"({"partition": "a", "firmware": "boot.bin", "start_addr": "0x0", "size": "16K",
               "flash_name": "sorva_onchip"},
              {"partition": "b", "firmware": "boot.bin", "start_addr": "0x3000", "size": "8K",
               "flash_name": "sorva_onchip"})",
           "overlap.json");
    // Partition a ends at 0x4000 and b starts at 0x3000. Sharing these 4096 bytes does not fail
    // the plan: the status is 0.
    ASSERT_EQ(zox({"plan", "overlap.json", "--svg", "overlap.svg"}).status, 0);
    RunResult o = host({zoxtool_cli::python(),
                        zoxtool_cli::source_dir() + "/tests/support/svg_shapes.py", "overlap.svg"});
    ASSERT_EQ(o.status, 0) << o.out;
    // find holds svg by reference, so from here on it searches the new map. `flash` pointed into
    // the old document and must not be used after this assignment.
    svg = json::parse(o.out);
    EXPECT_NE(find("overlap", 0x3000, 0x4000), nullptr);
}

TEST_F(ZoxtoolJson, NamesThatAreNoTextStayWellFormed) {
    write_bytes(dir_ / "odd.bin", test_support::random_bytes(500, 7));
    config(R"({"partition": "<b>&amp;\u0001\u00e9", "firmware": "odd.bin", "version": "1",
               "start_addr": "0x0", "size": "4K", "flash_name": "sorva_onchip"})",
           "odd.json");
    ASSERT_EQ(zox({"plan", "odd.json", "--svg", "odd.svg"}).status, 0);
    RunResult shapes =
        host({zoxtool_cli::python(), zoxtool_cli::source_dir() + "/tests/support/svg_shapes.py",
              "odd.svg"});
    ASSERT_EQ(shapes.status, 0) << shapes.out;
    // This is the script's JSON text, not yet parsed: the doubled backslash stands for one, so the
    // map shows the control character as the four characters \x01. The literal &amp; comes back
    // whole only if the map escaped its ampersand.
    EXPECT_TRUE(contains(shapes.out, "<b>&amp;\\\\x01\\u00e9")) << shapes.out;
}

TEST_F(ZoxtoolJson, TheMapIsNeverWrittenOverAnInput) {
    // The same name, another spelling of the same path, and a dump given as input instead of the
    // config. The second would slip past a plain comparison of strings.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"plan", "config.json", "--svg", "config.json"},
          std::vector<std::string>{"plan", "config.json", "--svg", "./config.json"},
          std::vector<std::string>{"image", "config.json", "boot.bin", "--svg", "boot.bin"}}) {
        RunResult r = zox(args);
        EXPECT_EQ(r.status, 2) << args[3];
        EXPECT_TRUE(contains(r.err, "names an input")) << r.err;
    }
    EXPECT_EQ(test_support::read_bytes(dir_ / "boot.bin").size(), 3000u);
    // Two plans cannot share one map file, so this is refused before anything is written.
    RunResult two = zox({"plan", "config.json", "config.json", "--svg", "m.svg"});
    EXPECT_EQ(two.status, 2);
    EXPECT_FALSE(exists(dir_ / "m.svg"));
}

// The contract's last points: every document names the tool's version, --version --json is
// a document, an output that cannot be written is UNWRITABLE (not an unreadable input), and
// an --expect text no header can hold is a usage error.
TEST_F(ZoxtoolJson, VersionsUnwritableOutputsAndImpossibleExpectations) {
    RunResult v = zox({"--version", "--json"});
    EXPECT_EQ(v.status, 0);
    json version = json::parse(v.out);
    RunResult text = zox({"--version"});
    EXPECT_EQ(text.out, "zoxtool " + version["tool_version"].get<std::string>() + "\n");
    // No command was given, so the field is null but the document still has it.
    EXPECT_EQ(version["command"], nullptr);

    package(zoxtool_cli::text_like(5000), "quicklz", "none");
    ASSERT_EQ(tarvik({"config.json"}).status, 0);
    // A missing directory would not do for --unpack, which the table in the first test uses with a
    // directory nobody made. A file in the path cannot be turned into one.
    write_text(dir_ / "not-a-dir", "a file where a directory should be");
    struct Case {
        std::vector<std::string> args;
    };
    const std::vector<Case> cases = {
        {{"unpack", "pkg.zox", "-o", "no/such/dir/fw.bin"}},
        {{"export", "pkg.zox", "-o", "no/such/dir/x.srec", "--format", "srec"}},
        {{"image", "config.json", "--unpack", "not-a-dir/out"}},
        {{"scan", "all_1.0.2.bin", "--unpack", "not-a-dir/out"}},
        {{"plan", "config.json", "--svg", "no/such/dir/map.svg"}},
    };
    // Each command runs twice, for the text and for the document. Unwritable and unreadable share
    // status 3, so a script has to tell them apart by result or fault.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, 3) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "result: UNWRITABLE")) << r.out;
        EXPECT_FALSE(contains(r.out, "UNREADABLE")) << r.out;
        json d = doc(c.args, 3);
        EXPECT_EQ(d["result"], "unwritable");
        EXPECT_EQ(d["fault"], "output_unwritable");
        EXPECT_EQ(d["tool_version"], version["tool_version"]);
        if (c.args[0] == "export") {
            EXPECT_EQ(d["srec_type"], nullptr);
        }
    }
    // Texts longer than the header's name (16) and version (24) fields.
    for (const std::string& e : {std::string("name=") + std::string(17, 'a'),
                                 std::string("version=") + std::string(25, '1')}) {
        // The length is judged apart from the package's contents: a value that merely differs from
        // the header would end with status 1, not 2.
        RunResult r = zox({"verify", "pkg.zox", "--expect", e});
        EXPECT_EQ(r.status, 2) << e << ": " << r.out;
        EXPECT_TRUE(contains(r.err, "more than the")) << r.err;
        EXPECT_EQ(doc({"info", "pkg.zox", "--expect", e}, 2)["result"], "usage");
    }
    // 16 characters fill the name field exactly, so the text is allowed and simply does not match
    // this package.
    EXPECT_EQ(zox({"info", "pkg.zox", "--expect", "name=" + std::string(16, 'a')}).status, 1);
}

}  // namespace
