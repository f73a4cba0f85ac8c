// AES-256-CBC speed of tiny_aes next to OpenSSL's EVP AES-256-CBC.
//
// Two yardsticks: OpenSSL's own table-driven AES, which OpenSSL uses when its capability
// vector hides AES-NI and SSSE3, and OpenSSL's default path (AES-NI on CPUs that have it).
// OpenSSL reads that vector once, when it starts, so this program puts the mask into its
// environment and re-executes itself before anything runs: the Google Benchmark part and the
// first summary see the table path. The default path is compared in a child process started
// without the mask. Our own kernels do not look at the mask; both processes run the kernel
// chosen for this machine and, beside it, the portable (table) kernel.
//
// Each summary line is the median of per-round speed ratios with both sides interleaved in
// one process (see bench/paired.h). The target: encryption on our chosen kernel at least
// 0.95x OpenSSL's default path.
//
// Run: bench-bin/aes_bench [--paired_only] [--paired_rounds=N] [Google Benchmark options]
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
#include <memory>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "lib/aes/tiny_aes.h"
#include "lib/aes/tiny_aes_internal.h"

extern char** environ;

namespace {

constexpr size_t kBufferSize = 4 << 20;
// Hides AES-NI, SSSE3 (and with it the vector-permute AES) and the hyper-threading flag,
// which leaves OpenSSL's full T-table code.
constexpr const char* kTableOnlyMask = "~0x200020210000000";
constexpr const char* kRoleVariable = "ZOX_AES_BENCH_ROLE";
constexpr double kTarget = 0.95;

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

using setkey_fn = void (*)(tiny_aes_context*, const uint8_t*, int32_t);
using cbc_fn = void (*)(const tiny_aes_context*, int32_t, int32_t, uint8_t*, const uint8_t*,
                        uint8_t*);

// One pass of tiny_aes CBC over the buffer, on the public functions or on one kernel.
class TinyAesPass {
  public:
    TinyAesPass(int32_t mode, bool portable) : mode_(mode) {
        setkey_fn enc = portable ? tiny_aes_detail::setkey_enc_portable : tiny_aes_setkey_enc;
        setkey_fn dec = portable ? tiny_aes_detail::setkey_dec_portable : tiny_aes_setkey_dec;
        cbc_ = portable ? tiny_aes_detail::crypt_cbc_portable : tiny_aes_crypt_cbc;
        (mode != TINY_AES_DECRYPT ? enc : dec)(&ctx_, data().key, 256);
    }
    void operator()() {
        Data& d = data();
        uint8_t iv[16];
        std::memcpy(iv, d.iv, sizeof iv);
        cbc_(&ctx_, mode_, static_cast<int32_t>(kBufferSize), iv, d.input.data(), d.output.data());
        benchmark::DoNotOptimize(d.output.data());
        benchmark::ClobberMemory();
    }

  private:
    int32_t mode_;
    cbc_fn cbc_;
    tiny_aes_context ctx_;
};

// One pass of OpenSSL's EVP AES-256-CBC over the buffer, without padding.
class OpenSslPass {
  public:
    explicit OpenSslPass(bool encrypt) : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
        Data& d = data();
        ok_ = ctx_ != nullptr && EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_cbc(), nullptr, d.key,
                                                   d.iv, encrypt ? 1 : 0) == 1;
        if (ok_)
            EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    }
    bool ok() const { return ok_; }
    bool operator()() {
        Data& d = data();
        int out_len = 0;
        const bool done = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, d.iv, -1) == 1 &&
                          EVP_CipherUpdate(ctx_.get(), d.output.data(), &out_len, d.input.data(),
                                           static_cast<int>(kBufferSize)) == 1;
        benchmark::DoNotOptimize(d.output.data());
        benchmark::ClobberMemory();
        return done;
    }

  private:
    std::shared_ptr<EVP_CIPHER_CTX> ctx_;
    bool ok_ = false;
};

