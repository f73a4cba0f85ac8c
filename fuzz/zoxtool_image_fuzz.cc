// image of arbitrary image bytes against a small fixed configuration: a plain partition and
// a block-CRC partition whose firmware files are held in memory.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/check/image_check.h"
#include "lib/config/layout_reader.h"
#include "zoxtool/report.h"

namespace {

const char kConfig[] = R"({"magic": "SORV", "version": "1", "count": 2, "section": [
    {"partition": "boot", "firmware": "boot.bin", "start_addr": "0x0", "size": "256",
     "flash_name": "sorva_onchip"},
    {"partition": "app", "firmware": "app.bin", "version": "1", "start_addr": "0x100",
     "size": "512"}]})";

// The firmware files: boot.bin holds 100 bytes i * 7 + 3, app.bin 150 bytes (i * 13) ^ 0x5a.
std::vector<uint8_t> firmware(const std::string& path) {
    std::vector<uint8_t> out;
    if (path == "boot.bin") {
        for (unsigned i = 0; i < 100; ++i) out.push_back(static_cast<uint8_t>(i * 7 + 3));
    } else {
        for (unsigned i = 0; i < 150; ++i) out.push_back(static_cast<uint8_t>((i * 13) ^ 0x5a));
    }
    return out;
}

sorva_core::FirmwareFile source(const std::string& path, bool whole) {
    sorva_core::FirmwareFile f;
    f.state = sorva_core::FirmwareFile::State::ok;
    f.bytes = firmware(path);
    f.size = f.bytes.size();
    if (!whole && f.bytes.size() > 34)
        f.bytes.resize(34);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const sorva_core::Layout layout =
        sorva_core::read_layout(nlohmann::json::parse(kConfig), "fuzz.json");
    sorva_core::ImageReport r = sorva_core::check_image(layout, data, size, source, true);
    for (const sorva_core::PartitionCheck& pc : r.partitions) {
        // A partition is good only with exactly its configured firmware.
        if (pc.outcome == sorva_core::Outcome::ok && pc.firmware != firmware(*pc.entry.firmware)) {
            std::abort();
        }
    }
    (void)zoxtool::image_text("fuzz.json", "fuzz.bin", r);
    (void)zoxtool::json_text(zoxtool::image_json("fuzz.json", "fuzz.bin", r));
    return 0;
}
