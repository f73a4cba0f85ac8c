#include "quilver/package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/file_io.h"
#include "quilver/aes/tiny_aes.h"
#include "quilver/quick_lz/quicklz.h"
#include "quilver/vela_ota_utils.h"

std::string file;

namespace {

// Room one QuickLZ block may take for an n-byte slice: the compressor never writes more.
constexpr size_t qlz_room(size_t n) {
    if (n >= 512) return n + 9;
    size_t header = n < 216 ? 3 : 9;
    return header + std::max<size_t>(9, n + 4 * ((n + 30) / 31));
}

// One scratch area for the whole program, zero at start and never cleared: a block of 1 to
// 4 bytes is reported as 12 bytes but written shorter, and its record carries what this
// area held there. Keeping it program-wide keeps those bytes a function of the input alone.
uint8_t compress_data[qlz_room(VELA_OTA_QUICKLZ_SLICE)];

// CBC takes a signed 32-bit length; longer bodies go through in pieces, which chain
// through `iv` exactly as one call would.
constexpr size_t kCbcPiece = 0x7FFFFFF0;

void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t get_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void copy_text(char* field, size_t field_size, const char* text) {
    std::memset(field, 0, field_size);
    if (text != nullptr) std::memcpy(field, text, strnlen(text, field_size));
}

// The block loop: one record per 4096-byte slice, a big-endian length then the block.
uint8_t* quick_lz_compress(const uint8_t* buffer, size_t size, size_t* body_len) {
    const size_t full = size / VELA_OTA_QUICKLZ_SLICE;
    const size_t rest = size % VELA_OTA_QUICKLZ_SLICE;
    const size_t room =
        full * (4 + qlz_room(VELA_OTA_QUICKLZ_SLICE)) + (rest != 0 ? 4 + qlz_room(rest) : 0);

    auto* state = static_cast<qlz_state_compress*>(
        std::malloc(static_cast<size_t>(qlz_get_setting(1))));
    auto* body = static_cast<uint8_t*>(std::malloc(std::max<size_t>(room, 1)));
    if (state == nullptr || body == nullptr) {
        std::free(state);
        std::free(body);
        return nullptr;
    }

    size_t remain = size, in = 0, out = 0;
    while (remain > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min(remain, VELA_OTA_QUICKLZ_SLICE));
        const uint32_t len = qlz_compress(buffer + in, compress_data, n, state);
        in += n;
        remain -= n;
        body[out++] = static_cast<uint8_t>(len >> 24);
        body[out++] = static_cast<uint8_t>((len >> 16) & 0xFF);
        body[out++] = static_cast<uint8_t>((len >> 8) & 0xFF);
        body[out++] = static_cast<uint8_t>(len & 0xFF);
        std::memcpy(body + out, compress_data, len);
        out += len;
    }
    std::free(state);
    *body_len = out;
    return body;
}

uint8_t* ota_compress(vela_ota_algo_t algo, const uint8_t* buffer, size_t size, size_t* body_len) {
    switch (algo & VELA_OTA_CMPRS_STAT_MASK) {
        case VELA_OTA_CMPRS_ALGO_QUICKLZ:
            return quick_lz_compress(buffer, size, body_len);
        default:
            return nullptr;
    }
}

uint8_t* aes256_crypt(const uint8_t* body, size_t len, uint8_t* iv, const uint8_t* key) {
    auto* crypt_data = static_cast<uint8_t*>(std::malloc(std::max<size_t>(len, 1)));
    if (crypt_data == nullptr) {
        std::puts("crypt_data null");
        return nullptr;
    }
    tiny_aes_context ctx;
    tiny_aes_setkey_enc(&ctx, key, 256);
    for (size_t done = 0; done < len;) {
        const size_t piece = std::min(len - done, kCbcPiece);
        tiny_aes_crypt_cbc(&ctx, 1, static_cast<int32_t>(piece), iv, body + done, crypt_data + done);
        done += piece;
    }
    return crypt_data;
}

uint8_t* ota_crypt(vela_ota_algo_t algo, const uint8_t* body, size_t len, uint8_t* iv,
                   const uint8_t* key) {
    switch (algo & VELA_OTA_CRYPT_STAT_MASK) {
        case VELA_OTA_CRYPT_ALGO_AES256:
            return aes256_crypt(body, len, iv, key);
        default:
            return nullptr;
    }
}

}  // namespace

