#include "tarvik/partition.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/config/json_reader.h"
#include "lib/error/error.h"
#include "tarvik/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;

// UTF-8 text and filesystem paths, so the non-ASCII names also work on Windows.
std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string utf8_text(const std::filesystem::path& path) {
    std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

}  // namespace

// --- loading -----------------------------------------------------------------------------

class Config : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = utf8_path(temp_.path()); }

    // Writes `text` to the file `name` (UTF-8) in the test directory; returns its UTF-8 path.
    std::string write(const std::string& text, const std::string& name = "config.json") {
        std::filesystem::path file = dir_ / utf8_path(name);
        std::ofstream(file, std::ios::binary) << text;
        return utf8_text(file);
    }
    std::string path_of(const std::string& name) const { return utf8_text(dir_ / name); }

    // A configuration with the given section list.
    std::string write_section(const json& section, const std::string& name = "config.json") {
        json doc = {{"magic", "SORVA"},
                    {"version", "1.0"},
                    {"count", section.size()},
                    {"section", section}};
        return write(doc.dump(2), name);
    }

    // The message of the tarvik_error that loading `path` raises.
    static std::string load_error(const std::string& path) {
        try {
            Partition().load_config(path);
        } catch (const tarvik_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "no tarvik_error for " << path;
        return {};
    }

    test_support::TempDir temp_;
    std::filesystem::path dir_;
};

json entry(const char* partition, const char* start, const char* size) {
    return {{"firmware", std::string(partition) + ".bin"},
            {"version", "1.0.0"},
            {"partition", partition},
            {"start_addr", start},
            {"size", size}};
}

TEST_F(Config, NormalisesEntriesInPlace) {
    json section = json::array({entry("boot", "0x0", "68K"), entry("app", "0X11000", "1k"),
                                entry("data", "11000", "4096")});
    section[0]["flash_name"] = "sorva_onchip";
    section[1]["flash_name"] = "sorva_onchip_crc";
    section[2]["extra"] = {1, 2};
    std::string path = write_section(section);
    Partition().load_config(path);

    ASSERT_TRUE(Partition::section.is_array());
    ASSERT_EQ(Partition::section.size(), 3u);
    const json& s = Partition::section;
    EXPECT_TRUE(s[0]["size"].is_number_unsigned());
    EXPECT_TRUE(s[0]["start_addr"].is_number_unsigned());
    EXPECT_EQ(s[0]["size"].get<uint64_t>(), 69632u);
    EXPECT_EQ(s[0]["start_addr"].get<uint64_t>(), 0u);
    EXPECT_EQ(s[1]["size"].get<uint64_t>(), 1024u);
    EXPECT_EQ(s[1]["start_addr"].get<uint64_t>(), 69632u);
    EXPECT_EQ(s[2]["size"].get<uint64_t>(), 4096u);
    EXPECT_EQ(s[2]["start_addr"].get<uint64_t>(), 11000u);
    EXPECT_EQ(s[0]["flash_name"], "sorva_onchip");
    EXPECT_EQ(s[1]["flash_name"], "sorva_onchip_crc");
    EXPECT_EQ(s[2]["flash_name"], "sorva_onchip_crc");  // absent: block-CRC by default
    EXPECT_EQ(s[2]["extra"], json({1, 2}));             // unknown keys stay
    EXPECT_EQ(s[1]["firmware"], "app.bin");
    EXPECT_EQ(s[1]["version"], "1.0.0");
    EXPECT_EQ(Partition::magic, "SORVA");
    EXPECT_EQ(Partition::version, "1.0");
    EXPECT_EQ(Partition::count, 3);
    EXPECT_TRUE(Partition::key.is_null());
    EXPECT_TRUE(Partition::iv.is_null());
}

TEST_F(Config, SharedAcrossInstancesAndArbitraryTopLevelValues) {
    std::string path = write(R"({"magic": [1], "version": null, "count": 7, "other": 1,
        "section": [{"partition": "app", "firmware": "a.bin", "start_addr": "0", "size": "1K"}]})");
    Partition a;
    a.load_config(path);
    Partition b(std::string("fw.bin"), std::string("2"), std::string("app"), 16, 32);
    EXPECT_EQ(b.section.size(), 1u);  // a count of 7 against one entry is accepted
    EXPECT_EQ(b.count, 7);
    EXPECT_EQ(b.magic, json({1}));
    EXPECT_TRUE(b.version.is_null());
    EXPECT_EQ(b.firmware_, "fw.bin");
    EXPECT_EQ(b.size_, 32u);
    EXPECT_FALSE(a.firmware_.has_value());
    EXPECT_FALSE(a.start_addr_.has_value());
}

