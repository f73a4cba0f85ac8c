// The flash image of a configuration, assembled in memory as tarvik lays it out, for tarvik
// and for the library's build_image alike: the image's extent and its 4 GiB limit, every
// entry's bytes at its start address in list order (a later entry overwrites an earlier
// one), a plain partition's firmware read there as it is, 0xFF wherever no entry put
// bytes, and the bytes of each "app" partition's application image.
//
// What differs between the two callers is handed in: how a block-CRC partition's bytes are
// made (tarvik runs its companion programs under a lock; the library packs in process),
// and what the caller does before each entry (tarvik's interruption check). Every
// function takes what it works on as arguments and keeps nothing between calls; failures
// throw lib_error and leave the image's bytes undefined.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/layout/flash_layout.h"

namespace flash_layout {

// The number of bytes of the image of `entries`: the larger of `image_size` (image_size()
// of the entries) and the end of every entry's content for its firmware of
// `firmware_size[e.index]` bytes. Throws lib_error(lib_fault::too_large) naming that end
// when it lies past FLASH_ADDRESS_SPACE.
uint64_t image_extent(const std::vector<Entry>& entries, const std::vector<uint64_t>& firmware_size,
                      uint64_t image_size);

// Reads the firmware file of `e` whole into `out`, which has room for `measured` bytes:
// exactly as many as the file had when it was measured, so a file that changes meanwhile
// cannot slip into an image unseen. Throws lib_error(lib_fault::unreadable) naming the file.
void read_firmware(const Entry& e, uint64_t measured, uint8_t* out);

// Fills `out`, the whole `*e.size` bytes of the block-CRC partition `e`, from its firmware
// of `firmware_size` bytes. Throws whatever its maker throws.
using PackBlockCrc = std::function<void(const Entry& e, uint64_t firmware_size, uint8_t* out)>;
// Called before each entry is placed. May throw, which stops the assembly.
using BeforeEntry = std::function<void(const Entry& e)>;

// Assembles the image of `entries` into `image`, `extent` bytes (image_extent of the same
// entries and sizes) that the caller owns: each block-CRC partition by `pack` at its start,
// each plain one's firmware of `firmware_size[e.index]` bytes read at its start, then 0xFF
// in every byte no entry covered. Every entry must have a known start and size and fit the
// extent. Throws what read_firmware, `pack` and `before` throw.
void assemble_image(const std::vector<Entry>& entries, const std::vector<uint64_t>& firmware_size,
                    uint8_t* image, uint64_t extent, const PackBlockCrc& pack,
                    const BeforeEntry& before = {});

// Where the application image of the "app" partition `e` lies in an image of `extent`
// bytes: from its start, its size, or fewer bytes where the image ends sooner.
struct Slice {
    uint64_t from = 0;
    uint64_t size = 0;
};
Slice app_slice(const Entry& e, uint64_t extent);

}  // namespace flash_layout
