/*
 * Scans small JSON texts given as string literals and compares the returned map with fixed lines
 * and columns, first for a whole document, then for a byte order mark and for text that breaks
 * off.
 */
#include "lib/config/json_positions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& s) {
    return {s.begin(), s.end()};
}

TEST(JsonPositions, EveryValueDownToTheEntriesKeys) {
    const std::string text =
        "{\n"
        "  \"magic\": \"SORV\", \"count\": 2,\n"
        "  \"section\": [\n"
        "    {\"partition\": \"a\\\"b\", \"size\": \"64KB\", \"x\": [1, {\"y\": 2}]},\n"
        "\t{ \"size\" :12 }\n"
        "  ]\n"
        "}\n";
    const auto p = json_value_positions(bytes(text));
    struct Case {
        const char* path;
        size_t line, column;
    };
    const Case cases[] = {
        {"", 1, 1},
        {"magic", 2, 12},
        {"count", 2, 29},
        {"section", 3, 14},
        {"section[0]", 4, 5},
        {"section[0].partition", 4, 19},
        {"section[0].size", 4, 35},
        {"section[0].x", 4, 48},
        {"section[1]", 5, 2},
        {"section[1].size", 5, 12},
    };
    for (const Case& c : cases) {
        auto it = p.find(c.path);
        // Stops the test on a missing path, since the next lines dereference the iterator.
        ASSERT_NE(it, p.end()) << c.path;
        EXPECT_EQ(it->second.line, c.line) << c.path;
        EXPECT_EQ(it->second.column, c.column) << c.path;
    }
    // Nothing deeper than the entries' keys is kept.
    EXPECT_EQ(p.count("section[0].x[0]"), 0u);
    EXPECT_EQ(position_text({7, 21}), " (line 7, column 21)");

    // Asked for some paths, the scan records those alone, at the same places.
    const std::set<std::string> wanted = {"section[1].size", "section[0]", "section[2]"};
    const auto some = json_value_positions(bytes(text), 3, &wanted);
    // "section[2]" is wanted but the list has two entries, so it adds nothing.
    ASSERT_EQ(some.size(), 2u);
    EXPECT_EQ(some.at("section[1].size").column, 12u);
    EXPECT_EQ(some.at("section[0]").line, 4u);
}

TEST(JsonPositions, AByteOrderMarkAndBrokenText) {
    const auto bom = json_value_positions(bytes("\xEF\xBB\xBF{\"a\": 1}"));
    EXPECT_EQ(bom.at("").column, 1u);
    EXPECT_EQ(bom.at("a").column, 7u);
    // Broken text gives what was found before the fault, and never reads past the end.
    for (const char* text : {"", "{", "{\"a\"", "{\"a\": [1, ", "[\"\\", "{\"a\" 1}", "{,}"}) {
        const auto p = json_value_positions(bytes(text));
        // The most comes from "{\"a\": [1, ", which records "", "a" and "a[0]".
        EXPECT_LE(p.size(), 3u) << text;
    }
}

}  // namespace
