// Image assembly driver: one run of tarvik, from the configuration file to the flash image
// and the application image.
//
// The run prints its banner, loads and prints the configuration, tests that every firmware
// fits its partition and that no firmware meant for a block-CRC partition carries block
// CRCs already, checks every name it will write, packs every block-CRC partition, lays
// every partition out at its start address in list order in memory, and writes the flash
// image and each "app" partition's application image. Both images are written under
// temporary names beside their final ones and take their final names only at the very end,
// when both are whole: a run that ends in any other way leaves an earlier image of the same
// name exactly as it was, and no intermediate file of its own behind. Sizes and offsets
// are 64-bit throughout; the rules of the layout are flash_layout's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/config/config.h"
#include "lib/layout/flash_layout.h"

// The first two banner lines; the first is also what --version prints.
inline constexpr char BANNER_VERSION[] = "sorva packager version(V2.1.1)";
inline constexpr char BANNER_MAKER[] = "Sorva Microelectronics firmware tools";

// What tarvik -h and --help print.
extern const char TARVIK_USAGE[];

// Returns line 6 of a run: "image size: N KB" when `size` is a multiple of 1024 (N =
// size / 1024), otherwise "image size: N Byte". Cannot fail.
std::string image_size_line(uint64_t size);

// Returns the configuration path of the command line `args` (args[0] is the program):
// args[1] when it is the only argument, otherwise "config.json".
std::string config_path(const std::vector<std::string>& args);

// The entries the configuration's normalisation read (Partition::load_config) in plain
// values, for the layout rules. Throws tarvik_error naming the entry and key when an entry
// lacks a string "partition" or "firmware", a "start_addr" or "size", or, where one is
// needed (a block-CRC or "app" partition), a string "version".
std::vector<flash_layout::Entry> entries_of(const std::vector<EntryReading>& read);

// Runs tarvik with the command line `args` (UTF-8, args[0] the program) in the current
// working directory and returns the exit status: 0 after success, when the flash image and
// the application image were written; -1 after everything else. A tested condition (an
// unknown flash name, an overflow, a firmware that carries block CRCs already) has printed
// its line on standard output; every other failure is reported by the single failure
// handler on standard error (its kind, its message and the step of the run it arose in),
// which then waits for a key (press_any_key_exit) and prints "Good bye!". "-h" or "--help"
// alone prints TARVIK_USAGE, "--version" alone the version line; both return 0 and wait
// for nothing. A run interrupted by a signal deletes what it made and ends by that signal.
// Never throws.
int run_tarvik(const std::vector<std::string>& args);
