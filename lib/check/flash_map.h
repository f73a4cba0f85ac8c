// A picture of the flash: the layout drawn to scale as an SVG document.
//
// A table of addresses has to be read line by line to see that two partitions touch, that
// one firmware nearly fills its partition or that a gap lies between them; a map shows it
// at a glance. Every partition is a rectangle from its start to its end on one horizontal
// axis of bytes, with the part its firmware fills, the package header at the end of a
// block-CRC partition, its free room, and in a warning colour what overlaps, what
// overflows and what failed its check. Gaps between partitions are hatched, and a scale in
// KiB runs along the top.
//
// Every rectangle that stands for bytes carries the class of what it shows ("flash",
// "partition", "firmware", "overflow", "header", "free", "reserved", "gap", "overlap") and
// data-start and data-end attributes with its bytes, so the picture can be read back by a
// program; its x and width are data-start and data-end on the scale of the "flash"
// rectangle, which spans byte 0 to the map's extent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/check/image_check.h"
#include "lib/check/plan.h"

namespace zoxtool {

// One partition as the map draws it.
struct MapPartition {
    size_t index = 0;  // position in the configuration
    std::string name;
    bool block_crc = true;
    uint64_t start = 0, size = 0;
    // The bytes its firmware takes in flash from its start (its block-CRC form, or the file
    // itself), when known.
    std::optional<uint64_t> content;
    bool failed = false;  // its check failed (image)
    std::string note;     // a line shown when the pointer rests on it
};

struct FlashMap {
    std::string title;
    uint64_t image_size = 0;  // tarvik's image size; 0 when unknown
    std::vector<MapPartition> partitions;
};

// The map of a plan: every partition with a start and a size, filled by its firmware's
// block-CRC size or size.
FlashMap map_of_plan(const PlanReport& plan);

// The map of an image check: the configured partitions, filled by the firmware found in
// each, those whose check failed marked.
FlashMap map_of_image(const std::string& image, const ImageReport& report);

// The SVG document of `map`: well-formed XML in UTF-8 (names that are not valid UTF-8, or
// hold control characters, are shown with \xNN escapes), drawn on a width of 1000 units and
// as high as its partitions need. Pure; cannot fail.
std::string flash_map_svg(const FlashMap& map);

}  // namespace zoxtool
