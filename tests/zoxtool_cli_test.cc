// zoxtool run as a child process on what quilver and tarvik really write: round trips,
// damage of every kind, JSON output, exit statuses, and plan's verdicts compared with what
// tarvik then actually does.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"
#include "tests/support/zoxtool_cli.h"

#include <sys/stat.h>

namespace {

using nlohmann::json;
using test_support::exists;
using test_support::read_bytes;
using test_support::RunResult;
using test_support::write_bytes;
using test_support::write_text;
using Bytes = std::vector<uint8_t>;

using zoxtool_cli::contains;
using zoxtool_cli::kIv;
using zoxtool_cli::kKey;
using zoxtool_cli::text_like;

// Base for both fixtures here: ZoxtoolImage derives from it, so the key helper and the round trip
// are at hand in the image tests too. Tests leave their files in dir_ and name them relative to it
// on the tool's command line.
class ZoxtoolCli : public zoxtool_cli::ZoxtoolTest {
  protected:
    // Gives an empty list for anything but "aes", so callers append the result without asking
    // which cipher the package has.
    std::vector<std::string> key_args(const std::string& crypt) {
        return crypt == "aes" ? std::vector<std::string>{"-k", kKey, "-i", kIv}
                              : std::vector<std::string>{};
    }

    // Checks that pkg.zox verifies and unpacks to `fw`.
    void round_trip(const Bytes& fw, const std::string& crypt) {
        // verify is checked with EXPECT, so a failure there still lets unpack run and shows
        // whether both commands disagree with the package or only one does.
        std::vector<std::string> verify = {"verify", "pkg.zox"};
        for (const auto& a : key_args(crypt)) verify.push_back(a);
        RunResult v = zox(verify);
        EXPECT_EQ(v.status, 0) << v.out << v.err;
        EXPECT_TRUE(contains(v.out, "result: OK")) << v.out;
        std::vector<std::string> unpack = {"unpack", "pkg.zox", "-o", "out.bin"};
        for (const auto& a : key_args(crypt)) unpack.push_back(a);
        RunResult u = zox(unpack);
        // ASSERT, because out.bin may still hold the firmware of an earlier round trip in the same
        // directory, and comparing that would mislead. It leaves only this helper; the caller's
        // loop goes on with the next combination.
        ASSERT_EQ(u.status, 0) << u.out << u.err;
        EXPECT_EQ(read_bytes(dir_ / "out.bin"), fw);
    }
};

// The two lists are crossed by the loops below, giving four package kinds. The words go to
// package() as they are, and "aes" must keep its spelling because key_args compares against it.
const char* const kCompressions[] = {"none", "quicklz"};
const char* const kCiphers[] = {"none", "aes"};

// Runs 2 compressions x 2 ciphers x 7 firmwares, 28 packages in one directory, each built over the
// pkg.zox of the one before.
TEST_F(ZoxtoolCli, EveryPackageQuilverWritesVerifiesAndUnpacks) {
    struct Firmware {
        size_t size;
        bool compressible;
    };
    // Empty, one byte, a filled last block, one slice, one byte past it, and a large image
    // of each kind.
    const Firmware firmwares[] = {{0, false},    {1, false},      {17, false},   {4096, false},
                                  {4097, false}, {300000, false}, {300000, true}};
    for (const char* cmprs : kCompressions) {
        for (const char* crypt : kCiphers) {
            for (const Firmware& f : firmwares) {
                SCOPED_TRACE(std::string(cmprs) + "/" + crypt + " " + std::to_string(f.size) +
                             (f.compressible ? " text" : " random"));
                // The size doubles as the seed, so a failing random firmware is the same on the
                // next run, and the trace line alone is enough to rebuild it.
                Bytes fw = f.compressible
                               ? text_like(f.size)
                               : test_support::random_bytes(f.size, static_cast<uint32_t>(f.size));
                package(fw, cmprs, crypt);
                round_trip(fw, crypt);
            }
        }
    }
}

// The same round trip on real firmware, whose mix of code, tables and padding the generated inputs
// do not imitate. It depends on what the machine has: no corpus skips the test, and a single
// absent image is passed over while the others still run.
TEST_F(ZoxtoolCli, TheCorpusImagesRoundTrip) {
    std::string corpus = test_support::corpus_dir();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus";
    for (const char* name : {"fw_small.bin", "fw_large.bin", "fw_cat.bin"}) {
        if (!exists(corpus + "/" + name))
            continue;
        Bytes fw = read_bytes(corpus + "/" + name);
        for (const char* cmprs : kCompressions) {
            for (const char* crypt : kCiphers) {
                SCOPED_TRACE(std::string(name) + " " + cmprs + "/" + crypt);
                package(fw, cmprs, crypt);
                round_trip(fw, crypt);
            }
        }
    }
}

TEST_F(ZoxtoolCli, InfoShowsEveryField) {
    Bytes fw = text_like(5000);
    package(fw, "quicklz", "aes");
    // No key is given although the package is enciphered: info reads the header, which is in the
    // clear, and reports OK. The verify call further down gets the same file, also without a key,
    // and must not.
    RunResult r = zox({"info", "pkg.zox"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The parts are searched for one by one, so their order and the lines between them may change,
    // but the spacing inside a part is fixed. size_package, crc32 and hash are looked for by label
    // only, since their values depend on the compressed and enciphered body.
    for (const char* part :
         {"magic         \"ZOX\"  (5a 4f 58 00)",
          "0x00000202  compression quicklz, cipher aes-256-cbc",
          "1700000000  2023-11-14 22:13:20 UTC", "name          \"app\"", "version       \"1.0.2\"",
          "sn            \"00000000000000000000000\"", "size_raw      5000", "size_package",
          "crc32", "hash", "info_crc32", "result: OK"}) {
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << r.out;
    }
    // verify without the key says why it cannot vouch for the firmware.
    RunResult v = zox({"verify", "pkg.zox"});
    // Status 1 and not 3: the package was readable, but its firmware could not be confirmed.
    EXPECT_EQ(v.status, 1);
    EXPECT_TRUE(contains(v.out, "result: NOT VERIFIED: not decrypted: no key")) << v.out;
}

// One damaged package file, the status zoxtool must give and words of its message.
struct Damage {
    const char* what;
    // Edits the whole file's bytes in place and may change their number, as the truncation and
    // empty file rows do.
    std::function<void(Bytes&)> change;
    // When not empty, these take the place of the right key and IV and are not added to them.
    std::vector<std::string> extra;  // more arguments (a wrong key)
    int status;
    const char* words;
};

TEST_F(ZoxtoolCli, DamagedPackagesAreRefusedWithThePlace) {
    // Returns a function that inverts the lowest bit at one offset, so the byte changes whatever
    // it held. `at` is captured by value because flip's parameter is gone by the time the table's
    // entry is called.
    auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
    // Only the first character differs, so the key keeps its valid length of 32. It gets past the
    // option checks, which would end with status 2, and fails on the decrypted contents instead.
    std::string wrong_key = kKey;
    wrong_key[0] = 'x';
    // Status 3 means the file cannot be taken as a whole package, 1 that a check on it failed.
    // Bytes 9 and 89 both lie in the header ahead of info_crc32 at 92, yet they end differently:
    // the timestamp gives a CRC failure with status 1, while the size is held against the file's
    // length and gives "truncated" with 3. Byte 200 is past the 96-byte header, so the body's
    // crc32 catches it.
    const std::vector<Damage> table = {
        {"magic", flip(0), {}, 3, "pkg.zox: not a package or block-CRC partition"},
        {"timestamp", flip(9), {}, 1, "pkg.zox: info_crc32 at offset 0x5c (92)"},
        {"size_package", flip(89), {}, 3, "pkg.zox: truncated"},
        {"body byte", flip(200), {}, 1, "pkg.zox: crc32 at offset 0x4c (76)"},
        {"truncated", [](Bytes& b) { b.resize(b.size() - 1); }, {}, 3, "pkg.zox: truncated"},
        {"empty file", [](Bytes& b) { b.clear(); }, {}, 3, "fewer than the 96-byte package header"},
        {"wrong key", [](Bytes&) {}, {"-k", wrong_key, "-i", kIv}, 1, "(wrong key or IV?)"},
    };
    Bytes fw = text_like(20000);
    // The package is built afresh for each row, because the row before has left its damaged bytes
    // in pkg.zox.
    for (const Damage& d : table) {
        SCOPED_TRACE(d.what);
        package(fw, "quicklz", "aes");
        Bytes pkg = read_bytes(dir_ / "pkg.zox");
        d.change(pkg);
        write_bytes(dir_ / "pkg.zox", pkg);
        // Plants a known output file before the run. Without it, an unpack that emptied or
        // replaced the output before finding the damage would go unnoticed.
        write_bytes(dir_ / "out.bin", {1, 2, 3});
        std::vector<std::string> args = {"unpack", "pkg.zox", "-o", "out.bin"};
        if (d.extra.empty()) {
            args.insert(args.end(), {"-k", kKey, "-i", kIv});
        } else {
            args.insert(args.end(), d.extra.begin(), d.extra.end());
        }
        RunResult r = zox(args);
        EXPECT_EQ(r.status, d.status) << r.out;
        EXPECT_TRUE(contains(r.out, d.words)) << r.out;
        EXPECT_TRUE(contains(r.out, "nothing written")) << r.out;
        // The earlier output file is left alone, and no temporary file stays behind.
        EXPECT_EQ(read_bytes(dir_ / "out.bin"), (Bytes{1, 2, 3}));
        // Compares the whole listing and not just a few names, so that a leftover is found under
        // whatever name it was given.
        EXPECT_EQ(test_support::list_dir(dir_.path()),
                  (std::vector<std::string>{"fw.bin", "out.bin", "pkg.zox"}));
    }
}

TEST_F(ZoxtoolCli, RecordsAndBlocksThatLie) {
    // An unenciphered QuickLZ package, so record and block bytes can be changed directly;
    // the CRCs are left wrong, and the body walk must still name the record.
    Bytes fw = text_like(10000);
    package(fw, "quicklz", "none");
    // The intact bytes are kept and copied for each case, so exactly one byte differs from a good
    // package every time.
    Bytes good = read_bytes(dir_ / "pkg.zox");
    struct Case {
        const char* what;
        size_t at;
        uint8_t value;
        const char* words;
    };
    // Record 0 starts at 96, right behind the header, with its length; 101 and 105 reach into the
    // QuickLZ block that follows, at its own length and at the length of its input. The expected
    // place is the start of the record, 0x60, even when the changed byte is further in.
    const Case cases[] = {
        {"record length too large", 96, 0x40, "record 0 at offset 0x60 (96): its length"},
        {"block length field", 101, 0x00, "block length field does not match"},
        {"block input length", 105, 0x01, "record 0 at offset 0x60 (96)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes pkg = good;
        pkg[c.at] = c.value;
        write_bytes(dir_ / "pkg.zox", pkg);
        RunResult r = zox({"verify", "pkg.zox"});
        EXPECT_EQ(r.status, 1) << r.out;
        // A separate "records" line is required: a CRC failure alone would also give status 1, but
        // would not say where in the body the trouble starts.
        EXPECT_TRUE(contains(r.out, "FAILED     records       pkg.zox: ")) << r.out;
        EXPECT_TRUE(contains(r.out, c.words)) << r.out;
    }
}

TEST_F(ZoxtoolCli, JsonCarriesTheSameFacts) {
    Bytes fw = text_like(9000);
    package(fw, "quicklz", "aes");
    // One package serves all three commands. Each is run twice with equal arguments, once as text
    // and once with --json, so the two outputs describe the same thing.
    for (const char* command : {"info", "verify", "unpack"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {command, "pkg.zox", "-k", kKey, "-i", kIv};
        // info takes no key options and would end with status 2, so the list is cut back to the
        // command and the file name.
        if (std::string(command) == "info")
            args.resize(2);
        if (std::string(command) == "unpack")
            args.insert(args.end(), {"-o", "out.bin"});
        RunResult text = zox(args);
        args.push_back("--json");
        RunResult j = zox(args);
        EXPECT_EQ(j.status, text.status);
        json doc = json::parse(j.out);
        EXPECT_EQ(doc["command"], command);
        EXPECT_EQ(doc["exit_status"], j.status);
        EXPECT_EQ(doc["header"]["size_raw"], 9000);
        EXPECT_EQ(doc["header"]["compression"], "quicklz");
        // Goes one way only: each JSON message must also appear in the text, while the text may
        // hold lines that have no counterpart among the checks.
        for (const auto& c : doc["checks"]) {
            EXPECT_TRUE(contains(text.out, c["message"].get<std::string>())) << c;
        }
        // The firmware object is examined only for verify and unpack, which were given the key.
        // info ran without one, so it has no decoded firmware to report on.
        if (std::string(command) != "info") {
            EXPECT_EQ(doc["firmware"]["verified"], true);
            EXPECT_EQ(doc["firmware"]["size"], 9000);
        }
    }
    // With --json a failing run still puts a document on standard output, for an unreadable file
    // (status 3) and for a wrong command line (status 2) alike, so a script can parse the output
    // without looking at the status first.
    RunResult missing = zox({"verify", "nothing.zox", "--json"});
    EXPECT_EQ(missing.status, 3);
    json doc = json::parse(missing.out);
    EXPECT_EQ(doc["result"], "unreadable");
    EXPECT_TRUE(contains(doc["error"].get<std::string>(), "nothing.zox"));
    RunResult usage = zox({"verify", "--json"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(json::parse(usage.out)["exit_status"], 2);
}

// Each row is one whole command line with its status. The package in dir_ is a plain one, so the
// rows expecting "result: OK" need no key, and the rows that do pass one show that a key is
// accepted for an unenciphered package.
TEST_F(ZoxtoolCli, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;  // in standard error for status 2, in standard output otherwise
    };
    package(text_like(100), "none", "none");
    // Mistakes in the command line give 2 before any file matters: "a", "b" and "x" in the unpack
    // row do not exist, yet the complaint is about the extra argument. A well-formed line naming a
    // missing file gives 3.
    const std::vector<Case> cases = {
        {{}, 2, "no command given"},
        {{"frobnicate"}, 2, "unknown command frobnicate"},
        {{"info"}, 2, "too few arguments"},
        {{"unpack", "a", "b", "-o", "x"}, 2, "unexpected argument b"},
        {{"info", "pkg.zox", "-k", kKey, "-i", kIv}, 2, "option -k does not apply to info"},
        {{"verify", "pkg.zox", "--bogus"}, 2, "unknown option --bogus"},
        {{"verify", "pkg.zox", "-k", kKey}, 2, "a key and an IV go together"},
        {{"verify", "pkg.zox", "-k", "short", "-i", kIv}, 2, "the key must be 32 characters"},
        {{"verify", "pkg.zox", "-k", kKey, "-i", "short"}, 2, "the IV must be 16 characters"},
        {{"verify", "pkg.zox", "-i"}, 2, "needs a value"},
        {{"unpack", "pkg.zox"}, 2, "-o FIRMWARE is required"},
        {{"unpack", "pkg.zox", "-o", "pkg.zox"}, 2, "names the package itself"},
        {{"info", "missing.zox"}, 3, "missing.zox: no such file"},
        {{"image", "missing.json"}, 3, "missing.json"},
        {{"plan", "missing.json"}, 3, "missing.json"},
        {{"--version"}, 0, "zoxtool "},
        {{"--help"}, 0, "commands:"},
        {{"verify", "pkg.zox", "--key=" + kKey, "--iv=" + kIv}, 0, "result: OK"},
        {{"info", "--", "pkg.zox"}, 0, "result: OK"},
    };
    for (const Case& c : cases) {
        // The joined arguments become the trace, since the rows carry no name of their own.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // Usage errors go to standard error. All else, unreadable files with status 3 included, is
        // reported on standard output.
        EXPECT_TRUE(contains(c.status == 2 ? r.err : r.out, c.words)) << r.out << r.err;
    }
    // Help for a single command ends with 0 even though the file argument is missing, so --help
    // has to be acted on before the arguments are counted.
    for (const char* command : {"info", "verify", "unpack", "image", "plan"}) {
        RunResult r = zox({command, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(contains(r.out, std::string("usage: zoxtool ") + command)) << r.out;
        EXPECT_TRUE(contains(r.out, "Exit status: 0")) << r.out;
    }
}

// --- Flash images, by tarvik ----------------------------------------------------------------

class ZoxtoolImage : public ZoxtoolCli {
  protected:
    // Lays out a small flash: boot at 0 to 0x2000, app at 0x2000 to 0xA000, data at 0xC000 to
    // 0xD000. This leaves a gap from 0xA000 to 0xC000 between partitions and an unused tail behind
    // boot's 3000 bytes, both of which the damage test aims at. Changing a size or an address here
    // moves the offsets expected there.
    void SetUp() override {
        write_bytes(dir_ / "boot.bin", test_support::random_bytes(3000, 1));
        std::filesystem::create_directories(dir_ / "fw");
        write_bytes(dir_ / "fw/app.bin", text_like(20000));
        write_bytes(dir_ / "data.bin", test_support::random_bytes(77, 3));
        config(R"(
            {"partition": "boot", "firmware": "boot.bin", "version": "1.0",
             "start_addr": "0x0", "size": "8K", "flash_name": "sorva_onchip"},
            {"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
             "start_addr": "0x2000", "size": "32K"},
            {"partition": "data", "firmware": "data.bin", "version": "3",
             "start_addr": "0xC000", "size": "4K"})");
    }

    // Runs tarvik on `name` and tells whether it made its image.
    bool tarvik_succeeds(const std::string& name, const std::string& image) {
        // Three signs are needed together: status 0, nothing on standard error, and the image
        // file. The last one cannot tell a new image from an old one, so callers that run tarvik
        // repeatedly must delete earlier images first.
        RunResult r = tarvik({name});
        return r.status == 0 && r.err.empty() && exists(dir_ / image);
    }
};

TEST_F(ZoxtoolImage, AnImageTarvikWritesPasses) {
    // tarvik's output is kept in t, because the end of the test compares plan's figures with what
    // it printed.
    RunResult t = tarvik();
    ASSERT_EQ(t.status, 0) << t.out << t.err;
    ASSERT_TRUE(exists(dir_ / "all_1.0.2.bin"));

    RunResult r = zox({"image", "config.json"});  // the default image name
    EXPECT_EQ(r.status, 0) << r.out;
    // The image reaches to the end of the last partition: 0xC000 + 4K = 49152 + 4096 = 53248
    // bytes.
    EXPECT_TRUE(contains(r.out, "all_1.0.2.bin: 53248 bytes")) << r.out;
    // Pins the length of the text report to seven lines, so an extra or missing line shows up even
    // when its words are not checked.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 7) << r.out;
    EXPECT_TRUE(contains(r.out, "same as \"fw/app.bin\"")) << r.out;

    RunResult u = zox({"image", "config.json", "all_1.0.2.bin", "--unpack", "out", "--json"});
    EXPECT_EQ(u.status, 0) << u.out;
    json doc = json::parse(u.out);
    // ASSERT on the count, since the lines below index into the list.
    ASSERT_EQ(doc["partitions"].size(), 3u);
    for (const auto& p : doc["partitions"]) EXPECT_EQ(p["result"], "ok") << p;
    EXPECT_EQ(doc["partitions"][1]["header"]["size_raw"], 20000);
    // The files are written flat into the directory: fw/app.bin comes back as out/app.bin, without
    // its fw folder.
    EXPECT_EQ(read_bytes(dir_ / "out/boot.bin"), read_bytes(dir_ / "boot.bin"));
    EXPECT_EQ(read_bytes(dir_ / "out/app.bin"), read_bytes(dir_ / "fw/app.bin"));
    EXPECT_EQ(read_bytes(dir_ / "out/data.bin"), read_bytes(dir_ / "data.bin"));

    // plan agrees with what tarvik printed.
    RunResult p = zox({"plan", "config.json"});
    EXPECT_EQ(p.status, 0) << p.out;
    // tarvik prints KB and plan prints bytes for the same size: 52 x 1024 = 53248.
    EXPECT_TRUE(contains(t.out, "image size: 52 KB")) << t.out;
    EXPECT_TRUE(contains(p.out, "image size: 53248 bytes")) << p.out;
    EXPECT_TRUE(contains(p.out, "image name: all_1.0.2.bin")) << p.out;
    EXPECT_TRUE(contains(p.out, "application image: app_uart_1.0.2.bin")) << p.out;
    // plan only announces this name, so the check is that tarvik's earlier run really made a file
    // so called.
    EXPECT_TRUE(exists(dir_ / "app_uart_1.0.2.bin"));
}

TEST_F(ZoxtoolImage, DamageInAnImageIsFoundAndPlaced) {
    ASSERT_EQ(tarvik().status, 0);
    const Bytes good = read_bytes(dir_ / "all_1.0.2.bin");
    // A block takes 34 bytes in flash, 32 of data and a CRC-16. The 96-byte package header
    // therefore needs 3 blocks, or 102 bytes, and sits at the very end of the app partition, which
    // stops at 0xA000.
    const size_t app = 0x2000, header = 0xA000 - 102;
    struct Case {
        const char* what;
        size_t at;
        int status;
        const char* words;
    };
    // Block 100 starts at 0x2000 + 34 x 100 = 11592, and the change hits its fourth byte. Header
    // byte 50 is in header block 1, which starts at 40858 + 34 = 40892. 0xB000 lies between app
    // and data. 0x1F00 is inside boot's 8K but beyond its 3000 bytes of firmware. In each case the
    // reported place is the start of the block, or the byte itself where there is no CRC.
    const Case cases[] = {
        {"a block-CRC block", app + 34 * 100 + 3, 1, "block 100 at offset 0x2d48 (11592): CRC-16"},
        {"the trailing header", header + 50, 1, "header block 1 at offset 0x9fbc (40892): CRC-16"},
        {"a plain partition", 10, 1,
         "the partition differs from the firmware file \"boot.bin\" at its byte 10"},
        {"a gap", 0xB000, 1, "byte at offset 0xb000 (45056) between the partitions is"},
        {"an unused part", 0x1F00, 1, "byte at offset 0x1f00 (7936) in the unused part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes image = good;
        // XOR with a nonzero mask changes the byte for certain, which writing a fixed value would
        // not.
        image[c.at] ^= 0x04;
        write_bytes(dir_ / "all_1.0.2.bin", image);
        RunResult r = zox({"image", "config.json"});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, std::string("all_1.0.2.bin: ") + c.words)) << r.out;
        // Runs again with --unpack to see what is written from a damaged image. Partitions the
        // damage did not touch may still be written.
        RunResult j = zox({"image", "config.json", "--json", "--unpack", "out"});
        json doc = json::parse(j.out);
        EXPECT_EQ(doc["exit_status"], c.status);
        // Only partitions that check out are written.
        for (const auto& p : doc["partitions"]) {
            // Holds in both directions: "written" is null exactly when the result is not "ok". A
            // damaged partition that was written fails this, and so does a good one that was held
            // back.
            EXPECT_EQ(p["written"].is_null(), p["result"] != "ok") << p;
        }
    }
    // A single missing byte already makes the image unreadable as a whole, status 3, where a
    // changed byte gave 1. The last byte belongs to the data partition.
    Bytes cut = good;
    cut.resize(cut.size() - 1);
    write_bytes(dir_ / "all_1.0.2.bin", cut);
    RunResult r = zox({"image", "config.json"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(r.out, "truncated")) << r.out;
    // An image named on the command line is used in place of the default name. If it does not
    // exist, there is no falling back to the image that does.
    EXPECT_EQ(zox({"image", "config.json", "elsewhere.bin"}).status, 3);
}

// plan says "tarvik would fail" exactly when tarvik then fails.
TEST_F(ZoxtoolImage, PlanForeseesWhatTarvikDoes) {
    // 9000 bytes take 282 blocks of 32, which become 282 x 34 = 9588 bytes in flash, and the
    // header's 102 bytes make 9690. That fits the 10K partition of the first row, and does not fit
    // the one of 9000 bytes in the second, though the raw firmware would.
    write_bytes(dir_ / "big.bin", test_support::random_bytes(9000, 4));
    {
        // A firmware already in block-CRC form, made by encrypt itself.
        write_bytes(dir_ / "raw.bin", test_support::random_bytes(100, 5));
        run_tool("encrypt", {"raw.bin", "0", "0", "0", "0"});
        // ASSERT, because without this file the "already block-CRC" row would fail for a missing
        // firmware and the test would pass for the wrong reason.
        ASSERT_TRUE(exists(dir_ / "raw_crc.bin"));
    }
    struct Case {
        const char* what;
        // What goes between the brackets of the configuration's section list, so an empty string
        // is a configuration without partitions.
        std::string entries;
        bool fails;
    };
    const std::string boot = R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
                                 "size": "8K", "flash_name": "sorva_onchip"})";
    // Builds an app entry at 0x2000, just behind boot. `extra` is put right after the size, so it
    // has to bring its own leading comma.
    auto app = [](const std::string& fw, const std::string& size, const std::string& extra = "") {
        return R"({"partition": "app", "firmware": ")" + fw +
               R"(", "version": "2.0", "start_addr": "0x2000", "size": ")" + size + "\"" + extra +
               "}";
    };
    const std::vector<Case> cases = {
        {"fits", boot + "," + app("big.bin", "10K"), false},
        {"overflow", boot + "," + app("big.bin", "9000"), true},
        {"already block-CRC", boot + "," + app("raw_crc.bin", "8K"), true},
        {"missing firmware", boot + "," + app("nothing.bin", "8K"), true},
        {"unknown flash name", boot + "," + app("big.bin", "16K", R"(, "flash_name": "nor")"),
         true},
        {"bad size text", boot + "," + app("big.bin", "16KB"), true},
        {"same block-CRC name twice",
         app("big.bin", "16K") + "," +
             R"({"partition": "app", "firmware": "data.bin", "version": "1",
                 "start_addr": "0x8000", "size": "4K"})",
         true},
        {"empty section", "", true},
        {"empty version",
         app("big.bin", "16K").replace(std::string(app("big.bin", "16K")).find("2.0"), 3, ""),
         true},
        {"an image past 4 GiB",
         boot + "," + R"({"partition": "app", "firmware": "big.bin", "version": "2.0",
                          "start_addr": "0x100000000", "size": "16K"})",
         true},
        {"a NUL in a partition name",
         boot + "," + R"({"partition": "app\u0000", "firmware": "big.bin", "version": "2.0",
                          "start_addr": "0x2000", "size": "16K"})",
         true},
        {"unaligned and overlapping, which tarvik takes",
         boot + "," +
             R"({"partition": "x", "firmware": "data.bin", "start_addr": "0x1100",
                 "size": "300", "flash_name": "sorva_onchip"})",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config(c.entries, "case.json");
        // Images of earlier rows are removed, or tarvik_succeeds would find an old file and take
        // it for the result of this run.
        for (const auto& name : test_support::list_dir(dir_.path())) {
            if (name.rfind("all", 0) == 0)
                std::filesystem::remove(dir_ / name);
        }
        RunResult p = zox({"plan", "case.json", "--json"});
        json doc = json::parse(p.out);
        // Status, JSON flag and tarvik itself are held against the same expectation, so plan
        // cannot pass by agreeing only with itself.
        EXPECT_EQ(p.status, c.fails ? 1 : 0) << p.out;
        EXPECT_EQ(doc["tarvik_fails"], c.fails);
        // The name is read in failing rows too, so plan must give one as a string even for a
        // configuration it rejects; a null here would throw.
        std::string image = doc["image_name"];
        EXPECT_EQ(tarvik_succeeds("case.json", image), !c.fails) << p.out;
        // Where tarvik made an image, the image command has to accept it, including the unaligned
        // and overlapping one.
        if (!c.fails) {
            RunResult i = zox({"image", "case.json"});
            EXPECT_EQ(i.status, 0) << i.out;
        }
    }
}

