// The rules by which tarvik lays out a flash image, in one place: the partition kinds and
// the room each leaves its firmware, the overflow test, the image's size and names, the
// names of every file a run writes or deletes, and the checks those names must pass
// before anything is written. tarvik's driver runs by them and zoxtool's plan and image
// checks predict and check by them, so the prediction cannot drift from the real thing.
//
// Everything here takes plain values. Only output_name_faults asks the file system (which
// configured files exist, and which names name the same file).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/block_crc/block_crc.h"

namespace flash_layout {

// The flash names of the two kinds of partition; an entry without one is block-CRC.
inline constexpr char FLASH_NAME_PLAIN[] = "sorva_onchip";
inline constexpr char FLASH_NAME_BLOCK_CRC[] = "sorva_onchip_crc";

// True for one of the two flash names (compared exactly, letter case included).
bool is_flash_name(const std::string& name);

// How messages and reports name the entry at `index` of the configuration's "section"
// list: "section[1]". Never fails.
std::string section_name(size_t index);

// The partition named "app" is the application partition: it names the flash image and is
// exported as the application image.
inline constexpr char APP_PARTITION[] = "app";

// Bytes at a partition's end kept for the package header: its 96 bytes in a plain
// partition, its 102-byte block-CRC form in a block-CRC partition.
inline constexpr uint64_t PLAIN_HEADER_ROOM = 96;
inline constexpr uint64_t BLOCK_CRC_HEADER_ROOM = 102;
uint64_t header_room(bool block_crc);

// The devices address their flash with 32 bits, and a package header describes sizes with
// 32 bits: no image may reach past 4 GiB.
inline constexpr uint64_t FLASH_ADDRESS_SPACE = uint64_t{1} << 32;

// The block-CRC geometry: every BLOCK_CRC_DATA (32) data bytes take BLOCK_CRC_BLOCK (34)
// bytes of flash, the data followed by their CRC-16. Its home is lib/block_crc/block_crc.h; the
// layout rules use it from there: block_crc_size(n), the form's size, and
// block_crc_offset(i), where data byte i lies in it.
using ::block_crc_offset;
using ::block_crc_size;

// One partition entry in plain values. A field is empty when the configuration lacks it or
// gives it with the wrong type; the rules then skip what they cannot know.
struct Entry {
    size_t index = 0;  // position in the configuration's "section" list
    std::optional<std::string> partition, firmware, version;
    std::optional<uint64_t> start, size;
    std::string flash_name = FLASH_NAME_BLOCK_CRC;  // as configured, or the default
    bool flash_name_ok = true;                      // one of the two flash names
    bool block_crc = true;                          // flash_name is FLASH_NAME_BLOCK_CRC

