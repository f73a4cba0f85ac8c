/*
 * Tests the path of a partition configuration from number texts and JSON to the printed table.
 * Most loading tests build a section list in memory, write it to a file in a temporary directory,
 * load it, and then read the result from the static members of Partition. Those members outlive
 * the instance and the test, so each test that reads them loads its own file first. The last tests
 * call the JSON reader and read_entry directly, without a file, to check fault places, duplicate
 * keys and the problems found in a single entry.
 */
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
    // A path built from plain char text is read in the platform's narrow encoding, which on
    // Windows need not be UTF-8. Text of char8_t is taken as UTF-8 everywhere, so the bytes are
    // copied into that type first.
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
std::string utf8_text(const std::filesystem::path& path) {
    std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

// --- number texts ----------------------------------------------------------------------

struct TextCase {
    const char* text;
    uint64_t value;  // when ok
    enum { kOk, kBad, kTooLarge } outcome;
};

// Runs one parser over a list of texts and checks either the value or the kind of exception. The
// trace names the text, since all cases fail at the same few lines.
template <typename Parse>
void check_cases(Parse parse, const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        switch (c.outcome) {
            case TextCase::kOk:
                EXPECT_EQ(parse(c.text), c.value);
                break;
            case TextCase::kBad:
                // invalid_argument and out_of_range are siblings under logic_error, so neither
                // satisfies a check for the other. A malformed text reported as too large, or the
                // reverse, therefore fails.
                EXPECT_THROW(parse(c.text), std::invalid_argument);
                break;
            case TextCase::kTooLarge:
                EXPECT_THROW(parse(c.text), std::out_of_range);
                break;
        }
    }
}

TEST(SizeText, KRuleAndStrictDigits) {
    // With a K anywhere, the last character is dropped and the rest must be digits: "68K" gives 68
    // * 1024 = 69632, while "64KB" leaves "64K" and "K64" leaves "K6", both refused. The largest K
    // text is 18014398509481983K, because 18014398509481984 is 2^54 and 2^54 * 1024 is 2^64, one
    // past the range. Leading zeros do not mean octal, so "007" is 7.
    check_cases(parse_size_text,
                {
                    {"68K", 69632, TextCase::kOk},
                    {"68k", 69632, TextCase::kOk},
                    {"4096", 4096, TextCase::kOk},
                    {"1k", 1024, TextCase::kOk},
                    {"1K", 1024, TextCase::kOk},
                    {"0K", 0, TextCase::kOk},
                    {"0", 0, TextCase::kOk},
                    {"007", 7, TextCase::kOk},
                    {"18446744073709551615", UINT64_MAX, TextCase::kOk},
                    {"18014398509481983K", 18014398509481983ull * 1024, TextCase::kOk},
                    {"K", 0, TextCase::kBad},
                    {"k", 0, TextCase::kBad},
                    {"", 0, TextCase::kBad},
                    {"1.5K", 0, TextCase::kBad},
                    {"64KB", 0, TextCase::kBad},
                    {"K64", 0, TextCase::kBad},
                    {"0x1000", 0, TextCase::kBad},
                    {" 4096", 0, TextCase::kBad},
                    {"4096 ", 0, TextCase::kBad},
                    {"4 K", 0, TextCase::kBad},
                    {"+4096", 0, TextCase::kBad},
                    {"-4096", 0, TextCase::kBad},
                    {"-1K", 0, TextCase::kBad},
                    {"18446744073709551616", 0, TextCase::kTooLarge},
                    {"99999999999999999999999", 0, TextCase::kTooLarge},
                    {"18014398509481984K", 0, TextCase::kTooLarge},
                });
}

