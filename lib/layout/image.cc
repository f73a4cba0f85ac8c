#include "lib/layout/image.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lib/error/error.h"
#include "platform/file_io.h"
#include "platform/path.h"

namespace flash_layout {

uint64_t image_extent(const std::vector<Entry>& entries, const std::vector<uint64_t>& firmware_size,
                      uint64_t image_size) {
    uint64_t extent = image_size;
    for (const Entry& e : entries) {
        std::optional<uint64_t> end = content_end(e, firmware_size[e.index]);
        extent = std::max(extent, end.value_or(UINT64_MAX));
    }
    if (extent > FLASH_ADDRESS_SPACE) {
        throw lib_error(lib_fault::too_large,
                        "the flash image would reach to byte " + std::to_string(extent) +
                            ", past the 4 GiB (" + std::to_string(FLASH_ADDRESS_SPACE) +
                            " bytes) that the devices address and a package header describes");
    }
    return extent;
}

void read_firmware(const Entry& e, uint64_t measured, uint8_t* out) {
    platform::InputFile in;
    std::string error;
    size_t got = 0;
    bool ok = in.open(*e.firmware, &error);
    if (ok && in.size() != measured)
        error = "it changed size during the run";
    ok = ok && error.empty() && in.read(out, static_cast<size_t>(measured), &got, &error);
    if (ok && got != measured)
        error = "it changed size during the run";
    if (!error.empty() || !ok) {
        throw lib_error(lib_fault::unreadable,
                        "cannot read the firmware " + platform::quoted(*e.firmware) + ": " + error);
    }
}

void assemble_image(const std::vector<Entry>& entries, const std::vector<uint64_t>& firmware_size,
                    uint8_t* image, uint64_t extent, const PackBlockCrc& pack,
                    const BeforeEntry& before) {
    // The spans the entries covered; every byte outside them is filled once, at the end.
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(entries.size());
    for (const Entry& e : entries) {
        if (before)
            before(e);
        const uint64_t n = firmware_size[e.index];
        if (e.block_crc) {
            pack(e, n, image + *e.start);
            spans.emplace_back(*e.start, *e.start + *e.size);
        } else {
            read_firmware(e, n, image + *e.start);
            spans.emplace_back(*e.start, *e.start + n);
        }
    }
    std::sort(spans.begin(), spans.end());
    uint64_t at = 0;
    for (const auto& [from, to] : spans) {
        if (from > at)
            std::fill(image + at, image + from, uint8_t{0xFF});
        at = std::max(at, to);
    }
    if (at < extent)
        std::fill(image + at, image + extent, uint8_t{0xFF});
}

Slice app_slice(const Entry& e, uint64_t extent) {
    Slice s;
    s.from = std::min(*e.start, extent);
    s.size = std::min(*e.size, extent - s.from);
    return s;
}

}  // namespace flash_layout
