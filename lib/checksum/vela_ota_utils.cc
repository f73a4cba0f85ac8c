#include "lib/checksum/vela_ota_utils.h"

#include <bit>
#include <cstring>

#include "lib/checksum/vela_ota_utils_internal.h"

namespace {

// Slicing-by-16: sixteen derived tables let the CRC advance 16 bytes per step with
// independent lookups. The values are identical to the byte-wise loop over crc32_table.
constexpr std::array<std::array<uint32_t, 256>, 16> make_slice_tables() {
    std::array<std::array<uint32_t, 256>, 16> t{};
    t[0] = crc32_table;
    // t[k][n] is the register after byte n and k zero bytes, so row k needs row k - 1 finished
    // first.
    for (size_t k = 1; k < 16; ++k)
        for (size_t n = 0; n < 256; ++n)
            t[k][n] = (t[k - 1][n] >> 8) ^ crc32_table[t[k - 1][n] & 0xFF];
    return t;
}

constexpr auto kSlice = make_slice_tables();

inline uint32_t load_le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

using crc32_fn = uint32_t (*)(uint32_t, const uint8_t*, size_t);

crc32_fn kernel_function(vela_ota_detail::crc32_kernel kernel) {
    switch (kernel) {
#if ZOX_X86_KERNELS
        case vela_ota_detail::crc32_kernel::pclmul:
            return vela_ota_detail::crc32_pclmul;
        case vela_ota_detail::crc32_kernel::vpclmul512:
            return vela_ota_detail::crc32_vpclmul512;
#endif
        default:
            return vela_ota_detail::crc32_portable;
    }
}

// Made once, on first use, and never changed afterwards.
crc32_fn selected_function() {
    static const crc32_fn fn = kernel_function(vela_ota_detail::selected_crc32_kernel());
    return fn;
}

}  // namespace

namespace vela_ota_detail {

uint32_t crc32_portable(uint32_t crc, const uint8_t* buf, size_t len) {
    uint32_t c = ~crc;
    while (len >= 16) {
        // The 32-bit register overlaps just the first four bytes of a block; the other three words
        // enter the lookups as they are.
        uint32_t a = load_le32(buf) ^ c;
        uint32_t b = load_le32(buf + 4);
        uint32_t d = load_le32(buf + 8);
        uint32_t e = load_le32(buf + 12);
        // The first byte has 15 more behind it in the block and takes row 15; the last has none
        // and takes row 0.
        c = kSlice[15][a & 0xFF] ^ kSlice[14][(a >> 8) & 0xFF] ^ kSlice[13][(a >> 16) & 0xFF] ^
            kSlice[12][a >> 24] ^ kSlice[11][b & 0xFF] ^ kSlice[10][(b >> 8) & 0xFF] ^
            kSlice[9][(b >> 16) & 0xFF] ^ kSlice[8][b >> 24] ^ kSlice[7][d & 0xFF] ^
            kSlice[6][(d >> 8) & 0xFF] ^ kSlice[5][(d >> 16) & 0xFF] ^ kSlice[4][d >> 24] ^
            kSlice[3][e & 0xFF] ^ kSlice[2][(e >> 8) & 0xFF] ^ kSlice[1][(e >> 16) & 0xFF] ^
            kSlice[0][e >> 24];
        buf += 16;
        len -= 16;
    }
    while (len-- > 0) c = (c >> 8) ^ crc32_table[(c ^ *buf++) & 0xFF];
    return ~c;
}

crc32_kernel choose_crc32_kernel(const crc32_machine& m) {
    if (m.portable_forced)
        return crc32_kernel::portable;
#if ZOX_X86_KERNELS
    if (m.vpclmul512)
        return crc32_kernel::vpclmul512;
    if (m.pclmul)
        return crc32_kernel::pclmul;
#endif
    return crc32_kernel::portable;
}

crc32_machine this_crc32_machine() {
    crc32_machine m;
    m.portable_forced = platform::portable_kernels_forced();
#if ZOX_X86_KERNELS
    m.pclmul = platform::cpu_has_pclmul();
    m.vpclmul512 = platform::cpu_has_vpclmul512();
#endif
    return m;
}

crc32_kernel choose_crc32_kernel() {
    return choose_crc32_kernel(this_crc32_machine());
}

crc32_kernel selected_crc32_kernel() {
    static const crc32_kernel kernel = choose_crc32_kernel();
    return kernel;
}

}  // namespace vela_ota_detail

uint32_t vela_ota_calc_crc32(uint32_t crc, const uint8_t* buf, size_t len) {
    return selected_function()(crc, buf, len);
}

uint32_t vela_ota_calc_hash(uint32_t hash, const uint8_t* buf, size_t len) {
    return fnv1a(buf, len, hash);
}