TEST(AddressText, HexWhenItHoldsAnXOtherwiseDecimal) {
    // An x anywhere selects hexadecimal, but only a leading 0x or 0X is taken off, so "11000x",
    // "00x11" and "x11000" fail on the x that remains. Without an x the text is decimal: "11000"
    // is 11000 while "0x11000" is 69632, and "ABC" is refused. The value sets the limit, not the
    // digit count, so a long run of leading zeros is accepted.
    check_cases(parse_address_text, {
                                        {"0x11000", 69632, TextCase::kOk},
                                        {"0X11000", 69632, TextCase::kOk},
                                        {"69632", 69632, TextCase::kOk},
                                        {"0x0", 0, TextCase::kOk},
                                        {"0", 0, TextCase::kOk},
                                        {"11000", 11000, TextCase::kOk},
                                        {"0xabcDEF", 0xABCDEF, TextCase::kOk},
                                        {"0x0000000000000000011000", 69632, TextCase::kOk},
                                        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, TextCase::kOk},
                                        {"18446744073709551615", UINT64_MAX, TextCase::kOk},
                                        {"0x", 0, TextCase::kBad},
                                        {"x", 0, TextCase::kBad},
                                        {"", 0, TextCase::kBad},
                                        {"x11000", 0, TextCase::kBad},
                                        {"11000x", 0, TextCase::kBad},
                                        {"00x11", 0, TextCase::kBad},
                                        {"0x0x11", 0, TextCase::kBad},
                                        {"0x11g", 0, TextCase::kBad},
                                        {"11000h", 0, TextCase::kBad},
                                        {"ABC", 0, TextCase::kBad},
                                        {"68K", 0, TextCase::kBad},
                                        {" 0x11000", 0, TextCase::kBad},
                                        {"0x11000 ", 0, TextCase::kBad},
                                        {"+69632", 0, TextCase::kBad},
                                        {"-1", 0, TextCase::kBad},
                                        {"0x-1", 0, TextCase::kBad},
                                        {"0x10000000000000000", 0, TextCase::kTooLarge},
                                        {"18446744073709551616", 0, TextCase::kTooLarge},
                                    });
}

TEST(TableTexts, SizeAndLogicalValues) {
    EXPECT_EQ(size_text(69632), "68K");
    EXPECT_EQ(size_text(4096), "4K");
    EXPECT_EQ(size_text(0), "0K");
    EXPECT_EQ(size_text(1023), "1023");
    EXPECT_EQ(size_text(1114112), "1088K");
    // 69632 * 32 / 34 is exactly 65536, hence 64K. For 4096 the result is 3855.06, which is no
    // whole multiple of 1024, so the whole part is shown in decimal.
    EXPECT_EQ(logical_size_text(69632), "64K");
    EXPECT_EQ(logical_size_text(4096), "3855");
    EXPECT_EQ(logical_size_text(1114112), "1024K");
    EXPECT_EQ(logical_size_text(1088), "1K");
    EXPECT_EQ(logical_size_text(1024), "963");  // a K physical size need not give a K logical one
    EXPECT_EQ(logical_size_text(0), "0K");
    EXPECT_EQ(logical_value(0x11000), 0x10000u);
    EXPECT_EQ(logical_value(17), 16u);
    EXPECT_EQ(logical_value(16), 15u);
    EXPECT_EQ(logical_value(34), 32u);
    // The whole 64-bit range, where address * 16 itself would not fit.
    EXPECT_EQ(logical_value(UINT64_MAX), 0xF0F0F0F0F0F0F0F0u);
    // UINT64_MAX is a multiple of 17, so its logical value is exact. Taking 16 off leaves a
    // remainder of 1 above the next lower multiple, whose 16/17 is truncated, and the result is
    // exactly 16 lower.
    EXPECT_EQ(logical_value(UINT64_MAX - 16), 0xF0F0F0F0F0F0F0E0u);
}

// --- loading -----------------------------------------------------------------------------

class Config : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = utf8_path(temp_.path()); }

    // Writes `text` to the file `name` (UTF-8) in the test directory; returns its UTF-8 path.
    std::string write(const std::string& text, const std::string& name = "config.json") {
        std::filesystem::path file = dir_ / utf8_path(name);
        // Binary mode keeps line ends and the byte order mark as given. The stream is a temporary
        // that closes at the end of this statement, so the text is complete on disk before the
        // path is returned to a caller that loads it.
        std::ofstream(file, std::ios::binary) << text;
        return utf8_text(file);
    }
    // Only forms the name and creates nothing, which the missing-file case relies on.
    std::string path_of(const std::string& name) const { return utf8_text(dir_ / name); }

    // A configuration with the given section list.
    std::string write_section(const json& section, const std::string& name = "config.json") {
        // The count follows the list's length here; tests that need a different count or a missing
        // top-level key write their JSON text by hand.
        json doc = {{"magic", "SORVA"},
                    {"version", "1.0"},
                    {"count", section.size()},
                    {"section", section}};
        return write(doc.dump(2), name);
    }

    // The message of the tarvik_error that loading `path` raises.
    static std::string load_error(const std::string& path) {
        // Only tarvik_error is caught. Another exception type leaves this helper and fails the
        // test, and a load that succeeds is recorded as a failure, after which the empty message
        // makes the caller's searches fail as well.
        try {
            Partition().load_config(path);
        } catch (const tarvik_error& e) {
            return e.what();
        }
        ADD_FAILURE() << "no tarvik_error for " << path;
        return {};
    }

    // gtest builds a new fixture object for each test, so each test gets its own TempDir, and
    // SetUp turns its path into dir_ before the test body runs.
    test_support::TempDir temp_;
    std::filesystem::path dir_;
};

