// tarvik run as a child process, with quilver and encrypt beside it: the lines it prints,
// its exit statuses and the bytes of the flash and application images, read back here
// independently of tarvik's own code.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/test_support.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::exists;
using test_support::read_bytes;
using test_support::RunResult;
using test_support::TempDir;
using test_support::windows_tools;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kMtime = 1700000000;

// --- Independent checksums -------------------------------------------------------------

uint16_t crc16(const uint8_t* p, size_t n) {
    uint16_t r = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        r ^= static_cast<uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            r = (r & 0x8000) ? static_cast<uint16_t>((r << 1) ^ 0x8005)
                             : static_cast<uint16_t>(r << 1);
    }
    return r;
}

uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t r = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        r ^= p[i];
        for (int b = 0; b < 8; ++b) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    }
    return ~r;
}

uint32_t fnv1a(const Bytes& data) {
    uint32_t h = 0x811C9DC5u;
    for (uint8_t b : data) h = (h ^ b) * 0x01000193u;
    return h;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The block-CRC form: 32 data bytes (the last block filled with 0xFF), then their CRC-16
// most significant byte first.
Bytes block_crc_form(const Bytes& data) {
    Bytes out;
    for (size_t at = 0; at < data.size(); at += 32) {
        uint8_t block[32];
        std::fill(block, block + 32, 0xFF);
        std::copy(data.begin() + at, data.begin() + std::min(at + 32, data.size()), block);
        out.insert(out.end(), block, block + 32);
        uint16_t c = crc16(block, 32);
        out.push_back(static_cast<uint8_t>(c >> 8));
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

// The package header quilver writes for `fw` without compression or cipher.
Bytes package_header(const Bytes& fw, const std::string& name, const std::string& version) {
    Bytes h(96, 0);
    std::copy_n("ZOX", 3, h.begin());
    put32(h, 8, static_cast<uint32_t>(kMtime));
    std::copy_n(name.begin(), std::min<size_t>(name.size(), 16), h.begin() + 12);
    std::copy_n(version.begin(), std::min<size_t>(version.size(), 24), h.begin() + 28);
    std::fill_n(h.begin() + 52, 23, '0');
    Bytes body = fw;
    body.resize((fw.size() + 15) / 16 * 16, 0xFF);
    put32(h, 76, crc32(body.data(), body.size()));
    put32(h, 80, fnv1a(fw));
    put32(h, 84, static_cast<uint32_t>(fw.size()));
    put32(h, 88, static_cast<uint32_t>(body.size()));
    put32(h, 92, crc32(h.data(), 92));
    return h;
}

// --- Configurations ----------------------------------------------------------------------

struct Part {
    std::string partition;
    std::string firmware;
    uint64_t start;
    uint64_t size;
    bool block_crc = true;
    std::string version = "1.0";
};

std::string hex(uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

std::string config_text(const std::vector<Part>& parts) {
    json section = json::array();
    for (const Part& p : parts) {
        json e = {{"partition", p.partition},
                  {"firmware", p.firmware},
                  {"version", p.version},
                  {"start_addr", hex(p.start)},
                  {"size", std::to_string(p.size)}};
        if (!p.block_crc)
            e["flash_name"] = "sorva_onchip";
        section.push_back(e);
    }
    return json{{"magic", "sorva"}, {"version", "1"}, {"count", parts.size()}, {"section", section}}
        .dump(2);
}

// The flash image as the configuration describes it: 0xFF, then every partition in list
// order, a block-CRC partition as its firmware's block-CRC form, 0xFF and its header's
// block-CRC form in its last 102 bytes.
Bytes expected_image(const std::vector<Part>& parts, const std::vector<Bytes>& firmware) {
    uint64_t highest = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].start > parts[highest].start)
            highest = i;
    }
    Bytes image(parts[highest].start + parts[highest].size, 0xFF);
    for (size_t i = 0; i < parts.size(); ++i) {
        const Part& p = parts[i];
        Bytes bytes = firmware[i];
        if (p.block_crc) {
            Bytes form = block_crc_form(firmware[i]);
            bytes.assign(p.size, 0xFF);
            std::copy(form.begin(), form.end(), bytes.begin());
            Bytes header = block_crc_form(package_header(firmware[i], p.partition, p.version));
            std::copy(header.begin(), header.end(), bytes.end() - 102);
        }
        if (image.size() < p.start + bytes.size())
            image.resize(p.start + bytes.size(), 0xFF);
        std::copy(bytes.begin(), bytes.end(), image.begin() + p.start);
    }
    return image;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every file under `dir`, as paths relative to it, sorted.
std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        names.push_back(fs::relative(e.path(), dir).generic_string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

const char kFailurePrompt[] = "Press any key to continue";

class TarvikCli : public testing::Test {
  protected:
    void SetUp() override { fs::create_directory(dir_ / "fw"); }

    // Writes a firmware file with a fixed modification time and returns its bytes.
    Bytes firmware(const std::string& path, size_t n, uint32_t seed) {
        Bytes data = test_support::random_bytes(n, seed);
        put(path, data);
        return data;
    }

    void put(const std::string& path, const Bytes& data) {
        fs::create_directories(fs::path(dir_ / path).parent_path());
        test_support::write_bytes(dir_ / path, data);
        test_support::set_mtime(dir_ / path, kMtime);
    }

    void config(const std::vector<Part>& parts, const std::string& name = "config.json") {
        test_support::write_text(dir_ / name, config_text(parts));
    }

    RunResult tarvik(const std::vector<std::string>& args = {},
                     const std::string& program = test_support::tool("tarvik")) {
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = test_support::run(argv, dir_.path());
        // Windows programs end their console lines with CR LF.
        if (windows_tools()) {
            for (std::string* text : {&r.out, &r.err}) {
                std::string lf;
                for (size_t i = 0; i < text->size(); ++i) {
                    if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) {
                        lf += (*text)[i];
                    }
                }
                *text = lf;
            }
        }
        return r;
    }

    // A successful run: status 0, "Good bye!" last, nothing on standard error.
    void expect_success(const RunResult& r) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with("\nGood bye!\n")) << r.out;
        EXPECT_EQ(r.out.find(kFailurePrompt), std::string::npos) << r.out;
    }

    // A run that took the failure path: the report on standard error naming `step` and
    // every text of `details`, then the key prompt, "Good bye!" and status 255.
    void expect_failure(const RunResult& r, const std::string& step,
                        const std::vector<std::string>& details) {
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        EXPECT_TRUE(r.err.starts_with("tarvik: ")) << r.err;
        EXPECT_NE(r.err.find(" while " + step), std::string::npos) << r.err;
        for (const std::string& d : details)
            EXPECT_NE(r.err.find(d), std::string::npos) << d << " in: " << r.err;
        if (windows_tools()) {
            EXPECT_NE(r.out.find(kFailurePrompt), std::string::npos) << r.out;
            EXPECT_TRUE(r.out.ends_with("Good bye!\n")) << r.out;
        } else {
            EXPECT_TRUE(r.out.ends_with("\n\nPress any key to continue...\nGood bye!\n")) << r.out;
        }
        EXPECT_EQ(r.out.find("time: "), std::string::npos) << r.out;
    }

    // Intermediate and partition files never outlive a successful run.
    void expect_no_leftovers() {
        for (const std::string& name : tree(dir_.path())) {
            for (const char* suffix : {"_crc.bin", ".zox", "_hdr.bin", ".out", "_firmware.bin"}) {
                EXPECT_FALSE(name.ends_with(suffix)) << name;
            }
        }
    }

    TempDir dir_;
};

