// CRC-32 and FNV-1a over 4 MiB, next to zlib's crc32 in the same run.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "quilver/vela_ota_utils.h"

namespace {

const std::vector<uint8_t>& data() {
    static const std::vector<uint8_t> d = [] {
        std::vector<uint8_t> v(4 << 20);
        uint32_t x = 12345;
        for (auto& b : v) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return v;
    }();
    return d;
}

void BM_vela_ota_calc_crc32(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) benchmark::DoNotOptimize(vela_ota_calc_crc32(0, d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_zlib_crc32(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(crc32(0L, d.data(), static_cast<uInt>(d.size())));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

// The plain byte-wise loop over crc32_table, for scale.
void BM_crc32_bytewise(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state) {
        uint32_t c = 0xFFFFFFFFu;
        for (uint8_t b : d) c = (c >> 8) ^ crc32_table[(c ^ b) & 0xFF];
        benchmark::DoNotOptimize(~c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

void BM_vela_ota_calc_hash(benchmark::State& state) {
    const auto& d = data();
    for (auto _ : state)
        benchmark::DoNotOptimize(vela_ota_calc_hash(0x811C9DC5u, d.data(), d.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.size()));
}

BENCHMARK(BM_vela_ota_calc_crc32);
BENCHMARK(BM_zlib_crc32);
BENCHMARK(BM_crc32_bytewise);
BENCHMARK(BM_vela_ota_calc_hash);

}  // namespace

BENCHMARK_MAIN();
