// Replays fuzz inputs without libFuzzer: every file named on the command line, and every
// file inside a named directory, is passed once to LLVMFuzzerTestOneInput. A handful of
// fixed inputs run first, so a target is exercised even before it has a corpus.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void run_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint8_t> fixed(4096);
    LLVMFuzzerTestOneInput(fixed.data(), 0);
    for (size_t n : {1u, 16u, 96u, 200u, 4096u}) {
        for (size_t i = 0; i < n; ++i) fixed[i] = static_cast<uint8_t>(i * 37 + (i >> 3));
        LLVMFuzzerTestOneInput(fixed.data(), n);
    }
    size_t files = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path p(argv[i]);
        if (std::filesystem::is_directory(p)) {
            for (auto& e : std::filesystem::recursive_directory_iterator(p))
                if (e.is_regular_file()) {
                    run_file(e.path());
                    ++files;
                }
        } else if (std::filesystem::exists(p)) {
            run_file(p);
            ++files;
        }
    }
    std::printf("replayed %zu corpus files\n", files);
    return 0;
}
