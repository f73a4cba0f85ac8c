// The package format and its builder.
//
// A package is a 96-byte header followed by the body: the firmware, optionally compressed
// in independent QuickLZ blocks of 4096 bytes, filled with 0xFF to a multiple of 16 and
// optionally encrypted with AES-256-CBC. The device's boot and update code reads these
// bytes, so every field has a fixed offset and is stored little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "lib/package/package_format.h"

// Reads a SOURCE_DATE_EPOCH text, the reproducible-builds clamp of the timestamp: decimal
// digits only (at least one, no sign or blanks) whose value fits in 63 bits. Empty for
// anything else, null included. Pure.
std::optional<int64_t> parse_source_date_epoch(const char* text);

// The environment's SOURCE_DATE_EPOCH, the one place it is read: parse_source_date_epoch
// of its text, empty when it is unset, empty or no number of seconds. When `ignored` is not
// null it is set to the text of a variable that is set but no number (for the caller's
// warning), and cleared otherwise. Reads the environment only; never fails.
std::optional<int64_t> read_source_date_epoch(std::string* ignored);

// The rule of the package timestamp, which quilver and the library's in-process images
// share: the firmware file's modification time `mtime` (`now` when it has none), the
// earlier of that and `source_date_epoch` when one is given (seconds since 1970 UTC;
// negative before), before the header cuts it to 32 bits. `*clamped`, when given, tells
// whether source_date_epoch chose it. Pure; cannot fail.
int64_t package_time(std::optional<int64_t> mtime, int64_t now,
                     std::optional<int64_t> source_date_epoch, bool* clamped = nullptr);

// package_time cut to the 32 bits the header keeps (its value modulo 2^32). Pure; cannot
// fail.
uint32_t package_timestamp(std::optional<int64_t> mtime, int64_t now,
                           std::optional<int64_t> source_date_epoch);

// The time a package built now from the file `path` (UTF-8) gets: package_time with the
// file's modification time and the current time. Cannot fail.
int64_t package_time(const std::string& path, std::optional<int64_t> source_date_epoch,
                     bool* clamped = nullptr);

// The same cut to 32 bits, as the header keeps it. Cannot fail.
uint32_t package_timestamp(const std::string& path, std::optional<int64_t> source_date_epoch);

// Builds a complete package in memory.
//
// Takes the algorithm word `algo`; the header's `timestamp`; the zero-terminated partition name
// `part` and version text `version` (at most 16 and 24 bytes of each are used); the `size` raw
// firmware bytes at `buffer`, which are only read and stay the caller's; for cipher code 2 the 16
// bytes at `iv`, which are left holding the last ciphertext block, and the 32 key bytes at `key`
// (both ignored otherwise, and may then be null).
//
// Returns a new buffer of 96 + body length bytes, header then body, whose length is stored
// in `*package_size`; the caller owns it and releases it with std::free. Returns null, with
// `*package_size` unwritten and everything the build obtained released, when the
// compression code is neither 0 nor QuickLZ (nothing printed), when the cipher code is
// neither 0 nor 2 ("crypt_buffer null" printed after compressing and filling), when memory
// runs out (nothing printed, except "crypt_data null" and "crypt_buffer null" for the cipher
// output), or when the firmware or the body does not fit the header's 32-bit sizes.
//
// Keeps nothing between calls: builds may run in any number of threads at once.
uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size, uint32_t timestamp);

// Writes to `header` the 96-byte header of the package that package_zox builds from the
// `size` firmware bytes at `firmware` (only read) with algorithm word 0 (no compression, no
// cipher), the zero-terminated `part` and `version` and `timestamp`, without making its
// body: the header tarvik puts at a block-CRC partition's end. Returns false, writing
// nothing, when the firmware does not fit the header's 32-bit sizes. Allocates nothing.
bool package_header(const uint8_t* firmware, size_t size, const char* part, const char* version,
                    uint32_t timestamp, uint8_t header[VELA_OTA_HDR_SIZE]);
