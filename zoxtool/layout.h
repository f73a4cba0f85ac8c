// The partition layout of a configuration, read the way tarvik reads it, and the rules by
// which tarvik names and sizes its images.
//
// tarvik's loader stops at the first fault and ends the program for an unknown flash name;
// zoxtool wants every fault of a configuration and clean output, so it normalises the
// entries itself with tarvik's own parsers (parse_size_text, parse_address_text), in
// tarvik's order, and records each fault as a Problem instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zoxtool {

inline constexpr char FLASH_NAME_PLAIN[] = "sorva_onchip";
inline constexpr char FLASH_NAME_BLOCK_CRC[] = "sorva_onchip_crc";
// The package header in block-CRC form, at the end of every block-CRC partition.
inline constexpr uint64_t HEADER_CRC_SIZE = 102;
// Flash erase unit that partitions are expected to be aligned to.
inline constexpr uint64_t FLASH_SECTOR = 4096;

enum class Severity {
    error,    // tarvik would refuse the configuration or fail on it
    warning,  // tarvik goes on, but the result is probably not what was meant
};

// One fault of a configuration. `entry` is the index in "section" when the fault belongs to
// one entry; `topic` is a short key such as "size", "flash_name", "overflow" or "overlap";
// `message` is one line naming the file, the entry and the value at fault.
struct Problem {
    Severity severity = Severity::error;
    std::optional<size_t> entry;
    std::string topic;
    std::string message;
};

// One partition entry after normalisation. A field is empty when the file lacks it or it
// has the wrong type (a Problem then says so).
struct Entry {
    size_t index = 0;
    std::optional<std::string> partition, firmware, version;
    std::optional<uint64_t> start, size;
    std::string flash_name;      // as configured, or the default when absent
    bool flash_name_ok = false;  // one of the two allowed names
    bool block_crc = false;      // flash_name is FLASH_NAME_BLOCK_CRC
    bool app() const { return partition && *partition == "app"; }
    // True when the entry can be placed in an image: start, size, an allowed flash name, a
    // partition name and a firmware path, and a version where tarvik needs one.
    bool locatable() const;
    // "section[1] (partition "app")", or "section[1]" without a name.
    std::string label() const;
    // start + size, when both are known and the sum fits in 64 bits.
    std::optional<uint64_t> end() const;
};

struct Layout {
    std::string file;           // the configuration's path, for messages
    bool structure_ok = false;  // an object with magic, version, count and a section list
    std::vector<Entry> entries;
    std::vector<Problem> problems;  // faults of the file itself, in file order
    // True when the structure is sound and every entry is locatable.
    bool locatable() const;
    bool has_errors() const;
};

// Reads a parsed configuration document. `file` names it in messages. Records, without
// stopping: a top level that is not an object, a missing magic, version, count or section,
// a section that is not a list, an entry that is not an object, and per entry (in tarvik's
// order size, start_addr, flash_name) a missing or non-string value, a number text that
// tarvik cannot read, an unknown flash name; then a missing or non-string partition or
// firmware, and a missing or non-string version in a block-CRC or "app" entry. Never throws.
Layout read_layout(const nlohmann::json& doc, const std::string& file);

// Loads the file `file` with tarvik's loader and reads it. Throws tarvik_error when the file
// cannot be read or is not JSON (the message names the file and the cause).
Layout load_layout(const std::string& file);

// Block-CRC form of n data bytes: ceil(n / 32) * 34, without overflow for every n below
// 2^64 / 34 * 32 (beyond that the result saturates at UINT64_MAX).
uint64_t block_crc_size64(uint64_t n);

// Bytes at a partition's end that tarvik reserves: 102 for block-CRC, 96 for plain.
uint64_t reserved_bytes(const Entry& e);

// tarvik's image size: start + size of the entry with the highest start address (the
// first of several with the same one). Empty when the list is empty, an entry is not
// located or the sum does not fit in 64 bits.
std::optional<uint64_t> image_size(const Layout& layout);

// tarvik's flash image name: "all.bin", or "all_<version>.bin" for the last entry named
// "app" that has a string version.
std::string image_name(const Layout& layout);

// tarvik's application image name for an "app" entry: the firmware's base name without
// its extension (the part from the last dot, unless only dots stand before it), then
// "_uart_", the version and ".bin".
std::string app_image_name(const std::string& firmware, const std::string& version);

// A configured firmware file as read for a check.
struct FirmwareFile {
    enum class State { ok, missing, unreadable };
    State state = State::missing;
    uint64_t size = 0;           // the file's size in bytes, when ok
    std::vector<uint8_t> bytes;  // the whole file, or only its first bytes (see below)
    std::string error;           // why it could not be read, when unreadable
};

// Reads a firmware file for the checks: `whole` reads all of it; otherwise only its size
// and its first 34 bytes (enough for tarvik's block-CRC test). The path is UTF-8 and, when
// relative, relative to the current directory, as tarvik takes it.
using FirmwareSource = std::function<FirmwareFile(const std::string& path, bool whole)>;

// The FirmwareSource of real files.
FirmwareFile read_firmware_file(const std::string& path, bool whole);

}  // namespace zoxtool
