// The block-CRC form through the public API, on lib/block_crc.
#include "sorva/block_crc.h"

#include <algorithm>

#include "lib/api/convert.h"
#include "lib/block_crc/block_crc.h"

namespace sorva {

// Sizes, CRCs and encoding are handed to the global functions of lib/block_crc, while decoding and
// checking walk the blocks here with sorva's own constants. Both sides must cut a form at the same
// offsets, or decoding would look for CRCs where encoding did not put them.
static_assert(BLOCK_CRC_DATA == ::BLOCK_CRC_DATA && BLOCK_CRC_BLOCK == ::BLOCK_CRC_BLOCK,
              "one geometry: lib/block_crc's");

std::uint64_t block_crc_size(std::uint64_t n) {
    // The leading :: matters: without it the call would find this function itself and recurse
    // forever.
    return ::block_crc_size(n);
}

std::uint16_t crc16(ByteView data) {
    return crcFast(data.data(), data.size());
}

Bytes block_crc_encode(ByteView data) {
    // The encoder gets a bare pointer and no capacity, so the buffer must have its full size
    // beforehand.
    Bytes out(static_cast<size_t>(::block_crc_size(data.size())));
    ::block_crc_encode(data.data(), data.size(), out.data());
    return out;
}

namespace {

// The offset of the first block of `form` whose CRC-16 does not fit; form.size() when all do.
size_t first_bad_block(ByteView form) {
    for (size_t at = 0; at + BLOCK_CRC_BLOCK <= form.size(); at += BLOCK_CRC_BLOCK) {
        const uint16_t crc = crcFast(form.data() + at, BLOCK_CRC_DATA);
        // The CRC is stored high byte first: 0x1234 stands as 0x12, 0x34.
        if (form[at + BLOCK_CRC_DATA] != (crc >> 8) ||
            form[at + BLOCK_CRC_DATA + 1] != (crc & 0xFF))
            return at;
    }
    return form.size();
}

std::string bad_block_message(size_t at) {
    return "the CRC-16 of the block at offset " + std::to_string(at) + " does not fit its data";
}

}  // namespace

Bytes block_crc_decode(ByteView form, std::optional<std::uint64_t> size) {
    if (form.size() % BLOCK_CRC_BLOCK != 0) {
        detail::fail("invalid_argument", "a block-CRC form of " + std::to_string(form.size()) +
                                             " bytes is no whole number of " +
                                             std::to_string(BLOCK_CRC_BLOCK) + "-byte blocks");
    }
    const uint64_t blocks = form.size() / BLOCK_CRC_BLOCK;
    const uint64_t capacity = blocks * BLOCK_CRC_DATA;
    if (size && (*size > capacity || ::block_crc_size(*size) != form.size())) {
        detail::fail("invalid_argument", "a block-CRC form of " + std::to_string(form.size()) +
                                             " bytes does not hold " + std::to_string(*size) +
                                             " data bytes");
    }
    const size_t bad = first_bad_block(form);
    if (bad != form.size())
        detail::fail(sorva_core::Fault::block_crc, bad_block_message(bad));
    const uint64_t n = size.value_or(capacity);
    Bytes out(static_cast<size_t>(n));
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint8_t* block = form.data() + b * BLOCK_CRC_BLOCK;
        const uint64_t from = b * BLOCK_CRC_DATA;
        const uint64_t take = std::min<uint64_t>(BLOCK_CRC_DATA, n - std::min(n, from));
        std::copy(block, block + take, out.begin() + static_cast<ptrdiff_t>(from));
        for (uint64_t i = take; i < BLOCK_CRC_DATA; ++i) {
            if (block[i] != 0xFF) {
                detail::fail(sorva_core::Fault::block_fill,
                             "the byte at offset " + std::to_string(b * BLOCK_CRC_BLOCK + i) +
                                 ", after the data in its block, is not 0xff");
            }
        }
    }
    return out;
}

Check check_block_crc(ByteView form) {
    Check c;
    c.name = "block_crc";
    const size_t whole = form.size() / BLOCK_CRC_BLOCK * BLOCK_CRC_BLOCK;
    const size_t bad = first_bad_block(form.first(whole));
    if (bad != whole) {
        c.outcome = Outcome::failed;
        c.code = detail::code_of(sorva_core::Fault::block_crc);
        c.message = bad_block_message(bad);
        c.offset = bad;
    } else if (whole != form.size()) {
        c.outcome = Outcome::failed;
        c.code = detail::code_of(sorva_core::Fault::truncated);
        c.message = "the form ends inside the block at offset " + std::to_string(whole);
        c.offset = whole;
    } else {
        c.message = std::to_string(form.size() / BLOCK_CRC_BLOCK) + " blocks, every CRC-16 fits";
    }
    return c;
}

}  // namespace sorva
