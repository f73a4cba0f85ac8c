// Image assembly driver: one run of tarvik, from the configuration file to the flash image
// and the application image.
//
// The run prints its banner, loads and prints the configuration, tests that every firmware
// fits its partition and that no firmware meant for a block-CRC partition carries block
// CRCs already, creates the flash image filled with 0xFF, packs every block-CRC partition,
// writes every partition at its start address, exports each "app" partition as an image of
// its own and prints the time taken. Sizes and offsets are 64-bit throughout.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The flash names of the two kinds of partition.
inline constexpr char FLASH_NAME_PLAIN[] = "sorva_onchip";
inline constexpr char FLASH_NAME_BLOCK_CRC[] = "sorva_onchip_crc";

// True when the normalised partition entry `entry` is a block-CRC partition (its
// "flash_name" is "sorva_onchip_crc"). Cannot fail.
bool is_block_crc(const nlohmann::json& entry);

// Returns the size of the block-CRC form of `n` data bytes, ceil(n / 32) * 34. `n` must be
// below 2^63 (any real file size is). Cannot fail.
uint64_t block_crc_size64(uint64_t n);

// Returns the overflow line (without the empty line before it) for a firmware of
// `firmware_size` bytes in the partition `partition` of `partition_size` bytes, or an
// empty text when it fits. A block-CRC partition keeps room for its firmware's block-CRC
// form before its last 102 bytes, a plain one for the firmware before its last 96; a
// partition smaller than that shows a negative room. For instance
// "[Error]: partition [app] overflow, 1000 ==> 1088 > 1087!" and
// "[Error]: partition [boot] overflow, 1001 > 1000!". Cannot fail.
std::string overflow_message(const std::string& partition, uint64_t firmware_size,
                             uint64_t partition_size, bool block_crc);

// Returns the image size of the normalised list `section`: the start address of the entry
// with the highest start address (the first of several equal ones) plus its size. Throws
// tarvik_error when the list is empty or the sum does not fit in 64 bits.
uint64_t image_size(const nlohmann::json& section);

// Returns line 6 of a run: "image size: N KB" when `size` is a multiple of 1024 (N =
// size / 1024), otherwise "image size: N Byte". Cannot fail.
std::string image_size_line(uint64_t size);

// Returns the flash image name: "all.bin", or "all_<version>.bin" from the last entry whose
// "partition" is "app". Throws tarvik_error when such an entry has no string "version".
std::string image_name(const nlohmann::json& section);

// Returns the base name of `path`: the part after its last directory separator ("/"; on
// Windows also "\" and a drive's ":"). Cannot fail.
std::string path_base_name(const std::string& path);

// Returns `base` without its extension: the part from the last dot on, unless only dots
// stand before that dot; a name without such a dot is returned whole. So "fw.bin" gives
// "fw", "a.b.c" gives "a.b", and ".bin", "..bin" and "..." stay whole. Cannot fail.
std::string strip_extension(const std::string& base);

// Returns the application image name of an "app" entry: the base name of `firmware`
// without its extension, "_uart_", `version` and ".bin"; "out/fw.bin" with "1.0.2" gives
// "fw_uart_1.0.2.bin". Cannot fail.
std::string app_image_name(const std::string& firmware, const std::string& version);

// Returns the partition file name of a block-CRC partition: `partition` + "_firmware.bin".
std::string partition_file_name(const std::string& partition);

// Returns the configuration path of the command line `args` (args[0] is the program):
// args[1] when it is the only argument, otherwise "config.json".
std::string config_path(const std::vector<std::string>& args);

// The first two banner lines.
inline constexpr char BANNER_VERSION[] = "sorva packager version(V2.1.1)";
inline constexpr char BANNER_MAKER[] = "Sorva Microelectronics firmware tools";

// Runs tarvik with the command line `args` (UTF-8, args[0] the program) in the current
// working directory and returns the exit status: 0 after success, -1 after a tested
// condition (an unknown flash name, an overflow, a firmware that carries block CRCs
// already, each of which has printed its line on standard output), and 0 after every
// other failure, which the single failure handler reports on standard error (its kind,
// its message and the step of the run it arose in) before it waits for a key and prints
// "Good bye!". Never throws.
int run_tarvik(const std::vector<std::string>& args);
