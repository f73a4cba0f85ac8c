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

#include "lib/layout/flash_layout.h"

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

// The two forms a partition entry is read in: as the configuration file holds it ("size"
// and "start_addr" number texts, "flash_name" optional), and normalised by
// normalise_config ("size" and "start_addr" JSON unsigned integers, "flash_name" present).
enum class EntryForm { file, normalised };

// One key of a partition entry that read_entry could not read. Each program words the
// message itself; this carries what every wording needs.
struct KeyProblem {
    enum class Kind {
        missing,             // the key is absent
        not_a_string,        // present, but no JSON string where a string is read
        not_a_number,        // normalised form: "size" or "start_addr" not an unsigned integer
        bad_number,          // file form: a "size" or "start_addr" text that is no number
        unknown_flash_name,  // a "flash_name" string other than the two flash names
        nul_character,       // file form: a partition, firmware or needed version with a NUL
    };
    std::string key;  // "size", "start_addr", "flash_name", "partition", "firmware", "version"
    Kind kind = Kind::missing;
    std::string label;  // flash_layout::Entry::label() of the entry as read when met
    std::string shown;  // the value as the file holds it (JSON text); empty when missing
    std::string text;   // the string value, for unknown_flash_name and nul_character
    std::string why;    // bad_number: why the text is no number ("does not fit in 64 bits")
};

// An entry as read: its plain values and what could not be read, in the order met.
struct EntryReading {
    flash_layout::Entry entry;
    std::vector<KeyProblem> problems;
    // The problem of `key`, or null when it was read (or is not needed).
    const KeyProblem* problem(const std::string& key) const;
};

// The four top-level values of a configuration file and its normalised partition list:
// each entry of `section` has "size" and "start_addr" as JSON unsigned integers (uint64)
// and "flash_name" as a string, in file order. `key` and `iv` stay null; nothing in a
// configuration sets them.
struct Configuration {
    nlohmann::json magic, version, count, section, key, iv;
    // The reading of each entry of `section` made while normalising it, in the same order:
    // what the partition table and tarvik's run take, so that a run reads each entry once.
    std::vector<EntryReading> entries;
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
// normalised, with their readings), as tarvik's shared configuration keeps them.
Configuration normalise_config(nlohmann::json config, const std::string& file,
                               Configuration* partial = nullptr);

// The one reading of a partition entry, shared by tarvik's normalisation, its partition
// table and driver, and zoxtool's layout reader, so each key has one rule. Reads the
// element `entry` at `index` of "section" (anything but an object reads as an entry whose
// every key is missing) in this order: "partition" (a string, taken when there is one, so
// later problems can name it), "size" and "start_addr" (file form: texts read by
// parse_size_text and parse_address_text; normalised form: unsigned integers), "flash_name"
// (a string; absent, it is flash_layout::FLASH_NAME_BLOCK_CRC in the file form and a
// problem in the normalised form; `flash_name_ok` when it is one of the two names, and a
// non-string one leaves the entry of the default kind), then a missing or non-string
// "partition" and "firmware", and a "version" (read whenever it is a string, a problem only
// where it is needed: a block-CRC or "app" entry); in the file form last a partition,
// firmware or needed version that holds a NUL character, whose field is then left empty.
// A key that cannot be read leaves its field empty and adds one KeyProblem. Never throws.
EntryReading read_entry(const nlohmann::json& entry, size_t index, EntryForm form);

// Returns the whole partition table of the entries `entries` (Configuration::entries) as
// text, exactly as print_partition prints it. Throws lib_error (lib_fault::config_invalid),
// returning nothing, when an entry lacks a string "partition" or "firmware" or a size or
// start address.
std::string partition_table(const std::vector<EntryReading>& entries);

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
