// CNG's ECDSA. CNG reads and writes keys only as its own blobs, so the DER and PEM forms of
// the keys (SubjectPublicKeyInfo, PKCS#8 and SEC1 private keys) are moved in and out here;
// encrypted PEM keys need libcrypto, which the Windows build does not have.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstring>
#include <new>

#include "platform/ecdsa.h"

namespace platform {

namespace {

bool ok(NTSTATUS status) {
    return status >= 0;
}

struct Algorithm {
    BCRYPT_ALG_HANDLE handle = nullptr;
    Algorithm() {
        if (!ok(BCryptOpenAlgorithmProvider(&handle, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0)))
            handle = nullptr;
    }
    ~Algorithm() {
        if (handle != nullptr)
            BCryptCloseAlgorithmProvider(handle, 0);
    }
};

struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    ~Key() {
        if (handle != nullptr)
            BCryptDestroyKey(handle);
    }
};

// id-ecPublicKey with the curve prime256v1, as every P-256 key names its algorithm.
const uint8_t kAlgorithmId[] = {0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
                                0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const uint8_t kCurveOid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};

// What a walk through a key's DER found: the curve, the private scalar, the public point.
struct KeyParts {
    bool p256 = false;
    bool has_d = false, has_point = false;
    uint8_t d[32] = {};
    EcPoint point{};
};

// Walks the TLVs of `p`..`end`, into SEQUENCEs, context tags and OCTET STRINGs that hold
// DER themselves (PKCS#8 wraps the SEC1 key so). False for DER that does not parse.
bool walk(const uint8_t* p, const uint8_t* end, KeyParts& k, int depth) {
    if (depth > 6)
        return false;
    while (p < end) {
        if (end - p < 2)
            return false;
        const uint8_t tag = p[0];
        size_t len = p[1];
        size_t head = 2;
        if (len & 0x80) {
            const size_t n = len & 0x7f;
            if (n == 0 || n > 2 || static_cast<size_t>(end - p) < 2 + n)
                return false;
            len = 0;
            for (size_t i = 0; i < n; ++i) len = len << 8 | p[2 + i];
            head += n;
        }
        if (static_cast<size_t>(end - p) - head < len)
            return false;
        const uint8_t* v = p + head;
        if (tag == 0x06 && len == sizeof kCurveOid - 2 && std::memcmp(v, kCurveOid + 2, len) == 0)
            k.p256 = true;
        if (tag == 0x04 && len == 32) {
            std::memcpy(k.d, v, 32);
            k.has_d = true;
        }
        if (tag == 0x03 && len == 66 && v[0] == 0 && v[1] == 0x04) {
            std::memcpy(k.point.data(), v + 1, 65);
            k.has_point = true;
        }
        const bool nested =
            tag == 0x30 || tag == 0xa0 || tag == 0xa1 || (tag == 0x04 && len > 2 && v[0] == 0x30);
        if (nested && !walk(v, v + len, k, depth + 1))
            return false;
        p = v + len;
    }
    return true;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::vector<uint8_t> from_base64(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const char* at = c != '\0' ? std::strchr(kBase64, c) : nullptr;
        if (at == nullptr)
            continue;  // line ends, padding
        acc = acc << 6 | static_cast<uint32_t>(at - kBase64);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
        }
    }
    return out;
}

std::string pem(const char* label, const std::vector<uint8_t>& der) {
    std::string b64;
    for (size_t i = 0; i < der.size(); i += 3) {
        const uint32_t n = uint32_t{der[i]} << 16 | (i + 1 < der.size() ? der[i + 1] << 8 : 0) |
                           (i + 2 < der.size() ? der[i + 2] : 0);
        b64 += kBase64[n >> 18 & 63];
        b64 += kBase64[n >> 12 & 63];
        b64 += i + 1 < der.size() ? kBase64[n >> 6 & 63] : '=';
        b64 += i + 2 < der.size() ? kBase64[n & 63] : '=';
    }
    std::string out = std::string("-----BEGIN ") + label + "-----\n";
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + label + "-----\n";
}

