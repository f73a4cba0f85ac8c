// Test data shared by the unit and end-to-end tests: deterministic random bytes and the
// realistic firmware images of the corpus, the same on every platform and compiler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// `n` pseudo-random bytes from the generator seeded with `seed`: the same bytes for the same
// arguments in every build, so a failing case can be replayed. Throws std::bad_alloc only.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed);

// The directory of the firmware corpus: $ZOX_CORPUS_DIR when set, else the one beside the
// source tree when it holds the corpus, else empty. Never fails.
std::string corpus_dir();

// One corpus image, by its file name.
struct CorpusFile {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The corpus images that can be read (fw_small.bin, fw_large.bin, fw_cat.bin, in that
// order); empty when there is no corpus, so that a test can skip. Throws std::bad_alloc only.
std::vector<CorpusFile> corpus_files();

}  // namespace test_support