// --- The example ---------------------------------------------------------------------------

std::string example_dir() {
    return (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "examples").string();
}

TEST_F(TarvikCli, ExampleConfiguration) {
    std::string example = example_dir();
    if (!exists(example + "/fw/app.bin"))
        GTEST_SKIP() << "example not built in " << example;
    fs::copy_file(example + "/config.json", dir_ / "config.json");
    Bytes boot = read_bytes(example + "/fw/boot.bin");
    Bytes app = read_bytes(example + "/fw/app.bin");
    Bytes data = read_bytes(example + "/fw/data.bin");
    put("fw/boot.bin", boot);
    put("fw/app.bin", app);
    put("fw/data.bin", data);

    RunResult r = tarvik();
    expect_success(r);
    std::vector<std::string> out = lines_of(r.out);
    std::vector<std::string> expected = {
        "sorva packager version(V2.1.1)",
        "Sorva Microelectronics firmware tools",
        "<platform>",
        "",
        "load_config: config.json",
        "",
        "partition    flash_name       phy addr   size       logic addr size       file",
        "------------ ---------------- ---------- ---------- ---------- ---------- "
        "----------------",
        "boot         sorva_onchip     0x00000000 64K        0x00000000 61680      fw/boot.bin",
        "app          sorva_onchip_crc 0x00010000 832K       0x0000F0F0 801852     fw/app.bin",
        "data         sorva_onchip     0x000E0000 128K       0x000D2D2D 123361     fw/data.bin",
        "",
        "image size: 1024 KB",
        "image name: all_1.0.0.bin",
        "",
        "export app partition image: app_uart_1.0.0.bin",
        "",
        "<time>",
        "Good bye!",
    };
    ASSERT_EQ(out.size(), expected.size()) << r.out;
    EXPECT_FALSE(out[2].empty());
    if (windows_tools()) {
        EXPECT_NE(out[2].find("Windows"), std::string::npos) << out[2];
    }
    EXPECT_TRUE(std::regex_match(out[17], std::regex(R"(time: \d+\.\d\ds)"))) << out[17];
    out[2] = "<platform>";
    out[17] = "<time>";
    EXPECT_EQ(out, expected);

    EXPECT_EQ(tree(dir_.path()),
              (std::vector<std::string>{"all_1.0.0.bin", "app_uart_1.0.0.bin", "config.json", "fw",
                                        "fw/app.bin", "fw/boot.bin", "fw/data.bin"}));

    // The flash image, read block by block.
    Bytes image = read_bytes(dir_ / "all_1.0.0.bin");
    ASSERT_EQ(image.size(), 1024u * 1024);
    std::vector<bool> covered(image.size(), false);
    auto cover = [&](size_t from, size_t n) { std::fill_n(covered.begin() + from, n, true); };

    // Plain partitions hold their firmware unchanged.
    EXPECT_TRUE(std::equal(boot.begin(), boot.end(), image.begin()));
    cover(0, boot.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), image.begin() + 0xE0000));
    cover(0xE0000, data.size());

    // The app partition: whole blocks whose CRCs hold and whose data is the firmware ...
    const size_t start = 0x10000, size = 832 * 1024;
    size_t blocks = (app.size() + 31) / 32;
    Bytes decoded;
    for (size_t b = 0; b < blocks; ++b) {
        const uint8_t* block = image.data() + start + b * 34;
        uint16_t stored = static_cast<uint16_t>(block[32] << 8 | block[33]);
        ASSERT_EQ(crc16(block, 32), stored) << "block " << b;
        decoded.insert(decoded.end(), block, block + 32);
    }
    EXPECT_TRUE(std::equal(app.begin(), app.end(), decoded.begin()));
    cover(start, blocks * 34);
    // ... and in its last 102 bytes the package header of that firmware.
    const uint8_t* tail = image.data() + start + size - 102;
    Bytes header;
    for (int b = 0; b < 3; ++b) {
        ASSERT_EQ(crc16(tail + b * 34, 32),
                  static_cast<uint16_t>(tail[b * 34 + 32] << 8 | tail[b * 34 + 33]));
        header.insert(header.end(), tail + b * 34, tail + b * 34 + 32);
    }
    cover(start + size - 102, 102);
    Bytes body = app;
    body.resize((app.size() + 15) / 16 * 16, 0xFF);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), std::string("ZOX\0", 4));
    EXPECT_EQ(test_support::le32(header, 4), 0u);
    EXPECT_EQ(test_support::le32(header, 8), static_cast<uint32_t>(kMtime));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[12])), "app");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[28])), "1.0.0");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&header[52])), std::string(23, '0'));
    EXPECT_EQ(test_support::le32(header, 76), crc32(body.data(), body.size()));
    EXPECT_EQ(test_support::le32(header, 80), fnv1a(app));
    EXPECT_EQ(test_support::le32(header, 84), app.size());
    EXPECT_EQ(test_support::le32(header, 88), body.size());
    EXPECT_EQ(test_support::le32(header, 92), crc32(header.data(), 92));

    // Everything else is 0xFF.
    for (size_t i = 0; i < image.size(); ++i) {
        if (!covered[i]) {
            ASSERT_EQ(image[i], 0xFF) << "offset " << i;
        }
    }

    // The application image is the app partition of the flash image.
    EXPECT_EQ(read_bytes(dir_ / "app_uart_1.0.0.bin"),
              Bytes(image.begin() + start, image.begin() + start + size));
}

