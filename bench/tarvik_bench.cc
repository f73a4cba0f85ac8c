// The whole tarvik run, as a child process, on a realistic 2 MiB flash: a 60 KiB boot loader
// (the start of fw_small.bin) in a plain 64 KiB partition and fw_large.bin (1.2 MB) as the
// block-CRC application, against `cp` of the finished flash image in the same run (median
// of per-round ratios over paired rounds, bench/bench_support).
//
// Counters: ratio (tarvik / cp), target, tarvik_ms and cp_ms (medians), tools_ms (the three
// companion-tool runs of a tarvik run, started one by one), own_ms (the rest of tarvik's
// time), peak_MiB (tarvik's largest resident size) and limit_MiB (twice the image plus
// 8 MiB). Skips, saying why, when the corpus is missing. ZOX_BENCH_ROUNDS sets the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr uint64_t kFlash = 2 << 20;

void BM_Tarvik_vs_cp(benchmark::State& state) {
    bench::WorkDir dir;
    if (!bench::write_image_config(dir)) {
        state.SkipWithError("the firmware corpus is missing");
        return;
    }
    const std::string tools = bench::tool_dir();
    for (auto _ : state) {
        // A first run makes the image the copies copy.
        if (!bench::run_program({tools + "/tarvik", "config.json"}, dir.path()).ok ||
            std::filesystem::file_size(dir / "all_2.1.1.bin") != kFlash) {
            state.SkipWithError("tarvik failed");
            return;
        }
        bench::Comparison c = bench::compare(
            bench::rounds(),
            [&] {
                return bench::run_program({tools + "/tarvik", "config.json"}, dir.path());
            },
            [&] {
                return bench::run_program({"/bin/cp", "all_2.1.1.bin", "copy.bin"}, dir.path());
            });
        if (!c.ok) {
            state.SkipWithError(c.error.c_str());
            return;
        }
        // The companion tools alone, as tarvik runs them, to tell its own share.
        std::vector<double> tools_s;
        for (int round = 0; round < bench::rounds(); ++round) {
            double s = bench::run_program({tools + "/encrypt", "fw/app.bin", "0", "0", "0", "0"},
                                          dir.path())
                           .seconds;
            s += bench::run_program({tools + "/quilver-x64", "-f", "fw/app.bin", "-v", "2.1.1",
                                     "-p", "app", "-o", "fw/app.zox"},
                                    dir.path())
                     .seconds;
            std::filesystem::copy_file(dir / "fw/app.zox", dir / "fw/app_hdr.bin",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(dir / "fw/app_hdr.bin", 96);
            s += bench::run_program({tools + "/encrypt", "fw/app_hdr.bin", "0", "0", "0", "0"},
                                    dir.path())
                     .seconds;
            tools_s.push_back(s);
        }
        for (const char* f : {"fw/app_crc.bin", "fw/app.zox", "fw/app_hdr.bin",
                              "fw/app_hdr_crc.bin", "fw/app.out", "fw/app_hdr.out"}) {
            std::filesystem::remove(dir / f);
        }
        double tools_ms = bench::median(tools_s) * 1e3;
        state.counters["ratio"] = c.ratio;
        state.counters["target"] = 3.0;
        state.counters["tarvik_ms"] = c.ours_ms;
        state.counters["cp_ms"] = c.peer_ms;
        state.counters["tools_ms"] = tools_ms;
        state.counters["own_ms"] = c.ours_ms - tools_ms;
        state.counters["peak_MiB"] = c.peak_mib;
        state.counters["limit_MiB"] = (2.0 * kFlash + (8 << 20)) / (1 << 20);
    }
}
BENCHMARK(BM_Tarvik_vs_cp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
