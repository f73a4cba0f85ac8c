#include "quilver/package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "platform/file_io.h"
#include "quilver/aes/tiny_aes.h"
#include "quilver/package_build.h"
#include "quilver/quick_lz/quicklz.h"
#include "quilver/vela_ota_utils.h"

std::string file;
std::optional<int64_t> source_date_epoch;

namespace {

// Room one QuickLZ block may take for an n-byte slice: the compressor never writes more.
constexpr size_t qlz_room(size_t n) {
    if (n >= 512)
        return n + 9;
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

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

Buffer allocate(size_t n) {
    return Buffer(static_cast<uint8_t*>(std::malloc(std::max<size_t>(n, 1))));
}

// The block loop: one record per 4096-byte slice, a big-endian length then the block. The
// records start `head_room` bytes into the buffer, which has room for the worst case of
// every record and for the filler after them.
Buffer quick_lz_compress(const uint8_t* buffer, size_t size, size_t head_room, size_t* body_len) {
    const size_t full = size / VELA_OTA_QUICKLZ_SLICE;
    const size_t rest = size % VELA_OTA_QUICKLZ_SLICE;
    const size_t room =
        full * (VELA_OTA_RECORD_LENGTH_SIZE + qlz_room(VELA_OTA_QUICKLZ_SLICE)) +
        (rest != 0 ? VELA_OTA_RECORD_LENGTH_SIZE + qlz_room(rest) : 0) + VELA_OTA_BODY_ALIGN;

    Buffer state = allocate(static_cast<size_t>(qlz_get_setting(1)));
    Buffer body = allocate(head_room + room);
    if (!state || !body)
        return nullptr;
    auto* st = reinterpret_cast<qlz_state_compress*>(state.get());
    uint8_t* out_base = body.get() + head_room;
    size_t remain = size, in = 0, out = 0;
    while (remain > 0) {
        const uint32_t n = static_cast<uint32_t>(std::min(remain, VELA_OTA_QUICKLZ_SLICE));
        const uint32_t len = qlz_compress(buffer + in, compress_data, n, st);
        in += n;
        remain -= n;
        vela_ota_put_be32(out_base + out, len);
        out += VELA_OTA_RECORD_LENGTH_SIZE;
        std::memcpy(out_base + out, compress_data, len);
        out += len;
    }
    *body_len = out;
    return body;
}

void aes256_crypt(uint8_t* body, size_t len, uint8_t* iv, const uint8_t* key) {
    tiny_aes_context ctx;
    tiny_aes_setkey_enc(&ctx, key, 256);
    for (size_t done = 0; done < len;) {
        const size_t piece = std::min(len - done, kCbcPiece);
        // In place: CBC reads each block before it writes it.
        tiny_aes_crypt_cbc(&ctx, 1, static_cast<int32_t>(piece), iv, body + done, body + done);
        done += piece;
    }
}

// The cipher stage, in place over the filled body. False for a cipher code it does not
// know.
bool ota_crypt(vela_ota_algo_t algo, uint8_t* body, size_t len, uint8_t* iv, const uint8_t* key) {
    switch (algo & VELA_OTA_CRYPT_STAT_MASK) {
        case VELA_OTA_CRYPT_ALGO_AES256:
            aes256_crypt(body, len, iv, key);
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<int64_t> parse_source_date_epoch(const char* text) {
    if (text == nullptr || *text == '\0')
        return std::nullopt;
    int64_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || value > (INT64_MAX - (*p - '0')) / 10)
            return std::nullopt;
        value = value * 10 + (*p - '0');
    }
    return value;
}

uint32_t package_timestamp(const std::string& path) {
    int64_t t = static_cast<int64_t>(std::time(nullptr));
    int64_t mtime = 0;
    if (platform::file_mtime(path, &mtime))
        t = mtime;
    if (source_date_epoch && *source_date_epoch < t)
        t = *source_date_epoch;
    return static_cast<uint32_t>(t);
}

bool package_build(vela_ota_algo_t algo, const char* part, const char* version,
                   const uint8_t* firmware, size_t size, uint8_t* plain_body,
                   size_t plain_capacity, uint8_t* iv, const uint8_t* key, package_parts* out) {
    // The header's sizes are 32 bits: a larger firmware cannot be described.
    if (size > UINT32_MAX)
        return false;

    vela_ota_zox_hdr hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.hash = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, firmware, size);
    std::memcpy(hdr.magic, VELA_OTA_MAGIC, sizeof hdr.magic);
    hdr.size_raw = static_cast<uint32_t>(size);
    hdr.algo = algo;
    vela_ota_copy_text(hdr.name, sizeof hdr.name, part);
    vela_ota_copy_text(hdr.version, sizeof hdr.version, version);
    hdr.timestamp = package_timestamp(file);

    // Without compression the body is the firmware itself, filled and encrypted where it
    // lies; QuickLZ writes its records into a body of its own.
    Buffer compressed;
    uint8_t* body = plain_body;
    size_t len = size;
    if ((algo & VELA_OTA_CMPRS_STAT_MASK) != 0) {
        if ((algo & VELA_OTA_CMPRS_STAT_MASK) != VELA_OTA_CMPRS_ALGO_QUICKLZ)
            return false;
        compressed = quick_lz_compress(firmware, size, VELA_OTA_HDR_SIZE, &len);
        if (!compressed)
            return false;
        body = compressed.get() + VELA_OTA_HDR_SIZE;
    } else if (plain_body == nullptr || plain_capacity < vela_ota_filled_size(size)) {
        return false;
    }

    const size_t filled = static_cast<size_t>(vela_ota_filled_size(len));
    std::memset(body + len, VELA_OTA_FILLER, filled - len);
    len = filled;

    if ((algo & VELA_OTA_CRYPT_STAT_MASK) != 0 && !ota_crypt(algo, body, len, iv, key)) {
        std::puts("crypt_buffer null");
        return false;
    }
    if (len > UINT32_MAX)
        return false;
    std::memcpy(hdr.sn, VELA_OTA_SN, sizeof VELA_OTA_SN);
    hdr.size_package = static_cast<uint32_t>(len);
    hdr.crc32 = vela_ota_calc_crc32(0, body, len);

    vela_ota_hdr_encode(hdr, out->header);
    hdr.info_crc32 = vela_ota_calc_crc32(0, out->header, VELA_OTA_HDR_CRC_SPAN);
    vela_ota_put_le32(out->header + VELA_OTA_OFF_INFO_CRC32, hdr.info_crc32);
    out->body = body;
    out->body_size = len;
    out->storage = compressed.release();
    return true;
}

void package_parts_release(package_parts* parts) {
    std::free(parts->storage);
    parts->storage = nullptr;
    parts->body = nullptr;
}

uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size) {
    if (size > UINT32_MAX)
        return nullptr;
    package_parts parts;
    Buffer result;
    if ((algo & VELA_OTA_CMPRS_STAT_MASK) == 0) {
        // The firmware is copied once, to where the package keeps it; filler and cipher
        // work on it there.
        const size_t room = static_cast<size_t>(vela_ota_filled_size(size));
        result = allocate(VELA_OTA_HDR_SIZE + room);
        if (!result)
            return nullptr;
        uint8_t* body = result.get() + VELA_OTA_HDR_SIZE;
        if (size > 0)
            std::memcpy(body, buffer, size);
        if (!package_build(algo, part, version, buffer, size, body, room, iv, key, &parts))
            return nullptr;
    } else {
        // The records were written behind room for the header.
        if (!package_build(algo, part, version, buffer, size, nullptr, 0, iv, key, &parts))
            return nullptr;
        result.reset(parts.storage);
        parts.storage = nullptr;
    }
    std::memcpy(result.get(), parts.header, VELA_OTA_HDR_SIZE);
    *package_size = VELA_OTA_HDR_SIZE + parts.body_size;
    return result.release();
}