TEST_F(ZoxtoolCli, UnpackComparesAndWritesByIdentity) {
    package(text_like(5000), "quicklz", "none");
    // The package itself under another spelling, or through a link, is refused.
    std::vector<std::string> same = {"./pkg.zox"};
    // Links are tried only where the tools under test are not Windows programs; the other spelling
    // of the path is tried everywhere.
    if (!test_support::windows_tools()) {
        std::filesystem::create_symlink("pkg.zox", dir_ / "link.zox");
        same.push_back("link.zox");
    }
    // Taken before the refused runs, to show afterwards that the package was not opened for
    // writing, which would have emptied it.
    Bytes package_bytes = read_bytes(dir_ / "pkg.zox");
    for (const std::string& out : same) {
        RunResult r = zox({"unpack", "pkg.zox", "-o", out});
        // Status 2, the same as for naming the package outright: it counts as a mistake in the
        // command line and not as a failed check.
        EXPECT_EQ(r.status, 2) << out;
        EXPECT_TRUE(contains(r.err, "names the package itself")) << r.err;
        EXPECT_EQ(read_bytes(dir_ / "pkg.zox"), package_bytes);
    }
    if (test_support::windows_tools())
        return;
    // An output link is written through and stays a link.
    write_bytes(dir_ / "target.bin", {1});
    // The target is relative, so it is resolved from the link's own directory. The result must
    // land in target.bin; replacing the link by a regular file would leave the old byte there.
    std::filesystem::create_symlink("target.bin", dir_ / "out.bin");
    RunResult r = zox({"unpack", "pkg.zox", "-o", "out.bin"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "out.bin"));
    EXPECT_EQ(read_bytes(dir_ / "target.bin"), text_like(5000));
}

