// Packages: building one from a firmware, reading its header, verifying and unpacking it.
//
// A package is a 96-byte header followed by the body: the firmware, optionally compressed
// in independent QuickLZ blocks of 4096 bytes, filled with 0xFF to a multiple of 16 bytes
// and optionally encrypted with AES-256-CBC. The bytes are exactly those `quilver` writes
// for the same firmware, options and timestamp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorva/api.h"

namespace sorva {

enum class Compression { none, quicklz };
enum class Cipher { none, aes };  // aes: AES-256-CBC

// Lengths of the AES-256 key and initialisation vector.
inline constexpr std::size_t KEY_SIZE = 32;
inline constexpr std::size_t IV_SIZE = 16;
// How many bytes of the partition name and the version the header keeps.
inline constexpr std::size_t PARTITION_FIELD_SIZE = 16;
inline constexpr std::size_t VERSION_FIELD_SIZE = 24;
// The header's length.
inline constexpr std::size_t HEADER_SIZE = 96;

// "none" or "quicklz"; "none" or "aes", as quilver's -c and -s take them. Never fail.
SORVA_API const char* compression_name(Compression compression);
SORVA_API const char* cipher_name(Cipher cipher);
// The value of such a name; throws Error "invalid_argument" naming the text for any other.
SORVA_API Compression compression_of(const std::string& name);
SORVA_API Cipher cipher_of(const std::string& name);

// What a package is built with.
struct PackageOptions {
    // The target partition and the firmware version: neither empty, no NUL character. The
    // header keeps the first PARTITION_FIELD_SIZE and VERSION_FIELD_SIZE bytes, as quilver
    // does with longer ones.
    std::string partition{};
    std::string version{};
    Compression compression = Compression::none;
    Cipher cipher = Cipher::none;
    // For Cipher::aes: KEY_SIZE and IV_SIZE bytes (quilver's -k and -i texts are these bytes).
    // Ignored without a cipher.
    Bytes key{};
    Bytes iv{};
    // Seconds since 1970 UTC. quilver takes package_timestamp() of its firmware file.
    std::uint32_t timestamp = 0;
};

// Builds the package of `firmware` with `options`.
// Takes: the firmware's bytes (only read) and the options. Returns: the whole package,
// header then body, owned by the caller. Fails: Error "invalid_argument" for an empty
// partition name or version, a key or IV of the wrong length with Cipher::aes, or a
// firmware of 4 GiB or more (the header's sizes are 32 bits); "nul_character" for a name
// or version holding a NUL character. Allocates the package and a few hundred KiB of
// scratch, both per call.
SORVA_API Bytes build_package(ByteView firmware, const PackageOptions& options);

// The most bytes the package of a firmware of `firmware_size` bytes built with `options`
// can take: the room build_package_into needs. Exact without compression; with QuickLZ the
// worst case, a little more than the firmware (a package of firmware that compresses is
// smaller).
// Takes: the firmware's length and the options (only read). Returns: the bound. Fails as
// build_package would for these options and a firmware of that length, so a caller learns
// of a bad option before it sets memory aside: Error "invalid_argument" or
// "nul_character"; also "invalid_argument" when the bound does not fit in std::size_t (only
// where that is 32 bits). Allocates nothing.
SORVA_API std::size_t package_size_bound(std::size_t firmware_size, const PackageOptions& options);

// Builds the package of `firmware` with `options` into the caller's memory `out`: the same
// bytes as build_package's, without a buffer of the library's own for the package.
// Takes: the firmware's bytes (only read) and the options, as build_package; `out`, at least
// package_size_bound(firmware.size(), options) bytes that do not overlap the firmware,
// owned by the caller and written from its start. Returns: the package's length; bytes of
// `out` past it are left as they were. Fails, writing nothing into `out`: as build_package;
// Error "invalid_argument" when `out` is smaller than the bound (even if this package would
// have fitted, so that the outcome does not depend on how well the firmware compresses) or
// overlaps the firmware. Allocates a few hundred KiB of scratch per call with QuickLZ,
// nothing without.
SORVA_API std::size_t build_package_into(ByteView firmware, const PackageOptions& options,
                                         std::span<std::uint8_t> out);

// The timestamp quilver gives a package of the firmware file at `path` (UTF-8): the file's
// modification time (the current time when it has none), the earlier of that and
// `source_date_epoch` when one is given, cut to the header's 32 bits. tarvik's packages get
// the same. Never fails.
SORVA_API std::uint32_t package_timestamp(const std::string& path,
                                          std::optional<std::int64_t> source_date_epoch);

// Reads a SOURCE_DATE_EPOCH text as quilver does: decimal digits only (at least one), a
// value that fits in 63 bits. Empty for anything else (quilver then warns and ignores it).
// Pure; never fails.
SORVA_API std::optional<std::int64_t> parse_source_date_epoch(const std::string& text);

// The header's fields.
struct Header {
    std::uint32_t algo = 0;  // the algorithm word: cipher code in bits 0-3, compression in 8-11
    std::uint32_t timestamp = 0;
    std::string partition;  // the name field up to its first zero byte
    std::string version;    // likewise
    std::string sn;
    std::uint32_t crc32 = 0;         // CRC-32 of the body
    std::uint32_t hash = 0;          // FNV-1a of the raw firmware
    std::uint32_t size_raw = 0;      // the firmware's length
    std::uint32_t size_package = 0;  // the body's length
    std::uint32_t info_crc32 = 0;    // CRC-32 of header bytes 0-91
    // The algorithm word's names as zoxtool shows them: "none", "gzip", "quicklz",
    // "fastlz" or "unknown"; "none", "xor", "aes-256-cbc" or "unknown".
    std::string compression;
    std::string cipher;
};

// Reads the header of the package `package`.
// Takes: at least its first 96 bytes (only read). Returns: the fields. Fails: Error
// "no_header" for fewer than 96 bytes, "not_a_package" when the magic is not "ZOX" and a
// zero byte, "info_crc32_mismatch" when the header's own CRC does not fit. The body is not
// looked at (verify does that).
SORVA_API Header read_package(ByteView package);

// What verify found in a file.
struct Verification {
    // "package", "block_crc_partition" (a partition file or application image, whose header
    // is in block-CRC form at its end) or "unknown".
    std::string kind;
    Outcome outcome = Outcome::ok;    // the worst of the checks, warnings counting as ok
    bool ok = false;                  // outcome is ok: every check holds, the firmware came back
    std::optional<Header> header;     // when the file holds one
    std::vector<Check> checks;        // every check made, in order, as zoxtool verify lists them
    bool firmware_verified = false;   // recovered whole, size_raw and hash hold
    std::uint64_t firmware_size = 0;  // firmware bytes recovered
    std::uint32_t firmware_hash = 0;  // their FNV-1a
    std::string hint;                 // for "unknown": the command that reads such a file
};

// Checks `file` (a package, or a block-CRC partition) as `zoxtool verify` does: the
// header, the body's CRC-32 and records, and, decrypted with `key` and `iv` where the
// package is encrypted, the firmware against its size and hash.
// Takes: the file's bytes and, for an encrypted package, the KEY_SIZE key and IV_SIZE IV
// bytes (all only read; empty spans when there are none). Returns: the result, whose checks
// carry the fault codes. Fails: Error "invalid_argument" for a key or IV that is given but
// of the wrong length, or only one of them. Every fault of the file is a failed check,
// never an exception.
SORVA_API Verification verify(ByteView file, ByteView key = {}, ByteView iv = {});

// Recovers the firmware from `file` (a package, or a block-CRC partition), checked as verify
// checks it.
// Takes: as verify. Returns: the firmware, owned by the caller. Fails: Error with the code
// of the first failed check ("crc32_mismatch", "hash_mismatch", "not_recognised", ...);
// "key_required" for an encrypted package without key and IV; "invalid_argument" as verify.
SORVA_API Bytes unpack(ByteView file, ByteView key = {}, ByteView iv = {});

// The key or IV in the file at `path` (UTF-8), read by the rule quilver and zoxtool read
// --key-file, ZOX_KEY_FILE and their IV counterparts by: exactly `size` bytes, taken as they
// are, or `size` characters and one line end ("\n" or "\r\n"), which is not part of it. A
// pipe or FIFO is read only up to the key and one line end. Takes: the path and KEY_SIZE or
// IV_SIZE (any size above 0). Returns: the bytes (the caller owns them). Fails: Error
// "key_unreadable" when the file cannot be read, "invalid_argument" when it holds anything
// else (the message names the path and lengths, never the bytes).
SORVA_API Bytes read_key_file(const std::string& path, std::size_t size = KEY_SIZE);

}  // namespace sorva
