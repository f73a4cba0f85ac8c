// Verifying, the one operation on every device-bound release check, uses libcrypto's
// low-level EC_KEY functions and our own reading of the key's DER: OpenSSL 3 marks them
// deprecated but keeps them, and the EVP interface would first set up its providers and
// generic decoders, which costs a run of zoxtool more than the whole SHA-256 of a package.
// Keys that are read from files to sign, made or encrypted go through EVP, which handles
// every PEM form.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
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
#include "platform/ecdsa_internal.h"

namespace platform {

struct EcPrivateKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

namespace {

// One libcrypto object, freed with its own function when the holder goes.
template <typename T, void (*Free)(T*)>
struct Held {
    T* p = nullptr;
    ~Held() { Free(p); }
};
using Pkey = Held<EVP_PKEY, EVP_PKEY_free>;
using Ctx = Held<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bio = Held<BIO, BIO_free_all>;
using Sig = Held<ECDSA_SIG, ECDSA_SIG_free>;
using EcKey = Held<EC_KEY, EC_KEY_free>;

// The low-level key of `point`, or null when it is no point of P-256 (off the curve too).
EC_KEY* ec_key_of(const EcPoint& point) {
    EC_KEY* key = EC_KEY_new_by_curve_name(NID_X9_62_prime256v1);
    if (key != nullptr && EC_KEY_oct2key(key, point.data(), point.size(), nullptr) == 1)
        return key;
    EC_KEY_free(key);
    ERR_clear_error();
    return nullptr;
}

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

void start_crypto_lean() {
    // The tables of ciphers and digests stay: an encrypted key's PBES2 looks its parts up.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr);
}

bool ecdsa_p256_verify(const EcPoint& point, const Sha256Digest& digest,
                       const EcSignature& signature) {
    EcKey key{ec_key_of(point)};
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
    const bool ok =
        ECDSA_do_verify(digest.data(), static_cast<int>(digest.size()), sig.p, key.p) == 1;
    ERR_clear_error();
    return ok;
}

std::optional<EcPoint> read_public_key(const std::vector<uint8_t>& text, std::string* error) {
    {
        std::vector<uint8_t> der;
        const std::string label = ecdsa_detail::pem_block(text, &der);
        if (label.empty())
            der = text;
        ecdsa_detail::KeyParts k;
        if ((label == "PUBLIC KEY" || label.empty()) &&
            ecdsa_detail::walk(der.data(), der.data() + der.size(), k) && k.p256 && k.has_point &&
            !k.has_d) {
            EcKey on_curve{ec_key_of(k.point)};
            if (on_curve.p != nullptr)
                return k.point;
        }
    }
    Pkey key;
    {
        Bio bio{BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))};
        if (bio.p == nullptr)
            throw std::bad_alloc();
        // Never libcrypto's own prompt on the terminal: a passphrase comes from the caller.
        Passphrase none{nullptr};
        key.p = PEM_read_bio_PUBKEY(bio.p, nullptr, passphrase_callback, &none);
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
    return ecdsa_detail::pem("PUBLIC KEY", ecdsa_detail::spki(point));
}

std::vector<uint8_t> public_key_der(const EcPoint& point) {
    return ecdsa_detail::spki(point);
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