// The label and DER of the first PEM block of `text`; empty label when there is none.
std::string pem_block(const std::vector<uint8_t>& text, std::vector<uint8_t>* der) {
    const std::string s(text.begin(), text.end());
    const size_t begin = s.find("-----BEGIN ");
    if (begin == std::string::npos)
        return {};
    const size_t label_end = s.find("-----", begin + 11);
    if (label_end == std::string::npos)
        return {};
    const std::string label = s.substr(begin + 11, label_end - begin - 11);
    const size_t end = s.find("-----END " + label + "-----", label_end);
    if (end == std::string::npos)
        return {};
    *der = from_base64(s.substr(label_end + 5, end - label_end - 5));
    return label;
}

std::vector<uint8_t> spki(const EcPoint& point) {
    std::vector<uint8_t> der = {0x30, 0x59};
    der.insert(der.end(), kAlgorithmId, kAlgorithmId + sizeof kAlgorithmId);
    der.insert(der.end(), {0x03, 0x42, 0x00});
    der.insert(der.end(), point.begin(), point.end());
    return der;
}

bool import(const Algorithm& alg, const EcPoint& point, const uint8_t* d, Key& key) {
    std::vector<uint8_t> blob(sizeof(BCRYPT_ECCKEY_BLOB) + (d != nullptr ? 96 : 64));
    BCRYPT_ECCKEY_BLOB head{d != nullptr ? static_cast<ULONG>(BCRYPT_ECDSA_PRIVATE_P256_MAGIC)
                                         : static_cast<ULONG>(BCRYPT_ECDSA_PUBLIC_P256_MAGIC),
                            32};
    std::memcpy(blob.data(), &head, sizeof head);
    std::memcpy(blob.data() + sizeof head, point.data() + 1, 64);
    if (d != nullptr)
        std::memcpy(blob.data() + sizeof head + 64, d, 32);
    return alg.handle != nullptr &&
           ok(BCryptImportKeyPair(alg.handle, nullptr,
                                  d != nullptr ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB,
                                  &key.handle, blob.data(), static_cast<ULONG>(blob.size()), 0));
}

}  // namespace

struct EcPrivateKey::Impl {
    EcPoint point{};
    uint8_t d[32] = {};
    ~Impl() { SecureZeroMemory(d, sizeof d); }
};

bool ecdsa_p256_verify(const EcPoint& point, const Sha256Digest& digest,
                       const EcSignature& signature) {
    Algorithm alg;
    Key key;
    if (!import(alg, point, nullptr, key))
        return false;
    return BCryptVerifySignature(key.handle, nullptr, const_cast<PUCHAR>(digest.data()),
                                 static_cast<ULONG>(digest.size()),
                                 const_cast<PUCHAR>(signature.data()),
                                 static_cast<ULONG>(signature.size()), 0) == 0;
}

std::optional<EcPoint> read_public_key(const std::vector<uint8_t>& text, std::string* error) {
    std::vector<uint8_t> der;
    const std::string label = pem_block(text, &der);
    if (label.empty())
        der = text;
    if (label == "ENCRYPTED PRIVATE KEY") {
        *error = "an encrypted private key; give its public key instead";
        return std::nullopt;
    }
    KeyParts k;
    if (!walk(der.data(), der.data() + der.size(), k, 0) || !k.has_point) {
        *error = "no public or private key in PEM or DER form";
        return std::nullopt;
    }
    if (!k.p256) {
        *error = "not a key on the curve P-256";
        return std::nullopt;
    }
    return k.point;
}

std::string public_key_pem(const EcPoint& point) {
    return pem("PUBLIC KEY", spki(point));
}

std::vector<uint8_t> public_key_der(const EcPoint& point) {
    return spki(point);
}

EcPrivateKey::EcPrivateKey() = default;
EcPrivateKey::~EcPrivateKey() = default;
EcPrivateKey::EcPrivateKey(EcPrivateKey&& other) noexcept = default;
EcPrivateKey& EcPrivateKey::operator=(EcPrivateKey&& other) noexcept = default;

