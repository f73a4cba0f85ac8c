// The partition layout of a configuration, read the way tarvik reads it.
//
// tarvik's loader stops at the first fault and ends the program for an unknown flash name;
// the library's plan, image check and public API want every fault of a configuration and
// no output, so this reader reads each entry with the configuration's own entry reader
// (read_entry, whose readings tarvik's normalisation keeps for its table and driver), and
// records each problem it reports as a Problem in its own words instead. The layout rules
// themselves (room, image size and names, output names) are flash_layout's, which tarvik runs by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/config/json_positions.h"
#include "lib/error/fault.h"
#include "lib/layout/flash_layout.h"

namespace sorva_core {

using flash_layout::app_image_name;
using flash_layout::Entry;
using flash_layout::FLASH_NAME_BLOCK_CRC;
using flash_layout::FLASH_NAME_PLAIN;
using flash_layout::FLASH_SECTOR;

enum class Severity {
    error,    // tarvik would refuse the configuration or fail on it
    warning,  // tarvik goes on, but the result is probably not what was meant
};

// One fault of a configuration. `entry` is the index in "section" when the fault belongs to
// one entry; `topic` is a short key such as "size", "flash_name", "overflow" or "overlap";
// `message` is one line naming the file, the entry and the value at fault; `fault` its
// stable code. `count` is how many problems the line stands for: 1, or for the line that
// sums up the warnings of a kind past the first WARNINGS_LISTED, the number not listed.
struct Problem {
    Severity severity = Severity::error;
    std::optional<size_t> entry;
    std::string topic;
    std::string message;
    Fault fault = Fault::none;
    // Where the value at fault stands in the configuration's text, when that is known (the
    // message then ends with it).
    std::optional<JsonPosition> position = std::nullopt;
    uint64_t count = 1;
};

// How many warnings of one topic are listed one by one; the rest are counted in one line.
inline constexpr size_t WARNINGS_LISTED = 10;

// Keeps, of the warnings of each topic in `problems` from index `from` on, the first
// WARNINGS_LISTED (all of them when only one more follows), and puts one warning in place
// of the next that counts the others
// ("app.json: 99990 more warnings of this kind (alignment) are not listed"; its `count` is
// that number). `file` names the configuration. Errors and lines that already sum up
// others stay as they are, and so does the order. Time and memory linear in the problems.
void cap_warnings(std::vector<Problem>& problems, size_t from, const std::string& file);

struct Layout {
    std::string file;           // the configuration's path, for messages
    bool structure_ok = false;  // an object with magic, version, count and a section list
    std::vector<Entry> entries;
    std::vector<Problem> problems;  // faults of the file itself, in file order
    // The text the layout was parsed from, which places its problems (locate_problems);
    // empty for a layout read from a document without its text. Kept rather than the place
    // of every value: for a large configuration those places take several times the text.
    std::vector<uint8_t> text;
    // True when the structure is sound and every entry is locatable.
    bool locatable() const;
    bool has_errors() const;
};

// Reads a parsed configuration document. `file` names it in messages. Records, without
// stopping: a top level that is not an object, a missing magic, version, count or section,
// a section that is not a list, an entry that is not an object, and per entry (in tarvik's
// order size, start_addr, flash_name) a missing or non-string value, a number text that
// tarvik cannot read, an unknown flash name; then a missing or non-string partition or
// firmware, a missing or non-string version in a block-CRC or "app" entry, and a partition,
// firmware or needed version that holds a NUL character. As warnings (topic "unknown_key"),
// every key tarvik does not read, at the top level and in an entry, with the known key it
// most probably stands for ("flash-name": did you mean "flash_name"?), capped as
// cap_warnings caps them. Never throws.
Layout read_layout(const nlohmann::json& doc, const std::string& file);

// The known key that `key` is most probably a misspelling of: equal but for letter case
// and '-' or ' ' for '_', or at most two edits away (one for keys of up to four letters).
// Empty when none is that close. The one rule of "did you mean" for every word zoxtool
// knows: configuration keys, commands and long options.
std::optional<std::string> similar_key(const std::string& key,
                                       const std::vector<std::string>& known);

// Parses the configuration text `text` with tarvik's JSON reader and reads it; a key given
// twice in one object becomes a warning (topic "duplicate"; past the first ten, one line
// counts the rest), and every problem of an entry names the line and column of its value
// (locate_problems). `prepare`, when given, changes the document before it is read (the
// public library joins firmware paths to a directory that way). `file` names the text in
// messages. Throws lib_error (lib_fault::config_invalid) when the text is not JSON.
Layout parse_layout(const std::vector<uint8_t>& text, const std::string& file,
                    const std::function<void(nlohmann::json&)>& prepare = {});

// Reads the file `file` and parses it as parse_layout does. Throws lib_error when the file
// cannot be read, is not a regular file or is not JSON (the message names the file and the
// cause).
Layout load_layout(const std::string& file);

// Gives each problem of an entry from index `from` on the position of the value it is
// about, found in `layout.text`: the value of its key (the key its topic names, the size
// for an overflow, the start for an alignment, the firmware for its form), or the entry
// itself; adds " (line L, column C)" to its message. Problems already placed and those of
// the top level stay as they are. Never throws except bad_alloc.
void locate_problems(const Layout& layout, std::vector<Problem>& problems, size_t from = 0);

// tarvik's image size and flash image name of the layout (flash_layout's rules).
std::optional<uint64_t> image_size(const Layout& layout);
std::string image_name(const Layout& layout);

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

// The FirmwareSource of real files. Anything but a regular file is unreadable.
FirmwareFile read_firmware_file(const std::string& path, bool whole);

// Advice for a layout none of whose configured firmware files exists (each read through
// `source`, first bytes only): tarvik takes firmware paths relative to the working
// directory, not to the configuration's. One line, or none when any firmware exists or
// the layout names none. Never throws.
std::vector<std::string> missing_firmware_hints(const Layout& layout, const FirmwareSource& source);

}  // namespace sorva_core
