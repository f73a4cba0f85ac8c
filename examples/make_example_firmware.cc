// Writes the firmware files of the bundled example into a directory:
//
//   make_example_firmware DIR
//
// boot.bin (a boot loader), app.bin (an application) and data.bin (a data partition),
// always the same bytes and the same modification time, so the example's flash image is
// the same on every build. Then DIR/.stamp records that the set is complete.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Code-like bytes: a table of little-endian words pointing into the image, then a body
// drawn from a small alphabet of instruction-like byte pairs, so the bytes compress a
// little as real firmware does.
std::vector<uint8_t> code_image(size_t size, uint32_t seed, const std::string& tag) {
    std::vector<uint8_t> out(tag.begin(), tag.end());
    uint32_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 48 && out.size() + 4 <= size; ++i) {
        uint32_t word = (0x08000000u + next() % static_cast<uint32_t>(size)) | 1u;
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    static const uint8_t kOps[][2] = {{0x00, 0xBF}, {0x70, 0x47}, {0x10, 0xB5}, {0x10, 0xBD},
                                      {0x4F, 0xF0}, {0x00, 0x28}, {0x01, 0x30}, {0x08, 0x46}};
    while (out.size() < size) {
        uint32_t r = next();
        if (r % 5 == 0) {
            out.push_back(static_cast<uint8_t>(r >> 8));
        } else {
            const uint8_t* op = kOps[(r >> 8) % 8];
            out.push_back(op[0]);
            if (out.size() < size)
                out.push_back(op[1]);
        }
    }
    return out;
}

std::vector<uint8_t> data_image(size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += "calibration." + std::to_string(i) + "=" + std::to_string((i * 7919) % 4096) + "\n";
    }
    text.resize(size);
    return std::vector<uint8_t>(text.begin(), text.end());
}

bool write(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_example_firmware: cannot write %s\n", path.string().c_str());
        return false;
    }
    // 2024-01-01 00:00:00 UTC: packages built from these files carry this timestamp.
    auto when = std::chrono::sys_seconds(std::chrono::seconds(1704067200));
    std::error_code ec;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when), ec);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: make_example_firmware DIR\n", stderr);
        return 2;
    }
    fs::path dir(argv[1]);
    std::error_code ec;
    fs::create_directories(dir, ec);
    bool ok = write(dir / "boot.bin", code_image(24 * 1024 + 200, 0x1234567u, "SORVA-BOOT")) &&
              write(dir / "app.bin", code_image(200 * 1024 + 77, 0x89ABCDEu, "SORVA-APP")) &&
              write(dir / "data.bin", data_image(6000));
    if (!ok)
        return 1;
    std::ofstream(dir / ".stamp") << "example firmware\n";
    return 0;
}
