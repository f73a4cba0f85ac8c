// The reader's signature check through the mbedTLS port, against blocks signed with
// libcrypto: every package the host writes passes signed, fed in pieces of any size, and
// every attack is refused with its own status at its own offset, as zoxtool verify
// --pubkey refuses it.
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/tests/host_side.h"
#include "device/tests/signer.h"
#include "zox_reader.h"
#include "zr_libcrypto.h"
#include "zr_mbedtls.h"

namespace device_test {
namespace {

const TestKey& trusted() {
    static const TestKey k = new_test_key();
    return k;
}
const TestKey& other() {
    static const TestKey k = new_test_key();
    return k;
}

struct Demand {
    std::vector<const TestKey*> keys{&trusted()};
    int32_t min_counter = 0;
    int required = 1;
};

// Feeds `stream` in pieces of 1 to `max_piece` bytes (0: all at once) to a reader that
// checks signatures as `demand` says; the firmware handed out goes to `firmware`.
zr_result read_signed(const Bytes& stream, const Demand& demand, size_t max_piece, uint32_t seed,
                      Bytes* firmware = nullptr, zr_crypto* port = nullptr) {
    static zr_reader r;
    static zr_mbedtls state;
    zr_crypto own{};
    if (port == nullptr)
        port = &own;
    if (port->state == nullptr)
        zr_mbedtls_port(port, &state);
    std::vector<uint8_t> points(65 * demand.keys.size() + 1);
    for (size_t i = 0; i < demand.keys.size(); ++i)
        std::memcpy(&points[65 * i], demand.keys[i]->point, 65);
    zr_signing signing{};
    signing.crypto = port;
    signing.keys = reinterpret_cast<const uint8_t(*)[65]>(points.data());
    signing.key_count = static_cast<uint32_t>(demand.keys.size());
    signing.min_counter = demand.min_counter;
    signing.required = demand.required;
    zr_sink sink{};
    sink.user = firmware;
    sink.data = [](void* u, uint32_t, const uint8_t* b, size_t n) -> int {
        if (u != nullptr)
            static_cast<Bytes*>(u)->insert(static_cast<Bytes*>(u)->end(), b, b + n);
        return 0;
    };
    // A refusal at the start stays the verdict: feed and end report it.
    zr_begin_signed(&r, &sink, kKey, kIv, &signing);
    std::mt19937 g(seed);
    for (size_t at = 0; at < stream.size();) {
        size_t n = max_piece == 0 ? stream.size() : 1 + g() % max_piece;
        n = std::min(n, stream.size() - at);
        zr_feed(&r, stream.data() + at, n);
        at += n;
    }
    zr_result res{};
    zr_end(&r, &res);
    return res;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const size_t kPieces[] = {0, 1, 13, 111, 4000};

TEST(DeviceSignature, EverySignedPackagePassesWithItsKeyInPiecesOfAnySize) {
    for (uint32_t algo : {0x000u, 0x002u, 0x200u, 0x202u}) {
        for (size_t n : {0u, 1u, 4097u, 20000u}) {
            const Bytes fw = random_firmware(n, static_cast<uint32_t>(n + algo), 1);
            const Bytes pkg = host_package(algo, fw);
            const Bytes signed_pkg = cat(pkg, sign_block(pkg, trusted(), 7));
            for (size_t piece : kPieces) {
                SCOPED_TRACE("algo " + std::to_string(algo) + " size " + std::to_string(n) +
                             " pieces " + std::to_string(piece));
                Bytes got;
                Demand d;
                d.min_counter = 7;
                const zr_result r = read_signed(signed_pkg, d, piece, 9, &got);
                EXPECT_EQ(r.status, ZR_OK) << zr_status_name(r.status) << " at " << r.offset;
                EXPECT_EQ(r.offset, signed_pkg.size());
                EXPECT_EQ(r.key, 1u);
                EXPECT_EQ(r.counter, 7);
                EXPECT_EQ(r.blocks, 1u);
                EXPECT_EQ(got, fw);
            }
        }
    }
}

TEST(DeviceSignature, AReproducibleSignatureVerifiesAndIsReproduced) {
    const Bytes pkg = host_package(0x200, random_firmware(3000, 2, 1));
    uint8_t point[65], again[65];
    const Bytes block = sign_block_deterministic(pkg, "seed", 3, point);
    EXPECT_EQ(sign_block_deterministic(pkg, "seed", 3, again), block);
    EXPECT_EQ(std::memcmp(point, again, 65), 0);
    EXPECT_TRUE(openssl_verifies(pkg, block, point));
    EXPECT_NE(sign_block_deterministic(pkg, "other seed", 3, again), block);
}

// Blocks the library signs (zoxtool sign's code), with its own key: the reader with that
// key passes them, in pieces, and zoxtool verify --pubkey says the same.
TEST(DeviceSignature, PackagesTheLibrarySignsPass) {
    for (uint32_t algo : {0x000u, 0x002u, 0x200u, 0x202u}) {
        const Bytes fw = random_firmware(6000, algo + 1, 1);
        const Bytes pkg = host_package(algo, fw);
        TestKey key{};
        const Bytes stream = cat(pkg, host_sign(pkg, 9, key.point));
        Demand d;
        d.keys = {&key};
        d.min_counter = 9;
        for (size_t piece : kPieces) {
            SCOPED_TRACE("algo " + std::to_string(algo) + " pieces " + std::to_string(piece));
            Bytes got;
            const zr_result r = read_signed(stream, d, piece, 4, &got);
            EXPECT_EQ(r.status, ZR_OK) << zr_status_name(r.status) << " at " << r.offset;
            EXPECT_EQ(r.key, 1u);
            EXPECT_EQ(r.counter, 9);
            EXPECT_EQ(got, fw);
        }
        const uint8_t(*points)[65] = reinterpret_cast<const uint8_t(*)[65]>(key.point);
        EXPECT_TRUE(host_verify_signed(stream, points, 1, 9, true).ok);
        EXPECT_FALSE(host_verify_signed(stream, points, 1, 10, true).ok);
        d.min_counter = 10;
        EXPECT_EQ(read_signed(stream, d, 0, 4).status, ZR_E_SIG_COUNTER);
    }
}

TEST(DeviceSignature, FeedSaysOkOnlyWhenTheStreamMayEnd) {
    const Bytes pkg = host_package(0x202, random_firmware(5000, 3, 1));
    const Bytes block = sign_block(pkg, trusted(), 1);
    static zr_reader r;
    static zr_mbedtls state;
    zr_crypto port{};
    zr_signing s{zr_mbedtls_port(&port, &state),
                 reinterpret_cast<const uint8_t(*)[65]>(trusted().point), 1, 0, 1};
    ASSERT_EQ(zr_begin_signed(&r, nullptr, kKey, kIv, &s), ZR_MORE);
    EXPECT_EQ(zr_feed(&r, pkg.data(), pkg.size()), ZR_MORE);  // the package, but no block yet
    EXPECT_EQ(zr_feed(&r, block.data(), 111), ZR_MORE);
    EXPECT_EQ(zr_feed(&r, block.data() + 111, 1), ZR_OK);
    EXPECT_EQ(zr_end(&r, nullptr), ZR_OK);
    // Not required: the package alone may end the stream, a block must be whole.
    s.required = 0;
    ASSERT_EQ(zr_begin_signed(&r, nullptr, kKey, kIv, &s), ZR_MORE);
    EXPECT_EQ(zr_feed(&r, pkg.data(), pkg.size()), ZR_OK);
    EXPECT_EQ(zr_feed(&r, block.data(), 50), ZR_MORE);
    EXPECT_EQ(zr_end(&r, nullptr), ZR_E_SIG_DAMAGED);
}

// One attack on a signed package and what the reader says.
struct Attack {
    const char* what;
    std::function<Bytes(const Bytes& pkg, const Bytes& block)> stream;
    zr_status status;  // ZR_MORE: refused by a check of the package itself, before any block
    int64_t offset;    // from the package's end (the first block's offset); -1: the stream's end
    int32_t min_counter = 5;
    int required = 1;
};

Bytes with(Bytes b, size_t at, uint8_t v, bool refit) {
    b[at] = v;
    if (refit)
        refit_block_crc(b);
    return b;
}

TEST(DeviceSignature, EveryAttackIsRefusedWithItsStatusAndOffset) {
    const uint32_t kEnd = 0;  // offsets below are from the package's end
    const std::vector<Attack> table = {
        {"the block stripped", [](const Bytes& p, const Bytes&) { return p; }, ZR_E_SIG_NONE, kEnd},
        {"a body byte changed, CRCs fitted",
         [](const Bytes& p, const Bytes& b) {
             Bytes q = p;
             q[200] ^= 1;
             refresh_crcs(q);
             return cat(q, b);
         },
         ZR_MORE, -2},
        {"a header byte changed, CRCs fitted",
         [](const Bytes& p, const Bytes& b) {
             Bytes q = p;
             q[8] ^= 1;  // the timestamp: no check of the package sees it
             refresh_crcs(q);
             return cat(q, b);
         },
         ZR_E_SIG_BAD, 44},
        {"another package's block",
         [](const Bytes& p, const Bytes&) {
             const Bytes q = host_package(0x202, random_firmware(5000, 99, 1));
             return cat(p, sign_block(q, trusted(), 5));
         },
         ZR_E_SIG_BAD, 44},
        {"the counter raised, CRC fitted",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 40, b[40] + 1, true)); },
         ZR_E_SIG_BAD, 44},
        {"a signature byte changed, CRC fitted",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 60, b[60] ^ 4, true)); },
         ZR_E_SIG_BAD, 44},
        {"s zero, CRC fitted",
         [](const Bytes& p, const Bytes& b) {
             Bytes c = b;
             std::memset(&c[76], 0, 32);
             refit_block_crc(c);
             return cat(p, c);
         },
         ZR_E_SIG_BAD, 44},
        {"a signature byte changed",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 60, b[60] ^ 4, false)); },
         ZR_E_SIG_DAMAGED, 108},
        {"a key id byte changed",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 9, b[9] ^ 4, false)); },
         ZR_E_SIG_DAMAGED, 108},
        {"the CRC changed",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 111, b[111] ^ 4, false)); },
         ZR_E_SIG_DAMAGED, 108},
        {"the magic changed",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 2, 'X', false)); },
         ZR_E_TRAILING, 0},
        {"the version changed, CRC fitted",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 4, 2, true)); },
         ZR_E_SIG_VERSION, 4},
        {"an unknown algorithm, CRC fitted",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 5, 2, true)); }, ZR_E_SIG_ALGO,
         5},
        {"a length below the least",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 6, 47, false)); },
         ZR_E_SIG_DAMAGED, 6},
        {"a length above the most",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 7, 4, false)); },
         ZR_E_SIG_DAMAGED, 6},
        {"a length past the stream's end",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 6, 113, false)); },
         ZR_E_SIG_DAMAGED, 6},
        {"a wrong length for P-256, CRC fitted",
         [](const Bytes& p, const Bytes& b) {
             Bytes c = b;
             c[6] = 120;
             c.insert(c.begin() + 108, 8, 0);
             refit_block_crc(c);
             return cat(p, c);
         },
         ZR_E_SIG_LENGTH, 6},
        {"the block cut short",
         [](const Bytes& p, const Bytes& b) { return cat(p, Bytes(b.begin(), b.end() - 1)); },
         ZR_E_SIG_DAMAGED, 6},
        {"the block cut to 7 bytes",
         [](const Bytes& p, const Bytes& b) { return cat(p, Bytes(b.begin(), b.begin() + 7)); },
         ZR_E_TRAILING, 0},
        {"a byte after the block",
         [](const Bytes& p, const Bytes& b) { return cat(cat(p, b), Bytes{0xFF}); }, ZR_E_TRAILING,
         112},
        {"signed by another key",
         [](const Bytes& p, const Bytes&) { return cat(p, sign_block(p, other(), 5)); },
         ZR_E_SIG_KEY, 8},
        {"a lower counter",
         [](const Bytes& p, const Bytes&) { return cat(p, sign_block(p, trusted(), 4)); },
         ZR_E_SIG_COUNTER, 40},
        {"a negative counter",
         [](const Bytes& p, const Bytes&) { return cat(p, sign_block(p, trusted(), -1)); },
         ZR_E_SIG_COUNTER, 40},
        {"two blocks with one key",
         [](const Bytes& p, const Bytes& b) { return cat(cat(p, b), b); }, ZR_E_SIG_DUPLICATE,
         112 + 8},
        {"two blocks with one key, the second by another signature",
         [](const Bytes& p, const Bytes& b) { return cat(cat(p, b), sign_block(p, trusted(), 6)); },
         ZR_E_SIG_DUPLICATE, 112 + 8},
        {"a forged block before the true one",
         [](const Bytes& p, const Bytes& b) {
             Bytes f = b;
             f[50] ^= 1;
             refit_block_crc(f);
             Bytes o = sign_block(p, other(), 5);
             return cat(cat(cat(p, o), f), Bytes{});
         },
         ZR_E_SIG_BAD, 112 + 44},
        {"more blocks than kept",
         [](const Bytes& p, const Bytes& b) {
             Bytes s = p;
             for (int i = 0; i < 8; ++i) s = cat(s, sign_block(p, new_test_key(), 5));
             return cat(s, b);
         },
         ZR_E_SIG_MANY, 8 * 112},
        // What passes: key rotation, and the checks the caller relaxes.
        {"rotation: another key's block, then the trusted one",
         [](const Bytes& p, const Bytes& b) { return cat(cat(p, sign_block(p, other(), 5)), b); },
         ZR_OK, -1},
        {"the counter at the minimum", [](const Bytes& p, const Bytes& b) { return cat(p, b); },
         ZR_OK, -1, 5},
        {"unsigned, not required", [](const Bytes& p, const Bytes&) { return p; }, ZR_OK, -1, 5, 0},
        {"signed by another key, not required",
         [](const Bytes& p, const Bytes&) { return cat(p, sign_block(p, other(), 5)); },
         ZR_E_SIG_KEY, 8, 5, 0},
        {"rotation, not required",
         [](const Bytes& p, const Bytes& b) { return cat(cat(p, sign_block(p, other(), 5)), b); },
         ZR_OK, -1, 5, 0},
        {"a lower counter, not required",
         [](const Bytes& p, const Bytes&) { return cat(p, sign_block(p, trusted(), 4)); },
         ZR_E_SIG_COUNTER, 40, 5, 0},
        {"a forged signature, not required",
         [](const Bytes& p, const Bytes& b) { return cat(p, with(b, 60, b[60] ^ 4, true)); },
         ZR_E_SIG_BAD, 44, 5, 0},
    };
    // Both ports: mbedTLS, and libcrypto as a stand-in for a hardware engine.
    zr_libcrypto engine{};
    zr_crypto engine_port{};
    ASSERT_NE(zr_libcrypto_port(&engine_port, &engine), nullptr);
    for (uint32_t algo : {0x200u, 0x202u, 0x2202u}) {
        const bool on_engine = algo == 0x2202u;
        const Bytes pkg = host_package(on_engine ? 0x202u : algo, random_firmware(9000, 4, 1));
        const Bytes block = sign_block(pkg, trusted(), 5);
        for (const Attack& a : table) {
            const Bytes stream = a.stream(pkg, block);
            for (size_t piece : kPieces) {
                SCOPED_TRACE(std::string(a.what) + ", algo " + std::to_string(algo) + ", pieces " +
                             std::to_string(piece) + (on_engine ? ", libcrypto" : ", mbedTLS"));
                Demand d;
                d.min_counter = a.min_counter;
                d.required = a.required;
                zr_crypto mbedtls{};
                const zr_result r =
                    read_signed(stream, d, piece, 17, nullptr, on_engine ? &engine_port : &mbedtls);
                // zoxtool verify --pubkey on the same bytes: the same verdict, and the
                // device's fault among the host's (each reader has its own offsets).
                if (piece == 0 && a.status != ZR_E_SIG_MANY) {
                    const uint8_t(*points)[65] =
                        reinterpret_cast<const uint8_t(*)[65]>(trusted().point);
                    const HostVerdict host =
                        host_verify_signed(stream, points, 1, a.min_counter, a.required != 0);
                    EXPECT_EQ(host.ok, r.status == ZR_OK)
                        << (host.faults.empty() ? std::string("the host passes")
                                                : host.faults[0].message);
                    bool named = r.status <= ZR_MORE;
                    for (const HostFault& f : host.faults) named = named || f.status == r.status;
                    EXPECT_TRUE(named)
                        << zr_status_name(r.status)
                        << "; the host: " << (host.faults.empty() ? "" : host.faults[0].message);
                }
                if (a.status == ZR_MORE) {
                    EXPECT_GT(r.status, ZR_MORE);
                    EXPECT_LT(r.offset, pkg.size());
                    continue;
                }
                EXPECT_EQ(r.status, a.status) << zr_status_name(r.status) << " at " << r.offset;
                if (a.offset == -1) {
                    EXPECT_EQ(r.offset, stream.size());
                } else if (a.offset >= 0) {
                    EXPECT_EQ(r.offset, pkg.size() + static_cast<size_t>(a.offset));
                }
            }
        }
    }
    zr_libcrypto_free(&engine);
}

