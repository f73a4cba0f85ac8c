// The host's side of the emulator test: writes a compressed, encrypted package of a
// firmware and a damaged copy of it, as quilver's builder makes them, and prints what the
// host tool chain's verifier makes of each, in the lines the device test program prints.
//
// It also writes the block-CRC partition tarvik would lay out for the firmware, and prints what
// zoxtool's partition check says of it.
//
// And three signed packages, compressed and encrypted, with the public key the device
// trusts: one as signed, one whose header was changed behind fitted CRCs, one signed by
// another key (signed with mbedTLS's deterministic ECDSA, so that every run is the same);
// their verdicts come from the host's package check and libcrypto's ECDSA.
//
//   device_reference --cost FIRMWARE OUT_DIR   writes the cost program's packages there
//   device_reference FIRMWARE OUT_DIR    writes good.zox, damaged.zox, partition.bin,
//                                        signed.zox, tampered.zox, otherkey.zox, trusted.key
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "device/tests/host_side.h"
#include "device/tests/signer.h"

namespace {

using device_test::Bytes;

bool write(const std::string& path, const Bytes& b) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(out);
}

// The third record's length made to run past the body: the reader must stop there, after
// handing out the first two blocks.
Bytes damaged(const Bytes& package) {
    Bytes pkg = package;
    Bytes body = device_test::plain_body(pkg);
    size_t at = 0;
    for (int record = 0; record < 2; ++record)
        at += 4 + (static_cast<size_t>(body[at]) << 24 | body[at + 1] << 16 | body[at + 2] << 8 |
                   body[at + 3]);
    body[at] = 0x00;
    body[at + 1] = 0xFF;
    body[at + 2] = 0xFF;
    body[at + 3] = 0xFF;
    device_test::set_plain_body(pkg, body);
    return pkg;
}

void report(const char* name, const Bytes& pkg, const Bytes& firmware) {
    device_test::HostVerdict v = device_test::host_verify(pkg);
    zr_status status = ZR_OK;
    uint64_t offset = pkg.size();
    for (const device_test::HostFault& f : v.faults) {
        // zoxtool checks the whole file's crc32 before the body, which a stream reaches last.
        if (f.status == ZR_E_BODY_CRC && v.faults.size() > 1)
            continue;
        status = f.status;
        offset = f.offset;
        break;
    }
    const size_t n = static_cast<size_t>(v.firmware_size);
    std::printf("%s: fnv1a 0x%08x, crc32 0x%08x, verdict %s at %llu\n", name,
                static_cast<unsigned>(v.firmware_hash),
                static_cast<unsigned>(device_test::host_crc32(firmware.data(), n)),
                zr_status_name(status), static_cast<unsigned long long>(offset));
}

void report_partition(const char* name, const Bytes& part) {
    device_test::HostVerdict v = device_test::host_check_partition(part);
    const zr_status status = v.ok ? ZR_OK : v.faults.at(0).status;
    const uint64_t offset = v.ok ? part.size() - ZR_PARTITION_HEADER_FORM : v.faults.at(0).offset;
    std::printf(
        "%s: fnv1a 0x%08x, crc32 0x%08x, verdict %s at %llu\n", name,
        static_cast<unsigned>(v.firmware_hash),
        static_cast<unsigned>(device_test::host_crc32(v.firmware.data(), v.firmware.size())),
        zr_status_name(status), static_cast<unsigned long long>(offset));
}

// The counter the device demands (its running firmware's) and the one the packages carry.
constexpr int32_t kMinCounter = 3;
constexpr int32_t kCounter = 4;

// A package followed by one block, judged as a device that trusts `trusted` must judge it.
void report_signed(const char* name, const Bytes& stream, const Bytes& firmware,
                   const uint8_t trusted[65]) {
    const uint64_t size = 96 + static_cast<uint64_t>(device_test::get32(stream, 88));
    const Bytes pkg(stream.begin(), stream.begin() + static_cast<long>(size));
    const Bytes block(stream.begin() + static_cast<long>(size), stream.end());
    device_test::HostVerdict v = device_test::host_verify(pkg);
    zr_status status = ZR_OK;
    uint64_t offset = stream.size();
    unsigned key = 0;
    int32_t counter = 0;
    if (!v.ok) {
        status = v.faults.at(0).status;
        offset = v.faults.at(0).offset;
    } else if (block.size() != ZR_P256_BLOCK) {
        std::fprintf(stderr, "device_reference: %s: not one block after the package\n", name);
        std::exit(3);
    } else if (Bytes(block.begin() + 8, block.begin() + 40) != device_test::key_id(trusted)) {
        status = ZR_E_SIG_KEY;
        offset = size + 8;
    } else if (!device_test::openssl_verifies(pkg, block, trusted)) {
        status = ZR_E_SIG_BAD;
        offset = size + 44;
    } else {
        counter = static_cast<int32_t>(device_test::get32(block, 40));
        key = 1;
        if (counter < kMinCounter) {
            status = ZR_E_SIG_COUNTER;
            offset = size + 40;
        }
    }
    std::printf("%s: fnv1a 0x%08x, crc32 0x%08x, verdict %s at %llu, key %u, counter %d\n", name,
                static_cast<unsigned>(v.firmware_hash),
                static_cast<unsigned>(device_test::host_crc32(firmware.data(), v.firmware_size)),
                zr_status_name(status), static_cast<unsigned long long>(offset), key,
                static_cast<int>(counter));
}

}  // namespace

