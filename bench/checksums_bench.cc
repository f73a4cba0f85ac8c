// CRC-32 and FNV-1a of the package format and the CRC-16 of the block-CRC layout, with
// zlib's crc32 as the peer of the CRC-32 in the same run.
//
// Data: 1 MiB of pseudo-random bytes and the firmware images of the corpus (ZOX_CORPUS_DIR
// in the environment, else the build's default). The Google Benchmark part measures every
// kernel on its own; the summary at the end compares pairs interleaved in rounds (see
// bench/paired.h) and gives the median of the per-round speed ratios:
//   - vela_ota_calc_crc32 (the kernel chosen for this machine) against zlib's crc32, the
//     target being 3x on large buffers;
//   - every CRC-32 kernel, the portable one included, against zlib;
//   - block_crc_encode and crcFast against their portable kernels.
// Run: checksums_bench [--paired_only] [--paired_rounds=N] [Google Benchmark options]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "lib/block_crc/block_crc.h"
#include "lib/block_crc/block_crc_internal.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/checksum/vela_ota_utils_internal.h"

namespace {

struct Dataset {
    std::string name;
    std::vector<uint8_t> data;
};

// load_datasets fills this before anything reads it. Registered benchmarks hold raw pointers to
// the elements, so nothing may be removed while they can still run; the unique_ptr keeps each
// Dataset at its address when the vector grows. The random set is at the front and is there even
// without a corpus.
std::vector<std::unique_ptr<Dataset>> g_sets;

using crc32_fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

struct Crc32Kernel {
    const char* name;
    crc32_fn fn;
};

std::vector<Crc32Kernel> crc32_kernels() {
    std::vector<Crc32Kernel> k = {{"portable", vela_ota_detail::crc32_portable}};
#if ZOX_X86_KERNELS
    // A kernel may be called only on a CPU that has its instructions, since running them elsewhere
    // raises an illegal-instruction fault. The list therefore depends on the machine, with the
    // portable kernel as its first and possibly sole entry.
    if (platform::cpu_has_pclmul())
        k.push_back({"pclmul", vela_ota_detail::crc32_pclmul});
    if (platform::cpu_has_vpclmul512())
        k.push_back({"vpclmul512", vela_ota_detail::crc32_vpclmul512});
#endif
    return k;
}

const char* crc32_selected_name() {
    switch (vela_ota_detail::selected_crc32_kernel()) {
        case vela_ota_detail::crc32_kernel::pclmul:
            return "pclmul";
        case vela_ota_detail::crc32_kernel::vpclmul512:
            return "vpclmul512";
        default:
            return "portable";
    }
}

// Gives zlib's function the crc32_fn signature, so the same benchmark bodies can time it and our
// kernels.
uint32_t zlib_crc32(uint32_t crc, const uint8_t* buf, size_t len) {
    // zlib takes 32-bit lengths; the buffers here are far below that.
    return static_cast<uint32_t>(crc32(crc, buf, static_cast<uInt>(len)));
}

// Each iteration starts again from CRC 0 over the whole set. DoNotOptimize uses the result;
// otherwise the compiler could drop work that nothing reads.
void bm_crc32(benchmark::State& state, crc32_fn fn, const Dataset* d) {
    for (auto _ : state) benchmark::DoNotOptimize(fn(0, d->data.data(), d->data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d->data.size()));
}

void bm_crc32_small(benchmark::State& state, crc32_fn fn) {
    // Reads the first n bytes of the random set, where n is the registered Arg. It must not exceed
    // the set's 1 MiB; the largest one registered is 4096.
    const Dataset& d = *g_sets.front();
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(fn(0, d.data.data(), n));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(n));
}

void bm_hash(benchmark::State& state, const Dataset* d) {
    for (auto _ : state)
        benchmark::DoNotOptimize(
            vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, d->data.data(), d->data.size()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d->data.size()));
}

using encode_fn = void (*)(const uint8_t*, size_t, uint8_t*);
using crc16_fn = uint16_t (*)(const uint8_t*, size_t);

