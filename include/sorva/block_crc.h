// The block-CRC form: every 32 data bytes followed by their CRC-16 (polynomial 0x8005,
// initial value 0xFFFF, most significant byte first), the last block filled with 0xFF to
// 32 bytes. Block-CRC partitions keep their firmware and package header in this form, and
// `encrypt` writes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "sorva/api.h"

namespace sorva {

// Data bytes and flash bytes of one block.
inline constexpr std::size_t BLOCK_CRC_DATA = 32;
inline constexpr std::size_t BLOCK_CRC_BLOCK = 34;

// The length of the block-CRC form of `n` data bytes: ceil(n / 32) * 34. Pure; never fails
// for any length a buffer can have.
SORVA_API std::uint64_t block_crc_size(std::uint64_t n);

// The CRC-16 of `data` as the blocks carry it (0xFFFF for no bytes). Pure; never fails.
SORVA_API std::uint16_t crc16(ByteView data);

// Encodes `data` into its block-CRC form, byte for byte what `encrypt` writes.
// Takes: the data (only read). Returns: block_crc_size(data.size()) bytes, owned by the
// caller. Never fails.
SORVA_API Bytes block_crc_encode(ByteView data);

// Decodes a block-CRC form back into its data, checking every block.
// Takes: the form (only read) and, when known, the data's length `size` (a firmware's
// size_raw): the filler after it is then dropped and must be 0xFF. Without it every
// block's 32 bytes come back, the last block's filler included. Returns: the data, owned
// by the caller. Fails: Error "invalid_argument" when the form's length is not a multiple
// of 34 or `size` does not fit it, "block_crc" (the message names the block's offset) at
// the first block whose CRC-16 does not fit, "block_fill" when a byte after `size` is not
// 0xFF.
SORVA_API Bytes block_crc_decode(ByteView form, std::optional<std::uint64_t> size = {});

// Checks that `form` is a whole block-CRC form. Takes: the bytes (only read). Returns: one
// Check named "block_crc": ok, or failed with the code "block_crc" and the offset of the
// first block at fault, or failed with the code "truncated" and the offset of the last,
// partial block when the length is not a multiple of 34. Never fails.
SORVA_API Check check_block_crc(ByteView form);

}  // namespace sorva
