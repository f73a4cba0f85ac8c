// QuickLZ codec under arbitrary input. The first byte picks the mode:
//   even: the rest is a block for the bounds-checked reader, with a fixed-size destination.
//         A block it accepts must also be readable by the unguarded reader, giving the same
//         bytes (the block sits in a buffer of exactly its size, so any overrun shows).
//   odd:  the rest is compressed into exactly B(n) bytes and read back by both readers;
//         a second compression with the same, now used, state must give the same block, and
//         so must the other search (buckets where qlz_compress used chains).
// Any mismatch aborts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/quicklz/quicklz.h"
#include "lib/quicklz/quicklz_internal.h"

namespace {

constexpr size_t kCapacity = 8192;
constexpr size_t kMaxRoundTrip = 1 << 20;

void check(bool ok) {
    if (!ok)
        std::abort();
}

void read_block(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> block(data, data + size);
    std::vector<uint8_t> out(kCapacity);
    size_t n = 0, fault = 0;
    const qlz_status st =
        qlz_decompress_safe(block.data(), block.size(), out.data(), out.size(), &n, &fault);
    check(qlz_status_text(st) != nullptr);
    if (st != QLZ_OK) {
        check(fault <= size);
        return;
    }
    check(n <= kCapacity);
    check(qlz_size_compressed(block.data()) == size);
    check(qlz_size_decompressed(block.data()) == n);
    std::vector<uint8_t> again(n);
    qlz_state_decompress dstate;
    check(qlz_decompress(block.data(), again.data(), &dstate) == n);
    check(std::memcmp(again.data(), out.data(), n) == 0);
}

void round_trip(const uint8_t* data, size_t size) {
    static const auto state = std::make_unique<qlz_state_compress>();
    if (size > kMaxRoundTrip)
        size = kMaxRoundTrip;
    const uint32_t n = static_cast<uint32_t>(size);
    if (n == 0) {
        uint8_t dst[16] = {};
        check(qlz_compress(data, dst, 0, state.get()) == 0);
        return;
    }
    std::vector<uint8_t> block(qlz_compress_bound(n));
    const uint32_t len = qlz_compress(data, block.data(), n, state.get());
    check(len >= 12 && len <= block.size());
    block.resize(len);

    std::vector<uint8_t> second(qlz_compress_bound(n));
    check(qlz_compress(data, second.data(), n, state.get()) == len);
    // The minimum body of inputs of 1-4 bytes holds bytes the compressor never writes.
    const size_t written = n <= 4 ? 7 + n : len;
    check(std::memcmp(second.data(), block.data(), written) == 0);
    std::vector<uint8_t> buckets(qlz_compress_bound(n));
    check(qlz_detail::compress_with(qlz_detail::search::buckets, data, buckets.data(), n,
                                    state.get()) == len);
    check(std::memcmp(buckets.data(), block.data(), written) == 0);

    std::vector<uint8_t> out(n);
    size_t got = 0, fault = 0;
    check(qlz_decompress_safe(block.data(), block.size(), out.data(), out.size(), &got, &fault) ==
          QLZ_OK);
    check(got == n && std::memcmp(out.data(), data, n) == 0);

    std::vector<uint8_t> again(n);
    qlz_state_decompress dstate;
    check(qlz_decompress(block.data(), again.data(), &dstate) == n);
    check(std::memcmp(again.data(), data, n) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if ((data[0] & 1) == 0) {
        read_block(data + 1, size - 1);
    } else {
        round_trip(data + 1, size - 1);
    }
    return 0;
}
