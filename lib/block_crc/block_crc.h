// CRC-16 of the block-CRC layout, and the layout itself.
//
// Block-CRC partitions keep their data in 34-byte blocks: 32 data bytes followed by the
// CRC-16 of those 32 bytes, most significant byte first. The CRC is the non-reflected
// 16-bit CRC with polynomial 0x8005 and initial remainder 0xFFFF (CRC-16/CMS); over the
// ASCII digits "123456789" it gives 0xAEE7.
//
// Everything here except file_crc_check is pure: no allocation, no mutable global state
// beyond the choice of kernel, the table is constant data computed at compile time. crcFast
// and block_crc_encode run the fastest kernel the processor has, chosen on the first call
// (carry-less multiplication where present; ZOX_PORTABLE_KERNELS=1 forces the table), and
// every kernel gives the same bytes; see block_crc_internal.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr int WIDTH = 16;
constexpr uint16_t POLYNOMIAL = 0x8005;
constexpr uint16_t INITIAL_REMAINDER = 0xFFFF;
constexpr uint16_t FINAL_XOR_VALUE = 0;
constexpr uint16_t TOPBIT = 1u << (WIDTH - 1);

namespace block_crc_detail {

// Entry i: i shifted into the top byte, then eight steps of "shift left, XOR the polynomial
// when the bit shifted out was set", kept to 16 bits.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned dividend = 0; dividend < 256; ++dividend) {
        uint16_t remainder = static_cast<uint16_t>(dividend << (WIDTH - 8));
        for (int bit = 0; bit < 8; ++bit) {
            if (remainder & TOPBIT) {
                remainder = static_cast<uint16_t>((remainder << 1) ^ POLYNOMIAL);
            } else {
                remainder = static_cast<uint16_t>(remainder << 1);
            }
        }
        table[dividend] = remainder;
    }
    return table;
}

}  // namespace block_crc_detail

// The byte-wise lookup table of the CRC, indexed by a byte value.
inline constexpr std::array<uint16_t, 256> crcTable = block_crc_detail::make_crc_table();

// Prepares crcTable. The table is built at compile time, so this does nothing; it stays so
// callers written against a run-time table keep working. Cannot fail.
void crcInit();

// Returns the CRC-16 of the first `nBytes` bytes of `message`, starting from
// INITIAL_REMAINDER and XORed with FINAL_XOR_VALUE at the end. `message` is only read and
// may be null when `nBytes` is 0 (the result is then 0xFFFF). Cannot fail.
uint16_t crcFast(const uint8_t* message, size_t nBytes);

// Returns true when the file `in_file` (UTF-8 path) already starts in block-CRC layout:
// its bytes 32 and 33, read as a big-endian number, equal the CRC of its bytes 0 to 31.
// Only the first block is tested. Throws lib_error (lib_fault::unreadable) naming the file when it
// cannot be opened or read, or holds fewer than 34 bytes. The file is closed before returning.
bool file_crc_check(const std::string& in_file);

// Data bytes and flash bytes of one block.
constexpr size_t BLOCK_CRC_DATA = 32, BLOCK_CRC_BLOCK = 34;

// The one test of "already in block-CRC form" that tarvik, its dry run and the library's
// image builder make: true when the `n` bytes at `data` hold at least one block and bytes
// 32-33 are the big-endian CRC-16 of bytes 0-31. False for fewer than 34 bytes. Cannot fail.
bool starts_in_block_crc_form(const uint8_t* data, size_t n);

// Returns the size of the block-CRC form of `n` data bytes: ceil(n / 32) * 34, 0 for 0.
// Exact for every n up to 2^64 / 34 * 32 (about 5.4e17, beyond any file); above that it
// saturates at UINT64_MAX, which no buffer or partition can hold. Cannot fail.
constexpr uint64_t block_crc_size(uint64_t n) {
    const uint64_t blocks = n / BLOCK_CRC_DATA + (n % BLOCK_CRC_DATA != 0 ? 1 : 0);
    return blocks > UINT64_MAX / BLOCK_CRC_BLOCK ? UINT64_MAX : blocks * BLOCK_CRC_BLOCK;
}

// Returns where data byte `data_offset` of a block-CRC form lies in that form: its block's
// start plus its place in the block, data_offset / 32 * 34 + data_offset % 32. Exact for
// every offset whose form fits in 64 bits. Cannot fail.
constexpr uint64_t block_crc_offset(uint64_t data_offset) {
    return data_offset / BLOCK_CRC_DATA * BLOCK_CRC_BLOCK + data_offset % BLOCK_CRC_DATA;
}

// Writes the block-CRC form of the `n` bytes at `data` to `out`, which the caller provides
// with room for block_crc_size(n) bytes (it must not overlap `data`). A last block shorter
// than 32 bytes is filled with 0xFF to 32 bytes before its CRC is taken, so every block is
// whole. `data` may be null when `n` is 0, and nothing is written then. Cannot fail.
void block_crc_encode(const uint8_t* data, size_t n, uint8_t* out);
