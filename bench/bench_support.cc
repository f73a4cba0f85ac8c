#include "bench/bench_support.h"

#include "bench/paired.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace bench {

namespace fs = std::filesystem;

ChildRun run_program(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Taken before fork, so the measured time includes creating the process and loading the
    // program, not just its own work.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        // putenv keeps the pointer instead of copying the text; the strings live in the child's
        // copy of the caller's vector, which lasts until execv replaces the process.
        for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ChildRun r;
    int status = 0;
    rusage usage{};
    // wait4 yields the usage of this one child; getrusage(RUSAGE_CHILDREN) would report the
    // largest peak among all children waited for so far. If fork or the wait fails, r keeps its
    // defaults: not ok, zero seconds.
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB.
        r.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    }
    return r;
}

int rounds() {
    const char* r = std::getenv("ZOX_BENCH_ROUNDS");
    int n = r != nullptr ? std::atoi(r) : 0;
    return n > 0 ? n : 21;
}

std::vector<uint8_t> corpus_file(const std::string& name) {
    const char* dir = std::getenv("ZOX_CORPUS_DIR");
    fs::path path = fs::path(dir != nullptr && *dir != '\0' ? dir : ZOX_DEFAULT_CORPUS_DIR) / name;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string tool_dir() {
    const char* d = std::getenv("ZOX_TOOL_DIR");
    return d != nullptr && *d != '\0' ? d : ZOX_DEFAULT_TOOL_DIR;
}

WorkDir::WorkDir() {
    fs::path dir =
        fs::temp_directory_path() / ("zox-bench-" + std::to_string(std::random_device()()));
    fs::create_directories(dir);
    path_ = dir.string();
}

WorkDir::~WorkDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

bool write_image_config(const WorkDir& dir) {
    static const char config[] = R"({
  "magic": "sorva", "version": "1", "count": 2,
  "section": [
    {"partition": "boot", "flash_name": "sorva_onchip", "start_addr": "0x0", "size": "64K",
     "firmware": "fw/boot.bin", "version": "1.0"},
    {"partition": "app", "flash_name": "sorva_onchip_crc", "start_addr": "0x10000",
     "size": "1984K", "firmware": "fw/app.bin", "version": "2.1.1"}
  ]
})";
    std::vector<uint8_t> small = corpus_file("fw_small.bin");
    std::vector<uint8_t> large = corpus_file("fw_large.bin");
    if (small.size() < 61440 || large.empty())
        return false;
    small.resize(61440);
    // An ofstream does not create directories, so fw has to exist before the two images are
    // written.
    std::filesystem::create_directory(dir / "fw");
    write_file(dir / "fw/boot.bin", small);
    write_file(dir / "fw/app.bin", large);
    // sizeof counts the literal's closing NUL, which must stay out of the JSON file.
    write_file(dir / "config.json", std::vector<uint8_t>(config, config + sizeof config - 1));
    return true;
}

double median(std::vector<double> values) {
    return values.empty() ? 0 : detail::quantile(std::move(values), 0.5);
}

Comparison compare(int rounds, const std::function<ChildRun()>& ours,
                   const std::function<ChildRun()>& peer) {
    Comparison c;
    std::vector<double> ratios, peer_s;
    std::vector<double>& ours_s = c.ours_s;
    for (int round = 0; round < rounds; ++round) {
        ChildRun a, b;
        if (round % 2 == 0) {
            a = ours();
            b = peer();
        } else {
            b = peer();
            a = ours();
        }
        if (!a.ok || !b.ok) {
            c.ok = false;
            c.error = !a.ok ? "our program failed" : "the peer failed";
            return c;
        }
        ratios.push_back(a.seconds / b.seconds);
        ours_s.push_back(a.seconds);
        peer_s.push_back(b.seconds);
        c.peak_mib = std::max(c.peak_mib, a.peak_mib);
    }
    c.ratio = median(ratios);
    c.ours_ms = median(ours_s) * 1e3;
    c.peer_ms = median(peer_s) * 1e3;
    return c;
}

}  // namespace bench