// One byte changed anywhere: in the package (behind fitted CRCs or not) nothing passes; in
// the block, the status and offset follow from the field it lies in.
TEST(DeviceSignature, OneByteChangedAnywhereIsRefused) {
    for (uint32_t algo : {0x000u, 0x202u}) {
        const Bytes pkg = host_package(algo, random_firmware(300, 6, 1));
        const Bytes block = sign_block(pkg, trusted(), 5);
        for (size_t at = 0; at < pkg.size(); ++at) {
            for (bool refit : {false, true}) {
                Bytes p = pkg;
                p[at] ^= 0x20;
                if (refit)
                    refresh_crcs(p);
                if (p == pkg)
                    continue;  // a change the fitting undid: a CRC field itself
                SCOPED_TRACE("package byte " + std::to_string(at) + (refit ? ", refit" : ""));
                const zr_result r = read_signed(cat(p, block), Demand{}, 37, 1);
                EXPECT_GT(r.status, ZR_MORE) << zr_status_name(r.status);
            }
        }
        for (size_t at = 0; at < ZR_P256_BLOCK; ++at) {
            if (at == 6 || at == 7)
                continue;  // the length: its own cases in the attack table
            for (bool refit : {false, true}) {
                Bytes b = block;
                b[at] ^= 0x20;
                if (refit)
                    refit_block_crc(b);
                zr_status want = ZR_E_SIG_DAMAGED;
                size_t offset = 108;
                if (at < 4) {
                    want = ZR_E_TRAILING;
                    offset = 0;
                } else if (refit && at == 4) {
                    want = ZR_E_SIG_VERSION;
                    offset = 4;
                } else if (refit && at == 5) {
                    want = ZR_E_SIG_ALGO;
                    offset = 5;
                } else if (refit && at < 40) {
                    want = ZR_E_SIG_KEY;
                    offset = 8;
                } else if (refit && at < 108) {
                    want = ZR_E_SIG_BAD;
                    offset = 44;
                } else if (refit) {
                    continue;  // the CRC field, fitted back
                }
                SCOPED_TRACE("block byte " + std::to_string(at) + (refit ? ", refit" : ""));
                const zr_result r = read_signed(cat(pkg, b), Demand{}, 37, 1);
                EXPECT_EQ(r.status, want) << zr_status_name(r.status);
                EXPECT_EQ(r.offset, pkg.size() + offset);
            }
        }
    }
}

