#include "device/tests/host_side.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "lib/aes/tiny_aes.h"
#include "lib/block_crc/block_crc.h"
#include "lib/check/package_check.h"
#include "lib/check/partition_check.h"
#include "lib/checksum/vela_ota_utils.h"
#include "lib/error/fault.h"
#include "lib/package/package.h"
#include "lib/package/package_format.h"
#include "lib/quicklz/quicklz.h"
#include "lib/signature/signature.h"
#include "platform/ecdsa.h"

namespace device_test {

// The same bytes as the key and IV in device_test.c, so the device program can decrypt what is
// built here.
const uint8_t kKey[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a',
                          'b', 'c', 'd', 'e', 'f', '0', '1', '2', '3', '4', '5',
                          '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
const uint8_t kIv[16] = {'f', 'e', 'd', 'c', 'b', 'a', '9', '8',
                         '7', '6', '5', '4', '3', '2', '1', '0'};

// The buffer from package_zox belongs to this function, which copies it out and frees it. A failed
// build aborts the test program, so callers never see an empty package standing for an error.
Bytes host_package(uint32_t algo, const Bytes& firmware, const char* part, const char* version) {
    uint8_t iv[16];
    std::memcpy(iv, kIv, 16);
    size_t size = 0;
    uint8_t* p = package_zox(static_cast<vela_ota_algo_t>(algo), part, version, firmware.data(), iv,
                             kKey, firmware.size(), &size, 0);
    if (p == nullptr)
        std::abort();
    Bytes out(p, p + size);
    std::free(p);
    return out;
}

uint32_t get32(const Bytes& b, size_t at) {
    return vela_ota_get_le32(b.data() + at);
}

// No bounds check: four bytes from `at` must lie inside `b`.
void put32(Bytes& b, size_t at, uint32_t v) {
    vela_ota_put_le32(b.data() + at, v);
}

// The body's CRC is stored before the header's is computed, so that a header span containing that
// field is summed with its new value.
void refresh_crcs(Bytes& package) {
    put32(package, VELA_OTA_OFF_CRC32,
          vela_ota_calc_crc32(0, package.data() + VELA_OTA_HDR_SIZE,
                              package.size() - VELA_OTA_HDR_SIZE));
    put32(package, VELA_OTA_OFF_INFO_CRC32,
          vela_ota_calc_crc32(0, package.data(), VELA_OTA_HDR_CRC_SPAN));
}

namespace {

bool encrypted(const Bytes& package) {
    return (get32(package, VELA_OTA_OFF_ALGO) & VELA_OTA_CRYPT_STAT_MASK) ==
           VELA_OTA_CRYPT_ALGO_AES256;
}

zr_status device_status(sorva_core::Fault f) {
    using sorva_core::Fault;
    switch (f) {
        case Fault::not_a_package:
            return ZR_E_MAGIC;
        case Fault::info_crc32_mismatch:
            return ZR_E_HEADER_CRC;
        case Fault::no_header:
        case Fault::truncated:
            return ZR_E_TRUNCATED;
        case Fault::trailing_bytes:
            return ZR_E_TRAILING;
        case Fault::size_package_unaligned:
            return ZR_E_SIZE_PACKAGE;
        case Fault::crc32_mismatch:
            return ZR_E_BODY_CRC;
        case Fault::unsupported_algo:
            return ZR_E_ALGO;
        case Fault::size_raw_mismatch:
            return ZR_E_SIZE_RAW;
        case Fault::record_truncated:
            return ZR_E_RECORDS_END;
        case Fault::record_length:
            return ZR_E_RECORD_LENGTH;
        case Fault::block_damaged:
            return ZR_E_BLOCK;
        case Fault::block_size:
            return ZR_E_BLOCK_SIZE;
        case Fault::filler_length:
            return ZR_E_FILLER_LENGTH;
        case Fault::filler_byte:
        case Fault::block_fill:
            return ZR_E_FILLER;
        case Fault::hash_mismatch:
        case Fault::header_hash:
            return ZR_E_HASH;
        case Fault::partition_too_small:
        case Fault::header_size_raw:
            return ZR_E_PARTITION_SIZE;
        case Fault::header_block_crc:
            return ZR_E_HEADER_BLOCK;
        case Fault::header_magic:
        case Fault::header_info_crc32:
        case Fault::header_algo:
        case Fault::header_size_package:
            return ZR_E_HEADER_FIELDS;
        case Fault::block_crc:
            return ZR_E_BLOCK_CRC;
        case Fault::not_blank:
            return ZR_E_NOT_BLANK;
        case Fault::header_crc32:
            return ZR_E_BODY_CRC;
        case Fault::signature_damaged:
            return ZR_E_SIG_DAMAGED;
        case Fault::signature_version:
            return ZR_E_SIG_VERSION;
        case Fault::signature_length:
            return ZR_E_SIG_LENGTH;
        case Fault::signature_algorithm:
            return ZR_E_SIG_ALGO;
        case Fault::signature_duplicate_key:
            return ZR_E_SIG_DUPLICATE;
        case Fault::signature_bad:
            return ZR_E_SIG_BAD;
        case Fault::signature_unknown_key:
            return ZR_E_SIG_KEY;
        case Fault::signature_counter:
            return ZR_E_SIG_COUNTER;
        case Fault::signature_missing:
            return ZR_E_SIG_NONE;
        default:
            return ZR_E_USAGE;  // nothing the device reader reports
    }
}

}  // namespace

// The package must hold at least a whole header. CBC works on whole 16-byte blocks, so an
// encrypted body of, say, 100 bytes is returned as it stands, still encrypted.
Bytes plain_body(const Bytes& package) {
    Bytes body(package.begin() + VELA_OTA_HDR_SIZE, package.end());
    if (encrypted(package) && body.size() % 16 == 0) {
        tiny_aes_context ctx;
        tiny_aes_setkey_dec(&ctx, kKey, 256);
        uint8_t iv[16];
        std::memcpy(iv, kIv, 16);
        tiny_aes_crypt_cbc(&ctx, 0, static_cast<int32_t>(body.size()), iv, body.data(),
                           body.data());
    }
    return body;
}

// Counterpart of plain_body, with the same 16-byte condition: a body of another length is stored
// unencrypted even if the header says AES. Raw size and firmware hash in the header keep their old
// values, so an edited body gets past the CRCs and is judged on its contents.
void set_plain_body(Bytes& package, const Bytes& body) {
    Bytes out = body;
    if (encrypted(package) && out.size() % 16 == 0) {
        tiny_aes_context ctx;
        tiny_aes_setkey_enc(&ctx, kKey, 256);
        uint8_t iv[16];
        std::memcpy(iv, kIv, 16);
        tiny_aes_crypt_cbc(&ctx, 1, static_cast<int32_t>(out.size()), iv, out.data(), out.data());
    }
    package.resize(VELA_OTA_HDR_SIZE);
    package.insert(package.end(), out.begin(), out.end());
    put32(package, VELA_OTA_OFF_SIZE_PACKAGE, static_cast<uint32_t>(out.size()));
    // Must come last, since the CRCs cover the new body and the header is summed after its size
    // field has changed.
    refresh_crcs(package);
}

namespace {

// The verdict of the host's check as the device reader words one: its faults in order, with
// the device's status for each.
HostVerdict verdict_of(const sorva_core::PackageReport& r) {
    HostVerdict v;
    v.ok = r.exit_status() == sorva_core::EXIT_OK && r.firmware_verified;
    for (const sorva_core::Check& c : r.checks) {
        if (c.outcome == sorva_core::Outcome::failed ||
            c.outcome == sorva_core::Outcome::unreadable)
            v.faults.push_back({device_status(c.fault), c.offset.value_or(0), c.name, c.message});
    }
    v.firmware_size = r.firmware_size;
    v.firmware_hash = r.firmware_hash;
    return v;
}

}  // namespace

HostVerdict host_verify(const Bytes& package, const uint8_t* key, const uint8_t* iv,
                        bool keep_firmware) {
    sorva_core::PackageOptions o;
    o.verify = true;
    o.keep_firmware = keep_firmware;
    o.key = key;
    o.iv = iv;
    const sorva_core::PackageReport r =
        sorva_core::check_package(package.data(), package.size(), o);
    HostVerdict v = verdict_of(r);
    v.firmware = r.firmware;
    return v;
}

Bytes host_sign(const Bytes& package, int32_t counter, uint8_t point[65]) {
    platform::EcPrivateKey key;
    std::string error;
    if (!key.generate(&error))
        std::abort();
    const platform::EcPoint p = key.public_point();
    std::memcpy(point, p.data(), p.size());
    const auto block = sorva_core::sign_package(
        package.data(), package.size(), sorva_core::key_id_of(p), counter,
        [&](const platform::Sha256Digest& d) -> std::optional<platform::EcSignature> {
            platform::EcSignature s;
            std::string e;
            if (!key.sign(d, &s, &e))
                return std::nullopt;
            return s;
        });
    if (!block)
        std::abort();
    return *block;
}

HostVerdict host_verify_signed(const Bytes& stream, const uint8_t (*keys)[65], size_t key_count,
                               int32_t min_counter, bool required) {
    sorva_core::PackageOptions o;
    o.verify = true;
    o.key = kKey;
    o.iv = kIv;
    for (size_t i = 0; i < key_count; ++i) {
        platform::EcPoint p;
        std::memcpy(p.data(), keys[i], p.size());
        o.signatures.keys.push_back(p);
    }
    o.signatures.min_counter = min_counter;
    o.signatures.required = required;
    return verdict_of(sorva_core::check_package(stream.data(), stream.size(), o));
}

int host_qlz_check(const uint8_t* block, size_t n, size_t* fault_offset, size_t* size) {
    uint8_t out[VELA_OTA_QUICKLZ_SLICE];
    return qlz_decompress_safe(block, n, out, sizeof out, size, fault_offset);
}

// Only the header of the package built here is used; the firmware goes in as block-CRC form at the
// start. The gap stays 0xFF, like erased flash. The partition must have room for both forms, as
// neither copy is bounds-checked.
Bytes host_partition(const Bytes& firmware, size_t partition_size) {
    Bytes pkg = host_package(0, firmware);
    Bytes part(partition_size, 0xFF);
    Bytes form(block_crc_size(firmware.size()));
    block_crc_encode(firmware.data(), firmware.size(), form.data());
    std::copy(form.begin(), form.end(), part.begin());
    // 102 bytes are three blocks of 34, each 32 data bytes and a 2-byte CRC, which carry a 96-byte
    // header.
    block_crc_encode(pkg.data(), VELA_OTA_HDR_SIZE, part.data() + partition_size - 102);
    return part;
}

void refit_block_crcs(Bytes& partition) {
    // The header form at the end, and the blocks from the start up to the header's
    // firmware: their CRC-16 made to fit again.
    const size_t h0 = partition.size() - 102;
    // Visits h0, h0 + 34 and h0 + 68. The CRC is stored high byte first: 0x1234 becomes 0x12 at 32
    // and 0x34 at 33.
    for (size_t at = h0; at < partition.size(); at += BLOCK_CRC_BLOCK) {
        uint16_t c = crcFast(partition.data() + at, BLOCK_CRC_DATA);
        partition[at + 32] = static_cast<uint8_t>(c >> 8);
        partition[at + 33] = static_cast<uint8_t>(c);
    }
}

HostVerdict host_check_partition(const Bytes& partition) {
    sorva_core::BlockCrcReport r = sorva_core::check_block_crc_partition(
        partition.data(), partition.size(), 0, partition.size(), std::nullopt, std::nullopt);
    HostVerdict v;
    v.ok = r.outcome == sorva_core::Outcome::ok;
    if (!v.ok)
        v.faults.push_back({device_status(r.fault), r.offset.value_or(0), "partition", r.message});
    v.firmware_size = r.firmware_size.value_or(0);
    v.firmware_hash = r.firmware_hash.value_or(0);
    v.firmware = r.firmware;
    return v;
}

uint32_t host_crc32(const uint8_t* p, size_t n) {
    return vela_ota_calc_crc32(0, p, n);
}

uint32_t host_fnv1a(const uint8_t* p, size_t n) {
    return vela_ota_calc_hash(VELA_OTA_FNV_OFFSET_BASIS, p, n);
}

// The same size, seed and kind give the same bytes everywhere, as the standard fixes the output of
// mt19937. Kind 0 is noise, kind 2 long runs, and other values give repeated words with stray
// bytes.
Bytes random_firmware(size_t n, uint32_t seed, int kind) {
    std::mt19937 g(seed);
    Bytes out(n);
    if (kind == 0) {
        for (auto& b : out) b = static_cast<uint8_t>(g());
        return out;
    }
    if (kind == 2) {
        for (size_t i = 0; i < n;) {
            // About a quarter of the runs are 0xFF, the others 0, 1 or 2; each lasts 1 to 300
            // bytes, cut at n.
            const uint8_t v = static_cast<uint8_t>(g() % 4 == 0 ? 0xFF : g() % 3);
            size_t run = 1 + g() % 300;
            for (; run > 0 && i < n; --run) out[i++] = v;
        }
        return out;
    }
    static const char* const words[] = {"firmware ", "update ", "block ", "0x4000 ",
                                        "reset\n",   "flash ",  "ok ",    "\x00\x01\x02\x03"};
    for (size_t i = 0; i < n;) {
        const char* w = words[g() % 8];
        // The last word starts with a zero byte, so strlen gives 0 and its real length, 4, is
        // supplied here. Without that it would add nothing.
        const size_t len = std::strlen(w) == 0 ? 4 : std::strlen(w);
        for (size_t k = 0; k < len && i < n; ++k) out[i++] = static_cast<uint8_t>(w[k]);
        if (g() % 5 == 0 && i < n)
            out[i++] = static_cast<uint8_t>(g());
    }
    return out;
}

}  // namespace device_test
