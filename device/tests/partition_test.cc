// The block-CRC partition check against zoxtool's: every partition tarvik lays out passes,
// fed in pieces of any size, and every damaged one gets zoxtool's fault at zoxtool's
// offset.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/tests/host_side.h"
#include "zox_reader.h"

namespace device_test {
namespace {

// What the sink gathers during one run: the data pieces joined in the order they came, and how
// often the end callback ran, which the tests want to be exactly once, fault or not.
struct Got {
    Bytes firmware;
    int ends = 0;
};

// The last ZR_PARTITION_HEADER_FORM bytes go to zr_partition_begin up front and only the bytes
// before them are fed. `part` must be at least that long, or the subtraction wraps. A `max_piece`
// of 0 feeds the body in one call; otherwise `seed` makes the piece lengths repeatable.
zr_result check(const Bytes& part, Got& got, size_t max_piece, uint32_t seed) {
    zr_partition p;
    zr_sink k{};
    k.user = &got;
    k.data = [](void* u, uint32_t, const uint8_t* b, size_t n) -> int {
        Bytes& f = static_cast<Got*>(u)->firmware;
        f.insert(f.end(), b, b + n);
        return 0;
    };
    k.end = [](void* u, const zr_result*) { ++static_cast<Got*>(u)->ends; };
    zr_status st = zr_partition_begin(&p, &k, static_cast<uint32_t>(part.size()),
                                      part.data() + part.size() - ZR_PARTITION_HEADER_FORM);
    std::mt19937 g(seed);
    const size_t body = part.size() - ZR_PARTITION_HEADER_FORM;
    // A refusal by begin or by a feed ends the loop, so nothing is fed after a fault.
    for (size_t at = 0; st == ZR_MORE && at < body;) {
        size_t n = max_piece == 0 ? body : 1 + g() % max_piece;
        n = std::min(n, body - at);
        st = zr_partition_feed(&p, part.data() + at, n);
        at += n;
    }
    // The end is called after a fault too, since the verdict and its offset are read from the
    // result it fills.
    zr_result r{};
    zr_partition_end(&p, &r);
    return r;
}

// Each started block of 32 data bytes takes 34 with its CRC-16: 1000 bytes make 32 blocks, so 1088
// bytes, and 0 bytes make none.
size_t form_of(size_t n) {
    return (n + 31) / 32 * 34;
}

TEST(DevicePartition, EveryPartitionTarvikLaysOutPasses) {
    for (size_t n : {0u, 1u, 31u, 32u, 33u, 1000u, 4103u, 65536u}) {
        // `room` is the blank gap between the firmware's last block and the header form; at 0 the
        // two touch, and 1 and 5000 are no multiple of a block.
        for (size_t room : {0u, 1u, 34u, 5000u}) {
            Bytes fw = random_firmware(n, static_cast<uint32_t>(n), 0);
            Bytes part = host_partition(fw, form_of(n) + room + 102);
            ASSERT_TRUE(host_check_partition(part).ok);
            for (size_t piece : {0u, 1u, 33u, 700u}) {
                SCOPED_TRACE(std::to_string(n) + " bytes, room " + std::to_string(room) +
                             ", pieces " + std::to_string(piece));
                Got got;
                zr_result r = check(part, got, piece, 1);
                EXPECT_EQ(r.status, ZR_OK) << zr_status_text(r.status) << " at " << r.offset;
                EXPECT_EQ(got.firmware, fw);
                EXPECT_EQ(got.ends, 1);
                EXPECT_EQ(r.firmware_hash, host_fnv1a(fw.data(), fw.size()));
            }
        }
    }
}

// A change to the header's 96 bytes inside the form, with the CRC-16s refitted (and the
// header's info_crc32 too, unless the case is about it).
std::function<void(Bytes&)> header_change(std::function<void(Bytes&)> f, bool refit_info) {
    // Captured by value, because the returned function outlives this call.
    return [f, refit_info](Bytes& part) {
        const size_t h0 = part.size() - 102;
        Bytes h(96);
        // Skips the two CRC bytes after every 32: header byte 80 is found at 80 / 32 * 34 + 80 %
        // 32 = 84 within the form.
        for (size_t i = 0; i < 96; ++i) h[i] = part[h0 + i / 32 * 34 + i % 32];
        f(h);
        if (refit_info)
            put32(h, 92, host_crc32(h.data(), 92));
        // Written back before the refit, so that the block CRCs fit the changed header and the
        // field itself is what gets refused.
        for (size_t i = 0; i < 96; ++i) part[h0 + i / 32 * 34 + i % 32] = h[i];
        refit_block_crcs(part);
    };
}

TEST(DevicePartition, EveryDamagedPartitionGetsZoxtoolsFault) {
    const Bytes fw = random_firmware(1000, 9, 1);  // 32 blocks; 8 bytes of fill in the last
    // 1088 + 200 + 102 = 1390 bytes: blocks at 0 to 1087, the gap at 1088 to 1287, then the header
    // form.
    const size_t size = form_of(1000) + 200 + 102;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        zr_status status;
    };
    auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0x04; }; };
    const std::vector<Case> table = {
        {"data byte", flip(40), ZR_E_BLOCK_CRC},
        {"data CRC", flip(33), ZR_E_BLOCK_CRC},
        {"header block", flip(size - 102 + 40), ZR_E_HEADER_BLOCK},
        {"header CRC", flip(size - 1), ZR_E_HEADER_BLOCK},
        {"fill of the last block",
         [](Bytes& b) {
             // Block 31 holds firmware bytes 992 to 999 in its first 8 bytes, so its byte 30 is
             // fill. The CRC is fitted again, high byte first, or the block CRC would be the
             // fault.
             const size_t last = 31 * 34;
             b[last + 30] = 0x00;
             uint16_t c = zr_crc16(&b[last], 32);
             b[last + 32] = static_cast<uint8_t>(c >> 8);
             b[last + 33] = static_cast<uint8_t>(c);
         },
         ZR_E_FILLER},
        {"gap", flip(form_of(1000) + 150), ZR_E_NOT_BLANK},
        {"gap, first byte", flip(form_of(1000)), ZR_E_NOT_BLANK},
        {"magic", header_change([](Bytes& h) { h[0] = 'X'; }, true), ZR_E_HEADER_FIELDS},
        {"info_crc32", header_change([](Bytes& h) { h[92] ^= 1; }, false), ZR_E_HEADER_FIELDS},
        {"algo", header_change([](Bytes& h) { put32(h, 4, 0x200); }, true), ZR_E_HEADER_FIELDS},
        {"size_package", header_change([](Bytes& h) { put32(h, 88, 1024); }, true),
         ZR_E_HEADER_FIELDS},
        {"size_raw too large for the partition",
         header_change(
             [](Bytes& h) {
                 // Both sizes change together so that they still agree; 100000 bytes would need
                 // 106250 in blocks, far beyond the 1288 before the header form.
                 put32(h, 84, 100000);
                 put32(h, 88, 100000);
             },
             true),
         ZR_E_PARTITION_SIZE},
        {"hash", header_change([](Bytes& h) { h[80] ^= 1; }, true), ZR_E_HASH},
        {"crc32", header_change([](Bytes& h) { h[76] ^= 1; }, true), ZR_E_BODY_CRC},
    };
    for (const Case& c : table) {
        // A fresh partition for each case, since the change is made in place.
        Bytes part = host_partition(fw, size);
        c.change(part);
        HostVerdict host = host_check_partition(part);
        ASSERT_FALSE(host.ok) << c.what;
        for (size_t piece : {0u, 1u, 50u}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces " + std::to_string(piece));
            Got got;
            zr_result r = check(part, got, piece, 2);
            EXPECT_EQ(r.status, c.status) << zr_status_text(r.status) << " at " << r.offset;
            EXPECT_EQ(r.status, host.faults.at(0).status) << host.faults.at(0).message;
            EXPECT_EQ(r.offset, host.faults.at(0).offset) << host.faults.at(0).message;
            EXPECT_EQ(got.ends, 1);
            // Only blocks that held were handed out: the firmware's true start.
            EXPECT_TRUE(std::equal(got.firmware.begin(), got.firmware.end(), fw.begin()));
        }
    }
}

