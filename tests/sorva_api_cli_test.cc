// The library against the programs: the package build_package makes is the one quilver-x64
// writes, and the images build_image assembles in process are the ones tarvik writes with
// its companion programs, byte for byte, for random firmware, options and configurations.
#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/block_crc/block_crc.h"
#include "sorva/sorva.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::RunResult;
using test_support::TempDir;
using Bytes = std::vector<uint8_t>;

// The working directory for a call that reads firmware paths as tarvik does.
class InDirectory {
  public:
    // old_ is set in the initializer list, so it holds the caller's directory before the body
    // switches away from it.
    explicit InDirectory(const std::string& dir) : old_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~InDirectory() { fs::current_path(old_); }

  private:
    fs::path old_;
};

// Printable text that quilver takes on its command line as the same bytes.
std::string random_text(std::mt19937& gen, size_t n) {
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._";
    // The distribution includes its upper bound, and sizeof counts the closing NUL. For 64
    // characters sizeof is 65, so the last index drawn is 63, the underscore.
    std::uniform_int_distribution<size_t> pick(0, sizeof chars - 2);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += chars[pick(gen)];
    return s;
}

TEST(SorvaApi, BuildPackageIsWhatQuilverWrites) {
    std::mt19937 gen(18);
    // Fixed lengths for the first 11 rounds: nothing, a few bytes, both sides of the 16-byte AES
    // block and both sides of 4096. Later rounds draw a random length up to 300000.
    const std::vector<size_t> sizes = {0, 1, 4, 15, 16, 4095, 4096, 4097, 4100, 8192, 70000};
    for (int round = 0; round < 40; ++round) {
        TempDir dir;
        const size_t n = round < static_cast<int>(sizes.size())
                             ? sizes[static_cast<size_t>(round)]
                             : std::uniform_int_distribution<size_t>(0, 300000)(gen);
        Bytes fw = test_support::random_bytes(n, static_cast<uint32_t>(round));
        // Every other run of 64 bytes is zeroed: bytes 0 to 63 become zero, 64 to 127 stay random,
        // and so on.
        if (round % 3 == 1)  // firmware that compresses
            for (size_t i = 0; i < fw.size(); ++i) fw[i] = (i / 64) % 2 ? fw[i] : 0;
        test_support::write_bytes(dir / "fw.bin", fw);
        // This has to follow the write, which would reset the modification time, and come before
        // package_timestamp looks at the file below.
        test_support::set_mtime(dir / "fw.bin", 1700000000 + round);

        sorva::PackageOptions o;
        // Lengths cycle from 1 to 20 here and from 1 to 28 for the version, so neither text is
        // ever empty. Round 19 gives a partition name of 20 characters, round 20 one of 1.
        o.partition = random_text(gen, 1 + round % 20);
        o.version = random_text(gen, 1 + round % 28);
        // The two conditions together go through all four pairs every four rounds: 0 is none/none,
        // 1 quicklz/none, 2 none/aes, 3 quicklz/aes.
        o.compression = round % 2 ? sorva::Compression::quicklz : sorva::Compression::none;
        o.cipher = round % 4 >= 2 ? sorva::Cipher::aes : sorva::Cipher::none;
        // Key and IV are drawn and given to the library in every round, but quilver gets them only
        // with AES. Without a cipher the comparison therefore also demands that they leave the
        // package unchanged.
        const std::string key = random_text(gen, 32), iv = random_text(gen, 16);
        o.key.assign(key.begin(), key.end());
        o.iv.assign(iv.begin(), iv.end());
        o.timestamp = sorva::package_timestamp(dir / "fw.bin", sorva::read_source_date_epoch());
        SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " bytes, " +
                     sorva::compression_name(o.compression) + ", " + sorva::cipher_name(o.cipher));

        std::vector<std::string> argv = {test_support::tool("quilver"),
                                         "-f",
                                         "fw.bin",
                                         "-v",
                                         o.version,
                                         "-p",
                                         o.partition,
                                         "-o",
                                         "fw.zox",
                                         "-c",
                                         sorva::compression_name(o.compression),
                                         "-s",
                                         sorva::cipher_name(o.cipher)};
        if (o.cipher == sorva::Cipher::aes)
            argv.insert(argv.end(), {"-k", key, "-i", iv});
        RunResult q = test_support::run(argv, dir.path());
        // Fatal, because the comparison below needs the file that a successful run leaves behind.
        ASSERT_EQ(q.status, 0) << q.out << q.err;
        EXPECT_TRUE(test_support::read_bytes(dir / "fw.zox") == sorva::build_package(fw, o));
    }
}