bool EcPrivateKey::read_pem(const std::vector<uint8_t>& text, const std::string*, bool* encrypted,
                            std::string* error) {
    std::vector<uint8_t> der;
    const std::string label = pem_block(text, &der);
    *encrypted =
        label == "ENCRYPTED PRIVATE KEY" ||
        std::string(text.begin(), text.end()).find("Proc-Type: 4,ENCRYPTED") != std::string::npos;
    if (*encrypted) {
        *error = "an encrypted key, which this Windows build cannot read (no libcrypto)";
        return false;
    }
    if (label != "PRIVATE KEY" && label != "EC PRIVATE KEY") {
        *error = "no private key in PEM form";
        return false;
    }
    KeyParts k;
    const bool parsed = walk(der.data(), der.data() + der.size(), k, 0);
    if (!parsed || !k.has_d || !k.p256) {
        SecureZeroMemory(k.d, sizeof k.d);
        *error = parsed && k.has_d ? "not a key on the curve P-256" : "no private key in PEM form";
        return false;
    }
    if (!k.has_point) {
        SecureZeroMemory(k.d, sizeof k.d);
        *error = "a key without its public part, which CNG needs";
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->point = k.point;
    std::memcpy(impl_->d, k.d, sizeof k.d);
    SecureZeroMemory(k.d, sizeof k.d);
    return true;
}

bool EcPrivateKey::generate(std::string* error) {
    Algorithm alg;
    Key key;
    uint8_t blob[sizeof(BCRYPT_ECCKEY_BLOB) + 96];
    ULONG n = 0;
    if (alg.handle == nullptr || !ok(BCryptGenerateKeyPair(alg.handle, &key.handle, 256, 0)) ||
        !ok(BCryptFinalizeKeyPair(key.handle, 0)) ||
        !ok(BCryptExportKey(key.handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob, sizeof blob, &n,
                            0)) ||
        n != sizeof blob) {
        *error = "Windows CNG could not make a key";
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->point[0] = 0x04;
    std::memcpy(impl_->point.data() + 1, blob + sizeof(BCRYPT_ECCKEY_BLOB), 64);
    std::memcpy(impl_->d, blob + sizeof(BCRYPT_ECCKEY_BLOB) + 64, 32);
    SecureZeroMemory(blob, sizeof blob);
    return true;
}

std::string EcPrivateKey::private_pem(const std::string* passphrase) const {
    if (impl_ == nullptr || passphrase != nullptr)
        return {};
    // PKCS#8 around SEC1, as OpenSSL writes a P-256 key.
    std::vector<uint8_t> der = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00};
    der.insert(der.end(), kAlgorithmId, kAlgorithmId + sizeof kAlgorithmId);
    der.insert(der.end(), {0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20});
    der.insert(der.end(), impl_->d, impl_->d + 32);
    der.insert(der.end(), {0xa1, 0x44, 0x03, 0x42, 0x00});
    der.insert(der.end(), impl_->point.begin(), impl_->point.end());
    std::string out = pem("PRIVATE KEY", der);
    SecureZeroMemory(der.data(), der.size());
    return out;
}

EcPoint EcPrivateKey::public_point() const {
    return impl_ != nullptr ? impl_->point : EcPoint{};
}

bool EcPrivateKey::sign(const Sha256Digest& digest, EcSignature* signature,
                        std::string* error) const {
    Algorithm alg;
    Key key;
    ULONG n = 0;
    if (!import(alg, impl_->point, impl_->d, key) ||
        !ok(BCryptSignHash(key.handle, nullptr, const_cast<PUCHAR>(digest.data()),
                           static_cast<ULONG>(digest.size()), signature->data(),
                           static_cast<ULONG>(signature->size()), &n, 0)) ||
        n != signature->size()) {
        *error = "Windows CNG refused to sign";
        return false;
    }
    return true;
}

}  // namespace platform
