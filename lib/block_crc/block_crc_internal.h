// The CRC-16 kernels behind crcFast and block_crc_encode, for tests and benchmarks.
//
// crcFast and block_crc_encode run the kernels chosen once per process (see
// platform/cpu_dispatch.h); every kernel gives the same bytes for every input. The CRC
// kernels take and return what crcFast does, the encoders what block_crc_encode does; none
// allocates or fails.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/cpu_dispatch.h"

namespace block_crc_detail {

// Writes a block's CRC after its data, most significant byte first.
inline void put_block_crc(uint8_t* at, uint16_t crc) {
    at[0] = static_cast<uint8_t>(crc >> 8);
    at[1] = static_cast<uint8_t>(crc & 0xFF);
}

// The CRC register after the `nBytes` bytes at `message`, continued from `remainder`, byte
// at a time through crcTable (no final XOR). The one byte step every kernel shares.
uint16_t crc16_continue(uint16_t remainder, const uint8_t* message, size_t nBytes);

// Byte at a time through crcTable; runs on every processor.
uint16_t crc16_portable(const uint8_t* message, size_t nBytes);
void encode_portable(const uint8_t* data, size_t n, uint8_t* out);

#if ZOX_X86_KERNELS
// 32 bytes per step by carry-less multiplication. Need platform::cpu_has_pclmul().
uint16_t crc16_pclmul(const uint8_t* message, size_t nBytes);
void encode_pclmul(const uint8_t* data, size_t n, uint8_t* out);
#endif

enum class crc16_kernel { portable, pclmul };

// The kernels this processor and environment call for, worked out afresh on every call
// (CPUID and ZOX_PORTABLE_KERNELS). Cannot fail.
crc16_kernel choose_crc16_kernel();

// The kernels crcFast and block_crc_encode use: choose_crc16_kernel() as it was on the first
// call in this process. Cannot fail.
crc16_kernel selected_crc16_kernel();

}  // namespace block_crc_detail