TEST_F(ZoxtoolCli, LostStandardOutputIsStatus3) {
    if (test_support::windows_tools() || !exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full";
    package(text_like(100), "none", "none");
    test_support::RunOptions full;
    // Each write to /dev/full fails as if the disk were full, which shows only if the tool looks
    // at the result of writing or flushing its output.
    full.stdout_path = "/dev/full";
    // Text, JSON and help are all tried. Even --help, which normally gives 0, must end with 3 when
    // nobody received its text.
    for (std::vector<std::string> args : {std::vector<std::string>{"info", "pkg.zox"},
                                          std::vector<std::string>{"info", "pkg.zox", "--json"},
                                          std::vector<std::string>{"--help"}}) {
        // run() takes the complete command, so the program's path goes in front and args[1] is
        // then the command or option. The loop variable is a copy and may be changed.
        args.insert(args.begin(), test_support::tool("zoxtool"));
        RunResult r = test_support::run(args, dir_.path(), full);
        EXPECT_EQ(r.status, 3) << args[1];
        EXPECT_TRUE(contains(r.err, "standard output")) << r.err;
    }
}

TEST_F(ZoxtoolCli, InputsMustBeRegularFiles) {
    // Named like a package, so only the kind of file can give it away.
    std::filesystem::create_directory(dir_ / "adir.zox");
    RunResult r = zox({"info", "adir.zox"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "directory")) << r.out;
    if (test_support::windows_tools())
        return;
    // A FIFO without a writer blocks whoever opens it for reading in the ordinary way. If the tool
    // did not check the kind of file first, this test would hang and not merely fail.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.zox").c_str(), 0600), 0);
    r = zox({"verify", "fifo.zox"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "FIFO")) << r.out;
    // plan reads a configuration and not a package, and has to turn the FIFO down just the same.
    r = zox({"plan", "fifo.zox"});
    EXPECT_EQ(r.status, 3);
}

TEST_F(ZoxtoolImage, UnpackIntoADirectoryReplacesPlantedLinks) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "symbolic links are a POSIX matter here";
    ASSERT_EQ(tarvik().status, 0);
    std::filesystem::create_directory(dir_ / "out");
    write_text(dir_ / "victim", "precious");
    // The link sits where the app partition will be written and leads out of the directory. The
    // rule here is the reverse of -o, which writes through a link: names inside an unpack
    // directory are not chosen one by one by the user, so the link itself is replaced and its
    // target stays as it was.
    std::filesystem::create_symlink(dir_ / "victim", dir_ / "out/app.bin");
    RunResult r = zox({"image", "config.json", "--unpack", "out"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(test_support::read_text(dir_ / "victim"), "precious");
    EXPECT_FALSE(std::filesystem::is_symlink(dir_ / "out/app.bin"));
    EXPECT_EQ(read_bytes(dir_ / "out/app.bin"), text_like(20000));
}

TEST_F(ZoxtoolImage, NamesAreShownWithControlCharactersEscaped) {
    config(R"({"partition": "a\u001b[2Jb", "firmware": "boot.bin", "start_addr": "0x0",
               "size": "8K", "flash_name": "sorva_onchip"})");
    RunResult r = zox({"plan", "config.json"});
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(contains(r.out, "a\\x1b[2Jb")) << r.out;
    // JSON carries the name exactly, in its own escape.
    RunResult j = zox({"plan", "config.json", "--json"});
    // The C++ escape \x1b ends at the bracket, which is no hexadecimal digit, so both sides are
    // ESC, "[2Jb" and the letter in front.
    EXPECT_EQ(json::parse(j.out)["partitions"][0]["partition"], "a\x1b[2Jb");
}

TEST_F(ZoxtoolImage, NumbersNoDoubleHoldsAndKeysGivenTwice) {
    // 1e400 is valid JSON, but it is beyond the range of a double, about 1.8e308, so the parser
    // fails on the number and no configuration is obtained. The file is written directly because
    // config() takes only the partition entries.
    write_text(dir_ / "big.json",
               R"({"magic": "SORV", "version": "1", "count": 1e400, "section": []})");
    for (const char* command : {"plan", "image"}) {
        RunResult r = zox({command, "big.json", "--json"});
        EXPECT_EQ(r.status, 3) << r.out;
        json doc = json::parse(r.out);  // one document, whatever the library said
        std::string error = doc["error"];
        EXPECT_TRUE(contains(error, "big.json")) << error;
        EXPECT_TRUE(contains(error, "number overflow parsing '1e400' at line 1")) << error;
        // The reason and the line number are passed on, while the library's own exception label
        // must not reach the user.
        EXPECT_FALSE(contains(error, "json.exception")) << error;
    }
    // "size" stands twice in one object. A parsed object keeps only one value, 16K = 16384, so
    // noticing the first one needs more than looking at the finished document.
    config(R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
               "size": "8K", "size": "16K", "flash_name": "sorva_onchip"})");
    RunResult r = zox({"plan", "config.json", "--json"});
    // A repeated key is only a warning here and leaves the status at 0;
    // StrictTurnsEachWarningIntoAFailure covers the same fault under --strict.
    EXPECT_EQ(r.status, 0) << r.out;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["partitions"][0]["size"], 16384);  // the last value counts
    ASSERT_EQ(doc["problems"].size(), 1u) << r.out;
    EXPECT_EQ(doc["problems"][0]["severity"], "warning");
    EXPECT_TRUE(contains(doc["problems"][0]["message"], "section[0]: \"size\" is given twice"))
        << r.out;
}

