// The stable codes of the faults and warnings the library's checks and readers report.
//
// Every fault a report names carries one of these beside its message. The message may be
// reworded; the code never changes its meaning, so scripts test the code. A code is
// lower-case words joined by '_'; docs/zoxtool.schema.json lists every one, and a new
// fault needs its code there too.
#pragma once

#include <cstddef>

namespace sorva_core {

enum class Fault {
    none,  // no fault

    // Inputs as a whole.
    no_such_file,       // the input does not exist
    cannot_read,        // the input exists but cannot be read (or is no regular file)
    not_recognised,     // info/verify: neither a package nor a block-CRC partition
    config_unreadable,  // a configuration that cannot be read or is no JSON
    output_unwritable,  // an output (a firmware, a map, an export) that cannot be written

    // A package file.
    no_header,               // fewer than the 96 bytes of a package header
    not_a_package,           // the magic is not "ZOX" and a zero byte
    info_crc32_mismatch,     // info_crc32 does not fit header bytes 0-91
    truncated,               // the file ends before its body does
    trailing_bytes,          // bytes after the body (or after an image's end)
    size_package_unaligned,  // size_package is no multiple of 16
    crc32_mismatch,          // crc32 does not fit the body
    unsupported_algo,        // an algorithm word quilver does not write
    size_raw_mismatch,       // size_raw does not fit what the body holds
    record_truncated,        // the body ends where a block record should begin
    record_length,           // a record's length runs past the body
    block_damaged,           // a QuickLZ block the checked reader refuses
    block_size,              // a QuickLZ block holds the wrong number of bytes
    filler_length,           // the body's filler is not what fills it to 16 bytes
    filler_byte,             // a filler byte is not 0xff
    hash_mismatch,           // the recovered firmware does not fit its FNV-1a hash
    expectation,             // --expect: a header field differs from what was expected

    // Signature blocks after a package (or in a detached file).
    signature_damaged,    // a block's length is out of bounds, runs past the end, or its CRC fails
    signature_version,    // a block of a format version this reader does not know
    signature_length,     // a block whose length is not its algorithm's
    signature_algorithm,  // a block of an algorithm this reader does not know
    signature_duplicate_key,  // two blocks with one key id
    signature_bad,            // a trusted key's block whose signature does not fit the package
    signature_unknown_key,    // blocks, but none by a trusted key
    signature_counter,        // a verified block's counter below --min-counter
    signature_missing,        // --require-signature, and the package carries no block

    // A partition in block-CRC form (in a flash image, a partition file or a dump).
    partition_too_small,  // smaller than the 102-byte header form
    header_block_crc,     // a CRC-16 of the header's three blocks does not fit
    header_magic,         // the header's magic is wrong
    header_info_crc32,    // the header's info_crc32 does not fit
    header_algo,          // the header's algorithm word is not 0
    header_size_package,  // size_package is not size_raw filled to 16
    header_name,          // the header names another partition
    header_version,       // the header gives another version
    header_size_raw,      // the firmware's block-CRC form would not fit before the header
    block_crc,            // a data block's CRC-16 does not fit
    block_fill,           // a byte after the firmware in its last block is not 0xff
    not_blank,            // a byte that should be 0xff (unused part of a partition, a gap)
    header_hash,          // the header's hash does not fit the firmware found
    header_crc32,         // the header's crc32 does not fit the filled firmware
    header_missing,       // scan: block-CRC blocks that no header follows

    // A partition against its configuration and firmware file.
    overwritten,               // a later entry writes over this one's bytes
    firmware_file_missing,     // the configured firmware file does not exist
    firmware_file_unreadable,  // it exists but cannot be read
    firmware_file_differs,     // the partition holds other firmware than the file
    firmware_too_large,        // a plain firmware larger than its partition's room
    image_truncated,           // the image ends inside a partition
    config_unplaced,           // the configuration does not place every partition
    flash_too_small,           // a flash size given that cannot hold the image

    // Configuration problems (plan, image).
    config_structure,    // the top level, a top-level key or an entry is malformed
    missing_key,         // a key tarvik reads is absent
    not_a_string,        // a value that must be a JSON string is not
    bad_number,          // a size or start text tarvik cannot read
    unknown_flash_name,  // a flash_name other than the two tarvik allows
    nul_character,       // a name that holds a NUL character
    duplicate_key,       // a key given twice in one object
    unknown_key,         // a key tarvik does not read (a typo?)
    empty_section,       // no partitions at all
    address_overflow,    // start + size past 64 bits, or an image past 4 GiB
    overflow,            // a firmware that does not fit its partition
    already_block_crc,   // a firmware that already starts in block-CRC form
    firmware_too_short,  // shorter than the 34 bytes tarvik's block-CRC test reads
    unaligned,           // a start or end not on a 4 KiB boundary
    name_cut,            // a name or version longer than the header keeps
    overlap,             // two partitions share bytes
    several_apps,        // more than one entry named "app"
    output_name,         // a name of an output tarvik cannot write, or one that is an input
    partition_name,      // an empty or shared partition name
    version_name,        // an empty version
    firmware_path,       // a firmware path tarvik cannot name its intermediate files by

    // Warnings about a firmware's form.
    firmware_elf,   // the firmware is an ELF file, which quilver packages as raw bytes
    firmware_ihex,  // the firmware is Intel HEX text
    firmware_srec,  // the firmware is Motorola S-record text

    count_  // the number of codes; no fault
};

// The code of `f` as reports show it ("crc32_mismatch"); "" for Fault::none.
const char* fault_code(Fault f);

// The number of codes, for iterating over every Fault value below count_.
inline constexpr size_t FAULT_COUNT = static_cast<size_t>(Fault::count_);

}  // namespace sorva_core