TEST(DevicePartition, MissingAndExtraBytesAreFaults) {
    const Bytes fw = random_firmware(100, 3, 0);
    Bytes part = host_partition(fw, 4096);
    zr_partition p;
    ASSERT_EQ(zr_partition_begin(&p, nullptr, 4096, part.data() + 4096 - 102), ZR_MORE);
    EXPECT_EQ(zr_partition_feed(&p, part.data(), 1000), ZR_MORE);
    zr_result r{};
    // 3994 body bytes were due and 1000 came; the offset is the count fed.
    EXPECT_EQ(zr_partition_end(&p, &r), ZR_E_TRUNCATED);
    EXPECT_EQ(r.offset, 1000u);
    // The first end closed the context, so another is a usage error until the next begin.
    EXPECT_EQ(zr_partition_end(&p, &r), ZR_E_USAGE);

    ASSERT_EQ(zr_partition_begin(&p, nullptr, 4096, part.data() + 4096 - 102), ZR_MORE);
    EXPECT_EQ(zr_partition_feed(&p, part.data(), 4096 - 102), ZR_OK);
    // One byte past a complete body turns the earlier ZR_OK into a fault, which the end then
    // repeats.
    EXPECT_EQ(zr_partition_feed(&p, part.data(), 1), ZR_E_TRAILING);
    EXPECT_EQ(zr_partition_end(&p, &r), ZR_E_TRAILING);

    EXPECT_EQ(zr_partition_begin(&p, nullptr, 101, part.data()), ZR_E_PARTITION_SIZE);
    // A partition that is only its header form holds an empty firmware.
    Bytes empty = host_partition({}, 102);
    // No body bytes are due here, so the end follows begin without a feed.
    ASSERT_EQ(zr_partition_begin(&p, nullptr, 102, empty.data()), ZR_MORE);
    EXPECT_EQ(zr_partition_end(&p, &r), ZR_OK);
}

}  // namespace
}  // namespace device_test