// A signed package read without the check, and the calls the check adds.
TEST(DeviceSignature, WithoutTheCheckBlocksAreOnlyCheckedForDamage) {
    const Bytes pkg = host_package(0x200, random_firmware(3000, 8, 1));
    const Bytes block = sign_block(pkg, trusted(), 5);
    static zr_reader r;
    for (const Bytes& stream :
         {cat(pkg, block), cat(cat(pkg, block), sign_block(pkg, other(), 1))}) {
        ASSERT_EQ(zr_begin(&r, nullptr, nullptr, nullptr), ZR_MORE);
        EXPECT_EQ(zr_feed(&r, stream.data(), stream.size()), ZR_OK);
        zr_result res{};
        EXPECT_EQ(zr_end(&r, &res), ZR_OK);
        EXPECT_EQ(res.key, 0u);
        EXPECT_EQ(res.blocks, stream.size() == pkg.size() + 112 ? 1u : 2u);
    }
    // An unknown algorithm is skipped when no signature is checked.
    Bytes odd = block;
    odd[5] = 9;
    refit_block_crc(odd);
    ASSERT_EQ(zr_begin(&r, nullptr, nullptr, nullptr), ZR_MORE);
    EXPECT_EQ(zr_feed(&r, pkg.data(), pkg.size()), ZR_OK);
    EXPECT_EQ(zr_feed(&r, odd.data(), odd.size()), ZR_OK);
    EXPECT_EQ(zr_end(&r, nullptr), ZR_OK);
    // Keys without a port, or without keys where some are counted: refused at once.
    zr_signing s{};
    s.key_count = 1;
    EXPECT_EQ(zr_begin_signed(&r, nullptr, nullptr, nullptr, &s), ZR_E_USAGE);
    zr_crypto port{};
    zr_mbedtls state;
    s.crypto = zr_mbedtls_port(&port, &state);
    EXPECT_EQ(zr_begin_signed(&r, nullptr, nullptr, nullptr, &s), ZR_E_USAGE);
    port.verify_p256 = nullptr;
    s.keys = reinterpret_cast<const uint8_t(*)[65]>(trusted().point);
    EXPECT_EQ(zr_begin_signed(&r, nullptr, nullptr, nullptr, &s), ZR_E_USAGE);
}

