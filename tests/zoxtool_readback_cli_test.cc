// zoxtool image and scan on read-backs of a device's flash, made here from tarvik's own
// image: the whole flash with its blank tail, damaged and erased blocks of a block-CRC
// partition, an encrypted update waiting in a plain partition, and the checksums of plain
// data compared with the host's own tools.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

namespace {

using test_support::read_bytes;
using test_support::read_text;
using test_support::tool_join;
using test_support::write_bytes;
using zoxtool_cli::Bytes;
using zoxtool_cli::contains;
using zoxtool_cli::json;
using zoxtool_cli::kIv;
using zoxtool_cli::kKey;
using zoxtool_cli::RunResult;

constexpr uint64_t kApp = 0x2000;         // app: block-CRC, 64 KiB
constexpr uint64_t kStaging = 0x12000;    // staging: plain, 16 KiB, holds an encrypted package
constexpr uint64_t kImageEnd = 0x16000;   // tarvik's image ends with the staging partition
constexpr size_t kAppFirmware = 40000;    // 1250 blocks: 0x2000-0xC604
constexpr uint64_t kFlash = 1024 * 1024;  // the device's flash

// Random bytes with both ends fixed to values other than 0xFF, so that the firmware's last byte
// cannot pass for blank flash and its length can be read off a dump. `n` must be at least 1, as
// front() and back() need an element.
Bytes firmware(size_t n, uint32_t seed) {
    Bytes b = test_support::random_bytes(n, seed);
    b.front() = 0x5A;
    b.back() = 0xA5;
    return b;
}

// Fixture that builds one flash image from three firmware files and keeps all of them in memory.
// Tests damage or lengthen a copy of the image, write it as dump.bin and compare what zoxtool
// reports with the kept bytes.
class ZoxtoolReadback : public zoxtool_cli::ZoxtoolTest {
  protected:
    void SetUp() override {
        boot_ = firmware(3000, 11);
        app_ = firmware(kAppFirmware, 12);
        staged_ = firmware(5000, 13);
        write_bytes(dir_ / "boot.bin", boot_);
        write_bytes(dir_ / "app.bin", app_);
        write_bytes(dir_ / "update.bin", staged_);
        // Has to run before tarvik, because the staging partition takes the finished package
        // staging.zox as its firmware.
        RunResult q = quilver({"-f", "update.bin", "-v", "2.0", "-p", "staging", "-c", "quicklz",
                               "-s", "aes", "-i", kIv, "-k", kKey, "-o", "staging.zox"});
        ASSERT_EQ(q.status, 0) << q.out;
        config(R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
                   "size": "8K", "flash_name": "sorva_onchip"},
                  {"partition": "app", "firmware": "app.bin", "version": "1.0",
                   "start_addr": "0x2000", "size": "64K"},
                  {"partition": "staging", "firmware": "staging.zox", "start_addr": "0x12000",
                   "size": "16K", "flash_name": "sorva_onchip"})");
        RunResult t = tarvik({"config.json"});
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        image_ = read_bytes(dir_ / "all_1.0.bin");
        // The constants above must describe the image tarvik really made; if its size differed,
        // the offsets in the tests would point elsewhere.
        ASSERT_EQ(image_.size(), kImageEnd);
    }

    // The image as the device's whole flash reads back: 0xFF after it.
    Bytes flash() const {
        // Works on a copy, so a test may change the result without touching image_.
        Bytes dump = image_;
        dump.resize(kFlash, 0xFF);
        return dump;
    }

    // Runs zoxtool with --json and returns the document. Empty output is read as an empty object,
    // so a run that printed nothing shows up as failed comparisons beside its status, not as a
    // parse exception.
    json run_json(const std::vector<std::string>& args, int status) {
        std::vector<std::string> a = args;
        a.push_back("--json");
        RunResult r = zox(a);
        EXPECT_EQ(r.status, status) << r.out << r.err;
        return json::parse(r.out.empty() ? "{}" : r.out);
    }

    Bytes boot_, app_, staged_, image_;
};

