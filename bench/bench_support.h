// What the whole-program benchmarks share: running a program as a child and pairing its
// rounds with a peer's, so that a comparison on a shared, noisy machine is the median of
// per-round ratios, both sides interleaved in one run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// How one child program ended.
struct ChildRun {
    bool ok = false;      // exit status 0
    double seconds = 0;   // wall-clock time from start to end
    double peak_mib = 0;  // its largest resident size
};

// Runs `argv` (argv[0] a path) in `cwd` with standard input and output on /dev/null and the
// variables `env` ("NAME=value") added to the environment, and waits for it.
ChildRun run_program(const std::vector<std::string>& argv, const std::string& cwd,
                     const std::vector<std::string>& env = {});

// A corpus firmware image (fw_small.bin, fw_large.bin, fw_cat.bin); empty when the corpus
// is not there.
std::vector<uint8_t> corpus_file(const std::string& name);

// The directory that holds the programs under test.
std::string tool_dir();

// A fresh directory for one benchmark's files, deleted with them afterwards.
class WorkDir {
  public:
    WorkDir();
    ~WorkDir();
    WorkDir(const WorkDir&) = delete;
    WorkDir& operator=(const WorkDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

// Writes tarvik's benchmark configuration into `dir`: config.json with a 64 KiB plain boot
// partition (60 KiB of fw_small.bin) and a 1984 KiB block-CRC application partition
// (fw_large.bin), firmware in dir/fw/. Its flash image is 2 MiB. False, writing nothing,
// when the corpus is missing.
bool write_image_config(const WorkDir& dir);

double median(std::vector<double> values);

// How many paired rounds a whole-program comparison runs: $ZOX_BENCH_ROUNDS when it is a
// positive number, else 21.
int rounds();

// The result of comparing two commands over paired rounds.
struct Comparison {
    bool ok = true;
    std::string error;
    double ratio = 0;            // median of ours / peer over the rounds
    double ours_ms = 0;          // median time of ours
    double peer_ms = 0;          // median time of the peer
    double peak_mib = 0;         // the largest resident size ours reached
    std::vector<double> ours_s;  // each round's time of ours, in round order
};

// Runs `ours` and `peer` `rounds` times each, alternating which goes first, and compares
// them. Each side is a function that runs once and returns how it went.
Comparison compare(int rounds, const std::function<ChildRun()>& ours,
                   const std::function<ChildRun()>& peer);

}  // namespace bench