// A port that fails part way: the read ends with ZR_E_CRYPTO, never with a pass.
struct Flaky {
    zr_mbedtls inner;
    int calls = 0;
    int fail_at = -1;
    bool next() { return calls++ == fail_at; }
};

zr_crypto flaky_port(Flaky& f) {
    zr_crypto port{};
    port.state = &f;
    port.hash_start = [](void* s) {
        Flaky& f = *static_cast<Flaky*>(s);
        zr_crypto inner{};
        return f.next() ? -1 : zr_mbedtls_port(&inner, &f.inner)->hash_start(&f.inner);
    };
    port.hash_update = [](void* s, const uint8_t* b, size_t n) {
        Flaky& f = *static_cast<Flaky*>(s);
        zr_crypto inner{};
        return f.next() ? -1 : zr_mbedtls_port(&inner, &f.inner)->hash_update(&f.inner, b, n);
    };
    port.hash_finish = [](void* s, uint8_t d[32]) {
        Flaky& f = *static_cast<Flaky*>(s);
        zr_crypto inner{};
        return f.next() ? -1 : zr_mbedtls_port(&inner, &f.inner)->hash_finish(&f.inner, d);
    };
    port.verify_p256 = zr_mbedtls_verify_p256;
    return port;
}

TEST(DeviceSignature, AFailingPortEndsTheRead) {
    const Bytes pkg = host_package(0x200, random_firmware(3000, 8, 1));
    const Bytes stream = cat(pkg, sign_block(pkg, trusted(), 5));
    Flaky sound;
    zr_crypto port = flaky_port(sound);
    ASSERT_EQ(read_signed(stream, Demand{}, 1000, 3, nullptr, &port).status, ZR_OK);
    // The package's hash, the key's id and the message's hash: at least three of each call.
    ASSERT_GE(sound.calls, 9);
    for (int fail_at = 0; fail_at < sound.calls; ++fail_at) {
        SCOPED_TRACE("the port fails at call " + std::to_string(fail_at));
        Flaky flaky;
        flaky.fail_at = fail_at;
        port = flaky_port(flaky);
        const zr_result r = read_signed(stream, Demand{}, 1000, 3, nullptr, &port);
        EXPECT_EQ(r.status, ZR_E_CRYPTO) << zr_status_name(r.status);
    }
}

