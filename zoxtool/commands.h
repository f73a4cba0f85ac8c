// The runners of zoxtool's commands: each takes its command and the options it was given,
// does the work through the library's checks, prints its report and returns the exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zoxtool/cli.h"

namespace zoxtool {

// info, verify and unpack, on each file given.
int run_package(const Command& cmd, const Options& o);
// image: a flash image against its configuration.
int run_image(const Command& cmd, const Options& o);
// plan: tarvik's dry run of each configuration.
int run_plan(const Command& cmd, const Options& o);
// scan: a flash image or dump without a configuration.
int run_scan(const Command& cmd, const Options& o);
// export: an image as Intel HEX or S-records.
int run_export(const Command& cmd, const Options& o);
// build: the images of a configuration, assembled in process (build.cc).
int run_build(const Command& cmd, const Options& o);

// The value of a size option (--flash-size, --max-image-size): a configuration's size text
// (decimal, or with K for 1024 bytes), the same with M for 1024 K (flash chips are sold by
// the MiB), or its hexadecimal start text (0x...). Empty when it is none of these, or zero.
// Never throws except bad_alloc.
std::optional<uint64_t> size_option(const std::string& text);

}  // namespace zoxtool
