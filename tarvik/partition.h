// tarvik's configuration as the rest of the run sees it: held as data shared by all
// instances of Partition, loaded and normalised by the library's configuration reader, and
// printed as the partition table.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "lib/config/config.h"

class Partition {
  public:
    // Configuration data shared by all instances: the four top-level values of the loaded
    // file (null until load_config stores them); `section` is the normalised partition
    // list. `key` and `iv` stay null; nothing sets or reads them. They are tarvik's
    // interface to its configuration as it has always been, kept for whoever reads them;
    // the run itself takes the entries load_config returns.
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
    // that holds a NUL character. Entries before the faulty one stay normalised. Returns
    // the reading of every entry made while normalising it (Configuration::entries).
    std::vector<EntryReading> load_config(const std::string& file = "config.json");

    // The same for a document already parsed from the file `file` (named in messages).
    std::vector<EntryReading> load_document(nlohmann::json config, const std::string& file);

    // Prints the partition table of `entries` (what load_config returned) on standard
    // output: an empty line, the heading, the rule and one line per entry. Throws
    // tarvik_error, printing nothing, when an entry lacks a string "partition" or
    // "firmware".
    void print_partition(const std::vector<EntryReading>& entries) const;
    // The same table written to `out`.
    void print_partition(const std::vector<EntryReading>& entries, std::FILE* out) const;
};
