// Packages built from arbitrary bytes and options, read back: whatever the firmware, the
// names and the algorithm word, a package that quilver's builder makes must pass zoxtool's
// verify and give back exactly the firmware it was made from.
//
// Input: byte 0 chooses the compression (bit 0) and the cipher (bit 1) and adds stray
// algorithm bits (bits 2-7 into bits 12-17); bytes 1 and 2 are the lengths of the name and
// the version taken from the following bytes; the rest is the firmware.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/check/package_check.h"
#include "lib/package/package.h"

namespace {

const uint8_t kKey[] = "fedcba9876543210fedcba9876543210";
const uint8_t kIv[] = "0123456789abcdef";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const uint8_t choice = data[0];
    size_t at = 3;
    auto take = [&](size_t n) {
        n = std::min(n, size - at);
        std::string text(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return text.substr(0, text.find('\0'));
    };
    std::string name = take(data[1] % 32), version = take(data[2] % 40);
    if (name.empty())
        name = "app";
    if (version.empty())
        version = "1";
    uint32_t algo = (choice & 1 ? uint32_t{VELA_OTA_CMPRS_ALGO_QUICKLZ} : 0u) |
                    (choice & 2 ? uint32_t{VELA_OTA_CRYPT_ALGO_AES256} : 0u) |
                    static_cast<uint32_t>(choice >> 2) << 12;
    std::vector<uint8_t> firmware(data + at, data + size);

    uint8_t iv[16];
    std::memcpy(iv, kIv, sizeof iv);
    size_t package_size = 0;
    uint8_t* package =
        package_zox(static_cast<vela_ota_algo_t>(algo), name.c_str(), version.c_str(),
                    firmware.data(), iv, kKey, firmware.size(), &package_size, 0);
    if (package == nullptr)
        std::abort();  // every option here is one the builder supports
    sorva_core::PackageOptions options;
    options.verify = true;
    options.keep_firmware = true;
    options.key = kKey;
    options.iv = kIv;
    sorva_core::PackageReport r = sorva_core::check_package(package, package_size, options);
    std::free(package);
    if (r.exit_status() != sorva_core::EXIT_OK || r.firmware != firmware)
        std::abort();
    return 0;
}
