// QuickLZ level-3 block codec against LZ4 (HC level 9 / decompress_safe) and zlib level 6
// (raw deflate), all over the same independent 4096-byte slices, as the package builder
// cuts firmware. Data: the firmware images of the corpus (ZOX_CORPUS_DIR in the
// environment, else the build's default), 1 MiB of random bytes and 1 MiB of zeros.
//
// Every benchmark reports bytes_per_second over the uncompressed bytes and `ratio`
// (uncompressed / compressed). After the run a summary prints the speed ratios the codec
// is held to on the firmware images, each the median of per-round ratios with both sides
// interleaved in this process (see bench/paired.h): compression against LZ4_compress_HC
// level 9 (target 1.3x), and the bounds-checked reader against LZ4_decompress_safe (target
// 0.5x).
// Run: quicklz_bench [--paired_only] [--paired_rounds=N] [Google Benchmark options]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>

#include "bench/bench_support.h"
#include "bench/paired.h"
#include "lib/quicklz/quicklz.h"

namespace {

constexpr size_t kSlice = 4096;

// Compressed slices packed end to end. Slice i occupies length[i] bytes of `bytes` from offset[i],
// so a reader can be handed any slice on its own without decoding those before it.
struct Blocks {
    std::vector<uint8_t> bytes;
    std::vector<size_t> offset, length;  // per slice
    size_t total() const { return bytes.size(); }
};

// One input with its three compressed forms. The forms stay empty until prepare() fills them, and
// the decompression benchmarks index them by the same slice numbers as `data`, so `data` must not
// change after that.
struct Dataset {
    std::string name;
    std::vector<uint8_t> data;
    bool firmware = false;
    Blocks qlz, lz4, zlib;
    // Rounds up, so a short tail gets a slice of its own: 10000 bytes make (10000 + 4095) / 4096 =
    // 3 slices, the last of 10000 - 8192 = 1808 bytes. Empty data gives no slices.
    size_t slices() const { return (data.size() + kSlice - 1) / kSlice; }
    // Needs i < slices(). Beyond that the unsigned subtraction wraps round and the result is a
    // full 4096 for bytes that do not exist.
    size_t slice_len(size_t i) const { return std::min(kSlice, data.size() - i * kSlice); }
    const uint8_t* slice(size_t i) const { return data.data() + i * kSlice; }
};

// Holds pointers rather than the sets themselves, so a Dataset keeps its address while the vector
// grows. The registered benchmarks keep raw pointers into it, so no set may be removed before the
// run has ended.
std::vector<std::unique_ptr<Dataset>> g_sets;

// Compresses each slice by itself into one scratch buffer and appends just the bytes produced.
// `room` must cover the worst case for a full slice, because compress_one(source, length,
// destination) is not told the limit and the returned length is used unchecked.
template <typename Fn>
Blocks make_blocks(const Dataset& d, size_t room, Fn compress_one) {
    Blocks b;
    std::vector<uint8_t> tmp(room);
    for (size_t i = 0; i < d.slices(); ++i) {
        const size_t len = compress_one(d.slice(i), d.slice_len(i), tmp.data());
        b.offset.push_back(b.bytes.size());
        b.length.push_back(len);
        b.bytes.insert(b.bytes.end(), tmp.begin(), tmp.begin() + static_cast<long>(len));
    }
    return b;
}

// zlib streams kept for the whole run, reset per slice, so setup cost is not measured.
struct Zlib {
    z_stream def{}, inf{};
    Zlib() {
        // Negative window bits select raw deflate, without the zlib header and checksum. The
        // inflate side has to be opened with the same -15 or it would look for a header that is
        // not there.
        deflateInit2(&def, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        inflateInit2(&inf, -15);
    }
    ~Zlib() {
        deflateEnd(&def);
        inflateEnd(&inf);
    }
    size_t compress(const uint8_t* src, size_t n, uint8_t* dst, size_t room) {
        // The reset drops the history of the previous slice but keeps the allocated memory, which
        // makes every slice independent, as it is for the other codecs.
        deflateReset(&def);
        // zlib declares next_in without const by default, though deflate only reads through it.
        def.next_in = const_cast<uint8_t*>(src);
        def.avail_in = static_cast<uInt>(n);
        def.next_out = dst;
        def.avail_out = static_cast<uInt>(room);
        // The whole input is given at once, so a single Z_FINISH call must reach the end of the
        // stream. Any other result means that `room` was too small or the stream is broken, and
        // timing a partial result would be meaningless.
        if (deflate(&def, Z_FINISH) != Z_STREAM_END)
            std::abort();
        // avail_out counts down as output is written, so the difference is the size: with room
        // 8192 and 5000 left, 3192 bytes were produced.
        return room - def.avail_out;
    }
    size_t decompress(const uint8_t* src, size_t n, uint8_t* dst, size_t room) {
        inflateReset(&inf);
        inf.next_in = const_cast<uint8_t*>(src);
        inf.avail_in = static_cast<uInt>(n);
        inf.next_out = dst;
        inf.avail_out = static_cast<uInt>(room);
        if (inflate(&inf, Z_FINISH) != Z_STREAM_END)
            std::abort();
        return room - inf.avail_out;
    }
};

// Built on first use and shared by prepare() and both zlib benchmarks. Each call resets and reuses
// the same streams, so only one thread may use it at a time.
Zlib& zlib() {
    static Zlib z;
    return z;
}

// A single compressor state, allocated on the heap at the first call and reused for every slice
// afterwards, so that neither its allocation nor its first clearing is repeated inside a timed
// loop. Like the zlib streams, it serves one thread at a time.
qlz_state_compress* qlz_state() {
    static const auto state = std::make_unique<qlz_state_compress>();
    return state.get();
}

void prepare(Dataset& d) {
    // Allows 9 bytes beyond the slice, 4105 in all. bm_qlz_compress and paired_summary size their
    // buffers the same way, so the three have to change together.
    d.qlz = make_blocks(d, kSlice + 9, [](const uint8_t* s, size_t n, uint8_t* out) {
        return size_t{qlz_compress(s, out, static_cast<uint32_t>(n), qlz_state())};
    });
    // LZ4's own worst case for one slice, 4096 + 4096 / 255 + 16 = 4128 bytes. With that much room
    // the compressor cannot fail for want of space, even on the random data.
    const int lz4_room = LZ4_compressBound(static_cast<int>(kSlice));
    d.lz4 = make_blocks(
        d, static_cast<size_t>(lz4_room), [lz4_room](const uint8_t* s, size_t n, uint8_t* out) {
            return static_cast<size_t>(LZ4_compress_HC(reinterpret_cast<const char*>(s),
                                                       reinterpret_cast<char*>(out),
                                                       static_cast<int>(n), lz4_room, 9));
        });
    d.zlib = make_blocks(d, 2 * kSlice, [](const uint8_t* s, size_t n, uint8_t* out) {
        return zlib().compress(s, n, out, 2 * kSlice);
    });
    // Every reader must give the data back before it is timed.
    std::vector<uint8_t> out(kSlice);
    qlz_state_decompress ds;
    for (size_t i = 0; i < d.slices(); ++i) {
        const size_t n = d.slice_len(i);
        size_t got = 0;
        // The conditions run left to right and stop at the first failure. All the readers write to
        // the same `out`, so each memcmp has to directly follow the reader it checks, before the
        // next one overwrites the buffer.
        if (qlz_decompress(d.qlz.bytes.data() + d.qlz.offset[i], out.data(), &ds) != n ||
            std::memcmp(out.data(), d.slice(i), n) != 0 ||
            qlz_decompress_safe(d.qlz.bytes.data() + d.qlz.offset[i], d.qlz.length[i], out.data(),
                                kSlice, &got, nullptr) != QLZ_OK ||
            got != n || std::memcmp(out.data(), d.slice(i), n) != 0 ||
            LZ4_decompress_safe(reinterpret_cast<const char*>(d.lz4.bytes.data() + d.lz4.offset[i]),
                                reinterpret_cast<char*>(out.data()),
                                static_cast<int>(d.lz4.length[i]), kSlice) != static_cast<int>(n) ||
            zlib().decompress(d.zlib.bytes.data() + d.zlib.offset[i], d.zlib.length[i], out.data(),
                              kSlice) != n) {
            std::fprintf(stderr, "%s: slice %zu does not round-trip\n", d.name.c_str(), i);
            // Ends the whole program: sets are prepared before anything is timed, so no figures
            // are printed for a codec that failed here.
            std::exit(1);
        }
    }
}

// Call it after the timing loop, when the iteration count is final. The ratio comes from the
// blocks that prepare() stored, not from the output of the timed loop, and `b` must not be empty,
// since its size is the divisor.
void finish(benchmark::State& st, const Dataset& d, const Blocks& b) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                         static_cast<int64_t>(d.data.size()));
    st.counters["ratio"] = static_cast<double>(d.data.size()) / static_cast<double>(b.total());
}