void bm_block_crc_encode(benchmark::State& state, encode_fn fn, const Dataset* d) {
    // Allocated once, outside the timed loop, so the figure covers encoding alone. The rate counts
    // input bytes, not the encoded size.
    std::vector<uint8_t> out(block_crc_size(d->data.size()));
    for (auto _ : state) {
        fn(d->data.data(), d->data.size(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d->data.size()));
}

// The CRC-16 of every 32-byte block of the data, as a reader of a block-CRC image checks it.
uint32_t crc16_blocks(crc16_fn fn, const Dataset& d) {
    // Adding up the results makes each CRC count towards the returned value, so no call can be
    // optimised away. Wrap-around does no harm, as the sum is never compared with anything.
    uint32_t sum = 0;
    // A tail shorter than a block is left out: 100 bytes give blocks at 0, 32 and 64, and the last
    // 4 bytes are not read. The random set has no tail, as 1,048,576 bytes make exactly 32,768
    // blocks.
    for (size_t at = 0; at + BLOCK_CRC_DATA <= d.data.size(); at += BLOCK_CRC_DATA)
        sum += fn(d.data.data() + at, BLOCK_CRC_DATA);
    return sum;
}

void bm_crc16_blocks(benchmark::State& state, crc16_fn fn, const Dataset* d) {
    for (auto _ : state) benchmark::DoNotOptimize(crc16_blocks(fn, *d));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(d->data.size()));
}

void load_datasets() {
    auto r = std::make_unique<Dataset>();
    r->name = "random_1MiB";
    r->data.resize(1 << 20);
    // The fixed seed gives the same bytes in every run, so results from different runs stay
    // comparable.
    uint32_t x = 12345;
    for (auto& b : r->data) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte because the low bits of a generator modulo 2^32 repeat after short
        // periods. The first step turns 12345 into 3554416254, whose top byte is 0xD3.
        b = static_cast<uint8_t>(x >> 24);
    }
    // Goes in ahead of the corpus files, because the code below takes g_sets.front() as the random
    // set.
    g_sets.push_back(std::move(r));
    for (const char* name : {"fw_small", "fw_large", "fw_cat"}) {
        auto d = std::make_unique<Dataset>();
        d->name = name;
        d->data = bench::corpus_file(std::string(name) + ".bin");
        // A missing image is no error: the note goes to stderr, away from the results on standard
        // output, and the set is simply not added.
        if (d->data.empty()) {
            std::fprintf(stderr, "skipping %s: the firmware corpus is missing\n", name);
            continue;
        }
        g_sets.push_back(std::move(d));
    }
}

void register_benchmarks() {
    for (const auto& d : g_sets) {
        // The arguments after the function are kept and passed to bm_crc32 when the benchmark
        // runs, long after this loop, which is why d.get() must point into g_sets and not at a
        // local.
        benchmark::RegisterBenchmark(("crc32/selected/" + d->name).c_str(), bm_crc32,
                                     vela_ota_calc_crc32, d.get());
        benchmark::RegisterBenchmark(("crc32/zlib/" + d->name).c_str(), bm_crc32, zlib_crc32,
                                     d.get());
    }
    // The corpus images are timed only with the selected CRC-32 and zlib; the single kernels,
    // FNV-1a and the block-CRC functions run on the random set alone.
    const Dataset* big = g_sets.front().get();
    for (const Crc32Kernel& k : crc32_kernels()) {
        benchmark::RegisterBenchmark((std::string("crc32/") + k.name + "/" + big->name).c_str(),
                                     bm_crc32, k.fn, big);
        // Each Arg becomes a run of its own, read through state.range(0), so every kernel gets
        // three short-buffer figures.
        benchmark::RegisterBenchmark((std::string("crc32/") + k.name).c_str(), bm_crc32_small, k.fn)
            ->Arg(92)
            ->Arg(256)
            ->Arg(4096);
    }
    benchmark::RegisterBenchmark("crc32/zlib", bm_crc32_small, zlib_crc32)
        ->Arg(92)
        ->Arg(256)
        ->Arg(4096);
    benchmark::RegisterBenchmark(("fnv1a/" + big->name).c_str(), bm_hash, big);
    benchmark::RegisterBenchmark(("block_crc_encode/selected/" + big->name).c_str(),
                                 bm_block_crc_encode, block_crc_encode, big);
    benchmark::RegisterBenchmark(("block_crc_encode/portable/" + big->name).c_str(),
                                 bm_block_crc_encode, block_crc_detail::encode_portable, big);
    benchmark::RegisterBenchmark(("crcFast_32B_blocks/selected/" + big->name).c_str(),
                                 bm_crc16_blocks, crcFast, big);
    benchmark::RegisterBenchmark(("crcFast_32B_blocks/portable/" + big->name).c_str(),
                                 bm_crc16_blocks, block_crc_detail::crc16_portable, big);
}

