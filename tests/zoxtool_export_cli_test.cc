// zoxtool export, read back by tools that share no code with it: objcopy (binutils) and
// srec_cat (srecord) turn its Intel HEX and S-records into bytes again, which must be the
// image's, byte for byte, at the addresses asked for.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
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

bool on_path(const std::string& program) {
    return test_support::run_host({"sh", "-c", "command -v " + program}, "/").status == 0;
}

class ZoxtoolExport : public zoxtool_cli::ZoxtoolTest {
  protected:
    void SetUp() override {
        for (const char* p : {"objcopy", "srec_cat"})
            ASSERT_TRUE(on_path(p)) << p << " is missing: scripts/install-deps installs it";
    }

    // The bytes two independent readers make of `out` (written from `base`), both from
    // address `base` on.
    std::vector<Bytes> read_back(const std::string& out, const std::string& format, uint64_t base) {
        std::vector<Bytes> got;
        const std::string base_text = std::to_string(base);
        const std::string srec_cat_format = format == "ihex" ? "-intel" : "-motorola";
        RunResult s = host({"srec_cat", out, srec_cat_format, "-offset", "-" + base_text, "-o",
                            "back-srec_cat.bin", "-binary"});
        EXPECT_EQ(s.status, 0) << s.out << s.err;
        // objcopy writes from the lowest address it was given, so no offset is needed.
        RunResult o = host({"objcopy", "-I", format == "ihex" ? "ihex" : "srec", "-O", "binary",
                            out, "back-objcopy.bin"});
        EXPECT_EQ(o.status, 0) << o.out << o.err;
        for (const char* f : {"back-srec_cat.bin", "back-objcopy.bin"})
            got.push_back(exists(dir_ / f) ? read_bytes(dir_ / f) : Bytes{});
        return got;
    }
};

