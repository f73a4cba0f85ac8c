// The configuration's JSON reader on hostile documents.
#include "lib/config/json_reader.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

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
    const std::vector<std::string> cases = {
        std::string("{}\0", 3),
        std::string("{\"a\": 1}\n\0\n", 11),
        std::string("{}\0{\"hidden\": 1}", 17),
    };
    for (const std::string& text : cases) {
        const std::string f = parse_fault(text);
        EXPECT_NE(f.find("NUL byte"), std::string::npos) << f;
        EXPECT_NE(f.find("expected end of input"), std::string::npos) << f;
    }
    EXPECT_NE(parse_fault(std::string("{}\0", 3)).find("line 1, column 3"), std::string::npos);
    // Inside a document it was refused before, as the end of input in a value.
    EXPECT_FALSE(parse_json(bytes_of(std::string("{\"a\": \0}", 8)), &doc, &fault, nullptr));
}

TEST(JsonReader, DuplicateKeysAreListedTenTimesThenCounted) {
    auto object = [](size_t keys) {
        std::string text = "{\"s\": [{";
        for (size_t i = 0; i < keys; ++i)
            text += std::string(i ? "," : "") + "\"k\": " + std::to_string(i);
        return text + "}]}";
    };
    struct Case {
        size_t keys, lines, unlisted;
    };
    for (const Case& c : std::vector<Case>{{1, 0, 0}, {11, 10, 0}, {12, 11, 1}, {5001, 11, 4990}}) {
        SCOPED_TRACE(std::to_string(c.keys) + " keys");
        json doc;
        std::string fault;
        std::vector<std::string> lines;
        size_t unlisted = 99;
        ASSERT_TRUE(parse_json(bytes_of(object(c.keys)), &doc, &fault, &lines, &unlisted)) << fault;
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(unlisted, c.unlisted);
        EXPECT_EQ(doc["s"][0]["k"], c.keys - 1) << "the last value counts";
        if (!lines.empty()) {
            EXPECT_EQ(lines[0], "s[0]: \"k\" is given twice; the last value counts");
        }
        if (c.unlisted > 0) {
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
    EXPECT_LT(lines[0].size(), 300u) << lines[0];
    EXPECT_NE(lines[0].find("... (5000 bytes in all)"), std::string::npos) << lines[0];
}

}  // namespace