// Builds an entry as it stands in a file: both numbers are texts, and flash_name is left out so
// that the loader's default applies unless a test sets one.
json entry(const char* partition, const char* start, const char* size) {
    return {{"firmware", std::string(partition) + ".bin"},
            {"version", "1.0.0"},
            {"partition", partition},
            {"start_addr", start},
            {"size", size}};
}

TEST_F(Config, NormalisesEntriesInPlace) {
    // The three entries mix a lower-case and an upper-case hexadecimal prefix, a plain decimal
    // address, both cases of K and a size without K, so one load goes through each form.
    json section = json::array({entry("boot", "0x0", "68K"), entry("app", "0X11000", "1k"),
                                entry("data", "11000", "4096")});
    section[0]["flash_name"] = "sorva_onchip";
    section[1]["flash_name"] = "sorva_onchip_crc";
    section[2]["extra"] = {1, 2};
    std::string path = write_section(section);
    // The instance is gone after this statement; the checks below read the shared members it
    // filled.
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
    // The count was written as an unsigned number, and the JSON library compares numbers by value
    // across its integer types, so the plain 3 matches.
    EXPECT_EQ(Partition::count, 3);
    EXPECT_TRUE(Partition::key.is_null());
    EXPECT_TRUE(Partition::iv.is_null());
}

TEST_F(Config, SharedAcrossInstancesAndArbitraryTopLevelValues) {
    std::string path = write(R"({"magic": [1], "version": null, "count": 7, "other": 1,
        "section": [{"partition": "app", "firmware": "a.bin", "start_addr": "0", "size": "1K"}]})");
    Partition a;
    a.load_config(path);
    // Built after the load to show that constructing an instance leaves the shared data alone. The
    // "2" given here goes to b's own version_, while b.version is still the null from the file.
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
    // The working directory belongs to the whole process, so it is put back below before anything
    // else is checked. EXPECT_NO_THROW catches an exception and continues, which lets the
    // restoring line run even when the load fails.
    std::filesystem::current_path(dir_);
    EXPECT_NO_THROW(Partition().load_config());
    std::filesystem::current_path(old);
    EXPECT_EQ(Partition::section[0]["start_addr"].get<uint64_t>(), 4096u);
}

TEST_F(Config, ByteOrderMarkAndNonAsciiPath) {
    // The three bytes in front are the UTF-8 byte order mark, which must be skipped before
    // parsing. The file name holds a two-byte character, so the same load also covers the path
    // conversion, and the section list is empty, which is accepted.
    std::string path = write(
        "\xEF\xBB\xBF" +
            json({{"magic", 1}, {"version", 1}, {"count", 0}, {"section", json::array()}}).dump(),
        "konfig-\xC3\xA5.json");
    EXPECT_NO_THROW(Partition().load_config(path));
    EXPECT_TRUE(Partition::section.empty());
}

TEST_F(Config, UnknownFlashNamePrintsItsLineAndExits) {
    // The names are compared exactly: a different letter case or a trailing blank is enough to be
    // refused. That differs from a missing flash_name, which gets the default.
    for (const char* name : {"sorva_onchip_CRC", "", "sorva_onchip_crc "}) {
        json section = json::array({entry("boot", "0", "4K"), entry("app", "0x1000", "8K")});
        section[1]["flash_name"] = name;
        std::string path = write_section(section);
        // Capturing starts before the load, because the line is printed ahead of the exception,
        // and ends after the catch, so it is closed whether or not the load threw tarvik_exit.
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
        // The offending name is printed just as it was given, trailing blank included, and the
        // line names the second entry, the faulty one.
        EXPECT_EQ(out, std::string("partition: app flash_name: ") + name + " error!\n");
    }
}

