// Partition firmware packing: the partition file of one block-CRC partition.
//
// A block-CRC partition of S bytes holds its firmware in block-CRC layout at offset 0, the
// package header that quilver writes for that firmware, also in block-CRC layout (102
// bytes), in its last 102 bytes, and 0xFF between them. The two block-CRC forms come from
// the companion tool encrypt, the package header from the companion tool quilver; both
// run as child programs from the directory that holds tarvik (get_path), in tarvik's
// working directory.
//
// Every intermediate file is named by the firmware stem (the firmware path without its
// last four characters) and lies beside the firmware:
//
//   stem_crc.bin      encrypt, from the firmware       the firmware in block-CRC layout
//   stem.zox          quilver                          the package file
//   stem_hdr.bin      load_zox_info                    the package header (96 bytes)
//   stem_hdr_crc.bin  encrypt, from the header copy    the header in block-CRC layout
//   stem.out          encrypt, from the firmware       not read
//   stem_hdr.out      encrypt, from the header copy    not read
//
// Before a tool starts, any file of the names it is about to write is deleted, so a tool
// that fails can never leave tarvik a result of an earlier run. Every failure throws
// tarvik_error with one message naming the file, or the tool with its arguments, how it
// ended and what it printed.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvik/subprocess.h"

// Bytes of a package header, and of its block-CRC form at the end of a partition.
constexpr uint64_t PACKAGE_HEADER_SIZE = 96;
constexpr uint64_t PACKAGE_HEADER_CRC_SIZE = 102;

// The program file names of the companion tools: "quilver.exe" and "encrypt.exe" when
// `windows`, "quilver-x64" and "encrypt" otherwise.
std::string quilver_program(bool windows);
std::string encrypt_program(bool windows);

// `dir` joined with the file name `name` (with the platform's separator).
std::string join_path(const std::string& dir, const std::string& name);

// Returns the firmware stem of `firmware`: the path without its last four characters
// (UTF-8 sequences count as one character), for instance "fw/app" for "fw/app.bin" and
// "fw/app.i" for "fw/app.image". Throws tarvik_error when the path has fewer than four
// characters or a directory separator stands among its last four, since the stem would
// then name files outside the firmware's directory or none at all.
std::string firmware_stem(const std::string& firmware);

// The six intermediate files of one firmware, by role.
struct IntermediateFiles {
    std::string crc;      // stem + "_crc.bin"
    std::string zox;      // stem + ".zox"
    std::string hdr;      // stem + "_hdr.bin"
    std::string hdr_crc;  // stem + "_hdr_crc.bin"
    std::string out;      // stem + ".out"
    std::string hdr_out;  // stem + "_hdr.out"

    // The names in the order remove_file deletes them.
    std::array<std::string, 6> in_deletion_order() const {
        return {crc, zox, hdr, hdr_crc, out, hdr_out};
    }
};

// Returns the intermediate file names of `firmware`. Throws tarvik_error as firmware_stem
// does, and when one of the names is the firmware path itself (a firmware named *.zox or
// *.out), which the packing would overwrite and then delete.
IntermediateFiles intermediate_files(const std::string& firmware);

// The arguments (without the program) that pack_zox gives quilver: "-f", `input_file`,
// "-v", `version`, "-p", `partition`, "-o", `output_file`.
std::vector<std::string> quilver_arguments(const std::string& input_file,
                                           const std::string& output_file,
                                           const std::string& version,
                                           const std::string& partition);

// The arguments (without the program) that crc_file gives encrypt: on Windows
// `input_file` and `output_file`; elsewhere `input_file` and four times "0" (encrypt then
// names its output by the input's stem).
std::vector<std::string> encrypt_arguments(const std::string& input_file,
                                           const std::string& output_file, bool windows);

// Runs quilver from `tool_dir` to write the uncompressed, unenciphered package of the
// firmware `input_file` to `output_file`, deleting any file `output_file` first. Returns
// how quilver ended. Throws tarvik_error when quilver cannot be started, ends with a
// status other than 0, or leaves no `output_file`.
CommandResult pack_zox(const std::string& input_file, const std::string& output_file,
                       const std::string& version, const std::string& partition,
                       const std::string& tool_dir = get_path());

// Runs encrypt from `tool_dir` to write the block-CRC form of `input_file` to
// `output_file` (the input's stem + "_crc.bin" in every use) and the input's stem + ".out",
// deleting any files of those names first. Returns how encrypt ended; its exit status is
// not judged, since builds of that tool may not report one. Throws tarvik_error when
// encrypt cannot be started or leaves either file missing.
CommandResult crc_file(const std::string& input_file, const std::string& output_file,
                       const std::string& tool_dir = get_path());

// Copies the first 96 bytes of `input_file` (fewer when it is shorter) to `output_file`,
// which is created or emptied. Both files are closed before it returns. Throws
// tarvik_error naming the file that cannot be read or written.
void load_zox_info(const std::string& input_file, const std::string& output_file);

// Writes the partition file `out_file` of `size` bytes: the contents of `crc_form_file` at
// offset 0, 0xFF after it up to offset size - 102, and the contents of `header_form_file`
// in the last 102 bytes. Throws tarvik_error when a file cannot be read or written, when
// `size` is below 102, when the header form is not exactly 102 bytes, or when the firmware
// form is longer than size - 102 (it would run into the header or past the partition). A
// failure may leave a partial `out_file`.
void write_partition_file(const std::string& out_file, const std::string& crc_form_file,
                          const std::string& header_form_file, uint64_t size);

// Builds the partition file `out_file` of a block-CRC partition of `size` bytes for the
// firmware `in_file`, with the firmware's `version` text and the `partition` name: encrypt
// on the firmware, quilver, the header copy, encrypt on the copy, then
// write_partition_file. The intermediate files stay; remove_file deletes them. Throws
// tarvik_error as the steps do; nothing is cleaned up then.
void pack_firmware(const std::string& in_file, const std::string& out_file, uint64_t size,
                   const std::string& version, const std::string& partition,
                   const std::string& tool_dir = get_path());

// Deletes the six intermediate files of the firmware `in_file` in the order of the table
// above. Throws tarvik_error at the first that cannot be deleted (for instance because it
// does not exist); the later ones then stay.
void remove_file(const std::string& in_file);
