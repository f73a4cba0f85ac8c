#include "lib/block_crc/block_crc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/block_crc/block_crc_internal.h"
#include "lib/error/error.h"
#include "platform/file_io.h"

// Stops the build if the generated table changes. Entry 3 follows from entries 1 and 2, as the
// table is linear under XOR: 0x8005 ^ 0x800F = 0x000A.
static_assert(crcTable[0] == 0x0000 && crcTable[1] == 0x8005 && crcTable[2] == 0x800F &&
              crcTable[3] == 0x000A && crcTable[255] == 0x0202);

namespace {

struct crc16_functions {
    uint16_t (*crc)(const uint8_t*, size_t);
    void (*encode)(const uint8_t*, size_t, uint8_t*);
};

crc16_functions kernel_functions(block_crc_detail::crc16_kernel kernel) {
#if ZOX_X86_KERNELS
    if (kernel == block_crc_detail::crc16_kernel::pclmul)
        return {block_crc_detail::crc16_pclmul, block_crc_detail::encode_pclmul};
#endif
    (void)kernel;
    return {block_crc_detail::crc16_portable, block_crc_detail::encode_portable};
}

// Made once, on first use, and never changed afterwards.
const crc16_functions& selected_functions() {
    static const crc16_functions fns = kernel_functions(block_crc_detail::selected_crc16_kernel());
    return fns;
}

}  // namespace

namespace block_crc_detail {

uint16_t crc16_continue(uint16_t remainder, const uint8_t* message, size_t nBytes) {
    for (size_t i = 0; i < nBytes; ++i) {
        // The register's top byte and the message byte together pick the entry: from 0xFFFF, a
        // first byte of 0x31 gives 0x31 ^ 0xFF = 0xCE. The 16-bit cast below then drops that top
        // byte, whose effect the entry carries.
        uint8_t index = static_cast<uint8_t>(message[i] ^ (remainder >> (WIDTH - 8)));
        remainder = static_cast<uint16_t>(crcTable[index] ^ (remainder << 8));
    }
    return remainder;
}

uint16_t crc16_portable(const uint8_t* message, size_t nBytes) {
    return static_cast<uint16_t>(crc16_continue(INITIAL_REMAINDER, message, nBytes) ^
                                 FINAL_XOR_VALUE);
}

void encode_portable(const uint8_t* data, size_t n, uint8_t* out) {
    while (n > 0) {
        size_t take = n < BLOCK_CRC_DATA ? n : BLOCK_CRC_DATA;
        std::memcpy(out, data, take);
        std::memset(out + take, 0xFF, BLOCK_CRC_DATA - take);
        // The CRC is taken over out, not data, so that it covers the filling: for n = 33 the
        // second block holds 1 data byte and 31 of 0xFF.
        put_block_crc(out + BLOCK_CRC_DATA, crc16_portable(out, BLOCK_CRC_DATA));
        data += take;
        n -= take;
        out += BLOCK_CRC_BLOCK;
    }
}

crc16_kernel choose_crc16_kernel() {
    if (platform::portable_kernels_forced())
        return crc16_kernel::portable;
#if ZOX_X86_KERNELS
    if (platform::cpu_has_pclmul())
        return crc16_kernel::pclmul;
#endif
    return crc16_kernel::portable;
}

crc16_kernel selected_crc16_kernel() {
    static const crc16_kernel kernel = choose_crc16_kernel();
    return kernel;
}

}  // namespace block_crc_detail

void crcInit() {}

uint16_t crcFast(const uint8_t* message, size_t nBytes) {
    crcInit();
    return selected_functions().crc(message, nBytes);
}

bool file_crc_check(const std::string& in_file) {
    std::FILE* f = platform::open_file(in_file, "rb");
    if (f == nullptr) {
        throw lib_error(lib_fault::unreadable,
                        in_file + ": cannot open: " + platform::error_text(errno));
    }
    uint8_t block[BLOCK_CRC_BLOCK];
    size_t got = std::fread(block, 1, sizeof block, f);
    bool read_error = std::ferror(f) != 0;
    int saved = errno;
    std::fclose(f);
    if (read_error) {
        throw lib_error(lib_fault::unreadable,
                        in_file + ": cannot read: " + platform::error_text(saved));
    }
    if (got < BLOCK_CRC_BLOCK) {
        throw lib_error(lib_fault::unreadable,
                        in_file + ": holds " + std::to_string(got) + " bytes, fewer than the " +
                            std::to_string(BLOCK_CRC_BLOCK) + " of one block-CRC block");
    }
    return starts_in_block_crc_form(block, got);
}

bool starts_in_block_crc_form(const uint8_t* data, size_t n) {
    if (n < BLOCK_CRC_BLOCK)
        return false;
    const uint16_t stored =
        static_cast<uint16_t>(data[BLOCK_CRC_DATA] * 256 + data[BLOCK_CRC_DATA + 1]);
    return crcFast(data, BLOCK_CRC_DATA) == stored;
}

void block_crc_encode(const uint8_t* data, size_t n, uint8_t* out) {
    selected_functions().encode(data, n, out);
}