void bm_qlz_compress(benchmark::State& st, const Dataset* d) {
    // Every slice is written over the last one in the same buffer, so the loop measures
    // compression and not the growth of an output. The sizes are summed and handed to
    // DoNotOptimize to keep the calls from being dropped.
    std::vector<uint8_t> out(kSlice + 9);
    qlz_state_compress* state = qlz_state();
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += qlz_compress(d->slice(i), out.data(), static_cast<uint32_t>(d->slice_len(i)),
                                state);
        benchmark::DoNotOptimize(sum);
        // Makes the compiler assume that memory is read here, so the stores into `out` have to be
        // carried out.
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->qlz);
}

// This reader is given neither the block's length nor the room in `out`, so it depends on intact
// input. It gets only blocks that prepare() has already decoded and compared, each of at most 4096
// bytes once expanded.
void bm_qlz_decompress(benchmark::State& st, const Dataset* d) {
    std::vector<uint8_t> out(kSlice);
    qlz_state_decompress ds;
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += qlz_decompress(d->qlz.bytes.data() + d->qlz.offset[i], out.data(), &ds);
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->qlz);
}

void bm_qlz_decompress_safe(benchmark::State& st, const Dataset* d) {
    std::vector<uint8_t> out(kSlice);
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i) {
            size_t got = 0;
            // The status is checked on every slice because a reader that gave up early would
            // otherwise look fast. The check costs one comparison per slice and is part of the
            // timing.
            if (qlz_decompress_safe(d->qlz.bytes.data() + d->qlz.offset[i], d->qlz.length[i],
                                    out.data(), kSlice, &got, nullptr) != QLZ_OK)
                std::abort();
            sum += got;
        }
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->qlz);
}

