// The host's side of the emulator test: writes a compressed, encrypted package of a
// firmware and a damaged copy of it, as quilver's builder makes them, and prints what the
// host tool chain's verifier makes of each, in the lines the device test program prints.
//
// It also writes the block-CRC partition tarvik would lay out for the firmware, and prints what
// zoxtool's partition check says of it.
//
//   device_reference FIRMWARE OUT_DIR    writes good.zox, damaged.zox and partition.bin there
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "device/tests/host_side.h"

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

}  // namespace

int main(int argc, char** argv) {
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
    report("good.zox", good, fw);
    report("damaged.zox", bad, fw);
    report_partition("partition.bin", part);
    return 0;
}
