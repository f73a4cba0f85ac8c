// Reading a flash image back against the configuration it was made from.
//
// A block-CRC partition holds its firmware in block-CRC form and the package header at its
// end (partition_check.h); a plain partition holds its firmware file unchanged. Every other
// byte of the image is 0xFF, and where entries overlap the later one wins, as tarvik writes
// them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/check/digests.h"
#include "lib/check/partition_check.h"
#include "lib/config/layout_reader.h"
#include "lib/package/package_format.h"

namespace sorva_core {

// How a partition's firmware was compared with its configured file.
enum class FirmwareComparison {
    none,     // not compared
    same,     // the file holds exactly this firmware
    missing,  // a block-CRC partition whose file does not exist: only its header vouches
};

// "same", "missing", or empty for none: the words of JSON reports.
const char* comparison_name(FirmwareComparison c);

// The result for one partition: its first fault, or OK.
struct PartitionCheck {
    Entry entry;
    Outcome outcome = Outcome::ok;
    Fault fault = Fault::none;       // the code of the first fault
    std::string message;             // what holds, or the first fault (naming place and values)
    std::optional<uint64_t> offset;  // image offset of the fault
    bool has_header = false;         // block-CRC: the header's three blocks were read intact
    vela_ota_zox_hdr header{};
    std::optional<uint64_t> firmware_size;  // the firmware found in the partition
    std::optional<uint32_t> firmware_hash;  // its FNV-1a
    // A plain partition's firmware: its CRC-32 and SHA-256 as well, to compare with a file.
    std::optional<Digests> digests;
    // Block-CRC: every span of data blocks whose CRC-16 fail (partition_check.h).
    std::vector<DamagedSpan> damaged;
    FirmwareComparison firmware_file = FirmwareComparison::none;
    std::vector<uint8_t> firmware;  // the recovered firmware, when asked for and OK
    std::string written;            // where the caller wrote that firmware, if it did
};

struct ImageReport {
    // False when the configuration does not place every partition (or gives no image
    // size): nothing of the image was read, and `length` says why.
    bool placed = false;
    uint64_t image_length = 0;           // bytes given
    std::optional<uint64_t> image_size;  // tarvik's image size of the configuration
    uint64_t expected_length = 0;        // what tarvik's image of it holds
    // The size of the device's flash, when the image is a read-back of it: the dump must
    // be that long, and its tail after tarvik's image blank.
    std::optional<uint64_t> flash_size;
    uint64_t blank_tail = 0;  // 0xFF bytes found after tarvik's image, checked blank
    // The configuration's own faults, then the warnings of its plan (plan.h).
    std::vector<Problem> problems;
    std::vector<std::string> hints;  // advice, such as where firmware paths are looked for
    bool strict = false;             // the configuration's warnings count as failures
    std::vector<PartitionCheck> partitions;
    Check length;  // the image's length, and the blank tail after it
    Check gaps;    // 0xFF outside every partition
    // The worst outcome of the length, the gaps and every partition; with `strict`, at
    // least `failed` when the configuration has any problem.
    Outcome outcome() const;
    int exit_status() const { return exit_status_of(outcome()); }
};

// Checks the `size` bytes at `image` (only read; null allowed when `size` is 0) against
// `layout`, which must be locatable() (otherwise the report says so, `unreadable`). The
// configured firmware files are read whole through `source`. With `keep_firmware` each OK
// partition's firmware is kept in its PartitionCheck.
//
// For each block-CRC partition, stopping at the first fault: check_block_crc_partition
// with the configured name and version (partition_check.h); and when the firmware file
// exists, that it is this firmware (an unreadable file gives `unreadable`). A firmware file
// that does not exist leaves only the header to vouch for the firmware, which is accepted
// unless `strict` is set (then `failed`, firmware_file_missing). For each plain partition: the
// firmware file is read (missing or unreadable: `unreadable`), fits the partition's room
// (size - 96) and stands unchanged at the start. An entry whose bytes a later entry
// overwrites fails with the place. Every byte outside the partitions' contents is 0xFF; a
// fault in the unused part of a partition is that partition's fault, one between
// partitions the `gaps` fault. The image must be at least as long as tarvik makes it, and
// whatever follows (the rest of a device's flash read back) all 0xFF: a byte that is not is
// a `failed` length check (not_blank) naming the first. With `flash_size` the image must be
// exactly that long (shorter: `unreadable`, truncated; longer: `failed`, trailing_bytes),
// and a flash smaller than tarvik's image fails (flash_too_small). The report carries the layout's
// problems and its plan's warnings and hints (make_plan). Never throws for any input; allocates at
// most the image's size per partition.
ImageReport check_image(const Layout& layout, const uint8_t* image, size_t size,
                        const FirmwareSource& source, bool keep_firmware, bool strict = false,
                        std::optional<uint64_t> flash_size = std::nullopt);

}  // namespace sorva_core
