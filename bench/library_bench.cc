// The library in process, against what it replaces and against itself:
//
//   BM_BuildImage_vs_cp   build_image of tarvik's benchmark configuration (a 60 KiB boot
//                         loader in a plain partition, fw_large.bin as the block-CRC
//                         application, a 2 MiB flash; bench/tarvik_bench.cc) loaded and
//                         assembled in memory, against `cp` of the finished flash image.
//                         Counters: ratio (build_image / cp), target, build_ms, cp_ms.
//   BM_PackageThreads     32 packages of fw_large.bin built one after the other in one
//                         thread, against the same 32 built in eight threads at once, four
//                         each. Counters: speedup (throughput of eight threads / one),
//                         target, machine (the same for a kernel that stays in its core's
//                         cache: what eight threads can gain here and now).
//
// Both are medians of per-round ratios over paired rounds (bench/bench_support).
// ZOX_BENCH_ROUNDS sets the rounds. Skip, saying why, when the corpus is missing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "sorva/sorva.h"

namespace {

template <typename F>
bench::ChildRun timed(F f) {
    bench::ChildRun r;
    const auto t0 = std::chrono::steady_clock::now();
    r.ok = f();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r;
}

void BM_BuildImage_vs_cp(benchmark::State& state) {
    bench::WorkDir dir;
    if (!bench::write_image_config(dir)) {
        state.SkipWithError("the firmware corpus is missing");
        return;
    }
    auto build = [&] {
        const sorva::Configuration c = sorva::load_configuration(dir / "config.json", true);
        std::vector<sorva::Image> images = sorva::build_image(c);
        benchmark::DoNotOptimize(images.data());
        return images.size() == 2 && images[0].bytes.size() == (2u << 20);
    };
    for (auto _ : state) {
        {
            const sorva::Configuration c = sorva::load_configuration(dir / "config.json", true);
            const std::vector<sorva::Image> images = sorva::build_image(c);
            bench::write_file(dir / "all_2.1.1.bin", images.at(0).bytes);
        }
        bench::Comparison c = bench::compare(
            bench::rounds(), [&] { return timed(build); },
            [&] {
                return bench::run_program({"/bin/cp", "all_2.1.1.bin", "copy.bin"}, dir.path());
            });
        if (!c.ok) {
            state.SkipWithError(c.error.c_str());
            return;
        }
        state.counters["ratio"] = c.ratio;
        state.counters["target"] = 1.6;
        state.counters["build_ms"] = c.ours_ms;
        state.counters["cp_ms"] = c.peer_ms;
    }
}
BENCHMARK(BM_BuildImage_vs_cp)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr int kThreads = 8;
// Each thread builds several packages, so that what is timed is the steady throughput of
// the library and not the start of eight threads and their first page faults.
constexpr int kJobsPerThread = 4;

// Throughput of `job` run kThreads * kJobsPerThread times in eight threads at once, against
// the same number of runs one after the other in one thread.
bench::Comparison thread_scaling(const std::function<bool()>& job) {
    auto sequential = [&] {
        bool ok = true;
        for (int i = 0; i < kThreads * kJobsPerThread; ++i) ok = job() && ok;
        return ok;
    };
    auto threaded = [&] {
        std::vector<char> ok(kThreads, 0);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&, i] {
                bool all = true;
                for (int k = 0; k < kJobsPerThread; ++k) all = job() && all;
                ok[i] = all;
            });
        for (std::thread& t : threads) t.join();
        return std::all_of(ok.begin(), ok.end(), [](char b) { return b != 0; });
    };
    return bench::compare(
        bench::rounds(), [&] { return timed(sequential); }, [&] { return timed(threaded); });
}

void BM_PackageThreads(benchmark::State& state, sorva::Compression compression,
                       sorva::Cipher cipher) {
    const std::vector<uint8_t> fw = bench::corpus_file("fw_large.bin");
    if (fw.empty()) {
        state.SkipWithError("the firmware corpus is missing");
        return;
    }
    const sorva::PackageOptions o{
        "app",     "2.1.1", compression, cipher, sorva::Bytes(32, 0x4B), sorva::Bytes(16, 0x49),
        1700000000};
    auto build = [&] {
        const sorva::Bytes p = sorva::build_package(fw, o);
        benchmark::DoNotOptimize(p.data());
        return p.size() > 96;
    };
    // What eight threads can gain on this machine at this moment: a kernel that touches
    // nothing outside its core's first-level cache (FNV-1a over 16 KiB, again and again).
    // A loaded or oversubscribed machine holds this figure down as much as the library's.
    const std::vector<uint8_t> piece(fw.begin(), fw.begin() + 16384);
    auto kernel = [&] {
        uint32_t h = 0;
        for (int i = 0; i < 64; ++i) h ^= sorva::fnv1a(piece);
        benchmark::DoNotOptimize(h);
        return true;
    };
    for (auto _ : state) {
        const bench::Comparison c = thread_scaling(build);
        const bench::Comparison m = thread_scaling(kernel);
        if (!c.ok || !m.ok) {
            state.SkipWithError((c.ok ? m : c).error.c_str());
            return;
        }
        state.counters["speedup"] = c.ratio;
        state.counters["target"] = 5.0;
        state.counters["machine"] = m.ratio;
        state.counters["one_thread_ms"] = c.ours_ms;
        state.counters["eight_threads_ms"] = c.peer_ms;
    }
}
BENCHMARK_CAPTURE(BM_PackageThreads, none, sorva::Compression::none, sorva::Cipher::none)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackageThreads, quicklz_aes, sorva::Compression::quicklz, sorva::Cipher::aes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