TEST_F(Config, DefaultFileIsConfigJsonInTheWorkingDirectory) {
    write_section(json::array({entry("app", "0x1000", "8K")}));
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    EXPECT_NO_THROW(Partition().load_config());
    std::filesystem::current_path(old);
    EXPECT_EQ(Partition::section[0]["start_addr"].get<uint64_t>(), 4096u);
}

TEST_F(Config, ByteOrderMarkAndNonAsciiPath) {
    std::string path = write(
        "\xEF\xBB\xBF" +
            json({{"magic", 1}, {"version", 1}, {"count", 0}, {"section", json::array()}}).dump(),
        "konfig-\xC3\xA5.json");
    EXPECT_NO_THROW(Partition().load_config(path));
    EXPECT_TRUE(Partition::section.empty());
}

TEST_F(Config, UnknownFlashNamePrintsItsLineAndExits) {
    for (const char* name : {"sorva_onchip_CRC", "", "sorva_onchip_crc "}) {
        json section = json::array({entry("boot", "0", "4K"), entry("app", "0x1000", "8K")});
        section[1]["flash_name"] = name;
        std::string path = write_section(section);
        testing::internal::CaptureStdout();
        int status = 0;
        try {
            Partition().load_config(path);
            ADD_FAILURE() << "accepted flash_name \"" << name << "\"";
        } catch (const tarvik_exit& e) {
            status = e.status;
        }
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, -1);
        EXPECT_EQ(out, std::string("partition: app flash_name: ") + name + " error!\n");
    }
}

TEST_F(Config, FaultsNameFileEntryKeyAndText) {
    struct Case {
        json section;
        std::vector<std::string> parts;  // all must appear in the message
    };
    json ok = entry("boot", "0", "4K");
    auto with = [&](const char* key, json value) {
        json e = entry("app", "0x1000", "8K");
        e[key] = std::move(value);
        return json::array({ok, e});
    };
    auto without = [&](const char* key) {
        json e = entry("app", "0x1000", "8K");
        e.erase(key);
        return json::array({ok, e});
    };
    json unnamed = {{"start_addr", "0"}, {"size", "1.5K"}};
    std::vector<Case> cases = {
        {with("size", "64KB"), {"section[1]", "partition \"app\"", "size", "\"64KB\""}},
        {with("size", "K"), {"section[1]", "size", "\"K\""}},
        {with("size", "1.5K"), {"size", "\"1.5K\""}},
        {with("size", " 8K"), {"size", "\" 8K\""}},
        {with("size", "-8"), {"size", "\"-8\""}},
        {with("size", "99999999999999999999"), {"size", "\"99999999999999999999\"", "64 bits"}},
        {with("size", "18014398509481984K"), {"size", "\"18014398509481984K\"", "64 bits"}},
        {with("size", 8192), {"size", "8192", "string"}},
        {with("start_addr", 4096), {"start_addr", "4096", "string"}},
        {with("start_addr", "0x10000000000000000"), {"start_addr", "64 bits"}},
        {with("start_addr", "0x1G"), {"section[1]", "start_addr", "\"0x1G\""}},
        {with("start_addr", "+4096"), {"start_addr", "\"+4096\""}},
        {with("flash_name", 1), {"flash_name", "string"}},
        {without("size"), {"section[1]", "partition \"app\"", "\"size\""}},
        {without("start_addr"), {"section[1]", "\"start_addr\""}},
        {json::array({ok, unnamed}), {"section[1]", "size", "\"1.5K\""}},
        {json::array({ok, 5}), {"section[1]", "object"}},
    };
    for (const Case& c : cases) {
        std::string path = write_section(c.section);
        std::string message = load_error(path);
        SCOPED_TRACE(message);
        EXPECT_NE(message.find(path), std::string::npos);
        for (const std::string& part : c.parts)
            EXPECT_NE(message.find(part), std::string::npos) << part;
        // Entries before the faulty one are already normalised.
        EXPECT_TRUE(Partition::section[0]["size"].is_number_unsigned());
    }
}

TEST_F(Config, SizeIsReadBeforeStartAddress) {
    json e = entry("app", "nonsense", "64KB");
    std::string message = load_error(write_section(json::array({e})));
    EXPECT_NE(message.find("size \"64KB\""), std::string::npos) << message;
    EXPECT_EQ(message.find("start_addr"), std::string::npos) << message;
}

