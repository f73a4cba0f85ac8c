/* The checksums of the format: CRC-32 and FNV-1a of packages, CRC-16 of block-CRC
 * partitions. */
#include "zox_internal.h"

uint32_t zr_crc32(uint32_t crc, const uint8_t* bytes, size_t n) {
    uint32_t c = ~crc;
    size_t i;
    for (i = 0; i < n; ++i) c = zr_crc32_table[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

uint32_t zr_fnv1a(uint32_t hash, const uint8_t* bytes, size_t n) {
    size_t i;
    for (i = 0; i < n; ++i) hash = (hash ^ bytes[i]) * 16777619u;
    return hash;
}

uint16_t zr_crc16(const uint8_t* bytes, size_t n) {
    /* A 16-entry table, a nibble at a time: 32 bytes of flash instead of 512. */
    uint32_t c = 0xFFFFu;
    size_t i;
    for (i = 0; i < n; ++i) {
        c ^= (uint32_t)bytes[i] << 8;
        c = ((c << 4) & 0xFFFFu) ^ zr_crc16_table[(c >> 12) & 0xFu];
        c = ((c << 4) & 0xFFFFu) ^ zr_crc16_table[(c >> 12) & 0xFu];
    }
    return (uint16_t)c;
}

void zr_wipe(void* p, size_t n) {
    volatile uint8_t* v = (volatile uint8_t*)p;
    while (n-- > 0) *v++ = 0;
}
