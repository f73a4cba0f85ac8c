// Reading a configuration's JSON text with everything a user needs to know about it: the
// position of a fault, numbers too large to keep, and keys given twice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Parses `text` as one JSON document into `*doc`. A UTF-8 byte order mark at the start is
// skipped. Returns false, with `*fault` one line giving the cause and its line and column
// ("syntax error while parsing value - unexpected end of input; expected '[', '{', or a
// literal at line 1, column 13", "number overflow parsing '1e400' at line 3, column 20"),
// for text that is not JSON and for a number no double can hold. When `duplicate_keys` is
// given, one line is added to it for each key that stands twice in one object, naming the
// object by its path ("section[1]: "size" is given twice; the last value counts"); the
// document keeps the last value, as any JSON reader does. Never throws except bad_alloc.
bool parse_json(const std::vector<uint8_t>& text, nlohmann::json* doc, std::string* fault,
                std::vector<std::string>* duplicate_keys);