void bm_tiny_aes(benchmark::State& state, int32_t mode, bool portable) {
    TinyAesPass pass(mode, portable);
    for (auto _ : state) pass();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

void bm_openssl(benchmark::State& state, bool encrypt) {
    OpenSslPass pass(encrypt);
    if (!pass.ok()) {
        state.SkipWithError("EVP_CipherInit_ex failed");
        return;
    }
    for (auto _ : state) {
        if (!pass()) {
            state.SkipWithError("EVP_CipherUpdate failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBufferSize);
}

const char* selected_name() {
    return tiny_aes_detail::selected_aes_kernel() == tiny_aes_detail::aes_kernel::aesni
               ? "AES-NI"
               : "portable";
}

// The paired comparisons against whichever OpenSSL path this process runs on.
void paired_summary(const char* openssl_path, bool with_target, const bench::PairedOptions& o) {
    bench::print_paired_heading(std::string("AES-256-CBC over ") +
                                    std::to_string(kBufferSize >> 20) + " MiB, tiny_aes (" +
                                    selected_name() + ") against OpenSSL's " + openssl_path,
                                o);
    struct Case {
        const char* what;
        int32_t mode;
        bool portable;
        double target;
    } const cases[] = {
        {"encrypt, tiny_aes / OpenSSL", TINY_AES_ENCRYPT, false, with_target ? kTarget : 0},
        {"encrypt, portable kernel / OpenSSL", TINY_AES_ENCRYPT, true, 0},
        {"decrypt, tiny_aes / OpenSSL", TINY_AES_DECRYPT, false, 0},
        {"decrypt, portable kernel / OpenSSL", TINY_AES_DECRYPT, true, 0},
    };
    for (const Case& c : cases) {
        TinyAesPass ours(c.mode, c.portable);
        OpenSslPass peer(c.mode != TINY_AES_DECRYPT);
        if (!peer.ok()) {
            std::printf("  %s: OpenSSL could not be set up\n", c.what);
            continue;
        }
        const auto run_ours = [&] { ours(); };
        const auto run_peer = [&] { peer(); };
        bench::print_paired(c.what, bench::run_paired(run_ours, run_peer, kBufferSize, o),
                            c.target);
    }
}

// Starts this program again without the capability mask, in the role that runs the
// comparison against OpenSSL's default path, and waits for it. Its output goes to our
// standard output. False when it could not run.
bool run_default_path_child(char* self, const bench::PairedOptions& o) {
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

    std::vector<std::string> arg_text = {self, "--paired_rounds=" + std::to_string(o.rounds),
                                         "--paired_ms=" + std::to_string(o.side_ms)};
    std::vector<char*> argv;
    for (auto& s : arg_text) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    std::fflush(stdout);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    const bench::PairedOptions paired = bench::take_paired_options(&argc, argv);
    if (std::strcmp(role, "default") == 0) {
        paired_summary("default path (AES-NI where present)", true, paired);
        return 0;
    }

    if (!paired.only) {
        benchmark::RegisterBenchmark("tiny_aes_cbc_encrypt", bm_tiny_aes, TINY_AES_ENCRYPT, false);
        benchmark::RegisterBenchmark("tiny_aes_cbc_encrypt/portable", bm_tiny_aes, TINY_AES_ENCRYPT,
                                     true);
        benchmark::RegisterBenchmark("openssl_table_cbc_encrypt", bm_openssl, true);
        benchmark::RegisterBenchmark("tiny_aes_cbc_decrypt", bm_tiny_aes, TINY_AES_DECRYPT, false);
        benchmark::RegisterBenchmark("tiny_aes_cbc_decrypt/portable", bm_tiny_aes, TINY_AES_DECRYPT,
                                     true);
        benchmark::RegisterBenchmark("openssl_table_cbc_decrypt", bm_openssl, false);
    }
    return bench::run_then_summarise(&argc, argv, paired, [&] {
        paired_summary(
            (std::string("table-driven path (OPENSSL_ia32cap=") + kTableOnlyMask + ")").c_str(),
            false, paired);
        if (!run_default_path_child(argv[0], paired))
            std::printf("  OpenSSL default path: not measured (child run failed)\n");
    });
}
