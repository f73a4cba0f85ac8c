// A program that uses the installed sorva library: it packages a firmware, reads the
// package back, and assembles the flash image of a configuration in memory.
//
//   consumer FIRMWARE [CONFIG]
//
// Prints what it found and exits 0; on a fault, prints the fault's code and message and
// exits 1. docs/library.md shows the part between the two marks below.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// [example]
#include <sorva/sorva.h>

int run(const std::string& firmware_path, const std::string& config_path) {
    std::ifstream in(firmware_path, std::ios::binary);
    sorva::Bytes fw{std::istreambuf_iterator<char>(in), {}};

    sorva::PackageOptions options;
    options.partition = "app";
    options.version = "1.0.2";
    options.compression = sorva::Compression::quicklz;
    options.cipher = sorva::Cipher::aes;
    options.key = sorva::Bytes(32, 0x4b);  // in a release: read from a file, never typed in
    options.iv = sorva::Bytes(16, 0x49);
    options.timestamp = 1700000000;
    sorva::Bytes pkg = sorva::build_package(fw, options);

    sorva::Verification v = sorva::verify(pkg, options.key, options.iv);
    std::printf("package: %zu bytes, %s, version %s\n", pkg.size(), v.ok ? "verified" : "FAILED",
                v.header->version.c_str());
    if (!v.ok)
        return 1;

    if (!config_path.empty()) {
        sorva::Configuration config = sorva::load_configuration(config_path);
        sorva::Plan plan = sorva::plan(config);
        for (const sorva::Problem& p : plan.problems)
            std::printf("%s: %s (%s)\n", p.error ? "error" : "warning", p.message.c_str(),
                        p.code.c_str());
        for (const sorva::Image& image : sorva::build_image(config))
            std::printf("image %s: %zu bytes, crc32 0x%08x\n", image.name.c_str(),
                        image.bytes.size(), image.crc32);
    }
    return 0;
}
// [example]

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: consumer FIRMWARE [CONFIG]\n");
        return 2;
    }
    try {
        return run(argv[1], argc == 3 ? argv[2] : "");
    } catch (const sorva::Error& e) {
        std::fprintf(stderr, "consumer: %s: %s\n", e.code().c_str(), e.what());
        return 1;
    }
}
