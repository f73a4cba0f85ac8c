// The device reader on arbitrary bytes, fed in pieces the input itself chooses: it must
// never read or write outside its buffers (the sanitizers watch), never hand out a byte
// after a fault, and never call a package good unless its firmware has the header's size
// and hash. The block-CRC partition check gets the same bytes as a partition.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "zox_reader.h"

namespace {

const uint8_t kKey[33] = "0123456789abcdef0123456789abcdef";
const uint8_t kIv[17] = "fedcba9876543210";

struct Seen {
    uint32_t next = 0;  // the firmware offset the next piece must start at
    bool ended = false;
};

zr_sink sink_of(Seen& s) {
    zr_sink k{};
    k.user = &s;
    k.data = [](void* u, uint32_t offset, const uint8_t* bytes, size_t n) -> int {
        Seen& s = *static_cast<Seen*>(u);
        if (s.ended || offset != s.next || n == 0)
            std::abort();
        volatile uint8_t sink = bytes[n - 1];  // the bytes must be readable
        (void)sink;
        s.next += static_cast<uint32_t>(n);
        return 0;
    };
    k.end = [](void* u, const zr_result*) { static_cast<Seen*>(u)->ended = true; };
    return k;
}

void read_package(const uint8_t* data, size_t size, size_t piece) {
    static zr_reader r;
    Seen seen;
    zr_sink k = sink_of(seen);
    zr_begin(&r, &k, kKey, kIv);
    zr_status last = ZR_MORE;
    for (size_t at = 0; at < size;) {
        const size_t n = piece == 0 || piece > size - at ? size - at : piece;
        const zr_status st = zr_feed(&r, data + at, n);
        // A fault stays; success turns into a fault only when more bytes come.
        if (last != ZR_MORE && last != ZR_OK && st != last)
            std::abort();
        last = st;
        at += n;
    }
    zr_result res{};
    const zr_status st = zr_end(&r, &res);
    if (!seen.ended || res.status != st || res.firmware_size != seen.next)
        std::abort();
    if (st == ZR_OK) {
        const zr_header* h = zr_header_of(&r);
        if (h == nullptr || res.firmware_size != h->size_raw || res.firmware_hash != h->hash ||
            res.offset != size)
            std::abort();
    }
}

void check_partition(const uint8_t* data, size_t size, size_t piece) {
    if (size < ZR_PARTITION_HEADER_FORM)
        return;
    zr_partition p;
    Seen seen;
    zr_sink k = sink_of(seen);
    zr_status st = zr_partition_begin(&p, &k, static_cast<uint32_t>(size),
                                      data + size - ZR_PARTITION_HEADER_FORM);
    const size_t body = size - ZR_PARTITION_HEADER_FORM;
    for (size_t at = 0; st == ZR_MORE && at < body;) {
        const size_t n = piece == 0 || piece > body - at ? body - at : piece;
        st = zr_partition_feed(&p, data + at, n);
        at += n;
    }
    zr_result res{};
    st = zr_partition_end(&p, &res);
    if (st == ZR_OK && res.firmware_size != p.hdr.size_raw)
        std::abort();
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The last byte picks a piece size; the whole input is the package.
    const size_t piece = size == 0 ? 0 : data[size - 1] % 64;
    read_package(data, size, 0);
    read_package(data, size, piece + 1);
    check_partition(data, size, piece);
    // Again with crc32 and info_crc32 made to fit, so that mutations get past the header
    // into the records and blocks.
    if (size >= 96) {
        std::vector<uint8_t> fitted(data, data + size);
        put32(&fitted[76], zr_crc32(0, fitted.data() + 96, size - 96));
        put32(&fitted[92], zr_crc32(0, fitted.data(), 92));
        read_package(fitted.data(), size, piece + 1);
    }
    return 0;
}
