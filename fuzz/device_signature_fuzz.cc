// The device reader's signature check on mutated signed packages (the seeds are packages
// quilver writes, signed by the key below with the openssl command): the mbedTLS port and
// the libcrypto port must give the same verdict, at the same offset, with the same key and
// counter, in pieces the input chooses; zoxtool's verifier (verify --pubkey) must give the
// same verdict on the same bytes and name the device's signature fault too; and a package
// the reader passes must carry a block that libcrypto's ECDSA, outside the port, verifies.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "device/tests/host_side.h"
#include "device/tests/signer.h"
#include "zox_reader.h"
#include "zr_libcrypto.h"
#include "zr_mbedtls.h"

namespace {

// The seeds' signer, and a key that signed none of them.
const uint8_t kKeys[2][65] = {
    {0x04, 0xe3, 0xe1, 0x6e, 0x81, 0x97, 0xb2, 0xd7, 0x6e, 0x2e, 0x9f, 0x56, 0x37,
     0x09, 0x65, 0xe2, 0xdc, 0xda, 0x3e, 0x2d, 0x04, 0x36, 0x09, 0x09, 0x97, 0x58,
     0x69, 0x38, 0x7c, 0x96, 0x39, 0x69, 0x88, 0xdb, 0xe3, 0x97, 0x13, 0xcf, 0x74,
     0x33, 0x71, 0xac, 0xc7, 0x3d, 0xb9, 0xbb, 0x27, 0x59, 0x3e, 0x26, 0x1b, 0x27,
     0x0a, 0xc5, 0xc7, 0x4d, 0xf3, 0x91, 0xb3, 0x2c, 0x06, 0x9f, 0xbe, 0x8e, 0xab},
    // The P-256 generator: a valid point nobody signs with here.
    {0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
     0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4,
     0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a,
     0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33,
     0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5}};

zr_result read(const uint8_t* data, size_t size, size_t piece, const zr_signing& signing) {
    static zr_reader r;
    zr_begin_signed(&r, nullptr, device_test::kKey, device_test::kIv, &signing);
    for (size_t at = 0; at < size;) {
        const size_t n = piece == 0 || piece > size - at ? size - at : piece;
        zr_feed(&r, data + at, n);
        at += n;
    }
    zr_result res{};
    zr_end(&r, &res);
    return res;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte: the piece size, the minimum counter, whether a signature is required.
    const size_t piece = data[0] & 0x3F;
    const int32_t min_counter = (data[0] >> 6) & 1;
    const int required = data[0] >> 7;
    ++data;
    --size;
    static zr_mbedtls mbedtls_state;
    static zr_libcrypto engine;
    static zr_crypto mbedtls_port, engine_port;
    static const bool ready = zr_mbedtls_port(&mbedtls_port, &mbedtls_state) != nullptr &&
                              zr_libcrypto_port(&engine_port, &engine) != nullptr;
    if (!ready)
        std::abort();
    zr_signing signing{&mbedtls_port, kKeys, 2, min_counter, required};
    const zr_result a = read(data, size, piece, signing);
    signing.crypto = &engine_port;
    const zr_result b = read(data, size, size - piece % (size + 1), signing);
    if (a.status != b.status || a.offset != b.offset || a.key != b.key || a.counter != b.counter ||
        a.blocks != b.blocks)
        std::abort();
    // zoxtool verify --pubkey (both keys) on the same bytes: the same verdict, and a
    // signature fault the device names is one the host names too.
    {
        const device_test::Bytes all(data, data + size);
        const device_test::HostVerdict host =
            device_test::host_verify_signed(all, kKeys, 2, min_counter, required != 0);
        if (a.status != ZR_E_SIG_MANY && host.ok != (a.status == ZR_OK))
            std::abort();
        if (a.status >= ZR_E_SIG_NONE && a.status <= ZR_E_SIG_DUPLICATE) {
            bool named = false;
            for (const device_test::HostFault& f : host.faults)
                named = named || f.status == a.status;
            if (!named)
                std::abort();
        }
    }
    if (a.status == ZR_OK && a.key != 0) {
        // The verified block: the one by the key the reader names.
        const device_test::Bytes all(data, data + size);
        const size_t end = 96 + static_cast<size_t>(device_test::get32(all, 88));
        const device_test::Bytes pkg(all.begin(), all.begin() + static_cast<long>(end));
        const device_test::Bytes id = device_test::key_id(kKeys[a.key - 1]);
        bool found = false;
        for (size_t at = end; at + ZR_P256_BLOCK <= size && !found; at += ZR_P256_BLOCK) {
            const device_test::Bytes block(all.begin() + static_cast<long>(at),
                                           all.begin() + static_cast<long>(at + ZR_P256_BLOCK));
            found = std::memcmp(block.data() + 8, id.data(), 32) == 0 &&
                    device_test::openssl_verifies(pkg, block, kKeys[a.key - 1]);
        }
        if (!found)
            std::abort();
    }
    return 0;
}
