// verify of arbitrary bytes, with and without a key: the reader must never read outside the
// input, never allocate beyond what the input justifies, and never call a package good
// unless its firmware came back whole.
#include <cstdint>
#include <cstdlib>

#include "lib/check/package_check.h"
#include "zoxtool/report.h"

namespace {

const uint8_t kKey[] = "fedcba9876543210fedcba9876543210";
const uint8_t kIv[] = "0123456789abcdef";

void check_invariants(const sorva_core::PackageReport& r) {
    if (r.exit_status() == sorva_core::EXIT_OK && r.verify) {
        if (!r.firmware_verified || r.firmware.size() != r.header.size_raw)
            std::abort();
    }
    if (r.exit_status() != sorva_core::EXIT_OK && !r.firmware.empty())
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sorva_core::PackageOptions options;
    sorva_core::PackageReport info = sorva_core::check_package(data, size, options);
    options.verify = true;
    options.keep_firmware = true;
    sorva_core::PackageReport no_key = sorva_core::check_package(data, size, options);
    check_invariants(no_key);
    options.key = kKey;
    options.iv = kIv;
    sorva_core::PackageReport keyed = sorva_core::check_package(data, size, options);
    check_invariants(keyed);
    // The reports must render for any input, and the JSON must stay valid.
    (void)zoxtool::package_text("fuzz.zox", info);
    zoxtool::Written unpacked;
    unpacked.asked = true;
    (void)zoxtool::json_text(zoxtool::package_json("verify", "fuzz.zox", keyed, unpacked));
    return 0;
}
