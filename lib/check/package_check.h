// Reading a package back: the header's own checks, and the whole way from the body to the
// firmware it was built from.
//
// Reading is the exact inverse of quilver's building: the body is decrypted with AES-256-CBC
// when the cipher code says so, then either taken as the firmware followed by 0xFF filler,
// or walked as big-endian length-prefixed QuickLZ block records, each read by the
// bounds-checked reader. Nothing taken from the file is trusted before it has been compared
// with the file's size: no length field makes this code read outside the buffer or
// allocate more than the file's own size justifies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/check/check.h"
#include "lib/check/expect.h"
#include "lib/package/package_format.h"
#include "lib/signature/signature.h"

namespace sorva_core {

// What check_package is asked to do.
struct PackageOptions {
    // false: the header's checks only (the `info` command). true: also recover the firmware
    // from the body and check it against the header (the `verify` command).
    bool verify = false;
    // The AES-256 key (32 bytes) and IV (16 bytes), or null when none was given. Only read,
    // and only for a package whose cipher code is AES-256. Both or neither.
    const uint8_t* key = nullptr;
    const uint8_t* iv = nullptr;
    // Keep the recovered firmware in PackageReport::firmware (for unpacking).
    bool keep_firmware = false;
    // Header fields the package must carry (--expect); each is one check.
    std::vector<Expectation> expect;
    // What the signature blocks after the package must give: the trusted keys (none: the
    // blocks are read and shown, not checked), a minimum counter, whether one is required.
    SignaturePolicy signatures;
};

// What a file given to info, verify or unpack turned out to be.
enum class FileKind {
    package,              // a package file, as quilver writes it
    block_crc_partition,  // a partition in block-CRC form: a partition file or application image
    unknown,              // neither
};

// "package", "block_crc_partition" or "unknown": the words of JSON reports.
const char* file_kind_name(FileKind k);

// Why a verify did not recover the firmware.
enum class Unverified {
    none,              // it did
    no_header,         // fewer than 96 bytes
    not_a_package,     // the magic is wrong
    unsupported_algo,  // an algorithm word quilver does not write
    truncated_body,    // the file ends before the body does
    no_key,            // encrypted, and no key was given
    partial_blocks,    // encrypted, but no whole number of AES blocks
    damaged_body,      // a fault in the body's records, blocks or filler
    hash_mismatch,     // the firmware came back but does not match its hash
};

// The reason in words, as reports show it ("not decrypted: no key"); empty for none.
const char* unverified_text(Unverified u);

// What check_package (or inspect_file) found. Owns everything it holds.
struct PackageReport {
    FileKind kind = FileKind::package;
    // A block-CRC partition: where its header's block-CRC form starts. Unknown: advice on
    // the command that reads such a file.
    uint64_t header_offset = 0;
    std::string hint;
    uint64_t file_size = 0;
    bool has_header = false;    // the input holds 96 bytes or more
    vela_ota_zox_hdr header{};  // decoded from its first 96 bytes, when has_header
    // Every check made, in order; a check that could not be made is `skipped` with the
    // reason. Faults name their field and the file offset.
    std::vector<Check> checks;
    bool verify = false;             // the options asked for the firmware
    bool firmware_verified = false;  // the firmware came back whole, size_raw and hash hold
    Unverified not_verified = Unverified::none;  // with verify, why no firmware came back
    uint64_t records = 0;                        // QuickLZ block records read
    uint64_t firmware_size = 0;                  // firmware bytes recovered so far
    uint32_t firmware_hash = 0;                  // their FNV-1a
    std::vector<uint8_t> firmware;               // the firmware, when keep_firmware and verified
    // The signature blocks after the package, and their verdicts (one per block).
    SignatureBlocks signature_blocks;
    SignatureCheck signature_check;
    bool signature_checked = false;  // trusted keys were given

    // The worst outcome of the checks, warnings counting as `ok`; with verify,
    // `not_verified` when every check made holds but the firmware was not recovered (an
    // encrypted package without a key).
    Outcome outcome() const;
    int exit_status() const { return exit_status_of(outcome()); }
};

// True when quilver writes and zoxtool reads this algorithm word: compression none or
// QuickLZ, cipher none or AES-256 (bits outside both fields are not interpreted).
bool algo_supported(uint32_t algo);

// Checks the `size` bytes at `data` as one whole package file. `data` is only read (it may
// be null when `size` is 0) and stays the caller's.
//
// The header checks, in order: the input holds a 96-byte header (else `unreadable`, and
// nothing more is checked); magic "ZOX\0" (else `unreadable`: not a package); info_crc32
// over bytes 0-91; the file length is 96 + size_package (shorter: `unreadable`, truncated;
// longer: `failed`); size_package is a multiple of 16; crc32 over the body; then each of
// options.expect against the header (expect.h).
//
// With options.verify, then: the algorithm word is one quilver writes; for AES-256 the body
// is decrypted with the given key and IV (without them the firmware checks are `skipped`
// and the outcome is `failed`: not verified); the body is the firmware and 0xFF filler to
// the next multiple of 16, or, with QuickLZ, block records (4-byte big-endian length, one
// well-formed QuickLZ block of 4096 bytes for every slice but the last, which holds the
// rest of size_raw) followed by 0xFF filler to the next multiple of 16; the recovered
// firmware has size_raw bytes and FNV-1a `hash`. The first fault of the body ends the
// body's checks. Faults found after decryption suggest a wrong key or IV.
//
// Bytes after the package that begin a signature block (signature.h) make a signed
// package: `length` holds when the blocks run to the end of the file, and fails with
// trailing_bytes at the first byte that begins none. Any other bytes after the body fail
// `length` as trailing bytes. Then one check "signature" per block, by its verdict under
// options.signatures (check_signatures): a fault of its own for each way a block fails; with
// trusted keys, one more for a package without a block by any of them, and with `required`
// for a package without blocks. The package's SHA-256 is computed only when keys are given.
//
// Last, a warning (check "firmware") when the firmware's first bytes, as far as they could
// be seen (recovered by verify, or without verify the start of an unencrypted body or of
// its first QuickLZ block), are an ELF file or HEX text (firmware_form.h).
//
// Never fails otherwise: every input gives a report. Allocates at most a copy of the body
// (for decryption) and, with keep_firmware, the firmware, which is at most size_raw bytes
// and only grows as blocks are actually read.
PackageReport check_package(const uint8_t* data, size_t size, const PackageOptions& options);

}  // namespace sorva_core
