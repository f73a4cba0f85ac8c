// One partition in block-CRC form, read back wherever it lies: in a flash image checked
// against its configuration, in a partition file or application image on its own, or in a
// dump scanned without a configuration.
//
// Such a partition holds the block-CRC form of its firmware (34-byte blocks of 32 data
// bytes and their big-endian CRC-16, the last block filled with 0xFF), then 0xFF, then the
// block-CRC form of the firmware's package header in its last 102 bytes. tarvik asks
// quilver for an uncompressed, unenciphered package, so the header describes the firmware
// itself filled with 0xFF to a multiple of 16.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/package/package_format.h"

namespace sorva_core {

// A run of consecutive data blocks whose CRC-16 do not fit their data.
struct DamagedSpan {
    uint64_t first_block = 0, last_block = 0;  // block numbers in the partition, from 0
    uint64_t start = 0, end = 0;  // offsets in the buffer: the first block's first byte, and
                                  // the byte after the last block
    // The damage is erased flash: whole 4 KiB sectors (by the buffer's offsets) of 0xFF that
    // every block of the span reaches into.
    bool erased = false;
    uint64_t blocks() const { return last_block - first_block + 1; }
};

// Whether the damaged blocks [start, end) of the `image_size` bytes at `image` are erased
// flash: the span's first block reaches the first sector bound of the run, its last block
// the run's last (which may lie after the span, up to the buffer's end), the run holds at
// least one whole sector, and every byte of it is 0xFF. Never fails.
bool is_erased_span(const uint8_t* image, size_t image_size, uint64_t start, uint64_t end);

// What was found in one block-CRC partition: its first fault, or that everything holds.
struct BlockCrcReport {
    Outcome outcome = Outcome::ok;
    Fault fault = Fault::none;
    std::string message;             // the first fault, naming place and values; empty if none
    std::optional<uint64_t> offset;  // offset of the fault in the buffer given
    bool has_header = false;         // the header's three blocks were read intact
    vela_ota_zox_hdr header{};
    // The firmware found, once every data block was read (the checksums were reached).
    std::optional<uint64_t> firmware_size;
    std::optional<uint32_t> firmware_hash;  // its FNV-1a
    std::vector<uint8_t> firmware;          // its bytes, when `outcome` is ok
    // Every span of data blocks whose CRC-16 fail, in address order, once the header was
    // read; the first fault is the first block of the first span.
    std::vector<DamagedSpan> damaged;
};

// The image offset of byte `field` of the package header of a block-CRC partition that
// ends at `partition_end` (the header's blocks are its last 102 bytes).
uint64_t header_field_offset(uint64_t partition_end, uint64_t field);

// Checks the block-CRC partition of `size` bytes at offset `start` of the `image_size`
// bytes at `image` (only read; null allowed when image_size is 0). When `name` or
// `version` is given, the header must carry it as quilver fills its fields (at most 16 and
// 24 bytes kept).
//
// In this order, stopping at the first fault: the partition holds the 102-byte header
// (else `failed`) and lies inside the buffer (else `unreadable`, truncated); the CRC-16 of
// the header's three blocks; the header's magic, info_crc32, algorithm word 0,
// size_package = size_raw filled to a multiple of 16, the name and version asked for; the
// block-CRC form of size_raw bytes fits before the header; every data block's CRC-16 (all
// of them are read, and each run of bad ones is a DamagedSpan); 0xFF
// after the firmware in its last block and up to the header; the header's FNV-1a hash and
// the crc32 of the filled body. Every offset in the report and its messages is an offset in
// `image`. Never throws for any input; allocates at most the firmware the header
// describes, which the partition holds.
BlockCrcReport check_block_crc_partition(const uint8_t* image, size_t image_size, uint64_t start,
                                         uint64_t size, const std::optional<std::string>& name,
                                         const std::optional<std::string>& version);

// True when the 102 bytes at `at` are the block-CRC form of a package header: three blocks
// whose CRC-16 fit, holding the magic and an info_crc32 that fits. `data` must hold 102
// bytes from `at`. The header is stored in `*header` when given.
bool is_block_crc_header(const uint8_t* at, vela_ota_zox_hdr* header = nullptr);

}  // namespace sorva_core
