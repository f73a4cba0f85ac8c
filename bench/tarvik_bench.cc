// The whole tarvik run, as a child process, on a realistic 2 MiB flash: a 60 KiB boot loader
// (the start of fw_small.bin) in a plain 64 KiB partition and fw_large.bin (1.2 MB) as the
// block-CRC application, against its contract floor: the three companion-tool runs a tarvik
// run makes, started one by one, and a `cp` of the finished flash image, all in the same
// round (median of per-round ratios over paired rounds, bench/bench_support).
//
// Counters: floor_ratio (tarvik / (companions + cp)) and its floor_target, ratio (tarvik /
// cp) and its target, tarvik_ms, tools_ms (the companions) and cp_ms (medians), own_ms
// (tarvik's time past its companions'), peak_MiB (tarvik's largest resident size) and
// limit_MiB (twice the image plus 8 MiB). Skips, saying why, when the corpus is missing.
// ZOX_BENCH_ROUNDS sets the rounds.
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
        // The floor's side of a round: the companions as tarvik runs them, in a directory of
        // their own where each replaces what it wrote the round before (the cost tarvik has
        // in deleting its intermediates), then the copy.
        const std::string floor_dir = dir / "floor";
        std::filesystem::create_directories(floor_dir + "/fw");
        std::filesystem::copy_file(dir / "fw/app.bin", floor_dir + "/fw/app.bin");
        std::vector<double> tools_s, cp_s;
        auto floor = [&] {
            bench::ChildRun run = bench::run_program(
                {tools + "/encrypt", "fw/app.bin", "0", "0", "0", "0"}, floor_dir);
            double tools_time = run.seconds;
            bench::ChildRun step =
                bench::run_program({tools + "/quilver-x64", "-f", "fw/app.bin", "-v", "2.1.1", "-p",
                                    "app", "-o", "fw/app.zox"},
                                   floor_dir);
            run.ok = run.ok && step.ok;
            tools_time += step.seconds;
            std::filesystem::copy_file(floor_dir + "/fw/app.zox", floor_dir + "/fw/app_hdr.bin",
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(floor_dir + "/fw/app_hdr.bin", 96);
            step = bench::run_program({tools + "/encrypt", "fw/app_hdr.bin", "0", "0", "0", "0"},
                                      floor_dir);
            run.ok = run.ok && step.ok;
            tools_time += step.seconds;
            step = bench::run_program({"/bin/cp", "all_2.1.1.bin", "copy.bin"}, dir.path());
            run.ok = run.ok && step.ok;
            tools_s.push_back(tools_time);
            cp_s.push_back(step.seconds);
            run.seconds = tools_time + step.seconds;
            return run;
        };
        // So that every round's companions replace files, and cp its copy.
        if (!floor().ok) {
            state.SkipWithError("a companion tool failed");
            return;
        }
        tools_s.clear();
        cp_s.clear();
        bench::Comparison c = bench::compare(
            bench::rounds(),
            [&] {
                return bench::run_program({tools + "/tarvik", "config.json"}, dir.path());
            },
            floor);
        if (!c.ok) {
            state.SkipWithError(c.error.c_str());
            return;
        }
        std::vector<double> to_cp;
        for (size_t i = 0; i < c.ours_s.size(); ++i) to_cp.push_back(c.ours_s[i] / cp_s[i]);
        double tools_ms = bench::median(tools_s) * 1e3;
        state.counters["floor_ratio"] = c.ratio;
        state.counters["floor_target"] = 1.15;
        state.counters["ratio"] = bench::median(to_cp);
        state.counters["target"] = 3.0;
        state.counters["tarvik_ms"] = c.ours_ms;
        state.counters["cp_ms"] = bench::median(cp_s) * 1e3;
        state.counters["tools_ms"] = tools_ms;
        state.counters["own_ms"] = c.ours_ms - tools_ms;
        state.counters["peak_MiB"] = c.peak_mib;
        state.counters["limit_MiB"] = (2.0 * kFlash + (8 << 20)) / (1 << 20);
    }
}
BENCHMARK(BM_Tarvik_vs_cp)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
