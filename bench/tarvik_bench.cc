// The whole tarvik run, as a child process, on a realistic 2 MiB flash: a 60 KiB boot loader
// (the start of fw_small.bin) in a plain 64 KiB partition and fw_large.bin (1.2 MB) as the
// block-CRC application, next to the time to copy the finished flash image in the same run.
//
// Counters of BM_TarvikRun: cp_ms and rw_ms, the time of `cp` of the finished image and of
// a read-and-write copy in this process; x_cp and x_rw, the tarvik run's time divided by
// those; tools_ms, the time of the three companion-tool runs of a tarvik run started one by
// one, and own_ms, the rest of tarvik's time; peak_MiB, the largest resident size of tarvik and its
// companion tools (from wait4); limit_MiB, four times the image size plus 8 MiB.
#include <benchmark/benchmark.h>

#ifndef _WIN32

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFlash = 2 << 20;

std::string tool_dir() {
    const char* d = std::getenv("ZOX_TOOL_DIR");
    return d != nullptr && *d != '\0' ? d : ZOX_DEFAULT_TOOL_DIR;
}

std::vector<char> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::error_code ec;
    std::vector<char> bytes(static_cast<size_t>(fs::file_size(p, ec)));
    if (ec)
        return {};
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

void write_all(const fs::path& p, const char* data, size_t n) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data, static_cast<std::streamsize>(n));
}

// The working directory of the runs, made once.
struct Setup {
    fs::path dir;
    std::string error;

    Setup() {
        fs::path corpus = ZOX_DEFAULT_CORPUS_DIR;
        std::vector<char> small = read_all(corpus / "fw_small.bin");
        std::vector<char> large = read_all(corpus / "fw_large.bin");
        if (small.size() < 61440 || large.empty()) {
            error = "corpus images missing in " + corpus.string();
            return;
        }
        dir = fs::temp_directory_path() / ("tarvik-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir / "fw");
        write_all(dir / "fw/boot.bin", small.data(), 61440);
        write_all(dir / "fw/app.bin", large.data(), large.size());
        std::ofstream(dir / "config.json") << R"({
  "magic": "sorva", "version": "1", "count": 2,
  "section": [
    {"partition": "boot", "flash_name": "sorva_onchip", "start_addr": "0x0", "size": "64K",
     "firmware": "fw/boot.bin", "version": "1.0"},
    {"partition": "app", "flash_name": "sorva_onchip_crc", "start_addr": "0x10000",
     "size": "1984K", "firmware": "fw/app.bin", "version": "2.1.1"}
  ]
})";
    }
    ~Setup() {
        std::error_code ec;
        if (!dir.empty())
            fs::remove_all(dir, ec);
    }
};

Setup& setup() {
    static Setup s;
    return s;
}

struct Child {
    bool ok = false;
    double seconds = 0;
    long max_rss_kib = 0;
};

// Runs `argv` in `cwd` with standard input and output on /dev/null and waits for it.
Child run(const std::vector<std::string>& argv, const fs::path& cwd) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    Child c;
    int status = 0;
    rusage usage{};
    if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
        c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        c.max_rss_kib = usage.ru_maxrss;
    }
    return c;
}

double read_write_copy(const fs::path& from, const fs::path& to) {
    auto start = std::chrono::steady_clock::now();
    std::vector<char> bytes = read_all(from);
    write_all(to, bytes.data(), bytes.size());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_TarvikRun(benchmark::State& state) {
    Setup& s = setup();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    std::string tarvik = tool_dir() + "/tarvik";
    fs::path image = s.dir / "all_2.1.1.bin";
    double tarvik_total = 0, cp_total = 0, rw_total = 0, tools_total = 0;
    long peak_kib = 0;
    for (auto _ : state) {
        Child t = run({tarvik, "config.json"}, s.dir);
        if (!t.ok || fs::file_size(image) != kFlash) {
            state.SkipWithError("tarvik run failed");
            return;
        }
        // The companion tools alone, as tarvik runs them, to tell its own share.
        std::string tools = tool_dir();
        double tools_seconds =
            run({tools + "/encrypt", "fw/app.bin", "0", "0", "0", "0"}, s.dir).seconds +
            run({tools + "/quilver-x64", "-f", "fw/app.bin", "-v", "2.1.1", "-p", "app", "-o",
                 "fw/app.zox"},
                s.dir)
                .seconds;
        std::vector<char> package = read_all(s.dir / "fw/app.zox");
        write_all(s.dir / "fw/app_hdr.bin", package.data(), std::min<size_t>(package.size(), 96));
        tools_seconds +=
            run({tools + "/encrypt", "fw/app_hdr.bin", "0", "0", "0", "0"}, s.dir).seconds;
        for (const char* f : {"fw/app_crc.bin", "fw/app.zox", "fw/app_hdr.bin",
                              "fw/app_hdr_crc.bin", "fw/app.out", "fw/app_hdr.out"}) {
            fs::remove(s.dir / f);
        }
        Child cp = run({"/bin/cp", image.string(), (s.dir / "copy.bin").string()}, s.dir);
        double rw = read_write_copy(image, s.dir / "copy-rw.bin");
        state.SetIterationTime(t.seconds);
        tarvik_total += t.seconds;
        cp_total += cp.seconds;
        rw_total += rw;
        tools_total += tools_seconds;
        peak_kib = std::max(peak_kib, t.max_rss_kib);
    }
    double n = static_cast<double>(state.iterations());
    state.counters["cp_ms"] = cp_total / n * 1e3;
    state.counters["rw_ms"] = rw_total / n * 1e3;
    state.counters["tools_ms"] = tools_total / n * 1e3;
    state.counters["own_ms"] = (tarvik_total - tools_total) / n * 1e3;
    state.counters["x_cp"] = tarvik_total / cp_total;
    state.counters["x_rw"] = tarvik_total / rw_total;
    state.counters["peak_MiB"] = static_cast<double>(peak_kib) / 1024;
    state.counters["limit_MiB"] = (4.0 * kFlash + (8 << 20)) / (1 << 20);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlash));
}
BENCHMARK(BM_TarvikRun)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

#endif  // !_WIN32

BENCHMARK_MAIN();
