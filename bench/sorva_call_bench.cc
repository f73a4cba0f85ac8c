// The C++ side of bench/python_bench.py: times sorva::build_package in process, the call
// that sorva.build_package is in Python, so that the two sides differ only by the binding.
// The module builds into its bytes object through build_package_into, as build_package
// builds into its vector: one buffer of the package's bound per call on either side. This
// side stays on build_package, the call a C++ caller makes to be given a package.
//
//   sorva_call_bench FIRMWARE SIZE COMPRESSION CIPHER CALLS
//
// Builds the package of the first SIZE bytes of FIRMWARE CALLS times and prints the
// seconds of each call, one a line. Exits 1 with one line on standard error when FIRMWARE
// cannot be read or holds fewer than SIZE bytes, 2 on a wrong command line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sorva/sorva.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: sorva_call_bench FIRMWARE SIZE COMPRESSION CIPHER CALLS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    sorva::Bytes firmware{std::istreambuf_iterator<char>(in), {}};
    const std::size_t size = std::strtoull(argv[2], nullptr, 10);
    if (!in.is_open() || firmware.size() < size) {
        std::fprintf(stderr, "sorva_call_bench: %s: cannot read %zu bytes\n", argv[1], size);
        return 1;
    }
    firmware.resize(size);
    sorva::PackageOptions options;
    options.partition = "app";
    options.version = "1.0.2";
    options.compression = sorva::compression_of(argv[3]);
    options.cipher = sorva::cipher_of(argv[4]);
    options.key = sorva::Bytes(sorva::KEY_SIZE, 'K');
    options.iv = sorva::Bytes(sorva::IV_SIZE, 'I');
    options.timestamp = 1700000000;
    const int calls = std::atoi(argv[5]);
    std::size_t total = 0;
    for (int i = 0; i < calls; ++i) {
        auto start = std::chrono::steady_clock::now();
        sorva::Bytes package = sorva::build_package(firmware, options);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        total += package.size();
        std::printf("%.9f\n", took.count());
    }
    return total == 0;
}
