// What a file given to info, verify or unpack is, and its checks as that.
//
// People hand zoxtool whatever they have: a package, a partition file or the application
// image tarvik writes (both a block-CRC partition on its own), a flash image, an ELF file.
// Each is recognised by its bytes, not by its name, and checked as what it is; a file that
// is none of the first two is refused with advice on the command that reads it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/check/package_check.h"

namespace sorva_core {

// Recognises the `size` bytes at `data` (only read; null allowed for 0) and checks them:
//   - a package (it starts with the package magic, or is shorter than a package header and
//     holds no more than the start of the magic, an empty file included): check_package
//     with `options`;
//   - a block-CRC partition (its last 102 bytes are a package header in block-CRC form and
//     its firmware's blocks start at its first byte): check_block_crc_partition over the
//     whole file, then options.expect against its header, then the firmware's form; all of
//     it needs no key, so the firmware is always verified (`verify` is set);
//   - anything else: kind unknown, one `unreadable` check (not_recognised) saying what the
//     file is not, and a hint at the command that reads it (scan for an image whose last
//     partition is in block-CRC form, plan for JSON, objcopy for ELF or HEX text).
// With options.keep_firmware a good package's or partition's firmware is kept. Never
// throws; allocates at most the firmware the file holds.
PackageReport inspect_file(const uint8_t* data, size_t size, const PackageOptions& options);

}  // namespace sorva_core
