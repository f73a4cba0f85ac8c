// What both ECDSA implementations share: the DER and PEM forms of P-256 keys, read and
// written without the system's decoders. CNG has none for these forms, and libcrypto's
// generic decoders cost a verify more time than its arithmetic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ecdsa.h"

namespace platform::ecdsa_detail {

// id-ecPublicKey with the curve prime256v1, as every P-256 key names its algorithm.
extern const uint8_t kAlgorithmId[21];

// What a walk through a key's DER found: the curve, the private scalar, the public point.
struct KeyParts {
    bool p256 = false;
    bool has_d = false, has_point = false;
    uint8_t d[32] = {};
    EcPoint point{};
};

// Walks the TLVs of `p`..`end`, into SEQUENCEs, context tags and OCTET STRINGs that hold
// DER themselves (PKCS#8 wraps the SEC1 key so), noting the curve, a 32-byte OCTET STRING
// (the private scalar) and a BIT STRING holding an uncompressed point. False for DER that
// does not parse. The caller wipes `k.d`.
bool walk(const uint8_t* p, const uint8_t* end, KeyParts& k, int depth = 0);

// `der` as a PEM block with `label`, 64 characters a line.
std::string pem(const char* label, const std::vector<uint8_t>& der);

// The label and DER of the first PEM block of `text`; an empty label when there is none.
std::string pem_block(const std::vector<uint8_t>& text, std::vector<uint8_t>* der);

// The SubjectPublicKeyInfo of `point`.
std::vector<uint8_t> spki(const EcPoint& point);

}  // namespace platform::ecdsa_detail
