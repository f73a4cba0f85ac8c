// Any number of threads may call the library at once: eight threads build packages and
// images, and read them back, each job in its own order, and every result must be the one
// a sequential run gives. Built with -fsanitize=thread (ZOX_TSAN) the same run shows any
// data race the library has.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/file_io.h"
#include "sorva/sorva.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_data.h"

namespace {

using sorva::Bytes;

constexpr int kThreads = 8;
constexpr int kRounds = 3;

// The firmware of the jobs: the corpus where there is one (its realistic images compress
// as firmware does), random bytes otherwise; cut to keep a sanitised run short.
std::vector<Bytes> firmware() {
    std::vector<Bytes> out;
    for (test_support::CorpusFile& f : test_support::corpus_files()) {
        f.bytes.resize(std::min<size_t>(f.bytes.size(), 300000));
        out.push_back(std::move(f.bytes));
    }
    if (out.empty()) {
        out = {test_support::random_bytes(200000, 1), test_support::random_bytes(70001, 2),
               Bytes(90000, 0x5A)};
    }
    out.push_back(test_support::random_bytes(4099, 3));  // a last QuickLZ slice of 3 bytes
    // Blocks of 1 to 4 bytes are written shorter than their length says: the rest of their
    // record must be the same however builds interleave.
    for (uint32_t n = 1; n <= 4; ++n) out.push_back(test_support::random_bytes(n, 10 + n));
    return out;
}

// One job and its result as bytes, so results can be compared whatever they are.
using Job = std::function<Bytes()>;

Bytes concat(const std::vector<sorva::Image>& images) {
    Bytes out;
    for (const sorva::Image& i : images) {
        out.insert(out.end(), i.name.begin(), i.name.end());
        out.insert(out.end(), i.bytes.begin(), i.bytes.end());
    }
    return out;
}

TEST(Threads, EightThreadsGiveTheSequentialResults) {
    const std::vector<Bytes> fw = firmware();
    test_support::TempDir dir;
    std::vector<sorva::Partition> parts;
    for (size_t i = 0; i < fw.size(); ++i) {
        if (fw[i].size() < 4096)
            continue;  // the tiny ones go into packages only
        const std::string name = "fw" + std::to_string(i) + ".bin";
        ASSERT_TRUE(platform::write_file(dir / name, fw[i].data(), fw[i].size(),
                                         platform::LinkPolicy::replace, nullptr));
        ASSERT_TRUE(platform::set_file_mtime(dir / name, 1700000000 + static_cast<int64_t>(i)));
        const uint64_t size = (sorva::block_crc_size(fw[i].size()) + 102 + 4095) / 4096 * 4096;
        const uint64_t start = parts.empty() ? 0 : parts.back().start + parts.back().size;
        parts.push_back({i == 0 ? "app" : "p" + std::to_string(i), name, "1." + std::to_string(i),
                         start, size,
                         i % 2 == 0 ? sorva::FLASH_NAME_BLOCK_CRC : sorva::FLASH_NAME_PLAIN});
    }
    const sorva::Configuration config =
        sorva::make_configuration(parts, "1", "threads", dir.path());
    std::vector<sorva::Partition> crc_only = parts;
    for (sorva::Partition& p : crc_only) p.flash_name = sorva::FLASH_NAME_BLOCK_CRC;
    const sorva::Configuration all_crc =
        sorva::make_configuration(crc_only, "1", "threads", dir.path());

    const Bytes key(32, 0x4B), iv(16, 0x49);
    std::vector<Job> jobs;
    for (const Bytes& f : fw) {
        for (auto c : {sorva::Compression::none, sorva::Compression::quicklz}) {
            for (auto s : {sorva::Cipher::none, sorva::Cipher::aes}) {
                jobs.push_back([&f, c, s, &key, &iv] {
                    sorva::PackageOptions o{"app", "2.0", c, s, key, iv, 1234567};
                    Bytes pkg = sorva::build_package(f, o);
                    // Read back at once: the firmware must come out again.
                    if (sorva::unpack(pkg, key, iv) != f)
                        return Bytes{};
                    return pkg;
                });
            }
        }
        jobs.push_back([&f] { return sorva::block_crc_encode(f); });
    }
    // Many small builds whose last block of 1 to 4 bytes carries, past what the compressor
    // writes, the bytes its scratch area held: shared scratch would show here first.
    std::vector<Bytes> tails;
    for (uint32_t i = 0; i < 64; ++i)
        tails.push_back(test_support::random_bytes(4097 + i % 4, 100 + i));
    for (const Bytes& f : tails) {
        jobs.push_back([&f] {
            return sorva::build_package(
                f, {"app", "2.0", sorva::Compression::quicklz, sorva::Cipher::none, {}, {}, 0});
        });
    }
    for (const sorva::Configuration* c : {&config, &all_crc}) {
        jobs.push_back([c] {
            std::vector<sorva::Image> images = sorva::build_image(*c, {1600000000, false});
            const sorva::ImageCheck k = sorva::check_image(*c, images.front().bytes);
            const sorva::Scan s = sorva::scan(images.front().bytes);
            if (!k.ok || !s.ok)
                return Bytes{};
            return concat(images);
        });
        jobs.push_back([c] {
            // The application image read back as a partition, and the flash image exported.
            const std::vector<sorva::Image> images = sorva::build_image(*c, {1600000000, false});
            Bytes out = sorva::unpack(images.at(1).bytes);
            const std::string hex = sorva::export_ihex(images.front().bytes, 0x1000);
            const std::string srec = sorva::export_srec(images.front().bytes, 0, "all.bin");
            out.insert(out.end(), hex.begin(), hex.end());
            out.insert(out.end(), srec.begin(), srec.end());
            return out;
        });
        jobs.push_back([c] {
            const sorva::Plan p = sorva::plan(*c);
            const std::string svg = sorva::flash_map(*c);
            Bytes out(svg.begin(), svg.end());
            out.push_back(p.ok ? 1 : 0);
            return out;
        });
    }

    std::vector<Bytes> expected;
    for (const Job& j : jobs) {
        expected.push_back(j());
        ASSERT_FALSE(expected.back().empty());
    }
    // What each thread got wrong: thread, job and round, one entry per wrong result.
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                // Each thread starts at another job, so different jobs overlap.
                for (size_t k = 0; k < jobs.size(); ++k) {
                    const size_t j =
                        (k + static_cast<size_t>(t) * 3 + static_cast<size_t>(round)) % jobs.size();
                    if (jobs[j]() != expected[j]) {
                        wrong[t].push_back("thread " + std::to_string(t) + ", job " +
                                           std::to_string(j) + ", round " + std::to_string(round));
                    }
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (const std::vector<std::string>& w : wrong) {
        for (const std::string& what : w)
            ADD_FAILURE() << what << " differs from the sequential run";
    }
}

}  // namespace