// --- Release gates ---------------------------------------------------------------------------

TEST_F(ZoxtoolCli, ExpectCatchesAPackageBuiltWithoutTheCipher) {
    // -k and -i given, -s aes forgotten: quilver builds an unencrypted package without a word.
    Bytes fw = text_like(6000);
    package(fw, "quicklz", "none", "forgot.zox", {"-i", kIv, "-k", kKey});
    package(fw, "quicklz", "aes", "good.zox");
    struct Case {
        const char* file;
        std::string expect;
        int status;
        const char* words;  // in standard output, or standard error for status 2
    };
    // A full expectation as a release script might give it. It fits good.zox in each field and
    // forgot.zox in all but the cipher, so the cipher alone decides between them.
    const std::string release = "name=app,version=1.0.2,compression=quicklz,cipher=aes,size=6000";
    // Names are compared with regard to case, so App is not app. Numbers may be hexadecimal:
    // 0x1770 = 6000. An expectation that is malformed, or asks for something quilver does not
    // write, gives 2 and not 1, so a typing error in a script is not mistaken for a bad package.
    const std::vector<Case> cases = {
        {"forgot.zox", release, 1,
         "FAILED     expect cipher      forgot.zox: algo at offset 0x4 gives cipher none, but "
         "aes-256-cbc is expected (was the package built with -k and -i but without -s aes?)"},
        {"good.zox", release, 0, "ok         expect cipher      cipher aes-256-cbc as expected"},
        {"good.zox", "size=0x1770", 0, "size 6000 as expected"},
        {"good.zox", "version=1.0.3", 1, "version at offset 0x1c (28) gives version \"1.0.2\""},
        {"good.zox", "name=App", 1, "but \"App\" is expected"},
        {"good.zox", "compression=none", 1, "gives compression quicklz"},
        {"good.zox", "colour=blue", 2, "--expect: unknown key \"colour\""},
        {"good.zox", "cipher=des", 2, "--expect cipher=des: quilver writes"},
        {"good.zox", "name", 2, "give KEY=VALUE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.expect);
        // The key is given for forgot.zox too. It is not needed there and does no harm, so the
        // status 1 comes from the expectation and not from a missing or wrong key.
        RunResult r = zox({"verify", c.file, "--expect", c.expect, "-k", kKey, "-i", kIv});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(c.status == 2 ? r.err : r.out, c.words)) << r.out << r.err;
    }
    // Given twice, both count; info checks them too, without a key.
    RunResult twice = zox({"info", "good.zox", "--expect", "name=app", "--expect", "cipher=none"});
    EXPECT_EQ(twice.status, 1) << twice.out;
    RunResult j = zox({"info", "forgot.zox", "--expect", "cipher=aes", "--json"});
    json doc = json::parse(j.out);
    EXPECT_EQ(doc["result"], "failed");
    // The expectation must be the sixth entry, behind five checks of info's own. Adding a check to
    // info moves this index.
    EXPECT_EQ(doc["checks"][5]["check"], "expect cipher");
    EXPECT_EQ(doc["checks"][5]["fault"], "expectation");
}

