#include "lib/package/package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/checksum/vela_ota_utils.h"
#include "lib/package/package_stream.h"
#include "lib/quicklz/quicklz.h"
#include "platform/file_io.h"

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

constexpr size_t kRecordRoom = VELA_OTA_RECORD_LENGTH_SIZE + qlz_room(VELA_OTA_QUICKLZ_SLICE);
// Records gather here before they go to the sink, a few hundred KiB at a time.
constexpr size_t kRecordsBuffer = 64 * kRecordRoom;

// One scratch area for the whole program, zero at start and never cleared: a block of 1 to
// 4 bytes is reported as 12 bytes but written shorter, and its record carries what this
// area held there. Keeping it program-wide keeps those bytes a function of the input alone.
uint8_t compress_data[qlz_room(VELA_OTA_QUICKLZ_SLICE)];

// CBC takes a signed 32-bit length; longer runs go through in pieces, which chain through
// `iv` exactly as one call would.
constexpr size_t kCbcPiece = 0x7FFFFFF0;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// A sink into one growing buffer that keeps `head` bytes free in front of the body for the
// header. Bytes that already lie where they go (a body made in place) are not copied.
class BufferSink : public package_sink {
  public:
    BufferSink(uint8_t* base, size_t capacity) : base_(base), capacity_(capacity) {}
    bool put(const uint8_t* data, size_t n) override {
        if (n > capacity_ - used_)
            return false;
        uint8_t* to = base_ + VELA_OTA_HDR_SIZE + used_;
        if (data != to)
            std::memmove(to, data, n);
        used_ += n;
        return true;
    }

  private:
    uint8_t* base_;
    size_t capacity_;
    size_t used_ = 0;
};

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

int64_t package_time(const std::string& path, bool* clamped) {
    int64_t t = static_cast<int64_t>(std::time(nullptr));
    int64_t mtime = 0;
    if (platform::file_mtime(path, &mtime))
        t = mtime;
    const bool clamp = source_date_epoch && *source_date_epoch < t;
    if (clamp)
        t = *source_date_epoch;
    if (clamped != nullptr)
        *clamped = clamp;
    return t;
}

uint32_t package_timestamp(const std::string& path) {
    return static_cast<uint32_t>(package_time(path));
}

package_stream::~package_stream() {
    std::free(state_);
    std::free(slice_);
    std::free(records_);
}

bool package_stream::begin(vela_ota_algo_t algo, const char* part, const char* version,
                           uint64_t size, uint8_t* iv, const uint8_t* key) {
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
        if (state_ == nullptr || slice_ == nullptr || records_ == nullptr)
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
    hdr_.timestamp = package_timestamp(file);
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
// compressor left it in the program's scratch area.
bool package_stream::compress_slice(const uint8_t* slice, size_t n, package_sink& sink) {
    if (kRecordsBuffer - records_len_ < kRecordRoom && !flush_records(sink))
        return false;
    const uint32_t len = qlz_compress(slice, compress_data, static_cast<uint32_t>(n),
                                      reinterpret_cast<qlz_state_compress*>(state_));
    vela_ota_put_be32(records_ + records_len_, len);
    std::memcpy(records_ + records_len_ + VELA_OTA_RECORD_LENGTH_SIZE, compress_data, len);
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

uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size) {
    package_stream stream;
    if (!stream.begin(algo, part, version, size, iv, key))
        return nullptr;
    // One buffer for the whole package, the header in front. Without compression the
    // firmware is copied once, to where the package keeps it, and filled and encrypted
    // there; records are at most 4 + B(4096) bytes per slice.
    const bool compressed = (algo & VELA_OTA_CMPRS_STAT_MASK) != 0;
    const size_t slices = size / VELA_OTA_QUICKLZ_SLICE + 1;
    const size_t room = compressed ? slices * kRecordRoom + VELA_OTA_BODY_ALIGN
                                   : static_cast<size_t>(vela_ota_filled_size(size));
    Buffer result(static_cast<uint8_t*>(std::malloc(VELA_OTA_HDR_SIZE + room)));
    if (!result)
        return nullptr;
    BufferSink sink(result.get(), room);
    uint8_t* body = result.get() + VELA_OTA_HDR_SIZE;
    if (!compressed && size > 0)
        std::memcpy(body, buffer, size);
    // With QuickLZ the firmware is only read.
    uint8_t* input = compressed ? const_cast<uint8_t*>(buffer) : body;
    if (!stream.feed(input, size, sink) || !stream.finish(sink, result.get()))
        return nullptr;
    *package_size = VELA_OTA_HDR_SIZE + static_cast<size_t>(stream.body_size());
    return result.release();
}
