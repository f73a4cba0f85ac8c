// The partition configuration of tarvik: the JSON file that lists the partitions of the
// flash image, its normalisation and the partition table printed from it.
//
// The configuration is held as data shared by all instances of Partition. load_config
// normalises every entry of `section` in place: afterwards each entry has "size" and
// "start_addr" as JSON unsigned integers (uint64) and "flash_name" as a string, and the
// driver works on that very list, in file order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Reads the file `file` (UTF-8 path) and parses it as one JSON document, which it returns.
// A UTF-8 byte order mark at the start is skipped. Throws tarvik_error when the file is
// missing, unreadable or not a regular file (the message names the file and the cause) or
// its text is no JSON, including a number too large for a double such as 1e400 (the
// message names the file and the position of the fault). When `duplicate_keys` is given,
// a line is added to it for every key given twice in one object (the last value counts).
// The file is closed before returning.
nlohmann::json load_config_file(const std::string& file,
                                std::vector<std::string>* duplicate_keys = nullptr);

class Partition {
  public:
    // Configuration data shared by all instances: the four top-level values of the loaded
    // file (null until load_config stores them); `section` is the normalised partition
    // list. `key` and `iv` stay null; nothing sets or reads them.
    static nlohmann::json magic, version, count, section, key, iv;

    // One partition's description; every field is optional and unset by default. Nothing
    // in tarvik reads them.
    explicit Partition(std::optional<std::string> firmware = {},
                       std::optional<std::string> version = {},
                       std::optional<std::string> partition = {},
                       std::optional<uint64_t> start_addr = {}, std::optional<uint64_t> size = {});

    std::optional<std::string> firmware_;
    std::optional<std::string> version_;
    std::optional<std::string> partition_;
    std::optional<uint64_t> start_addr_;
    std::optional<uint64_t> size_;

    // Loads the configuration file `file` and stores its top-level "magic", "version",
    // "count" and "section" into the shared data, in that order, then normalises the
    // entries of `section` one by one, each in the order size, start_addr, flash_name.
    // A "flash_name" other than "sorva_onchip" or "sorva_onchip_crc" prints
    // "partition: %s flash_name: %s error!" on standard output and throws tarvik_exit{-1}.
    // Every other fault (file missing or no JSON, a missing top-level key, a section that
    // is not a list of objects, a missing or non-string size or start_addr, a text that is
    // no number or does not fit in 64 bits) throws tarvik_error with one message that names
    // the file, the entry (index, and partition name when it has one), the key and the
    // offending text, and so does a partition, firmware or (where it is used) version text
    // that holds a NUL character. Entries before the faulty one stay normalised.
    void load_config(const std::string& file = "config.json");

    // The same for a document already parsed from the file `file` (named in messages).
    void load_document(nlohmann::json config, const std::string& file);

    // Prints the partition table of the shared `section` on standard output: an empty line,
    // the heading, the rule and one line per entry. Throws tarvik_error, printing nothing,
    // when an entry lacks a string "partition" or "firmware" or is not normalised.
    void print_partition() const;
    // The same table written to `out`.
    void print_partition(std::FILE* out) const;
};

// Returns the whole partition table of the normalised list `section` as text, exactly as
// print_partition prints it. Throws tarvik_error as print_partition does.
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
