#include "lib/check/test_fixtures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "lib/block_crc/block_crc.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/package/package.h"

namespace sorva_core::testing {

const uint8_t kKey[32] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8', '7', '6', '5',
                          '4', '3', '2', '1', '0', 'f', 'e', 'd', 'c', 'b', 'a',
                          '9', '8', '7', '6', '5', '4', '3', '2', '1', '0'};
const uint8_t kIv[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

Bytes noise(size_t n, uint32_t seed) {
    Bytes out(n);
    // The + 1 keeps seed 0 from starting at zero, a state the shifts below could never leave.
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

Bytes text_like(size_t n) {
    static const char phrase[] = "firmware block 0000 ready; ";
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        // Of every 1536 bytes the first 512 are zero and the rest repeat the phrase, without its
        // terminating NUL.
        out[i] = (i / 512) % 3 == 0 ? 0 : static_cast<uint8_t>(phrase[i % (sizeof phrase - 1)]);
    }
    return out;
}

Bytes make_package(uint32_t algo, const Bytes& firmware, const char* part, const char* version) {
    uint8_t iv[16];
    // Passes a copy, so the shared kIv stays the same whatever the call does with its buffer.
    std::memcpy(iv, kIv, 16);
    size_t size = 0;
    uint8_t* p = package_zox(static_cast<vela_ota_algo_t>(algo), part, version, firmware.data(), iv,
                             kKey, firmware.size(), &size, 0);
    if (p == nullptr)
        throw std::runtime_error("package_zox gave no package");
    Bytes out(p, p + size);
    // The package was allocated with malloc's family and belongs to the caller, so it is copied
    // first and then freed.
    std::free(p);
    return out;
}

uint32_t get32(const Bytes& b, size_t at) {
    // Each byte is widened before shifting, so a high bit in the top byte cannot overflow a signed
    // int. at + 3 must lie inside b.
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
           static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

void refresh_crcs(Bytes& package) {
    // This order matters: the second CRC covers bytes 0 to 91, which include the first one at 76.
    // The package needs at least its 96 header bytes, or the size would wrap.
    put32(package, 76, vela_ota_calc_crc32(0, package.data() + 96, package.size() - 96));
    put32(package, 92, vela_ota_calc_crc32(0, package.data(), 92));
}

Layout layout_of(const std::string& json_text) {
    return read_layout(nlohmann::json::parse(json_text), "config.json");
}

FirmwareSource source_of(const Files& files) {
    // Captures the files by copy, so the source may outlive the map. An unknown path returns a
    // default FirmwareFile.
    return [files](const std::string& path, bool whole) {
        FirmwareFile f;
        auto it = files.find(path);
        if (it == files.end())
            return f;
        f.state = FirmwareFile::State::ok;
        f.size = it->second.size();
        f.bytes = it->second;
        // A partial read keeps 34 bytes at most, while f.size still gives the full length.
        if (!whole && f.bytes.size() > 34)
            f.bytes.resize(34);
        return f;
    };
}

Bytes make_image(const Layout& layout, const Files& files) {
    auto size = image_size(layout);
    if (!size)
        throw std::runtime_error("no image size");
    Bytes image(*size, 0xFF);
    auto put = [&](uint64_t at, const Bytes& bytes) {
        // Firmware that runs past the computed size extends the image, with 0xFF in any space
        // between.
        if (image.size() < at + bytes.size())
            image.resize(at + bytes.size(), 0xFF);
        std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
    };
    for (const Entry& e : layout.entries) {
        const Bytes& fw = files.at(*e.firmware);
        if (!e.block_crc) {
            put(*e.start, fw);
            continue;
        }
        // The blocks and the 102 header bytes must both fit in the partition's size.
        Bytes part(*e.size, 0xFF);
        Bytes form(block_crc_size(fw.size()));
        block_crc_encode(fw.data(), fw.size(), form.data());
        std::copy(form.begin(), form.end(), part.begin());
        std::string name = e.partition->substr(0, 16), version = e.version->substr(0, 24);
        // Only the first 96 bytes of this package are used; its body is dropped because the
        // firmware is already stored as blocks.
        Bytes pkg = make_package(0, fw, name.c_str(), version.c_str());
        uint8_t hdr[102];
        block_crc_encode(pkg.data(), 96, hdr);
        std::copy(hdr, hdr + 102, part.end() - 102);
        put(*e.start, part);
    }
    return image;
}

}  // namespace sorva_core::testing
