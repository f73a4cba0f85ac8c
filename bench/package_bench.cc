// Whole-package cost of package_zox on the realistic firmware images, per algorithm word:
// what "-c quicklz" and "-s aes" add to a plain build.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "lib/package/package.h"

namespace {

void BM_package_zox(benchmark::State& state, const std::string& name, uint32_t algo) {
    const std::vector<uint8_t> fw = bench::corpus_file(name);
    if (fw.empty()) {
        state.SkipWithError(("missing corpus file " + name).c_str());
        return;
    }
    const uint8_t key[] = "0123456789abcdef0123456789abcdef";
    // Holds the size from the latest pass. The inputs are the same on every pass, so the counter
    // set after the loop needs only that one value.
    size_t package_size = 0;
    for (auto _ : state) {
        // Filled afresh on each pass, so every build starts from the same 16 bytes whatever the
        // call does to the array. The small copy is timed along with the build.
        uint8_t iv[16];
        std::memcpy(iv, "fedcba9876543210", 16);
        uint8_t* p = package_zox(static_cast<vela_ota_algo_t>(algo), "app", "1.0", fw.data(), iv,
                                 key, fw.size(), &package_size, 0);
        benchmark::DoNotOptimize(p);
        // The package comes back as a heap block that the caller owns. Freeing it inside the loop
        // keeps memory from growing with the iteration count, at the price of timing the free as
        // well.
        std::free(p);
    }
    // Throughput counts firmware bytes going in, not package bytes coming out, so the four
    // algorithm words can be compared even though quicklz changes the output size.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fw.size()));
    state.counters["package_bytes"] = static_cast<double>(package_size);
}

void register_all() {
    const struct {
        const char* label;
        // The words are bit flags that combine by OR: 0x200 | 0x002 gives the 0x202 of the last
        // entry.
        uint32_t algo;
    } words[] = {{"none", 0x000}, {"aes", 0x002}, {"quicklz", 0x200}, {"quicklz+aes", 0x202}};
    for (const char* name : {"fw_small.bin", "fw_large.bin", "fw_cat.bin"})
        for (const auto& w : words)
            benchmark::RegisterBenchmark(
                (std::string("package_zox/") + w.label + "/" + name).c_str(),
                [name, algo = w.algo](benchmark::State& s) { BM_package_zox(s, name, algo); })
                ->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