TEST_F(ZoxtoolImage, StrictTurnsEachWarningIntoAFailure) {
    struct Case {
        const char* what;
        std::string entries;
        const char* fault;
    };
    const std::string boot = R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0",
                                 "size": "8K", "flash_name": "sorva_onchip"})";
    const std::string app = R"({"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
                                "start_addr": "0x2000", "size": "32K"})";
    // Text with the four ELF magic bytes in front: enough to be recognized as ELF, though there is
    // no real ELF header behind them.
    write_bytes(dir_ / "fw/app.elf", [] {
        Bytes b = text_like(5000);
        b[0] = 0x7F, b[1] = 'E', b[2] = 'L', b[3] = 'F';
        return b;
    }());
    // Each row is a configuration tarvik builds without complaint. In the overlap row app starts
    // at 0x1000 = 4096, beyond boot's 3000 bytes, so no firmware is overwritten. The second app
    // has a flash_name, unlike the pair in PlanForeseesWhatTarvikDoes that fails over its
    // block-CRC name. The last row takes off boot's closing brace to add a second "size"; its
    // value is the same, so the repetition itself is what is reported.
    const std::vector<Case> cases = {
        {"a misspelt flash_name",
         R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "32K",
             "flash-name": "sorva_onchip", "version": "1"})",
         "unknown_key"},
        {"a partition off the 4 KiB grid",
         boot + "," + R"({"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
                          "start_addr": "0x2100", "size": "32K"})",
         "unaligned"},
        {"overlapping partitions",
         boot + "," + R"({"partition": "app", "firmware": "fw/app.bin", "version": "1.0.2",
                          "start_addr": "0x1000", "size": "32K"})",
         "overlap"},
        {"two app partitions",
         app + "," + R"({"partition": "app", "firmware": "data.bin", "version": "3",
                         "start_addr": "0xC000", "size": "4K", "flash_name": "sorva_onchip"})",
         "several_apps"},
        {"an ELF firmware",
         boot + "," + R"({"partition": "app", "firmware": "fw/app.elf", "version": "1.0.2",
                          "start_addr": "0x2000", "size": "32K"})",
         "firmware_elf"},
        {"a key given twice", boot.substr(0, boot.size() - 1) + R"(, "size": "8K"})",
         "duplicate_key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config(c.entries, "case.json");
        RunResult lenient = zox({"plan", "case.json", "--json"});
        EXPECT_EQ(lenient.status, 0) << lenient.out;
        json doc = json::parse(lenient.out);
        bool found = false;
        // Other warnings may accompany the expected one, so the list is searched and its length is
        // left open.
        for (const json& p : doc["problems"]) found = found || p["fault"] == c.fault;
        EXPECT_TRUE(found) << lenient.out;
        RunResult strict = zox({"plan", "case.json", "--strict"});
        EXPECT_EQ(strict.status, 1) << strict.out;
        // The wording has to make clear that the status comes from --strict and that tarvik would
        // not have refused.
        EXPECT_TRUE(contains(strict.out, "as failures (tarvik would build this image)"))
            << strict.out;
        // The image tarvik builds from it passes, except under --strict.
        for (const auto& name : test_support::list_dir(dir_.path())) {
            // Old images go first, so the image command below reads what tarvik made from this
            // row's configuration.
            if (name.rfind("all", 0) == 0)
                std::filesystem::remove(dir_ / name);
        }
        ASSERT_EQ(tarvik({"case.json"}).status, 0);
        // The same image is judged twice: 0 without --strict and 1 with it. The difference comes
        // from the configuration's warnings, as the image bytes are unchanged.
        EXPECT_EQ(zox({"image", "case.json"}).status, 0);
        RunResult image = zox({"image", "case.json", "--strict"});
        EXPECT_EQ(image.status, 1) << image.out;
        EXPECT_TRUE(contains(image.out, "--strict counts the configuration's")) << image.out;
    }
}