void paired_summary(const bench::PairedOptions& o) {
    bench::print_paired_heading(std::string("CRC-32, ours against zlib crc32 (selected kernel: ") +
                                    crc32_selected_name() + ")",
                                o);
    for (const auto& d : g_sets) {
        // The lambdas capture by reference and start from CRC 0 on the same bytes, so both sides
        // of a round do equal work.
        const auto ours = [&] {
            benchmark::DoNotOptimize(vela_ota_calc_crc32(0, d->data.data(), d->data.size()));
        };
        const auto peer = [&] {
            benchmark::DoNotOptimize(zlib_crc32(0, d->data.data(), d->data.size()));
        };
        // In this summary only these whole-set lines pass a target, 3.0; the kernel, short-buffer
        // and CRC-16 lines just report their ratio.
        bench::print_paired("vela_ota_calc_crc32 / zlib, " + d->name,
                            bench::run_paired(ours, peer, static_cast<double>(d->data.size()), o),
                            3.0);
    }
    const Dataset& big = *g_sets.front();
    // The last set that loaded: fw_cat when it is present, otherwise an earlier one. With no
    // corpus at all this is the random set again, and the loops over both measure it twice.
    const Dataset& fw = *g_sets.back();
    for (const Dataset* d : {&big, &fw}) {
        for (const Crc32Kernel& k : crc32_kernels()) {
            const auto ours = [&] {
                benchmark::DoNotOptimize(k.fn(0, d->data.data(), d->data.size()));
            };
            const auto peer = [&] {
                benchmark::DoNotOptimize(zlib_crc32(0, d->data.data(), d->data.size()));
            };
            bench::print_paired(
                std::string(k.name) + " kernel / zlib, " + d->name,
                bench::run_paired(ours, peer, static_cast<double>(d->data.size()), o));
        }
    }
    // On short buffers the fixed cost of a call weighs far more than on whole images, which the
    // ratios above would hide.
    for (size_t n : {size_t{92}, size_t{4096}}) {
        const auto ours = [&] {
            benchmark::DoNotOptimize(vela_ota_calc_crc32(0, big.data.data(), n));
        };
        const auto peer = [&] { benchmark::DoNotOptimize(zlib_crc32(0, big.data.data(), n)); };
        bench::print_paired("vela_ota_calc_crc32 / zlib, " + std::to_string(n) + " bytes",
                            bench::run_paired(ours, peer, static_cast<double>(n), o));
    }

    bench::print_paired_heading("CRC-16 of the block-CRC layout, ours against the portable kernel",
                                o);
    for (const Dataset* d : {&big, &fw}) {
        // Both sides write into this one buffer, allocated before the rounds, so neither pays for
        // memory the other does not.
        std::vector<uint8_t> out(block_crc_size(d->data.size()));
        const auto ours = [&] {
            block_crc_encode(d->data.data(), d->data.size(), out.data());
            benchmark::ClobberMemory();
        };
        const auto peer = [&] {
            block_crc_detail::encode_portable(d->data.data(), d->data.size(), out.data());
            benchmark::ClobberMemory();
        };
        bench::print_paired("block_crc_encode / portable, " + d->name,
                            bench::run_paired(ours, peer, static_cast<double>(d->data.size()), o));
        // Both sides go through crc16_blocks, so the loop and the indirect call cost the same and
        // the ratio reflects the CRC functions.
        const auto ours16 = [&] { benchmark::DoNotOptimize(crc16_blocks(crcFast, *d)); };
        const auto peer16 = [&] {
            benchmark::DoNotOptimize(crc16_blocks(block_crc_detail::crc16_portable, *d));
        };
        bench::print_paired(
            "crcFast per 32-byte block / portable, " + d->name,
            bench::run_paired(ours16, peer16, static_cast<double>(d->data.size()), o));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bench::PairedOptions paired = bench::take_paired_options(&argc, argv);
    // Has to come before register_benchmarks and the summary, as both call g_sets.front(), which
    // is undefined on an empty vector. It also runs with --paired_only, where the summary still
    // needs the data.
    load_datasets();
    if (!paired.only)
        register_benchmarks();
    return bench::run_then_summarise(&argc, argv, paired, [&] { paired_summary(paired); });
}
