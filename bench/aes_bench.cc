// AES-256-CBC encryption speed of tiny_aes next to OpenSSL's EVP AES-256-CBC.
//
// The yardstick is OpenSSL's own table-driven AES, which OpenSSL uses when its capability
// vector hides AES-NI and SSSE3. OpenSSL reads that vector once, when it starts, so this
// program puts the mask into its environment and re-executes itself before any benchmark
// runs; every benchmark of the main run therefore sees the table path. The default path
// (AES-NI on CPUs that have it) is measured at the end in a child process started without
// the mask, and a summary prints both ratios (best repetition of each).
//
// Run: bench-bin/aes_bench [--benchmark_filter=...] [other Google Benchmark options]
// Setting the capability mask in main() would come too late: OpenSSL reads it while the
// library loads, hence the re-execution.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quilver/aes/tiny_aes.h"

extern char** environ;

namespace {

constexpr size_t kBufferSize = 4 << 20;
// Hides AES-NI, SSSE3 (and with it the vector-permute AES) and the hyper-threading flag,
// which leaves OpenSSL's full T-table code.
constexpr const char* kTableOnlyMask = "~0x200020210000000";
constexpr const char* kRoleVariable = "ZOX_AES_BENCH_ROLE";
constexpr const char* kOpenSslEncrypt = "BM_OpenSslAes256CbcEncrypt";
constexpr const char* kTinyAesEncrypt = "BM_TinyAesAes256CbcEncrypt";

struct Data {
    std::vector<uint8_t> input = std::vector<uint8_t>(kBufferSize);
    std::vector<uint8_t> output = std::vector<uint8_t>(kBufferSize);
    uint8_t key[32];
    uint8_t iv[16];
    Data() {
        uint32_t x = 0x12345678;
        for (auto& b : input) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        for (int i = 0; i < 32; ++i) {
            key[i] = static_cast<uint8_t>('A' + i % 26);
        }
        for (int i = 0; i < 16; ++i) {
            iv[i] = static_cast<uint8_t>('0' + i % 10);
        }
    }
};

Data& data() {
    static Data d;
    return d;
}

void tiny_aes_cbc(benchmark::State& state, int32_t mode) {
    Data& d = data();
    tiny_aes_context ctx;
    if (mode != TINY_AES_DECRYPT) {
        tiny_aes_setkey_enc(&ctx, d.key, 256);
    } else {
        tiny_aes_setkey_dec(&ctx, d.key, 256);
    }
    for (auto _ : state) {
        uint8_t iv[16];
        std::memcpy(iv, d.iv, sizeof iv);
        tiny_aes_crypt_cbc(&ctx, mode, static_cast<int32_t>(kBufferSize), iv, d.input.data(),
                           d.output.data());
        benchmark::DoNotOptimize(d.output.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void openssl_cbc(benchmark::State& state, bool encrypt) {
    Data& d = data();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, d.key, d.iv, encrypt ? 1 : 0) != 1) {
        state.SkipWithError("EVP_CipherInit_ex failed");
        EVP_CIPHER_CTX_free(ctx);
        return;
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    for (auto _ : state) {
        int out_len = 0;
        if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, d.iv, -1) != 1 ||
            EVP_CipherUpdate(ctx, d.output.data(), &out_len, d.input.data(),
                             static_cast<int>(kBufferSize)) != 1) {
            state.SkipWithError("EVP_CipherUpdate failed");
            break;
        }
        benchmark::DoNotOptimize(d.output.data());
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void BM_TinyAesAes256CbcEncrypt(benchmark::State& state) {
    tiny_aes_cbc(state, TINY_AES_ENCRYPT);
}
void BM_OpenSslAes256CbcEncrypt(benchmark::State& state) {
    openssl_cbc(state, true);
}
void BM_TinyAesAes256CbcDecrypt(benchmark::State& state) {
    tiny_aes_cbc(state, TINY_AES_DECRYPT);
}
void BM_OpenSslAes256CbcDecrypt(benchmark::State& state) {
    openssl_cbc(state, false);
}

BENCHMARK(BM_TinyAesAes256CbcEncrypt);
BENCHMARK(BM_OpenSslAes256CbcEncrypt);
BENCHMARK(BM_TinyAesAes256CbcDecrypt);
BENCHMARK(BM_OpenSslAes256CbcDecrypt);

// Keeps the best bytes-per-second figure of every benchmark that ran.
void record(std::map<std::string, double>* rates,
            const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
    for (const auto& run : runs) {
        if (run.error_occurred || run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration) {
            continue;
        }
        const auto it = run.counters.find("bytes_per_second");
        if (it == run.counters.end()) {
            continue;
        }
        double& best = (*rates)[run.benchmark_name()];
        if (it->second.value > best) {
            best = it->second.value;
        }
    }
}

class RecordingConsoleReporter : public benchmark::ConsoleReporter {
  public:
    RecordingConsoleReporter()
        : ConsoleReporter(isatty(STDOUT_FILENO) != 0 ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        record(&rates, runs);
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates;
};

class SilentReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override { record(&rates, runs); }
    std::map<std::string, double> rates;
};

// The child's part: OpenSSL's default path only, one number on standard output.
int run_default_path_child(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SilentReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter, (std::string("^") + kOpenSslEncrypt + "$"));
    const auto it = reporter.rates.find(kOpenSslEncrypt);
    if (it == reporter.rates.end()) {
        return 1;
    }
    std::printf("%.6e\n", it->second);
    return 0;
}

// Starts this program again without the capability mask and reads the bytes per second of
// OpenSSL's default path from it; 0 when that fails.
double measure_default_path(const std::vector<std::string>& benchmark_args) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0 &&
            std::strncmp(*e, kRoleVariable, std::strlen(kRoleVariable)) != 0) {
            env_text.emplace_back(*e);
        }
    }
    env_text.push_back(std::string(kRoleVariable) + "=default");
    std::vector<char*> envp;
    for (auto& s : env_text) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);

    std::vector<std::string> arg_text = {"aes_bench"};
    for (const auto& a : benchmark_args) {
        // The child picks its own benchmark and reports to a pipe.
        if (a.rfind("--benchmark_filter", 0) != 0 && a.rfind("--benchmark_out", 0) != 0 &&
            a.rfind("--benchmark_format", 0) != 0) {
            arg_text.push_back(a);
        }
    }
    std::vector<char*> argv;
    for (auto& s : arg_text) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return 0;
    }
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return 0;
    }
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* role = std::getenv(kRoleVariable);
    if (role == nullptr) {
        // First start: put the mask in place, then run again so OpenSSL starts under it.
        setenv("OPENSSL_ia32cap", kTableOnlyMask, 1);
        setenv(kRoleVariable, "table", 1);
        execv("/proc/self/exe", argv);
        std::perror("aes_bench: cannot re-execute itself");
        return 1;
    }
    if (std::strcmp(role, "default") == 0) {
        return run_default_path_child(argc, argv);
    }

    // Repetitions run interleaved, and the summary takes the best of each, so that a burst of
    // load on the machine does not fall on one side of the comparison only. Options given on
    // the command line come later and win.
    std::vector<std::string> args = {"--benchmark_repetitions=5",
                                     "--benchmark_enable_random_interleaving=true"};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> run_argv = {argv[0]};
    for (auto& a : args) {
        run_argv.push_back(a.data());
    }
    int run_argc = static_cast<int>(run_argv.size());
    run_argv.push_back(nullptr);
    benchmark::Initialize(&run_argc, run_argv.data());
    if (benchmark::ReportUnrecognizedArguments(run_argc, run_argv.data())) {
        return 1;
    }
    RecordingConsoleReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto tiny = reporter.rates.find(kTinyAesEncrypt);
    const auto table = reporter.rates.find(kOpenSslEncrypt);
    if (tiny == reporter.rates.end() || table == reporter.rates.end()) {
        return 0;
    }
    const double mb = 1e6;
    std::printf("\nAES-256-CBC encryption over %zu MiB (OPENSSL_ia32cap=%s):\n", kBufferSize >> 20,
                kTableOnlyMask);
    std::printf("  tiny_aes                   %8.1f MB/s\n", tiny->second / mb);
    std::printf("  OpenSSL table-driven path  %8.1f MB/s   tiny_aes / OpenSSL = %.2fx\n",
                table->second / mb, tiny->second / table->second);
    const double fast = measure_default_path(args);
    if (fast > 0) {
        std::printf("  OpenSSL default path       %8.1f MB/s   tiny_aes / OpenSSL = %.2fx\n",
                    fast / mb, tiny->second / fast);
    } else {
        std::printf("  OpenSSL default path: not measured (child run failed)\n");
    }
    return 0;
}