TEST_F(Config, FileAndDocumentFaults) {
    struct Case {
        std::string text;
        std::vector<std::string> parts;
    };
    std::vector<Case> cases = {
        {"{\"magic\": 1, \"version\": 1,", {"JSON", "line 1"}},
        {"", {"JSON"}},
        {"[1, 2]", {"object"}},
        {R"({"version": 1, "count": 0, "section": []})", {"\"magic\""}},
        {R"({"magic": 1, "count": 0, "section": []})", {"\"version\""}},
        {R"({"magic": 1, "version": 1, "section": []})", {"\"count\""}},
        {R"({"magic": 1, "version": 1, "count": 0})", {"\"section\""}},
        {R"({"magic": 1, "version": 1, "count": 0, "section": {"a": 1}})", {"section", "list"}},
    };
    for (const Case& c : cases) {
        std::string path = write(c.text);
        std::string message = load_error(path);
        SCOPED_TRACE(message);
        EXPECT_NE(message.find(path), std::string::npos);
        for (const std::string& part : c.parts)
            EXPECT_NE(message.find(part), std::string::npos) << part;
    }
    std::string missing = path_of("missing.json");
    std::string message = load_error(missing);
    EXPECT_NE(message.find(missing), std::string::npos) << message;
    EXPECT_THROW(load_config_file(missing), lib_error);
    EXPECT_THROW(load_config_file(utf8_text(dir_)), lib_error);
}

// --- the table ---------------------------------------------------------------------------

const char kHead[] =
    "\n"
    "partition    flash_name       phy addr   size       logic addr size       file\n"
    "------------ ---------------- ---------- ---------- ---------- ---------- ----------------\n";

TEST_F(Config, EmptySectionPrintsOnlyTheHeading) {
    Partition p;
    const std::vector<EntryReading> read = p.load_config(write_section(json::array()));
    testing::internal::CaptureStdout();
    p.print_partition(read);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kHead);
}

TEST_F(Config, TableByteForByte) {
    const std::string long_path =
        "firmware/releases/2024 spring/very long directory name/application_image_v1.bin";
    json section = json::array({
        entry("app", "0x11000", "68K"),
        entry("boot", "0x0", "4096"),
        entry("abcdefghijklm", "0x120000", "1088K"),
        entry("big", "0x123456789A", "1000"),
        entry("\xC3\xA5ngstr\xC3\xB6m_partition", "0", "1"),
        entry("huge", "0xFFFFFFFFFFFFFFFF", "18446744073709551615"),
    });
    section[0]["firmware"] = "fw/app.bin";
    section[1]["flash_name"] = "sorva_onchip";
    section[2]["firmware"] = long_path;
    Partition p;
    const std::vector<EntryReading> read = p.load_config(write_section(section));
    std::string expected =
        std::string(kHead) +
        "app          sorva_onchip_crc 0x00011000 68K        0x00010000 64K        fw/app.bin\n"
        "boot         sorva_onchip     0x00000000 4K         0x00000000 3855       boot.bin\n"
        "abcdefghijkl sorva_onchip_crc 0x00120000 1088K      0x0010F0F0 1024K      " +
        long_path +
        "\n"
        "big          sorva_onchip_crc 0x123456789A 1000       0x1122334454 941        big.bin\n"
        "\xC3\xA5ngstr\xC3\xB6m_par sorva_onchip_crc 0x00000000 1          0x00000000 0          "
        "\xC3\xA5ngstr\xC3\xB6m_partition.bin\n"
        "huge         sorva_onchip_crc 0xFFFFFFFFFFFFFFFF 1844674407 0xF0F0F0F0F0F0F0F0 1736164148 "
        "huge.bin\n";
    EXPECT_EQ(partition_table(read), expected);

    testing::internal::CaptureStdout();
    p.print_partition(read);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(Config, TableNeedsPartitionAndFirmware) {
    json e = entry("app", "0", "1K");
    e.erase("firmware");
    Partition p;
    const std::vector<EntryReading> read =
        p.load_config(write_section(json::array({entry("boot", "0", "1K"), e})));
    testing::internal::CaptureStdout();
    EXPECT_THROW(p.print_partition(read), tarvik_error);
    // Nothing, not even the heading, is printed for a table that cannot be made whole.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
