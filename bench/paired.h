// Paired speed comparisons for the benchmark programs.
//
// The machine is shared and noisy, so absolute times and best-of figures mislead. A
// comparison runs both sides in rounds inside one process: round i times ours and then the
// peer, round i + 1 the peer and then ours, each side for about the same wall time. Every
// round gives one speed ratio (ours / peer, above 1 when ours is faster); a burst of load
// that falls on one round spoils that round's ratio only, and the median of the ratios
// ignores it. The summary gives the median with the quartiles of the rounds around it.
//
// Options taken out of the command line before Google Benchmark sees it:
//   --paired_rounds=N   rounds per comparison (default 31)
//   --paired_ms=M       milliseconds per side and round (default 10)
//   --paired_only       skip the Google Benchmark run, print only the paired summary
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

struct PairedOptions {
    int rounds = 31;
    double side_ms = 10.0;
    bool only = false;
};

// Removes the --paired_* options from argc/argv and returns them.
inline PairedOptions take_paired_options(int* argc, char** argv) {
    PairedOptions o;
    int out = 1;
    for (int i = 1; i < *argc; ++i) {
        const char* a = argv[i];
        if (std::strncmp(a, "--paired_rounds=", 16) == 0) {
            o.rounds = std::max(1, std::atoi(a + 16));
        } else if (std::strncmp(a, "--paired_ms=", 12) == 0) {
            o.side_ms = std::max(0.1, std::atof(a + 12));
        } else if (std::strcmp(a, "--paired_only") == 0) {
            o.only = true;
        } else {
            argv[out++] = argv[i];
        }
    }
    *argc = out;
    argv[out] = nullptr;
    return o;
}

struct PairedResult {
    double median = 0, low = 0, high = 0;  // ours / peer: median, first and third quartile
    double ours_rate = 0, peer_rate = 0;   // median bytes per second of each side
    int rounds = 0;
};

namespace detail {

inline double seconds_for(const std::function<void()>& pass, long passes) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < passes; ++i) pass();
    const auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(t1 - t0).count();
}

// Passes that take about `ms` milliseconds, from a short warm-up measurement.
inline long passes_for(const std::function<void()>& pass, double ms) {
    long n = 1;
    double t = seconds_for(pass, n);
    while (t < 2e-3 && n < (1L << 30)) {
        n *= 2;
        t = seconds_for(pass, n);
    }
    return std::max(1L, static_cast<long>(static_cast<double>(n) * (ms * 1e-3) / t));
}

inline double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const size_t i = static_cast<size_t>(at);
    const double frac = at - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - frac) + v[i + 1] * frac : v[i];
}

}  // namespace detail

// Runs `ours` and `peer` (each one pass over `bytes` bytes) interleaved as described above.
inline PairedResult run_paired(const std::function<void()>& ours, const std::function<void()>& peer,
                               double bytes, const PairedOptions& o) {
    const long n_ours = detail::passes_for(ours, o.side_ms);
    const long n_peer = detail::passes_for(peer, o.side_ms);
    std::vector<double> ratio, rate_ours, rate_peer;
    for (int r = 0; r < o.rounds; ++r) {
        double t_ours, t_peer;
        if (r % 2 == 0) {
            t_ours = detail::seconds_for(ours, n_ours);
            t_peer = detail::seconds_for(peer, n_peer);
        } else {
            t_peer = detail::seconds_for(peer, n_peer);
            t_ours = detail::seconds_for(ours, n_ours);
        }
        const double s_ours = bytes * static_cast<double>(n_ours) / t_ours;
        const double s_peer = bytes * static_cast<double>(n_peer) / t_peer;
        rate_ours.push_back(s_ours);
        rate_peer.push_back(s_peer);
        ratio.push_back(s_ours / s_peer);
    }
    PairedResult p;
    p.median = detail::quantile(ratio, 0.5);
    p.low = detail::quantile(ratio, 0.25);
    p.high = detail::quantile(ratio, 0.75);
    p.ours_rate = detail::quantile(rate_ours, 0.5);
    p.peer_rate = detail::quantile(rate_peer, 0.5);
    p.rounds = o.rounds;
    return p;
}

// One line of a summary: what was compared, both speeds, the ratio and, when `target` is
// above 0, whether the median reaches it.
inline void print_paired(const std::string& what, const PairedResult& p, double target = 0) {
    std::printf("  %-44s %9.1f vs %9.1f MB/s  ratio %6.3fx  (quartiles %.3f-%.3f)", what.c_str(),
                p.ours_rate / 1e6, p.peer_rate / 1e6, p.median, p.low, p.high);
    if (target > 0)
        std::printf("  [target %.2fx %s]", target, p.median >= target ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

inline void print_paired_heading(const std::string& title, const PairedOptions& o) {
    std::printf(
        "\n%s\n  (median of %d per-round speed ratios ours/peer, sides interleaved, "
        "about %.0f ms per side and round)\n",
        title.c_str(), o.rounds, o.side_ms);
    std::fflush(stdout);
}

// The end of a benchmark program's main: runs the Google Benchmark benchmarks registered so
// far (none with --paired_only), then `summary`. Returns main's exit status: 1 when
// Google Benchmark is given an option it does not know, 0 otherwise.
inline int run_then_summarise(int* argc, char** argv, const PairedOptions& o,
                              const std::function<void()>& summary) {
    if (!o.only) {
        benchmark::Initialize(argc, argv);
        if (benchmark::ReportUnrecognizedArguments(*argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    summary();
    return 0;
}

}  // namespace bench