TEST_F(Config, FaultsNameFileEntryKeyAndText) {
    struct Case {
        json section;
        std::vector<std::string> parts;  // all must appear in the message
    };
    json ok = entry("boot", "0", "4K");
    // Puts the faulty entry second, behind a good one. The message must then say section[1], and
    // the first entry shows that the work done before the fault is kept. Setting a key replaces
    // its value or, for flash_name, adds it.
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
    // Has no partition name, so the message can give only the index. Its size fault is the one
    // expected, although partition and firmware are absent too.
    json unnamed = {{"start_addr", "0"}, {"size", "1.5K"}};
    // A number that does not fit must be described with "64 bits", which sets it apart from a
    // malformed text. A JSON number such as 8192 is refused even though its value would be usable,
    // because the file form takes sizes and addresses as strings.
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
        // Each round writes the same file name again, so the load reads the text of the current
        // case.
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
    // Both values are faulty, so the message shows which one is read first. Only the size may be
    // named, since loading stops at the first fault of an entry.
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
    // Each of the four required top-level keys is left out once while the others are present, so
    // the message must name exactly the absent one. A section that is an object is refused even
    // though it is valid JSON.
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
    // A directory is tested apart from a missing file because some platforms let it be opened for
    // reading and fail only later.
    EXPECT_THROW(load_config_file(utf8_text(dir_)), lib_error);
}

// --- the table ---------------------------------------------------------------------------

const char kHead[] =
    "\n"
    "partition    flash_name       phy addr   size       logic addr size       file\n"
    "------------ ---------------- ---------- ---------- ---------- ---------- ----------------\n";

TEST_F(Config, EmptySectionPrintsOnlyTheHeading) {
    Partition p;
    p.load_config(write_section(json::array()));
    // Capturing starts after the load, so the text compared is the output of print_partition
    // alone.
    testing::internal::CaptureStdout();
    p.print_partition();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kHead);
}

TEST_F(Config, TableByteForByte) {
    const std::string long_path =
        "firmware/releases/2024 spring/very long directory name/application_image_v1.bin";
    // Each entry aims at one edge of the layout: a name one character too long, an address wider
    // than eight digits, a name with two-byte characters, and the largest address and size.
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
    p.load_config(write_section(section));
    // Names are cut to 12 characters, not bytes: the non-ASCII one keeps 12 characters in 14
    // bytes. Sizes are cut to 10, so 18446744073709551615 shows as 1844674407, but addresses and
    // file names run past their columns whole. Address 0x120000 is 1179648, and its logical value
    // 1110256.94 is truncated to 0x0010F0F0. A size of 1 has the logical size 0 without a K, since
    // 1 is no multiple of 1088.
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
    EXPECT_EQ(partition_table(Partition::section), expected);

    // The table was compared as text first; the printed output must be the same bytes, so the two
    // cannot drift apart unnoticed.
    testing::internal::CaptureStdout();
    p.print_partition();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
}

