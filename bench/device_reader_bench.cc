// The device reader on the host: how fast it turns packages of the realistic firmware
// images back into firmware, against the host library's own reader (zoxtool verify's
// check_package, which holds the whole file). Both sides check everything; the figure is
// firmware bytes per second. The device reader gets the package in one piece and in
// 1 KiB pieces, as a serial line or a radio would hand it over. And the cost of checking a
// signature as the bytes pass (SHA-256 of the package through the mbedTLS port, one P-256
// verification): a signed read against the same package read without the check.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "device/tests/host_side.h"
#include "device/tests/signer.h"
#include "zox_reader.h"
#include "zr_libcrypto.h"
#include "zr_mbedtls.h"

namespace {

struct Counted {
    uint32_t bytes = 0;
};

// One read of `pkg` (with `signing`, its signature checked); aborts the benchmark when the
// package does not come back whole.
void device_read(const std::vector<uint8_t>& pkg, size_t piece,
                 const zr_signing* signing = nullptr) {
    static zr_reader r;
    Counted c;
    zr_sink k{};
    k.user = &c;
    k.data = [](void* u, uint32_t, const uint8_t*, size_t n) -> int {
        static_cast<Counted*>(u)->bytes += static_cast<uint32_t>(n);
        return 0;
    };
    zr_begin_signed(&r, &k, device_test::kKey, device_test::kIv, signing);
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

// The goal: checking the signature adds at most 15 % to the read's time.
constexpr double kSignedGoal = 1 / 1.15;

void signed_summary(const bench::PairedOptions& o) {
    const std::vector<uint8_t> fw = bench::corpus_file("fw_large.bin");
    if (fw.empty()) {
        std::printf("  fw_large.bin: missing from the corpus\n");
        return;
    }
    const device_test::TestKey key = device_test::new_test_key();
    const std::vector<uint8_t> pkg = device_test::host_package(0x200, fw);
    std::vector<uint8_t> signed_pkg = pkg;
    const std::vector<uint8_t> block = device_test::sign_block(pkg, key, 1);
    signed_pkg.insert(signed_pkg.end(), block.begin(), block.end());
    static zr_mbedtls state;
    zr_libcrypto engine{};
    zr_crypto port{}, engine_port{};
    const zr_crypto* ports[] = {zr_mbedtls_port(&port, &state),
                                zr_libcrypto_port(&engine_port, &engine)};
    for (const zr_crypto* c : ports) {
        if (c == nullptr)
            std::abort();
        const zr_signing signing{c, reinterpret_cast<const uint8_t(*)[65]>(key.point), 1, 0, 1};
        for (size_t piece : {signed_pkg.size(), size_t{1024}}) {
            const bench::PairedResult p = bench::run_paired(
                [&] { device_read(signed_pkg, piece, &signing); }, [&] { device_read(pkg, piece); },
                static_cast<double>(fw.size()), o);
            bench::print_paired(std::string("signed / unsigned, quicklz, fw_large, ") +
                                    (c == ports[0] ? "mbedTLS" : "libcrypto") +
                                    (piece == 1024 ? ", 1 KiB pieces" : ""),
                                p, kSignedGoal);
        }
    }
    zr_libcrypto_free(&engine);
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
    return bench::run_then_summarise(&argc, argv, paired, [&] {
        paired_summary(paired);
        bench::print_paired_heading(
            "Device reader with the signature checked (the mbedTLS port; the libcrypto port, "
            "whose SHA-256 takes the processor's SHA instructions) against without, firmware MB/s",
            paired);
        signed_summary(paired);
    });
}