TEST_F(ZoxtoolExport, EveryByteComesBackAtItsAddress) {
    struct Case {
        const char* what;
        size_t size;
        uint64_t base;
        const char* format;
        int srec_type;  // the data records' type, for srec
    };
    // Past 64 KiB the extended addresses start; past 16 MiB S-records need S3; an image
    // may start anywhere below 4 GiB and end exactly there.
    const Case cases[] = {
        {"small at 0", 1000, 0, "ihex", 0},
        {"small at 0", 1000, 0, "srec", 1},
        {"across 64 KiB", 150000, 0x0000F000, "ihex", 0},
        {"across 64 KiB", 150000, 0x0000F000, "srec", 2},
        {"flash at 0x08000000", 100000, 0x08000000, "ihex", 0},
        {"flash at 0x08000000", 100000, 0x08000000, "srec", 3},
        {"past 16 MiB", (size_t{16} << 20) + 4099, 0, "ihex", 0},
        {"past 16 MiB", (size_t{16} << 20) + 4099, 0, "srec", 3},
        {"ending at 4 GiB", 65536, 0xFFFF0000, "ihex", 0},
        {"ending at 4 GiB", 65536, 0xFFFF0000, "srec", 3},
        {"one byte", 1, 0xFFFF, "srec", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + c.format);
        Bytes image = test_support::random_bytes(c.size, static_cast<uint32_t>(c.size));
        write_bytes(dir_ / "image.bin", image);
        const std::string out = std::string("image.") + c.format;
        RunResult r = zox({"export", "image.bin", "-o", out, "--format", c.format, "--base",
                           std::to_string(c.base), "--json"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        json doc = json::parse(r.out);
        EXPECT_EQ(doc["base"], c.base);
        EXPECT_EQ(doc["end"], c.base + c.size);
        if (c.srec_type != 0) {
            EXPECT_EQ(doc["srec_type"], c.srec_type);
        }
        for (const Bytes& back : read_back(out, c.format, c.base))
            EXPECT_TRUE(back == image) << "read back " << back.size() << " bytes";
    }
}

TEST_F(ZoxtoolExport, TheApplicationImageTarvikWrites) {
    write_bytes(dir_ / "boot.bin", test_support::random_bytes(3000, 1));
    write_bytes(dir_ / "app.bin", zoxtool_cli::text_like(70000));
    config(R"({"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "64K",
               "flash_name": "sorva_onchip"},
              {"partition": "app", "firmware": "app.bin", "version": "1.0", "start_addr": "0x10000",
               "size": "128K"})");
    ASSERT_EQ(tarvik({"config.json"}).status, 0);
    for (const char* format : {"ihex", "srec"}) {
        SCOPED_TRACE(format);
        // The application partition where the device holds it.
        RunResult r = zox({"export", "app_uart_1.0.bin", "-o", "app.out", "--format", format,
                           "--base", "0x10000"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(contains(r.out, "addresses 0x00010000-0x00030000")) << r.out;
        for (const Bytes& back : read_back("app.out", format, 0x10000))
            EXPECT_TRUE(back == read_bytes(dir_ / "app_uart_1.0.bin"));
        // The whole flash image from address 0.
        ASSERT_EQ(zox({"export", "all_1.0.bin", "-o", "all.out", "--format", format}).status, 0);
        for (const Bytes& back : read_back("all.out", format, 0))
            EXPECT_TRUE(back == read_bytes(dir_ / "all_1.0.bin"));
    }
}

TEST_F(ZoxtoolExport, WhatCannotBeExported) {
    write_bytes(dir_ / "image.bin", test_support::random_bytes(4096, 1));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* words;  // standard error for status 2, standard output otherwise
    };
    const std::vector<Case> cases = {
        {{"export", "image.bin", "-o", "x.hex"}, 2, "--format ihex|srec|uf2 is required"},
        {{"export", "image.bin", "--format", "ihex"}, 2, "-o OUT is required"},
        {{"export", "image.bin", "-o", "x", "--format", "bin"}, 2, "give ihex"},
        {{"export", "image.bin", "-o", "x", "--format", "ihex", "--base", "0xZZ"},
         2,
         "not an address"},
        {{"export", "image.bin", "-o", "x", "--format", "srec", "--base", "0xFFFFF001"},
         2,
         "past 4 GiB"},
        {{"export", "image.bin", "-o", "image.bin", "--format", "ihex"},
         2,
         "names the image itself"},
        {{"export", "missing.bin", "-o", "x", "--format", "ihex"}, 3, "missing.bin: no such file"},
        {{"export", "image.bin", "-o", "no/such/dir/x.hex", "--format", "ihex"}, 3, "cannot write"},
        {{"export", "image.bin", "-o", "no/such/dir/x.srec", "--format", "srec"},
         3,
         "cannot write"},
        // A leading zero without 0x is most probably meant as hexadecimal: refused, not
        // read as decimal.
        {{"export", "image.bin", "-o", "x", "--format", "ihex", "--base", "08000000"},
         2,
         "--base 08000000: write 0x08000000 for a hexadecimal address"},
        {{"export", "image.bin", "-o", "x", "--format", "srec", "--start", "0100"},
         2,
         "--start 0100: write 0x0100 for a hexadecimal address"},
        {{"export", "image.bin", "-o", "x", "--format", "srec", "--start", "0x100000000"},
         2,
         "past 4 GiB"},
        {{"export", "image.bin", "-o", "x", "--format", "srec", "--start", "later"},
         2,
         "--start later: not an address"},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = zox(c.args);
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(contains(c.status == 2 ? r.err : r.out, c.words)) << r.out << r.err;
        std::vector<std::string> with_json = c.args;
        with_json.push_back("--json");
        RunResult j = zox(with_json);
        EXPECT_EQ(j.status, c.status);
        EXPECT_EQ(json::parse(j.out)["exit_status"], c.status);
    }
    EXPECT_EQ(read_bytes(dir_ / "image.bin").size(), 4096u);
}

// --skip-blank leaves out the long runs of 0xFF; read back with the gaps filled with 0xFF,
// the file is the image again. --start sets the start address both readers see.
TEST_F(ZoxtoolExport, BlankRunsLeftOutAndTheStartAddress) {
    // Mostly blank: data at the start, a short 0xFF run inside data (kept), a lone byte
    // across a 64 KiB boundary, and a blank tail.
    Bytes image(200000, 0xFF);
    for (size_t i = 3; i < 100; ++i) image[i] = static_cast<uint8_t>(i);
    image[50] = image[51] = 0xFF;  // shorter than a record: written as it is
    image[0xFFFF] = 0x42;
    image[0x10000] = 0x43;
    for (size_t i = 150000; i < 150040; ++i) image[i] = static_cast<uint8_t>(i * 7);
    write_bytes(dir_ / "image.bin", image);
    write_bytes(dir_ / "blank.bin", Bytes(4096, 0xFF));
    struct Case {
        const char* file;
        const char* format;
        uint64_t base;
        std::vector<std::string> extra;
        uint64_t start;            // as objdump reads it back
        size_t most_data_records;  // with the blank left out, at most this many
    };
    const std::vector<Case> cases = {
        {"image.bin", "ihex", 0, {"--skip-blank"}, 0, 12},
        {"image.bin", "srec", 0, {"--skip-blank"}, 0, 8},
        {"image.bin",
         "ihex",
         0x08000000,
         {"--skip-blank", "--start", "0x08000101"},
         0x08000101,
         12},
        {"image.bin", "srec", 0x08000000, {"--skip-blank", "--start", "134217985"}, 0x08000101, 8},
        {"image.bin", "srec", 0x1000, {"--start", "0x20000000"}, 0x20000000, 6250},
        {"image.bin", "ihex", 0x1000, {"--start", "0x20"}, 0x20, 12500},
        {"blank.bin", "ihex", 0, {"--skip-blank"}, 0, 0},
        {"blank.bin", "srec", 0x100, {"--skip-blank"}, 0x100, 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"export",   c.file,   "-o",     "out",
                                         "--format", c.format, "--base", std::to_string(c.base),
                                         "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        RunResult r = zox(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        json doc = json::parse(r.out);
        const Bytes original = read_bytes(dir_ / c.file);
        EXPECT_LE(doc["data_records"].get<size_t>(), c.most_data_records);
        const bool skip = !c.extra.empty() && c.extra[0] == "--skip-blank";
        EXPECT_EQ(doc["skip_blank"], skip);
        if (skip) {
            EXPECT_GT(doc["skipped_bytes"].get<size_t>(), original.size() / 2);
        }
        // Both readers fill what was left out with 0xFF over the image's whole range.
        const std::string end = std::to_string(c.base + original.size());
        const std::string base_text = std::to_string(c.base);
        if (doc["data_records"] == 0) {
            // Nothing but the framing records: srec_cat refuses a file without data.
            EXPECT_EQ(doc["records"], c.format == std::string("ihex") ? 1 : 3);
        } else {
            RunResult s =
                host({"srec_cat", "out", c.format == std::string("ihex") ? "-intel" : "-motorola",
                      "-fill", "0xFF", base_text, end, "-offset", "-" + base_text, "-o",
                      "back-srec_cat.bin", "-binary"});
            ASSERT_EQ(s.status, 0) << s.err;
            EXPECT_TRUE(read_bytes(dir_ / "back-srec_cat.bin") == original);
            RunResult o =
                host({"objcopy", "-I", c.format == std::string("ihex") ? "ihex" : "srec", "-O",
                      "binary", "--gap-fill", "0xFF", "--pad-to", end, "out", "back-objcopy.bin"});
            ASSERT_EQ(o.status, 0) << o.err;
            Bytes back = read_bytes(dir_ / "back-objcopy.bin");
            // objcopy starts at the first byte written: what it left out before is 0xFF.
            const size_t lead = original.size() - back.size();
            EXPECT_TRUE(std::all_of(original.begin(), original.begin() + lead,
                                    [](uint8_t b) { return b == 0xFF; }));
            EXPECT_TRUE(Bytes(original.begin() + lead, original.end()) == back);
        }
        RunResult f = host({"objdump", "-f", "out"});
        ASSERT_EQ(f.status, 0) << f.err;
        char want[40];
        std::snprintf(want, sizeof want, "start address 0x%08llx",
                      static_cast<unsigned long long>(c.start));
        EXPECT_TRUE(contains(f.out, want)) << f.out;
    }
    // Without --start, Intel HEX has no start record at all.
    ASSERT_EQ(zox({"export", "image.bin", "-o", "plain.hex", "--format", "ihex"}).status, 0);
    EXPECT_FALSE(contains(test_support::read_text(dir_ / "plain.hex"), ":04000005"));
}

}  // namespace

// UF2 read back by a reader written here from the format's published description, sharing
// nothing with zoxtool: 512-byte blocks of little-endian words (magic 0x0A324655 and
// 0x9E5D5157, flags, target address, payload size, block number, number of blocks, family
// ID or 0), 476 data bytes, final magic 0x0AB16F30; flag 0x00002000 says the family ID is
// present.
struct Uf2Block {
    uint32_t flags, address, payload, number, count, family;
    Bytes data;  // the payload
    bool tail_zero;
};

uint32_t le32_at(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

std::vector<Uf2Block> read_uf2(const Bytes& file) {
    std::vector<Uf2Block> blocks;
    EXPECT_EQ(file.size() % 512, 0u);
    for (size_t at = 0; at + 512 <= file.size(); at += 512) {
        EXPECT_EQ(le32_at(file, at), 0x0A324655u) << "block at " << at;
        EXPECT_EQ(le32_at(file, at + 4), 0x9E5D5157u) << "block at " << at;
        EXPECT_EQ(le32_at(file, at + 508), 0x0AB16F30u) << "block at " << at;
        Uf2Block b{le32_at(file, at + 8),
                   le32_at(file, at + 12),
                   le32_at(file, at + 16),
                   le32_at(file, at + 20),
                   le32_at(file, at + 24),
                   le32_at(file, at + 28),
                   {},
                   true};
        EXPECT_LE(b.payload, 476u);
        b.data.assign(file.begin() + at + 32, file.begin() + at + 32 + b.payload);
        for (size_t i = at + 32 + b.payload; i < at + 508; ++i) b.tail_zero &= file[i] == 0;
        blocks.push_back(b);
    }
    return blocks;
}

TEST_F(ZoxtoolExport, Uf2BlocksHoldEveryPageAtItsAddress) {
    // Data, a whole blank page inside it, and a blank tail that ends mid-page.
    Bytes image = test_support::random_bytes(3000, 7);
    std::fill(image.begin() + 512, image.begin() + 1024, 0xFF);
    std::fill(image.begin() + 2800, image.end(), 0xFF);
    write_bytes(dir_ / "image.bin", image);
    struct Case {
        const char* what;
        uint64_t base;
        std::vector<std::string> extra;
        std::optional<uint32_t> family;
        bool skip_blank;
    };
    const std::vector<Case> cases = {
        {"RP2040's family, flash at 0x10000000",
         0x10000000,
         {"--family-id", "0xE48BFF56"},
         0xE48BFF56,
         false},
        {"a family in decimal", 0x08000000, {"--family-id", "1464169218"}, 1464169218, false},
        {"no family ID", 0x2000, {}, std::nullopt, false},
        {"a base inside a page", 0x10000080, {"--family-id", "0xFFFFFFFF"}, 0xFFFFFFFF, false},
        {"blank pages left out", 0x10000000, {"--skip-blank", "--family-id", "0x1"}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"export",   "image.bin", "-o",     "out.uf2",
                                         "--format", "uf2",       "--base", std::to_string(c.base),
                                         "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        RunResult r = zox(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const json doc = json::parse(r.out);
        const std::vector<Uf2Block> blocks = read_uf2(read_bytes(dir_ / "out.uf2"));
        EXPECT_EQ(doc["records"], blocks.size());
        EXPECT_EQ(doc["format"], "uf2");
        EXPECT_EQ(doc["family_id"], c.family ? json(*c.family) : json(nullptr));
        // The flash as a boot loader leaves it: 0xFF, then each block's page written.
        const uint64_t first = c.base & ~uint64_t{255};
        Bytes flash(static_cast<size_t>(c.base - first) + image.size() + 512, 0xFF);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Uf2Block& b = blocks[i];
            EXPECT_EQ(b.number, i);
            EXPECT_EQ(b.count, blocks.size());
            EXPECT_EQ(b.payload, 256u);
            EXPECT_EQ(b.address % 256, 0u) << "pages start at multiples of 256";
            EXPECT_TRUE(b.tail_zero);
            EXPECT_EQ(b.flags, c.family ? 0x00002000u : 0u);
            EXPECT_EQ(b.family, c.family.value_or(0));
            ASSERT_GE(b.address, first);
            ASSERT_LE(b.address - first + 256, flash.size());
            std::copy(b.data.begin(), b.data.end(), flash.begin() + (b.address - first));
        }
        const size_t at = static_cast<size_t>(c.base - first);
        EXPECT_EQ(Bytes(flash.begin() + at, flash.begin() + at + image.size()), image);
        // What lies outside the image in its pages is 0xFF.
        EXPECT_TRUE(
            std::all_of(flash.begin(), flash.begin() + at, [](uint8_t b) { return b == 0xFF; }));
        const size_t pages = (at + image.size() + 255) / 256;
        // Without --skip-blank every page the image touches; with it, not the blank ones
        // (the page at 512 and those of the tail).
        EXPECT_EQ(blocks.size(), c.skip_blank ? pages - 3 : pages);
        if (c.skip_blank) {
            EXPECT_GT(doc["skipped_bytes"].get<size_t>(), 512u);
        }
    }
}

TEST_F(ZoxtoolExport, Uf2Mistakes) {
    write_bytes(dir_ / "image.bin", Bytes(100, 1));
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"--format", "uf2", "--start", "0x100"}, "--start: UF2 carries no start address"},
        {{"--format", "ihex", "--family-id", "0x1"}, "--family-id: only UF2"},
        {{"--format", "uf2", "--family-id", "0x100000000"}, "more than 32 bits"},
        {{"--format", "uf2", "--family-id", "rp2040"}, "--family-id rp2040: not an address"},
        {{"--format", "uf2", "--base", "0xFFFFFFF0"}, "past 4 GiB"},
    };
    for (const auto& [extra, words] : cases) {
        std::vector<std::string> args = {"export", "image.bin", "-o", "out.uf2"};
        args.insert(args.end(), extra.begin(), extra.end());
        RunResult r = zox(args);
        EXPECT_EQ(r.status, 2) << words;
        EXPECT_TRUE(contains(r.err, words)) << r.err;
        EXPECT_FALSE(exists(dir_ / "out.uf2")) << words;
    }
}