TEST_F(Config, TableNeedsPartitionAndFirmware) {
    // Loading does not ask for the firmware, so the load succeeds and the fault appears only when
    // the table is made. The entry in front is complete, so printing line by line would already
    // have written something.
    json e = entry("app", "0", "1K");
    e.erase("firmware");
    Partition p;
    p.load_config(write_section(json::array({entry("boot", "0", "1K"), e})));
    testing::internal::CaptureStdout();
    EXPECT_THROW(p.print_partition(), tarvik_error);
    // Nothing, not even the heading, is printed for a table that cannot be made whole.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// --- the JSON reader on hostile documents ---------------------------------------------

std::vector<uint8_t> bytes_of(const std::string& text) {
    // The string carries its own length, so NUL bytes inside the text are copied as well.
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Expects the parse to fail and returns the reason. The text shown on failure is cut to 80 bytes
// because one case is 100000 brackets long.
std::string parse_fault(const std::string& text) {
    json doc;
    std::string fault;
    EXPECT_FALSE(parse_json(bytes_of(text), &doc, &fault, nullptr)) << text.substr(0, 80);
    return fault;
}

TEST(JsonReader, NestingPast64LevelsIsRefusedWithItsPlace) {
    auto nested = [](size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    json doc;
    std::string fault;
    // Exactly the limit is still accepted; the cases below begin one level deeper.
    ASSERT_TRUE(parse_json(bytes_of(nested(JSON_DEPTH_MAX, "1")), &doc, &fault, nullptr)) << fault;
    struct Case {
        std::string text, place;
    };
    const std::vector<Case> cases = {
        {nested(JSON_DEPTH_MAX + 1, "1"), "line 1, column 65"},
        {nested(100000, ""), "line 1, column 65"},
        // Brackets inside strings are no nesting; the place is the 65th real one.
        {"{\"a[{\": \"[[\\\"[\",\n \"b\": " + nested(64, "0") + "}", "line 2, column 70"},
    };
    for (const Case& c : cases) {
        const std::string f = parse_fault(c.text);
        EXPECT_NE(f.find("nested deeper than 64 levels"), std::string::npos) << f;
        EXPECT_NE(f.find(c.place), std::string::npos) << f;
    }
}

TEST(JsonReader, ANulByteAfterTheDocumentIsTrailingText) {
    json doc;
    std::string fault;
    // The lengths are given explicitly, because a string built from the bare literal would end at
    // the first NUL and the case would test nothing.
    const std::vector<std::string> cases = {
        std::string("{}\0", 3),
        std::string("{\"a\": 1}\n\0\n", 11),
        std::string("{}\0{\"hidden\": 1}", 17),
    };
    for (const std::string& text : cases) {
        const std::string f = parse_fault(text);
        EXPECT_NE(f.find("NUL byte"), std::string::npos) << f;
        // The NUL must count as text after the document, not as its end; otherwise whatever
        // follows it would be ignored silently.
        EXPECT_NE(f.find("expected end of input"), std::string::npos) << f;
    }
    // The two braces fill columns 1 and 2, so the NUL is in column 3.
    EXPECT_NE(parse_fault(std::string("{}\0", 3)).find("line 1, column 3"), std::string::npos);
    // Inside a document it was refused before, as the end of input in a value.
    EXPECT_FALSE(parse_json(bytes_of(std::string("{\"a\": \0}", 8)), &doc, &fault, nullptr));
}

TEST(JsonReader, DuplicateKeysAreListedTenTimesThenCounted) {
    // Writes the key "k" the given number of times with the values 0, 1, 2 and so on, so the last
    // value is always one less than the number of keys.
    auto object = [](size_t keys) {
        std::string text = "{\"s\": [{";
        for (size_t i = 0; i < keys; ++i)
            text += std::string(i ? "," : "") + "\"k\": " + std::to_string(i);
        return text + "}]}";
    };
    struct Case {
        size_t keys, lines, unlisted;
    };
    // With n keys there are n - 1 repeats. Eleven keys give 10 lines and nothing more; 12 keys
    // give 11 repeats, so 10 lines and a closing line for the one left over; 5001 keys leave 5000
    // - 10 = 4990 unlisted.
    for (const Case& c : std::vector<Case>{{1, 0, 0}, {11, 10, 0}, {12, 11, 1}, {5001, 11, 4990}}) {
        SCOPED_TRACE(std::to_string(c.keys) + " keys");
        json doc;
        std::string fault;
        std::vector<std::string> lines;
        // Starts at a value that no case expects, so a parse that left it unset would be noticed.
        size_t unlisted = 99;
        ASSERT_TRUE(parse_json(bytes_of(object(c.keys)), &doc, &fault, &lines, &unlisted)) << fault;
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(unlisted, c.unlisted);
        EXPECT_EQ(doc["s"][0]["k"], c.keys - 1) << "the last value counts";
        if (!lines.empty()) {
            EXPECT_EQ(lines[0], "s[0]: \"k\" is given twice; the last value counts");
        }
        if (c.unlisted > 0) {
            // The closing line uses the singular for one remaining key, which the case with 12
            // keys covers, and the plural otherwise.
            EXPECT_EQ(lines.back(), "and " + std::to_string(c.unlisted) + " more key" +
                                        (c.unlisted == 1 ? "" : "s") +
                                        " given twice in one object; the last value counts");
        }
    }
    // A long key is cut in the line, with its length.
    const std::string key(5000, 'k');
    std::vector<std::string> lines;
    json doc;
    std::string fault;
    ASSERT_TRUE(
        parse_json(bytes_of("{\"" + key + "\": 1, \"" + key + "\": 2}"), &doc, &fault, &lines));
    ASSERT_EQ(lines.size(), 1u);
    // The bound is far below the 5000 bytes of the key, so the line cannot hold it whole; the
    // exact cut is left open.
    EXPECT_LT(lines[0].size(), 300u) << lines[0];
    EXPECT_NE(lines[0].find("... (5000 bytes in all)"), std::string::npos) << lines[0];
}

}  // namespace

namespace {

// The keys and kinds of an entry's problems, in the order read_entry met them.
std::vector<std::string> problems_of(const json& entry, EntryForm form) {
    // Each problem becomes a text of key and kind number, so a whole list can be compared at once
    // and a mismatch prints readably. The order of the list is part of the comparison.
    std::vector<std::string> out;
    for (const KeyProblem& p : read_entry(entry, 0, form).problems)
        out.push_back(p.key + ":" + std::to_string(static_cast<int>(p.kind)));
    return out;
}

TEST(ReadEntry, OneRuleForEveryKeyInBothForms) {
    using K = KeyProblem::Kind;
    auto is = [](const char* key, K kind) {
        return std::string(key) + ":" + std::to_string(static_cast<int>(kind));
    };
    // Has no flash_name, which is allowed in the file form, where the default kind is filled in,
    // but is a problem in the normalised form.
    const json good_file = {{"partition", "app"},
                            {"firmware", "fw/app.bin"},
                            {"version", "1"},
                            {"start_addr", "0x1000"},
                            {"size", "8K"}};
    json good_normalised = good_file;
    // Stored as unsigned integers, the type that loading leaves behind.
    good_normalised["start_addr"] = uint64_t{4096};
    good_normalised["size"] = uint64_t{8192};
    good_normalised["flash_name"] = "sorva_onchip_crc";
    json plain_without_version = good_file;
    plain_without_version["partition"] = "boot";
    plain_without_version["flash_name"] = "sorva_onchip";
    // The version may be missing here because the kind is sorva_onchip; for the default kind the
    // same gap is a problem, as the case without an object shows.
    plain_without_version.erase("version");
    json unknown_kind = good_file;
    unknown_kind["flash_name"] = "sorva_offchip";
    json nul_name = good_file;
    nul_name["partition"] = std::string("a\0b", 3);
    struct Case {
        const char* what;
        json entry;
        EntryForm form;
        std::vector<std::string> problems;
    };
    // All problems of an entry are gathered in one call, unlike load_config, which stops at the
    // first. The lists also fix the order: size and start_addr come first, then flash_name, and
    // partition, firmware and version last. With no object at all, flash_name is not listed,
    // because its absence is allowed in the file form.
    const std::vector<Case> cases = {
        {"a file entry", good_file, EntryForm::file, {}},
        {"a normalised entry", good_normalised, EntryForm::normalised, {}},
        {"texts where numbers are loaded",
         good_file,
         EntryForm::normalised,
         {is("size", K::not_a_number), is("start_addr", K::not_a_number),
          is("flash_name", K::missing)}},
        {"numbers where texts are read",
         good_normalised,
         EntryForm::file,
         {is("size", K::not_a_string), is("start_addr", K::not_a_string)}},
        {"no version where none is used", plain_without_version, EntryForm::file, {}},
        {"an unknown flash name",
         unknown_kind,
         EntryForm::file,
         {is("flash_name", K::unknown_flash_name)}},
        {"a NUL in the partition name",
         nul_name,
         EntryForm::file,
         {is("partition", K::nul_character)}},
        {"no object",
         json::array(),
         EntryForm::file,
         {is("size", K::missing), is("start_addr", K::missing), is("partition", K::missing),
          is("firmware", K::missing), is("version", K::missing)}},
    };
    for (const Case& c : cases) EXPECT_EQ(problems_of(c.entry, c.form), c.problems) << c.what;

    // The values, and the label each problem names the entry by.
    EntryReading r = read_entry(good_file, 2, EntryForm::file);
    EXPECT_EQ(r.entry.index, 2u);
    EXPECT_EQ(r.entry.start, 4096u);
    EXPECT_EQ(r.entry.size, 8192u);
    EXPECT_EQ(r.entry.flash_name, "sorva_onchip_crc");  // the default kind
    // Follows from the default kind, which stores its data with block CRCs.
    EXPECT_TRUE(r.entry.block_crc);
    json bad_size = good_file;
    bad_size["size"] = "64KB";
    r = read_entry(bad_size, 1, EntryForm::file);
    ASSERT_EQ(r.problems.size(), 1u);
    // The label joins the index passed in with the partition name, which can be read although the
    // size is faulty.
    EXPECT_EQ(r.problems[0].label, "section[1] (partition \"app\")");
    EXPECT_EQ(r.problems[0].shown, "\"64KB\"");
    EXPECT_FALSE(r.problems[0].why.empty());
    // A value that could not be read stays unset, so a caller can tell it from a size of 0.
    EXPECT_FALSE(r.entry.size.has_value());
    // In this form the text numbers are problems as well, yet the flash name is still judged on
    // its own.
    EXPECT_EQ(read_entry(unknown_kind, 0, EntryForm::normalised).entry.flash_name_ok, false);
}

}  // namespace
