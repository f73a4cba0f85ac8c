// Reading a flash image or a read-back of a device's flash without its configuration, and
// writing an image in the formats factory programmers and boot loaders take.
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

// Scans `dump` as `zoxtool scan` does, with the AES-256 `key` and `iv` (as `zoxtool scan
// --key-file ... --iv-file ...`) verifying the encrypted packages it finds; without them an
// encrypted package is kept as it stands (keep_firmware). Takes: the bytes, the key and IV
// (only read; both or neither). Returns: the regions. Fails: Error "invalid_argument" for a
// key or IV of the wrong length or only one of them; otherwise never, and takes time linear
// in the dump's size for images as tarvik writes them.
SORVA_API Scan scan(ByteView dump, bool keep_firmware = false, ByteView key = {}, ByteView iv = {});

// `image`, whose first byte belongs at flash address `base`, as Intel HEX (16 data bytes a
// record, extended linear address records, CR LF line ends) or Motorola S-records (32 data
// bytes a record, an S0 header carrying `name`, the narrowest address type that holds
// every address), as `zoxtool export` writes them.
// Returns: the text. Fails: Error "address_overflow" when base + size passes the 4 GiB
// both formats address.
SORVA_API std::string export_ihex(ByteView image, std::uint64_t base = 0);
SORVA_API std::string export_srec(ByteView image, std::uint64_t base = 0,
                                  const std::string& name = "");

// What else an export may ask for, as zoxtool export's options do.
struct ExportOptions {
    // Leave out every run of 0xFF at least a record long (16 bytes in Intel HEX, 32 in
    // S-records; in UF2 every 256-byte page of 0xFF alone): --skip-blank.
    bool skip_blank = false;
    // The start address (--start): Intel HEX's type 05 record, the address of the
    // S-records' termination record (the base without it). Below 4 GiB; not for UF2.
    std::optional<std::uint64_t> start;
};

// As above, with `options`. Fails: Error "address_overflow" as above, "invalid_argument"
// for a start address at or past 4 GiB.
SORVA_API std::string export_ihex(ByteView image, std::uint64_t base, const ExportOptions& options);
SORVA_API std::string export_srec(ByteView image, std::uint64_t base, const std::string& name,
                                  const ExportOptions& options);

// `image`, whose first byte belongs at flash address `base`, as UF2 for drag-and-drop boot
// loaders, as `zoxtool export --format uf2` writes it: 512-byte blocks, each one whole
// 256-byte flash page at a page address (the page's bytes outside the image 0xFF), carrying
// `family_id` when given. `options.skip_blank` leaves out pages of 0xFF; `options.start`
// must be empty (UF2 has no start address). Returns: the file's bytes. Fails: Error
// "address_overflow" when base + size passes 4 GiB, "invalid_argument" for a start address.
SORVA_API Bytes export_uf2(ByteView image, std::uint64_t base = 0,
                           std::optional<std::uint32_t> family_id = std::nullopt,
                           const ExportOptions& options = {});

}  // namespace sorva