    // The partition is named "app".
    bool app() const;
    // A version is read for block-CRC and "app" partitions only.
    bool needs_version() const { return block_crc || app(); }
    // Start, size, an allowed flash name, a partition name and a firmware path, and a
    // version where one is needed: enough to place the entry in an image.
    bool locatable() const;
    // "section[1] (partition "app")", or "section[1]" without a name; the name quoted with
    // control characters escaped.
    std::string label() const;
    // "partition "app" (fw/app.bin)": the entry as tarvik's reports name the step at fault,
    // control characters escaped.
    std::string where() const;
    // start + size, when both are known and the sum fits in 64 bits.
    std::optional<uint64_t> end() const;
};

// How a firmware of `firmware_size` bytes fits a partition of `partition_size` bytes.
struct Fit {
    uint64_t need = 0;      // the firmware's bytes in the partition: n, or its block-CRC form
    uint64_t reserved = 0;  // header_room of the kind
    bool fits = false;      // need <= partition_size - reserved
    // The room, partition_size - reserved, which is negative for a partition smaller than
    // its header: `room_magnitude` is then reserved - partition_size.
    bool room_negative = false;
    uint64_t room_magnitude = 0;
    // room - need as a signed number, saturated to the range of int64_t.
    int64_t free = 0;
    // The room in decimal, "-6" when negative.
    std::string room_text() const;
    // The room as a signed number, saturated to the range of int64_t.
    int64_t room() const;
};
Fit fit(uint64_t firmware_size, uint64_t partition_size, bool block_crc);

// The line tarvik prints (after an empty line) when a firmware does not fit:
// "[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!" for a block-CRC partition
// (firmware size, its block-CRC size, the room) and "[Error]: partition [boot] overflow,
// 1001 > 1000!" for a plain one. Empty when `f.fits`.
std::string overflow_line(const std::string& partition, uint64_t firmware_size, const Fit& f,
                          bool block_crc);

// tarvik's line for a firmware of a block-CRC partition that already starts in block-CRC
// form (starts_in_block_crc_form): "[Error]: <firmware> please input a file without crc".
std::string already_block_crc_line(const std::string& firmware);

// tarvik's image size: the start address of the entry with the highest start address (the
// first of several equal ones) plus its size. Empty when the list is empty, an entry has no
// start or size, or the sum does not fit in 64 bits.
std::optional<uint64_t> image_size(const std::vector<Entry>& entries);

// Where an entry's bytes end in the flash image: a block-CRC partition fills its whole
// size; a plain one holds only its firmware of `firmware_size` bytes. A partition whose
// bytes reach past the image size lengthens the image file. Empty when unknown or past
// 64 bits.
std::optional<uint64_t> content_end(const Entry& e, uint64_t firmware_size);

// tarvik's flash image name: "all.bin", or "all_<version>.bin" with the version of the
// last entry named "app" that has one.
std::string image_name(const std::vector<Entry>& entries);

// The application image name of an "app" entry: the base name of `firmware` (directories
// removed) without its extension (the part from its last dot, unless only dots stand before
// that dot), then "_uart_", `version` and ".bin": "out/fw.bin" with "1.0.2" gives
// "fw_uart_1.0.2.bin", ".bin" gives ".bin_uart_1.0.2.bin".
std::string app_image_name(const std::string& firmware, const std::string& version);

// The application image names of `entries`, one per "app" entry with a firmware and a
// version, in list order.
std::vector<std::string> app_image_names(const std::vector<Entry>& entries);

// The firmware stem: the path without its last four characters (a UTF-8 sequence counts
// as one), for instance "fw/app" for "fw/app.bin" and "fw/app.i" for "fw/app.image".
// Empty, with the reason in `*why`, when the path has fewer than four characters or a
// directory separator stands among its last four (the stem would then name files outside
// the firmware's directory, or none).
std::optional<std::string> firmware_stem(const std::string& firmware, std::string* why);

// The six intermediate files of one firmware, by role, named by its stem. They lie beside
// the firmware; the companion programs exchange them, so their names are fixed.
struct IntermediateFiles {
    std::string stem;     // what the names below are made of; not a file
    std::string crc;      // stem + "_crc.bin"      encrypt, from the firmware
    std::string zox;      // stem + ".zox"          quilver: the package file
    std::string hdr;      // stem + "_hdr.bin"      the package header (96 bytes)
    std::string hdr_crc;  // stem + "_hdr_crc.bin"  encrypt, from the header copy
    std::string out;      // stem + ".out"          encrypt, from the firmware; not read
    std::string hdr_out;  // stem + "_hdr.out"      encrypt, from the header copy; not read

    // The names in the order they are deleted.
    std::vector<std::string> in_deletion_order() const {
        return {crc, zox, hdr, hdr_crc, out, hdr_out};
    }
};
IntermediateFiles intermediate_files(const std::string& stem);

// One reason why a configuration's names keep tarvik from running. `topic` is "output",
// "partition", "version" or "firmware"; `entry` the index of the entry at fault, when one
// is; `message` one line naming the names and entries involved.
struct NameFault {
    std::optional<size_t> entry;
    std::string topic;
    std::string message;
};

// Every reason, known before anything is written, why tarvik cannot write the files of
// `entries` (configured in the file `config`) in the working directory, in this order:
// per entry, an empty partition name or version of a block-CRC partition (quilver refuses
// them), a firmware path that gives no stem, a firmware that is one of its own
// intermediate files; two block-CRC partitions of exactly the same name (the devices'
// update code finds a partition by the name in its package header); then an image or
// application image name that holds a directory separator (tarvik writes them to the
// working directory only); any name of a file the run writes or deletes (images,
// intermediates) whose last component has more than 255 bytes; and any such name that is
// a configured firmware file or the configuration file itself, by name or by identity. Only entries
// that can be located are looked at. Takes time linear in the number of entries.
std::vector<NameFault> output_name_faults(const std::vector<Entry>& entries,
                                          const std::string& config);

// Flash is erased in sectors of FLASH_SECTOR bytes, so partitions are laid out in whole
// sectors.
inline constexpr uint64_t FLASH_SECTOR = 4096;

// The smallest partition size, in whole sectors, that holds a firmware of `firmware_size`
// bytes in a partition of the given kind: what the firmware needs there (its bytes, or
// their block-CRC form) plus the header room, rounded up to a multiple of FLASH_SECTOR.
// Saturates at the largest multiple of FLASH_SECTOR below 2^64, which no flash has.
// Cannot fail.
uint64_t fitting_partition_size(uint64_t firmware_size, bool block_crc);

}  // namespace flash_layout
