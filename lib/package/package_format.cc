#include "lib/package/package_format.h"

#include <cstring>
#include <iterator>

void vela_ota_put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Each byte is widened before its shift: a plain uint8_t promotes to int, where a top byte of 0x80
// or more shifted by 24 would reach the sign bit.
uint32_t vela_ota_get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Used for the length before each QuickLZ block: 300 (0x12C) is stored as 00 00 01 2C.
void vela_ota_put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>((v >> 16) & 0xFF);
    p[2] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[3] = static_cast<uint8_t>(v & 0xFF);
}

uint32_t vela_ota_get_be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void vela_ota_copy_text(char* field, size_t field_size, const char* text) {
    std::memset(field, 0, field_size);
    // strnlen stops at field_size, so a 20-character name in a 16-byte field is cut to 16 with no
    // terminator.
    if (text != nullptr)
        std::memcpy(field, text, strnlen(text, field_size));
}

// The fields adjoin from byte 0 to 95, so `out` needs no clearing beforehand.
void vela_ota_hdr_encode(const vela_ota_zox_hdr& hdr, uint8_t out[VELA_OTA_HDR_SIZE]) {
    std::memcpy(out + VELA_OTA_OFF_MAGIC, hdr.magic, sizeof hdr.magic);
    vela_ota_put_le32(out + VELA_OTA_OFF_ALGO, hdr.algo);
    vela_ota_put_le32(out + VELA_OTA_OFF_TIMESTAMP, hdr.timestamp);
    std::memcpy(out + VELA_OTA_OFF_NAME, hdr.name, VELA_OTA_NAME_SIZE);
    std::memcpy(out + VELA_OTA_OFF_VERSION, hdr.version, VELA_OTA_VERSION_SIZE);
    std::memcpy(out + VELA_OTA_OFF_SN, hdr.sn, VELA_OTA_SN_SIZE);
    vela_ota_put_le32(out + VELA_OTA_OFF_CRC32, hdr.crc32);
    vela_ota_put_le32(out + VELA_OTA_OFF_HASH, hdr.hash);
    vela_ota_put_le32(out + VELA_OTA_OFF_SIZE_RAW, hdr.size_raw);
    vela_ota_put_le32(out + VELA_OTA_OFF_SIZE_PACKAGE, hdr.size_package);
    // Still zero when package_stream::finish encodes; it then takes the CRC of bytes 0-91 and
    // overwrites these four.
    vela_ota_put_le32(out + VELA_OTA_OFF_INFO_CRC32, hdr.info_crc32);
}

vela_ota_zox_hdr vela_ota_hdr_decode(const uint8_t in[VELA_OTA_HDR_SIZE]) {
    vela_ota_zox_hdr hdr;
    std::memcpy(hdr.magic, in + VELA_OTA_OFF_MAGIC, sizeof hdr.magic);
    hdr.algo = vela_ota_get_le32(in + VELA_OTA_OFF_ALGO);
    hdr.timestamp = vela_ota_get_le32(in + VELA_OTA_OFF_TIMESTAMP);
    std::memcpy(hdr.name, in + VELA_OTA_OFF_NAME, VELA_OTA_NAME_SIZE);
    std::memcpy(hdr.version, in + VELA_OTA_OFF_VERSION, VELA_OTA_VERSION_SIZE);
    std::memcpy(hdr.sn, in + VELA_OTA_OFF_SN, VELA_OTA_SN_SIZE);
    hdr.crc32 = vela_ota_get_le32(in + VELA_OTA_OFF_CRC32);
    hdr.hash = vela_ota_get_le32(in + VELA_OTA_OFF_HASH);
    hdr.size_raw = vela_ota_get_le32(in + VELA_OTA_OFF_SIZE_RAW);
    hdr.size_package = vela_ota_get_le32(in + VELA_OTA_OFF_SIZE_PACKAGE);
    hdr.info_crc32 = vela_ota_get_le32(in + VELA_OTA_OFF_INFO_CRC32);
    return hdr;
}

const char* vela_ota_compression_name(uint32_t algo) {
    const uint32_t code = (algo & VELA_OTA_CMPRS_STAT_MASK) >> 8;
    return code < std::size(VELA_OTA_CMPRS_NAMES) ? VELA_OTA_CMPRS_NAMES[code] : "unknown";
}

const char* vela_ota_cipher_name(uint32_t algo) {
    const uint32_t code = algo & VELA_OTA_CRYPT_STAT_MASK;
    if (code == VELA_OTA_CRYPT_ALGO_AES256)
        return VELA_OTA_NAME_AES_CBC;
    return code < std::size(VELA_OTA_CRYPT_NAMES) ? VELA_OTA_CRYPT_NAMES[code] : "unknown";
}
