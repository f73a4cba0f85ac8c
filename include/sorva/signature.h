// Signed packages: a signature block (ECDSA P-256 over SHA-256) after a package, or in a
// file of its own, that leaves the package's bytes as they are. sorva-package(5) has the
// block's layout.
//
// Keys are passed as bytes: a public key as its 65-byte uncompressed point (04 || X || Y),
// as public_key() gives it; a private key as the text of its PEM file. ECDSA is not
// deterministic: two signings of one package give different, equally valid blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sorva/api.h"

namespace sorva {

inline constexpr std::size_t PUBLIC_KEY_SIZE = 65;  // an uncompressed P-256 point
inline constexpr std::size_t KEY_ID_SIZE = 32;      // SHA-256 of the point
inline constexpr std::size_t SIGNATURE_SIZE = 64;   // r || s
inline constexpr std::size_t SIGNATURE_BLOCK_SIZE = 112;

// The public key in `key_file`, the bytes of a key file: a PEM or DER public key, or a PEM
// private key (with `passphrase` when it is encrypted).
// Takes: both only read. Returns: the 65-byte point. Fails: Error "invalid_argument" when
// the bytes hold no P-256 key, or an encrypted one without the right passphrase. The
// passphrase never appears in a message.
SORVA_API Bytes public_key(ByteView key_file, const std::optional<std::string>& passphrase = {});

// The key id of `public_key` (65 bytes): its SHA-256, as a block carries it. Fails: Error
// "invalid_argument" for another length.
SORVA_API Bytes key_id(ByteView public_key);

// Signs with a key outside the library (an HSM, a signing service): given the 32-byte
// digest, returns the signature, 64 bytes r || s or DER. It may throw; the exception passes
// through sign_package_with.
using Signer = std::function<Bytes(ByteView digest)>;

// The signature block for the package `package`, by the private key PEM `private_key`.
// Takes: the package (at least its 96 + size_package bytes; blocks after them are left
// alone), the key file's bytes, the counter and the key's passphrase; all only read.
// Returns: the 112-byte block, owned by the caller; append it to make a signed package.
// Fails: Error as verify names it when `package` is no sound package (its first fault's
// code); "invalid_argument" for a key that cannot be read.
SORVA_API Bytes sign_package(ByteView package, ByteView private_key, std::int32_t counter,
                             const std::optional<std::string>& passphrase = {});

// The same with a signer of the caller's: `signer` is called once with the digest, and
// what it returns is checked against `public_key` before the block is made.
// Fails: as sign_package; Error "signature_bad" when the signature does not verify with
// `public_key`, "invalid_argument" when it is neither 64 bytes nor DER.
SORVA_API Bytes sign_package_with(ByteView package, ByteView public_key, std::int32_t counter,
                                  const Signer& signer);

// One block after a package.
struct SignatureBlock {
    std::uint64_t offset = 0;  // of its first byte, in the bytes given
    std::uint32_t length = 0;  // its length field
    int version = 0;           // the fields as read
    int algorithm = 0;         // 1: ECDSA P-256 with SHA-256
    Bytes key_id;              // 32 bytes (zero for a block too short to hold one)
    std::int32_t counter = 0;
    // "verified", "not_checked", "untrusted_key", "bad_signature", "counter_too_low",
    // "damaged", "unsupported_version", "wrong_length", "unknown_algorithm" or
    // "duplicate_key", as zoxtool's JSON gives them.
    std::string verdict;
};

// What verify_signatures found.
struct SignatureVerification {
    bool ok = false;  // the package passes under the keys, counter and requirement given
    // "verified", "unsigned", "not_checked", "failed", "missing" or "unknown_key".
    std::string result;
    std::vector<SignatureBlock> blocks;
    // When not ok: the fault's code as zoxtool gives it ("signature_bad", ...) and its
    // message.
    std::string code;
    std::string message;
};

// Checks the blocks after the package in `signed_package` (or in `detached`, a detached
// signature file's bytes, when it is given) against `public_keys` (65 bytes each; none:
// the blocks are read, not checked), `min_counter` and `required`, as zoxtool verify
// --pubkey does: a package passes when a trusted key's block verifies, and no block is
// damaged or a second one of a key.
// Takes: all only read. Returns: the verification, owned by the caller. Fails: Error
// "no_header", "not_a_package" or "truncated" when there is no whole package to check the
// blocks of; "invalid_argument" for a key that is no P-256 point.
SORVA_API SignatureVerification verify_signatures(ByteView signed_package,
                                                  const std::vector<Bytes>& public_keys,
                                                  std::optional<std::int32_t> min_counter = {},
                                                  bool required = false, ByteView detached = {});

}  // namespace sorva
