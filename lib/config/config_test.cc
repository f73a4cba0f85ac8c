// The configuration's texts, its entry reader and its partition table.
#include "lib/config/config.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// --- number texts ----------------------------------------------------------------------

struct TextCase {
    const char* text;
    uint64_t value;  // when ok
    enum { kOk, kBad, kTooLarge } outcome;
};

template <typename Parse>
void check_cases(Parse parse, const std::vector<TextCase>& cases) {
    for (const TextCase& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\"");
        switch (c.outcome) {
            case TextCase::kOk:
                EXPECT_EQ(parse(c.text), c.value);
                break;
            case TextCase::kBad:
                EXPECT_THROW(parse(c.text), std::invalid_argument);
                break;
            case TextCase::kTooLarge:
                EXPECT_THROW(parse(c.text), std::out_of_range);
                break;
        }
    }
}

}  // namespace

TEST(SizeText, KRuleAndStrictDigits) {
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
    EXPECT_EQ(logical_value(UINT64_MAX - 16), 0xF0F0F0F0F0F0F0E0u);
}

namespace {

// The keys and kinds of an entry's problems, in the order read_entry met them.
std::vector<std::string> problems_of(const json& entry, EntryForm form) {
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
    const json good_file = {{"partition", "app"},
                            {"firmware", "fw/app.bin"},
                            {"version", "1"},
                            {"start_addr", "0x1000"},
                            {"size", "8K"}};
    json good_normalised = good_file;
    good_normalised["start_addr"] = uint64_t{4096};
    good_normalised["size"] = uint64_t{8192};
    good_normalised["flash_name"] = "sorva_onchip_crc";
    json plain_without_version = good_file;
    plain_without_version["partition"] = "boot";
    plain_without_version["flash_name"] = "sorva_onchip";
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
    EXPECT_TRUE(r.entry.block_crc);
    json bad_size = good_file;
    bad_size["size"] = "64KB";
    r = read_entry(bad_size, 1, EntryForm::file);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0].label, "section[1] (partition \"app\")");
    EXPECT_EQ(r.problems[0].shown, "\"64KB\"");
    EXPECT_FALSE(r.problems[0].why.empty());
    EXPECT_FALSE(r.entry.size.has_value());
    EXPECT_EQ(read_entry(unknown_kind, 0, EntryForm::normalised).entry.flash_name_ok, false);
}

}  // namespace
