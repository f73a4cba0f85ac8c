// Partition firmware packing: the contents of one block-CRC partition.
//
// A block-CRC partition of S bytes holds its firmware in block-CRC layout at offset 0, the
// package header that quilver writes for that firmware, also in block-CRC layout (102
// bytes), in its last 102 bytes, and 0xFF between them. The two block-CRC forms come from
// the companion tool encrypt, the package header from the companion tool quilver; both
// run as child programs from the directory that holds tarvik (get_path), in tarvik's
// working directory, and exchange their results as intermediate files beside the firmware
// (flash_layout::IntermediateFiles).
//
// Before a tool starts, any file of the names it is about to write is deleted, so a tool
// that fails can never leave tarvik a result of an earlier run. What the tools leave is
// checked against the firmware before it is used: the package header must describe this
// firmware (name, version, sizes, hash, CRCs), and each block-CRC form must hold exactly
// its input with valid CRCs, so a tool that writes garbage, or another run's results in
// the same place, fails the run instead of passing for success. Every failure throws
// tarvik_error with one message naming the file, or the tool with its arguments, how it
// ended and what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lib/layout/flash_layout.h"
#include "lib/package/package_format.h"
#include "tarvik/subprocess.h"
#include "tarvik/system.h"

// The failure report of a companion run that `result` describes: the tool, its command
// line as a user would type it, how it ended ("did not end within 300 s, was stopped" for
// one past its time) and what it printed (cut after 2000 bytes).
std::string tool_report(const std::string& tool, const std::vector<std::string>& cmd,
                        const CommandResult& result);

// The program file names of the companion tools: "quilver.exe" and "encrypt.exe" when
// `windows`, "quilver-x64" and "encrypt" otherwise.
std::string quilver_program(bool windows);
std::string encrypt_program(bool windows);

// Returns the intermediate file names of `firmware`, which a run derives once per
// partition and hands to every step that needs them. Throws tarvik_error when the path
// gives no stem (flash_layout::firmware_stem).
flash_layout::IntermediateFiles intermediate_files(const std::string& firmware);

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

// The files a run makes beside the firmware files, none of which may outlive it. A step
// registers each file before the tool that writes it starts; when the object goes away
// every registered file that still exists is deleted, and so is every temporary file a
// killed tool left beside its outputs. Files deleted on purpose are forgotten first.
class IntermediateCleanup {
  public:
    IntermediateCleanup() = default;
    IntermediateCleanup(const IntermediateCleanup&) = delete;
    IntermediateCleanup& operator=(const IntermediateCleanup&) = delete;
    ~IntermediateCleanup() { remove_all(); }

    void track(const std::string& path);
    // A tool that was killed (or died by a signal) while it wrote `outputs`.
    void track_killed(const std::vector<std::string>& outputs, unsigned long pid);
    void forget(const std::string& path);
    // Deletes everything registered, as the destructor does. Cannot fail.
    void remove_all();

  private:
    std::vector<std::string> paths_;
    std::vector<std::pair<std::string, unsigned long>> killed_;
};

// Runs quilver from `tool_dir` to write the uncompressed, unenciphered package of the
// firmware `input_file` to `output_file`, deleting any file `output_file` first. Returns
// how quilver ended. Throws tarvik_error when quilver cannot be started, ends with a
// status other than 0, is killed or runs out of time, or leaves no `output_file`.
CommandResult pack_zox(const std::string& input_file, const std::string& output_file,
                       const std::string& version, const std::string& partition,
                       IntermediateCleanup& cleanup, const std::string& tool_dir = get_path());

// Runs encrypt from `tool_dir` to write the block-CRC form of `input_file` to
// `output_file` (the input's stem + "_crc.bin" in every use) and `side_file` (the input's
// stem + ".out", which encrypt writes beside it unasked), deleting any files of those names
// first. Returns how encrypt ended; its exit status is
// not judged, since builds of that tool may not report one, but a death by a signal or
// for its time is. Throws tarvik_error when encrypt cannot be started, is killed, or leaves
// either file missing.
CommandResult crc_file(const std::string& input_file, const std::string& output_file,
                       const std::string& side_file, IntermediateCleanup& cleanup,
                       const std::string& tool_dir = get_path());

