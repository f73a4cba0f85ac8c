#include "lib/check/digests.h"

#include "lib/checksum/vela_ota_utils.h"

namespace sorva_core {

Digests digests_of(const uint8_t* data, size_t size) {
    Digests d;
    d.fnv1a = vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, data, size);
    d.crc32 = vela_ota_calc_crc32(0, data, size);
    d.sha256 = platform::sha256(data, size);
    return d;
}

std::string sha256_hex(const platform::Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * digest.size());
    for (uint8_t b : digest) {
        // The high half goes first: 0xa7 becomes "a7".
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

}  // namespace sorva_core