TEST(DeviceSignature, ThePortRefusesWhatIsNotAKeyOrASignature) {
    const Bytes pkg = host_package(0, random_firmware(100, 1, 1));
    const Bytes block = sign_block(pkg, trusted(), 0);
    zr_mbedtls state;
    zr_crypto port{};
    zr_mbedtls_port(&port, &state);
    // The message's digest, as the reader makes it: SHA-256(SHA-256(package), fields).
    Bytes m = sha256(pkg);
    m.insert(m.end(), block.begin(), block.begin() + 44);
    const Bytes e = sha256(m);
    uint8_t d[32];
    ASSERT_EQ(port.hash_start(&state), 0);
    ASSERT_EQ(port.hash_update(&state, m.data(), 10), 0);
    ASSERT_EQ(port.hash_update(&state, m.data() + 10, m.size() - 10), 0);
    ASSERT_EQ(port.hash_finish(&state, d), 0);
    EXPECT_EQ(Bytes(d, d + 32), e);
    EXPECT_EQ(port.verify_p256(&state, trusted().point, e.data(), block.data() + 44), 0);
    EXPECT_NE(port.verify_p256(&state, other().point, e.data(), block.data() + 44), 0);
    uint8_t not_a_point[65] = {0x04};
    EXPECT_NE(port.verify_p256(&state, not_a_point, e.data(), block.data() + 44), 0);
    uint8_t compressed[65];
    std::memcpy(compressed, trusted().point, 65);
    compressed[0] = 0x02;
    EXPECT_NE(port.verify_p256(&state, compressed, e.data(), block.data() + 44), 0);
    Bytes sig(block.begin() + 44, block.begin() + 108);
    std::memset(sig.data(), 0, 32);  // r = 0
    EXPECT_NE(port.verify_p256(&state, trusted().point, e.data(), sig.data()), 0);
    std::memset(sig.data(), 0xFF, 32);  // r above the group order
    EXPECT_NE(port.verify_p256(&state, trusted().point, e.data(), sig.data()), 0);
}

}  // namespace
}  // namespace device_test