// Firmware files of every kind a configuration may name; "none.bin" does not exist.
void write_firmware(const TempDir& dir) {
    fs::create_directory(dir / "fw");
    // Writes first and sets the time second, since writing changes the modification time.
    auto put = [&](const std::string& name, const Bytes& bytes, int64_t mtime) {
        test_support::write_bytes(dir / name, bytes);
        test_support::set_mtime(dir / name, mtime);
    };
    put("fw/small.bin", test_support::random_bytes(700, 1), 1700000000);
    put("fw/mid.bin", test_support::random_bytes(5000, 2), 1700000100);
    // This time is older than the others, so that the epoch test can place a value between it and
    // that of small.bin.
    put("fw/big.bin", test_support::random_bytes(20000, 3), 1600000000);
    put("fw/tiny.bin", test_support::random_bytes(20, 4), 1700000000);
    put("fw/empty.bin", {}, 1700000000);
    // Makes the first 34 bytes look like a block-CRC block: 32 data bytes, then their CRC with the
    // high byte first. A CRC of 0x1234 is stored as 0x12, 0x34. The remaining bytes stay random.
    Bytes crc = test_support::random_bytes(300, 5);
    uint16_t c = crcFast(crc.data(), 32);
    crc[32] = static_cast<uint8_t>(c >> 8);
    crc[33] = static_cast<uint8_t>(c);
    put("fw/crc.bin", crc, 1700000000);
}

// A configuration of one to four entries; most are sound, some wrong in one way.
std::string random_config(std::mt19937& gen) {
    // The list must not be empty, or size() - 1 would wrap around to a huge bound.
    auto pick = [&](const std::vector<std::string>& from) {
        return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(gen)];
    };
    std::uniform_int_distribution<int> count(1, 4), roll(0, 99);
    // Takes a good value in 92 of 100 rolls. A bad one need not spoil the entry: a size of 4K is
    // too small for the 5000 bytes of mid.bin but not for the 700 of small.bin.
    auto choose = [&](const std::vector<std::string>& good, const std::vector<std::string>& bad) {
        return roll(gen) < 92 ? pick(good) : pick(bad);
    };
    json section = json::array();
    uint64_t at = 0;
    const int n = count(gen);
    for (int i = 0; i < n; ++i) {
        // Braced initializers are evaluated left to right, so the draws happen in the order
        // written. Adding or moving a field changes every configuration after it.
        json e = {{"partition", choose({"app", "boot", "data", "rf", "app"}, {""})},
                  {"firmware", choose({"fw/small.bin", "fw/mid.bin", "fw/big.bin"},
                                      {"fw/tiny.bin", "fw/crc.bin", "fw/empty.bin", "none.bin"})},
                  {"version", choose({"1.0", "2.1.3", "a-very-long-version-text-1.2"}, {""})},
                  {"size", choose({"32K", "24K", "30000"}, {"4K", "1K", "5400"})}};
        // The empty choice leaves the key out altogether, which covers entries without a
        // flash_name.
        const std::string f = choose({"", "sorva_onchip", "sorva_onchip_crc"}, {"nor"});
        if (!f.empty())
            e["flash_name"] = f;
        std::ostringstream start;
        // One roll in five halves the address. The second entry then starts at 0x4000 instead of
        // 0x8000, inside the first one's range when that has a size of 24K or more; the first
        // entry stays at 0 either way.
        start << "0x" << std::hex << (roll(gen) < 80 ? at : at / 2);
        e["start_addr"] = start.str();
        // Advances by the largest size on offer, whatever this entry chose, so addresses that are
        // not halved leave room for each entry.
        at += 32 * 1024;
        section.push_back(e);
    }
    return json{{"magic", "SORV"}, {"version", "1"}, {"count", n}, {"section", section}}.dump(1);
}