void vela_ota_hdr_encode(const vela_ota_zox_hdr& hdr, uint8_t out[VELA_OTA_HDR_SIZE]) {
    std::memcpy(out + 0, hdr.magic, 4);
    put_le32(out + 4, hdr.algo);
    put_le32(out + 8, hdr.timestamp);
    std::memcpy(out + 12, hdr.name, 16);
    std::memcpy(out + 28, hdr.version, 24);
    std::memcpy(out + 52, hdr.sn, 24);
    put_le32(out + 76, hdr.crc32);
    put_le32(out + 80, hdr.hash);
    put_le32(out + 84, hdr.size_raw);
    put_le32(out + 88, hdr.size_package);
    put_le32(out + 92, hdr.info_crc32);
}

vela_ota_zox_hdr vela_ota_hdr_decode(const uint8_t in[VELA_OTA_HDR_SIZE]) {
    vela_ota_zox_hdr hdr;
    std::memcpy(hdr.magic, in + 0, 4);
    hdr.algo = get_le32(in + 4);
    hdr.timestamp = get_le32(in + 8);
    std::memcpy(hdr.name, in + 12, 16);
    std::memcpy(hdr.version, in + 28, 24);
    std::memcpy(hdr.sn, in + 52, 24);
    hdr.crc32 = get_le32(in + 76);
    hdr.hash = get_le32(in + 80);
    hdr.size_raw = get_le32(in + 84);
    hdr.size_package = get_le32(in + 88);
    hdr.info_crc32 = get_le32(in + 92);
    return hdr;
}

uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size) {
    // The header's sizes are 32 bits: a larger firmware cannot be described.
    if (size > UINT32_MAX) return nullptr;

    vela_ota_zox_hdr hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, buffer, size);
    std::memcpy(hdr.magic, "ZOX", 4);
    hdr.size_raw = static_cast<uint32_t>(size);
    hdr.algo = algo;
    copy_text(hdr.name, sizeof hdr.name, part);
    copy_text(hdr.version, sizeof hdr.version, version);

    hdr.timestamp = static_cast<uint32_t>(std::time(nullptr));
    int64_t mtime = 0;
    if (platform::file_mtime(file, &mtime)) hdr.timestamp = static_cast<uint32_t>(mtime);

    uint8_t* body = nullptr;
    size_t len = 0;
    if ((algo & VELA_OTA_CMPRS_STAT_MASK) == 0) {
        body = static_cast<uint8_t*>(std::malloc(std::max<size_t>(size, 1)));
        if (body == nullptr) return nullptr;
        if (size > 0) std::memcpy(body, buffer, size);
        len = size;
    } else {
        body = ota_compress(algo, buffer, size, &len);
        if (body == nullptr) return nullptr;
    }

    if (len % 16 != 0) {
        const size_t filled = (len / 16 + 1) * 16;
        auto* grown = static_cast<uint8_t*>(std::realloc(body, filled));
        if (grown == nullptr) {
            std::free(body);
            return nullptr;
        }
        body = grown;
        std::memset(body + len, 0xFF, filled - len);
        len = filled;
    }

    if ((algo & VELA_OTA_CRYPT_STAT_MASK) != 0) {
        uint8_t* crypt_buffer = ota_crypt(algo, body, len, iv, key);
        std::free(body);
        if (crypt_buffer == nullptr) {
            std::puts("crypt_buffer null");
            return nullptr;
        }
        body = crypt_buffer;
    }

    if (len > UINT32_MAX) {
        std::free(body);
        return nullptr;
    }
    std::memcpy(hdr.sn, "00000000000000000000000", 24);
    hdr.size_package = static_cast<uint32_t>(len);
    hdr.crc32 = vela_ota_calc_crc32(0, body, len);

    uint8_t header[VELA_OTA_HDR_SIZE];
    vela_ota_hdr_encode(hdr, header);
    hdr.info_crc32 = vela_ota_calc_crc32(0, header, VELA_OTA_HDR_CRC_SPAN);
    put_le32(header + VELA_OTA_HDR_CRC_SPAN, hdr.info_crc32);

    auto* result = static_cast<uint8_t*>(std::malloc(VELA_OTA_HDR_SIZE + len));
    if (result == nullptr) {
        std::free(body);
        return nullptr;
    }
    std::memcpy(result, header, VELA_OTA_HDR_SIZE);
    if (len > 0) std::memcpy(result + VELA_OTA_HDR_SIZE, body, len);
    *package_size = VELA_OTA_HDR_SIZE + len;
    std::free(body);
    return result;
}
