// The partition configuration: the JSON file that lists the partitions of the flash image,
// its normalisation and the partition table printed from it. Every function takes what it
// works on as arguments and keeps nothing between calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Reads the file `file` (UTF-8 path) and parses it as one JSON document, which it returns.
// A UTF-8 byte order mark at the start is skipped. Throws lib_error when the file is
// missing, unreadable or not a regular file (the message names the file and the cause) or
// its text is no JSON, including a number too large for a double such as 1e400 (the
// message names the file and the position of the fault). When `duplicate_keys` is given,
// lines are added to it for the keys given twice in one object (the last value counts), as
// parse_json adds them; `unlisted_duplicates`, when given, receives the number of them that
// its last line counts instead of listing. The file is closed before returning.
nlohmann::json load_config_file(const std::string& file,
                                std::vector<std::string>* duplicate_keys = nullptr,
                                size_t* unlisted_duplicates = nullptr);

// The four top-level values of a configuration file and its normalised partition list:
// each entry of `section` has "size" and "start_addr" as JSON unsigned integers (uint64)
// and "flash_name" as a string, in file order. `key` and `iv` stay null; nothing in a
// configuration sets them.
struct Configuration {
    nlohmann::json magic, version, count, section, key, iv;
};

// Takes the document `config` read from the file `file` (named in messages) and returns its
// top-level "magic", "version", "count" and "section", read in that order, with the entries
// of `section` normalised one by one, each in the order size, start_addr, flash_name.
// Throws lib_error at the first fault: lib_fault::flash_name_unknown (its message is the
// line "partition: %s flash_name: %s error!") for a "flash_name" other than "sorva_onchip"
// or "sorva_onchip_crc" in an entry with a string "partition"; lib_fault::config_invalid
// for every other fault (a missing top-level key, a section that is not a list of objects,
// a missing or non-string size or start_addr, a text that is no number or does not fit in
// 64 bits, a partition, firmware or (where it is used) version text that holds a NUL
// character), with one message that names the file, the entry (index, and partition name
// when it has one), the key and the offending text. When `partial` is given, it receives
// the values read so far even when the call throws (entries before the faulty one stay
// normalised), as tarvik's shared configuration keeps them.
Configuration normalise_config(nlohmann::json config, const std::string& file,
                               Configuration* partial = nullptr);

// Returns the whole partition table of the normalised list `section` as text, exactly as
// print_partition prints it. Throws lib_error (lib_fault::config_invalid), returning nothing,
// when an entry lacks a string "partition" or "firmware" or is not normalised.
std::string partition_table(const nlohmann::json& section);

// Returns the number that a `size` text stands for. When the text holds "k" or "K"
// anywhere, its last character is dropped and the rest, which must be decimal digits, is
// multiplied by 1024; otherwise the whole text must be decimal digits. No blanks, no sign.
// Throws std::invalid_argument when the text has another form and std::out_of_range when
// the value does not fit in 64 bits.
uint64_t parse_size_text(const std::string& text);

// Returns the number that a `start_addr` text stands for. When the text holds "x" or "X"
// anywhere, it must be hexadecimal digits after an optional leading 0x or 0X; otherwise it
// must be decimal digits. No blanks, no sign. Throws std::invalid_argument when the text has
// another form and std::out_of_range when the value does not fit in 64 bits.
uint64_t parse_address_text(const std::string& text);

// The table's text of a size: value / 1024 followed by "K" when the value is a whole
// multiple of 1024, otherwise the value in decimal.
std::string size_text(uint64_t value);

// The logical (data-byte) counterparts of a physical address or size: value * 32 / 34
// truncated toward zero, exact for every 64-bit value.
uint64_t logical_value(uint64_t physical);

// The table's text of the logical size of a partition of `physical` bytes: the K form
// exactly when the fraction physical * 32 / 34 is a whole multiple of 1024 (physical is a
// multiple of 1088), otherwise its whole part in decimal.
std::string logical_size_text(uint64_t physical);