TEST_F(ZoxtoolReadback, AWholeFlashWithItsBlankTail) {
    struct Case {
        const char* what;
        uint64_t dump_size;
        std::vector<std::string> options;
        int status;
        const char* fault;  // of the length check; "" for none
        uint64_t offset;
        const char* words;
    };
    const Case cases[] = {
        {"the image alone", kImageEnd, {}, 0, "", 0, "90112 bytes"},
        {"the whole flash", kFlash, {}, 0, "", 0, "of 0xff to the dump's end"},
        {"the flash size given",
         kFlash,
         {"--flash-size", "1024K"},
         0,
         "",
         0,
         "of 0xff to the flash's end"},
        {"in hexadecimal", kFlash, {"--flash-size", "0x100000"}, 0, "", 0, "flash's end"},
        {"in MiB", kFlash, {"--flash-size", "1M"}, 0, "", 0, "flash's end"},
        {"in MiB, lower case", kFlash, {"--flash-size", "1m"}, 0, "", 0, "flash's end"},
        {"the image alone is not the flash",
         kImageEnd,
         {"--flash-size", "1024K"},
         3,
         "image_truncated",
         kImageEnd,
         "the flash has 1048576"},
        {"a dump longer than the flash",
         kFlash,
         {"--flash-size", "512K"},
         1,
         "trailing_bytes",
         512 * 1024,
         "after the flash's end"},
        {"a flash too small for the image",
         kImageEnd,
         {"--flash-size", "64K"},
         1,
         "flash_too_small",
         64 * 1024,
         "cannot hold tarvik's image"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dump = flash();
        dump.resize(c.dump_size);
        write_bytes(dir_ / "dump.bin", dump);
        std::vector<std::string> args = {"image", "config.json", "dump.bin"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        json doc = run_json(args, c.status);
        const json& length = doc["length"];
        EXPECT_TRUE(contains(length["message"], c.words)) << length;
        if (*c.fault == '\0') {
            EXPECT_EQ(length["result"], "ok");
            EXPECT_EQ(doc["blank_tail"], c.dump_size - kImageEnd);
        } else {
            EXPECT_EQ(length["fault"], c.fault);
            EXPECT_EQ(length["offset"], c.offset);
        }
        // The partitions themselves hold, whatever the tail.
        for (const json& p : doc["partitions"]) EXPECT_EQ(p["result"], "ok") << p;
    }
}

TEST_F(ZoxtoolReadback, ANonBlankTailNamesItsFirstByte) {
    Bytes dump = flash();
    dump[0x80000 + 5] = 0x00;
    dump[0x90000] = 0x12;
    write_bytes(dir_ / "dump.bin", dump);
    RunResult r = zox({"image", "config.json", "dump.bin"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "byte at offset 0x80005 (524293) after the image's end")) << r.out;
    json doc = run_json({"image", "config.json", "dump.bin", "--flash-size", "1024K"}, 1);
    EXPECT_EQ(doc["length"]["fault"], "not_blank");
    EXPECT_EQ(doc["length"]["offset"], 0x80005);
    for (const char* bad :
         {"0", "", "-4096", "0x", "0M", "M", "1KM", "1.5M", "0x10M", "17592186044416M"}) {
        RunResult u = zox({"image", "config.json", "--flash-size", bad});
        EXPECT_EQ(u.status, 2) << bad << ": " << u.out << u.err;
    }
    // Only image takes it.
    EXPECT_EQ(zox({"scan", "all_1.0.bin", "--flash-size", "1024K"}).status, 2);
}

// A span as the JSON lists it.
struct Span {
    // Both ends are inclusive, so a single damaged block has first equal to last.
    uint64_t first, last;
    bool erased;
};

TEST_F(ZoxtoolReadback, EveryDamagedSpanIsListedAndErasedSectorsAreNamed) {
    Bytes dump = flash();
    // Start of block k, and so also the end of block k - 1: block 10 starts at 0x2000 + 340 =
    // 0x2154.
    auto block_at = [](uint64_t k) { return kApp + 34 * k; };
    dump[block_at(10) + 3] ^= 0x40;                             // one block
    for (uint64_t a = 0x5000; a < 0x6000; ++a) dump[a] = 0xFF;  // an erased sector
    dump[block_at(900) + 1] ^= 1;                               // two blocks in a row
    // Blocks 900 and 901 touch, so they must come out as one span although different bytes were
    // hit.
    dump[block_at(901) + 30] ^= 1;
    for (uint64_t a = 0xA000; a < 0xA800; ++a) dump[a] = 0xFF;  // half a sector: not an erase
    write_bytes(dir_ / "dump.bin", dump);
    // Blocks 361-481 reach into 0x5000-0x6000; 963-1023 into 0xA000-0xA800.
    const std::vector<Span> want = {
        {10, 10, false}, {361, 481, true}, {900, 901, false}, {963, 1023, false}};
    // One check for image and scan, which must list the same spans although scan is not given the
    // config.
    auto check_spans = [&](const json& spans) {
        ASSERT_EQ(spans.size(), want.size()) << spans;
        for (size_t i = 0; i < want.size(); ++i) {
            SCOPED_TRACE("span " + std::to_string(i));
            EXPECT_EQ(spans[i]["first_block"], want[i].first);
            EXPECT_EQ(spans[i]["last_block"], want[i].last);
            EXPECT_EQ(spans[i]["blocks"], want[i].last - want[i].first + 1);
            EXPECT_EQ(spans[i]["start"], block_at(want[i].first));
            EXPECT_EQ(spans[i]["end"], block_at(want[i].last + 1));
            EXPECT_EQ(spans[i]["erased"], want[i].erased);
        }
    };
    json image = run_json({"image", "config.json", "dump.bin"}, 1);
    const json& app = image["partitions"][1];
    EXPECT_EQ(app["fault"], "block_crc");
    // The partition's own offset is that of its first damaged span; the later ones appear in the
    // list alone.
    EXPECT_EQ(app["offset"], block_at(10));
    check_spans(app["damaged"]);
    // The list is there for a plain partition too, and empty.
    EXPECT_EQ(image["partitions"][0]["damaged"].size(), 0u);

    json scan = run_json({"scan", "dump.bin"}, 1);
    bool found = false;
    for (const json& g : scan["regions"]) {
        if (g["kind"] == "block_crc_partition") {
            EXPECT_EQ(g["start"], kApp);
            // The region covers the whole partition up to 0x12000, past the end of the firmware
            // and its header.
            EXPECT_EQ(g["end"], kApp + 0x10000);
            check_spans(g["damaged"]);
            found = true;
        } else {
            EXPECT_EQ(g["damaged"].size(), 0u) << g;
        }
    }
    // Without this, a scan that found no block-CRC partition would leave the loop with nothing
    // checked.
    EXPECT_TRUE(found) << scan;

    const std::string text = zox({"image", "config.json", "dump.bin"}).out;
    for (const char* line : {"damaged: block 10 (1 block) at 0x00002154-0x00002176\n",
                             "damaged: blocks 361-481 (121 blocks) at 0x00004FF2-0x00006004, "
                             "erased\n",
                             "damaged: blocks 900-901 (2 blocks) at 0x00009788-0x000097CC\n",
                             "damaged: blocks 963-1023 (61 blocks) at 0x00009FE6-0x0000A800\n"}) {
        EXPECT_TRUE(contains(text, line)) << line << "\n" << text;
    }
    EXPECT_TRUE(contains(zox({"scan", "dump.bin"}).out,
                         "damaged: blocks 361-481 (121 blocks) at 0x00004FF2-0x00006004, erased"));
}

TEST_F(ZoxtoolReadback, AnErasedSectorAtTheFirmwaresEnd) {
    // The erase runs past the firmware's last block into the 0xFF before the header.
    Bytes dump = image_;
    // The firmware ends at 0xC604, inside this sector, so just its first 1540 bytes held blocks.
    for (uint64_t a = 0xC000; a < 0xD000; ++a) dump[a] = 0xFF;
    write_bytes(dir_ / "dump.bin", dump);
    json doc = run_json({"image", "config.json", "dump.bin"}, 1);
    const json& spans = doc["partitions"][1]["damaged"];
    ASSERT_EQ(spans.size(), 1u) << doc;
    // 40960 / 34 rounds down to 1204, the block that starts at 0xBFE8 and runs across 0xC000.
    EXPECT_EQ(spans[0]["first_block"], (0xC000 - kApp) / 34);
    // The span stops at block 1249, the last of the firmware, though the 0xFF goes on behind it.
    EXPECT_EQ(spans[0]["last_block"], kAppFirmware / 32 - 1);
    EXPECT_EQ(spans[0]["erased"], true);
}

TEST_F(ZoxtoolReadback, ScanOpensAnEncryptedUpdateWithTheKey) {
    write_bytes(dir_ / "dump.bin", flash());
    write_bytes(dir_ / "key.bin", Bytes(kKey.begin(), kKey.end()));
    write_bytes(dir_ / "iv.bin", Bytes(kIv.begin(), kIv.end()));
    // Returns a copy of the first package region, or a null json if there is none, which the
    // is_object check in the loop catches.
    auto package_region = [](const json& doc) {
        for (const json& g : doc["regions"]) {
            if (g["kind"] == "package")
                return g;
        }
        return json();
    };
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        int status;
        const char* result;
        const char* written;  // the file --unpack writes for the package, "" for none
    };
    // Without a key the package is skipped and the run still succeeds, saving it unopened as .zox.
    // The right key yields the firmware as .bin, and a wrong one fails and writes nothing.
    const Case cases[] = {
        {"no key", {}, 0, "skipped", "staging.zox"},
        {"the key", {"-k", kKey, "-i", kIv}, 0, "ok", "staging.bin"},
        {"the key from files",
         {"--key-file", "key.bin", "--iv-file", "iv.bin"},
         0,
         "ok",
         "staging.bin"},
        {"a wrong key", {"-k", std::string(32, 'x'), "-i", kIv}, 1, "failed", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each case, so a file left by an earlier one cannot satisfy a later
        // check.
        const std::string out = "out" + std::to_string(n++);
        std::vector<std::string> args = {"scan", "dump.bin", "--unpack", out};
        args.insert(args.end(), c.keys.begin(), c.keys.end());
        json doc = run_json(args, c.status);
        const json g = package_region(doc);
        ASSERT_TRUE(g.is_object()) << doc;
        EXPECT_EQ(g["start"], kStaging);
        EXPECT_EQ(g["result"], c.result) << g["message"];
        if (*c.written == '\0') {
            EXPECT_TRUE(g["written"].is_null()) << g;
            continue;
        }
        // The document spells the path as the tool joins it, while the test opens the same file
        // with a forward slash.
        EXPECT_EQ(g["written"], tool_join(out, c.written));
        const Bytes got = read_bytes(dir_ / (out + "/" + c.written));
        if (std::string(c.written).ends_with(".zox")) {
            // The package as it stands, to be verified once the key is at hand.
            EXPECT_EQ(got, read_bytes(dir_ / "staging.zox"));
            EXPECT_EQ(zox({"verify", out + "/" + c.written, "-k", kKey, "-i", kIv}).status, 0);
        } else {
            // Decrypted and decompressed, the content must equal the firmware that quilver was
            // given.
            EXPECT_EQ(got, staged_);
        }
    }
    // A key without its IV is a usage error, as for verify.
    EXPECT_EQ(zox({"scan", "dump.bin", "-k", kKey}).status, 2);
}

TEST_F(ZoxtoolReadback, PlainDataCarriesTheChecksumsOfTheHostsTools) {
    write_bytes(dir_ / "dump.bin", flash());
    RunResult sum = host({"sha256sum", "boot.bin"});
    if (sum.status != 0)
        GTEST_SKIP() << "sha256sum cannot be run on this host";
    // sha256sum prints the digest as 64 hex digits, followed by the file's name.
    const std::string sha = sum.out.substr(0, 64);
    RunResult crc =
        host({zoxtool_cli::python(), "-c",
              "import sys, zlib; print(zlib.crc32(open(sys.argv[1], 'rb').read()))", "boot.bin"});
    ASSERT_EQ(crc.status, 0) << crc.err;
    // Python prints the CRC in decimal, so it compares directly with the number in the document.
    const uint64_t crc32 = std::stoull(crc.out);

    json scan = run_json({"scan", "dump.bin"}, 0);
    const json& data = scan["regions"][0];
    ASSERT_EQ(data["kind"], "data");
    // The region ends after 3000 bytes, where the 0xFF up to app begins; this relies on the last
    // byte that firmware() sets.
    EXPECT_EQ(data["end"], boot_.size());
    EXPECT_EQ(data["firmware_sha256"], sha);
    EXPECT_EQ(data["firmware_crc32"], crc32);
    EXPECT_TRUE(contains(data["message"], "SHA-256 " + sha)) << data;

    // image knows boot's size from the config and scan finds it in the dump, yet both must arrive
    // at the same checksums.
    json image = run_json({"image", "config.json", "dump.bin"}, 0);
    const json& boot = image["partitions"][0];
    EXPECT_EQ(boot["firmware_sha256"], sha);
    EXPECT_EQ(boot["firmware_crc32"], crc32);
    // A block-CRC partition is vouched for by its header's own checksums.
    EXPECT_TRUE(image["partitions"][1]["firmware_sha256"].is_null());
}

}  // namespace
