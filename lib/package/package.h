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

// Path of the firmware file the package is built from. The builder takes the package
// timestamp from this file's modification time; quilver's front end fills it from "-f".
extern std::string file;

// The reproducible-builds clamp of the timestamp: when set, the package timestamp is the
// earlier of the firmware's modification time and this value (seconds since 1970 UTC).
// quilver's front end sets it from a valid SOURCE_DATE_EPOCH; unset, nothing changes.
extern std::optional<int64_t> source_date_epoch;

// Reads a SOURCE_DATE_EPOCH text: decimal digits only (at least one, no sign or blanks)
// whose value fits in 63 bits. Empty for anything else.
std::optional<int64_t> parse_source_date_epoch(const char* text);

// The time a package built now from `path` is stamped with, before the header cuts it to
// 32 bits: its modification time (the current time when it has none), clamped by
// source_date_epoch. `*clamped`, when given, tells whether source_date_epoch chose it.
// Seconds since 1970 UTC; negative before.
int64_t package_time(const std::string& path, bool* clamped = nullptr);

// The timestamp a package built now from `path` gets: package_time cut to 32 bits as the
// header keeps it (its value modulo 2^32).
uint32_t package_timestamp(const std::string& path);

// Builds a complete package in memory.
//
// Takes the algorithm word `algo`; the zero-terminated partition name `part` and version
// text `version` (at most 16 and 24 bytes of each are used); the `size` raw firmware bytes
// at `buffer`, which are only read and stay the caller's; for cipher code 2 the 16 bytes at
// `iv`, which are left holding the last ciphertext block, and the 32 key bytes at `key`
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
// Keeps one program-wide scratch area for QuickLZ blocks between calls, so builds must not
// run at the same time.
uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size);
