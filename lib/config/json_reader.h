// Reading a configuration's JSON text with everything a user needs to know about it: the
// position of a fault, numbers too large to keep, and keys given twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The deepest nesting of objects and lists a document may have; a configuration needs three.
inline constexpr size_t JSON_DEPTH_MAX = 64;

// How many keys given twice are listed one by one; the rest are counted in one more line.
inline constexpr size_t JSON_DUPLICATES_LISTED = 10;

// Parses `text` as one JSON document into `*doc`. A UTF-8 byte order mark at the start is
// skipped. Returns false, with `*fault` one line giving the cause and its line and column
// ("syntax error while parsing value - unexpected end of input; expected '[', '{', or a
// literal at line 1, column 13", "number overflow parsing '1e400' at line 3, column 20"),
// for text that is not JSON, for a number no double can hold, for a document nested deeper
// than JSON_DEPTH_MAX levels ("the document is nested deeper than 64 levels ... at line 1,
// column 321") and for a NUL byte after the document, which is trailing text like any
// other. When `duplicate_keys` is given, one line is added to it for each of the first
// JSON_DUPLICATES_LISTED keys that stand twice in one object, naming the object by its path
// ("section[1]: "size" is given twice; the last value counts"), and one more line counting
// the rest when there are more (their number goes to `*unlisted_duplicates` when it is
// given, 0 when all are listed); names longer than about 200 characters are cut
// (platform::cut_name). The document keeps the last value, as any JSON reader does. Time
// and memory grow with the text's length times the logarithm of an object's key count.
// Never throws except bad_alloc.
bool parse_json(const std::vector<uint8_t>& text, nlohmann::json* doc, std::string* fault,
                std::vector<std::string>* duplicate_keys, size_t* unlisted_duplicates = nullptr);