// The cost program's inputs: the firmware in the four packages, the QuickLZ one's block and
// the key that signed it.
int write_cost_inputs(const Bytes& fw, const std::string& dir) {
    const Bytes qlz = device_test::host_package(0x200, fw);
    // Signed reproducibly, so that the count of a verification is the same in every run.
    uint8_t point[65];
    const Bytes block = device_test::sign_block_deterministic(qlz, "cost", 1, point);
    bool ok = write(dir + "/cost-plain.zox", device_test::host_package(0x000, fw)) &&
              write(dir + "/cost-qlz.zox", qlz) &&
              write(dir + "/cost-aes.zox", device_test::host_package(0x002, fw)) &&
              write(dir + "/cost-qlz-aes.zox", device_test::host_package(0x202, fw)) &&
              write(dir + "/cost-qlz.sig", block) &&
              write(dir + "/cost.key", Bytes(point, point + 65));
    if (!ok) {
        std::fprintf(stderr, "device_reference: %s: cannot write the packages\n", dir.c_str());
        return 3;
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--cost") {
        std::ifstream in(argv[2], std::ios::binary);
        const Bytes fw((std::istreambuf_iterator<char>(in)), {});
        if (!in && fw.empty()) {
            std::fprintf(stderr, "device_reference: %s: cannot read\n", argv[2]);
            return 3;
        }
        return write_cost_inputs(fw, argv[3]);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: device_reference FIRMWARE OUT_DIR\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    Bytes fw((std::istreambuf_iterator<char>(in)), {});
    if (!in || fw.size() < 3 * 4096) {
        std::fprintf(stderr, "device_reference: %s: cannot read 12 KiB or more of firmware\n",
                     argv[1]);
        return 3;
    }
    const std::string dir = argv[2];
    const Bytes good = device_test::host_package(0x202, fw);
    const Bytes bad = damaged(good);
    // The partition with 4 KiB of room after the firmware, as a configuration would give it.
    const Bytes part = device_test::host_partition(
        fw, (fw.size() + 31) / 32 * 34 + 4096 + ZR_PARTITION_HEADER_FORM);
    if (!write(dir + "/good.zox", good) || !write(dir + "/damaged.zox", bad) ||
        !write(dir + "/partition.bin", part)) {
        std::fprintf(stderr, "device_reference: %s: cannot write the packages\n", dir.c_str());
        return 3;
    }
    // Reproducible signatures: every run prints the same, the crypto's RAM included.
    uint8_t trusted[65], other[65];
    Bytes signed_pkg = good;
    const Bytes block = device_test::sign_block_deterministic(good, "trusted", kCounter, trusted);
    signed_pkg.insert(signed_pkg.end(), block.begin(), block.end());
    // The timestamp is seen by no check of the package: only the signature tells.
    Bytes tampered = good;
    device_test::put32(tampered, 8, device_test::get32(tampered, 8) + 1);
    device_test::refresh_crcs(tampered);
    tampered.insert(tampered.end(), block.begin(), block.end());
    Bytes by_other = good;
    const Bytes other_block = device_test::sign_block_deterministic(good, "other", kCounter, other);
    by_other.insert(by_other.end(), other_block.begin(), other_block.end());
    if (!write(dir + "/signed.zox", signed_pkg) || !write(dir + "/tampered.zox", tampered) ||
        !write(dir + "/otherkey.zox", by_other) ||
        !write(dir + "/trusted.key", Bytes(trusted, trusted + 65))) {
        std::fprintf(stderr, "device_reference: %s: cannot write the packages\n", dir.c_str());
        return 3;
    }
    report("good.zox", good, fw);
    report("damaged.zox", bad, fw);
    report_partition("partition.bin", part);
    report_signed("signed.zox", signed_pkg, fw, trusted);
    report_signed("tampered.zox", tampered, fw, trusted);
    report_signed("otherkey.zox", by_other, fw, trusted);
    return 0;
}