TEST_F(ZoxtoolImage, StrictWantsEveryFirmwareFile) {
    ASSERT_EQ(tarvik().status, 0);
    // Moved only after tarvik has built the image, so the image is good and only the file to
    // compare it with is gone.
    std::filesystem::rename(dir_ / "fw/app.bin", dir_ / "fw/app.moved");
    RunResult lenient = zox({"image", "config.json"});
    EXPECT_EQ(lenient.status, 0) << lenient.out;
    // The package header in flash still allows a check of the app, but not a comparison with the
    // file, and the report says which of the two was done.
    EXPECT_TRUE(contains(lenient.out, "only the header vouches for it")) << lenient.out;
    RunResult strict = zox({"image", "config.json", "--strict", "--json"});
    EXPECT_EQ(strict.status, 1) << strict.out;
    json doc = json::parse(strict.out);
    // Only the app partition, index 1, carries the fault; boot, whose file is still there, stays
    // "ok".
    EXPECT_EQ(doc["partitions"][1]["fault"], "firmware_file_missing");
    EXPECT_EQ(doc["partitions"][0]["result"], "ok");
}

TEST_F(ZoxtoolImage, MissingFirmwarePathsGetAHint) {
    // Run from another directory than the one the paths are relative to.
    std::filesystem::create_directories(dir_ / "elsewhere");
    // The configuration itself is found through "..", but its firmware paths are tried from
    // elsewhere/, where none of the three exists.
    RunResult moved = test_support::run({test_support::tool("zoxtool"), "plan", "../config.json"},
                                        dir_ / "elsewhere");
    EXPECT_EQ(moved.status, 1);
    EXPECT_TRUE(contains(moved.out,
                         "hint: none of the 3 configured firmware files exists: "
                         "firmware paths are taken relative to the working directory"))
        << moved.out;
    EXPECT_TRUE(contains(moved.out, "to use paths relative to \"..\", run from there"))
        << moved.out;
    // The counterpart from the right directory: a hint printed regardless would pass the checks
    // above and fail here.
    EXPECT_FALSE(contains(zox({"plan", "config.json"}).out, "hint:"));
}

// --- Keys off the command line -----------------------------------------------------------

