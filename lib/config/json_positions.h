// Where the values of a configuration stand in its text, so that a fault found in a value
// after parsing (a size that is no number, an unknown flash name) can name its line and
// column as a syntax error does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct JsonPosition {
    size_t line = 1, column = 1;  // from 1; the column counts bytes
};

// The position of the first character of every value of `text` down to `depth` levels of
// nesting, by its path as json_reader names places: "section", "section[1]",
// "section[1].size" (the top level itself is ""). `text` should be a JSON document that
// parses; for other text the positions found before the fault are returned. A UTF-8 byte
// order mark at the start counts as no column. With `wanted`, only the paths it holds are
// recorded (the caller keeps it). Takes one pass over the text and memory for the values
// recorded. Never throws except bad_alloc.
std::map<std::string, JsonPosition> json_value_positions(
    const std::vector<uint8_t>& text, size_t depth = 3,
    const std::set<std::string>* wanted = nullptr);

// " (line L, column C)": the words a message adds for `p`.
std::string position_text(const JsonPosition& p);
