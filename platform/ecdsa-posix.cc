// libcrypto's EVP interface: ECDSA has no low-level form that OpenSSL 3 keeps undeprecated,
// and the providers it brings are needed for the curve anyway.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <new>

#include "platform/ecdsa.h"

namespace platform {

struct EcPrivateKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

struct Pkey {
    EVP_PKEY* p = nullptr;
    ~Pkey() { EVP_PKEY_free(p); }
};
struct Ctx {
    EVP_PKEY_CTX* p = nullptr;
    ~Ctx() { EVP_PKEY_CTX_free(p); }
};
struct Bio {
    BIO* p = nullptr;
    ~Bio() { BIO_free(p); }
};
struct Sig {
    ECDSA_SIG* p = nullptr;
    ~Sig() { ECDSA_SIG_free(p); }
};

// The system's last reason in words, and its queue emptied for the next call.
std::string crypto_error(const char* fallback) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0)
        return fallback;
    const char* reason = ERR_reason_error_string(e);
    return reason != nullptr ? reason : fallback;
}

bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC)
        return false;
    char group[64] = {};
    size_t n = 0;
    return EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                          &n) == 1 &&
           std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

bool point_of(EVP_PKEY* key, EcPoint* point) {
    size_t n = 0;
    return EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point->data(),
                                           point->size(), &n) == 1 &&
           n == point->size() && (*point)[0] == 0x04;
}