TEST_F(ZoxtoolCli, KeysFromFilesHexAndTheEnvironment) {
    package(text_like(5000), "quicklz", "aes");
    // Two digits for each byte; the buffer's third char is for the terminating NUL. Going through
    // unsigned char keeps a byte above 0x7F from being sign-extended into a longer number.
    auto hex = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", c);
            out += buf;
        }
        return out;
    };
    // The files differ in how they end: a newline, CR and LF, or nothing at all. All three must
    // give the same key material. short.key lacks two characters, hence the 30 bytes in the
    // expected messages.
    write_text(dir_ / "key.txt", kKey + "\n");
    write_text(dir_ / "iv.txt", kIv + "\r\n");
    write_text(dir_ / "key.raw", kKey);
    write_text(dir_ / "short.key", kKey.substr(2));
    std::string wrong = kKey;
    wrong[5] = 'X';
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // Entries of the form NAME=value give a variable. The "no key at all" row lists the bare
        // names ZOX_KEY and ZOX_IV and expects that no key is found, whatever environment the
        // tests were started from.
        std::vector<std::string> env;
        int status;
        const char* words;  // standard output, or standard error for status 2
    };
    // A key file that cannot be read gives 3; one that is read but has the wrong length gives 2.
    // The bad hex value drops one digit and adds "g", so it still has 64 characters and only the
    // last, counted from 1, is wrong. In the rows where an option wins, the environment holds a
    // wrong key or a short file, so using it by mistake would change the status.
    const std::vector<Case> cases = {
        {"files", {"--key-file", "key.txt", "--iv-file", "iv.txt"}, {}, 0, "result: OK"},
        {"a raw key file", {"--key-file", "key.raw", "-i", kIv}, {}, 0, "result: OK"},
        {"hexadecimal", {"--key-hex", hex(kKey), "--iv-hex", hex(kIv)}, {}, 0, "result: OK"},
        {"the environment", {}, {"ZOX_KEY=" + kKey, "ZOX_IV=" + kIv}, 0, "result: OK"},
        {"the environment in hex",
         {},
         {"ZOX_KEY=" + hex(kKey), "ZOX_IV=" + hex(kIv)},
         0,
         "result: OK"},
        {"the command line wins",
         {"-k", kKey, "-i", kIv},
         {"ZOX_KEY=" + wrong, "ZOX_IV=" + kIv},
         0,
         "result: OK"},
        {"a wrong key from the environment",
         {},
         {"ZOX_KEY=" + wrong, "ZOX_IV=" + kIv},
         1,
         "(wrong key or IV?)"},
        {"no key at all", {}, {"ZOX_KEY", "ZOX_IV"}, 1, "NOT VERIFIED"},
        {"two sources",
         {"-k", kKey, "--key-file", "key.txt", "-i", kIv},
         {},
         2,
         "give the key once: -k, --key-file and --key-hex are alternatives"},
        {"a key file of the wrong length",
         {"--key-file", "short.key", "-i", kIv},
         {},
         2,
         "--key-file short.key: it holds 30 bytes, not 32"},
        {"a missing key file",
         {"--key-file", "none.key", "-i", kIv},
         {},
         3,
         "--key-file none.key: cannot read"},
        {"bad hex",
         {"--key-hex", hex(kKey).substr(1) + "g", "-i", kIv},
         {},
         2,
         "--key-hex: character 64 is no hexadecimal digit"},
        {"a key without an IV",
         {},
         {"ZOX_KEY=" + kKey, "ZOX_IV"},
         2,
         "a key and an IV go together"},
        {"an environment value of the wrong length",
         {},
         {"ZOX_KEY=short", "ZOX_IV=" + kIv},
         2,
         "ZOX_KEY: it holds 5 characters, not 32"},
        // Key files named by the environment, as quilver reads them.
        {"key files from the environment",
         {},
         {"ZOX_KEY_FILE=key.txt", "ZOX_IV_FILE=iv.txt"},
         0,
         "result: OK"},
        {"an option over ZOX_KEY_FILE",
         {"--key-file", "key.raw", "-i", kIv},
         {"ZOX_KEY_FILE=short.key"},
         0,
         "result: OK"},
        {"both forms of the key in the environment",
         {},
         {"ZOX_KEY=" + kKey, "ZOX_KEY_FILE=key.txt", "ZOX_IV=" + kIv},
         2,
         "ZOX_KEY and ZOX_KEY_FILE are both set"},
        {"an environment key file of the wrong length",
         {},
         {"ZOX_KEY_FILE=short.key", "ZOX_IV=" + kIv},
         2,
         "ZOX_KEY_FILE short.key: it holds 30 bytes, not 32"},
        {"a missing environment IV file",
         {},
         {"ZOX_KEY=" + kKey, "ZOX_IV_FILE=none.iv"},
         3,
         "ZOX_IV_FILE none.iv: cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"verify", "pkg.zox"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        test_support::RunOptions o;
        o.env = c.env;
        RunResult r = zox(args, o);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(c.status == 2 ? r.err : r.out, c.words)) << r.out << r.err;
        // No message ever shows a key, in any form.
        for (const std::string& secret : {kKey, wrong, hex(kKey), kKey.substr(2)}) {
            // Both streams are searched for the right key, the wrong one, the hexadecimal form and
            // the 30 characters in short.key, since error messages about a bad value are where a
            // key would most easily be echoed.
            EXPECT_FALSE(contains(r.out + r.err, secret)) << r.out << r.err;
        }
    }
    // unpack takes the same sources.
    test_support::RunOptions env;
    // A key and IV from the environment alone, with no key option on the command line.
    env.env = {"ZOX_KEY=" + kKey, "ZOX_IV=" + kIv};
    ASSERT_EQ(zox({"unpack", "pkg.zox", "-o", "fw.out"}, env).status, 0);
    EXPECT_EQ(read_bytes(dir_ / "fw.out"), text_like(5000));
}

// --- getopt_long conventions, several files, quiet, colour ---------------------------------

TEST_F(ZoxtoolCli, OptionsFollowGetoptLong) {
    package(text_like(3000), "quicklz", "aes");
    // A name that begins with a dash can be given only behind "--", as an option parser would
    // otherwise read it as options.
    write_bytes(dir_ / "-odd.zox", read_bytes(dir_ / "pkg.zox"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;
    };
    // An unambiguous prefix is enough: --iv-h is --iv-hex and --exp is --expect. --key is complete
    // in itself although --key-file and --key-hex begin with it, while --ke fits all three and is
    // refused. The --iv-h value has the 32 digits of a 16-byte IV, so it is accepted as an option
    // and the failure comes from the checks, with status 1.
    const std::vector<Case> cases = {
        {{"verify", "pkg.zox", "-k" + kKey, "-i" + kIv}, 0, "result: OK"},
        {{"verify", "pkg.zox", "--key=" + kKey, "--iv", kIv}, 0, "result: OK"},
        {{"verify", "pkg.zox", "-k", kKey, "--iv-h=" + std::string(32, '0')}, 1, "wrong key or IV"},
        {{"verify", "--exp=name=app", "pkg.zox", "-q", "-k", kKey, "-i", kIv}, 0, "result: OK"},
        {{"info", "--", "-odd.zox"}, 0, "result: OK"},
        {{"verify", "pkg.zox", "--ke=" + kKey, "-i", kIv},
         2,
         "option --ke is ambiguous (--key, --key-file, --key-hex)"},
        {{"verify", "pkg.zox", "--keyz=" + kKey}, 2, "unknown option --keyz"},
        {{"info", "pkg.zox", "--json=yes"}, 2, "option --json takes no value"},
        {{"info", "pkg.zox", "--strict"}, 2, "option --strict does not apply to info"},
        {{"plan", "x.json", "--unpack", "d"}, 2, "option --unpack does not apply to plan"},
        {{"info", "pkg.zox", "-x"}, 2, "unknown option -x"},
        {{"verify", "pkg.zox", "--key-file"}, 2, "option --key-file needs a value"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(c.status == 2 ? r.err : r.out, c.words)) << r.out << r.err;
        EXPECT_FALSE(contains(r.err, kKey)) << r.err;  // not even a mistyped option shows it
    }
}

TEST_F(ZoxtoolCli, SeveralFilesQuietAndOneDocument) {
    package(text_like(3000), "quicklz", "none", "a.zox");
    package(text_like(3000), "quicklz", "aes", "b.zox");
    // Three bytes are fewer than a package header, so this file is unreadable and not merely
    // damaged.
    write_bytes(dir_ / "c.zox", {1, 2, 3});
    RunResult text = zox({"verify", "a.zox", "b.zox", "c.zox"});
    // The files alone would give 0, 1 and 3, and the run ends with the highest. That c.zox is
    // unreadable does not keep the others from being reported.
    EXPECT_EQ(text.status, 3);
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n') > 20, true);
    RunResult quiet = zox({"verify", "a.zox", "b.zox", "c.zox", "--quiet"});
    EXPECT_EQ(quiet.status, 3);
    // The whole quiet output is compared: one line for each file, in the order given, each with
    // its name in front. The hash is taken from info's JSON because it depends on the package
    // built; 3000 / 1024 gives the 2.9 KiB.
    EXPECT_EQ(quiet.out,
              "a.zox: result: OK: firmware of 3000 bytes (2.9 KiB), hash " +
                  json::parse(zox({"info", "a.zox", "--json"}).out)["header"]["hash_hex"]
                      .get<std::string>() +
                  "\n"
                  "b.zox: result: NOT VERIFIED: not decrypted: no key (give the key and IV: "
                  "--key-file FILE --iv-file FILE, or see --help)\n"
                  "c.zox: result: UNREADABLE\n");
    RunResult one = zox({"verify", "a.zox", "-q"});
    // With a single file the line starts with the result itself and has no file name in front.
    EXPECT_EQ(one.out.rfind("result: OK", 0), 0u) << one.out;
    RunResult j = zox({"verify", "a.zox", "b.zox", "--json"});
    EXPECT_EQ(j.status, 1);
    // For several files the results move into a "files" array with a status for each, under a
    // common result. With one file, as in JsonCarriesTheSameFacts, header and checks stand at the
    // top level.
    json doc = json::parse(j.out);  // one document
    EXPECT_EQ(doc["command"], "verify");
    EXPECT_EQ(doc["result"], "not_verified");
    ASSERT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["files"][0]["file"], "a.zox");
    EXPECT_EQ(doc["files"][1]["result"], "not_verified");
    EXPECT_EQ(doc["files"][1]["exit_status"], 1);
}

