// The package builder's working form, for the front end: a package as its header and its
// body, each where it was made, so the front end writes them without assembling one more
// buffer of the whole package. package_zox is this plus the one buffer its callers expect.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quilver/package.h"

// A built package. `body` is either the caller's own buffer (no compression: the firmware
// itself, filled and encrypted where it lies) or points into `storage`, which the builder
// allocated with VELA_OTA_HDR_SIZE free bytes before the body, so the whole package can be
// handed out as one buffer by writing the header in front of it.
struct package_parts {
    uint8_t header[VELA_OTA_HDR_SIZE];
    uint8_t* body = nullptr;
    size_t body_size = 0;
    uint8_t* storage = nullptr;  // owned; released with std::free (or package_parts_release)
};

// Builds the package of the `size` firmware bytes at `firmware` with the algorithm word
// `algo`, `part`, `version`, `iv` and `key` as package_zox takes them.
//
// Without compression the body is made in `plain_body`, which must hold the firmware's
// bytes on entry (it may be `firmware` itself) and room for `plain_capacity` bytes, at least
// the firmware filled to a multiple of 16: the filler is written after the firmware there
// and the cipher works in place, so the firmware is gone from that buffer afterwards. With
// QuickLZ, `plain_body` is not used (it may be null) and the records go to `storage`.
//
// Returns true with `*out` filled (the caller releases out->storage); false, with nothing
// left allocated, for a compression code other than 0 and QuickLZ (nothing printed), a
// cipher code other than 0 and 2 ("crypt_buffer null" printed after compressing and
// filling), too little room in `plain_body`, no memory, or sizes beyond the header's 32 bits.
bool package_build(vela_ota_algo_t algo, const char* part, const char* version,
                   const uint8_t* firmware, size_t size, uint8_t* plain_body,
                   size_t plain_capacity, uint8_t* iv, const uint8_t* key, package_parts* out);

// Releases what package_build allocated for `parts` (its storage).
void package_parts_release(package_parts* parts);
