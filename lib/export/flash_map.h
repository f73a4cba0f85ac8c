// A picture of the flash: the layout drawn to scale as an SVG document.
//
// A table of addresses has to be read line by line to see that two partitions touch, that
// one firmware nearly fills its partition or that a gap lies between them; a map shows it
// at a glance. Every partition is a rectangle from its start to its end on one horizontal
// axis of bytes, with the part its firmware fills, the package header at the end of a
// block-CRC partition, its free room, and in a warning colour what overlaps, what
// overflows and what failed its check. Gaps between partitions are hatched, a scale in KiB
// runs along the top, and below the bar each boundary carries its hexadecimal address and
// each partition a label led to it by a line.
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

namespace sorva_core {

// One partition as the map draws it.
struct MapPartition {
    size_t index = 0;  // position in the configuration
    std::string name;
    bool block_crc = true;
    uint64_t start = 0, size = 0;
    // The bytes its firmware takes in flash from its start (its block-CRC form, or the file
    // itself), when known.
    std::optional<uint64_t> content;
    // Block-CRC: the firmware's own size, of which `content` is the block-CRC form.
    std::optional<uint64_t> firmware;
    bool failed = false;  // its check failed (image)
    std::string note;     // a line shown when the pointer rests on it
};

struct FlashMap {
    std::string title;
    uint64_t image_size = 0;  // tarvik's image size; 0 when unknown
    std::vector<MapPartition> partitions;
};

// Where the map puts a text: its box in drawing units (x, y the top left corner), as wide
// as map_text_width measures it, and the leader line from the partition's bar to the box.
struct MapLabel {
    enum class Kind { partition, address } kind = Kind::partition;
    std::string text;
    bool warn = false;     // shown in the warning colour (an overflow, a failed check)
    bool rotated = false;  // the text runs downwards (addresses), its box tall and narrow
    double x = 0, y = 0, width = 0, height = 0;
    // The text's baseline, inside the box: a y, or for a rotated text an x.
    double baseline = 0;
    double leader_x = 0, leader_top = 0, leader_bottom = 0;  // the leader: vertical at x
};

// The labels of `map` as flash_map_svg draws them: one hexadecimal address per partition
// boundary, written downwards beside it in a band below the bars, and one label per
// partition (name, range, size, and what its firmware takes: for a block-CRC partition "N
// bytes in flash (block-CRC form of M bytes)") in rows below that, placed so that no two
// boxes overlap and no leader crosses a box but its own, which it meets at its top. An
// address that finds no such place is left out (the partitions' labels carry every
// range); a partition's label always has one. Pure.
std::vector<MapLabel> flash_map_labels(const FlashMap& map);

// The width in drawing units of `text` (UTF-8) in the map's sans-serif font at `size`
// units: the advance widths of DejaVu Sans, the widest of the common sans-serif faces,
// with a margin, so the text drawn by a renderer stays inside the box. Pure.
double map_text_width(const std::string& text, double size);

// Partitions narrower than this many drawing units are drawn at this width over their
// place, with break marks at both sides, so that they stay visible.
inline constexpr double MAP_MIN_WIDTH = 10;

// The map of a plan: every partition with a start and a size, filled by its firmware's
// block-CRC size or size.
FlashMap map_of_plan(const PlanReport& plan);

// The map of an image check: the configured partitions, filled by the firmware found in
// each, those whose check failed marked.
FlashMap map_of_image(const std::string& image, const ImageReport& report);

// The SVG document of `map`: well-formed XML in UTF-8 (names that are not valid UTF-8, or
// hold control characters, are shown with \xNN escapes), the bar of bytes 960 units wide on
// a page of at least 1000 (wider where a label needs it) and as high as the labels need;
// partitions narrower than MAP_MIN_WIDTH are also drawn at that width, with break marks.
// Pure; cannot fail.
std::string flash_map_svg(const FlashMap& map);

}  // namespace sorva_core
