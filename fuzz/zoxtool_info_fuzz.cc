// info, verify and unpack of arbitrary bytes, whatever they turn out to be: the
// recognition must never read outside the input, a good package or partition must give
// back exactly the firmware its header describes, and the reports must render.
#include <cstdint>
#include <cstdlib>

#include "lib/check/inspect.h"
#include "zoxtool/report.h"

namespace {

const uint8_t kKey[] = "fedcba9876543210fedcba9876543210";
const uint8_t kIv[] = "0123456789abcdef";

void check(bool ok) {
    if (!ok)
        std::abort();
}

void check_report(const sorva_core::PackageReport& r, bool keep) {
    const bool good = r.outcome() == sorva_core::Outcome::ok;
    check(r.firmware.empty() || good);
    if (good && r.verify && keep)
        check(r.firmware_verified && r.firmware.size() == r.header.size_raw);
    if (r.kind == sorva_core::FileKind::unknown)
        check(!good && !r.has_header && !r.hint.empty());
    if (r.kind == sorva_core::FileKind::block_crc_partition)
        check(r.header_offset + 102 == r.file_size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sorva_core::PackageOptions options;
    std::string error =
        sorva_core::parse_expectations("name=app,cipher=aes,size=100", &options.expect);
    check(error.empty());
    const sorva_core::PackageReport info = sorva_core::inspect_file(data, size, options);
    check_report(info, false);
    options.verify = true;
    options.keep_firmware = true;
    options.key = kKey;
    options.iv = kIv;
    const sorva_core::PackageReport verified = sorva_core::inspect_file(data, size, options);
    check_report(verified, true);
    zoxtool::TextStyle colour;
    colour.colour = true;
    (void)zoxtool::package_text("fuzz.bin", info, {}, colour);
    (void)zoxtool::json_text(zoxtool::package_json("verify", "fuzz.bin", verified));
    return 0;
}
