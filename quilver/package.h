// The package format and its builder.
//
// A package is a 96-byte header followed by the body: the firmware, optionally compressed
// in independent QuickLZ blocks of 4096 bytes, filled with 0xFF to a multiple of 16 and
// optionally encrypted with AES-256-CBC. The device's boot and update code reads these
// bytes, so every field has a fixed offset and is stored little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Algorithm word: cipher code in bits 0-3, compression code in bits 8-11. Other bits are
// not interpreted and travel unchanged into the header.
enum vela_ota_algo : uint32_t {
    VELA_OTA_CRYPT_ALGO_NONE = 0,
    VELA_OTA_CRYPT_ALGO_XOR = 1,
    VELA_OTA_CRYPT_ALGO_AES256 = 2,
    VELA_OTA_CMPRS_ALGO_GZIP = 0x100,
    VELA_OTA_CMPRS_ALGO_QUICKLZ = 0x200,
    VELA_OTA_CMPRS_ALGO_FASTLZ = 0x300,
    VELA_OTA_CRYPT_STAT_MASK = 0xF,
    VELA_OTA_CMPRS_STAT_MASK = 0xF00,
};
typedef vela_ota_algo vela_ota_algo_t;

// The package header as fields. In a file it is the 96 bytes that vela_ota_hdr_encode
// writes; the struct's own memory layout is never written out, so the host's byte order
// does not matter.
struct vela_ota_zox_hdr {
    uint8_t magic[4];      // "ZOX" and a zero byte
    uint32_t algo;         // the algorithm word
    uint32_t timestamp;    // firmware file's modification time, seconds since 1970 UTC
    char name[16];         // target partition; zero-filled, no terminator when full
    char version[24];      // firmware version; zero-filled, no terminator when full
    char sn[24];           // 23 digits "0" and a zero byte
    uint32_t crc32;        // CRC-32 of the body
    uint32_t hash;         // FNV-1a of the raw firmware
    uint32_t size_raw;     // firmware length
    uint32_t size_package; // body length, a multiple of 16
    uint32_t info_crc32;   // CRC-32 of header bytes 0-91
};
static_assert(sizeof(vela_ota_zox_hdr) == 96, "the header has no padding");

inline constexpr size_t VELA_OTA_HDR_SIZE = 96;
// Offset of `info_crc32`: the header CRC covers every byte before it.
inline constexpr size_t VELA_OTA_HDR_CRC_SPAN = 92;
// Firmware slice compressed into one QuickLZ block.
inline constexpr size_t VELA_OTA_QUICKLZ_SLICE = 4096;

// Writes `hdr` as its 96 file bytes, numbers little-endian. `out` must hold 96 bytes.
void vela_ota_hdr_encode(const vela_ota_zox_hdr& hdr, uint8_t out[VELA_OTA_HDR_SIZE]);

// Reads 96 file bytes into a header record. Checks nothing: callers compare magic and CRCs.
vela_ota_zox_hdr vela_ota_hdr_decode(const uint8_t in[VELA_OTA_HDR_SIZE]);

// Path of the firmware file the package is built from. The builder takes the package
// timestamp from this file's modification time; quilver's front end fills it from "-f".
extern std::string file;

// Builds a complete package in memory.
//
// Takes the algorithm word `algo`; the zero-terminated partition name `part` and version
// text `version` (at most 16 and 24 bytes of each are used); the `size` raw firmware bytes
// at `buffer`, which are only read and stay the caller's; for cipher code 2 the 16 bytes at
// `iv`, which are left holding the last ciphertext block, and the 32 key bytes at `key`
// (both ignored otherwise, and may then be null).
//
// Returns a new buffer of 96 + body length bytes, header then body, whose length is stored
// in `*package_size`; the caller owns it and releases it with std::free. Returns null, with
// `*package_size` unwritten and everything the build obtained released, when the
// compression code is neither 0 nor QuickLZ (nothing printed), when the cipher code is
// neither 0 nor 2 ("crypt_buffer null" printed after compressing and filling), when memory
// runs out (nothing printed, except "crypt_data null" and "crypt_buffer null" for the cipher
// output), or when the firmware or the body does not fit the header's 32-bit sizes.
//
// Keeps one program-wide scratch area for QuickLZ blocks between calls, so builds must not
// run at the same time.
uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size);
