/*
 * Computes a table-driven 16-bit CRC and uses it to lay data out in blocks, each made of data
 * bytes followed by their CRC, high byte first. block_crc_encode writes that layout and needs room
 * for block_crc_size(n) bytes; file_crc_check tests the first block of a file against it.
 */
#include "tarvik/block_crc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "tarvik/errors.h"

static_assert(crcTable[0] == 0x0000 && crcTable[1] == 0x8005 && crcTable[2] == 0x800F &&
              crcTable[3] == 0x000A && crcTable[255] == 0x0202);

void crcInit() {}

uint16_t crcFast(const uint8_t* message, size_t nBytes) {
    crcInit();
    uint16_t remainder = INITIAL_REMAINDER;
    for (size_t i = 0; i < nBytes; ++i) {
        // The top byte of the remainder picks the table entry, so bits are taken high end first.
        uint8_t index = static_cast<uint8_t>(message[i] ^ (remainder >> (WIDTH - 8)));
        remainder = static_cast<uint16_t>(crcTable[index] ^ (remainder << 8));
    }
    return static_cast<uint16_t>(remainder ^ FINAL_XOR_VALUE);
}

bool file_crc_check(const std::string& in_file) {
    std::FILE* f = platform::open_file(in_file, "rb");
    if (f == nullptr) {
        throw tarvik_error(in_file + ": cannot open: " + platform::error_text(errno));
    }
    uint8_t block[BLOCK_CRC_BLOCK];
    size_t got = std::fread(block, 1, sizeof block, f);
    bool read_error = std::ferror(f) != 0;
    // fclose may change errno, so the value left by the read is kept before closing.
    int saved = errno;
    std::fclose(f);
    if (read_error) {
        throw tarvik_error(in_file + ": cannot read: " + platform::error_text(saved));
    }
    if (got < BLOCK_CRC_BLOCK) {
        throw tarvik_error(in_file + ": holds " + std::to_string(got) + " bytes, fewer than the " +
                           std::to_string(BLOCK_CRC_BLOCK) + " of one block-CRC block");
    }
    uint16_t stored =
        static_cast<uint16_t>(block[BLOCK_CRC_DATA] * 256 + block[BLOCK_CRC_DATA + 1]);
    return crcFast(block, BLOCK_CRC_DATA) == stored;
}

size_t block_crc_size(size_t n) {
    // Rounding up by the remainder, not by adding before the division, keeps a large n from
    // wrapping there.
    return (n / BLOCK_CRC_DATA + (n % BLOCK_CRC_DATA != 0 ? 1 : 0)) * BLOCK_CRC_BLOCK;
}

void block_crc_encode(const uint8_t* data, size_t n, uint8_t* out) {
    while (n > 0) {
        size_t take = n < BLOCK_CRC_DATA ? n : BLOCK_CRC_DATA;
        std::memcpy(out, data, take);
        // A short last piece is padded with 0xFF before the CRC is taken, so the CRC covers the
        // padding too.
        std::memset(out + take, 0xFF, BLOCK_CRC_DATA - take);
        uint16_t crc = crcFast(out, BLOCK_CRC_DATA);
        out[BLOCK_CRC_DATA] = static_cast<uint8_t>(crc >> 8);
        out[BLOCK_CRC_DATA + 1] = static_cast<uint8_t>(crc & 0xFF);
        data += take;
        n -= take;
        out += BLOCK_CRC_BLOCK;
    }
}
