// Partition configurations and flash images: loading a configuration, planning it as
// `zoxtool plan` does, assembling its flash image and application images in memory as
// `tarvik` writes them, and checking an image against it.
//
// A configuration is the JSON document that tarvik reads ("magic", "version", "count",
// "section" with one entry per partition). Its firmware paths are opened relative to the
// working directory, as tarvik opens them, unless a firmware directory is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorva/api.h"
#include "sorva/package.h"

namespace sorva {

// The two flash names: a plain partition holds its firmware as it is; a block-CRC one (the
// default) holds it in block-CRC form with its package header at the partition's end.
inline constexpr char FLASH_NAME_PLAIN[] = "sorva_onchip";
inline constexpr char FLASH_NAME_BLOCK_CRC[] = "sorva_onchip_crc";

// One partition given as values.
struct Partition {
    std::string name{};      // "partition": "app" names the images and is exported
    std::string firmware{};  // the firmware file's path (UTF-8)
    std::string version{};   // read for block-CRC and "app" partitions
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    std::string flash_name = FLASH_NAME_BLOCK_CRC;
};

// A loaded configuration: the document read as tarvik reads it. Copies share it and it
// never changes, so one configuration may be used by any number of threads at once. Made by
// the three functions below.
class SORVA_API Configuration {
  public:
    // The name messages give it: the file's path, or the name given with the text.
    const std::string& file() const;
    // The partitions that the document lays out as values, in list order; an entry that
    // lacks a value tarvik needs is left out (plan names its fault). Firmware paths are as
    // they are opened (joined to the firmware directory when one was given).
    std::vector<Partition> partitions() const;

    // For the library's own use: what the configuration holds, opaque to callers.
    struct Impl;
    explicit Configuration(std::shared_ptr<const Impl> impl);
    const Impl& impl() const { return *impl_; }