// Copies the first 96 bytes of the package file `input_file` (fewer when it is shorter)
// to `output_file`, which is replaced whole (a link planted there is replaced, not written
// through), and returns them. Throws tarvik_error naming the file that cannot be read or
// written.
std::vector<uint8_t> load_zox_info(const std::string& input_file, const std::string& output_file,
                                   IntermediateCleanup& cleanup);

// What tarvik checks the companion programs' results against: the firmware as it was when
// the run measured it.
struct FirmwareDigest {
    uint64_t size = 0;
    uint32_t hash = 0;   // FNV-1a of the firmware
    uint32_t crc32 = 0;  // CRC-32 of the firmware filled with 0xFF to a multiple of 16,
                         // the body of the package quilver makes of it
};

// The digest of the `n` bytes at `data`. Cannot fail.
FirmwareDigest digest_of(const uint8_t* data, size_t n);

// Reads the firmware file `path`, which must still hold `size` bytes, once, in pieces of a
// few hundred KiB, and returns its digest. Compares, on the way, the `size` bytes' block-CRC
// form with the `form_size` bytes at `form` (what encrypt wrote), and puts the first
// difference into `*form_fault` (empty when they agree). Throws tarvik_error naming the
// file when it cannot be read or no longer holds `size` bytes.
FirmwareDigest digest_firmware(const std::string& path, uint64_t size, const uint8_t* form,
                               uint64_t form_size, std::string* form_fault);

// What tarvik asked quilver for: the package of exactly this firmware, under this name
// and version. Returns an empty text when the 96 bytes at `header` are that package's
// header (magic, algorithm word 0, name and version as quilver cuts them into the header,
// size_raw, size_package, the firmware's FNV-1a hash and body CRC-32, info_crc32);
// otherwise one line naming the first field that differs, with both values. Cannot fail.
std::string package_header_fault(const uint8_t header[VELA_OTA_HDR_SIZE],
                                 const FirmwareDigest& firmware, const std::string& partition,
                                 const std::string& version);

// Returns an empty text when the `form_size` bytes at `form` are the block-CRC form of the
// `n` bytes at `data` (every block's data, the last filled with 0xFF, and its CRC-16);
// otherwise one line naming the first offset that differs. Cannot fail.
std::string block_crc_form_fault(const uint8_t* form, uint64_t form_size, const uint8_t* data,
                                 uint64_t n);

// Packs the block-CRC partition `partition` of `size` bytes for the firmware `in_file` of
// `firmware_size` bytes (as measured before the run), whose intermediate files are `files`
// (intermediate_files(in_file)), with the firmware's `version`, into the `size` bytes at
// `out`: encrypt on the firmware, quilver, the header copy, encrypt on
// the copy; the firmware's block-CRC form is read straight into place, 0xFF follows it, and
// the header's block-CRC form fills the last 102 bytes. Everything the tools left is
// checked against the firmware, read once for that while quilver runs; a failure of that
// read is reported only after quilver and the second encrypt have passed, as if it came
// after them. The intermediate files stay
// (registered with `cleanup`); remove_file deletes them. The caller has made sure the form
// fits before the header (the overflow test). Throws tarvik_error as the steps and checks
// do.
void pack_firmware(const std::string& in_file, const flash_layout::IntermediateFiles& files,
                   uint64_t firmware_size, const std::string& version, const std::string& partition,
                   uint64_t size, uint8_t* out, IntermediateCleanup& cleanup,
                   const std::string& tool_dir = get_path());

// Deletes the six intermediate files `files` of the firmware `in_file` (named in the
// message) in the order of flash_layout::IntermediateFiles::in_deletion_order, and forgets
// them in `cleanup`.
// Throws tarvik_error at the first that cannot be deleted (for instance because it does
// not exist); the later ones then stay, for `cleanup` to delete.
void remove_file(const std::string& in_file, const flash_layout::IntermediateFiles& files,
                 IntermediateCleanup& cleanup);