void bm_lz4hc9_compress(benchmark::State& st, const Dataset* d) {
    const int room = LZ4_compressBound(static_cast<int>(kSlice));
    std::vector<char> out(static_cast<size_t>(room));
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += static_cast<size_t>(LZ4_compress_HC(reinterpret_cast<const char*>(d->slice(i)),
                                                       out.data(),
                                                       static_cast<int>(d->slice_len(i)), room, 9));
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->lz4);
}

// The same with a state kept by the caller: LZ4 without its per-call allocation.
void bm_lz4hc9_extstate_compress(benchmark::State& st, const Dataset* d) {
    const int room = LZ4_compressBound(static_cast<int>(kSlice));
    std::vector<char> out(static_cast<size_t>(room));
    // Allocated once, outside the loop; this is the only difference from bm_lz4hc9_compress, so
    // the gap between the two is the cost of LZ4 obtaining its state on each call.
    std::vector<char> state(static_cast<size_t>(LZ4_sizeofStateHC()));
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += static_cast<size_t>(
                LZ4_compress_HC_extStateHC(state.data(), reinterpret_cast<const char*>(d->slice(i)),
                                           out.data(), static_cast<int>(d->slice_len(i)), room, 9));
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    // Reports the ratio of the blocks made by LZ4_compress_HC at the same level, as this benchmark
    // keeps no output of its own.
    finish(st, *d, d->lz4);
}

void bm_lz4_decompress_safe(benchmark::State& st, const Dataset* d) {
    std::vector<char> out(kSlice);
    for (auto _ : st) {
        size_t sum = 0;
        // The returned sizes are only summed, without a test for errors; prepare() has already had
        // this function decode each of these blocks to its full length.
        for (size_t i = 0; i < d->slices(); ++i)
            sum += static_cast<size_t>(LZ4_decompress_safe(
                reinterpret_cast<const char*>(d->lz4.bytes.data() + d->lz4.offset[i]), out.data(),
                static_cast<int>(d->lz4.length[i]), static_cast<int>(kSlice)));
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->lz4);
}

