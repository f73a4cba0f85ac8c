// A stand-in for tarvik's companion programs, copied into a tool directory under the name
// of quilver or encrypt. What it does is chosen by the environment variable
// ZOX_FAKE_TOOL_MODE:
//
//   nothing (or unset)  prints "fake tool failed", writes nothing, ends with status 3
//   crash               dies of an illegal instruction (a signal on POSIX, an
//                       exception code on Windows)
//   garbage             writes every file the real tool would write, but with bytes that
//                       are no block-CRC form or package of the input, and ends with 0
//   slow                creates the file named by ZOX_FAKE_TOOL_MARK (when set), then
//                       sleeps for ZOX_FAKE_TOOL_SECONDS seconds (a minute when unset) and
//                       ends with status 3 without writing
//
// It tells quilver's arguments ("-f IN ... -o OUT") from encrypt's ("IN 0 0 0 0" or
// "IN OUT") by their shape.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/utf8.h"

namespace {

void write_noise(const std::string& path, size_t n) {
    std::string bytes(n, '\0');
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    std::ofstream(path, std::ios::binary) << bytes;
}

size_t size_of(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = platform::utf8_arguments(argc, argv);
    const char* mode_env = std::getenv("ZOX_FAKE_TOOL_MODE");
    std::string mode = mode_env != nullptr ? mode_env : "nothing";
    if (mode == "crash")
        __builtin_trap();
    if (mode == "slow") {
        if (const char* mark = std::getenv("ZOX_FAKE_TOOL_MARK"))
            std::ofstream(mark) << "started";
        const char* seconds = std::getenv("ZOX_FAKE_TOOL_SECONDS");
        std::this_thread::sleep_for(
            std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 60));
        return 3;
    }
    if (mode == "garbage" && args.size() > 2) {
        if (args[1] == "-f") {
            for (size_t i = 1; i + 1 < args.size(); ++i) {
                if (args[i] == "-o")
                    write_noise(args[i + 1], 1024);
            }
            return 0;
        }
        const std::string& in = args[1];
        std::string stem = in.substr(0, in.size() - 4);
        size_t n = (size_of(in) + 31) / 32 * 34;
        write_noise(args.size() == 3 ? args[2] : stem + "_crc.bin", n);
        write_noise(stem + ".out", n);
        return 0;
    }
    std::puts("fake tool failed");
    return 3;
}
