// Signature blocks for the device reader's tests, made with OpenSSL's libcrypto: a second,
// independent implementation of the arithmetic the reader's port does with mbedTLS.
#pragma once

#include <cstdint>
#include <memory>

#include "device/tests/host_side.h"

namespace device_test {

// A P-256 key pair, new for each call (random: ECDSA keys and signatures from OpenSSL are
// not reproducible, only the package bytes are).
struct TestKey {
    std::shared_ptr<void> pkey;  // the EVP_PKEY
    uint8_t point[65];           // the public key, uncompressed
};
TestKey new_test_key();

// The same block, but reproducible: by the key whose private scalar is SHA-256(`seed`),
// with the nonce of RFC 6979 (mbedTLS's deterministic ECDSA). Its public key goes to
// `point`. For figures that must be the same in every run.
Bytes sign_block_deterministic(const Bytes& package, const char* seed, int32_t counter,
                               uint8_t point[65]);

// SHA-256 of `b`.
Bytes sha256(const Bytes& b);

// The key id: SHA-256 of the 65-byte point.
Bytes key_id(const uint8_t point[65]);

// A 112-byte block by `key` with `counter`, over `package` (its 96 + size_package bytes).
Bytes sign_block(const Bytes& package, const TestKey& key, int32_t counter);

// libcrypto's verdict on `block`'s signature (P-256, raw r and s at 44) over `package` with
// the public key `point`.
bool openssl_verifies(const Bytes& package, const Bytes& block, const uint8_t point[65]);

// The CRC field (the last 4 bytes) of `block` fitted to its other bytes again.
void refit_block_crc(Bytes& block);

}  // namespace device_test
