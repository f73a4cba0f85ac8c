// The device reader on the host: how fast it turns packages of the realistic firmware
// images back into firmware, against the host library's own reader (zoxtool verify's
// check_package, which holds the whole file). Both sides check everything; the figure is
// firmware bytes per second. The device reader gets the package in one piece and in
// 1 KiB pieces, as a serial line or a radio would hand it over.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "device/tests/host_side.h"
#include "zox_reader.h"

namespace {

struct Counted {
    uint32_t bytes = 0;
};

// One read of `pkg`; aborts the benchmark when the package does not come back whole.
void device_read(const std::vector<uint8_t>& pkg, size_t piece) {
    static zr_reader r;
    Counted c;
    zr_sink k{};
    k.user = &c;
    k.data = [](void* u, uint32_t, const uint8_t*, size_t n) -> int {
        static_cast<Counted*>(u)->bytes += static_cast<uint32_t>(n);
        return 0;
    };
    zr_begin(&r, &k, device_test::kKey, device_test::kIv);
    for (size_t at = 0; at < pkg.size(); at += piece)
        zr_feed(&r, pkg.data() + at, std::min(piece, pkg.size() - at));
    if (zr_end(&r, nullptr) != ZR_OK)
        std::abort();
    benchmark::DoNotOptimize(c.bytes);
}

void host_read(const std::vector<uint8_t>& pkg) {
    if (!device_test::host_verify(pkg, device_test::kKey, device_test::kIv, false).ok)
        std::abort();
}

struct Case {
    const char* label;
    uint32_t algo;
    double goal_mb_s;  // the device reader's own goal, in firmware MB/s
};
const Case kCases[] = {
    {"plain", 0x000, 200}, {"quicklz", 0x200, 80}, {"aes", 0x002, 0}, {"quicklz+aes", 0x202, 0}};

void paired_summary(const bench::PairedOptions& o) {
    bench::print_paired_heading(
        "Device reader (C99, byte-oriented) against the host library's reader, firmware MB/s", o);
    for (const char* name : {"fw_small.bin", "fw_large.bin", "fw_cat.bin"}) {
        const std::vector<uint8_t> fw = bench::corpus_file(name);
        if (fw.empty()) {
            std::printf("  %s: missing from the corpus\n", name);
            continue;
        }
        for (const Case& c : kCases) {
            const std::vector<uint8_t> pkg = device_test::host_package(c.algo, fw);
            for (size_t piece : {pkg.size(), size_t{1024}}) {
                const bench::PairedResult p =
                    bench::run_paired([&] { device_read(pkg, piece); }, [&] { host_read(pkg); },
                                      static_cast<double>(fw.size()), o);
                const std::string what = std::string("zr_feed / check_package, ") + c.label + ", " +
                                         name + (piece == 1024 ? ", 1 KiB pieces" : "");
                bench::print_paired(what, p);
                if (c.goal_mb_s > 0)
                    std::printf("    device reader %.1f MB/s  [goal %.0f MB/s %s]\n",
                                p.ours_rate / 1e6, c.goal_mb_s,
                                p.ours_rate / 1e6 >= c.goal_mb_s ? "met" : "MISSED");
            }
        }
    }
}

void BM_device_read(benchmark::State& state, const char* name, uint32_t algo) {
    const std::vector<uint8_t> fw = bench::corpus_file(name);
    if (fw.empty()) {
        state.SkipWithError("missing corpus file");
        return;
    }
    const std::vector<uint8_t> pkg = device_test::host_package(algo, fw);
    for (auto _ : state) device_read(pkg, pkg.size());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fw.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::PairedOptions paired = bench::take_paired_options(&argc, argv);
    if (!paired.only) {
        for (const Case& c : kCases)
            benchmark::RegisterBenchmark(
                (std::string("device_read/") + c.label + "/fw_large.bin").c_str(),
                [algo = c.algo](benchmark::State& s) { BM_device_read(s, "fw_large.bin", algo); })
                ->Unit(benchmark::kMillisecond);
    }
    return bench::run_then_summarise(&argc, argv, paired, [&] { paired_summary(paired); });
}