  private:
    std::shared_ptr<const Impl> impl_;
};

// Loads the configuration file `path` (UTF-8), as tarvik reads it (a UTF-8 byte order mark
// is skipped). With `relative_to_config`, relative firmware paths are opened from the
// configuration file's directory instead of the working directory.
// Returns: the configuration. Fails: Error "config_unreadable", as zoxtool plan reports
// it, when the file does not exist, cannot be read, is no regular file or holds no JSON
// (the message names the file and the cause or position). Faults of the document
// itself (a missing key, a size that is no number) are not failures here: plan reports
// them, and build_image fails on them.
SORVA_API Configuration load_configuration(const std::string& path,
                                           bool relative_to_config = false);

// Reads the configuration from the JSON text `json_text`; `name` stands for it in
// messages, `firmware_dir` (when not empty) is where relative firmware paths are opened
// from. Fails: Error "config_unreadable" when the text is no JSON.
SORVA_API Configuration parse_configuration(const std::string& json_text,
                                            const std::string& name = "(configuration)",
                                            const std::string& firmware_dir = "");

// Makes the configuration of `partitions` (in that order), as a document with "magic"
// "SORV", "version" `version` and "count" its number of partitions. `name` and
// `firmware_dir` as for parse_configuration. Never fails; its faults (an unknown flash
// name, an overflow) are found by plan.
SORVA_API Configuration make_configuration(const std::vector<Partition>& partitions,
                                           const std::string& version = "1.0",
                                           const std::string& name = "(configuration)",
                                           const std::string& firmware_dir = "");

// One fault of a configuration or its plan.
struct Problem {
    bool error = true;                 // an error (tarvik refuses or fails), else a warning
    std::optional<std::size_t> entry;  // the index in "section" of the entry at fault
    std::string topic;                 // a short key such as "size", "overflow", "overlap"
    std::string code;                  // the stable fault code
    std::string message;               // one line naming the file, entry and value at fault
    // Where the value at fault stands in the configuration's text (from 1; the column counts
    // bytes), when something in the text stands for it.
    std::optional<std::size_t> line, column;
};

// One partition of a plan, as `zoxtool plan --json` reports it. Values that cannot be known
// (a size text that is no number, a missing firmware) are empty.
struct PlanRow {
    std::size_t index = 0;
    std::optional<std::string> partition;
    std::string flash_name;
    bool block_crc = true;
    std::optional<std::uint64_t> start, size, end;
    std::optional<std::int64_t> room;  // size less the header's room (102 or 96 bytes)
    std::optional<std::string> firmware;
    std::string firmware_state;  // "ok", "missing" or "unreadable" ("" without a firmware)
    std::optional<std::uint64_t> firmware_size;
    std::optional<std::uint64_t> block_crc_size;  // block-CRC partitions: the firmware's form
    std::optional<std::int64_t> free;             // room less what the firmware needs
    std::optional<std::uint64_t> fitting_size;    // the smallest partition size that would fit
};

// What tarvik would do with a configuration.
struct Plan {
    std::string config;
    std::vector<PlanRow> partitions;
    std::optional<std::uint64_t> image_size;
    std::string image_name;               // tarvik's flash image name
    std::vector<std::string> app_images;  // its application image names, in list order
    std::vector<Problem> problems;        // the configuration's, then the plan's, in list order
    std::vector<std::string> hints;       // advice, such as where firmware paths are looked for
    bool strict = false;                  // warnings count as failures
    std::size_t warnings = 0;
    bool tarvik_fails = false;  // tarvik would refuse the configuration or fail on it
    bool ok = false;            // neither tarvik_fails nor, with strict, a warning
};

// Plans `config` as `zoxtool plan` does, reading each firmware's size and first bytes.
// Returns: the plan. Never fails: every fault, an unreadable firmware included, is a
// problem of the plan.
SORVA_API Plan plan(const Configuration& config, bool strict = false);

// One image that tarvik writes.
struct Image {
    std::string name;  // "all_1.0.2.bin", "app_uart_1.0.2.bin"
    Bytes bytes;
    std::uint32_t crc32 = 0;  // of `bytes`
};

struct ImageOptions {
    // The package headers' timestamps are package_timestamp(firmware, source_date_epoch),
    // as tarvik's quilver takes them; read_source_date_epoch() gives what quilver reads.
    std::optional<std::int64_t> source_date_epoch{};
    // Fail on the plan's warnings as well as its errors.
    bool strict = false;
};

// The SOURCE_DATE_EPOCH of the environment as quilver takes it: empty when unset, empty or
// not a number (parse_source_date_epoch). Reads the environment; never fails.
SORVA_API std::optional<std::int64_t> read_source_date_epoch();

// Assembles the images of `config` in memory, byte for byte what tarvik writes for it in
// the same working directory: the flash image first, then each "app" partition's image in
// list order. No program is started and no file is written.
// Takes: the configuration and options; reads each firmware file once. Returns: the
// images, owned by the caller. Fails: Error with the code of the plan's first error
// ("overflow", "already_block_crc", "unknown_flash_name", "missing_key", ...; with
// `strict` also of its first warning), "cannot_read" naming a firmware that changes or
// cannot be read while it is being read. Allocates the images.
SORVA_API std::vector<Image> build_image(const Configuration& config,
                                         const ImageOptions& options = {});

// The same on `plan`, a plan of `config` made before (so a caller that reports the plan
// does not make it twice): the firmware sizes it measured are the sizes read, and its own
// strictness decides, not `options.strict`. Fails as above, and with "cannot_read" for an
// entry the plan did not measure.
SORVA_API std::vector<Image> build_image(const Configuration& config, const Plan& plan,
                                         const ImageOptions& options = {});

// The check of one partition of an image.
struct PartitionCheck {
    std::size_t index = 0;
    std::optional<std::string> partition;
    std::string flash_name;
    bool block_crc = true;
    std::optional<std::uint64_t> start, size;
    std::optional<std::string> firmware;
    Outcome outcome = Outcome::ok;
    std::string code;                     // of the first fault
    std::string message;                  // what holds, or the first fault
    std::optional<std::uint64_t> offset;  // image offset of the fault
    std::optional<Header> header;         // block-CRC: the header read back
    std::optional<std::uint64_t> firmware_size;
    std::optional<std::uint32_t> firmware_hash;
    std::string firmware_file;  // "same", "missing" (only the header vouches) or ""
    Bytes firmware_bytes;       // with keep_firmware, an OK partition's firmware
};

struct ImageCheck {
    Outcome outcome = Outcome::ok;  // the worst of every check
    bool ok = false;                // outcome ok (warnings and skipped checks count as ok)
    std::uint64_t image_length = 0;
    std::optional<std::uint64_t> image_size;  // tarvik's image size of the configuration
    std::uint64_t expected_length = 0;        // what tarvik's image of it holds
    std::vector<Problem> problems;            // the configuration's faults and plan warnings
    std::vector<std::string> hints;
    std::vector<PartitionCheck> partitions;
    Check length;  // the image's length
    Check gaps;    // 0xFF outside every partition
};

struct ImageCheckOptions {
    bool strict = false;         // the configuration's problems count as failures
    bool keep_firmware = false;  // keep each OK partition's firmware
};

// Checks `image` against `config` as `zoxtool image` does, partition by partition, reading
// the configured firmware files whole to compare.
// Takes: the image's bytes (only read). Returns: the result. Never fails: every fault is a
// failed check.
SORVA_API ImageCheck check_image(const Configuration& config, ByteView image,
                                 const ImageCheckOptions& options = {});

// The flash map of `config`'s plan, and of `image` checked against it: an SVG document,
// drawn to scale, as `zoxtool plan --svg` and `zoxtool image --svg` draw it. `image_name`
// titles the second. Never fail.
SORVA_API std::string flash_map(const Configuration& config);
SORVA_API std::string flash_map(const Configuration& config, ByteView image,
                                const std::string& image_name);

}  // namespace sorva
