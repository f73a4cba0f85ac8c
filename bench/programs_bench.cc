// The programs as their users run them, each beside the tool a user would compare it with,
// on the same files in the same run: quilver against cp (the cost of copying the bytes), lz4
// with 4 KiB blocks and openssl enc; encrypt against cp; each program's start against
// /bin/true. Every figure is the median of
// per-round ratios over paired rounds whose order alternates (bench/bench_support), so a
// busy machine slows both sides of a round alike.
//
// Counters: ratio (ours / peer, the median), target (what the ratio should stay below),
// ours_ms and peer_ms (median times), peak_MiB (our largest resident size) and, where the
// design bounds it, limit_MiB. ZOX_BENCH_ROUNDS sets the number of rounds (default 21).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using bench::ChildRun;
using bench::Comparison;
using bench::WorkDir;

const char kKey[] = "0123456789abcdef0123456789abcdef";
const char kIv[] = "fedcba9876543210";
// Hides AES-NI, SSSE3 (and with it the vector-permute AES) from OpenSSL, which then runs
// its table-driven code, the counterpart of our portable path.
const char kTableOnlyMask[] = "OPENSSL_ia32cap=~0x200020210000000";

std::string tool(const std::string& name) {
    return bench::tool_dir() + "/" + name;
}

std::string hex(const char* text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        out += digits[static_cast<unsigned char>(*p) >> 4];
        out += digits[static_cast<unsigned char>(*p) & 15];
    }
    return out;
}

// A firmware of `size` bytes made of the corpus images one after the other: real code,
// not noise that compresses unlike any firmware.
std::vector<uint8_t> firmware_of(const std::string& name, size_t size) {
    std::vector<uint8_t> cat = bench::corpus_file("fw_cat.bin");
    if (name != "32MiB")
        return bench::corpus_file(name);
    if (cat.empty())
        return {};
    std::vector<uint8_t> out;
    out.reserve(size);
    while (out.size() < size) out.insert(out.end(), cat.begin(), cat.end());
    out.resize(size);
    return out;
}

void report(benchmark::State& state, const Comparison& c, double target, double limit_mib = 0) {
    if (!c.ok) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    state.counters["ratio"] = c.ratio;
    state.counters["target"] = target;
    state.counters["ours_ms"] = c.ours_ms;
    state.counters["peer_ms"] = c.peer_ms;
    state.counters["peak_MiB"] = c.peak_mib;
    if (limit_mib > 0)
        state.counters["limit_MiB"] = limit_mib;
}

// Runs one comparison in a directory holding the firmware as fw.bin.
void compare_on(benchmark::State& state, const std::string& firmware,
                const std::vector<std::string>& ours, const std::vector<std::string>& peer,
                const std::vector<std::string>& peer_env, double target, bool memory_limit) {
    std::vector<uint8_t> fw = firmware_of(firmware, 32u << 20);
    if (fw.empty()) {
        state.SkipWithError("the firmware corpus is missing");
        return;
    }
    WorkDir dir;
    bench::write_file(dir / "fw.bin", fw);
    // The children are forked from this process: it must not hold the firmware, or their
    // resident sizes would count it.
    const double mib = static_cast<double>(fw.size()) / (1 << 20);
    std::vector<uint8_t>().swap(fw);
    for (auto _ : state) {
        Comparison c = bench::compare(
            bench::rounds(), [&] { return bench::run_program(ours, dir.path()); },
            [&] { return bench::run_program(peer, dir.path(), peer_env); });
        // The design's bound: never more than the firmware and the package at once, plus
        // what a program needs besides.
        report(state, c, target, memory_limit ? 2 * mib + 8 : 0);
    }
}