TEST_F(ZoxtoolCli, ColourOnlyOnATerminalAndNeverWithNoColor) {
    if (test_support::windows_tools())
        GTEST_SKIP() << "a pseudo-terminal for standard output is a POSIX matter here";
    // Looks for the script program first, as without it there is no pseudo-terminal and the test
    // is skipped.
    if (test_support::run_host({"sh", "-c", "command -v script"}, "/").status != 0)
        GTEST_SKIP() << "script (bsdutils) is missing";
    package(text_like(3000), "none", "none");
    Bytes bad = read_bytes(dir_ / "pkg.zox");
    // Offset 300 is past the 96-byte header and within the 3000-byte body, so bad.zox gives a red
    // FAILED next to the green OK of pkg.zox.
    bad[300] ^= 1;
    write_bytes(dir_ / "bad.zox", bad);
    // script runs the command with its standard output on a pseudo-terminal.
    auto on_terminal = [&](const std::string& env) {
        // -q leaves out script's own messages, -e passes on the command's status, and /dev/null
        // takes the transcript, so what is captured is the tool's output.
        return host({"script", "-qec",
                     env + " " + test_support::tool("zoxtool") + " info pkg.zox bad.zox",
                     "/dev/null"});
    };
    // env -u takes NO_COLOR out of whatever environment the tests run in, which would otherwise
    // suppress the colours expected here.
    RunResult painted = on_terminal("env -u NO_COLOR TERM=xterm");
    EXPECT_TRUE(contains(painted.out, "\x1b[32mOK\x1b[0m")) << painted.out;
    EXPECT_TRUE(contains(painted.out, "result: \x1b[1;31mFAILED\x1b[0m")) << painted.out;
    for (const char* env : {"NO_COLOR=1 TERM=xterm", "env -u NO_COLOR TERM=dumb"}) {
        RunResult plain = on_terminal(env);
        EXPECT_FALSE(contains(plain.out, "\x1b[")) << env << plain.out;
        // Makes sure the tool ran and reported. Empty output would contain no escape sequences
        // either.
        EXPECT_TRUE(contains(plain.out, "result: FAILED")) << env << plain.out;
    }
    test_support::RunOptions o;
    // NO_COLOR is listed without a value and TERM names a terminal that can show colour, so the
    // pipe is the one reason left for plain output.
    o.env = {"NO_COLOR", "TERM=xterm"};
    EXPECT_FALSE(contains(zox({"info", "pkg.zox"}, o).out, "\x1b["));  // a pipe
}

TEST_F(ZoxtoolCli, InfoSaysWhatAFileIs) {
    Bytes elf = text_like(4000);
    elf[0] = 0x7F, elf[1] = 'E', elf[2] = 'L', elf[3] = 'F';
    write_bytes(dir_ / "app.elf", elf);
    const std::string hex_text =
        ":020000040800F2\r\n:10000000214601360121470136007EFE09D2190140\r\n";
    write_text(dir_ / "app.hex", hex_text);
    // Not a usable configuration, as the magic is a number and the section is empty. info has only
    // to see what kind of file it is and point to plan.
    write_text(dir_ / "config.json", R"({"magic": 1, "version": 1, "count": 0, "section": []})");
    struct Case {
        const char* file;
        int status;
        const char* words;
    };
    const Case cases[] = {
        {"app.elf", 3, "objcopy -O binary FILE.elf FILE.bin"},
        {"app.hex", 3, "objcopy -I ihex -O binary"},
        {"config.json", 3, "for a partition configuration use 'zoxtool plan FILE'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        RunResult r = zox({"info", c.file});
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(contains(r.out, "not a package or block-CRC partition")) << r.out;
        EXPECT_TRUE(contains(r.out, c.words)) << r.out;
        // Once a file is known not to be a package, its bytes must not be printed as if they were
        // header fields.
        EXPECT_FALSE(contains(r.out, "\n  magic ")) << "no decoded header: " << r.out;
    }
    // An ELF file packaged as it is: a warning, with the way out.
    test_support::write_bytes(dir_ / "fw.bin", elf);
    ASSERT_EQ(
        quilver({"-f", "fw.bin", "-v", "1", "-p", "app", "-c", "quicklz", "-o", "elf.zox"}).status,
        0);
    // The package is sound, so the status stays 0; the warning is about what was packaged, and
    // both commands give it.
    for (const char* command : {"info", "verify"}) {
        RunResult r = zox({command, "elf.zox"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "warning    firmware")) << r.out;
        EXPECT_TRUE(contains(r.out, "starts like an ELF file")) << r.out;
    }
    // The compression ratio is in info.
    EXPECT_TRUE(contains(zox({"info", "elf.zox"}).out, "compression ratio"))
        << zox({"info", "elf.zox"}).out;
}

// Help for a person at the command line: the commands when none is given, and the word
// most probably meant for a mistyped command or long option.
TEST_F(ZoxtoolCli, NoCommandListsThemAndTyposGetASuggestion) {
    // Status 2 as for other usage errors, but the list of commands comes along on standard error.
    RunResult none = zox({});
    EXPECT_EQ(none.status, 2);
    EXPECT_TRUE(contains(none.err, "no command given")) << none.err;
    for (const char* command : {"info", "verify", "unpack", "image", "plan", "scan", "export"})
        EXPECT_TRUE(contains(none.err, std::string("  ") + command + " ")) << command;
    package(text_like(100), "none", "none");
    struct Case {
        std::vector<std::string> args;
        std::string words;  // on standard error; "" for no suggestion at all
    };
    // Letter case, swapped letters and "_" for "-" all lead to a suggestion. In --keyfile=x the
    // value is set aside before the name is compared. frobnicate and --bogus are close to nothing,
    // and a far-fetched guess would be worse than none.
    const std::vector<Case> cases = {
        {{"verfy", "pkg.zox"}, "unknown command verfy: did you mean verify?"},
        {{"Info", "pkg.zox"}, "unknown command Info: did you mean info?"},
        {{"help", "exprot"}, "unknown command exprot: did you mean export?"},
        {{"info", "pkg.zox", "--jsno"}, "unknown option --jsno: did you mean --json?"},
        {{"verify", "pkg.zox", "--keyfile=x"},
         "unknown option --keyfile: did you mean --key-file?"},
        {{"export", "pkg.zox", "--skip_blank"}, "did you mean --skip-blank?"},
        {{"frobnicate"}, ""},
        {{"info", "pkg.zox", "--bogus"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, 2);
        // An empty expectation turns the check round. Searching for "" would succeed on any output
        // and test nothing.
        if (c.words.empty()) {
            EXPECT_FALSE(contains(r.err, "did you mean")) << r.err;
        } else {
            EXPECT_TRUE(contains(r.err, c.words)) << r.err;
        }
    }
}

// Decryption proves nothing by itself: verify says so, with the right key and the wrong.
TEST_F(ZoxtoolCli, DecryptionIsNoCheckOfTheKey) {
    package(text_like(3000), "quicklz", "aes");
    // CBC decryption yields bytes under any key, so having decrypted says nothing about the key.
    // The same sentence must appear in both runs, and only the later checks tell them apart.
    const std::string said = "decrypted (the checks below tell whether the key is right)";
    RunResult right = zox({"verify", "pkg.zox", "-k", kKey, "-i", kIv});
    EXPECT_EQ(right.status, 0);
    // 32 characters, a valid length, so the key is accepted and used.
    RunResult wrong = zox({"verify", "pkg.zox", "-k", std::string(32, 'w'), "-i", kIv});
    EXPECT_EQ(wrong.status, 1);
    for (const RunResult* r : {&right, &wrong}) {
        EXPECT_TRUE(contains(r->out, said)) << r->out;
        // Not even with the right key may decryption be listed as a passed check.
        EXPECT_FALSE(contains(r->out, "ok         decrypt")) << r->out;
    }
}

}  // namespace
