// The device reader against the host tool chain: every package the host writes comes back
// exactly, fed in pieces of any size; every damaged one is refused with the right status
// at the right offset, and nothing of a damaged block is handed out.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/tests/host_side.h"
#include "tests/support/test_data.h"
#include "zox_internal.h"
#include "zox_reader.h"

namespace device_test {
namespace {

// What a reader handed to its sink.
struct Seen {
    Bytes firmware;
    bool contiguous = true;  // every piece started where the last ended
    size_t largest = 0;      // the largest piece
    int ends = 0;            // end calls
    zr_result end{};         // the verdict given to the last
    int headers = 0;         // header calls
    bool data_after_fault = false;
    bool faulted = false;  // a feed returned a fault
    int stop_after = -1;   // data calls to accept before asking to stop (-1: never)
    bool refuse_header = false;
    int data_calls = 0;
};

zr_sink sink_of(Seen& s) {
    zr_sink k{};
    k.user = &s;
    k.header = [](void* u, const zr_header*) -> int {
        Seen& s = *static_cast<Seen*>(u);
        ++s.headers;
        return s.refuse_header ? 1 : 0;
    };
    k.data = [](void* u, uint32_t offset, const uint8_t* bytes, size_t n) -> int {
        Seen& s = *static_cast<Seen*>(u);
        if (s.faulted)
            s.data_after_fault = true;
        if (offset != s.firmware.size())
            s.contiguous = false;
        if (s.stop_after >= 0 && s.data_calls >= s.stop_after)
            return 1;
        ++s.data_calls;
        s.largest = std::max(s.largest, n);
        s.firmware.insert(s.firmware.end(), bytes, bytes + n);
        return 0;
    };
    k.end = [](void* u, const zr_result* r) {
        Seen& s = *static_cast<Seen*>(u);
        ++s.ends;
        s.end = *r;
    };
    return k;
}

// Feeds `pkg` in pieces of 1 to `max_piece` bytes (0: the whole package at once) and ends.
zr_result read(const Bytes& pkg, Seen& seen, size_t max_piece, uint32_t seed,
               const uint8_t* key = kKey, const uint8_t* iv = kIv) {
    static zr_reader r;  // 5 KiB: not on the test's stack
    zr_sink k = sink_of(seen);
    EXPECT_EQ(zr_begin(&r, &k, key, iv), ZR_MORE);
    std::mt19937 g(seed);
    size_t at = 0;
    while (at < pkg.size()) {
        size_t n = max_piece == 0 ? pkg.size() : 1 + g() % max_piece;
        n = std::min(n, pkg.size() - at);
        zr_status st = zr_feed(&r, pkg.data() + at, n);
        if (st != ZR_MORE && st != ZR_OK)
            seen.faulted = true;
        at += n;
    }
    zr_result res{};
    zr_end(&r, &res);
    return res;
}

const size_t kPieces[] = {0, 1, 7, 100, 5000};

TEST(DeviceReader, TheChecksumsAreTheHostOnes) {
    for (size_t n : {0u, 1u, 9u, 31u, 32u, 1000u}) {
        Bytes b = random_firmware(n, static_cast<uint32_t>(n), 0);
        EXPECT_EQ(zr_crc32(0, b.data(), n), host_crc32(b.data(), n));
        EXPECT_EQ(zr_fnv1a(ZR_FNV_BASIS, b.data(), n), host_fnv1a(b.data(), n));
    }
    const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(zr_crc32(0, digits, 9), 0xCBF43926u);
    EXPECT_EQ(zr_fnv1a(ZR_FNV_BASIS, digits, 9), 0xBB86B11Cu);
    EXPECT_EQ(zr_crc16(digits, 9), 0xAEE7u);
    EXPECT_EQ(zr_crc16(digits, 0), 0xFFFFu);
}

TEST(DeviceReader, AesDecryptionGivesTheFips197Vector) {
    uint8_t key[32], in[16], out[16], rk[240];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    const uint8_t cipher[16] = {0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
                                0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
    std::memcpy(in, cipher, 16);
    zr_aes256_schedule(rk, key);
    zr_aes256_decrypt_block(rk, in, out);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>(i * 0x11)) << i;
    // In place, as the reader may call it.
    zr_aes256_decrypt_block(rk, in, in);
    EXPECT_EQ(std::memcmp(in, out, 16), 0);
}

TEST(DeviceReader, EveryPackageTheHostWritesComesBackInPiecesOfAnySize) {
    const uint32_t algos[] = {0x000, 0x002, 0x200, 0x202, 0x1202};
    const size_t sizes[] = {0,  1,   4,   5,    11,   15,   16,   17,
                            31, 215, 216, 4095, 4096, 4097, 8195, 70001};
    for (uint32_t algo : algos) {
        for (size_t n : sizes) {
            for (int kind = 0; kind < 3; ++kind) {
                Bytes fw = random_firmware(n, static_cast<uint32_t>(n * 3 + kind), kind);
                Bytes pkg = host_package(algo, fw);
                ASSERT_TRUE(host_verify(pkg).ok);
                for (size_t piece : kPieces) {
                    SCOPED_TRACE("algo " + std::to_string(algo) + " size " + std::to_string(n) +
                                 " kind " + std::to_string(kind) + " pieces " +
                                 std::to_string(piece));
                    Seen seen;
                    zr_result r = read(pkg, seen, piece, static_cast<uint32_t>(n + piece));
                    EXPECT_EQ(r.status, ZR_OK) << zr_status_text(r.status) << " at " << r.offset;
                    EXPECT_EQ(r.offset, pkg.size());
                    EXPECT_EQ(seen.firmware, fw);
                    EXPECT_TRUE(seen.contiguous);
                    EXPECT_EQ(seen.ends, 1);
                    EXPECT_EQ(seen.end.status, ZR_OK);
                    EXPECT_EQ(seen.headers, 1);
                    EXPECT_EQ(r.firmware_size, n);
                    EXPECT_EQ(r.firmware_hash, host_fnv1a(fw.data(), fw.size()));
                    // Compressed or encrypted, the firmware comes in pieces of up to 4096
                    // bytes (whole blocks, or the window filled with deciphered bytes).
                    if ((algo & 0xF00) != 0 || (algo & 0xF) == 2) {
                        EXPECT_LE(seen.largest, 4096u);
                        EXPECT_EQ(seen.largest, std::min<size_t>(n, 4096));
                    }
                }
            }
        }
    }
}

TEST(DeviceReader, EveryCorpusImageComesBackWithEveryAlgorithm) {
    const auto corpus = test_support::corpus_files();
    if (corpus.empty())
        GTEST_SKIP() << "no firmware corpus (ZOX_CORPUS_DIR)";
    for (const auto& file : corpus) {
        for (uint32_t algo : {0x000u, 0x002u, 0x200u, 0x202u}) {
            Bytes pkg = host_package(algo, file.bytes);
            for (size_t piece : {size_t{0}, size_t{3000}}) {
                SCOPED_TRACE(file.name + " algo " + std::to_string(algo));
                Seen seen;
                zr_result r = read(pkg, seen, piece, 7);
                EXPECT_EQ(r.status, ZR_OK) << zr_status_text(r.status) << " at " << r.offset;
                EXPECT_TRUE(seen.firmware == file.bytes);
            }
        }
    }
}

// An offset that only the decoding finds (somewhere in a block): the host's.
constexpr uint32_t kWhereTheHostSays = UINT32_MAX;

// One damaged package and what the reader must say about it.
struct Damage {
    const char* what;
    uint32_t algo;
    std::function<void(Bytes&)> change;
    zr_status status;
    uint32_t offset;
    bool refresh = false;  // make crc32 and info_crc32 fit again, to reach the deeper checks
};

void flip_plain(Bytes& pkg, size_t body_at) {
    Bytes body = plain_body(pkg);
    body[body_at] ^= 0x01;
    set_plain_body(pkg, body);
}

// zoxtool's damage table for packages, each case with the status and offset the device
// reports (which sees the body CRC only at the end, so it names a body fault first where
// zoxtool, holding the whole file, names the CRC first), and the cases a stream adds.
TEST(DeviceReader, EveryDamagedPackageIsRefusedWithItsStatusAndOffset) {
    auto flip = [](size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
    // 4095 bytes: one block record, 5 bytes of filler in the plain body; 10000 bytes: three.
    const Bytes fw = random_firmware(4095, 1, 1);
    const Bytes fw3 = random_firmware(10000, 2, 1);
    const std::vector<Damage> table = {
        {"magic", 0x200, flip(1), ZR_E_MAGIC, 0},
        {"magic, last byte", 0x200, flip(3), ZR_E_MAGIC, 0},
        {"algo", 0x200, flip(5), ZR_E_HEADER_CRC, 92},
        {"timestamp", 0x200, flip(8), ZR_E_HEADER_CRC, 92},
        {"name", 0x200, flip(12), ZR_E_HEADER_CRC, 92},
        {"version", 0x200, flip(30), ZR_E_HEADER_CRC, 92},
        {"sn", 0x200, flip(52), ZR_E_HEADER_CRC, 92},
        {"crc32", 0x200, flip(76), ZR_E_HEADER_CRC, 92},
        {"hash", 0x200, flip(80), ZR_E_HEADER_CRC, 92},
        {"size_raw", 0x200, flip(84), ZR_E_HEADER_CRC, 92},
        {"size_package", 0x200, flip(88), ZR_E_HEADER_CRC, 92},
        {"info_crc32", 0x200, flip(92), ZR_E_HEADER_CRC, 92},
        {"body byte, plain", 0x000, flip(150), ZR_E_BODY_CRC, 76},
        {"body byte, crc32 fitted", 0x000, flip(150), ZR_E_HASH, 80, true},
        {"truncated", 0x200, [](Bytes& b) { b.resize(b.size() - 16); }, ZR_E_TRUNCATED, 0},
        {"short of a header", 0x200, [](Bytes& b) { b.resize(95); }, ZR_E_TRUNCATED, 95},
        {"bytes after the body", 0x200, [](Bytes& b) { b.push_back(0xFF); }, ZR_E_TRAILING, 0},
        {"hash only", 0x200, [](Bytes& b) { put32(b, 80, get32(b, 80) + 1); }, ZR_E_HASH, 80, true},
        {"size_raw larger", 0x200, [](Bytes& b) { put32(b, 84, get32(b, 84) + 1); },
         ZR_E_BLOCK_SIZE, 100, true},
        {"size_raw smaller", 0x200, [](Bytes& b) { put32(b, 84, get32(b, 84) - 1); },
         ZR_E_BLOCK_SIZE, 100, true},
        {"size_raw plain", 0x000, [](Bytes& b) { put32(b, 84, get32(b, 84) + 100); }, ZR_E_SIZE_RAW,
         84, true},
        {"record length too large", 0x200, [](Bytes& b) { b[96] = 0x7F; }, ZR_E_RECORD_LENGTH, 96,
         true},
        {"record length zero", 0x200, [](Bytes& b) { std::memset(&b[96], 0, 4); }, ZR_E_BLOCK, 100,
         true},
        {"block header lying about its length", 0x200, [](Bytes& b) { b[100 + 1] ^= 0x04; },
         ZR_E_BLOCK, 101, true},
        {"block header lying about its input", 0x200, [](Bytes& b) { b[100 + 5] ^= 0x01; },
         ZR_E_BLOCK, kWhereTheHostSays, true},
        {"block flag", 0x200, [](Bytes& b) { b[100] = 0x5D; }, ZR_E_BLOCK, 100, true},
        {"filler", 0x000, [](Bytes& b) { b.back() = 0xFE; }, ZR_E_FILLER, 0, true},
        {"size_package odd", 0x000,
         [](Bytes& b) {
             put32(b, 88, get32(b, 88) + 1);
             b.push_back(0xFF);
         },
         ZR_E_SIZE_PACKAGE, 88, true},
        {"size_package one block more", 0x000,
         [](Bytes& b) {
             put32(b, 88, get32(b, 88) + 16);
             b.insert(b.end(), 16, 0xFF);
         },
         ZR_E_FILLER_LENGTH, 96 + 4095, true},
        {"algorithm word refused", 0x000, [](Bytes& b) { put32(b, 4, 0x100); }, ZR_E_ALGO, 4, true},
        {"cipher refused", 0x000, [](Bytes& b) { put32(b, 4, 0x001); }, ZR_E_ALGO, 4, true},
        {"fastlz refused", 0x000, [](Bytes& b) { put32(b, 4, 0x300); }, ZR_E_ALGO, 4, true},
        {"wrong key", 0x202, [](Bytes& b) { b[96] ^= 0x80; }, ZR_E_RECORD_LENGTH, 96, true},
        {"wrong key, no compression", 0x002, [](Bytes& b) { b[96] ^= 0x80; }, ZR_E_HASH, 80, true},
        {"plain body byte of a compressed, encrypted block", 0x202,
         [](Bytes& b) { flip_plain(b, 4); }, ZR_E_BLOCK, 101},
    };
    for (const Damage& d : table) {
        for (size_t piece : kPieces) {
            SCOPED_TRACE(std::string(d.what) + ", pieces " + std::to_string(piece));
            Bytes pkg = host_package(d.algo, fw);
            const size_t whole = pkg.size();
            d.change(pkg);
            if (d.refresh)
                refresh_crcs(pkg);
            HostVerdict host = host_verify(pkg);
            EXPECT_FALSE(host.ok);
            Seen seen;
            zr_result r = read(pkg, seen, piece, 3);
            EXPECT_EQ(r.status, d.status) << zr_status_text(r.status) << " at " << r.offset;
            // Offset 0 stands for the one the damage gives: the end of what was fed for a
            // truncation, the body's end for trailing bytes, its last byte for the filler.
            uint32_t offset = d.offset;
            if (offset == 0 && d.status == ZR_E_TRUNCATED)
                offset = static_cast<uint32_t>(pkg.size());
            if (offset == 0 && d.status == ZR_E_TRAILING)
                offset = static_cast<uint32_t>(whole);
            if (offset == 0 && d.status == ZR_E_FILLER)
                offset = static_cast<uint32_t>(whole - 1);
            if (offset != kWhereTheHostSays) {
                EXPECT_EQ(r.offset, offset);
            }
            EXPECT_EQ(seen.ends, 1);
            EXPECT_EQ(seen.end.status, d.status);
            EXPECT_FALSE(seen.data_after_fault);
            // A damaged block is never handed out: what came is the firmware's true start.
            if (d.status == ZR_E_BLOCK || d.status == ZR_E_BLOCK_SIZE ||
                d.status == ZR_E_RECORD_LENGTH) {
                EXPECT_TRUE(seen.firmware.empty());
            }
            if (!seen.firmware.empty() && d.status != ZR_E_HASH && d.status != ZR_E_BODY_CRC) {
                EXPECT_TRUE(std::equal(seen.firmware.begin(), seen.firmware.end(), fw.begin()));
            }
            // The device's fault is one the host finds too, at the same place (the host sees
            // only the first fault of the body, and truncation before any body check).
            {
                bool found = false;
                for (const HostFault& f : host.faults)
                    found = found || (f.status == r.status && f.offset == r.offset);
                EXPECT_TRUE(found)
                    << "the host: " << host.faults.at(0).check << ": " << host.faults.at(0).message;
            }
        }
    }
    // Damage in a later record: the records before it are handed out, whole and true, and
    // nothing of the damaged one.
    for (uint32_t algo : {0x200u, 0x202u}) {
        Bytes pkg = host_package(algo, fw3);
        Bytes body = plain_body(pkg);
        const uint32_t first =
            static_cast<uint32_t>(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
        const size_t second = 4 + first;
        body[second + 4 + 1] ^= 0x10;  // the second block's length field
        set_plain_body(pkg, body);
        for (size_t piece : kPieces) {
            Seen seen;
            zr_result r = read(pkg, seen, piece, 5);
            EXPECT_EQ(r.status, ZR_E_BLOCK);
            EXPECT_EQ(r.block_fault, ZR_BLOCK_LENGTH_MISMATCH);
            EXPECT_EQ(r.offset, 96 + second + 4 + 1);
            EXPECT_EQ(seen.firmware, Bytes(fw3.begin(), fw3.begin() + 4096));
            EXPECT_EQ(r.firmware_size, 4096u);
            EXPECT_FALSE(seen.data_after_fault);
        }
    }
}

// Random damage inside QuickLZ blocks: the device names the fault the host's bounds-checked
// reader names, at the same byte, and never reads or writes outside its buffers.
TEST(DeviceReader, BlockFaultsAreTheHostReadersFaults) {
    std::mt19937 g(11);
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + g() % 4096;
        Bytes fw = random_firmware(n, static_cast<uint32_t>(round), 1 + round % 2);
        Bytes pkg = host_package(0x200, fw);
        Bytes body = plain_body(pkg);
        const size_t len =
            static_cast<size_t>(body[0]) << 24 | body[1] << 16 | body[2] << 8 | body[3];
        // One to three bytes of the block changed.
        for (int k = 1 + static_cast<int>(g() % 3); k > 0; --k) {
            const size_t at = 4 + g() % len;
            body[at] = static_cast<uint8_t>(g() % 2 == 0 ? body[at] ^ (1u << (g() % 8)) : g());
        }
        set_plain_body(pkg, body);
        size_t fault = 0, got = 0;
        const int host = host_qlz_check(body.data() + 4, len, &fault, &got);
        Seen seen;
        zr_result r = read(pkg, seen, g() % 2 == 0 ? 0 : 1 + g() % 64, round);
        SCOPED_TRACE("round " + std::to_string(round));
        if (host != 0) {
            ASSERT_EQ(r.status, ZR_E_BLOCK) << zr_status_text(r.status);
            EXPECT_EQ(static_cast<int>(r.block_fault), host);
            EXPECT_EQ(r.offset, 96 + 4 + fault);
            EXPECT_TRUE(seen.firmware.empty());
            ++compared;
        } else {
            EXPECT_NE(r.status, ZR_E_BLOCK);
            EXPECT_EQ(r.status == ZR_OK, host_verify(pkg).ok);
        }
    }
    EXPECT_GT(compared, 1000);
}

// Random damage anywhere in real packages, behind fitted CRCs or not: the device refuses
// exactly what the host refuses, hands out exactly the host's firmware when both accept, and
// names a fault the host names too, at the same offset (the host reports a truncated body
// alone, and trailing bytes before the body's faults, where a stream sees them in order).
TEST(DeviceReader, RandomDamageGetsTheHostsVerdict) {
    std::mt19937 g(23);
    const uint32_t algos[] = {0x000, 0x002, 0x200, 0x202};
    int refused = 0;
    for (int round = 0; round < 1500; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const uint32_t algo = algos[g() % 4];
        Bytes fw = random_firmware(g() % 12000, static_cast<uint32_t>(round), 1 + round % 2);
        Bytes pkg = host_package(algo, fw);
        const bool in_plain = g() % 2 == 0;
        Bytes body = plain_body(pkg);
        for (int k = 1 + static_cast<int>(g() % 3); k > 0; --k) {
            const size_t at = g() % pkg.size();
            const uint8_t v = static_cast<uint8_t>(g());
            if (in_plain && at >= 96 && at - 96 < body.size())
                body[at - 96] = v;
            else if (at < 96 || !in_plain)
                pkg[at] = v;
        }
        if (in_plain) {
            const Bytes head(pkg.begin(), pkg.begin() + 96);
            set_plain_body(pkg, body);
            std::copy(head.begin(), head.begin() + 76, pkg.begin());
            std::copy(head.begin() + 80, head.begin() + 92, pkg.begin() + 80);
        }
        if (g() % 8 == 0)
            pkg.resize(g() % pkg.size());
        if (g() % 2 == 0 && pkg.size() >= 96)
            refresh_crcs(pkg);
        const HostVerdict host = host_verify(pkg);
        Seen seen;
        const zr_result r = read(pkg, seen, g() % 3 == 0 ? 0 : 1 + g() % 300, round);
        ASSERT_EQ(r.status == ZR_OK, host.ok)
            << zr_status_text(r.status) << " at " << r.offset
            << "; the host: " << (host.faults.empty() ? std::string("ok") : host.faults[0].message);
        if (host.ok) {
            EXPECT_EQ(seen.firmware, host.firmware);
            continue;
        }
        ++refused;
        EXPECT_FALSE(seen.data_after_fault);
        const bool host_truncated = !host.faults.empty() && host.faults[0].status == ZR_E_TRUNCATED;
        bool trailing = false, found = false;
        for (const HostFault& f : host.faults) {
            trailing = trailing || f.status == ZR_E_TRAILING;
            found = found || (f.status == r.status && f.offset == r.offset);
        }
        if (!host_truncated && !trailing) {
            EXPECT_TRUE(found) << zr_status_text(r.status) << " at " << r.offset
                               << "; the host: " << host.faults.at(0).check << ": "
                               << host.faults.at(0).message;
        }
    }
    EXPECT_GT(refused, 500);
}

TEST(DeviceReader, TheCallerMayStopIt) {
    Bytes fw = random_firmware(20000, 4, 1);
    for (uint32_t algo : {0x000u, 0x202u}) {
        Bytes pkg = host_package(algo, fw);
        Seen seen;
        seen.stop_after = 2;
        zr_result r = read(pkg, seen, 1000, 1);
        EXPECT_EQ(r.status, ZR_E_STOPPED);
        EXPECT_EQ(seen.data_calls, 2);
        EXPECT_EQ(seen.end.status, ZR_E_STOPPED);
        Seen refused;
        refused.refuse_header = true;
        r = read(pkg, refused, 0, 1);
        EXPECT_EQ(r.status, ZR_E_STOPPED);
        EXPECT_EQ(r.offset, 96u);
        EXPECT_TRUE(refused.firmware.empty());
    }
}

TEST(DeviceReader, KeysAndCallsAreChecked) {
    Bytes pkg = host_package(0x202, random_firmware(5000, 5, 1));
    Seen seen;
    zr_result r = read(pkg, seen, 0, 1, nullptr, nullptr);
    EXPECT_EQ(r.status, ZR_E_NO_KEY);
    EXPECT_EQ(r.offset, 4u);
    // A plain package needs no key.
    Seen plain;
    EXPECT_EQ(read(host_package(0x200, random_firmware(5000, 5, 1)), plain, 0, 1, nullptr, nullptr)
                  .status,
              ZR_OK);

    static zr_reader reader;
    EXPECT_EQ(zr_begin(&reader, nullptr, kKey, nullptr), ZR_E_USAGE);
    EXPECT_EQ(zr_begin(nullptr, nullptr, nullptr, nullptr), ZR_E_USAGE);
    EXPECT_EQ(zr_begin(&reader, nullptr, kKey, kIv), ZR_MORE);
    EXPECT_EQ(zr_header_of(&reader), nullptr);
    EXPECT_EQ(zr_feed(&reader, pkg.data(), 96), ZR_MORE);
    const zr_header* h = zr_header_of(&reader);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->size_raw, 5000u);
    EXPECT_EQ(h->algo, 0x202u);
    EXPECT_EQ(std::string(h->name), "app");
    EXPECT_EQ(std::string(h->version), "1.0.2");
    EXPECT_EQ(zr_feed(&reader, pkg.data() + 96, pkg.size() - 96), ZR_OK);
    EXPECT_EQ(zr_feed(&reader, pkg.data(), 0), ZR_OK);
    zr_result res{};
    EXPECT_EQ(zr_end(&reader, &res), ZR_OK);
    EXPECT_EQ(res.firmware_size, 5000u);
    // The end wipes the key schedule and refuses further calls.
    const uint8_t zero[240] = {};
    EXPECT_EQ(std::memcmp(reader.round_key, zero, sizeof zero), 0);
    EXPECT_EQ(zr_end(&reader, &res), ZR_E_USAGE);
    EXPECT_EQ(zr_feed(&reader, pkg.data(), 1), ZR_E_USAGE);
    // Bytes after a whole package, one call later.
    EXPECT_EQ(zr_begin(&reader, nullptr, kKey, kIv), ZR_MORE);
    EXPECT_EQ(zr_feed(&reader, pkg.data(), pkg.size()), ZR_OK);
    const uint8_t extra = 0xFF;
    EXPECT_EQ(zr_feed(&reader, &extra, 1), ZR_E_TRAILING);
    EXPECT_EQ(zr_end(&reader, &res), ZR_E_TRAILING);
    EXPECT_EQ(res.offset, pkg.size());
    EXPECT_STRNE(zr_status_text(ZR_E_BLOCK), "unknown status");
}

TEST(DeviceReader, TheContextFitsItsBudget) {
    EXPECT_LE(sizeof(zr_reader), 9u * 1024u);
    EXPECT_LE(sizeof(zr_partition), 256u);
}

}  // namespace
}  // namespace device_test