void BM_QuilverPlain_vs_cp(benchmark::State& state, const std::string& firmware, double target) {
    compare_on(state, firmware,
               {tool("quilver-x64"), "-f", "fw.bin", "-v", "1.0", "-p", "app", "-o", "out.zox"},
               {"/bin/cp", "fw.bin", "copy.bin"}, {}, target, true);
}
BENCHMARK_CAPTURE(BM_QuilverPlain_vs_cp, fw_large, std::string("fw_large.bin"), 1.3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuilverPlain_vs_cp, 32MiB, std::string("32MiB"), 3.0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_QuilverQuicklz_vs_lz4(benchmark::State& state, const std::string& firmware) {
    compare_on(state, firmware,
               {tool("quilver-x64"), "-f", "fw.bin", "-v", "1.0", "-p", "app", "-c", "quicklz",
                "-o", "out.zox"},
               {"/usr/bin/lz4", "-q", "-9", "-B4096", "-f", "fw.bin", "out.lz4"}, {}, 1.0, false);
}
BENCHMARK_CAPTURE(BM_QuilverQuicklz_vs_lz4, fw_small, std::string("fw_small.bin"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuilverQuicklz_vs_lz4, fw_large, std::string("fw_large.bin"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuilverQuicklz_vs_lz4, fw_cat, std::string("fw_cat.bin"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_QuilverAes_vs_openssl(benchmark::State& state, bool table_path, double target) {
    compare_on(state, "32MiB",
               {tool("quilver-x64"), "-f", "fw.bin", "-v", "1.0", "-p", "app", "-s", "aes", "-i",
                kIv, "-k", kKey, "-o", "out.zox"},
               {"/usr/bin/openssl", "enc", "-aes-256-cbc", "-nopad", "-K", hex(kKey), "-iv",
                hex(kIv), "-in", "fw.bin", "-out", "out.enc"},
               table_path ? std::vector<std::string>{kTableOnlyMask} : std::vector<std::string>{},
               target, true);
}
BENCHMARK_CAPTURE(BM_QuilverAes_vs_openssl, table_path_32MiB, true, 1.1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuilverAes_vs_openssl, default_path_32MiB, false, 1.05)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_Encrypt_vs_cp(benchmark::State& state) {
    compare_on(state, "fw_large.bin", {tool("encrypt"), "fw.bin", "0", "0", "0", "0"},
               {"/bin/cp", "fw.bin", "copy.bin"}, {}, 1.8, false);
}
BENCHMARK(BM_Encrypt_vs_cp)->Iterations(1)->Unit(benchmark::kMillisecond);

// What a signature adds to verifying a release: verify --pubkey of the signed package against
// verify of the same package unsigned. The difference is one SHA-256 pass over the package
// and one ECDSA verification.
void BM_VerifySigned_vs_verify(benchmark::State& state, const std::string& compression) {
    std::vector<uint8_t> fw = bench::corpus_file("fw_large.bin");
    if (fw.empty()) {
        state.SkipWithError("the firmware corpus is missing");
        return;
    }
    WorkDir dir;
    bench::write_file(dir / "fw.bin", fw);
    std::vector<uint8_t>().swap(fw);
    const bool made =
        bench::run_program({tool("quilver-x64"), "-f", "fw.bin", "-v", "1.0", "-p", "app", "-c",
                            compression, "-o", "pkg.zox"},
                           dir.path())
            .ok &&
        bench::run_program({tool("zoxtool"), "keygen", "release.pem"}, dir.path()).ok &&
        bench::run_program({tool("zoxtool"), "pubkey", "release.pem", "-o", "release.pub"},
                           dir.path())
            .ok &&
        bench::run_program({tool("zoxtool"), "sign", "pkg.zox", "--key", "release.pem", "--counter",
                            "1", "-o", "signed.zox"},
                           dir.path())
            .ok;
    if (!made) {
        state.SkipWithError("could not make and sign the package");
        return;
    }
    for (auto _ : state) {
        Comparison c = bench::compare(
            bench::rounds(),
            [&] {
                return bench::run_program({tool("zoxtool"), "verify", "--pubkey", "release.pub",
                                           "--require-signature", "signed.zox"},
                                          dir.path());
            },
            [&] {
                return bench::run_program({tool("zoxtool"), "verify", "pkg.zox"}, dir.path());
            });
        report(state, c, 1.3);
    }
}
BENCHMARK_CAPTURE(BM_VerifySigned_vs_verify, fw_large, std::string("none"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_VerifySigned_vs_verify, fw_large_quicklz, std::string("quicklz"))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What starting a program costs, against the smallest program there is: each runs the
// quickest command that does its own work (options read, text printed) and exits 0.
void BM_Start_vs_true(benchmark::State& state, const std::vector<std::string>& args) {
    WorkDir dir;
    std::vector<std::string> ours = args;
    ours[0] = tool(ours[0]);
    for (auto _ : state) {
        Comparison c = bench::compare(
            bench::rounds(), [&] { return bench::run_program(ours, dir.path()); },
            [&] { return bench::run_program({"/bin/true"}, dir.path()); });
        report(state, c, 1.0);
    }
}
BENCHMARK_CAPTURE(BM_Start_vs_true, quilver_help, std::vector<std::string>{"quilver-x64", "-h"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start_vs_true, tarvik_version, std::vector<std::string>{"tarvik", "--version"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Start_vs_true, zoxtool_version,
                  std::vector<std::string>{"zoxtool", "--version"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
