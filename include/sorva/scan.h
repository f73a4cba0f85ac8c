// Reading a flash image or a read-back of a device's flash without its configuration, and
// writing an image in the text formats factory programmers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorva/api.h"
#include "sorva/package.h"

namespace sorva {

// An interval of a dump and what it holds.
struct Region {
    // "block_crc_partition" (a package header in block-CRC form and the firmware before it),
    // "block_crc_data" (valid blocks no header follows), "package", "data" or "blank" (0xFF).
    std::string kind;
    std::uint64_t start = 0, end = 0;    // end: the first byte after the region
    Outcome outcome = Outcome::skipped;  // ok: verified or blank; skipped: nothing verifies it
    std::string code;
    std::string message;
    std::optional<std::uint64_t> offset;  // of the fault in the dump
    std::optional<Header> header;
    std::optional<std::uint64_t> firmware_size;
    std::optional<std::uint32_t> firmware_hash;
    // With keep_firmware: a verified region's firmware, a data region's bytes.
    Bytes firmware_bytes;
};

struct Scan {
    std::uint64_t size = 0;
    std::vector<Region> regions;    // in address order, covering the whole dump
    Outcome outcome = Outcome::ok;  // the worst of the regions, skipped counting as ok
    bool ok = false;
};

// Scans `dump` as `zoxtool scan` does. Takes: the bytes (only read). Returns: the regions.
// Never fails; takes time linear in the dump's size for images as tarvik writes them.
SORVA_API Scan scan(ByteView dump, bool keep_firmware = false);

// `image`, whose first byte belongs at flash address `base`, as Intel HEX (16 data bytes a
// record, extended linear address records, CR LF line ends) or Motorola S-records (32 data
// bytes a record, an S0 header carrying `name`, the narrowest address type that holds
// every address), as `zoxtool export` writes them.
// Returns: the text. Fails: Error "address_overflow" when base + size passes the 4 GiB
// both formats address.
SORVA_API std::string export_ihex(ByteView image, std::uint64_t base = 0);
SORVA_API std::string export_srec(ByteView image, std::uint64_t base = 0,
                                  const std::string& name = "");

}  // namespace sorva