void bm_zlib6_compress(benchmark::State& st, const Dataset* d) {
    // Twice the slice, 8192 bytes, the same room prepare() gives, so a slice that fitted there
    // fits here too.
    std::vector<uint8_t> out(2 * kSlice);
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += zlib().compress(d->slice(i), d->slice_len(i), out.data(), out.size());
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->zlib);
}

void bm_zlib_decompress(benchmark::State& st, const Dataset* d) {
    std::vector<uint8_t> out(kSlice);
    for (auto _ : st) {
        size_t sum = 0;
        for (size_t i = 0; i < d->slices(); ++i)
            sum += zlib().decompress(d->zlib.bytes.data() + d->zlib.offset[i], d->zlib.length[i],
                                     out.data(), out.size());
        benchmark::DoNotOptimize(sum);
        benchmark::ClobberMemory();
    }
    finish(st, *d, d->zlib);
}

// The paired comparisons the codec is held to, over the same 4096-byte slices of each
// firmware image: compression against LZ4_compress_HC level 9, and the readers against
// LZ4_decompress_safe.
void paired_summary(const bench::PairedOptions& o) {
    bench::print_paired_heading("QuickLZ against LZ4 over the same 4096-byte slices", o);
    for (const auto& d : g_sets) {
        // The random and zero sets have no speed target, so they appear in the Google Benchmark
        // run but not in this summary.
        if (!d->firmware)
            continue;
        std::printf("  %s: ratio qlz %.3f, lz4hc9 %.3f, zlib6 %.3f\n", d->name.c_str(),
                    double(d->data.size()) / double(d->qlz.total()),
                    double(d->data.size()) / double(d->lz4.total()),
                    double(d->data.size()) / double(d->zlib.total()));
        const Dataset* ds = d.get();
        const double bytes = static_cast<double>(ds->data.size());
        // The buffers are made once per image, outside the lambdas, so that no pass pays for an
        // allocation. Sides are timed one after the other, never at once, which is why the three
        // readers can share `out` further down.
        std::vector<uint8_t> qout(kSlice + 9);
        std::vector<char> lout(static_cast<size_t>(LZ4_compressBound(static_cast<int>(kSlice))));
        // Each lambda is one full pass over the image. run_paired works out for itself how many
        // passes fill a round, separately for each side, so a slow and a fast codec still get
        // about the same wall time.
        const auto qlz_compress_all = [&] {
            size_t sum = 0;
            for (size_t i = 0; i < ds->slices(); ++i)
                sum += qlz_compress(ds->slice(i), qout.data(),
                                    static_cast<uint32_t>(ds->slice_len(i)), qlz_state());
            benchmark::DoNotOptimize(sum);
        };
        const auto lz4hc_compress_all = [&] {
            size_t sum = 0;
            for (size_t i = 0; i < ds->slices(); ++i)
                sum += static_cast<size_t>(LZ4_compress_HC(
                    reinterpret_cast<const char*>(ds->slice(i)), lout.data(),
                    static_cast<int>(ds->slice_len(i)), static_cast<int>(lout.size()), 9));
            benchmark::DoNotOptimize(sum);
        };
        std::vector<uint8_t> out(kSlice);
        const auto qlz_safe_all = [&] {
            size_t sum = 0;
            for (size_t i = 0; i < ds->slices(); ++i) {
                size_t got = 0;
                if (qlz_decompress_safe(ds->qlz.bytes.data() + ds->qlz.offset[i], ds->qlz.length[i],
                                        out.data(), kSlice, &got, nullptr) != QLZ_OK)
                    std::abort();
                sum += got;
            }
            benchmark::DoNotOptimize(sum);
        };
        const auto qlz_unguarded_all = [&] {
            size_t sum = 0;
            qlz_state_decompress ds_state;
            for (size_t i = 0; i < ds->slices(); ++i)
                sum +=
                    qlz_decompress(ds->qlz.bytes.data() + ds->qlz.offset[i], out.data(), &ds_state);
            benchmark::DoNotOptimize(sum);
        };
        const auto lz4_safe_all = [&] {
            size_t sum = 0;
            for (size_t i = 0; i < ds->slices(); ++i)
                sum += static_cast<size_t>(LZ4_decompress_safe(
                    reinterpret_cast<const char*>(ds->lz4.bytes.data() + ds->lz4.offset[i]),
                    reinterpret_cast<char*>(out.data()), static_cast<int>(ds->lz4.length[i]),
                    static_cast<int>(kSlice)));
            benchmark::DoNotOptimize(sum);
        };
        // Both sides are rated over the same uncompressed bytes, so the ratio compares speed alone
        // and not how small the output is. At 65 MB/s against 50 MB/s it is 1.3, which just meets
        // the target.
        bench::print_paired("qlz_compress / LZ4_compress_HC 9, " + d->name,
                            bench::run_paired(qlz_compress_all, lz4hc_compress_all, bytes, o), 1.3);
        bench::print_paired("qlz_decompress_safe / LZ4_decompress_safe, " + d->name,
                            bench::run_paired(qlz_safe_all, lz4_safe_all, bytes, o), 0.5);
        // No target is passed, so the line shows the speeds and the ratio without a verdict.
        bench::print_paired("qlz_decompress / LZ4_decompress_safe, " + d->name,
                            bench::run_paired(qlz_unguarded_all, lz4_safe_all, bytes, o));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Has to come first: run_then_summarise returns 1 for any option Google Benchmark does not
    // know, and the --paired_* options would be among them.
    const bench::PairedOptions paired = bench::take_paired_options(&argc, argv);
    for (const char* name : {"fw_small", "fw_large", "fw_cat"}) {
        auto d = std::make_unique<Dataset>();
        d->name = name;
        d->firmware = true;
        d->data = bench::corpus_file(std::string(name) + ".bin");
        // A missing image is left out and the run goes on with the others. Keeping empty sets out
        // also means the ratios never divide zero by zero.
        if (d->data.empty()) {
            std::fprintf(stderr, "skipping %s: the firmware corpus is missing\n", name);
            continue;
        }
        g_sets.push_back(std::move(d));
    }
    {
        auto d = std::make_unique<Dataset>();
        d->name = "random";
        d->data.resize(1 << 20);
        // The fixed seed gives the same bytes on every run, so results for this set can be
        // compared between runs. Each byte is the low 8 bits of one generator output.
        std::mt19937 rng(1);
        for (auto& b : d->data) b = static_cast<uint8_t>(rng());
        g_sets.push_back(std::move(d));
        auto z = std::make_unique<Dataset>();
        z->name = "zeros";
        z->data.assign(1 << 20, 0);
        g_sets.push_back(std::move(z));
    }

    struct Kind {
        const char* name;
        void (*fn)(benchmark::State&, const Dataset*);
    } const kinds[] = {
        {"qlz_compress", bm_qlz_compress},
        {"lz4hc9_compress", bm_lz4hc9_compress},
        {"lz4hc9_extstate_compress", bm_lz4hc9_extstate_compress},
        {"zlib6_compress", bm_zlib6_compress},
        {"qlz_decompress", bm_qlz_decompress},
        {"qlz_decompress_safe", bm_qlz_decompress_safe},
        {"lz4_decompress_safe", bm_lz4_decompress_safe},
        {"zlib_decompress", bm_zlib_decompress},
    };
    for (auto& d : g_sets) {
        // Preparing comes before registering and running, because the benchmarks read the stored
        // blocks. It is done with --paired_only too, since the summary needs those blocks for its
        // ratios and its readers.
        prepare(*d);
        if (!paired.only) {
            for (const Kind& k : kinds)
                benchmark::RegisterBenchmark((std::string(k.name) + "/" + d->name).c_str(), k.fn,
                                             d.get());
        }
    }

    // The summary runs after the registered benchmarks, in the same process, and uses the same
    // sets and codec states. The lambda may capture by reference because it is called before main
    // returns.
    return bench::run_then_summarise(&argc, argv, paired, [&] { paired_summary(paired); });
}
