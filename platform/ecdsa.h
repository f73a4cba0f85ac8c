// ECDSA on the curve P-256, from the system's own implementation: OpenSSL's libcrypto on
// POSIX systems and the CNG (bcrypt) API on Windows. The signature arithmetic is theirs;
// what is written here only moves keys and signatures between their forms and ours: a public
// key as its 65-byte uncompressed point (0x04 || X || Y), a signature as 64 bytes r || s,
// each 32 bytes big-endian, the forms a device's crypto library takes without parsing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.h"

namespace platform {

using EcPoint = std::array<uint8_t, 65>;
using EcSignature = std::array<uint8_t, 64>;

// For a program, not a library: has the system's implementation start without what this
// project never uses (libcrypto's configuration file and its error texts), which costs a run of
// zoxtool more than verifying a signature. Call it first, before any other function here; it
// changes the process as a whole, so a library leaves that choice to its host program. Does nothing
// where there is nothing to skip.
void start_crypto_lean();

// Whether `signature` is a valid ECDSA P-256 signature by the key `point` of the 32-byte
// `digest`. False too for a point that is not on the curve and for r or s out of range.
// Owns nothing; never throws but std::bad_alloc.
bool ecdsa_p256_verify(const EcPoint& point, const Sha256Digest& digest,
                       const EcSignature& signature);

// The public key in the file bytes `text`: a PEM "PUBLIC KEY", its DER form
// (SubjectPublicKeyInfo), or a private key PEM whose public part is taken. Returns the
// point, or nothing with the cause in words in `*error` (not P-256, not a key, encrypted).
std::optional<EcPoint> read_public_key(const std::vector<uint8_t>& text, std::string* error);

// A public key as a PEM "PUBLIC KEY" text and as its DER form, as `openssl` reads them.
std::string public_key_pem(const EcPoint& point);
std::vector<uint8_t> public_key_der(const EcPoint& point);

// A P-256 private key in memory. Owns the system's key object; moves, never copies. The
// key's bytes are the system's to wipe when it is freed.
class EcPrivateKey {
  public:
    EcPrivateKey();
    ~EcPrivateKey();
    EcPrivateKey(EcPrivateKey&& other) noexcept;
    EcPrivateKey& operator=(EcPrivateKey&& other) noexcept;

    // Reads a private key PEM ("PRIVATE KEY", "EC PRIVATE KEY" or "ENCRYPTED PRIVATE KEY")
    // from `text`, with `passphrase` for an encrypted one (null: none given). Returns false
    // with the cause in `*error`; `*encrypted` tells whether a passphrase was wanted, so
    // the caller can say where to give one. The passphrase is only read, never kept.
    bool read_pem(const std::vector<uint8_t>& text, const std::string* passphrase, bool* encrypted,
                  std::string* error);
    // A new random key from the system's generator. False with the cause in `*error`.
    bool generate(std::string* error);
    // The key as a PKCS#8 PEM, encrypted with AES-256-CBC under `passphrase` when one is
    // given. Empty when the system refuses.
    std::string private_pem(const std::string* passphrase) const;
    // The public point. Only for a key that was read or generated.
    EcPoint public_point() const;
    // Signs the 32-byte `digest`. False with the cause in `*error`.
    bool sign(const Sha256Digest& digest, EcSignature* signature, std::string* error) const;

    bool loaded() const { return impl_ != nullptr; }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
