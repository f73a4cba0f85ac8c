// The checksums a region of bytes is shown with where nothing in the bytes vouches for
// them (a plain partition, a data region of a dump): the FNV-1a of the package header's
// hash field, the CRC-32 of its crc32 field (zlib's CRC-32, so `crc32` tools agree) and
// the SHA-256 that `sha256sum` of a file gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sha256.h"

namespace sorva_core {

struct Digests {
    uint32_t fnv1a = 0;
    uint32_t crc32 = 0;
    platform::Sha256Digest sha256{};
};

// The three checksums of the `size` bytes at `data` (only read; null allowed for 0). Never
// fails for any input.
Digests digests_of(const uint8_t* data, size_t size);

// The 64 lowercase hexadecimal digits of a SHA-256, as sha256sum prints them.
std::string sha256_hex(const platform::Sha256Digest& digest);

}  // namespace sorva_core
