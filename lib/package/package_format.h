// The package file format: the 96-byte header's fields, their offsets and the rules of the
// body, shared by everything that writes or reads a package (quilver's builder, tarvik's
// check of the packages it asks for, zoxtool's checkers).
//
// A package is the header followed by the body: the firmware, optionally compressed in
// independent QuickLZ blocks of 4096 bytes (each record a big-endian 4-byte length and one
// block), filled with 0xFF to a multiple of 16, optionally encrypted with AES-256-CBC.
// Every number in the header is little-endian. The device's boot and update code reads
// these bytes, so nothing here may change.
//
// Pure: no allocation, no state; nothing can fail.
#pragma once

#include <cstddef>
#include <cstdint>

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

// The names of the codes: the words quilver's -c and -s take, and readers show (a reader
// names AES by its mode, VELA_OTA_NAME_AES_CBC).
inline constexpr char VELA_OTA_NAME_NONE[] = "none";
inline constexpr char VELA_OTA_NAME_GZIP[] = "gzip";
inline constexpr char VELA_OTA_NAME_QUICKLZ[] = "quicklz";
inline constexpr char VELA_OTA_NAME_FASTLZ[] = "fastlz";
inline constexpr char VELA_OTA_NAME_XOR[] = "xor";
inline constexpr char VELA_OTA_NAME_AES[] = "aes";
inline constexpr char VELA_OTA_NAME_AES_CBC[] = "aes-256-cbc";
// In the order of their codes: a compression's code is its index shifted into bits 8-11, a
// cipher's code its index.
inline constexpr const char* VELA_OTA_CMPRS_NAMES[] = {VELA_OTA_NAME_NONE, VELA_OTA_NAME_GZIP,
                                                       VELA_OTA_NAME_QUICKLZ, VELA_OTA_NAME_FASTLZ};
inline constexpr const char* VELA_OTA_CRYPT_NAMES[] = {VELA_OTA_NAME_NONE, VELA_OTA_NAME_XOR,
                                                       VELA_OTA_NAME_AES};

// The name a reader shows for the compression code of `algo`: "none", "gzip", "quicklz",
// "fastlz" or "unknown". Pure.
const char* vela_ota_compression_name(uint32_t algo);
// The name a reader shows for the cipher code of `algo`: "none", "xor", "aes-256-cbc" or
// "unknown". Pure.
const char* vela_ota_cipher_name(uint32_t algo);

// The header's bytes.
inline constexpr size_t VELA_OTA_HDR_SIZE = 96;
// The magic at offset 0: "ZOX" and a zero byte.
inline constexpr uint8_t VELA_OTA_MAGIC[4] = {'Z', 'O', 'X', 0};
// The text of `sn`: 23 digits "0"; the field's 24th byte is zero.
inline constexpr char VELA_OTA_SN[] = "00000000000000000000000";

// Offset and length of each field in the file.
inline constexpr size_t VELA_OTA_OFF_MAGIC = 0;
inline constexpr size_t VELA_OTA_OFF_ALGO = 4;
inline constexpr size_t VELA_OTA_OFF_TIMESTAMP = 8;
inline constexpr size_t VELA_OTA_OFF_NAME = 12, VELA_OTA_NAME_SIZE = 16;
inline constexpr size_t VELA_OTA_OFF_VERSION = 28, VELA_OTA_VERSION_SIZE = 24;
inline constexpr size_t VELA_OTA_OFF_SN = 52, VELA_OTA_SN_SIZE = 24;
inline constexpr size_t VELA_OTA_OFF_CRC32 = 76;
inline constexpr size_t VELA_OTA_OFF_HASH = 80;
inline constexpr size_t VELA_OTA_OFF_SIZE_RAW = 84;
inline constexpr size_t VELA_OTA_OFF_SIZE_PACKAGE = 88;
inline constexpr size_t VELA_OTA_OFF_INFO_CRC32 = 92;
// The header CRC covers every byte before its own field.
inline constexpr size_t VELA_OTA_HDR_CRC_SPAN = VELA_OTA_OFF_INFO_CRC32;

// The body is filled with this byte to a multiple of VELA_OTA_BODY_ALIGN bytes (the AES
// block), after compression and before encryption.
inline constexpr uint8_t VELA_OTA_FILLER = 0xFF;
inline constexpr size_t VELA_OTA_BODY_ALIGN = 16;
// Firmware slice compressed into one QuickLZ block; a block record starts with the
// block's length in VELA_OTA_RECORD_LENGTH_SIZE bytes, most significant first.
inline constexpr size_t VELA_OTA_QUICKLZ_SLICE = 4096;
inline constexpr size_t VELA_OTA_RECORD_LENGTH_SIZE = 4;

// The AES-256-CBC key and IV of an encrypted body, in bytes. quilver takes both as text
// whose characters are the bytes.
inline constexpr size_t VELA_OTA_KEY_SIZE = 32;
inline constexpr size_t VELA_OTA_IV_SIZE = 16;

// `n` filled up to the next multiple of VELA_OTA_BODY_ALIGN (n itself when it is one).
constexpr uint64_t vela_ota_filled_size(uint64_t n) {
    return (n + VELA_OTA_BODY_ALIGN - 1) / VELA_OTA_BODY_ALIGN * VELA_OTA_BODY_ALIGN;
}

// The package header as fields. In a file it is the 96 bytes that vela_ota_hdr_encode
// writes; the struct's own memory layout is never written out, so the host's byte order
// does not matter.
struct vela_ota_zox_hdr {
    uint8_t magic[4];       // "ZOX" and a zero byte
    uint32_t algo;          // the algorithm word
    uint32_t timestamp;     // firmware file's modification time, seconds since 1970 UTC
    char name[16];          // target partition; zero-filled, no terminator when full
    char version[24];       // firmware version; zero-filled, no terminator when full
    char sn[24];            // 23 digits "0" and a zero byte
    uint32_t crc32;         // CRC-32 of the body
    uint32_t hash;          // FNV-1a of the raw firmware
    uint32_t size_raw;      // firmware length
    uint32_t size_package;  // body length, a multiple of 16
    uint32_t info_crc32;    // CRC-32 of header bytes 0-91
};
static_assert(sizeof(vela_ota_zox_hdr) == VELA_OTA_HDR_SIZE, "the header has no padding");

// Writes `hdr` as its 96 file bytes, numbers little-endian. `out` must hold 96 bytes.
void vela_ota_hdr_encode(const vela_ota_zox_hdr& hdr, uint8_t out[VELA_OTA_HDR_SIZE]);

// Reads 96 file bytes into a header record. Checks nothing: callers compare magic and CRCs.
vela_ota_zox_hdr vela_ota_hdr_decode(const uint8_t in[VELA_OTA_HDR_SIZE]);

// Fills a fixed-size text field as the builder does: the first `field_size` bytes of the
// zero-terminated `text` (none for null), zeros after them.
void vela_ota_copy_text(char* field, size_t field_size, const char* text);

// Little-endian and big-endian 32-bit numbers in a byte buffer.
void vela_ota_put_le32(uint8_t* p, uint32_t v);
uint32_t vela_ota_get_le32(const uint8_t* p);
void vela_ota_put_be32(uint8_t* p, uint32_t v);
uint32_t vela_ota_get_be32(const uint8_t* p);
