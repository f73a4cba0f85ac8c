#include "lib/package/package_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/checksum/vela_ota_utils.h"
#include "platform/memory.h"

namespace {

// Room one QuickLZ block of a whole slice may take: the compressor never writes more.
constexpr size_t kBlockRoom = QLZ_COMPRESS_BOUND(VELA_OTA_QUICKLZ_SLICE);
// Records gather here before they go to the sink, a few hundred KiB at a time.
constexpr size_t kRecordsBuffer = 64 * PACKAGE_RECORD_ROOM;

// CBC takes a signed 32-bit length; longer runs go through in pieces, which chain through
// `iv` exactly as one call would.
constexpr size_t kCbcPiece = 0x7FFFFFF0;

}  // namespace

package_stream::~package_stream() {
    // The key schedule is the key itself, as good as.
    platform::wipe(&ctx_, sizeof ctx_);
    std::free(state_);
    std::free(slice_);
    std::free(records_);
    std::free(block_);
}

bool package_stream::begin(vela_ota_algo_t algo, const char* part, const char* version,
                           uint64_t size, uint8_t* iv, const uint8_t* key, uint32_t timestamp) {
    // The header's sizes are 32 bits: a larger firmware cannot be described.
    if (size > UINT32_MAX)
        return false;
    const uint32_t compression = algo & VELA_OTA_CMPRS_STAT_MASK;
    const uint32_t cipher = algo & VELA_OTA_CRYPT_STAT_MASK;
    if (compression != 0 && compression != VELA_OTA_CMPRS_ALGO_QUICKLZ)
        return false;
    algo_ = algo;
    size_ = size;
    compress_ = compression != 0;
    encrypt_ = cipher == VELA_OTA_CRYPT_ALGO_AES256;
    cipher_known_ = cipher == VELA_OTA_CRYPT_ALGO_NONE || encrypt_;
    if (compress_) {
        state_ = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(qlz_get_setting(1))));
        slice_ = static_cast<uint8_t*>(std::malloc(VELA_OTA_QUICKLZ_SLICE));
        records_ = static_cast<uint8_t*>(std::malloc(kRecordsBuffer));
        block_ = static_cast<uint8_t*>(std::calloc(1, kBlockRoom));
        if (state_ == nullptr || slice_ == nullptr || records_ == nullptr || block_ == nullptr)
            return false;
    }
    if (encrypt_) {
        tiny_aes_setkey_enc(&ctx_, key, 256);
        iv_ = iv;
    }
    std::memset(&hdr_, 0, sizeof hdr_);
    std::memcpy(hdr_.magic, VELA_OTA_MAGIC, sizeof hdr_.magic);
    hdr_.size_raw = static_cast<uint32_t>(size);
    hdr_.algo = algo;
    vela_ota_copy_text(hdr_.name, sizeof hdr_.name, part);
    vela_ota_copy_text(hdr_.version, sizeof hdr_.version, version);
    hdr_.timestamp = timestamp;
    hash_ = VELA_OTA_FNV_OFFSET_BASIS;
    return true;
}

// Body bytes, in order: encrypted where they lie when the cipher asks for it (a block that
// is not whole waits in carry_ for the bytes that complete it), taken into the body CRC and
// handed on.
bool package_stream::emit(uint8_t* data, size_t n, package_sink& sink) {
    body_ += n;
    if (!encrypt_) {
        crc_ = vela_ota_calc_crc32(crc_, data, n);
        return n == 0 || sink.put(data, n);
    }
    if (carry_len_ > 0) {
        size_t take = std::min(n, sizeof carry_ - carry_len_);
        std::memcpy(carry_ + carry_len_, data, take);
        carry_len_ += take;
        data += take;
        n -= take;
        if (carry_len_ < sizeof carry_)
            return true;
        tiny_aes_crypt_cbc(&ctx_, 1, sizeof carry_, iv_, carry_, carry_);
        crc_ = vela_ota_calc_crc32(crc_, carry_, sizeof carry_);
        carry_len_ = 0;
        if (!sink.put(carry_, sizeof carry_))
            return false;
    }
    size_t whole = n / 16 * 16;
    for (size_t done = 0; done < whole;) {
        const size_t piece = std::min(whole - done, kCbcPiece);
        // In place: CBC reads each block before it writes it.
        tiny_aes_crypt_cbc(&ctx_, 1, static_cast<int32_t>(piece), iv_, data + done, data + done);
        done += piece;
    }
    crc_ = vela_ota_calc_crc32(crc_, data, whole);
    if (whole > 0 && !sink.put(data, whole))
        return false;
    std::memcpy(carry_, data + whole, n - whole);
    carry_len_ = n - whole;
    return true;
}

