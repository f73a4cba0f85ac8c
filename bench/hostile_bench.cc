// zoxtool on inputs made to take long: a configuration nested 20,000 levels deep with a key
// given twice at each, one of 60 levels and 39,000 duplicate keys, plans of 100,000
// sections (apart, and all on one another), the flash map of 10,000 partitions, and a scan
// of 15 MiB of package headers. Each
// is run as a user would run it, its output discarded.
//
// Counters: ms (median wall-clock time of the rounds), peak_MiB (the largest resident
// size), and the goals: goal_ms 2000 and goal_MiB 200. ZOX_BENCH_ROUNDS sets the rounds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "tests/support/hostile_configs.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Writes the input `name` of a case into `dir`; false when it could not be made.
bool make_input(const bench::WorkDir& dir, const std::string& name) {
    bench::write_file(dir / "fw.bin", std::vector<uint8_t>(4096, 0x5a));
    std::string text;
    if (name == "deep.json") {
        text = hostile_configs::nested_duplicates();
    } else if (name == "dups.json") {
        text = hostile_configs::many_duplicates();
    } else if (name == "apart.json" || name == "piled.json") {
        text = hostile_configs::sections(100000, name == "piled.json", "fw.bin");
    } else if (name == "map.json") {
        text = hostile_configs::sections(10000, false, "fw.bin");
    }
    if (!text.empty()) {
        bench::write_file(dir / name, bytes_of(text));
        return true;
    }
    // 15 MiB of empty packages, as quilver writes them.
    bench::write_file(dir / "empty.bin", {});
    if (!bench::run_program({bench::tool_dir() + "/quilver-x64", "-f", "empty.bin", "-v", "1", "-p",
                             "p", "-o", "empty.zox"},
                            dir.path())
             .ok)
        return false;
    std::vector<uint8_t> one(96), dump;
    FILE* f = std::fopen((dir / "empty.zox").c_str(), "rb");
    const bool read = f != nullptr && std::fread(one.data(), 1, one.size(), f) == one.size();
    if (f != nullptr)
        std::fclose(f);
    if (!read)
        return false;
    for (size_t i = 0; i < 15 * 1024 * 1024 / 96; ++i)
        dump.insert(dump.end(), one.begin(), one.end());
    bench::write_file(dir / name, dump);
    return true;
}

void run_case(benchmark::State& state, const std::string& input,
              const std::vector<std::string>& args) {
    bench::WorkDir dir;
    if (!make_input(dir, input)) {
        state.SkipWithError("quilver did not make an empty package");
        return;
    }
    std::vector<std::string> argv = {bench::tool_dir() + "/zoxtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(input);
    for (auto _ : state) {
        std::vector<double> ms;
        double peak = 0;
        for (int round = 0; round < bench::rounds(); ++round) {
            bench::ChildRun r = bench::run_program(argv, dir.path());
            ms.push_back(r.seconds * 1e3);
            peak = std::max(peak, r.peak_mib);
        }
        state.counters["ms"] = bench::median(ms);
        state.counters["peak_MiB"] = peak;
        state.counters["goal_ms"] = 2000;
        state.counters["goal_MiB"] = 200;
    }
}

void BM_PlanNestedDuplicates(benchmark::State& s) {
    run_case(s, "deep.json", {"plan"});
}
void BM_PlanManyDuplicates(benchmark::State& s) {
    run_case(s, "dups.json", {"plan"});
}
void BM_Plan100000Sections(benchmark::State& s) {
    run_case(s, "apart.json", {"plan"});
}
void BM_Plan100000OverlappingSections(benchmark::State& s) {
    run_case(s, "piled.json", {"plan"});
}
void BM_FlashMapOf10000Partitions(benchmark::State& s) {
    run_case(s, "map.json", {"plan", "--svg", "map.svg"});
}
void BM_ScanOfPackageHeaders(benchmark::State& s) {
    run_case(s, "headers.bin", {"scan"});
}
BENCHMARK(BM_PlanNestedDuplicates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanManyDuplicates)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan100000Sections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Plan100000OverlappingSections)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlashMapOf10000Partitions)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanOfPackageHeaders)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
