/*
 * Makes seeded random bytes and loads the corpus images into memory. corpus_files asks corpus_dir
 * where to look and turns an empty answer into an empty list.
 */
#include "tests/support/test_data.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

namespace test_support {

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string corpus_dir() {
    // An empty variable counts as unset. A set one is returned without a look at the disk; only
    // the default directory is probed, by way of fw_small.bin.
    if (const char* d = std::getenv("ZOX_CORPUS_DIR"); d != nullptr && *d != '\0')
        return d;
    const std::string d = ZOX_DEFAULT_CORPUS_DIR;
    std::error_code ec;
    return std::filesystem::exists(d + "/fw_small.bin", ec) ? d : std::string();
}

std::vector<CorpusFile> corpus_files() {
    std::vector<CorpusFile> files;
    const std::string dir = corpus_dir();
    if (dir.empty())
        return files;
    for (const char* name : {"fw_small.bin", "fw_large.bin", "fw_cat.bin"}) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "rb");
        // An image that cannot be opened is skipped, so the list may be shorter than the names;
        // callers should go by CorpusFile::name, not by position.
        if (f == nullptr)
            continue;
        CorpusFile file{name, {}};
        uint8_t buf[65536];
        size_t got;
        while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
            file.bytes.insert(file.bytes.end(), buf, buf + got);
        std::fclose(f);
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace test_support