// One record: the block's length, most significant byte first, then the block as the
// compressor left it in this build's scratch area.
bool package_stream::compress_slice(const uint8_t* slice, size_t n, package_sink& sink) {
    if (kRecordsBuffer - records_len_ < PACKAGE_RECORD_ROOM && !flush_records(sink))
        return false;
    const uint32_t len = qlz_compress(slice, block_, static_cast<uint32_t>(n),
                                      reinterpret_cast<qlz_state_compress*>(state_));
    vela_ota_put_be32(records_ + records_len_, len);
    std::memcpy(records_ + records_len_ + VELA_OTA_RECORD_LENGTH_SIZE, block_, len);
    records_len_ += VELA_OTA_RECORD_LENGTH_SIZE + len;
    return true;
}

bool package_stream::flush_records(package_sink& sink) {
    size_t n = records_len_;
    records_len_ = 0;
    return emit(records_, n, sink);
}

bool package_stream::feed(uint8_t* data, size_t n, package_sink& sink) {
    if (n > size_ - fed_)
        return false;
    fed_ += n;
    // The hash is of the raw firmware, before the cipher overwrites it.
    hash_ = vela_ota_calc_hash(hash_, data, n);
    if (!compress_)
        return emit(data, n, sink);
    while (n > 0) {
        if (slice_len_ == 0 && n >= VELA_OTA_QUICKLZ_SLICE) {
            if (!compress_slice(data, VELA_OTA_QUICKLZ_SLICE, sink))
                return false;
            data += VELA_OTA_QUICKLZ_SLICE;
            n -= VELA_OTA_QUICKLZ_SLICE;
            continue;
        }
        size_t take = std::min(n, VELA_OTA_QUICKLZ_SLICE - slice_len_);
        std::memcpy(slice_ + slice_len_, data, take);
        slice_len_ += take;
        data += take;
        n -= take;
        if (slice_len_ == VELA_OTA_QUICKLZ_SLICE) {
            slice_len_ = 0;
            if (!compress_slice(slice_, VELA_OTA_QUICKLZ_SLICE, sink))
                return false;
        }
    }
    return true;
}

bool package_stream::finish(package_sink& sink, uint8_t header[VELA_OTA_HDR_SIZE]) {
    if (fed_ != size_)
        return false;
    if (compress_) {
        if (slice_len_ > 0 && !compress_slice(slice_, slice_len_, sink))
            return false;
        slice_len_ = 0;
        if (!flush_records(sink))
            return false;
    }
    uint8_t filler[VELA_OTA_BODY_ALIGN];
    std::memset(filler, VELA_OTA_FILLER, sizeof filler);
    if (!emit(filler, static_cast<size_t>(vela_ota_filled_size(body_) - body_), sink))
        return false;
    if (!cipher_known_) {
        std::puts("crypt_buffer null");
        return false;
    }
    if (body_ > UINT32_MAX)
        return false;
    hdr_.hash = hash_;
    std::memcpy(hdr_.sn, VELA_OTA_SN, sizeof VELA_OTA_SN);
    hdr_.size_package = static_cast<uint32_t>(body_);
    hdr_.crc32 = crc_;
    vela_ota_hdr_encode(hdr_, header);
    hdr_.info_crc32 = vela_ota_calc_crc32(0, header, VELA_OTA_HDR_CRC_SPAN);
    vela_ota_put_le32(header + VELA_OTA_OFF_INFO_CRC32, hdr_.info_crc32);
    return true;
}
