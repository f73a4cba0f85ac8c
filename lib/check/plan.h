// The dry run of tarvik: the partition map a configuration gives, the images tarvik would
// write, every problem tarvik would stop at, and the ones it does not look for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/config/layout_reader.h"

namespace sorva_core {

// One partition of the map. Values that cannot be known (a size text that is no number, a
// missing firmware) are empty.
struct PlanRow {
    Entry entry;
    std::optional<uint64_t> end;  // start + size
    std::optional<int64_t> room;  // size - 102 (block-CRC) or size - 96 (plain)
    FirmwareFile::State firmware_state = FirmwareFile::State::missing;
    std::optional<uint64_t> firmware_size;   // the firmware file's bytes
    std::optional<uint64_t> block_crc_size;  // its block-CRC form, for block-CRC partitions
    std::optional<int64_t> free;             // room - what the firmware needs; below 0: overflow
};

struct PlanReport {
    std::string file;
    std::vector<PlanRow> rows;
    std::optional<uint64_t> image_size;   // tarvik's, when it can be known
    std::string image_name;               // tarvik's flash image name
    std::vector<std::string> app_images;  // tarvik's application image names, in list order
    // The configuration's own problems, then those of the plan, in list order.
    std::vector<Problem> problems;
    std::vector<std::string> hints;  // advice, such as where firmware paths are looked for
    bool strict = false;             // warnings count as failures
    // True when tarvik would refuse the configuration or fail on it (any error).
    bool tarvik_fails() const;
    // The number of warnings among the problems, those a line counts instead of listing too.
    size_t warnings() const;
    // True when tarvik would fail, or with `strict` when there is any warning.
    bool fails() const;
    // EXIT_FAILED when fails(), EXIT_OK otherwise.
    int exit_status() const;
};

// Makes the plan of `layout`, reading each configured firmware through `source` (only its
// size and first 34 bytes are asked for). Errors, as tarvik meets them: every problem of
// the layout; an empty section; a missing or unreadable firmware; a firmware that overflows
// its partition's room (tarvik's overflow line is quoted); a block-CRC partition's firmware
// that already starts in block-CRC layout, is shorter than the 34 bytes tarvik's test
// reads, or is larger than a package can describe; an empty partition name or version in
// a block-CRC partition (quilver refuses them); two block-CRC partitions with the same name
// (the devices' update code finds a partition by its name); an output name that holds a
// directory separator or is a configured firmware file; an image too large for a file offset.
// An overflow also says which partition size would fit (flash_layout::fitting_partition_size).
// Warnings: the layout's own (unknown and duplicate keys), overlapping partitions, a start or
// end not aligned to 4 KiB, more than one "app", a name or version longer than the package
// header keeps, a firmware that is an ELF file or HEX text (firmware_form.h). With `strict`,
// warnings make the plan fail. Past the first WARNINGS_LISTED warnings of a kind, one line
// counts the rest (cap_warnings); time is near-linear in the number of entries, however many
// of them overlap. When no configured firmware exists, `hints` says where the paths are
// looked for. Never throws.
PlanReport make_plan(const Layout& layout, const FirmwareSource& source, bool strict = false);

}  // namespace sorva_core