// --- Image contents and names ----------------------------------------------------------

TEST_F(TarvikCli, NoAppEntryWritesAllBinAndNoApplicationImage) {
    std::vector<Part> parts = {{"boot", "fw/boot.bin", 0, 4096, false},
                               {"rf", "fw/rf.bin", 4096, 4096, true}};
    std::vector<Bytes> fw = {firmware("fw/boot.bin", 3000, 1), firmware("fw/rf.bin", 700, 2)};
    config(parts);
    RunResult r = tarvik();
    expect_success(r);
    EXPECT_EQ(r.out.find("export app partition image"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nimage size: 8 KB\nimage name: all.bin\n\ntime: "), std::string::npos)
        << r.out;
    EXPECT_EQ(read_bytes(dir_ / "all.bin"), expected_image(parts, fw));
    EXPECT_EQ(test_support::list_dir(dir_.path()),
              (std::vector<std::string>{"all.bin", "config.json", "fw"}));
    expect_no_leftovers();
}

TEST_F(TarvikCli, TwoAppEntriesGiveTwoApplicationImages) {
    std::vector<Part> parts = {{"app", "fw/one.bin", 0, 4096, true, "1.0"},
                               {"app", "fw/two.image", 4096, 2048, false, "2.0"}};
    std::vector<Bytes> fw = {firmware("fw/one.bin", 1000, 3), firmware("fw/two.image", 1500, 4)};
    config(parts);
    RunResult r = tarvik();
    expect_success(r);
    EXPECT_NE(r.out.find("\nimage size: 6 KB\nimage name: all_2.0.bin\n"
                         "\nexport app partition image: one_uart_1.0.bin\n"
                         "\nexport app partition image: two_uart_2.0.bin\n\ntime: "),
              std::string::npos)
        << r.out;
    Bytes image = read_bytes(dir_ / "all_2.0.bin");
    EXPECT_EQ(image, expected_image(parts, fw));
    EXPECT_EQ(read_bytes(dir_ / "one_uart_1.0.bin"), Bytes(image.begin(), image.begin() + 4096));
    EXPECT_EQ(read_bytes(dir_ / "two_uart_2.0.bin"), Bytes(image.begin() + 4096, image.end()));
    expect_no_leftovers();
}

TEST_F(TarvikCli, OverlappingAndOutOfOrderEntriesAreWrittenInListOrder) {
    // "boot" overlaps the start of "app" and "data" its end; "app" reaches past the image
    // size (the end of "data", the entry with the highest start address).
    std::vector<Part> parts = {{"app", "fw/app.bin", 0x2000, 8192, true},
                               {"boot", "fw/boot.bin", 0, 16384, false},
                               {"data", "fw/data.bin", 0x3000, 2048, false}};
    std::vector<Bytes> fw = {firmware("fw/app.bin", 3000, 5), firmware("fw/boot.bin", 9000, 6),
                             firmware("fw/data.bin", 500, 7)};
    config(parts);
    RunResult r = tarvik();
    expect_success(r);
    EXPECT_NE(r.out.find("\nimage size: 14 KB\n"), std::string::npos) << r.out;
    Bytes image = read_bytes(dir_ / "all_1.0.bin");
    EXPECT_EQ(image.size(), 16384u);
    EXPECT_EQ(image, expected_image(parts, fw));
    EXPECT_EQ(read_bytes(dir_ / "app_uart_1.0.bin"), Bytes(image.begin() + 0x2000, image.end()));
    expect_no_leftovers();
}

TEST_F(TarvikCli, ApplicationImageStopsAtTheEndOfTheFlashImage) {
    std::vector<Part> parts = {{"app", "fw/app.bin", 0, 65536, false},
                               {"data", "fw/data.bin", 256, 256, false}};
    std::vector<Bytes> fw = {firmware("fw/app.bin", 100, 8), firmware("fw/data.bin", 50, 9)};
    config(parts);
    expect_success(tarvik());
    Bytes image = read_bytes(dir_ / "all_1.0.bin");
    EXPECT_EQ(image, expected_image(parts, fw));
    EXPECT_EQ(read_bytes(dir_ / "app_uart_1.0.bin"), image);
}

TEST_F(TarvikCli, BoundarySizesFit) {
    // 1000 bytes take 1088 in block-CRC form: room 1190 - 102; plainly 1096 - 96.
    std::vector<Part> parts = {{"app", "fw/app.bin", 0, 1190, true},
                               {"boot", "fw/boot.bin", 1190, 1096, false}};
    std::vector<Bytes> fw = {firmware("fw/app.bin", 1000, 10), firmware("fw/boot.bin", 1000, 11)};
    config(parts);
    RunResult r = tarvik();
    expect_success(r);
    EXPECT_NE(r.out.find("\nimage size: 2286 Byte\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_bytes(dir_ / "all_1.0.bin"), expected_image(parts, fw));
}

TEST_F(TarvikCli, FirmwarePathWithBlanksAndShellCharacters) {
    // Windows file names cannot hold quotes, "|" or "*".
    bool w = windows_tools();
    std::string sub =
        w ? "my fw $HOME; a&b 'q' (1) \xC3\xBC" : "my fw $HOME; a&b|c 'q' \"d\" `x` \xC3\xBC";
    std::string file = w ? "app %1% ^x.bin" : "app *1*.bin";
    std::string version = w ? "1.0 rc $1 &x" : "1.0 \"rc\" $1";
    std::vector<Part> parts = {{"app", sub + "/" + file, 0, 8192, true, version}};
    std::vector<Bytes> fw = {firmware(sub + "/" + file, 2000, 12)};
    config(parts);
    RunResult r = tarvik();
    expect_success(r);
    // The header quilver wrote carries the version exactly, so the arguments arrived whole.
    EXPECT_EQ(read_bytes(dir_ / ("all_" + version + ".bin")), expected_image(parts, fw));
    std::string stem = file.substr(0, file.size() - 4);
    EXPECT_TRUE(exists(dir_ / (stem + "_uart_" + version + ".bin")));
    EXPECT_EQ(test_support::list_dir(dir_ / sub), std::vector<std::string>{file});
}

TEST_F(TarvikCli, ConfigurationPathFromTheCommandLine) {
    std::vector<Part> parts = {{"boot", "fw/boot.bin", 0, 4096, false}};
    firmware("fw/boot.bin", 100, 13);
    config(parts, "my config.json");
    RunResult one = tarvik({"my config.json"});
    expect_success(one);
    EXPECT_NE(one.out.find("\n\nload_config: my config.json\n"), std::string::npos) << one.out;

    // With two arguments both are ignored and "config.json" is read; one line on standard
    // error names the words ignored.
    config(parts);
    RunResult two = tarvik({"missing.json", "other.json"});
    EXPECT_EQ(two.status, 0) << two.out << two.err;
    EXPECT_EQ(two.err,
              "tarvik: ignoring the arguments \"missing.json\" \"other.json\": with more than one, "
              "tarvik reads config.json\n");
    EXPECT_TRUE(two.out.ends_with("\nGood bye!\n")) << two.out;
    EXPECT_NE(two.out.find("\n\nload_config: config.json\n"), std::string::npos) << two.out;
    // A configuration that does not exist: the report says how tarvik is called.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"absent.json"}}) {
        std::filesystem::remove(dir_ / "config.json");
        RunResult missing = tarvik(args);
        EXPECT_EQ(missing.status, 255);
        EXPECT_TRUE(missing.err.ends_with("\n    usage: tarvik [CONFIG]; tarvik --help\n"))
            << missing.err;
    }
    // One that exists but is no JSON gets no usage line.
    test_support::write_text(dir_ / "config.json", "{");
    RunResult broken = tarvik();
    EXPECT_EQ(broken.status, 255);
    EXPECT_EQ(broken.err.find("usage:"), std::string::npos) << broken.err;
}

// --- Tested conditions: one line, status 255, nothing written ---------------------------

TEST_F(TarvikCli, TestedConditionsEndAtOnceWithStatus255) {
    Bytes crc_start = test_support::random_bytes(200, 14);
    uint16_t c = crc16(crc_start.data(), 32);
    crc_start[32] = static_cast<uint8_t>(c >> 8);
    crc_start[33] = static_cast<uint8_t>(c);
    struct Case {
        std::string name;
        std::string config;
        std::string line;
    };
    auto text = [](std::vector<Part> parts) { return config_text(parts); };
    std::string bad_flash =
        R"({"magic":1,"version":1,"count":1,"section":[{"partition":"app","firmware":"fw/a.bin",)"
        R"("version":"1","start_addr":"0","size":"4K","flash_name":"sorva_onchip_CRC"}]})";
    std::vector<Case> cases = {
        {"unknown flash name", bad_flash, "partition: app flash_name: sorva_onchip_CRC error!"},
        {"block-CRC overflow",
         text({{"boot", "fw/b.bin", 0, 4096, false}, {"app", "fw/a.bin", 4096, 1189}}),
         "[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!"},
        {"plain overflow",
         text({{"app", "fw/a.bin", 0, 4096}, {"boot", "fw/c.bin", 4096, 1096, false}}),
         "[Error]: partition [boot] overflow, 1001 > 1000!"},
        {"firmware with block CRCs",
         text({{"boot", "fw/b.bin", 0, 4096, false}, {"app", "fw/crc.bin", 4096, 4096}}),
         "[Error]: fw/crc.bin please input a file without crc"},
    };
    firmware("fw/a.bin", 1000, 15);
    firmware("fw/b.bin", 1000, 16);
    firmware("fw/c.bin", 1001, 17);
    put("fw/crc.bin", crc_start);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::write_text(dir_ / "config.json", c.config);
        std::vector<std::string> before = tree(dir_.path());
        RunResult r = tarvik();
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(r.out.ends_with("\n" + c.line + "\n")) << r.out;
        EXPECT_EQ(r.out.find("Good bye!"), std::string::npos);
        EXPECT_EQ(r.out.find(kFailurePrompt), std::string::npos);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(tree(dir_.path()), before);
    }
}

// --- The failure path: report on standard error, key prompt, "Good bye!", status 0 -------

TEST_F(TarvikCli, FailuresTakeTheFailurePath) {
    struct Case {
        std::string name;
        std::optional<std::string> config;  // none: no configuration file
        std::string step;
        std::vector<std::string> details;
    };
    auto text = [](std::vector<Part> parts) { return config_text(parts); };
    firmware("fw/app.bin", 1000, 18);
    firmware("fw/boot.bin", 1000, 19);
    firmware("fw/tiny.bin", 20, 20);
    firmware("fw/app.out", 1000, 21);
    firmware("a.b", 1000, 22);
    firmware("all.bin", 1000, 23);
    std::vector<Case> cases = {
        {"missing configuration",
         std::nullopt,
         "loading the configuration \"config.json\"",
         {"config.json"}},
        {"not JSON", "{\"magic\": 1,", "loading the configuration", {"not valid JSON"}},
        {"missing firmware",
         text({{"app", "fw/none.bin", 0, 4096}}),
         "checking the size of partition \"app\" (fw/none.bin)",
         {"fw/none.bin"}},
        {"empty section",
         R"({"magic":1,"version":1,"count":0,"section":[]})",
         "computing the image size",
         {"empty"}},
        {"firmware shorter than one block",
         text({{"app", "fw/tiny.bin", 0, 4096}}),
         "checking partition \"app\" (fw/tiny.bin) for block CRCs",
         {"fw/tiny.bin", "20 bytes"}},
        {"two block-CRC partitions of one name",
         text({{"app", "fw/app.bin", 0, 4096}, {"app", "fw/boot.bin", 4096, 4096}}),
         "checking the names of the output files",
         {"same name", "update code", "section[0]", "section[1]"}},
        {"version that leaves the working directory",
         text({{"app", "fw/app.bin", 0, 4096, true, "../1.0"}}),
         "checking the names of the output files",
         {"all_../1.0.bin", "directory separator"}},
        {"firmware that is its own intermediate file",
         text({{"rf", "fw/app.out", 0, 4096}}),
         "checking the names of the output files",
         {"fw/app.out", "intermediate"}},
        {"firmware path too short for a stem",
         text({{"rf", "a.b", 0, 4096}}),
         "checking the names of the output files",
         {"\"a.b\"", "four characters"}},
        {"firmware that is the flash image",
         text({{"boot", "all.bin", 0, 4096, false}}),
         "checking the names of the output files",
         {"\"all.bin\"", "firmware file of partition \"boot\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir_ / "config.json");
        if (c.config)
            test_support::write_text(dir_ / "config.json", *c.config);
        expect_failure(tarvik(), c.step, c.details);
        EXPECT_EQ(read_bytes(dir_ / "all.bin").size(), 1000u) << "a firmware was overwritten";
    }
}

TEST_F(TarvikCli, EmptySectionPrintsTheTableHeadBeforeFailing) {
    test_support::write_text(dir_ / "config.json",
                             R"({"magic":1,"version":1,"count":5,"section":[]})");
    RunResult r = tarvik();
    EXPECT_NE(
        r.out.find("\n\npartition    flash_name       phy addr   size       logic addr size       "
                   "file\n------------ ---------------- ---------- ---------- ---------- "
                   "---------- ----------------\n\n"),
        std::string::npos)
        << r.out;
    expect_failure(r, "computing the image size", {});
}

TEST_F(TarvikCli, MissingCompanionToolTakesTheFailurePath) {
    TempDir alone;
    std::string program = alone / fs::path(test_support::tool("tarvik")).filename().string();
    fs::copy_file(test_support::tool("tarvik"), program);
    firmware("fw/app.bin", 1000, 24);
    config({{"app", "fw/app.bin", 0, 4096}});
    RunResult r = tarvik({}, program);
    std::string encrypt = windows_tools() ? "encrypt.exe" : "encrypt";
    expect_failure(r, "packing partition \"app\" (fw/app.bin)", {"cannot start", encrypt});
}

// Runs tarvik from a directory of its own, with real companion tools or the stand-in
// (tests/support/fake_tool.cc) in the place of one of them.
class TarvikWithFakeTool : public TarvikCli {
  protected:
    // The tarvik to run: a copy beside the real companion tools, with `fake` ("quilver" or
    // "encrypt", or empty for none) replaced by the stand-in.
    std::string tools_with_fake(const std::string& fake) {
        return test_support::copy_tarvik(tools_.path(), fake);
    }
    RunResult tarvik_with(const std::string& program, const std::vector<std::string>& env,
                          const std::vector<std::string>& args = {}) {
        test_support::RunOptions options;
        options.env = env;
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run(argv, dir_.path(), options);
    }
    TempDir tools_;
};

TEST_F(TarvikWithFakeTool, StaleCrcFileFromAnEarlierRunIsNeverUsed) {
    firmware("fw/app.bin", 1000, 25);
    put("fw/app_crc.bin", Bytes(1088, 0x5A));  // an earlier run's result
    put("fw/app.out", Bytes(1024, 0x5A));
    config({{"app", "fw/app.bin", 0, 4096}});
    RunResult r = tarvik_with(tools_with_fake("encrypt"), {"ZOX_FAKE_TOOL_MODE=nothing"});
    // The report names the tool, its arguments, its ending and what it printed.
    expect_failure(
        r, "packing partition \"app\" (fw/app.bin)",
        {"encrypt left no \"fw/app_crc.bin\"", "fw/app.bin", "exit status 3", "fake tool failed"});
    EXPECT_FALSE(exists(dir_ / "fw/app_crc.bin"));
    EXPECT_FALSE(exists(dir_ / "fw/app.out"));
}

TEST_F(TarvikWithFakeTool, QuilverFailureEndsTheRunAndItsStalePackageIsNotUsed) {
    firmware("fw/app.bin", 1000, 26);
    put("fw/app.zox", test_support::random_bytes(1200, 27));  // an earlier run's package
    config({{"app", "fw/app.bin", 0, 4096}});
    RunResult r = tarvik_with(tools_with_fake("quilver"), {"ZOX_FAKE_TOOL_MODE=nothing"});
    expect_failure(r, "packing partition \"app\" (fw/app.bin)",
                   {"quilver failed", "-v 1.0", "exit status 3", "fake tool failed"});
    EXPECT_FALSE(exists(dir_ / "fw/app.zox"));
    EXPECT_EQ(test_support::list_dir(dir_ / "fw"), std::vector<std::string>{"app.bin"});
}

using test_support::snapshot;

// A failed run, in a directory that holds the images of an earlier good run, leaves every
// name and byte there as it was: no image is replaced, no intermediate file stays.
TEST_F(TarvikWithFakeTool, FailuresLeaveTheDirectoryAsItWas) {
    const std::vector<Part> good = {{"boot", "fw/boot.bin", 0, 8192, false},
                                    {"app", "fw/app.bin", 0x2000, 8192, true}};
    using Setup = std::function<void(const TempDir&)>;
    struct Case {
        std::string name;
        Setup setup;       // changes the directory after the good run
        std::string fake;  // the companion tool replaced by the stand-in
        std::string mode;  // what the stand-in does
        std::vector<std::string> args;
        std::vector<std::string> details;  // texts the report (or line) must hold
        int status = 255;
    };
    auto with_config = [](std::string text) -> Setup {
        return [text](const TempDir& d) { test_support::write_text(d / "config.json", text); };
    };
    auto with_parts = [&](std::vector<Part> parts) { return with_config(config_text(parts)); };
    auto firmware_bytes = [](const std::string& name, Bytes bytes) -> Setup {
        return [=](const TempDir& d) { test_support::write_bytes(d / name, bytes); };
    };
    Setup nothing = [](const TempDir&) {};
    std::string nul_config = config_text(good);
    nul_config.replace(nul_config.find("\"boot\""), 6, "\"notes.json\\u0000\"");
    std::string overflow_number = config_text(good);
    overflow_number.replace(overflow_number.find("\"count\": 2"), 10, "\"count\": 1e400");
    const std::string encrypt_file = windows_tools() ? "encrypt.exe" : "encrypt";
    const std::vector<Case> cases = {
        {"missing configuration",
         [](const TempDir& d) { fs::remove(d / "config.json"); },
         "",
         "",
         {},
         {"config.json"}},
        {"not JSON", with_config("{\"magic\": 1,"), "", "", {}, {"not valid JSON"}},
        {"a number no double holds",
         with_config(overflow_number),
         "",
         "",
         {},
         {"number overflow", "1e400", "line 2"}},
        {"missing firmware",
         [](const TempDir& d) { fs::remove(d / "fw/app.bin"); },
         "",
         "",
         {},
         {"fw/app.bin"}},
        {"firmware shorter than one block",
         firmware_bytes("fw/app.bin", Bytes(20, 1)),
         "",
         "",
         {},
         {"20 bytes"}},
        {"a NUL in a name",
         with_config(nul_config),
         "",
         "",
         {},
         {"section[0]", "partition", "NUL"}},
        {"an image past 4 GiB",
         with_parts({good[0], {"app", "fw/app.bin", 0x100000000ull, 8192, true}}),
         "",
         "",
         {},
         {"4 GiB"}},
        {"an empty version",
         with_parts({good[0], {"app", "fw/app.bin", 0x2000, 8192, true, ""}}),
         "",
         "",
         {},
         {"empty version"}},
        {"the configuration named as the flash image",
         [](const TempDir& d) {
             fs::copy_file(d / "config.json", d / "all_1.0.bin",
                           fs::copy_options::overwrite_existing);
         },
         "",
         "",
         {"all_1.0.bin"},
         {"the configuration file"}},
        // tarvik writes no partition file any more: a configuration of that name is only
        // read, and the run makes the same images again.
        {"the configuration named as a partition file",
         [](const TempDir& d) { fs::copy_file(d / "config.json", d / "app_firmware.bin"); },
         "",
         "",
         {"app_firmware.bin"},
         {},
         0},
        {"encrypt missing",
         [&](const TempDir&) { fs::remove(tools_ / encrypt_file); },
         "",
         "",
         {},
         {"cannot start"}},
        {"encrypt crashes", nothing, "encrypt", "crash", {}, {"encrypt failed"}},
        {"quilver crashes", nothing, "quilver", "crash", {}, {"quilver failed"}},
        {"encrypt writes nothing", nothing, "encrypt", "nothing", {}, {"encrypt left no"}},
        {"encrypt writes garbage",
         nothing,
         "encrypt",
         "garbage",
         {},
         {"is not the block-CRC form of the firmware"}},
        {"quilver writes garbage", nothing, "quilver", "garbage", {}, {"is not the one asked for"}},
        {"overflow",
         with_parts({good[0], {"app", "fw/app.bin", 0x2000, 2000, true}}),
         "",
         "",
         {},
         {"[Error]: partition [app] overflow"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir work;
        fs::create_directory(work / "fw");
        for (auto [name, n] : {std::pair{"fw/boot.bin", 3000}, std::pair{"fw/app.bin", 2000}}) {
            test_support::write_bytes(work / name, test_support::random_bytes(n, 30));
            test_support::set_mtime(work / name, kMtime);
        }
        test_support::write_text(work / "config.json", config_text(good));
        test_support::RunOptions options;
        RunResult first = test_support::run({tools_with_fake("")}, work.path(), options);
        ASSERT_EQ(first.status, 0) << first.out << first.err;
        ASSERT_TRUE(exists(work / "all_1.0.bin"));
        std::string program = tools_with_fake(c.fake);
        c.setup(work);
        std::map<std::string, Bytes> before = snapshot(work.path());

        options.env = {"ZOX_FAKE_TOOL_MODE=" + c.mode};
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = test_support::run(argv, work.path(), options);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        for (const std::string& d : c.details) {
            EXPECT_NE((r.err + r.out).find(d), std::string::npos) << d << " in: " << r.err << r.out;
        }
        EXPECT_EQ(snapshot(work.path()), before);
    }
}

TEST_F(TarvikCli, QuilverIsRefusedAnEmptyVersionBeforeAnythingIsWritten) {
    firmware("fw/app.bin", 1000, 26);
    config({{"app", "fw/app.bin", 0, 4096, true, ""}});
    RunResult r = tarvik();
    expect_failure(r, "checking the names of the output files",
                   {"section[0] (partition \"app\")", "empty version"});
    EXPECT_EQ(test_support::list_dir(dir_ / "fw"), std::vector<std::string>{"app.bin"});
}

TEST_F(TarvikCli, NonRegularInputsAreRefusedWithoutWaiting) {
    if (windows_tools())
        GTEST_SKIP() << "FIFOs are a POSIX matter";
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fw/pipe.bin").c_str(), 0600), 0);
    expect_failure(tarvik({"fifo.json"}), "loading the configuration", {"FIFO"});
    config({{"app", "fw/pipe.bin", 0, 4096}});
    expect_failure(tarvik(), "checking the size of", {"fw/pipe.bin", "FIFO"});
    config({{"boot", "/dev/zero", 0, 4096, false}});
    expect_failure(tarvik(), "checking the size of", {"/dev/zero", "character device"});
    config({{"boot", "fw", 0, 4096, false}});
    expect_failure(tarvik(), "checking the size of", {"directory"});
}

TEST_F(TarvikCli, AFullDiskLeavesTheEarlierImage) {
    if (windows_tools() || ::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    std::string mnt = dir_ / "small";
    fs::create_directory(mnt);
    if (::system(("mount -t tmpfs -o size=512k tmpfs '" + mnt + "'").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    struct Unmount {
        std::string at;
        ~Unmount() { (void)!::system(("umount '" + at + "'").c_str()); }
    } unmount{mnt};
    std::vector<Part> small = {{"app", "fw/app.bin", 0, 64 * 1024, true}};
    fs::create_directory(mnt + "/fw");
    test_support::write_bytes(mnt + "/fw/app.bin", test_support::random_bytes(30000, 40));
    test_support::write_text(mnt + "/config.json", config_text(small));
    test_support::RunOptions options;
    RunResult first = test_support::run({test_support::tool("tarvik")}, mnt, options);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The same firmware in a partition too large for what is left of the disk.
    test_support::write_text(mnt + "/config.json",
                             config_text({{"app", "fw/app.bin", 0, 400 * 1024, true}}));
    std::map<std::string, Bytes> before = snapshot(mnt);
    RunResult r = test_support::run({test_support::tool("tarvik")}, mnt, options);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(mnt), before);
}

TEST_F(TarvikWithFakeTool, KilledInTheMiddleOfARunLeavesNoTrace) {
    if (windows_tools())
        GTEST_SKIP() << "SIGKILL is a POSIX matter";
    firmware("fw/app.bin", 2000, 41);
    config({{"app", "fw/app.bin", 0, 8192}});
    std::string program = tools_with_fake("");
    expect_success(tarvik_with(program, {}));
    std::map<std::string, Bytes> before = snapshot(dir_.path());

    // The stand-in encrypt marks that it runs, then hangs: tarvik is killed right there.
    TempDir marks;
    std::string mark = marks / "started";
    program = tools_with_fake("encrypt");
    {
        test_support::Child run({program}, dir_.path(),
                                {"ZOX_FAKE_TOOL_MODE=slow", "ZOX_FAKE_TOOL_MARK=" + mark});
        while (!exists(mark)) std::this_thread::yield();
        run.kill_now();
    }
    // The stand-in died with tarvik; it never writes what it was started for.
    std::map<std::string, Bytes> after = snapshot(dir_.path());
    EXPECT_EQ(after, before);

    // Interrupted (SIGTERM), the run deletes what it made and ends by that signal.
    fs::remove(mark);
    {
        test_support::Child run({program}, dir_.path(),
                                {"ZOX_FAKE_TOOL_MODE=slow", "ZOX_FAKE_TOOL_MARK=" + mark});
        while (!exists(mark)) std::this_thread::yield();
        run.signal(SIGTERM);
        EXPECT_EQ(run.wait(), -1);
    }
    EXPECT_EQ(snapshot(dir_.path()), before);

    // The next run finds nothing in its way.
    expect_success(tarvik_with(tools_with_fake(""), {}));
    EXPECT_EQ(snapshot(dir_.path()), before);
}

TEST_F(TarvikCli, ParallelRunsOnOneFirmwareAllGiveCorrectImages) {
    TempDir shared;
    test_support::write_bytes(shared / "app.bin", test_support::random_bytes(200000, 42));
    test_support::set_mtime(shared / "app.bin", kMtime);
    std::vector<Bytes> fw = {read_bytes(shared / "app.bin")};
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<TempDir>> dirs;
    std::vector<std::vector<Part>> parts;
    for (int i = 0; i < kRuns; ++i) {
        dirs.push_back(std::make_unique<TempDir>());
        // Half the runs ask for another version: a header of one must not end up in the other.
        parts.push_back({{"app", shared / "app.bin", 0, 256 * 1024, true, i % 2 ? "2.0" : "1.0"}});
        test_support::write_text(*dirs.back() / "config.json", config_text(parts.back()));
    }
    std::vector<std::unique_ptr<test_support::Child>> runs;
    for (int i = 0; i < kRuns; ++i) {
        runs.push_back(std::make_unique<test_support::Child>(
            std::vector<std::string>{test_support::tool("tarvik")}, dirs[i]->path()));
    }
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(runs[i]->wait(), 0) << "run " << i;
        std::string version = i % 2 ? "2.0" : "1.0";
        EXPECT_EQ(read_bytes(*dirs[i] / ("all_" + version + ".bin")), expected_image(parts[i], fw))
            << "run " << i;
    }
    EXPECT_EQ(test_support::list_dir(shared.path()), std::vector<std::string>{"app.bin"});
}

TEST_F(TarvikCli, LinksPlantedAtItsNamesAreReplacedNotWrittenThrough) {
    if (windows_tools())
        GTEST_SKIP() << "symbolic links are a POSIX matter here";
    firmware("fw/app.bin", 1000, 43);
    config({{"app", "fw/app.bin", 0, 4096}});
    TempDir elsewhere;
    test_support::write_text(elsewhere / "victim", "precious");
    for (const char* name : {"all_1.0.bin", "app_uart_1.0.bin", "fw/app_hdr.bin"})
        fs::create_symlink(elsewhere / "victim", dir_ / name);
    expect_success(tarvik());
    EXPECT_EQ(test_support::read_text(elsewhere / "victim"), "precious");
    EXPECT_FALSE(fs::is_symlink(dir_ / "all_1.0.bin"));
    EXPECT_EQ(read_bytes(dir_ / "all_1.0.bin").size(), 4096u);
    EXPECT_FALSE(exists(dir_ / "fw/app_hdr.bin"));
}

TEST_F(TarvikCli, HelpAndVersionWaitForNothing) {
    RunResult help = tarvik({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: tarvik [CONFIG]\n")) << help.out;
    EXPECT_NE(help.out.find("Exit status: 0"), std::string::npos);
    EXPECT_EQ(tarvik({"-h"}).out, help.out);
    RunResult version = tarvik({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "sorva packager version(V2.1.1)\n");
    EXPECT_EQ(test_support::list_dir(dir_.path()), std::vector<std::string>{"fw"});
}

TEST_F(TarvikCli, TheKeyWaitOnATerminalAndItsAbsenceUnderCi) {
    if (windows_tools())
        GTEST_SKIP() << "pseudo-terminals are a POSIX matter";
    // The configuration is missing: the failure path, with a terminal on standard input.
    test_support::RunOptions ci;
    ci.terminal_input = true;
    ci.env = {"CI=true"};
    RunResult r = test_support::run({test_support::tool("tarvik")}, dir_.path(), ci);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with("Press any key to continue...\nGood bye!\n")) << r.out;
    // Without CI the run waits for the key, which is typed ahead here.
    test_support::RunOptions user;
    user.terminal_input = true;
    std::string key = "x";
    user.input = &key;
    user.env = {"CI"};
    r = test_support::run({test_support::tool("tarvik")}, dir_.path(), user);
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(r.out.ends_with("Press any key to continue...\nGood bye!\n")) << r.out;
}

TEST_F(TarvikCli, LostStandardOutputIsAFailureAndNamesNoImage) {
    if (windows_tools() || !exists("/dev/full"))
        GTEST_SKIP() << "needs /dev/full";
    firmware("fw/app.bin", 1000, 44);
    config({{"app", "fw/app.bin", 0, 4096}});
    test_support::RunOptions full;
    full.stdout_path = "/dev/full";
    RunResult r = test_support::run({test_support::tool("tarvik")}, dir_.path(), full);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("standard output"), std::string::npos) << r.err;
    EXPECT_EQ(tree(dir_.path()), (std::vector<std::string>{"config.json", "fw", "fw/app.bin"}));
}

}  // namespace
