// Reading a flash image or a read-back of a device's flash without its configuration.
//
// What can be told from the bytes alone: a block-CRC partition ends with its package header
// in block-CRC form, whose size_raw says how long the firmware's blocks are, and tarvik
// writes that firmware at the partition's start and 0xFF up to the header; so every intact
// header places its partition exactly, and its blocks, hash and crc32 verify it. Packages
// stored as they are (an update waiting in a staging partition) carry their own header.
// Runs of 34-byte blocks whose CRC-16 fit but that no header follows are a block-CRC
// partition that lost its header. Everything else is blank (0xFF) or data: a plain
// partition carries no checksum, so its bytes can be shown but not verified.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/check/digests.h"
#include "lib/check/partition_check.h"
#include "lib/package/package_format.h"

namespace sorva_core {

enum class RegionKind {
    block_crc_partition,  // a package header in block-CRC form and the firmware before it
    block_crc_data,       // valid 34-byte blocks with no header after them
    package,              // a package file's bytes, header and body
    data,                 // anything else but 0xFF
    blank,                // 0xFF, as erased flash reads
};

// "block_crc_partition", "block_crc_data", "package", "data" or "blank": the words of JSON
// reports.
const char* region_kind_name(RegionKind k);

// An interval of the dump and what it holds. `outcome` is ok for a region that verifies
// (or is blank), failed for a damaged one, skipped for data that nothing can verify and for
// an encrypted package when no key was given.
struct Region {
    RegionKind kind = RegionKind::data;
    uint64_t start = 0, end = 0;  // end is the first byte after the region
    Outcome outcome = Outcome::skipped;
    Fault fault = Fault::none;
    std::string message;             // what was verified, or the first fault
    std::optional<uint64_t> offset;  // offset of the fault in the dump
    bool has_header = false;         // block_crc_partition, package: the header read
    vela_ota_zox_hdr header{};
    std::optional<uint64_t> firmware_size;
    std::optional<uint32_t> firmware_hash;
    std::optional<Digests> digests;  // data: its CRC-32 and SHA-256 as well
    // block_crc_partition: every span of data blocks whose CRC-16 fail.
    std::vector<DamagedSpan> damaged;
    // With keep_firmware: a verified region's firmware, or a data region's bytes; for an
    // encrypted package that no key opened (`firmware_is_package`), the package's bytes.
    std::vector<uint8_t> firmware;
    bool firmware_is_package = false;
    std::string written;  // where the caller wrote `firmware`, if it did
};

struct ScanReport {
    uint64_t size = 0;
    std::vector<Region> regions;  // in address order, covering the whole dump without gaps
    // The worst outcome of the regions, skipped counting as ok.
    Outcome outcome() const;
    int exit_status() const { return exit_status_of(outcome()); }
};

// Runs of 0xFF shorter than this between data are part of the data (firmware holds such
// runs); from this length on, or when they touch another region or the dump's ends, they
// are blank regions of their own.
inline constexpr uint64_t SCAN_BLANK_MIN = 256;
// Fewer consecutive valid blocks than this are chance (one offset in 65536 passes a CRC-16),
// not block-CRC data.
inline constexpr uint64_t SCAN_BLOCKS_MIN = 4;

// Scans the `size` bytes at `data` (only read; null allowed for 0). Every intact header in
// block-CRC form gives a block_crc_partition region from the start of its firmware
// (find_partition_start) to the header's end, checked by check_block_crc_partition; every
// intact package header outside those gives a package region of 96 + size_package bytes
// (cut at the dump's end or the next region), checked as verify would, with the AES-256
// `key` (32 bytes) and `iv` (16 bytes) when both are given (only read); runs
// of at least SCAN_BLOCKS_MIN valid blocks outside those are block_crc_data regions, failed
// (header_missing); the rest is split into blank and data regions. With keep_firmware,
// verified firmware and data regions' bytes are kept, and the whole package of an encrypted
// one that could not be opened for want of a key. Never throws; takes time linear in
// `size` for images as tarvik writes them (a damaged partition may cost a second pass over
// the bytes before it).
ScanReport scan_dump(const uint8_t* data, size_t size, bool keep_firmware,
                     const uint8_t* key = nullptr, const uint8_t* iv = nullptr);

// Where the block-CRC partition whose header's blocks start at `header` begins, for a
// firmware of `size_raw` bytes, looking no lower than `lowest` (the end of the region
// before it). tarvik writes the firmware's blocks at the partition's start and 0xFF from
// their end up to the header, so the start is where the last byte before the header that
// is not 0xFF ends the blocks (up to a block higher when the blocks end in 0xFF bytes).
// When no valid block starts there, the 0xFF is damaged: then the start whose span of the
// firmware's length holds the most valid blocks, the lowest of equals. An empty firmware
// gives `header` itself. `data` must hold `header` bytes. Takes one pass over the bytes
// before the header, two when the 0xFF is damaged. Never fails.
uint64_t find_partition_start(const uint8_t* data, uint64_t lowest, uint64_t header,
                              uint32_t size_raw);

}  // namespace sorva_core
