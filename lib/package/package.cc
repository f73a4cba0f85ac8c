#include "lib/package/package.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "lib/package/package_stream.h"
#include "platform/file_io.h"

namespace {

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

// Takes the body and lets it go: only its length and CRC, which the stream keeps, count.
class DiscardSink : public package_sink {
  public:
    bool put(const uint8_t*, size_t) override { return true; }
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

std::optional<int64_t> read_source_date_epoch(std::string* ignored) {
    const char* text = std::getenv("SOURCE_DATE_EPOCH");
    std::optional<int64_t> value = parse_source_date_epoch(text);
    if (ignored != nullptr) {
        ignored->clear();
        if (!value && text != nullptr)
            *ignored = text;
    }
    return value;
}

int64_t package_time(std::optional<int64_t> mtime, int64_t now,
                     std::optional<int64_t> source_date_epoch, bool* clamped) {
    int64_t t = mtime.value_or(now);
    const bool clamp = source_date_epoch && *source_date_epoch < t;
    if (clamp)
        t = *source_date_epoch;
    if (clamped != nullptr)
        *clamped = clamp;
    return t;
}

uint32_t package_timestamp(std::optional<int64_t> mtime, int64_t now,
                           std::optional<int64_t> source_date_epoch) {
    return static_cast<uint32_t>(package_time(mtime, now, source_date_epoch));
}

int64_t package_time(const std::string& path, std::optional<int64_t> source_date_epoch,
                     bool* clamped) {
    int64_t mtime = 0;
    const bool known = platform::file_mtime(path, &mtime);
    return package_time(known ? std::optional<int64_t>(mtime) : std::nullopt,
                        static_cast<int64_t>(std::time(nullptr)), source_date_epoch, clamped);
}

uint32_t package_timestamp(const std::string& path, std::optional<int64_t> source_date_epoch) {
    return static_cast<uint32_t>(package_time(path, source_date_epoch));
}

uint8_t* package_zox(vela_ota_algo_t algo, const char* part, const char* version,
                     const uint8_t* buffer, uint8_t* iv, const uint8_t* key, size_t size,
                     size_t* package_size, uint32_t timestamp) {
    package_stream stream;
    if (!stream.begin(algo, part, version, size, iv, key, timestamp))
        return nullptr;
    // One buffer for the whole package, the header in front. Without compression the
    // firmware is copied once, to where the package keeps it, and filled and encrypted
    // there; records are at most 4 + B(4096) bytes per slice.
    const bool compressed = (algo & VELA_OTA_CMPRS_STAT_MASK) != 0;
    const size_t slices = size / VELA_OTA_QUICKLZ_SLICE + 1;
    const size_t room = compressed ? slices * PACKAGE_RECORD_ROOM + VELA_OTA_BODY_ALIGN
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

bool package_header(const uint8_t* firmware, size_t size, const char* part, const char* version,
                    uint32_t timestamp, uint8_t header[VELA_OTA_HDR_SIZE]) {
    package_stream stream;
    DiscardSink sink;
    if (!stream.begin(VELA_OTA_CRYPT_ALGO_NONE, part, version, size, nullptr, nullptr, timestamp))
        return false;
    // Without a cipher the stream only reads what it is fed.
    uint8_t* data = const_cast<uint8_t*>(firmware);
    uint8_t out[VELA_OTA_HDR_SIZE];
    if (!stream.feed(data, size, sink) || !stream.finish(sink, out))
        return false;
    std::memcpy(header, out, sizeof out);
    return true;
}
