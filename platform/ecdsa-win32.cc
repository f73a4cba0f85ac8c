// CNG's ECDSA. CNG reads and writes keys only as its own blobs, so the DER and PEM forms of
// the keys (SubjectPublicKeyInfo, PKCS#8 and SEC1 private keys) are moved in and out here;
// encrypted PEM keys need libcrypto, which the Windows build does not have.
#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <cstring>
#include <new>

#include "platform/ecdsa.h"
#include "platform/ecdsa_internal.h"

namespace platform {

using namespace ecdsa_detail;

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

void start_crypto_lean() {}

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
    if (!walk(der.data(), der.data() + der.size(), k) || !k.has_point) {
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
    const bool parsed = walk(der.data(), der.data() + der.size(), k);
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