// The key of `point`, or null when it is no point of P-256.
EVP_PKEY* key_of(const EcPoint& point) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                         const_cast<char*>(SN_X9_62_prime256v1), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                          const_cast<uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    Ctx ctx{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
    EVP_PKEY* key = nullptr;
    if (ctx.p == nullptr || EVP_PKEY_fromdata_init(ctx.p) != 1 ||
        EVP_PKEY_fromdata(ctx.p, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// What the PEM reader asks for a passphrase: the one given, and a note that one was wanted.
struct Passphrase {
    const std::string* given;
    bool asked = false;
};

int passphrase_callback(char* buf, int size, int, void* user) {
    auto* p = static_cast<Passphrase*>(user);
    p->asked = true;
    if (p->given == nullptr || p->given->size() > static_cast<size_t>(size))
        return -1;
    std::memcpy(buf, p->given->data(), p->given->size());
    return static_cast<int>(p->given->size());
}

}  // namespace

bool ecdsa_p256_verify(const EcPoint& point, const Sha256Digest& digest,
                       const EcSignature& signature) {
    Pkey key{key_of(point)};
    if (key.p == nullptr)
        return false;
    Sig sig{ECDSA_SIG_new()};
    if (sig.p == nullptr)
        throw std::bad_alloc();
    BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.p, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw std::bad_alloc();
    }
    uint8_t der[80];
    uint8_t* at = der;
    const int der_size = i2d_ECDSA_SIG(sig.p, &at);
    Ctx ctx{EVP_PKEY_CTX_new(key.p, nullptr)};
    const bool ok = der_size > 0 && ctx.p != nullptr && EVP_PKEY_verify_init(ctx.p) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.p, EVP_sha256()) == 1 &&
                    EVP_PKEY_verify(ctx.p, der, static_cast<size_t>(der_size), digest.data(),
                                    digest.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::optional<EcPoint> read_public_key(const std::vector<uint8_t>& text, std::string* error) {
    Pkey key;
    {
        Bio bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
        if (bio.p == nullptr)
            throw std::bad_alloc();
        key.p = PEM_read_bio_PUBKEY(bio.p, nullptr, nullptr, nullptr);
    }
    if (key.p == nullptr) {
        const uint8_t* at = text.data();
        key.p = d2i_PUBKEY(nullptr, &at, static_cast<long>(text.size()));
    }
    if (key.p == nullptr) {
        Bio bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
        Passphrase none{nullptr};
        key.p = PEM_read_bio_PrivateKey(bio.p, nullptr, passphrase_callback, &none);
        if (key.p == nullptr && none.asked) {
            ERR_clear_error();
            *error = "an encrypted private key; give its public key instead";
            return std::nullopt;
        }
    }
    ERR_clear_error();
    if (key.p == nullptr) {
        *error = "no public or private key in PEM or DER form";
        return std::nullopt;
    }
    EcPoint point{};
    if (!is_p256(key.p) || !point_of(key.p, &point)) {
        *error = "not a key on the curve P-256";
        return std::nullopt;
    }
    return point;
}

std::string public_key_pem(const EcPoint& point) {
    Pkey key{key_of(point)};
    Bio bio{BIO_new(BIO_s_mem())};
    if (key.p == nullptr || bio.p == nullptr || PEM_write_bio_PUBKEY(bio.p, key.p) != 1)
        return {};
    return bio_text(bio.p);
}

std::vector<uint8_t> public_key_der(const EcPoint& point) {
    Pkey key{key_of(point)};
    if (key.p == nullptr)
        return {};
    uint8_t* der = nullptr;
    const int n = i2d_PUBKEY(key.p, &der);
    std::vector<uint8_t> out;
    if (n > 0)
        out.assign(der, der + n);
    OPENSSL_free(der);
    return out;
}

EcPrivateKey::EcPrivateKey() = default;
EcPrivateKey::~EcPrivateKey() = default;
EcPrivateKey::EcPrivateKey(EcPrivateKey&& other) noexcept = default;
EcPrivateKey& EcPrivateKey::operator=(EcPrivateKey&& other) noexcept = default;

bool EcPrivateKey::read_pem(const std::vector<uint8_t>& text, const std::string* passphrase,
                            bool* encrypted, std::string* error) {
    Bio bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
    if (bio.p == nullptr)
        throw std::bad_alloc();
    Passphrase p{passphrase};
    Pkey key{PEM_read_bio_PrivateKey(bio.p, nullptr, passphrase_callback, &p)};
    *encrypted = p.asked;
    if (key.p == nullptr) {
        ERR_clear_error();
        *error = p.asked
                     ? (passphrase == nullptr ? "the key is encrypted and no passphrase was given"
                                              : "wrong passphrase, or a damaged key")
                     : "no private key in PEM form";
        return false;
    }
    if (!is_p256(key.p)) {
        *error = "not a key on the curve P-256";
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->key = key.p;
    key.p = nullptr;
    return true;
}

bool EcPrivateKey::generate(std::string* error) {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
    if (key == nullptr) {
        *error = crypto_error("the system could not make a key");
        return false;
    }
    impl_ = std::make_unique<Impl>();
    impl_->key = key;
    return true;
}

std::string EcPrivateKey::private_pem(const std::string* passphrase) const {
    Bio bio{BIO_new(BIO_s_mem())};
    if (bio.p == nullptr || impl_ == nullptr)
        return {};
    const int ok =
        passphrase != nullptr
            ? PEM_write_bio_PKCS8PrivateKey(bio.p, impl_->key, EVP_aes_256_cbc(),
                                            const_cast<char*>(passphrase->data()),
                                            static_cast<int>(passphrase->size()), nullptr, nullptr)
            : PEM_write_bio_PKCS8PrivateKey(bio.p, impl_->key, nullptr, nullptr, 0, nullptr,
                                            nullptr);
    ERR_clear_error();
    return ok == 1 ? bio_text(bio.p) : std::string();
}

EcPoint EcPrivateKey::public_point() const {
    EcPoint point{};
    if (impl_ != nullptr)
        point_of(impl_->key, &point);
    return point;
}

bool EcPrivateKey::sign(const Sha256Digest& digest, EcSignature* signature,
                        std::string* error) const {
    Ctx ctx{EVP_PKEY_CTX_new(impl_->key, nullptr)};
    uint8_t der[80];
    size_t der_size = sizeof der;
    if (ctx.p == nullptr || EVP_PKEY_sign_init(ctx.p) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.p, EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.p, der, &der_size, digest.data(), digest.size()) != 1) {
        *error = crypto_error("the system refused to sign");
        return false;
    }
    const uint8_t* at = der;
    Sig sig{d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(der_size))};
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    if (sig.p != nullptr)
        ECDSA_SIG_get0(sig.p, &r, &s);
    if (r == nullptr || s == nullptr || BN_bn2binpad(r, signature->data(), 32) != 32 ||
        BN_bn2binpad(s, signature->data() + 32, 32) != 32) {
        *error = crypto_error("the system gave a signature of another form");
        return false;
    }
    return true;
}

}  // namespace platform