TEST(SorvaApi, BuildImageIsWhatTarvikWrites) {
    std::mt19937 gen(20261221);
    int built = 0, refused = 0;
    for (int round = 0; round < 80; ++round) {
        // A new directory for each round keeps an image from an earlier round from passing the
        // existence check below.
        TempDir dir;
        write_firmware(dir);
        const std::string config = random_config(gen);
        test_support::write_text(dir / "config.json", config);
        SCOPED_TRACE(config);
        RunResult t = test_support::run({test_support::tool("tarvik")}, dir.path());

        // Declared after dir and so destroyed before it: the process leaves the directory before
        // it is deleted, also on the continue and on a failed ASSERT.
        InDirectory in(dir.path());
        const sorva::Configuration c = sorva::load_configuration("config.json");
        const sorva::Plan p = sorva::plan(c);
        // Checks the plan in both directions: it must foresee each failure and must not announce
        // one that does not happen.
        EXPECT_EQ(p.tarvik_fails, t.status != 0) << t.out << t.err;
        std::vector<sorva::Image> images;
        // Stays empty unless build_image throws a sorva::Error, so below it tells refusal from
        // success.
        std::string code;
        try {
            images = sorva::build_image(c, {sorva::read_source_date_epoch(), false});
        } catch (const sorva::Error& e) {
            code = e.code();
        }
        if (t.status != 0) {
            ++refused;
            // Any error code will do; the test does not compare the reason with tarvik's.
            EXPECT_NE(code, "") << "tarvik refused what build_image built";
            continue;
        }
        ++built;
        ASSERT_EQ(code, "") << t.out;
        ASSERT_FALSE(images.empty());
        for (const sorva::Image& i : images) {
            ASSERT_TRUE(test_support::exists(dir / i.name)) << i.name;
            EXPECT_TRUE(test_support::read_bytes(dir / i.name) == i.bytes) << i.name;
            EXPECT_EQ(i.crc32, sorva::crc32(i.bytes));
        }
    }
    // Guards the generator: at least 16 of the 80 rounds must end each way, or one branch above
    // would hardly be tested.
    EXPECT_GT(built, 15);
    EXPECT_GT(refused, 15);
}

TEST(SorvaApi, SourceDateEpochClampsAsInQuilver) {
    TempDir dir;
    write_firmware(dir);
    const std::string config = R"({"magic": "SORV", "version": "1", "count": 2, "section": [
        {"partition": "boot", "firmware": "fw/small.bin", "version": "1", "start_addr": "0x0",
         "size": "4K", "flash_name": "sorva_onchip"},
        {"partition": "app", "firmware": "fw/big.bin", "version": "3", "start_addr": "0x1000",
         "size": "24K"}]})";
    test_support::write_text(dir / "config.json", config);
    // 1650000000 lies between the times of big.bin (1600000000) and small.bin (1700000000), while
    // 1500000000 is earlier than both. "junk" covers text that is no number, with which tarvik
    // must still succeed.
    for (const char* epoch : {"1650000000", "1500000000", "junk", ""}) {
        test_support::RunOptions ro;
        // The variable is set for the tarvik run through its options; the library gets the same
        // text through parse_source_date_epoch instead.
        ro.env = {std::string("SOURCE_DATE_EPOCH=") + epoch};
        RunResult t = test_support::run({test_support::tool("tarvik")}, dir.path(), ro);
        ASSERT_EQ(t.status, 0) << t.out << t.err;
        InDirectory in(dir.path());
        const auto images = sorva::build_image(sorva::load_configuration("config.json"),
                                               {sorva::parse_source_date_epoch(epoch), false});
        EXPECT_TRUE(test_support::read_bytes(dir / "all_3.bin") == images.at(0).bytes) << epoch;
    }
}

}  // namespace
