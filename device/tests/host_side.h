// The host tool chain as the device reader's tests see it: packages and block-CRC
// partitions made by the host modules, and the host's verdict on them. The tests, the fuzz
// targets, the benchmark and the reference program reach the host modules only through
// this file, so that the reader is always held against the code that writes its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zox_reader.h"

namespace device_test {

using Bytes = std::vector<uint8_t>;

// The AES key and IV the packages here are encrypted with: text used as bytes, as quilver
// takes -k and -i.
extern const uint8_t kKey[32];
extern const uint8_t kIv[16];

// A whole package as quilver writes it for `algo` (compression none or QuickLZ, cipher
// none or AES-256 with kKey and kIv), with the header fields given.
Bytes host_package(uint32_t algo, const Bytes& firmware, const char* part = "app",
                   const char* version = "1.0.2");

// Sets crc32 and info_crc32 of `package` so that they fit its bytes again.
void refresh_crcs(Bytes& package);

// The plain body of `package` (decrypted with kKey and kIv when its algorithm word says
// AES-256), and the way back: `body` becomes the package's body (encrypted when the word
// says so; size_package set to its length), with the CRCs refreshed.
Bytes plain_body(const Bytes& package);
void set_plain_body(Bytes& package, const Bytes& body);

// Little-endian 32-bit header fields.
uint32_t get32(const Bytes& b, size_t at);
void put32(Bytes& b, size_t at, uint32_t v);

// One fault the host found: the device reader's status for it, and its offset.
struct HostFault {
    zr_status status;
    uint64_t offset;
    std::string check;    // the host's check name
    std::string message;  // and its words
};

// What zoxtool verify (with kKey and kIv, or the key given) says of a package.
struct HostVerdict {
    bool ok = false;                // every check holds and the firmware came back
    std::vector<HostFault> faults;  // every fault, in the host's order
    uint64_t firmware_size = 0;     // firmware bytes recovered before the first body fault
    uint32_t firmware_hash = 0;     // their FNV-1a
    Bytes firmware;                 // the firmware, when ok
};
// With `keep_firmware` false the firmware is checked but not kept (as zoxtool verify does).
HostVerdict host_verify(const Bytes& package, const uint8_t* key = kKey, const uint8_t* iv = kIv,
                        bool keep_firmware = true);

// The signature block the library (zoxtool sign) makes for `package` with `counter`, by a
// new P-256 key whose public point goes to `point`.
Bytes host_sign(const Bytes& package, int32_t counter, uint8_t point[65]);

// What zoxtool verify --pubkey (each of the `key_count` points at `keys`) [--min-counter
// `min_counter`] [--require-signature] says of a signed package, decrypted with kKey and
// kIv: ok when every check, the signature's included, holds.
HostVerdict host_verify_signed(const Bytes& stream, const uint8_t (*keys)[65], size_t key_count,
                               int32_t min_counter, bool required);

// The host's bounds-checked QuickLZ reader on one block: its status (numbered as
// zr_block_fault), the block offset at fault and the output length.
int host_qlz_check(const uint8_t* block, size_t n, size_t* fault_offset, size_t* size);

// A block-CRC partition of `partition_size` bytes holding `firmware` as tarvik lays it out
// (the block-CRC form of the firmware, 0xFF, the header form of its uncompressed package in
// the last 102 bytes).
Bytes host_partition(const Bytes& firmware, size_t partition_size);
// The partition of `size` bytes refitted: each block's CRC-16 made to fit its data again.
void refit_block_crcs(Bytes& partition);
// zoxtool's check of a block-CRC partition: ok, or the first fault.
HostVerdict host_check_partition(const Bytes& partition);

// The checksums, as the host computes them.
uint32_t host_crc32(const uint8_t* p, size_t n);
uint32_t host_fnv1a(const uint8_t* p, size_t n);

// Deterministic bytes: `kind` 0 noise, 1 text-like (compresses well), 2 runs of few values.
Bytes random_firmware(size_t n, uint32_t seed, int kind);

}  // namespace device_test
